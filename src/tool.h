#pragma once
// The tool interface every action of the agent implements, the records a tool returns, the two
// exceptions by which a tool reports a bad call, and the result envelope codes. A tool never
// lets an exception reach the turn loop: the registry turns each one into an envelope.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotask.h>

#include "types/file_edit_diff.h"
#include "types/search_file_hit.h"
#include "types/chat_file_ref.h"
#include "types/chat_image_ref.h"
#include "utils/abort_signal.h"
#include "utils/json.h"
#include "utils/permissions/capability_context.h"
#include "utils/permissions/permission_messages.h"
#include "utils/permissions/permission_tool.h"

namespace tl {

enum class ToolDisplayKind { normal, read, search, list, background };

/// A message a tool asks the loop to append after the tool results of its batch.
struct ExtraMessage {
    QString role = QStringLiteral("user");  // "user" or "assistant"
    QString text;
    bool isMeta = false;
    std::optional<std::vector<ChatImageRef>> photoRefs;
    std::optional<std::vector<ChatFileRef>> fileRefs;
    bool isToolDelivery = false;
    bool operator==(const ExtraMessage &) const = default;
};

/// What `AiTool::execute` returns.
struct ToolOutcome {
    Json data = Json::object();
    std::vector<ExtraMessage> extraMessages;
    std::optional<QStringList> snipRemovedUuids;
    std::optional<QString> snipReason;
    bool operator==(const ToolOutcome &) const = default;

    /// An outcome with that data and nothing else.
    static ToolOutcome fromData(Json data);
};

struct ToolValidation {
    bool ok = true;
    std::optional<QString> message;
    std::optional<qint64> errorCode;
    bool operator==(const ToolValidation &) const = default;

    static ToolValidation valid() { return {}; }
    static ToolValidation invalid(std::optional<QString> message, std::optional<qint64> errorCode = std::nullopt) {
        return {false, std::move(message), errorCode};
    }
};

enum class ToolResultLineKind { title, body };
struct ToolResultLine {
    QString text;
    ToolResultLineKind kind = ToolResultLineKind::body;
    std::optional<QString> filePath{};
    bool markdown = false;
    bool operator==(const ToolResultLine &) const = default;
};

enum class ResultSegmentKind { stdout_, stderr_, info, warning };
struct ResultSegment {
    QString text;
    ResultSegmentKind kind = ResultSegmentKind::stdout_;
    bool operator==(const ResultSegment &) const = default;
};

/// The transcript card of one call. Every field is optional; flags default to false.
struct ToolCardResult {
    std::optional<QString> summary;
    std::optional<QString> body;
    std::optional<std::vector<DiffLine>> diffLines;
    std::optional<std::vector<ResultSegment>> segments;
    std::optional<std::vector<ToolResultLine>> lines;
    bool isError = false;
    bool expandable = false;
    bool isRejection = false;
    std::optional<int> maxBodyHeight;
    std::optional<int> addedLines;
    std::optional<int> removedLines;
    /// Loads the pending diff of a rejected write when the card is shown; never fails.
    std::function<QCoro::Task<RejectionDiff>()> rejectionDiff;
    std::optional<std::vector<SearchFileHit>> searchFiles;
    std::optional<qint64> estimatedTokens;
    std::optional<QString> cwd;
};

/// How the session a tool is offered in looks.
struct SessionToolContext {
    bool headless = false;            // no user at the screen (sub-agents)
    Json featureFlags = Json::object();  // current flag values
    bool operator==(const SessionToolContext &) const = default;
};

/// A tool's complaint about the model's arguments; becomes an "ArgumentError" envelope.
class ToolArgumentError : public std::runtime_error {
public:
    explicit ToolArgumentError(const QString &message);
    const QString &message() const { return _message; }
    /// "ToolArgumentError: " + message.
    QString text() const { return QStringLiteral("ToolArgumentError: ") + _message; }

private:
    QString _message;
};

/// A failure inside a tool; becomes an "ExecutionError" envelope like any other exception.
class ToolExecutionError : public std::runtime_error {
public:
    ToolExecutionError(const QString &toolName, const QString &message);
    const QString &toolName() const { return _toolName; }
    const QString &message() const { return _message; }
    /// "ToolExecutionError[" + tool name + "]: " + message.
    QString text() const;

private:
    QString _toolName;
    QString _message;
};

/// The text form of a caught exception as envelopes show it.
QString exceptionText(const std::exception &error);

/// The abstract tool. An input is the decoded argument object of one call. What the permission
/// engine asks of a tool (name, read-only-ness, path, title) comes from here.
class AiTool : public PermissionTool {
public:
    virtual ~AiTool();

    virtual QString name() const = 0;
    virtual QString description() const = 0;
    virtual Json parametersSchema() const = 0;
    virtual std::optional<QString> searchHint() const { return std::nullopt; }
    virtual ToolDisplayKind displayKind() const { return ToolDisplayKind::normal; }
    /// Formatted result size above which the result goes to a file; negative: never.
    virtual qint64 maxResultSizeChars() const { return 100000; }

    /// Whether the tool exists at all on this host; asked once, at registration.
    virtual bool isEnabled(const CapabilityContext &cap) const { return true; }
    /// Whether the tool is offered to the model in this session; asked for every request.
    virtual bool isActive(const SessionToolContext &context) const { return true; }

