/*
 * Keeps copies of edited files per message, so that files can be compared with or put back to an
 * earlier point. fileHistoryTrackEdit saves a file into the newest snapshot, and
 * fileHistoryMakeSnapshot opens the next one, carrying over or renewing the entry of each tracked
 * file. fileHistoryGetDiffStats and fileHistoryRewind then pick the backup that stands for each
 * file in a chosen snapshot. They share the FileHistoryState, where files go by short keys, while
 * the contents lie on disk under the session's folder. An entry without a backup name means that
 * the file did not exist.
 */
#include "utils/file_history.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "utils/errors.h"
#include "utils/fs_paths.h"
#include "utils/log.h"

namespace tl {
namespace fs = std::filesystem;

namespace {

// Going through UTF-16 keeps non-ASCII names independent of the platform's narrow encoding.
fs::path toFs(const QString &path) { return fs::path(path.toStdU16String()); }

bool isMissingError(const std::error_code &ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// The folder that relative file keys are relative to.
QString workingFolder(const FileHistoryState &state) {
    if (const auto &root = state.projectRoot; root && !root->isEmpty()) return FsPaths::normalize(*root);
    return FsPaths::normalize(QDir::currentPath());
}

// Gives the key a file is tracked under: a path inside the working folder becomes relative, while
// one outside it, or the folder itself, stays as given. _maybeExpandFilePath reverses this against
// the folder in force at that moment, so a changed project root makes the same key point to
// another file.
QString _maybeShortenFilePath(const FileHistoryState &state, const QString &path) {
    if (!FsPaths::isAbsolute(path)) return path;
    const QString folder = workingFolder(state);
    const QString normalized = FsPaths::normalize(path);
    if (!FsPaths::isWithin(folder, normalized)) return path;
    const QString rel = FsPaths::relative(folder, normalized);
    return rel.isEmpty() ? path : rel;
}

QString _maybeExpandFilePath(const FileHistoryState &state, const QString &key) {
    return FsPaths::isAbsolute(key) ? key : FsPaths::join(workingFolder(state), key);
}

// The name is the first 16 of the 64 hex digits of the path's SHA-256, then the version, as in 16
// digits followed by "@v2". Versions of one path therefore lie side by side without overwriting
// each other.
QString backupFileNameFor(const QString &path, int version) {
    const QByteArray digest = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(digest.left(16)) + QStringLiteral("@v") + QString::number(version);
}

// Backups are kept apart by session, so without a session id there is no place for them and the
// call throws.
QString backupPathFor(const FileHistoryState &state, const QString &backupFileName) {
    if (state.sessionId.isEmpty()) throw StateError(QStringLiteral("Not initialized"));
    return FsPaths::join(FsPaths::join(fileHistoryStorageRoot(), state.sessionId), backupFileName);
}

// Copies `from` over `to`, creating the target's folder when it is missing.
void copyCreatingFolder(const QString &from, const QString &to) {
    std::error_code ec;
    fs::copy_file(toFs(from), toFs(to), fs::copy_options::overwrite_existing, ec);
    // A missing-path error can come from either side. Only when the source exists is the target's
    // folder the likely cause, and then one more copy is tried after creating it.
    if (ec && isMissingError(ec) && fs::exists(toFs(from))) {
        fs::create_directories(toFs(to).parent_path());
        ec.clear();
        fs::copy_file(toFs(from), toFs(to), fs::copy_options::overwrite_existing, ec);
    }
    if (ec) throw fs::filesystem_error("copy failed", toFs(from), toFs(to), ec);
}

// Gives `to` the permission bits of `from`; failures are of no consequence.
void copyMode(const QString &from, const QString &to) {
    // _checkOriginFileChanged compares permission bits, so a backup whose bits differ from the
    // file's would make an untouched file look changed.
    std::error_code ec;
    const fs::file_status status = fs::status(toFs(from), ec);
    if (ec) return;
    fs::permissions(toFs(to), status.permissions(), fs::perm_options::replace, ec);
}

struct FileStat {
    fs::perms mode;
    std::uintmax_t size;
    fs::file_time_type modified;
};

// Gives none both for a missing path and for one whose details can't be read. Anything but a
// regular file counts as size 0, since file_size is meant for regular files.
std::optional<FileStat> _statOrNull(const QString &path) {
    std::error_code ec;
    const fs::file_status status = fs::status(toFs(path), ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    const auto size = fs::is_regular_file(status) ? fs::file_size(toFs(path), ec) : 0;
    if (ec) return std::nullopt;
    const auto modified = fs::last_write_time(toFs(path), ec);
    if (ec) return std::nullopt;
    return FileStat{status.permissions(), size, modified};
}

std::optional<QString> readText(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return QString::fromUtf8(bytes);
}

FileHistoryBackup _createBackup(const FileHistoryState &state, const QString &path, int version) {
    const QString name = backupFileNameFor(path, version);
    // A missing file still gets an entry with its version but no name. fileHistoryRewind takes
    // that as an instruction to delete the file.
    if (!_statOrNull(path)) return {std::nullopt, version};
    const QString target = backupPathFor(state, name);
    copyCreatingFolder(path, target);
    copyMode(path, target);
    return {name, version};
}

// Goes from cheap checks to costly ones: existence, then mode and size, then times, and only then
// the contents.
bool _checkOriginFileChanged(const FileHistoryState &state, const QString &path, const QString &backupFileName) {
    const auto original = _statOrNull(path);
    const QString backupPath = backupPathFor(state, backupFileName);
    const auto backup = _statOrNull(backupPath);
    if (original.has_value() != backup.has_value()) return true;
    if (!original) return false;
    if (original->mode != backup->mode || original->size != backup->size) return true;
    // The backup was written after the file's last change, so the file is taken as unchanged
    // without reading it. Equal times prove nothing and go on to the comparison of contents.
    if (original->modified < backup->modified) return false;
    const auto current = readText(path);
    const auto saved = readText(backupPath);
    // If either side can't be read, the file counts as changed, so a new backup or a restore is
    // attempted rather than skipped.
    if (!current || !saved) return true;
    return *current != *saved;
}

void _restoreBackup(const FileHistoryState &state, const QString &path, const QString &backupFileName) {
    const QString backupPath = backupPathFor(state, backupFileName);
    // When the backup is gone from disk, the file is left as it is.
    if (!_statOrNull(backupPath)) return;
    copyCreatingFolder(backupPath, path);
    copyMode(backupPath, path);
}

// Searches from the newest, so a message id that occurs twice gives its latest snapshot. The
// pointer leads into state.snapshots and must not be kept across changes to that container.
const FileHistorySnapshot *findSnapshot(const FileHistoryState &state, const QString &messageId) {
    for (auto it = state.snapshots.rbegin(); it != state.snapshots.rend(); ++it)
        if (it->messageId == messageId) return &*it;
    return nullptr;
}

// The backup that stands for `key` in `snapshot`: its own entry, else the file's first version-1
// backup (its state before the first tracked edit), else none.
std::optional<FileHistoryBackup> backupStandingFor(const FileHistoryState &state, const FileHistorySnapshot &snapshot,
                                                   const QString &key) {
    const auto own = snapshot.trackedFileBackups.constFind(key);
    if (own != snapshot.trackedFileBackups.constEnd()) return *own;
    // Snapshots are trimmed from the oldest end, so while one from before the first tracked edit
    // remains, the later one that received the version-1 entry does too.
    for (const auto &earlier : state.snapshots) {
        const auto entry = earlier.trackedFileBackups.constFind(key);
        if (entry != earlier.trackedFileBackups.constEnd() && entry->version == 1) return *entry;
    }
    return std::nullopt;
}

// Length of the longest common subsequence of two line lists. Common leading and trailing
// lines always belong to one, so only the middle is compared, two table rows at a time.
qint64 lcsLength(const QStringList &a, const QStringList &b) {
    qsizetype start = 0;
    while (start < a.size() && start < b.size() && a[start] == b[start]) ++start;
    qsizetype endA = a.size(), endB = b.size();
    // Stopping at start keeps a line from being counted in both the prefix and the suffix: for [A]
    // and [A, A] the prefix takes the one shared line and the suffix nothing.
    while (endA > start && endB > start && a[endA - 1] == b[endB - 1]) {
        --endA;
        --endB;
    }
    // For [A, B, C, D] and [A, X, C, D], start is 1 and endA is 2, so common is 1 + (4 - 2) = 3.
    // The table then compares only B with X and adds 0.
    const qint64 common = start + (a.size() - endA);
    const qsizetype n = endA - start, m = endB - start;
    if (n == 0 || m == 0) return common;
    // Column 0 stays 0 in both rows and stands for an empty prefix of b, which lets the loop read
    // j - 1 without a special case.
    std::vector<qint32> previous(static_cast<size_t>(m + 1), 0), current(static_cast<size_t>(m + 1), 0);
    for (qsizetype i = 1; i <= n; ++i) {
        for (qsizetype j = 1; j <= m; ++j) {
            current[j] = a[start + i - 1] == b[start + j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
        }
        std::swap(previous, current);
    }
    // After the last swap the finished row is in previous, not in current.
    return common + previous[static_cast<size_t>(m)];
}

}  // namespace

// Two changed files with five insertions and one deletion read "2 file(s), +5 -1".
QString DiffStats::summary() const {
    return QString::number(filesChanged.size()) + QStringLiteral(" file(s), +") + QString::number(insertions) +
           QStringLiteral(" -") + QString::number(deletions);
}

// Computed on the first call and then kept. The location depends on the application's name, so
// that has to be set before anything asks for this folder.
QString fileHistoryStorageRoot() {
    static const QString root =
        FsPaths::join(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), QStringLiteral("file-history"));
    return root;
}

// Has to run before the edit is written, since the copy is meant to hold the state before it.
// Failures that are standard exceptions are logged and do not reach the caller.
QCoro::Task<void> fileHistoryTrackEdit(FileHistoryState &state, QString filePath) {
    try {
        if (!state.currentTurnMessageId || !state.currentTurnMessageId()) co_return;
        const QString key = _maybeShortenFilePath(state, filePath);
        // Only the first edit after a snapshot makes a copy; a later one would save content that
        // has already been edited.
        if (state.snapshots.empty() || state.snapshots.back().trackedFileBackups.contains(key)) co_return;
        const FileHistoryBackup backup = _createBackup(state, filePath, 1);
        // Snapshots may have been added meanwhile: store in whichever is newest now.
        auto &newest = state.snapshots.back();
        if (newest.trackedFileBackups.contains(key)) co_return;
        newest.trackedFileBackups.insert(key, backup);
        if (!state.trackedFiles.contains(key)) state.trackedFiles.append(key);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[file-history] tracking failed: ") + QString::fromUtf8(e.what()));
    }
}

// Adds a snapshot for a message with an entry for each tracked file. If a backup throws, the
// coroutine ends before the snapshot is added, and the state stays as it was.
QCoro::Task<void> fileHistoryMakeSnapshot(FileHistoryState &state, QString messageId) {
    QHash<QString, FileHistoryBackup> entries;
    // The very first snapshot starts without entries; fileHistoryTrackEdit fills it in as files
    // are edited.
    if (!state.snapshots.empty()) {
        const QStringList keys = state.trackedFiles;
        const FileHistorySnapshot previous = state.snapshots.back();
        for (const QString &key : keys) {
            const QString path = _maybeExpandFilePath(state, key);
            const auto before = previous.trackedFileBackups.constFind(key);
            const bool hasBefore = before != previous.trackedFileBackups.constEnd();
            // The version grows only when a new entry is made. A file saved as 1 and then changed
            // gets 2, stays at 2 while unchanged, gets a nameless 3 when deleted and 4 when it is
            // back.
            const int version = hasBefore ? before->version + 1 : 1;
            if (!_statOrNull(path)) {
                entries.insert(key, {std::nullopt, version});
            } else if (!hasBefore || !before->backupFileName || _checkOriginFileChanged(state, path, *before->backupFileName)) {
                entries.insert(key, _createBackup(state, path, version));
            } else {
                // An unchanged file reuses the earlier entry, so several snapshots can point to
                // one backup on disk.
                entries.insert(key, *before);
            }
        }
        // Keys tracked while the backups above were made take the newest snapshot's entry.
        const auto &newest = state.snapshots.back().trackedFileBackups;
        for (const QString &key : state.trackedFiles)
            if (!entries.contains(key) && newest.contains(key)) entries.insert(key, newest.value(key));
    }
    state.snapshots.push_back({std::move(messageId), std::move(entries)});
    if (state.snapshots.size() > static_cast<size_t>(kFileHistoryMaxSnapshots))
        state.snapshots.erase(state.snapshots.begin(),
                              state.snapshots.begin() + (state.snapshots.size() - kFileHistoryMaxSnapshots));
    // Counts each snapshot made, so it keeps rising after trimming holds the list at its maximum
    // size.
    ++state.snapshotSequence;
    co_return;
}

// Measures what a rewind to the message would do, without touching a file. An unknown message
// gives none.
std::optional<DiffStats> fileHistoryGetDiffStats(const FileHistoryState &state, const QString &messageId) {
    const FileHistorySnapshot *snapshot = findSnapshot(state, messageId);
    if (!snapshot) return std::nullopt;
    DiffStats stats;
    for (const QString &key : state.trackedFiles) {
        const QString path = _maybeExpandFilePath(state, key);
        const auto backup = backupStandingFor(state, *snapshot, key);
        const auto current = readText(path);
        const std::optional<QString> saved =
            backup && backup->backupFileName ? readText(backupPathFor(state, *backup->backupFileName)) : std::nullopt;
        if (!current && !saved) continue;
        const QStringList currentLines = current.value_or(QString()).split(u'\n');
        const QStringList savedLines = saved.value_or(QString()).split(u'\n');
        const qint64 common = lcsLength(currentLines, savedLines);
        // The direction is from the current text to the saved one. With a, x, c now and a, b, c
        // saved, common is 2, giving one insertion and one deletion.
        const qint64 insertions = savedLines.size() - common;
        const qint64 deletions = currentLines.size() - common;
        if (insertions != 0 || deletions != 0) {
            stats.filesChanged << path;
            stats.insertions += insertions;
            stats.deletions += deletions;
        } else if ((!backup || !backup->backupFileName) && _statOrNull(path)) {
            // An empty file that had no backup shows no line difference, yet a rewind would delete
            // it, so it is listed as well.
            stats.filesChanged << path;
        }
    }
    return stats;
}

// Puts the tracked files back to the state at a message and returns the paths it acted on. The
// snapshots themselves are not altered. An exception stops the loop midway, and files handled
// before it stay rewound.
QCoro::Task<QStringList> fileHistoryRewind(FileHistoryState &state, QString messageId) {
    const FileHistorySnapshot *found = findSnapshot(state, messageId);
    if (!found) throw StateError(QStringLiteral("The selected snapshot was not found"));
    const FileHistorySnapshot snapshot = *found;
    QStringList changed;
    for (const QString &key : state.trackedFiles) {
        const QString path = _maybeExpandFilePath(state, key);
        const auto backup = backupStandingFor(state, snapshot, key);
        if (backup && backup->backupFileName) {
            // Files that already match are skipped, so they are neither rewritten nor reported.
            if (_checkOriginFileChanged(state, path, *backup->backupFileName)) {
                _restoreBackup(state, path, *backup->backupFileName);
                changed << path;
            }
            continue;
        }
        std::error_code ec;
        // No named backup stands for this file, so it did not exist at that point and is removed.
        // If it is already absent, remove returns false without an error and the path is not
        // listed.
        const bool removed = fs::remove(toFs(path), ec);
        if (ec) {
            if (isMissingError(ec)) continue;
            throw fs::filesystem_error("delete failed", toFs(path), ec);
        }
        if (removed) changed << path;
    }
    co_return changed;
}

}  // namespace tl
