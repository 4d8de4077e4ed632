/*
 * Creates, binds, activates and removes projects and moves them between this device and the cloud.
 * A project can be recorded in three places: the device state, the project list in the settings
 * document and a row in the backend's `projects` table. In the device state, `meta` marks a
 * project kept only here, and `remoteId` marks one whose metadata lives in the cloud. The steps
 * follow an order, because `ProjectList` recomputes on changes of states and settings and treats a
 * cloud state without a list entry as deleted elsewhere. Rows are pushed after the local change,
 * and a failed push is logged without undoing it. Calls about members and invitations are handed
 * to `ProjectSharing`.
 */
#include "services/settings_sync/projects_controller.h"

#include "services/sync/application/project_files_sync_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include "services/settings_sync/detached_task.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/settings_sync/project_sync_ports.h"
#include "services/sync/application/project_sharing.h"
#include "services/settings_sync/user_settings_scope.h"
#include "utils/file_tools_sandbox.h"
#include "utils/atomic_file.h"
#include "utils/host_platform.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/preferences.h"

namespace tl {
namespace {

const QString kProjectsTag = QStringLiteral("[projects]");

// Takes the lowest digit first and puts each one in front: 1295 gives 35, then 35 again, so "zz".
// Zero needs its own case because the loop would leave the text empty.
QString toBase36(quint64 value) {
    if (value == 0) return QStringLiteral("0");
    QString out;
    while (value > 0) {
        const int digit = static_cast<int>(value % 36);
        out.prepend(QChar(digit < 10 ? '0' + digit : 'a' + digit - 10));
        value /= 36;
    }
    return out;
}

/// The canonical form of an existing path (links resolved), else its cleaned absolute form.
QString canonicalOrClean(const QString &path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : canonical;
}

// Built outside coroutine bodies: the compiler mishandles braced temporaries inside them.
ProjectMeta makeMeta(const QString &id, const QString &name, ProjectKind kind, const std::optional<QString> &createdAt) {
    ProjectMeta m;
    m.id = id;
    m.name = name;
    m.kind = kind;
    m.createdAt = createdAt;
    return m;
}

// The added slash keeps "/a/bc" from counting as inside "/a/b", and a root that already ends in
// one does not get a second. The comparison is on text only, so both paths must be in canonical
// form.
bool isInsideOrEqual(const QString &path, const QString &dir) {
    return path == dir || path.startsWith(dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/'));
}

}  // namespace

// "  My App! " becomes "my-app" followed by a dash and the current time in milliseconds in base
// 36. A name with no Latin letter or digit leaves only dashes, which are stripped, and "project"
// takes its place. The name's length is not cut, so a very long one can give an id that
// `isValidProjectId` refuses.
QString generateProjectId(const QString &name) {
    QString base = name.trimmed().toLower();
    base.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
    while (base.startsWith(QLatin1Char('-'))) base.remove(0, 1);
    while (base.endsWith(QLatin1Char('-'))) base.chop(1);
    const QString suffix = toBase36(static_cast<quint64>(QDateTime::currentMSecsSinceEpoch()));
    return (base.isEmpty() ? QStringLiteral("project") : base) + QLatin1Char('-') + suffix;
}

// The id is used to find folders, so text such as "../x" or "a/b" must not pass: dots and slashes
// are outside the pattern. An empty id fails as well, since at least one character is needed. 200
// characters are accepted, 201 are not.
bool isValidProjectId(const QString &id) {
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9-]+$"));
    return id.size() <= 200 && pattern.match(id).hasMatch();
}

QString nowIso() {
    // The pattern writes no time zone, so the Z is added by hand. It is true because the time was
    // taken in UTC.
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

// An empty result stands for every case without a folder: nobody signed in, the app-data root not
// ready, or an id that is refused. Callers test for it before they build a path, as a relative one
// would lead into the working directory.
QString projectInstructionsDir(const QString &userId, const QString &projectId) {
    if (userId.isEmpty() || !FileToolsSandbox::isWarmed()) return {};
    try {
        return FileToolsSandbox::projectDirPathSync(userId, projectId).value_or(QString());
    } catch (const std::exception &) {
        return {};  // an id that names no folder
    }
}

ProjectsController::ProjectsController(Deps deps, QObject *parent) : QObject(parent), _d(std::move(deps)) {}

// An empty id is turned into none here, so callers need only one test for being signed out.
std::optional<QString> ProjectsController::userId() const {
    auto id = _d.currentUserId ? _d.currentUserId() : std::nullopt;
    if (id && id->isEmpty()) return std::nullopt;
    return id;
}

// A state on this device is enough, also while the settings are not loaded. A shared project
// without such a state counts as unknown, and `ensureDefaultSandbox` would then switch away from
// it.
bool ProjectsController::isProjectKnown(const QString &id) const {
    if (_d.localStates && _d.localStates->contains(id)) return true;
    const UserSettingsPtr settings = _d.settings ? _d.settings->settings() : nullptr;
    if (!settings) return false;
    return std::any_of(settings->projects.begin(), settings->projects.end(), [&](const ProjectMeta &m) { return m.id == id; });
}

// Gives no path instead of an exception, so `ensureDefaultSandbox` can go on while the app-data
// root is not ready and fill in the folder on a later run.
std::optional<QString> ProjectsController::defaultSandboxPath() const {
    if (!FileToolsSandbox::isWarmed()) return std::nullopt;
    try {
        return FileToolsSandbox::sandboxPath(userId().value_or(QString()));
    } catch (...) {
        return std::nullopt;
    }
}

QCoro::Task<void> ProjectsController::ensureDefaultSandbox() {
    const UserSettingsPtr loaded = _d.settings ? _d.settings->settings() : nullptr;
    const auto uid = userId();
    logLine(QStringLiteral("[sandbox] ensureDefaultSandbox uid=") + uid.value_or(QStringLiteral("null")) +
            QStringLiteral(" settingsData=") + (loaded ? QStringLiteral("true") : QStringLiteral("false")));
    // Without a loaded document it cannot be told whether the sandbox entry is missing, so nothing
    // is created and the table migration is not started either.
    if (!loaded) co_return;
    if (uid) {
        // The states must belong to this user before the active project is checked, because
        // `isProjectKnown` reads them.
        co_await _d.localStates->setUserId(*uid);
        co_await _d.activeProject->ensureLoaded();
        const QString active = _d.activeProject->value();
        if (active != kDefaultSandboxId && !isProjectKnown(active)) co_await _d.activeProject->set(kDefaultSandboxId);
    }
    const auto path = defaultSandboxPath();
    logLine(QStringLiteral("[sandbox] ensureDefaultSandbox sandboxPath=") + path.value_or(QStringLiteral("null")));
    if (path && !QFileInfo(*path).isDir()) QDir().mkpath(*path);

    // `_d.settings` needs no null test here: `loaded` could only have come from it.
    if (UserSettingsController *controller = _d.settings->controller()) {
        LocalProjectStatesController *states = _d.localStates;
        controller->update([&](const UserSettingsPtr &doc) -> UserSettingsPtr {
            const auto it = std::find_if(doc->projects.begin(), doc->projects.end(),
                                         [](const ProjectMeta &m) { return m.id == kDefaultSandboxId; });
            // First run for this settings document: the entry is created together with its state
            // on this device. The new entry goes to the front of the list.
            if (it == doc->projects.end()) {
                const QString now = nowIso();
                LocalProjectState s;
                s.rootPath = path;
                s.lastUsedAt = now;
                states->updateProject(kDefaultSandboxId, s);
                auto next = std::make_shared<UserSettings>(*doc);
                next->projects.prepend(ProjectMeta{kDefaultSandboxId, QStringLiteral("Sandbox"), ProjectKind::sandbox, now});
                return next;
            }
            const auto existing = states->state(kDefaultSandboxId);
            logLine(QStringLiteral("[sandbox] ensureDefaultSandbox existing=true local.rootPath=") +
                    (existing && existing->rootPath ? *existing->rootPath : QStringLiteral("null")));
            // Only a missing folder is filled in, and the rest of the state is kept. A folder
            // already recorded stays, even if it differs from `path`.
            if (!existing || !existing->rootPath || existing->rootPath->isEmpty()) {
                LocalProjectState s = existing.value_or(LocalProjectState());
                s.rootPath = path;
                states->updateProject(kDefaultSandboxId, s);
            }
            // Handing back the same pointer says that there is nothing to change. An entry with
            // another name is renamed to "Sandbox" below.
            if (it->name == QLatin1String("Sandbox")) return doc;
            auto next = std::make_shared<UserSettings>(*doc);
            // The iterator belongs to the list of `doc`, so it is turned into an index before the
            // copy is changed.
            next->projects[static_cast<qsizetype>(it - doc->projects.begin())].name = QStringLiteral("Sandbox");
            return next;
        });
    }
    // Not awaited, so a slow backend does not hold up the sandbox.
    startDetached(migrateProjectsToTable(), kProjectsTag);
}

// Checks that refuse a call throw before the work starts, outside the coroutine, so a refusal
// reaches the caller at the call.
QCoro::Task<void> ProjectsController::addProject(QString id, bool localOnly, QString name, QString rootPath) {
    if (!isValidProjectId(id)) throw ArgumentError(QStringLiteral("Invalid project id: ") + id);
    return addProjectImpl(std::move(id), localOnly, std::move(name), std::move(rootPath));
}

QCoro::Task<void> ProjectsController::addProjectImpl(QString id, bool localOnly, QString name, QString rootPath) {
    const QString now = nowIso();
    const ProjectMeta meta = makeMeta(id, name, ProjectKind::user, now);
    LocalProjectState state;
    state.rootPath = rootPath;
    state.lastUsedAt = now;
    if (localOnly) {
        // The metadata is kept in the state, as no settings entry or backend row will hold it.
        state.meta = meta;
        _d.localStates->updateProject(id, state);
    } else {
        UserSettingsController *controller = _d.settings ? _d.settings->controller() : nullptr;
        // The settings entry comes before the state with its `remoteId`. The other way round, a
        // recompute of the project list in between could take the new project for one deleted
        // elsewhere and downgrade it.
        if (controller) controller->updateValue([&](UserSettings s) {
            s.projects.append(meta);
            return s;
        });
        state.remoteId = id;
        _d.localStates->updateProject(id, state);
        // If the flush fails, the exception ends the call here: no row is pushed and no marker is
        // written, but the entry and the state set above remain.
        if (controller) co_await controller->flush();
        startDetached(pushProjectToTable(meta), kProjectsTag);
    }
    writeProjectMarker(rootPath, id);
}

QCoro::Task<void> ProjectsController::addExistingProject(QString id, QString rootPath, bool confirmed) {
    if (!isValidProjectId(id)) throw ArgumentError(QStringLiteral("Invalid project id: ") + id);
    const auto existing = _d.localStates->state(id);
    if (!confirmed) {
        // A marker file is outside input: it may name a project that lives elsewhere.
        const bool sameFolder = existing && existing->rootPath && !existing->rootPath->isEmpty() &&
                                canonicalOrClean(*existing->rootPath) == canonicalOrClean(rootPath);
        // An id that is already known passes without a question only when its recorded folder is
        // the same one after links are resolved. For a project recorded at /p/notes, opening a
        // copy at /p/copy asks for confirmation, while opening a link to /p/notes does not. The
        // sandbox id asks in each case.
        if (id == kDefaultSandboxId || (isProjectKnown(id) && !sameFolder))
            throw ProjectConfirmationRequired(QStringLiteral("The folder names an existing project: ") + id);
    }
    bindExistingProject(id, rootPath);
    // The binding is done by now, so the caller gets a task that is already finished.
    return completedTask();
}

// Leaves exactly one of `meta` and `remoteId` set. A project kept only here keeps its `meta`; one
// listed in the settings gets its id as `remoteId`; an unknown one becomes a device-only project
// named after the folder.
void ProjectsController::bindExistingProject(const QString &id, const QString &rootPath) {
    const auto existing = _d.localStates->state(id);
    const QString now = nowIso();
    const UserSettingsPtr settings = _d.settings ? _d.settings->settings() : nullptr;
    const bool inSettings = settings && std::any_of(settings->projects.begin(), settings->projects.end(),
                                                    [&](const ProjectMeta &m) { return m.id == id; });
    std::optional<ProjectMeta> meta;
    if (existing && existing->meta) meta = existing->meta;
    else if (!inSettings) meta = makeMeta(id, QFileInfo(QDir::cleanPath(rootPath)).fileName(), ProjectKind::user, now);
    // Starts from the existing state so that its other fields, such as the additional working
    // directories, survive the new folder.
    LocalProjectState state = existing.value_or(LocalProjectState());
    state.rootPath = rootPath;
    state.lastUsedAt = now;
    state.remoteId = inSettings && !(existing && existing->meta) ? std::optional<QString>(id) : std::nullopt;
    state.meta = meta;
    _d.localStates->updateProject(id, state);
    writeProjectMarker(rootPath, id);
}

// A failed write is only logged: the project is already bound through its state, and the marker
// serves to recognize the folder later.
void ProjectsController::writeProjectMarker(const QString &dir, const QString &id) const {
    Json marker = Json::object();
    marker["project_id"] = id;
    QString error;
    if (!writeFileAtomic(QDir(dir).filePath(kMarkerFileName), jsonBytes(marker), &error))
        logLine(QStringLiteral("projects: marker write failed (") + dir + QStringLiteral("): ") + error);
}

// A missing file, broken JSON, a wrong type and an empty id all give none, as if the folder had no
// marker. An id of the wrong form is logged too, since the file may have been written by hand or
// elsewhere.
std::optional<QString> ProjectsController::readProjectMarker(const QString &dir) const {
    const auto bytes = readFileBytes(QDir(dir).filePath(kMarkerFileName));
    if (!bytes) return std::nullopt;
    const auto parsed = parseJson(*bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto it = parsed->find("project_id");
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    const QString id = fromStd(it->get<std::string>());
    if (id.isEmpty()) return std::nullopt;
    if (!isValidProjectId(id)) {
        logLine(QStringLiteral("projects: marker in ") + dir + QStringLiteral(" holds an invalid project id; ignored"));
        return std::nullopt;
    }
    return id;
}

bool ProjectsController::isSafeToTrash(const QString &root) const {
    if (root.trimmed().isEmpty()) return false;
    // Links are resolved first, so a link to the home folder is compared as the home folder
    // itself.
    const QString path = canonicalOrClean(root);
    if (path == QDir::rootPath() || QDir(path).isRoot()) return false;
    if (path == canonicalOrClean(HostPlatform::homeDir())) return false;
    if (!FileToolsSandbox::isWarmed()) return true;
    const QString appData = canonicalOrClean(FileToolsSandbox::appDataRootPathSync());
    if (isInsideOrEqual(appData, path)) return false;  // the folder holds the app-data tree
    if (isInsideOrEqual(path, appData)) {
        // Inside the app-data tree only folders below the user's sandbox may go.
        const auto sandbox = defaultSandboxPath();
        // The sandbox itself is refused, only what lies below it may go. With app data in /d and
        // the sandbox in /d/u/box, /d/u/box/p passes, while /d/u/box and /d/u do not. Without a
        // known sandbox path nothing inside the app-data tree passes.
        return sandbox && path != canonicalOrClean(*sandbox) && isInsideOrEqual(path, canonicalOrClean(*sandbox));
    }
    return true;
}

// The zero timer puts the move off until the event loop runs again, so the caller can go on first.
// The outcome comes through `trashFinished`, which is also sent with false when the folder is
// refused.
void ProjectsController::moveToTrash(const QString &path) {
    QPointer<ProjectsController> self(this);
    QTimer::singleShot(0, this, [self, path] {
        // The controller may be gone by the time the timer fires.
        if (!self) return;
        bool moved = false;
        if (self->isSafeToTrash(path)) {
            // The freedesktop trash lives in the data folder, which a fresh account may lack.
            QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
            QString inTrash;
            moved = QFile::moveToTrash(path, &inTrash);
            if (!moved) logLine(QStringLiteral("projects: could not move to the trash: ") + path);
            else logLine(QStringLiteral("projects: moved to the trash: ") + path + QStringLiteral(" -> ") + inTrash);
        } else {
            logLine(QStringLiteral("projects: refused to move a protected folder to the trash: ") + path);
        }
        emit self->trashFinished(path, moved);
    });
}

// Not a coroutine itself, so the refusal is thrown at the call and not when the task is awaited.
QCoro::Task<void> ProjectsController::remove(QString id, ProjectRemoveMode mode) {
    if (id == kDefaultSandboxId) throw StateError(QStringLiteral("Cannot remove the default sandbox project"));
    return removeImpl(std::move(id), mode);
}

// `localOnly` forgets the project and leaves its folder in place. The other modes also move the
// folder to the trash, and only `localAndTrashAndSync` takes the project out of the settings and
// the backend.
QCoro::Task<void> ProjectsController::removeImpl(QString id, ProjectRemoveMode mode) {
    if (mode != ProjectRemoveMode::localOnly) {
        // The folder must be read before `removeProject` below drops the state that names it.
        const auto state = _d.localStates->state(id);
        if (state && state->rootPath && !state->rootPath->isEmpty()) moveToTrash(*state->rootPath);
    }
    // The state goes before the settings entry: a cloud state left without one could be taken by
    // the project list for a project deleted elsewhere and be downgraded instead of removed.
    _d.localStates->removeProject(id);
    if (mode == ProjectRemoveMode::localAndTrashAndSync) {
        UserSettingsController *controller = _d.settings ? _d.settings->controller() : nullptr;
        if (controller) {
            controller->update([&](const UserSettingsPtr &doc) -> UserSettingsPtr {
                auto next = std::make_shared<UserSettings>(*doc);
                next->projects.removeIf([&](const ProjectMeta &m) { return m.id == id; });
                return next;
            });
            co_await controller->flush();
        }
        // The deletion is not awaited, and without table sync the backend row stays as it is.
        if (ProjectRowSync *sync = _d.rowSync ? _d.rowSync() : nullptr)
            startDetached(sync->pushDelete(id, QStringLiteral("projects")), kProjectsTag);
    }
    // Other code must not be left with an active id that no longer has a project, so the sandbox
    // takes over.
    if (_d.activeProject->value() == id) co_await _d.activeProject->set(kDefaultSandboxId);
}

QCoro::Task<void> ProjectsController::setActive(QString id) {
    // The project has its state on this device before anything hears of the switch: a listener
    // that checks the active project (the sandbox check) must find it known, also a project
    // another user shares, which has no other record here.
    LocalProjectState state = _d.localStates->state(id).value_or(LocalProjectState());
    state.lastUsedAt = nowIso();
    // A shared project works in the folder its files sync to: the tools and new conversations
    // find it there like any project's folder.
    if (!state.rootPath || state.rootPath->isEmpty())
        if (const std::optional<QString> folder = _d.sharedFolder ? _d.sharedFolder(id) : std::nullopt; folder && QDir().mkpath(*folder))
            state.rootPath = folder;
    // A shared folder that could not be created is not recorded, so the next switch to the project
    // tries again.
    _d.localStates->updateProject(id, state);
    co_await _d.activeProject->set(id);
}

// Creates a state when the project has none yet. Directories are compared as text, so "/a" and
// "/a/" count as two.
QCoro::Task<void> ProjectsController::addWorkingDirectory(QString projectId, QString dir) {
    LocalProjectState state = _d.localStates->state(projectId).value_or(LocalProjectState());
    if (state.additionalWorkingDirectories.contains(dir)) co_return;
    state.additionalWorkingDirectories.append(dir);
    _d.localStates->updateProject(projectId, state);
}

// Unlike adding, this creates no state: without one there is nothing to remove.
QCoro::Task<void> ProjectsController::removeWorkingDirectory(QString projectId, QString dir) {
    auto state = _d.localStates->state(projectId);
    if (!state) co_return;
    state->additionalWorkingDirectories.removeAll(dir);
    _d.localStates->updateProject(projectId, *state);
}

QCoro::Task<void> ProjectsController::migrateProjectsToTable() {
    const UserSettingsPtr settings = _d.settings ? _d.settings->settings() : nullptr;
    if (!settings || !_d.preferences) co_return;
    // The flag is set after the last project, so a run that is cut short starts again from the
    // first one. Repeated pushes are upserts of the same ids.
    if (_d.preferences->getBool(kMigratedPreference) == true) co_return;
    for (const ProjectMeta &meta : settings->projects) co_await pushProjectToTable(meta);
    _d.preferences->setBool(kMigratedPreference, true);
}

// Without table sync or a signed-in user the push is skipped, as the row needs its `user_id`.
// Errors end here in the log, so `syncToCloud` goes on after a failed push.
QCoro::Task<void> ProjectsController::pushProjectToTable(ProjectMeta meta) {
    ProjectRowSync *sync = _d.rowSync ? _d.rowSync() : nullptr;
    const auto uid = userId();
    if (!sync || !uid) co_return;
    Json row = Json::object();
    row["user_id"] = *uid;
    row["id"] = meta.id;
    row["name"] = meta.name;
    row["kind"] = projectKindName(meta.kind);
    row["visibility"] = "private";
    // A project without a recorded creation time gets the time of this push.
    row["created_at"] = meta.createdAt.value_or(nowIso());
    row["updated_at"] = nowIso();
    try {
        co_await sync->pushUpsert(std::move(row), QStringLiteral("projects"));
    } catch (const std::exception &e) {
        logLine(QStringLiteral("projects: row push failed: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> ProjectsController::downgradeToLocalOnly(QString projectId) {
    const auto before = _d.localStates->state(projectId);
    // Nothing to do for a project that was removed or already downgraded, for example by an
    // earlier call for the same id.
    if (!before || !before->remoteId) co_return;
    std::optional<ProjectMeta> meta;
    if (ProjectMirror *mirror = _d.mirror ? _d.mirror() : nullptr) {
        try {
            // The mirror also returns rows marked deleted, so the name of a project deleted
            // elsewhere can still be read here. Without a readable row `meta` stays empty.
            const auto row = co_await mirror->getGenericRow(QStringLiteral("projects"), projectId);
            if (row) meta = ProjectMeta::fromJson(row->entity);
        } catch (...) {
            meta.reset();
        }
    }
    // Applied to the state current now, so changes made meanwhile survive.
    auto current = _d.localStates->state(projectId);
    // The project may have been removed during the wait, and writing a state now would bring it
    // back.
    if (!current) co_return;
    current->meta = meta;
    current->remoteId.reset();
    // The sync time and the instructions base describe the cloud copy, which the project no longer
    // has.
    current->lastSyncedAt.reset();
    current->instructionsBase.reset();
    _d.localStates->updateProject(projectId, *current);
}

// Works only for a project with its own `meta`, that is, one kept on this device. The state
// changes sides last, so if the flush fails the project is still a local one and the call can be
// repeated.
QCoro::Task<void> ProjectsController::syncToCloud(QString projectId) {
    const auto before = _d.localStates->state(projectId);
    if (!before || !before->meta) co_return;
    const ProjectMeta meta = *before->meta;
    UserSettingsController *controller = _d.settings ? _d.settings->controller() : nullptr;
    if (controller) {
        controller->updateValue([&](UserSettings s) {
            // A repeated call finds the entry of the earlier attempt and adds no second one.
            if (std::none_of(s.projects.begin(), s.projects.end(), [&](const ProjectMeta &m) { return m.id == meta.id; }))
                s.projects.append(meta);
            return s;
        });
        co_await controller->flush();
    }
    co_await pushProjectToTable(meta);
    // Applied to the state current now, so changes made meanwhile survive.
    auto current = _d.localStates->state(projectId);
    if (!current) co_return;
    // `meta` is given up only now that the settings hold the same data. From here on the project
    // counts as a cloud project.
    current->meta.reset();
    current->remoteId = projectId;
    _d.localStates->updateProject(projectId, *current);
}

ProjectSharing *ProjectsController::sharing() const { return _d.sharing ? _d.sharing() : nullptr; }

// Joins all instruction files into one text that serves only for comparison. A main file "x" and a
// rule a.md with "y" give "x", a line "--- a.md ---", then "y". Because the file names are part of
// it, a renamed rule counts as a change too, and a file that cannot be read counts as empty.
QString ProjectsController::instructionsText(const QString &projectId) const {
    const QString dir = projectInstructionsDir(userId().value_or(QString()), projectId);
    if (dir.isEmpty()) return {};
    QString text = QString::fromUtf8(readFileBytes(QDir(dir).filePath(QStringLiteral("INSTRUCTIONS.md"))).value_or(QByteArray()));
    // The rule files count too: a changed rule is something to sync as much as the main file.
    for (const QString &relative : ProjectFilesSyncService::instructionFilesIn(dir)) {
        // Already read above; a second copy would put it into the text twice.
        if (relative == QLatin1String("INSTRUCTIONS.md")) continue;
        text += QStringLiteral("\n--- ") + relative + QStringLiteral(" ---\n") +
                QString::fromUtf8(readFileBytes(QDir(dir).filePath(relative)).value_or(QByteArray()));
    }
    return text;
}

bool ProjectsController::projectInstructionsDirty(const QString &projectId) const {
    const auto state = _d.localStates->state(projectId);
    // A project kept only on this device has nothing to sync with, so it does not count as
    // changed.
    if (!state || state->meta) return false;
    const QString text = instructionsText(projectId);
    // Before the first sync there is no base, and then any text at all counts as a change.
    return state->instructionsBase ? text != *state->instructionsBase : !text.isEmpty();
}

QCoro::Task<bool> ProjectsController::syncProjectInstructions(QString projectId) {
    const auto state = _d.localStates->state(projectId);
    ProjectSharing *s = sharing();
    if (!state || state->meta || !s || !s->canSyncInstructions()) co_return false;
    // If this throws, the base stays as it was and local changes still show as not synced.
    const bool pulled = co_await s->syncProjectInstructions(projectId);
    // Read after the sync, so that files it has just pulled are part of the base. With the earlier
    // text, the pulled changes would look like local edits.
    const QString text = instructionsText(projectId);
    if (auto current = _d.localStates->state(projectId)) {
        current->instructionsBase = text;
        _d.localStates->updateProject(projectId, *current);
    }
    co_return pulled;
}

namespace {
// `sharing()` gives null when there is no sharing service. The test here spares each call below
// its own and gives them all the same error.
ProjectSharing &signedInSharing(ProjectSharing *sharing) {
    if (!sharing) throw StateError(QStringLiteral("Not signed in"));
    return *sharing;
}
}  // namespace

// This and the calls below are plain functions that return the task of `ProjectSharing`. The
// missing sign-in is therefore thrown at the call, before any task exists.
QCoro::Task<void> ProjectsController::leaveProject(QString projectId, QString ownerId) {
    return signedInSharing(sharing()).leaveProject(std::move(projectId), std::move(ownerId));
}

QCoro::Task<QList<Json>> ProjectsController::listMembers(QString projectId) {
    return signedInSharing(sharing()).listMembers(std::move(projectId));
}

QCoro::Task<QList<Json>> ProjectsController::listPendingMembers(QString projectId) {
    return signedInSharing(sharing()).listPendingMembers(std::move(projectId));
}

QCoro::Task<void> ProjectsController::removeMember(QString projectId, QString memberId) {
    return signedInSharing(sharing()).removeMember(std::move(projectId), std::move(memberId));
}

QCoro::Task<void> ProjectsController::inviteMember(QString projectId, QString userId, QString role) {
    return signedInSharing(sharing()).inviteMember(std::move(projectId), std::move(userId), std::move(role));
}

QCoro::Task<QList<Json>> ProjectsController::searchUsers(QString query) {
    return signedInSharing(sharing()).searchUsers(std::move(query));
}

QCoro::Task<QList<Json>> ProjectsController::listInvitations() { return signedInSharing(sharing()).listInvitations(); }

// The owner comes first here, while `leaveProject` takes the project first. Both are strings, so
// the compiler does not notice when they are swapped.
QCoro::Task<void> ProjectsController::answerInvitation(QString ownerId, QString projectId, bool accept, bool refuseOwner) {
    return signedInSharing(sharing()).answerInvitation(std::move(ownerId), std::move(projectId), accept, refuseOwner);
}

}  // namespace tl
