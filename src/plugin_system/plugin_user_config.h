#pragma once
// The options a plugin (or one of its MCP servers, through a channel) asks the user to fill
// in: their schema as manifests declare it, and the validation of entered values.
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

#include "utils/json.h"

namespace tl {

enum class PluginUserConfigType { string, number, boolean, directory, file };
QString pluginUserConfigTypeName(PluginUserConfigType type);

struct PluginUserConfigOption {
    PluginUserConfigType type = PluginUserConfigType::string;
    QString title;
    QString description;
    std::optional<bool> required;
    std::optional<Json> defaultValue;
    std::optional<bool> multiple;
    std::optional<bool> sensitive;
    /// JSON numbers, kept as written (an integer stays an integer).
    std::optional<Json> min;
    std::optional<Json> max;
    bool operator==(const PluginUserConfigOption &) const = default;

    bool isSensitive() const { return sensitive.value_or(false); }
    /// Throws PluginFormatError for an unknown type or a missing title or description,
    /// PluginTypeError for a key of the wrong JSON kind.
    static PluginUserConfigOption fromJson(const Json &object);
    Json toJson() const;
};

/// Option key → option, in declaration order.
using PluginUserConfigMap = QList<QPair<QString, PluginUserConfigOption>>;

/// Absent for an absent (or null) value; throws for a non-object, a key that is not an
/// identifier, or a bad option.
std::optional<PluginUserConfigMap> parseUserConfigMap(const Json &value);
Json userConfigMapToJson(const PluginUserConfigMap &options);
const PluginUserConfigOption *findUserConfigOption(const PluginUserConfigMap &options, const QString &key);

/// Ties options to one of the plugin's MCP servers.
struct PluginManifestChannel {
    QString server;
    std::optional<QString> displayName;
    std::optional<PluginUserConfigMap> userConfig;
    bool operator==(const PluginManifestChannel &) const = default;

    static PluginManifestChannel fromJson(const Json &object);
    Json toJson() const;
};

struct UserConfigValidation {
    QStringList errors;
    bool valid() const { return errors.isEmpty(); }
};

/// Checks `values` (a JSON object: option key → value) against the options, in option order.
UserConfigValidation validateUserConfig(const Json &values, const PluginUserConfigMap &options);

/// A value as text: strings as they are, "true"/"false", integers without a decimal point,
/// other numbers in shortest form with a fractional digit, lists as "[a, b]".
QString userConfigValueText(const Json &value);

}  // namespace tl
