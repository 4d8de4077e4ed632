#pragma once
// The user's settings document: every per-user option in one value record, stored whole as
// JSON in the user's profile row and used as the common language of the settings layers.
// Records are values: a change is a copy. Readers are strict (a value of the wrong JSON kind
// throws SettingsTypeError); writers emit every key in declaration order.
//
// Two parts compare by identity rather than by value: the model overrides and the hook
// groups. A document read twice from the same text is therefore unequal to itself when it
// holds either, so a reload of such a document always counts as a change.
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/permissions/permission_rules.h"
#include "utils/settings/model_params.h"
#include "utils/settings/project_meta.h"

namespace tl {

using Json = nlohmann::ordered_json;
struct HookMatcherGroup;
using HooksSettings = std::vector<std::pair<QString, std::vector<HookMatcherGroup>>>;

/// A text-keyed map that keeps document order.
template <typename T>
using OrderedMap = QList<QPair<QString, T>>;

template <typename T>
std::optional<T> orderedMapValue(const OrderedMap<T> &map, const QString &key) {
    for (const auto &[k, v] : map)
        if (k == key) return v;
    return std::nullopt;
}

struct AutoModeSettings {
    QStringList allow;
    QStringList softDeny;
    QStringList environment;
    bool operator==(const AutoModeSettings &) const = default;

    static AutoModeSettings fromJson(const Json &object);
    Json toJson() const;
};

struct PermissionsSettings {
    QString defaultMode = QStringLiteral("default");
    QList<PermissionRule> allow;
    QList<PermissionRule> deny;
    QList<PermissionRule> ask;
    AutoModeSettings autoMode;
    bool autoModeOptIn = false;
    bool operator==(const PermissionsSettings &) const = default;

    /// The three rule lists as stored: nothing merged, de-duplicated or sorted.
    PermissionRuleSet rules() const { return PermissionRuleSet{allow, deny, ask}; }
    static PermissionsSettings fromJson(const Json &object);
    Json toJson() const;
};

using ModelOverridesPtr = std::shared_ptr<const ModelOverrides>;

struct AiSettings {
    std::optional<QString> smallFastModelId;
    qint64 autoCompactThresholdPct = 80;
    std::optional<QString> language;
    bool promptSuggestionEnabled = true;
    QStringList enabledModelIds;
    ModelOverridesPtr modelOverrides;  // compared by identity
    bool operator==(const AiSettings &) const = default;

    static AiSettings fromJson(const Json &object);
    Json toJson() const;
};

struct UiSettings {
    QString theme = QStringLiteral("system");
    std::optional<QString> language;
    qint64 imageCacheMaxEntries = 200;
    QString editorTheme = QStringLiteral("system");
    std::optional<QString> editorFontFamily;
    qint64 editorFontSize = 14;
    bool editorFontLigatures = false;
    bool editorEnablePreview = true;
    bool breadcrumbsEnabled = true;
    QString breadcrumbsFilePath = QStringLiteral("on");
    bool breadcrumbsIcons = true;
    bool breadcrumbsShowEditorType = true;
    bool operator==(const UiSettings &) const = default;

    static UiSettings fromJson(const Json &object);
    Json toJson() const;
};

struct ChatSettings {
    QStringList skillsDisabled;
    bool operator==(const ChatSettings &) const = default;

    static ChatSettings fromJson(const Json &object);
    Json toJson() const;
};

struct PluginConfig {
    /// Option values by key and MCP server configurations by server name: JSON objects,
    /// written back as they were read.
    std::shared_ptr<const Json> options;
    std::shared_ptr<const Json> mcpServers;
    PluginConfig();
    bool operator==(const PluginConfig &other) const;  // deep

    const Json &optionsJson() const { return *options; }
    const Json &mcpServersJson() const { return *mcpServers; }
    static PluginConfig fromJson(const Json &object);
    Json toJson() const;
};

struct UserSettings {
    qint64 version = 1;
    AiSettings ai;
    PermissionsSettings permissions;
    QList<ProjectMeta> projects;
    UiSettings ui;
    ChatSettings chat;
    /// Hook matcher groups by event; null means none. Compared by identity.
    std::shared_ptr<const HooksSettings> hooksBlock;
    bool disableAllHooks = false;
    QString activePersonaId = QStringLiteral("general");
    QStringList enabledPersonaIds{QStringLiteral("general"), QStringLiteral("office")};
    QStringList enabledFeatureIds;
    QStringList disabledFeatureIds;
    bool episodesEnabled = true;
    bool lspEnabled = false;
    std::optional<QString> customSystemPrompt;
    std::optional<QString> appendSystemPrompt;
    OrderedMap<QString> editorAssociations;
    OrderedMap<bool> enabledPlugins;
    OrderedMap<PluginConfig> pluginConfigs;
    bool pluginAutoUpdate = true;
    bool confirmDragAndDrop = true;

    bool operator==(const UserSettings &other) const;

    const HooksSettings &hooks() const;
    void setHooks(HooksSettings hooks);

    /// The document every field of which holds its default.
    static const UserSettings &defaults();
    /// Throws SettingsTypeError on a value of the wrong kind; no partial document.
    static UserSettings fromJson(const Json &object);
    Json toJson() const;
};

using UserSettingsPtr = std::shared_ptr<const UserSettings>;

}  // namespace tl
