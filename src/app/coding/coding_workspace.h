#pragma once
// What the coding panel's QML sees of the workspace, as the singleton "CodingWorkspace": the open
// tabs, the file icons, and the panel's start and end (it takes over the open-in-editor hand-off
// while it exists). The rest of the application opens a file or a web page in the workspace
// through the instance the composition owns.
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include "app/coding/explorer_hooks.h"
#include "app/components/row_list_model.h"
#include "services/coding_workspace/editor_open_notifier.h"
#include "services/coding_workspace/explorer_file_ops.h"
#include "services/coding_workspace/file_watcher_service.h"
#include "services/coding_workspace/find_controller.h"
#include "services/coding_workspace/open_tabs.h"
#include "utils/settings/user_settings.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

class AppShell;
class ChatViews;
class CodingWorkspace;
class LayoutState;
class UserSettingsScope;

/// Connects the workspace to the application: the layout of `shell` it opens in, the shell's find
/// and breadcrumbs-focus commands, the user's settings, and the chat's links that open files or
/// pages in it.
void wireCodingWorkspace(CodingWorkspace *workspace, AppShell &shell, UserSettingsScope *settings, ChatViews *chatViews);

class CodingWorkspace : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(CodingWorkspace)
    QML_SINGLETON
    /// Each tab: id, kind ("file", "image", ..., "web", "findResults"), title, filePath, url,
    /// isDirty, isPreview, sessionKey, viewKey; changed in place.
    Q_PROPERTY(tl::RowListModelBase *tabs READ tabModel CONSTANT)
    /// The tabs that are not text files, known by their view key (so that reopening a tab with
    /// another editor type makes its view anew): viewKey, kind, tabId, title, filePath, url,
    /// sessionKey.
    Q_PROPERTY(tl::RowListModelBase *previewTabs READ previewTabModel CONSTANT)
    Q_PROPERTY(int activeIndex READ activeIndex NOTIFY tabsChanged)
    Q_PROPERTY(QString activeTabId READ activeTabId NOTIFY tabsChanged)
    Q_PROPERTY(bool activeIsFile READ activeIsFile NOTIFY tabsChanged)
    Q_PROPERTY(bool hasNonFileTabs READ hasNonFileTabs NOTIFY tabsChanged)
    /// Whether a file tab holds edits not yet saved (they live in the editor's page).
    Q_PROPERTY(bool hasDirtyTabs READ hasDirtyTabs NOTIFY tabsChanged)
    Q_PROPERTY(bool panelRegistered READ panelRegistered NOTIFY panelRegisteredChanged)
