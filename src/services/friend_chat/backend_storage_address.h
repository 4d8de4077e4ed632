#pragma once
// Addresses that other users choose (a friend's avatar, a message's media link) are loaded only
// from the backend's own storage: anywhere else would let them make this device fetch from a
// place of their choosing (a tracker, an address of the local network).
#include <QString>
#include <QUrl>

namespace tl {

/// Whether `address` names an object of the storage of the backend at `backend`: the same
/// origin (https, or plain http when the backend itself runs on this machine) and a path below
/// its "/storage/v1/object/" that climbs nowhere.
bool isBackendStorageAddress(const QUrl &address, const QUrl &backend);

/// A friend's avatar address as it may be shown: trimmed, when it is an object of the backend's
/// storage or one of the app's own resources (qrc:); otherwise empty, and the default avatar shows.
QString shownFriendAvatar(const QString &address, const QUrl &backend);

}  // namespace tl
