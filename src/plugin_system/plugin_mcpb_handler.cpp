/*
 * Turns an MCP bundle named by a plugin into one server configuration, caching the unpacked bundle
 * in the plugin's folder. loadMcpServersFromMcpb is the outer entry: it calls loadMcpbFile and
 * turns whatever that throws into a plugin error. loadMcpbFile first tries the cache through
 * checkMcpbChanged, and otherwise gets the bytes, unpacks them and records the result. Two names
 * tie the cache together: a metadata file named by a hash of the source text, and an extraction
 * folder named by a hash of the bundle's bytes. Both the cached and the fresh path end in
 * buildMcpbResult, so stored user options are checked on each load.
 */
#include "plugin_system/plugin_mcpb_handler.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include <memory>

#include "plugin_system/dxt/dxt_archive.h"
#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_path_guard.h"
#include "plugin_system/plugin_user_config.h"
#include "utils/bounded_reply_body.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {
namespace {

// Milliseconds handed to Qt's transfer timeout, which aborts when no bytes move for that long; a
// slow download that keeps moving may take longer in total.
constexpr int kMcpbDownloadLimitMs = 120000;
// Carries no zone offset, so a written time is read back as local time. That matches
// currentDateTime(), which supplies the times stored here.
const char *const kMcpbTimeFormat = "yyyy-MM-ddTHH:mm:ss.zzz";

// One process-wide slot. An empty function tests false, which makes fetchMcpb use the real
// download.
McpbDownloader &mcpbDownloaderOverride() {
    static McpbDownloader downloader;
    return downloader;
}

QString mcpbMetadataPath(const QString &cacheDir, const QString &source) {
    return cacheDir + u'/' + md5Hex8(source) + QStringLiteral(".metadata.json");
}

std::optional<McpbCacheMetadata> readMcpbMetadata(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const std::optional<Json> json = parseJson(file.readAll());
    if (!json) return std::nullopt;
    return McpbCacheMetadata::fromJson(*json);
}

// QSaveFile puts the new content in place only at commit, so an interrupted write leaves the
// previous metadata readable. An earlier failed write also makes commit fail, so checking commit
// covers both.
void writeMcpbMetadata(const QString &path, const McpbCacheMetadata &metadata) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw McpbError(QStringLiteral("Failed to write MCPB cache metadata ") + path);
    file.write(QByteArray::fromStdString(metadata.toJson().dump(2)));
    if (!file.commit()) throw McpbError(QStringLiteral("Failed to write MCPB cache metadata ") + path);
}

QDateTime readMcpbTime(const Json &json, const char *key) {
    if (json.contains(key) && json[key].is_string()) {
        const QDateTime t = QDateTime::fromString(fromStd(json[key].get<std::string>()), Qt::ISODateWithMs);
        if (t.isValid()) return t;
    }
    return QDateTime::currentDateTime();
}

// Stored options matter only when the manifest declares some. If none are stored, an empty object
// is validated, so the manifest's own rules decide whether the user must be asked. The server
// configuration is resolved only after validation passes, because the values are inserted into it.
McpbLoadResult buildMcpbResult(const PluginOptionSnapshots *optionValues, const QString &pluginId, const QString &folder,
                               const McpbManifest &manifest) {
    Json values = Json::object();
    if (manifest.userConfig && !manifest.userConfig->isEmpty()) {
        values = loadMcpServerUserConfig(optionValues, pluginId, manifest.name).value_or(Json::object());
        if (!validateUserConfig(values, *manifest.userConfig).valid()) return McpbNeedsConfig{};
    }
    McpbLoaded loaded{manifest, getMcpConfigForManifest(folder, manifest, getSystemDirectories(), values)};
    return loaded;
}


QCoro::Task<QByteArray> fetchMcpb(QString url, QString destination) {
    if (const McpbDownloader &override = mcpbDownloaderOverride()) {
        auto fetching = override(url, destination);
        co_return co_await fetching;
    }
    auto fetching = downloadMcpb(url, destination);
    co_return co_await fetching;
}

}  // namespace

