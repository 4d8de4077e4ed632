// The friend chat on a virtual X display against the local backend, with the other user scripted
// through the hosted service's JavaScript client: the user finds the other by exact name, sends a
// request that the other accepts, opens the conversation from the profile, and a typed text
// and a pasted image arrive on the other side (two empty images pasted with a good one send
// the good one and name the empty ones); the other's text arrives in the open conversation, and so
// do two texts it sends again 20 ms apart; an invitation
// with its hang-up in one update shows only "对方已挂断", and one alone rings once.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <iostream>

#include <QUuid>

#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/supabase/backend_client.h"
#include "support/backend_suite.h"
#include "support/xvfb_session.h"
#include "support/peer_required.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

const QString modulesDir = tl::test::sourceDir() + "/tests/app/qr_peer/node_modules";
const QString peerScript = tl::test::sourceDir() + "/tests/app/friend_chat/friend_peer.mjs";

class FriendsWalkTest : public tl::test::BackendSuite {
protected:
    tl::test::XvfbSession x;
    QTemporaryDir home;
    QString node, tag, peerEmail, password = QStringLiteral("pw-friends-123");

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        node = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (node.isEmpty() || !QFileInfo::exists(modulesDir + "/@supabase/supabase-js"))
            TL_PEER_MISSING() << "node or the JavaScript client (tests/app/qr_peer/node_modules) is missing";
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(x.start(800)) << "no free display for Xvfb";
        tag = QString::number(QCoreApplication::applicationPid());
        peerEmail = QStringLiteral("bob%1@example.test").arg(tag);
    }
    void TearDown() override {
        if (HasFailure()) {
            // The harness's answers ("NO" while a text is awaited) would bury the log lines.
            QStringList logged;
            for (const QByteArray &line : x.output.split('\n'))
                if (!line.startsWith(">> ")) logged << QString::fromUtf8(line);
            std::cerr << "the application's log:\n" << logged.mid(std::max<qsizetype>(0, logged.size() - 80)).join('\n').toStdString() << "\n";
        }
        x.stop();
    }

    QJsonObject peer(const QStringList &step) {
        int code = 0;
        QString err;
        const QString out = x.run(node, QStringList{peerScript, modulesDir, config.url, config.publishableKey, peerEmail, password} + step,
                                  &code, 90000, &err);
        const QJsonObject o = QJsonDocument::fromJson(out.section('\n', -1).toUtf8()).object();
        EXPECT_EQ(code, 0) << out.toStdString() << err.toStdString();
        return o;
    }
    QString ask(const QString &command) { return x.ask(command, 15000); }
    QStringList rectOf(const QString &command) { return x.settledRect(command, 20000); }
    void clickAt(const QStringList &g) {
        ASSERT_EQ(g.size(), 4);
        x.clickAt(g);
        spin(150);
    }
    bool shows(const QString &text, int ms = 20000) {
        return spinUntil([&] { return ask("visibletext " + text) == "YES"; }, ms);
    }
    QStringList complaints() const {
        static const QRegularExpression complaint(QStringLiteral(R"(friend_chat/\w+\.qml:\d+|TypeError|ReferenceError)"));
        QStringList found;
        for (const QByteArray &line : x.output.split('\n'))
            if (!line.startsWith(">> ") && complaint.match(QString::fromUtf8(line)).hasMatch()) found << QString::fromUtf8(line);
        return found;
    }
};

