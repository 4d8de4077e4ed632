#pragma once
// Turning a marketplace source into a local copy in the marketplaces cache and reading its
// catalogue. Git, zip and URL sources are fetched under a temporary name that replaces the
// final copy only once the catalogue parsed, so a failed refresh keeps the previous copy.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/schemas.h"

namespace tl {

struct LoadedMarketplace {
    /// The catalogue file (not its folder): what "known_marketplaces.json" stores.
    QString installLocation;
    PluginMarketplace marketplace;
};

/// Fetches the source into the cache and parses its catalogue. Throws PluginInstallError or
/// PluginFormatError with the user-facing text.
QCoro::Task<LoadedMarketplace> loadAndCacheMarketplace(QString userId, MarketplaceSource source);

/// A known marketplace's catalogue from its cached copy, fetched (and its record renewed) when
/// that copy cannot be read. Throws PluginInstallError "Marketplace '…' not found. Available: …".
QCoro::Task<PluginMarketplace> getMarketplace(QString userId, QString name);

}  // namespace tl
