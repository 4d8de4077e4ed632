// The open tabs row and the editor resolver, driven through real user settings documents.
#include <gtest/gtest.h>


#include "services/coding_workspace/editor_resolver.h"
#include "services/coding_workspace/open_tabs.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Drives OpenTabsNotifier and EditorResolver through their public calls and compares the state
// they leave behind. Tabs come from EditorResolver::resolveFile, which gives ids such as
// "workbench.editor.text:/p/b" that some cases spell out. Settings are parsed from JSON text, and
// the notifier reads them through a callback, so a test swaps the document first and then reports
// the change. The resolver tests take their associations from the same kind of document and check
// which editor a file opens in.
UserSettingsPtr settingsFrom(const char *json) {
    return std::make_shared<const UserSettings>(UserSettings::fromJson(Json::parse(json)));
}

// The association list is empty, so the built-in choice of editor applies; for the plain names
// used here that is the text editor.
TabItem fileTab(const QString &path) { return EditorResolver::resolveFile(path, {}); }

// Keeps the tab order, so one comparison checks both which tabs are left and where they stand.
QStringList names(const OpenTabsState &s) {
    QStringList out;
    for (const TabItem &t : s.tabs) out << (t.isFileBearing() ? t.fileName : t.title);
    return out;
}

/// The notifier over a settings document the test can replace.
struct Tabs {
    // Declared before the notifier, so it is already built if the reader is called during
    // construction, and it is destroyed after it.
    UserSettingsPtr settings = settingsFrom("{}");
    // The reader returns the pointer held at the time of the call, so a replaced document is seen
    // without rebuilding the notifier.
    OpenTabsNotifier notifier{[this] { return settings; }};
    void setSettings(const char *json) {
        settings = settingsFrom(json);
        // Must follow the assignment: the notifier reads through the callback and would otherwise
        // find the old document.
        notifier.settingsChanged();
    }
    // An empty string stands for no preview tab, which lets tests compare ids without unwrapping
    // the optional.
    QString preview() const { return notifier.state().previewTabId.value_or(QString()); }
};

}  // namespace

TEST(OpenTabs, PreviewAndPinnedOpens) {
    Tabs t;
    auto &n = t.notifier;
    const TabItem a = fileTab("/p/a.ts"), b = fileTab("/p/b.ts"), c = fileTab("/p/c.ts");
    // A single open replaces the preview tab in its place.
    EXPECT_EQ(n.openTab(a), 0);
    EXPECT_EQ(n.openTab(b), 0);
    EXPECT_EQ(names(n.state()), QStringList({"b.ts"}));
    EXPECT_EQ(t.preview(), b.id);
    // Keep it open, then a single open appends a new preview.
    n.pinTab(b.id);
    // The return value is the tab's index: b.ts is pinned at 0, so c.ts lands at 1.
    EXPECT_EQ(n.openTab(c), 1);
    EXPECT_EQ(names(n.state()), QStringList({"b.ts", "c.ts"}));
    EXPECT_EQ(t.preview(), c.id);
    // Opening an open tab again changes only the active index, and pins it when asked.
    const OpenTabsState before = n.state();
    // This is a separately resolved TabItem with the same id. The unchanged list shows that the
    // open tab is found by id and not overwritten.
    EXPECT_EQ(n.openTab(fileTab("/p/b.ts")), 0);
    EXPECT_EQ(n.state().tabs, before.tabs);
    EXPECT_EQ(n.state().activeIndex, 0);
    EXPECT_EQ(n.openTab(fileTab("/p/c.ts"), true), 1);
    EXPECT_FALSE(n.state().previewTabId);
    // A dirty file tab opens pinned even unasked.
    TabItem dirty = fileTab("/p/d.ts");
    dirty.isDirty = true;
    n.openTab(dirty);
    EXPECT_FALSE(n.state().previewTabId);
    // b.ts and c.ts were both pinned by now, so d.ts is appended as the third tab instead of
    // replacing one of them.
    EXPECT_EQ(n.state().tabs.size(), 3);
}

