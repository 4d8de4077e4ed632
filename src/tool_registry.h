#pragma once
// The tools of one conversation (or sub-agent) by name, and the one road by which a call
// reaches a tool: name resolution, the visible tool list, input validation against the
// tool's schema, classification for the executor, the tool's own permission verdict and
// dispatch. Validation, classification, the permission check and dispatch never throw: every
// failure becomes a result envelope or a neutral answer.
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "tool.h"
#include "utils/abort_signal.h"
#include "utils/json.h"
#include "utils/permissions/permission_tool.h"
#include "utils/tool_arguments.h"

namespace tl {

/// What a dispatch hands back: the envelope and what the tool's outcome asked for.
struct DispatchResult {
    Json data = Json::object();  // the result envelope
    std::vector<ExtraMessage> extraMessages;
    std::optional<QStringList> snipRemovedUuids;
    std::optional<QString> snipReason;
    bool operator==(const DispatchResult &) const = default;

    DispatchResult() = default;
    explicit DispatchResult(Json envelope) : data(std::move(envelope)) {}
};

/// Which tools a request may show the model.
struct ToolFilterContext {
    QSet<QString> deniedTools;  // blanket-denied names; may hold "*" and MCP server names
    SessionToolContext sessionContext;

    /// Denied by name, by "*", or by the server-wide MCP name of the tool's server (or that
    /// server with "*" as tool).
    bool isBlanketDenied(const QString &name) const;
};

/// The named arguments of `ToolRegistry::dispatch`.
struct DispatchOptions {
    AbortSignalPtr abortSignal;           // the caller's (turn's) signal
    std::optional<QString> agentId;       // the calling agent; none in the main conversation
    std::optional<QString> toolUseId;     // the call's id; an empty id counts as none
};

/// The issues of `value` against the schema subset tools use (type, enum, required,
/// additionalProperties, properties, minItems, maxItems, items), at the dotted `path`.
QStringList collectSchemaIssues(const Json &value, const Json &schema, const QString &path = QString());

/// The registry is also what the permission engine sees of the tools.
class ToolRegistry : public PermissionToolCatalog {
public:
    using ToolStartCallback = std::function<void(const QString &toolName)>;
    using ToolEndCallback = std::function<void(const QString &toolName, const Json &input, const Json &data)>;

    /// Called just before a dispatched tool runs; a throw fails the call as an ExecutionError.
    ToolStartCallback onToolStart;
    /// Called after the tool returned; whatever it throws is ignored.
    ToolEndCallback onToolEnd;

    /// Adds the tool under its name. With `cap`, a tool not enabled for it is skipped. A
    /// second tool of a registered name throws StateError "Tool \"NAME\" is already registered".
    void registerTool(AiToolPtr tool, const std::optional<CapabilityContext> &cap = std::nullopt);
    /// Removes the tool of that name; returns whether there was one.
    bool unregisterTool(const QString &name);

    /// The tool of that exact name, else the tool of its core-tool alias, else null.
    AiToolPtr lookup(const QString &name) const;
    const std::vector<AiToolPtr> &tools() const { return _tools; }
    QStringList toolNames() const;
    int toolCount() const { return int(_tools.size()); }
    /// Registered tools, in order, that are not blanket-denied and are active in the session.
    std::vector<AiToolPtr> visibleTools(const ToolFilterContext &filter = {}) const;

    /// The one place a call's argument text is parsed. The loop decodes each call once, when it
    /// arrives, and hands the value to every step below; the overloads taking text decode it here.
    virtual DecodedToolArguments decodeArguments(const QString &arguments) const;

    /// None when the call may go on; else the InputValidationError envelope or the failed
    /// validation's envelope. Unknown tools and undecodable arguments pass (dispatch reports
    /// them).
    QCoro::Task<std::optional<DispatchResult>> validateInputAsResult(DecodedToolArguments arguments,
                                                                     QString toolName) const;
    QCoro::Task<std::optional<DispatchResult>> validateInputAsResult(QString arguments, QString toolName) const;
    /// (concurrency-safe, destructive); (false, false) for an unknown tool, undecodable
    /// arguments or a tool whose answer throws.
    std::pair<bool, bool> classify(const DecodedToolArguments &arguments, const QString &toolName) const;
    std::pair<bool, bool> classify(const QString &arguments, const QString &toolName) const;
    /// The tool's own verdict; allow for an unknown tool or undecodable arguments. A check
    /// that throws asks the user, naming the failure, instead of allowing the call.
    PermissionDecision checkPermissions(const DecodedToolArguments &arguments, const QString &toolName) const override;
    PermissionDecision checkPermissions(const QString &arguments, const QString &toolName) const;
    std::shared_ptr<const PermissionTool> permissionTool(const QString &name) const override { return lookup(name); }
    /// Runs one call and turns whatever happens into an envelope; never throws. The registry
    /// is not touched once the tool runs, so it may go away while a call is in flight.
    // Arguments are taken by value: the coroutine outlives the caller's temporaries.
    QCoro::Task<DispatchResult> dispatch(DecodedToolArguments arguments, QString toolName,
                                         DispatchOptions options = DispatchOptions());
    QCoro::Task<DispatchResult> dispatch(QString arguments, QString toolName, DispatchOptions options = DispatchOptions());

private:
    std::vector<AiToolPtr> _tools;
    QHash<QString, AiToolPtr> _byName;
};

/// Aborts the signal of the running call with that tool-use id and returns true; otherwise
/// remembers the id, so that a call registering later under it starts aborted, and returns false.
bool cancelToolCall(const QString &toolUseId);

/// The answer to a call of a tool the caller does not have, naming those it has.
Json unknownToolEnvelope(const QString &toolName, const QStringList &available);

}  // namespace tl
