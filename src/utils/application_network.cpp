#include "utils/application_network.h"

#include <QCoreApplication>
#include <QPointer>

namespace tl {

QNetworkAccessManager *applicationNetwork() {
    // Made again for a later application object (tests make one after another).
    static QPointer<QNetworkAccessManager> shared;
    if (!shared) shared = new QNetworkAccessManager(QCoreApplication::instance());
    return shared;
}

}  // namespace tl
