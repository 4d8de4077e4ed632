/*
 * Carries out the explorer's file operations and keeps the history that undoes and redoes them.
 * Moving and copying share one path: work out the destination, clear it or refuse, then act; a
 * move that cannot be a rename becomes a copy followed by a delete. An operation is recorded as
 * two lists of steps, one for each direction, and replaying a list calls the same functions again.
 * Single operations throw on failure, while a replay collects the error texts and carries on. The
 * history runs its replays on a worker thread and changes its stacks only outside it.
 */
#include "services/coding_workspace/explorer_file_ops.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QtConcurrent>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <qcoro/qcorofuture.h>

namespace tl {

namespace {

// Must be called straight after the failed system call, because later library calls may overwrite
// errno.
QString errnoText() { return qt_error_string(errno); }

/// An entry is there when anything, even a broken link, has the name.
bool entryExists(const QString &path) {
    const QFileInfo info(path);
    // exists() follows links and is false for a broken one, hence the second test.
    return info.exists() || info.isSymLink();
}

QString destinationFor(const QString &source, const QString &folder, const QString &newName) {
    return joinPath(folder, newName.isEmpty() ? baseName(source) : newName);
}

/// Makes room for `destination`. An overwrite removes the entry of that name in any letter case
/// (conflicts are judged ignoring case), but never the source or a folder holding it: that
/// would delete what is being moved or copied.
void ensureClearDestination(const QString &source, const QString &destination, bool overwrite) {
    const QString folder = parentPath(destination);
    const QString name = baseName(destination).toLower();
    QStringList occupied;
    if (entryExists(destination)) occupied << destination;
    if (overwrite) {
        const QStringList entries =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        // The exact spelling was handled above, so only the other spellings are added here.
        // Overwriting "Notes.txt" in a folder that also holds "notes.TXT" clears both.
        for (const QString &entry : entries)
            if (entry.toLower() == name && entry != baseName(destination)) occupied << joinPath(folder, entry);
    }
    if (occupied.isEmpty()) return;
    if (!overwrite) throw DestinationExistsException(destination);
    const QString src = normPath(source);
    // Every occupied path is checked before the first one is deleted, so a refusal leaves the
    // folder as it was. Moving "/a/x/x" into "/a" is refused even with overwrite, because the
    // destination "/a/x" holds the source.
    for (const QString &path : std::as_const(occupied))
        if (normPath(path) == src || isPathWithin(src, path)) throw DestinationExistsException(destination);
    for (const QString &path : std::as_const(occupied)) deleteEntry(path);
}

void copyFile(const QString &source, const QString &target) {
    QFile file(source);
    // QFile::copy does not replace an existing file, so the destination has to be cleared
    // beforehand.
    if (!file.copy(target)) throw ExplorerFsError(file.errorString());
}

/// Copies the folder `source` to `target`. A folder link that leads back to the folder being
/// copied (`top`) or above it would repeat the copy without end, so it is copied as a link.
void copyDirectoryRecursive(const QString &source, const QString &target, const QString &top) {
    if (!QDir().mkpath(target)) throw ExplorerFsError(QStringLiteral("Cannot create folder: ") + target);
    QDir dir(source);
    if (!dir.exists()) throw ExplorerFsError(QStringLiteral("Cannot list folder: ") + source);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString to = joinPath(target, entry.fileName());
        // isDir() and isFile() follow links. A link to a folder elsewhere is therefore copied as a
        // real folder with its contents, and a link to a file as a file.
        if (entry.isDir()) {
            if (entry.isSymLink()) {
                const QString resolved = entry.canonicalFilePath();
                // Both sides are canonical paths, so they can be compared as text; copyEntry
                // passes `top` in that form. With `top` "/w/p", a link to "/w/p" or to "/w" is
                // caught here.
                if (resolved == top || isPathWithin(top, resolved)) {
                    std::error_code ec;
                    // The link's target is copied as it is written, so a relative one is resolved
                    // from the new folder afterwards.
                    const auto link = std::filesystem::read_symlink(entry.absoluteFilePath().toStdString(), ec);
                    if (!ec) std::filesystem::create_directory_symlink(link, to.toStdString(), ec);
                    if (ec) throw ExplorerFsError(QString::fromStdString(ec.message()));
                    continue;
                }
            }
            copyDirectoryRecursive(entry.absoluteFilePath(), to, top);
        } else if (entry.isFile()) {
            copyFile(entry.absoluteFilePath(), to);
        }
        // anything else (a broken link, a socket) is skipped
    }
}

QStringList replaySteps(const QList<UndoStep> &steps) {
    QStringList errors;
    for (const UndoStep &step : steps) {
        // Each step has its own try block, so a failed step does not keep the later ones from
        // running.
        try {
            switch (step.action) {
            // Replays never pass `overwrite`: if something has taken the destination in the
            // meantime, the step fails with an error text and the entry there stays.
            case FsAction::copy: copyEntry(step.from, parentPath(step.to), baseName(step.to)); break;
            case FsAction::move:
            case FsAction::rename: moveEntry(step.from, parentPath(step.to), baseName(step.to)); break;
            case FsAction::create:
                if (step.isDirectory) {
                    if (!QDir().mkpath(step.to)) throw ExplorerFsError(QStringLiteral("Cannot create folder"));
                } else if (!entryExists(step.to)) {
                    QDir().mkpath(parentPath(step.to));
                    QFile file(step.to);
                    // An existing file was left alone above. NewOnly makes the open fail if one
                    // appears after that check, so its contents are not truncated.
                    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) throw ExplorerFsError(file.errorString());
                }
                break;
            case FsAction::deleteEntry: deleteEntry(step.from); break;
            }
        } catch (const std::exception &e) {
            // Create and delete steps carry their path in `from` as well as in `to`, which is what
            // gives the message its name here.
            errors << baseName(step.from) + QStringLiteral(": ") + QString::fromUtf8(e.what());
        }
    }
    return errors;
}

