/*
 * Stores each task as a JSON file in its conversation's folder, with a short-lived lock file
 * guarding each write. A write makes sure the folder exists, takes the lock without waiting and
 * swaps the finished file into place, which is why reading takes no lock. Reading passes over
 * files it cannot open and renames those it cannot turn into a task. Deleting removes task files
 * and clears leftover lock files.
 */
#include "services/todos/file_todo_persistence.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tl {
namespace {

// The time in milliseconds goes after the extension, as in "a.json.corrupt-1700000000000", so the
// renamed file no longer ends in ".json" and neither readAllSync nor deleteAll picks it up again.
// QFile::rename refuses an existing target; the file then stays where it is and is only logged.
void moveTodoFileAside(const QString &path) {
    const QString aside = path + QStringLiteral(".corrupt-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (QFile::rename(path, aside)) logLine(QStringLiteral("[todos] unreadable task file moved aside: %1").arg(aside));
    else logLine(QStringLiteral("[todos] unreadable task file skipped: %1").arg(path));
}

#ifdef Q_OS_UNIX
// Holds an exclusive flock on a lock file. A lock file is unlinked by its holder while still
// locked, so a contender that opened the old file may win a lock on an unlinked inode: it then
// sees the path naming another file (or none) and opens it again.
class TodoFileLock {
public:
    explicit TodoFileLock(const QString &lockPath) : _path(QFile::encodeName(lockPath)) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            // O_CREAT makes the file but not its folder, which must already exist. O_CLOEXEC keeps
            // the descriptor out of programs started from here, since an inherited one would share
            // the lock and could outlive this process.
            const int fd = ::open(_path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) throw std::runtime_error("Cannot open lock file " + _path.toStdString());
            // An flock belongs to the open file, not the process, so a second lock on the same
            // path from this very process fails here too.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                throw std::runtime_error("Task file is locked by another writer: " + _path.toStdString());
            }
            struct stat held {}, named {};
            // Example: the holder has inode 10, we open it, the holder unlinks it and unlocks, and
            // we win the lock on 10. If the path now names inode 11 or nothing, another writer
            // could lock there at the same time, so our lock counts for nothing. The device is
            // compared as well because inode numbers are unique only within one.
            if (::fstat(fd, &held) == 0 && ::stat(_path.constData(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                _fd = fd;
                return;
            }
            ::flock(fd, LOCK_UN);
            ::close(fd);
        }
        throw std::runtime_error("Task file is locked by another writer: " + _path.toStdString());
    }
    // Unlinking has to come before unlocking: otherwise another writer could take the lock in
    // between and lose its file's name, letting a third create and lock a new one. A constructor
    // that throws never gets here, so a failed attempt cannot remove the holder's file.
    ~TodoFileLock() {
        ::unlink(_path.constData());  // still ours: we hold the lock on the file it names
        ::flock(_fd, LOCK_UN);
        ::close(_fd);
    }
    TodoFileLock(const TodoFileLock &) = delete;
    TodoFileLock &operator=(const TodoFileLock &) = delete;

private:
    QByteArray _path;
    int _fd = -1;
};

// Removes a lock file nobody holds; one that is held stays.
void removeFreeLockFile(const QString &lockPath) {
    const QByteArray path = QFile::encodeName(lockPath);
    // Without O_CREAT, a missing lock file ends the call here instead of being created just to be
    // deleted.
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(path.constData(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            ::unlink(path.constData());
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
}
#else
class TodoFileLock {
public:
    explicit TodoFileLock(const QString &lockPath) : _file(lockPath) {
        if (_file.exists()) throw std::runtime_error("Task file is locked by another writer: " + lockPath.toStdString());
        if (!_file.open(QIODevice::WriteOnly | QIODevice::Append))
            throw std::runtime_error("Cannot open lock file " + lockPath.toStdString());
    }
    ~TodoFileLock() {
        _file.close();
        _file.remove();
    }

private:
    QFile _file;
};
void removeFreeLockFile(const QString &lockPath) { QFile::remove(lockPath); }
#endif

}  // namespace

FileTodoPersistence::FileTodoPersistence(QString userId, QString taskListId, QString todosRoot)
    : _userId(std::move(userId)), _taskListId(std::move(taskListId)), _root(std::move(todosRoot)) {}

QString FileTodoPersistence::folderPath() const {
    const QString root = _root.isEmpty() ? FileToolsSandbox::todosPath(_userId) : _root;
    return QDir(root).filePath(sanitizeTaskPathComponent(_taskListId));
}

QString FileTodoPersistence::taskFilePath(const QString &taskId) const {
    return QDir(folderPath()).filePath(sanitizeTaskPathComponent(taskId) + QStringLiteral(".json"));
}

// The lock lives in this scope, so it is also released when the action throws.
void FileTodoPersistence::withLock(const QString &path, const std::function<void()> &action) {
    TodoFileLock lock(path + QStringLiteral(".lock"));
    action();
}

QCoro::Task<std::vector<TodoEntry>> FileTodoPersistence::readAll() { co_return readAllSync(); }

std::vector<TodoEntry> FileTodoPersistence::readAllSync() {
    std::vector<TodoEntry> out;
    QDir dir(folderPath());
    if (!dir.exists()) return out;
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QFileInfo &info : files) {
        // Leaves out lock files and files moved aside, whose names end differently.
        if (!info.fileName().endsWith(QStringLiteral(".json"))) continue;
        QFile file(info.filePath());
        // A file that cannot be opened stays in place, as nothing is known about its content.
        if (!file.open(QIODevice::ReadOnly)) continue;
        const auto json = parseJson(file.readAll());
        // Closed before a possible rename, which Windows can refuse while the file is open.
        file.close();
        std::optional<TodoEntry> entry;
        if (json && json->is_object()) entry = TodoEntry::fromJson(*json);
        if (!entry) {
            moveTodoFileAside(info.filePath());
            continue;
        }
        out.push_back(std::move(*entry));
    }
    return out;
}

QCoro::Task<void> FileTodoPersistence::writeTask(TodoEntry entry) {
    FileToolsSandbox::ensureDirSync(folderPath());
    const QString path = taskFilePath(entry.id);
    const QByteArray bytes = QByteArray::fromStdString(entry.toJson().dump(2));
    // The lock sits on a separate file because commit() replaces the task file, and a lock on the
    // old one would not cover its successor.
    withLock(path, [&] {
        QSaveFile file(path);
        // A short write counts as a failure. Without a commit, QSaveFile drops its temporary file
        // and the previous task file stays intact.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            throw std::runtime_error("Cannot write task file " + path.toStdString() + ": " + file.errorString().toStdString());
    });
    co_return;
}

QCoro::Task<void> FileTodoPersistence::deleteTaskFile(QString taskId) {
    const QString path = taskFilePath(taskId);
    if (QFile::exists(path) && !QFile::remove(path)) throw std::runtime_error("Cannot delete task file " + path.toStdString());
    removeFreeLockFile(path + QStringLiteral(".lock"));
    co_return;
}

QCoro::Task<void> FileTodoPersistence::deleteAll() {
    QDir dir(folderPath());
    if (!dir.exists()) co_return;
    // The listing is complete before the loop starts, so deleting files does not disturb it.
    for (const QFileInfo &info : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString name = info.fileName();
        if (name.endsWith(QStringLiteral(".json"))) QFile::remove(info.filePath());
        else if (name.endsWith(QStringLiteral(".json.lock"))) removeFreeLockFile(info.filePath());
    }
    co_return;
}

}  // namespace tl
