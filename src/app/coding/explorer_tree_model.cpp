/*
 * Turns folder trees on disk into a flat list of rows for a QML view and carries out the file
 * operations started from it. Listings run on worker threads and come back as trees of items;
 * rebuildRows() then flattens the open folders into rows that hold bare pointers into those trees,
 * so replaced items wait in _retired until the rows have moved on. Setters bring in the root, the
 * hooks and the workspace's shared objects, and a changed root leads to init(), which restores the
 * open folders, starts the watch and loads. File operations are coroutines run through
 * startTask(); they record undo entries and keep the open tabs in step, and the tree reloads when
 * the undo history reports a change or rescans single folders when the watcher does.
 */
#include "app/coding/explorer_tree_model.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QUrl>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include "app/coding/coding_drops.h"
#include "app/coding/coding_workspace.h"
#include "app/engine_contexts.h"
#include "app/guarded_launcher.h"
#include "app/toast.h"
#include "services/coding_workspace/editor_resolver.h"
#include "services/coding_workspace/explorer_file_ops.h"
#include "services/coding_workspace/file_watcher_service.h"
#include "services/coding_workspace/open_tabs.h"
#include "services/workspace_state/workspace_state_store.h"
#include "utils/json.h"
#include "utils/log.h"

namespace tl {

namespace {

// These words reach QML through ChangeRole, so a view that compares them depends on the exact
// spelling. A value outside the enum gives an empty string, the same as an entry with no change.
QString changeName(FileChangeType type) {
    switch (type) {
    case FileChangeType::modified: return QStringLiteral("modified");
    case FileChangeType::added: return QStringLiteral("added");
    case FileChangeType::deleted: return QStringLiteral("deleted");
    }
    return {};
}

QString errorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

using RootsPtr = std::shared_ptr<std::vector<ExplorerItemPtr>>;

/// A worker's listing, or its error text.
struct ScanOutcome {
    // Null marks a failed listing, with the reason in error; an empty vector is a listing that
    // found nothing.
    RootsPtr items;
    QString error;
};

}  // namespace

ExplorerTreeModel::ExplorerTreeModel(QObject *parent) : QAbstractListModel(parent) {
    // Single shot, and started again by onFileChanges(), so a burst of changes ends in one rescan,
    // kReloadDelayMs after the last of them.
    _reloadTimer.setSingleShot(true);
    _reloadTimer.setInterval(kReloadDelayMs);
    connect(&_reloadTimer, &QTimer::timeout, this, &ExplorerTreeModel::incrementalRefresh);
}

ExplorerTreeModel::~ExplorerTreeModel() {
    if (_store) _store->dispose();
    // The watch service belongs to the workspace and may by now watch another root, so it is
    // stopped only while it still watches this model's one.
    if (_fileChanges && !_rootPath.isEmpty() && _fileChanges->service().watchedRoot() == _rootPath)
        _fileChanges->service().stopWatching();
}

// QML calls this before it sets the element's own properties, so the shared objects are in place
// by the time the root path arrives. Without a workspace in the engine nothing is attached here,
// and the setters can be called directly.
void ExplorerTreeModel::classBegin() {
    if (CodingWorkspace *workspace = engineContextFor<CodingWorkspace>(this)) {
        setFileChanges(&workspace->fileChanges());
        setOpenTabs(&workspace->openTabs());
        setUndoManager(&workspace->explorerUndo());
        setHooks(workspace->explorerHooks());
    }
}

void ExplorerTreeModel::setUndoManager(ExplorerUndoManager *undo) {
    // The old connection goes first, or a replaced history would still reload this tree. On the
    // first call the handle is empty and disconnecting it does nothing.
    disconnect(_undoConnection);
    _undo = undo;
    if (undo) _undoConnection = connect(undo, &ExplorerUndoManager::changed, this, &ExplorerTreeModel::onUndoChanged);
}

void ExplorerTreeModel::setOpenTabs(OpenTabsNotifier *tabs) {
    disconnect(_tabsConnection);
    _tabs = tabs;
    if (_tabs) _tabsConnection = connect(_tabs, &OpenTabsNotifier::stateChanged, this, &ExplorerTreeModel::activeFilePathChanged);
    // Sent even when the tabs object is null, because the active path then becomes empty and
    // bindings have to read it again.
    Q_EMIT activeFilePathChanged();
}

void ExplorerTreeModel::setFileChanges(FileWatcherChangesNotifier *changes) {
    disconnect(_fileChangesConnection);
    _fileChanges = changes;
    if (changes)
        _fileChangesConnection =
            connect(changes, &FileWatcherChangesNotifier::stateChanged, this, &ExplorerTreeModel::onFileChanges);
    // The changes already reported mark their rows; they need no rescan.
    onFileChanges();
    // onFileChanges() has just started the timer if there were changes; stopping it here leaves
    // the marks and drops the rescan.
    _reloadTimer.stop();
}

// The tree is shown as a flat list in which depth is only a role, so a valid parent has no
// children.
int ExplorerTreeModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(_rows.size()); }

QVariant ExplorerTreeModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= int(_rows.size())) return {};
    const Row &row = _rows[size_t(index.row())];
    // A placeholder row points at the folder it stands under, so its path and name roles give that
    // folder's values.
    const ExplorerItem &item = *row.item;
    switch (role) {
    case PathRole: return item.path;
    case NameRole: return item.name;
    case IsDirectoryRole: return item.isDirectory;
    case ExpandedRole: return item.expanded;
    case DepthRole: return row.depth;
    // Kind 0 is an item itself, 1 the line shown while an open folder is being listed, and 2 the
    // line under an open folder that has no children.
    case RowKindRole:
        return row.kind == 0 ? QStringLiteral("entry") : row.kind == 1 ? QStringLiteral("scanning") : QStringLiteral("empty");
    // Limited to entry rows, since a placeholder shares its folder's path and would repeat the
    // folder's mark.
    case ChangeRole: return row.kind == 0 ? _changes.value(item.path) : QString();
    // Depth 0 is needed as well as the path: an additional root that also lies inside the project
    // shows up a second time as an ordinary folder, and that row is not a root.
    case WorkingDirRootRole: return row.kind == 0 && row.depth == 0 && _additionalRoots.contains(item.path);
    case ProjectRootRole: return row.kind == 0 && row.depth == 0 && !_additionalRoots.contains(item.path);
    }
    return {};
}

