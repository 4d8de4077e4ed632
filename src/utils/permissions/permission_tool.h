#pragma once
// What the permission engine needs to know of the tools: one tool's answers about a call, and
// the tools of a conversation by name with their own verdicts. The tool interface and the tool
// registry implement these, so the engine decides without knowing either of them.
#include <QString>

#include <memory>
#include <optional>

#include "utils/json.h"
#include "utils/permissions/permission_messages.h"
#include "utils/tool_arguments.h"

namespace tl {

/// One tool as a permission decision sees it; the input is the decoded argument object of a call.
class PermissionTool {
public:
    virtual ~PermissionTool() = default;
    virtual QString name() const = 0;
    /// A tool that must ask the user (even in bypass mode).
    virtual bool requiresUserInteraction() const = 0;
    /// Whether this call only reads.
    virtual bool isReadOnlyCall(const Json &input) const = 0;
    /// The file the call touches, if any.
    virtual std::optional<QString> getPath(const Json &input) const = 0;
    /// The title of the question asked about the call.
    virtual QString buildPermissionTitle(const Json &input) const = 0;
    /// The call's short display name. Base: the tool's name.
    virtual QString userFacingName(const Json &) const { return name(); }
    /// Whether the tool declares itself destructive.
    virtual bool isDestructive() const { return false; }
    /// Whether the registry skips its input-schema check for this tool.
    virtual bool skipsSchemaCheck() const { return false; }
    /// What the auto-mode classifier should see of the call: "" when nothing in it matters to
    /// security, none when the tool has no summary of its own (the raw arguments are used).
    virtual std::optional<QString> toAutoClassifierInput(const Json &) const { return std::nullopt; }
};

/// The tools of one conversation (or sub-agent) as the permission engine sees them.
class PermissionToolCatalog {
public:
    virtual ~PermissionToolCatalog() = default;
    /// The tool of that name (or of its alias), else null.
    virtual std::shared_ptr<const PermissionTool> permissionTool(const QString &name) const = 0;
    /// The tool's own verdict on a call's decoded arguments; allow for an unknown tool or
    /// arguments that did not decode.
    virtual PermissionDecision checkPermissions(const DecodedToolArguments &arguments, const QString &toolName) const = 0;
    /// The same for the model's argument text, decoded here.
    PermissionDecision checkPermissions(const QString &arguments, const QString &toolName) const {
        return checkPermissions(decodeToolArguments(arguments), toolName);
    }
};

}  // namespace tl
