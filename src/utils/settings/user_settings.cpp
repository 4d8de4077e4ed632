/*
 * Converts the settings document between JSON and value records, and compares such documents.
 * UserSettings::fromJson drives the reading: it hands each nested object to that record's own
 * fromJson and takes plain fields through the strict readers, so one wrong kind anywhere they look
 * aborts the whole read. toJson walks the same tree in the other direction. The two sides share
 * nothing but the key strings, so a new field needs the same key in both, and in UserSettings also
 * a term in the handwritten comparison.
 */
#include "utils/settings/user_settings.h"

#include "utils/hooks/hook_config.h"
#include "utils/json.h"
#include "utils/permissions/permission_rule_parser.h"
#include "utils/settings/settings_errors.h"
#include "utils/settings/settings_json_read.h"

namespace tl {

using namespace settings_read;

namespace {

/// Nested record: missing or null gives the defaults; another kind fails.
template <typename R>
R nested(const Json &o, const char *key) {
    // R() brings the record's member initialisers, so a missing section and an empty object give
    // the same defaults for records whose fromJson starts from them.
    const Json &v = valueOrNull(o, key);
    if (v.is_null()) return R();
    return R::fromJson(requireObject(v, key));
}

/// Lenient rule list: non-arrays give nothing, non-strings are skipped.
QList<PermissionRule> ruleList(const Json &o, const char *key) {
    // A missing key arrives here as null, which is no array, and so gives an empty list.
    QList<PermissionRule> out;
    const Json &v = valueOrNull(o, key);
    if (!v.is_array()) return out;
    for (const Json &e : v)
        if (e.is_string()) out << permissionRuleValueFromString(fromStd(e.get<std::string>()));
    return out;
}

// Writes only what ruleList kept, so entries it skipped are gone from the document after a read
// and a write.
Json rulesJson(const QList<PermissionRule> &rules) {
    Json a = Json::array();
    for (const auto &r : rules) a.push_back(permissionRuleValueToString(r));
    return a;
}

/// Hook blocks compare group by group by identity: equal only when they are the same block or
/// hold the same events with no groups at all.
bool sameHooks(const std::shared_ptr<const HooksSettings> &a, const std::shared_ptr<const HooksSettings> &b) {
    // Copies of a settings record share the block, so an unchanged copy compares equal here
    // without a look at the groups.
    if (a == b) return true;
    // Stands in for a null pointer, so a null block and an empty one count as equal.
    static const HooksSettings none;
    const HooksSettings &x = a ? *a : none;
    const HooksSettings &y = b ? *b : none;
    if (x.size() != y.size()) return false;
    // A single group on either side is enough for unequal: two separate blocks that both hold one
    // event with an empty group list are equal, but with one identical group in each they are not.
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !x[i].second.empty() || !y[i].second.empty()) return false;
    return true;
}

// One shared constant object serves every default PluginConfig. It can be shared because it is
// const: a change means pointing to a new object.
std::shared_ptr<const Json> emptyObject() {
    static const auto e = std::make_shared<const Json>(Json::object());
    return e;
}

}  // namespace

AutoModeSettings AutoModeSettings::fromJson(const Json &o) {
    AutoModeSettings a;
    a.allow = textList(o, "allow", {});
    a.softDeny = textList(o, "soft_deny", {});
    a.environment = textList(o, "environment", {});
    return a;
}

Json AutoModeSettings::toJson() const {
    Json j = Json::object();
    j["allow"] = allow;
    j["soft_deny"] = softDeny;
    j["environment"] = environment;
    return j;
}

PermissionsSettings PermissionsSettings::fromJson(const Json &o) {
    PermissionsSettings p;
    // The fallback is the value the fresh record already holds, so the default is stated once, in
    // the struct. The other records do the same wherever they pass their own field.
    p.defaultMode = text(o, "defaultMode", p.defaultMode);
    // These three lists are lenient while the auto mode lists are strict: a number in allow is
    // dropped, but a number in autoMode's allow throws and fails the whole document.
    p.allow = ruleList(o, "allow");
    p.deny = ruleList(o, "deny");
    p.ask = ruleList(o, "ask");
    p.autoMode = nested<AutoModeSettings>(o, "autoMode");
    p.autoModeOptIn = flag(o, "autoModeOptIn", false);
    return p;
}

