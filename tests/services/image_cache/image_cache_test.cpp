// The image cache over a real HTTP server on loopback: images downloaded once and read from disk
// afterwards, the least recently used going first beyond the limit, stale entries dropped, the
// limit's bounds and preference, the disk usage and emptying.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "services/image_cache/image_cache.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/peer_required.h"
#include "support/qt_gtest_printers.h"
#include "utils/json.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

class ImageCacheTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString served = dir.filePath("served");
    QString folder = dir.filePath("cache/tolvane_image_cache");
    Preferences prefs{dir.filePath("preferences.json")};
    test::LoopbackServerProcess server;
    quint16 port = 0;

    void SetUp() override {
        if (QStandardPaths::findExecutable("python3").isEmpty()) TL_PEER_MISSING() << "python3 serves the images";
        QDir().mkpath(served);
        for (const char *name : {"a.png", "b.png", "c.png"}) {
            QFile f(served + "/" + name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(1000, name[0]));
        }
        port = test::serveFolderOverHttp(server, served);
        ASSERT_NE(port, 0) << "python3's http.server did not serve the pictures";
        TolvaneImageCacheManager::configureForTesting(&prefs, folder);
    }
    void TearDown() override { TolvaneImageCacheManager::configureForTesting(nullptr, QString()); }
    QUrl url(const char *name) const { return QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(name)); }
};

}  // namespace

TEST_F(ImageCacheTest, DownloadsOnceAndEvictsTheLeastRecentlyUsedBeyondTheLimit) {
    ImageCache cache(folder, "tolvane_image_cache", 2);
    const QString a = runTask(cache.file(url("a.png")));
    EXPECT_EQ(QFile(a).size(), 1000);
    runTask(cache.file(url("b.png")));
    // Served no more: "a" comes from disk, and using it makes "b" the least recently used.
    QFile::remove(served + "/a.png");
    EXPECT_EQ(runTask(cache.file(url("a.png"))), a);
    runTask(cache.file(url("c.png")));
    EXPECT_EQ(cache.entryCount(), 2);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 3) << "two images and the index";

    // The index survives a new cache on the same folder; "b" was evicted, "a" still there.
    ImageCache again(folder, "tolvane_image_cache", 2);
    EXPECT_EQ(again.entryCount(), 2);
    EXPECT_EQ(runTask(again.file(url("a.png"))), a);
    EXPECT_THROW(runTask(again.file(url("missing.png"))), std::runtime_error);
}

TEST_F(ImageCacheTest, EntriesUnusedForAYearAreDropped) {
    {
        ImageCache cache(folder, "tolvane_image_cache", 100);
        runTask(cache.file(url("a.png")));
        runTask(cache.file(url("b.png")));
    }
    // Age "a" to just over 365 days.
    const QString indexPath = folder + "/tolvane_image_cache.json";
    QFile in(indexPath);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    Json index = *parseJson(QString::fromUtf8(in.readAll()));
    in.close();
    const std::string key = url("a.png").toString().toStdString();
    const QString fileA = folder + "/" + QString::fromStdString(index[key]["file"].get<std::string>());
    index[key]["lastUsedMs"] = QDateTime::currentMSecsSinceEpoch() - (ImageCache::kStalePeriodSeconds + 60) * 1000;
    QSaveFile out(indexPath);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QByteArray::fromStdString(index.dump()));
    ASSERT_TRUE(out.commit());

    ImageCache cache(folder, "tolvane_image_cache", 100);
    EXPECT_EQ(cache.entryCount(), 1);
    EXPECT_FALSE(QFile::exists(fileA));
}

TEST_F(ImageCacheTest, TheLimitIsClampedStoredAndReadBackWithinItsBounds) {
    runTask(TolvaneImageCacheManager::updateMaxEntries(50));
    EXPECT_EQ(prefs.value("image_cache.max_entries").value_or(Json()), Json(100));
    EXPECT_EQ(TolvaneImageCacheManager::instance().maxEntries(), 100);
    runTask(TolvaneImageCacheManager::updateMaxEntries(20000));
    EXPECT_EQ(prefs.value("image_cache.max_entries").value_or(Json()), Json(10000));

    const struct {
        int stored, limit;
    } cases[] = {{99, 1000}, {100, 100}, {10000, 10000}, {10001, 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        TolvaneImageCacheManager::configureForTesting(&prefs, folder);
        prefs.setValue("image_cache.max_entries", Json(c.stored));
        runTask(TolvaneImageCacheManager::ensureInitialized());
        EXPECT_EQ(TolvaneImageCacheManager::maxEntries(), c.limit);
        EXPECT_EQ(TolvaneImageCacheManager::instance().maxEntries(), c.limit);
    }
}

TEST_F(ImageCacheTest, DiskUsageCountsTheCachedFilesAndAnEmptiedCacheMeasuresZero) {
    EXPECT_EQ(TolvaneImageCacheManager::diskUsageBytes(), 0) << "no folder yet";
    runTask(TolvaneImageCacheManager::ensureInitialized());
    runTask(TolvaneImageCacheManager::instance().file(url("a.png")));
    runTask(TolvaneImageCacheManager::instance().file(url("b.png")));
    EXPECT_GE(TolvaneImageCacheManager::diskUsageBytes(), 2000);
    // A new limit keeps what is cached.
    runTask(TolvaneImageCacheManager::updateMaxEntries(500));
    EXPECT_EQ(TolvaneImageCacheManager::instance().entryCount(), 2);
    runTask(TolvaneImageCacheManager::emptyCache());
    EXPECT_EQ(TolvaneImageCacheManager::diskUsageBytes(), 0);
    EXPECT_EQ(TolvaneImageCacheManager::instance().entryCount(), 0);
}

}  // namespace TL_UNITY_ID
