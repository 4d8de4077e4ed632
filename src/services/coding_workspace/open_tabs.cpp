/*
 * Holds the editor tabs as one state value that operations copy, change and pass to setState,
 * which stores it and signals only if it differs. Tabs are looked up by id, and an unknown id or
 * an index out of range changes nothing. Operations that remove tabs also work out the active
 * index again and drop a preview id whose tab is gone. The TabItem functions build and compare the
 * values this relies on.
 */
#include "services/coding_workspace/open_tabs.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <chrono>

namespace tl {

QString tabKindName(TabKind kind) {
    switch (kind) {
    case TabKind::file: return QStringLiteral("file");
    case TabKind::image: return QStringLiteral("image");
    case TabKind::markdown: return QStringLiteral("markdown");
    case TabKind::audio: return QStringLiteral("audio");
    case TabKind::html: return QStringLiteral("html");
    case TabKind::pdf: return QStringLiteral("pdf");
    case TabKind::docx: return QStringLiteral("docx");
    case TabKind::web: return QStringLiteral("web");
    case TabKind::findResults: return QStringLiteral("findResults");
    }
    return {};
}

namespace {

/// The tab shows `path` itself or something below the folder `path`.
bool tabHasPath(const TabItem &tab, const QString &path) {
    if (!tab.isFileBearing()) return false;
    return tab.filePath == path || tab.filePath.startsWith(path + QDir::separator());
}

QString replaceFirst(QString text, const QString &from, const QString &to) {
    const qsizetype at = text.indexOf(from);
    if (at >= 0) text.replace(at, from.size(), to);
    return text;
}

// Moves the id along with the path, because the id may contain it. `sessionKey` stays as it was,
// so a tab that has one keeps its viewKey and with it its content view.
TabItem rebaseTab(const TabItem &tab, const QString &from, const QString &to) {
    if (!tab.isFileBearing()) return tab;
    TabItem out = tab;
    out.id = replaceFirst(tab.id, from, to);
    out.filePath = replaceFirst(tab.filePath, from, to);
    out.fileName = QFileInfo(out.filePath).fileName();
    return out;
}

}  // namespace

TabItem TabItem::file(QString id, QString filePath, QString fileName, bool isDirty, QString sessionKey) {
    TabItem t = fileBearing(TabKind::file, std::move(id), std::move(filePath), std::move(fileName), std::move(sessionKey));
    t.isDirty = isDirty;
    return t;
}

TabItem TabItem::fileBearing(TabKind kind, QString id, QString filePath, QString fileName, QString sessionKey) {
    TabItem t;
    t.kind = kind;
    t.id = std::move(id);
    t.filePath = std::move(filePath);
    t.fileName = std::move(fileName);
    t.sessionKey = std::move(sessionKey);
    return t;
}

TabItem TabItem::web(QString id, QString url, QString title, QString sessionKey) {
    TabItem t;
    t.kind = TabKind::web;
    t.id = std::move(id);
    t.url = std::move(url);
    t.title = std::move(title);
    t.sessionKey = std::move(sessionKey);
    return t;
}

// The id is fixed, so opening this tab again through openTab finds the one already there.
TabItem TabItem::findResults() {
    TabItem t;
    t.kind = TabKind::findResults;
    t.id = QStringLiteral("workbench.editor.findResults");
    t.title = QStringLiteral("Find Results");
    t.sessionKey = QStringLiteral("workbench.editor.findResults");
    return t;
}

std::optional<QString> TabItem::editorTypeId() const {
    switch (kind) {
    case TabKind::file: return QStringLiteral("workbench.editor.text");
    case TabKind::image: return QStringLiteral("workbench.editor.imagePreview");
    case TabKind::markdown: return QStringLiteral("workbench.editor.markdownPreview");
    case TabKind::audio: return QStringLiteral("workbench.editor.audio");
    case TabKind::html: return QStringLiteral("workbench.editor.html");
    case TabKind::pdf: return QStringLiteral("workbench.editor.pdf");
    case TabKind::docx: return QStringLiteral("workbench.editor.docx");
    case TabKind::web:
    case TabKind::findResults: return std::nullopt;
    }
    return std::nullopt;
}

QString TabItem::debugText() const {
    QString out = QStringLiteral("TabItem.") + tabKindName(kind) + QStringLiteral("(id: ") + id;
    if (isFileBearing()) {
        out += QStringLiteral(", filePath: ") + filePath + QStringLiteral(", fileName: ") + fileName;
        if (kind == TabKind::file) out += QStringLiteral(", isDirty: ") + (isDirty ? QStringLiteral("true") : QStringLiteral("false"));
    } else if (kind == TabKind::web) {
        out += QStringLiteral(", url: ") + url + QStringLiteral(", title: ") + title;
    } else {
        out += QStringLiteral(", title: ") + title;
    }
    return out + QStringLiteral(", sessionKey: ") + sessionKey + QStringLiteral(")");
}

bool TabItem::operator==(const TabItem &o) const {
    if (kind != o.kind) return false;
    // Find results tabs count as equal whatever their fields hold, so swapping one for another
    // does not by itself make setState signal.
    if (kind == TabKind::findResults) return true;
    return id == o.id && filePath == o.filePath && fileName == o.fileName && isDirty == o.isDirty &&
           sessionKey == o.sessionKey && url == o.url && title == o.title;
}

// The counter keeps keys apart within one run, even when two are made in the same microsecond; the
// time tells apart keys from different runs.
QString newTabSessionKey() {
    static qint64 counter = 0;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    const QString key = QStringLiteral("sk%1_%2").arg(counter).arg(qint64(micros));
    ++counter;
    return key;
}

QString editorTabId(const QString &editorTypeId, const QString &resource) { return editorTypeId + u':' + resource; }

// Null when the index points at no tab, as in an empty state. The pointer leads into `tabs`, so it
// must not be kept across a change of the state.
const TabItem *OpenTabsState::activeTab() const {
    return activeIndex >= 0 && activeIndex < tabs.size() ? &tabs[activeIndex] : nullptr;
}

OpenTabsNotifier::OpenTabsNotifier(std::function<UserSettingsPtr()> settings, QObject *parent)
    : QObject(parent), _settings(std::move(settings)) {
    // Records the starting value, so that the first settingsChanged can tell a switch from on to
    // off.
    _lastPreviewEnabled = previewEnabled();
}

void OpenTabsNotifier::setSettingsReader(std::function<UserSettingsPtr()> settings) {
    _settings = std::move(settings);
    settingsChanged();
}

// Previews count as enabled while there is no reader or the settings are not loaded yet.
bool OpenTabsNotifier::previewEnabled() const {
    const UserSettingsPtr s = _settings ? _settings() : nullptr;
    return s ? s->ui.editorEnablePreview : true;
}

// Acts only on the step from on to off; turning previews on leaves the tabs as they are. The last
// value is stored before pinning, because pinTab signals and a listener may call back in.
void OpenTabsNotifier::settingsChanged() {
    const bool enabled = previewEnabled();
    const bool turnedOff = _lastPreviewEnabled && !enabled;
    _lastPreviewEnabled = enabled;
    if (turnedOff && _state.previewTabId) pinTab(*_state.previewTabId);
}

int OpenTabsNotifier::indexOf(const QString &id) const {
    for (int i = 0; i < _state.tabs.size(); ++i)
        if (_state.tabs[i].id == id) return i;
    return -1;
}

// Every change ends here. The new state is in place before the signal, so listeners that read
// state() see it, and an equal state stays silent.
void OpenTabsNotifier::setState(OpenTabsState next) {
    if (next == _state) return;
    _state = std::move(next);
    Q_EMIT stateChanged();
}

// Keeps the rule that the preview id names a tab in the list: returns it if its tab is still
// there, otherwise none.
std::optional<QString> OpenTabsNotifier::previewAfter(const std::optional<QString> &preview, const QList<TabItem> &tabs) {
    if (!preview) return std::nullopt;
    for (const TabItem &t : tabs)
        if (t.id == *preview) return preview;
    return std::nullopt;
}

// Returns the index of the opened tab. Previews being off, a file tab with unsaved edits, or
// `pinned` set to true each make the tab permanent; passing false cannot override the first two.
int OpenTabsNotifier::openTab(const TabItem &tab, std::optional<bool> pinned) {
    const bool pin = !previewEnabled() || (tab.kind == TabKind::file && tab.isDirty) || pinned.value_or(false);
    OpenTabsState next = _state;
    // A tab with this id is only activated: the stored value stays and the rest of `tab` is
    // ignored. A pinning open also ends its preview status, while an unpinned one leaves that
    // status alone.
    if (const int existing = indexOf(tab.id); existing >= 0) {
        next.activeIndex = existing;
        if (pin && _state.previewTabId == tab.id) next.previewTabId.reset();
        setState(std::move(next));
        return existing;
    }
    const int previewAt = _state.previewTabId ? indexOf(*_state.previewTabId) : -1;
    // Appends when the tab is permanent or there is no preview tab to reuse; an unpinned tab then
    // becomes the preview.
    if (pin || !_state.previewTabId || previewAt < 0) {
        next.tabs.append(tab);
        next.activeIndex = int(next.tabs.size()) - 1;
        if (!pin) next.previewTabId = tab.id;
        setState(std::move(next));
        return int(_state.tabs.size()) - 1;
    }
    // An unpinned open replaces the preview tab in its place.
    next.tabs[previewAt] = tab;
    next.activeIndex = previewAt;
    next.previewTabId = tab.id;
    setState(std::move(next));
    return previewAt;
}

void OpenTabsNotifier::replaceTab(const QString &id, const TabItem &tab) {
    const int i = indexOf(id);
    if (i < 0) return;
    OpenTabsState next = _state;
    next.tabs[i] = tab;
    // The new tab may carry another id, in which case a preview status held under the old id ends
    // here. updateTab needs no such step, as it finds the tab by the very id it writes.
    next.previewTabId = previewAfter(next.previewTabId, next.tabs);
    setState(std::move(next));
}

void OpenTabsNotifier::updateTab(const TabItem &tab) {
    const int i = indexOf(tab.id);
    if (i < 0) return;
    OpenTabsState next = _state;
    next.tabs[i] = tab;
    setState(std::move(next));
}

void OpenTabsNotifier::pinTab(const QString &id) {
    if (_state.previewTabId != id) return;
    setState({.tabs = _state.tabs, .activeIndex = _state.activeIndex, .previewTabId = std::nullopt});
}

// Only file tabs store the flag, but a known tab of any kind is pinned, even when the flag already
// had this value.
void OpenTabsNotifier::markDirty(const QString &id, bool dirty) {
    const int i = indexOf(id);
    if (i < 0) return;
    if (_state.tabs[i].kind == TabKind::file) {
        OpenTabsState next = _state;
        next.tabs[i].isDirty = dirty;
        setState(std::move(next));
    }
    // Any change of the unsaved state, either way, keeps the tab.
    pinTab(id);
}

void OpenTabsNotifier::switchToTab(int index) {
    if (index < 0 || index >= _state.tabs.size()) return;
    OpenTabsState next = _state;
    next.activeIndex = index;
    setState(std::move(next));
}

void OpenTabsNotifier::closeTab(int index) {
    if (index < 0 || index >= _state.tabs.size()) return;
    OpenTabsState next = _state;
    next.tabs.removeAt(index);
    const int a = _state.activeIndex;
    const int n = int(next.tabs.size());
    // Closing a tab left of the active one shifts it down: active 3 of 5 tabs, closing 1, gives 2.
    // Closing the active tab keeps the index, so its right neighbour takes over, or the new last
    // tab if there was none. Closing the only tab gives -1, for which activeTab returns null.
    next.activeIndex = a >= n ? n - 1 : (index < a ? a - 1 : a);
    next.previewTabId = previewAfter(next.previewTabId, next.tabs);
    setState(std::move(next));
}

void OpenTabsNotifier::closeTabById(const QString &id) {
    if (const int i = indexOf(id); i >= 0) closeTab(i);
}

void OpenTabsNotifier::closeTabByPath(const QString &path) {
    QList<TabItem> kept;
    // Maps each old index to its place among the kept tabs, -1 for a removed one. With tabs A, B,
    // C, D and B and C removed it holds 0, -1, -1, 1; if C was active, the walk to the left ends
    // at A, index 0.
    QList<int> keptIndexOfOld(_state.tabs.size(), -1);
    for (int i = 0; i < _state.tabs.size(); ++i) {
        if (tabHasPath(_state.tabs[i], path)) continue;
        keptIndexOfOld[i] = int(kept.size());
        kept.append(_state.tabs[i]);
    }
    // Nothing matched, so the state stays untouched.
    if (kept.size() == _state.tabs.size()) return;
    if (kept.isEmpty()) {
        setState(OpenTabsState{});
        return;
    }
    const int a = _state.activeIndex;
    // Stays 0, the first kept tab, when the active tab went and nothing to its left survived.
    int active = 0;
    if (a >= 0 && a < _state.tabs.size()) {
        if (keptIndexOfOld[a] >= 0) {
            active = keptIndexOfOld[a];
        } else {
            // The active tab went: its nearest surviving left neighbour takes over.
            for (int i = a - 1; i >= 0; --i)
                if (keptIndexOfOld[i] >= 0) {
                    active = keptIndexOfOld[i];
                    break;
                }
        }
    }
    OpenTabsState next;
    next.activeIndex = std::clamp(active, 0, int(kept.size()) - 1);
    // Must run before `kept` is moved into the state, as it searches that list.
    next.previewTabId = previewAfter(_state.previewTabId, kept);
    next.tabs = std::move(kept);
    setState(std::move(next));
}

void OpenTabsNotifier::closeOtherTabs(int index) {
    if (index < 0 || index >= _state.tabs.size()) return;
    OpenTabsState next = _state;
    next.tabs = {_state.tabs[index]};
    next.activeIndex = 0;
    next.previewTabId = previewAfter(next.previewTabId, next.tabs);
    setState(std::move(next));
}

void OpenTabsNotifier::closeTabsToRight(int index) {
    if (index < 0 || index >= _state.tabs.size()) return;
    OpenTabsState next = _state;
    next.tabs = _state.tabs.mid(0, index + 1);
    // An active tab right of `index` is gone, so the clamp selects the tab at `index`: with index
    // 1 and active 3, two tabs remain and 1 becomes active.
    next.activeIndex = std::clamp(_state.activeIndex, 0, int(next.tabs.size()) - 1);
    next.previewTabId = previewAfter(next.previewTabId, next.tabs);
    setState(std::move(next));
}

// Handles a moved file or folder: each tab at or below `from` gets its id, path and name
// rewritten, while order and active index stay.
void OpenTabsNotifier::moveFile(const QString &from, const QString &to) {
    if (from == to) return;
    OpenTabsState next = _state;
    bool rebased = false;
    for (TabItem &tab : next.tabs) {
        if (!tabHasPath(tab, from)) continue;
        tab = rebaseTab(tab, from, to);
        rebased = true;
    }
    if (!rebased) return;
    // The preview follows its file.
    if (const int previewAt = _state.previewTabId ? indexOf(*_state.previewTabId) : -1; previewAt >= 0)
        next.previewTabId = next.tabs[previewAt].id;
    // Tabs and preview id go out in one change, so listeners never see a preview id that still
    // names the old path.
    setState(std::move(next));
}

}  // namespace tl
