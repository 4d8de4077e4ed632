// The account settings page against the real local backend: the user-name rules as the page
// shows them, display name, avatar replacement and account deletion.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/settings/account_settings_page.h"
#include "services/account_repository.h"
#include "app/settings/settings_fixture.h"
#include "app/toast.h"
#include "support/coro_test.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

#ifdef TL_TEST_HAS_BACKEND
// Each test gets a backend user of its own and drives a page model built on that user's context.
// The page's operations end asynchronously, so a test starts one through finish, which processes
// events until operationFinished arrives and hands back its success flag. Results are read from
// the page's fields, from the toasts collected off the overlay and, for avatars, by fetching the
// URL. A page must report "ready" before an operation starts, and values that may follow later are
// polled with spinUntil instead of being compared at once.
class AccountSettingsPageTest : public test::ModelBackendFixture {
protected:
    // Declared before env because members are destroyed in reverse order: the context is given the
    // raw client pointer, so the client has to outlive it.
    std::unique_ptr<BackendClient> client;
    test::SettingsPagesEnv env;
    ToastOverlay overlay;
    QStringList toasts;
    QString userId;

    void SetUp() override {
        client = newUser();
        userId = *client->currentUserId();
        env.start({}, std::nullopt, client.get(), userId);
        BackendClient *c = client.get();
        const QString id = userId;
        // The captures of a coroutine lambda live in the lambda object and not in the coroutine
        // frame, so the reader must stay stored in the context while a task it started is still
        // running.
        env.context->profileReader = [c, id]() -> QCoro::Task<ProfileSnapshot> {
            const Json row = co_await c->from(QStringLiteral("profiles")).select(QStringLiteral("*")).eq(QStringLiteral("id"), id).maybeSingle();
            co_return ProfileSnapshot::fromRow(row);
        };
        AppToast::setRootOverlay(&overlay);
        QObject::connect(&overlay, &ToastOverlay::toastShown, [this](int, const QString &message, const QString &) { toasts << message; });
    }
    // The overlay is registered globally but belongs to this fixture, so it is taken out before
    // the members are destroyed.
    void TearDown() override { AppToast::setRootOverlay(nullptr); }

