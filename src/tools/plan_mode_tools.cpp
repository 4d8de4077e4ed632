#include "tools/plan_mode_tools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "utils/file_tools_sandbox.h"

namespace tl {
namespace {

bool planModeDesktop(const CapabilityContext &cap) {
    return cap.platform == CapabilityPlatform::linux || cap.platform == CapabilityPlatform::windows ||
           cap.platform == CapabilityPlatform::macOS;
}

Json emptyPlanSchema() { return Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}; }

ToolResultLine planCardLine(const QString &text, ToolResultLineKind kind, std::optional<QString> path = std::nullopt,
                            bool markdown = false) {
    ToolResultLine line;
    line.text = text;
    line.kind = kind;
    line.filePath = std::move(path);
    line.markdown = markdown;
    return line;
}

std::optional<QString> readPlanFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

}  // namespace

QString PlanModeToolDeps::planFilePath() const { return FileToolsSandbox::planFilePath(userId(), projectId(), conversationId()); }

// ---- EnterPlanMode ----

QString EnterPlanModeTool::description() const {
    return QStringLiteral(
        "Enter plan mode to explore the codebase and design an approach before making code changes. Use it proactively "
        "for non-trivial implementation tasks: new features, tasks with multiple valid approaches, architectural "
        "decisions, multi-file changes or unclear requirements. In plan mode you explore (read/search only), write your "
        "plan to the plan file, then call ExitPlanMode to present it for approval. Skip it for trivial fixes, single-line "
        "edits, or tasks with clear, specific instructions.");
}

Json EnterPlanModeTool::parametersSchema() const { return emptyPlanSchema(); }

bool EnterPlanModeTool::isEnabled(const CapabilityContext &cap) const { return planModeDesktop(cap); }

QCoro::Task<Json> EnterPlanModeTool::executeData(Json) {
    const QString path = _deps.planFilePath();
    FileToolsSandbox::ensureProjectScratchpad(_deps.userId(), _deps.projectId());
    if (_deps.enterPlanMode) _deps.enterPlanMode();
    co_return Json{{"message", "Entered plan mode. You should now focus on exploring the codebase and designing an implementation approach."},
                   {"plan_file_path", path}};
}

QString EnterPlanModeTool::formatToolResult(const Json &data) const {
    QString text = jsonString(data, "message", QStringLiteral("Entered plan mode.")) + QStringLiteral("\n");
    text += QStringLiteral(
        "\nIn plan mode, you should:\n"
        "1. Thoroughly explore the codebase to understand existing patterns\n"
        "2. Identify similar features and architectural approaches\n"
        "3. Consider multiple approaches and their trade-offs\n"
        "4. Use AskUserQuestion if you need to clarify the approach\n"
        "5. Design a concrete implementation strategy\n"
        "6. Write your plan to the plan file, then use ExitPlanMode to present your plan for approval\n");
    const QString path = jsonString(data, "plan_file_path");
    if (!path.isEmpty()) text += QStringLiteral("\nYour plan file is: ") + path + QStringLiteral("\n");
    text += QStringLiteral("\nRemember: DO NOT write or edit any files yet (except the plan file). This is a read-only "
                           "exploration and planning phase.\n");
    return text;
}

std::optional<ToolCardResult> EnterPlanModeTool::buildToolResultCard(const Json &, bool) const {
    ToolCardResult card;
    card.lines = std::vector<ToolResultLine>{planCardLine(QStringLiteral("● 已进入 plan 模式"), ToolResultLineKind::title),
                                             planCardLine(QStringLiteral("AI 正在探索代码并设计实现方案。"), ToolResultLineKind::body)};
    return card;
}

std::optional<ToolCardResult> EnterPlanModeTool::buildToolUseRejectedMessage(const Json &, bool) const {
    ToolCardResult card;
    card.lines = std::vector<ToolResultLine>{planCardLine(QStringLiteral("● 用户拒绝进入 plan 模式"), ToolResultLineKind::body)};
    card.isRejection = true;
    return card;
}

// ---- ExitPlanMode ----

QString ExitPlanModeTool::description() const {
    return QStringLiteral(
        "Exit plan mode and present your plan for user approval. Call this after you have written your plan to the plan "
        "file and are ready to start implementing. The user will review and approve (or edit) the plan; only after "
        "approval may you write code. Do NOT use this for research/exploration tasks — use it only when planning the "
        "implementation steps of a task that requires writing code.");
}

Json ExitPlanModeTool::parametersSchema() const { return emptyPlanSchema(); }

bool ExitPlanModeTool::isEnabled(const CapabilityContext &cap) const { return planModeDesktop(cap); }

