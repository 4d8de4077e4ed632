#pragma once
// Decides, for one tool call the model asked for, whether it runs, is refused or needs the
// user's approval. The decision is a fixed sequence of steps; the first step with an outcome
// ends it: unknown tools and unusable arguments, interactive tools, bypass mode, UNC paths,
// the bash syntax-tree gate, deny rules, internal writes, suspicious and sensitive paths, the
// bash operator, read-only and path steps, always-allowed tools, the tool's own check, ask
// rules, acceptEdits, allow rules (segment by segment for bash), the bash safe list and the
// defaults. A second pass adapts the outcome to dontAsk, auto mode (with the classifier and its
// denial limits) and background agents. The engine keeps nothing between decisions.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/abort_signal.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/permissions/permission_explainer.h"
#include "utils/permissions/permission_messages.h"
#include "utils/permissions/permission_tool.h"
#include "utils/permissions/tl_permission_context.h"
#include "utils/tool_arguments.h"

namespace tl {

/// A headless agent in auto mode whose call the classifier cannot settle; ends the agent run.
class AutoModeHeadlessAbort : public TlError {
public:
    using TlError::TlError;
};

/// The PowerShell analysis: an outcome for a PowerShell command, or none when it has no opinion.
using PowerShellPermissionCheck =
    std::function<QCoro::Task<std::optional<PermissionOutcome>>(QString command, TlPermissionContext context)>;

class PermissionEngine {
public:
    /// `registry`: the conversation's tools. `powershellCheck`: the PowerShell analysis; by
    /// default the one that parses with the installed PowerShell.
    explicit PermissionEngine(std::shared_ptr<const PermissionToolCatalog> registry,
                              PowerShellPermissionCheck powershellCheck = {});

    /// The decision on a call whose arguments were decoded once, where the call arrived. Throws
    /// only AutoModeHeadlessAbort.
    QCoro::Task<PermissionOutcome> decide(TlPermissionContext context, DecodedToolArguments arguments, QString toolName,
                                          AbortSignalPtr signal = nullptr) const;
    /// The same for the model's argument text.
    QCoro::Task<PermissionOutcome> decide(TlPermissionContext context, QString argumentsJson, QString toolName,
                                          AbortSignalPtr signal = nullptr) const;
    /// After a hook allowed the call: the outcome of a rule or safety check that objects (or of
    /// the bash gate's exact allow), else none. Ignores the mode.
    QCoro::Task<std::optional<PermissionOutcome>> checkRuleBasedPermissions(TlPermissionContext context,
                                                                            DecodedToolArguments arguments,
                                                                            QString toolName) const;
    QCoro::Task<std::optional<PermissionOutcome>> checkRuleBasedPermissions(TlPermissionContext context,
                                                                            QString argumentsJson,
                                                                            QString toolName) const;

private:
    /// The ordered steps without the mode adjustments.
    QCoro::Task<PermissionOutcome> _decideInner(TlPermissionContext context, DecodedToolArguments arguments,
                                                QString toolName) const;
    /// Auto mode's attempt to settle an ask; none leaves the ask standing.
    QCoro::Task<std::optional<PermissionOutcome>> _applyAutoMode(TlPermissionContext context, QString argumentsJson,
                                                                 AbortSignalPtr signal, QString toolName) const;

    std::shared_ptr<const PermissionToolCatalog> _registry;
    PowerShellPermissionCheck _powershellCheck;
};

/// The content a rule is matched against: the call's path, else the shell command without
/// harmless wrappers, else "domain:" + the fetched URL's host, else the skill name.
std::optional<QString> ruleContentFor(const PermissionTool &tool, const Json &input);

/// The directory bash commands are judged in: the shell's directory, else the project root,
/// else the app-data root (once warmed), else the first working directory.
QString effectiveShellCwd(const TlPermissionContext &context);

/// Where an internal write lands: a memory note or an agent-memory file of the signed-in user's
/// own folders. Every canonical form of the path (links and ".." resolved) must have that shape
/// below the user's folder; without a user id nothing qualifies.
enum class UserMemoryWriteKind { none, memoryNote, agentMemory };
UserMemoryWriteKind userMemoryWriteKind(const QString &path, const std::optional<QString> &userId);

}  // namespace tl
