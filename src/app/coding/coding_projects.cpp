/*
 * Keeps one user's set of project objects alive and ties it to the coding panel, the explorer, the
 * open tabs and the chat. UserProjects tears the old set down and builds a new one when the user
 * id changes, and binds the backend side once a signed-in scope of the same user has its database
 * and sync ready. CodingProjects is the panel's view of that set: it gets the pointers through
 * attach, turns the list into rows and runs the user's actions as coroutines. The list's changed
 * signal is passed on and refreshes the rows.
 */
#include "app/coding/coding_projects.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QJSEngine>
#include <QTimer>
#include <QUrl>

#include "app/coding/coding_workspace.h"
#include "app/coding/explorer_tree_model.h"
#include "app/chat/chat_session_context.h"
#include "app/engine_contexts.h"
#include "app/guarded_launcher.h"
#include "app/main_page.h"
#include "app/toast.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_add_to_chat.h"
#include "chat_session/cc_conversation_list.h"
#include "services/coding_workspace/editor_part_state.h"
#include "services/settings_sync/detached_task.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/settings_sync/project_list.h"
#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/signed_in_project_sync.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/settings_sync/user_settings_selectors.h"
#include "services/supabase/current_user_id_cache.h"
#include "services/supabase/supabase_client_provider.h"
#include "services/sync/application/project_files_sync_service.h"
#include "services/sync/application/project_sharing.h"
#include "services/sync/application/sync_scope.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/preferences.h"
#include "utils/settings/project_path_store.h"

