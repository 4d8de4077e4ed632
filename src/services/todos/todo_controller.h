#pragma once
// The task list of one conversation: an observable map from task id to entry, in insertion
// order, replaced whole on every change; with persistence, each task also has its file.
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/todos/file_todo_persistence.h"
#include "services/todos/todo_entry.h"
#include "types/attachment.h"

namespace tl {

/// Entries in insertion order; each entry is shared until a change replaces it.
using TodoMap = std::vector<TodoEntryPtr>;

struct TodoStatusChange {
    QString from;
    QString to;
    bool operator==(const TodoStatusChange &) const = default;
};

struct TodoUpdateResult {
    bool found = false;
    bool deleted = false;
    QStringList updatedFields;
    std::optional<TodoStatusChange> statusChange;
    std::optional<TodoEntry> entry;
    bool deleteFailed = false;
};

class TodoController : public QObject {
    Q_OBJECT
public:
    /// Without persistence the list lives in memory only; with it, the files are read at once.
    explicit TodoController(std::unique_ptr<FileTodoPersistence> persistence = nullptr, QObject *parent = nullptr);
    ~TodoController() override;

    bool hasPersistence() const { return _persistence != nullptr; }
    const TodoMap &state() const { return _state; }

    /// Merges the task files into the state; entries already in memory win.
    QCoro::Task<void> load();
    /// The same, at once (the files are small and local).
    void loadNow();
    /// Sorted by creation, oldest first; internal entries only when asked.
    std::vector<TodoEntry> list(bool includeInternal = false) const;
    std::optional<TodoEntry> get(const QString &id) const;
    /// A new pending task; its file is written after it is in the state (a failure throws).
    QCoro::Task<TodoEntry> create(QString subject, QString description, std::optional<QString> activeForm, Json metadata);
    /// Applies the task tool's argument map (see the update tool).
    QCoro::Task<TodoUpdateResult> update(QString taskId, Json fields);
    /// Removes the task and its id from every other task's dependencies.
    QCoro::Task<void> remove(QString taskId);
    /// The ids of `blockedBy` whose task is missing or not completed.
    QStringList unresolvedBlockedBy(const TodoEntry &entry) const;
    /// Empties the list and deletes its files.
    QCoro::Task<void> resetTaskList();

Q_SIGNALS:
    void changed();

private:
    void publish(TodoMap map);
    QCoro::Task<bool> removeWithCascade(QString taskId);
    QCoro::Task<void> persistDiff(TodoMap before, TodoMap after);

    std::unique_ptr<FileTodoPersistence> _persistence;
    TodoMap _state;
};

/// The task list of the conversation for the user, created on first use (loading starts at
/// once) and kept for the process; persistent only with a user and a conversation id.
/// `todosRoot` overrides the user's todos folder (tests).
std::shared_ptr<TodoController> todosFor(const QString &userId, const QString &conversationId, const QString &todosRoot = {});
/// Forgets every list of the user (sign-out); tests pass "" to forget all.
void forgetTodosOf(const QString &userId);

/// The tasks of the user's conversation as the task reminder lists them (internal ones left out).
std::vector<TaskReminderTask> taskReminderTasksOf(const QString &userId, const QString &conversationId);

}  // namespace tl