TEST(OpenTabs, PreviewSettingOffPinsEveryOpenAndTheCurrentPreview) {
    Tabs t;
    auto &n = t.notifier;
    n.openTab(fileTab("/p/a.ts"));
    // Without a preview at this point the settings change would have nothing to pin and the checks
    // below would prove nothing.
    ASSERT_TRUE(n.state().previewTabId);
    int changed = 0;
    // Connected after the first open, so the count covers the settings change alone up to the
    // check for 1.
    QObject::connect(&n, &OpenTabsNotifier::stateChanged, [&changed] { ++changed; });
    t.setSettings(R"({"ui": {"editor_enable_preview": false}})");
    EXPECT_FALSE(n.state().previewTabId);
    EXPECT_EQ(changed, 1);
    n.openTab(fileTab("/p/b.ts"));
    n.openTab(fileTab("/p/c.ts"));
    // With previews off an open appends: a.ts, the former preview, is not replaced by b.ts, nor
    // b.ts by c.ts.
    EXPECT_EQ(names(n.state()), QStringList({"a.ts", "b.ts", "c.ts"}));
    EXPECT_FALSE(n.state().previewTabId);
}

// The active index follows the tabs. Closing active b at 1 lets c slide into 1; closing active c
// at 2 leaves no tab there, so the index drops to 1; closing a while c is active moves c from 2 to
// 1. Indexes outside the list change nothing.
TEST(OpenTabs, ClosingPicksTheNextActiveTab) {
    const struct {
        const char *name;
        int active;
        std::function<void(OpenTabsNotifier &)> op;
        QStringList left;
        int activeAfter;
    } cases[] = {
        {"close active middle", 1, [](auto &n) { n.closeTab(1); }, {"a", "c"}, 1},
        {"close active last", 2, [](auto &n) { n.closeTab(2); }, {"a", "b"}, 1},
        {"close left of active", 2, [](auto &n) { n.closeTab(0); }, {"b", "c"}, 1},
        {"close by id", 0, [](auto &n) { n.closeTabById("workbench.editor.text:/p/b"); }, {"a", "c"}, 0},
        {"close others", 0, [](auto &n) { n.closeOtherTabs(1); }, {"b"}, 0},
        {"close to the right", 2, [](auto &n) { n.closeTabsToRight(0); }, {"a"}, 0},
        {"out of range", 1, [](auto &n) { n.closeTab(3); n.closeOtherTabs(-1); n.closeTabsToRight(7); n.switchToTab(3); },
         {"a", "b", "c"}, 1},
        // A deleted file takes the nearest surviving tab on its left.
        {"delete active", 2, [](auto &n) { n.closeTabByPath("/p/c"); }, {"a", "b"}, 1},
        {"delete folder of active", 1, [](auto &n) { n.closeTabByPath("/p"); }, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Tabs t;
        // Opened pinned, since single opens would replace one another and leave one tab instead of
        // three.
        for (const char *name : {"a", "b", "c"}) t.notifier.openTab(fileTab(QStringLiteral("/p/") + name), true);
        // The last open left c active, so the row's starting index has to be set explicitly.
        t.notifier.switchToTab(c.active);
        c.op(t.notifier);
        EXPECT_EQ(names(t.notifier.state()), c.left);
        // With the whole folder deleted by path the expected index is 0, while closing the only
        // tab by index gives -1 in the next test.
        EXPECT_EQ(t.notifier.state().activeIndex, c.activeAfter);
    }
}

TEST(OpenTabs, ClosingTheOnlyTabLeavesNoActiveTabUntilTheNextOpen) {
    Tabs t;
    auto &n = t.notifier;
    n.openTab(fileTab("/p/a"), true);
    n.closeTab(0);
    EXPECT_EQ(n.state().activeIndex, -1);
    // An index of -1 makes activeTab return null, so callers have to check the pointer before
    // using it.
    EXPECT_EQ(n.state().activeTab(), nullptr);
    n.openTab(fileTab("/p/b"));
    // An assertion rather than an expectation, because the next line dereferences the pointer.
    ASSERT_NE(n.state().activeTab(), nullptr);
    EXPECT_EQ(n.state().activeTab()->fileName, "b");
}

// "/p/a/bc.txt" starts with the text "/p/a/b" but does not lie in that folder, so a plain prefix
// comparison would close it as well. The x.txt that survives is the one directly under /p.
TEST(OpenTabs, DeletingAFolderSparesSiblingsWithTheSamePrefix) {
    Tabs t;
    auto &n = t.notifier;
    n.openTab(fileTab("/p/x.txt"), true);
    n.openTab(fileTab("/p/a/b/x.txt"), true);
    n.openTab(fileTab("/p/a/bc.txt"), true);
    n.closeTabByPath("/p/a/b");
    EXPECT_EQ(names(n.state()), QStringList({"x.txt", "bc.txt"}));
    // The active tab (the deleted one) hands over to its surviving left neighbour.
    EXPECT_EQ(n.state().activeIndex, 1);
}

TEST(OpenTabs, RenamingAFolderRebasesItsTabsAndKeepsTheirSessions) {
    Tabs t;
    auto &n = t.notifier;
    TabItem inside = fileTab("/p/src/a.ts");
    n.openTab(inside);
    n.markDirty(inside.id, true);  // pins it
    // Opens as the preview at index 1, because marking a.ts dirty has pinned index 0.
    n.openTab(fileTab("/p/srcx.ts"));
    const TabItem preview = n.state().tabs[1];
    n.openTab(fileTab("/p/src/b.md"));  // replaces the preview
    ASSERT_EQ(t.preview(), "workbench.editor.text:/p/src/b.md");
    // A folder move rewrites the path and the id of the tabs below it. The preview is remembered
    // by tab id, so that id has to be rewritten too or it would point at no tab.
    n.moveFile("/p/src", "/p/lib");
    const auto &tabs = n.state().tabs;
    EXPECT_EQ(tabs[0].id, "workbench.editor.text:/p/lib/a.ts");
    EXPECT_EQ(tabs[0].filePath, "/p/lib/a.ts");
    // The id changes with the path but the session key does not, so whatever is held under that
    // key still belongs to the renamed tab.
    EXPECT_EQ(tabs[0].sessionKey, inside.sessionKey);
    EXPECT_TRUE(tabs[0].isDirty);
    EXPECT_EQ(tabs[1].fileName, "b.md");
    EXPECT_EQ(t.preview(), "workbench.editor.text:/p/lib/b.md");
    // Nothing under the old folder: nothing changes.
    int changed = 0;
    // Connected after the real move, so the two calls below are the ones counted: one finds no tab
    // under the folder, the other has equal source and target.
    QObject::connect(&n, &OpenTabsNotifier::stateChanged, [&changed] { ++changed; });
    n.moveFile("/p/src", "/p/other");
    n.moveFile("/p/lib", "/p/lib");
    EXPECT_EQ(changed, 0);
    Q_UNUSED(preview);
}

TEST(OpenTabs, MarkDirtyEitherWayPinsThePreview) {
    Tabs t;
    auto &n = t.notifier;
    const TabItem a = fileTab("/p/a");
    n.openTab(a);
    // Passing false still counts as touching the tab: the preview mark goes although the tab stays
    // unmodified.
    n.markDirty(a.id, false);
    EXPECT_FALSE(n.state().previewTabId);
    EXPECT_FALSE(n.state().tabs[0].isDirty);
    EXPECT_EQ(n.state().tabs[0].sessionKey, a.sessionKey);
}

TEST(OpenTabs, ReplacingThePreviewWithAnotherIdPinsTheResult) {
    Tabs t;
    auto &n = t.notifier;
    const TabItem a = fileTab("/p/a.md");
    n.openTab(a);
    // byId is dereferenced directly, so this id has to exist in the catalog.
    const TabItem preview = EditorResolver::tabFor(*EditorCatalog::byId("workbench.editor.markdownPreview"), "a.md", "/p/a.md");
    n.replaceTab(a.id, preview);
    EXPECT_EQ(n.state().tabs[0].kind, TabKind::markdown);
    // The preview mark held the old id. The replacement has another id and does not inherit the
    // mark.
    EXPECT_FALSE(n.state().previewTabId);
}

TEST(OpenTabs, ValuesAndKeys) {
    // The session key is given by hand so that the debug text below is predictable.
    const TabItem a = TabItem::file("i", "/p/a", "a", false, "k1");
    TabItem dirty = a;
    dirty.isDirty = true;
    // Equality takes in the dirty flag, so a change of that flag alone makes two tabs differ.
    EXPECT_NE(a, dirty);
    EXPECT_EQ(a.debugText(), "TabItem.file(id: i, filePath: /p/a, fileName: a, isDirty: false, sessionKey: k1)");
    EXPECT_EQ(TabItem::findResults(), TabItem::findResults());
    // A web tab uses its id as view key, while a file tab uses its session key and so keeps its
    // view when a rename changes the id.
    EXPECT_EQ(TabItem::web("w", "u", "u", "").viewKey(), "w");
    EXPECT_EQ(a.viewKey(), "k1");
    EXPECT_NE(newTabSessionKey(), newTabSessionKey());
    EXPECT_TRUE(newTabSessionKey().startsWith("sk"));
}

// Among the matching globs the longest wins: for README.md the nine characters of "README.md" beat
// the four of "*.md", while notes.md matches just the latter. An association to an unknown editor
// is ignored, so a.png still opens as an image. The case of an extension does not matter.
TEST(EditorResolver, ResolvesThroughTheUsersAssociations) {
    const struct {
        const char *file;
        const char *settings;
        TabKind kind;
    } cases[] = {
        {"/p/logo.SVG", "{}", TabKind::image},
        {"/p/README.md", "{}", TabKind::file},
        {"/p/README.md", R"({"editor_associations": {"*.md": "workbench.editor.markdownPreview"}})", TabKind::markdown},
        // The longer glob wins whatever the order.
        {"/p/README.md",
         R"({"editor_associations": {"*.md": "workbench.editor.text", "README.md": "workbench.editor.markdownPreview"}})",
         TabKind::markdown},
        {"/p/notes.md",
         R"({"editor_associations": {"*.md": "workbench.editor.text", "README.md": "workbench.editor.markdownPreview"}})",
         TabKind::file},
        {"/p/a.png", R"({"editor_associations": {"*.png": "workbench.editor.unknown"}})", TabKind::image},
        {"/p/a.png", R"({"editor_associations": {"*": "workbench.editor.text"}})", TabKind::file},
        {"/p/a.html", R"({"editor_associations": {"*": "workbench.editor.text", "*.html": "workbench.editor.html"}})",
         TabKind::html},
        {"/p/song.OGG", "{}", TabKind::audio},
        {"/p/doc.pdf", "{}", TabKind::pdf},
        {"/p/doc.docx", "{}", TabKind::docx},
        {"/p/page.html", "{}", TabKind::file},
        {"/p/Makefile", "{}", TabKind::file},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.settings);
        const TabItem tab = EditorResolver::resolveFile(c.file, settingsFrom(c.settings)->editorAssociations);
        EXPECT_EQ(tab.kind, c.kind);
        EXPECT_EQ(tab.filePath, c.file);
        // The id is built from the editor type and the path, so one file opened in two editors
        // gives two distinct ids.
        EXPECT_EQ(tab.id, editorTabId(*tab.editorTypeId(), c.file));
        EXPECT_FALSE(tab.sessionKey.isEmpty());
    }
}

