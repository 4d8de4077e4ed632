// Account edits, avatars and photo uploads against the real local backend.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include "services/account_repository.h"
#include "services/login_challenge_service.h"
#include "services/storage_service.h"
#include "services/supabase/backend_client.h"
#include "support/backend_suite.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "support/toggle_proxy.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class AccountServicesTest : public test::BackendSuite {
protected:
    // Signs up a new user and returns the client with that user's session. The process id and the
    // static counter keep the e-mails apart, within a run and between processes running at once:
    // process 4242 starts with acct4242-1, then acct4242-2. The password is the same for each
    // user, so a test can sign in again with lastEmail.
    std::unique_ptr<BackendClient> signedIn(const QString &username = {}) {
        static int n = 0;
        auto c = std::make_unique<BackendClient>(config, QString());
        const QString email = QStringLiteral("acct%1-%2@example.test").arg(QCoreApplication::applicationPid()).arg(++n);
        Json meta = Json::object();
        if (!username.isEmpty()) meta["username"] = username;
        runTask(c->signUpWithMetadata(email, QStringLiteral("password-1"), meta));
        lastEmail = email;
        return c;
    }
    // Reads the row back from the backend, so a test sees what was stored and not what the
    // repository was told. The client must be signed in, as the user id is dereferenced.
    Json profile(BackendClient &c) {
        return runTask(c.from("profiles").select("username,display_name,avatar_url").eq("id", Json(c.currentUserId()->toStdString())).single());
    }
    QTemporaryDir files;
    QString lastEmail;  // of the last user signedIn() made
};

// The message has to match exactly. An exception of a type not derived from E passes through and
// fails the test in gtest itself.
template <typename E, typename F>
void expectThrows(F &&call, const QString &message) {
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const E &e) {
        EXPECT_EQ(e.message(), message);
    }
}

TEST_F(AccountServicesTest, UserNamesAreNormalisedCheckedAndMappedToTheirMessages) {
    // The remainder has at most five digits, so names such as taken_12345 stay well inside the
    // 30-character limit while still differing between most runs.
    const QString suffix = QString::number(QCoreApplication::applicationPid() % 100000);
    auto other = signedIn(QStringLiteral("taken_") + suffix);
    auto c = signedIn();
    AccountRepository account(c.get());

    const QString invalid = QStringLiteral("用户名格式不合法：3-30 个字符，仅允许小写字母、数字、下划线。");
    // In turn: too short, one over the maximum, a character that isn't allowed, and nothing left
    // after trimming.
    for (const QString &bad : {QStringLiteral("ab"), QString(31, u'a'), QStringLiteral("has-hyphen"), QStringLiteral("   ")}) {
        SCOPED_TRACE(bad.toStdString());
        expectThrows<UsernameInvalidException>([&] { runTask(account.updateUsername(bad)); }, invalid);
    }
    // The capitals matter: the name only collides with the stored taken_ one if it is lower-cased
    // before it is compared.
    expectThrows<UsernameTakenException>([&] { runTask(account.updateUsername(QStringLiteral("TAKEN_") + suffix)); },
                                         QStringLiteral("用户名已被占用，请换一个。"));
    runTask(account.updateUsername(QStringLiteral("  Alice_") + suffix + QStringLiteral("  ")));
    // Both the surrounding spaces and the capital are gone from the stored name.
    EXPECT_EQ(jsonString(profile(*c), "username"), QStringLiteral("alice_") + suffix);

    // Display names: blank clears, 30 CJK characters pass, 31 characters fail before any call.
    runTask(account.updateDisplayName(QString(30, QChar(0x679C))));
    // Thirty of these characters are 90 bytes in UTF-8, so this passes only if the limit counts
    // characters and not bytes.
    EXPECT_EQ(jsonString(profile(*c), "display_name"), QString(30, QChar(0x679C)));
    expectThrows<DisplayNameInvalidException>([&] { runTask(account.updateDisplayName(QString(31, u'x'))); },
                                              QStringLiteral("昵称长度必须在 1-30 字符之间。"));
    runTask(account.updateDisplayName(QStringLiteral("   ")));
    // A blank name is stored as null, not as an empty string.
    EXPECT_TRUE(profile(*c)["display_name"].is_null());

    // Signed out, every profile operation refuses at once.
    runTask(c->signOut());
    // The type matters: this is a StateError about the client's own state, not a BackendException.
    expectThrows<StateError>([&] { runTask(account.updateDisplayName(QStringLiteral("x"))); }, QStringLiteral("Not signed in."));
}

