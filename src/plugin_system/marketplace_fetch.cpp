/*
 * Turns a marketplace source into a catalogue file on disk plus its parsed content.
 * loadAndCacheMarketplace branches by kind: settings, directory and file sources are read where
 * they stand, while git, GitHub, zip and URL sources are brought to a working path in the cache,
 * parsed, and moved to a path named after the catalogue. getMarketplace sits on top: it answers
 * from the cached copy and falls back to a fetch that renews the record. The cache folder and the
 * known-marketplaces records are the shared state, so a catalogue's name is checked against the
 * records before a copy moves to that name.
 */
#include "plugin_system/marketplace_fetch.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryFile>
#include <QUrl>

#include <exception>
#include <memory>

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>

#include "plugin_system/git_archive_fallback.h"
#include "plugin_system/git_executable.h"
#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/marketplace_fetch_detail.h"
#include "plugin_system/official_names.h"
#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_git_installer.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_system/plugin_process_runner.h"
#include "plugin_system/plugin_zip_extract.h"
#include "utils/atomic_file.h"
#include "utils/bounded_reply_body.h"
#include "utils/json_parse.h"

namespace tl {
namespace {

const QString kMarketplaceJsonPath = QStringLiteral(".zazova-plugin/marketplace.json");
// Qt counts this from the last progress of the transfer, so 60 seconds of silence end it while a
// slow but steady download may take longer in total.
constexpr int kMarketplaceTransferTimeoutMs = 60000;

// cleanPath folds "." and ".." and doubled slashes as text, without touching the disk. The results
// can therefore be compared as strings, which mktRequireNameFree and the test of the working path
// against the final path rely on.
QString mktJoin(const QString &folder, const QString &name) { return QDir::cleanPath(folder + u'/' + name); }

// A TlError hands over its own message; any other exception only has the bytes of what(), which
// are read as UTF-8.
QString mktErrorText(const std::exception &e) {
    if (const auto *tl = dynamic_cast<const TlError *>(&e)) return tl->message();
    return QString::fromUtf8(e.what());
}

// The parameters are taken by value because a coroutine keeps its own copies across a suspension,
// where references could outlive the caller's arguments. A failing git command shows in the
// exitCode of the result, which the caller has to look at.
QCoro::Task<ExecResult> mktRunGit(QStringList arguments, QString cwd) {
    auto choosing = gitExecutable();
    const QString git = co_await choosing;
    auto running = execFileNoThrow(git, arguments, cwd);
    co_return co_await running;
}

// GETs the URL and answers the whole body; any status but 200 fails with `what` and the status.
// The body is taken as it arrives, and a body (or an announced length) past `maxBytes` ends the
// transfer and fails: the inactivity time-out alone would let an endless answer fill the memory.
QCoro::Task<QByteArray> mktDownload(QString url, std::optional<QList<QPair<QString, QString>>> headers, QString what,
                                    qint64 maxBytes) {
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(kMarketplaceTransferTimeoutMs);
    if (headers)
        for (const auto &[name, value] : *headers) request.setRawHeader(name.toUtf8(), value.toUtf8());
    // Declared after the manager and before the body, so destruction runs body, reply, manager,
    // and neither reader nor reply outlives what it depends on.
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    BoundedReplyBody body(reply.get(), maxBytes);
    auto taking = body.takeUntilFinished();
    // A false answer means that the limit was passed, not that the network failed; the checks
    // below keep the two apart.
    const bool tooLarge = !co_await std::move(taking);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // No status at all: the server was never reached; its reason says more than "HTTP 0".
    if (status == 0 && !tooLarge) throw PluginInstallError(what + QStringLiteral(": ") + reply->errorString());
    // Checked before the size, so an oversized error page is still reported by its HTTP status.
    if (status != 200 && status != 0)
        throw PluginInstallError(what + QStringLiteral(" (HTTP ") + QString::number(status) + u')');
    // Reached with status 200, or with status 0 when the limit ended the transfer. For a catalogue
    // the limit is 16 << 20, so the message says "larger than 16777216 bytes".
    if (tooLarge)
        throw PluginInstallError(what + QStringLiteral(": the answer is larger than ") + QString::number(maxBytes) +
                                 QStringLiteral(" bytes"));
    co_return std::move(body.bytes());
}

// Puts `from` in the place of `to`. A copy already there is moved aside first and comes back
// when the move fails, so the previous copy is lost only once the new one stands.
void mktReplaceWith(const QString &from, const QString &to) {
    QString aside;
    // exists() follows links and is false for a link whose target is gone, so the link itself is
    // asked for too; otherwise it would stay in the way of the move.
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) {
        // The old copy stays in the same folder under a longer name, for example
        // "tools.tl_previous_1700000000000", so moving it aside and back is a plain rename.
        aside = to + QStringLiteral(".tl_previous_") + QString::number(QDateTime::currentMSecsSinceEpoch());
        renameAny(to, aside);
    }
    try {
        renameAny(from, to);
    } catch (...) {
        if (!aside.isEmpty()) {
            // A failure to move the old copy back is swallowed so that the caller gets the error
            // of the first move. The old copy then remains under its ".tl_previous_" name.
            try {
                renameAny(aside, to);
            } catch (...) {
            }
        }
        throw;
    }
    if (!aside.isEmpty()) deleteIfExists(aside);
}

// A "temp_<ms>" name that no entry of the cache uses yet (neither as folder nor as ".json" file).
QString mktUniqueTempName(const QString &cacheRoot) {
    // The clock only gives the first candidate. If "temp_1000" or "temp_1000.json" exists,
    // "temp_1001" is tried next, and so on. The name is not reserved: it is free at the moment of
    // the check, and the caller creates the entry.
    qint64 stamp = QDateTime::currentMSecsSinceEpoch();
    for (;;) {
        const QString name = QStringLiteral("temp_") + QString::number(stamp);
        const QString base = mktJoin(cacheRoot, name);
        if (!QFileInfo::exists(base) && !QFileInfo::exists(base + QStringLiteral(".json"))) return name;
        ++stamp;
    }
}

void mktRequireGithubRepo(const QString &repo) {
    // Exactly one slash with at least one allowed character on both sides: "acme/tools" passes,
    // "acme" and "acme/tools/sub" do not.
    static const QRegularExpression pattern(QStringLiteral("^[a-zA-Z0-9\\-_.]+/[a-zA-Z0-9\\-_.]+$"));
    if (!pattern.match(repo).hasMatch())
        throw PluginFormatError(QStringLiteral("Invalid GitHub repository format. Expected: owner/repo"));
}

// Makes an empty text count as absent, so callers have one case to test instead of two.
std::optional<QString> mktNonEmpty(const std::optional<QString> &text) {
    if (text && !text->isEmpty()) return text;
    return std::nullopt;
}

void mktWriteSettingsCatalogue(const SettingsMarketplaceSource &source, const QString &file) {
    Json doc = Json::object();
    doc["name"] = toStd(source.name);
    if (source.owner) doc["owner"] = source.owner->toJson();
    else doc["owner"] = Json{{"name", "settings"}};
    Json plugins = Json::array();
    for (const SettingsMarketplacePlugin &plugin : source.plugins) plugins.push_back(plugin.toJson());
    doc["plugins"] = std::move(plugins);
    QDir().mkpath(QFileInfo(file).absolutePath());
    QString error;
    if (!writeFileAtomic(file, QByteArray::fromStdString(doc.dump(2)), &error))
        throw PluginInstallError(QStringLiteral("Cannot write ") + file + QStringLiteral(": ") + error);
}

PluginMarketplace mktReadCatalogue(const QString &file) {
    // The isFile() test makes a folder at this path end in the same "not found" error as a missing
    // file.
    const std::optional<QByteArray> bytes = QFileInfo(file).isFile() ? readFileBytes(file) : std::nullopt;
    if (!bytes) throw PluginInstallError(QStringLiteral("Marketplace file not found at ") + file);
    try {
        const Json doc = parseJsonOrThrow(*bytes);
        // Thrown inside the try on purpose: the handler below wraps it, like a JSON syntax error
        // or a fromJson failure, into a PluginInstallError that names the file.
        if (!doc.is_object()) throw PluginFormatError(QStringLiteral("the catalogue is not a JSON object"));
        return PluginMarketplace::fromJson(doc);
    } catch (const std::exception &e) {
        throw PluginInstallError(QStringLiteral("Failed to parse marketplace file at ") + file + QStringLiteral(": ") +
                                 mktErrorText(e));
    }
}

// How a source is named in messages: its kind and what it points at.
QString mktSourceLabel(const MarketplaceSource &source) {
    const Json json = marketplaceSourceToJson(source);
    // The order decides which key wins. "url" and "repo" come before "path", so a repository
    // source that also carries a catalogue path is named by its repository.
    for (const char *key : {"url", "repo", "path", "package", "name"})
        if (json.contains(key) && json[key].is_string()) return marketplaceSourceKind(source) + u' ' + fromStd(json[key].get<std::string>());
    return marketplaceSourceKind(source);
}

// A settings marketplace is its name; its plugin list may change between fetches.
bool mktSameMarketplaceSource(const MarketplaceSource &a, const MarketplaceSource &b) {
    const auto *settingsA = std::get_if<SettingsMarketplaceSource>(&a);
    const auto *settingsB = std::get_if<SettingsMarketplaceSource>(&b);
    // As soon as one side is a settings source, both must be and their names must match; a
    // settings source never equals another kind.
    if (settingsA || settingsB) return settingsA && settingsB && settingsA->name == settingsB->name;
    return a == b;
}

// A catalogue name recorded for another source belongs to that marketplace, and so does the
// cache entry of that name where another record keeps its copy: letting a second catalogue
// take it would replace that copy and send later installs and updates of its plugins to the
// newcomer. Checked before anything is written under the name.
void mktRequireNameFree(const QString &userId, const QString &name, const MarketplaceSource &source) {
    const QString copy = mktJoin(marketplacesCachePath(userId), name);
    for (const auto &[recorded, record] : loadKnownMarketplaces(userId)) {
        // A record holds the name in three ways: it is recorded under it, its catalogue is the
        // cache entry itself (a URL source), or its catalogue lies inside that entry. The added
        // slash keeps "tools" from matching a copy under "tools-extra".
        const bool holdsName =
            recorded == name || record.installLocation == copy || record.installLocation.startsWith(copy + u'/');
        // A record of the same source does not block, which is what lets a marketplace be fetched
        // again under its own name.
        if (!holdsName || mktSameMarketplaceSource(record.source, source)) continue;
        throw PluginInstallError(QStringLiteral("Marketplace '") + name + QStringLiteral("' is already added from ") +
                                 mktSourceLabel(record.source) + QStringLiteral("; ") + mktSourceLabel(source) +
                                 QStringLiteral(" calls itself '") + name + QStringLiteral("' too. Remove '") + recorded +
                                 QStringLiteral("' first to replace it."));
    }
}

}  // namespace