std::optional<QString> ExitPlanModeTool::readPlan() const {
    try {
        return readPlanFile(_deps.planFilePath());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QCoro::Task<ToolValidation> ExitPlanModeTool::validateInput(const Json &) {
    if (!_deps.currentMode || _deps.currentMode() != PermissionMode::plan)
        co_return ToolValidation::invalid(
            QStringLiteral("You are not in plan mode. This tool is only for exiting plan mode after writing a plan. If your "
                           "plan was already approved, continue with implementation."),
            1);
    co_return ToolValidation::valid();
}

PermissionDecision ExitPlanModeTool::checkPermissions(const Json &input) {
    if (auto it = input.find("confirmed"); it != input.end() && it->is_boolean() && it->get<bool>()) return PermissionAllow{};
    PermissionAskConfirm ask;
    ask.title = QStringLiteral("退出 plan 模式并开始实现？");
    ask.message = readPlan().value_or(QString());
    ask.confirmLabel = QStringLiteral("开始实现");
    ask.cancelLabel = QStringLiteral("继续规划");
    ask.destructive = false;
    ask.extraApprovals << PlanExitApproval{QStringLiteral("以 Accept Edits 开始"), PermissionMode::acceptEdits};
    if (_bypassOffered) ask.extraApprovals << PlanExitApproval{QStringLiteral("以 Bypass 开始"), PermissionMode::bypassPermissions};
    try {
        ask.planFilePath = _deps.planFilePath();
    } catch (const std::exception &) {
    }
    return ask;
}

QCoro::Task<Json> ExitPlanModeTool::executeData(Json input) {
    QString path;
    try {
        path = _deps.planFilePath();
    } catch (const std::exception &) {
    }
    std::optional<QString> plan = path.isEmpty() ? std::nullopt : readPlanFile(path);
    const auto edited = jsonOptString(input, "edited_plan");
    if (edited) {
        if (!path.isEmpty()) {
            // A failed write keeps the edited text as the plan all the same.
            QDir().mkpath(QFileInfo(path).absolutePath());
            QSaveFile file(path);
            if (file.open(QIODevice::WriteOnly)) {
                file.write(edited->toUtf8());
                file.commit();
            }
        }
        plan = edited;
    }
    std::optional<PermissionMode> choice;
    const QString modeChoice = jsonString(input, "mode_choice");
    if (modeChoice == u"acceptEdits") choice = PermissionMode::acceptEdits;
    else if (modeChoice == u"bypassPermissions") choice = PermissionMode::bypassPermissions;
    if (_deps.exitPlanMode) _deps.exitPlanMode(choice);
    Json out = Json::object();
    out["plan"] = plan ? Json(toStd(*plan)) : Json(nullptr);
    out["plan_file_path"] = path;
    out["plan_was_edited"] = edited.has_value();
    if (auto feedback = jsonOptString(input, "accept_feedback")) out["accept_feedback"] = *feedback;
    co_return out;
}

QString ExitPlanModeTool::formatToolResult(const Json &data) const {
    const QString plan = jsonString(data, "plan");
    if (plan.trimmed().isEmpty()) return QStringLiteral("User has approved exiting plan mode. You can now proceed.");
    QString text = QStringLiteral("User has approved your plan. You can now start coding. Start with updating your todo list if applicable\n\n");
    const QString path = jsonString(data, "plan_file_path");
    if (!path.isEmpty())
        text += QStringLiteral("Your plan has been saved to: ") + path +
                QStringLiteral("\nYou can refer back to it if needed during implementation.\n\n");
    text += jsonBool(data, "plan_was_edited") ? QStringLiteral("## Approved Plan (edited by user):\n") : QStringLiteral("## Approved Plan:\n");
    text += plan;
    const QString feedback = jsonString(data, "accept_feedback");
    if (!feedback.trimmed().isEmpty()) text += QStringLiteral("\n\n") + feedback;
    return text;
}

std::optional<ToolCardResult> ExitPlanModeTool::buildToolResultCard(const Json &data, bool) const {
    ToolCardResult card;
    std::vector<ToolResultLine> lines;
    const QString plan = jsonString(data, "plan");
    if (plan.trimmed().isEmpty()) {
        lines.push_back(planCardLine(QStringLiteral("● 已退出 plan 模式"), ToolResultLineKind::title));
    } else {
        lines.push_back(planCardLine(QStringLiteral("● 用户批准了计划"), ToolResultLineKind::title));
        const QString path = jsonString(data, "plan_file_path");
        if (!path.isEmpty()) lines.push_back(planCardLine(QStringLiteral("计划已保存到："), ToolResultLineKind::body, path));
        lines.push_back(planCardLine(plan, ToolResultLineKind::body, std::nullopt, true));
    }
    card.lines = std::move(lines);
    return card;
}

std::optional<ToolCardResult> ExitPlanModeTool::buildToolUseRejectedMessage(const Json &, bool) const {
    ToolCardResult card;
    const QString plan = readPlan().value_or(QString());
    std::vector<ToolResultLine> lines{planCardLine(QStringLiteral("● 用户拒绝了计划"), ToolResultLineKind::title)};
    if (plan.trimmed().isEmpty()) lines.push_back(planCardLine(QStringLiteral("（无计划内容）"), ToolResultLineKind::body));
    else lines.push_back(planCardLine(plan, ToolResultLineKind::body, std::nullopt, true));
    card.lines = std::move(lines);
    card.isRejection = true;
    return card;
}

}  // namespace tl