QHash<int, QByteArray> ExplorerTreeModel::roleNames() const {
    return {{PathRole, "path"},           {NameRole, "name"},           {IsDirectoryRole, "isDirectory"},
            {ExpandedRole, "expanded"},   {DepthRole, "depth"},         {RowKindRole, "rowKind"},
            {ChangeRole, "change"},       {WorkingDirRootRole, "workingDirRoot"}, {ProjectRootRole, "projectRoot"}};
}

void ExplorerTreeModel::setRootPath(const QString &path) {
    if (path == _rootPath) return;
    _rootPath = path;
    Q_EMIT inputsChanged();
    // Another root: its own remembered folders, its own watch.
    _expandState.clear();
    _expandOrder.clear();
    _expandStateLoaded = false;
    // After the other inputs of the same change (a view sets them one by one): the stored
    // state belongs to the user and project as well.
    QTimer::singleShot(0, this, [this, path] {
        // A root that was replaced before this ran is dropped here; the later call has queued its
        // own start.
        if (_rootPath == path) startTask(init());
    });
}

void ExplorerTreeModel::setAdditionalRoots(const QStringList &roots) {
    if (roots == _additionalRoots) return;
    _additionalRoots = roots;
    Q_EMIT inputsChanged();
    // Before init() has run there is nothing to reload, because its own load reads the additional
    // roots as they are by then.
    if (_initStarted) loadTree();
}

// Nothing is reloaded here: stateStore() compares the ids on each use and makes a new store when
// they differ.
void ExplorerTreeModel::setUserId(const QString &id) {
    if (id == _userId) return;
    _userId = id;
    Q_EMIT inputsChanged();
}

void ExplorerTreeModel::setProjectId(const QString &id) {
    if (id == _projectId) return;
    _projectId = id;
    Q_EMIT inputsChanged();
}

void ExplorerTreeModel::setExternalHoverPath(const QString &path) {
    if (path == _externalHoverPath) return;
    _externalHoverPath = path;
    Q_EMIT externalHoverPathChanged();
}

QString ExplorerTreeModel::activeFilePath() const {
    const TabItem *active = _tabs ? _tabs->state().activeTab() : nullptr;
    // Tabs of other kinds, such as web pages or images, count as no active file even if they carry
    // a path.
    return active && active->kind == TabKind::file ? active->filePath : QString();
}

// Runs a task while _busy counts it, so overlapping tasks keep the model busy until the last one
// ends. An exception that leaves the task is only logged; tasks that want the user to see a
// failure catch it themselves.
void ExplorerTreeModel::startTask(QCoro::Task<void> task) {
    ++_busy;
    Q_EMIT busyChanged();
    // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
    // while captures would die with the lambda object at the first suspension.
    launchGuarded(this, [](QPointer<ExplorerTreeModel> self, QCoro::Task<void> task) -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[explorer] ") + errorText(e));
        }
        // The model may have been destroyed while the task was suspended, and then there is no
        // counter left to lower.
        if (self) {
            --self->_busy;
            Q_EMIT self->busyChanged();
        }
    }(QPointer<ExplorerTreeModel>(this), std::move(task)));
}

// Restores the open folders, starts the watch and loads the tree, in that order, because
// loadTreeTask() copies _expandState when it starts and would otherwise show every remembered
// folder closed.
QCoro::Task<void> ExplorerTreeModel::init() {
    QPointer<ExplorerTreeModel> self(this);
    // Set before the check for an empty root, so additional roots that arrive later still load
    // when there is no project folder.
    _initStarted = true;
    const QString root = _rootPath;
    if (root.isEmpty()) co_return;
    if (!_expandStateLoaded) {
        // Set before the wait, so a second init() for the same root does not read the stored state
        // again.
        _expandStateLoaded = true;
        try {
            const std::optional<QString> stored = co_await stateStore().getString(kExpandStateKey);
            // The root changed during the read, so these paths belong to the old one; the new
            // root's init() reads its own.
            if (!self || self->_rootPath != root) co_return;
            // With exceptions turned off, malformed text gives a discarded value, which is not an
            // array and therefore opens nothing.
            const Json paths = stored ? Json::parse(stored->toStdString(), nullptr, false) : Json();
            // Anything but an array of strings counts as no folder open.
            if (paths.is_array())
                for (const Json &p : paths)
                    if (p.is_string()) recordExpand(QString::fromStdString(p.get<std::string>()), true);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[explorer] expand state unreadable: ") + errorText(e));
        }
    }
    if (_fileChanges) _fileChanges->service().startWatching(root);
    co_await loadTreeTask();
}

void ExplorerTreeModel::loadTree() { startTask(loadTreeTask()); }

