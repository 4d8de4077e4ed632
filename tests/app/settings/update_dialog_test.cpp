// The update dialog's slot and phases with a scripted service, and a whole install against a
// loopback update feed: a corrupted package ends in the error phase with a retry, a good one
// starts the installer and quits.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sodium.h>

#include <qcoro/qcorotimer.h>

#include "app/settings/about_pages.h"
#include "app/settings/settings_context.h"
#include "app/settings/update_dialog.h"
#include "app/toast.h"
#include "app/state/app_update_notice.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/peer_required.h"
#include "support/qt_gtest_printers.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

/// An install that reports what the test tells it to and waits for the test to end it.
struct ScriptedInstall : AppUpdateService {
    // Both callbacks come from the latest install() call. They are kept so that a test can fire
    // them by hand; progress being set also tells a test that install() has been reached.
    std::function<void()> installing;
    std::function<void(double)> progress;
    // Setting this text ends the running install with an exception. It is tested before the
    // success return in outcome(), so it wins if finished is set too.
    std::optional<std::string> failWith;
    bool finished = false;
    int installs = 0;
    QStringList ignored;
    std::optional<AppUpdateInfo> latest;  // what a check finds
    QCoro::Task<std::optional<AppUpdateInfo>> checkForUpdate() override { co_return std::as_const(latest); }  // a copy: co_return of a member moves it out
    QCoro::Task<std::optional<AppUpdateInfo>> checkOnStartup() override { co_return std::nullopt; }
    QCoro::Task<std::optional<AppUpdateInfo>> pendingRetry() override { co_return std::nullopt; }
    // The body runs as a plain function: the callbacks are stored and the count is raised before
    // outcome() makes the task that the dialog waits on.
    QCoro::Task<AppUpdateInstallOutcome> install(AppUpdateInfo, std::function<void()> onInstalling,
                                                 std::function<void(double)> onProgress) override {
        ++installs;
        installing = std::move(onInstalling);
        progress = std::move(onProgress);
        // Clears what ended the previous attempt before outcome() looks at it; a retry after
        // failWith = "x" would otherwise fail at once. For the same reason a test has to set
        // either flag after this call, not before it.
        finished = false;
        failWith.reset();
        return outcome();
    }
    // Stays pending until a flag is set, looking every 5 ms. The sleep gives control back to the
    // event loop, so a flag has no effect until the test spins that loop.
    QCoro::Task<AppUpdateInstallOutcome> outcome() {
        while (!finished && !failWith) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        // Thrown inside the coroutine, so the exception reaches whoever awaits the task and not
        // the caller of install().
        if (failWith) throw AppUpdateFormatError(*failWith);
        co_return AppUpdateInstallOutcome::quitting;
    }
    void ignoreVersion(const QString &version) override { ignored << version; }
};

// GoogleTest builds a new fixture for each test, so quits and updating start at zero and empty.
// The callbacks set up here capture this fixture, which has to outlive whatever runs them.
struct DialogFixture : ::testing::Test {
    AppUpdateDialog dialog{nullptr};
    std::shared_ptr<ScriptedInstall> service = std::make_shared<ScriptedInstall>();
    QList<bool> updating;
    int quits = 0;
    // The scripted install ignores the info it is given, so the address, hash and size here are
    // never used to download anything.
    const AppUpdateInfo release{QStringLiteral("2.0.0"), QStringLiteral("http://127.0.0.1:9/p.tar.gz"), QStringLiteral("ab"), 10};

    void SetUp() override {
        // Replaces the quit with a counter, so a finished install can be observed without ending
        // the test process.
        dialog.quitApp = [this]() -> QCoro::Task<void> {
            ++quits;
            co_return;
        };
    }
    // A test that stops at a failed assertion may leave the dialog open. later() cannot close it
    // while an install runs, so the scripted install is made to fail first and the running phases
    // are waited out. In the idle or error phase that wait ends at once.
    void TearDown() override {
        if (dialog.isOpen()) {
            service->failWith = "end";
            spinUntil([&] { return dialog.phase() != "downloading" && dialog.phase() != "installing"; });
            dialog.later();
        }
    }
    // Each attempt adds its running flag to updating, so one complete attempt leaves true, false.
    // ignoredCalls may be null, in which case the callback counts nothing; otherwise it must stay
    // valid as long as the dialog can call back.
    AppUpdateDialogOptions options(bool allowIgnore, bool autoStart, int *ignoredCalls = nullptr) {
        AppUpdateDialogOptions o;
        o.allowIgnore = allowIgnore;
        o.autoStart = autoStart;
        o.onUpdating = [this](bool running) { updating << running; };
        o.onIgnored = [ignoredCalls] {
            if (ignoredCalls) ++*ignoredCalls;
        };
        return o;
    }
};

