#pragma once
// Shell snapshots (the user's functions, options, aliases and PATH captured once, sourced by
// every later command) and the per-session environment files that some hooks write.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

/// Runs the user's shell configuration once in `shellPath` and writes what it defined into a
/// new snapshot file. Gives the path of a non-empty snapshot, or none on any failure.
QCoro::Task<std::optional<QString>> createAndSaveSnapshot(QString shellPath);

/// The script that writes the snapshot (exposed for tests).
QString getSnapshotScript(const QString &snapshotPath, const QString &configFile, bool configExists);
/// ".zshrc", ".bashrc" or ".profile" in the home folder, chosen by the shell's path.
QString snapshotConfigFile(const QString &shellPath);

/// The environment file of hook `hookIndex` of the event (sessionstart, setup, cwdchanged,
/// filechanged) for the session; creates the session's folder, not the file. None without a
/// session.
QCoro::Task<std::optional<QString>> hookEnvFilePath(std::optional<QString> sessionId, QString eventKey, int hookIndex);
/// Empties the cwdchanged and filechanged hook files of the session. Never fails.
QCoro::Task<void> clearCwdEnvFiles(std::optional<QString> sessionId);
/// The session environment script of the bash command line; none in this design.
QCoro::Task<std::optional<QString>> getSessionEnvironmentScript();
void invalidateSessionEnvCache();
/// The session's environment folder, or none without a (valid) session id.
std::optional<QString> sessionEnvDirPath(const std::optional<QString> &sessionId);

}  // namespace tl
