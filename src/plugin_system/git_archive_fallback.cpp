/*
 * Builds the zip URLs of a repository's branch, downloads the first that works and puts its
 * content at a target folder. The URLs from gitArchiveUrls go to downloadAndExtractGitArchive,
 * which tries them in order: _downloadTo streams one into a scratch file, the zip is unpacked
 * beside the target, collapseSingleRoot strips the wrapping folder, and a rename puts the result
 * in place. The old target is deleted only after unpacking has succeeded. A failed URL leads to
 * the next one, but an archive over the size bound ends the whole attempt.
 */
#include "plugin_system/git_archive_fallback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUuid>

#include <memory>

#include <qcoro/qcoronetworkreply.h>

#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_system/plugin_zip_extract.h"
#include "utils/bounded_reply_body.h"
#include "utils/loopback_host.h"

namespace tl {
namespace {

// One process-wide object, built with the defaults on first use. gitHostNames() hands out a
// reference to it, so a reference taken earlier also sees names set later.
GitHostNames &mutableGitHostNames() {
    static GitHostNames names;
    return names;
}

bool archiveHostMatches(const QString &host, const QString &wanted) {
    return host == wanted || host.endsWith(u'.' + wanted);
}

// Hops count from 0, so ten redirects are followed, over at most eleven requests; an eleventh
// redirect answer ends as a PluginHttpError.
constexpr int kArchiveRedirectHops = 10;

}  // namespace

const GitHostNames &gitHostNames() { return mutableGitHostNames(); }
void setGitHostNamesForTesting(const GitHostNames &names) { mutableGitHostNames() = names; }

// Only the first two path segments count: a path of /acme/tool.git without a ref gives
// /acme/tool/archive/refs/heads/main.zip and then the same with master.zip on the GitHub origin.
// Further segments are ignored.
QStringList gitArchiveUrls(const QString &url, const std::optional<QString> &ref) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty()) return {};
    const QString host = parsed.host().toLower();
    const QStringList segments = parsed.path().split(u'/', Qt::SkipEmptyParts);
    if (segments.size() < 2) return {};
    const QString owner = segments.at(0);
    QString repo = segments.at(1);
    // A segment that is just ".git" becomes empty here and is refused by the next check.
    if (repo.endsWith(QStringLiteral(".git"))) repo.chop(4);
    if (owner.isEmpty() || repo.isEmpty()) return {};
    const QStringList refs = ref && !ref->isEmpty() ? QStringList{*ref} : QStringList{QStringLiteral("main"), QStringLiteral("master")};
    const GitHostNames &names = gitHostNames();
    QStringList urls;
    // The slash is exempt from the encoding: "feature/a#1" becomes "feature/a%231".
    for (const QString &r : refs) {
        // The ref is one path segment of the archive URL: percent-encoded, never a new path.
        const QString encodedRef = QString::fromLatin1(QUrl::toPercentEncoding(r, "/"));
        // The URL is rebuilt on the configured origin, so scheme, port and user part of the given
        // address are not carried over. Another host adds nothing, and the empty list later
        // becomes a PluginFormatError.
        if (archiveHostMatches(host, names.github))
            urls << names.githubArchiveOrigin + u'/' + owner + u'/' + repo + QStringLiteral("/archive/refs/heads/") + encodedRef +
                        QStringLiteral(".zip");
        else if (archiveHostMatches(host, names.gitee))
            urls << names.giteeArchiveOrigin + u'/' + owner + u'/' + repo + QStringLiteral("/repository/archive/") + encodedRef +
                        QStringLiteral(".zip");
    }
    return urls;
}

