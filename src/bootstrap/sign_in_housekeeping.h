#pragma once
// The one-off work of a sign-in, beside the services the signed-in scope keeps: the check that
// the stored session still has an account, the start-up reports, the move of the device's
// legacy preferences into the user's settings and the delayed clean-up of old transcripts.
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace tl {

class BackendClient;
class Preferences;
class SessionMetadataCache;
class SessionSyncService;
class UserSettingsScope;

/// A stored session whose account was deleted, or whose refresh token was revoked, signs the
/// user out; offline or with the service down the session is kept.
QCoro::Task<void> validateCurrentSessionUser(QPointer<BackendClient> client);
/// Once per process, at the first sign-in of `userId`: the previous session's exit figures (when
/// that session was this user's) and this start-up's timing.
QCoro::Task<void> reportAnalyticsOnce(QPointer<BackendClient> client, QString userId);
/// Waits a second at most for the user's settings, then moves the legacy preferences into them;
/// nothing moves once `signedIn` says the user left.
QCoro::Task<void> migrateLegacyPreferences(std::function<bool()> signedIn, QPointer<UserSettingsScope> settings,
                                           Preferences *preferences);
/// Removes the user's transcripts untouched for 30 days (with the cache rows in `cache`) that
/// the backend holds, then runs `more`; failures are logged.
QCoro::Task<void> runSessionCleanup(QString userId, std::shared_ptr<SessionMetadataCache> cache,
                                    QPointer<SessionSyncService> sessionSync, std::function<QCoro::Task<void>()> more);

}  // namespace tl