// Lists the roots on a worker and swaps the result in. Loads may overlap, and only the newest
// counts: if load 2 starts while load 1 is listing, _loadGeneration is 2 when load 1 returns with
// 1, so load 1 leaves without touching the tree, and loading stays true until load 2 ends.
QCoro::Task<void> ExplorerTreeModel::loadTreeTask() {
    QPointer<ExplorerTreeModel> self(this);
    const quint64 generation = ++_loadGeneration;
    _loading = true;
    _error.clear();
    Q_EMIT loadingChanged();
    QStringList paths;
    if (!_rootPath.isEmpty()) paths << _rootPath;
    paths << _additionalRoots;
    logLine(QStringLiteral("[explorer] _loadTree rootPath=") + _rootPath + QStringLiteral(" additional=") +
            _additionalRoots.join(QStringLiteral(",")));
    for (const QString &p : std::as_const(paths))
        logLine(QStringLiteral("[explorer] _loadTree scan=") + p + QStringLiteral(" exists=") +
                (QFileInfo(p).isDir() ? QStringLiteral("true") : QStringLiteral("false")));
    // The worker gets copies and never touches the model, which may change or be destroyed while
    // the listing runs.
    const QHash<QString, bool> expandState = _expandState;
    auto future = QtConcurrent::run([paths, expandState]() -> ScanOutcome {
        try {
            return {std::make_shared<std::vector<ExplorerItemPtr>>(buildExplorerRoots(paths, expandState)), {}};
        } catch (const std::exception &e) {
            // Carried back as text, so that a failure takes the same route as a result, including
            // the check for a newer load.
            return {nullptr, errorText(e)};
        }
    });
    // Awaited from a variable: GCC 12 mishandles temporaries in a co_await expression.
    const ScanOutcome outcome = co_await future;
    // A later load replaced this one.
    if (!self || generation != _loadGeneration) co_return;
    if (outcome.items) {
        logLine(QStringLiteral("[explorer] _loadTree roots=") + QString::number(outcome.items->size()));
        // The new tree holds none of the folders that were being listed, so their placeholders
        // must not come back. An expandTask() still running looks its folder up by path in the new
        // tree.
        _scanning.clear();
        // The rows still point at these items, and a view may read them while rebuildRows()
        // reports its changes, so they are kept until it ends.
        for (auto &old : _roots) _retired.push_back(std::move(old));
        _roots = std::move(*outcome.items);
        rebuildRows();
    } else {
        logLine(QStringLiteral("[explorer] _loadTree error=") + outcome.error);
        // The previous tree and its rows stay in place beside the error text.
        _error = outcome.error;
    }
    _loading = false;
    Q_EMIT loadingChanged();
    Q_EMIT treeLoaded();
}

// Finds the item for a path and, if asked, its depth; depth is left untouched when nothing is
// found. The pointer must not be kept across a co_await, because a load can replace the item
// meanwhile.
ExplorerItem *ExplorerTreeModel::find(const QString &path, int *depth) const {
    // Open folders only: a closed folder's cached children are not on screen.
    std::function<ExplorerItem *(const std::vector<ExplorerItemPtr> &, int)> walk =
        [&](const std::vector<ExplorerItemPtr> &items, int d) -> ExplorerItem * {
        for (const auto &item : items) {
            if (item->path == path) {
                if (depth) *depth = d;
                return item.get();
            }
            // The added slash keeps siblings apart: "/p/ab" does not lie under "/p/a". A miss
            // inside one folder goes on with the next item, since an additional root may lie
            // within a closed folder of the project.
            if (item->isDirectory && item->expanded && path.startsWith(item->path + QLatin1Char('/')))
                if (ExplorerItem *found = walk(item->children, d + 1)) return found;
        }
        return nullptr;
    };
    return walk(_roots, 0);
}

// Flattens the open part of the tree and tells the view the smallest single stretch that differs.
// With old rows p, a, b and a placeholder added under a, the new rows are p, a, a's placeholder,
// b: head is 2 and tail is 1, so nothing is removed and one row is inserted at 2. Call it after
// every change to _roots, to an item's children or expanded flag, or to _scanning.
void ExplorerTreeModel::rebuildRows() {
    std::vector<Row> next;
    std::function<void(const std::vector<ExplorerItemPtr> &, int)> add = [&](const std::vector<ExplorerItemPtr> &items, int depth) {
        for (const auto &item : items) {
            // The prefix tells an entry from the placeholder of the same path, so replacing
            // "scanning" with "empty" counts as a changed row.
            next.push_back({item.get(), QStringLiteral("e:") + item->path, depth, 0});
            if (!item->isDirectory || !item->expanded) continue;
            if (_scanning.contains(item->path))
                next.push_back({item.get(), QStringLiteral("s:") + item->path, depth, 1});
            else if (item->children.empty())
                next.push_back({item.get(), QStringLiteral("m:") + item->path, depth, 2});
            else
                add(item->children, depth + 1);
        }
    };
    add(_roots, 0);
    // Only the changed stretch is removed and inserted, so the view keeps its place.
    const size_t oldSize = _rows.size(), newSize = next.size();
    size_t head = 0;
    while (head < oldSize && head < newSize && _rows[head].key == next[head].key) ++head;
    size_t tail = 0;
    // Bounded by what head left over, so no row is counted twice; for two equal lists head takes
    // them all and tail stays 0.
    while (tail < oldSize - head && tail < newSize - head && _rows[oldSize - 1 - tail].key == next[newSize - 1 - tail].key)
        ++tail;
    if (oldSize - tail > head) {
        beginRemoveRows({}, int(head), int(oldSize - tail - 1));
        _rows.erase(_rows.begin() + qsizetype(head), _rows.begin() + qsizetype(oldSize - tail));
        endRemoveRows();
    }
    if (newSize - tail > head) {
        beginInsertRows({}, int(head), int(newSize - tail - 1));
        _rows.insert(_rows.begin() + qsizetype(head), next.begin() + qsizetype(head), next.begin() + qsizetype(newSize - tail));
        endInsertRows();
    }
    _rows = std::move(next);  // same keys; the items may be new objects
    // A row that kept its key may still have changed, as a folder does when it closes, so every
    // row is announced.
    if (!_rows.empty()) Q_EMIT dataChanged(index(0), index(int(_rows.size()) - 1));
    // Only now does no row point at the replaced items, so this is where they can be freed.
    _retired.clear();
}