// The table shows that wildcard globs ignore case ("README.MD" matches "*.md") but a plain name
// does not ("makefile" against "Makefile"). Braces list alternatives and may occur more than once,
// and the dot is literal, so "amd" does not match "*.md".
TEST(EditorResolver, GlobsAndOfferedEditors) {
    const struct {
        const char *name;
        const char *glob;
        bool matches;
    } globs[] = {
        {"photo.JPG", "*.{png,jpg}", true}, {"photo.gif", "*.{png,jpg}", false}, {"Makefile", "Makefile", true},
        {"makefile", "Makefile", false},    {"a.tar.gz", "*.tar.gz", true},       {"x.ts", "*", true},
        {"a.b.c", "*.{a,b}.{c,d}", true},   {"README.MD", "*.md", true},          {"amd", "*.md", false},
    };
    for (const auto &g : globs) {
        SCOPED_TRACE(std::string(g.name) + " " + g.glob);
        EXPECT_EQ(matchesEditorGlob(g.name, g.glob), g.matches);
    }
    // Collects the labels of the offered editors in the order the resolver returns them.
    const auto ids = [](const QString &name) {
        QStringList out;
        for (const auto &d : EditorResolver::available(name)) out << d.label;
        return out;
    };
    EXPECT_EQ(ids("a.html"), QStringList({"HTML Preview", "Text Editor"}));
    EXPECT_EQ(ids("a.md"), QStringList({"Markdown Preview", "Text Editor"}));
    EXPECT_EQ(ids("a.png"), QStringList({"Image Preview", "Text Editor"}));
    EXPECT_EQ(ids("a.txt"), QStringList({"Text Editor"}));
    // The menus' current default is the first match, not the longest.
    const EditorAssociations assoc = {{"*", "workbench.editor.text"}, {"*.md", "workbench.editor.markdownPreview"}};
    // "*" stands first and matches a.md, so it wins here, although resolveFile would prefer the
    // longer "*.md".
    EXPECT_EQ(EditorAssociation::resolve(assoc, "a.md"), "workbench.editor.text");
    EXPECT_EQ(EditorAssociation::resolve({}, "a.md"), std::nullopt);
    // Changing a glob that is already listed keeps its position, which matters because the first
    // match decides; a new glob goes to the end.
    const auto set = EditorAssociation::setDefault(assoc, "*", "workbench.editor.html");
    EXPECT_EQ(set, EditorAssociations({{"*", "workbench.editor.html"}, {"*.md", "workbench.editor.markdownPreview"}}));
    EXPECT_EQ(EditorAssociation::setDefault(assoc, "*.png", "x").last(), (QPair<QString, QString>("*.png", "x")));
}

}  // namespace TL_UNITY_ID
