#pragma once
// The coding panel's projects, as the QML singleton "CodingProjects": the active project (its
// name, folder and extra working directories, for the switcher header and the explorer), the
// projects listed in the switcher's dropdown, and the switcher's actions (switch, create, link
// an existing folder, drop a folder, sync, remove, delete), over the signed-in user's project
// stores (`UserProjects`).
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/components/row_list_model.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

class ActiveProjectIdController;
class AuthScope;
class ChatSessionContext;
class CodingProjects;
class CodingWorkspace;
class CurrentUserIdCache;
class EditorPartPersistence;
class MainPageState;
class LocalProjectStatesController;
class Preferences;
class ProjectList;
class ProjectPathStore;
class ProjectsController;
class SignedInScope;
class UserSettingsScope;

/// What the coding panel asks of the chat (each may be empty).
struct CodingChatHooks {
    /// Removes a project's conversations before the project goes.
    std::function<QCoro::Task<void>(QString projectId)> deleteConversations;
    /// Uploads a project's conversations again once the project is synced.
    std::function<QCoro::Task<void>(QString projectId)> resumeSync;
    /// Puts a file or folder into the active conversation's composer.
    std::function<void(QString path)> addToChat;
};
/// The chat of the signed-in user's scope; "Add to Chat" adds to `chat`'s current conversation,
/// switching the sidebar to the AI tab first.
CodingChatHooks codingChatHooks(AuthScope *auth, MainPageState *mainState, std::function<ChatSessionContext *()> chat);

/// The window's project stores, one set per signed-in user (what each project is on this
/// device, the active project, the controller, the list, the sharing procedures): built when a
/// user signs in and dropped when the user goes, so that nothing of one user's projects (their
/// folders, the sandbox) reaches the next. The coding panel, the explorer's project hooks and the
/// open tabs follow the current set; the user's sandbox is made once the user's settings loaded.
/// While the user's sync runs (in the signed-in scope of `auth`), the projects are written to
/// the backend, listed from the user's mirror of its rows (those other users share included)
/// and their instruction files synced.
class UserProjects : public QObject {
    Q_OBJECT
public:
    /// `panel` shows the current set; `workspace`'s tabs follow its active project; `paths` holds
    /// the current set's folders for the tools (all three must outlive this). `users` none: one
    /// set with no user bound (a window without a backend).
    UserProjects(CodingProjects *panel, CodingWorkspace *workspace, ProjectPathStore *paths, UserSettingsScope *settings, CurrentUserIdCache *users,
                 AuthScope *auth, CodingChatHooks chat = {}, QObject *parent = nullptr);
    ~UserProjects() override;

    std::optional<QString> userId() const;
    LocalProjectStatesController *states() const;
    ProjectsController *controller() const;
    ProjectList *list() const;
    /// The active project of the current user's set.
    QString activeProjectId() const;

Q_SIGNALS:
    /// Another project became active, or another user's set (with its own active project) came.
    void activeProjectChanged(const QString &projectId);

private:
    struct Stores;
    void rebuild(std::optional<QString> userId);
    /// Binds the set to the signed-in scope's sync when both are the same user's, else unbinds.
    void bindSync();
    void ensureSandboxOnce();
    /// Makes the default sandbox's folder, then lets the panel's explorer look again.
    void ensureSandbox(ProjectsController *controller);

    QPointer<CodingProjects> _panel;
    QPointer<CodingWorkspace> _workspace;
    ProjectPathStore *_paths;
    QPointer<UserSettingsScope> _settings;
    QPointer<CurrentUserIdCache> _users;
    CodingChatHooks _chat;
    std::unique_ptr<EditorPartPersistence> _tabsMemory;
    std::unique_ptr<Stores> _stores;
    QMetaObject::Connection _listConnection;
    QPointer<SignedInScope> _scope;
    QMetaObject::Connection _scopeConnection;
};

class CodingProjects : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(CodingProjects)
    QML_SINGLETON
    Q_PROPERTY(QString activeProjectId READ activeProjectId NOTIFY changed)
    Q_PROPERTY(QString activeName READ activeName NOTIFY changed)
    Q_PROPERTY(bool isSandbox READ isSandbox NOTIFY changed)
    /// The active project's folder on this device ("" without one).
    Q_PROPERTY(QString rootPath READ rootPath NOTIFY changed)
    Q_PROPERTY(QStringList additionalRoots READ additionalRoots NOTIFY changed)
    Q_PROPERTY(QString userId READ userId NOTIFY changed)
    /// The dropdown's rows that match `projectFilter`: id, name, icon ("lock", "people",
    /// "folder", "cloud"), active, localOnly, shared, cloudBound, sandbox, rootPath,
    /// instructionsDirty.
    Q_PROPERTY(tl::RowListModelBase *projects READ projectModel CONSTANT)
    /// The dropdown's filter text (see `filtered`).
    Q_PROPERTY(QString projectFilter READ projectFilter WRITE setProjectFilter NOTIFY projectFilterChanged)
    Q_PROPERTY(bool available READ available NOTIFY changed)
    /// The user's invitations to other users' projects that wait for an answer: ownerId,
    /// projectId, projectName, role, ownerName.
    Q_PROPERTY(tl::RowListModelBase *invitations READ invitationModel CONSTANT)
    /// Moves when folders were made on disk (the sandbox's), so the explorer looks again.
    Q_PROPERTY(int foldersRevision READ foldersRevision NOTIFY foldersChanged)
