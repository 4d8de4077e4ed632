#pragma once
// The user's added marketplaces ("known_marketplaces.json": marketplace name → record) and the
// read path from a known marketplace to its cached catalogue. Nothing is cached: every call
// reads the disk again.
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

#include "plugin_system/plugin_store_file.h"
#include "plugin_system/schemas.h"

namespace tl {

struct KnownMarketplace {
    MarketplaceSource source;
    /// The fetched catalogue file inside the cached copy of the marketplace.
    QString installLocation;
    /// Local time, ISO-8601 without a zone designator.
    QString lastUpdated;
    std::optional<bool> autoUpdate;
    bool operator==(const KnownMarketplace &) const = default;

    static KnownMarketplace fromJson(const Json &value);
    Json toJson() const;
};

/// Marketplace name → record, in file order.
using KnownMarketplaces = QList<QPair<QString, KnownMarketplace>>;

/// Throws on the first bad record.
KnownMarketplaces knownMarketplacesFromJson(const Json &object);
Json knownMarketplacesToJson(const KnownMarketplaces &map);
std::optional<KnownMarketplace> findKnownMarketplace(const KnownMarketplaces &map, const QString &name);

struct KnownMarketplacesRead {
    KnownMarketplaces map;
    PluginStoreFileRead file;
};
KnownMarketplacesRead readKnownMarketplaces(const QString &userId);
/// The map as read now; a missing or unreadable file gives an empty map.
KnownMarketplaces loadKnownMarketplaces(const QString &userId);
/// Writes the whole map. Throws PluginStoreCorruptError when the present file cannot be
/// decoded (it is then kept untouched), PluginStoreWriteError on a write failure.
void saveKnownMarketplaces(const QString &userId, const KnownMarketplaces &map);

/// The catalogue in that file, or absent when it cannot be read or is not a valid catalogue.
std::optional<PluginMarketplace> readCachedMarketplace(const QString &path);
std::optional<PluginMarketplace> readMarketplaceCatalog(const QString &userId, const QString &name);

/// Puts (replacing) the record under the name and saves.
void upsertKnownMarketplace(const QString &userId, const QString &name, const KnownMarketplace &record);
/// False, and nothing written, when the name has no record.
bool removeKnownMarketplace(const QString &userId, const QString &name);
/// Throws PluginInstallError "Marketplace '…' not found. Available: …" for an unknown name.
void setMarketplaceAutoUpdate(const QString &userId, const QString &name, bool flag);
/// An explicit flag wins; otherwise only the default auto-update names update on their own.
bool isMarketplaceAutoUpdate(const QString &name, std::optional<bool> flag);

}  // namespace tl