namespace tl {

namespace {

void toast(const QString &message) { AppToast::show(message, AppToastType::info, 3000); }

// Null when the auth scope is gone, when nobody is signed in or when the scope has no chat list;
// the two tasks below then finish without doing anything.
DurevudChatsNotifier *chatListOf(const QPointer<AuthScope> &auth) {
    SignedInScope *scope = auth ? auth->scope() : nullptr;
    return scope ? scope->chatList() : nullptr;
}

// The arguments are copies because the coroutine can outlive the call that made it. Without a chat
// list it completes normally, so contextTask still goes on to remove the project.
QCoro::Task<void> deleteProjectConversations(QPointer<AuthScope> auth, QString projectId) {
    if (DurevudChatsNotifier *list = chatListOf(auth)) co_await list->deleteAllForProject(projectId);
}

QCoro::Task<void> resumeProjectSync(QPointer<AuthScope> auth, QString projectId) {
    if (DurevudChatsNotifier *list = chatListOf(auth)) co_await list->resumeSyncForProject(projectId);
}

// A controller destroyed in the meantime makes the task complete at once, so the explorer that
// awaits it needs no check of its own.
QCoro::Task<void> addWorkingDirectoryTo(QPointer<ProjectsController> controller, QString projectId, QString dir) {
    if (controller) co_await controller->addWorkingDirectory(projectId, dir);
}

QCoro::Task<void> removeWorkingDirectoryFrom(QPointer<ProjectsController> controller, QString projectId, QString dir) {
    if (controller) co_await controller->removeWorkingDirectory(projectId, dir);
}

}  // namespace

// The hooks hold weak pointers because UserProjects keeps them and hands a copy to the panel at
// each rebuild, so they can outlive the auth scope and the main page they were made from.
CodingChatHooks codingChatHooks(AuthScope *auth, MainPageState *mainState, std::function<ChatSessionContext *()> chat) {
    CodingChatHooks hooks;
    hooks.deleteConversations = [auth = QPointer<AuthScope>(auth)](QString id) { return deleteProjectConversations(auth, id); };
    hooks.resumeSync = [auth = QPointer<AuthScope>(auth)](QString id) { return resumeProjectSync(auth, id); };
    // The session is asked for at the moment of the call, so the file goes to the chat that is
    // current then. Without a session or its providers the request is dropped.
    hooks.addToChat = [state = QPointer<MainPageState>(mainState), chat = std::move(chat)](QString path) {
        ChatSessionContext *session = chat ? chat() : nullptr;
        DurevudChatProviders *providers = session ? session->providers() : nullptr;
        if (!providers) return;
        ChatSidebarAccess sidebar;
        // With the page state gone the answer is true, since no tab is left to switch.
        sidebar.isAiTabShown = [state] { return !state || state->chatSidebarTab() == QStringLiteral("ai"); };
        sidebar.showAiTab = [state](std::function<void()> afterSwitch) {
            if (state) state->setChatSidebarTab(QStringLiteral("ai"));
            // The composer shows the chip once the switched page has been drawn.
            QTimer::singleShot(0, state, std::move(afterSwitch));
        };
        addFileToChat(*providers, sidebar, path);
    };
    return hooks;
}

/// One user's set: what a project is on this device, the active project, the controller, the
/// list and the sharing procedures.
struct UserProjects::Stores {
    // Members are destroyed from the last to the first, so each object goes before the ones it was
    // built on: the list before the controller, and the controller before the sharing, the active
    // id and the local states it points at. A new member needs a place that keeps this order.
    std::optional<QString> userId;
    std::unique_ptr<LocalProjectStatesController> states;
    std::unique_ptr<ActiveProjectIdController> active;
    std::unique_ptr<ProjectSharing> sharing;
    std::unique_ptr<ProjectsController> projects;
    std::unique_ptr<ProjectList> list;
    /// The backend side while the user's sync runs; it feeds the list, so it goes first.
    std::unique_ptr<SignedInProjectSync> backend;
    // Belongs to the set and not to UserProjects, so a new user starts at false and gets a sandbox
    // request of their own.
    bool sandboxAsked = false;
};

// The workspace must not be null here, as the tab memory is built on its open tabs in the
// initialiser list. That memory is made once and serves each set in turn.
UserProjects::UserProjects(CodingProjects *panel, CodingWorkspace *workspace, ProjectPathStore *paths, UserSettingsScope *settings, CurrentUserIdCache *users,
                           AuthScope *auth, CodingChatHooks chat, QObject *parent)
    : QObject(parent), _panel(panel), _workspace(workspace), _paths(paths), _settings(settings), _users(users),
      _chat(std::move(chat)), _tabsMemory(std::make_unique<EditorPartPersistence>(workspace->openTabs())) {
    if (_users)
        connect(_users, &CurrentUserIdCache::changed, this, [this](const std::optional<QString> &id) {
            // A repeated report of the same id keeps the set and what it has loaded. A change
            // between no user and a user counts as a different id and rebuilds.
            if (!_stores || _stores->userId != id) rebuild(id);
        });
    // The user's sandbox is made once the user's settings have loaded.
    if (_settings)
        _settings->selectors()->follow(this, [](const UserSettings *s) { return s != nullptr; }, [this] { ensureSandboxOnce(); });
    rebuild(_users ? _users->value() : std::nullopt);
    // The signed-in scope may come before or after the set of its user: whichever is last binds.
    followSignedInScope(this, _scopeConnection, auth, [this](SignedInScope *scope) {
        _scope = scope;
        bindSync();
    });
}

UserProjects::~UserProjects() {
    // The panel and the workspace let go of the set while it still exists; after the reset their
    // pointers and callbacks would refer to destroyed objects.
    if (_panel) _panel->attach(nullptr, nullptr, nullptr, {});
    if (_workspace) {
        _workspace->setSandboxEnsurer({});
        _workspace->setExplorerHooks({});
    }
    _stores.reset();
    // Comes after the reset, so that paths the set may have written up to its end are dropped too.
    if (_paths) _paths->writeAll({});
}

// These getters count on a set being there: the constructor builds one, and each rebuild puts a
// new one in place before it returns. The pointers they hand out die with the next user change, so
// a caller that keeps one should hold it weakly.
std::optional<QString> UserProjects::userId() const { return _stores->userId; }
LocalProjectStatesController *UserProjects::states() const { return _stores->states.get(); }
ProjectsController *UserProjects::controller() const { return _stores->projects.get(); }
ProjectList *UserProjects::list() const { return _stores->list.get(); }
QString UserProjects::activeProjectId() const { return _stores->active->value(); }

// Replaces the whole set in one pass: tear down, create the stores from the bottom up, start their
// loading, then connect the tabs, the panel, the explorer and the sync. The active project is
// announced last, when everything a listener may ask for is in place.
void UserProjects::rebuild(std::optional<QString> userId) {
    // The previous user's projects go first (their last changes written to that user's file),
    // with the folders the tools resolve: nothing of them reaches the next user.
    disconnect(_listConnection);
    _stores.reset();
    if (_paths) _paths->writeAll({});

    _stores = std::make_unique<Stores>();
    Stores &s = *_stores;
    s.userId = userId;
    // The id is captured by value, so these objects go on working for the user they were built for
    // even when the cache already reports the next one.
    const auto currentUserId = [userId] { return userId; };
    s.states = std::make_unique<LocalProjectStatesController>(_paths);
    s.active = std::make_unique<ActiveProjectIdController>(Preferences::instance());
    ProjectsController::Deps deps;
    deps.settings = _settings;
    deps.localStates = s.states.get();
    deps.activeProject = s.active.get();
    deps.preferences = &Preferences::instance();
    deps.currentUserId = currentUserId;
    // Backend rows go through the user's sync while it runs; without it the projects live in
    // the settings document and on this device.
    Stores *stores = &s;
    // The backend is looked up at each call because bindSync can create or drop it while the
    // controller lives. The raw pointer to the set holds because the set owns the controller that
    // is given these functions.
    deps.rowSync = [stores]() -> ProjectRowSync * { return stores->backend ? stores->backend->rowSync() : nullptr; };
    deps.mirror = [stores]() -> ProjectMirror * { return stores->backend ? stores->backend->mirror() : nullptr; };
    // Answers the folder of a project shared by another user, and none for other ids. The list is
    // created after the controller, hence the check.
    deps.sharedFolder = [stores](const QString &id) -> std::optional<QString> {
        if (stores->list)
            for (const ResolvedProject &p : stores->list->inputs().shared)
                if (p.meta.id == id) return p.local.rootPath;
        return std::nullopt;
    };
    // Sharing needs both a backend client and a user. Without either one deps.sharing stays an
    // empty function.
    if (isBackendClientReady() && userId) {
        s.sharing = std::make_unique<ProjectSharing>(
            &supabaseClientProvider(),
            [stores]() -> ProjectFilesSyncService * { return stores->backend ? stores->backend->projectFiles() : nullptr; },
            // The instruction file of a cloud project, where the project files sync keeps it.
            [uid = *userId](const QString &id) { return projectInstructionsDir(uid, id); });
        deps.sharing = [sharing = s.sharing.get()] { return sharing; };
    }
    s.projects = std::make_unique<ProjectsController>(deps);
    s.list = std::make_unique<ProjectList>(_settings, s.states.get(), s.active.get(), s.projects.get(), currentUserId);
    // Neither load is awaited, so the steps below may run before the stored states are in; the
    // tabs are told again at each change of the list.
    if (userId) startDetached(s.states->setUserId(*userId), QStringLiteral("[projects]"));
    startDetached(s.active->ensureLoaded(), QStringLiteral("[projects]"));

    // The open tabs follow the active project: loaded from its folder's store, saved on change.
    const auto followProject = [list = s.list.get(), userId, tabs = _tabsMemory.get()] {
        // Stays none when the list throws, and the tabs are then told that there is no project. A
        // project without a folder is different: it is passed on with an empty root path.
        std::optional<EditorPartProject> project;
        try {
            const ResolvedProject p = list->activeProject();
            project = EditorPartProject{userId, p.meta.id, p.local.rootPath.value_or(QString())};
        } catch (const std::exception &) {
            // the app-data folder is not ready yet
        }
        tabs->onActiveProjectChanged(project);
    };
    // The tab memory is the context of this connection and outlives the set, so the connection is
    // kept for the next rebuild to cut before the list is destroyed.
    _listConnection = connect(s.list.get(), &ProjectList::changed, _tabsMemory.get(), followProject);
    // The connection reports later changes alone, so the present project is applied by hand once.
    followProject();

    if (_panel) {
        // attach emits changed at once, and the panel then reads the list, so the list and the
        // controller have to be complete by now.
        _panel->attach(s.projects.get(), s.list.get(), _settings, currentUserId);
        _panel->setChatHooks(_chat);
    }
    // The explorer may have looked for the sandbox's folder before it was made: it looks again.
    if (_workspace) _workspace->setSandboxEnsurer([this, controller = QPointer<ProjectsController>(s.projects.get())] {
        // The workspace can call this after a user change has replaced the controller; the weak
        // pointer turns such a late call into nothing.
        if (controller) ensureSandbox(controller);
    });

    ExplorerHooks hooks;
    hooks.settings = [settings = _settings]() -> UserSettingsPtr { return settings ? settings->settings() : nullptr; };
    hooks.turnOffDragConfirmation = [settings = _settings] {
        if (!settings || !settings->controller()) return;
        // The flag is changed on a copy of the value handed in by the update, so the other
        // settings keep what they hold at that moment.
        settings->controller()->updateValue([](const UserSettings &current) {
            UserSettings next = current;
            next.confirmDragAndDrop = false;
            return next;
        });
    };
    // Weak, so that a directory change requested under the previous user meets a null controller
    // and ends, instead of reaching the projects of the next one.
    const QPointer<ProjectsController> controller(s.projects.get());
    hooks.addWorkingDirectory = [controller](QString project, QString dir) { return addWorkingDirectoryTo(controller, project, dir); };
    hooks.removeWorkingDirectory = [controller](QString project, QString dir) {
        return removeWorkingDirectoryFrom(controller, project, dir);
    };
    hooks.addToChat = _chat.addToChat;
    if (_workspace) _workspace->setExplorerHooks(std::move(hooks));
    bindSync();
    // This user's settings may have loaded before the set existed, and the selector would then
    // have nothing new to report.
    ensureSandboxOnce();
    connect(s.active.get(), &ActiveProjectIdController::valueChanged, this, &UserProjects::activeProjectChanged);
    Q_EMIT activeProjectChanged(s.active->value());
}

// Brings the backend side in line with the current scope and can be called repeatedly. Without a
// scope, or with one that is disposed, belongs to another user or lacks the database or the
// generic sync, the backend is dropped; otherwise it is made once and later calls keep it.
void UserProjects::bindSync() {
    if (!_stores) return;
    Stores &s = *_stores;
    SyncScope *sync = _scope && !_scope->isDisposed() ? _scope->sync() : nullptr;
    // The user id and the signed-in scope change at different moments. When the set is already
    // user B's while the scope is still user A's, this is false and B's list is not fed from A's
    // database.
    const bool sameUser = sync && s.userId && _scope->userId() == *s.userId;
    if (!sameUser || !sync->database() || !sync->generic()) {
        s.backend.reset();
        return;
    }
    if (s.backend) return;
    SignedInProjectSyncInputs in;
    in.userId = *s.userId;
    in.db = sync->database();
    in.generic = sync->generic();
    in.projectFiles = sync->projectFiles();
    in.controller = sync->controller();
    in.engine = sync->engine();
    s.backend = std::make_unique<SignedInProjectSync>(in, s.list.get());
}

void UserProjects::ensureSandboxOnce() {
    Stores &s = *_stores;
    // The settings must be this user's (the settings scope follows the same sign-in).
    if (s.sandboxAsked || !s.userId || !_settings || _settings->userId() != s.userId || !_settings->settings()) return;
    // Set before the task starts, so settings changes during or after it start no second one, even
    // if it failed. The workspace's own request goes straight to ensureSandbox and is not held
    // back by this flag.
    s.sandboxAsked = true;
    ensureSandbox(s.projects.get());
}

void UserProjects::ensureSandbox(ProjectsController *controller) {
    // The pointers are passed as parameters and not captured: captures live in the lambda object,
    // which is gone after this statement, while parameters are copied into the coroutine's frame.
    startDetached([](QPointer<ProjectsController> projects, QPointer<CodingProjects> panel) -> QCoro::Task<void> {
        if (!projects) co_return;
        auto ensure = projects->ensureDefaultSandbox();
        co_await std::move(ensure);
        // Reached when the sandbox was ensured without an exception, so the panel does not look
        // for folders that could not be made.
        if (panel) panel->noteFoldersMade();
    }(controller, _panel), QStringLiteral("[projects]"));
}

// The role names given to the two models have to match the map keys that loadInvitations and
// filtered write; a name present on one side alone would leave its field without a value in QML.
CodingProjects::CodingProjects(QObject *parent)
    : QObject(parent),
      _invitations(std::make_unique<MapListModel>(QList<QByteArray>{"ownerId", "projectId", "projectName", "role", "ownerName"},
                                                  QStringList{QStringLiteral("ownerId"), QStringLiteral("projectId")})),
      _projectRows(std::make_unique<MapListModel>(QList<QByteArray>{"id", "name", "icon", "active", "localOnly", "shared",
                                                                    "cloudBound", "sandbox", "rootPath", "instructionsDirty"},
                                                  QStringLiteral("id"))) {
    // Every change of the projects, the active one or an instruction file's state reaches the
    // rows in place, so that the open dropdown keeps its scroll position and its hovered row.
    connect(this, &CodingProjects::changed, this, &CodingProjects::updateProjectRows);
}

void CodingProjects::updateProjectRows() { _projectRows->setRows(filtered(_projectFilter)); }

void CodingProjects::setProjectFilter(const QString &filter) {
    // Setting the same text again does no work and emits nothing, which also keeps a two-way
    // binding from going round in circles. Otherwise the rows are updated before the signal, so a
    // handler sees the filtered ones.
    if (filter == _projectFilter) return;
    _projectFilter = filter;
    updateProjectRows();
    Q_EMIT projectFilterChanged();
}

CodingProjects *CodingProjects::create(QQmlEngine *engine, QJSEngine *) { return engineContextOrOwn<CodingProjects>(engine); }

void CodingProjects::attach(ProjectsController *projects, ProjectList *list, UserSettingsScope *settings,
                            std::function<std::optional<QString>()> userId) {
    // The connections to the previous list are cut first, since attaching twice would otherwise
    // pass each change on twice.
    for (const auto &c : std::as_const(_connections)) disconnect(c);
    _connections.clear();
    _projects = projects;
    _list = list;
    _settings = settings;
    _userId = std::move(userId);
    if (_list) _connections << connect(_list, &ProjectList::changed, this, &CodingProjects::changed);
    // Emitted for null arguments as well: the list is then gone, so the rows become empty.
    Q_EMIT changed();
}

bool CodingProjects::available() const { return _projects != nullptr; }

ProjectsController *CodingProjects::controller() const { return _projects; }

void CodingProjects::setChatHooks(CodingChatHooks chat) { _chat = std::move(chat); }

namespace {
// Turns both a missing list and one that throws into none, so the getters below answer empty
// values and no exception reaches QML.
std::optional<ResolvedProject> activeOf(ProjectList *list) {
    if (!list) return std::nullopt;
    try {
        return list->activeProject();
    } catch (const std::exception &) {
        return std::nullopt;  // the app-data folder is not ready yet
    }
}
}  // namespace

QString CodingProjects::activeProjectId() const {
    const auto p = activeOf(_list);
    return p ? p->meta.id : QString();
}

QString CodingProjects::activeName() const {
    const auto p = activeOf(_list);
    return p ? p->meta.name : QString();
}

bool CodingProjects::isSandbox() const { return activeProjectId() == kDefaultSandboxId; }

QString CodingProjects::rootPath() const {
    const auto p = activeOf(_list);
    return p ? p->local.rootPath.value_or(QString()) : QString();
}

QStringList CodingProjects::additionalRoots() const {
    const auto p = activeOf(_list);
    return p ? p->additionalWorkingDirectories() : QStringList();
}

QString CodingProjects::userId() const { return _userId ? _userId().value_or(QString()) : QString(); }

// Leaves out the search text of the dropdown, so contextTask can reveal a project that the filter
// currently hides.
QVariantList CodingProjects::projects() const { return filtered(QString()); }

QVariantList CodingProjects::filtered(const QString &filter) const {
    QVariantList out;
    if (!_list) return out;
    const ProjectListInputs in = _list->inputs();
    const QString active = activeProjectId();
    for (const ResolvedProject &p : _list->allProjects()) {
        const std::optional<LocalProjectState> local = orderedMapValue(in.localStates, p.meta.id);
        const bool sandbox = p.meta.id == kDefaultSandboxId;
        const bool shared = p.sharedRole.has_value();
        // The user's synced projects not bound to this device are offered when a folder is
        // linked; those other users share are always listed (their files have a folder here).
        if (!sandbox && !local && !shared) continue;
        // The match is a part of the name in any letter case: "AP" keeps "Map tools". The sandbox
        // and shared projects are filtered in the same way.
        if (!filter.isEmpty() && !p.meta.name.toLower().contains(filter.toLower())) continue;
        // A local state with its own metadata marks a project known to this device alone; a state
        // without it belongs to a synced or shared project. A synced project with a folder here
        // thus gets localOnly false, cloudBound true and the cloud icon, while a shared one gets
        // cloudBound false and the people icon.
        const bool localOnly = local && local->meta.has_value();
        // A shared project's instructions are its owner's: synced with the project files.
        const bool cloudBound = local && !local->meta.has_value() && !shared;
        // The first match wins: the sandbox shows the lock even when its state would also make it
        // local only, and a shared project shows people before the folder or the cloud is
        // considered.
        const QString icon = sandbox ? QStringLiteral("lock") : shared ? QStringLiteral("people")
                             : localOnly ? QStringLiteral("folder") : QStringLiteral("cloud");
        out << QVariantMap{{QStringLiteral("id"), p.meta.id},       {QStringLiteral("name"), p.meta.name},
                           {QStringLiteral("icon"), icon},          {QStringLiteral("active"), p.meta.id == active},
                           {QStringLiteral("localOnly"), localOnly}, {QStringLiteral("shared"), shared},
                           {QStringLiteral("cloudBound"), cloudBound}, {QStringLiteral("sandbox"), sandbox},
                           {QStringLiteral("rootPath"), local ? local->rootPath.value_or(QString()) : QString()},
                           {QStringLiteral("instructionsDirty"), cloudBound && _projects && _projects->projectInstructionsDirty(p.meta.id)}};
    }
    return out;
}

// Runs one panel action and reports its failure, so the actions can simply throw. The busy state
// is a count and not a flag: two overlapping actions take it from 1 to 2, back to 1 and then to 0,
// and the panel stays busy until the last one ends.
void CodingProjects::run(QCoro::Task<void> task) {
    ++_busy;
    Q_EMIT busyChanged();
    launchGuarded(this, [](QPointer<CodingProjects> self, QCoro::Task<void> task) -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[projects] ") + QString::fromUtf8(e.what()));
            toast(QString::fromUtf8(e.what()));
        }
        // The panel can be destroyed while the action is awaited; its counter is then gone as
        // well, though the failure has still been logged and shown.
        if (self) {
            --self->_busy;
            Q_EMIT self->busyChanged();
        }
    }(this, std::move(task)));
}