QString marketplaceTimestampNow() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QString getCachePathForSource(const MarketplaceSource &source) {
    // "acme/tools" becomes "acme-tools", one folder name instead of two levels. Unlike the
    // time-based names below, it is the same at each call, so an earlier copy can be found again.
    if (const auto *github = std::get_if<GithubMarketplaceSource>(&source)) {
        QString name = github->repo;
        return name.replace(u'/', u'-');
    }
    if (std::holds_alternative<GitMarketplaceSource>(source) || std::holds_alternative<ZipMarketplaceSource>(source) ||
        std::holds_alternative<UrlMarketplaceSource>(source))
        return QStringLiteral("temp_") + QString::number(QDateTime::currentMSecsSinceEpoch());
    return {};
}

QCoro::Task<void> cacheMarketplaceFromGit(QString url, QString folder, std::optional<QString> ref) {
    // From here an empty ref behaves like none: the pull names no branch, and the clone and the
    // archive lookup get no ref.
    ref = mktNonEmpty(ref);
    // Catalogue data never reaches git as an option.
    validateGitUrl(url);
    // Both checks stand before the test for git, so the archive download at the end gets only
    // validated values as well.
    if (ref) validateGitRef(*ref);
    auto probing = checkGitAvailable();
    if (co_await probing) {
        // On this path `url` is not passed on: the pull uses the remote stored in the checkout, so
        // `folder` must already belong to the wanted repository. loadAndCacheMarketplace gets here
        // with its staged copy of a GitHub checkout.
        if (QFileInfo::exists(folder + QStringLiteral("/.git"))) {
            QStringList args{QStringLiteral("pull")};
            if (ref) args << QStringLiteral("--end-of-options") << QStringLiteral("origin") << *ref;
            auto pulling = mktRunGit(args, folder);
            const ExecResult pulled = co_await pulling;
            // A failed pull is no error yet. The code falls through, drops the checkout and clones
            // afresh, and only a failed clone is reported. The local state of `folder` is lost on
            // that way, so callers that need the old copy must pass another folder.
            if (pulled.exitCode == 0) co_return;
        }
        // git refuses to clone into a folder that exists and is not empty, so whatever stands
        // there has to go first.
        deleteIfExists(folder);
        auto cloning = gitClone(url, folder, ref);
        const ExecResult cloned = co_await cloning;
        if (cloned.exitCode != 0)
            throw PluginInstallError(QStringLiteral("Failed to clone marketplace repository: ") + cloned.stderr_);
        co_return;
    }
    auto downloading = downloadAndExtractGitArchive(gitArchiveUrls(url, ref), folder);
    co_await downloading;
}

