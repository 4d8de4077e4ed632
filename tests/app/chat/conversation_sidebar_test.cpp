// The navigation sidebar and the top bar on the real main page: a signed-in user with two
// conversations on disk sees both in the history list, switches between them by clicking
// (the route, the chat and the title follow), finds one through the search field, and
// "发起新对话" leaves an empty chat titled "新对话".
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/chat/cc_conversation_list_view.h"
#include "app/chat/chat_session_context.h"
#include "app/main_page.h"
#include "app/menu/app_commands.h"
#include "app/router.h"
#include "app/shell_services.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_conversation_list.h"
#include "chat_session/cc_session_store_repository.h"
#include "services/api/custom_model_key_store.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_test_support.h"
#include "support/model_backend_fixture.h"
#include "utils/file_tools_sandbox.h"
#include "support/loopback_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spin;
using tl::test::spinUntil;

TEST(ConversationListRows, ARefreshOfTheSameConversationsKeepsTheirRows) {
    // A sync that changes a title or a time must not rebuild the list: a tile's open menu or
    // rename dialog goes with its tile.
    const auto entry = [](const char *id, const char *title) {
        // Only id and title are filled in. The other fields keep their defaults, so two entries
        // with equal arguments do not differ in them.
        ConversationEntity e;
        e.id = QString::fromLatin1(id);
        e.title = QString::fromUtf8(title);
        return e;
    };
    ConversationListModel model;
    // Filled before the signals are connected, so however the model loads its first entries, that
    // does not count as a reset.
    model.setEntries({entry("a", "Apple"), entry("b", "Lemon")}, "a");
    int resets = 0;
    QList<int> changedRows;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    // Keeps only the first row of each reported range. Here the ids and their order stay the same
    // and just the second title differs, so the expected list is the single row 1; a report that
    // also covered "Apple" would start at row 0.
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex &from, const QModelIndex &) { changedRows << from.row(); });

    model.setEntries({entry("a", "Apple"), entry("b", "Lemon watering")}, "a");
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(changedRows, QList<int>{1});
    EXPECT_EQ(model.data(model.index(1), ConversationListModel::TitleRole).toString(), "Lemon watering");

    // Another order, one gone and one new: rows move, go and come, and the list is never rebuilt.
    int moves = 0, removals = 0, insertions = 0;
    // The counters run across both updates below, so the expected numbers are totals for the two
    // steps.
    QObject::connect(&model, &QAbstractItemModel::rowsMoved, [&] { ++moves; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] { ++removals; });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++insertions; });
    // From a, b to b, a: the same two ids in another order, which has to come out as one move and
    // not as a removal with an insertion.
    model.setEntries({entry("b", "Lemon watering"), entry("a", "Apple")}, "a");
    // From b, a to c, b: a is removed and c is inserted in front. Row b goes from 0 to 1 only
    // because of that insertion, so no second move is signalled, and the totals stay at one move,
    // one removal and one insertion.
    model.setEntries({entry("c", "Cherry"), entry("b", "Lemon watering")}, "b");
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(moves, 1);
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(insertions, 1);
    QStringList titles;
    for (int i = 0; i < model.rowCount(); ++i) titles << model.data(model.index(i), ConversationListModel::TitleRole).toString();
    EXPECT_EQ(titles, (QStringList{"Cherry", "Lemon watering"}));
    // The selection was passed along with the entries: b is the current id in the last update and
    // now sits at row 1.
    EXPECT_EQ(model.data(model.index(1), ConversationListModel::SelectedRole).toBool(), true);
}

TEST(TopBarCredits, BalancesAreGroupedByThousands) {
    // The cases sit on the edges of the grouping: 999 takes no separator, 12345 takes one and
    // 1234567 two. With -1500 the sign stands before the grouped digits. An unknown balance is a
    // dash, kept apart from a real zero, which reads "0 积分".
    const struct {
        std::optional<qint64> credits;
        const char *text;
    } cases[] = {{0, "0 积分"}, {999, "999 积分"}, {12345, "12,345 积分"}, {-1500, "-1,500 积分"},
                 {1234567, "1,234,567 积分"}, {std::nullopt, "—"}};
    for (const auto &c : cases) EXPECT_EQ(formatTopBarCredits(c.credits), QString::fromUtf8(c.text));
}

#ifdef TL_TEST_HAS_BACKEND
namespace {

// The user a test puts here is what the shell sees. The lists and the chat follow the AuthScope
// instead, so both have to be given the same id, as showSidebar does.
struct SidebarTestAuth : AuthSource {
    std::optional<QString> user;
    bool signedIn() const override { return user.has_value(); }
    std::optional<QString> userId() const override { return user; }
};

// Appends each visible match to the caller's list in tree order. A hidden item ends the walk for
// its whole subtree, which loses nothing because Qt Quick reports the children of a hidden item as
// hidden too. The list is not cleared first, so callers pass an empty one.
void sidebarCollect(QQuickItem *item, const QString &name, QList<QQuickItem *> &out) {
    if (!item || !item->isVisible()) return;
    if (item->objectName() == name) out << item;
    for (QQuickItem *child : item->childItems()) sidebarCollect(child, name, out);
}

// Gives the tests a data root of their own and two helpers: seedConversation writes through the
// repository, and showSidebar then opens a window over the same store. The members outlive the
// windows, which are locals of the test bodies and hold pointers to auth and the settings.
class ConversationSidebarTest : public test::ModelBackendFixture {
protected:
    QTemporaryDir appData;
    InMemoryAiSettings aiSettings;
    SidebarTestAuth auth;
    DefaultUserSettingsSource userSettings;

