/*
 * Builds what a breadcrumb bar shows for the active tab: the segments of its path with their
 * icons, and the editors its file can be opened in. refresh() computes all of it anew; it runs in
 * the constructor without a workspace, again from classBegin() once workspace and projects are
 * looked up, and then on their signals. Opening, reopening and setting a default are passed on to
 * the workspace or the window's tab actions, and do nothing when those are absent. reopen() and
 * setDefault() act on the tab id noted by the last refresh().
 */
#include "app/coding/breadcrumbs_bar_model.h"

#include <QFileInfo>

#include "app/coding/coding_projects.h"
#include "app/coding/coding_workspace.h"
#include "app/coding/tab_actions.h"
#include "app/engine_contexts.h"
#include "services/coding_workspace/breadcrumb_model.h"
#include "services/coding_workspace/editor_reopen.h"
#include "services/coding_workspace/open_tabs.h"
#include "services/coding_workspace/seti_icon_registry.h"

namespace tl {

namespace {

/// The tab actions of the window that shows `view` (they act on that window's workspace).
TabActions *tabActionsFor(const QObject *view) {
    // An object without a QML context has no engine, so callers must accept a null result.
    QQmlEngine *engine = qmlEngine(view);
    return engine ? TabActions::create(engine, nullptr) : nullptr;
}

}  // namespace

BreadcrumbsBarModel::BreadcrumbsBarModel(QObject *parent) : QObject(parent) {
    // This comes first because refresh() reads the registry's instance for file icons without
    // setting it up itself.
    SetiIconRegistry::init();
    refresh();
}

// The lookups wait until here because QML ties an object to its engine only after constructing it.
// The closing refresh() covers a tab that is already open, for which no signal would come.
void BreadcrumbsBarModel::classBegin() {
    _workspace = engineContextFor<CodingWorkspace>(this);
    if (CodingWorkspace *workspace = _workspace) {
        connect(workspace, &CodingWorkspace::tabsChanged, this, &BreadcrumbsBarModel::refresh);
        connect(workspace, &CodingWorkspace::settingsChanged, this, &BreadcrumbsBarModel::refresh);
        connect(workspace, &CodingWorkspace::breadcrumbsFocusRequested, this, &BreadcrumbsBarModel::focusRequested);
    }
    _projects = engineContextFor<CodingProjects>(this);
    // The segments are computed from the project's roots, so a change of roots needs a refresh as
    // well.
    if (_projects) connect(_projects, &CodingProjects::changed, this, &BreadcrumbsBarModel::refresh);
    refresh();
}

// Looks only at the text from the last dot on, ignoring case: INDEX.HTM gives "HTML", while
// main.cpp and a name without a dot give "Text".
QString BreadcrumbsBarModel::sourceLabel(const QString &fileName) {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    const QString ext = dot < 0 ? QString() : fileName.mid(dot).toLower();
    if (ext == QLatin1String(".md") || ext == QLatin1String(".markdown") || ext == QLatin1String(".mdown"))
        return QStringLiteral("Markdown");
    if (ext == QLatin1String(".html") || ext == QLatin1String(".htm")) return QStringLiteral("HTML");
    if (ext == QLatin1String(".svg")) return QStringLiteral("SVG");
    return QStringLiteral("Text");
}

void BreadcrumbsBarModel::refresh() {
    // Without a workspace or settings, each switch below counts as on and the path mode is "on".
    const UserSettingsPtr settings = _workspace ? _workspace->settings() : nullptr;
    const bool enabled = !settings || settings->ui.breadcrumbsEnabled;
    const QString mode = settings ? settings->ui.breadcrumbsFilePath : QStringLiteral("on");
    _icons = !settings || settings->ui.breadcrumbsIcons;
    const bool switchOn = !settings || settings->ui.breadcrumbsShowEditorType;

    const TabItem *active = _workspace ? _workspace->openTabs().state().activeTab() : nullptr;
    _segments.clear();
    _editorTypes.clear();
    _activeTabId = active ? active->id : QString();
    // Both lists were just cleared, so with breadcrumbs off, or a tab that bears no file, they
    // stay empty and the bar is hidden.
    if (enabled && active && active->isFileBearing()) {
        _roots.clear();
        // The main root comes first, then the additional ones; empty paths are dropped.
        if (_projects)
            for (const QString &r : QStringList{_projects->rootPath()} + _projects->additionalRoots())
                if (!r.isEmpty()) _roots << r;
        for (const BreadcrumbSegment &s : computeBreadcrumbSegments(active->filePath, mode, _roots)) {
            // Only the root and the file look up an icon; a folder in between keeps this default
            // one.
            SetiIconDef icon;
            if (s.kind == BreadcrumbKind::rootFolder) icon = SetiIconRegistry::folderIcon();
            else if (s.kind == BreadcrumbKind::file) icon = SetiIconRegistry::instance()->iconForFile(s.label);
            // Keeps what follows the first dot of the kind text, so "x.folder" would become
            // "folder".
            const QString kind = breadcrumbKindText(s.kind).section(u'.', 1);
            _segments << QVariantMap{{QStringLiteral("path"), s.path},
                                     {QStringLiteral("label"), s.label},
                                     {QStringLiteral("kind"), kind},
                                     {QStringLiteral("glyph"), icon.glyph},
                                     {QStringLiteral("color"), icon.color.value_or(SetiIconRegistry::neutralColor()).name()}};
        }
        if (switchOn) {
            if (const auto types = getAvailableEditorTypes(*active)) {
                for (const EditorDescriptor &d : types->editors) {
                    // The text editor is named after the file's format, so notes.md offers
                    // "Markdown". The others use their short label, or the full one if they have
                    // none.
                    const QString label = d.kind == EditorKind::text ? sourceLabel(types->fileName) : d.shortLabel.value_or(d.label);
                    _editorTypes << QVariantMap{{QStringLiteral("id"), d.id},
                                                {QStringLiteral("label"), label},
                                                {QStringLiteral("selected"), d.id == types->currentEditorId}};
                }
            }
        }
    }
    // Either list is enough to show the bar, so a path mode that yields no segments can still
    // leave the editor switch.
    _shown = !_segments.isEmpty() || !_editorTypes.isEmpty();
    Q_EMIT changed();
}

void BreadcrumbsBarModel::openFile(const QString &path) const {
    if (_workspace) _workspace->openFileInEditor(path);
}

void BreadcrumbsBarModel::reopen(const QString &editorId) const {
    if (TabActions *actions = tabActionsFor(this)) actions->reopenWith(_activeTabId, editorId);
}

// Reads the active tab afresh instead of using _activeTabId. An empty map means there is no menu
// to show: no tab, no editor types or no tab actions. The title names the default glob, or the
// file name if there is none.
QVariantMap BreadcrumbsBarModel::defaultEditorMenu() const {
    const TabItem *active = _workspace ? _workspace->openTabs().state().activeTab() : nullptr;
    if (!active) return {};
    const auto types = getAvailableEditorTypes(*active);
    TabActions *actions = tabActionsFor(this);
    if (!types || !actions) return {};
    return {{QStringLiteral("title"), QStringLiteral("Set Default for '") + types->defaultGlob().value_or(types->fileName) + u'\''},
            {QStringLiteral("entries"), actions->editorTypeEntries(active->id, true)}};
}

void BreadcrumbsBarModel::setDefault(const QString &editorId) const {
    if (TabActions *actions = tabActionsFor(this)) actions->setDefaultEditor(_activeTabId, editorId);
}

// A negative pointerX stands for no pointer: -1 is passed on as an empty optional, while 0 is a
// real position. The four anchor numbers become one rectangle, and the result goes back as a map
// that QML can read by name.
QVariantMap BreadcrumbsBarModel::pickerGeometry(double pointerX, double anchorX, double anchorY, double anchorWidth,
                                                double anchorHeight, double windowWidth, double windowHeight) const {
    const BreadcrumbPickerGeometry g = computeBreadcrumbPickerGeometry(
        pointerX < 0 ? std::nullopt : std::optional(pointerX), QRectF(anchorX, anchorY, anchorWidth, anchorHeight),
        windowWidth, windowHeight);
    return {{QStringLiteral("left"), g.left},
            {QStringLiteral("width"), g.width},
            {QStringLiteral("top"), g.top},
            {QStringLiteral("maxHeight"), g.maxHeight},
            {QStringLiteral("arrowX"), g.arrowX}};
}

}  // namespace tl