QCoro::Task<void> cacheMarketplaceFromZip(QString url, QString folder) {
    auto downloading = mktDownload(url, std::nullopt, QStringLiteral("Failed to download marketplace zip"), kMarketplaceZipMaxBytes);
    const QByteArray body = co_await downloading;
    // Qt replaces the X run with a unique part when the file is opened and deletes the file when
    // this object goes, so `archive` has to live until the extraction has returned.
    QTemporaryFile archive(QDir::tempPath() + QStringLiteral("/tl_marketplace_XXXXXX.zip"));
    if (!archive.open())
        throw PluginInstallError(QStringLiteral("Cannot create a temporary file: ") + archive.errorString());
    // Writes are buffered, so a full disk may show only at the flush; both results are checked
    // before the archive is read back.
    if (archive.write(body) != body.size() || !archive.flush())
        throw PluginInstallError(QStringLiteral("Cannot write ") + archive.fileName() + QStringLiteral(": ") +
                                 archive.errorString());
    // Closing releases the handle but keeps the file and its name, and the extractor opens it by
    // that name.
    archive.close();
    if (!QDir().mkpath(folder)) throw PluginInstallError(QStringLiteral("Cannot create ") + folder);
    extractZipArchive(archive.fileName(), folder);
}

QCoro::Task<void> cacheMarketplaceFromUrl(QString url, QString file, std::optional<QList<QPair<QString, QString>>> headers) {
    auto downloading = mktDownload(url, headers, QStringLiteral("Failed to download marketplace"),
                                   kMarketplaceCatalogueMaxBytes);
    const QByteArray body = co_await downloading;
    QDir().mkpath(QFileInfo(file).absolutePath());
    QString error;
    // The body is stored as received. Whether it is a catalogue at all is found out when the
    // caller parses the file.
    if (!writeFileAtomic(file, body, &error))
        throw PluginInstallError(QStringLiteral("Cannot write ") + file + QStringLiteral(": ") + error);
}