/// A worker's result or its error text.
template <typename T>
struct Outcome {
    T value{};
    std::optional<QString> error;
};

// Runs `work` on the thread pool and resumes the caller with the result. Exceptions cross the
// threads as text and are thrown anew as ExplorerFsError, so callers cannot catch a narrower type
// such as DestinationExistsException from it. T needs a default value, which fills the result when
// there is an error.
template <typename T>
QCoro::Task<T> offThread(std::function<T()> work) {
    using Outcome = Outcome<T>;
    auto future = QtConcurrent::run([work = std::move(work)]() -> Outcome {
        try {
            return {work(), std::nullopt};
        } catch (const std::exception &e) {
            return {T{}, QString::fromUtf8(e.what())};
        }
    });
    // Awaited from a variable: GCC 12 mishandles temporaries in a co_await expression.
    const Outcome outcome = co_await future;
    if (outcome.error) throw ExplorerFsError(*outcome.error);
    co_return outcome.value;
}

}  // namespace

QString fsActionText(FsAction action) {
    switch (action) {
    case FsAction::copy: return QStringLiteral("FsAction.copy");
    case FsAction::move: return QStringLiteral("FsAction.move");
    case FsAction::create: return QStringLiteral("FsAction.create");
    case FsAction::deleteEntry: return QStringLiteral("FsAction.delete");
    case FsAction::rename: return QStringLiteral("FsAction.rename");
    }
    return {};
}

// Steps run from first to last, so where several depend on each other the backward list must
// already be in reverse order.
QStringList ExplorerUndo::undo() const { return replaySteps(backward); }
QStringList ExplorerUndo::redo() const { return replaySteps(forward); }

namespace ExplorerOps {
// These builders only describe an operation and touch no files. The first list is for redo, the
// second for undo.
ExplorerUndo move(const QString &from, const QString &to) {
    return {{{FsAction::move, from, to}}, {{FsAction::move, to, from}}};
}
ExplorerUndo copy(const QString &from, const QString &to) {
    // Undoing a copy deletes the copy and leaves the source alone.
    return {{{FsAction::copy, from, to}}, {{FsAction::deleteEntry, to, to}}};
}
ExplorerUndo create(const QString &path, bool isDirectory) {
    // Undo deletes whatever is at the path by then, including anything put into a created folder
    // since.
    return {{{FsAction::create, path, path, isDirectory}}, {{FsAction::deleteEntry, path, path}}};
}
ExplorerUndo rename(const QString &from, const QString &to) {
    return {{{FsAction::rename, from, to}}, {{FsAction::rename, to, from}}};
}
}  // namespace ExplorerOps

// Works on the text alone: links are not followed and a relative path stays relative.
QString normPath(const QString &path) { return QDir::cleanPath(QDir::fromNativeSeparators(path)); }

