// The stored open tabs: the JSON form with the cases that matter (tabs without a serializer,
// positions, other groups, broken texts) and the load/save link over a real workspace store.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "services/coding_workspace/editor_part_state.h"
#include "services/coding_workspace/editor_resolver.h"
#include "services/workspace_state/workspace_state_store.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// The resolver picks the editor from the path, so b.png becomes an image preview tab and d.pdf a
// PDF tab.
TabItem tabOf(const QString &path) { return EditorResolver::resolveFile(path, {}); }

// Reduces a state to one string per tab, so a whole row compares in one line: "a.txt(preview)*" is
// a file tab that is both preview and active. The active tab is recognised by its address, so the
// loop must take the tabs by reference; a copy would never match.
QStringList shape(const OpenTabsState &s) {
    QStringList out;
    for (const TabItem &t : s.tabs)
        out << (t.isFileBearing() ? t.fileName : t.title) + (s.isPreview(t) ? "(preview)" : "") +
                   (s.activeTab() == &t ? "*" : "");
    return out;
}

/// A stored text with one leaf group holding these editors.
QString storedGroup(const char *groupExtras, const char *editors = R"([{"id":"workbench.editor.text","value":"{\"resource\":\"/p/a.txt\"}"}])") {
    // %1 takes the editors array and %2 the extras, the reverse of the parameter order. The extras
    // land directly behind the array, so a non-empty text has to begin with a comma, as in
    // ,"mru":[0]. Both go in with one arg call, so a percent sign inside one of them is not taken
    // for a placeholder.
    return QString(R"({"serializedGrid":{"root":{"type":"leaf","data":{"id":0,"editors":%1%2}}},"activeGroup":0})")
        .arg(editors, groupExtras);
}

}  // namespace

