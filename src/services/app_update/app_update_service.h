#pragma once
// Application updates: a small JSON feed names the newest version, its package's URL, SHA-256
// digest and size. The feed is not signed: next to each package, "<package URL>.sig" holds an
// Ed25519 signature, by the key built into the application, of the release's manifest (its
// version and the package's digest, AppUpdateInfo::signedManifest). A release whose signature does
// not hold is not offered, downloaded or installed, so an older signed package cannot be offered
// under a newer version, and a version not newer than the running one is never installed.
// The service decides whether an update is due, downloads the package with progress, checks its
// digest, unpacks it in a worker (refusing entries that would land or lead outside the folder) and
// starts the installer it holds, detached, so that the application can quit. Preferences remember
// the last check, a skipped version and a pending install (retried at most three times).
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

class Preferences;

/// The running build's version.
QString appVersion();

/// -1, 0 or 1 by the first three dot-separated numbers (a missing part counts as 0, later parts
/// are ignored). Throws AppUpdateFormatError when a part is not a number.
int compareAppVersions(const QString &a, const QString &b);

struct AppUpdateFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct AppUpdateHttpError : std::runtime_error {
    AppUpdateHttpError(int status, QString url)
        : std::runtime_error("HTTP " + std::to_string(status)), status(status), url(std::move(url)) {}
    int status;
    QString url;
};

/// The feed's record of the newest release.
struct AppUpdateInfo {
    QString version;
    QString url{};
    QString sha256{};  // lower case
    qint64 size = 0;
    bool operator==(const AppUpdateInfo &) const = default;
    /// Strict: every member present with its kind; throws AppUpdateFormatError otherwise.
    static AppUpdateInfo fromJson(const Json &json);
    QVariantMap toVariant() const;
    /// What the release's signature covers: "tolvane-update", then "version " and the version,
    /// then "sha256 " and the digest in lower case, each line ending in a line feed.
    QByteArray signedManifest() const;
};

enum class AppUpdateInstallOutcome { quitting };
QString toString(AppUpdateInstallOutcome outcome);

/// The checks the update notice runs (scripted in tests of the notice).
class AppUpdateService {
public:
    virtual ~AppUpdateService() = default;
    virtual QCoro::Task<std::optional<AppUpdateInfo>> checkForUpdate() = 0;
    virtual QCoro::Task<std::optional<AppUpdateInfo>> checkOnStartup() = 0;
    virtual QCoro::Task<std::optional<AppUpdateInfo>> pendingRetry() = 0;
    /// Downloads, verifies and starts the installer of a release; a service that cannot
    /// install refuses with an AppUpdateFormatError.
    virtual QCoro::Task<AppUpdateInstallOutcome> install(AppUpdateInfo info, std::function<void()> installing,
                                                         std::function<void(double)> progress);
    /// Remembers a version that later start-up checks skip.
    virtual void ignoreVersion(const QString &version) { Q_UNUSED(version); }
};

struct FeedAppUpdateConfig {
    /// The preference naming the feed's base address, and its default.
    static constexpr const char *kFeedBaseKey = "app_update_feed_base";
    static QString defaultFeedBase();
    /// Ed25519 public key that release manifests are signed with.
    static QByteArray builtInPublicKey();
    /// The largest package downloaded, by default: well above any real installer.
    static constexpr qint64 kMaxPackageBytes = qint64(1) << 30;

    Preferences *preferences = nullptr;  // none: the application's
    QString workFolder;                  // empty: "tl_update" in the per-user cache folder
    QString version;                     // empty: appVersion()
    QByteArray publicKey;                // empty: the built-in key
    QString platform;                    // empty: the host's platform name
    qint64 maxPackageBytes = 0;          // 0: kMaxPackageBytes
};

class FeedAppUpdateService : public AppUpdateService {
public:
    explicit FeedAppUpdateService(FeedAppUpdateConfig config = {});

    /// Reads the feed "<base>/latest-<platform>.json?t=<now>", within 10 seconds, and the
    /// release's signature; throws AppUpdateFormatError when the signature does not hold or an
    /// answer passes 1 MiB.
    QCoro::Task<AppUpdateInfo> fetchLatest();
    QCoro::Task<std::optional<AppUpdateInfo>> checkForUpdate() override;
    /// At most once in 6 hours; a skipped version gives none; never throws.
    QCoro::Task<std::optional<AppUpdateInfo>> checkOnStartup() override;
    /// The pending update to install again, at most three attempts; never throws.
    QCoro::Task<std::optional<AppUpdateInfo>> pendingRetry() override;
    /// The verified package file (signature, then digest); a package already there is reused.
    /// A package past the bound is cut off there and removed (AppUpdateFormatError).
    QCoro::Task<QString> download(AppUpdateInfo info, std::function<void(double)> progress);
    /// Refuses (AppUpdateFormatError, before anything is marked pending) a version that is not
    /// newer than the running one.
    QCoro::Task<AppUpdateInstallOutcome> install(AppUpdateInfo info, std::function<void()> installing,
                                                 std::function<void(double)> progress) override;
    void ignoreVersion(const QString &version) override;

    QString workFolder() const { return _workFolder; }
    /// The installer's program and arguments as started for this platform.
    static std::pair<QString, QStringList> installerCommand(const QString &installer, bool windows);

private:
    QString feedBase() const;
    void markPending(const QString &version);
    void clearPending();
    void cleanStaleDownloads();
    /// Throws unless "<url>.sig" signs the release's manifest with the trusted key.
    QCoro::Task<void> verifyRelease(AppUpdateInfo info);

    Preferences &_prefs;
    QString _workFolder;
    QString _version;
    QByteArray _publicKey;
    QString _platform;
    qint64 _maxPackageBytes;
};

/// The notes of every version newer than the last one seen (all on a fresh installation), read
/// from the release-notes asset; records the running version first. Never throws.
QStringList checkForReleaseNotes(Preferences &preferences, const QString &version = appVersion(),
                                 const QString &assetPath = QStringLiteral(":/assets/release_notes.json"));

}  // namespace tl