Json PermissionsSettings::toJson() const {
    Json j = Json::object();
    // The keys of this record are in camel case, unlike soft_deny inside autoMode and the keys of
    // the other sections. They must match fromJson letter by letter, since a key that is not found
    // silently reads as the default.
    j["defaultMode"] = defaultMode;
    j["allow"] = rulesJson(allow);
    j["deny"] = rulesJson(deny);
    j["ask"] = rulesJson(ask);
    j["autoMode"] = autoMode.toJson();
    j["autoModeOptIn"] = autoModeOptIn;
    return j;
}

AiSettings AiSettings::fromJson(const Json &o) {
    AiSettings a;
    a.smallFastModelId = optText(o, "small_fast_model_id");
    // A fraction is cut, not rounded: 80.9 is stored as 80. The value is taken as it is, with no
    // range check at this point.
    a.autoCompactThresholdPct = integer(o, "auto_compact_threshold_pct", a.autoCompactThresholdPct);
    a.language = optText(o, "language");
    a.promptSuggestionEnabled = flag(o, "prompt_suggestion_enabled", true);
    a.enabledModelIds = textList(o, "enabled_model_ids", {});
    const Json &overrides = valueOrNull(o, "model_overrides");
    // The pointer stays null when there are no overrides, and an empty object gives a non-null
    // one. Each read allocates a new object, which is what makes two reads compare unequal.
    if (!overrides.is_null())
        a.modelOverrides = std::make_shared<const ModelOverrides>(ModelOverrides::fromJson(requireObject(overrides, "model_overrides")));
    return a;
}

Json AiSettings::toJson() const {
    Json j = Json::object();
    j["small_fast_model_id"] = smallFastModelId;
    j["auto_compact_threshold_pct"] = autoCompactThresholdPct;
    j["language"] = language;
    j["prompt_suggestion_enabled"] = promptSuggestionEnabled;
    j["enabled_model_ids"] = enabledModelIds;
    // Null stands for no overrides and reads back as a null pointer, so the state survives a round
    // trip.
    j["model_overrides"] = modelOverrides ? modelOverrides->toJson() : Json();
    return j;
}

UiSettings UiSettings::fromJson(const Json &o) {
    UiSettings u;
    u.theme = text(o, "theme", u.theme);
    u.language = optText(o, "language");
    u.imageCacheMaxEntries = integer(o, "image_cache_max_entries", u.imageCacheMaxEntries);
    u.editorTheme = text(o, "editor_theme", u.editorTheme);
    u.editorFontFamily = optText(o, "editor_font_family");
    u.editorFontSize = integer(o, "editor_font_size", u.editorFontSize);
    u.editorFontLigatures = flag(o, "editor_font_ligatures", u.editorFontLigatures);
    u.editorEnablePreview = flag(o, "editor_enable_preview", u.editorEnablePreview);
    u.breadcrumbsEnabled = flag(o, "breadcrumbs_enabled", u.breadcrumbsEnabled);
    u.breadcrumbsFilePath = text(o, "breadcrumbs_file_path", u.breadcrumbsFilePath);
    u.breadcrumbsIcons = flag(o, "breadcrumbs_icons", u.breadcrumbsIcons);
    u.breadcrumbsShowEditorType = flag(o, "breadcrumbs_show_editor_type", u.breadcrumbsShowEditorType);
    return u;
}

Json UiSettings::toJson() const {
    Json j = Json::object();
    j["theme"] = theme;
    j["language"] = language;
    j["image_cache_max_entries"] = imageCacheMaxEntries;
    j["editor_theme"] = editorTheme;
    j["editor_font_family"] = editorFontFamily;
    j["editor_font_size"] = editorFontSize;
    j["editor_font_ligatures"] = editorFontLigatures;
    j["editor_enable_preview"] = editorEnablePreview;
    j["breadcrumbs_enabled"] = breadcrumbsEnabled;
    j["breadcrumbs_file_path"] = breadcrumbsFilePath;
    j["breadcrumbs_icons"] = breadcrumbsIcons;
    j["breadcrumbs_show_editor_type"] = breadcrumbsShowEditorType;
    return j;
}

