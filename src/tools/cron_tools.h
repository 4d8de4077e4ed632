/*
 * Declares the tools through which the model creates, cancels and lists cron jobs. Each tool keeps
 * its own CronToolDeps and reaches the job store through it, so the tools share state only through
 * what those callables return. Creating and deleting pair a validateInput with the work in
 * executeData; listing takes no arguments and adds no check of its own. The Json that executeData
 * yields is the kind of data buildToolResultCard turns into a card.
 */
#pragma once
// The model's scheduled prompts: CronCreate, CronDelete and CronList over the user's CronStore.
#include <QString>

#include <functional>
#include <memory>

#include "tool.h"

namespace tl {

// Declared by name only, which is enough for the pointer types below; code that uses a store or a
// scheduler needs the full headers.
class CronStore;
class CronScheduler;

// The store and the scheduler come from callables, not stored pointers, so a tool can ask for the
// current one on each call. Calling an empty std::function throws std::bad_function_call.
struct CronToolDeps {
    std::function<std::shared_ptr<CronStore>()> store;
    std::function<CronScheduler *()> scheduler;  // may give null
    std::function<qint64()> clock;               // epoch milliseconds; default: now
    /// The conversation the tools belong to; its prompts fire there.
    QString conversationId;
};

class CronCreateTool : public DataOnlyAiTool {
public:
    explicit CronCreateTool(CronToolDeps deps);
    QString name() const override { return QStringLiteral("CronCreate"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json &) const override { return QStringLiteral("Cron create"); }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<QString> getActivityDescription(const Json &input) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    // Takes the input by reference, so the caller must keep it alive until the task has finished;
    // executeData owns its copy.
    QCoro::Task<ToolValidation> validateInput(const Json &input) override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    CronToolDeps _deps;
};

class CronDeleteTool : public DataOnlyAiTool {
public:
    explicit CronDeleteTool(CronToolDeps deps) : _deps(std::move(deps)) {}
    QString name() const override { return QStringLiteral("CronDelete"); }
    QString description() const override { return QStringLiteral("Cancel a scheduled cron job by id."); }
    Json parametersSchema() const override;
    QString userFacingName(const Json &) const override { return QStringLiteral("Cron delete"); }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    QCoro::Task<ToolValidation> validateInput(const Json &input) override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    CronToolDeps _deps;
};

class CronListTool : public DataOnlyAiTool {
public:
    explicit CronListTool(CronToolDeps deps) : _deps(std::move(deps)) {}
    QString name() const override { return QStringLiteral("CronList"); }
    QString description() const override { return QStringLiteral("List all cron jobs scheduled in this session."); }
    // The explicit empty object keeps "properties" an object in the schema; a default-constructed
    // Json would be null.
    Json parametersSchema() const override { return Json{{"type", "object"}, {"properties", Json::object()}}; }
    bool isReadOnlyTool() const override { return true; }
    QString userFacingName(const Json &) const override { return QStringLiteral("Cron list"); }
    ToolDisplayKind displayKind() const override { return ToolDisplayKind::list; }
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    CronToolDeps _deps;
};

}  // namespace tl