TEST_F(DialogFixture, OneDialogAtATimeAndLaterKeepsTheOffer) {
    int firstDone = 0, secondDone = 0;
    auto first = [&]() -> QCoro::Task<void> {
        co_await dialog.show(release, service, options(true, false));
        ++firstDone;
    };
    auto second = [&]() -> QCoro::Task<void> {
        // Differs from the first offer in both version and allowIgnore, so a takeover by the
        // second call would show in the version line and in allowIgnore().
        co_await dialog.show(AppUpdateInfo{QStringLiteral("3.0.0"), {}, {}, 0}, service, options(false, false));
        ++secondDone;
    };
    // QCoro tasks start running when called, so the first show() has the dialog before second() is
    // entered.
    auto a = first();
    auto b = second();
    EXPECT_TRUE(dialog.isOpen());
    EXPECT_EQ(dialog.title(), "发现新版本");
    EXPECT_EQ(dialog.versionLine(), "当前 1.1.1024 → 最新 2.0.0");  // the second call changed nothing
    EXPECT_TRUE(dialog.allowIgnore());
    dialog.later();
    // One later() has to release both callers: the second show() waits too and must not be left
    // hanging.
    EXPECT_TRUE(spinUntil([&] { return firstDone == 1 && secondDone == 1; }));
    EXPECT_FALSE(dialog.isOpen());
    // Closing an offer that was never started reports neither the start nor the end of an update.
    EXPECT_TRUE(updating.isEmpty());
    EXPECT_TRUE(service->ignored.isEmpty());
}

TEST_F(DialogFixture, AutoStartDownloadsAtOnceAndAFailureOffersRetryOnly) {
    auto shown = dialog.show(release, service, options(true, true));
    EXPECT_EQ(dialog.title(), "继续上次未完成的更新");
    // autoStart does not begin the download inside show(); the phase stays idle until shown() is
    // called.
    EXPECT_EQ(dialog.phase(), "idle");
    dialog.shown();  // the first frame
    ASSERT_EQ(dialog.phase(), "downloading");
    EXPECT_FALSE(dialog.allowIgnore());
    EXPECT_EQ(dialog.progressText(), "下载中 0%");
    // Calling an empty std::function throws, so the test waits until install() has stored the
    // callback.
    ASSERT_TRUE(spinUntil([&] { return service->progress != nullptr; }));
    // 0.456 is 45.6 percent and is shown as 46: the text rounds, where cutting off the decimals
    // would give 45.
    service->progress(0.456);
    EXPECT_EQ(dialog.progressText(), "下载中 46%");
    // A second start while one runs does nothing, and "稍后" cannot close it.
    dialog.start();
    dialog.later();
    EXPECT_TRUE(dialog.isOpen());
    EXPECT_EQ(service->installs, 1);
    service->installing();
    EXPECT_EQ(dialog.phase(), "installing");

    service->failWith = "安装包校验失败（sha256 不匹配），请重试。";
    ASSERT_TRUE(spinUntil([&] { return dialog.phase() == "error"; }));
    EXPECT_EQ(dialog.errorText(), "安装包校验失败（sha256 不匹配），请重试。");
    EXPECT_FALSE(dialog.allowIgnore());  // offered with it, but not after a failure
    // One pair only: the second start() during the running install added no further true.
    EXPECT_EQ(updating, (QList<bool>{true, false}));

    dialog.start();  // "重试"
    ASSERT_EQ(dialog.phase(), "downloading");
    // progress is still set from the first attempt, so the count of 2 is what shows that the retry
    // has reached install(). finished may be set only after that, because install() clears it.
    ASSERT_TRUE(spinUntil([&] { return service->installs == 2 && service->progress != nullptr; }));
    service->finished = true;
    ASSERT_TRUE(spinUntil([&] { return quits == 1; }));
    EXPECT_EQ(updating, (QList<bool>{true, false, true, false}));
    EXPECT_TRUE(spinUntil([&] { return shown.isReady(); }));  // closed once the quit was asked for
}