Json McpbCacheMetadata::toJson() const {
    Json j = Json::object();
    j["source"] = toStd(source);
    j["contentHash"] = toStd(contentHash);
    j["extractedPath"] = toStd(extractedPath);
    j["cachedAt"] = toStd(cachedAt.toString(QLatin1String(kMcpbTimeFormat)));
    j["lastChecked"] = toStd(lastChecked.toString(QLatin1String(kMcpbTimeFormat)));
    return j;
}

// A record lacking one of the three strings counts as no record at all, so the bundle is loaded
// afresh instead of failing.
std::optional<McpbCacheMetadata> McpbCacheMetadata::fromJson(const Json &json) {
    if (!json.is_object()) return std::nullopt;
    for (const char *key : {"source", "contentHash", "extractedPath"})
        if (!json.contains(key) || !json[key].is_string()) return std::nullopt;
    McpbCacheMetadata m;
    m.source = fromStd(json["source"].get<std::string>());
    m.contentHash = fromStd(json["contentHash"].get<std::string>());
    m.extractedPath = fromStd(json["extractedPath"].get<std::string>());
    // The times are optional, unlike the strings above: a missing or unreadable one becomes the
    // moment of reading.
    m.cachedAt = readMcpbTime(json, "cachedAt");
    m.lastChecked = readMcpbTime(json, "lastChecked");
    return m;
}

void setMcpbDownloaderForTesting(McpbDownloader downloader) { mcpbDownloaderOverride() = std::move(downloader); }

QString mcpbCacheDir(const QString &pluginDir) { return QDir(pluginDir).filePath(QStringLiteral(".mcpb-cache")); }

// The short digest names the extraction folder and is compared with the first 16 digits of a URL's
// pin, so its length and lower case must stay in step with loadMcpbFile.
QString generateContentHash(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16));
}

// Used for cache file names, not for integrity. The whole source text is hashed, pin included, so
// a URL with a new pin gets its own metadata file.
QString md5Hex8(const QString &text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex().left(8));
}

bool isUrlSource(const QString &source) {
    return source.startsWith(QLatin1String("http://")) || source.startsWith(QLatin1String("https://"));
}

// The pin must be 64 hex digits at the end of the source. With 63 digits nothing matches and the
// result is empty, which loadMcpbFile refuses for a URL. Lower case is needed because the computed
// digests are compared as text and toHex() writes lower case.
QString mcpbPinnedSha256(const QString &source) {
    static const QRegularExpression pin(QStringLiteral("#sha256=([0-9A-Fa-f]{64})$"));
    const QRegularExpressionMatch m = pin.match(source);
    return m.hasMatch() ? m.captured(1).toLower() : QString();
}

QString mcpbFetchUrl(const QString &source) {
    const qsizetype hash = source.indexOf(u'#');
    return hash < 0 ? source : source.left(hash);
}

QCoro::Task<QByteArray> downloadMcpb(QString url, QString destination, qint64 maxBytes) {
    QNetworkAccessManager nam;
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(kMcpbDownloadLimitMs);
    // Declared after the manager and before the body reader, so destruction runs body, reply,
    // manager, and neither the reader nor the reply outlives what it depends on.
    std::unique_ptr<QNetworkReply> reply(nam.get(request));
    // The body is taken as it arrives and the transfer cut off once it (or the announced
    // length) passes the limit: no more than one bundle's worth is ever held in memory.
    BoundedReplyBody body(reply.get(), maxBytes);
    auto taking = body.takeUntilFinished();
    const bool tooLarge = !co_await std::move(taking);
    const QByteArray &bytes = body.bytes();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QString prefix = QStringLiteral("Failed to download MCPB file from ") + url + QStringLiteral(": ");
    // No status means no HTTP response arrived, for example after a failed connection, so only the
    // network error's text can explain it.
    if (!status.isValid()) throw McpbError(prefix + reply->errorString());
    const int code = status.toInt();
    if (code < 200 || code > 299) throw McpbError(prefix + QStringLiteral("HTTP ") + QString::number(code));
    // Tested after the status, so an error response with a huge body is reported by its HTTP code
    // and not by its size.
    if (tooLarge)
        throw McpbError(prefix + QStringLiteral("the file is larger than the limit of ") + QString::number(maxBytes) +
                        QStringLiteral(" bytes"));
    QDir().mkpath(QFileInfo(destination).absolutePath());
    // The file appears under its final name only at commit, so a short write or a full disk does
    // not leave half a bundle there.
    QSaveFile file(destination);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw McpbError(QStringLiteral("Failed to save downloaded MCPB file to ") + destination);
    co_return bytes;
}