TEST_F(FriendsWalkTest, FindRequestAcceptAndChatWithASecondUser) {
    const QString bobName = "bob" + tag;
    const QString bobId = peer({"signup", bobName}).value("userId").toString();
    ASSERT_FALSE(bobId.isEmpty());
    const QString aliceEmail = QStringLiteral("alice%1@example.test").arg(tag);
    tl::BackendClient signup(config, QString());
    const auto signedUp = tl::test::runTask(signup.signUpWithMetadata(aliceEmail, password, tl::Json{{"username", ("alice" + tag).toStdString()}}));
    ASSERT_TRUE(signedUp.user.has_value());
    const QString aliceId = signedUp.user->id;

    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", home.path(), "--size", "1000x760", "--backend-url", config.url, "--backend-key", config.publishableKey,
                          "--email", aliceEmail, "--password", password, "--sync", "--friends"}));
    ASSERT_TRUE(x.waitReady());
    ASSERT_FALSE(x.focusMainWindow().isEmpty());

    // 通讯录 → 搜好友 with the other's exact name → 添加 → 发送.
    ASSERT_EQ(ask("go /friends"), "OK");
    ASSERT_TRUE(shows("还没有好友，先去添加吧。"));
    clickAt(rectOf("geometry contactsSearchEntry"));
    clickAt(rectOf("geometry friendSearchField"));
    x.xdotool({"type", "--delay", "40", bobName});
    clickAt(rectOf("geometry addResult_" + bobId));
    ASSERT_TRUE(shows("申请添加朋友"));
    clickAt(rectOf("geometry sendRequestButton"));
    EXPECT_TRUE(shows("好友申请已发送", 10000));

    // The other accepts; the contact shows, and its profile opens the conversation in the main page.
    EXPECT_EQ(peer({"accept", aliceId}).value("status").toString(), "accepted");
    ASSERT_EQ(ask("go /friends"), "OK");
    ASSERT_TRUE(shows(bobName, 30000)) << "the accepted friend is listed";
    clickAt(rectOf("geometry friendRow_" + bobId));
    clickAt(rectOf("geometry profileChatButton"));
    ASSERT_TRUE(spinUntil([&] { return ask("visible friendCommandBar") == "YES"; }, 20000));

    // A typed text arrives on the other side.
    const QStringList bar = rectOf("geometry friendCommandBar");
    ASSERT_EQ(bar.size(), 4);
    x.xdotool({"mousemove", "--sync", QString::number(bar[0].toInt() + 80), QString::number(bar[1].toInt() + 28)});
    x.xdotool({"click", "1"});
    spin(200);
    x.xdotool({"type", "--delay", "30", "hello bob"});
    x.xdotool({"key", "--clearmodifiers", "Return"});
    const QJsonArray got = peer({"messages", aliceId, "1"}).value("messages").toArray();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].toObject().value("content").toString(), "hello bob");

    // A pasted image arrives; pasted empty images and a text file are refused with their toasts.
    auto paste = [&](const QString &type, const QString &file) {
        int code = -1;
        x.run(QStringLiteral("xclip"), {"-selection", "clipboard", "-t", type, "-i", file}, &code);
        ASSERT_EQ(code, 0);
        spin(300);
        x.xdotool({"mousemove", "--sync", QString::number(bar[0].toInt() + 80), QString::number(bar[1].toInt() + 28)});
        x.xdotool({"click", "1"});
        x.xdotool({"key", "--clearmodifiers", "ctrl+v"});
    };
    QImage picture(60, 40, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const QString png = home.filePath("picture.png");
    ASSERT_TRUE(picture.save(png));
    paste("image/png", png);
    const QJsonArray both = peer({"messages", aliceId, "2"}).value("messages").toArray();
    ASSERT_EQ(both.size(), 2);
    EXPECT_EQ(both[1].toObject().value("type").toString(), "image");

    QStringList uris;
    for (const char *name : {"empty1.png", "empty2.png"}) {
        QFile f(home.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        uris << QUrl::fromLocalFile(f.fileName()).toString();
    }
    uris << QUrl::fromLocalFile(png).toString();
    const QString list = home.filePath("uris.txt");
    {
        QFile f(list);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(uris.join("\r\n").toUtf8());
    }
    paste("text/uri-list", list);
    EXPECT_TRUE(shows("这些文件读出来是空的（2 个）"));
    EXPECT_EQ(peer({"messages", aliceId, "3"}).value("messages").toArray().size(), 3) << "the good one of the three is sent";

    // The other's text arrives in the open conversation.
    peer({"send", aliceId, "hi alice"});
    EXPECT_TRUE(shows("hi alice", 30000));
    EXPECT_FALSE(x.screenshot("friends-chat.png").isEmpty());

    // Two texts the other sends again 20 ms apart (as a device coming back online does) both
    // show in the open conversation.
    tl::BackendClient bobDevice(config, QString());
    tl::test::runTask(bobDevice.signInWithPassword(peerEmail, password));
    tl::FriendChatRemoteDataSourceSupabase bobLink(&bobDevice);
    for (const QString &text : {QStringLiteral("重发的第一条"), QStringLiteral("重发的第二条")}) {
        tl::test::runTask(bobLink.insertMessage(QUuid::createUuid().toString(QUuid::WithoutBraces), text, "text", tl::Json::object(),
                                                aliceId, bobId));
        spin(20);
    }
    EXPECT_TRUE(shows("重发的第一条", 30000));
    EXPECT_TRUE(shows("重发的第二条", 30000));
    EXPECT_FALSE(x.screenshot("friends-two-resent.png").isEmpty());

    // An invitation with its hang-up in one update: only the hang-up's toast.
    peer({"invite", aliceId, "channel-" + tag, "hangup"});
    EXPECT_TRUE(shows("对方已挂断", 30000));
    EXPECT_EQ(ask("visibletext 收到呼叫"), "NO");

    // An invitation alone rings once; "拒绝" answers it.
    peer({"invite", aliceId, "ring-" + tag});
    ASSERT_TRUE(shows("对方向你发起了视频通话", 30000));
    clickAt(rectOf("find 拒绝"));
    EXPECT_TRUE(spinUntil([&] { return ask("visibletext 收到呼叫") == "NO"; }, 5000));
    const QJsonArray sent = peer({"messages", aliceId, "4"}).value("messages").toArray();
    ASSERT_EQ(sent.size(), 4);
    EXPECT_EQ(sent[3].toObject().value("type").toString(), "rtc_call");
    EXPECT_EQ(sent[3].toObject().value("payload").toObject().value("action").toString(), "reject");
    spin(1500);
    EXPECT_EQ(ask("visibletext 收到呼叫"), "NO") << "the invitation rings only once";
    EXPECT_EQ(complaints().join('\n').toStdString(), "");
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