TEST_F(DialogFixture, IgnoreStoresTheVersionAndClearsTheNotice) {
    AppUpdateCoordinator updates(service);
    // showAppUpdateDialog gets only the coordinator, so this is how it finds the fixture's dialog.
    updates.setDialog(&dialog);
    updates.setNotice(release);
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
        co_await showAppUpdateDialog(release, &updates, true, false);
        done = true;
    };
    auto task = run();
    ASSERT_TRUE(dialog.allowIgnore());
    dialog.ignore();
    // done is set after the awaited call returns, so the stored version and the cleared notice are
    // checked once the dialog has finished with them.
    EXPECT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(service->ignored, QStringList{"2.0.0"});
    EXPECT_EQ(updates.noticeVersion(), QString());

    // "稍后" leaves the notice; an install marks the coordinator updating while it runs.
    updates.setNotice(release);
    done = false;
    auto again = run();
    dialog.start();
    // No spinning is needed in between: start() marks the coordinator busy before it returns.
    EXPECT_TRUE(updates.isBusy());
    service->failWith = "x";
    ASSERT_TRUE(spinUntil([&] { return dialog.phase() == "error"; }));
    // A failed install must also end the busy state, or the coordinator would go on refusing
    // checks.
    EXPECT_FALSE(updates.isBusy());
    dialog.later();
    EXPECT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(updates.noticeVersion(), "2.0.0");
}

TEST_F(DialogFixture, AboutCheckSaysUpToDateOrOffersTheRelease) {
    SettingsContext context(nullptr);
    AppUpdateCoordinator updates(service);
    updates.setDialog(&dialog);
    context.updates = &updates;
    ToastOverlay overlay;
    QStringList toasts;
    AppToast::setRootOverlay(&overlay);
    QObject::connect(&overlay, &ToastOverlay::toastShown, [&](int, const QString &message, const QString &) { toasts << message; });
    AboutPagesModel about(&context);
    QSignalSpy finished(&about, &AboutPagesModel::checkFinished);
    EXPECT_EQ(about.checkLabel(), "检查更新");
    about.checkForUpdate();
    // latest is still empty, so this check ends with a toast and opens no dialog.
    ASSERT_TRUE(spinUntil([&] { return finished.count() == 1; }));
    EXPECT_EQ(toasts, QStringList{"已是最新版本"});

    service->latest = release;
    about.checkForUpdate();
    ASSERT_TRUE(spinUntil([&] { return dialog.isOpen(); }));
    EXPECT_FALSE(about.canCheck());  // not while the dialog shows
    EXPECT_FALSE(dialog.allowIgnore());
    dialog.start();
    EXPECT_EQ(about.checkLabel(), "更新中…");
    service->failWith = "x";
    ASSERT_TRUE(spinUntil([&] { return dialog.phase() == "error"; }));
    dialog.later();
    ASSERT_TRUE(spinUntil([&] { return finished.count() == 2; }));
    EXPECT_TRUE(about.canCheck());
    EXPECT_EQ(about.checkLabel(), "检查更新");
    // The root overlay is set for the whole process while overlay is local to this test, so it is
    // cleared before overlay goes out of scope.
    AppToast::setRootOverlay(nullptr);
}

/// The real update service against a loopback feed.
struct LoopbackFeed : DialogFixture {
    QTemporaryDir dir;
    // Built from dir's path, so dir has to be declared before it; members are initialised in the
    // order of declaration.
    QString served = dir.filePath("served");
    std::unique_ptr<Preferences> prefs;
    LoopbackServerProcess server;
    quint16 port = 0;
    QByteArray publicKey, secretKey;

