/*
 * Swaps a tab for one that shows the same file with another editor type. The resolver supplies the
 * possible types and builds the new tab, and the notifier's tab list is then changed in one of two
 * ways, depending on whether a tab with the new id is already open. Setting a default hands the
 * glob to the caller's store first and then takes the same reopen path, so the default stays
 * stored even when the reopen is refused.
 */
#include "services/coding_workspace/editor_reopen.h"

#include <QFileInfo>

namespace tl {

std::optional<QString> AvailableEditorTypes::defaultGlob() const { return EditorReopen::defaultGlobFor(fileName); }

std::optional<AvailableEditorTypes> getAvailableEditorTypes(const TabItem &tab) {
    const std::optional<QString> current = tab.editorTypeId();
    if (!current || !tab.isFileBearing()) return std::nullopt;
    const QString fileName = QFileInfo(tab.filePath).fileName();
    QList<EditorDescriptor> editors = EditorResolver::available(fileName);
    // The text editor is in every list of available types, so a single entry leaves nothing to
    // switch to.
    if (editors.size() < 2) return std::nullopt;
    return AvailableEditorTypes{fileName, *current, std::move(editors)};
}

namespace EditorReopen {

std::optional<QString> defaultGlobFor(const QString &name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    // Covers both no dot (-1) and a leading dot (0). The last dot counts, so "a.tar.gz" gives
    // "*.gz".
    if (dot <= 0) return std::nullopt;
    return QStringLiteral("*") + name.mid(dot);
}

std::optional<TabItem> reopenWith(const TabItem &tab, const EditorDescriptor &descriptor) {
    if (!tab.isFileBearing()) return std::nullopt;
    return EditorResolver::tabFor(descriptor, tab.fileName, tab.filePath);
}

}  // namespace EditorReopen

bool reopenActiveEditorWith(OpenTabsNotifier &tabs, const TabItem &tab, const QString &id,
                            const std::function<void(const QString &)> &inform) {
    const std::optional<EditorDescriptor> descriptor = EditorCatalog::byId(id);
    // A tab without an editor type compares unequal to any id and passes here; if it bears no
    // file, reopenWith stops it below.
    if (!descriptor || tab.editorTypeId() == id) return false;
    if (tab.kind == TabKind::file && tab.isDirty) {
        if (inform) inform(kReopenUnsavedNotice);
        return false;
    }
    const std::optional<TabItem> next = EditorReopen::reopenWith(tab, *descriptor);
    if (!next) return false;
    const auto indexOf = [&tabs](const QString &tabId) {
        const QList<TabItem> &list = tabs.state().tabs;
        for (int i = 0; i < list.size(); ++i)
            if (list[i].id == tabId) return i;
        return -1;
    };
    // Tab ids are built from editor type and path, so an equal id means this file is already open
    // in that editor.
    if (indexOf(next->id) < 0) {
        tabs.replaceTab(tab.id, *next);
    } else {
        tabs.closeTabById(tab.id);
        // The index is looked up after the close, because removing an earlier tab shifts the ones
        // behind it.
        tabs.switchToTab(indexOf(next->id));
    }
    return true;
}

void setEditorTypeDefault(OpenTabsNotifier &tabs, const TabItem &tab, const QString &id,
                          const std::function<void(const QString &glob)> &storeDefault,
                          const std::function<void(const QString &)> &inform) {
    if (tab.isFileBearing()) {
        if (const auto glob = EditorReopen::defaultGlobFor(QFileInfo(tab.filePath).fileName()); glob && storeDefault)
            storeDefault(*glob);
    }
    reopenActiveEditorWith(tabs, tab, id, inform);
}

}  // namespace tl
