// The explorer's file operations and its undo history, on real temporary trees.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <memory>
#include <sys/stat.h>

#include "services/coding_workspace/explorer_file_ops.h"
#include "support/coro_test.h"
#include "support/peer_required.h"
#include "support/small_disk.h"
#include "support/test_helpers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

/// The file system a path lies on (two memory file systems share a device name, not an id).
dev_t fileSystemOf(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(0);
}

/// A temporary tree described by relative paths; a path ending in "/" is a folder.
struct Tree {
    QTemporaryDir dir;
    explicit Tree(const QStringList &entries = {}) {
        for (const QString &e : entries) add(e);
    }
    QString path(const QString &rel = {}) const { return rel.isEmpty() ? dir.path() : dir.filePath(rel); }
    void add(const QString &rel, const QByteArray &bytes = "x") {
        if (rel.endsWith('/'))
            QDir().mkpath(path(rel));
        else
            test::writeFile(path(rel), bytes);
    }
    bool has(const QString &rel) const {
        const QFileInfo info(path(rel));
        return info.exists() || info.isSymLink();
    }
    QByteArray read(const QString &rel) const {
        QFile f(path(rel));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    /// Every entry below the root, relative, sorted; folders end in "/".
    QStringList listing() const {
        QStringList out;
        QDirIterator it(path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QString rel = QDir(path()).relativeFilePath(it.filePath());
            out << (it.fileInfo().isDir() && !it.fileInfo().isSymLink() ? rel + '/' : rel);
        }
        out.sort();
        return out;
    }
};

std::string errorOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const ExplorerFsError &e) {
        return e.message().toStdString();
    }
    return "<no error>";
}

}  // namespace

TEST(ExplorerFileOps, MoveCopyDelete) {
    Tree t({"a/one.txt", "a/sub/two.txt", "b/", "c.txt"});
    // A move renames in place; moving onto itself does nothing.
    EXPECT_EQ(moveEntry(t.path("c.txt"), t.path("b")), t.path("b/c.txt"));
    EXPECT_EQ(moveEntry(t.path("b/c.txt"), t.path("b")), t.path("b/c.txt"));
    // A folder copy carries everything inside it.
    EXPECT_EQ(copyEntry(t.path("a"), t.path("b"), "a2"), t.path("b/a2"));
    EXPECT_EQ(t.read("b/a2/sub/two.txt"), "x");
    // An occupied destination fails before anything changes, and is replaced with overwrite.
    t.add("b/d.txt", "old");
    t.add("d.txt", "new");
    EXPECT_EQ(errorOf([&] { moveEntry(t.path("d.txt"), t.path("b")); }),
              ("Destination already exists: " + t.path("b/d.txt")).toStdString());
    EXPECT_TRUE(t.has("d.txt"));
    copyEntry(t.path("d.txt"), t.path("b"), {}, true);
    EXPECT_EQ(t.read("b/d.txt"), "new");
    // Deleting a folder takes its contents; a missing path is left alone.
    deleteEntry(t.path("a"));
    deleteEntry(t.path("nothing"));
    EXPECT_EQ(t.listing(), QStringList({"b/", "b/a2/", "b/a2/one.txt", "b/a2/sub/", "b/a2/sub/two.txt", "b/c.txt",
                                        "b/d.txt", "d.txt"}));
}

TEST(ExplorerFileOps, AMoveToAnotherFileSystemCopiesAndRemovesTheSource) {
    Tree t({"trash/"});
    // The sources lie on a file system apart from the tree: /dev/shm where it is one (a memory
    // file system on most Linux machines), else a memory file system mounted for the test (root).
    QTemporaryDir shm(QStringLiteral("/dev/shm/tl-explorer-XXXXXX"));
    QTemporaryDir mountPoint;
    std::unique_ptr<test::SmallDisk> disk;
    std::unique_ptr<QTemporaryDir> onDisk;
    QTemporaryDir *otherDir = nullptr;
    if (shm.isValid() && fileSystemOf(shm.path()) != fileSystemOf(t.path())) {
        otherDir = &shm;
    } else {
        disk = std::make_unique<test::SmallDisk>(mountPoint.path(), 16 * 1024 * 1024);
        if (disk->mounted()) {
            onDisk = std::make_unique<QTemporaryDir>(mountPoint.filePath(QStringLiteral("sources-XXXXXX")));
            otherDir = onDisk.get();
        }
    }
    if (!otherDir || fileSystemOf(otherDir->path()) == fileSystemOf(t.path()))
        TL_PEER_MISSING() << "no second file system to move across (a tmpfs mount: " << (disk ? disk->error() : QString()).toStdString() << ")";
    QTemporaryDir &other = *otherDir;
    for (const char *rel : {"folder/inner/file.txt", "plain.txt"}) {
        QDir().mkpath(QFileInfo(other.filePath(rel)).absolutePath());
        QFile file(other.filePath(rel));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("kept");
    }
    EXPECT_EQ(moveEntry(other.filePath("folder"), t.path("trash")), t.path("trash/folder"));
    EXPECT_EQ(moveEntry(other.filePath("plain.txt"), t.path("trash"), "renamed.txt"), t.path("trash/renamed.txt"));
    EXPECT_EQ(t.read("trash/folder/inner/file.txt"), "kept");
    EXPECT_EQ(t.read("trash/renamed.txt"), "kept");
    EXPECT_TRUE(QDir(other.path()).isEmpty()) << "the sources are gone once copied";
}

