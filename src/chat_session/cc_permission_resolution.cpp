// The answers to the asks a conversation shows: confirmations (allow once, always allow with
// the rules the answer implies, deny with or without a reason, plan approval), the question
// choices of the ask-user tool, and a sub-agent's ask; and the JSON form in which a confirm ask
// carries its suggested permission updates. Each answer takes its ask off the queue and the
// view before anything else, so a second answer to the same ask finds nothing to do.
#include <chrono>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "services/state/session_scope.h"
#include "utils/log.h"
#include "utils/permissions/session_rules_controller.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tl {

namespace {

QString askModeName(PermissionMode mode) {
    switch (mode) {
        case PermissionMode::acceptEdits: return QStringLiteral("acceptEdits");
        case PermissionMode::bypassPermissions: return QStringLiteral("bypassPermissions");
        case PermissionMode::plan: return QStringLiteral("plan");
        case PermissionMode::dontAsk: return QStringLiteral("dontAsk");
        case PermissionMode::autoMode: return QStringLiteral("auto");
        default: return QStringLiteral("defaultMode");
    }
}

Json askRuleObject(const PermissionRule &rule) {
    Json j = Json::object();
    j["toolName"] = toStd(rule.toolName);
    if (rule.ruleContent) j["ruleContent"] = toStd(*rule.ruleContent);
    return j;
}

std::optional<QString> askTextField(const Json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return fromStd(it->get<std::string>());
}

/// The trimmed text, or none when it is blank.
std::optional<QString> askTrimmedText(const std::optional<QString> &text) {
    if (!text) return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The permission-update JSON

std::optional<Json> DurevudChatSessionController::_sourceLabel(const PermissionRuleSource &source) {
    Json j = Json::object();
    if (std::holds_alternative<UserSource>(source)) {
        j["kind"] = "user";
    } else if (const auto *project = std::get_if<ProjectSource>(&source)) {
        j["kind"] = "project";
        j["project_id"] = toStd(project->projectId);
    } else if (const auto *local = std::get_if<LocalSource>(&source)) {
        j["kind"] = "local";
        j["project_id"] = toStd(local->projectId);
    } else if (std::holds_alternative<SessionSource>(source)) {
        j["kind"] = "session";
    } else {
        return std::nullopt;
    }
    return j;
}

Json DurevudChatSessionController::permissionUpdateToJson(const PermissionUpdate &update) {
    Json j = Json::object();
    auto rulesUpdate = [&](const char *type, const PermissionRuleSource &source, const QString &bucket,
                           const QList<PermissionRule> &rules) {
        j["type"] = type;
        j["source"] = _sourceLabel(source).value_or(Json());
        j["bucket"] = toStd(bucket);
        Json list = Json::array();
        for (const PermissionRule &rule : rules) list.push_back(askRuleObject(rule));
        j["rules"] = std::move(list);
    };
    if (const auto *u = std::get_if<AddRulesUpdate>(&update)) {
        rulesUpdate("add_rules", u->source, u->bucket, u->rules);
    } else if (const auto *u = std::get_if<RemoveRulesUpdate>(&update)) {
        rulesUpdate("remove_rules", u->source, u->bucket, u->rules);
    } else if (const auto *u = std::get_if<SetModeUpdate>(&update)) {
        j["type"] = "set_mode";
        j["source"] = _sourceLabel(u->source).value_or(Json());
        j["mode"] = toStd(askModeName(u->mode));
    } else if (const auto *u = std::get_if<AddSessionDirectoriesUpdate>(&update)) {
        j["type"] = "add_session_directories";
        j["paths"] = u->paths;
    } else if (std::holds_alternative<AddDirectoriesUpdate>(update)) {
        j["type"] = "AddDirectoriesUpdate";
    } else if (std::holds_alternative<RemoveDirectoriesUpdate>(update)) {
        j["type"] = "RemoveDirectoriesUpdate";
    } else {
        j["type"] = "SetAutoModeRulesUpdate";
    }
    return j;
}

PermissionRuleSource DurevudChatSessionController::_sourceFromJson(const Json &json) {
    if (!json.is_object()) return UserSource{};
    const QString kind = askTextField(json, "kind").value_or(QString());
    const QString projectId = askTextField(json, "project_id").value_or(QString());
    if (kind == QLatin1String("project")) return ProjectSource{projectId};
    if (kind == QLatin1String("local")) return LocalSource{projectId};
    if (kind == QLatin1String("session")) return SessionSource{};
    return UserSource{};
}

std::optional<PermissionUpdate> DurevudChatSessionController::updateFromJson(const Json &json) {
    if (!json.is_object()) return std::nullopt;
    const std::optional<QString> type = askTextField(json, "type");
    const QString bucket = askTextField(json, "bucket").value_or(QStringLiteral("allow"));
    const PermissionRuleSource source = _sourceFromJson(json.contains("source") ? json["source"] : Json());
    QList<PermissionRule> rules;
    if (const auto it = json.find("rules"); it != json.end() && it->is_array())
        for (const Json &r : *it)
            if (r.is_object()) rules.append(PermissionRule{askTextField(r, "toolName").value_or(QString()), askTextField(r, "ruleContent")});
    if (!type) return std::nullopt;
    if (*type == QLatin1String("add_rules")) return AddRulesUpdate{source, bucket, rules};
    if (*type == QLatin1String("remove_rules")) return RemoveRulesUpdate{source, bucket, rules};
    if (*type == QLatin1String("set_mode")) {
        const QString mode = askTextField(json, "mode").value_or(QString());
        // Only the two modes an answer may switch to are taken; anything else reads as default.
        PermissionMode m = PermissionMode::defaultMode;
        if (mode == QLatin1String("acceptEdits")) m = PermissionMode::acceptEdits;
        if (mode == QLatin1String("bypassPermissions")) m = PermissionMode::bypassPermissions;
        return SetModeUpdate{source, m};
    }
    if (*type == QLatin1String("add_session_directories")) {
        QStringList paths;
        if (const auto it = json.find("paths"); it != json.end() && it->is_array())
            for (const Json &p : *it)
                if (p.is_string()) paths << fromStd(p.get<std::string>());
        return AddSessionDirectoriesUpdate{paths};
    }
    return std::nullopt;
}

PermissionRule DurevudChatSessionController::ruleFromPending(const PendingConfirmPermission &pending) {
    if (pending.suggestedRuleContent && !pending.suggestedRuleContent->isEmpty())
        return PermissionRule{pending.toolName, *pending.suggestedRuleContent};
    const QString text = pending.inputJson.trimmed();
    const std::optional<Json> decoded = text.isEmpty() ? std::optional<Json>(Json::object()) : parseJson(text);
    if (!decoded) return PermissionRule{pending.toolName, std::nullopt};
    const Json input = decoded->is_object() ? *decoded : Json::object();
    for (const char *key : {"file_path", "path"})
        if (const std::optional<QString> path = askTextField(input, key); path && !path->isEmpty())
            return PermissionRule{pending.toolName, *path};
    if (pending.toolName == QLatin1String("WebFetch"))
        if (const std::optional<QString> url = askTextField(input, "url")) {
            const QUrl parsed(*url, QUrl::StrictMode);
            if (parsed.isValid() && !parsed.host().isEmpty())
                return PermissionRule{pending.toolName, QStringLiteral("domain:") + parsed.host()};
        }
    return PermissionRule{pending.toolName, std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// Taking the ask on show

std::shared_ptr<const PendingConfirmPermission> DurevudChatSessionController::_takeShownConfirm() {
    auto shown = std::dynamic_pointer_cast<const PendingConfirmPermission>(_state.pendingPermission);
    if (!shown) return nullptr;
    // A sub-agent's answer goes back into the turn that still runs; the main turn's answer is
    // carried out by a resume, which ends the wait.
    _answerInFlight = _answerInFlight || !shown->fromSubagent;
    _asks.remove(shown);
    publish({.clearPendingPermission = true});
    return shown;
}

PendingPermissionPtr DurevudChatSessionController::_takeShownChoice() {
    PendingPermissionPtr shown = _state.pendingPermission;
    if (!std::dynamic_pointer_cast<const PendingChoicePermission>(shown)) return nullptr;
    _answerInFlight = true;
    _asks.remove(shown);
    publish({.clearPendingPermission = true});
    return shown;
}

// ---------------------------------------------------------------------------------------------
// Confirm asks

QCoro::Task<void> DurevudChatSessionController::_recordRules(ConfirmPendingChoice choice,
                                                             std::shared_ptr<const PendingConfirmPermission> pending,
                                                             std::optional<QString> editedRuleContent) {
    if (choice == ConfirmPendingChoice::deny) co_return;
    const QString id = _conversationId;
    auto addSessionAllow = [&] {
        const PermissionRule rule = ruleFromPending(*pending);
        if (!rule.ruleContent) return;  // a bare tool name is never remembered by allowing once
        std::shared_ptr<SessionScope> scope = _ref->services().sessionScope ? _ref->services().sessionScope(id) : nullptr;
        if (scope && scope->sessionRules) scope->sessionRules->addAllow(rule);
    };
    if (choice == ConfirmPendingChoice::allowOnce) {
        addSessionAllow();
        co_return;
    }
    std::vector<PermissionUpdate> updates;
    if (const std::optional<QString> edited = askTrimmedText(editedRuleContent)) {
        updates.push_back(AddRulesUpdate{UserSource{}, QStringLiteral("allow"), {PermissionRule{pending->toolName, *edited}}});
    } else if (pending->suggestedUpdates.is_array() && !pending->suggestedUpdates.empty()) {
        for (const Json &json : pending->suggestedUpdates)
            if (std::optional<PermissionUpdate> update = updateFromJson(json)) updates.push_back(*update);
    } else {
        addSessionAllow();
        co_return;
    }
    const auto &apply = _ref->services().applyPermissionUpdate;
    if (!apply) throw StateError(QStringLiteral("Permission rules cannot be stored: no settings are loaded."));
    for (PermissionUpdate &update : updates) {
        auto applying = apply(std::move(update), id);
        co_await std::move(applying);
    }
}

QCoro::Task<void> DurevudChatSessionController::resolvePending(ConfirmPendingChoice choice,
                                                               std::optional<QString> acceptFeedback,
                                                               std::optional<QString> editedPlan,
                                                               std::optional<QString> editedRuleContent) {
    if (_disposed) co_return;
    std::shared_ptr<const PendingConfirmPermission> pending = _takeShownConfirm();
    if (!pending) co_return;
    QPointer<DurevudChatSessionController> self(this);
    std::function<void(bool)> subagent = _asks.takeSubagent();

    // A rule that cannot be stored does not cost the user the answer: the turn still goes on
    // and the failure is shown.
    std::optional<ChatError> ruleFailure;
    try {
        auto recording = _recordRules(choice, pending, editedRuleContent);
        co_await std::move(recording);
    } catch (const std::exception &e) {
        ruleFailure = ChatError{QStringLiteral("保存权限规则失败：") + QString::fromUtf8(e.what()), QStringLiteral("Error")};
        logLine(QStringLiteral("[chat] applying a permission rule failed: ") + QString::fromUtf8(e.what()));
    }
    if (!self || _disposed) co_return;

    if (subagent) {
        if (ruleFailure) publish({.error = *ruleFailure});
        subagent(choice != ConfirmPendingChoice::deny);
        co_return;
    }
    auto resume = _resumeConfirmPending(choice, pending, acceptFeedback, editedPlan, std::nullopt);
    co_await std::move(resume);
    if (self && !_disposed && ruleFailure) publish({.error = *ruleFailure});
}

QCoro::Task<void> DurevudChatSessionController::confirmPending() {
    if (_disposed) co_return;
    std::shared_ptr<const PendingConfirmPermission> pending = _takeShownConfirm();
    if (!pending) co_return;
    if (_asks.answerSubagent(true)) co_return;
    auto resume = _resumeConfirmPending(ConfirmPendingChoice::allowOnce, pending, std::nullopt, std::nullopt, std::nullopt);
    co_await std::move(resume);
}

QCoro::Task<void> DurevudChatSessionController::cancelPending() {
    if (_disposed) co_return;
    std::shared_ptr<const PendingConfirmPermission> pending = _takeShownConfirm();
    if (!pending) co_return;
    if (_asks.answerSubagent(false)) co_return;
    auto resume = _resumeConfirmPending(ConfirmPendingChoice::deny, pending, std::nullopt, std::nullopt, std::nullopt);
    co_await std::move(resume);
}

QCoro::Task<void> DurevudChatSessionController::rejectPendingWithReason(QString reason) {
    if (_disposed) co_return;
    std::shared_ptr<const PendingConfirmPermission> pending = _takeShownConfirm();
    if (!pending) co_return;
    if (_asks.answerSubagent(false)) co_return;  // a sub-agent hears only the refusal
    auto resume = _resumeConfirmPending(ConfirmPendingChoice::deny, pending, std::nullopt, std::nullopt, reason);
    co_await std::move(resume);
}

QCoro::Task<void> DurevudChatSessionController::resolvePlanApproval(PlanExitApproval approval,
                                                                    std::optional<QString> acceptFeedback,
                                                                    std::optional<QString> editedPlan) {
    if (_disposed) co_return;
    std::shared_ptr<const PendingConfirmPermission> pending = _takeShownConfirm();
    if (!pending) co_return;
    ResumeStep step;
    step.kind = ResumeStep::Kind::run;
    step.pending = pending;
    step.hostInput["confirmed"] = true;
    if (approval.mode == PermissionMode::acceptEdits) step.hostInput["mode_choice"] = "acceptEdits";
    if (approval.mode == PermissionMode::bypassPermissions) step.hostInput["mode_choice"] = "bypassPermissions";
    if (editedPlan) step.hostInput["edited_plan"] = toStd(*editedPlan);
    if (const std::optional<QString> feedback = askTrimmedText(acceptFeedback)) step.hostInput["accept_feedback"] = toStd(*feedback);
    auto resume = _resumeAfterPending(true, std::move(step));
    co_await std::move(resume);
}

// ---------------------------------------------------------------------------------------------
// Question choices

QCoro::Task<void> DurevudChatSessionController::submitChoice(Json answers, std::optional<Json> annotations) {
    if (_disposed) co_return;
    PendingPermissionPtr pending = _takeShownChoice();
    if (!pending) co_return;
    auto resume = _resumeChoicePending(std::move(annotations), std::move(answers), false, pending);
    co_await std::move(resume);
}

QCoro::Task<void> DurevudChatSessionController::dismissChoice() {
    if (_disposed) co_return;
    PendingPermissionPtr pending = _takeShownChoice();
    if (!pending) co_return;
    auto resume = _resumeChoicePending(std::nullopt, Json::object(), true, pending);
    co_await std::move(resume);
}

// ---------------------------------------------------------------------------------------------
// A sub-agent's ask

namespace {
QCoro::Task<bool> askThroughController(QPointer<DurevudChatSessionController> controller, QString toolName,
                                       QString arguments, PermissionAskConfirm ask,
                                       std::optional<PermissionExplanation> explanation, std::optional<QString> path) {
    if (!controller) co_return false;
    auto asking = controller->handleSubagentAsk(std::move(toolName), std::move(arguments), PermissionAsk(std::move(ask)),
                                                std::move(explanation), std::move(path));
    co_return co_await std::move(asking);
}
}  // namespace

SubagentAskHandler chatSubagentAskHandler(DurevudChatSessionController *controller) {
    QPointer<DurevudChatSessionController> guard(controller);
    return [guard](QString toolName, QString arguments, PermissionAskConfirm ask,
                   std::optional<PermissionExplanation> explanation, std::optional<QString> path) {
        return askThroughController(guard, std::move(toolName), std::move(arguments), std::move(ask),
                                    std::move(explanation), std::move(path));
    };
}

QCoro::Task<bool> DurevudChatSessionController::handleSubagentAsk(QString toolName, QString arguments, PermissionAsk ask,
                                                                  std::optional<PermissionExplanation> explanation,
                                                                  std::optional<QString> ruleContent) {
    const auto *confirm = std::get_if<PermissionAskConfirm>(&ask);
    if (!confirm || _disposed) co_return false;
    auto p = pendingConfirmCard(*confirm,
                                QStringLiteral("subagent-") +
                                    QString::number(std::chrono::duration_cast<std::chrono::microseconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count()),
                                toolName, arguments, ruleContent, explanation);
    p->fromSubagent = true;

    auto waiter = std::make_shared<SubagentAskWaiter>();
    auto result = std::make_shared<std::optional<bool>>();
    // An earlier sub-agent ask still waiting is refused and replaced.
    _asks.awaitSubagent([waiter, result](bool allowed) {
        *result = allowed;
        Q_EMIT waiter->answered(allowed);
    });
    publish({.pendingPermission = p});
    if (!*result) {
        auto answered = qCoro(waiter.get(), &SubagentAskWaiter::answered);
        co_await std::move(answered);
    }
    co_return result->value_or(false);
}

}  // namespace tl

#pragma GCC diagnostic pop
