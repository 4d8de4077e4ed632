// The login page on a virtual X display against a real local backend: the QR code on screen is
// decoded (zbarimg) and confirmed by a second device (the hosted service's JavaScript client in
// Node), which signs the desktop in; the e-mail form reports a wrong password, creates an
// account and signs in, each landing on the main page.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "services/login_challenge_service.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/embedded_backend.h"
#include "support/coro_test.h"
#include "support/xvfb_session.h"
#include "support/peer_required.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;
using test::spin;
using test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

struct LoginDisplayTest : ::testing::Test {
    static inline QTemporaryDir *backendDir = nullptr;
    static inline EmbeddedBackend *backend = nullptr;
    static inline BackendConfig config;

    static void SetUpTestSuite() {
        backendDir = new QTemporaryDir();
        backend = new EmbeddedBackend(tl::test::backendExe(), backendDir->filePath("backend"));
        config = runTask(backend->start());
    }
    static void TearDownTestSuite() {
        delete backend;
        delete backendDir;
        backend = nullptr;
        backendDir = nullptr;
    }

    tl::test::XvfbSession x;
    QTemporaryDir dir;
    QByteArray &output = x.output;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        ASSERT_TRUE(x.start(450)) << "no free display for Xvfb";
    }
    void TearDown() override { x.stop(); }
    void stopApp() { x.stopApp(); }
    /// The window on `appData` (default: the test's folder), which keeps the session it signs in.
    void startHarness(const QString &appData = {}) {
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), {"--backend", config.url, config.publishableKey, "--size", "900x760",
                                                           "--app-data", appData.isEmpty() ? dir.path() : appData}));
        ASSERT_TRUE(x.waitReady()) << output.toStdString();
    }
    QString ask(const QString &command) { return x.ask(command); }
    QJsonObject state() { return x.state(); }
    QString run(const QString &program, const QStringList &args, int *exitCode = nullptr, int timeoutMs = 30000) {
        return x.run(program, args, exitCode, timeoutMs, &lastStderr);
    }
    QString lastStderr;
    void click(const QString &objectName) {
        const QStringList g = ask("geometry " + objectName).split(' ');
        ASSERT_EQ(g.size(), 4) << objectName.toStdString();
        const int x = g[0].toInt() + g[2].toInt() / 2, y = g[1].toInt() + g[3].toInt() / 2;
        run("xdotool", {"mousemove", "--sync", QString::number(x), QString::number(y)});
        run("xdotool", {"click", "1"});
        spin(150);
    }
    /// Replaces a field's text by typing, as a person would.
    void typeInto(const QString &objectName, const QString &text) {
        click(objectName);
        run("xdotool", {"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
        run("xdotool", {"type", "--delay", "20", text});
        spin(100);
    }
    QString screenshot(const QString &name) {
        const QString path = x.screenshot(name);
        EXPECT_FALSE(path.isEmpty());
        return path;
    }
    static QString uniqueEmail(const char *stem) {
        static int n = 0;
        return QStringLiteral("%1%2-%3@example.test").arg(QLatin1String(stem)).arg(QCoreApplication::applicationPid()).arg(++n);
    }
};

}  // namespace

TEST_F(LoginDisplayTest, QrCodeOnScreenSignsTheDesktopInOnceAnotherDeviceConfirms) {
    const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (zbarimg.isEmpty()) TL_PEER_MISSING() << "zbarimg (zbar-tools) is not installed";
    startHarness();
    EXPECT_EQ(state().value("path").toString(), "/login");
    ASSERT_TRUE(spinUntil([&] { return state().value("qrState").toString() == "waiting"; }, 10000)) << output.toStdString();
    const QString challenge = state().value("qrChallenge").toString();
    spin(300);
    const QString shot = screenshot("login-qr.png");

    // What a camera reads off the screen is the challenge id, nothing more.
    int code = -1;
    const QString decoded = run(zbarimg, {"--raw", "-q", shot}, &code);
    ASSERT_EQ(code, 0) << "zbarimg found no code: " << lastStderr.toStdString();
    EXPECT_EQ(decoded, challenge);

    // Someone holding only the decoded content learns the state, never the token.
    BackendClient thirdParty(config, QString());
    LoginChallengeService eavesdropper(&thirdParty);
    const LoginChallenge seen = runTask(eavesdropper.getChallenge(decoded));
    EXPECT_TRUE(seen.isPending());
    EXPECT_FALSE(seen.hashedToken);

    // The second device confirms with the hosted service's JavaScript client.
    const QString email = uniqueEmail("phone");
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString script = tl::test::sourceDir() + "/tests/app/qr_peer/confirm.mjs";
    const bool haveJsClient = !node.isEmpty() && QFileInfo::exists(tl::test::sourceDir() + "/tests/app/qr_peer/node_modules/@supabase/supabase-js");
    QString phoneUserId;
    if (haveJsClient) {
        const QString out = run(node, {script, config.url, config.publishableKey, email, "phone-password", decoded}, &code, 60000);
        ASSERT_EQ(code, 0) << out.toStdString() << lastStderr.toStdString();
        const QJsonObject peer = QJsonDocument::fromJson(out.toUtf8()).object();
        EXPECT_EQ(peer.value("status").toString(), "pending");
        EXPECT_TRUE(peer.value("deviceName").toString().startsWith("Linux ("));
        EXPECT_FALSE(peer.value("sawToken").toBool());
        EXPECT_TRUE(peer.value("confirmed").toBool());
        phoneUserId = peer.value("userId").toString();
    } else {
        // The same protocol from C++ when the npm client is not installed.
        BackendClient phone(config, QString());
        runTask(phone.signUpWithMetadata(email, "phone-password", Json::object()));
        runTask(LoginChallengeService(&phone).confirmChallenge(decoded));
        phoneUserId = *phone.currentUserId();
    }

    // The desktop names the account that confirmed (a third party who read the code could have
    // been first) and signs in as it only when told to.
    ASSERT_TRUE(spinUntil([&] { return state().value("qrState").toString() == "confirmed"; }, 15000)) << output.toStdString();
    EXPECT_EQ(state().value("path").toString(), "/login");
    const QString confirmedBy = state().value("qrConfirmedBy").toString();
    EXPECT_TRUE(confirmedBy.contains(email)) << confirmedBy.toStdString();
    EXPECT_EQ(ask("text qrConfirmedBy"), "TEXT " + confirmedBy);
    ASSERT_NE(ask("geometry qrConfirmedBy"), "NONE");
    spin(300);
    screenshot("login-qr-confirmed.png");
    click("qrSignIn");
    ASSERT_TRUE(spinUntil([&] { return state().value("path").toString() == "/"; }, 15000)) << output.toStdString();
    EXPECT_EQ(state().value("userEmail").toString(), email);
    const LoginChallenge after = runTask(eavesdropper.getChallenge(decoded));
    EXPECT_TRUE(after.isConfirmed());
    EXPECT_FALSE(after.hashedToken);
    spin(400);
    screenshot("login-qr-signed-in.png");
}

