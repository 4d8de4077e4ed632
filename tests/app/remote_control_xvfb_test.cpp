// Remote control as a new user sees it, on a virtual X display with real input through xdotool
// against a real local backend: sign up, turn both switches on in 设置 → 远程管理, then a second
// device of the account (the hosted service's JavaScript client) appears in the top bar; picking
// it and its conversation opens the remote session sheet with the host's messages, typed text
// reaches the device, and the "允许" of its permission card answers "allow".
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <iostream>

#include "support/backend_suite.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class RemoteControlXvfbTest : public tl::test::BackendSuite {
protected:
    tl::test::XvfbSession x;
    QTemporaryDir home;
    QTemporaryDir shots;
    QProcess peer;

    static QString peerDir() { return tl::test::sourceDir() + "/tests/chat_session/remote_peer"; }

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        if (QStandardPaths::findExecutable("node").isEmpty() || !QFileInfo::exists(peerDir() + "/node_modules/@supabase/supabase-js"))
            TL_PEER_MISSING() << "node or the peer's npm packages (scripts/install-deps.sh) are missing";
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(x.start(800)) << "no free display for Xvfb";
        if (qEnvironmentVariableIsSet("TL_KEEP_SCREENSHOTS")) {
            shots.setAutoRemove(false);
            std::cerr << "the grabs go to " << shots.path().toStdString() << "\n";
        }
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "the application's log:\n" << x.output.right(4000).toStdString() << "\n";
        if (peer.state() != QProcess::NotRunning) {
            peer.kill();
            peer.waitForFinished(3000);
        }
        x.stop();
    }
    QString ask(const QString &command) { return x.ask(command, 15000); }
    QString path() { return x.state().value("path").toString(); }
    void click(const QString &objectName) {
        // The other device's rows arrive over realtime: under load that takes longer than a click.
        ASSERT_TRUE(x.click(objectName, 1, 30000)) << objectName.toStdString() << " is not on screen";
    }
    bool waitText(const QString &objectName, const QString &text, int ms = 15000) {
        return spinUntil([&] { return ask("text " + objectName) == "TEXT " + text; }, ms);
    }
    void shot(const QString &name) {
        spin(400);
        const QString file = shots.filePath(name);
        EXPECT_EQ(ask("screenshot " + file), "OK");
        if (qEnvironmentVariableIsSet("TL_UPDATE_SCREENSHOTS")) {
            const QString docs = tl::test::sourceDir() + "/docs/screenshots/" + name;
            QFile::remove(docs);
            QFile::copy(file, docs);
        }
    }
};

}  // namespace

TEST_F(RemoteControlXvfbTest, SwitchesOnThenAnotherDeviceIsDrivenFromTheSheet) {
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), {"--backend", config.url, config.publishableKey, "--follow-sign-in",
                                                                 "--app-data", home.path(), "--size", "1000x800"}));
    ASSERT_TRUE(x.waitReady(40000)) << x.output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return path() == "/login"; }, 10000));
    const QString email = x.signUpThroughTheForm("remote");
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 20000)) << x.output.toStdString();

    // Both switches on the remote page.
    EXPECT_EQ(ask("go /settings/remote"), "OK");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/remote"; }, 8000));
    EXPECT_EQ(ask("visible remoteDevicesButton"), "NO");
    click("allowRemoteControlRow");  // the row, not only its switch, flips it
    click("allowOutgoingRemoteControlRowSwitch");
    shot("remote-settings.png");

    // A second device of the account joins; the top bar offers it.
    peer.setWorkingDirectory(peerDir());
    peer.start(QStandardPaths::findExecutable("node"),
               {peerDir() + "/peer.mjs", "host", config.url, config.publishableKey, email, "walk-password-1", "60"});
    ASSERT_TRUE(peer.waitForStarted());
    EXPECT_EQ(ask("go /"), "OK");
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 8000)) << path().toStdString();
    ASSERT_TRUE(spinUntil([&] { return ask("visible remoteDevicesButton") == "YES"; }, 20000)) << x.output.right(3000).toStdString();
    // A click that lands while the top bar is still being laid out opens nothing: click again
    // until the sheet lists the device.
    for (int attempt = 0; attempt < 4 && ask("visible remoteDevice_phone-1") != "YES"; ++attempt) {
        click("remoteDevicesButton");
        spinUntil([&] { return ask("visible remoteDevice_phone-1") == "YES"; }, 10000);
    }
    click("remoteDevice_phone-1");
    click("remoteSession_phone-session-1");
    ASSERT_TRUE(waitText("remoteSessionStatus", QStringLiteral("已连接（3 条消息）"))) << ask("text remoteSessionStatus").toStdString();
    shot("remote-sheet.png");

    // Typed text reaches the device; its permission card's "允许" answers "allow".
    ASSERT_TRUE(x.typeInto("remoteSessionInput", "hello phone"));
    x.xdotool({"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(spinUntil([&] { return ask("visible remoteCardConfirm") == "YES"; }, 15000));
    click("remoteCardConfirm");
    QByteArray seen;
    ASSERT_TRUE(spinUntil([&] {
        seen += peer.readAllStandardOutput();
        return seen.contains(R"({"input":"hello phone"})") && seen.contains(R"({"resolution":"allow"})");
    }, 10000)) << seen.toStdString();
    click("remoteSessionClose");
}

#endif

}  // namespace TL_UNITY_ID
