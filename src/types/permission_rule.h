#pragma once
// A permission rule as it is written and stored: a tool name and an optional content pattern.
// How a rule matches a call is the permission engine's business (utils/permissions).
#include <QString>

#include <cstddef>
#include <optional>

namespace tl {

/// A tool name ("*" for every tool) and an optional content pattern narrowing it.
struct PermissionRule {
    QString toolName;
    std::optional<QString> ruleContent;  // absent: every call of the tool

    bool operator==(const PermissionRule &) const = default;
};

size_t qHash(const PermissionRule &rule, size_t seed = 0) noexcept;

}  // namespace tl
