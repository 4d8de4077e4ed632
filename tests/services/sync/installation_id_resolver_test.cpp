// The installation id and the per-user device id.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "services/sync/installation_id_resolver.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// Runs the installation id resolver against replaceable sources: an in-memory secure store, a
// platform id callback and a fallback file under a temporary app data root. The fixture redirects
// that root and the log sink before a test body runs, and the sink appends to this list, which a
// captureless lambda can reach. The tests then build resolvers over those sources and compare the
// resolved id with what the store, the file and the log hold afterwards. The last test needs none
// of this and checks the per-user device id as a pure function of its two inputs.
QStringList g_installIdLogLines;

class InstallationIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_root.isValid());
        // Has to come before a resolver runs, so that the fallback file lands in the temporary
        // directory that fallbackFile() points into.
        FileToolsSandbox::setAppDataRootForTesting(_root.path());
        g_installIdLogLines.clear();
        setLogSink([](const QString &line) { g_installIdLogLines << line; });
    }
    // Both settings outlive the fixture object, so they are undone here; otherwise later tests
    // would go on logging into the list and using a deleted directory.
    void TearDown() override {
        setLogSink(nullptr);
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    // The user_u1 part matches the "u1" that the tests' user callback returns; another user id
    // there would need another path here.
    QString fallbackFile() const { return _root.path() + "/user_u1/sessions_meta/installation_id.txt"; }

    // A secure store in memory; `fail` makes every access throw.
    struct Store {
        std::optional<QString> value;
        bool fail = false;
        int writes = 0;
    };
    // The store is captured by reference, so it must outlive the resolver and its changes show in
    // the test; the platform values are copied.
    static InstallationIdAccess access(Store &store, std::optional<QString> platform, bool platformFails = false) {
        InstallationIdAccess a;
        a.readSecure = [&store]() -> std::optional<QString> {
            if (store.fail) throw std::runtime_error("locked");
            return store.value;
        };
        a.writeSecure = [&store](const QString &v) {
            if (store.fail) throw std::runtime_error("locked");
            store.value = v;
            // Counted after the assignment, so a write that throws changes neither the value nor
            // the count.
            ++store.writes;
        };
        a.platformId = [platform, platformFails]() -> std::optional<QString> {
            if (platformFails) throw std::runtime_error("no device info");
            return platform;
        };
        return a;
    }
    QTemporaryDir _root;
};

}  // namespace

TEST_F(InstallationIdTest, FirstSourceFoundWinsAndIsStoredInSecureStorage) {
    {
        Store store{QString("stored-id")};
        InstallationIdResolver r([] { return QString("u1"); }, access(store, QString("machine-id")));
        EXPECT_EQ(runTask(r.resolve()), "stored-id");  // secure storage wins, not rewritten
        EXPECT_EQ(store.writes, 0);
    }
    {
        Store store;
        InstallationIdResolver r([] { return QString("u1"); }, access(store, QString("machine-id")));
        EXPECT_EQ(runTask(r.resolve()), "machine-id");
        EXPECT_EQ(store.value, "machine-id");
        EXPECT_FALSE(QFile::exists(fallbackFile()));
    }
    {
        // Secure storage and the platform both fail: the fallback file, trimmed, and logged failures.
        QDir().mkpath(QFileInfo(fallbackFile()).absolutePath());
        QFile f(fallbackFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("  file-id \n");
        f.close();
        Store store{std::nullopt, true};
        InstallationIdResolver r([] { return QString("u1"); }, access(store, std::nullopt, true));
        EXPECT_EQ(runTask(r.resolve()), "file-id");
        EXPECT_EQ(runTask(r.resolve()), "file-id");
        // The first pass logs three failures. Without the cache the second would add three more
        // and make 6.
        EXPECT_EQ(g_installIdLogLines.size(), 3) << g_installIdLogLines.join('\n').toStdString();  // read, platform, write (once: cached)
        EXPECT_TRUE(g_installIdLogLines.contains("[InstallationIdResolver] secure_storage read failed: locked"));
        EXPECT_TRUE(g_installIdLogLines.contains("[InstallationIdResolver] device_info read failed: no device info"));
        EXPECT_TRUE(g_installIdLogLines.contains("[InstallationIdResolver] secure_storage write failed: locked"));
    }
}

TEST_F(InstallationIdTest, WithNothingFoundANewIdIsMadeOnceAndKeptAcrossRestarts) {
    // Secure reads and writes throw and the platform answers with nothing, which leaves the file
    // as the one place where an id can persist.
    Store store{std::nullopt, true};
    QString first;
    {
        InstallationIdResolver r([] { return QString("u1"); }, access(store, std::nullopt));
        first = runTask(r.resolve());
    }
    // 36 characters is the length of a UUID in text form without braces: 32 hexadecimal digits and
    // 4 hyphens.
    EXPECT_EQ(first.size(), 36);
    QFile f(fallbackFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), first);
    // A new resolver has no cached id and the store still fails, so an equal result must have come
    // from the file.
    InstallationIdResolver restarted([] { return QString("u1"); }, access(store, std::nullopt));
    EXPECT_EQ(runTask(restarted.resolve()), first);
}

TEST(DeviceId, DependsOnUserAndInstallation) {
    const QString id = deviceIdFor("u1", "inst-a");
    EXPECT_EQ(id.size(), 32);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch());
    EXPECT_EQ(id, deviceIdFor("u1", "inst-a"));
    EXPECT_NE(id, deviceIdFor("u2", "inst-a"));
    EXPECT_NE(id, deviceIdFor("u1", "inst-b"));
    // Known digests: the first 32 hexadecimal digits of SHA-256 over "user|installation".
    EXPECT_EQ(deviceIdFor("u", "i"), "1fe302de3e9e14f4f2523329ba8015fb");
    EXPECT_EQ(deviceIdFor("user-1", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"), "86fe55c435233fc8c2ae979bc3a4b651");
}

}  // namespace TL_UNITY_ID
