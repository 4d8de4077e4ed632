#pragma once
// Plugin ids ("name@marketplace"), their parts, and the rules plugin names and dependency
// references must meet. Pure text routines: no state, no disk.
#include <QString>

#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace tl {

using Json = nlohmann::ordered_json;

struct ParsedPluginIdentifier {
    /// The part before the first "@"; the whole id when it holds none.
    QString name;
    /// The part between the first and the second "@"; absent without "@".
    std::optional<QString> marketplace;
    bool operator==(const ParsedPluginIdentifier &) const = default;
};

ParsedPluginIdentifier parsePluginIdentifier(const QString &id);

/// The id made safe as one folder name: every character outside [a-zA-Z0-9-_] becomes "-".
QString sanitizePluginId(const QString &id);

/// Throws PluginFormatError for an empty name or one holding a space.
void validatePluginName(const QString &name);

/// A dependency reference (text "name", "name@market", optionally "@^range"; or an object with
/// "name" and "marketplace") normalised to "name" or "name@market"; absent when invalid.
std::optional<QString> normalizeDependencyRef(const Json &value);

}  // namespace tl