TEST(ExplorerFileOps, OverwriteNeverDeletesTheSourceOrAFolderHoldingIt) {
    // Moving p/a/a onto p (which holds a) with Replace would delete the folder being moved.
    Tree t({"a/a/inner.txt"});
    const std::string exists = ("Destination already exists: " + t.path("a")).toStdString();
    EXPECT_EQ(errorOf([&] { moveEntry(t.path("a/a"), t.path(), {}, true); }), exists);
    EXPECT_EQ(errorOf([&] { copyEntry(t.path("a/a"), t.path(), {}, true); }), exists);
    EXPECT_EQ(t.read("a/a/inner.txt"), "x");
    // The case-insensitive conflict is what the user was asked to replace: it goes.
    Tree u({"x/a.txt", "A.TXT"});
    moveEntry(u.path("x/a.txt"), u.path(), {}, true);
    EXPECT_EQ(u.listing(), QStringList({"a.txt", "x/"}));
}

TEST(ExplorerFileOps, RecursiveCopyDoesNotFollowALinkBackUp) {
    Tree t({"p/src/f.txt", "p/src/deep/", "other/g.txt"});
    QFile::link(t.path("p"), t.path("p/src/deep/up"));        // above the copied folder
    QFile::link(t.path("p/src"), t.path("p/src/self"));       // the copied folder itself
    QFile::link(t.path("other"), t.path("p/src/elsewhere"));  // unrelated: followed
    QFile::link(t.path("gone"), t.path("p/src/broken"));      // broken: skipped
    copyEntry(t.path("p/src"), t.path(), "copy");
    EXPECT_EQ(QFileInfo(t.path("copy/deep/up")).symLinkTarget(), t.path("p"));
    EXPECT_EQ(QFileInfo(t.path("copy/self")).symLinkTarget(), t.path("p/src"));
    EXPECT_FALSE(QFileInfo(t.path("copy/elsewhere")).isSymLink());
    EXPECT_EQ(t.read("copy/elsewhere/g.txt"), "x");
    EXPECT_FALSE(t.has("copy/broken"));
    // A folder never copies into itself or below itself.
    EXPECT_EQ(errorOf([&] { copyEntry(t.path("p"), t.path("p/src")); }),
              ("Cannot copy a folder into itself: " + t.path("p/src/p")).toStdString());
    EXPECT_FALSE(t.has("p/src/p"));
}

TEST(ExplorerFileOps, ConflictsReadonlyAndOutermostEntries) {
    Tree t({"dest/a.txt", "dest/Sub/", "ro.txt", "rw/"});
    EXPECT_EQ(collectConflicts({"/in/A.TXT", "/in/b.txt", "/in/sub"}, t.path("dest")), QStringList({"/in/A.TXT", "/in/sub"}));
    EXPECT_EQ(collectConflicts({"/in/a.txt"}, t.path("missing")), QStringList());
    QFile::setPermissions(t.path("ro.txt"), QFileDevice::ReadOwner | QFileDevice::ReadGroup);
    EXPECT_TRUE(isReadonly(t.path("ro.txt")));
    EXPECT_FALSE(isReadonly(t.path("rw")));
    EXPECT_TRUE(isReadonly(t.path("missing")));
    EXPECT_EQ(distinctParents({"/p/a/b", "/p/ab", "/p/a", "/p/a/"}), QStringList({"/p/a", "/p/ab"}));
}