ChatSettings ChatSettings::fromJson(const Json &o) {
    ChatSettings c;
    c.skillsDisabled = textList(o, "skills_disabled", {});
    return c;
}

Json ChatSettings::toJson() const {
    Json j = Json::object();
    j["skills_disabled"] = skillsDisabled;
    return j;
}

// Both pointers start at the shared empty object, and fromJson replaces them only with real
// objects. The comparison, the accessors and toJson dereference them without a check, so code that
// sets them must never store null.
PluginConfig::PluginConfig() : options(emptyObject()), mcpServers(emptyObject()) {}

bool PluginConfig::operator==(const PluginConfig &other) const {
    return *options == *other.options && *mcpServers == *other.mcpServers;
}

PluginConfig PluginConfig::fromJson(const Json &o) {
    PluginConfig p;
    const Json &options = valueOrNull(o, "options");
    if (!options.is_null()) p.options = std::make_shared<const Json>(requireObject(options, "options"));
    const Json &servers = valueOrNull(o, "mcp_servers");
    if (!servers.is_null()) {
        requireObject(servers, "mcp_servers");
        // Only the outer shape is checked: each server entry must be an object, but its content is
        // kept unread. An entry such as "a": 5 throws an error that names mcp_servers, not a.
        for (const auto &[name, value] : servers.items()) requireObject(value, "mcp_servers");
        p.mcpServers = std::make_shared<const Json>(servers);
    }
    return p;
}

Json PluginConfig::toJson() const {
    Json j = Json::object();
    j["options"] = *options;
    j["mcp_servers"] = *mcpServers;
    return j;
}

// Written out by hand because a defaulted comparison would compare hooksBlock by pointer alone and
// find null and an empty block unequal. A field left out here would let a change to it pass as no
// change. The ordered maps compare as lists, so the same plugins in another order are unequal.
bool UserSettings::operator==(const UserSettings &o) const {
    return version == o.version && ai == o.ai && permissions == o.permissions && projects == o.projects && ui == o.ui &&
           chat == o.chat && sameHooks(hooksBlock, o.hooksBlock) && disableAllHooks == o.disableAllHooks &&
           activePersonaId == o.activePersonaId && enabledPersonaIds == o.enabledPersonaIds &&
           enabledFeatureIds == o.enabledFeatureIds && disabledFeatureIds == o.disabledFeatureIds &&
           episodesEnabled == o.episodesEnabled && lspEnabled == o.lspEnabled &&
           customSystemPrompt == o.customSystemPrompt && appendSystemPrompt == o.appendSystemPrompt &&
           editorAssociations == o.editorAssociations && enabledPlugins == o.enabledPlugins &&
           pluginConfigs == o.pluginConfigs && pluginAutoUpdate == o.pluginAutoUpdate &&
           confirmDragAndDrop == o.confirmDragAndDrop;
}

// Callers need no null check. The reference points into the block, so it holds only as long as
// some record still owns that block.
const HooksSettings &UserSettings::hooks() const {
    static const HooksSettings none;
    return hooksBlock ? *hooksBlock : none;
}

// Puts a new block in place instead of changing the old one, so copies that share the old block
// keep their hooks.
void UserSettings::setHooks(HooksSettings hooks) { hooksBlock = std::make_shared<const HooksSettings>(std::move(hooks)); }

const UserSettings &UserSettings::defaults() {
    static const UserSettings d;
    return d;
}

