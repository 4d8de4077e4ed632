#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "utils/hooks/file_changed_watcher.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::spin;
using tl::test::spinUntil;

namespace {

struct WatcherFixture : ::testing::Test {
    QTemporaryDir dir;
    QList<QPair<QString, QString>> events;

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        resetFileChangedWatcherForTesting();
        initializeFileChangedWatcher([this](const QString &path, const QString &kind) { events.append({path, kind}); });
    }
    void TearDown() override { resetFileChangedWatcherForTesting(); }

    /// The first report about `path`, once one has come.
    QString firstKindFor(const QString &path) {
        QString kind;
        spinUntil([&] {
            for (const auto &[p, k] : events)
                if (p == path) return !(kind = k).isEmpty();
            return false;
        }, 5000);
        return kind;
    }
    /// Waits until `path` is watched and every change seen so far has been reported, then
    /// forgets the reports.
    void settleWatching(const QString &path) {
        EXPECT_TRUE(spinUntil([&] { return isHookPathWatched(path) && !hasPendingHookReports(); }, 5000))
            << path.toStdString() << " is not watched";
        events.clear();
    }

    void write(const QString &path, const QByteArray &text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
};

}  // namespace

TEST_F(WatcherFixture, WritesInsideTheSettlingWindowGiveOneReport) {
    const QString file = dir.filePath("a.txt");
    write(file, "0");
    registerHookWatchPaths({dir.path()});

    write(file, "1");
    // The second write while the first one's window is open (nothing ends it between these).
    ASSERT_TRUE(spinUntil([] { return hasPendingHookReports(); }, 5000));
    write(file, "2");
    ASSERT_TRUE(spinUntil([&] { return !events.isEmpty(); }, 5000));
    spin(kFileChangedSettleMs + 100);  // time for a second report, were there one
    EXPECT_EQ(events, (QList<QPair<QString, QString>>{{file, "change"}}));

    // A write after the report is a report of its own.
    events.clear();
    write(file, "3");
    ASSERT_TRUE(spinUntil([&] { return events.size() == 1; }, 5000));
    write(file, "4");
    ASSERT_TRUE(spinUntil([&] { return events.size() == 2; }, 5000));
    EXPECT_EQ(events, (QList<QPair<QString, QString>>{{file, "change"}, {file, "change"}}));
}

TEST_F(WatcherFixture, DirectoriesAreWatchedRecursivelyIncludingNewSubdirectories) {
    QDir(dir.path()).mkpath("root/old");
    const QString root = dir.filePath("root");
    registerHookWatchPaths({root, root, ""});
    EXPECT_EQ(hookWatchRoots(), QStringList{root});

    write(root + "/old/deep.txt", "x");
    ASSERT_TRUE(spinUntil([&] { return !events.isEmpty(); }));
    EXPECT_EQ(events.first(), qMakePair(root + "/old/deep.txt", QString("add")));

    QDir(root).mkpath("new/inner");
    settleWatching(root + "/new/inner");
    write(root + "/new/inner/f.txt", "1");
    EXPECT_EQ(firstKindFor(root + "/new/inner/f.txt"), "add");

    settleWatching(root + "/new/inner/f.txt");
    write(root + "/new/inner/f.txt", "22");
    EXPECT_EQ(firstKindFor(root + "/new/inner/f.txt"), "change");

    settleWatching(root + "/old/deep.txt");
    QFile::remove(root + "/old/deep.txt");
    EXPECT_EQ(firstKindFor(root + "/old/deep.txt"), "unlink");
}

TEST_F(WatcherFixture, FileRootsIgnoreSiblingsWithTheSamePrefix) {
    const QString file = dir.filePath("config");
    write(file, "a");
    registerHookWatchPaths({file});
    // The siblings change first: a report of theirs would come no later than the file's.
    write(dir.filePath("config.bak"), "b");  // reported by the parent, but not below the root
    write(dir.filePath("configX"), "b");
    write(file, "changed");
    ASSERT_TRUE(spinUntil([&] { return !events.isEmpty(); }, 5000));
    EXPECT_EQ(events, (QList<QPair<QString, QString>>{{file, "change"}}));

    // Replaced by rename, as editors save: still watched afterwards.
    settleWatching(file);
    write(dir.filePath("config.tmp"), "new");
    QFile::remove(file);
    QFile::rename(dir.filePath("config.tmp"), file);
    ASSERT_TRUE(spinUntil([&] { return !events.isEmpty(); }, 5000));
    settleWatching(file);
    write(file, "again");
    EXPECT_EQ(firstKindFor(file), "change");
}

TEST_F(WatcherFixture, NothingIsWatchedBeforeACallbackOrForAMissingPath) {
    resetFileChangedWatcherForTesting();
    registerHookWatchPaths({dir.path()});
    EXPECT_TRUE(hookWatchRoots().isEmpty());
    initializeFileChangedWatcher([](const QString &, const QString &) {});
    registerHookWatchPaths({dir.filePath("missing")});
    EXPECT_TRUE(hookWatchRoots().isEmpty());
}

}  // namespace TL_UNITY_ID
