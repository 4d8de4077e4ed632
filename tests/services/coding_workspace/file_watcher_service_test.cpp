// The project folder watch on a real temporary tree: what reaches the views, and when.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include "services/coding_workspace/file_watcher_service.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

void writeFile(const QString &path, const QByteArray &data, QIODevice::OpenMode mode = QIODevice::WriteOnly) {
    QFile f(path);
    ASSERT_TRUE(f.open(mode)) << path.toStdString();
    f.write(data);
}

/// The changes a watch reports, collected from construction on.
struct Reported {
    QList<FileChange> changes;
    QObject guard;
    explicit Reported(FileWatcherService &service) {
        QObject::connect(&service, &FileWatcherService::changes, &guard, [this](const FileChange &c) { changes << c; });
    }
    /// Waits (generously: a loaded machine delays the events) until `path` was reported, then
    /// one more quiet period so that a change reported twice would show. Returns everything.
    QList<FileChange> until(const QString &path) {
        auto seen = [&] { return std::any_of(changes.begin(), changes.end(), [&](const FileChange &c) { return c.path == path; }); };
        EXPECT_TRUE(tl::test::spinUntil(seen, 30000)) << path.toStdString() << " was never reported";
        tl::test::spin(2 * FileWatcherService::kDebounceMs);
        return std::exchange(changes, {});
    }
};

/// A file the test writes last: once it is reported, every event before it has been read.
constexpr const char *kMarker = "src/marker.txt";

struct Tree {
    QTemporaryDir tmp;
    QString root;
    FileWatcherService service;
    explicit Tree(const QString &below = QString()) {
        root = below.isEmpty() ? tmp.path() : tmp.filePath(below);
        QDir().mkpath(root);
        for (const char *dir : {"src", ".git/objects", "node_modules/pkg", "build/out", "src/build"})
            QDir().mkpath(root + "/" + dir);
        writeFile(root + "/src/a.txt", "one");
    }
    QString path(const QString &relative) const { return root + "/" + relative; }
};

}  // namespace

TEST(FileWatcherService, BurstsAndKindsPerPath) {
    Tree t;
    t.service.startWatching(t.root);
    Reported reported(t.service);
    EXPECT_EQ(t.service.watchCount(), 2) << "the root and src only: nothing below ignored folders";
    // Three writes within 300 ms: one change, 300 ms after the last. A loaded machine may stall
    // between two writes for longer than the wait; the burst then rightly splits, so only a run
    // whose writes all came in time must report the file once.
    QElapsedTimer clock;
    clock.start();
    qint64 lastWrite = 0, longestGap = 0;
    for (int i = 0; i < 3; ++i) {
        longestGap = std::max(longestGap, clock.elapsed() - lastWrite);
        lastWrite = clock.elapsed();
        writeFile(t.path("src/a.txt"), "more", QIODevice::Append);
        tl::test::spin(50);
    }
    QFile::remove(t.path("src/gone.txt"));
    writeFile(t.path("src/new.txt"), "x");  // created, then modified
    writeFile(t.path("src/new.txt"), "y", QIODevice::Append);
    QList<FileChange> changes = reported.until(t.path("src/new.txt"));
    EXPECT_GE(clock.elapsed(), lastWrite + FileWatcherService::kDebounceMs * 95 / 100 - 5);  // a coarse timer may fire 5 % early
    std::sort(changes.begin(), changes.end(), [](const auto &a, const auto &b) { return a.path < b.path; });
    if (longestGap >= FileWatcherService::kDebounceMs - 50) changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
    EXPECT_EQ(changes, (QList<FileChange>{{t.path("src/a.txt"), FileChangeType::modified},
                                          {t.path("src/new.txt"), FileChangeType::modified}}));
    // Deleted and made again within 300 ms counts as added.
    QFile::remove(t.path("src/a.txt"));
    writeFile(t.path("src/a.txt"), "");
    EXPECT_EQ(reported.until(t.path("src/a.txt")), (QList<FileChange>{{t.path("src/a.txt"), FileChangeType::added}}));
}