void CodingProjects::setActive(const QString &id) {
    // The null check has to come before run, because the argument already calls the controller.
    if (_projects) run(_projects->setActive(id));
}

void CodingProjects::createProject(const QString &name, const QString &rootPath, bool localOnly) {
    // A blank name or a missing folder is ignored without a message. The name is trimmed before
    // the id is made from it, so " Demo " and "Demo" are treated as the same name.
    if (!_projects || name.trimmed().isEmpty() || rootPath.isEmpty()) return;
    const QString trimmed = name.trimmed();
    const QString id = generateProjectId(trimmed);
    run([](QPointer<ProjectsController> c, QString id, bool localOnly, QString name, QString root) -> QCoro::Task<void> {
        co_await c->addProject(id, localOnly, name, root);
        // The controller is destroyed with its user's set, which can happen during any wait, so it
        // is checked again after each one. When adding the project throws, this line is not
        // reached and the active project stays as it was.
        if (c) co_await c->setActive(id);
    }(_projects, id, localOnly, trimmed, rootPath));
}

void CodingProjects::addExistingFolder(const QString &folder) {
    if (_projects && !folder.isEmpty()) run(addExistingTask(folder));
}

// Tries three answers in turn: the project named by the folder's marker, a question about the
// user's synced projects that have no folder here, and last a new local project. The question ends
// this task; the user's choice starts a new one through linkFolder.
QCoro::Task<void> CodingProjects::addExistingTask(QString folder) {
    QPointer<ProjectsController> c = _projects;
    // A marker decides before anything else: the folder rejoins the project whose id it carries,
    // so adding it again does not generate a new id.
    if (const std::optional<QString> marker = c->readProjectMarker(folder)) {
        co_await c->addExistingProject(*marker, folder);
        if (c) co_await c->setActive(*marker);
        co_return;
    }
    QVariantList candidates;
    const UserSettingsPtr settings = _settings ? _settings->settings() : nullptr;
    const ProjectListInputs in = _list ? _list->inputs() : ProjectListInputs{};
    if (settings)
        for (const ProjectMeta &m : settings->projects) {
            if (m.id == kDefaultSandboxId) continue;
            const auto local = orderedMapValue(in.localStates, m.id);
            // A project that already has a folder on this device is not offered. One whose local
            // state holds no path or an empty one still is.
            if (local && local->rootPath && !local->rootPath->isEmpty()) continue;
            candidates << QVariantMap{{QStringLiteral("id"), m.id}, {QStringLiteral("name"), m.name}};
        }
    if (!candidates.isEmpty()) {
        Q_EMIT linkCandidatesReady(folder, candidates);
        co_return;
    }
    // A folder's name is its last path component.
    QString name = normalizeDropPath(folder);
    // With trailing separators removed, "C:\work\demo\" has become "C:/work/demo" and gives
    // "demo". Without any slash lastIndexOf is -1, so mid starts at 0 and keeps the whole text.
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    const QString id = generateProjectId(name);
    // The flag makes it a project of this device alone. The folder is passed on as it was given;
    // the normalised form serves for the name.
    co_await c->addProject(id, true, name, folder);
    if (c) co_await c->setActive(id);
}