TEST(EditorPartState, StoresOnlySerializableTabsWithTheirPositions) {
    OpenTabsState state;
    // This tab has no serializer and sits between stored ones on purpose: dropping it moves d.pdf
    // from position 2+1 to 2, so stored positions differ from those in the state.
    const TabItem html = TabItem::fileBearing(TabKind::html, "workbench.editor.html:/p/c.html", "/p/c.html", "c.html", "h");
    state.tabs = {tabOf("/p/a.txt"), tabOf("/p/b.png"), html, tabOf("/p/d.pdf")};
    state.previewTabId = state.tabs[0].id;
    state.activeIndex = 1;
    const QString text = serializeOpenTabs(state);
    const Json stored = Json::parse(text.toStdString());
    const Json &group = stored["serializedGrid"]["root"]["data"];
    EXPECT_EQ(group["editors"].size(), 3u);
    EXPECT_EQ(group["editors"][1]["id"], "workbench.editor.imagePreview");
    EXPECT_EQ(group["editors"][2]["id"], "workbench.editor.pdf");
    // The value is itself JSON text held in a string, so it is compared as text and not as a
    // nested object.
    EXPECT_EQ(group["editors"][0]["value"], R"({"resource":"/p/a.txt","name":"a.txt"})");
    EXPECT_EQ(group["mru"], Json::array({1}));
    EXPECT_EQ(group["preview"], 0);
    // Parsed access by key says nothing about key order or number format. These two checks pin the
    // exact text at both ends, including sizes written as 0.0.
    EXPECT_TRUE(text.startsWith(R"({"serializedGrid":{"root":{"type":"leaf","data":{"id":0,"editors":[{"id":"workbench.editor.text","value":"{\"resource\":\"/p/a.txt\",)")) << text.toStdString();
    EXPECT_TRUE(text.endsWith(R"("mru":[1],"preview":0},"size":0.0},"orientation":"horizontal","width":0.0,"height":0.0},"activeGroup":0,"mostRecentActiveGroups":[0]})"));

    const OpenTabsState back = deserializeOpenTabs(text);
    EXPECT_EQ(shape(back), (QStringList{"a.txt(preview)", "b.png*", "d.pdf"}));
    EXPECT_EQ(back.tabs[1].id, "workbench.editor.imagePreview:/p/b.png");
    // The tab id is rebuilt from editor and path and stays the same across a restore, while the
    // session key does not.
    EXPECT_NE(back.tabs[0].sessionKey, state.tabs[0].sessionKey);  // a restored tab is a new session

    // With the HTML tab active nothing active is written: the first tab comes back active.
    state.activeIndex = 2;
    // Position 2 is the HTML tab. The preview is cleared too, so that the check below can show the
    // key is left out and not written as null.
    state.previewTabId.reset();
    const Json noActive = Json::parse(serializeOpenTabs(state).toStdString());
    // An active tab that cannot be stored gives position 0 here, whereas an empty row, checked
    // further down, gives an empty mru.
    EXPECT_EQ(noActive["serializedGrid"]["root"]["data"]["mru"], Json::array({0}));
    EXPECT_FALSE(noActive["serializedGrid"]["root"]["data"].contains("preview"));
    EXPECT_EQ(shape(deserializeOpenTabs(serializeOpenTabs(state))), (QStringList{"a.txt*", "b.png", "d.pdf"}));

    // Unsaved marks are not stored; web tabs keep address and title.
    OpenTabsState mixed;
    // The fourth argument marks x.c as unsaved; the restored tab must come back without that mark.
    mixed.tabs = {TabItem::file("workbench.editor.text:/p/x.c", "/p/x.c", "x.c", true, "k"),
                  TabItem::web("workbench.editor.web:https://e.org/a", "https://e.org/a", "Example", "w")};
    const OpenTabsState mixedBack = deserializeOpenTabs(serializeOpenTabs(mixed));
    ASSERT_EQ(mixedBack.tabs.size(), 2);
    EXPECT_FALSE(mixedBack.tabs[0].isDirty);
    EXPECT_EQ(mixedBack.tabs[1].url, "https://e.org/a");
    EXPECT_EQ(mixedBack.tabs[1].title, "Example");

    // No tabs: empty editors and mru, and back to the empty state.
    const Json empty = Json::parse(serializeOpenTabs({}).toStdString());
    EXPECT_EQ(empty["serializedGrid"]["root"]["data"]["editors"], Json::array());
    EXPECT_EQ(empty["serializedGrid"]["root"]["data"]["mru"], Json::array());
    EXPECT_EQ(deserializeOpenTabs(serializeOpenTabs({})), OpenTabsState{});
}

TEST(EditorPartState, ReadsTheStoredForms) {
    // One stored text and the row expected from it. An empty row means that reading must throw a
    // TlError, not that it returns an empty state.
    struct Case {
        const char *name;
        QString text;
        QStringList tabs;  // empty: the empty state
    };
    // The unknown editor comes first so that positions shift when it is dropped: the restored row
    // is a.txt, page. An mru of 1 then means page; counted in the stored array it would mean
    // a.txt. The web editor has no stored name, so its title comes from the last part of the
    // address.
    const char *two = R"([{"id":"workbench.editor.unknown","value":"{\"resource\":\"/p/u\"}"},)"
                      R"({"id":"workbench.editor.text","value":"{\"resource\":\"/p/a.txt\"}"},)"
                      R"({"id":"workbench.editor.web","value":"{\"resource\":\"https://e.org/x/page\"}"}])";
    // The group ids 3 and 7 differ from the positions 0 and 1, which shows that activeGroup is
    // matched against the id. Group 3 also has an empty mru, so falling back to it must still make
    // its first tab active.
    const auto branch = [](int activeGroup) {
        return QString(R"({"serializedGrid":{"root":{"type":"branch","data":[)"
                       R"({"type":"leaf","data":{"id":3,"editors":[{"id":"workbench.editor.text","value":"{\"resource\":\"/p/three.txt\"}"}],"mru":[]}},)"
                       R"({"type":"leaf","data":{"id":7,"editors":[{"id":"workbench.editor.text","value":"{\"resource\":\"/p/seven.txt\"}"}],"mru":[0]}}]}},)"
                       R"("activeGroup":%1})")
            .arg(activeGroup);
    };
    // Tolerated and fatal input lie close together: an empty mru or one out of range is corrected,
    // a missing one fails. An unknown editor id is skipped, but a known editor with a malformed
    // value fails the whole text.
    const QList<Case> cases = {
        {"no preview: all pinned", storedGroup(R"(,"mru":[0])"), {"a.txt*"}},
        {"preview position", storedGroup(R"(,"mru":[0],"preview":0)"), {"a.txt(preview)*"}},
        {"unknown editors skipped, mru counts restored tabs, name from the resource", storedGroup(R"(,"mru":[1])", two), {"a.txt", "page*"}},
        {"mru clamped", storedGroup(R"(,"mru":[9])"), {"a.txt*"}},
        {"empty mru", storedGroup(R"(,"mru":[])"), {"a.txt*"}},
        {"group 7 active", branch(7), {"seven.txt*"}},
        {"no group 9: the first group", branch(9), {"three.txt*"}},
        {"missing mru", storedGroup(""), {}},
        {"bad JSON", "{\"serializedGrid\":", {}},
        {"not an object", "[1]", {}},
        {"value not an object", storedGroup(R"(,"mru":[0])", R"([{"id":"workbench.editor.text","value":"[1]"}])"), {}},
        {"resource not a string", storedGroup(R"(,"mru":[0])", R"([{"id":"workbench.editor.text","value":"{\"resource\":1}"}])"), {}},
        {"activeGroup a string", QString(storedGroup(R"(,"mru":[0])")).replace("\"activeGroup\":0", "\"activeGroup\":\"0\""), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts empty and is assigned only when reading succeeds, so the shape check after the
        // try block holds for failures as well.
        OpenTabsState state;
        try {
            state = deserializeOpenTabs(c.text);
            EXPECT_FALSE(c.tabs.isEmpty()) << "expected a failure";
        } catch (const TlError &) {
            EXPECT_TRUE(c.tabs.isEmpty()) << "unexpected failure";
        }
        EXPECT_EQ(shape(state), c.tabs);
    }
}

