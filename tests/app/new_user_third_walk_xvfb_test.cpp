// A new user's first minutes in the window, on a virtual display with real input through xdotool,
// against the real local backend and the scripted model: a prompt sent before any model exists,
// the way from its refusal to the models page and back, a friend's conversation opened while
// that prompt waits in the agent chat's composer, and a friend's unsent text while the user is
// elsewhere. Every state is grabbed into a temporary folder
// (kept with TL_KEEP_SCREENSHOTS=1).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

#include "services/supabase/backend_client.h"
#include "support/harness_display_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class NewUserThirdWalkTest : public tl::test::ScriptedHarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    NewUserThirdWalkTest() : ScriptedHarnessDisplayFixture(640) {}

    QString composerText(const QString &bar = QStringLiteral("commandBar")) {
        return askJson("composer " + bar).value("text").toString();
    }
    int composerImages() { return askJson("composer").value("images").toInt(); }
    /// Types "hello" into the agent chat's composer and sends it; the user has no model, and the
    /// refusal's banner shows with the prompt back in the composer.
    void sendHelloWithoutAModel() {
        ASSERT_TRUE(x.click("composer", 1, 8000));
        x.xdotool({"type", "--delay", "10", "hello"});
        ASSERT_TRUE(spinUntil([&] { return composerText() == "hello"; }, 8000));
        x.xdotool({"key", "--clearmodifiers", "Return"});
        ASSERT_TRUE(spinUntil([&] { return shown("chatErrorBanner"); }, 20000)) << notes().toStdString();
        ASSERT_TRUE(spinUntil([&] { return composerText() == "hello"; }, 8000)) << composerText().toStdString();
    }

    /// A user signed up now, with a client signed in as that user.
    struct Account {
        std::unique_ptr<tl::BackendClient> client;
        QString id, email, password;
    };
    Account signedUp(const QString &name) {
        Account a;
        a.email = QStringLiteral("%1%2@example.test").arg(name).arg(QCoreApplication::applicationPid());
        a.password = QStringLiteral("pw-%1-123").arg(name);
        a.client = std::make_unique<tl::BackendClient>(config, QString());
        a.id = tl::test::runTask(a.client->signUp(a.email, a.password)).user.id;
        return a;
    }
    /// The request of `from`, accepted by `to`.
    static void befriend(Account &from, Account &to) {
        for (auto [me, other, status] : {std::tuple{&from, &to, "pending_sent"}, std::tuple{&to, &from, "accepted"}})
            tl::test::runTask(me->client->from("fc_friendships")
                                  .upsert(tl::Json{{"user_id", tl::toStd(me->id)}, {"friend_id", tl::toStd(other->id)}, {"status", status}},
                                          QStringLiteral("user_id,friend_id"))
                                  .execute());
    }
    /// The texts `from` sent `to`, oldest first.
    static QStringList textsSent(Account &to, const Account &from) {
        const tl::Json rows = tl::test::runTask(
            to.client->from("fc_chat_messages").select().eq("sender_id", tl::toStd(from.id)).eq("receiver_id", tl::toStd(to.id)).order("user_seq").execute());
        QStringList out;
        for (const tl::Json &row : rows) out << tl::fromStd(row.value("content", std::string()));
        return out;
    }
};

}  // namespace

TEST_F(NewUserThirdWalkTest, APromptSentBeforeAnyModelLeadsToTheModelsPageKeepsItsDraftAndTheRefusalGoesOnceAModelExists) {
    // A user who has just signed up: no model of their own yet.
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("third-walk")));
    // The refusal names the way to a model, and the prompt comes back into the composer.
    ASSERT_NO_FATAL_FAILURE(sendHelloWithoutAModel());
    grab("refused-without-a-model");
    ASSERT_TRUE(shown("bannerAction")) << "the refusal offers only 关闭";
    EXPECT_EQ(ask("text bannerAction"), QStringLiteral("TEXT 前往 AI 模型"));
    ASSERT_TRUE(x.click("bannerAction", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/models"; }, 8000)) << path().toStdString();
    grab("models-page");

    // A model is added there; back in the chat the draft is still in the composer and the stale
    // refusal is gone.
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    ASSERT_EQ(ask("go /"), "OK");
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 8000));
    EXPECT_TRUE(spinUntil([&] { return composerText() == "hello"; }, 8000)) << "the draft was lost: " << composerText().toStdString();
    EXPECT_TRUE(spinUntil([&] { return !shown("chatErrorBanner"); }, 8000)) << "the refusal stays after a model was added";
    grab("back-with-a-model");
}