// Moving the owning pointers leaves the items at their addresses, so the rows that point at them
// stay valid until the next rebuildRows().
void ExplorerTreeModel::retireChildren(ExplorerItem &item) {
    for (auto &child : item.children) _retired.push_back(std::move(child));
    item.children.clear();
}

void ExplorerTreeModel::recordExpand(const QString &path, bool expanded) {
    // A path enters the order once; closing and reopening a folder keeps its first place.
    if (!_expandState.contains(path)) _expandOrder << path;
    _expandState.insert(path, expanded);
}

// Gives the store for the current user, project and root, making a new one when any of them has
// changed. The reference holds only until such a change, so ask again on each use.
WorkspaceStateStore &ExplorerTreeModel::stateStore() {
    if (!_store || _store->userId() != _userId || _store->projectId() != _projectId || _store->rootPath() != _rootPath) {
        if (_store) _store->dispose();
        _store = std::make_unique<WorkspaceStateStore>(_userId, _projectId, _rootPath);
    }
    return *_store;
}

void ExplorerTreeModel::persistExpandState() {
    // Without a root there is no project folder to store the state for.
    if (_rootPath.isEmpty()) return;
    Json open = Json::array();
    // Closed folders stay in _expandState as false and are left out here, so only open ones are
    // stored, in the order they were first recorded.
    for (const QString &p : std::as_const(_expandOrder))
        if (_expandState.value(p)) open.push_back(p.toStdString());
    launchGuarded(this, stateStore().setString(kExpandStateKey, QString::fromStdString(open.dump())));
}

void ExplorerTreeModel::collapseAll() {
    for (auto &root : _roots) {
        // Only the roots need closing: their children are dropped, and with them the expanded
        // flags further down.
        root->expanded = false;
        retireChildren(*root);
    }
    _expandState.clear();
    _expandOrder.clear();
    // A listing still under way puts no row back on its own: its result goes to a closed root, or
    // its folder is no longer found.
    _scanning.clear();
    rebuildRows();
    persistExpandState();
}

// Opens or closes a folder that is on screen; other paths and files are ignored. Opening shows the
// placeholder at once and stores the state before the listing is done, and it lists the folder
// again even when children are cached.
void ExplorerTreeModel::toggleExpand(const QString &path) {
    int depth = 0;
    ExplorerItem *item = find(path, &depth);
    if (!item || !item->isDirectory) return;
    if (item->expanded) {
        item->expanded = false;  // the children stay cached
        recordExpand(path, false);
        persistExpandState();
        rebuildRows();
        return;
    }
    item->expanded = true;
    // Must come before rebuildRows(), which would otherwise show the cached children or the
    // "empty" line instead of the placeholder.
    _scanning.insert(path);
    recordExpand(path, true);
    persistExpandState();
    rebuildRows();
    startTask(expandTask(path, depth + 1));
}

// Path and depth are taken by value, since the caller's references may be gone by the time the
// coroutine resumes.
QCoro::Task<void> ExplorerTreeModel::expandTask(QString path, int depth) {
    QPointer<ExplorerTreeModel> self(this);
    auto future = QtConcurrent::run([path, depth]() -> ScanOutcome {
        try {
            return {std::make_shared<std::vector<ExplorerItemPtr>>(scanExplorerDir(path, depth)), {}};
        } catch (const std::exception &) {
            return {std::make_shared<std::vector<ExplorerItemPtr>>(), {}};  // opens empty
        }
    });
    // Awaited from a variable: GCC 12 mishandles temporaries in a co_await expression.
    const ScanOutcome outcome = co_await future;
    if (!self) co_return;
    _scanning.remove(path);
    // Looked up again rather than kept from before the wait: a load may have replaced the item, or
    // a parent may have been closed, in which case the listing is dropped.
    if (ExplorerItem *item = find(path)) {
        retireChildren(*item);
        // The items are never null here, because the worker returns an empty vector on failure as
        // well.
        item->children = std::move(*outcome.items);
    }
    rebuildRows();
}

// Rebuilds the map of marks from the watcher's list; when a path occurs twice, the later change
// wins. An unchanged map neither repaints nor delays a pending rescan, and an emptied one removes
// the marks without a rescan.
void ExplorerTreeModel::onFileChanges() {
    QHash<QString, QString> next;
    if (_fileChanges)
        for (const FileChange &c : _fileChanges->state()) next.insert(c.path, changeName(c.type));
    if (next == _changes) return;
    _changes = next;
    if (!_rows.empty()) Q_EMIT dataChanged(index(0), index(int(_rows.size()) - 1), {ChangeRole});
    if (!_changes.isEmpty()) _reloadTimer.start();
}

void ExplorerTreeModel::incrementalRefresh() {
    // A load under way lists the whole tree anyway, so the partial rescan is dropped.
    if (_loading || _roots.empty() || _changes.isEmpty()) return;
    QSet<QString> targets;
    for (auto it = _changes.cbegin(); it != _changes.cend(); ++it) {
        const QString parent = parentPath(it.key());
        // Changes at the top of the file system or with a bare relative name have no parent folder
        // worth relisting.
        if (parent != QStringLiteral(".") && parent != QStringLiteral("/")) targets.insert(parent);
        targets.insert(it.key());
    }
    bool matched = false;
    for (const QString &target : std::as_const(targets)) {
        int depth = 0;
        ExplorerItem *item = find(target, &depth);
        if (!item || !item->isDirectory) continue;
        matched = true;
        // The children of an open folder have rows pointing at them, so they are set aside before
        // the node is filled again.
        if (item->expanded) retireChildren(*item);
        try {
            restoreExplorerNode(*item, _expandState, depth);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[explorer] rescan failed: ") + errorText(e));  // previous children stay
        }
    }
    if (matched) rebuildRows();
}