    // Run before a test creates a store or a shell, so that neither starts with the real data
    // directory or with a layout left by an earlier test.
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        AppLayoutManager::resetForTesting();
        AppCommandRegistry::registerAll();
        AppKeybindingRegistry::registerAll();
    }
    // The data root is reset here, while the temporary directory still exists; the directory goes
    // later, with the fixture.
    void TearDown() override {
        AppLayoutManager::resetForTesting();
        FileToolsSandbox::setAppDataRootForTesting({});
    }

    /// A conversation written before the sidebar opens: its prompt, then its title. Its id.
    static QString seedConversation(SessionStoreDurevudChatRepository &seed, const QString &uid, const QString &prompt,
                                    const QString &title) {
        // Created without a project. The rename comes last, so the title a test passes in is the
        // one that stands, whatever the conversation was called after its first message.
        const QString id = runTask(seed.create(std::nullopt, uid)).id;
        runTask(seed.appendMessages(id, {std::make_shared<UserMessage>(prompt)}));
        runTask(seed.rename(id, title));
        return id;
    }

    /// The window as the app shows it to a signed-in user: the list (and the chat, when asked)
    /// following the user's scope over `store`, the sidebar open unless asked otherwise, at
    /// 1100 × 760. None when it does not come up.
    struct SidebarWindow {
        explicit SidebarWindow(AuthScope::ScopeFactory factory) : authScope(std::move(factory)) {}
        // The order of the members matters: they are destroyed from the last to the first, so the
        // shell goes before the contexts its page uses, and those go before the scope they follow.
        // The window is a plain pointer obtained from the shell and must not be used once the
        // shell is gone.
        AuthScope authScope;
        std::optional<ChatSessionContext> chat;
        ConversationListContext conversations{nullptr};
        std::unique_ptr<AppShell> shell;
        QQuickWindow *window = nullptr;
    };
    // Signs the user in first, then lets the contexts follow the scope, and loads the page last.
    // The state and the contexts are thus in place when the page is built, and the page cannot
    // start with an empty list or the wrong sidebar state.
    std::unique_ptr<SidebarWindow> showSidebar(BackendClient *client, const QString &uid,
                                               std::shared_ptr<SessionStore> store, bool withChat = false, bool sidebarOpen = true) {
        // The scope keeps this factory after the call has returned, so the client and the store
        // are captured by value; the copied shared pointer also keeps the store alive. The fixture
        // is reached through this and outlives the window.
        auto shown = std::make_unique<SidebarWindow>([this, client, store](const QString &userId) {
            SignedInScopeConfig config;
            config.client = client;
            config.userId = userId;
            config.settings = &aiSettings;
            config.sessionStore = store;
            return config;
        });
        runTask(shown->authScope.onUserChanged(uid));
        auth.user = uid;
        // Without withChat the optional stays empty, so only a test that asked for the chat may
        // dereference it. The chat follows the scope by itself; the page is handed just the
        // conversation list below.
        if (withChat) shown->chat.emplace(nullptr).followAuthScope(&shown->authScope);
        shown->conversations.followAuthScope(&shown->authScope);
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shown->shell = std::make_unique<AppShell>(&auth, &userSettings, options);
        shown->conversations.attachShell(shown->shell->mainState(), shown->shell->router());
        shown->shell->providePageContexts({&shown->conversations});
        // Set before load(), because a sidebar that was open even briefly would already have been
        // made, and the test of the closed sidebar checks that it was not.
        shown->shell->mainState()->setSidebarOpen(sidebarOpen);
        // On failure the half-built window is destroyed on return, and the callers stop at their
        // assertion on the null result.
        if (!shown->shell->load()) return nullptr;
        shown->window = shown->shell->window();
        shown->window->resize(1100, 760);
        if (!QTest::qWaitForWindowExposed(shown->window)) return nullptr;
        return shown;
    }
};

}  // namespace

