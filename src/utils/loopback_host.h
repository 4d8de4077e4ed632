#pragma once
// Whether a URL's host names this machine: "localhost" or a loopback address.
#include <QHostAddress>
#include <QString>

namespace tl {

inline bool isLoopbackHost(const QString &host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

}  // namespace tl
