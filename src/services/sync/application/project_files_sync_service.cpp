/*
 * Keeps the instruction files of projects in step with the project_files table, for the user's own
 * projects and for those other users share with them, and wraps the server calls that manage the
 * shares. The sync logic sits in _sync; describe hands it callbacks that map queue entries, rows
 * and disk paths onto each other, and the push and delete methods pass it seed rows. An empty
 * ownerId marks the user's own file, while another user's id directs reads and writes to that
 * owner's rows and shared folder. ProjectSharing drives the service through a pull, a push and a
 * drain.
 */
#include "services/sync/application/project_files_sync_service.h"
#include "services/sync/application/project_sharing.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include "services/supabase/backend_client.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/local_database.h"
#include "services/sync/outbox.h"
#include "types/timestamp.h"
#include "utils/file_tools_sandbox.h"
#include "utils/project/instruction_paths.h"
#include "utils/log.h"

namespace tl {

namespace {

QString fileSyncIso(const QDateTime &t) { return Timestamp::fromDateTime(t).toIso8601(); }

}  // namespace

// Rejects a row without a usable updated_at or without text in id, project_id and path. Content
// that is not text becomes an empty string instead. ownerId starts as the row's user_id, but the
// callers here replace it: decode clears it, pullShared and fetchRemote set the owner they asked
// for.
std::optional<RemoteProjectFileRow> RemoteProjectFileRow::parse(const Json &row) {
    if (!row.is_object()) return std::nullopt;
    const std::optional<QDateTime> time = fileSyncTime(row.value("updated_at", Json()));
    if (!time) return std::nullopt;
    for (const char *key : {"id", "project_id", "path"})
        if (!row.contains(key) || !row[key].is_string()) return std::nullopt;
    RemoteProjectFileRow r;
    r.id = fromStd(row["id"].get<std::string>());
    r.projectId = fromStd(row["project_id"].get<std::string>());
    r.path = fromStd(row["path"].get<std::string>());
    const Json content = row.value("content", Json());
    r.content = content.is_string() ? fromStd(content.get<std::string>()) : QString();
    r.updatedAt = *time;
    r.deleted = row.contains("deleted_at") && !row["deleted_at"].is_null();
    r.userSeq = fileSyncUserSeq(row);
    r.ownerId = jsonString(row, "user_id");
    return r;
}

// Builds the row id from project and path, so p1 and rules/a.md give p1:rules/a.md, and the same
// file maps to the same remote row on each device. Content stays empty and the time is now.
RemoteProjectFileRow RemoteProjectFileRow::seed(const QString &projectId, const QString &path, const QString &ownerId) {
    RemoteProjectFileRow r;
    r.id = projectId + u':' + path;
    r.projectId = projectId;
    r.path = path;
    r.updatedAt = QDateTime::currentDateTimeUtc();
    r.ownerId = ownerId;
    return r;
}

ProjectFilesSyncService::ProjectFilesSyncService(QString userId, LocalDatabase *db, BackendClient *client,
                                                 ProjectDirResolver projectDir, SharedProjectDirResolver sharedDir,
                                                 SharedRootResolver sharedRoot, QObject *parent)
    : QObject(parent), _userId(std::move(userId)), _db(db), _client(client), _projectDir(std::move(projectDir)),
      _sharedDir(std::move(sharedDir)), _sharedRoot(std::move(sharedRoot)), _sync(_userId, db, describe()) {
    // describe() has already run in the initializer list, before the defaults below are filled in.
    // That works because its callbacks read the resolvers when called, not when built.
    const QString uid = _userId;
    if (!_projectDir)
        _projectDir = [uid](const QString &projectId) { return FileToolsSandbox::projectDirPathSync(uid, projectId); };
    if (!_sharedDir)
        _sharedDir = [uid](const QString &ownerId, const QString &projectId) {
            return FileToolsSandbox::sharedProjectDirPathSync(uid, ownerId, projectId);
        };
    if (!_sharedRoot) _sharedRoot = [uid] { return FileToolsSandbox::sharedProjectsRootPathSync(uid); };
}

FileSyncKind<RemoteProjectFileRow> ProjectFilesSyncService::describe() {
    auto k = FileSyncKind<RemoteProjectFileRow>::named(
        QStringLiteral("[sync/project-files]"), cursorKey, QStringLiteral("project_files.version:"),
        {pendingKind, sharedPendingKind}, &RemoteProjectFileRow::updatedAt);
    // Names the queue entry of a file. The shared kind puts the owner first, so equal paths under
    // two owners get two entries; seedOf below reads the parts back in this order.
    k.opIdOf = [this](const RemoteProjectFileRow &row) {
        return isOwn(row.ownerId) ? FileSyncOpId{pendingKind, {row.projectId, row.path}}
                                  : FileSyncOpId{sharedPendingKind, {row.ownerId, row.projectId, row.path}};
    };
    k.seedOf = [](const QString &kind, const QStringList &parts) {
        using Seed = FileSyncDecoded<RemoteProjectFileRow>;
        const bool shared = kind == sharedPendingKind;
        // The count is checked before any part is read. A shared entry u2, p1, INSTRUCTIONS.md
        // becomes the seed of project p1, path INSTRUCTIONS.md, owner u2; an own entry has no
        // owner part.
        if (parts.size() != (shared ? 3 : 2) || parts.contains(QString()))
            return Seed::skip(QStringLiteral("the entry does not name a project and a path"));
        return shared ? Seed{RemoteProjectFileRow::seed(parts[1], parts[2], parts[0]), {}}
                      : Seed{RemoteProjectFileRow::seed(parts[0], parts[1]), {}};
    };
    k.legacyParts = [](const QString &kind, const QString &rowId) -> std::optional<QStringList> {
        // Owner (shared entries only), project and path, split at the first bars.
        QStringList parts;
        QString rest = rowId;
        if (kind == sharedPendingKind) {
            const qsizetype bar = rest.indexOf(u'|');
            if (bar <= 0) return std::nullopt;
            parts << rest.left(bar);
            rest = rest.mid(bar + 1);
        }
        const qsizetype bar = rest.indexOf(u'|');
        // The first test covers a missing bar (-1) and an empty project (0), the second an empty
        // path. Later bars stay in the path: the shared id u2|p1|rules/a|b.md gives u2, p1 and
        // rules/a|b.md.
        if (bar <= 0 || bar == rest.size() - 1) return std::nullopt;
        return parts << rest.left(bar) << rest.mid(bar + 1);
    };
    k.target = [this](const RemoteProjectFileRow &row, bool) {
        using Path = FileSyncDecoded<QString>;
        if (!isProjectInstructionPath(row.path)) return Path::skip(row.path + QStringLiteral(" is not an instruction file"));
        const std::optional<QString> path = resolveInside(row.projectId, row.path, row.ownerId);
        return path ? Path{path, {}} : Path::skip(row.path + QStringLiteral(" lies outside the project folder"));
    };
    // Own files may always go; a shared one needs a membership that the local project_members rows
    // show as accepted at that moment. The seed comes by value because the coroutine still reads
    // it after its wait.
    k.maySend = [this](RemoteProjectFileRow seed) -> QCoro::Task<bool> {
        if (isOwn(seed.ownerId)) co_return true;
        auto member = isAcceptedMember(seed.ownerId, seed.projectId);
        const bool accepted = co_await std::move(member);
        if (!accepted)
            logLine(QStringLiteral("[sync/project-files] %1 of %2 not sent: no accepted membership").arg(seed.path, seed.projectId));
        co_return accepted;
    };
    k.writeAt = [this](RemoteProjectFileRow row, std::optional<qint64> ifAt) { return writeRemoteAt(std::move(row), ifAt); };
    k.fetchCurrent = [this](RemoteProjectFileRow seed) { return fetchRemote(std::move(seed)); };
    // Only the copy of an own file gets the device name as label; in a shared project the label is
    // empty. The copy is a seed, so its id follows from its new path.
    k.conflictCopyOf = [this](const RemoteProjectFileRow &row, int n) {
        const QString label = isOwn(row.ownerId) ? _deviceName : QString();
        return RemoteProjectFileRow::seed(row.projectId, conflictCopyPath(row.path, label, n), row.ownerId);
    };
    k.reportConflict = [this](const RemoteProjectFileRow &file, const std::optional<RemoteProjectFileRow> &copy) {
        Q_EMIT conflictKept(file.projectId, file.ownerId, file.path, copy ? copy->path : QString());
    };
    k.softDelete = [this](RemoteProjectFileRow row, std::optional<qint64> ifAt) { return deleteRemote(std::move(row), ifAt); };
    // The cursor covers just the user's own rows. Shared rows come through fetchShared below,
    // which reads them whole on each call.
    k.fetchAfter = [this](qint64 cursor, int limit) {
        return fetchFileSyncRowsAfter(_client, QStringLiteral("project_files"), _userId, cursor, limit);
    };
    k.decode = [](const Json &raw) {
        std::optional<RemoteProjectFileRow> row = RemoteProjectFileRow::parse(raw);
        if (!row) return FileSyncDecoded<RemoteProjectFileRow>::skip(QStringLiteral("no id, project, path or time"));
        row->ownerId.clear();  // the user's own rows: the user's own folders
        return FileSyncDecoded<RemoteProjectFileRow>{row, {}};
    };
    k.fetchShared = [this] { return pullShared(); };
    return k;
}

std::optional<QString> ProjectFilesSyncService::folderOf(const QString &ownerId, const QString &projectId) const {
    return isOwn(ownerId) ? _projectDir(projectId) : _sharedDir(ownerId, projectId);
}

// The :: qualifier picks the free function; without it the method would call itself without end.
bool ProjectFilesSyncService::isProjectInstructionPath(const QString &relativePath) {
    return ::tl::isProjectInstructionPath(relativePath);
}

std::optional<QString> ProjectFilesSyncService::resolveInside(const QString &projectId, const QString &relativePath,
                                                             const QString &ownerId) const {
    if (projectId.isEmpty() || relativePath.isEmpty()) return std::nullopt;
    // Turns down paths that would ignore the project folder. The second-character test catches
    // drive forms such as C:/x on systems where Qt does not count them as absolute; it also
    // refuses a relative name like a:b.
    if (relativePath.startsWith(u'/') || QDir::isAbsolutePath(relativePath) || (relativePath.size() > 1 && relativePath[1] == u':'))
        return std::nullopt;
    const std::optional<QString> dir = folderOf(ownerId, projectId);
    if (!dir || dir->isEmpty()) return std::nullopt;
    return fileSyncPathInside(*dir, relativePath.split(u'/'));
}

// Reads the locally stored project_members rows, not the server, so the answer is as fresh as
// those rows. Entries that do not parse or are marked deleted are passed over. The result maps
// each owner to that owner's project ids, without duplicates.
QCoro::Task<QMap<QString, QStringList>> ProjectFilesSyncService::acceptedMemberships() {
    auto list = _db->listGenericRows(QStringLiteral("project_members"), _userId);
    const QList<LocalGenericRow> rows = co_await std::move(list);
    QMap<QString, QStringList> byOwner;
    for (const LocalGenericRow &r : rows) {
        const auto entity = parseJson(r.entityJson);
        if (!entity || !entity->is_object()) continue;
        const QString owner = jsonString(*entity, "owner_id");
        const QString project = jsonString(*entity, "project_id");
        // A membership counts once its invitee accepted it, and only for another user's project.
        if (isOwn(owner) || project.isEmpty() || entity->value("accepted_at", Json()).is_null()) continue;
        if (!entity->value("deleted_at", Json()).is_null()) continue;
        QStringList &ids = byOwner[owner];
        if (!ids.contains(project)) ids << project;
    }
    co_return byOwner;
}

QCoro::Task<bool> ProjectFilesSyncService::isAcceptedMember(QString ownerId, QString projectId) {
    auto read = acceptedMemberships();
    const QMap<QString, QStringList> memberships = co_await std::move(read);
    co_return memberships.value(ownerId).contains(projectId);
}

QCoro::Task<FileSyncWritten> ProjectFilesSyncService::writeRemoteAt(RemoteProjectFileRow row, std::optional<qint64> ifAt) {
    // A shared file is stored under its owner's user_id, not the writer's; with _userId here the
    // change would land in a different row.
    const QString userId = isOwn(row.ownerId) ? _userId : row.ownerId;
    const QString time = fileSyncIso(row.updatedAt);
    Json body{{"user_id", toStd(userId)}, {"id", toStd(row.id)},           {"project_id", toStd(row.projectId)},
              {"path", toStd(row.path)},  {"content", toStd(row.content)}, {"updated_at", toStd(time)}};
    // Sent as an explicit null, so writing a file that was deleted earlier clears its deletion
    // mark; a body without the key would not say so.
    body["deleted_at"] = Json();
    auto writing = writeFileSyncRowAt(_client, QStringLiteral("project_files"), body, {QStringLiteral("user_id"), QStringLiteral("id")}, ifAt);
    co_return co_await std::move(writing);
}

QCoro::Task<std::optional<RemoteProjectFileRow>> ProjectFilesSyncService::fetchRemote(RemoteProjectFileRow seed) {
    const QString userId = isOwn(seed.ownerId) ? _userId : seed.ownerId;
    auto request = _client->from(QStringLiteral("project_files")).select(QStringLiteral("*")).eq("user_id", toStd(userId)).eq("id", toStd(seed.id)).limit(1).execute();
    const Json rows = co_await std::move(request);
    std::optional<RemoteProjectFileRow> row = rows.is_array() && !rows.empty() ? RemoteProjectFileRow::parse(rows[0]) : std::nullopt;
    // A parsed row names its user_id even for own files; the seed's value is put back so that
    // folderOf picks the same folder as before.
    if (row) row->ownerId = seed.ownerId;
    co_return row;
}

// Deletion keeps the row: its content is emptied, and deleted_at and updated_at get the same
// moment, taken from this device's clock. What remains is a mark that a later pull can read.
QCoro::Task<FileSyncWritten> ProjectFilesSyncService::deleteRemote(RemoteProjectFileRow row, std::optional<qint64> ifAt) {
    const QString userId = isOwn(row.ownerId) ? _userId : row.ownerId;
    const QString now = Timestamp::now().toIso8601();
    const Json body{{"user_id", toStd(userId)}, {"id", toStd(row.id)}, {"project_id", toStd(row.projectId)},
                    {"path", toStd(row.path)},  {"content", ""},        {"updated_at", toStd(now)},
                    {"deleted_at", toStd(now)}};
    // With ifAt the write goes through the same helper as writeRemoteAt. Without it the upsert
    // overwrites whatever is there, and creates the marked row if none existed.
    if (ifAt) {
        auto writing = writeFileSyncRowAt(_client, QStringLiteral("project_files"), body,
                                                {QStringLiteral("user_id"), QStringLiteral("id")}, *ifAt);
        co_return co_await std::move(writing);
    }
    auto request = _client->from(QStringLiteral("project_files")).upsert(body, GenericSyncService::ownedRowKey()).execute();
    const Json written = co_await std::move(request);
    co_return FileSyncWritten{fileSyncWrittenSeq(written)};
}

// Passes a seed with no content, only the names that identify the file. The arguments are all
// strings and seed takes the project first, so swapping them compiles and silently addresses
// another row.
QCoro::Task<ProjectFilesSyncService::Pushed> ProjectFilesSyncService::pushFile(QString path, QString projectId) {
    return _sync.pushOne(RemoteProjectFileRow::seed(projectId, path));
}

QCoro::Task<bool> ProjectFilesSyncService::deleteFile(QString path, QString projectId) {
    return _sync.pushDelete(RemoteProjectFileRow::seed(projectId, path));
}

QCoro::Task<ProjectFilesSyncService::Pushed> ProjectFilesSyncService::pushSharedFile(QString path, QString ownerId, QString projectId) {
    return _sync.pushOne(RemoteProjectFileRow::seed(projectId, path, ownerId));
}

QCoro::Task<bool> ProjectFilesSyncService::deleteSharedFile(QString path, QString ownerId, QString projectId) {
    return _sync.pushDelete(RemoteProjectFileRow::seed(projectId, path, ownerId));
}

// Sends one query per owner, limited to the projects accepted from that owner. Rows marked deleted
// are included, and rows that parse refuses are dropped. If one query throws, the rows gathered
// before it are lost with it.
QCoro::Task<std::vector<RemoteProjectFileRow>> ProjectFilesSyncService::pullShared() {
    auto read = acceptedMemberships();
    const QMap<QString, QStringList> byOwner = co_await std::move(read);
    std::vector<RemoteProjectFileRow> out;
    for (auto it = byOwner.begin(); it != byOwner.end(); ++it) {
        const QString owner = it.key();
        Json ids = Json::array();
        for (const QString &p : it.value()) ids.push_back(toStd(p));
        auto request = _client->from(QStringLiteral("project_files")).select(QStringLiteral("*")).eq("user_id", toStd(owner)).in("project_id", ids).execute();
        const Json rows = co_await std::move(request);
        for (const Json &r : rows.is_array() ? rows : Json::array())
            if (auto parsed = RemoteProjectFileRow::parse(r)) {
                parsed->ownerId = owner;  // into the owner's shared folder, whatever the row says
                out.push_back(std::move(*parsed));
            }
    }
    co_return out;
}

// Lists paths relative to the folder, INSTRUCTIONS.md first and then the sorted rule files, such
// as rules/a.md and rules/x/b.md. A missing folder gives an empty list. removeEndedSharedFiles
// deletes what this returns, so widening the list widens the deletion.
QStringList ProjectFilesSyncService::instructionFilesIn(const QString &folder) {
    QStringList out;
    const QDir root(folder);
    if (folder.isEmpty() || !root.exists()) return out;
    if (QFileInfo(root.filePath(QStringLiteral("INSTRUCTIONS.md"))).isFile()) out << QStringLiteral("INSTRUCTIONS.md");
    QDirIterator it(root.filePath(QStringLiteral("rules")), {QStringLiteral("*.md")}, QDir::Files | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    QStringList rules;
    while (it.hasNext()) {
        const QString relative = root.relativeFilePath(it.next());
        if (isProjectInstructionPath(relative)) rules << relative;
    }
    rules.sort();
    return out + rules;
}

// Pushes one file after another, from the user's own folder and then from each shared folder whose
// owner shares a project with this id. Returns how many were not sent; 0 also stands for no files
// at all.
QCoro::Task<int> ProjectFilesSyncService::pushInstructionFiles(QString projectId) {
    int queued = 0;
    if (const std::optional<QString> own = _projectDir(projectId))
        for (const QString &relative : instructionFilesIn(*own)) {
            auto push = pushFile(relative, projectId);
            const auto done = co_await std::move(push);
            if (!done.sent) ++queued;
            if (done.conflictCopy) Q_EMIT conflictKept(projectId, QString(), relative, done.conflictCopy->path);
        }
    auto read = acceptedMemberships();
    const QMap<QString, QStringList> memberships = co_await std::move(read);
    for (auto it = memberships.begin(); it != memberships.end(); ++it) {
        if (!it.value().contains(projectId)) continue;
        const std::optional<QString> shared = _sharedDir(it.key(), projectId);
        if (!shared) continue;
        for (const QString &relative : instructionFilesIn(*shared)) {
            auto push = pushSharedFile(relative, it.key(), projectId);
            const auto done = co_await std::move(push);
            if (!done.sent) ++queued;
            if (done.conflictCopy) Q_EMIT conflictKept(projectId, it.key(), relative, done.conflictCopy->path);
        }
    }
    co_return queued;
}

// Needs the local project_members rows to be loaded: an owner or project missing there counts as
// ended, so with no rows stored every shared folder would be cleared. Folder names, owner and then
// project, are compared directly with the ids.
QCoro::Task<int> ProjectFilesSyncService::removeEndedSharedFiles() {
    const std::optional<QString> root = _sharedRoot ? _sharedRoot() : std::nullopt;
    if (!root || !QFileInfo(*root).isDir()) co_return 0;
    auto read = acceptedMemberships();
    const QMap<QString, QStringList> memberships = co_await std::move(read);
    int removed = 0;
    const QDir::Filters folders = QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks;
    for (const QString &owner : QDir(*root).entryList(folders)) {
        const QDir ownerDir(QDir(*root).filePath(owner));
        for (const QString &projectId : ownerDir.entryList(folders)) {
            if (memberships.value(owner).contains(projectId)) continue;
            const QDir folder(ownerDir.filePath(projectId));
            int here = 0;
            for (const QString &relative : instructionFilesIn(folder.path()))
                if (QFile::remove(folder.filePath(relative))) ++here;
            removed += here;
            // Emptied rule folders go too; anything else the user keeps there stays.
            QDirIterator dirs(folder.filePath(QStringLiteral("rules")), QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                              QDirIterator::Subdirectories);
            QStringList below;
            while (dirs.hasNext()) below << dirs.next();
            // A nested folder has a longer path than its parent, so rules/x/y is tried before
            // rules/x, which can only go once it is empty. The list is gathered first so that no
            // folder disappears under the running iterator.
            std::sort(below.begin(), below.end(), [](const QString &x, const QString &y) { return x.size() > y.size(); });
            // rmdir refuses a folder that is not empty, which is what spares other files here and
            // in the three calls below.
            for (const QString &dir : below) QDir().rmdir(dir);
            QDir().rmdir(folder.filePath(QStringLiteral("rules")));
            QDir().rmdir(folder.path());
            if (here > 0)
                logLine(QStringLiteral("[sync/project-files] the membership of %1 (%2) ended: its instruction files were removed")
                        .arg(projectId, owner));
        }
        QDir().rmdir(ownerDir.path());
    }
    co_return removed;
}

// ---- sharing ------------------------------------------------------------------------------
namespace {
// Brings server answers to one shape: anything but an array becomes an empty list, and items that
// are not objects are dropped. Callers cannot tell such an answer from an empty one.
QList<Json> sharingObjects(const Json &answer) {
    QList<Json> out;
    for (const Json &item : answer.is_array() ? answer : Json::array())
        if (item.is_object()) out.append(item);
    return out;
}
}  // namespace

// The service is given as a function and asked for at each sync, so it may be absent or change
// between calls.
ProjectSharing::ProjectSharing(BackendClient *client, std::function<ProjectFilesSyncService *()> projectFiles,
                               std::function<QString(const QString &)> projectDir, QObject *parent)
    : QObject(parent), _client(client), _projectFiles(std::move(projectFiles)), _projectDir(std::move(projectDir)) {}

QCoro::Task<void> ProjectSharing::inviteMember(QString projectId, QString userId, QString role) {
    auto call = _client->rpc(QStringLiteral("invite_project_member"),
                             Json{{"p_project_id", toStd(projectId)}, {"p_member_id", toStd(userId)}, {"p_role", toStd(role)}});
    co_await std::move(call);
}

QCoro::Task<void> ProjectSharing::removeMember(QString projectId, QString userId) {
    auto call = _client->rpc(QStringLiteral("remove_project_member"),
                             Json{{"p_project_id", toStd(projectId)}, {"p_member_id", toStd(userId)}});
    co_await std::move(call);
}

QCoro::Task<void> ProjectSharing::leaveProject(QString projectId, QString ownerId) {
    auto call = _client->rpc(QStringLiteral("leave_project"), Json{{"p_project_id", toStd(projectId)}, {"p_owner_id", toStd(ownerId)}});
    co_await std::move(call);
}

QCoro::Task<QList<Json>> ProjectSharing::listMembers(QString projectId) {
    auto call = _client->rpc(QStringLiteral("list_project_members"), Json{{"p_project_id", toStd(projectId)}});
    const Json answer = co_await std::move(call);
    co_return sharingObjects(answer);
}

QCoro::Task<QList<Json>> ProjectSharing::listPendingMembers(QString projectId) {
    auto call = _client->rpc(QStringLiteral("list_pending_project_members"), Json{{"p_project_id", toStd(projectId)}});
    const Json answer = co_await std::move(call);
    co_return sharingObjects(answer);
}

QCoro::Task<QList<Json>> ProjectSharing::searchUsers(QString query) {
    const QString trimmed = query.trimmed();
    // A blank query returns without a server call. Outer spaces are not sent, so abc with spaces
    // around it is searched as abc.
    if (trimmed.isEmpty()) co_return QList<Json>{};
    auto call = _client->rpc(QStringLiteral("search_users_by_query"), Json{{"p_query", toStd(trimmed)}});
    const Json answer = co_await std::move(call);
    co_return sharingObjects(answer);
}

QCoro::Task<QList<Json>> ProjectSharing::listInvitations() {
    auto call = _client->rpc(QStringLiteral("list_project_invitations"), Json::object());
    const Json answer = co_await std::move(call);
    co_return sharingObjects(answer);
}

QCoro::Task<void> ProjectSharing::answerInvitation(QString ownerId, QString projectId, bool accept, bool refuseOwner) {
    Json args{{"p_owner_id", toStd(ownerId)}, {"p_project_id", toStd(projectId)}};
    // Added only to a refusal: with accept true, refuseOwner has no effect. Otherwise the argument
    // is left out rather than sent as false.
    if (!accept && refuseOwner) args["p_refuse_owner"] = true;
    auto call = _client->rpc(accept ? QStringLiteral("accept_project_invitation") : QStringLiteral("decline_project_invitation"), args);
    co_await std::move(call);
}

// Reads the local copy, blocking on the disk. An unknown folder, a missing or unreadable file and
// an empty file all give an empty string.
QString ProjectSharing::getProjectInstructions(const QString &projectId) const {
    const QString dir = _projectDir ? _projectDir(projectId) : QString();
    if (dir.isEmpty()) return {};
    QFile file(dir + QStringLiteral("/INSTRUCTIONS.md"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// Pulls before it pushes, so remote changes come in ahead of the local files going out, and drains
// last to send what is still waiting. Only the push is given the project id.
QCoro::Task<bool> ProjectSharing::syncProjectInstructions(QString projectId) {
    ProjectFilesSyncService *files = _projectFiles ? _projectFiles() : nullptr;
    if (!files) co_return false;
    auto pull = files->pull();
    const FileSyncPullResult pulled = co_await std::move(pull);
    // Every instruction file goes up, not only the main one: a changed rule file too.
    auto push = files->pushInstructionFiles(projectId);
    co_await std::move(push);
    auto drain = files->drainPending();
    co_await std::move(drain);
    // Only the pull decides the answer: files still waiting after the drain do not turn it into
    // false.
    co_return pulled.ok;
}

}  // namespace tl