TEST(ExplorerFileOps, CopyNames) {
    const struct { QString name; bool folder; QString next; } cases[] = {
        {"report.txt", false, "report copy.txt"},
        {"report copy.txt", false, "report copy 2.txt"},
        {"report copy 2.txt", false, "report copy 3.txt"},
        {"src", true, "src copy"},
        {"src copy", true, "src copy 2"},
        {"archive.tar.gz", false, "archive.tar copy.gz"},
        {"notes copy10.txt", false, "notes copy10 copy.txt"},
        {"a copy 0", true, "a copy"},
        {".env", false, ".env copy"},
        {"v1.2", true, "v1.2 copy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(incrementName(c.name, c.folder), c.next);
    }
    Tree t({"report.txt", "report copy.txt"});
    EXPECT_EQ(freeName(t.path(), "report.txt", false), "report copy 2.txt");
}

TEST(ExplorerUndoManager, UndoRedoAndTheRedoStack) {
    Tree t({"a.txt", "d/", "f/x.txt"});
    ExplorerUndoManager m;
    int notified = 0;
    QObject::connect(&m, &ExplorerUndoManager::changed, [&] { ++notified; });
    EXPECT_EQ(runTask(m.undo()), QStringList());
    EXPECT_EQ(notified, 0);

    // move, then undo and redo
    const QString moved = moveEntry(t.path("a.txt"), t.path("d"));
    m.push(ExplorerOps::move(t.path("a.txt"), moved));
    EXPECT_EQ(runTask(m.undo()), QStringList());
    EXPECT_TRUE(t.has("a.txt"));
    EXPECT_FALSE(m.lastReplayedWasRedo());
    EXPECT_EQ(runTask(m.redo()), QStringList());
    EXPECT_EQ(t.listing(), QStringList({"d/", "d/a.txt", "f/", "f/x.txt"}));
    EXPECT_TRUE(m.canUndo());
    EXPECT_FALSE(m.canRedo());
    EXPECT_TRUE(m.lastReplayedWasRedo());
    EXPECT_EQ(m.lastReplayed(), ExplorerOps::move(t.path("a.txt"), moved));

    // a folder copy is undone by deleting the copy with its contents
    const QString copied = copyEntry(t.path("f"), t.path("d"));
    m.push(ExplorerOps::copy(t.path("f"), copied));
    EXPECT_FALSE(m.lastReplayed());
    runTask(m.undo());
    EXPECT_FALSE(t.has("d/f"));

    // a new operation after an undo makes redo impossible
    EXPECT_TRUE(m.canRedo());
    m.push(ExplorerOps::create(t.path("n.txt"), false));
    EXPECT_FALSE(m.canRedo());
    EXPECT_EQ(notified, 6);
}

TEST(ExplorerUndoManager, ReplayFailuresAreListedAndTheEntryStillMoves) {
    // Deleted into the trash, then a new file took the old place: the undo keeps both.
    Tree t({"a.txt", ".tl_trash/"});
    t.add("a.txt", "first");
    const QString trashed = moveEntry(t.path("a.txt"), t.path(".tl_trash"));
    ExplorerUndoManager m;
    m.push(ExplorerOps::move(t.path("a.txt"), trashed));
    t.add("a.txt", "second");
    EXPECT_EQ(runTask(m.undo()), QStringList({"a.txt: Destination already exists: " + t.path("a.txt")}));
    EXPECT_EQ(t.read("a.txt"), "second");
    EXPECT_EQ(t.read(".tl_trash/a.txt"), "first");
    EXPECT_TRUE(m.canRedo());

    // An import of several entries: the failing step does not stop the next one.
    Tree u({"one.txt", "two.txt", "in/"});
    ExplorerUndo import;
    for (const char *n : {"one.txt", "two.txt"}) {
        const QString copy = copyEntry(u.path(n), u.path("in"));
        import.forward << UndoStep{FsAction::copy, u.path(n), copy};
        import.backward << UndoStep{FsAction::deleteEntry, copy, copy};
    }
    m.push(import);
    runTask(m.undo());
    EXPECT_EQ(u.listing(), QStringList({"in/", "one.txt", "two.txt"}));
    QFile::remove(u.path("one.txt"));
    const QStringList errors = runTask(m.redo());
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith("one.txt: "));
    EXPECT_EQ(u.listing(), QStringList({"in/", "in/two.txt", "two.txt"}));
}

TEST(ExplorerUndoManager, CreateReplaysLeaveExistingEntries) {
    Tree t({"keep.txt"});
    t.add("keep.txt", "kept");
    const ExplorerUndo file = ExplorerOps::create(t.path("a/b/new.txt"), false);
    EXPECT_EQ(file.redo(), QStringList());
    EXPECT_TRUE(QFileInfo(t.path("a/b/new.txt")).isFile());
    EXPECT_EQ(ExplorerOps::create(t.path("keep.txt"), false).redo(), QStringList());
    EXPECT_EQ(t.read("keep.txt"), "kept");
    EXPECT_EQ(ExplorerOps::create(t.path("x/y"), true).redo(), QStringList());
    EXPECT_EQ(ExplorerOps::create(t.path("x/y"), true).undo(), QStringList());
    EXPECT_EQ(t.listing(), QStringList({"a/", "a/b/", "a/b/new.txt", "keep.txt", "x/"}));
    EXPECT_EQ(fsActionText(FsAction::deleteEntry), "FsAction.delete");
}

}  // namespace TL_UNITY_ID
