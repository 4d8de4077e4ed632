#pragma once
// Per-conversation history of the files that the agent's Write and Edit tools changed, so the
// user can rewind them to how they were when an earlier message was sent. Each user turn gets a
// snapshot naming a backup copy of every tracked file; backups live below the application's
// support folder, per session, named by a hash of the path and a version.
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tl {

inline constexpr int kFileHistoryMaxSnapshots = 100;

struct FileHistoryBackup {
    std::optional<QString> backupFileName;  // none: the file did not exist at that point
    int version = 1;
    bool operator==(const FileHistoryBackup &) const = default;
};

struct FileHistorySnapshot {
    QString messageId;  // the user message whose turn this snapshot precedes
    QHash<QString, FileHistoryBackup> trackedFileBackups;  // by file key
    bool operator==(const FileHistorySnapshot &) const = default;
};

/// Owned by the conversation's session scope, which creates it empty and names what it
/// belongs to (the history itself never looks up process-wide state).
struct FileHistoryState {
    QString sessionId;                   // names the folder of the backups; needed before the first one
    std::optional<QString> projectRoot;  // file keys are relative to it (to the current folder without one)
    /// The user message whose turn is running; tracking does nothing before there is one.
    std::function<std::optional<QString>()> currentTurnMessageId;
    std::vector<FileHistorySnapshot> snapshots;  // oldest first, at most kFileHistoryMaxSnapshots
    QStringList trackedFiles;                    // file keys in first-tracked order, no duplicates
    qint64 snapshotSequence = 0;
};

struct DiffStats {
    QStringList filesChanged;  // absolute paths
    qint64 insertions = 0;     // lines a rewind would bring back
    qint64 deletions = 0;      // lines a rewind would remove
    bool operator==(const DiffStats &) const = default;
    /// "<files> file(s), +<insertions> -<deletions>", as the rewind card shows it.
    QString summary() const;
};

/// Takes the snapshot for the turn of `messageId`: a new backup of every tracked file that
/// changed since the newest snapshot, the previous backup of every other one.
QCoro::Task<void> fileHistoryMakeSnapshot(FileHistoryState &state, QString messageId);
/// Called just before a tool changes an existing file: backs it up as version 1 the first time
/// the conversation touches it. Never fails; does nothing before the first message or snapshot.
QCoro::Task<void> fileHistoryTrackEdit(FileHistoryState &state, QString filePath);
/// Line statistics of rewinding to the snapshot of `messageId`; none for an unknown id.
std::optional<DiffStats> fileHistoryGetDiffStats(const FileHistoryState &state, const QString &messageId);
/// Restores every tracked file to its state in the snapshot of `messageId` and answers the
/// paths it changed. Throws StateError "The selected snapshot was not found".
QCoro::Task<QStringList> fileHistoryRewind(FileHistoryState &state, QString messageId);

/// The folder that holds the backups of every session ("<app support>/file-history").
QString fileHistoryStorageRoot();

}  // namespace tl
