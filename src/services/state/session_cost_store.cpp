/*
 * Keeps one cost file per session on disk and turns it back into an accumulator. Reading and
 * saving both get their path from the same id check, so a refused id yields no accumulator on read
 * and a StateError on save. Reading also tries a second, older location, while saving writes only
 * the current one; once a save has succeeded, the current file is found first and the older copy
 * is no longer consulted.
 */
#include "services/state/session_cost_store.h"

#include "services/state/session_cost_accumulator.h"
#include "services/sync/session_store/session_paths.h"
#include "utils/file_tools_sandbox.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"

namespace tl {

namespace {
const QString kCostProject = QStringLiteral("default-sandbox");
}

std::optional<QString> sessionCostFilePath(const QString &sessionId, const QString &userId) {
    if (sessionId.isEmpty() || userId.isEmpty()) return std::nullopt;
    // Ids arrive from synced data; one must never point outside the stats folder.
    for (const QString &id : {sessionId, userId}) {
        // Only a whole id of "." or ".." is refused, so "a..b" passes while "a/b" does not. The
        // user id is checked as strictly as the session id, since both go into the path.
        if (id.contains(u'/') || id.contains(u'\\') || id.contains(QChar(0)) || id == u"." || id == u"..")
            return std::nullopt;
    }
    return SessionPaths::statsFile(userId, kCostProject, sessionId);
}

namespace {
/// Where earlier builds kept the file: the project folder itself.
std::optional<QString> olderCostFilePath(const QString &sessionId, const QString &userId) {
    // The ids are not checked here: call this only after sessionCostFilePath has accepted them.
    auto dir = FileToolsSandbox::projectDirPathSync(userId, kCostProject);
    if (!dir) return std::nullopt;
    return FsPaths::join(*dir, sessionId + QStringLiteral(".stats.json"));
}
}  // namespace

QCoro::Task<std::shared_ptr<SessionCostAccumulator>> readSessionCost(QString sessionId, QString userId) {
    const auto path = sessionCostFilePath(sessionId, userId);
    if (!path) co_return std::shared_ptr<SessionCostAccumulator>();
    auto bytes = readFileBytes(*path);
    // The older place is tried only when the current file cannot be read. A current file that
    // reads but does not decode gives none, without falling back.
    if (!bytes) {
        if (const auto older = olderCostFilePath(sessionId, userId)) bytes = readFileBytes(*older);
    }
    if (!bytes) co_return std::shared_ptr<SessionCostAccumulator>();
    auto decoded = SessionCostAccumulator::decode(QString::fromUtf8(*bytes));
    if (!decoded) co_return std::shared_ptr<SessionCostAccumulator>();
    co_return std::make_shared<SessionCostAccumulator>(std::move(*decoded));
}

QCoro::Task<void> saveSessionCost(const SessionCostAccumulator &cost, QString sessionId, QString userId) {
    const auto path = sessionCostFilePath(sessionId, userId);
    if (!path) throw StateError(QStringLiteral("No cost file for session ") + sessionId);
    // Nothing in this coroutine suspends, so the referenced accumulator is read in full before the
    // call returns to its caller.
    const QByteArray text = cost.encode().toUtf8();
    QString error;
    if (!writeFileAtomic(*path, text, &error)) throw StateError(QStringLiteral("Cannot write ") + *path + QStringLiteral(": ") + error);
    co_return;
}

}  // namespace tl
