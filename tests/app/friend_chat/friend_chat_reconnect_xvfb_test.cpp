// Two users on virtual X displays, each with a device of their own, with the friend chat open on
// both: A's device reaches the backend through a relay the test cuts. Messages A types while cut
// off wait, drawn last in the order typed and without a time; typed again the moment the backend
// is back, one more goes out after them, so that both windows read the four in the order typed,
// none left unsent, each open chat at its newest end and not marked unread.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFileInfo>

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>

#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/supabase/backend_client.h"
#include "support/harness_device.h"
#include "support/tcp_relay.h"
#include "support/two_devices_suite.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

struct Device : tl::test::HarnessDevice {
    QJsonObject friendChat() { return askObject(QStringLiteral("friendchat")); }
    QJsonArray rows() { return friendChat().value("rows").toArray(); }
    QStringList texts() {
        QStringList out;
        for (const QJsonValue &v : rows()) out << v.toObject().value("text").toString();
        return out;
    }
    int unsent() {
        int n = 0;
        for (const QJsonValue &v : rows()) n += v.toObject().value("status").toString() != "sent";
        return n;
    }
    /// Types a message into the open chat's composer with real keys and sends it; a character
    /// the loaded display dropped is typed again before the message goes.
    void typeMessage(const QString &text) {
        const QStringList bar = x.settledRect("geometry friendCommandBar");
        ASSERT_EQ(bar.size(), 4);
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
        bool typed = false;
        for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
            x.xdotool({"mousemove", "--sync", QString::number(bar[0].toInt() + 80), QString::number(bar[1].toInt() + 28)});
            x.xdotool({"click", "1"});
            spin(200);
            x.xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
            x.xdotool({"type", "--delay", "30", text});
            typed = spinUntil([&] { return askObject("composer friendCommandBar").value("text").toString() == text; }, 2000);
        }
        ASSERT_TRUE(typed) << ask("composer friendCommandBar").toStdString();
        x.xdotool({"key", "--clearmodifiers", "Return"});
    }
    /// Opens the chat with a friend from its profile page.
    void openChatWith(const QString &friendId) {
        ASSERT_EQ(ask("go /friends"), "OK");
        ASSERT_TRUE(spinUntil([&] { return ask("visible friendRow_" + friendId) == "YES"; }, 30000)) << logs();
        ASSERT_EQ(ask("push /friends/profile/" + friendId), "OK");
        ASSERT_TRUE(spinUntil([&] { return ask("visible profileChatButton") == "YES"; }, 20000)) << logs();
        ASSERT_TRUE(x.click("profileChatButton")) << logs();
        ASSERT_TRUE(spinUntil([&] { return ask("visible friendCommandBar") == "YES"; }, 20000)) << logs();
    }
};

class FriendChatReconnectTest : public tl::test::TwoDevicesSuite<Device> {
protected:
    std::unique_ptr<tl::test::TcpRelay> relay;  // A's way to the backend; B reaches it directly
    QString otherEmail, aId, bId;

    void SetUp() override {
        relay = std::make_unique<tl::test::TcpRelay>(QUrl(config.url));
        a.args = {"--installation-id", "installation-a"};
        b.args = {"--installation-id", "installation-b"};
        ASSERT_NO_FATAL_FAILURE(setUpDevices(
            {680, 780, QStringLiteral("friendreconnect"), [this](Device &d) { return &d == &a ? relay->url() : config.url; }}));
        if (IsSkipped()) return;
        aId = uid;
        // B is a second user, with the name a profile needs.
        otherEmail = QStringLiteral("other-") + email;
        QString digits = email.section('@', 0, 0);
        digits.remove(QRegularExpression(QStringLiteral("[^0-9]")));
        tl::BackendClient signup(config, QString());
        const auto other =
            tl::test::runTask(signup.signUpWithMetadata(otherEmail, password, tl::Json{{"username", ("bee" + digits).toStdString()}}));
        ASSERT_TRUE(other.user.has_value());
        bId = other.user->id;
        b.args[b.args.indexOf("--email") + 1] = otherEmail;
        for (Device *d : {&a, &b}) d->args << "--friends";
    }
};

