/*
 * Turns user, project and session ids into paths below one user's folder. Ids must pass a
 * plain-name check before they become path parts, and underUser then rejects a joined path that
 * has left the user's root. Most builders create the folder they point into, so merely asking for
 * a path can change the disk; the files themselves are left to the caller.
 */
#include "services/sync/session_store/session_paths.h"

#include <QDir>

#include "utils/file_tools_sandbox.h"
#include "utils/errors.h"
#include "utils/fs_paths.h"

namespace tl {

namespace {

// Emptiness is tested first only to give it a message of its own, since isPlainName refuses an
// empty text too. "a/b" as projectId gives "projectId is not a plain name".
void requireName(const QString &value, const char *what) {
    if (value.isEmpty()) throw ArgumentError(QString::fromLatin1(what) + QStringLiteral(" is required"));
    if (!SessionPaths::isPlainName(value)) throw ArgumentError(QString::fromLatin1(what) + QStringLiteral(" is not a plain name"));
}

QString userRoot(const QString &userId) {
    requireName(userId, "userId");
    return FileToolsSandbox::userRootPath(userId);
}

/// Joins the parts below the user's folder and checks that the result stays inside it.
QString underUser(const QString &userId, std::initializer_list<QString> parts) {
    const QString root = QDir::cleanPath(userRoot(userId));
    QString path = root;
    for (const QString &part : parts) path = FsPaths::join(path, part);
    path = QDir::cleanPath(path);
    // The slash after the root matters: "/d/user_12" starts with "/d/user_1" but not with
    // "/d/user_1/". It also refuses the root itself. Both sides went through cleanPath, so they
    // compare in the same form.
    if (!path.startsWith(root + QLatin1Char('/')))
        throw ArgumentError(QStringLiteral("Session path leaves the user's folder: ") + path);
    return path;
}

QString makeDir(const QString &path) {
    // mkpath creates missing parents and also succeeds when the folder is already there, so
    // callers can repeat this on each request.
    if (!QDir().mkpath(path)) throw StateError(QStringLiteral("Cannot create folder ") + path);
    return path;
}

}  // namespace

bool SessionPaths::isPlainName(const QString &name) {
    // Only the exact names "." and ".." are refused; "a..b" passes. The backslash is refused on
    // every platform, although it separates folders only on Windows.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(u'/') &&
           !name.contains(u'\\') && !name.contains(QChar(0));
}

const QRegularExpression &SessionPaths::sessionIdPattern() {
    // Compiled on the first call and shared afterwards. A match has 32 hex digits and 4 hyphens.
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

bool SessionPaths::isValidSessionId(const QString &id) { return sessionIdPattern().match(id).hasMatch(); }

bool SessionPaths::isValidProjectId(const QString &id) {
    if (id.isEmpty()) return false;
    // Compares plain ASCII ranges, so accented letters fail as well: "proj-1" passes, "Proj_1"
    // stops at the "P". This is stricter than the isPlainName check the path builders use.
    for (const QChar c : id)
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-')) return false;
    return true;
}

QString SessionPaths::projectsRoot(const QString &userId) { return underUser(userId, {QStringLiteral("projects")}); }

QString SessionPaths::ensureProjectDir(const QString &userId, const QString &projectId) {
    requireName(userId, "userId");
    // underUser would not catch a bad project id by itself: ".." would clean to "sessions"
    // directly under the user's root, which is still inside it.
    requireName(projectId, "projectId");
    return makeDir(underUser(userId, {QStringLiteral("projects"), projectId, QStringLiteral("sessions")}));
}

QString SessionPaths::sessionFile(const QString &userId, const QString &projectId, const QString &sessionId) {
    const QString dir = ensureProjectDir(userId, projectId);
    // The file name is joined after underUser has run, so this check alone keeps the file inside
    // the sessions folder.
    requireName(sessionId, "sessionId");
    return FsPaths::join(dir, sessionId + QStringLiteral(".jsonl"));
}

QString SessionPaths::_ensureMetaDir(const QString &userId) {
    return makeDir(underUser(userId, {QStringLiteral("sessions_meta")}));
}

QString SessionPaths::lastSyncAtFile(const QString &userId) {
    return FsPaths::join(_ensureMetaDir(userId), QStringLiteral("last_sync_at.json"));
}

QString SessionPaths::installationIdFile(const QString &userId) {
    return FsPaths::join(_ensureMetaDir(userId), QStringLiteral("installation_id.txt"));
}

QString SessionPaths::partialAnswerFile(const QString &userId, const QString &sessionId) {
    // Checked before any folder is made. clearPartialAnswer and recoverPartialAnswer catch the
    // exception and treat such an id as having no kept answer.
    requireName(sessionId, "sessionId");
    const QString dir = makeDir(FsPaths::join(_ensureMetaDir(userId), QStringLiteral("partial_answers")));
    return FsPaths::join(dir, sessionId + QStringLiteral(".json"));
}

QString SessionPaths::ensureSidechainDir(const QString &userId, const QString &projectId, const QString &sessionId) {
    const QString dir = ensureProjectDir(userId, projectId);
    requireName(sessionId, "sessionId");
    // These folders sit inside the sessions folder, but the cleanup pass lists only files there,
    // so it does not take agent transcripts for sessions.
    return makeDir(FsPaths::join(FsPaths::join(dir, QStringLiteral("_sidechain")), sessionId));
}

QString SessionPaths::sidechainFile(const QString &userId, const QString &projectId, const QString &sessionId,
                                    const QString &agentId) {
    const QString dir = ensureSidechainDir(userId, projectId, sessionId);
    requireName(agentId, "agentId");
    return FsPaths::join(dir, agentId + QStringLiteral(".jsonl"));
}

QString SessionPaths::toolResultsDir(const QString &userId, const QString &projectId, const QString &sessionId) {
    requireName(userId, "userId");
    requireName(projectId, "projectId");
    requireName(sessionId, "sessionId");
    // Lies beside the sessions folder, not in it, and skips makeDir, so the folder may not exist
    // yet.
    return underUser(userId, {QStringLiteral("projects"), projectId, QStringLiteral("tool-results"), sessionId});
}

QString SessionPaths::statsFile(const QString &userId, const QString &projectId, const QString &sessionId) {
    const QString dir = ensureProjectDir(userId, projectId);
    requireName(sessionId, "sessionId");
    // The cleanup pass finds this file by the same session id and ".stats.json" ending, so the two
    // must change together.
    return FsPaths::join(dir, sessionId + QStringLiteral(".stats.json"));
}

}  // namespace tl
