#pragma once
// The steps of fetching a marketplace, open to the marketplace operations and to tests.
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/schemas.h"

namespace tl {

/// Now as local ISO-8601 text without a zone designator: what marketplace records store.
QString marketplaceTimestampNow();

/// The first name a fetch works under: "owner-repo" for GitHub, "temp_<ms>" for git, zip and
/// URL sources, empty for the kinds that are never fetched into the cache.
QString getCachePathForSource(const MarketplaceSource &source);

/// Brings the repository into `folder`: a pull when it already holds a checkout, otherwise a
/// fresh clone (a branch archive without git). Refs and URLs are validated first.
QCoro::Task<void> cacheMarketplaceFromGit(QString url, QString folder, std::optional<QString> ref);
/// The most a marketplace download may bring: the body is read as it arrives and the transfer
/// cut off past these, so a server that never ends its answer cannot fill the memory.
inline constexpr qint64 kMarketplaceCatalogueMaxBytes = qint64(16) << 20;
inline constexpr qint64 kMarketplaceZipMaxBytes = qint64(256) << 20;

/// Downloads the zip (at most kMarketplaceZipMaxBytes) and unpacks it into `folder`.
QCoro::Task<void> cacheMarketplaceFromZip(QString url, QString folder);
/// Downloads the catalogue file itself (at most kMarketplaceCatalogueMaxBytes) to `file`, with
/// the given request headers.
QCoro::Task<void> cacheMarketplaceFromUrl(QString url, QString file,
                                          std::optional<QList<QPair<QString, QString>>> headers);

/// The catalogue of an unpacked zip: at the root or in one wrapper folder ("__MACOSX" skipped).
/// PluginFormatError when there is none.
QString locateMarketplaceJson(const QString &folder);

/// Moves a folder as a folder, anything else as a file. Throws PluginInstallError on failure.
void renameAny(const QString &from, const QString &to);
/// Deletes a folder recursively or a file or link; a missing path is no error.
void deleteIfExists(const QString &path);

}  // namespace tl
