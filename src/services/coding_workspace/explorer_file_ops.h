#pragma once
// The file-system operations behind the explorer (move, copy, delete, conflicts, the read-only
// test, outermost entries, copy names) and the one undo history of explorer operations.
// The operations are synchronous and throw ExplorerFsError; callers on the interface thread run
// them through the history's worker (`runOffThread`) so that a large copy never blocks it.
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/errors.h"

namespace tl {

/// A failed file-system operation; its message is what the user is shown.
class ExplorerFsError : public TlError {
public:
    using TlError::TlError;
};

class DestinationExistsException : public ExplorerFsError {
public:
    explicit DestinationExistsException(const QString &path)
        : ExplorerFsError(QStringLiteral("Destination already exists: ") + path), _path(path) {}
    const QString &path() const { return _path; }

private:
    QString _path;
};

enum class FsAction { copy, move, create, deleteEntry, rename };
/// "FsAction.copy", ..., "FsAction.delete".
QString fsActionText(FsAction action);

struct UndoStep {
    FsAction action = FsAction::copy;
    QString from;
    QString to;
    bool isDirectory = false;  // create only: a folder rather than a file
    bool operator==(const UndoStep &) const = default;
};

struct ExplorerUndo {
    QList<UndoStep> forward;   // replayed by redo
    QList<UndoStep> backward;  // replayed by undo
    bool operator==(const ExplorerUndo &) const = default;

    /// Replay the backward (undo) or forward (redo) steps; the failures as "name: error" texts.
    QStringList undo() const;
    QStringList redo() const;
};

namespace ExplorerOps {
ExplorerUndo move(const QString &from, const QString &to);
ExplorerUndo copy(const QString &from, const QString &to);
ExplorerUndo create(const QString &path, bool isDirectory);
ExplorerUndo rename(const QString &from, const QString &to);
}  // namespace ExplorerOps

/// Dot segments and doubled separators resolved; two paths are the same when these are equal.
QString normPath(const QString &path);
/// Whether `path` lies strictly inside `folder` (both normalised).
bool isPathWithin(const QString &path, const QString &folder);
QString baseName(const QString &path);
QString parentPath(const QString &path);
QString joinPath(const QString &folder, const QString &name);

/// Moves a file or folder into `destinationFolder` (under `newName`, default the base name).
/// With `overwrite` an entry of that name (letters in any case) is deleted first, unless it is
/// the source or holds it. Returns the destination path.
QString moveEntry(const QString &source, const QString &destinationFolder, const QString &newName = {},
                  bool overwrite = false);
/// Copies a file, or a folder with everything in it (links back up the tree are copied as links).
QString copyEntry(const QString &source, const QString &destinationFolder, const QString &newName = {},
                  bool overwrite = false);
/// Deletes a file, a link, or a folder with its contents; a missing path is left alone.
void deleteEntry(const QString &path);
/// The sources whose base name (ignoring case) is already taken in the destination folder.
QStringList collectConflicts(const QStringList &sources, const QString &destinationFolder);
/// No write bit at all (or no readable status).
bool isReadonly(const QString &path);
/// The paths without duplicates and without those inside another one, shortest first.
QStringList distinctParents(const QStringList &paths);
/// report.txt → report copy.txt → report copy 2.txt.
QString incrementName(const QString &name, bool isFolder);
/// `name` in `folder`, or its next copy names until one is free.
QString freeName(const QString &folder, const QString &name, bool isFolder);

/// A workspace's history of explorer operations (no size limit, not stored).
class ExplorerUndoManager : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void push(const ExplorerUndo &entry);
    /// Replays the newest entry; the entry changes stack even when some steps failed.
    QCoro::Task<QStringList> undo();
    QCoro::Task<QStringList> redo();
    bool canUndo() const { return !_undoStack.isEmpty(); }
    bool canRedo() const { return !_redoStack.isEmpty(); }
    const std::optional<ExplorerUndo> &lastReplayed() const { return _lastReplayed; }
    bool lastReplayedWasRedo() const { return _lastReplayedWasRedo; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<QStringList> replay(bool redo);

    QList<ExplorerUndo> _undoStack;
    QList<ExplorerUndo> _redoStack;
    std::optional<ExplorerUndo> _lastReplayed;
    bool _lastReplayedWasRedo = false;
};

/// Runs file-system work on a worker thread and hands back its result, or rethrows its
/// ExplorerFsError on the calling thread.
QCoro::Task<QString> runOffThread(std::function<QString()> work);
QCoro::Task<QStringList> runListOffThread(std::function<QStringList()> work);

}  // namespace tl
