/*
 * Gathers the managed JSON files into a list of layers and passes it to mergeSettingsJson as one
 * settings object. The base file comes first, followed by the drop-ins in sorted order. The other
 * two functions read single parts of a managed object given by the caller and load nothing
 * themselves.
 */
#include "utils/settings/managed_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "utils/host_platform.h"
#include "utils/settings/settings_merge.h"
#include "utils/settings/user_settings.h"

namespace tl {
namespace {

// An empty object counts as no layer, just like a missing or invalid file. That lets the loader
// tell "nothing managed" from a layer with content.
std::optional<Json> readLayerFile(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const auto parsed = parseJson(f.readAll());
    if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
    return parsed;
}

}  // namespace

QString managedSettingsDirPath() {
    const QString fromEnv = qEnvironmentVariable("TL_MANAGED_SETTINGS_PATH");
    if (!fromEnv.isEmpty()) return fromEnv;
    return HostPlatform::isWindows() ? QStringLiteral("C:\\Program Files\\TolvaneEngine") : QStringLiteral("/etc/tolvane");
}

std::optional<Json> loadManagedFileSettings() {
    const QString dir = managedSettingsDirPath();
    QList<Json> layers;
    if (auto base = readLayerFile(QDir(dir).filePath(QStringLiteral("managed-settings.json")))) layers << *base;
    const QDir dropIns(QDir(dir).filePath(QStringLiteral("managed-settings.d")));
    if (dropIns.exists()) {
        QStringList paths;
        for (const QFileInfo &info : dropIns.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
            // Names starting with a dot are skipped although hidden files are listed, and the
            // ".json" ending is case-sensitive.
            if (info.fileName().startsWith(QLatin1Char('.')) || !info.fileName().endsWith(QStringLiteral(".json"))) continue;
            if (!QFileInfo(info.absoluteFilePath()).isFile()) continue;  // links followed to regular files only
            paths << info.absoluteFilePath();
        }
        // Directory order is not relied on. Plain string comparison ignores locale and numeric
        // value, so "10-a.json" comes before "9-b.json".
        std::sort(paths.begin(), paths.end(), [](const QString &a, const QString &b) { return a < b; });
        for (const QString &p : paths)
            if (auto layer = readLayerFile(p)) layers << *layer;
    }
    if (layers.isEmpty()) return std::nullopt;
    return mergeSettingsJson(layers);
}

bool isRestrictedToPluginOnly(const Json &managed, const QString &surface) {
    if (!managed.is_object()) return false;
    const auto it = managed.find("strict_plugin_only_customization");
    if (it == managed.end()) return false;
    // A boolean answers for every surface at once, while an array restricts only the names it
    // holds, matched exactly. Entries that are not strings are passed over, and other value types
    // restrict nothing.
    if (it->is_boolean()) return it->get<bool>();
    if (!it->is_array()) return false;
    for (const Json &e : *it)
        if (e.is_string() && fromStd(e.get<std::string>()) == surface) return true;
    return false;
}

PermissionRuleSet managedPermissionRules(const Json &managed) {
    if (!managed.is_object()) return PermissionRuleSet();
    const auto it = managed.find("permissions");
    if (it == managed.end() || !it->is_object()) return PermissionRuleSet();
    return PermissionsSettings::fromJson(*it).rules();
}

}  // namespace tl
