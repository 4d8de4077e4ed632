// Application updates against a real HTTP server on loopback serving the feed, the packages and
// their signatures: the start-up spacing, the skipped version, pending attempts, reuse of a
// verified package, the digest and signature checks, unsafe archives, and the detached
// installer. Also the version order and the release notes.
#include <gtest/gtest.h>

#include <algorithm>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <sodium.h>

#include "services/app_update/app_update_service.h"
#include "support/archive_writer.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/peer_required.h"
#include "support/qt_gtest_printers.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// A file that cannot be opened reads as empty, so callers that poll for content need no separate
// check that it exists.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates missing parent folders and replaces an existing file. The ASSERT leaves only this
// helper: the failure is recorded, but the calling test goes on.
void writeAll(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

/// Runs python3 with a script and arguments (building archives with names tar and zip refuse).
void python(const QString &script, const QStringList &args) {
    QProcess p;
    p.start(QStringLiteral("python3"), QStringList{"-c", script} + args);
    // ASSERT macros return without a value, which is why this helper is void.
    ASSERT_TRUE(p.waitForFinished(20000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

/// The message of the AppUpdateFormatError that `call` throws, or "<nothing thrown>".
template <typename F>
QString thrownBy(F call) {
    // An exception of another type passes through, so a matching text also proves the type.
    try {
        call();
    } catch (const AppUpdateFormatError &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<nothing thrown>");
}

// Gives each test its own temporary folder, with "served" behind the HTTP server and "work" for
// the service, a fresh key pair and its own preferences. Members are destroyed in reverse order,
// so the server and the preferences go before the folder they use.
class AppUpdateTest : public ::testing::Test {
protected:
    // Must stay the first member, since the initialisers of served and work call it.
    QTemporaryDir dir;
    QString served = dir.filePath("served");
    QString work = dir.filePath("work");
    std::unique_ptr<Preferences> prefs;
    test::LoopbackServerProcess server;
    quint16 port = 0;
    QByteArray publicKey, secretKey;

    void SetUp() override {
        if (QStandardPaths::findExecutable("python3").isEmpty()) TL_PEER_MISSING() << "python3 serves the feed";
        // sodium_init returns 0 the first time and 1 when the library is already initialised, as
        // in the second test of one process. Only a negative result is a failure.
        ASSERT_GE(sodium_init(), 0);
        // libsodium writes through the raw pointers without knowing the buffer sizes, so both
        // arrays need their full length before the call.
        publicKey.resize(crypto_sign_PUBLICKEYBYTES);
        secretKey.resize(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(reinterpret_cast<unsigned char *>(publicKey.data()), reinterpret_cast<unsigned char *>(secretKey.data()));
        QDir().mkpath(served);
        prefs = std::make_unique<Preferences>(dir.filePath("preferences.json"));
        port = test::serveFolderOverHttp(server, served);
        ASSERT_NE(port, 0) << "python3's http.server did not serve the feed";
        // Has to follow the start of the server, because base() contains the port.
        prefs->setString("app_update_feed_base", base());
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    // Each service borrows the same preferences and work folder. A second one made with another
    // version therefore acts like a later start of the application after an update. The default
    // equals appVersion(), and 0 bytes stands for the service's own package limit.
    FeedAppUpdateService service(const QString &version = "1.1.1024", qint64 maxPackageBytes = 0) {
        FeedAppUpdateConfig c;
        c.maxPackageBytes = maxPackageBytes;
        c.preferences = prefs.get();
        c.workFolder = work;
        c.version = version;
        c.publicKey = publicKey;
        // Has to match latest-linux.json, the feed name that writeFeed uses.
        c.platform = "linux";
        return FeedAppUpdateService(c);
    }
    // The key is a parameter so that a case can sign with one the service does not accept. The
    // length pointer may be null because a detached signature has the fixed size
    // crypto_sign_BYTES.
    QByteArray sign(const QByteArray &bytes, const QByteArray &key) const {
        QByteArray sig(crypto_sign_BYTES, 0);
        crypto_sign_detached(reinterpret_cast<unsigned char *>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size(),
                             reinterpret_cast<const unsigned char *>(key.constData()));
        return sig;
    }
    /// Signs the release's manifest with `key` (the trusted one by default) next to its package.
    void signRelease(const AppUpdateInfo &info, std::optional<QByteArray> key = std::nullopt) {
        // The signature file is named after the package, for example tolvane-2.0.0.tar.gz.sig, and
        // holds Base64 text. It covers the manifest of info and not the package bytes, so info
        // must have its final values before this call.
        writeAll(served + "/" + QUrl(info.url).fileName() + ".sig", sign(info.signedManifest(), key.value_or(secretKey)).toBase64());
    }
    // Takes digest and size from the real bytes and copies the package into the served folder
    // unless it is already there. It neither signs nor writes the feed, which lets a case change
    // the result first.
    AppUpdateInfo releaseOf(const QString &version, const QString &packagePath) {
        const QByteArray bytes = readAll(packagePath);
        const QString name = QFileInfo(packagePath).fileName();
        if (QFileInfo(packagePath).absolutePath() != QDir(served).absolutePath()) writeAll(served + "/" + name, bytes);
        return {version, base() + "/" + name, QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()),
                bytes.size()};
    }
    /// Publishes a package, its signed manifest and the feed naming it.
    AppUpdateInfo publish(const QString &version, const QString &packagePath, std::optional<QByteArray> key = std::nullopt) {
        const AppUpdateInfo info = releaseOf(version, packagePath);
        signRelease(info, key);
        writeFeed(info);
        return info;
    }
    // The digest is written in upper case on purpose: a release found through the feed matches
    // only if reading it turns the digest into lower case.
    void writeFeed(const AppUpdateInfo &info) {
        writeAll(served + "/latest-linux.json",
                 QByteArray::fromStdString(Json{{"version", info.version}, {"url", info.url}, {"sha256", info.sha256.toUpper()},
                                                {"size", info.size}}.dump()));
    }
    /// A tar.gz holding an installer that records its arguments next to the work folder.
    QString goodPackage() {
        const QString src = dir.filePath("pkg");
        // The script finds the marker from its own place: unpacked to work/unpacked/setup.sh, it
        // goes up two folders and writes installer-ran.txt into the fixture's folder. If the
        // unpack folder moves, this path and ranMarker() must change with it.
        writeAll(src + "/setup.sh", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/../../installer-ran.txt\"\n");
        // tar stores the execute bit, so it has to be set before packing.
        QFile::setPermissions(src + "/setup.sh", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        writeAll(src + "/readme.txt", "notes");
        // The file name stays at 2.0.0 whatever version a test later claims for the package.
        const QString out = dir.filePath("tolvane-2.0.0.tar.gz");
        QProcess tar;
        tar.start("tar", {"-czf", out, "-C", src, "setup.sh", "readme.txt"});
        EXPECT_TRUE(tar.waitForFinished());
        return out;
    }
    // Exists only after the installer script has run, so its absence shows that nothing was
    // started.
    QString ranMarker() const { return dir.filePath("installer-ran.txt"); }
};

}  // namespace

TEST(AppVersions, OrderOfTheFirstThreeNumbers) {
    EXPECT_EQ(appVersion(), QString("1.1.1024"));
    const struct {
        const char *a, *b;
        int order;
    } cases[] = {{"1.1.1024", "1.1.1024", 0}, {"1.2", "1.1.99", 1}, {"1.1", "1.1.0", 0},
                 {"1.2.3.9", "1.2.3", 0}, {"0.9.9", "1.0", -1}, {"1.10.0", "1.9.0", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compareAppVersions(c.a, c.b), c.order);
    }
    EXPECT_THROW(compareAppVersions("1.x", "1.0"), AppUpdateFormatError);

    // Reading the feed normalises it: the digest becomes lower case and a fractional size is cut,
    // 12.7 to 12. A missing size or a version that is a number is refused.
    const AppUpdateInfo info = AppUpdateInfo::fromJson({{"version", "2.0.0"}, {"url", "u"}, {"sha256", "ABC"}, {"size", 12.7}});
    EXPECT_EQ(info.sha256, QString("abc"));
    EXPECT_EQ(info.size, 12);
    EXPECT_THROW(AppUpdateInfo::fromJson({{"version", "2.0.0"}, {"url", "u"}, {"sha256", "abc"}}), AppUpdateFormatError);
    EXPECT_THROW(AppUpdateInfo::fromJson({{"version", 2}, {"url", "u"}, {"sha256", "abc"}, {"size", 1}}), AppUpdateFormatError);
    EXPECT_EQ(toString(AppUpdateInstallOutcome::quitting), QString("AppUpdateInstallOutcome.quitting"));
}

TEST_F(AppUpdateTest, StartupChecksAreSixHoursApartAndSkipTheIgnoredVersionOnly) {
    // A check needs the feed and the signature but not the package, so x.tar.gz is never created.
    signRelease({"2.0.0", base() + "/x.tar.gz", "abc", 1});
    writeFeed({"2.0.0", base() + "/x.tar.gz", "abc", 1});
    FeedAppUpdateService s = service();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // 6 * 3600 - 60 is 21540 seconds, one minute short of six hours. The second time set below
    // lies one second beyond them.
    const qint64 early = now - (6 * 3600 - 60) * 1000;
    prefs->setValue("app_update_last_check_ms", Json(early));
    EXPECT_FALSE(runTask(s.checkOnStartup())) << "5 h 59 min after the last check the feed is not read";
    // A check that was not due must leave the time alone. If it were renewed, an application
    // started often would never reach the six hours.
    EXPECT_EQ(prefs->value("app_update_last_check_ms").value_or(Json()), Json(early));

    prefs->setValue("app_update_last_check_ms", Json(now - 6 * 3600 * 1000 - 1000));
    const auto found = runTask(s.checkOnStartup());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, QString("2.0.0"));
    EXPECT_EQ(found->sha256, QString("abc"));
    // The time is recorded during the check, after now was taken, so it can only be equal or
    // later.
    EXPECT_GE(prefs->value("app_update_last_check_ms")->get<qint64>(), now);

    s.ignoreVersion("2.0.0");
    // Without this the spacing alone would give an empty result, and the skipped version would not
    // be tested.
    prefs->remove("app_update_last_check_ms");
    EXPECT_FALSE(runTask(s.checkOnStartup())) << "the skipped version is not offered at start-up";
    EXPECT_TRUE(runTask(s.checkForUpdate())) << "a manual check still finds it";
    EXPECT_FALSE(runTask(service("2.0.0").checkForUpdate())) << "not newer than the running version";

    // A failing feed still records the check.
    prefs->setString("app_update_feed_base", "http://127.0.0.1:" + QString::number(test::refusedLoopbackPort()));
    prefs->remove("app_update_last_check_ms");
    // At start-up a failing feed is not reported to the caller. The time is recorded all the same,
    // so the next start does not try again at once.
    EXPECT_FALSE(runTask(s.checkOnStartup()));
    EXPECT_TRUE(prefs->value("app_update_last_check_ms").has_value());
    // 2.0.0 is still ignored, so the empty result above would also come from a working feed. This
    // call shows that the feed really fails, and that an existing service takes a changed feed
    // base from the preferences.
    EXPECT_THROW(runTask(s.fetchLatest()), std::exception);
}

TEST_F(AppUpdateTest, AttemptsCountOneToThreeThenTheRetryClearsThePendingMark) {
    // The package is missing on the server: each install fails after marking the attempt.
    const AppUpdateInfo info{"2.0.0", base() + "/missing.tar.gz", "abc", 1};
    // With a valid signature in place, install gets as far as asking for the package.
    signRelease(info);
    writeFeed(info);
    FeedAppUpdateService s = service();
    // The mark is written before the download, so a failed attempt still counts: the stored number
    // goes 1, 2, 3.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_THROW(runTask(s.install(info, {}, {})), AppUpdateHttpError);
        EXPECT_EQ(prefs->getString("app_update_pending_version"), QString("2.0.0"));
        EXPECT_EQ(prefs->value("app_update_pending_attempts").value_or(Json()), Json(attempt));
    }
    EXPECT_FALSE(QFile::exists(work + "/missing.tar.gz")) << "no partial file";
    // At three attempts the retry is given up and both preferences are removed.
    EXPECT_FALSE(runTask(s.pendingRetry()));
    EXPECT_FALSE(prefs->value("app_update_pending_version").has_value());
    EXPECT_FALSE(prefs->value("app_update_pending_attempts").has_value());

    // Two attempts: retried; a running version at the pending one: cleared.
    prefs->setString("app_update_pending_version", "2.0.0");
    prefs->setValue("app_update_pending_attempts", Json(2));
    // Two attempts are below the limit, and the feed written above still names 2.0.0.
    EXPECT_TRUE(runTask(s.pendingRetry()));
    // Same preferences, but now the running version is the pending one: the update has arrived and
    // the mark has no further use.
    EXPECT_FALSE(runTask(service("2.0.0").pendingRetry()));
    EXPECT_FALSE(prefs->value("app_update_pending_version").has_value());
}

TEST_F(AppUpdateTest, AVerifiedPackageIsReusedAndAGoodOneStartsTheInstallerWithTheSilentSwitches) {
    const AppUpdateInfo info = publish("2.0.0", goodPackage());
    FeedAppUpdateService s = service();
    std::vector<double> progress;
    const QString file = runTask(s.download(info, [&](double p) { progress.push_back(p); }));
    EXPECT_EQ(file, work + "/tolvane-2.0.0.tar.gz");
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);

    // Gone from the server: the package in the work folder is used again.
    QFile::remove(served + "/tolvane-2.0.0.tar.gz");
    progress.clear();
    EXPECT_EQ(runTask(s.download(info, [&](double p) { progress.push_back(p); })), file);
    // Nothing is transferred, so the single report is the final 1.0.
    EXPECT_EQ(progress, std::vector<double>{1.0});

    bool installing = false;
    // The package is still missing on the server, so install also works from the copy in the work
    // folder.
    EXPECT_EQ(runTask(s.install(info, [&] { installing = true; }, {})), AppUpdateInstallOutcome::quitting);
    EXPECT_TRUE(installing);
    // The installer runs detached and may finish after install has returned, hence the polling. It
    // waits for content and not just for the file, because the shell creates the file before echo
    // writes to it.
    ASSERT_TRUE(test::spinUntil([&] { return !readAll(ranMarker()).isEmpty(); }, 10000));
    EXPECT_EQ(readAll(ranMarker()).trimmed(), QByteArray("/SILENT /SUPPRESSMSGBOXES /CLOSEAPPLICATIONS"));
    EXPECT_TRUE(QFile::exists(work + "/unpacked/readme.txt"));

    // The second argument selects the Windows form. The function is static and only builds the
    // command, so that form can be checked here without starting anything.
    const auto [program, args] = FeedAppUpdateService::installerCommand("C:\\t\\setup.exe", true);
    EXPECT_EQ(program, QString("cmd"));
    EXPECT_EQ(args, QStringList({"/c", "start", "", "C:\\t\\setup.exe", "/SILENT", "/SUPPRESSMSGBOXES", "/CLOSEAPPLICATIONS"}));
}

TEST_F(AppUpdateTest, BadDigestsSignaturesAndUnsafeArchivesUnpackAndStartNothing) {
    FeedAppUpdateService s = service();
    const QString good = goodPackage();
    // make runs inside the loop, so each case publishes over the previous one just before its
    // install. An empty message means that the install must fail, whatever the text.
    const struct {
        const char *what;
        std::function<AppUpdateInfo()> make;
        QString message;
    } cases[] = {
        {"signed by another key",
         [&] {
             // A valid pair of its own, but the service was given publicKey, so a signature made
             // with otherSecret cannot match.
             QByteArray otherPublic(crypto_sign_PUBLICKEYBYTES, 0), otherSecret(crypto_sign_SECRETKEYBYTES, 0);
             crypto_sign_keypair(reinterpret_cast<unsigned char *>(otherPublic.data()),
                                 reinterpret_cast<unsigned char *>(otherSecret.data()));
             return publish("2.0.0", good, otherSecret);
         },
         "安装包签名校验失败，请重试。"},
        {"digest of another file, signed",
         [&] {
             AppUpdateInfo info = releaseOf("2.0.0", good);
             // Changed before signing, so the signature is valid and only the comparison with the
             // downloaded bytes can fail.
             info.sha256 = QString(64, u'0');
             signRelease(info);
             writeFeed(info);
             return info;
         },
         "安装包校验失败（sha256 不匹配），请重试。"},
        {"a zip entry with \"..\"",
         [&] {
             // Unpacked below work/unpacked, "../x" would land at work/x, which the loop checks
             // for.
             const QString zip = dir.filePath("dotdot.zip");
             python("import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr('setup.sh','#!/bin/sh\\n')\n"
                    "z.writestr('../x','escaped')\nz.close()",
                    {zip});
             return publish("2.0.0", zip);
         },
         ""},
        {"an absolute tar entry",
         [&] {
             // The absolute path lies inside the test's temporary folder, so an escape would be
             // seen there and removed with it.
             const QString tarPath = dir.filePath("absolute.tar");
             test::writeTarArchive(tarPath, QStringLiteral(R"([{"name": "%1", "type": "file", "text": "abc"}])")
                                                .arg(dir.filePath("absolute-escape")).toUtf8());
             return publish("2.0.0", tarPath);
         },
         "更新包含有不安全的条目：" + dir.filePath("absolute-escape") + "（不在目录之内）"},
        {"a link pointing outside",
         [&] {
             // The link has the installer's name. If it were accepted, starting the installer
             // would run /bin/sh.
             const QString tarPath = dir.filePath("link.tar.gz");
             test::writeTarArchive(tarPath, R"([{"name": "setup.sh", "type": "symlink", "target": "/bin/sh"}])");
             return publish("2.0.0", tarPath);
         },
         "更新包含有不安全的条目：setup.sh（链接指向目录之外）"},
        {"chained links, the second written through the first",
         [&] {
             // Read by name alone, both links stay inside: the first leads from a/b/c/d up four
             // levels to c, and the second from a/b/c/d/s up three levels to a/b. Written through
             // the first link, however, the second really lies in c, where three levels up is
             // above the unpack folder. The path must therefore be refused for passing through a
             // link. Mode 493 is octal 0755, an executable file.
             const QString tarPath = dir.filePath("chained.tar.gz");
             test::writeTarArchive(tarPath, R"([{"name": "c", "type": "dir"},
                 {"name": "a/b/c/d/s", "type": "symlink", "target": "../../../../c"},
                 {"name": "a/b/c/d/s/t", "type": "symlink", "target": "../../.."},
                 {"name": "a/b/c/d/s/t/setup.sh", "type": "file", "text": "#!/bin/sh\n", "mode": 493}])");
             return publish("2.0.0", tarPath);
         },
         "更新包含有不安全的条目：a/b/c/d/s/t（路径经过链接）"},
        {"no installer at the top", [&] {
             // Signature and digest are right here, so the install gets as far as unpacking and
             // fails when it looks for the installer.
             const QString zip = dir.filePath("empty.zip");
             python("import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr('docs/readme.txt','x')\nz.close()", {zip});
             return publish("2.0.0", zip);
         },
         "更新包里没有找到安装程序。"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts without a work folder, so a package or unpacked files from the previous case can
        // be neither reused nor mistaken for this one's.
        QDir(work).removeRecursively();
        const AppUpdateInfo info = c.make();
        try {
            runTask(s.install(info, {}, {}));
            ADD_FAILURE() << "installed";
        } catch (const std::exception &e) {
            if (!c.message.isEmpty()) {
                EXPECT_EQ(QString::fromUtf8(e.what()), c.message);
            }
        }
        EXPECT_FALSE(QFile::exists(ranMarker()));
        EXPECT_FALSE(QFile::exists(work + "/x"));
        EXPECT_FALSE(QFile::exists(dir.filePath("absolute-escape")));
        EXPECT_FALSE(QFile::exists(work + "/setup.sh")) << "where the chained links lead";
        // Only the signature and digest refusals begin with this word. The archive cases fail
        // during or after unpacking and may leave an unpacked folder, so the two checks below do
        // not apply to them.
        if (!c.message.startsWith("安装包"))
            continue;
        EXPECT_FALSE(QFile::exists(work + "/unpacked")) << "nothing unpacked before both checks";
        EXPECT_FALSE(QFile::exists(work + "/" + QUrl(info.url).fileName())) << "the rejected package is deleted";
    }
    // One attempt for each of the seven cases, all for version 2.0.0 and with no pendingRetry in
    // between to clear the count.
    EXPECT_EQ(prefs->value("app_update_pending_attempts").value_or(Json()), Json(7)) << "the pending mark stays after failures";
}

TEST_F(AppUpdateTest, OnlyASignedNewerVersionIsOfferedAndInstalled) {
    FeedAppUpdateService s = service();
    const QString package = goodPackage();
    const QString signatureFailure = "安装包签名校验失败，请重试。";
    // In the first two cases the signature does not cover the offered version, so both the check
    // and the install throw. In the last two it is valid but the version is not newer: the check
    // finds nothing and the install refuses.
    const struct {
        const char *what;
        QString signedVersion;    // the version the manifest was signed with; empty: the package bytes
        QString offeredVersion;   // the version the feed names
        QString refusal;          // of the check and the install
        bool checkThrows;
    } cases[] = {
        {"an older signed package offered as newer", "1.0.0", "99.0.0", signatureFailure, true},
        {"an old release signed over the package alone", "", "99.0.0", signatureFailure, true},
        {"an older version, signed as such", "1.0.0", "1.0.0", "更新版本 1.0.0 不高于当前版本 1.1.1024，已拒绝安装。", false},
        {"the running version, signed", "1.1.1024", "1.1.1024", "更新版本 1.1.1024 不高于当前版本 1.1.1024，已拒绝安装。", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(work).removeRecursively();
        // Cleared for each case, so that the test at the end of the loop sees only what this
        // case's install wrote.
        prefs->remove("app_update_pending_version");
        // The same package serves every case; only the version claimed for it differs.
        AppUpdateInfo offered = releaseOf(c.offeredVersion, package);
        if (c.signedVersion.isEmpty()) {
            // A genuine signature by the right key, but over the package bytes instead of the
            // manifest. It says nothing about the version and must not be accepted.
            writeAll(served + "/" + QUrl(offered.url).fileName() + ".sig", sign(readAll(package), secretKey).toBase64());
        } else {
            AppUpdateInfo signedOne = offered;
            // Only the version differs, so for the first case the manifest is signed as 1.0.0
            // while the feed offers the same file as 99.0.0. The signature's file name comes from
            // the address and stays the same.
            signedOne.version = c.signedVersion;
            signRelease(signedOne);
        }
        writeFeed(offered);
        if (c.checkThrows) {
            EXPECT_EQ(thrownBy([&] { runTask(s.checkForUpdate()); }), c.refusal);
            // Lets the start-up check run at once instead of being skipped by the spacing. It
            // turns the failure that the manual check throws into an empty result.
            prefs->remove("app_update_last_check_ms");
            EXPECT_FALSE(runTask(s.checkOnStartup()));
        } else {
            EXPECT_FALSE(runTask(s.checkForUpdate())) << "not newer: nothing to offer";
        }
        // install is given the release directly, without a successful check before it, so it has
        // to refuse by itself.
        EXPECT_EQ(thrownBy([&] { runTask(s.install(offered, {}, {})); }), c.refusal);
        EXPECT_FALSE(QFile::exists(work + "/unpacked"));
        EXPECT_FALSE(QFile::exists(ranMarker()));
        // The version is compared before the attempt is marked and the signature after it, so only
        // these cases leave no pending mark.
        if (!c.checkThrows) {
            EXPECT_FALSE(prefs->value("app_update_pending_version").has_value()) << "refused before anything";
        }
    }

    // The same package signed as the newer version it is offered as is found and installed.
    const AppUpdateInfo newer = publish("2.0.0", package);
    const auto found = runTask(s.checkForUpdate());
    ASSERT_TRUE(found);
    // The feed carried the digest in upper case, so equality also depends on its being read back
    // in lower case.
    EXPECT_EQ(*found, newer);
    EXPECT_EQ(runTask(s.install(*found, {}, {})), AppUpdateInstallOutcome::quitting);
    EXPECT_TRUE(test::spinUntil([&] { return !readAll(ranMarker()).isEmpty(); }, 10000));
}

TEST_F(AppUpdateTest, AnswersAndPackagesPastTheirBoundsAreCutOff) {
    // Read whole, a feed or a signature that never ends would be held until the memory ran out,
    // and a package that never ends written until the disk was full.
    constexpr qint64 MiB = 1024 * 1024, endless = 256 * MiB;
    // The server may have sent bytes that the client has not read when it stops, so each limit on
    // bytesSent() below includes this allowance.
    const qint64 inFlight = test::CountingLoopbackServer::inFlightBytes();
    const QString answerRefusal = "更新信息过大：回复超过 1 MiB，已停止接收。";
    // Qt may ask again for an answer whose end came before it read it: what counts is what is asked for.
    const auto asked = [](const test::CountingLoopbackServer &host, const char *suffix) {
        // The suffix keeps the two requests apart: a path ending in .tar.gz.sig does not end in
        // .tar.gz.
        return std::count_if(host.paths().cbegin(), host.paths().cend(), [suffix](const QString &p) { return p.endsWith(suffix); });
    };
    for (const auto &c : test::CountingLoopbackServer::pastABound(endless)) {
        SCOPED_TRACE(c.what);
        test::CountingLoopbackServer feed(c.body);
        ASSERT_TRUE(feed.listening());
        prefs->setString("app_update_feed_base", feed.url(""));
        FeedAppUpdateService s = service();
        EXPECT_EQ(thrownBy([&] { runTask(s.checkForUpdate(), std::chrono::seconds(60)); }), answerRefusal);
        // Measured at the server, this shows that receiving stopped near the bound and that the
        // answer was not read whole and refused afterwards.
        EXPECT_LT(feed.bytesSent(), MiB + inFlight);

        // The signature is read first: the package is not asked for.
        test::CountingLoopbackServer::EndlessBody signature = c.body;
        signature.contentType = "text/plain";
        test::CountingLoopbackServer host(signature);
        ASSERT_TRUE(host.listening());
        // Digest and size are made up, because the download ends before either could matter.
        const AppUpdateInfo info{"2.0.0", host.url("/tolvane-2.0.0.tar.gz"), QString(64, u'a'), 1000};
        EXPECT_EQ(thrownBy([&] { runTask(s.download(info, {}), std::chrono::seconds(60)); }), answerRefusal);
        EXPECT_GE(asked(host, ".sig"), 1);
        EXPECT_EQ(asked(host, ".tar.gz"), 0) << host.paths().join(' ').toStdString();
        EXPECT_LT(host.bytesSent(), MiB + inFlight);
    }
    prefs->setString("app_update_feed_base", base());

    const struct {
        const char *what;
        // The small bound of 4 MiB keeps the first case short. The second uses the default, which
        // its message gives as 1024 MiB.
        qint64 bound;  // 0: the default
        qint64 sent;
        // The length announced to the client, independent of what is sent. The second case sends
        // 4096 bytes but announces 10 GiB, so only the announced length can cause the refusal. The
        // shift is done in qint64 because 10 << 30 does not fit a 32-bit int.
        std::optional<qint64> announced;
        QString refusal;
    } packages[] = {
        {"no length said", 4 * MiB, endless, std::nullopt, "安装包过大：超过 4 MiB，已停止下载。"},
        {"10 GB said", 0, 4096, qint64(10) << 30, "安装包过大：超过 1024 MiB，已停止下载。"},
    };
    for (const auto &c : packages) {
        SCOPED_TRACE(c.what);
        test::CountingLoopbackServer host(test::CountingLoopbackServer::EndlessBody{c.sent, c.announced, "application/octet-stream"});
        ASSERT_TRUE(host.listening());
        const AppUpdateInfo info{"2.0.0", host.url("/tolvane-2.0.0.tar.gz"), QString(64, u'a'), 1000};
        // This path gets a valid signature, so the download passes that check and goes on to ask
        // for the package.
        host.answer("/tolvane-2.0.0.tar.gz.sig", sign(info.signedManifest(), secretKey).toBase64());
        FeedAppUpdateService s = service("1.1.1024", c.bound);
        EXPECT_EQ(thrownBy([&] { runTask(s.download(info, {}), std::chrono::seconds(60)); }), c.refusal);
        EXPECT_EQ(asked(host, ".sig"), 1);
        EXPECT_GE(asked(host, ".tar.gz"), 1) << host.paths().join(' ').toStdString();
        // For the announced length c.bound is 0, so the in-flight allowance alone is the limit.
        EXPECT_LT(host.bytesSent(), c.bound + inFlight);
        EXPECT_FALSE(QFile::exists(work + "/tolvane-2.0.0.tar.gz")) << "what was written is removed";
    }
}

TEST(ReleaseNotes, NewerThanTheLastSeenVersionRecordedFirst) {
    QTemporaryDir dir;
    const QString asset = dir.filePath("release_notes.json");
    writeAll(asset, R"({"1.0.0": ["a"], "1.1.0": ["b1", "b2"], "1.2.0": ["c"]})");
    Preferences prefs(dir.filePath("p.json"));
    // No version has been recorded yet, so the notes of all versions are returned, oldest first.
    // The call also records 1.2.0, which is why the same call below returns nothing.
    EXPECT_EQ(checkForReleaseNotes(prefs, "1.2.0", asset), QStringList({"a", "b1", "b2", "c"})) << "a fresh installation";
    EXPECT_EQ(checkForReleaseNotes(prefs, "1.2.0", asset), QStringList()) << "seen already";
    prefs.setString("release_notes_last_seen_version", "1.1.0");
    // Strictly newer than the last seen version: 1.1.0 itself is left out and only the note of
    // 1.2.0 remains.
    EXPECT_EQ(checkForReleaseNotes(prefs, "1.2.0", asset), QStringList({"c"}));
    EXPECT_EQ(prefs.getString("release_notes_last_seen_version"), QString("1.2.0"));

    writeAll(asset, "not json");
    // Set back so that notes would be due if the asset could be read; the empty result then comes
    // from the broken asset.
    prefs.setString("release_notes_last_seen_version", "1.1.0");
    EXPECT_EQ(checkForReleaseNotes(prefs, "1.3.0", asset), QStringList());
    EXPECT_EQ(prefs.getString("release_notes_last_seen_version"), QString("1.3.0")) << "recorded even when the asset fails";
    // The shipped asset parses and its versions are numbers.
    Preferences fresh(dir.filePath("fresh.json"));
    // Uses the default version and asset. With nothing recorded in these preferences, an empty
    // list would mean that the shipped notes could not be used.
    EXPECT_FALSE(checkForReleaseNotes(fresh).isEmpty());
}

}  // namespace TL_UNITY_ID