// Compares the cache record with what is on disk. A missing record or extraction folder means a
// fresh load.
QCoro::Task<bool> checkMcpbChanged(QString source, QString pluginDir) {
    const std::optional<McpbCacheMetadata> metadata = readMcpbMetadata(mcpbMetadataPath(mcpbCacheDir(pluginDir), source));
    if (!metadata) co_return true;
    if (!QFileInfo(metadata->extractedPath).isDir()) co_return true;
    // A URL is not asked again over the network: its content is fixed by the pin, which
    // loadMcpbFile compares with the recorded hash.
    if (isUrlSource(source)) co_return false;
    const std::optional<QString> path = pluginPathInside(pluginDir, source);
    // A path that is refused or missing counts as changed, so that loadMcpbFile goes on to open it
    // and reports the actual problem.
    if (!path || !QFileInfo::exists(*path)) co_return true;
    const qint64 modified = QFileInfo(*path).lastModified().toMSecsSinceEpoch();
    // Strictly later: with a bundle cached at 5000 ms, a file time of 5000 is unchanged and 5001
    // is changed.
    co_return modified > metadata->cachedAt.toMSecsSinceEpoch();
}

// The order is what protects the plugin's user: the source is refused or accepted first, the
// digest is checked before the archive is parsed, and the manifest is validated before anything is
// extracted. Metadata is written last, so a failure at an earlier step leaves no new record that a
// later load would trust.
QCoro::Task<McpbLoadResult> loadMcpbFile(QString pluginId, QString pluginDir, QString source,
                                         QPointer<const PluginOptionSnapshots> optionValues) {
    const QString cacheDir = mcpbCacheDir(pluginDir);
    if (!QDir().mkpath(cacheDir)) throw McpbError(QStringLiteral("Failed to create MCPB cache folder ") + cacheDir);
    const QString metadataPath = mcpbMetadataPath(cacheDir, source);
    const bool isUrl = isUrlSource(source);
    const QString pin = mcpbPinnedSha256(source);
    // Code fetched from the network runs on this machine: only over https, and only the exact
    // archive the plugin pinned.
    if (isUrl && !source.startsWith(QLatin1String("https://")))
        throw McpbError(QStringLiteral("Refusing to download MCPB over plain http; only https URLs are allowed: ") + source);
    if (isUrl && pin.isEmpty())
        throw McpbError(QStringLiteral("Refusing to download MCPB without a pinned SHA-256; add #sha256=<hex digest> to the URL: ") +
                        source);

    if (const std::optional<McpbCacheMetadata> metadata = readMcpbMetadata(metadataPath)) {
        auto checking = checkMcpbChanged(source, pluginDir);
        const bool changed = co_await checking;
        // For a URL the record must also agree with the pin: a pin starting "0123456789abcdef"
        // needs exactly that as contentHash. A file has no such test and relies on its
        // modification time alone.
        if (!changed && (!isUrl || metadata->contentHash == pin.left(16))) {
            QFile cached(QDir(metadata->extractedPath).filePath(QStringLiteral("manifest.json")));
            if (!cached.open(QIODevice::ReadOnly))
                throw McpbError(QStringLiteral("Cannot read cached manifest.json in ") + metadata->extractedPath);
            const McpbManifest manifest = parseAndValidateManifestFromBytes(cached.readAll());
            co_return buildMcpbResult(optionValues, pluginId, metadata->extractedPath, manifest);
        }
    }

    QByteArray bytes;
    if (isUrl) {
        const QString destination = cacheDir + u'/' + md5Hex8(source) + QStringLiteral(".mcpb");
        // The request goes out without the fragment, while the destination name is hashed from the
        // full source.
        auto fetching = fetchMcpb(mcpbFetchUrl(source), destination);
        bytes = co_await fetching;
        // All 64 digits are compared here; the 16-digit form serves only the cache. On a mismatch
        // the saved download is removed and its bytes are never unpacked.
        const QString actual = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        if (actual != pin) {
            QFile::remove(destination);
            throw McpbError(QStringLiteral("Refusing downloaded MCPB: its SHA-256 ") + actual +
                            QStringLiteral(" does not match the pinned ") + pin);
        }
    } else {
        const std::optional<QString> path = pluginPathInside(pluginDir, source);
        if (!path) throw McpbError(QStringLiteral("Invalid path: must be relative and within plugin directory"));
        QFile file(*path);
        if (!file.open(QIODevice::ReadOnly))
            throw McpbError(QStringLiteral("Failed to read MCPB file ") + *path + QStringLiteral(": ") + file.errorString());
        bytes = file.readAll();
    }

    const QString contentHash = generateContentHash(bytes);
    const DxtUnzipResult unzipped = unzipDxtFile(bytes);
    const QByteArray *manifestBytes = nullptr;
    // Only an entry named exactly "manifest.json" at the archive's root counts;
    // "sub/manifest.json" is passed over. The pointer refers into the unzipped result, which
    // therefore has to stay alive until parsing is done.
    for (const auto &[name, content] : unzipped.files)
        if (name == u"manifest.json") {
            manifestBytes = &content;
            break;
        }
    if (!manifestBytes) throw McpbError(QStringLiteral("No manifest.json found in MCPB file"));
    const McpbManifest manifest = parseAndValidateManifestFromBytes(*manifestBytes);
    if (!manifest.server.mcpConfig)
        throw McpbError(QStringLiteral("MCPB manifest for \"") + manifest.name + QStringLiteral("\" does not define a server configuration"));

    // Named by content, so two sources with identical bytes share one folder, and a changed bundle
    // gets a new one.
    const QString extractedPath = cacheDir + u'/' + contentHash;
    extractDxtContents(unzipped, extractedPath);
    // Built before the metadata is written, so an exception here leaves no new record. A result
    // that waits for configuration is still recorded, and the next load can then use the
    // extraction.
    const McpbLoadResult result = buildMcpbResult(optionValues, pluginId, extractedPath, manifest);
    const QDateTime now = QDateTime::currentDateTime();
    writeMcpbMetadata(metadataPath, McpbCacheMetadata{source, contentHash, extractedPath, now, now});
    co_return result;
}