QString locateMarketplaceJson(const QString &folder) {
    const auto lookIn = [](const QString &dir) -> std::optional<QString> {
        // The dedicated folder wins over a plain "marketplace.json" beside it, at the root as well
        // as in a wrapper folder.
        for (const QString &relative : {kMarketplaceJsonPath, QStringLiteral("marketplace.json")}) {
            const QString candidate = mktJoin(dir, relative);
            if (QFileInfo(candidate).isFile()) return candidate;
        }
        return std::nullopt;
    };
    if (const auto found = lookIn(folder)) return *found;
    // Hidden folders are included and the list is sorted by name, so with several candidates the
    // same one is chosen on each run. Only direct subfolders are searched:
    // "pkg-main/marketplace.json" is found, "a/b/marketplace.json" is not.
    const QFileInfoList subfolders =
        QDir(folder).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &sub : subfolders) {
        if (sub.fileName() == u"__MACOSX") continue;
        if (const auto found = lookIn(sub.absoluteFilePath())) return *found;
    }
    throw PluginFormatError(QStringLiteral(
        "No marketplace.json found in zip archive (looked at root, .zazova-plugin/, and one wrapper directory)"));
}

void renameAny(const QString &from, const QString &to) {
    // isDir() follows links, so a link to a folder is sent to the file branch explicitly.
    // QFile::rename does not overwrite an existing target, which is why mktReplaceWith clears the
    // place first.
    const QFileInfo info(from);
    const bool moved = info.isDir() && !info.isSymLink() ? QDir().rename(from, to) : QFile::rename(from, to);
    if (!moved) throw PluginInstallError(QStringLiteral("Cannot move ") + from + QStringLiteral(" to ") + to);
}

void deleteIfExists(const QString &path) {
    // The link test comes first because isDir() is also true for a link to a folder; the link is
    // removed as one entry instead of being handed to the recursive deletion. A failed removal is
    // not reported.
    const QFileInfo info(path);
    if (info.isSymLink() || info.isFile()) QFile::remove(path);
    else if (info.isDir()) deleteFolderQuietly(path);
}