public:
    /// The composition's, handed to the engine; an engine given none makes its own (not
    /// default-constructible, so that QML takes it through create()).
    explicit CodingProjects(QObject *parent);
    static CodingProjects *create(QQmlEngine *engine, QJSEngine *);

    QString activeProjectId() const;
    QString activeName() const;
    bool isSandbox() const;
    QString rootPath() const;
    QStringList additionalRoots() const;
    QString userId() const;
    /// All the dropdown's rows, made now.
    QVariantList projects() const;
    MapListModel *projectModel() const { return _projectRows.get(); }
    QString projectFilter() const { return _projectFilter; }
    void setProjectFilter(const QString &filter);
    bool available() const;
    QVariantList invitations() const { return _invitations->toList(); }
    MapListModel *invitationModel() const { return _invitations.get(); }

    /// The dropdown's rows matching a filter (case-insensitive substring; not trimmed).
    Q_INVOKABLE QVariantList filtered(const QString &filter) const;
    /// The rows are made again (whether an instruction file changed is read when they are).
    Q_INVOKABLE void refresh() { Q_EMIT changed(); }
    Q_INVOKABLE void setActive(const QString &id);
    /// The create dialog's result.
    Q_INVOKABLE void createProject(const QString &name, const QString &rootPath, bool localOnly);
    /// A folder picked for "Add Existing Project": linked by its marker, else the candidates
    /// (id, name) come back through `linkCandidatesReady`, else a new local-only project.
    Q_INVOKABLE void addExistingFolder(const QString &folder);
    /// The candidate chosen for a picked folder ("" when the choice was dismissed).
    Q_INVOKABLE void linkFolder(const QString &projectId, const QString &folder);
    /// A folder dropped on the project header or dropdown.
    Q_INVOKABLE void dropFolders(const QStringList &paths);
    /// The project context menu's values ("reveal", "sync_to_cloud", "remove", "remove_trash",
    /// and after their confirmations "delete" and "leave_project").
    Q_INVOKABLE void contextAction(const QString &value, const QString &projectId);
    /// The sync button of a cloud project: syncs its instruction file and tells how it went.
    Q_INVOKABLE void syncInstructions(const QString &projectId);
    /// The members dialog of a cloud project: the members ("member_id", "display_name", "role")
    /// come back through `membersReady`, an empty list on any failure.
    Q_INVOKABLE void loadMembers(const QString &projectId);
    /// Removes a member, then loads the list again.
    Q_INVOKABLE void removeMember(const QString &projectId, const QString &memberId);
    /// Users matching a name ("id", "display_name", "username") through `usersFound`.
    Q_INVOKABLE void searchUsers(const QString &query);
    /// Invites a user with the role "read" or "write", then loads the list again.
    Q_INVOKABLE void inviteMember(const QString &projectId, const QString &userId, const QString &role);
    /// Asks the backend for the invitations again (the list is left empty on failure).
    Q_INVOKABLE void loadInvitations();
    /// Accepts or declines an invitation, then loads the invitations again.
    /// Accepts or declines; `refuseOwner` declines every later invitation of the owner too.
    Q_INVOKABLE void answerInvitation(const QString &ownerId, const QString &projectId, bool accept, bool refuseOwner = false);
    /// Whether a folder exists at the path (checked on every build of the explorer zone).
    Q_INVOKABLE bool isDirectory(const QString &path) const;
    int foldersRevision() const { return _foldersRevision; }
    void noteFoldersMade() {
        ++_foldersRevision;
        Q_EMIT foldersChanged();
    }
    /// The explorer zone's debug line, written once per change of root path.
    Q_INVOKABLE void logDropZone(const QString &rootPath, const QStringList &additional, const QString &branch) const;
    /// The system folder picker: the chosen folder, or "" when cancelled.
    Q_INVOKABLE QString pickFolder() const;
    /// Tests answer the picker themselves.
    static void setFolderPicker(std::function<QString()> picker);

    /// The composition's stores (tests give their own).
    void attach(ProjectsController *projects, ProjectList *list, UserSettingsScope *settings,
                std::function<std::optional<QString>()> userId);
    void setChatHooks(CodingChatHooks chat);
    ProjectsController *controller() const;
    /// Runs an action, turning a failure into a toast; `busyCount` counts the running ones.
    int busyCount() const { return _busy; }

    /// Drop validation and path form of the header drop.
    static QString validateSingleDir(const QStringList &paths);
    static QString normalizeDropPath(QString path);

Q_SIGNALS:
    void changed();
    void foldersChanged();
    void linkCandidatesReady(const QString &folder, const QVariantList &candidates);
    void busyChanged();
    void membersReady(const QString &projectId, const QVariantList &members);
    void usersFound(const QString &query, const QVariantList &users);
    void invitationsChanged();
    void projectFilterChanged();

private:
    int _foldersRevision = 0;
    void run(QCoro::Task<void> task);
    QCoro::Task<void> addExistingTask(QString folder);
    QCoro::Task<void> dropTask(QString path);
    QCoro::Task<void> contextTask(QString value, QString projectId);

    QPointer<ProjectsController> _projects;
    QPointer<ProjectList> _list;
    QPointer<UserSettingsScope> _settings;
    std::function<std::optional<QString>()> _userId;
    CodingChatHooks _chat;
    std::unique_ptr<MapListModel> _invitations;
    std::unique_ptr<MapListModel> _projectRows;
    QString _projectFilter;
    void updateProjectRows();
    QList<QMetaObject::Connection> _connections;
    int _busy = 0;
};

}  // namespace tl