// A single walk through the sidebar. The order of the steps counts: each one starts from the
// conversation the previous one left open, and the rename changes the title by which the delete
// step finds its row.
TEST_F(ConversationSidebarTest, ListsTwoConversationsAndSwitchesBetweenThem) {
    auto user = newUser();
    const QString uid = *user->currentUserId();
    auto store = std::make_shared<SessionStore>(nullptr, uid);
    // Two conversations written before the sidebar opens.
    SessionStoreDurevudChatRepository seed(store, nullptr, uid);
    const QString lemon = seedConversation(seed, uid, QStringLiteral("柠檬叶子发黄怎么办"), QStringLiteral("柠檬黄叶诊断"));
    // Puts some time between the two conversations, so that "newest first" has a definite answer.
    spin(20);
    const QString apple = seedConversation(seed, uid, QStringLiteral("苹果树什么时候修剪"), QStringLiteral("苹果修剪"));

    const auto shown = showSidebar(user.get(), uid, store, /*withChat=*/true);
    ASSERT_TRUE(shown);
    AuthScope &authScope = shown->authScope;
    ChatSessionContext &chat = *shown->chat;
    ConversationListContext &conversations = shown->conversations;
    const std::unique_ptr<AppShell> &shell = shown->shell;
    QQuickWindow *window = shown->window;
    QQuickItem *root = window->contentItem();
    // Searches the tree anew on each call. Tiles, menus and results come and go during the test,
    // so the steps look items up again where they need them.
    auto all = [&](const char *name) {
        QList<QQuickItem *> out;
        sidebarCollect(root, QString::fromLatin1(name), out);
        return out;
    };
    auto tileTitles = [&] {
        QStringList titles;
        for (QQuickItem *t : all("conversationTileTitle")) titles << t->property("text").toString();
        return titles;
    };
    // A missing title bar gives a text that equals no real title, so a wait goes on polling and a
    // failure prints something readable.
    auto title = [&] {
        const auto bars = all("chatTopBarTitle");
        return bars.isEmpty() ? QStringLiteral("<none>") : bars.first()->property("text").toString();
    };
    // Sends a real mouse click to the window at the item's centre, so the event takes the same
    // path as a user's and whatever lies on top receives it. The item must exist and be on screen.
    auto click = [&](QQuickItem *item) {
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    };
    // Finds a tile by its exact title and returns the first match, so the titles used in this test
    // have to differ.
    auto tileFor = [&](const QString &text) -> QQuickItem * {
        for (QQuickItem *t : all("conversationTileTitle"))
            if (t->property("text").toString() == text) return t;
        return nullptr;
    };

    ASSERT_TRUE(spinUntil([&] { return tileTitles().size() == 2; }, 10000)) << tileTitles().join(", ").toStdString();
    EXPECT_EQ(tileTitles(), QStringList({"苹果修剪", "柠檬黄叶诊断"})) << "newest first";
    EXPECT_TRUE(spinUntil([&] { return title() == "苹果修剪"; })) << "the most recent one is resumed at start: " << title().toStdString();

    // The older conversation is clicked because the newer one is already open. A single click has
    // to bring the route, the chat, the shared state and the title along; most are waited for,
    // since they need not change together.
    click(tileFor("柠檬黄叶诊断"));
    ASSERT_TRUE(spinUntil([&] { return shell->router()->currentPath() == "/c/" + lemon; }, 5000))
        << shell->router()->currentPath().toStdString();
    EXPECT_TRUE(spinUntil([&] { return chat.conversationId() == lemon; }));
    EXPECT_EQ(shell->mainState()->currentConversationText(), lemon);
    EXPECT_TRUE(spinUntil([&] { return title() == "柠檬黄叶诊断"; })) << title().toStdString();
    // One row, because the seeded conversation holds a prompt and no answer.
    EXPECT_TRUE(spinUntil([&] { return chat.rowModel()->rowCount() == 1; }, 5000)) << "the transcript is shown";

    click(tileFor("苹果修剪"));
    ASSERT_TRUE(spinUntil([&] { return shell->router()->currentPath() == "/c/" + apple; }, 5000));
    EXPECT_TRUE(spinUntil([&] { return chat.conversationId() == apple && title() == "苹果修剪"; }));
    // Counts the marked tiles rather than checking the clicked one, so a mark left behind on the
    // previous tile is noticed too.
    int selected = 0;
    for (QQuickItem *t : all("conversationTile")) selected += t->property("selected").toBool() ? 1 : 0;
    EXPECT_EQ(selected, 1);
    // Opening lemon and then apple puts the last opened in front, which gives apple, lemon.
    EXPECT_EQ(authScope.scope()->chatList()->lru(), QStringList({apple, lemon}));

    // The route drives the selection too (a menu's "open conversation").
    shell->router()->go("/c/" + lemon);
    EXPECT_TRUE(spinUntil([&] { return chat.conversationId() == lemon && title() == "柠檬黄叶诊断"; }));

    // The search field finds a word of the other transcript and shows its line.
    QQuickItem *field = all("chatSearchField").value(0);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->property("placeholderText").toString(), QStringLiteral("搜索对话…"));
    // The friends tab's filter looks among the friends, and says so; the tab is built when it is
    // first chosen and kept once the sidebar falls back to the AI tab.
    shell->mainState()->setChatSidebarTab(QStringLiteral("friends"));
    shell->mainState()->setChatSidebarTab(QStringLiteral("ai"));
    // Unlike sidebarCollect, this search goes through hidden items as well, since the friends tab
    // is built but not showing. It is a std::function because the lambda has to call itself by
    // name.
    const std::function<QQuickItem *(QQuickItem *)> hidden = [&](QQuickItem *item) -> QQuickItem * {
        if (item->objectName() == QLatin1String("sidebarFriendFilter")) return item;
        for (QQuickItem *child : item->childItems())
            if (QQuickItem *found = hidden(child)) return found;
        return nullptr;
    };
    QQuickItem *friendFilter = hidden(root);  // on the friends tab, not shown now
    ASSERT_TRUE(friendFilter);
    EXPECT_EQ(friendFilter->property("placeholderText").toString(), QStringLiteral("搜索好友…"));
    // This word is in the title "苹果修剪" and also in the prompt "苹果树什么时候修剪", yet the conversation
    // must be listed once.
    field->setProperty("text", QStringLiteral("修剪"));
    ASSERT_TRUE(spinUntil([&] { return all("chatSearchHit").size() == 1; }, 5000));
    EXPECT_EQ(all("chatSearchHitTitle").first()->property("text").toString(), QStringLiteral("苹果修剪"));
    // Only what matched is listed: the history list gives way to the results while searching.
    EXPECT_TRUE(tileTitles().isEmpty()) << tileTitles().join(", ").toStdString();
    // Neither conversation contains this word, so the empty notice takes the place of the results,
    // and the history list must still stay away.
    field->setProperty("text", QStringLiteral("葡萄"));
    ASSERT_TRUE(spinUntil([&] { return !all("chatSearchEmpty").isEmpty(); }, 5000));
    EXPECT_TRUE(all("chatSearchHit").isEmpty());
    EXPECT_TRUE(tileTitles().isEmpty()) << tileTitles().join(", ").toStdString();
    spin(200);
    QDir().mkpath(tl::test::binaryDir() + "/screenshots");
    window->grabWindow().save(tl::test::binaryDir() + "/screenshots/sidebar-search-no-match.png");
    // A transcript hit shows the text of the message that matched, as the chat shows it.
    field->setProperty("text", QStringLiteral("什么时候"));
    // "什么时候" is in the prompt but not in the title "苹果修剪", so this hit can only come from the
    // transcript, and its snippet has to be the whole prompt.
    ASSERT_TRUE(spinUntil([&] {
        const auto s = all("chatSearchHitSnippet");
        return s.size() == 1 && s.first()->property("text").toString() == QStringLiteral("苹果树什么时候修剪");
    }, 5000));
    spin(200);
    QDir().mkpath(tl::test::binaryDir() + "/screenshots");
    window->grabWindow().save(tl::test::binaryDir() + "/screenshots/sidebar-search.png");
    click(all("chatSearchHit").first());
    EXPECT_TRUE(spinUntil([&] { return chat.conversationId() == apple; }, 5000));
    // A query of blanks counts as no query: the results go and the history list returns.
    field->setProperty("text", QStringLiteral("   "));
    EXPECT_TRUE(spinUntil([&] { return all("chatSearchResults").isEmpty(); }));
    EXPECT_TRUE(spinUntil([&] { return tileTitles().size() == 2; })) << "the list is back once the query is cleared";

    // "发起新对话": the route goes home, the chat is empty and titled "新对话", the list unchanged.
    click(all("newChatButton").first());
    EXPECT_TRUE(spinUntil([&] { return shell->router()->currentPath() == "/" && chat.conversationId().isEmpty(); }));
    EXPECT_TRUE(spinUntil([&] { return title() == "新对话"; })) << title().toStdString();
    EXPECT_EQ(tileTitles().size(), 2);

    // What a row's leading mark shows: a running turn before the pin, a cloud for another device.
    auto leadingOf = [&](const QString &text) {
        QQuickItem *t = tileFor(text);
        while (t && t->objectName() != "conversationTile") t = t->parentItem();
        return t ? t->findChild<QQuickItem *>("conversationTileLeading")->property("kind").toString() : QStringLiteral("<none>");
    };
    // Only the mark a row shows is made: the spinner, or the glyph it names; none for a plain row.
    auto markOf = [&](const QString &text) {
        QQuickItem *t = tileFor(text);
        while (t && t->objectName() != "conversationTile") t = t->parentItem();
        QQuickItem *mark = t ? t->findChild<QQuickItem *>("conversationTileMark") : nullptr;
        if (!mark) return QStringLiteral("<none>");
        if (!mark->isVisible()) return QStringLiteral("<hidden>");
        return mark->property("name").isValid() ? mark->property("name").toString() : QStringLiteral("spinner");
    };
    EXPECT_EQ(markOf("柠檬黄叶诊断"), "<none>");
    // The states are put into the model directly, so no turn has to run and no second device is
    // needed.
    conversations.model()->setRunning({lemon});
    conversations.model()->setDeviceStates({{apple, QStringLiteral("remoteOffline")}});
    EXPECT_EQ(leadingOf("柠檬黄叶诊断"), "running");
    EXPECT_EQ(leadingOf("苹果修剪"), "remoteOffline");
    // The kind could be read at once, but the item that draws it may be made a little later, so it
    // is waited for. Running gives the spinner and remoteOffline gives cloudOff.
    EXPECT_TRUE(spinUntil([&] { return markOf("柠檬黄叶诊断") == "spinner" && markOf("苹果修剪") == "cloudOff"; }))
        << markOf("柠檬黄叶诊断").toStdString() << " " << markOf("苹果修剪").toStdString();
    conversations.model()->setDeviceStates({{apple, QStringLiteral("remoteOnline")}});
    EXPECT_TRUE(spinUntil([&] { return markOf("苹果修剪") == "cloudDone"; })) << markOf("苹果修剪").toStdString();
    // With both states cleared the rows are plain again, and the mark items have to be gone, not
    // merely hidden.
    conversations.model()->setRunning({});
    conversations.model()->setDeviceStates({});
    EXPECT_EQ(leadingOf("柠檬黄叶诊断"), "");
    EXPECT_TRUE(spinUntil([&] { return markOf("柠檬黄叶诊断") == "<none>" && markOf("苹果修剪") == "<none>"; }));

    // One click on 重命名 opens the dialog, also in the menu of a conversation that is not open.
    auto rowOf = [&](const QString &text) {
        QQuickItem *t = tileFor(text);
        while (t && t->objectName() != "conversationTile") t = t->parentItem();
        return t;
    };
    auto visibleNamed = [&](const char *name) -> QQuickItem * { return all(name).value(0); };
    // The pointer is moved onto the row before its button is pressed, as it would be in a user's
    // hands. No conversation is open at this point, so this is the menu of a row that is not the
    // current one.
    QTest::mouseMove(window, rowOf("苹果修剪")->mapToScene(QPointF(20, 20)).toPoint());
    click(rowOf("苹果修剪")->findChild<QQuickItem *>("conversationTileMore"));
    ASSERT_TRUE(spinUntil([&] { return visibleNamed("tileMenuRename"); }, 3000));
    // Lets the menu settle, so that the click, aimed at the item's present position, lands on it.
    spin(300);
    click(visibleNamed("tileMenuRename"));
    EXPECT_TRUE(spinUntil([&] { return visibleNamed("textFieldInput"); }, 3000)) << "the first click opens the dialog";
    spin(200);
    window->grabWindow().save(tl::test::binaryDir() + "/screenshots/sidebar-rename-dialog.png");
    // Cancelled, so the titles stay as they are for the steps that follow. The wait after it makes
    // sure the dialog no longer covers the list.
    if (visibleNamed("textInputCancel")) click(visibleNamed("textInputCancel"));
    ASSERT_TRUE(spinUntil([&] { return !visibleNamed("textFieldInput"); }, 3000));

    // Rename through the row's menu and the dialog; blanks and the same title change nothing.
    click(tileFor("柠檬黄叶诊断"));
    ASSERT_TRUE(spinUntil([&] { return chat.conversationId() == lemon; }, 5000));
    click(rowOf("柠檬黄叶诊断")->findChild<QQuickItem *>("conversationTileMore"));
    ASSERT_TRUE(spinUntil([&] { return visibleNamed("tileMenuRename"); }, 3000));
    click(visibleNamed("tileMenuRename"));
    ASSERT_TRUE(spinUntil([&] { return visibleNamed("textFieldInput"); }, 3000));
    // The blanks around the name must be trimmed: tileFor compares exactly, so the wait below ends
    // only when a tile reads "柠檬黄叶".
    visibleNamed("textFieldInput")->setProperty("text", QStringLiteral("  柠檬黄叶  "));
    click(visibleNamed("textInputConfirm"));
    EXPECT_TRUE(spinUntil([&] { return tileFor("柠檬黄叶"); }, 5000)) << tileTitles().join(", ").toStdString();

    // Deleting the open conversation leaves for the project's other one.
    click(rowOf("柠檬黄叶")->findChild<QQuickItem *>("conversationTileMore"));
    ASSERT_TRUE(spinUntil([&] { return visibleNamed("tileMenuDelete"); }, 3000));
    spin(200);
    window->grabWindow().save(tl::test::binaryDir() + "/screenshots/sidebar-row-menu.png");
    click(visibleNamed("tileMenuDelete"));
    ASSERT_TRUE(spinUntil([&] { return visibleNamed("confirmAccept"); }, 3000));
    spin(200);
    window->grabWindow().save(tl::test::binaryDir() + "/screenshots/sidebar-delete-confirm.png");
    ASSERT_TRUE(spinUntil([&] { return visibleNamed("confirmAccept"); }, 3000));
    // The question names the conversation by its new title, which shows that the rename has
    // reached the dialog too.
    EXPECT_EQ(visibleNamed("confirmMessage")->property("text").toString(), QStringLiteral("确定删除 \"柠檬黄叶\" 吗？此操作不可撤销。"));
    click(visibleNamed("confirmAccept"));
    EXPECT_TRUE(spinUntil([&] { return tileTitles() == QStringList({"苹果修剪"}); }, 5000)) << tileTitles().join(", ").toStdString();
    // The route must not go on pointing at a conversation that no longer exists.
    EXPECT_TRUE(spinUntil([&] { return shell->router()->currentPath() != "/c/" + lemon; }, 5000));
}