TEST(FileWatcherService, NoiseFoldersSayNothing) {
    Tree t;
    t.service.startWatching(t.root);
    Reported reported(t.service);
    for (const char *file : {".git/objects/x", ".git/HEAD", "node_modules/pkg/index.js", "build/out/a.o", "src/build/b.o"})
        writeFile(t.path(file), "noise");
    QDir().mkpath(t.path("node_modules/pkg/deeper"));
    writeFile(t.path(kMarker), "m");
    EXPECT_EQ(reported.until(t.path(kMarker)), (QList<FileChange>{{t.path(kMarker), FileChangeType::modified}}));
}

TEST(FileWatcherService, ASaveByRenameReportsTheTargetModified) {
    Tree t;
    t.service.startWatching(t.root);
    Reported reported(t.service);
    QSaveFile save(t.path("src/a.txt"));
    ASSERT_TRUE(save.open(QIODevice::WriteOnly));
    save.write("replaced");
    ASSERT_TRUE(save.commit());
    const QList<FileChange> changes = reported.until(t.path("src/a.txt"));
    EXPECT_TRUE(changes.contains(FileChange{t.path("src/a.txt"), FileChangeType::modified}));
    for (const FileChange &c : changes)
        if (c.path == t.path("src/a.txt")) { EXPECT_EQ(c.type, FileChangeType::modified); }
    // A rename inside the root: the source is gone, the destination changed.
    QFile::rename(t.path("src/a.txt"), t.path("src/b.txt"));
    EXPECT_EQ(reported.until(t.path("src/b.txt")),
              (QList<FileChange>{{t.path("src/a.txt"), FileChangeType::deleted}, {t.path("src/b.txt"), FileChangeType::modified}}));
}

TEST(FileWatcherService, FoldersMadeLaterAreWatchedWithTheirContents) {
    Tree t;
    t.service.startWatching(t.root);
    Reported reported(t.service);
    QDir().mkpath(t.path("src/x/y"));
    writeFile(t.path("src/x/y/z.txt"), "z");
    reported.until(t.path("src/x/y/z.txt"));
    EXPECT_TRUE(tl::test::spinUntil([&] { return t.service.watchCount() == 4; }, 10000)) << "the root, src, x and y";
    writeFile(t.path("src/x/y/z.txt"), "zz", QIODevice::Append);
    EXPECT_EQ(reported.until(t.path("src/x/y/z.txt")), (QList<FileChange>{{t.path("src/x/y/z.txt"), FileChangeType::modified}}));
}

TEST(FileWatcherService, AProjectInsideAHiddenFolderStillReports) {
    Tree t(".tolvane/sandbox");
    t.service.startWatching(t.root);
    Reported reported(t.service);
    writeFile(t.path("src/a.txt"), "changed");
    EXPECT_EQ(reported.until(t.path("src/a.txt")), (QList<FileChange>{{t.path("src/a.txt"), FileChangeType::modified}}));
}

TEST(FileWatcherService, AMissingRootStaysRememberedAndUnwatched) {
    QTemporaryDir tmp;
    FileWatcherService service;
    Reported reported(service);
    const QString root = tmp.filePath("later");
    service.startWatching(root);
    QDir().mkpath(root);
    service.startWatching(root);  // same root: still nothing
    EXPECT_EQ(service.watchCount(), 0);
    writeFile(root + "/a.txt", "a");
    tl::test::spin(2 * FileWatcherService::kDebounceMs);
    EXPECT_TRUE(reported.changes.isEmpty()) << "nothing is watched, so nothing can be reported late";
    service.stopWatching();
    service.startWatching(root);
    EXPECT_EQ(service.watchCount(), 1);
    writeFile(root + "/a.txt", "b");
    EXPECT_EQ(reported.until(root + "/a.txt"), (QList<FileChange>{{root + "/a.txt", FileChangeType::modified}}));
}

TEST(FileWatcherChangesNotifier, KeepsTheLatest120PathsInFirstChangeOrder) {
    FileWatcherService service;
    FileWatcherChangesNotifier notifier(service);
    for (int i = 0; i < 121; ++i) notifier.addBatch({{QString("/p/%1").arg(i), FileChangeType::added}});
    ASSERT_EQ(notifier.state().size(), 120);
    EXPECT_EQ(notifier.state().first().path, "/p/1");
    notifier.addBatch({{"/p/5", FileChangeType::deleted}});
    EXPECT_EQ(notifier.state()[4], (FileChange{"/p/5", FileChangeType::deleted}));
    EXPECT_EQ(notifier.state().size(), 120);
}

}  // namespace TL_UNITY_ID