    void SetUp() override {
        DialogFixture::SetUp();
        if (QStandardPaths::findExecutable("python3").isEmpty()) TL_PEER_MISSING() << "python3 serves the feed";
        // sodium_init returns 0 the first time, 1 when the library is already initialised and -1
        // on failure, so a second test in the same process passes too.
        ASSERT_GE(sodium_init(), 0);
        // libsodium writes a fixed number of bytes through the raw pointers and knows nothing of
        // the array's size, so both buffers get their full length first. The pair is new for each
        // test.
        publicKey.resize(crypto_sign_PUBLICKEYBYTES);
        secretKey.resize(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(reinterpret_cast<unsigned char *>(publicKey.data()), reinterpret_cast<unsigned char *>(secretKey.data()));
        QDir().mkpath(served);
        prefs = std::make_unique<Preferences>(dir.filePath("preferences.json"));
        port = serveFolderOverHttp(server, served);
        ASSERT_NE(port, 0) << "python3's http.server did not serve the feed";
    }
    // The service gets a plain pointer to prefs, so it must not be used after the fixture is gone.
    // Its public key belongs to the secret key that signature() uses.
    std::shared_ptr<FeedAppUpdateService> feedService() {
        FeedAppUpdateConfig c;
        c.preferences = prefs.get();
        c.workFolder = dir.filePath("work");
        c.version = "1.1.1024";
        c.publicKey = publicKey;
        c.platform = "linux";
        return std::make_shared<FeedAppUpdateService>(c);
    }
    // WriteOnly truncates an existing file, so replacing a package leaves no old bytes behind. The
    // assertion returns from this helper only; the calling test goes on after a failure.
    void write(const QString &path, const QByteArray &bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray package() {
        const QString src = dir.filePath("pkg");
        QDir().mkpath(src);
        // The script leaves its trace two folders above its own. Unpacked into a folder directly
        // inside work, that is the top of dir, where the test looks for installer-ran.txt.
        write(src + "/setup.sh", "#!/bin/sh\necho ran > \"$(dirname \"$0\")/../../installer-ran.txt\"\n");
        // tar records the file mode, so the execute permission has to be set before packing.
        QFile::setPermissions(src + "/setup.sh", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcess tar;
        tar.start("tar", {"-czf", dir.filePath("p.tar.gz"), "-C", src, "setup.sh"});
        EXPECT_TRUE(tar.waitForFinished());
        QFile f(dir.filePath("p.tar.gz"));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
    // A detached signature has a fixed length, so the length output is passed as null. The result
    // is base64 text, the form in which the .sig file is served.
    QByteArray signature(const QByteArray &bytes) {
        QByteArray sig(crypto_sign_BYTES, 0);
        crypto_sign_detached(reinterpret_cast<unsigned char *>(sig.data()), nullptr, reinterpret_cast<const unsigned char *>(bytes.constData()),
                             bytes.size(), reinterpret_cast<const unsigned char *>(secretKey.constData()));
        return sig.toBase64();
    }
};

TEST_F(LoopbackFeed, CorruptedPackageEndsInErrorAndTheRetryInstalls) {
    const QByteArray good = package();
    const AppUpdateInfo info{QStringLiteral("2.0.0"), QStringLiteral("http://127.0.0.1:%1/p.tar.gz").arg(port),
                             QString::fromLatin1(QCryptographicHash::hash(good, QCryptographicHash::Sha256).toHex()), good.size()};
    QByteArray corrupted = good;
    // Flips bits of one byte in the middle and keeps the length, so the size still matches the
    // release info and the hash is what differs.
    corrupted[corrupted.size() / 2] = char(corrupted[corrupted.size() / 2] ^ 0x5A);
    write(served + "/p.tar.gz", corrupted);
    // The signature covers the manifest made from info, which holds the good package's hash, and
    // not the served bytes. It therefore fits both attempts and is written once.
    write(served + "/p.tar.gz.sig", signature(info.signedManifest()));

    auto shown = dialog.show(info, feedService(), options(false, false));
    dialog.start();
    ASSERT_TRUE(spinUntil([&] { return dialog.phase() == "error"; }, 15000));
    EXPECT_EQ(dialog.errorText(), "安装包校验失败（sha256 不匹配），请重试。");
    // The corrupted package has to be rejected before the installer starts: no quit and no trace
    // of the script.
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(QFile::exists(dir.filePath("installer-ran.txt")));

    // The retry asks for the same address, so changing the file behind it is enough.
    write(served + "/p.tar.gz", good);
    dialog.start();
    ASSERT_TRUE(spinUntil([&] { return quits == 1; }, 15000));
    // The trace is waited for separately from the quit, since the script may write it a little
    // later.
    EXPECT_TRUE(spinUntil([&] { return QFile::exists(dir.filePath("installer-ran.txt")); }, 10000));
    EXPECT_EQ(updating, (QList<bool>{true, false, true, false}));
    EXPECT_TRUE(spinUntil([&] { return shown.isReady(); }));
}

}  // namespace

}  // namespace TL_UNITY_ID
