/*
 * Finds, verifies, downloads and starts application updates, and picks the release notes to show
 * after one. The checks all go through fetchLatest, which reads the feed and accepts a release
 * only after verifyRelease has checked its signature. install records the attempt, lets download
 * verify the signature again and compare the digest, unpacks in a worker thread and starts the
 * installer. The preferences carry state between runs: pendingRetry reads the record that install
 * leaves and clears it once the new version runs or the attempts are used up. Failures travel as
 * exceptions, which checkOnStartup and pendingRetry log and turn into "no update".
 */
#include "services/app_update/app_update_service.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <sodium.h>

#include "services/app_update/app_update_archive.h"
#include "utils/bounded_reply_body.h"
#include "utils/host_platform.h"
#include "utils/log.h"
#include "utils/preferences.h"

#ifndef TL_APP_VERSION
#error "TL_APP_VERSION comes from the project version in CMake"
#endif

namespace tl {

namespace {

constexpr qint64 kStartupSpacingMs = 21'600'000;  // 6 hours
// Both limits cover the whole exchange, from sending the request to the last byte, not the idle
// time between packets.
constexpr int kFeedTimeoutMs = 10'000;
constexpr int kSignatureTimeoutMs = 30'000;
// The feed is a few hundred bytes and a signature 64 (or its base64): an answer past this is
// neither, and is not held.
constexpr qint64 kMaxSmallAnswerBytes = 1024 * 1024;
// These names live in stored preferences. A renamed key reads as unset, so a skipped version would
// be offered again and a pending install forgotten.
constexpr const char *kLastCheckKey = "app_update_last_check_ms";
constexpr const char *kIgnoredKey = "app_update_ignored_version";
constexpr const char *kPendingVersionKey = "app_update_pending_version";
constexpr const char *kPendingAttemptsKey = "app_update_pending_attempts";
constexpr const char *kReleaseNotesSeenKey = "release_notes_last_seen_version";

// An unset preference and an empty one look the same to callers, which take both as "nothing
// recorded".
QString prefText(Preferences &prefs, const char *key) {
    return prefs.getString(QString::fromLatin1(key)).value_or(QString());
}

// A missing or non-integer value counts as 0, so a first start looks long overdue for a check and
// a new pending version starts with no attempts.
qint64 prefInteger(Preferences &prefs, const char *key) {
    const std::optional<Json> v = prefs.value(QString::fromLatin1(key));
    return v && v->is_number_integer() ? v->get<qint64>() : 0;
}

// An unreadable file gives an empty string, which cannot match a 64-digit digest. The hash reads
// from the device, so a large package is not loaded into memory whole, and toHex writes lower
// case, as AppUpdateInfo::fromJson stores the digest.
QString sha256OfFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

// The status can be any HTTP code, 404 included, so callers test for 200 themselves. A request
// that got no HTTP status throws instead of returning 0.
struct HttpAnswer {
    int status = 0;
    QByteArray body;
};

/// One GET within the time limit; throws on a network failure or the time-out.
QCoro::Task<HttpAnswer> httpGet(QUrl url, int timeoutMs, bool noCache) {
    // The manager is the parent of its replies. Declared before `owned`, it is destroyed after it,
    // so the reply is deleted once, by the unique_ptr, and not a second time by its parent.
    QNetworkAccessManager client;
    QNetworkRequest request(url);
    if (noCache) request.setRawHeader("Cache-Control", "no-cache");
    QPointer<QNetworkReply> reply = client.get(request);
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    // The abort makes the reply finish, which ends the wait below; the flag then tells a time-out
    // from other network errors.
    QObject::connect(&limit, &QTimer::timeout, reply.data(), [&timedOut, reply] {
        timedOut = true;
        if (reply) reply->abort();
    });
    limit.start(timeoutMs);
    std::unique_ptr<QNetworkReply> owned(reply.data());
    BoundedReplyBody body(owned.get(), kMaxSmallAnswerBytes);
    const bool whole = co_await body.takeUntilFinished();
    limit.stop();
    if (!whole)
        throw AppUpdateFormatError(QStringLiteral("更新信息过大：回复超过 %1 MiB，已停止接收。")
                                       .arg(kMaxSmallAnswerBytes / (1024 * 1024))
                                       .toStdString());
    // This comes before the status test because an aborted reply may already carry a status such
    // as 200 with only part of its body.
    if (timedOut) throw std::runtime_error("timed out after " + std::to_string(timeoutMs / 1000) + " s: " + url.toString().toStdString());
    const int status = owned->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0) throw std::runtime_error(owned->errorString().toStdString());
    co_return HttpAnswer{status, std::move(body.bytes())};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Versions and records

QString appVersion() { return QStringLiteral(TL_APP_VERSION); }

// Numbers are compared, not text: "1.10.0" is above "1.9.9" because 10 > 9 in the second part, and
// "1.2" equals "1.2.0". Every part is parsed before comparing, so an empty string, "1.2.0-beta" or
// a non-numeric fourth part throws.
int compareAppVersions(const QString &a, const QString &b) {
    auto parts = [](const QString &v) {
        std::vector<qint64> out;
        for (const QString &p : v.split(u'.')) {
            bool ok = false;
            const qint64 n = p.toLongLong(&ok, 10);
            if (!ok) throw AppUpdateFormatError("not a version: " + v.toStdString());
            out.push_back(n);
        }
        return out;
    };
    const std::vector<qint64> x = parts(a), y = parts(b);
    for (std::size_t i = 0; i < 3; ++i) {
        const qint64 l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
        if (l != r) return l < r ? -1 : 1;
    }
    return 0;
}

AppUpdateInfo AppUpdateInfo::fromJson(const Json &json) {
    // The lambda is defined before the object test but first called after it, so a feed that is an
    // array or a number gets the "not a JSON object" error.
    auto text = [&](const char *key) {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_string()) throw AppUpdateFormatError(std::string("update feed: \"") + key + "\" missing");
        return QString::fromStdString(it->get<std::string>());
    };
    if (!json.is_object()) throw AppUpdateFormatError("update feed: not a JSON object");
    AppUpdateInfo info;
    info.version = text("version");
    info.url = text("url");
    // Lower case here lets download compare the digest with sha256OfFile's text directly.
    info.sha256 = text("sha256").toLower();
    const auto size = json.find("size");
    if (size == json.end() || !size->is_number()) throw AppUpdateFormatError("update feed: \"size\" missing");
    // A size written as a fraction or with an exponent is accepted and cut to a whole number.
    info.size = size->is_number_integer() ? size->get<qint64>() : qint64(size->get<double>());
    return info;
}

// The signature covers these exact bytes, so a changed space, line order or line ending would make
// every existing signature fail. The digest is lowered again because a record need not come from
// fromJson.
QByteArray AppUpdateInfo::signedManifest() const {
    return "tolvane-update\nversion " + version.toUtf8() + "\nsha256 " + sha256.toLower().toLatin1() + "\n";
}

QVariantMap AppUpdateInfo::toVariant() const {
    return {{QStringLiteral("version"), version},
            {QStringLiteral("url"), url},
            {QStringLiteral("sha256"), sha256},
            {QStringLiteral("size"), size}};
}

QString toString(AppUpdateInstallOutcome outcome) {
    switch (outcome) {
    case AppUpdateInstallOutcome::quitting: return QStringLiteral("AppUpdateInstallOutcome.quitting");
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// The service

QString FeedAppUpdateConfig::defaultFeedBase() { return QStringLiteral("https://download.tolvane.com/app"); }

// The 64 hex digits give the 32 bytes that verifyRelease requires; a key of another length makes
// every release fail there.
QByteArray FeedAppUpdateConfig::builtInPublicKey() {
    return QByteArray::fromHex("76028806bc7096a0bbc752dd875d82eac71ebdffb0726863e6fd334db5a1ea72");
}

// Each empty or zero setting falls back to its default here, so the methods never test for one.
// The preferences are held by reference and must outlive the service.
FeedAppUpdateService::FeedAppUpdateService(FeedAppUpdateConfig config)
    : _prefs(config.preferences ? *config.preferences : Preferences::instance()),
      _workFolder(config.workFolder.isEmpty()
                      ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/tl_update")
                      : config.workFolder),
      _version(config.version.isEmpty() ? appVersion() : config.version),
      _publicKey(config.publicKey.isEmpty() ? FeedAppUpdateConfig::builtInPublicKey() : config.publicKey),
      _platform(config.platform.isEmpty() ? HostPlatform::name() : config.platform),
      _maxPackageBytes(config.maxPackageBytes > 0 ? config.maxPackageBytes : FeedAppUpdateConfig::kMaxPackageBytes) {}

// Trailing slashes are dropped because fetchLatest adds its own: "host/app//" becomes "host/app".
// An empty preference counts as unset.
QString FeedAppUpdateService::feedBase() const {
    QString base = _prefs.getString(QString::fromLatin1(FeedAppUpdateConfig::kFeedBaseKey)).value_or(QString());
    if (base.isEmpty()) base = FeedAppUpdateConfig::defaultFeedBase();
    while (base.endsWith(u'/')) base.chop(1);
    return base;
}

QCoro::Task<AppUpdateInfo> FeedAppUpdateService::fetchLatest() {
    // The time in the query makes each address new, so a cache between here and the server does
    // not answer with an old feed.
    const QUrl url(feedBase() + QStringLiteral("/latest-") + _platform + QStringLiteral(".json?t=") +
                   QString::number(QDateTime::currentMSecsSinceEpoch()));
    const HttpAnswer answer = co_await httpGet(url, kFeedTimeoutMs, true);
    if (answer.status != 200) throw AppUpdateHttpError(answer.status, url.toString());
    const std::optional<Json> json = parseJson(QString::fromUtf8(answer.body));
    if (!json) throw AppUpdateFormatError("update feed: not JSON");
    const AppUpdateInfo info = AppUpdateInfo::fromJson(*json);
    // Only a signed version is believed: the feed itself is not signed.
    co_await verifyRelease(info);
    co_return info;
}

// An equal version is no update. The skipped version is not consulted here, so a check made
// through this method still reports it.
QCoro::Task<std::optional<AppUpdateInfo>> FeedAppUpdateService::checkForUpdate() {
    const AppUpdateInfo latest = co_await fetchLatest();
    if (compareAppVersions(latest.version, _version) <= 0) co_return std::nullopt;
    co_return latest;
}

QCoro::Task<std::optional<AppUpdateInfo>> FeedAppUpdateService::checkOnStartup() {
    try {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // With a last check at 10:00, a start at 15:59 returns here and one at 16:00 goes on.
        if (now - prefInteger(_prefs, kLastCheckKey) < kStartupSpacingMs) co_return std::nullopt;
        // Written before the network is used, so a failed check also counts and is not repeated at
        // each start while the server is unreachable.
        _prefs.setValue(QString::fromLatin1(kLastCheckKey), Json(now));
        cleanStaleDownloads();
        const std::optional<AppUpdateInfo> found = co_await checkForUpdate();
        // The versions are compared as text, so only the very version that was skipped stays
        // hidden; the next release is offered again.
        if (!found || found->version == prefText(_prefs, kIgnoredKey)) co_return std::nullopt;
        co_return found;
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[update] start-up check failed: ") + QString::fromUtf8(e.what()));
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<AppUpdateInfo>> FeedAppUpdateService::pendingRetry() {
    try {
        const QString pending = prefText(_prefs, kPendingVersionKey);
        if (pending.isEmpty()) co_return std::nullopt;
        // A running version at or above the pending one means that the install worked. Otherwise
        // the count decides: markPending stores 1, 2 and 3 for the first three installs, and 3 > 2
        // ends the retries.
        if (compareAppVersions(_version, pending) >= 0 || prefInteger(_prefs, kPendingAttemptsKey) > 2) {
            clearPending();
            co_return std::nullopt;
        }
        // The newest release is offered, not necessarily the recorded one. If it differs,
        // markPending starts its count again at 1.
        const AppUpdateInfo latest = co_await fetchLatest();
        if (compareAppVersions(latest.version, _version) <= 0) co_return std::nullopt;
        co_return latest;
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[update] pending retry failed: ") + QString::fromUtf8(e.what()));
        co_return std::nullopt;
    }
}

// The co_return is never reached, but it makes this a coroutine: the exception is then kept in the
// task and reaches the caller at co_await, as with the overriding install, rather than at the call
// itself.
QCoro::Task<AppUpdateInstallOutcome> AppUpdateService::install(AppUpdateInfo, std::function<void()>, std::function<void(double)>) {
    throw AppUpdateFormatError("此版本不支持自动更新");
    co_return AppUpdateInstallOutcome::quitting;
}

void FeedAppUpdateService::ignoreVersion(const QString &version) { _prefs.setString(QString::fromLatin1(kIgnoredKey), version); }

// Another try of the same version adds one to its count. A different version replaces the record
// and starts at 1, so attempts spent on an older release do not count against it.
void FeedAppUpdateService::markPending(const QString &version) {
    const bool same = prefText(_prefs, kPendingVersionKey) == version;
    const qint64 attempts = same ? prefInteger(_prefs, kPendingAttemptsKey) + 1 : 1;
    if (!same) _prefs.setString(QString::fromLatin1(kPendingVersionKey), version);
    _prefs.setValue(QString::fromLatin1(kPendingAttemptsKey), Json(attempts));
}

void FeedAppUpdateService::clearPending() {
    _prefs.remove(QString::fromLatin1(kPendingVersionKey));
    _prefs.remove(QString::fromLatin1(kPendingAttemptsKey));
}

void FeedAppUpdateService::cleanStaleDownloads() {
    // A pending install may use the package again.
    if (!prefText(_prefs, kPendingVersionKey).isEmpty()) return;
    // This deletes the folder itself with everything in it, unpacked files included, so the
    // configured work folder must hold nothing else. download creates it again.
    QDir(_workFolder).removeRecursively();
}

// The record is taken by value because the coroutine still needs it after the request, when a
// caller's object might be gone.
QCoro::Task<void> FeedAppUpdateService::verifyRelease(AppUpdateInfo info) {
    // sodium_init must run before other libsodium calls and returns 0 or 1 on success, 1 when
    // already initialised. The static runs it once per process.
    static const bool ready = sodium_init() >= 0;
    const QUrl sigUrl(info.url + QStringLiteral(".sig"));
    const HttpAnswer answer = co_await httpGet(sigUrl, kSignatureTimeoutMs, true);
    if (answer.status != 200) throw AppUpdateHttpError(answer.status, sigUrl.toString());
    // The signature file holds the 64 bytes, raw or as base64 text.
    QByteArray signature = answer.body;
    // The two forms cannot be confused, since 64 bytes take 88 characters in base64. Trimming
    // drops the line break that text files often end with.
    if (signature.size() != crypto_sign_BYTES) signature = QByteArray::fromBase64(signature.trimmed());
    const QByteArray manifest = info.signedManifest();
    // The lengths are tested first because crypto_sign_verify_detached takes no size for the
    // signature or the key and would read past the end of a shorter buffer.
    const bool good = ready && signature.size() == crypto_sign_BYTES && _publicKey.size() == crypto_sign_PUBLICKEYBYTES &&
                      crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                                  reinterpret_cast<const unsigned char *>(manifest.constData()),
                                                  std::size_t(manifest.size()),
                                                  reinterpret_cast<const unsigned char *>(_publicKey.constData())) == 0;
    if (!good) throw AppUpdateFormatError("安装包签名校验失败，请重试。");
}

QCoro::Task<QString> FeedAppUpdateService::download(AppUpdateInfo info, std::function<void(double)> progress) {
    if (!QDir().mkpath(_workFolder)) throw std::runtime_error("cannot create " + _workFolder.toStdString());
    // The name is the last part of the URL's path, without the query. It is empty for a URL ending
    // in "/", and "." or ".." would name a folder rather than a file.
    const QString name = QUrl(info.url).fileName();
    if (name.isEmpty() || name == QLatin1String("..") || name == QLatin1String("."))
        throw AppUpdateFormatError("update package URL names no file");
    // The signature binds the version to the digest, so the digest then proves the bytes.
    co_await verifyRelease(info);
    const QString target = _workFolder + u'/' + name;
    // An earlier attempt may have left the whole package, and a matching digest saves the
    // download. The full progress is still reported, so a progress display ends as usual. Any
    // other content is removed and fetched anew.
    if (QFileInfo::exists(target)) {
        if (sha256OfFile(target) == info.sha256) {
            if (progress) progress(1.0);
            co_return target;
        }
        QFile::remove(target);
    }

    try {
        QNetworkAccessManager client;
        QPointer<QNetworkReply> reply = client.get(QNetworkRequest(QUrl(info.url)));
        std::unique_ptr<QNetworkReply> owned(reply.data());
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw std::runtime_error("cannot write " + target.toStdString() + ": " + out.errorString().toStdString());
        qint64 written = 0;
        QString writeError;
        auto status = [&] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); };
        // Written as it arrives and cut off at the bound: a package that goes on without end
        // would fill the disk before its digest could be checked.
        BoundedReplyBody body(reply.data(), _maxPackageBytes, [&](const QByteArray &chunk) {
            // The body of an error answer is not written to the file; the status is reported after
            // the wait. Chunks that still arrive after a failed write are dropped.
            if (status() != 200 || !writeError.isEmpty()) return;
            if (out.write(chunk) != chunk.size()) {
                writeError = out.errorString();
                // Not from inside the body's own call: the abort finishes the reply at once.
                QMetaObject::invokeMethod(reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
                return;
            }
            written += chunk.size();
            const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
            // Without a Content-Length header the feed's size serves as the total. With 5 MiB of
            // 20 written the progress is 0.25; the clamp keeps it at 1.0 when more arrives than
            // the total announced.
            const qint64 total = length > 0 ? length : info.size;
            if (total >= 1 && progress) progress(std::clamp(double(written) / double(total), 0.0, 1.0));
        });
        const bool whole = co_await body.takeUntilFinished();
        if (!whole)
            throw AppUpdateFormatError(QStringLiteral("安装包过大：超过 %1 MiB，已停止下载。")
                                           .arg(_maxPackageBytes / (1024 * 1024))
                                           .toStdString());
        // Tested before the status because the queued abort also leaves an error on the reply;
        // this way the message names the disk problem that caused it.
        if (!writeError.isEmpty()) throw std::runtime_error("cannot write " + target.toStdString() + ": " + writeError.toStdString());
        const int code = status();
        if (code == 0) throw std::runtime_error(reply->errorString().toStdString());
        if (code != 200) throw AppUpdateHttpError(code, info.url);
        // Closing writes out what QFile still buffers, so the digest below is taken over the
        // complete file.
        out.close();
    } catch (...) {
        // The file object is a local of the try block and is already closed here, which matters on
        // Windows, where an open file usually cannot be removed.
        QFile::remove(target);
        throw;
    }
    // Read back from disk, so this also catches a connection that broke off after a 200 answer and
    // left a short file.
    if (sha256OfFile(target) != info.sha256) {
        QFile::remove(target);
        throw AppUpdateFormatError("安装包校验失败（sha256 不匹配），请重试。");
    }
    co_return target;
}

std::pair<QString, QStringList> FeedAppUpdateService::installerCommand(const QString &installer, bool windows) {
    const QStringList switches{QStringLiteral("/SILENT"), QStringLiteral("/SUPPRESSMSGBOXES"), QStringLiteral("/CLOSEAPPLICATIONS")};
    // "start" takes a first quoted argument as the window title, so the empty string fills that
    // place; without it a quoted installer path would be taken as the title.
    if (windows)
        return {QStringLiteral("cmd"), QStringList{QStringLiteral("/c"), QStringLiteral("start"), QString(), installer} + switches};
    return {installer, switches};
}

QCoro::Task<AppUpdateInstallOutcome> FeedAppUpdateService::install(AppUpdateInfo info, std::function<void()> installing,
                                                                   std::function<void(double)> progress) {
    // Never back to an older (or the same) build, whatever offered it; the signature checked
    // in the download proves that this is the package's real version.
    if (compareAppVersions(info.version, _version) <= 0)
        throw AppUpdateFormatError(QStringLiteral("更新版本 %1 不高于当前版本 %2，已拒绝安装。").arg(info.version, _version).toStdString());
    // Recorded before the download, so a failure or crash in any later step counts as an attempt.
    // Success does not clear the record: the new version does so when it calls pendingRetry. Until
    // then the record keeps cleanStaleDownloads from deleting the package.
    markPending(info.version);
    const QString package = co_await download(info, std::move(progress));
    if (installing) installing();

    // Signature and digest hold: only now is anything unpacked or started.
    const QString unpacked = QFileInfo(package).absolutePath() + QStringLiteral("/unpacked");
    // The worker gets its own copies of the paths and returns a failure as text, with an empty
    // text for success. The exception is raised again after the wait, in the coroutine.
    auto unpacking = QtConcurrent::run([package, unpacked]() -> QString {
        try {
            // Files left by an earlier attempt could otherwise be picked as the installer by the
            // search below.
            QDir(unpacked).removeRecursively();
            unpackUpdateArchive(package, unpacked);
            return {};
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        }
    });
    const QString unpackError = co_await unpacking;
    if (!unpackError.isEmpty()) throw AppUpdateFormatError(unpackError.toStdString());

    const bool windows = HostPlatform::isWindows();
    QString installer;
    QDir top(unpacked);
    // Only the top folder is searched, in name order, and the first match wins: of "a.exe" and
    // "setup.exe" it takes "a.exe". Links are passed over, as what they point to need not be part
    // of the package.
    for (const QFileInfo &f : top.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        if (f.isSymLink()) continue;
        // Windows goes by the file ending; elsewhere the unpacked file must carry the execute
        // permission, or it is not found.
        const bool fits = windows ? f.fileName().endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) : f.isExecutable();
        if (fits) {
            installer = f.absoluteFilePath();
            break;
        }
    }
    if (installer.isEmpty()) throw AppUpdateFormatError("更新包里没有找到安装程序。");
    const auto [program, args] = installerCommand(installer, windows);
    // Success means only that the program started, which on Windows is cmd, not that the
    // installation worked. The pending record covers an installer that fails later.
    if (!QProcess::startDetached(program, args, unpacked))
        throw std::runtime_error("cannot start the installer " + installer.toStdString());
    co_return AppUpdateInstallOutcome::quitting;
}

// ---------------------------------------------------------------------------------------------
// Release notes

QStringList checkForReleaseNotes(Preferences &preferences, const QString &version, const QString &assetPath) {
    try {
        const QString seen = prefText(preferences, kReleaseNotesSeenKey);
        if (seen == version) return {};
        // Stored before the asset is read, so the notes are offered once per version even if
        // reading or parsing fails afterwards.
        preferences.setString(QString::fromLatin1(kReleaseNotesSeenKey), version);
        QFile file(assetPath);
        if (!file.open(QIODevice::ReadOnly)) return {};
        const std::optional<Json> doc = parseJson(QString::fromUtf8(file.readAll()));
        if (!doc || !doc->is_object()) return {};
        QStringList notes;
        for (const auto &[member, list] : doc->items()) {
            // With "1.2.0" seen, the notes of 1.1.0 and 1.2.0 are skipped and those of 1.3.0 kept.
            // The empty test comes first because compareAppVersions throws on an empty string.
            if (!seen.isEmpty() && compareAppVersions(QString::fromStdString(member), seen) <= 0) continue;
            // One version whose value is not a list drops all notes, including those already
            // collected; a non-text note inside a list is merely skipped.
            if (!list.is_array()) return {};
            for (const Json &note : list)
                if (note.is_string()) notes << QString::fromStdString(note.get<std::string>());
        }
        return notes;
    } catch (const std::exception &) {
        // A member name that is not a version makes compareAppVersions throw and ends here, with
        // no notes shown.
        return {};
    }
}

}  // namespace tl
