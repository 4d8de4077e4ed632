/*
 * Reads the settings as JSON, or merges a partial document into them. For an update,
 * checkPermissions first works out the merged document and asks the user if a sensitive top-level
 * key would change; executeData then merges again and stores the result through the updater. Both
 * go through mergeUpdates, so the question and the write follow the same rules. The reader and the
 * updater may be empty or yield null, which the tool treats as settings that are not loaded.
 */
#include "tools/update_user_settings_tool.h"

#include <nlohmann/json.hpp>

#include "utils/hooks/hook_header_masking.h"

namespace tl {

UpdateUserSettingsTool::UpdateUserSettingsTool(SettingsReader reader, SettingsUpdater updater)
    : _reader(std::move(reader)), _updater(std::move(updater)) {}

QString UpdateUserSettingsTool::description() const {
    return QStringLiteral(
        "Read or update the host app user settings. Use action \"get\" to read the current settings JSON. Use action "
        "\"update\" with a partial JSON object in \"updates\" to patch fields — nested objects are deep-merged, scalars and "
        "lists are replaced. Example: {\"action\":\"update\",\"updates\":{\"ai\":{\"autoCompactThresholdPct\":70}}} or "
        "{\"action\":\"update\",\"updates\":{\"permissions\":{\"defaultMode\":\"acceptEdits\"}}}.");
}

Json UpdateUserSettingsTool::parametersSchema() const {
    Json props = Json::object();
    props["action"] = Json{{"type", "string"}, {"enum", Json::array({"get", "update"})}};
    props["updates"] = Json{{"type", "object"}, {"description", "Partial settings object to deep-merge (action=update only)."}};
    return Json{{"type", "object"}, {"properties", props}, {"required", Json::array({"action"})}, {"additionalProperties", false}};
}

// A call without an action counts as a read. Whatever is not "get" counts as an update, so an odd
// action is not passed off as read-only. A false result also means that the input is an object,
// which lets callers look up "updates" without testing that again.
bool UpdateUserSettingsTool::isGet(const Json &input) {
    if (!input.is_object() || !input.contains("action")) return true;
    return input["action"].is_string() && input["action"].get<std::string>() == "get";
}

bool UpdateUserSettingsTool::isReadOnlyCall(const Json &input) const { return isGet(input); }

// These are looked up as top-level keys of the settings JSON. A name spelled differently there
// would compare null with null and never raise the question.
const QStringList &UpdateUserSettingsTool::sensitiveKeys() {
    static const QStringList kKeys{"permissions", "hooks", "disable_all_hooks", "enabled_plugins", "custom_system_prompt"};
    return kKeys;
}

// Works on a copy of base and recurses only where both sides hold an object. Merging
// {"a":{"y":3},"b":[2]} into {"a":{"x":1,"y":2},"b":[1,5]} gives {"a":{"x":1,"y":3},"b":[2]}. A
// null in the patch is stored as null and does not remove the key. Both arguments should be
// objects.
Json UpdateUserSettingsTool::deepMerge(const Json &base, const Json &patch) {
    Json out = base;
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        auto existing = out.find(it.key());
        if (it.value().is_object() && existing != out.end() && existing->is_object())
            *existing = deepMerge(*existing, it.value());
        else
            out[it.key()] = it.value();
    }
    return out;
}

Json UpdateUserSettingsTool::mergeUpdates(const Json &before, const Json &updates) {
    Json merged = deepMerge(before, updates);
    // The hooks page hands the assistant header values masked; bringing the mask back must not
    // overwrite the token it stands for.
    if (merged.contains("hooks") && before.contains("hooks"))
        merged["hooks"] = restoreMaskedHookHeaders(merged["hooks"], before["hooks"]);
    return merged;
}

PermissionDecision UpdateUserSettingsTool::checkPermissions(const Json &input) {
    // Reads and malformed updates pass without a question because they change nothing: executeData
    // answers the malformed ones with an error.
    if (isGet(input) || !input.contains("updates") || !input["updates"].is_object()) return PermissionAllow{};
    const UserSettingsPtr current = _reader ? _reader() : nullptr;
    if (!current) return PermissionAllow{};  // the call refuses on its own
    const Json before = current->toJson();
    const Json merged = mergeUpdates(before, input["updates"]);
    QStringList changes;
    for (const QString &key : sensitiveKeys()) {
        const std::string k = toStd(key);
        // Whole values are compared before and after the merge, not the keys of the patch, so
        // sending a value that is already stored asks nothing. A missing key counts as null.
        const Json was = before.contains(k) ? before[k] : Json();
        const Json now = merged.contains(k) ? merged[k] : Json();
        if (was != now) changes << key + QStringLiteral(" → ") + fromStd(now.dump(2));
    }
    if (changes.isEmpty()) return PermissionAllow{};
    PermissionAskConfirm ask;
    ask.title = QStringLiteral("修改敏感设置");
    ask.message = QStringLiteral("AI 请求修改以下设置，它们会改变 AI 的权限、钩子、插件或系统提示词：\n\n") + changes.join(QStringLiteral("\n\n"));
    ask.confirmLabel = QStringLiteral("允许修改");
    ask.cancelLabel = QStringLiteral("取消");
    ask.destructive = true;
    return ask;
}

QCoro::Task<Json> UpdateUserSettingsTool::executeData(Json input) {
    if (isGet(input)) {
        // A read succeeds even when no settings are loaded and then returns an empty object.
        const UserSettingsPtr current = _reader ? _reader() : nullptr;
        co_return Json{{"ok", true}, {"settings", current ? current->toJson() : Json::object()}};
    }
    if (!input.contains("updates") || !input["updates"].is_object())
        co_return Json{{"ok", false}, {"error", "updates must be a JSON object"}};
    const UserSettingsPtr current = _reader ? _reader() : nullptr;
    if (!current || !_updater) co_return Json{{"ok", false}, {"error", "settings not loaded yet"}};
    const Json merged = mergeUpdates(current->toJson(), input["updates"]);
    // A merged document of the wrong shape throws here and leaves the settings as they were.
    const UserSettingsPtr after =
        _updater([&merged](const UserSettingsPtr &) { return std::make_shared<const UserSettings>(UserSettings::fromJson(merged)); });
    // Returns the settings as the updater handed them back, not the merged input; null from it
    // means the update failed.
    co_return Json{{"ok", after != nullptr}, {"settings", after ? after->toJson() : Json::object()}};
}

}  // namespace tl
