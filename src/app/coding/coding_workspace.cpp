/*
 * Turns requests to open a file or web address into editor tabs, and mirrors the tabs into row
 * models for QML. A request travels as an event through `_editorOpen` to the listener that
 * panelStarted() registers, and onOpenInEditor() makes the tab from it. Every change of the tab
 * state rebuilds the rows before tabsChanged goes out. Settings are pulled through a reader that
 * wireCodingWorkspace() installs along with the chat's signals and the shell's commands. The first
 * loaded settings seen after a panel start also run the sandbox ensurer, once.
 */
#include "app/coding/coding_workspace.h"

#include "services/settings_sync/user_settings_selectors.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHash>
#include <QJSEngine>

#include <algorithm>

#include "app/app_layout_manager.h"
#include "app/app_shell.h"
#include "app/chat/chat_views.h"
#include "app/coding/tab_actions.h"
#include "app/coding/web_engine.h"
#include "app/engine_contexts.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/coding_workspace/editor_resolver.h"
#include "services/coding_workspace/open_tabs.h"
#include "services/coding_workspace/seti_icon_registry.h"
#include "utils/atomic_file.h"
#include "utils/log.h"

namespace tl {

namespace {

// An icon without a colour of its own gets the registry's neutral one, so both keys are always
// filled.
QVariantMap iconMap(const SetiIconDef &icon) {
    return {{QStringLiteral("glyph"), icon.glyph},
            {QStringLiteral("color"), icon.color.value_or(SetiIconRegistry::neutralColor())}};
}

}  // namespace

// Without a layout this does nothing, and the callers still send their event.
void CodingWorkspace::openPanelIfClosed() {
    if (_layout && !_layout->codingPanelOpen()) AppLayoutManager::openCodingPanel(*_layout);
}

void CodingWorkspace::openFileInEditor(const QString &path, std::optional<int> line, std::optional<int> column,
                                       std::optional<bool> pinned) {
    openPanelIfClosed();
    OpenInEditorEvent event;
    event.filePath = path;
    event.line = line;
    event.column = column;
    event.pinned = pinned;
    _editorOpen.notify(event);
}

void CodingWorkspace::openUrlInEditor(const QString &url) {
    openPanelIfClosed();
    OpenInEditorEvent event;
    event.url = url;
    _editorOpen.notify(event);
}

void wireCodingWorkspace(CodingWorkspace *workspace, AppShell &shell, UserSettingsScope *settings, ChatViews *chatViews) {
    // Wiring again replaces this workspace's earlier connections; another window's stay.
    QList<QMetaObject::Connection> &connections = workspace->_wiring;
    // Clearing the list only forgets the handles. Without the disconnect, wiring twice would make
    // one chat request open its file twice.
    for (const auto &c : std::as_const(connections)) QObject::disconnect(c);
    connections.clear();
    workspace->setLayout(shell.layout());
    if (settings) {
        // The scope is held weakly, so once it is destroyed the reader yields null, which
        // settingsSeen() treats as not loaded and onOpenInEditor() answers with default
        // associations.
        workspace->setSettingsReader([scope = QPointer<UserSettingsScope>(settings)]() -> UserSettingsPtr {
            return scope ? scope->settings() : nullptr;
        });
        // Only the editor's and the breadcrumbs' own values wake the editors and the bars; the
        // first document also lets the workspace prepare the sandbox.
        UserSettingsSelectors *selectors = settings->selectors();
        connections << QObject::connect(selectors, &UserSettingsSelectors::settingsChanged, workspace, &CodingWorkspace::settingsSeen);
        for (auto signal : {&UserSettingsSelectors::editorThemeChanged, &UserSettingsSelectors::editorFontFamilyChanged,
                            &UserSettingsSelectors::editorFontSizeChanged, &UserSettingsSelectors::editorFontLigaturesChanged,
                            &UserSettingsSelectors::editorEnablePreviewChanged, &UserSettingsSelectors::breadcrumbsEnabledChanged,
                            &UserSettingsSelectors::breadcrumbsFilePathChanged, &UserSettingsSelectors::breadcrumbsIconsChanged,
                            &UserSettingsSelectors::breadcrumbsShowEditorTypeChanged})
            connections << QObject::connect(selectors, signal, workspace, &CodingWorkspace::settingsUpdated);
    }
    const auto optional = [](int value) { return value > 0 ? std::optional<int>(value) : std::nullopt; };
    if (chatViews) {
        connections << QObject::connect(chatViews, &ChatViews::openFileRequested, workspace,
                                        [workspace, optional](const QString &path, int line, int column) {
                                            workspace->openFileInEditor(path, optional(line), optional(column));
                                        });
        connections << QObject::connect(chatViews, &ChatViews::openUrlRequested, workspace,
                                        [workspace](const QString &url) { workspace->openUrlInEditor(url); });
    }
    // These two hooks are plain functions kept by the shell, not connections that Qt drops with
    // the workspace. The weak pointer turns them into no-ops once the workspace is gone.
    const QPointer<CodingWorkspace> target(workspace);
    shell.commandEnvironment().showFindBar = [target] {
        if (target) target->find().show();
    };
    shell.commandEnvironment().requestBreadcrumbsFocus = [target](bool select) {
        if (target) target->requestBreadcrumbsFocus(select);
    };
}

void CodingWorkspace::openMcpConfigInEditor(const QString &path) {
    // A new user has no configuration file yet, and an event for a missing file opens nothing:
    // the button would lead to an empty panel.
    if (!QFileInfo::exists(path)) {
        // The folder may be missing as well. A failed write is only logged: the event below still
        // goes out, and onOpenInEditor() returns when it finds no file.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QString error;
        if (!writeFileAtomic(path, QByteArrayLiteral("{\n  \"mcpServers\": {}\n}\n"), &error))
            logLine(QStringLiteral("[mcp/settings] cannot create ") + path + QStringLiteral(": ") + error);
    }
    OpenInEditorEvent event;
    event.filePath = path;
    _editorOpen.notify(event);
}

CodingWorkspace::CodingWorkspace(QObject *parent)
    : QObject(parent),
      _find(std::make_unique<FindController>(_openTabs)),
      _tabRows(std::make_unique<MapListModel>(
          QList<QByteArray>{"id", "kind", "title", "filePath", "url", "isDirty", "isPreview", "sessionKey", "viewKey"},
          QStringLiteral("id"))),
      _previewRows(std::make_unique<MapListModel>(
          QList<QByteArray>{"viewKey", "kind", "tabId", "title", "filePath", "url", "sessionKey"}, QStringLiteral("viewKey"))) {
    // The rows first, so that what the change signal wakes finds them up to date.
    connect(&_openTabs, &OpenTabsNotifier::stateChanged, this, &CodingWorkspace::updateTabRows);
    // Qt runs directly connected slots in the order of their connection, so this line must stay
    // below the one for updateTabRows().
    connect(&_openTabs, &OpenTabsNotifier::stateChanged, this, &CodingWorkspace::tabsChanged);
    // No state change has been signalled yet, so the models get their first rows here.
    updateTabRows();
}

// Every tab becomes a tab row, and those of a kind other than "file" also become a preview row.
// Two files and one web tab give three tab rows and one preview row. Both lists are made from the
// same snapshot, so the two models agree.
void CodingWorkspace::updateTabRows() {
    const QVariantList all = tabs();
    QList<QVariantMap> previews;
    for (const QVariant &tab : all) {
        const QVariantMap t = tab.toMap();
        if (t.value(QStringLiteral("kind")) == QLatin1String("file")) continue;
        previews << QVariantMap{{QStringLiteral("viewKey"), t.value(QStringLiteral("viewKey"))},
                                {QStringLiteral("kind"), t.value(QStringLiteral("kind"))},
                                {QStringLiteral("tabId"), t.value(QStringLiteral("id"))},
                                {QStringLiteral("title"), t.value(QStringLiteral("title"))},
                                {QStringLiteral("filePath"), t.value(QStringLiteral("filePath"))},
                                {QStringLiteral("url"), t.value(QStringLiteral("url"))},
                                {QStringLiteral("sessionKey"), t.value(QStringLiteral("sessionKey")).toString()}};
    }
    _tabRows->setRows(all);
    _previewRows->setRows(std::move(previews));
}

CodingWorkspace *CodingWorkspace::create(QQmlEngine *engine, QJSEngine *) {
    loadIconFonts();
    // The transcript's file chips draw file icons before any coding panel has opened.
    SetiIconRegistry::init();
    return engineContextOrOwn<CodingWorkspace>(engine);
}

void CodingWorkspace::setLayout(LayoutState *layout) { _layout = layout; }

LayoutState *CodingWorkspace::layout() const { return _layout; }

void CodingWorkspace::setSettingsReader(std::function<UserSettingsPtr()> settings) {
    // The copy has to come before the move below; in the other order this member would be left
    // with a moved-from function.
    _settings = settings;
    _openTabs.setSettingsReader(std::move(settings));
}

// Null has two causes, no reader installed or a reader with nothing to give, and callers must
// handle it either way.
UserSettingsPtr CodingWorkspace::settings() const { return _settings ? _settings() : nullptr; }

void CodingWorkspace::setSandboxEnsurer(std::function<void()> ensure) { _ensureSandbox = std::move(ensure); }

void CodingWorkspace::loadIconFonts() {
    // The static's initialiser runs once per process, so repeated calls do not add the fonts
    // again. A font that fails to load is logged and not tried a second time.
    static const bool loaded = [] {
        for (const char *font : {":/fonts/seti.ttf", ":/fonts/codicon.ttf"})
            if (QFontDatabase::addApplicationFont(QString::fromLatin1(font)) < 0)
                logLine(QStringLiteral("[editor] icon font missing: ") + QString::fromLatin1(font));
        return true;
    }();
    Q_UNUSED(loaded);
}

QVariantList CodingWorkspace::tabs() const {
    const OpenTabsState &s = _openTabs.state();
    QVariantList out;
    // The title comes from the file name for file-bearing tabs and from the tab's own title
    // otherwise. Whether a tab is a preview is asked of the whole state, not read from the tab.
    for (const TabItem &t : s.tabs)
        out << QVariantMap{{QStringLiteral("id"), t.id},
                           {QStringLiteral("kind"), tabKindName(t.kind)},
                           {QStringLiteral("title"), t.isFileBearing() ? t.fileName : t.title},
                           {QStringLiteral("filePath"), t.filePath},
                           {QStringLiteral("url"), t.url},
                           {QStringLiteral("isDirty"), t.isDirty},
                           {QStringLiteral("isPreview"), s.isPreview(t)},
                           {QStringLiteral("sessionKey"), t.sessionKey},
                           {QStringLiteral("viewKey"), t.viewKey()}};
    return out;
}

int CodingWorkspace::activeIndex() const { return _openTabs.state().activeIndex; }

// Empty when no tab is active.
QString CodingWorkspace::activeTabId() const {
    const TabItem *active = _openTabs.state().activeTab();
    return active ? active->id : QString();
}

// Also false when no tab is active, so false alone does not mean that a preview or web tab is
// showing.
bool CodingWorkspace::activeIsFile() const {
    const TabItem *active = _openTabs.state().activeTab();
    return active && active->kind == TabKind::file;
}

bool CodingWorkspace::hasNonFileTabs() const {
    const auto &tabs = _openTabs.state().tabs;
    return std::any_of(tabs.begin(), tabs.end(), [](const TabItem &t) { return t.kind != TabKind::file; });
}

// Only tabs of the file kind count; a dirty flag on another kind is ignored here.
bool CodingWorkspace::hasDirtyTabs() const {
    const auto &tabs = _openTabs.state().tabs;
    return std::any_of(tabs.begin(), tabs.end(), [](const TabItem &t) { return t.kind == TabKind::file && t.isDirty; });
}

void CodingWorkspace::panelStarted() {
    // Cleared on each start, so the next settings signal that finds settings loaded runs the
    // ensurer again, even if an earlier panel already had it run.
    _sandboxEnsured = false;
    // The workspace goes with its window, which may happen before the hand-off is given up.
    _editorOpen.registerListener([self = QPointer<CodingWorkspace>(this)](const OpenInEditorEvent &event) {
        if (self) self->onOpenInEditor(event);
    });
    SetiIconRegistry::init();
    // The flag limits the signal to real changes: a second start without an end in between
    // registers the listener again but emits nothing.
    if (!_registered) {
        _registered = true;
        Q_EMIT panelRegisteredChanged();
    }
}

void CodingWorkspace::panelEnded() {
    _editorOpen.unregister();
    // The body's views (explorer, previews, web tabs) go with it: give their memory back.
    releaseIdleWebEngineSoon();
    if (_registered) {
        _registered = false;
        Q_EMIT panelRegisteredChanged();
    }
}

void CodingWorkspace::settingsUpdated() {
    // The tab notifier hears of the change before this object's own signal wakes its listeners.
    _openTabs.settingsChanged();
    // While no panel is registered, a changed editor value does not lead to the sandbox from here;
    // the selectors' general settingsChanged signal is connected to settingsSeen() separately.
    if (_registered) settingsSeen();
    Q_EMIT settingsChanged();
}

void CodingWorkspace::settingsSeen() {
    if (_sandboxEnsured) return;
    if (!settings()) return;  // not loaded yet
    // Set only after settings were found, so an early call leaves the next one free to try again.
    // It is set before the ensurer runs, so a settings signal raised meanwhile returns at the top.
    _sandboxEnsured = true;
    if (_ensureSandbox) _ensureSandbox();
}

QVariantMap CodingWorkspace::fileIcon(const QString &baseName) const { return iconMap(fileIconFor(baseName)); }


// Each code point fits in 16 bits, so one QChar holds the glyph: "close" gives the single
// character U+EA76. A larger one would need a surrogate pair and another value type. A name that
// is not in the table gives an empty string.
QString CodingWorkspace::codicon(const QString &name) const {
    static const QHash<QString, char16_t> points = {
        {QStringLiteral("code"), 0xEAC4},          {QStringLiteral("close"), 0xEA76},
        {QStringLiteral("chevron-down"), 0xEAB4},  {QStringLiteral("chevron-left"), 0xEAB5},
        {QStringLiteral("chevron-right"), 0xEAB6}, {QStringLiteral("chevron-up"), 0xEAB7},
        {QStringLiteral("warning"), 0xEA6C},       {QStringLiteral("info"), 0xEA74},
        {QStringLiteral("error"), 0xEA87},         {QStringLiteral("file"), 0xEA7B},
        {QStringLiteral("debug-disconnect"), 0xEAD0},
    };
    const auto it = points.constFind(name);
    return it == points.constEnd() ? QString() : QString(QChar(*it));
}

void CodingWorkspace::switchToTab(int index) { _openTabs.switchToTab(index); }

void CodingWorkspace::onOpenInEditor(const OpenInEditorEvent &event) {
    OpenTabsNotifier &tabs = _openTabs;
    // An address wins when an event carries both an address and a path.
    if (event.url) {
        const QString url = *event.url;
        // Web tabs are always asked for as pinned, whereas a file passes on event.pinned, which
        // may be unset.
        tabs.openTab(TabItem::web(editorTabId(QStringLiteral("workbench.editor.web"), url), url, url, newTabSessionKey()), true);
    } else if (event.filePath) {
        const QString path = *event.filePath;
        const QFileInfo info(path);
        if (!info.exists() || info.isDir()) return;  // nothing to show, and nothing to say
        const UserSettingsPtr current = settings();
        // Before the settings have loaded, the file is resolved with default associations instead
        // of being held back.
        const TabItem tab = EditorResolver::resolveFile(path, current ? current->editorAssociations : EditorAssociations{});
        tabs.openTab(tab, event.pinned);
        if (tab.kind == TabKind::file && event.line && *event.line > 0)
            _pendingReveal.set(PendingReveal{path, *event.line, event.column});
    } else {
        // An event with neither an address nor a path leaves tabs and panel untouched.
        return;
    }
    // Only a closed panel is opened: opening an open one would put the window back in its
    // stored frame under the user's hands.
    openPanelIfClosed();
}

}  // namespace tl