TEST(EditorPartState, LoadsPerProjectAndWritesEveryChange) {
    QTemporaryDir root;
    // Must come before the first store is created, so that the stores work below the temporary
    // folder.
    FileToolsSandbox::setAppDataRootForTesting(root.path());
    const EditorPartProject a{QString("u1"), "pa", "/work/a"};
    const EditorPartProject b{QString("u1"), "pb", "/work/b"};
    {
        // Seeds project A in a scope of its own, so this store is disposed before the persistence
        // object opens the same project.
        WorkspaceStateStore store("u1", "pa", "/work/a");
        OpenTabsState saved;
        saved.tabs = {tabOf("/work/a/one.txt"), tabOf("/work/a/two.txt")};
        saved.activeIndex = 1;
        runTask(store.setString("editorpart.state", serializeOpenTabs(saved)));
        store.dispose();
    }
    // Reads through a separate store on each call, so it checks what was saved and not what the
    // notifier holds. The marker "<nothing>" keeps a key that was never written apart from a
    // stored row without tabs.
    const auto stored = [](const EditorPartProject &p) {
        WorkspaceStateStore store(p.userId.value_or(""), p.projectId, p.rootPath);
        const auto text = runTask(store.getString("editorpart.state"));
        store.dispose();
        return text ? shape(deserializeOpenTabs(*text)) : QStringList{"<nothing>"};
    };

    OpenTabsNotifier tabs;
    tabs.openTab(tabOf("/elsewhere/early.txt"), true);  // before the first load: never written
    {
        // Declared in an inner block because it refers to tabs, which has to outlive it.
        EditorPartPersistence persistence(tabs);
        QList<QStringList> seen;
        QObject::connect(&tabs, &OpenTabsNotifier::stateChanged, [&] { seen << shape(tabs.state()); });
        persistence.onActiveProjectChanged(a);
        // Loading finishes later, so the test waits for the row. The loaded tabs replace early.txt
        // instead of joining it.
        ASSERT_TRUE(test::spinUntil([&] { return shape(tabs.state()) == QStringList{"one.txt", "two.txt*"}; }));
        EXPECT_EQ(stored(a), (QStringList{"one.txt", "two.txt*"}));  // loading did not write back

        tabs.switchToTab(0);
        EXPECT_EQ(stored(a), (QStringList{"one.txt*", "two.txt"}));

        // Another project: the row empties first, then that project's (no) tabs; A stays as saved.
        seen.clear();
        persistence.onActiveProjectChanged(b);
        ASSERT_TRUE(test::spinUntil([&] { return !seen.isEmpty(); }));
        EXPECT_EQ(seen.first(), QStringList{});
        // Emptying the row on the switch is not a change by the user, so nothing may be saved for
        // B until a tab is opened there.
        EXPECT_EQ(stored(b), QStringList{"<nothing>"});
        tabs.openTab(tabOf("/work/b/bee.txt"), true);
        EXPECT_EQ(stored(b), QStringList{"bee.txt*"});

        // Coming back to A must show the choice saved last, with one.txt active and no trace of
        // bee.txt.
        persistence.onActiveProjectChanged(a);
        ASSERT_TRUE(test::spinUntil([&] { return shape(tabs.state()) == QStringList{"one.txt*", "two.txt"}; }));

        // No root folder: nothing is loaded or saved, the tabs stay.
        persistence.onActiveProjectChanged(EditorPartProject{QString("u1"), "pc", ""});
        tabs.openTab(tabOf("/x/c.txt"), true);
        EXPECT_EQ(stored(a), (QStringList{"one.txt*", "two.txt"}));
    }
    // The root is set through a static function and would otherwise still name the temporary
    // folder after it is deleted.
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

}  // namespace TL_UNITY_ID
