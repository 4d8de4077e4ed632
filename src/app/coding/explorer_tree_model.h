#pragma once
// The explorer tree of the coding panel as a flat list of visible rows: the project's root
// folder and its additional working directories, folders listed when opened, the open folders
// remembered per user, project and root ("workbench.view.explorer"), open folders rescanned
// 500 ms after the file watcher's last report, a full reload after every explorer operation,
// and the operations the rows, the toolbar and the drop zone start. Questions to the user
// (replace, move, import conflicts) go out as `questionAsked` and come back through `answer`.
#include <QAbstractListModel>
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/coding/explorer_hooks.h"
#include "services/coding_workspace/explorer_scan.h"
#include "utils/settings/user_settings.h"

namespace tl {

class ExplorerUndoManager;
class FileWatcherChangesNotifier;
class OpenTabsNotifier;
class WorkspaceStateStore;

/// Made by QML, it watches through the file watch of its engine's coding workspace.
class ExplorerTreeModel : public QAbstractListModel, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString rootPath READ rootPath WRITE setRootPath NOTIFY inputsChanged)
    Q_PROPERTY(QStringList additionalRoots READ additionalRoots WRITE setAdditionalRoots NOTIFY inputsChanged)
    Q_PROPERTY(QString userId READ userId WRITE setUserId NOTIFY inputsChanged)
    Q_PROPERTY(QString projectId READ projectId WRITE setProjectId NOTIFY inputsChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(QString error READ error NOTIFY loadingChanged)
    Q_PROPERTY(int rootCount READ rootCount NOTIFY loadingChanged)
    Q_PROPERTY(QString externalHoverPath READ externalHoverPath WRITE setExternalHoverPath NOTIFY externalHoverPathChanged)
    Q_PROPERTY(QString activeFilePath READ activeFilePath NOTIFY activeFilePathChanged)
public:
    enum Role {
        PathRole = Qt::UserRole + 1,
        NameRole,
        IsDirectoryRole,
        ExpandedRole,
        DepthRole,
        RowKindRole,  // "entry", "scanning" (the spinner line) or "empty" (the "(empty)" line)
        ChangeRole,   // "", "modified", "added" or "deleted"
        WorkingDirRootRole,
        ProjectRootRole,
    };
    static constexpr int kReloadDelayMs = 500;
    static constexpr qint64 kDoubleTapMs = 300;
    static inline const QString kExpandStateKey = QStringLiteral("workbench.view.explorer");
    static inline const QString kTrashFolder = QStringLiteral(".tl_trash");

    explicit ExplorerTreeModel(QObject *parent = nullptr);
    ~ExplorerTreeModel() override;

    /// Where the root folder is watched and its changes are read (none: nothing is watched).
    /// Set before the root path.
    void setFileChanges(FileWatcherChangesNotifier *changes);
    /// The workspace's open tabs, which follow what the explorer opens, moves and deletes.
    void setOpenTabs(OpenTabsNotifier *tabs);
    /// The workspace's history, which records the explorer's operations and whose undo and redo
    /// the tree follows (none: nothing is recorded).
    void setUndoManager(ExplorerUndoManager *undo);
    /// The workspace's hooks to the rest of the application (none: toasts go to the window's
    /// toast and nothing else is asked).
    void setHooks(std::shared_ptr<const ExplorerHooks> hooks) { _hooks = std::move(hooks); }
    void classBegin() override;
    void componentComplete() override {}

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString rootPath() const { return _rootPath; }
    QStringList additionalRoots() const { return _additionalRoots; }
    QString userId() const { return _userId; }
    QString projectId() const { return _projectId; }
    void setRootPath(const QString &path);
    void setAdditionalRoots(const QStringList &roots);
    void setUserId(const QString &id);
    void setProjectId(const QString &id);
    bool loading() const { return _loading; }
    QString error() const { return _error; }
    int rootCount() const { return int(_roots.size()); }
    QString externalHoverPath() const { return _externalHoverPath; }
    void setExternalHoverPath(const QString &path);
    QString activeFilePath() const;

    /// Full reload (the toolbar's Refresh); the expand state read first when not yet read.
    Q_INVOKABLE void loadTree();
    Q_INVOKABLE void collapseAll();
    Q_INVOKABLE void toggleExpand(const QString &path);
    /// A click: folders open or close; files open as the preview tab, pinned on a second click
    /// within 300 ms.
    Q_INVOKABLE void tap(const QString &path);
    /// The context menu's actions by value ("open", "reveal", "copy", ...).
    Q_INVOKABLE void menuAction(const QString &value, const QString &path);
    Q_INVOKABLE void renameEntry(const QString &path, const QString &newName);
    Q_INVOKABLE void deleteItem(const QString &path);
    /// New File / New Folder in the root folder (a name with "/" makes nested folders).
    Q_INVOKABLE void createEntry(const QString &name, bool isDirectory);
    /// Whether a dragged entry may be dropped on a folder (moving, or copying with `copy`).
    Q_INVOKABLE bool canDropOn(const QString &source, const QString &target, bool copy) const;
    Q_INVOKABLE void treeDrop(const QString &source, const QString &target, bool copy);
    /// Desktop drops: the folder under the pointer (a file row gives its folder, none the root).
    Q_INVOKABLE void externalDrop(const QString &rowPath, const QStringList &paths);
    /// The answer to the latest question: { confirmed, checked } for "confirm"; "cancel", "skip"
    /// or "replace" for "importConflict"; null for a dismissed dialog.
    Q_INVOKABLE void answer(const QVariant &result);
    /// The drop folder of a row: the folder itself, or a file's folder.
    Q_INVOKABLE QString dropFolderOf(const QString &path) const;
    /// Whether Control (the copy key of drags) is held right now.
    Q_INVOKABLE bool copyKeyHeld() const;
    /// The local paths of dropped URLs (others give "").
    Q_INVOKABLE QStringList localPaths(const QList<QUrl> &urls) const;

    /// "Copy" onto the clipboard: the file as a URL list (and for file managers), with its path
    /// as text.
    static void copyEntryToClipboard(const QString &path);
    /// Shows the entry in the desktop's file manager: the file-manager D-Bus call, else the
    /// parent folder with xdg-open.
    static void revealInFileManager(const QString &path);
    /// Whether `path` equals, lies inside or contains one of `set` (backslashes as "/",
    /// trailing "/" removed, case-sensitive).
    static bool isPathCovered(const QString &path, const QStringList &set);
    /// The conflict dialog's text.
    static QString importConflictText(const QStringList &conflicts);
    /// The running flows (rename, delete, drops) and replays, for tests that wait for them.
    int busyCount() const { return _busy; }

Q_SIGNALS:
    void inputsChanged();
    void loadingChanged();
    void externalHoverPathChanged();
    void activeFilePathChanged();
    /// kind "confirm": confirmLabel, message, detail, checkboxLabel, destructive;
    /// kind "importConflict": title, text.
    void questionAsked(const QVariantMap &question);
    void answered(const QVariant &result);
    void busyChanged();
    /// A full load finished (tests and the benchmark wait for it).
    void treeLoaded();

private:
    struct Row {
        ExplorerItem *item = nullptr;
        QString key;
        int depth = 0;
        int kind = 0;  // 0 entry, 1 scanning, 2 empty
    };

    QCoro::Task<void> init();
    QCoro::Task<void> loadTreeTask();
    QCoro::Task<void> expandTask(QString path, int depth);
    QCoro::Task<void> renameTask(QString path, QString newName);
    QCoro::Task<void> deleteTask(QString path);
    QCoro::Task<void> treeDropTask(QString source, QString target, bool copy);
    QCoro::Task<void> externalDropTask(QString target, QStringList paths);
    QCoro::Task<void> addWorkingDirs(QStringList folders);
    QCoro::Task<void> importInto(QString target, QStringList sources);
    QCoro::Task<QVariant> ask(QVariantMap question);
    void startTask(QCoro::Task<void> task);

    ExplorerItem *find(const QString &path, int *depth = nullptr) const;
    void recordExpand(const QString &path, bool expanded);
    void persistExpandState();
    WorkspaceStateStore &stateStore();
    /// Rows rebuilt from the tree; only the changed stretch is removed and inserted.
    void rebuildRows();
    /// Replaced items stay alive until the rows no longer point at them.
    void retireChildren(ExplorerItem &item);
    void onFileChanges();
    void incrementalRefresh();
    void onUndoChanged();
    void openFile(const QString &path, bool pin);
    void toast(const QString &message) const;
    UserSettingsPtr settings() const;

    QString _rootPath;
    QStringList _additionalRoots;
    QString _userId;
    QString _projectId;
    std::vector<ExplorerItemPtr> _roots;
    std::vector<Row> _rows;
    std::vector<ExplorerItemPtr> _retired;
    bool _loading = true;
    QString _error;
    QHash<QString, bool> _expandState;
    QStringList _expandOrder;  // insertion order of _expandState, for what is stored
    bool _expandStateLoaded = false;
    std::unique_ptr<WorkspaceStateStore> _store;
    QSet<QString> _scanning;
    QHash<QString, QString> _changes;  // path -> "modified" / "added" / "deleted"
    QString _externalHoverPath;
    QHash<QString, qint64> _lastTapAt;
    QTimer _reloadTimer;
    QPointer<FileWatcherChangesNotifier> _fileChanges;
    QMetaObject::Connection _fileChangesConnection;
    QPointer<OpenTabsNotifier> _tabs;
    QMetaObject::Connection _tabsConnection;
    QPointer<ExplorerUndoManager> _undo;
    QMetaObject::Connection _undoConnection;
    std::shared_ptr<const ExplorerHooks> _hooks = std::make_shared<const ExplorerHooks>();
    quint64 _loadGeneration = 0;
    bool _initStarted = false;
    int _busy = 0;
    QVariant _lastAnswer;
    quint64 _answerSerial = 0;
};

}  // namespace tl