/// The same walk in a window of each size: wide, and narrow (where the conversation pane is laid
/// out differently).
class NewUserThirdWalkSizesTest : public NewUserThirdWalkTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(NewUserThirdWalkSizesTest, AnImageOnAPromptRefusedForWantOfAModelComesBackOnceIntoTheShownComposer) {
    // The first send creates the conversation, and the main page is made anew for it while the
    // refusal hands the prompt and its image back.
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("third-walk-image"), QString::fromLatin1(GetParam())));
    const QString picture = dir.filePath(QStringLiteral("leaf.png"));
    QImage leaf(8, 8, QImage::Format_RGB32);
    leaf.fill(Qt::darkGreen);
    ASSERT_TRUE(leaf.save(picture));
    ASSERT_TRUE(x.click("composer", 1, 8000));
    x.xdotool({"type", "--delay", "10", "hello "});
    ASSERT_TRUE(spinUntil([&] { return composerText() == "hello "; }, 8000));
    ASSERT_EQ(ask("drop " + picture), "OK");
    ASSERT_TRUE(spinUntil([&] { return composerImages() == 1; }, 8000)) << notes().toStdString();
    const QString typed = composerText();
    ASSERT_TRUE(typed.startsWith("hello <")) << typed.toStdString();
    x.xdotool({"key", "--clearmodifiers", "Return"});

    ASSERT_TRUE(spinUntil([&] { return shown("chatErrorBanner"); }, 20000)) << notes().toStdString();
    ASSERT_TRUE(spinUntil([&] { return composerText() == typed; }, 8000)) << composerText().toStdString();
    spin(500);  // whatever else the refusal sets off
    EXPECT_EQ(composerText(), typed) << "the prompt is in the shown composer once";
    EXPECT_EQ(composerImages(), 1) << "its image is pending once";
    grab("refused-with-an-image");

    // The models page and back: the conversation's draft holds the prompt once, with its image.
    ASSERT_EQ(ask("go /settings/models"), "OK");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/models"; }, 8000)) << path().toStdString();
    ASSERT_EQ(ask("go /"), "OK");
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 8000));
    EXPECT_TRUE(spinUntil([&] { return composerText() == typed; }, 8000)) << "the draft: " << composerText().toStdString();
    EXPECT_EQ(composerImages(), 1);
}

INSTANTIATE_TEST_SUITE_P(Windows, NewUserThirdWalkSizesTest, ::testing::Values("1200x800", "500x800"));

TEST_F(NewUserThirdWalkTest, TheFriendChatsComposerNeitherTakesNorSendsWhatBelongsToAnotherChat) {
    Account bob = signedUp(QStringLiteral("third-walk-bob"));
    Account carol = signedUp(QStringLiteral("third-walk-carol"));
    Account alice = signedUp(QStringLiteral("third-walk-alice"));
    befriend(alice, bob);
    befriend(alice, carol);
    ASSERT_NO_FATAL_FAILURE(launchSignedIn(alice.email, alice.password, QStringLiteral("1200x800"), QString(), {"--friends"}));

    // A prompt refused for want of a model comes back into the agent chat's composer.
    ASSERT_NO_FATAL_FAILURE(sendHelloWithoutAModel());

    // The friend's conversation opens with an empty composer, and what is typed there goes to
    // the friend alone.
    ASSERT_EQ(ask("sidebar open"), "OK");
    ASSERT_TRUE(x.click("sidebarTab_friends", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return shown("sidebarFriend_" + bob.id); }, 20000)) << notes().toStdString();
    ASSERT_TRUE(x.click("sidebarFriend_" + bob.id, 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return shown("friendCommandBar"); }, 20000));
    spin(500);  // whatever else the page's start sets off
    EXPECT_EQ(composerText("friendCommandBar"), QString()) << "the agent chat's prompt is in the friend's composer";
    grab("friend-chat-opened");
    ASSERT_TRUE(x.click("composer", 1, 8000));
    x.xdotool({"type", "--delay", "10", "hi bob"});
    ASSERT_TRUE(spinUntil([&] { return composerText("friendCommandBar") == "hi bob"; }, 8000)) << composerText("friendCommandBar").toStdString();
    x.xdotool({"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(spinUntil([&] { return composerText("friendCommandBar").isEmpty(); }, 8000));
    EXPECT_TRUE(spinUntil([&] { return textsSent(bob, alice) == QStringList{"hi bob"}; }, 20000)) << textsSent(bob, alice).join('|').toStdString();
    EXPECT_EQ(composerText(), QStringLiteral("hello")) << "the agent chat's composer, hidden behind the friend's";
    EXPECT_FALSE(ask("chat").contains("hi bob")) << "the friend's message reached the agent chat";

    // Text typed for one friend stays with that friend when another is picked.
    x.xdotool({"type", "--delay", "10", "for bob"});
    ASSERT_TRUE(spinUntil([&] { return composerText("friendCommandBar") == "for bob"; }, 8000));
    ASSERT_TRUE(x.click("sidebarFriend_" + carol.id, 1, 8000));
    EXPECT_TRUE(spinUntil([&] { return composerText("friendCommandBar").isEmpty(); }, 8000))
        << "bob's draft in carol's composer: " << composerText("friendCommandBar").toStdString();
    ASSERT_TRUE(x.click("composer", 1, 8000));
    x.xdotool({"type", "--delay", "10", "hi carol"});
    ASSERT_TRUE(spinUntil([&] { return composerText("friendCommandBar").endsWith("hi carol"); }, 8000));
    x.xdotool({"key", "--clearmodifiers", "Return"});
    EXPECT_TRUE(spinUntil([&] { return !textsSent(carol, alice).isEmpty(); }, 20000));
    EXPECT_EQ(textsSent(carol, alice), QStringList{"hi carol"});
    ASSERT_TRUE(x.click("sidebarFriend_" + bob.id, 1, 8000));
    EXPECT_TRUE(spinUntil([&] { return composerText("friendCommandBar") == "for bob"; }, 8000)) << composerText("friendCommandBar").toStdString();

    // Back in the agent chat its prompt waits as it was, and the friend got nothing more.
    ASSERT_TRUE(x.click("sidebarTab_ai", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return !shown("friendCommandBar"); }, 8000));
    EXPECT_TRUE(spinUntil([&] { return composerText() == "hello"; }, 8000)) << composerText().toStdString();
    grab("back-in-the-agent-chat");
    EXPECT_EQ(textsSent(bob, alice), QStringList{"hi bob"});
}