TEST_F(AccountServicesTest, ADeletionOfAnAccountGoneElsewhereFailsWithItsErrorAndItsRefusedSessionSignsOut) {
    auto c = signedIn();
    AccountRepository account(c.get());
    // The account is deleted from another device first: this device's deletion then fails and
    // its error reaches the caller unchanged.
    BackendClient otherDevice(config, QString());
    // lastEmail still belongs to c, because signedIn() was called just once. The second client
    // gets its own session for the same account.
    runTask(otherDevice.signInWithPassword(lastEmail, QStringLiteral("password-1")));
    runTask(AccountRepository(&otherDevice).deleteAccount());
    try {
        runTask(account.deleteAccount());
        ADD_FAILURE() << "no exception";
    } catch (const BackendException &e) {
        // A status of 400 or more means the backend answered with a refusal; a lost connection
        // carries status 0.
        EXPECT_GE(e.error().status, 400);
    }
    // Its session went with the account: the refresh that the refused token led to is refused
    // too, and only that signs this device out.
    EXPECT_FALSE(c->currentSession());
    // This has to be checked before the explicit signOut() below, since it tells an expired
    // session from one the user ended.
    EXPECT_EQ(c->lastAuthState().reason, SignOutReason::SessionExpired);
    runTask(account.signOut());  // signing out once more is harmless
    EXPECT_FALSE(c->currentSession());
}

