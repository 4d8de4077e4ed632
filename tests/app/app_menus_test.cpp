/*
 * Checks the application's menus and commands without any window: which commands a set of
 * AppContextKeys enables, how those keys become a tree of menu nodes, and how AppMenuHost turns
 * that tree into variants and hands it to a sender. Native calls travel the other way, from
 * handleNativeCall through the command's enabled test to callbacks in AppCommandEnvironment. Edit
 * commands take a separate road through process-wide focus and explorer handlers. The registries
 * must be filled before a snapshot is built, which the base fixture does, and the host reads the
 * fixture's keys at the moment it needs them, so tests change the keys and then rebuild or run.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/app_layout_manager.h"
#include "app/menu/app_menu_host.h"
#include "app/menu/app_menus.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spin;
using tl::test::spinUntil;

namespace {

// Fills the process-wide registries that the lookups and snapshots read. SetUp runs before each
// test, so registerAll is called repeatedly in one process and has to tolerate that.
struct Registered : ::testing::Test {
    void SetUp() override {
        AppCommandRegistry::registerAll();
        AppKeybindingRegistry::registerAll();
    }
};

AppContextKeys signedInKeys() {
    AppContextKeys k;
    k.signedIn = true;
    return k;
}

// Flattens one level of a menu into comparable strings: a submenu gets a ">" suffix and a
// separator becomes "-". It does not descend, so children are checked by a second call on the
// submenu.
QStringList titles(const MenuNodes &nodes) {
    QStringList out;
    for (const auto &n : nodes) {
        if (auto c = std::get_if<MenuCommandNode>(&n.value)) out << c->title;
        else if (auto s = std::get_if<MenuSubmenuNode>(&n.value)) out << s->title + QStringLiteral(">");
        else if (auto r = std::get_if<MenuNativeNode>(&n.value)) out << nativeRoleTitle(r->role);
        else out << QStringLiteral("-");
    }
    return out;
}

// Both helpers return references into the snapshot, which must stay alive and unassigned while
// they are used. std::get throws when the node at that index is of another kind, so a shifted menu
// fails the test instead of reading the wrong item.
const MenuSubmenuNode &menu(const MenuNodes &snapshot, int i) { return std::get<MenuSubmenuNode>(snapshot.at(i).value); }
const MenuCommandNode &item(const MenuSubmenuNode &m, int i) { return std::get<MenuCommandNode>(m.children.at(i).value); }

}  // namespace

TEST_F(Registered, SignedOutEnablesOnlyTheUnconditionalCommands) {
    const AppContextKeys out;
    QStringList enabled;
    for (const auto &c : AppCommandRegistry::all())
        if (c.isEnabled(out)) enabled << c.id;
    // The comparison is exact and in registry order: a new command without a condition, or a
    // changed order of registration, has to be entered here too.
    EXPECT_EQ(enabled, (QStringList{"app.openConversation", "app.closeWindow", "app.quit", "app.installUpdate", "app.edit.undo",
                                    "app.edit.redo", "app.edit.cut", "app.edit.copy", "app.edit.paste", "app.edit.selectAll"}));
    for (const char *id : {"app.newChat", "app.settings", "app.focusBreadcrumbs", "app.toggleCodingWorkspace", "app.findInFiles"})
        EXPECT_FALSE(AppKeybindingRegistry::shortcutFor(QString::fromLatin1(id), out)) << id;
    // The same id has a shortcut again once signed in, so the empty results above come from the
    // context and not from a missing binding.
    EXPECT_TRUE(AppKeybindingRegistry::shortcutFor("app.newChat", signedInKeys()));

    // Coding panel closed: the panel parts are off, the chat counts as shown.
    const AppContextKeys in = signedInKeys();
    EXPECT_FALSE(AppCommandRegistry::maybeFind("app.toggleExplorer")->isEnabled(in));
    EXPECT_FALSE(AppCommandRegistry::maybeFind("app.focusAndSelectBreadcrumbs")->isEnabled(in));
    // checkedIn has three answers: true or false for a command with an on/off state, and nullopt
    // for one without, such as app.newChat.
    EXPECT_EQ(AppCommandRegistry::maybeFind("app.toggleChat")->checkedIn(in), true);
    EXPECT_EQ(AppCommandRegistry::maybeFind("app.toggleExplorer")->checkedIn(in), false);
    EXPECT_EQ(AppCommandRegistry::maybeFind("app.newChat")->checkedIn(in), std::nullopt);
    EXPECT_FALSE(AppCommandRegistry::maybeFind("app.nothing"));
    // lookup takes no context, so it finds the binding whether or not the command is enabled.
    EXPECT_EQ(AppKeybindingRegistry::lookup("app.toggleCodingWorkspace")->activator.toKeySequence(),
              QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::MetaModifier, Qt::Key_B)));
    EXPECT_EQ(AppKeybindingRegistry::lookup("app.settings")->activator.toKeySequence(), QKeySequence(QStringLiteral("Ctrl+,")));
}

TEST_F(Registered, SnapshotFollowsKeysAndRecentConversations) {
    AppContextKeys keys = signedInKeys();
    MenuNodes snap = appMenuSnapshot(keys, {});
    // Other tests address menus by these positions: 1 is 文件, 2 is 编辑, 3 is 视图 and 5 is 帮助.
    EXPECT_EQ(titles(snap), (QStringList{"TolvaneEngine>", "文件>", "编辑>", "视图>", "窗口>", "帮助>"}));
    // With no recent conversations their submenu is left out altogether, so the separator directly
    // follows the first item. Further down, with conversations given, the submenu takes index 1.
    EXPECT_EQ(titles(menu(snap, 1).children), (QStringList{"新建对话", "-", "关闭窗口"}));
    EXPECT_EQ(titles(menu(snap, 5).children), (QStringList{"检查更新…", "-", "What's New", "开源许可"}));
    const auto &appearance = std::get<MenuSubmenuNode>(menu(snap, 3).children.at(2).value);
    EXPECT_EQ(titles(appearance.children), (QStringList{"Explorer", "聊天", "-", "路径条"}));
    // Index 1 is 聊天, ticked because a closed coding panel counts as the chat being shown.
    EXPECT_EQ(item(appearance, 1).checked, true);

    std::vector<MenuConversationInfo> conversations;
    // The third value grows with i, from 0 for c0 to 11000 for c11, and decides the order: highest
    // first.
    for (int i = 0; i < 12; ++i) conversations.push_back({QStringLiteral("c%1").arg(i), QStringLiteral("对话%1").arg(i), i * 1000});
    // An empty title must still give a readable item; c3 is checked for the fallback name below.
    conversations[3].title.clear();
    const auto recent = recentMenuConversations(true, conversations);
    // Twelve go in and ten are kept, c11 down to c2, so c0 and c1 fall off. Index 8 is therefore
    // c3 (11 - 8), the one whose title was cleared.
    ASSERT_EQ(recent.size(), 10u);
    EXPECT_EQ(recent.front().id, "c11");
    EXPECT_EQ(recent.back().id, "c2");
    EXPECT_EQ(recent[8].title, "未命名对话");
    // A false first argument and an absent list both give an empty result, so callers need no
    // check of their own.
    EXPECT_TRUE(recentMenuConversations(false, conversations).empty());
    EXPECT_TRUE(recentMenuConversations(true, std::nullopt).empty());

    keys.update = QStringLiteral("1.2.0");
    // A known update changes the title of the first help item, and the busy flag disables that
    // item without removing it.
    keys.updateBusy = true;
    snap = appMenuSnapshot(keys, recent);
    const auto &file = menu(snap, 1);
    const auto &recentMenu = std::get<MenuSubmenuNode>(file.children.at(1).value);
    EXPECT_EQ(recentMenu.title, "最近会话");
    // The item carries the conversation id as its argument, the same form in which
    // app.openConversation receives it from a native call.
    EXPECT_EQ(item(recentMenu, 0).arguments, QVariant(QStringLiteral("c11")));
    EXPECT_EQ(item(menu(snap, 5), 0).title, "更新到 v1.2.0…");
    EXPECT_FALSE(item(menu(snap, 5), 0).enabled);

    // Signed out: every menu is still there; gated items are disabled and show no shortcut.
    snap = appMenuSnapshot(AppContextKeys{}, {});
    // Assigning snap has ended the life of the nodes that file and recentMenu refer to, so the
    // menus are looked up afresh from here on.
    EXPECT_EQ(snap.size(), 6u);
    EXPECT_FALSE(item(menu(snap, 1), 0).enabled);
    EXPECT_FALSE(item(menu(snap, 1), 0).shortcut);
}

TEST(MenuText, TruncatesInTheMiddleWithoutSplittingPairs) {
    const QString long130 = QString(65, QLatin1Char('a')) + QString(65, QLatin1Char('b'));
    // The limit is 120 UTF-16 units including the ellipsis: 59 from the front, 1 for the ellipsis
    // and 60 from the back make 120 out of 130.
    EXPECT_EQ(truncateMiddle(long130), QString(59, QLatin1Char('a')) + QStringLiteral("…") + QString(60, QLatin1Char('b')));
    const QString exact(120, QLatin1Char('x'));
    // A text of exactly 120 units is returned unchanged; shortening starts above that.
    EXPECT_EQ(truncateMiddle(exact), exact);
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one pair
    // The emoji takes two UTF-16 units, at indexes 58 and 59. Keeping the usual 59 units from the
    // front would cut between them, so the head gives up one more and the ellipsis lands at 58.
    const QString split = QString(58, QLatin1Char('a')) + emoji + QString(70, QLatin1Char('b'));
    const QString cut = truncateMiddle(split);
    EXPECT_EQ(cut.indexOf(QStringLiteral("…")), 58);

    // Separators stand at the start, doubled in the middle and at the end. Of the six nodes three
    // stay, which is room for the two native items and one separator between them.
    MenuNodes nodes{MenuNode{MenuSeparatorNode{}}, MenuNode{MenuNativeNode{}}, MenuNode{MenuSeparatorNode{}},
                    MenuNode{MenuSeparatorNode{}}, MenuNode{MenuNativeNode{}}, MenuNode{MenuSeparatorNode{}}};
    dropDanglingSeparators(nodes);
    EXPECT_EQ(nodes.size(), 3u);
}

TEST_F(Registered, SerialisesEditItemsAsRoles) {
    const MenuNodes snap = appMenuSnapshot(signedInKeys(), {});
    const QVariantList menus = AppMenuHost::serializeMenus(snap);
    // Serialised menus keep the snapshot's order, so index 2 is 编辑 here as well.
    const QVariantMap edit = menus.at(2).toMap();
    EXPECT_EQ(edit.value("kind").toString(), "submenu");
    const QVariantMap copy = edit.value("children").toList().at(4).toMap();
    // Edit commands are sent as roles rather than as plain commands, yet still carry title,
    // enabled state and shortcut.
    EXPECT_EQ(copy.value("kind").toString(), "editRole");
    EXPECT_EQ(copy.value("role").toString(), "copy");
    EXPECT_EQ(copy.value("title").toString(), "拷贝");
    EXPECT_EQ(copy.value("enabled").toBool(), true);
    const QVariantMap shortcut = copy.value("shortcut").toMap();
    EXPECT_EQ(shortcut.value("key").toString(), "C");
    // All four modifier flags are checked, so a shortcut that gains or swaps a modifier is
    // noticed: copy is meta and C alone.
    EXPECT_EQ(shortcut.value("meta").toBool(), true);
    EXPECT_EQ(shortcut.value("shift").toBool(), false);
    EXPECT_EQ(shortcut.value("alt").toBool(), false);
    EXPECT_EQ(shortcut.value("control").toBool(), false);
    const QVariantMap native = menus.at(0).toMap().value("children").toList().at(4).toMap();
    EXPECT_EQ(native.value("kind").toString(), "nativeRole");
    EXPECT_EQ(native.value("role").toString(), "services");
    EXPECT_EQ(native.value("title").toString(), "服务");
    const QVariantMap settings = menus.at(0).toMap().value("children").toList().at(2).toMap();
    EXPECT_EQ(settings.value("kind").toString(), "command");
    EXPECT_EQ(settings.value("id").toString(), "app.settings");
    // app.settings has no on/off state, so its checked value is null and not false, which would
    // mean an unticked toggle.
    EXPECT_TRUE(settings.value("checked").isNull());
}

namespace {
// A host whose callbacks read and write the fixture's fields. The lambdas look at keys when
// called, so a test changes the field and the host sees it without being made again. The host is
// declared last and so destroyed first, before the environment it points to and the fields its
// lambdas use.
struct HostFixture : Registered {
    AppContextKeys keys;
    AppCommandEnvironment env;
    QStringList sent;
    QStringList openedConversations;
    QString route = QStringLiteral("/");
    std::unique_ptr<AppMenuHost> host;
    // Only a pointer to env is passed on, so tests may set further callbacks after this call.
    void make(bool native) {
        env.hasRootContext = [] { return true; };
        env.currentPath = [this] { return route; };
        // Both ways of navigating write to route with their own prefix, so a test can tell
        // replacing a page from pushing one.
        env.goNamed = [this](const QString &n) { route = QStringLiteral("go:") + n; };
        env.pushNamed = [this](const QString &n) { route = QStringLiteral("push:") + n; };
        // The id is taken by value so that it lives in the coroutine's frame and not in the
        // caller's.
        env.openConversation = [this](QString id) -> QCoro::Task<void> {
            openedConversations << id;
            co_return;
        };
        host = std::make_unique<AppMenuHost>(native, [this] { return keys; }, [this] { return appMenuSnapshot(keys, {}); }, &env);
        // Reduces each sent menu tree to the enabled state of the first item under 文件. That item
        // follows signedIn, so "setMenus:true" means the snapshot was taken while signed in.
        host->setSender([this](const QString &method, const QVariant &menus) {
            sent << method + QStringLiteral(":") + menus.toList().at(1).toMap().value("children").toList().at(0).toMap().value("enabled").toString();
        });
    }
};
}  // namespace

TEST_F(HostFixture, WithoutNativeMenusTheHostStaysIdle) {
    make(false);
    host->rebuild();
    // The count shows that the snapshot is not even built, as opposed to built and not sent.
    EXPECT_EQ(host->snapshotComputations(), 0);
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_TRUE(host->menus().isEmpty());
}

TEST_F(HostFixture, AppliesAtOnceThenDebouncesAndWaitsForOpenMenus) {
    make(true);
    host->rebuild();
    // Checked without running the event loop: the first rebuild sends before it returns.
    EXPECT_EQ(sent, QStringList{"setMenus:false"});
    // Three rebuilds in a row pass through true, false and true. The last state differs from the
    // one already sent, so the single delayed call can be recognised by its value.
    keys.signedIn = true;
    host->rebuild();
    keys.signedIn = false;
    host->rebuild();
    keys.signedIn = true;
    host->rebuild();
    EXPECT_TRUE(spinUntil([&] { return sent.size() >= 2; }, 20000));
    EXPECT_EQ(sent, (QStringList{"setMenus:false", "setMenus:true"}));  // one call, the later snapshot

    host->handleNativeCall("menuOpened", {});
    keys.signedIn = false;
    host->rebuild();
    // Leaves time for a delayed send to happen, so that an unchanged count means it was held back.
    spin(300);
    EXPECT_EQ(sent.size(), 2);  // never replaced while a menu is open
    // One close too many must not take the count below zero, or the next menu opened would count
    // as none open.
    host->handleNativeCall("menuClosed", {});
    host->handleNativeCall("menuClosed", {});
    EXPECT_EQ(host->openMenus(), 0);
    // The rebuild held back while the menu was open goes out after closing, with no further
    // rebuild call.
    EXPECT_TRUE(spinUntil([&] { return sent.last() == "setMenus:false"; }, 20000)) << sent.last().toStdString();
}

TEST_F(HostFixture, RunsEnabledCommandsFromNativeCalls) {
    make(true);
    QStringList logged;
    host->setEventLogger([&](const QString &e, const QVariantMap &p) { logged << e + "/" + p.value("command").toString(); });
    host->handleNativeCall("onCommand", QVariantMap{{"id", "app.settings"}});
    spin(10);
    EXPECT_EQ(route, "/");  // disabled while signed out
    keys.signedIn = true;
    // No rebuild follows the change of keys: whether a command may run is decided from the current
    // keys at the time of the call, not from the menus last sent.
    host->handleNativeCall("onCommand", QVariantMap{{"id", "app.settings"}});
    EXPECT_TRUE(spinUntil([&] { return route == "push:settings"; }, 20000)) << route.toStdString();
    // The settings command looks at the current path: from elsewhere it pushes the page, from a
    // page below /settings it goes there, and on /settings itself it does nothing.
    route = "/settings/about";
    host->handleNativeCall("onCommand", QVariantMap{{"id", "app.settings"}});
    EXPECT_TRUE(spinUntil([&] { return route == "go:settings"; }, 20000)) << route.toStdString();
    route = "/settings";
    host->handleNativeCall("onCommand", QVariantMap{{"id", "app.settings"}});
    spin(10);
    EXPECT_EQ(route, "/settings");

    // Only a non-empty string is accepted as a conversation id. The empty string and the number 5
    // are dropped, leaving "abc" as the one opened.
    host->handleNativeCall("onCommand", QVariantMap{{"id", "app.openConversation"}, {"arguments", "abc"}});
    host->handleNativeCall("onCommand", QVariantMap{{"id", "app.openConversation"}, {"arguments", ""}});
    host->handleNativeCall("onCommand", QVariantMap{{"id", "app.openConversation"}, {"arguments", 5}});
    host->handleNativeCall("onCommand", QStringLiteral("app.quit"));  // not a map: ignored
    EXPECT_TRUE(spinUntil([&] { return !openedConversations.isEmpty(); }, 20000));
    EXPECT_EQ(openedConversations, QStringList{"abc"});
    EXPECT_EQ(logged.first(), "d_app_command/app.settings");
    EXPECT_EQ(AppMenuHost::intentForSelector("selectAll:"), AppEditIntent::selectAll);
    // A selector without a matching edit intent gives an empty result instead of a default.
    EXPECT_FALSE(AppMenuHost::intentForSelector("delete:"));
}

TEST_F(HostFixture, EditIntentsPreferTheTextFieldThenTheExplorer) {
    bool inField = false;
    QList<AppEditIntent> fieldIntents;
    // The first callback says whether a text field has the focus, the second performs the intent
    // and reports whether it was handled. The target is process-wide and refers to locals of this
    // test, so it is cleared at the end.
    setAppEditFocusTarget({[&] { return inField; }, [&](AppEditIntent i) {
                               fieldIntents << i;
                               return true;
                           }});
    int explorerRuns = 0;
    // The first callback says whether the explorer can undo or redo; the second does it and
    // returns the failures, an empty list meaning success.
    auto unregister = registerAppEditExplorerUndo({[](bool) { return true; }, [&](bool redo) -> QCoro::Task<QStringList> {
                                                       ++explorerRuns;
                                                       co_return QStringList{"a.txt 不存在", "b.txt 被占用"};
                                                   }});
    QString toast;
    runTask(dispatchAppEditIntent(AppEditIntent::undo, [&](const QString &t) { toast = t; }));
    EXPECT_EQ(explorerRuns, 1);
    // The failures are joined with ", " into a single message behind the name of the action.
    EXPECT_EQ(toast, "撤销失败：a.txt 不存在, b.txt 被占用");
    inField = true;
    // With the focus in a text field the explorer is passed over although it could undo, so its
    // count stays at 1.
    runTask(dispatchAppEditIntent(AppEditIntent::undo));
    EXPECT_EQ(explorerRuns, 1);
    EXPECT_EQ(fieldIntents, QList<AppEditIntent>{AppEditIntent::undo});
    inField = false;
    // This handler replaces the first and declines both directions, so its empty second callback
    // must never be reached.
    auto later = registerAppEditExplorerUndo({[](bool) { return false; }, {}});
    unregister();  // no longer the installed one: leaves the later handler alone
    runTask(dispatchAppEditIntent(AppEditIntent::redo));
    EXPECT_EQ(fieldIntents.size(), 2);  // the explorer could not redo: the focused item gets it
    later();
    setAppEditFocusTarget({});
}

TEST_F(HostFixture, BreadcrumbsFocusSwitchesTheBarOnFirst) {
    make(true);
    keys.signedIn = true;
    // Signed in alone is not enough: the breadcrumbs commands also need the coding panel.
    keys.coding = true;
    bool enabled = false;
    QStringList steps;
    env.breadcrumbsEnabled = [&] { return enabled; };
    env.toggleBreadcrumbs = [&]() -> QCoro::Task<void> {
        enabled = !enabled;
        steps << "toggle";
        co_return;
    };
    env.nextFrame = [&]() -> QCoro::Task<void> {
        steps << "frame";
        co_return;
    };
    env.requestBreadcrumbsFocus = [&](bool select) { steps << (select ? "request+select" : "request"); };
    host->runCommand("app.focusAndSelectBreadcrumbs", {});
    EXPECT_TRUE(spinUntil([&] { return steps.size() >= 3; }, 20000));
    // The bar starts switched off, so it is switched on first, a frame passes, and only then is
    // the focus requested. The "+select" part tells this command from the one that merely focuses.
    EXPECT_EQ(steps, (QStringList{"toggle", "frame", "request+select"}));

    LayoutState layout;
    env.layout = &layout;
    host->runCommand("app.toggleCodingWorkspace", {});
    EXPECT_TRUE(spinUntil([&] { return layout.codingPanelOpen(); }, 20000));
    // The layout manager's state outlives the test, so it is put back for whatever runs next.
    AppLayoutManager::resetForTesting();
}

}  // namespace TL_UNITY_ID
