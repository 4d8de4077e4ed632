#pragma once
// MCP bundles a plugin lists among its MCP servers: fetched (a file inside the plugin, or an
// https URL whose SHA-256 the plugin pins as "#sha256=<hex>"), checked, extracted into
// ".mcpb-cache" inside the plugin's folder and turned into one stdio server named after the
// bundle. A cached extraction is reused until the bundle file changes.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

#include <qcoro/qcorotask.h>

#include "plugin_system/dxt/dxt_archive.h"
#include "plugin_system/dxt/mcpb_manifest.h"
#include "plugin_system/plugin_records.h"
#include "services/mcp/mcp_config.h"

namespace tl {

struct McpbCacheMetadata {
    QString source;
    QString contentHash;
    QString extractedPath;
    QDateTime cachedAt;
    QDateTime lastChecked;

    Json toJson() const;
    /// Absent unless source, contentHash and extractedPath are strings.
    static std::optional<McpbCacheMetadata> fromJson(const Json &json);
};

struct McpbLoaded {
    McpbManifest manifest;
    McpServerConfig config;
};
/// The bundle asks for user configuration whose stored values do not validate yet.
struct McpbNeedsConfig {};
using McpbLoadResult = std::variant<McpbLoaded, McpbNeedsConfig>;

/// Fetches `url` into `destination` and returns the bytes; replaced in tests.
using McpbDownloader = std::function<QCoro::Task<QByteArray>(QString url, QString destination)>;
void setMcpbDownloaderForTesting(McpbDownloader downloader);

QString mcpbCacheDir(const QString &pluginDir);
/// First 16 hex digits of the SHA-256 of the bytes.
QString generateContentHash(const QByteArray &bytes);
/// First 8 hex digits of the MD5 of the text in UTF-8.
QString md5Hex8(const QString &text);
bool isUrlSource(const QString &source);
/// The digest a URL source pins ("…/x.mcpb#sha256=<64 hex>"), lower case; empty when none.
QString mcpbPinnedSha256(const QString &source);
/// The URL without its pin fragment: what is actually requested.
QString mcpbFetchUrl(const QString &source);

/// One GET with a 120 s limit; throws McpbError "Failed to download MCPB file from URL: HTTP N"
/// for a status outside 200–299 (or the network error's text), and cuts the transfer off with
/// "…: the file is larger than the limit of N bytes" once the body passes `maxBytes` (by
/// default what a bundle may unpack to), before its digest is ever checked.
QCoro::Task<QByteArray> downloadMcpb(QString url, QString destination, qint64 maxBytes = dxt_limits::maxTotalBytes);
/// True when the bundle must be loaded afresh.
QCoro::Task<bool> checkMcpbChanged(QString source, QString pluginDir);
/// Throws McpbError (or a user-option parse failure) on any problem. The option values are read
/// once the bundle is at hand, from `optionValues` if its user is still signed in.
QCoro::Task<McpbLoadResult> loadMcpbFile(QString pluginId, QString pluginDir, QString source,
                                         QPointer<const PluginOptionSnapshots> optionValues);
/// The bundle's server under its manifest name, or absent (needs configuration, or failed:
/// then one plugin error is appended).
QCoro::Task<std::optional<McpServerMap>> loadMcpServersFromMcpb(LoadedPlugin plugin, QString source,
                                                                  QList<PluginError> *errors);

}  // namespace tl