bool isPathWithin(const QString &path, const QString &folder) {
    const QString f = normPath(folder);
    // The added separator keeps "/a/bc" from counting as inside "/a/b", and makes a path not lie
    // within itself. The root already ends in one, and "//" would match nothing.
    return normPath(path).startsWith(f == QStringLiteral("/") ? f : f + QLatin1Char('/'));
}

QString baseName(const QString &path) {
    const QString p = normPath(path);
    // A trailing slash is gone by now, so "/a/b/" gives "b". Without any slash the index is -1 and
    // the whole name is returned; the root gives an empty name.
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

QString parentPath(const QString &path) {
    const QString p = normPath(path);
    const int slash = p.lastIndexOf(QLatin1Char('/'));
    // A bare name such as "a" lies in the current folder, and "/a" lies in the root.
    if (slash < 0) return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : p.left(slash);
}

QString joinPath(const QString &folder, const QString &name) {
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString moveEntry(const QString &source, const QString &destinationFolder, const QString &newName, bool overwrite) {
    const QString destination = destinationFor(source, destinationFolder, newName);
    // Has to come before the destination is cleared, since the source itself would count as
    // occupying it.
    if (normPath(destination) == normPath(source)) return destination;
    ensureClearDestination(source, destination, overwrite);
    // On POSIX systems rename silently replaces an existing file, so the refusal to overwrite
    // rests on the check above.
    if (std::rename(QFile::encodeName(source).constData(), QFile::encodeName(destination).constData()) == 0) return destination;
    if (errno != EXDEV) throw ExplorerFsError(errnoText());
    // Another file system: no rename crosses it, so the entry is copied and the source removed
    // once the copy is whole (a failed copy leaves the source as it was).
    try {
        // Split and joined again, this gives the same destination. It is already clear, so
        // `overwrite` is not passed on.
        copyEntry(source, parentPath(destination), baseName(destination));
    } catch (...) {
        const QFileInfo partial(destination);
        if (partial.exists() || partial.isSymLink()) deleteEntry(destination);
        throw;
    }
    // If this throws, the finished copy stays, along with whatever is left of the source.
    deleteEntry(source);
    return destination;
}

QString copyEntry(const QString &source, const QString &destinationFolder, const QString &newName, bool overwrite) {
    const QString destination = destinationFor(source, destinationFolder, newName);
    if (normPath(destination) == normPath(source)) return destination;
    const QFileInfo info(source);
    // This and the next check come before the destination is cleared, so a missing source or a
    // folder copied into itself costs no existing entry, even with `overwrite`. A broken link
    // counts as missing here.
    if (!info.exists()) throw ExplorerFsError(QStringLiteral("No such file or directory: ") + source);
    // A folder copied into itself would list its own copy while copying.
    if (info.isDir() && isPathWithin(destination, source))
        throw ExplorerFsError(QStringLiteral("Cannot copy a folder into itself: ") + destination);
    ensureClearDestination(source, destination, overwrite);
    if (info.isDir())
        copyDirectoryRecursive(source, destination, info.canonicalFilePath());
    else
        copyFile(source, destination);
    return destination;
}

void deleteEntry(const QString &path) {
    const QFileInfo info(path);
    // The link test comes first because isDir() is true for a link to a folder: the link is
    // removed and the folder it points to stays.
    if (info.isSymLink() || (info.exists() && !info.isDir())) {
        if (!QFile::remove(path)) throw ExplorerFsError(QStringLiteral("Cannot delete: ") + path);
    } else if (info.isDir()) {
        // removeRecursively removes links inside without following them.
        if (!QDir(path).removeRecursively()) throw ExplorerFsError(QStringLiteral("Cannot delete: ") + path);
    }
}

QStringList collectConflicts(const QStringList &sources, const QString &destinationFolder) {
    const QDir dir(destinationFolder);
    if (!dir.exists()) return {};
    QSet<QString> taken;
    // Names are lowered on both sides, so "Notes.txt" conflicts with "notes.TXT". A source that
    // already lies in this folder conflicts with itself, while two sources of the same name are
    // not compared with each other.
    for (const QString &entry : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        taken.insert(entry.toLower());
    QStringList out;
    for (const QString &source : sources)
        if (taken.contains(baseName(source).toLower())) out << source;
    return out;
}

bool isReadonly(const QString &path) {
    const QFileInfo info(path);
    if (!info.exists()) return true;
    // Looks at the permission bits of owner, group and others, and does not ask whether the
    // current user may write.
    return !(info.permissions() & (QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther));
}

QStringList distinctParents(const QStringList &paths) {
    QStringList sorted = paths;
    // A folder's path is shorter than those of its contents, so it is kept before they are tested.
    // "/a/b/c", "/a/b" and "/a/bd" are sorted to "/a/b", "/a/bd", "/a/b/c", and the last is
    // dropped as covered by the first.
    std::stable_sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) { return a.size() < b.size(); });
    QStringList kept;
    for (const QString &path : std::as_const(sorted)) {
        const QString p = normPath(path);
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](const QString &k) {
            const QString n = normPath(k);
            return n == p || isPathWithin(p, n) || isPathWithin(n, p);
        });
        if (!covered) kept << path;
    }
    return kept;
}

