// Sign-in, sign-up, the login form's rules and the desktop's QR login, against the real local
// backend (and a silent server where a slow or odd answer is the point).
#include <gtest/gtest.h>

#include <QCameraDevice>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVideoSink>

#include "app/login_page_model.h"
#include "app/qr_code_image.h"
#include "app/qr_login_controller.h"
#include "app/qr_scan_login_controller.h"
#include "app/settings/settings_composition.h"
#include "app/settings/settings_context.h"
#include "app/toast.h"
#include "app/state/auth/auth_controller.h"
#include "app/state/auth/auth_providers.h"
#include "bootstrap/startup_state.h"
#include "qr_frames.h"
#include "services/login_challenge_service.h"
#include "services/supabase/backend_client.h"
#include "support/backend_suite.h"
#include "support/coro_test.h"
#include "support/loopback_http.h"
#include "support/toggle_proxy.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_providers.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/open_url.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;
using test::spin;
using test::spinUntil;

namespace {

/// Answers each request with the canned response of its path (by prefix); a path without one
/// is never answered (a backend that hangs).
class CannedServer : public QObject {
public:
    // The key is a path prefix, the value the status and the JSON body. QHash has no fixed
    // iteration order, so no key may be a prefix of another, or either answer could win.
    QHash<QString, QPair<int, QByteArray>> answers;
    QTcpServer server;
    CannedServer() {
        // Port 0 lets the system pick a free port, so parallel test runs don't collide; url()
        // reads the chosen port back.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting connections, so the queue is
            // drained until it returns null.
            while (QTcpSocket *s = server.nextPendingConnection()) {
                test::readHttpRequests(s, [this, s](const test::HttpWireMessage &request) {
                    const QString path = QString::fromLatin1(request.target);
                    for (auto it = answers.cbegin(); it != answers.cend(); ++it) {
                        if (!path.startsWith(it.key())) continue;
                        const QByteArray body = it.value().second;
                        // Content-Length counts the bytes of the UTF-8 body, not its characters.
                        // Connection: close matches the hang-up that follows, so the client
                        // doesn't try to reuse the socket.
                        s->write("HTTP/1.1 " + QByteArray::number(it.value().first) + " X\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                        // disconnectFromHost sends what is still buffered before it closes, so the
                        // answer isn't cut off. A request that matches no prefix never gets here
                        // and its socket stays open.
                        s->disconnectFromHost();
                        return;
                    }
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
};

}  // namespace

// The table pins down which rule wins as well as the texts. "Database error saving new user:
// username_required" must give the missing-name text, while the same sentence without a code means
// the name is taken, so the specific codes have to be tried before the general sentence.
TEST(AuthErrors, HumanisedMessages) {
    // A failure with a status and an error code, as the service reports it. Code "x" matches no
    // rule, so in those rows the message alone must select the text.
    auto service = [](const char *code, const char *message) {
        return BackendException(BackendError{422, QString::fromLatin1(code), QString::fromUtf8(message), Json()});
    };
    // Status 0 and an empty code leave only the message to go by; one that matches nothing, such
    // as "Connection refused", comes back unchanged.
    auto authOnly = [](const char *message) { return BackendException(BackendError{0, {}, QString::fromUtf8(message), Json()}); };
    // exception_ptr lets one table hold unrelated exception types. The wait is read out of the
    // message: "after 42 seconds" yields 42 in the result, and "after a while", having no number,
    // yields the general text.
    const struct { std::exception_ptr failure; const char *expected; } cases[] = {
        {std::make_exception_ptr(AuthTimeoutError("t")), "登录超时，请检查网络后重试。"},
        {std::make_exception_ptr(service("over_request_rate_limit", "For security purposes, you can only request this after 42 seconds.")),
         "请求过于频繁，请在 42 秒后再试。"},
        {std::make_exception_ptr(service("x", "For security purposes, you can only request this after a while")), "请求过于频繁，请稍后再试。"},
        {std::make_exception_ptr(service("over_email_send_rate_limit", "whatever")),
         "当前邮件发送配额已用完，请稍后重试（默认配额下可能需要约 1 小时）。"},
        {std::make_exception_ptr(service("user_already_exists", "taken")), "该邮箱已注册，请直接登录。"},
        {std::make_exception_ptr(service("unexpected_failure", "Database error saving new user: username_required")), "注册必须填写用户名。"},
        {std::make_exception_ptr(service("unexpected_failure", "USERNAME_TAKEN")), "用户名已被占用，请换一个。"},
        {std::make_exception_ptr(service("x", "username_invalid")), "用户名格式不合法：3-30 个字符，仅允许小写字母、数字、下划线。"},
        {std::make_exception_ptr(service("unexpected_failure", "Database error saving new user")), "注册失败：用户名已被占用，请换一个。"},
        {std::make_exception_ptr(service("invalid_credentials", "Invalid login credentials")), "邮箱或密码错误。"},
        {std::make_exception_ptr(authOnly("Email not confirmed")), "邮箱尚未确认，请先完成邮件确认。"},
        {std::make_exception_ptr(authOnly("User already registered")), "该邮箱已注册，请直接登录。"},
        {std::make_exception_ptr(authOnly("Connection refused")), "Connection refused"},
        // Other failures: the user-name codes are not looked for.
        {std::make_exception_ptr(std::runtime_error("network: username_taken")), "network: username_taken"},
        {std::make_exception_ptr(std::runtime_error("AuthException: User already registered")), "该邮箱已注册，请直接登录。"},
    };
    for (const auto &c : cases) {
        const QString got = humanizeAuthError(c.failure);
        EXPECT_EQ(got, QString::fromUtf8(c.expected));
    }
}

// The time-out has to reach the caller as an exception and also stay in the controller's state as
// text, with the busy flag cleared so that the form can be used again.
TEST(AuthController, SignInTimeOutEndsTheWaitNotBusy) {
    CannedServer silent;  // accepts and never answers
    BackendClient client(BackendConfig{silent.url(), QStringLiteral("key")}, QString());
    // The auth code uses this client through a process-wide raw pointer. It is unset at the end of
    // the test, before the local client is destroyed.
    setAuthBackendClientForTesting(&client);
    AuthController controller(nullptr);
    controller.setSignInTimeoutMsForTesting(300);
    EXPECT_THROW(runTask(controller.signIn("a@b.c", "pw")), AuthTimeoutError);
    EXPECT_FALSE(controller.isBusy());
    EXPECT_EQ(controller.errorText(), "登录超时，请检查网络后重试。");
    controller.clearError();
    // Comparing the whole state with a default one shows that clearing the error leaves nothing
    // else of the failed attempt behind.
    EXPECT_EQ(controller.state(), AuthUiState{});
    setAuthBackendClientForTesting(nullptr);
}

// The sign-up answer holds a user but no access token, so no session can come of it, and the token
// endpoint refuses a password sign-in with email_not_confirmed.
TEST(AuthController, SignUpWaitingForConfirmationEndsWithAMessageAndNoThrow) {
    CannedServer server;
    server.answers.insert("/auth/v1/signup", {200, R"({"id":"u-1","email":"a@b.c","aud":"authenticated"})"});
    server.answers.insert("/auth/v1/token", {400, R"({"code":400,"error_code":"email_not_confirmed","msg":"Email not confirmed"})"});
    BackendClient client(BackendConfig{server.url(), QStringLiteral("key")}, QString());
    setAuthBackendClientForTesting(&client);
    AuthController controller(nullptr);
    // runTask rethrows what the task throws, so this call is itself the check that waiting for
    // confirmation isn't treated as an exception.
    runTask(controller.signUp("a@b.c", "secret1", "Name"));
    EXPECT_FALSE(controller.isBusy());
    EXPECT_EQ(controller.errorText(), "请先到邮箱完成账号确认，再回来登录。");
    setAuthBackendClientForTesting(nullptr);
}

#ifdef TL_TEST_HAS_BACKEND
namespace {
// Gives each test a client without a session on the suite's backend and installs it as the auth
// client. A test that needs another client installs its own over it; TearDown unsets whichever is
// current.
class SignInBackendTest : public test::BackendSuite {
protected:
    void SetUp() override {
        client = std::make_unique<BackendClient>(config, QString());
        setAuthBackendClientForTesting(client.get());
    }
    // Runs before the fixture's members are destroyed, so the global pointer is gone before the
    // client it points to.
    void TearDown() override { setAuthBackendClientForTesting(nullptr); }
    static QString email() {
        static int n = 0;
        return QStringLiteral("signin%1-%2@example.test").arg(QCoreApplication::applicationPid()).arg(++n);
    }
    // User names are limited to 30 characters, so the process id is cut to at most five digits:
    // "Alice" in process 1234567 gives Alice_34567_1, 13 characters long. Underscores are used
    // because hyphens are refused.
    static QString uniqueName(const char *stem) {
        static int n = 0;
        return QStringLiteral("%1_%2_%3").arg(QLatin1String(stem)).arg(QCoreApplication::applicationPid() % 100000).arg(++n);
    }
    std::unique_ptr<BackendClient> client;
};
}  // namespace

TEST_F(SignInBackendTest, SignUpSendsTheUserNameNormalisedAndReportsUserNameErrors) {
    AuthController controller(nullptr);
    // The capital A and the blanks added around the name below make one sign-up exercise both
    // lower-casing and trimming.
    const QString name = uniqueName("Alice");
    runTask(controller.signUp(email(), "secret1", "  " + name + " "));
    ASSERT_TRUE(client->currentSession());
    EXPECT_EQ(controller.state(), AuthUiState{});
    // Reads the stored row back from the backend, so the check covers what was saved and not what
    // the controller sent.
    const Json profile = runTask(client->from("profiles").select("username").eq("id", Json(client->currentUserId()->toStdString())).single());
    EXPECT_EQ(jsonString(profile, "username"), name.toLower());

    // The first client already holds a session. A second one without any makes it possible to see
    // that the failed sign-ups below create none.
    BackendClient other(config, QString());
    setAuthBackendClientForTesting(&other);
    // The upper-case form collides only because names are compared after normalising, and the two
    // blanks count as no name because trimming leaves nothing.
    const struct { QString username; const char *message; } cases[] = {
        {name.toUpper(), "用户名已被占用，请换一个。"},
        {"x-y-z", "用户名格式不合法：3-30 个字符，仅允许小写字母、数字、下划线。"},
        {"  ", "注册必须填写用户名。"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.username.toStdString());
        // Each attempt uses a new address, so an address already registered can't be the cause of
        // the failure.
        EXPECT_THROW(runTask(controller.signUp(email(), "secret1", c.username)), BackendException);
        EXPECT_FALSE(controller.isBusy());
        EXPECT_EQ(controller.errorText(), QString::fromUtf8(c.message));
        EXPECT_FALSE(other.currentSession());
    }
}

TEST_F(SignInBackendTest, WrongPasswordThenSignInThenTheUserOutlivesALostSessionUntilSignOut) {
    const QString address = email();
    // Registers the account through the client itself and signs out again, so the controller under
    // test starts without a session.
    runTask(client->signUpWithMetadata(address, "secret1", Json::object()));
    runTask(client->signOut());

    // Receives only the client and is never told of a sign-in by the test, so its value has to
    // follow from the client's own session changes.
    CurrentUserCache users(client.get());
    // The settings pages' account card reads the user the composition keeps for this client.
    SettingsContext account(nullptr);
    wireSettingsPages(account, nullptr, nullptr, nullptr, nullptr, client.get());
    AuthController controller(nullptr);
    QSignalSpy busy(&controller, &AuthController::stateChanged);
    EXPECT_THROW(runTask(controller.signIn(address, "wrong-password")), BackendException);
    EXPECT_EQ(controller.errorText(), "邮箱或密码错误。");
    // A failed attempt changes the state at least twice, on becoming busy and on ending with the
    // error. More notifications are allowed.
    EXPECT_GE(busy.count(), 2);
    EXPECT_FALSE(users.value());

    runTask(controller.signIn(address, "secret1"));
    EXPECT_FALSE(controller.hasError());
    ASSERT_TRUE(users.value());
    EXPECT_EQ(users.value()->email, address);
    EXPECT_EQ(account.email(), address);

    // The session is revoked elsewhere: the next refresh fails and the service drops it.
    const QString token = client->currentSession()->accessToken;
    // The logout goes out as a raw request instead of through signOut, so the client isn't told
    // and still holds its session until the refresh fails. The global scope ends the user's
    // sessions everywhere.
    HttpRequestSpec logout;
    logout.method = "POST";
    logout.url = QUrl(config.url + "/auth/v1/logout?scope=global");
    logout.headers = {{"Authorization", "Bearer " + token.toUtf8()}};
    runTask(client->sendRaw(logout));
    EXPECT_THROW(runTask(client->refreshSession()), BackendException);
    EXPECT_FALSE(client->currentSession());
    ASSERT_TRUE(users.value());  // still the last user
    EXPECT_EQ(account.email(), address);
    // Signing out must work without a session too. This explicit step clears the remembered user;
    // losing the session did not.
    runTask(controller.signOut());
    EXPECT_FALSE(users.value());
    EXPECT_FALSE(account.email());
}

TEST_F(SignInBackendTest, SigningOutRunsTheLogoutHooksOfTheConversationInFront) {
    runTask(client->signUpWithMetadata(email(), "secret1", Json::object()));
    QTemporaryDir dir;
    const QString seen = dir.filePath(QStringLiteral("session-end.json"));
    startup::setProjectRoot(dir.path());
    const HookDispatcherPtr hooks = buildHookDispatcher([](const QString &) { return std::nullopt; });
    // The dispatcher and the hook settings are both registered under the conversation's id, which
    // must equal the one the controller is given below, or signing out finds no hooks to run.
    bindSessionHookDispatcher(QStringLiteral("conv-front"), hooks);
    // The single SessionEnd hook copies its standard input to a file, so the JSON that the hook
    // was given can be read back afterwards.
    captureHooksConfigSnapshot(QStringLiteral("conv-front"),
                               hooksSettingsFromJson(Json{{"SessionEnd", Json::array({Json{{"hooks", Json::array({Json{
                                                              {"type", "command"}, {"command", ("cat > '" + seen + "'").toStdString()}}})}}})}}));
    AuthController controller(nullptr);
    controller.setCurrentSessionIdSource([] { return std::optional<QString>(QStringLiteral("conv-front")); });
    // The file is read as soon as this returns, so the sign-out task may not finish before its
    // hooks have.
    runTask(controller.signOut());
    EXPECT_FALSE(client->currentSession());
    QFile input(seen);
    ASSERT_TRUE(input.open(QIODevice::ReadOnly)) << "the SessionEnd hooks did not run";
    const Json hookInput = parseJson(input.readAll()).value_or(Json());
    EXPECT_EQ(jsonString(hookInput, "reason"), "logout");
    EXPECT_EQ(jsonString(hookInput, "session_id"), "conv-front");
    // The snapshot is kept globally by conversation id and would otherwise remain for later tests
    // in this process.
    evictHooksConfigSnapshot(QStringLiteral("conv-front"));
}

TEST_F(SignInBackendTest, QrControllerSignsInAfterConfirmationAndStartsOverAfterFiveFailedPolls) {
    const QUrl target(config.url);
    // Only the desktop's client goes through the proxy. Taking it down cuts the desktop off while
    // the phone, which uses the backend's own address, isn't affected.
    test::ToggleProxy proxy(target.host(), quint16(target.port()));
    BackendClient desktop(BackendConfig{proxy.url(), config.publishableKey}, QString());
    setAuthBackendClientForTesting(&desktop);

    QrLoginController qr;
    // With 40 ms between polls the five failures that lead to a new challenge pass quickly, well
    // within the 5 s wait.
    qr.setPollIntervalMsForTesting(40);
    EXPECT_EQ(qr.qrState(), "loading");
    qr.start();
    qr.start();  // ignored while the first runs
    ASSERT_TRUE(spinUntil([&] { return qr.qrState() == "waiting"; }));
    // Kept to show that a retry asks for a new challenge and doesn't go on with the old one.
    const QString first = qr.challengeId();
    EXPECT_TRUE(QrLoginController::deviceName().endsWith(")"));

    // Lost network: after five failed polls in a row a new challenge is asked for, which fails
    // too: the error phase.
    proxy.setUp(false);
    ASSERT_TRUE(spinUntil([&] { return qr.qrState() == "error"; }, 5000));
    EXPECT_FALSE(qr.polling());
    proxy.setUp(true);
    qr.start();  // "重试"
    ASSERT_TRUE(spinUntil([&] { return qr.qrState() == "waiting"; }));
    ASSERT_NE(qr.challengeId(), first);
    // The count must start from zero again; left over from the outage, it would let a single
    // failed poll discard the new challenge.
    EXPECT_EQ(qr.failedPolls(), 0);

    // Another device confirms: the desktop names the account that confirmed and signs in as it
    // only when told to, then holds that user's session.
    BackendClient phone(config, QString());
    const QString phoneEmail = email();
    runTask(phone.signUpWithMetadata(phoneEmail, "secret1", Json::object()));
    LoginChallengeService phoneSide(&phone);
    EXPECT_EQ(runTask(phoneSide.getChallenge(qr.challengeId())).deviceName, QrLoginController::deviceName());
    runTask(phoneSide.confirmChallenge(qr.challengeId()));
    ASSERT_TRUE(spinUntil([&] { return qr.qrState() == "confirmed"; }, 5000));
    EXPECT_FALSE(qr.polling());
    EXPECT_FALSE(desktop.currentSession().has_value());
    const Json profile = runTask(phone.rpc(QStringLiteral("get_profiles_by_ids"), Json{{"p_ids", Json::array({toStd(*phone.currentUserId())})}}));
    ASSERT_TRUE(profile.is_array() && !profile.empty()) << profile.dump();
    QString shownName = jsonString(profile[0], "display_name").isEmpty() ? jsonString(profile[0], "username")
                                                                          : jsonString(profile[0], "display_name");
    shownName = shownName.isEmpty() ? phoneEmail : shownName + QStringLiteral(" (") + phoneEmail + u')';
    EXPECT_EQ(qr.confirmedBy(), shownName);
    // Returns before the exchange is done, so the session has to be waited for.
    qr.signIn();
    ASSERT_TRUE(spinUntil([&] { return desktop.currentSession().has_value(); }, 5000));
    EXPECT_EQ(desktop.currentUserId(), phone.currentUserId());
    // The controller stays in this phase after success; the new session is what tells the rest of
    // the app.
    EXPECT_EQ(qr.qrState(), "exchanging");
}

TEST_F(SignInBackendTest, QrControllerShowsExpiryAndStopsPollingWhenClosed) {
    // The service's settings give challenges one second of life.
    QFile settings(dataDir->filePath("backend/settings.json"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    // Written and closed before start(), because the lifetime has to be in force when the
    // challenge is created. Polling every 100 ms fits several polls into that second.
    settings.write(R"({"login_challenge_lifetime_secs": 1})");
    settings.close();
    auto qr = std::make_unique<QrLoginController>();
    qr->setPollIntervalMsForTesting(100);
    qr->start();
    ASSERT_TRUE(spinUntil([&] { return qr->qrState() == "expired"; }, 5000));
    EXPECT_FALSE(qr->polling());
    // Without this the next code would live for one second as well and could expire before the
    // checks below, and later tests on this backend would inherit the setting.
    QFile::remove(dataDir->filePath("backend/settings.json"));
    qr->start();  // a tap on the expired code
    ASSERT_TRUE(spinUntil([&] { return qr->qrState() == "waiting"; }));
    EXPECT_TRUE(qr->polling());
    qr.reset();  // closing the view: answers still on their way are dropped
    // Three poll intervals pass after the controller is destroyed, enough for a late answer or
    // timer that still refers to it to show itself.
    spin(300);
}
TEST_F(SignInBackendTest, ScanningConfirmsPendingCodesAndRescansAfterFailures) {
    ToastOverlay overlay;
    // The overlay is a local object behind a global pointer, so it is unset again at the end of
    // the test.
    AppToast::setRootOverlay(&overlay);
    QStringList toasts;
    QObject::connect(&overlay, &ToastOverlay::toastShown, [&](int, const QString &message) { toasts << message; });
    runTask(client->signUpWithMetadata(email(), "secret1", Json::object()));  // the scanning device's user
    // The desktop side has its own client and no session: creating a challenge and polling it have
    // to work before anyone is signed in there.
    BackendClient desktopClient(config, QString());
    LoginChallengeService desktop(&desktopClient);

    QrScanLoginController scanner;
    QSignalSpy asked(&scanner, &QrScanLoginController::confirmRequested);
    QSignalSpy closed(&scanner, &QrScanLoginController::closeRequested);

    // Not a challenge id: told so, and scanning resumes 1500 ms later.
    scanner.onDetect("  https://example.com/not-a-challenge ");
    EXPECT_TRUE(scanner.cameraStopped());
    scanner.onDetect("ignored while handling");
    // Handling ends before the camera returns. The gap is the pause after a failure, which keeps
    // the same bad code from being read again at once, so the two conditions are awaited
    // separately.
    ASSERT_TRUE(spinUntil([&] { return !scanner.handling(); }));
    EXPECT_EQ(toasts, QStringList{"未识别到有效的登录二维码。"});
    EXPECT_TRUE(scanner.cameraStopped());
    ASSERT_TRUE(spinUntil([&] { return !scanner.cameraStopped(); }, 3000));
    EXPECT_TRUE(scanner.scanLineRunning());

    // Cancelling the confirmation resumes scanning without a toast; a device without a name is "未知设备".
    const CreatedChallenge c1 = runTask(desktop.createChallenge(QString()));
    scanner.onDetect(c1.challengeId);
    ASSERT_TRUE(spinUntil([&] { return asked.count() == 1; }));
    EXPECT_EQ(asked.at(0).at(0).toString(), "未知设备");
    // Cancelling isn't a failure, so there is no pause: the camera is on again as soon as handling
    // ends. The challenge stays pending, which lets the same code be scanned once more below.
    scanner.answerConfirm(false);
    ASSERT_TRUE(spinUntil([&] { return !scanner.handling(); }));
    EXPECT_FALSE(scanner.cameraStopped());
    EXPECT_EQ(toasts.size(), 1);

    // Confirmed: the toast, the page closes, and the desktop's poll gets the token.
    scanner.onDetect(c1.challengeId);
    ASSERT_TRUE(spinUntil([&] { return asked.count() == 2; }));
    scanner.answerConfirm(true);
    ASSERT_TRUE(spinUntil([&] { return closed.count() == 1; }));
    EXPECT_EQ(toasts.last(), "已授权，请在电脑上完成登录。");
    // The poll secret came back from createChallenge to the desktop; the scanning side sees just
    // the id in the code.
    EXPECT_TRUE(runTask(desktop.getChallenge(c1.challengeId, c1.pollSecret)).hashedToken.has_value());

    // A name with markup and a direction override is asked about as one line, as written.
    QrScanLoginController plain;
    QSignalSpy plainAsked(&plain, &QrScanLoginController::confirmRequested);
    // The override character U+202E and the line break are dropped, while the tags stay as literal
    // text, so the prompt shows <b>Eve</b>'s PC and must not be rendered as markup.
    const CreatedChallenge c2 = runTask(desktop.createChallenge(QStringLiteral("<b>Eve</b>\u202E's PC\n")));
    plain.onDetect(c2.challengeId);
    ASSERT_TRUE(spinUntil([&] { return plainAsked.count() == 1; }));
    EXPECT_EQ(plainAsked.at(0).at(0).toString(), "<b>Eve</b>'s PC");
    plain.answerConfirm(false);
    ASSERT_TRUE(spinUntil([&] { return !plain.handling(); }));

    // The same code again: no longer pending.
    QrScanLoginController again;
    again.onDetect(c1.challengeId);
    ASSERT_TRUE(spinUntil([&] { return !again.handling(); }));
    EXPECT_EQ(toasts.last(), "二维码已失效，请让电脑刷新二维码后重试。");
    // Paused and resumed while stopped for a detection: the camera stays off.
    again.setApplicationActive(false);
    again.setApplicationActive(true);
    EXPECT_FALSE(again.cameraRunning());
    AppToast::setRootOverlay(nullptr);
}

TEST_F(SignInBackendTest, ScanningReadsTheDesktopsCodeFromCameraFrames) {
    ToastOverlay overlay;
    AppToast::setRootOverlay(&overlay);
    QStringList toasts;
    QObject::connect(&overlay, &ToastOverlay::toastShown, [&](int, const QString &message) { toasts << message; });
    runTask(client->signUpWithMetadata(email(), "secret1", Json::object()));
    BackendClient desktopClient(config, QString());
    LoginChallengeService desktop(&desktopClient);
    const CreatedChallenge challenge = runTask(desktop.createChallenge(QStringLiteral("Windows (desk-7)")));

    QrScanLoginController scanner;
    // A default QCameraDevice is a null device. The scanner must accept it and still read frames
    // from the sink, which the test feeds by hand.
    scanner.openCameraDevice(QCameraDevice());  // a machine without a camera
    EXPECT_FALSE(scanner.cameraAvailable());
    QVideoSink sink;
    scanner.setVideoSink(&sink);
    QSignalSpy asked(&scanner, &QrScanLoginController::confirmRequested);
    QSignalSpy closed(&scanner, &QrScanLoginController::closeRequested);
    // Frames without a code first, then the code as the desktop shows it, seen a little turned and
    // smaller. Which frame goes out is chosen by time, not by a count of frames: a count that shares
    // a period with the reading interval can make every frame read a blank one.
    const QVideoFrame blank = test::videoFrame(test::cameraScene(QImage(), 0, 1.0));
    const QVideoFrame code = test::videoFrame(test::cameraScene(test::qrPicture(challenge.challengeId), 6, 0.7));
    // Feeds frames until the prompt has appeared count times. For the first three decode intervals
    // they are blank and the number must stay at count - 1, so show(2) expects exactly one earlier
    // prompt until the code comes into view.
    auto show = [&](int count) {
        QElapsedTimer shown;
        shown.start();
        const int blankMs = 3 * QrScanLoginController::kDecodeIntervalMs;
        ASSERT_TRUE(spinUntil([&] {
            const bool withCode = shown.elapsed() >= blankMs;
            if (!withCode) { EXPECT_EQ(asked.count(), count - 1); }
            // The frame is sent from inside the wait condition, so each check delivers another one
            // and the stream lasts as long as the wait.
            sink.setVideoFrame(withCode ? code : blank);
            return asked.count() == count;
        }));
    };
    show(1);
    EXPECT_EQ(asked.at(0).at(0).toString(), "Windows (desk-7)");
    EXPECT_TRUE(scanner.cameraStopped());
    EXPECT_FALSE(scanner.cameraRunning());
    scanner.answerConfirm(false);  // cancelled: scanning goes on and reads the code again
    ASSERT_TRUE(spinUntil([&] { return !scanner.handling(); }));
    show(2);
    scanner.answerConfirm(true);
    ASSERT_TRUE(spinUntil([&] { return closed.count() == 1; }));
    // Frames stopped with the second prompt and confirming asks nothing more. The single toast
    // shows that the cancelled round gave none.
    EXPECT_EQ(asked.count(), 2);
    EXPECT_EQ(toasts, QStringList{"已授权，请在电脑上完成登录。"});
    const LoginChallenge confirmed = runTask(desktop.getChallenge(challenge.challengeId, challenge.pollSecret));
    EXPECT_EQ(confirmed.status, "confirmed");
    EXPECT_TRUE(confirmed.hashedToken.has_value());
    AppToast::setRootOverlay(nullptr);
}
#endif

// Without an auth controller the form validates on its own. Errors stay hidden until the first
// submit and from then on follow each change of a field.
TEST(LoginForm, ValidationAppearsOnSubmitAndFollowsTyping) {
    LoginPageModel form;
    QSignalSpy sent(&form, &LoginPageModel::submitted);
    EXPECT_TRUE(form.qrMode());
    EXPECT_EQ(form.emailError(), "");
    form.submit();
    EXPECT_EQ(form.emailError(), "请填写邮箱");
    EXPECT_EQ(form.passwordError(), "请填写密码");
    EXPECT_EQ(form.usernameError(), "");  // sign-in mode has no user name
    form.setEmail("  a@b.c ");
    EXPECT_EQ(form.emailError(), "");
    form.setEmail("abc");
    EXPECT_EQ(form.emailError(), "邮箱格式不正确");
    EXPECT_EQ(sent.count(), 0);

    // The length rule for passwords applies to sign-up only: "12345" passes in sign-in mode.
    // Passwords aren't trimmed, so six blanks count as six characters, whereas user names are
    // trimmed and lower-cased before the check, which lets "  Alice_1 " through.
    const struct { bool signUp; const char *username; const char *password; const char *userError; const char *pwError; } cases[] = {
        {false, "", "12345", "", ""},
        {true, "  Alice_1 ", "12345", "", "密码至少 6 位"},
        {true, "ab", "      ", "用户名格式不正确", ""},
        {true, "has-hyphen", "123456", "用户名格式不正确", ""},
        {true, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "123456", "用户名格式不正确", ""},
        {true, "", "123456", "请填写用户名", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.username);
        LoginPageModel f;
        if (c.signUp) f.toggleSignUpMode();
        f.setEmail("a@b.c");
        f.setUsername(QString::fromLatin1(c.username));
        f.setPassword(QString::fromLatin1(c.password));
        // Missing consent mustn't hide field errors: the fields are checked and marked all the
        // same.
        f.setConsentGiven(false);
        f.toggleQrMode();
        f.submit();
        EXPECT_EQ(f.usernameError(), QString::fromUtf8(c.userError));
        EXPECT_EQ(f.passwordError(), QString::fromUtf8(c.pwError));
    }
}

// Follows one sign-up from the form through the controller to a refusal by the server, then checks
// that changing the mode clears both kinds of error, the fields' and the controller's.
TEST(LoginForm, SignUpNeedsConsentAndSwitchingModesHidesErrors) {
    CannedServer server;
    server.answers.insert("/auth/v1/signup", {422, R"({"code":422,"error_code":"user_already_exists","msg":"User already registered"})"});
    BackendClient client(BackendConfig{server.url(), QStringLiteral("key")}, QString());
    setAuthBackendClientForTesting(&client);
    AuthController auth(nullptr);
    LoginPageModel form(&auth);
    QSignalSpy sent(&form, &LoginPageModel::submitted);
    form.toggleSignUpMode();
    form.setEmail(" new@b.c ");
    form.setUsername(" Alice_1 ");
    form.setPassword("secret1");
    form.submit();
    EXPECT_FALSE(form.hasFieldError());
    EXPECT_EQ(sent.count(), 0);  // no consent: only the toast
    form.setConsentGiven(true);
    form.submit();
    ASSERT_EQ(sent.count(), 1);
    // Address and user name are trimmed and the password is passed as typed. The capital in
    // "Alice_1" survives here; lower-casing comes later, on the way to the backend.
    EXPECT_EQ(sent.at(0).at(0).toString(), "new@b.c");
    EXPECT_EQ(sent.at(0).at(1).toString(), "secret1");
    EXPECT_EQ(sent.at(0).at(2).toString(), "Alice_1");
    ASSERT_TRUE(spinUntil([&] { return !auth.isBusy(); }));
    EXPECT_EQ(auth.errorText(), "该邮箱已注册，请直接登录。");

    form.setPassword("");
    EXPECT_EQ(form.passwordError(), "请填写密码");
    form.toggleSignUpMode();
    EXPECT_FALSE(form.showFieldErrors());
    // The password is still empty, so the error is hidden rather than resolved and would show
    // again on the next submit.
    EXPECT_EQ(form.passwordError(), "");
    EXPECT_FALSE(auth.hasError());
    setAuthBackendClientForTesting(nullptr);
}

TEST(LoginForm, LegalDocumentsOpenOnTheWebSite) {
    QStringList opened;
    setUrlOpenerForTesting([&](const QString &uri) {
        opened << uri;
        return false;  // a failure to open is ignored
    });
    LoginPageModel form;
    form.openLegalDoc("terms");
    form.openLegalDoc("privacy");
    // The opener refers to a local list, so it is removed before the first ASSERT, which could
    // leave the test early.
    setUrlOpenerForTesting({});
    ASSERT_EQ(opened.size(), 2);
    EXPECT_TRUE(opened[0].endsWith("/terms.html"));
    EXPECT_TRUE(opened[1].endsWith("/privacy.html"));
    EXPECT_EQ(legalDocTitle(LegalDoc::terms), "用户协议");
}

TEST(QrCode, EncodesAChallengeIdIntoASquareMatrix) {
    const QrMatrix m = encodeQr("0b7f3c1e-4a5d-4e8f-9a2b-1c3d5e7f9a0b");
    // 21 modules a side is the smallest size in the QR standard (version 1); longer text needs a
    // larger square.
    EXPECT_GE(m.size, 21);
    EXPECT_EQ(m.modules.size(), std::size_t(m.size * m.size));
    EXPECT_TRUE(m.dark(0, 0));  // the finder pattern's corner
    // Empty text gives a matrix of size 0, which means there is no code to draw.
    EXPECT_EQ(encodeQr("").size, 0);
}

}  // namespace TL_UNITY_ID
