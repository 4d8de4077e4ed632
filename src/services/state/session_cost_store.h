#pragma once
// Where a session's cost file lives: "<sessionId>.stats.json" in the sessions folder of the
// user's "default-sandbox" project, whatever the session's own project.
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

class SessionCostAccumulator;

/// The cost file's path; none when either id is empty or the session id could leave the
/// folder (a path separator, "." or "..").
std::optional<QString> sessionCostFilePath(const QString &sessionId, const QString &userId);

/// The stored accumulator, or none when the file is missing or does not decode.
QCoro::Task<std::shared_ptr<SessionCostAccumulator>> readSessionCost(QString sessionId, QString userId);

/// Writes the accumulator's encoded text (atomically; the folder is made when missing).
/// Throws StateError when the ids give no file or the file cannot be written.
QCoro::Task<void> saveSessionCost(const SessionCostAccumulator &cost, QString sessionId, QString userId);

}  // namespace tl