// Reloads the tree after any change of the history, then lets the open tabs follow a replayed undo
// or redo. Only moves and renames matter to tabs; the copy and delete steps of an import leave
// them alone.
void ExplorerTreeModel::onUndoChanged() {
    loadTree();
    if (!_undo || !_undo->lastReplayed()) return;
    const ExplorerUndo &entry = *_undo->lastReplayed();
    for (const UndoStep &step : _undo->lastReplayedWasRedo() ? entry.forward : entry.backward)
        if ((step.action == FsAction::move || step.action == FsAction::rename) && _tabs) _tabs->moveFile(step.from, step.to);
}

// Null both without a hook and while the settings are not loaded, so callers need a default for
// either case.
UserSettingsPtr ExplorerTreeModel::settings() const {
    return _hooks->settings ? _hooks->settings() : nullptr;
}

void ExplorerTreeModel::toast(const QString &message) const {
    if (_hooks->toast)
        _hooks->toast(message);
    else
        AppToast::show(message, AppToastType::info, 3000);
}

void ExplorerTreeModel::openFile(const QString &path, bool pin) {
    const UserSettingsPtr s = settings();
    // Until the settings are loaded the file opens with the default associations.
    const TabItem tab = EditorResolver::resolveFile(path, s ? s->editorAssociations : EditorAssociations{});
    if (!_tabs) return;
    _tabs->openTab(tab);
    // Pinning goes by the tab's id, so the tab has to be open first.
    if (pin) _tabs->pinTab(tab.id);
}

