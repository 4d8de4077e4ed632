#pragma once
// Decides, for one tool call the model asked for, whether it runs, is refused or needs the
// user's approval. This is the engine's general road: unknown tools and unusable arguments,
// interactive tools, bypass mode, deny and ask rules, always-allowed tools, the tool's own
// check, accept-edits inside the working directories, allow rules, writes that need
// confirmation and reads outside the working directories; then the dontAsk and background
// adjustments. Command-specific analysis (shell syntax, paths inside commands, read-only
// command lists) and the auto-mode classifier are not part of it yet, so every shell command
// that no rule allows is asked about.
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/abort_signal.h"
#include "utils/json.h"
#include "utils/permissions/permission_messages.h"
#include "utils/permissions/permission_tool.h"
#include "utils/permissions/tl_permission_context.h"
#include "utils/tool_arguments.h"

namespace tl {

class PermissionEngine {
public:
    /// `registry`: the conversation's tools (the tool registry in the application).
    explicit PermissionEngine(std::shared_ptr<const PermissionToolCatalog> registry);

    /// The decision on a call whose arguments were decoded once, where the call arrived.
    QCoro::Task<PermissionOutcome> decide(TlPermissionContext context, DecodedToolArguments arguments, QString toolName,
                                          AbortSignalPtr signal = nullptr) const;
    /// The same for the model's argument text.
    QCoro::Task<PermissionOutcome> decide(TlPermissionContext context, QString argumentsJson, QString toolName,
                                          AbortSignalPtr signal = nullptr) const;
    /// The outcome of a permission rule that objects to the call (deny or ask), else none;
    /// used after a hook allowed the call.
    QCoro::Task<std::optional<PermissionOutcome>> checkRuleBasedPermissions(TlPermissionContext context,
                                                                            DecodedToolArguments arguments,
                                                                            QString toolName) const;
    QCoro::Task<std::optional<PermissionOutcome>> checkRuleBasedPermissions(TlPermissionContext context,
                                                                            QString argumentsJson,
                                                                            QString toolName) const;

    /// The synchronous core of `decide`.
    PermissionOutcome decideNow(const TlPermissionContext &context, const DecodedToolArguments &arguments,
                                const QString &toolName) const;
    PermissionOutcome decideNow(const TlPermissionContext &context, const QString &argumentsJson,
                                const QString &toolName) const;

private:
    PermissionOutcome decideInner(const TlPermissionContext &context, const DecodedToolArguments &arguments,
                                  const QString &toolName) const;
    std::shared_ptr<const PermissionToolCatalog> _registry;
};

/// The content a rule is matched against: the call's path, else the shell command, else
/// "domain:" + the fetched URL's host, else the skill name without a leading "/".
std::optional<QString> ruleContentFor(const PermissionTool &tool, const Json &input);

/// The explanation shown with an ask: its reason and, when a rule could always allow such
/// calls, a session rule suggestion.
PermissionExplanation explainAsk(const Json &input, const TlPermissionContext &context, const PermissionTool &tool,
                                 const std::optional<QString> &locale = std::nullopt);

}  // namespace tl