TEST_F(FriendChatReconnectTest, MessagesTypedOfflineAndOneTypedAsTheBackendReturnsShowInTypedOrderOnBothWindows) {
    // Both clocks an hour behind the backend's: a device that ordered its unsent messages or marked
    // its chat read by its own clock would show them first, or keep the chat unread.
    if (!QFileInfo::exists(Device::fakeTimeLibrary())) TL_PEER_MISSING() << "libfaketime";
    ASSERT_TRUE(a.launchWithClockOff(-3600)) << logs(a);
    ASSERT_TRUE(b.launchWithClockOff(-3600)) << logs(b);

    // A asks B to be friends; B accepts.
    ASSERT_EQ(a.ask("push /friends/request/" + bId), "OK");
    ASSERT_TRUE(a.x.click("sendRequestButton")) << logs(a);
    ASSERT_TRUE(spinUntil([&] { return a.shows("好友申请已发送"); }, 10000)) << logs(a);
    ASSERT_EQ(b.ask("go /friends/new"), "OK");
    ASSERT_TRUE(spinUntil([&] { return b.ask("visible requestRow_" + aId) == "YES"; }, 30000)) << logs(b);
    ASSERT_EQ(b.ask("push /friends/profile/" + aId), "OK");
    ASSERT_TRUE(b.x.click("addToContactsButton")) << logs(b);
    ASSERT_TRUE(spinUntil([&] { return b.ask("visible profileChatButton") == "YES"; }, 10000)) << logs(b);

    // An earlier conversation long enough that both chats scroll, so that "at the newest end"
    // means something.
    constexpr int earlier = 24;
    QStringList expected;
    tl::BackendClient aElsewhere(config, QString());
    tl::test::runTask(aElsewhere.signInWithPassword(email, password));
    tl::FriendChatRemoteDataSourceSupabase link(&aElsewhere);
    for (int i = 1; i <= earlier; ++i) {
        expected << QStringLiteral("earlier %1").arg(i);
        tl::test::runTask(link.insertMessage(QUuid::createUuid().toString(QUuid::WithoutBraces), expected.back(), "text",
                                             tl::Json::object(), bId, aId));
    }

    // The chat open on both; A's first message reaches B.
    ASSERT_NO_FATAL_FAILURE(b.openChatWith(aId));
    ASSERT_NO_FATAL_FAILURE(a.openChatWith(bId));
    ASSERT_TRUE(spinUntil([&] { return a.texts() == expected && b.texts() == expected; }, 30000))
        << a.ask("friendchat").toStdString() << "\n" << b.ask("friendchat").toStdString();
    ASSERT_NO_FATAL_FAILURE(a.typeMessage("FR1"));
    expected << "FR1";
    ASSERT_TRUE(spinUntil([&] { return b.texts() == expected && a.unsent() == 0; }, 30000))
        << a.ask("friendchat").toStdString() << "\n" << b.ask("friendchat").toStdString();

    // A is cut off and types two messages: they wait, last in the order typed, without a time.
    relay->cut();
    ASSERT_NO_FATAL_FAILURE(a.typeMessage("FR2"));
    ASSERT_TRUE(spinUntil([&] { return a.texts().endsWith("FR2"); }, 10000)) << a.ask("friendchat").toStdString();
    ASSERT_NO_FATAL_FAILURE(a.typeMessage("FR3"));
    ASSERT_TRUE(spinUntil([&] { return a.texts() == expected + QStringList{"FR2", "FR3"}; }, 10000))
        << a.ask("friendchat").toStdString();
    spin(1500);  // the sends have been tried by now
    {
        const QJsonArray rows = a.rows();
        ASSERT_GE(rows.size(), 2);
        for (const QJsonValue &v : {rows[rows.size() - 2], rows[rows.size() - 1]}) {
            EXPECT_NE(v.toObject().value("status").toString(), "sent") << a.ask("friendchat").toStdString();
            EXPECT_FALSE(v.toObject().value("showsTime").toBool()) << "a message the backend has not taken shows no time";
        }
        EXPECT_EQ(a.friendChat().value("preview").toString(), QStringLiteral("我: FR3")) << "the friend list shows what the chat shows last";
        EXPECT_EQ(b.texts(), expected) << "nothing reached B while A was cut off";
    }

    // The backend is back: while the first waiting message is on its way (held in the relay), A
    // types one more, which goes after the two typed before it.
    relay->keepBackNextRequestContaining({"POST /rest/v1/fc_chat_messages"});
    relay->restore();
    ASSERT_TRUE(spinUntil([&] { return relay->isKeepingBack(); }, 30000)) << logs(a);
    ASSERT_NO_FATAL_FAILURE(a.typeMessage("FR4"));
    spin(1500);  // a message sent past the waiting ones would have reached the backend by now
    relay->releaseKept();
    expected << "FR2" << "FR3" << "FR4";
    const auto settled = [&](Device &d) {
        const QJsonObject chat = d.friendChat();
        QStringList texts;
        bool allSent = true;
        for (const QJsonValue &v : chat.value("rows").toArray()) {
            texts << v.toObject().value("text").toString();
            allSent = allSent && v.toObject().value("status").toString() == "sent";
        }
        return texts == expected && allSent && chat.value("fromNewest").toDouble() < 1 && !chat.value("unread").toBool();
    };
    EXPECT_TRUE(spinUntil([&] { return settled(a) && settled(b); }, 60000))
        << a.ask("friendchat").toStdString() << "\n" << b.ask("friendchat").toStdString() << "\n" << logs(a);
    for (Device *d : {&a, &b}) {
        const QJsonObject chat = d->friendChat();
        EXPECT_EQ(d->texts(), expected) << "the rows in the order A typed them";
        EXPECT_EQ(d->unsent(), 0);
        EXPECT_GT(chat.value("extent").toDouble(), 100) << "the conversation is longer than its view";
        EXPECT_LT(chat.value("fromNewest").toDouble(), 1) << "the open chat is at its newest end";
        EXPECT_FALSE(chat.value("unread").toBool()) << "the open chat is not marked unread";
    }
    spin(300);
    tl::test::saveSideBySide(a, b, "friend-chat-after-reconnect.png");
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