void ExplorerTreeModel::tap(const QString &path) {
    const QFileInfo info(path);
    if (info.isDir()) {
        toggleExpand(path);
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const auto last = _lastTapAt.constFind(path);
    // Both taps of a double tap open the file, and the second also pins it. Times are kept for
    // each path, so quick taps on two different files pin neither.
    openFile(path, last != _lastTapAt.constEnd() && now - *last < kDoubleTapMs);
    _lastTapAt.insert(path, now);
}

// The values are those of the context menu's entries; an unknown one does nothing.
void ExplorerTreeModel::menuAction(const QString &value, const QString &path) {
    if (value == QStringLiteral("open")) {
        if (QFileInfo(path).isDir())
            toggleExpand(path);
        else
            openFile(path, false);
    } else if (value == QStringLiteral("reveal")) {
        revealInFileManager(path);
    } else if (value == QStringLiteral("copy")) {
        copyEntryToClipboard(path);
    } else if (value == QStringLiteral("copy_path")) {
        QGuiApplication::clipboard()->setText(path);
    } else if (value == QStringLiteral("copy_relative_path")) {
        // With the root /p, the file /p/src/a.cpp is copied as src/a.cpp.
        QGuiApplication::clipboard()->setText(QDir(_rootPath).relativeFilePath(path));
    } else if (value == QStringLiteral("delete")) {
        deleteItem(path);
    } else if (value == QStringLiteral("remove_working_dir")) {
        if (!_hooks->removeWorkingDirectory) return;
        // The hooks are passed along as a shared pointer, so the function being awaited outlives
        // the model; only the message needs the model itself.
        startTask([](QPointer<ExplorerTreeModel> self, std::shared_ptr<const ExplorerHooks> hooks, QString project,
                     QString path) -> QCoro::Task<void> {
            try {
                co_await hooks->removeWorkingDirectory(project, path);
            } catch (const std::exception &e) {
                if (self) self->toast(QStringLiteral("Remove failed: ") + errorText(e));
            }
        }(this, _hooks, _projectId, path));
    } else if (value == QStringLiteral("add_to_chat")) {
        if (_hooks->addToChat) _hooks->addToChat(path);
    }
}

void ExplorerTreeModel::copyEntryToClipboard(const QString &path) {
    auto *mime = new QMimeData();
    const QUrl url = QUrl::fromLocalFile(path);
    mime->setUrls({url});
    // GNOME's file manager reads this format: the word "copy", then one URL per line. The plain
    // URL list serves other programs, and the text serves editors.
    mime->setData(QStringLiteral("x-special/gnome-copied-files"), "copy\n" + url.toEncoded());
    mime->setText(path);
    // The clipboard takes ownership of mime, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(mime);
}

// Asks the desktop's file manager over D-Bus to select the entry, and falls back to opening the
// parent folder with xdg-open. The process object has no parent and deletes itself, so it may
// outlive the model.
void ExplorerTreeModel::revealInFileManager(const QString &path) {
    // Not awaited: the file manager opens in its own time.
    auto *dbus = new QProcess();
    QObject::connect(dbus, &QProcess::finished, dbus, [dbus, path](int code, QProcess::ExitStatus status) {
        if (code != 0 || status != QProcess::NormalExit)
            QProcess::startDetached(QStringLiteral("xdg-open"), {parentPath(path)});
        dbus->deleteLater();
    });
    QObject::connect(dbus, &QProcess::errorOccurred, dbus, [dbus, path](QProcess::ProcessError error) {
        // A process that fails to start never emits finished, so it is handled here; a crash does
        // emit it, and handling that here too would open the folder twice.
        if (error != QProcess::FailedToStart) return;
        QProcess::startDetached(QStringLiteral("xdg-open"), {parentPath(path)});
        dbus->deleteLater();
    });
    dbus->start(QStringLiteral("dbus-send"),
                {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.FileManager1"),
                 QStringLiteral("--type=method_call"), QStringLiteral("/org/freedesktop/FileManager1"),
                 QStringLiteral("org.freedesktop.FileManager1.ShowItems"),
                 QStringLiteral("array:string:") + QString::fromUtf8(QUrl::fromLocalFile(path).toEncoded()),
                 QStringLiteral("string:")});
}

void ExplorerTreeModel::renameEntry(const QString &path, const QString &newName) {
    startTask(renameTask(path, newName));
}

QCoro::Task<void> ExplorerTreeModel::renameTask(QString path, QString newName) {
    QPointer<ExplorerTreeModel> self(this);
    // The tabs and the history follow the file even when the explorer has gone meanwhile.
    const QPointer<OpenTabsNotifier> tabs = _tabs;
    const QPointer<ExplorerUndoManager> undo = _undo;
    // An empty or unchanged name ends the rename quietly, with no undo entry.
    if (newName.isEmpty() || newName == baseName(path)) co_return;
    const QString parent = parentPath(path);
    try {
        auto renaming = runOffThread([path, parent, newName] { return moveEntry(path, parent, newName); });
        // The path the move really ended at; the history and the tabs use it rather than one put
        // together here.
        const QString to = co_await std::move(renaming);
        if (undo) undo->push(ExplorerOps::rename(path, to));
        if (tabs) tabs->moveFile(path, to);
    } catch (const std::exception &e) {
        if (self) self->toast(QStringLiteral("Rename failed: ") + errorText(e));
    }
}

void ExplorerTreeModel::deleteItem(const QString &path) { startTask(deleteTask(path)); }

// Moves the entry into the trash folder under the root, so that it can be undone; without a root
// the entry is deleted outright and no undo entry is made. Only a working directory's root asks
// first.
QCoro::Task<void> ExplorerTreeModel::deleteTask(QString path) {
    QPointer<ExplorerTreeModel> self(this);
    const QPointer<OpenTabsNotifier> tabs = _tabs;
    const QPointer<ExplorerUndoManager> undo = _undo;
    const std::shared_ptr<const ExplorerHooks> hooks = _hooks;  // the model may go while this runs
    // Read before the first wait, because the list of additional roots may change while the
    // question is open.
    const bool workingDirRoot = _additionalRoots.contains(path);
    if (workingDirRoot) {
        auto asking = ask(
            {{QStringLiteral("kind"), QStringLiteral("confirm")},
             {QStringLiteral("confirmLabel"), QStringLiteral("Delete")},
             {QStringLiteral("destructive"), true},
             {QStringLiteral("message"), QStringLiteral("Delete folder \"%1\" and all its contents?").arg(baseName(path))},
             {QStringLiteral("detail"),
              QStringLiteral("The folder is moved into a hidden trash directory and can be restored with Cmd+Z.")}});
        const QVariant answer = co_await std::move(asking);
        // A dismissed question gives an empty map, which counts as a refusal.
        if (!self || !answer.toMap().value(QStringLiteral("confirmed")).toBool()) co_return;
    }
    const QString root = _rootPath;
    const QString project = _projectId;
    try {
        if (root.isEmpty()) {
            auto deleting = runOffThread([path] {
                deleteEntry(path);
                return QString();
            });
            co_await std::move(deleting);
        } else {
            const QString trash = joinPath(root, kTrashFolder);
            auto trashing = runOffThread([path, trash] {
                if (!QDir().mkpath(trash)) throw ExplorerFsError(QStringLiteral("Cannot create folder: ") + trash);
                // The trash may already hold something of this name, so a free one is chosen
                // there.
                return moveEntry(path, trash, freeName(trash, baseName(path), QFileInfo(path).isDir()));
            });
            const QString trashed = co_await std::move(trashing);
            // Recorded before the hook below runs, so a hook that throws still leaves the move
            // undoable.
            if (undo) undo->push(ExplorerOps::move(path, trashed));
        }
        if (workingDirRoot && hooks->removeWorkingDirectory) co_await hooks->removeWorkingDirectory(project, path);
        // Comes last, so a failed delete leaves the file's tab open.
        if (tabs) tabs->closeTabByPath(path);
    } catch (const std::exception &e) {
        if (self) self->toast(QStringLiteral("Delete failed: ") + errorText(e));
    }
}

// Creates the entry under the root, whichever row is selected. The name may hold slashes:
// "src/new/a.txt" also makes the missing folders src and src/new.
void ExplorerTreeModel::createEntry(const QString &name, bool isDirectory) {
    const QString text = name.trimmed();
    if (text.isEmpty() || _rootPath.isEmpty()) return;
    const QString path = joinPath(_rootPath, text);
    // exists() follows links and reports a dangling one as missing, so links are tested for
    // separately.
    const QFileInfo info(path);
    // An existing name changes nothing, and records nothing: its undo would delete what was there.
    if (info.exists() || info.isSymLink()) return;
    bool ok = false;
    QString error;
    if (isDirectory) {
        ok = QDir().mkpath(path);
        if (!ok) error = QStringLiteral("cannot create ") + path;
    } else {
        QDir().mkpath(parentPath(path));
        QFile file(path);
        // NewOnly makes the open fail if the file has appeared since the check above, instead of
        // emptying it.
        ok = file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
        if (!ok) error = file.errorString();
    }
    if (!ok) {
        toast((isDirectory ? QStringLiteral("Failed to create folder: ") : QStringLiteral("Failed to create file: ")) + error);
        return;
    }
    if (_undo) _undo->push(ExplorerOps::create(path, isDirectory));
}

// The empty path stands for a drop outside the rows and means the root; a file stands for the
// folder it is in.
QString ExplorerTreeModel::dropFolderOf(const QString &path) const {
    if (path.isEmpty()) return _rootPath;
    return QFileInfo(path).isDir() ? path : parentPath(path);
}

bool ExplorerTreeModel::copyKeyHeld() const {
    // Asks for the state of the keys at this moment rather than the one from the last event
    // delivered, which can be out of date during a drag.
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier);
}