void CodingProjects::linkFolder(const QString &projectId, const QString &folder) {
    if (!_projects || projectId.isEmpty()) return;
    run([](QPointer<ProjectsController> c, QString id, QString folder) -> QCoro::Task<void> {
        // The user chose the project for this folder from the list: that is the confirmation.
        co_await c->addExistingProject(id, folder, true);
        if (c) co_await c->setActive(id);
    }(_projects, projectId, folder));
}

// An empty answer means the drop is valid. The count is tested first, so paths[0] exists in the
// later checks, and an empty path is what localPaths gives for a URL that names no local file.
QString CodingProjects::validateSingleDir(const QStringList &paths) {
    if (paths.size() != 1) return QStringLiteral("Only one folder can be added at a time.");
    if (paths[0].isEmpty()) return QStringLiteral("Invalid file path.");
    if (!QFileInfo(paths[0]).isDir()) return QStringLiteral("Folder does not exist.");
    return {};
}

// Makes paths comparable as text: "D:\a\b\" and "D:/a/b" both become "D:/a/b". Letter case and
// links stay as they are, and a lone "/" becomes empty, so the result serves for comparing and
// naming while the controller gets the original path.
QString CodingProjects::normalizeDropPath(QString path) {
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path;
}

void CodingProjects::dropFolders(const QStringList &paths) {
    const QString invalid = validateSingleDir(paths);
    if (!invalid.isEmpty()) {
        toast(invalid);
        return;
    }
    if (_projects) run(dropTask(paths[0]));
}

