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
#include "utils/log.h"

namespace tl {

namespace {

QString fileSyncIso(const QDateTime &t) { return Timestamp::fromDateTime(t).toIso8601(); }

}  // namespace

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
      _sharedDir(std::move(sharedDir)), _sharedRoot(std::move(sharedRoot)) {
    const QString uid = _userId;
    if (!_projectDir)
        _projectDir = [uid](const QString &projectId) { return FileToolsSandbox::projectDirPathSync(uid, projectId); };
    if (!_sharedDir)
        _sharedDir = [uid](const QString &ownerId, const QString &projectId) {
            return FileToolsSandbox::sharedProjectDirPathSync(uid, ownerId, projectId);
        };
    if (!_sharedRoot) _sharedRoot = [uid] { return FileToolsSandbox::sharedProjectsRootPathSync(uid); };
}

std::optional<QString> ProjectFilesSyncService::folderOf(const QString &ownerId, const QString &projectId) const {
    return isOwn(ownerId) ? _projectDir(projectId) : _sharedDir(ownerId, projectId);
}

bool ProjectFilesSyncService::isProjectInstructionPath(const QString &relativePath) {
    return relativePath == QLatin1String("INSTRUCTIONS.md") ||
           (relativePath.startsWith(QLatin1String("rules/")) && relativePath.endsWith(QLatin1String(".md")));
}

std::optional<QString> ProjectFilesSyncService::resolveInside(const QString &projectId, const QString &relativePath,
                                                             const QString &ownerId) const {
    if (projectId.isEmpty() || relativePath.isEmpty()) return std::nullopt;
    if (relativePath.startsWith(u'/') || QDir::isAbsolutePath(relativePath) || (relativePath.size() > 1 && relativePath[1] == u':'))
        return std::nullopt;
    const std::optional<QString> dir = folderOf(ownerId, projectId);
    if (!dir || dir->isEmpty()) return std::nullopt;
    return fileSyncPathInside(*dir, relativePath.split(u'/'));
}

std::optional<RemoteProjectFileRow> ProjectFilesSyncService::readLocalRow(const RemoteProjectFileRow &seed) const {
    const auto path = resolveInside(seed.projectId, seed.path, seed.ownerId);
    if (!path) return std::nullopt;
    const std::optional<LocalSyncFile> file = readLocalSyncFile(*path);
    if (!file) return std::nullopt;
    RemoteProjectFileRow row = seed;
    row.content = file->content;
    row.updatedAt = file->mtime;
    row.deleted = false;
    return row;
}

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

QCoro::Task<void> ProjectFilesSyncService::upsertRemote(RemoteProjectFileRow row) {
    const QString userId = isOwn(row.ownerId) ? _userId : row.ownerId;
    const QString time = fileSyncIso(row.updatedAt);
    Json body{{"user_id", toStd(userId)}, {"id", toStd(row.id)},           {"project_id", toStd(row.projectId)},
              {"path", toStd(row.path)},  {"content", toStd(row.content)}, {"updated_at", toStd(time)}};
    body["deleted_at"] = row.deleted ? Json(toStd(time)) : Json();
    auto request = _client->from(QStringLiteral("project_files")).upsert(body, GenericSyncService::ownedRowKey()).execute();
    co_await std::move(request);
}

QCoro::Task<void> ProjectFilesSyncService::deleteRemote(RemoteProjectFileRow row) {
    const QString userId = isOwn(row.ownerId) ? _userId : row.ownerId;
    const QString now = Timestamp::now().toIso8601();
    const Json body{{"user_id", toStd(userId)}, {"id", toStd(row.id)}, {"project_id", toStd(row.projectId)},
                    {"path", toStd(row.path)},  {"content", ""},        {"updated_at", toStd(now)},
                    {"deleted_at", toStd(now)}};
    auto request = _client->from(QStringLiteral("project_files")).upsert(body, GenericSyncService::ownedRowKey()).execute();
    co_await std::move(request);
}

QCoro::Task<void> ProjectFilesSyncService::enqueue(RemoteProjectFileRow row) {
    const bool own = isOwn(row.ownerId);
    const QString rowId = (own ? QString() : row.ownerId + u'|') + row.projectId + u'|' + row.path;
    auto task = enqueueFileSyncOp(_db, _userId, own ? pendingKind : sharedPendingKind, rowId);
    co_await std::move(task);
}

QCoro::Task<bool> ProjectFilesSyncService::pushRow(RemoteProjectFileRow seed) {
    const auto local = readLocalRow(seed);  // a file that cannot be read fails the push
    if (!local) co_return true;
    if (!isOwn(seed.ownerId)) {
        auto member = isAcceptedMember(seed.ownerId, seed.projectId);
        if (!(co_await std::move(member))) {
            logLine(QStringLiteral("[sync/project-files] %1 of %2 not sent: no accepted membership").arg(seed.path, seed.projectId));
            co_return true;
        }
    }
    const QString path = seed.path;
    auto sending = sendOrQueue([this, row = *local] { return upsertRemote(row); }, [this, seed] { return enqueue(seed); },
                               [path](const std::exception &e) {
                                   logLine(QStringLiteral("[sync/project-files] push of %1 queued: %2").arg(path, QString::fromUtf8(e.what())));
                               });
    co_return co_await std::move(sending);
}

QCoro::Task<bool> ProjectFilesSyncService::deleteRow(RemoteProjectFileRow seed) {
    if (!isOwn(seed.ownerId)) {
        auto member = isAcceptedMember(seed.ownerId, seed.projectId);
        if (!(co_await std::move(member))) co_return true;
    }
    auto sending = sendOrQueue([this, seed] { return deleteRemote(seed); }, [this, seed] { return enqueue(seed); });
    co_return co_await std::move(sending);
}

QCoro::Task<bool> ProjectFilesSyncService::pushFile(QString path, QString projectId) {
    return pushRow(RemoteProjectFileRow::seed(projectId, path));
}

QCoro::Task<bool> ProjectFilesSyncService::deleteFile(QString path, QString projectId) {
    return deleteRow(RemoteProjectFileRow::seed(projectId, path));
}

QCoro::Task<bool> ProjectFilesSyncService::pushSharedFile(QString path, QString ownerId, QString projectId) {
    return pushRow(RemoteProjectFileRow::seed(projectId, path, ownerId));
}

QCoro::Task<bool> ProjectFilesSyncService::deleteSharedFile(QString path, QString ownerId, QString projectId) {
    return deleteRow(RemoteProjectFileRow::seed(projectId, path, ownerId));
}

QCoro::Task<int> ProjectFilesSyncService::drainPending() {
    auto draining = drainOutbox(_db, _userId, {pendingKind, sharedPendingKind}, [this](PendingOp op) -> QCoro::Task<void> {
        QString rest = op.rowId, owner;
        if (op.kind == sharedPendingKind) {
            const qsizetype bar = rest.indexOf(u'|');
            if (bar <= 0) co_return;  // an entry that names no owner: dropped
            owner = rest.left(bar);
            rest = rest.mid(bar + 1);
            auto member = isAcceptedMember(owner, rest.section(u'|', 0, 0));
            if (!(co_await std::move(member))) co_return;  // the membership ended: nothing goes to the owner
        }
        const qsizetype bar = rest.indexOf(u'|');
        if (bar <= 0 || bar == rest.size() - 1) co_return;  // an entry that names no file: dropped
        const RemoteProjectFileRow seed = RemoteProjectFileRow::seed(rest.left(bar), rest.mid(bar + 1), owner);
        if (const auto local = readLocalRow(seed)) {
            auto up = upsertRemote(*local);
            co_await std::move(up);
        } else {
            auto del = deleteRemote(seed);
            co_await std::move(del);
        }
    });
    co_return co_await std::move(draining);
}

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

bool ProjectFilesSyncService::applyRow(const RemoteProjectFileRow &row) {
    if (!isProjectInstructionPath(row.path)) {
        logLine(QStringLiteral("[sync/project-files] skipped %1: not an instruction file").arg(row.path));
        return false;
    }
    const auto target = resolveInside(row.projectId, row.path, row.ownerId);
    if (!target) {
        logLine(QStringLiteral("[sync/project-files] skipped %1: outside the project folder").arg(row.path));
        return false;
    }
    // The folders made for the file must still lie inside the project (a link raced in refuses).
    const FileSyncApplied applied = applyFileByMtime(*target, row.content, row.updatedAt, row.deleted, [this, &row] {
        return resolveInside(row.projectId, row.path, row.ownerId).has_value();
    });
    return applied != FileSyncApplied::unchanged;
}

QCoro::Task<FileSyncPullResult> ProjectFilesSyncService::pull() {
    int applied = 0;
    try {
        auto readCursor = readFileSyncCursor(_db, _userId, cursorKey);
        const qint64 cursor = co_await std::move(readCursor);
        auto request = _client->from(QStringLiteral("project_files"))
                           .select(QStringLiteral("*"))
                           .eq("user_id", toStd(_userId))
                           .gt("user_seq", cursor)
                           .order(QStringLiteral("user_seq"))
                           .execute();
        const Json rows = co_await std::move(request);
        qint64 highest = 0;
        for (const Json &r : rows.is_array() ? rows : Json::array()) {
            auto parsed = RemoteProjectFileRow::parse(r);
            if (!parsed) continue;
            parsed->ownerId.clear();  // the user's own rows: the user's own folders
            if (applyRow(*parsed)) ++applied;
            highest = std::max(highest, parsed->userSeq.value_or(0));
        }
        if (highest > cursor) {
            auto write = writeFileSyncCursor(_db, _userId, cursorKey, highest);
            co_await std::move(write);
        }
        auto shared = pullShared();
        const std::vector<RemoteProjectFileRow> sharedRows = co_await std::move(shared);
        for (const RemoteProjectFileRow &r : sharedRows)
            if (applyRow(r)) ++applied;
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[sync/project-files] pull failed: ") + QString::fromUtf8(e.what()));
        co_return FileSyncPullResult{0, false};
    }
    co_return FileSyncPullResult{applied, true};
}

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

QCoro::Task<int> ProjectFilesSyncService::pushInstructionFiles(QString projectId) {
    int queued = 0;
    if (const std::optional<QString> own = _projectDir(projectId))
        for (const QString &relative : instructionFilesIn(*own)) {
            auto push = pushFile(relative, projectId);
            if (!(co_await std::move(push))) ++queued;
        }
    auto read = acceptedMemberships();
    const QMap<QString, QStringList> memberships = co_await std::move(read);
    for (auto it = memberships.begin(); it != memberships.end(); ++it) {
        if (!it.value().contains(projectId)) continue;
        const std::optional<QString> shared = _sharedDir(it.key(), projectId);
        if (!shared) continue;
        for (const QString &relative : instructionFilesIn(*shared)) {
            auto push = pushSharedFile(relative, it.key(), projectId);
            if (!(co_await std::move(push))) ++queued;
        }
    }
    co_return queued;
}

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
            std::sort(below.begin(), below.end(), [](const QString &x, const QString &y) { return x.size() > y.size(); });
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
QList<Json> sharingObjects(const Json &answer) {
    QList<Json> out;
    for (const Json &item : answer.is_array() ? answer : Json::array())
        if (item.is_object()) out.append(item);
    return out;
}
}  // namespace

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
    if (!accept && refuseOwner) args["p_refuse_owner"] = true;
    auto call = _client->rpc(accept ? QStringLiteral("accept_project_invitation") : QStringLiteral("decline_project_invitation"), args);
    co_await std::move(call);
}

QString ProjectSharing::getProjectInstructions(const QString &projectId) const {
    const QString dir = _projectDir ? _projectDir(projectId) : QString();
    if (dir.isEmpty()) return {};
    QFile file(dir + QStringLiteral("/INSTRUCTIONS.md"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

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
    co_return pulled.ok;
}

}  // namespace tl
