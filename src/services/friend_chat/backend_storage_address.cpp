/*
 * Decides whether an address picked by someone else may be loaded, by comparing it with the
 * backend's own. Scheme, host and port must match before the decoded path is looked at, and the
 * avatar function builds on that answer.
 */
#include "services/friend_chat/backend_storage_address.h"

#include <QStringList>

#include <algorithm>

#include "utils/loopback_host.h"

namespace tl {
namespace {

int storagePortOf(const QUrl &url) { return url.port(url.scheme() == u"https" ? 443 : 80); }

}  // namespace

bool isBackendStorageAddress(const QUrl &address, const QUrl &backend) {
    if (!address.isValid() || !backend.isValid() || address.host().isEmpty()) return false;
    const bool secure = address.scheme() == u"https";
    const bool ownPlain = address.scheme() == u"http" && isLoopbackHost(backend.host());
    if (!(secure || ownPlain) || address.scheme() != backend.scheme()) return false;
    if (address.host().compare(backend.host(), Qt::CaseInsensitive) != 0 || storagePortOf(address) != storagePortOf(backend)) return false;
    // Decoded, so that an encoded "." or ".." counts as the server would read it.
    const QString path = address.path(QUrl::FullyDecoded);
    const QStringList segments = QString(path).replace(u'\\', u'/').split(u'/');
    if (std::any_of(segments.begin(), segments.end(), [](const QString &s) { return s == u"." || s == u".."; })) return false;
    QString base = backend.path(QUrl::FullyDecoded);
    while (base.endsWith(u'/')) base.chop(1);
    return path.startsWith(base + QStringLiteral("/storage/v1/object/"));
}

QString shownFriendAvatar(const QString &address, const QUrl &backend) {
    const QString trimmed = address.trimmed();
    if (trimmed.startsWith(QStringLiteral("qrc:/"), Qt::CaseInsensitive)) return trimmed;
    // Strict parsing leaves a malformed address invalid instead of repairing it, so the result is
    // empty.
    return isBackendStorageAddress(QUrl(trimmed, QUrl::StrictMode), backend) ? trimmed : QString();
}

}  // namespace tl
