#pragma once
// The model's tools over the background tasks of its conversation: TaskOutput reads a task's
// output or result (optionally waiting for its end), TaskStop stops a running task, SendMessage
// queues a message for a running sub-agent or resumes a finished one.
#include <QString>

#include <functional>
#include <memory>

#include "tasks/task_registry.h"
#include "tool.h"

namespace tl {

class AgentNameRegistry;

using TaskRegistryGetter = std::function<TaskRegistryPtr()>;

class TaskOutputTool : public DataOnlyAiTool {
public:
    TaskOutputTool(TaskRegistryGetter tasks, std::function<QString()> userId);
    QString name() const override { return QStringLiteral("TaskOutput"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    QString userFacingName(const Json &) const override { return QStringLiteral("Task Output"); }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;

    /// The last 8192 bytes of a file; none when it is missing, empty or unreadable.
    static std::optional<QString> tailOf(const QString &path);

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    Json diskFallback(const QString &taskId) const;
    TaskRegistryGetter _tasks;
    std::function<QString()> _userId;
};

class TaskStopTool : public DataOnlyAiTool {
public:
    explicit TaskStopTool(TaskRegistryGetter tasks);
    QString name() const override { return QStringLiteral("TaskStop"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json &) const override { return QStringLiteral("Stop task"); }
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    TaskRegistryGetter _tasks;
};

class SendMessageTool : public DataOnlyAiTool {
public:
    SendMessageTool(TaskRegistryGetter tasks, std::shared_ptr<AgentNameRegistry> names);
    QString name() const override { return QStringLiteral("SendMessage"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json &) const override { return QStringLiteral("Send"); }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    TaskRegistryGetter _tasks;
    std::shared_ptr<AgentNameRegistry> _names;
};

}  // namespace tl
