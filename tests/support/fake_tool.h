/*
 * Answers the AiTool interface from public fields that are read again at each call, so a test may
 * change them between calls. Plain values are returned as they stand, whatever the input. The
 * callbacks are optional: with none set the tool is active and enabled, accepts its input, is
 * allowed to run and yields an empty JSON object.
 */
#pragma once
// A tool whose name, schema, flags and behaviour a test sets field by field.
#include <functional>

#include "tool.h"

namespace tl::test {

class FakeTool : public AiTool {
public:
    explicit FakeTool(QString name) : toolName(std::move(name)) {}

    QString toolName;
    Json schema = Json{{"type", "object"}};
    bool safe = false;
    bool destructive = false;
    bool skipSchema = false;
    std::optional<QString> hint;
    // Empty until set; toolName does not stand in for it.
    QString facingName;
    std::optional<QString> rendering;
    // A coroutine lambda keeps its captures in this field, not in the task it returns, so
    // assigning a new callback while a call is still suspended destroys what that call uses.
    std::function<QCoro::Task<ToolOutcome>(Json input)> run;
    std::function<ToolValidation(const Json &input)> validate;
    std::function<PermissionDecision(const Json &input)> permissions;
    std::function<bool(const SessionToolContext &)> active;
    std::function<bool(const CapabilityContext &)> enabled;

    QString name() const override { return toolName; }
    QString description() const override { return QStringLiteral("A tool for tests"); }
    Json parametersSchema() const override { return schema; }
    std::optional<QString> searchHint() const override { return hint; }
    bool isConcurrencySafe() const override { return safe; }
    bool isDestructive() const override { return destructive; }
    bool skipsSchemaCheck() const override { return skipSchema; }
    bool isActive(const SessionToolContext &c) const override { return active ? active(c) : true; }
    bool isEnabled(const CapabilityContext &c) const override { return enabled ? enabled(c) : true; }
    QString userFacingName(const Json &) const override { return facingName; }
    std::optional<QString> renderToolUseMessage(const Json &, bool) const override { return rendering; }
    QCoro::Task<ToolValidation> validateInput(const Json &input) override {
        co_return validate ? validate(input) : ToolValidation::valid();
    }
    PermissionDecision checkPermissions(const Json &input) override {
        return permissions ? permissions(input) : PermissionDecision(PermissionAllow{});
    }
    QCoro::Task<ToolOutcome> execute(Json input) override {
        // The input is a by-value parameter that nothing reads afterwards, so it can be moved on.
        if (run) co_return co_await run(std::move(input));
        co_return ToolOutcome::fromData(Json::object());
    }
};

}  // namespace tl::test
