#pragma once
// The files of one conversation's task list: one JSON file per task in the user's todos folder,
// each written under an exclusive lock file beside it ("<id>.json.lock") that exists only while
// a writer holds it.
#include <QString>

#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/todos/todo_entry.h"

namespace tl {

class FileTodoPersistence {
public:
    /// `todosRoot` is the user's todos folder (default: the sandbox's for the user).
    FileTodoPersistence(QString userId, QString taskListId, QString todosRoot = {});

    QString folderPath() const;
    QString taskFilePath(const QString &taskId) const;

    /// Every readable task file of the folder, in listing order. A file that does not read as a
    /// task is moved aside (renamed with ".corrupt") so that nothing overwrites it.
    QCoro::Task<std::vector<TodoEntry>> readAll();
    std::vector<TodoEntry> readAllSync();
    /// Writes the task's file under its lock; throws when the lock is held elsewhere or the
    /// write fails.
    QCoro::Task<void> writeTask(TodoEntry entry);
    /// Deletes the task file (a failure throws), then its lock file when no one holds it.
    QCoro::Task<void> deleteTaskFile(QString taskId);
    /// Deletes every ".json" and ".json.lock" file of the folder, ignoring failures; a lock
    /// file that another writer holds stays.
    QCoro::Task<void> deleteAll();

    /// Runs `action` holding an exclusive lock on `path` + ".lock", without waiting: a lock
    /// held elsewhere throws at once. The lock file is removed before the lock is released.
    static void withLock(const QString &path, const std::function<void()> &action);

private:
    QString _userId;
    QString _taskListId;
    QString _root;
};

}  // namespace tl
