/*
 * Declares four tools that hold callables instead of the objects themselves, so the controller and
 * the conversation id are looked up when a callable is invoked, not when the tool is built. The
 * creating and updating tools take the whole dependency bundle because they also need hooks, while
 * the two reading tools take just the controller getter. The work of each tool sits in
 * executeData, which yields Json, and formatToolResult turns such Json into text.
 */
#pragma once
// The model's task list of its conversation: TaskCreate, TaskGet, TaskList and TaskUpdate over
// the conversation's TodoController, with the TaskCreated and TaskCompleted hooks able to veto.
#include <QString>

#include <functional>
#include <memory>

#include "tool.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_registry.h"

namespace tl {

// A forward declaration is enough because shared_ptr accepts an incomplete type here; code that
// calls the controller's members needs its full definition.
class TodoController;

struct TodoToolDeps {
    // Returns shared ownership, so a coroutine that keeps the result in a local holds the
    // controller alive across its suspension points.
    std::function<std::shared_ptr<TodoController>()> todos;
    HookDispatcherPtr hookDispatcher;  // may be null: no hooks run
    // The session id is an argument, so one callable can serve different sessions and events.
    std::function<HookEventBundle(HookEvent, const QString &sessionId)> bundleFor;
    std::function<QString()> conversationId;
};

class TaskCreateTool : public DataOnlyAiTool {
public:
    explicit TaskCreateTool(TodoToolDeps deps) : _deps(std::move(deps)) {}
    QString name() const override { return QStringLiteral("TaskCreate"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    bool isConcurrencySafe() const override { return true; }
    // A coroutine keeps a reference parameter as a reference, so the caller must keep the input
    // alive until the returned task has finished.
    QCoro::Task<ToolValidation> validateInput(const Json &input) override;
    QString formatToolResult(const Json &data) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;

protected:
    // Takes the Json by value, unlike validateInput: the coroutine frame then owns its copy and
    // the caller's object may go away while the task is suspended.
    QCoro::Task<Json> executeData(Json input) override;

private:
    TodoToolDeps _deps;
};

// Does not override isConcurrencySafe, so the base class's answer applies, in contrast to the
// creating and updating tools.
class TaskGetTool : public DataOnlyAiTool {
public:
    explicit TaskGetTool(std::function<std::shared_ptr<TodoController>()> todos) : _todos(std::move(todos)) {}
    QString name() const override { return QStringLiteral("TaskGet"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    QString formatToolResult(const Json &data) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::function<std::shared_ptr<TodoController>()> _todos;
};

class TaskListTool : public DataOnlyAiTool {
public:
    explicit TaskListTool(std::function<std::shared_ptr<TodoController>()> todos) : _todos(std::move(todos)) {}
    QString name() const override { return QStringLiteral("TaskList"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    QString formatToolResult(const Json &data) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::function<std::shared_ptr<TodoController>()> _todos;
};

class TaskUpdateTool : public DataOnlyAiTool {
public:
    explicit TaskUpdateTool(TodoToolDeps deps) : _deps(std::move(deps)) {}
    QString name() const override { return QStringLiteral("TaskUpdate"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    bool isConcurrencySafe() const override { return true; }
    QCoro::Task<ToolValidation> validateInput(const Json &input) override;
    QString formatToolResult(const Json &data) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    TodoToolDeps _deps;
};

}  // namespace tl
