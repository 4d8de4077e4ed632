// The friend pages in the shell's window under the offscreen platform: what a page shows follows
// the friend chat in place, without leaving and opening the page again, a list shown keeps its
// scroll and delegates when its rows change, and the remark and request forms leave the text the
// user typed as they found it.
#include <gtest/gtest.h>

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/friend_chat/fc_message_notifications.h"
#include "app/friend_chat/fc_friendships_controller.h"
#include "app/friend_chat/fc_pages.h"
#include "app/friend_chat/friend_chat_context.h"
#include "app/main_page.h"
#include "app/menu/app_commands.h"
#include "app/router.h"
#include "app/shell_services.h"
#include "support/coro_test.h"
#include "support/quick_item_search.h"
#include "support/list_view_items.h"
#include "utils/file_tools_sandbox.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::spinUntil;

namespace {

struct SignedInAuth : AuthSource {
    bool signedIn() const override { return true; }
    std::optional<QString> userId() const override { return QStringLiteral("me"); }
};

/// The shell with the friend pages reading a friend chat whose profiles come from `answer`.
struct FriendPagesShell : ::testing::Test {
    QTemporaryDir root;
    SignedInAuth auth;
    DefaultUserSettingsSource settings;
    std::unique_ptr<Preferences> preferences;
    std::unique_ptr<FriendChatContext> friendChat;
    FriendPages pages{nullptr};
    std::unique_ptr<AppShell> shell;
    Json answer = Json::array();

    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        AppLayoutManager::resetForTesting();
        AppCommandRegistry::registerAll();
        AppKeybindingRegistry::registerAll();
        preferences = std::make_unique<Preferences>(root.filePath("preferences.json"));
        friendChat = std::make_unique<FriendChatContext>(*preferences, [](QObject *) { return FriendMessageNotificationSinks{}; });
        friendChat->profiles()->setSources([this](Json) -> QCoro::Task<Json> { co_return Json(answer); }, {}, nullptr);  // a copy: co_return of a member moves it out
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shell = std::make_unique<AppShell>(&auth, &settings, options);
        pages.attach(friendChat.get(), &settings, shell->mainState(), shell->router(), preferences.get());
        shell->providePageContexts({&pages});
        ASSERT_TRUE(shell->load());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shell->window()));
    }
    void TearDown() override {
        shell.reset();
        pages.attach(nullptr, nullptr, nullptr, nullptr, nullptr);
        friendChat.reset();
        AppLayoutManager::resetForTesting();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    QQuickItem *find(const char *name) const { return tl::test::itemNamed(shell->window(), QString::fromLatin1(name)); }
    QVariant propertyOf(const char *item, const char *property) const {
        QQuickItem *found = find(item);
        return found ? found->property(property) : QVariant();
    }
    /// The friend's profile arrives as a refresh of the profile cache would bring it.
    void profileArrives(const char *displayName) {
        answer = Json::array({Json{{"id", "f1"}, {"username", "bob"}, {"display_name", displayName}}});
        tl::test::runTask(friendChat->profiles()->refreshByIds({QStringLiteral("f1")}));
    }
};

}  // namespace

TEST_F(FriendPagesShell, TheProfileInfoAndTitleFollowAProfileThatArrivesWhileTheyAreShown) {
    shell->router()->go(QStringLiteral("/friends/profile/f1"));
    ASSERT_TRUE(spinUntil([&] { return propertyOf("friendProfilePage", "info").toMap().value("name") == "f1"; }));
    profileArrives("Bob");
    EXPECT_TRUE(spinUntil([&] { return propertyOf("friendProfilePage", "info").toMap().value("name") == "Bob"; }))
        << propertyOf("friendProfilePage", "info").toMap().value("name").toString().toStdString();

    shell->router()->go(QStringLiteral("/friends/info/f1"));
    ASSERT_TRUE(spinUntil([&] { return propertyOf("friendInfoPage", "values").toMap().value("signature") == "Bob"; }));
    profileArrives("Bobby");
    EXPECT_TRUE(spinUntil([&] { return propertyOf("friendInfoPage", "values").toMap().value("signature") == "Bobby"; }));

    // The main page's title names the open conversation's friend.
    shell->router()->go(QStringLiteral("/"));
    shell->mainState()->setChatSidebarTab(QStringLiteral("friends"));
    shell->mainState()->setActiveFriendChatId(QStringLiteral("f1"));
    ASSERT_TRUE(spinUntil([&] { return propertyOf("chatTopBar", "fixedTitle") == "Bobby"; }));
    profileArrives("Robert");
    EXPECT_TRUE(spinUntil([&] { return propertyOf("chatTopBar", "fixedTitle") == "Robert"; }));
}