// Lets no failure of the bundle reach the caller, so one broken bundle need not stop the plugin's
// other servers. Waiting for configuration is logged but is not an error.
QCoro::Task<std::optional<McpServerMap>> loadMcpServersFromMcpb(LoadedPlugin plugin, QString source,
                                                                  QList<PluginError> *errors) {
    std::exception_ptr failure;
    try {
        auto loading = loadMcpbFile(plugin.source, plugin.path, source, plugin.optionValues);
        const McpbLoadResult result = co_await loading;
        if (const auto *loaded = std::get_if<McpbLoaded>(&result)) {
            McpServerMap servers;
            servers.emplace_back(loaded->manifest.name, loaded->config);
            co_return servers;
        }
        logLine(QStringLiteral("[plugins] MCP bundle ") + source + QStringLiteral(" of ") + plugin.name +
                QStringLiteral(" waits for its user configuration"));
        co_return std::nullopt;
    } catch (...) {
        failure = std::current_exception();
    }
    const QString text = exceptionText(failure);
    PluginError error;
    // The kind of error is chosen from words in the message, so rewording a throw in loadMcpbFile
    // can change it. The first match wins: a digest mismatch says "Refusing downloaded MCPB" and
    // so counts as a download failure, while "No manifest.json found" becomes an invalid manifest.
    // Everything else is an extraction failure.
    if (source.startsWith(QLatin1String("http")) && (text.contains(QLatin1String("download")) || text.contains(QLatin1String("network"))))
        error = McpbDownloadFailedPluginError{plugin.name, source, text};
    else if (text.contains(QLatin1String("manifest")) || text.contains(QLatin1String("user configuration")))
        error = McpbInvalidManifestPluginError{plugin.name, source, text};
    else
        error = McpbExtractFailedPluginError{plugin.name, source, text};
    logLine(QStringLiteral("[plugins] ") + pluginErrorDisplayText(error));
    if (errors) errors->append(error);
    co_return std::nullopt;
}

}  // namespace tl