// A title comes with synced rows and from the model: markup in it is shown as written and never
// loads what it names (a picture's address would be fetched as soon as the tile is drawn).
TEST_F(ConversationSidebarTest, ATitleWithMarkupIsShownAsTextAndFetchesNothing) {
    test::CountingLoopbackServer listener;
    ASSERT_TRUE(listener.listening());
    // The picture's address points at the listener's own port, so an attempt to load it shows up
    // in its connection count.
    const QString hostile = QStringLiteral("<img src=\"http://127.0.0.1:%1/t.png\"><b>苹果</b>").arg(listener.port());

    auto user = newUser();
    const QString uid = *user->currentUserId();
    auto store = std::make_shared<SessionStore>(nullptr, uid);
    SessionStoreDurevudChatRepository seed(store, nullptr, uid);
    seedConversation(seed, uid, QStringLiteral("苹果树什么时候修剪"), hostile);
    const auto sidebar = showSidebar(user.get(), uid, store);
    ASSERT_TRUE(sidebar);
    QQuickWindow *window = sidebar->window;
    const auto shown = [&](const char *name) {
        QList<QQuickItem *> out;
        sidebarCollect(window->contentItem(), QString::fromLatin1(name), out);
        return out.isEmpty() ? nullptr : out.first();
    };
    ASSERT_TRUE(spinUntil([&] { return shown("conversationTileTitle") && shown("chatTopBarTitle"); }, 10000));
    // The top bar takes its title from the resumed conversation, which may come after the bar
    // itself is shown, so the text is waited for before it is compared.
    EXPECT_TRUE(spinUntil([&] { return shown("chatTopBarTitle")->property("text").toString() == hostile; }, 5000));
    for (const char *name : {"conversationTileTitle", "chatTopBarTitle"}) {
        SCOPED_TRACE(name);
        QQuickItem *text = shown(name);
        EXPECT_EQ(text->property("text").toString(), hostile);
        // Shown as written: the tags take room as characters do.
        EXPECT_GT(text->property("implicitWidth").toReal(), 120.0);
    }
    // Nothing can be waited for when no connection is expected, so a fetch gets half a second to
    // arrive before the count is read.
    spin(500);
    EXPECT_EQ(listener.connections(), 0) << "the title's picture was fetched";
}