// Saving a remark and sending a request give back every reference they took to the name the
// user typed: one given back twice frees the text while the page's field still holds it, and the
// window crashes later when that field lets go of it.
TEST_F(FriendPagesShell, SavingARemarkOrSendingARequestLeavesTheTypedNameHeldAsBefore) {
    QString typed = QString::fromUtf8("老同学");
    // The field's own reference and two more, so that a reference too few shows in the count
    // before the text is freed.
    const QList<QString> field(3, typed);
    const auto holders = [&typed] { return typed.data_ptr().d_ptr()->ref_.loadRelaxed(); };
    ASSERT_EQ(holders(), 4);
    QObject remarkPage, requestPage;
    QList<QObject *> done;
    QObject::connect(&pages, &FriendPages::pageDone, &pages, [&done](QObject *page) { done << page; });

    pages.saveRemark(&remarkPage, QStringLiteral("f1"), {{"alias", typed}});
    pages.sendRequest(&requestPage, QStringLiteral("f1"), {{"greeting", QStringLiteral("你好")}, {"alias", typed}});
    ASSERT_TRUE(spinUntil([&] { return done.size() == 2; })) << done.size();
    EXPECT_TRUE(spinUntil([&] { return holders() == 4; }, 2000)) << holders();
    // The references lost are put back, so that a failure is reported rather than crashing the run.
    for (int lost = 4 - holders(); lost > 0; --lost) typed.data_ptr().d_ptr()->ref();
}

// The address book binds to the groups' list model: without friends it says so, with its letter
// index all off.
TEST_F(FriendPagesShell, TheAddressBookWithoutFriendsShowsItsEmptyLine) {
    shell->router()->go(QStringLiteral("/friends"));
    ASSERT_TRUE(spinUntil([&] { return find("contactsPage") != nullptr; }));
    EXPECT_EQ(pages.contactGroupModel()->count(), 0);
    EXPECT_TRUE(spinUntil([&] { return propertyOf("contactsEmpty", "visible").toBool(); }));
    EXPECT_FALSE(propertyOf("letterIndexBar", "enabled").toBool());
    EXPECT_TRUE(propertyOf("contactsPage", "presentLetters").toStringList().isEmpty());
}

// The search results scrolled down stay where they are when a later search answers with the same
// users (one renamed, one more at the end): the rows in view keep their delegates.
TEST_F(FriendPagesShell, TheSearchResultsKeepTheirScrollAndDelegatesAcrossANewAnswer) {
    shell->router()->go(QStringLiteral("/friends/search"));
    ASSERT_TRUE(spinUntil([&] { return find("friendSearchPage") != nullptr; }));
    auto *search = find("friendSearchPage")->findChild<FriendSearch *>();
    ASSERT_TRUE(search);
    int count = 30;
    QString renamed;
    search->setSearch([&](QString) -> QCoro::Task<QList<RemoteUserRow>> {
        QList<RemoteUserRow> rows;
        for (int i = 0; i < count; ++i) {
            RemoteUserRow row;
            row.id = QStringLiteral("u%1").arg(i);
            row.username = i == 11 && !renamed.isEmpty() ? renamed : QStringLiteral("user%1").arg(i);
            rows << row;
        }
        co_return rows;
    });
    QQuickItem *list = find("friendSearchResults");
    ASSERT_TRUE(list);
    tl::test::runTask(search->run(QStringLiteral("user")));
    ASSERT_TRUE(spinUntil([&] { return list->property("count").toInt() == 30; }));
    QMetaObject::invokeMethod(list, "forceLayout");
    list->setProperty("contentY", 640.0);  // rows 10.. in view
    const QPointer<QQuickItem> shown = tl::test::listDelegateAt(list, 11);
    ASSERT_TRUE(shown);

    count = 31;
    renamed = QStringLiteral("renamed11");
    tl::test::runTask(search->run(QStringLiteral("user")));
    QMetaObject::invokeMethod(list, "forceLayout");
    EXPECT_EQ(list->property("count").toInt(), 31);
    EXPECT_DOUBLE_EQ(list->property("contentY").toDouble(), 640.0) << "the list stays scrolled";
    EXPECT_EQ(tl::test::listDelegateAt(list, 11), shown) << "the row in view keeps its delegate";
    ASSERT_TRUE(shown);
    bool showsNewName = false;
    for (QQuickItem *child : shown->findChildren<QQuickItem *>())
        showsNewName = showsNewName || child->property("text").toString() == QStringLiteral("@renamed11");
    EXPECT_TRUE(showsNewName) << "and shows the new name";
}

}  // namespace TL_UNITY_ID
