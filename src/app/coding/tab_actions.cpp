/*
 * Turns the tab strip's requests, given as action names with an index or as tab ids, into calls on
 * the workspace's open tabs. Nothing about the tabs is cached: each call reads the workspace's
 * current list, and a workspace that has gone counts as having no tabs. run() closes without
 * asking, so the caller puts the question to losesUnsavedEdits() first. attach() supplies the
 * settings and chat that setDefaultEditor() and addToChat() need.
 */
#include "app/coding/tab_actions.h"

#include <QFileInfo>
#include <QJSEngine>

#include "app/chat/chat_session_context.h"
#include "app/coding/coding_workspace.h"
#include "app/engine_contexts.h"
#include "app/toast.h"
#include "chat_session/cc_add_to_chat.h"
#include "services/coding_workspace/editor_reopen.h"
#include "services/coding_workspace/open_tabs.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_scope.h"

namespace tl {

namespace {

// The result points into the workspace's own list, so it must not be kept across a call that
// changes the tabs; null when no tab has the id.
const TabItem *tabById(const CodingWorkspace *workspace, const QString &id) {
    if (!workspace) return nullptr;
    for (const TabItem &t : workspace->openTabs().state().tabs)
        if (t.id == id) return &t;
    return nullptr;
}

UserSettingsPtr settingsOf(const CodingWorkspace *workspace) { return workspace ? workspace->settings() : nullptr; }

EditorAssociations associationsOf(const CodingWorkspace *workspace) {
    const UserSettingsPtr settings = settingsOf(workspace);
    return settings ? settings->editorAssociations : EditorAssociations{};
}

/// The tabs of a workspace that has gone: none.
const QList<TabItem> &tabsOf(const CodingWorkspace *workspace) {
    // Static, because the function returns a reference and a local list would be gone by the time
    // the caller reads it.
    static const QList<TabItem> none;
    return workspace ? workspace->openTabs().state().tabs : none;
}

void inform(const QString &message) { AppToast::info(message); }

}  // namespace

TabActions::TabActions(CodingWorkspace *workspace, QObject *parent) : QObject(parent), _workspace(workspace) {}

// An instance made by this lambda has no settings or chat until attach() is called; until then a
// chosen default is not stored and addToChat() does nothing.
TabActions *TabActions::create(QQmlEngine *engine, QJSEngine *) {
    return engineContextOrMake<TabActions>(engine, [engine] { return new TabActions(engineContextOrOwn<CodingWorkspace>(engine), engine); });
}

void TabActions::attach(UserSettingsScope *settings, ChatSessionContext *chat) {
    _settings = settings;
    _chat = chat;
}

QString TabActions::tabIcon(const QString &kind) const {
    static const QHash<QString, char16_t> points = {
        {QStringLiteral("file"), 0xEA7B},  {QStringLiteral("image"), 0xEAEA}, {QStringLiteral("markdown"), 0xEAA4},
        {QStringLiteral("audio"), 0xEC1B}, {QStringLiteral("html"), 0xEB01},  {QStringLiteral("pdf"), 0xEAEB},
        {QStringLiteral("docx"), 0xEC5E},  {QStringLiteral("web"), 0xEB01},   {QStringLiteral("findResults"), 0xEB83},
    };
    // An unknown kind gets the same icon as "file".
    return QString(QChar(points.value(kind, 0xEA7B)));
}

// Which tabs count must match what run() closes for the same action. With four tabs and index 1,
// "close" covers tab 1, "closeOthers" 0, 2 and 3, "closeRight" 2 and 3; any other action covers
// none. Only dirty tabs of kind file make the answer true.
bool TabActions::losesUnsavedEdits(const QString &action, int index) const {
    const QList<TabItem> &tabs = tabsOf(_workspace);
    // Without this check an index of -1 would make "closeOthers" and "closeRight" match every tab.
    if (index < 0 || index >= tabs.size()) return false;
    for (int i = 0; i < tabs.size(); ++i) {
        const bool closes = action == QLatin1String("close")         ? i == index
                            : action == QLatin1String("closeOthers") ? i != index
                            : action == QLatin1String("closeRight")  ? i > index
                                                                     : false;
        if (closes && tabs[i].kind == TabKind::file && tabs[i].isDirty) return true;
    }
    return false;
}

bool TabActions::hasUnsavedTabs() const {
    for (const TabItem &t : tabsOf(_workspace))
        if (t.kind == TabKind::file && t.isDirty) return true;
    return false;
}

// An unknown action is ignored, and the index is passed on without a range check here.
void TabActions::run(const QString &action, int index) {
    if (!_workspace) return;
    OpenTabsNotifier &tabs = _workspace->openTabs();
    if (action == QLatin1String("select")) tabs.switchToTab(index);
    else if (action == QLatin1String("close")) tabs.closeTab(index);
    else if (action == QLatin1String("closeOthers")) tabs.closeOtherTabs(index);
    else if (action == QLatin1String("closeRight")) tabs.closeTabsToRight(index);
}

void TabActions::pin(const QString &tabId) {
    if (_workspace) _workspace->openTabs().pinTab(tabId);
}

bool TabActions::previewEnabled() const {
    const UserSettingsPtr settings = settingsOf(_workspace);
    // Previews count as enabled while there are no settings to read.
    return !settings || settings->ui.editorEnablePreview;
}

QVariantList TabActions::editorTypeEntries(const QString &tabId, bool forDefault) const {
    QVariantList out;
    const TabItem *tab = tabById(_workspace, tabId);
    if (!tab || !tab->isFileBearing()) return out;
    const QString fileName = QFileInfo(tab->filePath).fileName();
    // Without a value here, no entry compares equal and the menu shows nothing selected.
    const std::optional<QString> marked =
        forDefault ? EditorAssociation::resolve(associationsOf(_workspace), fileName) : tab->editorTypeId();
    for (const EditorDescriptor &d : EditorResolver::available(fileName))
        out << QVariantMap{{QStringLiteral("label"), d.label},
                           {QStringLiteral("value"), d.id},
                           {QStringLiteral("selected"), marked == d.id}};
    return out;
}

bool TabActions::reopenWith(const QString &tabId, const QString &editorId) {
    const TabItem *tab = tabById(_workspace, tabId);
    // The tab is passed as a copy, since the pointer leads into the very list the call is given to
    // change. An unknown id returns false without calling it.
    return tab && reopenActiveEditorWith(_workspace->openTabs(), TabItem(*tab), editorId, inform);
}

void TabActions::setDefaultEditor(const QString &tabId, const QString &editorId) {
    const TabItem *tab = tabById(_workspace, tabId);
    if (!tab) return;
    // Captures the editor id and the guarded scope pointer by value, so it does not depend on this
    // function's locals; if the scope has gone, nothing is stored.
    const auto store = [editorId, scope = _settings](const QString &glob) {
        if (!scope || !scope->controller()) return;
        // The new settings start as a copy of the current ones, so only the associations change.
        // The inner lambda refers to glob and editorId by reference and must run before this one
        // returns.
        scope->controller()->updateValue([&](const UserSettings &current) {
            UserSettings next = current;
            next.editorAssociations = EditorAssociation::setDefault(current.editorAssociations, glob, editorId);
            return next;
        });
    };
    setEditorTypeDefault(_workspace->openTabs(), TabItem(*tab), editorId, store, inform);
}

void TabActions::addToChat(const QString &path) {
    // With no chat attached, or one without providers, the request is dropped silently, as it is
    // for an empty path.
    DurevudChatProviders *providers = _chat ? _chat->providers() : nullptr;
    if (providers && !path.isEmpty()) addFileToChat(*providers, {}, path);
}

}  // namespace tl