    // The process id keeps runs against one backend apart: "taken" in process 1234567 gives
    // "taken_34567". At most six characters are added, so a short lowercase stem stays within the
    // 3-30 character rule.
    static QString uniqueName(const char *stem) {
        return QStringLiteral("%1_%2").arg(QString::fromLatin1(stem)).arg(QCoreApplication::applicationPid() % 100000);
    }
    /// Runs one page operation to its end; whether it succeeded.
    static bool finish(AccountSettingsPageModel &page, const std::function<void()> &start) {
        // Connected before the start function runs, so that an operation which ends inside that
        // call is counted too.
        QSignalSpy done(&page, &AccountSettingsPageModel::operationFinished);
        start();
        EXPECT_TRUE(spinUntil([&] { return done.count() == 1; }, 15000));
        // After a timeout the list is empty; the first check then gives false without touching
        // done.first(). Argument 1 of the signal is the success flag.
        return !done.isEmpty() && done.first().at(1).toBool();
    }
    // Fetches the URL without the user's session, so 200 means that it can be read without signing
    // in. With no HTTP answer the attribute is invalid and toInt gives 0.
    static int httpStatus(const QString &url) {
        QNetworkAccessManager net;
        std::unique_ptr<QNetworkReply> reply(net.get(QNetworkRequest(QUrl(url))));
        spinUntil([&] { return reply->isFinished(); }, 10000);
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
};

TEST_F(AccountSettingsPageTest, UserNameRulesShowUnderTheField) {
    auto other = newUser();
    const QString taken = uniqueName("taken");
    // A second user holds the name, since the user's own name would count as no change and not as
    // a clash.
    runTask(AccountRepository(other.get()).updateUsername(taken));

    AccountSettingsPageModel page(env.context.get());
    ASSERT_TRUE(spinUntil([&] { return page.state() == "ready"; }));
    EXPECT_EQ(page.syncedUsername(), QString());

    // Empty with no name stored is no change.
    page.saveUsername("   ");
    EXPECT_EQ(page.usernameError(), QString());
    EXPECT_FALSE(page.savingUsername());

    // The stored name is in small letters, so the clash shows that capitals are folded before
    // names are compared.
    EXPECT_FALSE(finish(page, [&] { page.saveUsername(taken.toUpper()); }));
    EXPECT_EQ(page.usernameError(), "用户名已被占用，请换一个。");
    EXPECT_FALSE(finish(page, [&] { page.saveUsername("No-Hyphens"); }));
    EXPECT_EQ(page.usernameError(), "用户名格式不合法：3-30 个字符，仅允许小写字母、数字、下划线。");
    EXPECT_TRUE(toasts.isEmpty());

    const QString mine = uniqueName("mine");
    // The blanks around the name are dropped and capitals lowered: " MINE_123 " is stored as
    // "mine_123".
    EXPECT_TRUE(finish(page, [&] { page.saveUsername(" " + mine.toUpper() + " "); }));
    EXPECT_EQ(page.usernameError(), QString());
    EXPECT_EQ(page.syncedUsername(), mine);
    EXPECT_EQ(toasts, QStringList{"用户名已保存"});
    // Empty once a name is stored: refused on the page, nothing sent.
    QSignalSpy none(&page, &AccountSettingsPageModel::operationFinished);
    page.saveUsername("   ");
    EXPECT_EQ(page.usernameError(), "用户名不能为空");
    EXPECT_FALSE(page.savingUsername());
    // The refusal happens within the call, so the count can be checked without waiting.
    EXPECT_EQ(none.count(), 0);

    // The same name in capitals is no change; another one within the year is refused.
    QSignalSpy done(&page, &AccountSettingsPageModel::operationFinished);
    page.saveUsername(mine.toUpper());
    EXPECT_FALSE(page.savingUsername());
    EXPECT_EQ(done.count(), 0);
    EXPECT_FALSE(finish(page, [&] { page.saveUsername(mine + "_2"); }));
    EXPECT_EQ(page.usernameError(), "用户名一年只能修改一次。");
    // A refused change must not leave the rejected name behind as the synced one.
    ASSERT_TRUE(spinUntil([&] { return page.syncedUsername() == mine; }));
}

TEST_F(AccountSettingsPageTest, DisplayNameSavesClearsAndNamesTheCard) {
    AccountSettingsPageModel page(env.context.get());
    ASSERT_TRUE(spinUntil([&] { return page.state() == "ready"; }));
    // No names: the card shows the e-mail address (the client's, the context has none here).
    EXPECT_EQ(page.identityName(), "未登录");
    QSignalSpy done(&page, &AccountSettingsPageModel::operationFinished);
    page.saveDisplayName("   ");  // none stored, none given: nothing happens
    EXPECT_EQ(done.count(), 0);

    EXPECT_TRUE(finish(page, [&] { page.saveDisplayName("  Alice  "); }));
    EXPECT_EQ(page.syncedDisplayName(), "Alice");
    ASSERT_TRUE(spinUntil([&] { return page.identityName() == "Alice"; }));
    // 31 is the first length above the limit of 30.
    EXPECT_FALSE(finish(page, [&] { page.saveDisplayName(QString(31, QLatin1Char('x'))); }));
    EXPECT_EQ(page.displayNameError(), "昵称长度必须在 1-30 字符之间。");
    // An empty text runs a real operation here because "Alice" is stored; the blank text at the
    // start of the test had nothing to clear and ran none.
    EXPECT_TRUE(finish(page, [&] { page.saveDisplayName(""); }));  // clears it
    EXPECT_EQ(page.displayNameError(), QString());
    ASSERT_TRUE(spinUntil([&] { return page.syncedDisplayName().isEmpty() && page.identityName() == "未登录"; }));
}

TEST_F(AccountSettingsPageTest, NewAvatarIsScaledAndReplacesTheOldObject) {
    QTemporaryDir files;
    QImage big(2000, 1000, QImage::Format_RGB32);
    big.fill(Qt::darkGreen);
    ASSERT_TRUE(big.save(files.filePath("big.png")));
    const QString prepared = AccountSettingsPageModel::preparedAvatarFile(files.filePath("big.png"), files.path());
    ASSERT_FALSE(prepared.isEmpty());
    // The longer side is brought down to 1024 and the ratio kept: 2000 x 1000 times 0.512 gives
    // 1024 x 512.
    EXPECT_EQ(QImage(prepared).size(), QSize(1024, 512));
    EXPECT_TRUE(prepared.endsWith(".jpg"));
    // A source that cannot be read is reported by an empty path.
    EXPECT_TRUE(AccountSettingsPageModel::preparedAvatarFile(files.filePath("missing.png"), files.path()).isEmpty());

    AccountSettingsPageModel page(env.context.get());
    ASSERT_TRUE(spinUntil([&] { return page.state() == "ready"; }));
    EXPECT_TRUE(finish(page, [&] { page.uploadAvatar(prepared); }));
    ASSERT_TRUE(spinUntil([&] { return !page.avatarUrl().isEmpty(); }));
    const QString first = page.avatarUrl();
    EXPECT_EQ(httpStatus(first), 200);

    // A second upload while one runs is ignored.
    QSignalSpy done(&page, &AccountSettingsPageModel::operationFinished);
    page.uploadAvatar(prepared);
    page.uploadAvatar(prepared);
    ASSERT_TRUE(spinUntil([&] { return done.count() == 1; }, 15000));
    // The wait above ends at the first signal, so events are processed a little longer to let a
    // wrongly started second upload show itself.
    test::spin(300);
    EXPECT_EQ(done.count(), 1);
    ASSERT_TRUE(spinUntil([&] { return page.avatarUrl() != first && !page.avatarUrl().isEmpty(); }));
    EXPECT_EQ(httpStatus(page.avatarUrl()), 200);
    // Any 4xx status counts as gone, since 400 / 100 and 404 / 100 both give 4. It is polled
    // because the old object may disappear later than the new address appears.
    ASSERT_TRUE(spinUntil([&] { return httpStatus(first) / 100 == 4; }, 10000));
    // Three uploads were requested and one ignored, so two toasts are due.
    EXPECT_EQ(toasts.count("头像已更新"), 2);
}

TEST_F(AccountSettingsPageTest, DeletingTheAccountSignsOutForGood) {
    // Copied now because the session, and the address with it, is gone after the deletion.
    const QString email = client->currentSession()->user.email;
    AccountSettingsPageModel page(env.context.get());
    ASSERT_TRUE(spinUntil([&] { return page.state() == "ready"; }));
    EXPECT_TRUE(finish(page, [&] { page.deleteAccount(); }));
    EXPECT_FALSE(client->currentSession().has_value());
    // A separate client tries the sign-in, so its failure does not depend on what the first client
    // still remembers.
    BackendClient again(config, QString());
    EXPECT_ANY_THROW(runTask(again.signInWithPassword(email, QStringLiteral("pw-models-123"))));
}
#endif

}  // namespace

}  // namespace TL_UNITY_ID