// Unlike addExistingTask this asks nothing: a folder that is already known ends the search, a
// marker joins its project, and any other folder becomes a new local project at once.
QCoro::Task<void> CodingProjects::dropTask(QString path) {
    QPointer<ProjectsController> c = _projects;
    const QString dropped = normalizeDropPath(path);
    if (_list) {
        const ProjectListInputs in = _list->inputs();
        for (const ResolvedProject &p : _list->allProjects()) {
            const auto local = orderedMapValue(in.localStates, p.meta.id);
            if (!local) continue;
            if (local->rootPath && !local->rootPath->isEmpty() && normalizeDropPath(*local->rootPath) == dropped) {
                // No wait has taken place since dropFolders tested the controller, so it needs no
                // check here. The return right after the wait keeps the loop from going on over a
                // list that may have changed.
                co_await c->setActive(p.meta.id);
                co_return;
            }
            for (const QString &dir : local->additionalWorkingDirectories)
                if (normalizeDropPath(dir) == dropped) {
                    toast(QStringLiteral("This directory is already part of the current project."));
                    co_return;
                }
        }
    }
    if (const std::optional<QString> marker = c->readProjectMarker(path)) {
        co_await c->addExistingProject(*marker, path);
        if (c) co_await c->setActive(*marker);
        co_return;
    }
    const QString name = dropped.mid(dropped.lastIndexOf(QLatin1Char('/')) + 1);
    const QString id = generateProjectId(name);
    co_await c->addProject(id, true, name, path);
    if (c) co_await c->setActive(id);
}