TEST_F(NewUserThirdWalkTest, AFriendsUnsentTextWaitsWhileTheUserIsAwayFromTheirConversation) {
    Account bob = signedUp(QStringLiteral("third-walk-draft-bob"));
    Account alice = signedUp(QStringLiteral("third-walk-draft-alice"));
    befriend(alice, bob);
    ASSERT_NO_FATAL_FAILURE(launchSignedIn(alice.email, alice.password, QStringLiteral("1200x800"), QString(), {"--friends"}));
    const QString friendRow = "sidebarFriend_" + bob.id;
    auto openBob = [&] {
        ASSERT_EQ(ask("sidebar open"), "OK");
        ASSERT_TRUE(x.click("sidebarTab_friends", 1, 8000));
        ASSERT_TRUE(spinUntil([&] { return shown(friendRow); }, 20000)) << notes().toStdString();
        ASSERT_TRUE(x.click(friendRow, 1, 8000));
        ASSERT_TRUE(spinUntil([&] { return shown("friendCommandBar"); }, 20000));
    };
    ASSERT_NO_FATAL_FAILURE(openBob());
    ASSERT_TRUE(x.click("composer", 1, 8000));
    x.xdotool({"type", "--delay", "10", "see you at noon"});
    ASSERT_TRUE(spinUntil([&] { return composerText("friendCommandBar") == "see you at noon"; }, 8000));

    // Away from the friend's conversation in three ways: the agent chat's tab, another page, and
    // a window narrow enough for the other layout; the text waits each time.
    ASSERT_TRUE(x.click("sidebarTab_ai", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return !shown("friendCommandBar"); }, 8000));
    ASSERT_NO_FATAL_FAILURE(openBob());
    EXPECT_TRUE(spinUntil([&] { return composerText("friendCommandBar") == "see you at noon"; }, 8000))
        << "back from the agent chat: " << composerText("friendCommandBar").toStdString();
    grab("friend-draft-after-the-agent-chat");

    ASSERT_EQ(ask("go /settings/models"), "OK");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/models"; }, 8000)) << path().toStdString();
    ASSERT_EQ(ask("go /"), "OK");
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 8000));
    ASSERT_NO_FATAL_FAILURE(openBob());
    EXPECT_TRUE(spinUntil([&] { return composerText("friendCommandBar") == "see you at noon"; }, 8000))
        << "back from the models page: " << composerText("friendCommandBar").toStdString();

    x.xdotool({"windowsize", x.focusMainWindow(), "560", "800"});
    ASSERT_TRUE(spinUntil([&] { return x.state().value("layout").toString() == "narrow"; }, 8000));
    ASSERT_TRUE(spinUntil([&] { return shown("friendCommandBar"); }, 8000));
    EXPECT_TRUE(spinUntil([&] { return composerText("friendCommandBar") == "see you at noon"; }, 8000))
        << "in the narrow layout: " << composerText("friendCommandBar").toStdString();
    grab("friend-draft-narrow");

    // Sent, it reaches the friend once and leaves no draft behind.
    ASSERT_TRUE(x.click("composer", 1, 8000));
    x.xdotool({"key", "--clearmodifiers", "Return"});
    EXPECT_TRUE(spinUntil([&] { return textsSent(bob, alice) == QStringList{"see you at noon"}; }, 20000))
        << textsSent(bob, alice).join('|').toStdString();
    ASSERT_TRUE(spinUntil([&] { return composerText("friendCommandBar").isEmpty(); }, 8000));
    ASSERT_EQ(ask("go /settings/models"), "OK");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/models"; }, 8000));
    ASSERT_EQ(ask("go /"), "OK");
    ASSERT_TRUE(spinUntil([&] { return shown("friendCommandBar"); }, 20000));
    spin(500);  // whatever else the page's start sets off
    EXPECT_EQ(composerText("friendCommandBar"), QString()) << "the sent text came back as a draft";
}

#endif

}  // namespace TL_UNITY_ID
