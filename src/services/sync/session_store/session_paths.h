#pragma once
// Where the signed-in user's chat sessions live on disk:
//   user_<uid>/projects/<projectId>/sessions/<sessionId>.jsonl (+ ".deleted", ".stats.json")
//   user_<uid>/projects/<projectId>/sessions/_sidechain/<sessionId>/<agentId>.jsonl
//   user_<uid>/sessions_meta/{last_sync_at.json, installation_id.txt}
//   user_<uid>/sessions_meta/partial_answers/<sessionId>.json
// Every id becomes a path part, so each is checked to be one plain folder or file name and the
// result to lie inside the user's folder.
#include <QRegularExpression>
#include <QString>

namespace tl {

class SessionPaths {
public:
    /// The project's sessions folder, created when missing. Throws ArgumentError "userId is
    /// required" / "projectId is required" for an empty id, and for an id that is not one
    /// plain name ("/", "\", "..", NUL).
    static QString ensureProjectDir(const QString &userId, const QString &projectId);
    /// `<sessions folder>/<sessionId>.jsonl`; the folder is created, the file is not.
    static QString sessionFile(const QString &userId, const QString &projectId, const QString &sessionId);
    static QString lastSyncAtFile(const QString &userId);
    static QString installationIdFile(const QString &userId);
    /// `<sessions_meta>/partial_answers/<sessionId>.json`; the folder is created, the file not.
    static QString partialAnswerFile(const QString &userId, const QString &sessionId);
    /// `<sessions folder>/_sidechain/<sessionId>/<agentId>.jsonl`; folders created, file not.
    static QString sidechainFile(const QString &userId, const QString &projectId, const QString &sessionId,
                                 const QString &agentId);
    static QString ensureSidechainDir(const QString &userId, const QString &projectId, const QString &sessionId);
    /// `<user folder>/projects/<projectId>/tool-results/<sessionId>`; nothing is created.
    static QString toolResultsDir(const QString &userId, const QString &projectId, const QString &sessionId);
    /// `<sessions folder>/<sessionId>.stats.json`; the sessions folder is created.
    static QString statsFile(const QString &userId, const QString &projectId, const QString &sessionId);
    /// `<user folder>/projects`.
    static QString projectsRoot(const QString &userId);

    /// "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$", case-insensitive.
    static const QRegularExpression &sessionIdPattern();
    /// Whether a session id that came from outside (a row, a file name, the backend) is one
    /// this system makes.
    static bool isValidSessionId(const QString &id);
    /// Whether a project id from outside is lower-case letters, digits and "-" only.
    static bool isValidProjectId(const QString &id);
    /// Whether a text can be one path part: not empty, no "/", "\", NUL, not "." or "..".
    static bool isPlainName(const QString &name);

private:
    /// The user's sessions_meta folder, created when missing.
    static QString _ensureMetaDir(const QString &userId);
};

}  // namespace tl
