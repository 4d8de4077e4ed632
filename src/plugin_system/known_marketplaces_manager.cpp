#include "plugin_system/known_marketplaces_manager.h"

#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_json_read.h"
#include "utils/atomic_file.h"

namespace tl {

KnownMarketplace KnownMarketplace::fromJson(const Json &value) {
    plugin_json::requireObject(value, "marketplace");
    KnownMarketplace m;
    const Json *source = plugin_json::present(value, "source");
    if (!source) plugin_json::typeFailure("source", "a marketplace source");
    m.source = marketplaceSourceFromJson(*source);
    m.installLocation = plugin_json::requiredString(value, "installLocation");
    m.lastUpdated = plugin_json::requiredString(value, "lastUpdated");
    m.autoUpdate = plugin_json::optBool(value, "autoUpdate");
    return m;
}

Json KnownMarketplace::toJson() const {
    Json j = Json::object();
    j["source"] = marketplaceSourceToJson(source);
    j["installLocation"] = toStd(installLocation);
    j["lastUpdated"] = toStd(lastUpdated);
    plugin_json::putOpt(j, "autoUpdate", autoUpdate);
    return j;
}

KnownMarketplaces knownMarketplacesFromJson(const Json &object) {
    plugin_json::requireObject(object, "known marketplaces");
    KnownMarketplaces map;
    for (const auto &[name, value] : object.items()) map.append({fromStd(name), KnownMarketplace::fromJson(value)});
    return map;
}

Json knownMarketplacesToJson(const KnownMarketplaces &map) {
    Json j = Json::object();
    for (const auto &[name, m] : map) j[toStd(name)] = m.toJson();
    return j;
}

std::optional<KnownMarketplace> findKnownMarketplace(const KnownMarketplaces &map, const QString &name) {
    for (const auto &[n, m] : map)
        if (n == name) return m;
    return std::nullopt;
}

KnownMarketplacesRead readKnownMarketplaces(const QString &userId) {
    KnownMarketplacesRead out;
    out.file = readPluginStoreFile(knownMarketplacesFilePath(userId),
                                   [&](const Json &doc) { out.map = knownMarketplacesFromJson(doc); });
    if (out.file.state != PluginStoreFileState::readable) out.map.clear();
    return out;
}

KnownMarketplaces loadKnownMarketplaces(const QString &userId) { return readKnownMarketplaces(userId).map; }

void saveKnownMarketplaces(const QString &userId, const KnownMarketplaces &map) {
    writePluginStoreFile(knownMarketplacesFilePath(userId), knownMarketplacesToJson(map),
                         [](const Json &doc) { knownMarketplacesFromJson(doc); });
}

std::optional<PluginMarketplace> readCachedMarketplace(const QString &path) {
    const std::optional<QByteArray> bytes = readFileBytes(path);
    if (!bytes) return std::nullopt;
    const std::optional<Json> doc = parseJson(*bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    try {
        return PluginMarketplace::fromJson(*doc);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<PluginMarketplace> readMarketplaceCatalog(const QString &userId, const QString &name) {
    const std::optional<KnownMarketplace> known = findKnownMarketplace(loadKnownMarketplaces(userId), name);
    if (!known) return std::nullopt;
    return readCachedMarketplace(known->installLocation);
}

}  // namespace tl