QStringList ExplorerTreeModel::localPaths(const QList<QUrl> &urls) const { return CodingDrops::localPaths(urls); }

// A move into the folder the source is already in is refused, while a copy there is allowed
// because it gets a free name: /p/a.txt dropped on /p does nothing unless copied. A read-only
// source can be copied but not moved, and a read-only target takes neither.
bool ExplorerTreeModel::canDropOn(const QString &source, const QString &target, bool copy) const {
    if (normPath(source) == normPath(target)) return false;
    if (QFileInfo(source).isDir() && isPathWithin(target, source)) return false;
    if (!copy && normPath(parentPath(source)) == normPath(target)) return false;
    if (!copy && isReadonly(source)) return false;
    return !isReadonly(target);
}

void ExplorerTreeModel::treeDrop(const QString &source, const QString &target, bool copy) {
    startTask(treeDropTask(source, target, copy));
}

QCoro::Task<void> ExplorerTreeModel::treeDropTask(QString source, QString target, bool copy) {
    QPointer<ExplorerTreeModel> self(this);
    const QPointer<OpenTabsNotifier> tabs = _tabs;
    const QPointer<ExplorerUndoManager> undo = _undo;
    const QString name = baseName(source);
    try {
        // A copy never asks anything, since freeName() keeps it from meeting an existing entry.
        if (copy) {
            const bool isDir = QFileInfo(source).isDir();
            auto copying = runOffThread([source, target, name, isDir] {
                return copyEntry(source, target, freeName(target, name, isDir));
            });
            const QString to = co_await std::move(copying);
            if (undo) undo->push(ExplorerOps::copy(source, to));
            co_return;
        }
        bool overwrite = false;
        // At most one question is put: agreeing to replace also stands for agreeing to the move.
        if (!collectConflicts({source}, target).isEmpty()) {
            auto askingReplace = ask({{QStringLiteral("kind"), QStringLiteral("confirm")},
                                                  {QStringLiteral("confirmLabel"), QStringLiteral("Replace")},
                                                  {QStringLiteral("message"), QStringLiteral("A file named \"%1\" already exists.").arg(name)},
                                                  {QStringLiteral("detail"), QStringLiteral("Replace it?")}});
            const QVariant answer = co_await std::move(askingReplace);
            if (!self || !answer.toMap().value(QStringLiteral("confirmed")).toBool()) co_return;
            overwrite = true;
        } else {
            const UserSettingsPtr s = settings();
            // While the settings are not loaded the user is asked, as if confirmation were on.
            if (!s || s->confirmDragAndDrop) {
                auto askingMove = ask(
                    {{QStringLiteral("kind"), QStringLiteral("confirm")},
                     {QStringLiteral("confirmLabel"), QStringLiteral("Move")},
                     {QStringLiteral("message"),
                      QStringLiteral("Are you sure you want to move \"%1\" into \"%2\"?").arg(name, baseName(target))},
                     {QStringLiteral("checkboxLabel"), QStringLiteral("Do not ask me again")}});
                const QVariant answer = co_await std::move(askingMove);
                const QVariantMap result = answer.toMap();
                if (!self || !result.value(QStringLiteral("confirmed")).toBool()) co_return;
                // The checkbox counts only together with a confirmed move; cancelling with it
                // ticked changes no setting.
                if (result.value(QStringLiteral("checked")).toBool() && _hooks->turnOffDragConfirmation)
                    _hooks->turnOffDragConfirmation();
            }
        }
        auto moving = runOffThread([source, target, overwrite] { return moveEntry(source, target, {}, overwrite); });
        const QString to = co_await std::move(moving);
        if (undo) undo->push(ExplorerOps::move(source, to));
        if (tabs) tabs->moveFile(source, to);
    } catch (const std::exception &e) {
        if (self) self->toast((copy ? QStringLiteral("Copy") : QStringLiteral("Move")) + QStringLiteral(" failed: ") + errorText(e));
    }
}

// True when the path equals an entry, lies inside one or contains one. With /p in the set, /p/src
// and the parent of /p are covered, but /pq is not, because the comparison includes the slash.
bool ExplorerTreeModel::isPathCovered(const QString &path, const QStringList &set) {
    const auto norm = [](QString p) {
        p.replace(QLatin1Char('\\'), QLatin1Char('/'));
        while (p.endsWith(QLatin1Char('/'))) p.chop(1);
        return p;
    };
    const QString p = norm(path);
    for (const QString &entry : set) {
        const QString e = norm(entry);
        if (p == e || p.startsWith(e + QLatin1Char('/')) || e.startsWith(p + QLatin1Char('/'))) return true;
    }
    return false;
}

QString ExplorerTreeModel::importConflictText(const QStringList &conflicts) {
    QStringList names;
    for (const QString &c : conflicts.mid(0, 5)) names << baseName(c);
    QString text = QString::number(conflicts.size()) + QStringLiteral(" item(s) already exist:\n") + names.join(QStringLiteral(", "));
    // Five names are listed and the rest counted: 7 conflicts end in "(+2 more)".
    if (conflicts.size() >= 6) text += QStringLiteral("\n(+%1 more)").arg(conflicts.size() - 5);
    return text + QStringLiteral("\n\nReplace the existing files?");
}

void ExplorerTreeModel::externalDrop(const QString &rowPath, const QStringList &paths) {
    // The drag has ended, so the highlight goes even when the drop turns out to hold nothing
    // usable.
    setExternalHoverPath({});
    if (paths.isEmpty()) return;
    const QString target = dropFolderOf(rowPath);
    if (target.isEmpty()) return;
    startTask(externalDropTask(target, paths));
}