QString incrementName(const QString &name, bool isFolder) {
    QString stem = name, extension;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot does not start an extension, so ".env" becomes ".env copy". Folder names are
    // never split: "v1.2" becomes "v1.2 copy".
    if (!isFolder && dot > 0) {
        stem = name.left(dot);
        extension = name.mid(dot);
    }
    static const QRegularExpression pattern(QStringLiteral("^(.+ copy)( \\d+)?$"));
    const QRegularExpressionMatch match = pattern.match(stem);
    if (!match.hasMatch()) return stem + QStringLiteral(" copy") + extension;
    bool ok = false;
    int n = match.captured(2).trimmed().toInt(&ok);
    // A stem ending in " copy" has no number and counts as the first copy, so "report copy.txt"
    // goes on to "report copy 2.txt". A number too large for int also ends up here.
    if (!ok) n = 1;
    // "report copy 0.txt" is followed by "report copy.txt", which then goes on to 2.
    if (n == 0) return match.captured(1) + extension;
    return match.captured(1) + QLatin1Char(' ') + QString::number(n + 1) + extension;
}

QString freeName(const QString &folder, const QString &name, bool isFolder) {
    // With "report.txt" and "report copy.txt" taken, the result is "report copy 2.txt". The name
    // is only checked and not reserved, so the operation that uses it still has to handle a taken
    // destination.
    QString candidate = name;
    while (entryExists(joinPath(folder, candidate))) candidate = incrementName(candidate, isFolder);
    return candidate;
}

// Records an operation that has already been done; nothing runs here. Undone entries are dropped
// because their redo steps assume the files as they were before this operation.
void ExplorerUndoManager::push(const ExplorerUndo &entry) {
    _undoStack << entry;
    _redoStack.clear();
    _lastReplayed.reset();
    _lastReplayedWasRedo = false;
    Q_EMIT changed();
}

QCoro::Task<QStringList> ExplorerUndoManager::undo() { return replay(false); }
QCoro::Task<QStringList> ExplorerUndoManager::redo() { return replay(true); }

QCoro::Task<QStringList> ExplorerUndoManager::replay(bool redo) {
    QList<ExplorerUndo> &from = redo ? _redoStack : _undoStack;
    if (from.isEmpty()) co_return QStringList();
    // Taken off before the steps run, so that a second replay meanwhile works on the next entry.
    const ExplorerUndo entry = from.takeLast();
    // The history goes with its workspace, which a window may close while the steps run.
    const QPointer<ExplorerUndoManager> self(this);
    // The worker gets its own copy of the entry and does not touch this object, which may be
    // destroyed meanwhile.
    auto replaying = runListOffThread([entry, redo] { return redo ? entry.redo() : entry.undo(); });
    const QStringList errors = co_await std::move(replaying);
    // Members may be used only after this check. The errors are returned either way, since the
    // steps have run.
    if (!self) co_return errors;
    (redo ? _undoStack : _redoStack) << entry;
    _lastReplayed = entry;
    _lastReplayedWasRedo = redo;
    // Sent once both stacks and the last replayed entry are up to date, so a listener reads a
    // consistent state. Taking the entry off before the steps ran sent no signal.
    Q_EMIT changed();
    co_return errors;
}

QCoro::Task<QString> runOffThread(std::function<QString()> work) { return offThread<QString>(std::move(work)); }
// offThread is local to this source file, so these two functions are how other code reaches it,
// one for each result type.
QCoro::Task<QStringList> runListOffThread(std::function<QStringList()> work) {
    return offThread<QStringList>(std::move(work));
}

}  // namespace tl
