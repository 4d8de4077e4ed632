/*
 * Converts the known marketplaces between JSON and an ordered list of name and record pairs, and
 * edits them on disk. Reads go through readKnownMarketplaces, which reports the state of the file
 * beside the map. An edit loads the whole map, changes one entry and writes everything back with
 * saveKnownMarketplaces, so it starts from what the disk holds at that moment. A catalogue is
 * reached in two steps: the record is found by name, then the file at its installLocation is
 * parsed.
 */
#include "plugin_system/known_marketplaces_manager.h"

#include <QStringList>

#include <algorithm>

#include "plugin_system/official_names.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_install_errors.h"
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
    // Stays absent when the key is absent, which differs from false: isMarketplaceAutoUpdate falls
    // back to its default names only for an absent flag.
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
    // An exception from one record leaves the loop, so the caller gets no partial map.
    for (const auto &[name, value] : object.items()) map.append({fromStd(name), KnownMarketplace::fromJson(value)});
    return map;
}

Json knownMarketplacesToJson(const KnownMarketplaces &map) {
    Json j = Json::object();
    for (const auto &[name, m] : map) j[toStd(name)] = m.toJson();
    return j;
}

// Names are compared with their case, and the first match is returned as a copy, so changing the
// result does not change the map.
std::optional<KnownMarketplace> findKnownMarketplace(const KnownMarketplaces &map, const QString &name) {
    for (const auto &[n, m] : map)
        if (n == name) return m;
    return std::nullopt;
}

KnownMarketplacesRead readKnownMarketplaces(const QString &userId) {
    KnownMarketplacesRead out;
    out.file = readPluginStoreFile(knownMarketplacesFilePath(userId),
                                   [&](const Json &doc) { out.map = knownMarketplacesFromJson(doc); });
    // Keeps the rule that a map with entries implies a readable file; callers that ignore the
    // state then see an empty map.
    if (out.file.state != PluginStoreFileState::readable) out.map.clear();
    return out;
}

KnownMarketplaces loadKnownMarketplaces(const QString &userId) { return readKnownMarketplaces(userId).map; }

void saveKnownMarketplaces(const QString &userId, const KnownMarketplaces &map) {
    // The callback decodes a document just for the exception a bad record raises; the decoded map
    // is dropped.
    writePluginStoreFile(knownMarketplacesFilePath(userId), knownMarketplacesToJson(map),
                         [](const Json &doc) { knownMarketplacesFromJson(doc); });
}

std::optional<PluginMarketplace> readCachedMarketplace(const QString &path) {
    const std::optional<QByteArray> bytes = readFileBytes(path);
    if (!bytes) return std::nullopt;
    const std::optional<Json> doc = parseJson(*bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    // A JSON object can still break the catalogue schema; that exception becomes the same absent
    // result as a missing file or broken JSON.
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

void upsertKnownMarketplace(const QString &userId, const QString &name, const KnownMarketplace &record) {
    KnownMarketplaces map = loadKnownMarketplaces(userId);
    bool replaced = false;
    for (auto &[n, m] : map) {
        if (n != name) continue;
        // Overwriting in place keeps the record's position in the file order; a new name goes to
        // the end.
        m = record;
        replaced = true;
        break;
    }
    if (!replaced) map.append({name, record});
    saveKnownMarketplaces(userId, map);
}

bool removeKnownMarketplace(const QString &userId, const QString &name) {
    KnownMarketplaces map = loadKnownMarketplaces(userId);
    const auto it = std::find_if(map.begin(), map.end(), [&](const auto &entry) { return entry.first == name; });
    // Returns before the save, so an unknown name causes no write.
    if (it == map.end()) return false;
    map.erase(it);
    saveKnownMarketplaces(userId, map);
    return true;
}

void setMarketplaceAutoUpdate(const QString &userId, const QString &name, bool flag) {
    KnownMarketplaces map = loadKnownMarketplaces(userId);
    for (auto &[n, m] : map) {
        if (n != name) continue;
        m.autoUpdate = flag;
        saveKnownMarketplaces(userId, map);
        return;
    }
    // Reached when no entry matched. The names are listed in file order, and an empty map leaves
    // nothing after "Available: ".
    QStringList names;
    for (const auto &entry : map) names << entry.first;
    throw PluginInstallError(QStringLiteral("Marketplace '") + name + QStringLiteral("' not found. Available: ") +
                             names.join(QStringLiteral(", ")));
}

bool isMarketplaceAutoUpdate(const QString &name, std::optional<bool> flag) {
    // A stored false also wins here, so the user can switch off a marketplace that is on by
    // default.
    if (flag) return *flag;
    // Entries must be lower-case, because the lower-cased name is looked up with a case-sensitive
    // contains(). For example, "Agent-Skills" without a flag becomes "agent-skills" and gives
    // true.
    static const QStringList defaults = {
        QStringLiteral("zazova-code-marketplace"), QStringLiteral("zazova-code-plugins"),
        QStringLiteral("zazova-plugins-official"), QStringLiteral("varavavav-marketplace"),
        QStringLiteral("varavavav-plugins"),       QStringLiteral("agent-skills"),
        QStringLiteral("science-suite"),
        // "work-suite-plugins" is a known name too, but it never updates unless the user asks.
    };
    const QString lower = name.toLower();
    return defaults.contains(lower) || lower == officialMarketplaceName().toLower();
}

}  // namespace tl