// A conversation recorded on another device (its fork line names that device) carries the cloud
// mark; the list reads the recording devices from the summaries the metadata cache keeps.
TEST_F(ConversationSidebarTest, AConversationRecordedOnAnotherDeviceShowsTheCloudMark) {
    auto user = newUser();
    const QString uid = *user->currentUserId();
    // The test keeps its own handle on the cache that the store is given, so it can look at the
    // summaries directly.
    auto cache = std::make_shared<test::MemoryMetadataCache>();
    auto store = std::make_shared<SessionStore>(cache, uid);
    SessionStoreDurevudChatRepository seed(store, nullptr, uid);
    const QString here = runTask(seed.create(std::nullopt, uid)).id;
    runTask(seed.appendMessages(here, {std::make_shared<UserMessage>(QStringLiteral("本机的对话"))}));
    spin(20);
    const QString elsewhere = runTask(seed.create(std::nullopt, uid)).id;
    // The second conversation gets a fork line naming the first as its parent and another device
    // as its source. It is appended together with a normal prompt, so the conversation has a
    // message of its own besides the system line.
    auto fork = std::make_shared<SystemMessage>(SystemSubtype::forkedFrom);
    fork->content = QStringLiteral("已从其他会话分支");
    fork->payload = Json{{"parent_session_id", here.toStdString()}, {"source_device_id", "device-elsewhere"}};
    runTask(seed.appendMessages(elsewhere, {std::make_shared<UserMessage>(QStringLiteral("别处的对话")), fork}));
    // Checks the summary before a window is opened. If the device id never got into the cache, the
    // test stops here rather than at a missing mark in the list.
    ASSERT_EQ(cache->rows.value(elsewhere).deviceId, QStringLiteral("device-elsewhere"));

    const auto sidebar = showSidebar(user.get(), uid, store);
    ASSERT_TRUE(sidebar);
    QQuickWindow *window = sidebar->window;
    const auto leadingOf = [&](const QString &text) {
        QList<QQuickItem *> titles;
        sidebarCollect(window->contentItem(), QStringLiteral("conversationTileTitle"), titles);
        for (QQuickItem *t : titles) {
            // Only the row with the wanted title goes further. Its title item is then followed up
            // to the tile, whose leading part holds the kind of mark.
            if (t->property("text").toString() != text) continue;
            while (t && t->objectName() != "conversationTile") t = t->parentItem();
            if (t) return t->findChild<QQuickItem *>("conversationTileLeading")->property("kind").toString();
        }
        return QStringLiteral("<none>");
    };
    // The test reports no such device as online, so the offline kind is expected. The wait is
    // needed because the tile and its mark may come some time after the window is exposed.
    EXPECT_TRUE(spinUntil([&] { return leadingOf(QStringLiteral("别处的对话")) == QStringLiteral("remoteOffline"); }, 5000))
        << leadingOf(QStringLiteral("别处的对话")).toStdString();
    EXPECT_EQ(leadingOf(QStringLiteral("本机的对话")), QString());
}

