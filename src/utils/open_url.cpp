#include "utils/open_url.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>
#include <QUrl>

#include "utils/errors.h"

namespace tl {
namespace {

UrlOpener g_opener;

bool platformOpen(const QString &uri) {
    // The desktop services need the GUI application; processes without one (the local backend,
    // headless runs) hand the address to the desktop's opener directly.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return QDesktopServices::openUrl(QUrl(uri));
    return QProcess::startDetached(QStringLiteral("xdg-open"), {uri});
}

}  // namespace

void openUrlInSystemBrowser(const QString &uri) {
    const bool opened = g_opener ? g_opener(uri) : platformOpen(uri);
    if (!opened) throw StateError(QStringLiteral("Failed to open browser for ") + uri);
}

void setUrlOpenerForTesting(UrlOpener opener) { g_opener = std::move(opener); }

}  // namespace tl