UserSettings UserSettings::fromJson(const Json &o) {
    UserSettings s;
    s.version = integer(o, "version", s.version);
    s.ai = nested<AiSettings>(o, "ai");
    s.permissions = nested<PermissionsSettings>(o, "permissions");
    const Json &projects = valueOrNull(o, "projects");
    if (!projects.is_null()) {
        if (!projects.is_array()) throw SettingsTypeError(QStringLiteral("'projects' is not a list"));
        // Elements are strict as well: a null or a string in the list throws instead of being
        // skipped.
        for (const Json &p : projects) s.projects << ProjectMeta::fromJson(requireObject(p, "projects"));
    }
    s.ui = nested<UiSettings>(o, "ui");
    s.chat = nested<ChatSettings>(o, "chat");
    HooksSettings hooks = hooksSettingsFromJson(valueOrNull(o, "hooks"));
    // With no hooks the pointer stays null, so documents without hooks can compare equal.
    if (!hooks.empty()) s.setHooks(std::move(hooks));
    s.disableAllHooks = flag(o, "disable_all_hooks", false);
    s.activePersonaId = text(o, "active_persona_id", s.activePersonaId);
    // The fallback is the list general and office. It applies to a missing key or null, while a
    // stored empty list means that no persona is enabled.
    s.enabledPersonaIds = textList(o, "enabled_persona_ids", s.enabledPersonaIds);
    s.enabledFeatureIds = textList(o, "enabled_feature_ids", {});
    s.disabledFeatureIds = textList(o, "disabled_feature_ids", {});
    s.episodesEnabled = flag(o, "episodes_enabled", true);
    s.lspEnabled = flag(o, "lsp_enabled", false);
    s.customSystemPrompt = optText(o, "custom_system_prompt");
    s.appendSystemPrompt = optText(o, "append_system_prompt");
    s.editorAssociations = textMap(o, "editor_associations");
    s.enabledPlugins = flagMap(o, "enabled_plugins");
    const Json &configs = valueOrNull(o, "plugin_configs");
    if (!configs.is_null()) {
        requireObject(configs, "plugin_configs");
        for (const auto &[id, value] : configs.items())
            s.pluginConfigs.append({fromStd(id), PluginConfig::fromJson(requireObject(value, "plugin_configs"))});
    }
    s.pluginAutoUpdate = flag(o, "plugin_auto_update", true);
    s.confirmDragAndDrop = flag(o, "confirm_drag_and_drop", true);
    return s;
}

Json UserSettings::toJson() const {
    Json j = Json::object();
    j["version"] = version;
    j["ai"] = ai.toJson();
    j["permissions"] = permissions.toJson();
    Json projectsJson = Json::array();
    for (const auto &p : projects) projectsJson.push_back(p.toJson());
    j["projects"] = std::move(projectsJson);
    j["ui"] = ui.toJson();
    j["chat"] = chat.toJson();
    j["hooks"] = hooksSettingsToJson(hooks());
    j["disable_all_hooks"] = disableAllHooks;
    j["active_persona_id"] = activePersonaId;
    j["enabled_persona_ids"] = enabledPersonaIds;
    j["enabled_feature_ids"] = enabledFeatureIds;
    j["disabled_feature_ids"] = disabledFeatureIds;
    j["episodes_enabled"] = episodesEnabled;
    j["lsp_enabled"] = lspEnabled;
    j["custom_system_prompt"] = customSystemPrompt;
    j["append_system_prompt"] = appendSystemPrompt;
    Json assoc = Json::object();
    // Assignment by key folds duplicates in the list: a=1, b=2, a=3 is written as a=3, b=2, with
    // the first position and the last value. The two maps below work the same way.
    for (const auto &[k, v] : editorAssociations) assoc[toStd(k)] = v;
    j["editor_associations"] = std::move(assoc);
    Json plugins = Json::object();
    for (const auto &[k, v] : enabledPlugins) plugins[toStd(k)] = v;
    j["enabled_plugins"] = std::move(plugins);
    Json configs = Json::object();
    for (const auto &[k, v] : pluginConfigs) configs[toStd(k)] = v.toJson();
    j["plugin_configs"] = std::move(configs);
    j["plugin_auto_update"] = pluginAutoUpdate;
    j["confirm_drag_and_drop"] = confirmDragAndDrop;
    return j;
}

}  // namespace tl