// The popups of the sidebar, the top bar and the chat (branch offers, the avatar menu, the remote
// sheets, the persona menu), the composer's dock panels and full-screen page and the chat's error
// body are not built with the main page; each is made when it is first asked for and then shows.
TEST_F(ConversationSidebarTest, PopupsAreMadeWhenFirstAskedForAndThenShow) {
    auto user = newUser();
    const QString uid = *user->currentUserId();
    const auto sidebar = showSidebar(user.get(), uid, std::make_shared<SessionStore>(nullptr, uid));
    ASSERT_TRUE(sidebar);
    QQuickWindow *window = sidebar->window;
    ConversationListContext &conversations = sidebar->conversations;
    // The absence check below would also pass on a page that has not been built yet, so the
    // buttons of the page are waited for first.
    ASSERT_TRUE(spinUntil([&] { return window->findChild<QQuickItem *>("avatarButton") != nullptr; }, 5000));
    // Looks for any QObject, because a popup or dialog need not be an item, and finds hidden
    // objects too. Null therefore means that the object was not made, not merely that it is
    // closed.
    const auto named = [&](const char *name) { return window->findChild<QObject *>(QString::fromLatin1(name)); };
    const auto shown = [&](const char *name) {
        QObject *o = named(name);
        return o && o->property("visible").toBool();
    };
    ASSERT_TRUE(spinUntil([&] { return window->findChild<QQuickItem *>("personaMenuButton") != nullptr; }, 5000));
    for (const char *name : {"conversationForkDialog", "forkOfferDialog", "remoteConfirmationDialog", "remoteDevicesSheet",
                             "remoteSessionSheet", "menuCoding", "personaMenu", "model-panel", "plus-panel", "slashCommandPanel",
                             "fullScreenComposer", "chatErrorBody"})
        EXPECT_EQ(named(name), nullptr) << name << " was built with the main page";

    // Emitted by hand with an id that no stored conversation has. Both dialogs must be made in
    // answer to it and must carry that id, even though neither existed when the signal was sent.
    Q_EMIT conversations.forkOffered(QStringLiteral("elsewhere-1"));
    EXPECT_TRUE(spinUntil([&] { return shown("conversationForkDialog") && shown("forkOfferDialog"); }, 5000));
    EXPECT_EQ(named("conversationForkDialog")->property("conversationId").toString(), QStringLiteral("elsewhere-1"));
    EXPECT_EQ(named("forkOfferDialog")->property("conversationId").toString(), QStringLiteral("elsewhere-1"));

    QObject *avatar = window->findChild<QQuickItem *>("avatarButton");
    // Triggers the button without a pointer position. invokeMethod returns false when the object
    // has no such method, which the assertion reports.
    ASSERT_TRUE(QMetaObject::invokeMethod(avatar, "clicked"));
    EXPECT_TRUE(spinUntil([&] { return shown("menuCoding") && shown("menuSettings"); }, 5000));
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return !shown("menuCoding"); }, 5000));

    auto *persona = window->findChild<QQuickItem *>("personaMenuButton");
    // The button can exist before it is shown, so its visibility is waited for separately.
    ASSERT_TRUE(spinUntil([&] { return persona->isVisible(); }, 5000)) << "the new conversation shows no persona picker";
    ASSERT_TRUE(QMetaObject::invokeMethod(persona, "openMenu"));
    EXPECT_TRUE(spinUntil([&] { return shown("personaMenu"); }, 5000));
}