public:
    /// The composition's, handed to the engine; an engine given none makes its own (not
    /// default-constructible, so that QML takes it through create()).
    explicit CodingWorkspace(QObject *parent);
    static CodingWorkspace *create(QQmlEngine *engine, QJSEngine *);

    /// The composition's wiring: the layout the panel opens in, the user's settings document
    /// (null while not loaded) and the default sandbox request.
    void setLayout(LayoutState *layout);
    LayoutState *layout() const;
    void setSettingsReader(std::function<UserSettingsPtr()> settings);
    /// The user's settings document; null while not loaded.
    UserSettingsPtr settings() const;
    void setSandboxEnsurer(std::function<void()> ensure);
    /// The icon fonts ("seti", "codicon") in the application's font database. Static: the font
    /// database is the process's, so they are added once whatever the number of workspaces.
    static void loadIconFonts();

    /// Opens the coding panel when it is closed, then posts a file event.
    void openFileInEditor(const QString &path, std::optional<int> line = std::nullopt,
                          std::optional<int> column = std::nullopt, std::optional<bool> pinned = std::nullopt);
    /// Opens the coding panel when it is closed, then posts a web page event.
    void openUrlInEditor(const QString &url);
    /// The MCP settings page's configuration file, once that page has opened the panel: made
    /// empty first when the user has none yet.
    void openMcpConfigInEditor(const QString &path);

    /// The open tabs of this workspace.
    OpenTabsNotifier &openTabs() { return _openTabs; }
    const OpenTabsNotifier &openTabs() const { return _openTabs; }
    /// The hand-off of files and pages to open: events wait in it until a panel registers.
    EditorOpenNotifier &editorOpen() { return _editorOpen; }
    /// The line a file just opened should show, for this workspace's text editor.
    PendingRevealNotifier &pendingReveal() { return _pendingReveal; }
    /// The undo history of this workspace's explorer operations.
    ExplorerUndoManager &explorerUndo() { return _explorerUndo; }
    /// What this workspace's explorers ask of the rest of the application (set by the
    /// composition of the window's user); the explorers read the current value on each use.
    void setExplorerHooks(ExplorerHooks hooks) { *_explorerHooks = std::move(hooks); }
    std::shared_ptr<const ExplorerHooks> explorerHooks() const { return _explorerHooks; }
    /// The find bar's controller, over this workspace's tabs.
    FindController &find() { return *_find; }
    /// Asks this workspace's breadcrumbs bar for the keyboard focus (`select`: its last segment
    /// selected); every call is a request, even when `select` repeats.
    void requestBreadcrumbsFocus(bool select) { Q_EMIT breadcrumbsFocusRequested(select); }

    /// The tabs as they are now.
    QVariantList tabs() const;
    MapListModel *tabModel() const { return _tabRows.get(); }
    MapListModel *previewTabModel() const { return _previewRows.get(); }
    int activeIndex() const;
    QString activeTabId() const;
    bool activeIsFile() const;
    bool hasNonFileTabs() const;
    bool hasDirtyTabs() const;
    bool panelRegistered() const { return _registered; }
    /// The project folder's watch and its recent changes, for the explorer, the editors and the
    /// previews of this workspace.
    FileWatcherChangesNotifier &fileChanges() { return _fileChanges; }

    /// The panel body was created: it takes the open-in-editor hand-off and the icon tables.
    Q_INVOKABLE void panelStarted();
    /// The panel body is going: later events wait for the next panel.
    Q_INVOKABLE void panelEnded();
    /// The panel body was built with the user settings loaded: the default sandbox is asked for
    /// once per body.
    Q_INVOKABLE void settingsSeen();
    /// A file's icon as { glyph, color } for the "seti" font.
    Q_INVOKABLE QVariantMap fileIcon(const QString &baseName) const;
    /// The "codicon" character of an icon name ("code", "chevron-right"), or "" when unknown.
    Q_INVOKABLE QString codicon(const QString &name) const;
    Q_INVOKABLE void switchToTab(int index);

    /// The settings document changed (loaded, reloaded or edited).
    void settingsUpdated();

    /// What the panel does with one event (public for the tests that post events).
    void onOpenInEditor(const OpenInEditorEvent &event);

Q_SIGNALS:
    void tabsChanged();
    void panelRegisteredChanged();
    void settingsChanged();
    void breadcrumbsFocusRequested(bool select);

private:
    void updateTabRows();
    void openPanelIfClosed();
    QPointer<LayoutState> _layout;
    std::function<UserSettingsPtr()> _settings;
    std::function<void()> _ensureSandbox;
    OpenTabsNotifier _openTabs;
    EditorOpenNotifier _editorOpen;
    PendingRevealNotifier _pendingReveal;
    ExplorerUndoManager _explorerUndo;
    std::shared_ptr<ExplorerHooks> _explorerHooks = std::make_shared<ExplorerHooks>();
    /// The connections wireCodingWorkspace made for this workspace.
    QList<QMetaObject::Connection> _wiring;
    friend void wireCodingWorkspace(CodingWorkspace *, AppShell &, UserSettingsScope *, ChatViews *);
    std::unique_ptr<FindController> _find;
    std::unique_ptr<MapListModel> _tabRows;
    std::unique_ptr<MapListModel> _previewRows;
    FileWatcherService _fileWatcher;
    FileWatcherChangesNotifier _fileChanges{_fileWatcher};
    bool _registered = false;
    bool _sandboxEnsured = false;
};

}  // namespace tl