    /// Whether the tool as a whole only reads.
    virtual bool isReadOnlyTool() const { return false; }
    /// Whether this call only reads. Base: `isReadOnlyTool`.
    virtual bool isReadOnly(const Json &input) const { return isReadOnlyTool(); }
    /// Base: `isReadOnly`; a tool whose read-only-ness depends on an argument overrides one.
    virtual bool isReadOnlyCall(const Json &input) const { return isReadOnly(input); }
    /// Whether calls may run beside other concurrency-safe calls. Base: `isReadOnlyTool`.
    virtual bool isConcurrencySafe() const { return isReadOnlyTool(); }
    /// A failed call aborts the sibling calls still queued in the same turn.
    virtual bool isDestructive() const { return false; }
    virtual bool skipsSchemaCheck() const { return false; }
    virtual bool isDeferred() const { return false; }
    virtual bool requiresUserInteraction() const { return false; }

    /// Checks after the schema check. Base: valid.
    virtual QCoro::Task<ToolValidation> validateInput(const Json &input);
    /// The tool's own verdict. Base: allow.
    virtual PermissionDecision checkPermissions(const Json &input);
    virtual QCoro::Task<ToolOutcome> execute(Json input) = 0;

    /// Text of a successful result for the model. Base: `encodeToolResult(data)`.
    virtual QString formatToolResult(const Json &data) const;
    /// Base: `name()`.
    virtual QString userFacingName(const Json &input) const { return name(); }
    virtual std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const { return std::nullopt; }
    virtual std::optional<QString> getActivityDescription(const Json &input) const { return std::nullopt; }
    virtual std::optional<QString> getToolUseSummary(const Json &input) const { return std::nullopt; }
    virtual std::optional<QString> getPath(const Json &input) const { return std::nullopt; }
    virtual std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const { return std::nullopt; }
    virtual std::optional<ToolCardResult> buildToolUseErrorMessage(const Json &envelope, bool verbose) const {
        return std::nullopt;
    }
    virtual std::optional<ToolCardResult> buildToolUseRejectedMessage(const Json &input, bool verbose) const {
        return std::nullopt;
    }
    /// The user-facing name, then " (" + the verbose rendering + ")" when that is not empty;
    /// else the user-facing name when not empty; else `name()`.
    virtual QString buildPermissionTitle(const Json &input) const;
    virtual std::optional<QString> toAutoClassifierInput(const Json &input) const { return std::nullopt; }
    virtual bool isResultTruncated(const Json &data) const { return false; }

    /// {"type": "function", "function": {"name", "description", "parameters"}}.
    Json toOpenAiSchema() const;
    /// The same shape with a placeholder description and parameters that list nothing.
    Json toDeferredStubSchema() const;
};

/// A tool whose work is one operation returning the data object.
class DataOnlyAiTool : public AiTool {
public:
    /// Validates, then runs `executeData`; an invalid input throws ToolArgumentError with the
    /// validation's message ("validateInput failed" when it has none).
    QCoro::Task<ToolOutcome> execute(Json input) override;
    /// The empty text for a read-only call (nothing to classify), else none.
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;

protected:
    virtual QCoro::Task<Json> executeData(Json input) = 0;
};

using AiToolPtr = std::shared_ptr<AiTool>;

/// Error codes of the result envelopes the framework produces.
namespace ToolErrorCodes {
inline const char *const invalidJsonArguments = "Invalid JSON arguments";
inline const char *const inputValidation = "InputValidationError";
inline const char *const argumentError = "ArgumentError";
inline const char *const executionError = "ExecutionError";
inline const char *const executorInternalError = "ExecutorInternalError";
inline const char *const interrupted = "Interrupted";
inline const char *const abortedBySiblingFailure = "AbortedBySiblingFailure";
}  // namespace ToolErrorCodes

/// {"ok": true, "data": data}.
Json successEnvelope(Json data);
/// {"ok": false, "error": code, "message": message}.
Json errorEnvelope(const QString &code, const QString &message);
/// The "Interrupted" envelope of a call the user stopped.
Json interruptedEnvelope();
/// The envelope of a queued call dropped after a destructive sibling failed.
Json abortedBySiblingEnvelope();
/// Whether the envelope's "ok" holds true.
bool envelopeOk(const Json &envelope);

/// The values dispatch makes available to the code of a running tool.
struct ToolCallContext {
    std::optional<QString> agentId;
    AbortSignalPtr abortSignal;  // the caller's (turn's) signal
    AbortSignalPtr callSignal;   // this call's own signal
};

/// Makes a context current for the code it encloses (restores the previous one when it ends).
/// Dispatch encloses the tool's `execute` up to its first suspension; a tool that needs the
/// values after an await takes them at its start (or re-enters them with this scope).
class ToolCallContextScope {
public:
    explicit ToolCallContextScope(ToolCallContext context);
    ~ToolCallContextScope();
    ToolCallContextScope(const ToolCallContextScope &) = delete;
    ToolCallContextScope &operator=(const ToolCallContextScope &) = delete;

    /// The context of the enclosing dispatch, or null outside one.
    static const ToolCallContext *current();

private:
    ToolCallContext _context;
    const ToolCallContext *_previous;
};

/// The caller's signal, the call's own signal and the calling agent of the enclosing
/// dispatch; none outside a dispatched tool.
AbortSignalPtr currentToolAbortSignal();
AbortSignalPtr currentToolCallAbortSignal();
std::optional<QString> currentToolAgentId();

}  // namespace tl