// The main page opens with its sidebar closed: the sidebar and its rows are made the first time it
// opens and kept from then on, and what it offers meanwhile (continuing a conversation recorded
// on another device) still shows. A narrow window's sidebar lives in a drawer, made the same way.
TEST_F(ConversationSidebarTest, TheClosedSidebarIsMadeWhenItFirstOpensAndOffersStillShowMeanwhile) {
    auto user = newUser();
    const QString uid = *user->currentUserId();
    auto store = std::make_shared<SessionStore>(nullptr, uid);
    SessionStoreDurevudChatRepository seed(store, nullptr, uid);
    seedConversation(seed, uid, QStringLiteral("柠檬树的叶子为什么发黄？"), QStringLiteral("柠檬黄叶诊断"));
    const auto sidebar = showSidebar(user.get(), uid, store, false, false);
    ASSERT_TRUE(sidebar);
    QQuickWindow *window = sidebar->window;
    // Finds hidden items too, so a null result means the item was not made.
    const auto named = [&](const char *name) { return window->findChild<QQuickItem *>(QString::fromLatin1(name)); };
    // The row is in the model although no sidebar exists. The list's data does not depend on the
    // tiles, and the composer shows that the page itself is ready for the check that follows.
    ASSERT_TRUE(spinUntil([&] { return named("composer") != nullptr && sidebar->conversations.model()->rowCount() == 1; }, 5000));
    EXPECT_EQ(named("mainNavBar"), nullptr) << "the closed sidebar was made with the main page";

    Q_EMIT sidebar->conversations.forkOffered(QStringLiteral("elsewhere-2"));
    const auto dialog = [&] { return window->findChild<QObject *>(QStringLiteral("conversationForkDialog")); };
    EXPECT_TRUE(spinUntil([&] { return dialog() && dialog()->property("visible").toBool(); }, 5000));
    EXPECT_EQ(dialog()->property("conversationId").toString(), QStringLiteral("elsewhere-2"));

    sidebar->shell->mainState()->setSidebarOpen(true);
    EXPECT_TRUE(spinUntil([&] {
        QList<QQuickItem *> titles;
        sidebarCollect(window->contentItem(), QStringLiteral("conversationTileTitle"), titles);
        return titles.size() == 1 && titles.first()->isVisible() && titles.first()->property("text").toString() == QStringLiteral("柠檬黄叶诊断");
    }, 5000));
    // The pointer is kept to compare identities: after closing, the same object has to be found,
    // not a new one of the same name.
    QQuickItem *bar = named("mainNavBar");
    sidebar->shell->mainState()->setSidebarOpen(false);
    // Gives the closing time to finish, so that a sidebar destroyed at its end would be missed by
    // the next check.
    QTest::qWait(400);
    EXPECT_EQ(named("mainNavBar"), bar) << "the sidebar is kept once made";

    const auto sidebars = [&] { return window->findChildren<QQuickItem *>(QStringLiteral("mainNavBar")).size(); };
    // Narrow enough for the page to change to its other layout, which the wait on narrowLayout
    // confirms.
    window->resize(500, 760);
    // The drawer itself exists already; only the sidebar inside it waits for the first opening.
    QObject *drawer = window->findChild<QObject *>(QStringLiteral("navDrawer"));
    ASSERT_TRUE(drawer);
    ASSERT_TRUE(spinUntil([&] { return named("narrowLayout") && named("narrowLayout")->isVisible(); }, 5000));
    QTest::qWait(200);
    // The one sidebar is that of the wide layout, hidden but kept. Once the drawer has been opened
    // there are two, and closing it must leave the number at two.
    EXPECT_EQ(sidebars(), 1) << "the closed drawer's sidebar was made with the narrow page";
    ASSERT_TRUE(QMetaObject::invokeMethod(drawer, "open"));
    EXPECT_TRUE(spinUntil([&] {
        QList<QQuickItem *> titles;
        sidebarCollect(window->contentItem(), QStringLiteral("conversationTileTitle"), titles);
        return titles.size() == 1 && titles.first()->property("text").toString() == QStringLiteral("柠檬黄叶诊断");
    }, 5000)) << "the drawer shows the list once it opens";
    ASSERT_TRUE(QMetaObject::invokeMethod(drawer, "close"));
    EXPECT_TRUE(spinUntil([&] { return !drawer->property("visible").toBool(); }, 5000));
    EXPECT_EQ(sidebars(), 2) << "the drawer's sidebar is kept once made";
}

