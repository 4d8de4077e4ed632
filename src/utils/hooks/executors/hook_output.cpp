#include "utils/hooks/executors/hook_output.h"

#include "utils/hooks/hook_errors.h"

namespace tl {

namespace {

const Json *field(const Json &obj, const char *key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

[[noreturn]] void typeError(const char *key, const char *expected) {
    throw HookTypeError(QStringLiteral("hook output key \"%1\" must be %2").arg(QString::fromLatin1(key), QString::fromLatin1(expected)));
}

std::optional<QString> optString(const Json &obj, const char *key) {
    const Json *v = field(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) typeError(key, "a string");
    return fromStd(v->get<std::string>());
}

std::optional<bool> optBool(const Json &obj, const char *key) {
    const Json *v = field(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) typeError(key, "a boolean");
    return v->get<bool>();
}

std::optional<Json> optObject(const Json &obj, const char *key) {
    const Json *v = field(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_object()) typeError(key, "an object");
    return std::optional<Json>(std::in_place, *v);
}

std::optional<QStringList> optStringList(const Json &obj, const char *key) {
    const Json *v = field(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_array()) typeError(key, "an array of strings");
    QStringList list;
    for (const auto &e : *v) {
        if (!e.is_string()) typeError(key, "an array of strings");
        list << fromStd(e.get<std::string>());
    }
    return list;
}

}  // namespace

HookExecutionResult parseSyncHookJsonOutput(const QString &command, HookEvent event, const QString &hookName,
                                            const Json &object) {
    HookExecutionResult r;
    r.hookName = hookName;
    std::optional<QString> blockingError;

    if (auto it = object.find("continue"); it != object.end() && it->is_boolean() && !it->get<bool>()) {
        r.preventContinuation = true;
        r.stopReason = optString(object, "stopReason");
    }

    const auto reason = optString(object, "reason");
    if (const auto decision = optString(object, "decision")) {
        if (*decision == QStringLiteral("approve")) {
            r.permissionBehavior = HookPermissionBehavior::allow;
        } else if (*decision == QStringLiteral("block")) {
            r.permissionBehavior = HookPermissionBehavior::deny;
            blockingError = reason.value_or(QStringLiteral("Blocked by hook"));
        } else {
            throw HookFormatError(QStringLiteral("Unknown hook decision type: ") + *decision +
                                  QStringLiteral(". Valid types are: approve, block"));
        }
    }
    r.systemMessage = optString(object, "systemMessage");
    if (r.permissionBehavior != HookPermissionBehavior::passthrough && reason) r.permissionDecisionReason = reason;

    const Json *specific = field(object, "hookSpecificOutput");
    if (specific && specific->is_object()) {
        const Json &s = *specific;
        const auto eventName = optString(s, "hookEventName");
        const QString expected = hookEventWireName(event);
        if (eventName && *eventName != expected) {
            throw HookFormatError(QStringLiteral("Hook returned incorrect event name: expected '") + expected +
                                  QStringLiteral("' but got '") + *eventName + QStringLiteral("'"));
        }
        if (eventName) {
            switch (event) {
            case HookEvent::preToolUse: {
                if (const auto pd = optString(s, "permissionDecision")) {
                    if (*pd == QStringLiteral("allow")) {
                        r.permissionBehavior = HookPermissionBehavior::allow;
                    } else if (*pd == QStringLiteral("deny")) {
                        r.permissionBehavior = HookPermissionBehavior::deny;
                        blockingError = optString(s, "permissionDecisionReason")
                                            .value_or(reason.value_or(QStringLiteral("Blocked by hook")));
                    } else if (*pd == QStringLiteral("ask")) {
                        r.permissionBehavior = HookPermissionBehavior::ask;
                    } else {
                        throw HookFormatError(QStringLiteral("Unknown hook permissionDecision type: ") + *pd +
                                              QStringLiteral(". Valid types are: allow, deny, ask"));
                    }
                }
                r.permissionDecisionReason = optString(s, "permissionDecisionReason");
                r.updatedInput = optObject(s, "updatedInput");
                r.additionalContext = optString(s, "additionalContext");
                break;
            }
            case HookEvent::userPromptSubmit:
            case HookEvent::postToolUseFailure:
            case HookEvent::subagentStart:
            case HookEvent::setup:
                r.additionalContext = optString(s, "additionalContext");
                break;
            case HookEvent::postToolUse:
                r.additionalContext = optString(s, "additionalContext");
                if (const Json *v = field(s, "updatedMCPToolOutput")) r.updatedMCPToolOutput.emplace(*v);
                break;
            case HookEvent::permissionRequest: {
                const Json *d = field(s, "decision");
                if (d && d->is_object()) {
                    const auto behavior = optString(*d, "behavior");
                    const auto updatedInput = optObject(*d, "updatedInput");
                    const auto message = optString(*d, "message");
                    const auto interrupt = optBool(*d, "interrupt");
                    if (behavior == QStringLiteral("allow")) {
                        r.permissionBehavior = HookPermissionBehavior::allow;
                        r.updatedInput = updatedInput;
                    } else if (behavior == QStringLiteral("deny")) {
                        r.permissionBehavior = HookPermissionBehavior::deny;
                        r.permissionDecisionReason = message;
                        if (interrupt.value_or(false)) {
                            r.preventContinuation = true;
                            r.stopReason = message;
                        }
                    }
                }
                break;
            }
            case HookEvent::permissionDenied:
                r.retry = optBool(s, "retry");
                break;
            case HookEvent::sessionStart:
                r.additionalContext = optString(s, "additionalContext");
                r.initialUserMessage = optString(s, "initialUserMessage");
                r.watchPaths = optStringList(s, "watchPaths");
                break;
            case HookEvent::cwdChanged:
            case HookEvent::fileChanged:
                r.watchPaths = optStringList(s, "watchPaths");
                break;
            case HookEvent::preElicitation:
            case HookEvent::elicitationResult: {
                if (const auto action = optString(s, "action")) {
                    Json response = Json::object();
                    response["action"] = action->toStdString();
                    if (const Json *content = field(s, "content")) response["content"] = *content;
                    r.elicitationResponse.emplace(std::move(response));
                    if (*action == QStringLiteral("decline")) {
                        blockingError = reason.value_or(event == HookEvent::preElicitation
                                                            ? QStringLiteral("Elicitation denied by hook")
                                                            : QStringLiteral("Elicitation result blocked by hook"));
                    }
                }
                break;
            }
            default:
                break;
            }
        }
    }

    if (blockingError) {
        r.outcome = HookOutcome::blocking;
        r.error = blockingError;
        r.blockingCommand = command;
    }
    return r;
}

}  // namespace tl