// Folders dropped alone become working directories of the project; as soon as one file is among
// them, everything is copied into the target folder instead. Paths that are neither a folder nor a
// regular file are left out and named at the end.
QCoro::Task<void> ExplorerTreeModel::externalDropTask(QString target, QStringList paths) {
    QPointer<ExplorerTreeModel> self(this);
    QStringList folders, files, inaccessible;
    for (const QString &p : std::as_const(paths)) {
        if (p.isEmpty()) continue;
        const QFileInfo info(p);
        if (info.isDir())
            folders << p;
        else if (info.isFile())
            files << p;
        else
            inaccessible << baseName(p);
    }
    if (files.isEmpty() && !folders.isEmpty()) {
        co_await addWorkingDirs(folders);
    } else if (!files.isEmpty()) {
        const QStringList sources = distinctParents(files + folders);
        co_await importInto(target, sources);
    }
    // The wait may have outlived the model, so self is tested before the member call.
    if (self && !inaccessible.isEmpty()) toast(QStringLiteral("Could not access: ") + inaccessible.join(QStringLiteral(", ")));
}

// Project and hooks are copied first, so the remaining folders are still added if the model goes
// meanwhile. An error from the hook ends the loop and is logged by startTask().
QCoro::Task<void> ExplorerTreeModel::addWorkingDirs(QStringList folders) {
    QPointer<ExplorerTreeModel> self(this);
    const std::shared_ptr<const ExplorerHooks> hooks = _hooks;  // the model may go while this runs
    QStringList set;
    if (!_rootPath.isEmpty()) set << _rootPath;
    set << _additionalRoots;
    const QString project = _projectId;
    QStringList covered;
    for (const QString &folder : std::as_const(folders)) {
        if (isPathCovered(folder, set)) {
            covered << baseName(folder);
            continue;
        }
        if (hooks->addWorkingDirectory) co_await hooks->addWorkingDirectory(project, folder);
        // Later folders of the same drop are checked against this one too: dropping /a and /a/b
        // adds /a and reports b as already in the project.
        set << folder;
    }
    if (self && !covered.isEmpty()) toast(QStringLiteral("Already in project: ") + covered.join(QStringLiteral(", ")));
}

// Copies the sources one after another and gathers them into one undo entry, so a single undo
// removes the whole import. One failure does not stop the rest: of three sources with one failing,
// the entry holds two copies and their two deletions, and the message names the third.
QCoro::Task<void> ExplorerTreeModel::importInto(QString target, QStringList sources) {
    QPointer<ExplorerTreeModel> self(this);
    if (isReadonly(target)) {
        toast(QStringLiteral("Cannot import into a read-only folder."));
        co_return;
    }
    const QStringList conflicts = collectConflicts(sources, target);
    QString mode;  // "", "skip" or "replace"
    if (!conflicts.isEmpty()) {
        auto asking = ask({{QStringLiteral("kind"), QStringLiteral("importConflict")},
                                              {QStringLiteral("title"), QStringLiteral("Import Conflict")},
                                              {QStringLiteral("text"), importConflictText(conflicts)}});
        const QVariant answer = co_await std::move(asking);
        if (!self) co_return;
        mode = answer.toString();
        // Any other answer, a dismissed question included, cancels the whole import before
        // anything is copied.
        if (mode != QStringLiteral("skip") && mode != QStringLiteral("replace")) co_return;
    }
    const bool replace = mode == QStringLiteral("replace");
    ExplorerUndo entry;
    QStringList notes;
    for (const QString &source : std::as_const(sources)) {
        if (mode == QStringLiteral("skip") && conflicts.contains(source)) {
            notes << baseName(source);
            continue;
        }
        try {
            // copyEntry refuses a folder dropped into itself or below itself.
            auto importing = runOffThread([source, target, replace] { return copyEntry(source, target, {}, replace); });
            const QString copy = co_await std::move(importing);
            entry.forward << UndoStep{FsAction::copy, source, copy};
            // Names the path the copy really got, so undoing removes the copy and never the
            // source.
            entry.backward << UndoStep{FsAction::deleteEntry, copy, copy};
        } catch (const std::exception &e) {
            notes << baseName(source) + QStringLiteral(" (") + errorText(e) + QLatin1Char(')');
        }
        // Once the model is gone, the sources that are left are not copied.
        if (!self) co_return;
    }
    if (!entry.forward.isEmpty() && _undo) _undo->push(entry);
    if (notes.isEmpty()) co_return;
    toast((entry.forward.isEmpty() ? QStringLiteral("Import failed for: ") : QStringLiteral("Skipped: ")) +
          notes.join(QStringLiteral(", ")));
}

// Puts a question to the view and waits for the result given to answer(). Answers do not say which
// question they belong to, so one answer resumes every ask() that is waiting.
QCoro::Task<QVariant> ExplorerTreeModel::ask(QVariantMap question) {
    // A view may answer while the question is still being asked.
    const quint64 serial = _answerSerial;
    Q_EMIT questionAsked(question);
    // If a handler answers during the signal, the serial goes from, say, 4 to 5 and the stored
    // result is returned; waiting for answered at that point would miss the signal already sent.
    if (_answerSerial != serial) co_return QVariant(_lastAnswer);  // a copy: QCoro moves out of a member named in co_return
    co_return co_await qCoro(this, &ExplorerTreeModel::answered);
}

void ExplorerTreeModel::answer(const QVariant &result) {
    // Result and serial are set before the signal, so an ask() that is still emitting its question
    // finds both when control returns to it.
    _lastAnswer = result;
    ++_answerSerial;
    Q_EMIT answered(result);
}

}  // namespace tl
