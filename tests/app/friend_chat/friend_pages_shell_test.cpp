// The friend pages in the shell's window under the offscreen platform: what a page shows follows
// the friend chat in place, without leaving and opening the page again.
#include <gtest/gtest.h>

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
        friendChat->profiles()->setSources([this](Json) -> QCoro::Task<Json> { co_return answer; }, {}, nullptr);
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
    static QQuickItem *search(QQuickItem *item, const QString &name) {
        if (!item) return nullptr;
        if (item->objectName() == name) return item;
        for (QQuickItem *child : item->childItems())
            if (QQuickItem *found = search(child, name)) return found;
        return nullptr;
    }
    QQuickItem *find(const char *name) const {
        QQuickItem *top = shell->window()->contentItem();
        while (top->parentItem()) top = top->parentItem();
        return search(top, QString::fromLatin1(name));
    }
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

}  // namespace TL_UNITY_ID