TEST_F(LoginDisplayTest, EmailFormReportsAWrongPasswordCreatesAnAccountAndSignsIn) {
    const QString existing = uniqueEmail("desk");
    {
        BackendClient c(config, QString());
        runTask(c.signUpWithMetadata(existing, "right-password", Json::object()));
    }
    startHarness();
    // Leaving QR mode closes the code's view; coming back shows a new code.
    ASSERT_TRUE(spinUntil([&] { return state().value("qrState").toString() == "waiting"; }, 10000));
    const QString firstCode = state().value("qrChallenge").toString();
    click("switchLoginMode");
    EXPECT_FALSE(state().contains("qrState"));
    click("switchLoginMode");
    ASSERT_TRUE(spinUntil([&] { return state().value("qrState").toString() == "waiting"; }, 10000));
    EXPECT_NE(state().value("qrChallenge").toString(), firstCode);
    click("switchLoginMode");
    ASSERT_NE(ask("geometry emailField"), "NONE");
    click("submitButton");  // empty form: field errors, nothing sent
    spin(300);
    screenshot("login-form-errors.png");
    EXPECT_FALSE(state().value("authBusy").toBool());

    typeInto("emailField", existing);
    typeInto("passwordField", "wrong-password");
    click("submitButton");
    ASSERT_TRUE(spinUntil([&] { return state().value("authError").toString() == "邮箱或密码错误。"; }, 10000)) << output.toStdString();
    EXPECT_EQ(state().value("path").toString(), "/login");
    EXPECT_EQ(state().value("authErrorShown").toString(), "邮箱或密码错误。");  // in the form's error box
    spin(300);
    screenshot("login-wrong-password.png");

    // A new account: the user name, the consent box, then the main page.
    const QString created = uniqueEmail("new");
    click("signUpModeLink");
    EXPECT_EQ(state().value("authError").toString(), "");
    typeInto("emailField", created);
    typeInto("usernameField", QStringLiteral("New_User_%1").arg(QCoreApplication::applicationPid() % 100000));
    typeInto("passwordField", "new-password");
    click("consentBox");
    spin(200);
    screenshot("login-sign-up.png");
    click("submitButton");
    ASSERT_TRUE(spinUntil([&] { return state().value("path").toString() == "/"; }, 15000)) << output.toStdString();
    EXPECT_EQ(state().value("userEmail").toString(), created);
    // Quitting from the main page: the views go before the models they read, so no binding
    // meets a destroyed one.
    const qsizetype beforeQuit = output.size();
    EXPECT_EQ(ask("quit"), "OK");
    ASSERT_TRUE(x.app->waitForFinished(15000));
    const QByteArray atQuit = output.mid(beforeQuit);
    EXPECT_FALSE(atQuit.contains("TypeError")) << atQuit.toStdString();
    EXPECT_FALSE(atQuit.contains(".qml:")) << atQuit.toStdString();
    stopApp();

    // A fresh start (a data folder with no stored session): signing in with the new account lands
    // on the main page.
    QTemporaryDir fresh;
    startHarness(fresh.path());
    click("switchLoginMode");
    typeInto("emailField", created);
    typeInto("passwordField", "new-password");
    run("xdotool", {"key", "Return"});  // Enter in the password field submits
    ASSERT_TRUE(spinUntil([&] { return state().value("path").toString() == "/"; }, 15000)) << output.toStdString();
    EXPECT_EQ(state().value("userEmail").toString(), created);
    spin(400);
    screenshot("login-signed-in-main.png");
}
#endif

}  // namespace TL_UNITY_ID
