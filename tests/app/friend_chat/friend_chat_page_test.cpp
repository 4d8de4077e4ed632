// The friend chat page over a signed-in user's own database: what its bubbles show follows the
// friend's profile when that arrives after the page opened.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/friend_chat/fc_chat_page.h"
#include "app/friend_chat/fc_friendships_controller.h"
#include "app/friend_chat/fc_message_notifications.h"
#include "app/friend_chat/friend_chat_context.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/signed_in_scope.h"
#include "services/api/custom_model_key_store.h"
#include "services/sync/application/sync_scope.h"
#include "services/sync/local_database.h"
#include "support/coro_test.h"
#include "support/model_backend_fixture.h"
#include "utils/file_tools_sandbox.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND

// Checks that a friend's avatar reaches rows already on screen when the profile is fetched late.
// The test signs in a user, writes two messages straight into that user's local database, and
// binds a page to them through a context that holds the scope. The profile source is a lambda
// reading a local variable, so the test decides when the friend becomes known. Page, context and
// scope are then let go in that order, the reverse of how they were attached.
class FriendChatPageTest : public test::ModelBackendFixture {
protected:
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
    }
    // The root is static state shared by the whole process, so it is cleared before `appData` is
    // destroyed and its directory removed.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    QTemporaryDir appData;
    InMemoryAiSettings settings;
};

TEST_F(FriendChatPageTest, TheFriendsBubblesTakeTheAvatarOfAProfileThatArrivesAfterThePageOpened) {
    auto user = newUser();
    const QString me = *user->currentUserId();
    const QString friendId = QStringLiteral("33333333-3333-4333-8333-333333333333");
    SignedInScopeConfig config;
    config.client = user.get();
    config.userId = me;
    config.settings = &settings;
    config.startSync = true;  // the user's database the conversation is read from
    SignedInScope scope(config);
    scope.start();
    LocalDatabase *db = scope.sync()->database();
    ASSERT_TRUE(db);
    // The conversation as a pull stores it: one message of the friend's and the user's answer.
    const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-60);
    // One message goes each way, so the friend's row can change while the user's own row serves as
    // the control. Both times lie in the past, 60 and 55 seconds ago, in the same order as the
    // sequence numbers 1 and 2.
    runTask(db->insertOrReplaceFriendMessages({LocalFriendMessagesCompanion::insert("from-friend", friendId, me, "text", "hi", 1, at),
                                               LocalFriendMessagesCompanion::insert("from-me", me, friendId, "text", "hey", 2, at.addSecs(5))}));

    QTemporaryDir prefsDir;
    Preferences prefs(prefsDir.filePath("preferences.json"));
    FriendChatContext friends(prefs, [](QObject *) { return FriendMessageNotificationSinks{}; });
    friends.setScope(&scope);
    // Nobody's profile is known until the test lets the friend's arrive.
    Json answer = Json::array();
    // `answer` is captured by reference, so assigning it later changes what the next fetch returns
    // without setting the sources again.
    friends.profiles()->setSources([&answer](Json) -> QCoro::Task<Json> { co_return Json(answer); }, {}, nullptr);

    FriendChatSession page;
    page.setContext(&friends);
    page.setFriendId(friendId);
    FriendMessageListModel &list = page.list();
    ASSERT_TRUE(spinUntil([&] { return list.rowCount() == 2; }));
    auto avatarOf = [&](const QString &messageId) {
        for (int i = 0; i < list.rowCount(); ++i)
            if (list.data(list.index(i), FriendMessageListModel::IdRole) == messageId)
                return list.data(list.index(i), FriendMessageListModel::AvatarRole).toString();
        // A non-empty placeholder keeps a missing row from passing as a row with an empty avatar.
        return QStringLiteral("(no such row)");
    };
    ASSERT_EQ(avatarOf("from-friend"), QString()) << "no profile yet";

    const QString avatar = user->config().url + QStringLiteral("/storage/v1/object/public/avatars/bob.png");
    // Created only after both rows have loaded, so resets from the first fill are not counted.
    QSignalSpy reset(&list, &QAbstractItemModel::modelReset);
    answer = Json::array({Json{{"id", toStd(friendId)}, {"username", "bob"}, {"avatar_url", toStd(avatar)}}});
    runTask(friends.profiles()->refreshByIds({friendId}));
    EXPECT_TRUE(spinUntil([&] { return avatarOf("from-friend") == avatar; }, 2000)) << avatarOf("from-friend").toStdString();
    EXPECT_EQ(avatarOf("from-me"), QString()) << "the user's own bubbles show no avatar";
    EXPECT_EQ(reset.count(), 0) << "the rows are updated in place, keeping their delegates";

    // The page drops the context before the context drops the scope, so neither still points at
    // the scope when it is disposed.
    page.setContext(nullptr);
    friends.setScope(nullptr);
    runTask(scope.dispose());
}

#endif

}  // namespace TL_UNITY_ID