TEST(AvatarFiles, ExtensionsAndContentTypes) {
    // The extension is lower-cased and kept even when its type is unknown, as with .bmp, which is
    // sent as a plain byte stream. A name without an extension counts as .jpg, and .heif shares
    // the content type image/heic.
    const struct { const char *file; const char *ext; const char *type; } cases[] = {
        {"/tmp/Photo.PNG", ".png", "image/png"},
        {"/tmp/photo", ".jpg", "image/jpeg"},
        {"/tmp/a.jpeg", ".jpeg", "image/jpeg"},
        {"/tmp/a.HEIF", ".heif", "image/heic"},
        {"/tmp/a.bmp", ".bmp", "application/octet-stream"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const QString ext = normalizedAvatarExtension(QString::fromLatin1(c.file));
        EXPECT_EQ(ext, QLatin1String(c.ext));
        EXPECT_EQ(avatarContentType(ext), QLatin1String(c.type));
    }
}

TEST_F(AccountServicesTest, AvatarIsUploadedUnderTheUserAndDeletedByItsUrl) {
    auto c = signedIn();
    AccountRepository account(c.get());
    // The upper-case extension is deliberate: the uploaded object's URL must end in .png.
    const QString file = files.filePath("Photo.PNG");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("\x89PNG fake bytes");
    f.close();
    const QString url = runTask(account.uploadAvatarFromFile(file));
    // The object lies in a folder named after the user's id, inside the avatars bucket.
    const QString prefix = c->config().url + "/storage/v1/object/public/avatars/" + *c->currentUserId() + "/";
    ASSERT_TRUE(url.startsWith(prefix)) << url.toStdString();
    EXPECT_TRUE(url.endsWith(".png"));
    runTask(account.updateAvatarUrl(url));
    EXPECT_EQ(jsonString(profile(*c), "avatar_url"), url);

    QNetworkAccessManager nam;
    // Fetches the URL and returns just the HTTP status, which shows whether the object is still
    // served.
    auto status = [&](const QString &u) {
        HttpRequestSpec spec;
        spec.url = QUrl(u);
        return runTask(c->sendRaw(spec)).status;
    };
    EXPECT_EQ(status(url), 200);
    runTask(account.deleteAvatarByUrl(QString()));                                  // nothing to do
    // A URL from another bucket must be ignored and not taken for an avatar; the status check
    // after it shows that the avatar survived both calls.
    runTask(account.deleteAvatarByUrl(c->config().url + "/storage/v1/object/public/tree-photos/x.jpg"));
    EXPECT_EQ(status(url), 200);
    runTask(account.deleteAvatarByUrl(url));
    EXPECT_NE(status(url), 200);
}

TEST_F(AccountServicesTest, PhotoUploadsRetryLostConnectionsButNotRefusals) {
    auto c = signedIn();
    const QUrl target(config.url);
    test::ToggleProxy proxy(target.host(), quint16(target.port()));
    BackendClient viaProxy(BackendConfig{proxy.url(), config.publishableKey}, QString());
    // Must happen while the proxy is still up. It signs in as the same user as c, whose id is
    // later used as the upload folder.
    runTask(viaProxy.signInWithPassword(c->currentSession()->user.email, QStringLiteral("password-1")));
    StorageService storage(&viaProxy);

    // Down for the first two attempts (0 ms and after 500 ms), up again before the third (after 2 s).
    proxy.setUp(false);
    // 1200 ms lies after the second attempt and before the third. The timer has fired by the time
    // the upload returns, so its reference to proxy stays valid.
    QTimer::singleShot(1200, [&] { proxy.setUp(true); });
    QElapsedTimer clock;
    clock.start();
    const UploadedPhoto photo = runTask(storage.uploadBytes(QByteArray("jpeg bytes"), *c->currentUserId()));
    // Finishing sooner than 2 s would mean that a wait was skipped or an attempt got through while
    // the proxy was down.
    EXPECT_GE(clock.elapsed(), 2000);
    EXPECT_LT(clock.elapsed(), 4000 * tl::test::kSlowBuildFactor);
    EXPECT_TRUE(photo.storagePath.startsWith(*c->currentUserId() + "/"));
    EXPECT_TRUE(photo.storagePath.endsWith(".jpg"));
    // Both sides use the proxy's client: the public URL is built on the base address of the client
    // that uploaded.
    EXPECT_EQ(photo.publicUrl, viaProxy.publicUrl("tree-photos", photo.storagePath));
    runTask(storage.remove(photo.storagePath));

    // Refused by the storage service (no session): no retry, no wait.
    BackendClient anonymous(config, QString());
    StorageService refused(&anonymous);
    clock.restart();
    EXPECT_THROW(runTask(refused.uploadBytes(QByteArray("x"), QStringLiteral("nobody"))), BackendException);
    // 400 ms is less than the first wait of 500 ms, so on a normal build a single retry would
    // already break this bound.
    EXPECT_LT(clock.elapsed(), 400 * tl::test::kSlowBuildFactor);

    // Three lost connections in a row: the last error reaches the caller.
    proxy.setUp(false);
    clock.restart();
    EXPECT_THROW(runTask(storage.uploadBytes(QByteArray("x"), *c->currentUserId())), BackendException);
    // The elapsed time shows that the waits took place before the upload gave up.
    EXPECT_GE(clock.elapsed(), 2000);
}

// Status 0 stands for no HTTP answer and is worth another attempt, whereas 413 is an answer that
// would only repeat itself. Exceptions of other types are judged by their text, so the socket
// message is retried and the format one is not.
TEST(UploadErrors, OnlyConnectionFailuresAreRetried) {
    EXPECT_TRUE(isRetryableUploadError(BackendException(BackendError{0, {}, "Connection refused", {}})));
    EXPECT_FALSE(isRetryableUploadError(BackendException(BackendError{413, {}, "Payload too large", {}})));
    EXPECT_TRUE(isRetryableUploadError(std::runtime_error("SocketException: Connection reset by peer")));
    EXPECT_FALSE(isRetryableUploadError(std::runtime_error("FormatException")));
}

// Follows one login by challenge: a client without a session creates it, a signed-in one looks at
// it and confirms it, and the first then exchanges the resulting token for a session of the same
// user.
TEST_F(AccountServicesTest, LoginChallengeServiceSpeaksTheFunction) {
    BackendClient desktop(config, QString());
    LoginChallengeService desk(&desktop);
    const CreatedChallenge created = runTask(desk.createChallenge(QStringLiteral("Linux (box)")));
    ASSERT_FALSE(created.pollSecret.isEmpty());

    auto phone = signedIn();
    LoginChallengeService scanner(phone.get());
    const LoginChallenge seen = runTask(scanner.getChallenge(created.challengeId));
    EXPECT_TRUE(seen.isPending());
    EXPECT_EQ(seen.deviceName, QStringLiteral("Linux (box)"));
    EXPECT_THROW(runTask(scanner.getChallenge(QStringLiteral("garbage"))), BackendException);
    runTask(scanner.confirmChallenge(created.challengeId));
    // A challenge can be confirmed once; the second attempt is an error, not a silent success.
    EXPECT_THROW(runTask(scanner.confirmChallenge(created.challengeId)), BackendException);

    // Anyone holding only the id learns the status but gets no token. The token comes with the
    // poll secret, which createChallenge() returned to the desktop.
    const LoginChallenge withoutSecret = runTask(desk.getChallenge(created.challengeId));
    EXPECT_TRUE(withoutSecret.isConfirmed());
    EXPECT_FALSE(withoutSecret.hashedToken);
    const LoginChallenge polled = runTask(desk.getChallenge(created.challengeId, created.pollSecret));
    ASSERT_TRUE(polled.hashedToken);
    runTask(desk.exchangeSession(*polled.hashedToken));
    EXPECT_EQ(desktop.currentUserId(), phone->currentUserId());
    // The token is used up by the first exchange.
    EXPECT_THROW(runTask(desk.exchangeSession(*polled.hashedToken)), BackendException);
}

// The comparison is exact and case-sensitive, so "Pending" and an unknown status such as "revoked"
// answer false to all three questions. Code that waits for an end state can't treat "not pending"
// as confirmed or expired.
TEST(LoginChallenges, StatusTests) {
    const struct { const char *status; bool pending, confirmed, expired; } cases[] = {
        {"pending", true, false, false}, {"confirmed", false, true, false}, {"expired", false, false, true},
        {"Pending", false, false, false}, {"revoked", false, false, false}};
    for (const auto &c : cases) {
        LoginChallenge l;
        l.status = QString::fromLatin1(c.status);
        EXPECT_EQ(l.isPending(), c.pending) << c.status;
        EXPECT_EQ(l.isConfirmed(), c.confirmed) << c.status;
        EXPECT_EQ(l.isExpired(), c.expired) << c.status;
    }
    // A default-constructed challenge already counts as pending.
    EXPECT_TRUE(LoginChallenge{}.isPending());
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
