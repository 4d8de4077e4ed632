// Reopening a tab with another editor type and making an editor type the default.
#include <gtest/gtest.h>

#include "services/coding_workspace/editor_reopen.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Forces the text editor whatever the extension, where the resolver would choose by path. The name
// is the part after the last slash, so /p/notes.md gives notes.md. The catalog lookup is
// dereferenced unchecked, so the id must exist there.
TabItem textTab(const QString &path) {
    return EditorResolver::tabFor(*EditorCatalog::byId("workbench.editor.text"), path.section('/', -1), path);
}

// Lists tab ids in row order with a star on the active one, so a single comparison covers order,
// editor type and activation.
QStringList ids(const OpenTabsNotifier &n) {
    QStringList out;
    for (const TabItem &t : n.state().tabs) out << t.id + (n.state().activeTab() == &t ? "*" : "");
    return out;
}

}  // namespace

// A file with only one possible editor yields no offer at all, not a list of one.
TEST(EditorReopen, OfferedTypesAndDefaultGlobs) {
    EXPECT_EQ(getAvailableEditorTypes(textTab("/p/readme.txt")), std::nullopt);
    EXPECT_EQ(getAvailableEditorTypes(textTab("/p/Makefile")), std::nullopt);
    EXPECT_EQ(getAvailableEditorTypes(TabItem::findResults()), std::nullopt);
    const auto md = getAvailableEditorTypes(textTab("/p/notes.md"));
    ASSERT_TRUE(md);
    EXPECT_EQ(md->currentEditorId, "workbench.editor.text");
    QStringList offered;
    for (const EditorDescriptor &d : md->editors) offered << d.id;
    EXPECT_EQ(offered, (QStringList{"workbench.editor.markdownPreview", "workbench.editor.text"}));
    EXPECT_EQ(md->defaultGlob(), QStringLiteral("*.md"));

    // The offer and the glob are independent: a file named .svg can switch editors, but has no
    // extension to build a default from.
    const auto svg = getAvailableEditorTypes(textTab("/p/.svg"));
    ASSERT_TRUE(svg);
    EXPECT_EQ(svg->editors.size(), 2);
    EXPECT_EQ(svg->defaultGlob(), std::nullopt);

    // Only the last extension counts, so a.tar.gz gives *.gz. A leading dot starts a name and not
    // an extension, while a trailing dot gives the glob "*." with nothing after it.
    const std::vector<std::pair<QString, std::optional<QString>>> globs = {
        {"a.tar.gz", QString("*.gz")}, {"Makefile", std::nullopt}, {".svg", std::nullopt}, {"x.", QString("*.")}};
    for (const auto &[name, glob] : globs) EXPECT_EQ(EditorReopen::defaultGlobFor(name), glob) << name.toStdString();
}

TEST(EditorReopen, ReopensInPlaceMovesToAnOpenTypeAndRefusesUnsavedText) {
    OpenTabsNotifier tabs;
    QStringList told;
    const auto inform = [&](const QString &m) { told << m; };
    tabs.openTab(textTab("/p/a.txt"), true);
    tabs.openTab(textTab("/p/notes.md"), true);
    // A copy, because the reopen replaces the entry at position 1 and the old session key is
    // needed for comparison later.
    const TabItem text = tabs.state().tabs[1];

    // An unknown type and the type already in use are both refused without a notice; the list of
    // notices checked further down holds only the one for unsaved text.
    EXPECT_FALSE(reopenActiveEditorWith(tabs, text, "workbench.editor.unknown", inform));
    EXPECT_FALSE(reopenActiveEditorWith(tabs, text, "workbench.editor.text", inform));
    ASSERT_TRUE(reopenActiveEditorWith(tabs, text, "workbench.editor.markdownPreview", inform));
    EXPECT_EQ(ids(tabs), (QStringList{"workbench.editor.text:/p/a.txt", "workbench.editor.markdownPreview:/p/notes.md*"}));
    EXPECT_EQ(tabs.state().tabs[1].kind, TabKind::markdown);

    ASSERT_TRUE(reopenActiveEditorWith(tabs, tabs.state().tabs[1], "workbench.editor.text", inform));
    EXPECT_EQ(tabs.state().tabs[1].kind, TabKind::file);
    // Going back to text restores the same kind of tab but starts a new session.
    EXPECT_NE(tabs.state().tabs[1].sessionKey, text.sessionKey);

    // Open both ways: reopening the text tab as the preview closes it and activates the preview.
    tabs.openTab(EditorResolver::tabFor(*EditorCatalog::byId("workbench.editor.markdownPreview"), "notes.md", "/p/notes.md"), true);
    // The row is now a.txt, the text tab and the preview, with the text tab active. After the
    // reopen two tabs remain, not two previews of notes.md.
    tabs.switchToTab(1);
    ASSERT_TRUE(reopenActiveEditorWith(tabs, tabs.state().tabs[1], "workbench.editor.markdownPreview", inform));
    EXPECT_EQ(ids(tabs), (QStringList{"workbench.editor.text:/p/a.txt", "workbench.editor.markdownPreview:/p/notes.md*"}));

    // Unsaved text: refused with the notice, the text tab stays.
    tabs.openTab(textTab("/p/draft.md"), true);
    tabs.markDirty("workbench.editor.text:/p/draft.md", true);
    // Copied after marking, so the tab handed to the reopen carries the unsaved mark.
    const TabItem dirty = tabs.state().tabs.last();
    EXPECT_FALSE(reopenActiveEditorWith(tabs, dirty, "workbench.editor.markdownPreview", inform));
    EXPECT_EQ(told, QStringList{kReopenUnsavedNotice});
    EXPECT_EQ(tabs.state().tabs.last().id, dirty.id);

    // The default is stored even when the reopen is refused; a name without extension stores none.
    QStringList stored;
    const auto store = [&](const QString &glob) { stored << glob; };
    setEditorTypeDefault(tabs, dirty, "workbench.editor.markdownPreview", store, inform);
    EXPECT_EQ(stored, QStringList{"*.md"});
    EXPECT_EQ(tabs.state().tabs.last().id, dirty.id);
    tabs.openTab(textTab("/p/.svg"), true);
    // With no glob to store, the reopen still goes ahead: the list keeps its single entry and the
    // tab becomes an image.
    setEditorTypeDefault(tabs, tabs.state().tabs.last(), "workbench.editor.imagePreview", store, inform);
    EXPECT_EQ(stored, QStringList{"*.md"});
    EXPECT_EQ(tabs.state().tabs.last().kind, TabKind::image);
}

}  // namespace TL_UNITY_ID
