#pragma once
// The two tools around plan mode: EnterPlanMode switches the conversation into plan mode and
// names its plan file; ExitPlanMode puts the plan to the user and, once the user approved it
// (the host re-runs the call with the approval), leaves plan mode and hands the plan back.
#include <QString>

#include <functional>
#include <optional>

#include "tool.h"
#include "types/permission_mode.h"

namespace tl {

struct PlanModeToolDeps {
    std::function<QString()> userId;  // throws without a signed-in user
    std::function<QString()> projectId;
    std::function<QString()> conversationId;
    std::function<void()> enterPlanMode;
    std::function<PermissionMode()> currentMode;
    std::function<void(std::optional<PermissionMode>)> exitPlanMode;
    /// The plan file (`<scratchpad>/plans/<conversation>.md`), computed on every use.
    QString planFilePath() const;
};

class EnterPlanModeTool : public DataOnlyAiTool {
public:
    explicit EnterPlanModeTool(PlanModeToolDeps deps) : _deps(std::move(deps)) {}
    QString name() const override { return QStringLiteral("EnterPlanMode"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override {
        return QStringLiteral("switch to plan mode to design an approach before coding");
    }
    bool isEnabled(const CapabilityContext &cap) const override;
    bool isActive(const SessionToolContext &context) const override { return !context.headless; }
    bool isReadOnlyTool() const override { return true; }
    bool isConcurrencySafe() const override { return false; }
    bool isDeferred() const override { return true; }
    QString formatToolResult(const Json &data) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseRejectedMessage(const Json &input, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    PlanModeToolDeps _deps;
};

class ExitPlanModeTool : public DataOnlyAiTool {
public:
    ExitPlanModeTool(PlanModeToolDeps deps, bool bypassOffered) : _deps(std::move(deps)), _bypassOffered(bypassOffered) {}
    QString name() const override { return QStringLiteral("ExitPlanMode"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override {
        return QStringLiteral("present plan for approval and start coding (plan mode only)");
    }
    bool isEnabled(const CapabilityContext &cap) const override;
    bool isActive(const SessionToolContext &context) const override { return !context.headless; }
    bool isReadOnlyTool() const override { return false; }
    bool isConcurrencySafe() const override { return false; }
    bool isDeferred() const override { return true; }
    bool requiresUserInteraction() const override { return true; }
    QCoro::Task<ToolValidation> validateInput(const Json &input) override;
    PermissionDecision checkPermissions(const Json &input) override;
    QString formatToolResult(const Json &data) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseRejectedMessage(const Json &input, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::optional<QString> readPlan() const;
    PlanModeToolDeps _deps;
    bool _bypassOffered = false;
};

}  // namespace tl