namespace {

// The archive passed the bound: trying the next ref would only download as much again.
class GitArchiveTooLargeError : public PluginInstallError {
public:
    using PluginInstallError::PluginInstallError;
};

// A redirect may lead only to HTTPS: a plain-HTTP answer could be altered on the way and other
// schemes (file:, ftp:, ...) would read what no archive host serves. The one exception is a
// plain-HTTP stand-in on this machine redirecting within this machine.
bool archiveRedirectAllowed(const QUrl &from, const QUrl &to) {
    // An HTTPS page may not redirect to plain HTTP even on loopback, because the exception asks
    // for HTTP on both sides.
    if (to.scheme() == u"https") return true;
    return to.scheme() == u"http" && from.scheme() == u"http" && isLoopbackHost(from.host()) && isLoopbackHost(to.host());
}

// Returns only after a 200 answer; otherwise it throws and may leave a partial file, which the
// caller deletes. The strings are taken by value so that they live in the coroutine across its
// suspensions.
QCoro::Task<void> _downloadTo(QString url, QString file, qint64 maxBytes) {
    QNetworkAccessManager manager;
    QUrl current(url);
    for (int hop = 0;; ++hop) {
        QNetworkRequest request(current);
        // Qt must not follow redirects itself, or the target would skip archiveRedirectAllowed.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        // Opened afresh for each hop; truncating makes the file start empty every time.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw PluginInstallError(QStringLiteral("Cannot create ") + file + QStringLiteral(": ") + out.errorString());
        // The callback only notes a failed write; it is reported once the transfer has ended.
        bool writeFailed = false;
        // Written as it arrives, and cut off at the bound: an endless answer would fill the disk.
        BoundedReplyBody body(reply.get(), maxBytes, [&](const QByteArray &chunk) {
            // Checked for each chunk so that the body of a redirect or an error page does not land
            // in the archive file.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status == 200 && out.write(chunk) != chunk.size()) writeFailed = true;
        });
        auto taking = body.takeUntilFinished();
        const bool tooLarge = !co_await std::move(taking);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.close();
        // Tested before the status: a transfer that was cut off can still carry status 200, with
        // an incomplete file behind it.
        if (tooLarge)
            throw GitArchiveTooLargeError(QStringLiteral("The repository archive at ") + current.toString() +
                                          QStringLiteral(" is larger than the limit of ") + QString::number(maxBytes) +
                                          QStringLiteral(" bytes"));
        // A 3xx answer without a Location header falls through to the status check below and is
        // reported as an HTTP error.
        if (status >= 300 && status < 400 && hop < kArchiveRedirectHops) {
            const QList<QByteArray> locations = [&] {
                QList<QByteArray> found;
                for (const auto &[name, value] : reply->rawHeaderPairs())
                    if (name.compare("location", Qt::CaseInsensitive) == 0) found << value;
                return found;
            }();
            // With two locations the target would be ambiguous, so neither is followed.
            if (locations.size() > 1) throw PluginInstallError(QStringLiteral("More than one redirect location for ") + current.toString());
            if (locations.size() == 1) {
                // Location may be relative: "/x.zip" is resolved against the address just asked,
                // not against the first one.
                const QUrl next = current.resolved(QUrl(QString::fromUtf8(locations.first())));
                if (!archiveRedirectAllowed(current, next))
                    throw PluginInstallError(QStringLiteral("Refusing the redirect from ") + current.toString() + QStringLiteral(" to ") +
                                             next.toString() + QStringLiteral(": archives are fetched over HTTPS only"));
                current = next;
                continue;
            }
        }
        // Status 0 means that no HTTP answer arrived, as when the host name does not resolve, so
        // only the network error text can explain it.
        if (status == 0) throw PluginInstallError(reply->errorString());
        if (status != 200) throw PluginHttpError(status, current.toString());
        if (writeFailed) throw PluginInstallError(QStringLiteral("Cannot write ") + file);
        co_return;
    }
}

}  // namespace

// A folder holding only "tool-main" gives "tool-main"; if that again holds a single folder, the
// result is one level deeper, and there it stops. Hidden entries are counted, so a hidden file
// next to a lone folder ends the descent, as does an empty folder.
QString collapseSingleRoot(const QString &folder) {
    QString current = folder;
    for (int level = 0; level < 2; ++level) {
        const QFileInfoList entries = QDir(current).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        // Archive wrappers are never hidden: a lone ".zazova-plugin" folder is content.
        if (entries.size() != 1 || !entries.first().isDir() || entries.first().fileName().startsWith(u'.')) break;
        current = entries.first().absoluteFilePath();
    }
    return current;
}

namespace {

void _deleteQuietly(const QString &file) {
    if (QFileInfo::exists(file)) QFile::remove(file);
}

}  // namespace

QCoro::Task<void> downloadAndExtractGitArchive(QStringList urls, QString target, qint64 maxBytes) {
    if (urls.isEmpty()) throw PluginFormatError(QStringLiteral("No archive URL available for this source"));
    // Cleaning drops a trailing slash, so "/p/tool/" gives the sibling "/p/tool.tl_extract" and
    // not a folder inside the target. Sharing a parent with the target also lets the final rename
    // work without copying.
    const QString targetPath = QDir::cleanPath(QFileInfo(target).absoluteFilePath());
    const QString extractFolder = targetPath + QStringLiteral(".tl_extract");
    QString lastError;
    for (const QString &url : urls) {
        // A random name: a name made of the time could be another process's download, started in
        // the same millisecond, which its failure would delete under this one.
        const QString scratch = QDir::tempPath() + QStringLiteral("/tl_repo_archive_") +
                                QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".zip");
        try {
            auto downloading = _downloadTo(url, scratch, maxBytes);
            co_await downloading;
            // The name is fixed per target, so leftovers of an interrupted run would otherwise mix
            // with the new content.
            deleteFolderQuietly(extractFolder);
            QDir().mkpath(extractFolder);
            extractZipArchive(scratch, extractFolder);
            const QString root = collapseSingleRoot(extractFolder);
            // The rename needs the name to be free. Doing this last keeps the earlier content
            // through a failed download or a broken zip.
            deleteFolderQuietly(targetPath);
            if (!QDir().rename(root, targetPath))
                throw PluginInstallError(QStringLiteral("Cannot move the unpacked archive to ") + targetPath);
            _deleteQuietly(scratch);
            // When a wrapping folder was stripped, only that folder was moved and its emptied
            // parent is still here.
            deleteFolderQuietly(extractFolder);
            co_return;
        } catch (const GitArchiveTooLargeError &) {
            // This handler has to come before the general one, which would take the error as a
            // reason to try the next URL.
            _deleteQuietly(scratch);
            deleteFolderQuietly(extractFolder);
            throw;
        } catch (const std::exception &e) {
            // Not rethrown: a missing "main" should lead on to "master". Only the last URL's error
            // reaches the final message.
            lastError = QString::fromUtf8(e.what());
        }
        _deleteQuietly(scratch);
        deleteFolderQuietly(extractFolder);
    }
    throw PluginInstallError(QStringLiteral("Could not download the repository archive (") +
                             (lastError.isEmpty() ? QStringLiteral("unknown error") : lastError) +
                             QStringLiteral("). A private repository, or a host without source archives, needs git — "
                                            "install git (macOS: `xcode-select --install`) or use a zip/HTTP source."));
}

}  // namespace tl
