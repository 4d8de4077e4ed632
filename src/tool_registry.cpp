/*
 * Carries a tool call from its argument text to a result envelope. Text is decoded once, and the
 * decoded value can then go through schema and tool validation, classification and the permission
 * check before dispatch runs the tool. Each step looks the tool up anew by name or alias, and
 * dispatch reports the unknown tools and undecodable arguments that the earlier steps let pass.
 * Two process-wide tables keyed by tool-use id link dispatch with cancelToolCall, so a cancel
 * works whether it comes before the call registers or while it runs.
 */
#include "tool_registry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "types/mcp_name.h"
#include "types/tool_names.h"
#include "utils/errors.h"

namespace tl {

namespace {

const QChar kBacktick(u'`');

QString quoted(const QString &text) { return kBacktick + text + kBacktick; }

/// Whether `v` is of the schema type `type`; a type name this subset does not know matches.
bool matchesTypeName(const QString &type, const Json &v) {
    if (type == QLatin1String("string")) return v.is_string();
    if (type == QLatin1String("number")) return v.is_number();
    // The test is on how the number is stored: 5 is both a number and an integer, while 5.0 parses
    // as a float and is only a number.
    if (type == QLatin1String("integer")) return v.is_number_integer();
    if (type == QLatin1String("boolean")) return v.is_boolean();
    if (type == QLatin1String("array")) return v.is_array();
    if (type == QLatin1String("object")) return v.is_object();
    if (type == QLatin1String("null")) return v.is_null();
    return true;
}

/// A value as an issue text shows it: strings bare, everything else as JSON.
QString textForm(const Json &v) {
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    // Invalid UTF-8 is replaced rather than thrown on, so building an issue text does not fail on
    // odd input.
    return QString::fromStdString(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString childPath(const QString &path, const QString &key) { return path.isEmpty() ? key : path + u'.' + key; }

// Walks value and schema side by side and appends to `issues` in the order found. A type or enum
// mismatch ends the check of that value, while missing keys, unexpected keys and faulty children
// are all gathered.
void collectIssues(const Json &v, const Json &s, const QString &path, QStringList &issues) {
    if (!s.is_object()) return;
    const QString shown = path.isEmpty() ? QStringLiteral("value") : path;

    if (auto type = s.find("type"); type != s.end()) {
        bool matches = true;
        QString expected;
        if (type->is_string()) {
            expected = QString::fromStdString(type->get<std::string>());
            matches = matchesTypeName(expected, v);
        } else if (type->is_array()) {
            QStringList names;
            // For a list of types one match is enough, so the search starts from false. With
            // ["string", "null"], the value 5 fails and the text names `string | null`.
            matches = false;
            for (const Json &entry : *type) {
                if (!entry.is_string()) {
                    // An entry that is not a type name cannot be judged here, so it counts as a
                    // match and the whole list accepts the value.
                    matches = true;
                    continue;
                }
                const QString name = QString::fromStdString(entry.get<std::string>());
                names << name;
                if (matchesTypeName(name, v)) matches = true;
            }
            expected = names.join(QStringLiteral(" | "));
        }
        if (!matches) {
            issues << QStringLiteral("The parameter ") + quoted(shown) + QStringLiteral(" type is expected as ") +
                          quoted(expected) + QStringLiteral(" but provided as ") + quoted(jsonKindName(v));
            // The checks below assume the right kind of value; going on would only pile follow-up
            // issues onto the same mistake.
            return;
        }
    }

    // An empty or non-array enum sets no limit.
    if (auto en = s.find("enum"); en != s.end() && en->is_array() && !en->empty()) {
        bool found = false;
        // JSON equality compares numbers by value, so 1 matches an entry 1.0, but the string "1"
        // does not.
        for (const Json &entry : *en) found = found || entry == v;
        if (!found) {
            QStringList entries;
            for (const Json &entry : *en) entries << quoted(textForm(entry));
            issues << QStringLiteral("The parameter ") + quoted(shown) + QStringLiteral(" must be one of ") +
                          entries.join(QStringLiteral(", ")) + QStringLiteral(" (provided ") + quoted(textForm(v)) +
                          QStringLiteral(")");
            return;
        }
    }

    if (v.is_object()) {
        if (auto req = s.find("required"); req != s.end() && req->is_array()) {
            for (const Json &key : *req) {
                if (!key.is_string()) continue;
                // Only presence counts: a key holding null is not missing, and its type is left to
                // the check of the child.
                if (!v.contains(key.get<std::string>()))
                    issues << QStringLiteral("The required parameter ") +
                                  quoted(childPath(path, QString::fromStdString(key.get<std::string>()))) +
                                  QStringLiteral(" is missing");
            }
        }
        const auto props = s.find("properties");
        const bool hasProps = props != s.end() && props->is_object();
        // Only a literal false forbids extra keys, and only when `properties` lists the known
        // ones; a schema given here is not applied.
        if (auto extra = s.find("additionalProperties");
            hasProps && extra != s.end() && extra->is_boolean() && !extra->get<bool>()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!props->contains(it.key()))
                    issues << QStringLiteral("An unexpected parameter ") +
                                  quoted(childPath(path, QString::fromStdString(it.key()))) +
                                  QStringLiteral(" was provided");
            }
        }
        if (hasProps) {
            for (auto it = props->begin(); it != props->end(); ++it) {
                auto child = v.find(it.key());
                // An absent child is no issue here, since the `required` pass has already reported
                // it if it had to be there.
                if (child == v.end() || !it.value().is_object()) continue;
                collectIssues(*child, it.value(), childPath(path, QString::fromStdString(it.key())), issues);
            }
        }
    }

    if (v.is_array()) {
        // At the root a list is called "array" in the count messages, where the type and enum
        // messages say "value".
        const QString listShown = path.isEmpty() ? QStringLiteral("array") : path;
        const auto size = qint64(v.size());
        // `n` is the limit, not the actual size: one entry under minItems 2 reads "must contain at
        // least 2 items", and a limit of 1 uses the singular.
        auto countIssue = [&](const char *bound, qint64 n) {
            issues << QStringLiteral("The parameter ") + quoted(listShown) + QString::fromLatin1(bound) +
                          QString::number(n) + (n == 1 ? QStringLiteral(" item") : QStringLiteral(" items"));
        };
        if (auto min = s.find("minItems"); min != s.end() && min->is_number_integer() && min->get<qint64>() > size)
            countIssue(" must contain at least ", min->get<qint64>());
        if (auto max = s.find("maxItems"); max != s.end() && max->is_number_integer() && max->get<qint64>() < size)
            countIssue(" must contain at most ", max->get<qint64>());
        // One schema applies to all entries. The index joins the path without a dot, so a bad
        // `name` in the first entry of `files` is shown as `files[0].name`.
        if (auto items = s.find("items"); items != s.end() && items->is_object()) {
            for (size_t i = 0; i < v.size(); ++i)
                collectIssues(v[i], *items, path + u'[' + QString::number(i) + u']', issues);
        }
    }
}

QString demangledTypeName(const std::type_info &type) {
    int status = 0;
    // With a null buffer the demangler allocates the result with malloc, so it has to be released
    // with free. On failure the raw name is used, and free accepts the null pointer.
    char *name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString out = status == 0 && name ? QString::fromUtf8(name) : QString::fromUtf8(type.name());
    std::free(name);
    return out;
}

// Process-wide dispatch state; one event-loop thread, so no locking.
QHash<QString, AbortSignalPtr> &toolCallSignals() {
    // Holds the signals of calls in flight: dispatch adds an entry before the tool starts and
    // takes it out when the call ends.
    static QHash<QString, AbortSignalPtr> signals_;
    return signals_;
}
QSet<QString> &earlyToolCancels() {
    // Ids cancelled while no call was registered under them; a dispatch with such an id consumes
    // the mark.
    static QSet<QString> ids;
    return ids;
}


}  // namespace

QStringList collectSchemaIssues(const Json &value, const Json &schema, const QString &path) {
    QStringList issues;
    collectIssues(value, schema, path, issues);
    return issues;
}

// Tries the cheap exact and "*" hits first. Only a name that parses as an MCP name goes on to be
// compared with the server-wide entries.
bool ToolFilterContext::isBlanketDenied(const QString &name) const {
    if (deniedTools.isEmpty()) return false;
    if (deniedTools.contains(name) || deniedTools.contains(QStringLiteral("*"))) return true;
    const auto info = mcpInfoFromString(name);
    if (!info) return false;
    for (const QString &entry : deniedTools) {
        const auto denied = mcpInfoFromString(entry);
        // An entry that names a particular tool of the same server does not match here; it denies
        // only that tool, through the exact lookup above.
        if (denied && denied->serverName == info->serverName &&
            (!denied->toolName || *denied->toolName == QLatin1String("*")))
            return true;
    }
    return false;
}

void ToolRegistry::registerTool(AiToolPtr tool, const std::optional<CapabilityContext> &cap) {
    if (!tool) return;
    // Comes before the duplicate check, so a tool that is not enabled is skipped without an error
    // even if its name is taken.
    if (cap && !tool->isEnabled(*cap)) return;
    const QString name = tool->name();
    if (_byName.contains(name))
        throw StateError(QStringLiteral("Tool \"") + name + QStringLiteral("\" is already registered"));
    _byName.insert(name, tool);
    // `_tools` keeps registration order for listings and `_byName` serves lookups. Both must hold
    // the same tools, so they change together here and in unregisterTool.
    _tools.push_back(std::move(tool));
}

bool ToolRegistry::unregisterTool(const QString &name) {
    if (!_byName.remove(name)) return false;
    // Compares the tool's current name, so a tool must keep the name it was registered under or it
    // would stay in the list.
    std::erase_if(_tools, [&](const AiToolPtr &t) { return t->name() == name; });
    return true;
}

AiToolPtr ToolRegistry::lookup(const QString &name) const {
    // The exact name goes first, so an alias cannot hide a tool registered under that very name.
    // An alias whose target is not registered gives null.
    if (auto tool = _byName.value(name)) return tool;
    if (const auto alias = ToolNames::aliasToolNameToTl(name)) return _byName.value(*alias);
    return nullptr;
}

QStringList ToolRegistry::toolNames() const {
    QStringList names;
    for (const auto &tool : _tools) names << tool->name();
    return names;
}

std::vector<AiToolPtr> ToolRegistry::visibleTools(const ToolFilterContext &filter) const {
    std::vector<AiToolPtr> out;
    for (const auto &tool : _tools) {
        if (filter.isBlanketDenied(tool->name())) continue;
        if (tool->isActive(filter.sessionContext)) out.push_back(tool);
    }
    return out;
}

DecodedToolArguments ToolRegistry::decodeArguments(const QString &arguments) const {
    // The text overloads of the other methods all decode through this virtual method, so an
    // override reaches them too.
    return decodeToolArguments(arguments);
}

Json unknownToolEnvelope(const QString &toolName, const QStringList &available) {
    Json envelope = Json::object();
    envelope["ok"] = false;
    envelope["error"] = QStringLiteral("Tool not found: ") + toolName;
    envelope["hint"] = QStringLiteral("Available tools: ") + available.join(QStringLiteral(", "));
    return envelope;
}

QCoro::Task<std::optional<DispatchResult>> ToolRegistry::validateInputAsResult(QString arguments,
                                                                               QString toolName) const {
    // Not a coroutine itself: decoding happens at once, and the values move into the frame of the
    // overload that is one.
    return validateInputAsResult(decodeArguments(arguments), std::move(toolName));
}

QCoro::Task<std::optional<DispatchResult>> ToolRegistry::validateInputAsResult(DecodedToolArguments arguments,
                                                                               QString toolName) const {
    // The shared pointer lives in the coroutine frame and keeps the tool alive across the await,
    // even if it is unregistered meanwhile.
    const AiToolPtr tool = lookup(toolName);
    if (!tool || !arguments.input) co_return std::nullopt;
    const Json &input = *arguments.input;
    try {
        if (!tool->skipsSchemaCheck()) {
            // The schema goes first, so validateInput sees only input that passed it, unless the
            // tool opts out of the schema check.
            const QStringList issues = collectSchemaIssues(input, tool->parametersSchema());
            if (!issues.isEmpty()) {
                const QString message = tool->name() + QStringLiteral(" failed due to the following ") +
                                        (issues.size() == 1 ? QStringLiteral("issue") : QStringLiteral("issues")) +
                                        QStringLiteral(":\n") + issues.join(u'\n');
                co_return DispatchResult(errorEnvelope(ToolErrorCodes::inputValidation, message));
            }
        }
        const ToolValidation validation = co_await tool->validateInput(input);
        if (validation.ok) co_return std::nullopt;
        Json envelope = Json::object();
        envelope["ok"] = false;
        envelope["error"] = "";
        if (validation.errorCode) envelope["errorCode"] = *validation.errorCode;
        envelope["message"] = validation.message.value_or(QStringLiteral("validateInput failed"));
        co_return DispatchResult(std::move(envelope));
    } catch (...) {
        // A validation that throws gives no verdict, and the call goes on as if there were no
        // objection.
        co_return std::nullopt;
    }
}

std::pair<bool, bool> ToolRegistry::classify(const QString &arguments, const QString &toolName) const {
    return classify(decodeArguments(arguments), toolName);
}

std::pair<bool, bool> ToolRegistry::classify(const DecodedToolArguments &arguments, const QString &toolName) const {
    const AiToolPtr tool = lookup(toolName);
    // The arguments matter only in whether they decoded; the tool's answers below do not depend on
    // their content.
    if (!tool || !arguments.input) return {false, false};
    try {
        return {tool->isConcurrencySafe(), tool->isDestructive()};
    } catch (...) {
        return {false, false};
    }
}

PermissionDecision ToolRegistry::checkPermissions(const QString &arguments, const QString &toolName) const {
    return checkPermissions(decodeArguments(arguments), toolName);
}

PermissionDecision ToolRegistry::checkPermissions(const DecodedToolArguments &arguments, const QString &toolName) const {
    const AiToolPtr tool = lookup(toolName);
    // Nothing needs guarding in these cases, since dispatch answers such a call with an error
    // envelope and runs no tool.
    if (!tool || !arguments.input) return PermissionAllow{};
    const Json &input = *arguments.input;
    QString failure;
    try {
        return tool->checkPermissions(input);
    } catch (const std::exception &e) {
        failure = exceptionText(e);
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // A check that could not finish must not let the call through unasked.
    PermissionAskConfirm ask;
    // Building the title is tool code as well and may throw in turn, so it has its own fallback to
    // the plain tool name.
    try {
        ask.title = tool->buildPermissionTitle(input);
    } catch (...) {
        ask.title = tool->name();
    }
    ask.message = QStringLiteral("The permission check of ") + tool->name() + QStringLiteral(" failed (") + failure +
                  QStringLiteral("). ") + PermissionTexts::genericConfirmation();
    return ask;
}

QCoro::Task<DispatchResult> ToolRegistry::dispatch(QString arguments, QString toolName, DispatchOptions options) {
    return dispatch(decodeArguments(arguments), std::move(toolName), std::move(options));
}

QCoro::Task<DispatchResult> ToolRegistry::dispatch(DecodedToolArguments arguments, QString toolName,
                                                   DispatchOptions options) {
    const AiToolPtr tool = lookup(toolName);
    if (!tool) co_return DispatchResult(unknownToolEnvelope(toolName, toolNames()));
    if (!arguments.input) {
        Json envelope = Json::object();
        envelope["ok"] = false;
        envelope["error"] = ToolErrorCodes::invalidJsonArguments;
        envelope["details"] = arguments.error;
        envelope["raw"] = arguments.text;
        co_return DispatchResult(std::move(envelope));
    }
    Json input = std::move(*arguments.input);
    std::optional<QString> id = options.toolUseId;
    // Without this, all calls with an empty id would share one slot in the signal table and could
    // be cancelled together.
    if (id && id->isEmpty()) id.reset();
    // Added only now because a schema with additionalProperties false would report the key as
    // unexpected during validation.
    if (id) input["_tool_use_id"] = *id;

    // Each call has its own signal, so cancelling one does not abort the turn. An abort of the
    // turn is passed down by the listener, whose weak pointer keeps a long-lived turn signal from
    // holding on to finished calls.
    const AbortSignalPtr callSignal = makeAbortSignal();
    if (options.abortSignal) {
        std::weak_ptr<AbortSignal> weak = callSignal;
        options.abortSignal->addAbortListener([weak] {
            if (auto signal = weak.lock()) signal->abort();
        });
    }
    if (id) {
        toolCallSignals().insert(*id, callSignal);
        // Settles a cancel that came first: cancelToolCall("a") leaves a mark, and the dispatch of
        // "a" finds it, removes it and starts with an aborted signal.
        if (earlyToolCancels().remove(*id)) callSignal->abort();
    }

    // Taken now: the registry is not used once the tool runs.
    const ToolStartCallback startCallback = onToolStart;
    const ToolEndCallback endCallback = onToolEnd;
    ToolCallContext context;
    context.agentId = options.agentId;
    context.abortSignal = options.abortSignal;
    // A call started from within another tool's run without a signal of its own takes over the one
    // in the surrounding context.
    if (!context.abortSignal && ToolCallContextScope::current())
        context.abortSignal = ToolCallContextScope::current()->abortSignal;
    context.callSignal = callSignal;

    DispatchResult result;
    try {
        if (startCallback) startCallback(tool->name());
        // The scope covers only the execute call up to the return of its task. Held across the
        // co_await, it would still be current while other work runs on the same thread.
        QCoro::Task<ToolOutcome> running = [&] {
            ToolCallContextScope scope(context);
            return tool->execute(input);
        }();
        ToolOutcome outcome = co_await std::move(running);
        // Must run before the outcome is moved from below. Its own catch keeps a throwing observer
        // from turning a finished call into an execution error.
        if (endCallback) {
            try {
                endCallback(tool->name(), input, outcome.data);
            } catch (...) {
            }
        }
        // Only a boolean false under "ok" marks a failure the tool reported itself, and that
        // object is passed on as it is. Data with "ok" true, a non-boolean "ok" or none is wrapped
        // as a success.
        const bool failed = outcome.data.is_object() && outcome.data.contains("ok") && outcome.data["ok"].is_boolean() &&
                            !outcome.data["ok"].get<bool>();
        result.data = failed ? std::move(outcome.data) : successEnvelope(std::move(outcome.data));
        result.extraMessages = std::move(outcome.extraMessages);
        result.snipRemovedUuids = std::move(outcome.snipRemovedUuids);
        result.snipReason = std::move(outcome.snipReason);
    } catch (const ToolArgumentError &e) {
        result = DispatchResult(errorEnvelope(ToolErrorCodes::argumentError, e.message()));
    } catch (const std::exception &e) {
        // C++ exceptions carry no stack trace; the exception's type is the best lead there is.
        Json envelope = errorEnvelope(ToolErrorCodes::executionError, exceptionText(e));
        // typeid on the caught reference gives the dynamic type, so a std::runtime_error is named
        // as such and not as std::exception.
        envelope["stack"] = demangledTypeName(typeid(e));
        result = DispatchResult(std::move(envelope));
    } catch (...) {
        Json envelope = errorEnvelope(ToolErrorCodes::executionError, QStringLiteral("Unknown exception"));
        envelope["stack"] = "";
        result = DispatchResult(std::move(envelope));
    }

    // Reached after success and after each handled exception, so a finished call leaves no entry
    // behind.
    if (id) {
        // A later call may have reused the id; only our own registration is removed.
        auto &signals_ = toolCallSignals();
        // If a second call with the same id replaced the entry, the signals differ, and the first
        // call to finish leaves the second one cancellable.
        if (auto it = signals_.find(*id); it != signals_.end() && it.value() == callSignal) signals_.erase(it);
        // Drops a mark left under this id while the call ran, so that a later call reusing the id
        // does not start aborted.
        earlyToolCancels().remove(*id);
    }
    co_return result;
}

bool cancelToolCall(const QString &toolUseId) {
    // The local copy of the pointer keeps the signal alive while abort runs, even if the table
    // entry goes away during it.
    if (auto signal = toolCallSignals().value(toolUseId)) {
        signal->abort();
        return true;
    }
    earlyToolCancels().insert(toolUseId);
    return false;
}


}  // namespace tl