QCoro::Task<LoadedMarketplace> loadAndCacheMarketplace(QString userId, MarketplaceSource source) {
    const QString cacheRoot = marketplacesCachePath(userId);
    QDir().mkpath(cacheRoot);

    if (std::holds_alternative<NpmMarketplaceSource>(source))
        throw PluginFormatError(QStringLiteral("NPM marketplace sources not yet implemented"));
    if (std::holds_alternative<HostPatternMarketplaceSource>(source) ||
        std::holds_alternative<PathPatternMarketplaceSource>(source))
        throw PluginFormatError(QStringLiteral("Unsupported marketplace source type"));

    QString work;     // where the fetch happens
    QString catalog;  // the catalogue file inside it
    if (const auto *settings = std::get_if<SettingsMarketplaceSource>(&source)) {
        // The name becomes a folder of the cache: it must not lead out of it.
        validateMarketplaceName(settings->name);
        // This has to precede the write, which would otherwise replace the catalogue of another
        // marketplace of that name.
        mktRequireNameFree(userId, settings->name, source);
        work = mktJoin(cacheRoot, settings->name);
        catalog = mktJoin(work, kMarketplaceJsonPath);
        mktWriteSettingsCatalogue(*settings, catalog);
    } else if (const auto *directory = std::get_if<DirectoryMarketplaceSource>(&source)) {
        work = QDir::cleanPath(QFileInfo(directory->path).absoluteFilePath());
        catalog = mktJoin(work, kMarketplaceJsonPath);
    } else if (const auto *file = std::get_if<FileMarketplaceSource>(&source)) {
        catalog = QDir::cleanPath(QFileInfo(file->path).absoluteFilePath());
        // Two levels up from the file: "/srv/mkt/.zazova-plugin/marketplace.json" gives
        // "/srv/mkt".
        work = QDir::cleanPath(catalog + QStringLiteral("/../.."));
    }

    if (!work.isEmpty()) {
        // A settings catalogue is written under its own name, so it already stands where it ends.
        const PluginMarketplace marketplace = mktReadCatalogue(catalog);
        // For directory and file sources the name is known only after parsing, so this is their
        // first check. Nothing is copied for them: the returned location points at the user's own
        // file.
        mktRequireNameFree(userId, marketplace.name, source);
        co_return LoadedMarketplace{catalog, marketplace};
    }

    // Git, GitHub, zip and URL sources: fetched under a working name, renamed once the
    // catalogue parsed; a failure before that deletes only the working copy.
    QString firstName = getCachePathForSource(source);
    // A time-based name may already be taken, for example by a second fetch in the same
    // millisecond, so it is swapped for one that no cache entry uses.
    if (firstName.startsWith(QStringLiteral("temp_"))) firstName = mktUniqueTempName(cacheRoot);
    std::optional<QString> catalogPath;  // git and GitHub: inside the checkout
    if (const auto *github = std::get_if<GithubMarketplaceSource>(&source)) {
        mktRequireGithubRepo(github->repo);
        work = mktJoin(cacheRoot, firstName);
        // A copy already under the repository's folder name is refreshed on a copy of itself
        // (a checkout is pulled there, anything else fetched afresh), so that a failed pull,
        // clone or catalogue leaves it as it was.
        if (QFileInfo::exists(work) || QFileInfo(work).isSymLink()) {
            const QString staging = mktJoin(cacheRoot, mktUniqueTempName(cacheRoot));
            try {
                // Without a ".git" folder nothing is copied and the staging path stays absent, so
                // the git step clones into it.
                if (QFileInfo(work + QStringLiteral("/.git")).isDir()) copyPluginDirectorySync(work, staging);
            } catch (...) {
                // The cleanup at the end of the function is not active yet, so a half-finished
                // copy has to be removed here.
                deleteFolderQuietly(staging);
                throw;
            }
            work = staging;
        }
        catalogPath = github->path;
    } else if (const auto *git = std::get_if<GitMarketplaceSource>(&source)) {
        work = mktJoin(cacheRoot, firstName);
        catalogPath = git->path;
    } else if (std::holds_alternative<ZipMarketplaceSource>(source)) {
        work = mktJoin(cacheRoot, firstName);
    } else {
        // A URL source brings a single file, so its working path is a file name and not a folder.
        work = mktJoin(cacheRoot, firstName + QStringLiteral(".json"));
    }

    // Tells the handler below whether the working copy still stands under its own name. It is set
    // only after the move has succeeded.
    bool renamed = false;
    try {
        if (const auto *github = std::get_if<GithubMarketplaceSource>(&source)) {
            // The catalogue path stays inside the checkout.
            catalog = catalogPath ? validatePathWithinBase(work, *catalogPath) : mktJoin(work, kMarketplaceJsonPath);
            // The catalogue path was settled before this fetch, so a path that is refused costs no
            // download.
            auto fetching = cacheMarketplaceFromGit(githubCloneUrl(github->repo), work, github->ref);
            co_await fetching;
        } else if (const auto *git = std::get_if<GitMarketplaceSource>(&source)) {
            catalog = catalogPath ? validatePathWithinBase(work, *catalogPath) : mktJoin(work, kMarketplaceJsonPath);
            auto fetching = cacheMarketplaceFromGit(git->url, work, git->ref);
            co_await fetching;
        } else if (const auto *zip = std::get_if<ZipMarketplaceSource>(&source)) {
            auto fetching = cacheMarketplaceFromZip(zip->url, work);
            co_await fetching;
            // Only the unpacked content shows where the catalogue lies, so this kind sets the path
            // after the fetch.
            catalog = locateMarketplaceJson(work);
        } else if (const auto *url = std::get_if<UrlMarketplaceSource>(&source)) {
            auto fetching = cacheMarketplaceFromUrl(url->url, work, url->headers);
            co_await fetching;
            // The downloaded file is the catalogue itself; the equality of the two paths marks
            // this case in the move below.
            catalog = work;
        }

        const PluginMarketplace marketplace = mktReadCatalogue(catalog);
        mktRequireNameFree(userId, marketplace.name, source);
        const QString finalPath = mktJoin(cacheRoot, marketplace.name);
        // The paths are equal when a first GitHub fetch of "acme/tools" brings a catalogue named
        // "acme-tools"; the copy then already stands in its final place.
        if (work != finalPath) {
            // Taken before the move, while both paths still fit together. With work "temp_5" and
            // name "tools", "temp_5/.zazova-plugin/marketplace.json" becomes
            // "tools/.zazova-plugin/marketplace.json". A URL source's "temp_5.json" becomes plain
            // "tools", a file without extension.
            const QString relative = catalog == work ? QStringLiteral(".") : QDir(work).relativeFilePath(catalog);
            try {
                mktReplaceWith(work, finalPath);
            } catch (const std::exception &e) {
                throw PluginInstallError(QStringLiteral("Failed to finalize marketplace cache. Please manually delete ") +
                                         finalPath + QStringLiteral(" if it exists and try again. (") + mktErrorText(e) + u')');
            }
            renamed = true;
            catalog = relative == u"." ? finalPath : mktJoin(finalPath, relative);
        }
        co_return LoadedMarketplace{catalog, marketplace};
    } catch (...) {
        // Covers a failed fetch, parse, name check or move. After a successful move the working
        // name no longer exists and the final copy must stay.
        if (!renamed) deleteIfExists(work);
        throw;
    }
}

QCoro::Task<PluginMarketplace> getMarketplace(QString userId, QString name) {
    const KnownMarketplaces known = loadKnownMarketplaces(userId);
    const std::optional<KnownMarketplace> record = findKnownMarketplace(known, name);
    if (!record) {
        QStringList names;
        for (const auto &entry : known) names << entry.first;
        throw PluginInstallError(QStringLiteral("Marketplace '") + name + QStringLiteral("' not found. Available: ") +
                                 names.join(QStringLiteral(", ")));
    }
    // An empty answer leads to a new fetch from the recorded source instead of an error, so a
    // deleted cache entry repairs itself.
    if (std::optional<PluginMarketplace> cached = readCachedMarketplace(record->installLocation)) co_return *cached;
    auto loading = loadAndCacheMarketplace(userId, record->source);
    const LoadedMarketplace loaded = co_await loading;
    // The record stays under the requested name and keeps its source and autoUpdate choice; only
    // the location and the time are new. It is written after the fetch, so a failed fetch leaves
    // the old record as it was.
    upsertKnownMarketplace(userId, name,
                           KnownMarketplace{record->source, loaded.installLocation, marketplaceTimestampNow(), record->autoUpdate});
    co_return loaded.marketplace;
}

}  // namespace tl
