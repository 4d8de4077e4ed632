/*
 * Supplies the default behaviour of tools, the texts and envelopes of their results and errors,
 * and the thread-local context of the running call. DataOnlyAiTool::execute joins these parts: it
 * copies the current context, validates the input, enters the context again to start executeData,
 * and wraps the returned JSON in an outcome. Its failures leave as exceptions, which exceptionText
 * can turn into text for an envelope.
 */
#include "tool.h"



#include "utils/errors.h"
#include "utils/tool_result_format.h"

namespace tl {

ToolOutcome ToolOutcome::fromData(Json data) {
    ToolOutcome outcome;
    outcome.data = std::move(data);
    return outcome;
}

ToolArgumentError::ToolArgumentError(const QString &message)
    : std::runtime_error(("ToolArgumentError: " + message).toStdString()), _message(message) {}

ToolExecutionError::ToolExecutionError(const QString &toolName, const QString &message)
    : std::runtime_error(("ToolExecutionError[" + toolName + "]: " + message).toStdString()),
      _toolName(toolName),
      _message(message) {}

QString ToolExecutionError::text() const {
    return QStringLiteral("ToolExecutionError[") + _toolName + QStringLiteral("]: ") + _message;
}

// The concrete type decides the text. A StopTaskError is handled as the StateError it derives
// from, so it reads "Bad state: Task not found: ..." without its code. Other exceptions fall back
// to what(), read as UTF-8.
QString exceptionText(const std::exception &error) {
    if (auto *e = dynamic_cast<const ToolArgumentError *>(&error)) return e->text();
    if (auto *e = dynamic_cast<const ToolExecutionError *>(&error)) return e->text();
    if (auto *e = dynamic_cast<const StateError *>(&error)) return QStringLiteral("Bad state: ") + e->message();
    return QString::fromUtf8(error.what());
}

AiTool::~AiTool() = default;

QCoro::Task<ToolValidation> AiTool::validateInput(const Json &) { co_return ToolValidation::valid(); }

PermissionDecision AiTool::checkPermissions(const Json &) { return PermissionAllow{}; }

QString AiTool::formatToolResult(const Json &data) const { return encodeToolResult(data); }

QString AiTool::buildPermissionTitle(const Json &input) const {
    // The tl:: prefix is needed: inside this method the bare name finds the member and hides the
    // free function.
    return tl::buildPermissionTitle(name(), userFacingName(input), renderToolUseMessage(input, true));
}

Json AiTool::toOpenAiSchema() const {
    Json function = Json::object();
    function["name"] = name();
    function["description"] = description();
    function["parameters"] = parametersSchema();
    return Json{{"type", "function"}, {"function", std::move(function)}};
}

// The stub keeps the real name so that the model can ask for the tool. An absent hint and an empty
// one both give the general text.
Json AiTool::toDeferredStubSchema() const {
    const auto hint = searchHint();
    const QString text = hint && !hint->isEmpty()
                             ? QStringLiteral("Deferred tool — ") + *hint +
                                   QStringLiteral(". Call ToolSearch to load its full definition.")
                             : QStringLiteral("Deferred tool — call ToolSearch to load its full definition.");
    Json parameters = Json::object();
    parameters["type"] = "object";
    parameters["properties"] = Json::object();
    parameters["additionalProperties"] = false;
    Json function = Json::object();
    function["name"] = name();
    function["description"] = text;
    function["parameters"] = std::move(parameters);
    return Json{{"type", "function"}, {"function", std::move(function)}};
}

QCoro::Task<ToolOutcome> DataOnlyAiTool::execute(Json input) {
    // The dispatch context is current only until the first suspension; keep it for executeData.
    const ToolCallContext *current = ToolCallContextScope::current();
    // A copy is taken, not the pointer, because the scope that owns the context may be gone once
    // validateInput has suspended.
    const std::optional<ToolCallContext> context = current ? std::optional<ToolCallContext>(*current) : std::nullopt;
    const ToolValidation validation = co_await validateInput(input);
    if (!validation.ok) {
        throw ToolArgumentError(validation.message.value_or(QStringLiteral("validateInput failed")));
    }
    // The lambda limits the scope to the start of executeData, up to its first suspension. Held
    // across the await below, it would leave this context current for other code on the thread.
    QCoro::Task<Json> running = [&] {
        if (!context) return executeData(std::move(input));
        ToolCallContextScope scope(*context);
        return executeData(std::move(input));
    }();
    co_return ToolOutcome::fromData(co_await std::move(running));
}

// An empty text and no value are different answers here, so callers must test for presence before
// looking at the content.
std::optional<QString> DataOnlyAiTool::toAutoClassifierInput(const Json &input) const {
    if (isReadOnlyCall(input)) return QString();
    return std::nullopt;
}

Json successEnvelope(Json data) { return Json{{"ok", true}, {"data", std::move(data)}}; }

Json errorEnvelope(const QString &code, const QString &message) {
    Json envelope = Json::object();
    envelope["ok"] = false;
    envelope["error"] = code;
    envelope["message"] = message;
    return envelope;
}

Json interruptedEnvelope() {
    return errorEnvelope(ToolErrorCodes::interrupted, QStringLiteral("[Request interrupted by user for tool use]"));
}

Json abortedBySiblingEnvelope() {
    return errorEnvelope(ToolErrorCodes::abortedBySiblingFailure,
                         QStringLiteral("A destructive sibling tool in this turn failed; queued sibling tools "
                                        "were aborted. Retry individually if needed."));
}

// A non-object, a missing "ok" and an "ok" of another type all count as failure; the number 1 is
// not taken as true.
bool envelopeOk(const Json &envelope) {
    if (!envelope.is_object()) return false;
    auto it = envelope.find("ok");
    return it != envelope.end() && it->is_boolean() && it->get<bool>();
}

namespace {
// Each thread has its own pointer, which refers to the context inside the innermost live scope.
thread_local const ToolCallContext *g_currentToolCallContext = nullptr;
}  // namespace

// The pointer is set to this object's own copy, so the scope must stay where it was built. Scopes
// must end in reverse order: with B inside A, ending B makes A current again.
ToolCallContextScope::ToolCallContextScope(ToolCallContext context)
    : _context(std::move(context)), _previous(g_currentToolCallContext) {
    g_currentToolCallContext = &_context;
}

ToolCallContextScope::~ToolCallContextScope() { g_currentToolCallContext = _previous; }

const ToolCallContext *ToolCallContextScope::current() { return g_currentToolCallContext; }

// Null means either no current context or a context without a signal. The returned pointer shares
// ownership, so it can be kept after the scope ends.
AbortSignalPtr currentToolAbortSignal() {
    const auto *c = ToolCallContextScope::current();
    return c ? c->abortSignal : nullptr;
}

AbortSignalPtr currentToolCallAbortSignal() {
    const auto *c = ToolCallContextScope::current();
    return c ? c->callSignal : nullptr;
}

std::optional<QString> currentToolAgentId() {
    const auto *c = ToolCallContextScope::current();
    return c ? c->agentId : std::nullopt;
}

}  // namespace tl