// Another active project opens its most recent conversation (none: a new one on "/"); of two quick
// switches only the last one navigates.
TEST_F(ConversationSidebarTest, AProjectSwitchOpensThatProjectsLatestConversationAndOnlyTheLastSwitchCounts) {
    auto user = newUser();
    const QString uid = *user->currentUserId();
    auto store = std::make_shared<SessionStore>(nullptr, uid);
    SessionStoreDurevudChatRepository seed(store, nullptr, uid);
    // Remembers the conversation made for each project, so the expected routes can be written from
    // the project's name.
    QHash<QString, QString> latest;
    for (const QString &project : {QStringLiteral("p-a"), QStringLiteral("p-b")}) {
        const QString id = runTask(seed.create(project, uid)).id;
        runTask(seed.appendMessages(id, {std::make_shared<UserMessage>(QStringLiteral("hello ") + project)}));
        latest.insert(project, id);
    }
    // The factory captures by reference, which holds here because user and store are declared
    // before the scope and so outlive it.
    AuthScope authScope([&](const QString &userId) {
        SignedInScopeConfig config;
        config.client = user.get();
        config.userId = userId;
        config.settings = &aiSettings;
        config.sessionStore = store;
        // The scope starts on p-a, so the first switch below, to p-b, is a real change.
        config.activeProjectId = QStringLiteral("p-a");
        return config;
    });
    runTask(authScope.onUserChanged(uid));
    auth.user = uid;
    ConversationListContext conversations(nullptr);
    conversations.followAuthScope(&authScope);
    AppShellOptions options;
    options.desktopCloseBehavior = false;
    auto shell = std::make_unique<AppShell>(&auth, &userSettings, options);
    conversations.attachShell(shell->mainState(), shell->router());
    SignedInScope *scope = authScope.scope();
    const auto at = [&](const QString &path) {
        return spinUntil([&] { return shell->router()->currentPath() == path; }, 5000);
    };

    scope->setActiveProjectId(QStringLiteral("p-b"));
    EXPECT_TRUE(at("/c/" + latest.value("p-b"))) << shell->router()->currentPath().toStdString();
    EXPECT_EQ(conversations.currentConversationId(), latest.value("p-b"));

    // The event loop does not run between these two calls. The first alone would lead to "/", as
    // p-empty has no conversation; the second has to win with the route of p-a.
    scope->setActiveProjectId(QStringLiteral("p-empty"));
    scope->setActiveProjectId(QStringLiteral("p-a"));
    EXPECT_TRUE(at("/c/" + latest.value("p-a"))) << shell->router()->currentPath().toStdString();
    // The right route may be reached first and then be overwritten by the earlier switch finishing
    // late, so the path is read once more after a pause.
    spin(300);
    EXPECT_EQ(shell->router()->currentPath(), "/c/" + latest.value("p-a")) << "the earlier switch came late";

    // The same project as in the overtaken switch, now left in place, so this time its route "/"
    // must be reached and no conversation may stay current.
    scope->setActiveProjectId(QStringLiteral("p-empty"));
    EXPECT_TRUE(at("/")) << shell->router()->currentPath().toStdString();
    EXPECT_EQ(conversations.currentConversationId(), QString());
}
#endif

}  // namespace TL_UNITY_ID