// Does not go through run, so the panel is not marked busy. A false answer shows the failure
// notice, while an exception is written to the log and shows nothing.
void CodingProjects::syncInstructions(const QString &projectId) {
    if (!_projects) return;
    launchGuarded(this, [](QPointer<CodingProjects> self, QPointer<ProjectsController> c, QString id) -> QCoro::Task<void> {
        bool synced = false;
        try {
            synced = co_await c->syncProjectInstructions(id);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[projects] instructions sync failed: ") + QString::fromUtf8(e.what()));
            co_return;  // only the answer is reported
        }
        if (!self) co_return;
        toast(synced ? QStringLiteral("已同步项目指令") : QStringLiteral("项目指令同步失败"));
        Q_EMIT self->changed();  // the sync button follows the synced text
    }(this, _projects, projectId));
}

namespace {
// Each row gets all the listed keys, so QML finds the same fields in every row of one list.
QVariantList rowsOf(const QList<Json> &objects, std::initializer_list<const char *> keys) {
    QVariantList out;
    for (const Json &o : objects) {
        QVariantMap row;
        for (const char *key : keys) row.insert(QString::fromLatin1(key), jsonString(o, key));
        out << row;
    }
    return out;
}
}  // namespace

// The two requests fail separately: if the invitations cannot be read, the members are still
// shown. The signal carries the project id because the answer may arrive after the panel has
// turned to another project.
void CodingProjects::loadMembers(const QString &projectId) {
    if (!_projects) return;
    launchGuarded(this, [](QPointer<CodingProjects> self, QPointer<ProjectsController> c, QString id) -> QCoro::Task<void> {
        QList<Json> members;
        try {
            members = co_await c->listMembers(id);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[projects] members of ") + id + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        }
        // The controller went away with its user during the first wait, so nothing is asked or
        // reported any more.
        if (!c) co_return;
        // Invited users who have not answered yet follow the members, marked as waiting; only
        // the owner is told them, so a member's list has none.
        QList<Json> invited;
        try {
            invited = co_await c->listPendingMembers(id);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[projects] invitations of ") + id + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        }
        QVariantList rows = rowsOf(members, {"member_id", "display_name", "role"});
        for (QVariant &row : rowsOf(invited, {"member_id", "display_name", "username", "role"})) {
            QVariantMap entry = row.toMap();
            // Rows of real members lack this key; QML reads it there as undefined, which counts as
            // false.
            entry.insert(QStringLiteral("pending"), true);
            rows << entry;
        }
        if (self) Q_EMIT self->membersReady(id, rows);
    }(this, _projects, projectId));
}

void CodingProjects::removeMember(const QString &projectId, const QString &memberId) {
    if (!_projects) return;
    run([](QPointer<CodingProjects> self, QPointer<ProjectsController> c, QString id, QString member) -> QCoro::Task<void> {
        co_await c->removeMember(id, member);
        // Reached when the removal did not throw. The members are read again from the controller,
        // so no row is struck out on a guess.
        if (self) self->loadMembers(id);
    }(this, _projects, projectId, memberId));
}

// The query goes back with the result, because overlapping searches can finish in any order and a
// receiver can then tell an answer to older text. A failed search answers with no users.
void CodingProjects::searchUsers(const QString &query) {
    if (!_projects) return;
    launchGuarded(this, [](QPointer<CodingProjects> self, QPointer<ProjectsController> c, QString query) -> QCoro::Task<void> {
        QList<Json> users;
        try {
            users = co_await c->searchUsers(query);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[projects] user search failed: ") + QString::fromUtf8(e.what()));
        }
        if (self) Q_EMIT self->usersFound(query, rowsOf(users, {"id", "display_name", "username"}));
    }(this, _projects, query));
}

void CodingProjects::inviteMember(const QString &projectId, const QString &userId, const QString &role) {
    if (!_projects || userId.isEmpty()) return;
    run([](QPointer<CodingProjects> self, QPointer<ProjectsController> c, QString id, QString user, QString role) -> QCoro::Task<void> {
        // When this throws, neither the notice nor the reload below happens, and run shows the
        // error instead.
        co_await c->inviteMember(id, user, role);
        // The invitee shows as waiting until the invitation is answered.
        toast(QStringLiteral("邀请已发送，等待对方接受"));
        if (self) self->loadMembers(id);
    }(this, _projects, projectId, userId, role));
}

// Replaces all rows with what the request returned, so a request that failed leaves the list
// empty. The rows are set before the signal, and a handler sees the new ones.
void CodingProjects::loadInvitations() {
    if (!_projects) return;
    launchGuarded(this, [](QPointer<CodingProjects> self, QPointer<ProjectsController> c) -> QCoro::Task<void> {
        QList<Json> found;
        try {
            found = co_await c->listInvitations();
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[projects] invitations: ") + QString::fromUtf8(e.what()));
        }
        if (!self) co_return;
        QList<QVariantMap> rows;
        for (const Json &o : found) {
            QString owner = jsonString(o, "owner_display_name");
            // An owner without a display name is shown by username.
            if (owner.isEmpty()) owner = jsonString(o, "owner_username");
            rows << QVariantMap{{QStringLiteral("ownerId"), jsonString(o, "owner_id")},
                                {QStringLiteral("projectId"), jsonString(o, "project_id")},
                                {QStringLiteral("projectName"), jsonString(o, "project_name")},
                                {QStringLiteral("role"), jsonString(o, "role")},
                                {QStringLiteral("ownerName"), owner}};
        }
        self->_invitations->setRows(std::move(rows));
        Q_EMIT self->invitationsChanged();
    }(this, _projects));
}

void CodingProjects::answerInvitation(const QString &ownerId, const QString &projectId, bool accept, bool refuseOwner) {
    if (!_projects) return;
    run([](QPointer<CodingProjects> self, QPointer<ProjectsController> c, QString owner, QString id, bool yes,
           bool never) -> QCoro::Task<void> {
        co_await c->answerInvitation(owner, id, yes, never);
        toast(yes ? QStringLiteral("已加入项目") : QStringLiteral("已拒绝邀请"));
        // The invitations are read again after either answer, so the panel shows what is still
        // open.
        if (self) self->loadInvitations();
    }(this, _projects, ownerId, projectId, accept, refuseOwner));
}

void CodingProjects::contextAction(const QString &value, const QString &projectId) {
    if (_projects) run(contextTask(value, projectId));
}

// Carries out one entry of a project's context menu. Values that no branch knows end without any
// effect.
QCoro::Task<void> CodingProjects::contextTask(QString value, QString projectId) {
    QPointer<ProjectsController> c = _projects;
    if (value == QStringLiteral("reveal")) {
        for (const QVariant &row : projects()) {
            const QVariantMap p = row.toMap();
            if (p.value(QStringLiteral("id")).toString() == projectId && !p.value(QStringLiteral("rootPath")).toString().isEmpty())
                ExplorerTreeModel::revealInFileManager(p.value(QStringLiteral("rootPath")).toString());
        }
        co_return;
    }
    if (value == QStringLiteral("leave_project")) {
        // The shared project of that id: the owner it came from, not any other owner's.
        if (!_list) co_return;
        for (const ResolvedProject &p : _list->allProjects())
            if (p.meta.id == projectId && p.sharedOwnerId) {
                co_await c->leaveProject(projectId, *p.sharedOwnerId);
                co_return;
            }
        co_return;
    }
    // Stands after the first two actions, so the sandbox can still be revealed in the file
    // manager, while syncing and all three kinds of removal end here without a message.
    if (projectId == kDefaultSandboxId) co_return;  // the sandbox is never removed
    if (value == QStringLiteral("sync_to_cloud")) {
        co_await c->syncToCloud(projectId);
        // The project's conversations upload again now that it is synced.
        if (_chat.resumeSync) co_await _chat.resumeSync(projectId);
        co_return;
    }
    // Each branch that goes on sets the mode and the last one returns, so an unknown value leaves
    // before any conversation is deleted.
    ProjectRemoveMode mode;
    if (value == QStringLiteral("remove"))
        mode = ProjectRemoveMode::localOnly;
    else if (value == QStringLiteral("remove_trash"))
        mode = ProjectRemoveMode::localAndTrash;
    else if (value == QStringLiteral("delete"))
        mode = ProjectRemoveMode::localAndTrashAndSync;
    else
        co_return;
    // The conversations first, then the project.
    if (_chat.deleteConversations) co_await _chat.deleteConversations(projectId);
    // An exception while the conversations are deleted skips this line, so the project is kept and
    // the action can be repeated. The wait may also have outlived the controller, hence the check.
    if (c) co_await c->remove(projectId, mode);
}

namespace {
// One picker for the whole process, created at first use, so it can be set before any panel exists
// and does not depend on the order in which statics are initialised.
std::function<QString()> &folderPicker() {
    static std::function<QString()> picker;
    return picker;
}
}  // namespace

bool CodingProjects::isDirectory(const QString &path) const { return !path.isEmpty() && QFileInfo(path).isDir(); }

void CodingProjects::logDropZone(const QString &rootPath, const QStringList &additional, const QString &branch) const {
    logLine(QStringLiteral("[explorer] dropZone rootPath=") + rootPath + QStringLiteral(" additional=") +
            additional.join(QStringLiteral(",")) + QStringLiteral(" branch=") + branch);
}

void CodingProjects::setFolderPicker(std::function<QString()> picker) { folderPicker() = std::move(picker); }

QString CodingProjects::pickFolder() const {
    // A picker that was set takes the place of the dialog, and setting an empty function brings
    // the dialog back. Cancelling the dialog gives an empty string, which createProject and
    // addExistingFolder ignore.
    if (folderPicker()) return folderPicker()();
    return QFileDialog::getExistingDirectory(nullptr, QString(), QDir::homePath());
}

}  // namespace tl
