// The window as the application composes it, on a virtual X display against the local backend:
// a friend who deletes the account leaves the friends list, with the conversation, while the
// list is shown, and does not come back at the next start.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <iostream>

#include "services/supabase/backend_client.h"
#include "support/backend_suite.h"
#include "support/harness_display_fixture.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::runTask;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

/// A user of the backend, signed in on a client of its own.
struct Person {
    std::unique_ptr<tl::BackendClient> client;
    QString id, email;
};

class GoneFriendTest : public tl::test::HarnessDisplayFixture<tl::test::BackendSuite> {
protected:
    GoneFriendTest() : HarnessDisplayFixture(900) {}
    QString password = QStringLiteral("pw-gone-friend-123");

    void TearDown() override {
        // Log and screenshot are taken before the base TearDown, which runs whether or not the
        // test failed.
        if (HasFailure()) {
            std::cerr << "the application's log:\n" << notes().toStdString() << "\n";
            x.screenshot("gone-friend-failure.png");
        }
        HarnessDisplayFixture::TearDown();
    }
    // Signs a user up and leaves its client signed in. The process id goes into the email but not
    // into the username: "goneme" in process 4211 gets an email starting with goneme-4211. Calling
    // it twice with one name in a run would repeat the email.
    Person person(const QString &name) {
        Person p;
        p.email = QStringLiteral("%1-%2@example.test").arg(name).arg(QCoreApplication::applicationPid());
        p.client = std::make_unique<tl::BackendClient>(config, QString());
        const auto made = runTask(p.client->signUpWithMetadata(p.email, password, tl::Json{{"username", tl::toStd(name)}}));
        // A fatal assertion cannot be used in a function that returns a value, so after a failed
        // sign-up the test goes on with an empty id.
        EXPECT_TRUE(made.user.has_value());
        p.id = made.user ? made.user->id : QString();
        if (!made.session) runTask(p.client->signInWithPassword(p.email, password));
        return p;
    }
    // Both starts pass the same app data directory, so the second one finds whatever the first
    // left on disk. The assertions only return from this helper, hence the ASSERT_NO_FATAL_FAILURE
    // around its calls.
    void launchAs(const Person &p) {
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), QStringList{"--app-data", dir.path(), "--size", "1280x760", "--backend-url",
                                                                      config.url, "--backend-key", config.publishableKey, "--email",
                                                                      p.email, "--password", password, "--sync", "--friends"}));
        ASSERT_TRUE(x.waitReady());
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
        ASSERT_EQ(ask("sidebar open"), "OK");
        ASSERT_NO_FATAL_FAILURE(click("sidebarTab_friends"));
    }
};

TEST_F(GoneFriendTest, AFriendWhoDeletesTheAccountLeavesTheListWhileItIsShownAndAfterARestart) {
    Person me = person("goneme"), bob = person("gonebob");
    // Each user writes the row of their own side through their own client, the request first and
    // then the acceptance.
    runTask(me.client->from("fc_friendships")
                .upsert(tl::Json{{"user_id", tl::toStd(me.id)}, {"friend_id", tl::toStd(bob.id)}, {"status", "pending_sent"}}, "user_id,friend_id")
                .execute());
    runTask(bob.client->from("fc_friendships")
                .upsert(tl::Json{{"user_id", tl::toStd(bob.id)}, {"friend_id", tl::toStd(me.id)}, {"status", "accepted"}}, "user_id,friend_id")
                .execute());
    runTask(bob.client->from("fc_chat_messages")
                .insert(tl::Json{{"sender_id", tl::toStd(bob.id)}, {"receiver_id", tl::toStd(me.id)}, {"msg_type", "text"}, {"content", "再见"}})
                .execute());

    ASSERT_NO_FATAL_FAILURE(launchAs(me));
    ASSERT_TRUE(spinUntil([&] { return shown("sidebarFriend_" + bob.id); }, 30000)) << "the friend is listed";
    // Seeing the text here gives the last check its meaning: a conversation that never showed
    // would also be absent after the restart. The line may carry the sender's prefix or not.
    ASSERT_TRUE(spinUntil([&] { return ask("visibletext 对方: 再见") == "YES" || ask("visibletext 再见") == "YES"; }, 20000));

    ASSERT_EQ(runTask(bob.client->invokeFunction("delete-account")).status, 200);
    EXPECT_TRUE(spinUntil([&] { return !shown("sidebarFriend_" + bob.id); }, 30000)) << "the friend leaves the list as it is shown";
    x.screenshot("gone-friend-left.png");

    x.stopApp();
    ASSERT_NO_FATAL_FAILURE(launchAs(me));
    // A fixed wait, because polling for absence would succeed at once, before the friends had time
    // to load and bring the row back.
    tl::test::spin(3000);
    EXPECT_FALSE(shown("sidebarFriend_" + bob.id)) << "nor does it come back at the next start";
    EXPECT_NE(ask("visibletext 再见"), "YES") << "its conversation is gone too";
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
