// The text file model on real files: what a load decides, saves and their refusals, and the
// changes other programs make, reported by the real project watch.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "services/coding_workspace/cc_text_file_editor_model.h"
#include "support/coro_test.h"
#include "support/test_helpers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spin;
using tl::test::spinUntil;

namespace {

/// Counts a model's events.
struct Events {
    int changed = 0;
    int reloaded = 0;
    QList<bool> dirty;
    explicit Events(CcTextFileEditorModel *model) {
        QObject::connect(model, &CcTextFileEditorModel::changed, [this] { ++changed; });
        QObject::connect(model, &CcTextFileEditorModel::reloaded, [this] { ++reloaded; });
        QObject::connect(model, &CcTextFileEditorModel::dirtyChanged, [this](bool d) { dirty << d; });
    }
};

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

/// Moves the file's modification time `seconds` ahead, so that a change is newer than any read
/// whatever the clock's resolution.
void touchAhead(const QString &path, int seconds = 5) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(seconds), QFileDevice::FileModificationTime));
}

/// Another program rewrites the file.
void writeExternally(const QString &path, const QByteArray &bytes, int secondsAhead = 5) {
    tl::test::writeFile(path, bytes);
    touchAhead(path, secondsAhead);
}

std::unique_ptr<CcTextFileEditorModel> loaded(const QString &path) {
    auto model = std::make_unique<CcTextFileEditorModel>(QFileInfo(path).fileName(), path);
    model->load();
    return model;
}

QByteArray gbkBytes(const QString &text) {
    QProcess p;
    p.start(QStringLiteral("iconv"), {QStringLiteral("-f"), QStringLiteral("UTF-8"), QStringLiteral("-t"), QStringLiteral("GBK")});
    p.write(text.toUtf8());
    p.closeWriteChannel();
    p.waitForFinished(10000);
    return p.readAllStandardOutput();
}

/// A project folder under the real watch, its changes handed to one model the way the host
/// hands them: by the path the model has now.
struct WatchedFile {
    QTemporaryDir dir;
    FileWatcherService watcher;
    QString path;
    std::unique_ptr<CcTextFileEditorModel> model;
    explicit WatchedFile(const QByteArray &bytes) {
        path = tl::test::writeFile(dir, QStringLiteral("main.cpp"), bytes);
        model = loaded(path);
        watcher.startWatching(dir.path());
        QObject::connect(&watcher, &FileWatcherService::changes, model.get(), [this](const FileChange &c) {
            if (c.path == model->filePath()) model->handleFileChange(c);
        });
    }
};

}  // namespace

TEST(CcTextFileEditorModelTest, WhatALoadDecides) {
    QTemporaryDir dir;
    const QByteArray limit(CcTextFileEditorModel::kMaxFileSize, 'a');
    const struct {
        const char *name;
        std::optional<QByteArray> bytes;  // none: no file
        bool usable, tooLarge, binary, missing;
        const char *error;  // "" for none; a prefix otherwise
    } cases[] = {
        {"text", QByteArray("int a;\n"), true, false, false, false, ""},
        {"exactly the limit", limit, true, false, false, false, ""},
        {"one byte over", limit + 'a', false, true, false, false, ""},
        {"binary", QByteArray::fromHex("89504E470D0A1A0A0000000D4948445200"), false, false, true, false, ""},
        {"missing", std::nullopt, false, false, false, true, "File not found: "},
        {"mark then malformed", QByteArray::fromHex("EFBBBF41FF42"), false, false, false, false, "The file is not valid UTF-8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        if (c.bytes) tl::test::writeFile(path, *c.bytes);
        CcTextFileEditorModel model(QString::fromLatin1(c.name), path);
        Events events(&model);
        EXPECT_TRUE(model.isLoading());
        model.load();
        EXPECT_FALSE(model.isLoading());
        EXPECT_EQ(events.changed, 1);
        EXPECT_EQ(model.isUsable(), c.usable);
        EXPECT_EQ(model.isTooLarge(), c.tooLarge);
        EXPECT_EQ(model.isBinary(), c.binary);
        EXPECT_EQ(model.isMissing(), c.missing);
        if (*c.error) EXPECT_TRUE(model.error() && model.error()->startsWith(QString::fromUtf8(c.error))) << model.error().value_or("").toStdString();
        else EXPECT_FALSE(model.error()) << model.error()->toStdString();
        if (c.usable) { EXPECT_EQ(model.text().toUtf8(), *c.bytes); }
    }
}

// "Open Anyway": a large file opens editable (read off the interface thread); binary content opens read-only with replacement
// characters, so that no save can write those characters over its bytes.
TEST(CcTextFileEditorModelTest, OpenAnyway) {
    QTemporaryDir dir;
    const QString large = tl::test::writeFile(dir, "large.txt", QByteArray(CcTextFileEditorModel::kMaxFileSize + 10, 'x'));
    auto model = loaded(large);
    ASSERT_TRUE(model->isTooLarge());
    Events events(model.get());
    auto forcing = model->forceLoad();
    EXPECT_TRUE(model->isLoading()) << "the read runs on a worker; the interface thread goes on";
    runTask(std::move(forcing));
    EXPECT_TRUE(model->isUsable());
    EXPECT_EQ(model->text().size(), CcTextFileEditorModel::kMaxFileSize + 10);
    EXPECT_FALSE(model->isReadonly());
    EXPECT_EQ(events.reloaded, 1);

    const QByteArray png = QByteArray::fromHex("89504E470D0A1A0A0000000D4948445200");
    const QString binary = tl::test::writeFile(dir, "image.png", png);
    model = loaded(binary);
    ASSERT_TRUE(model->isBinary());
    runTask(model->forceLoad());
    EXPECT_TRUE(model->isUsable());
    EXPECT_TRUE(model->text().contains(QChar(0xFFFD)));
    EXPECT_EQ(model->encoding(), FileEncoding::utf8());
    EXPECT_TRUE(model->isReadonly());
    model->markContentChanged();
    const SaveResult saved = runTask(model->save(model->text() + "x"));
    EXPECT_EQ(saved, (SaveResult{SaveStatus::failure, "File is readonly"}));
    EXPECT_EQ(readAll(binary), png);
}

TEST(CcTextFileEditorModelTest, SavesInTheFilesEncodingAndRefusesWhatItCannotWrite) {
    QTemporaryDir dir;
    const QString path = tl::test::writeFile(dir, "legacy.c", gbkBytes(QStringLiteral("// 中文\n")));
    auto model = loaded(path);
    ASSERT_EQ(model->encoding().charset, "gbk");
    Events events(model.get());

    model->markContentChanged();
    model->markContentChanged();  // already dirty: one event
    EXPECT_EQ(runTask(model->save(QStringLiteral("// 中文 编辑\n"))).status, SaveStatus::success);
    EXPECT_EQ(readAll(path), gbkBytes(QStringLiteral("// 中文 编辑\n")));
    EXPECT_FALSE(model->isDirty());
    EXPECT_EQ(model->text(), QStringLiteral("// 中文 编辑\n"));
    EXPECT_EQ(events.dirty, (QList<bool>{true, false}));

    // Saving again finds no conflict: the model's own write moved its time forward.
    EXPECT_EQ(runTask(model->save(QStringLiteral("// 二\n"))).status, SaveStatus::success);

    // A character GBK has no bytes for: the save fails, the file and the dirty mark stay.
    model->markContentChanged();
    const SaveResult refused = runTask(model->save(QStringLiteral("// 二 😀\n")));
    EXPECT_EQ(refused.status, SaveStatus::failure);
    EXPECT_TRUE(refused.message.contains("U+1F600")) << refused.message.toStdString();
    EXPECT_EQ(readAll(path), gbkBytes(QStringLiteral("// 二\n")));
    EXPECT_TRUE(model->isDirty());
}

TEST(CcTextFileEditorModelTest, ConflictReadOnlyAndMove) {
    QTemporaryDir dir;
    const QString path = tl::test::writeFile(dir, "a.txt", "one\n");
    auto model = loaded(path);
    model->markContentChanged();
    writeExternally(path, "theirs\n");
    Events events(model.get());
    EXPECT_EQ(runTask(model->save("mine\n")).status, SaveStatus::conflict);
    EXPECT_TRUE(model->hasConflict());
    EXPECT_EQ(events.changed, 1);
    EXPECT_EQ(readAll(path), "theirs\n");
    // Saving again does not lift the conflict; accepting the disk's version does.
    EXPECT_EQ(runTask(model->save("mine\n")).status, SaveStatus::conflict);
    model->ignoreExternalChange();
    EXPECT_EQ(runTask(model->save("mine\n")).status, SaveStatus::success);
    EXPECT_EQ(readAll(path), "mine\n");
    EXPECT_FALSE(model->hasConflict());

    // A renamed file is followed; the next save writes to the new path.
    const QString moved = dir.filePath("b.txt");
    ASSERT_TRUE(QFile::rename(path, moved));
    model->moveTo(moved, "b.txt");
    EXPECT_EQ(runTask(model->save("moved\n")).status, SaveStatus::success);
    EXPECT_EQ(readAll(moved), "moved\n");
    EXPECT_FALSE(QFileInfo::exists(path));

    // A file without write bits loads normally and refuses saves.
    const QString locked = tl::test::writeFile(dir, "locked.txt", "ro\n");
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    model = loaded(locked);
    EXPECT_TRUE(model->isUsable());
    EXPECT_TRUE(model->isReadonly());
    EXPECT_EQ(runTask(model->save("rw\n")), (SaveResult{SaveStatus::failure, "File is readonly"}));
    EXPECT_EQ(readAll(locked), "ro\n");
}

// The dirty flag is cleared by a save only when nobody typed while the bytes were written.
TEST(CcTextFileEditorModelTest, TypingDuringASaveKeepsTheTabDirty) {
    QTemporaryDir dir;
    const QString path = tl::test::writeFile(dir, "a.txt", "one\n");
    auto model = loaded(path);
    model->markContentChanged();
    auto saving = model->save("two\n");
    model->markContentChanged();  // a keystroke while the write runs on its thread
    EXPECT_EQ(runTask(std::move(saving)).status, SaveStatus::success);
    EXPECT_TRUE(model->isDirty());
    EXPECT_EQ(readAll(path), "two\n");
}

TEST(CcTextFileEditorModelTest, ChangesOnDiskWhileClean) {
    WatchedFile f("v1\n");
    Events events(f.model.get());
    ASSERT_EQ(f.watcher.watchCount(), 1) << "the folder is under watch before anything changes";
    writeExternally(f.path, "v2\n");
    ASSERT_TRUE(spinUntil([&] { return events.reloaded == 1; }));
    EXPECT_EQ(f.model->text(), "v2\n");
    EXPECT_FALSE(f.model->hasExternalChange());

    // The model's own save comes back from the watch and is recognised as its own.
    EXPECT_EQ(runTask(f.model->save("v3\n")).status, SaveStatus::success);
    spin(FileWatcherService::kDebounceMs + 300);
    EXPECT_EQ(events.reloaded, 1);
}

TEST(CcTextFileEditorModelTest, ChangesOnDiskWhileDirty) {
    WatchedFile f("v1\n");
    Events events(f.model.get());
    ASSERT_EQ(f.watcher.watchCount(), 1) << "the folder is under watch before anything changes";
    f.model->markContentChanged();
    writeExternally(f.path, "theirs\n");
    ASSERT_TRUE(spinUntil([&] { return f.model->hasExternalChange(); }));
    EXPECT_EQ(events.reloaded, 0);
    EXPECT_EQ(f.model->text(), "v1\n");
    // Saving over it without reacting is refused and keeps the other program's text.
    EXPECT_EQ(runTask(f.model->save("mine\n")).status, SaveStatus::conflict);
    EXPECT_EQ(readAll(f.path), "theirs\n");
    // "Reload from Disk" ends the conflict with the disk's text.
    f.model->reload();
    EXPECT_FALSE(f.model->hasConflict());
    EXPECT_FALSE(f.model->hasExternalChange());
    EXPECT_EQ(f.model->text(), "theirs\n");
    EXPECT_EQ(events.reloaded, 1);
}

TEST(CcTextFileEditorModelTest, DeletedAndRecreated) {
    WatchedFile f("v1\n");
    ASSERT_EQ(f.watcher.watchCount(), 1) << "the folder is under watch before anything changes";
    ASSERT_TRUE(QFile::remove(f.path));
    ASSERT_TRUE(spinUntil([&] { return f.model->isMissing(); }));
    EXPECT_EQ(f.model->error(), "File has been deleted: " + f.path);
    EXPECT_FALSE(f.model->isUsable());

    Events events(f.model.get());
    writeExternally(f.path, "back\n");
    ASSERT_TRUE(spinUntil([&] { return events.reloaded == 1; }));
    EXPECT_FALSE(f.model->isMissing());
    EXPECT_FALSE(f.model->error().has_value());
    EXPECT_EQ(f.model->text(), "back\n");

    // A delete whose file is back when the check runs changes nothing.
    f.model->handleFileChange({f.path, FileChangeType::deleted});
    spin(CcTextFileEditorModel::kCheckDelayMs + 100);
    EXPECT_TRUE(f.model->isUsable());
    EXPECT_FALSE(f.model->isMissing());
}

TEST(CcTextFileEditorModelTest, DisposedModelStaysQuiet) {
    QTemporaryDir dir;
    const QString path = tl::test::writeFile(dir, "a.txt", "v1\n");
    auto model = loaded(path);
    Events events(model.get());
    model->handleFileChange({path, FileChangeType::deleted});
    model->dispose();
    QFile::remove(path);
    spin(CcTextFileEditorModel::kCheckDelayMs + 100);
    EXPECT_EQ(events.changed, 0);
    EXPECT_FALSE(model->isMissing());
    // A change whose file vanished before its time could be read is dropped.
    auto other = loaded(tl::test::writeFile(dir, "b.txt", "v1\n"));
    QFile::remove(dir.filePath("b.txt"));
    other->handleFileChange({dir.filePath("b.txt"), FileChangeType::modified});
    EXPECT_TRUE(other->isUsable());
}

// Another program renames the open file away and back (or writes it anew): the tab shows the
// file as deleted meanwhile and takes it back when it returns. A clean editor reads it again;
// unsaved edits are kept, and a newer file offers the external-change choice instead.
TEST(CcTextFileEditorModelTest, RenamedAwayOnDiskAndBack) {
    const struct {
        const char *name;
        bool dirty;
        std::optional<QByteArray> rewritten;  // none: the same file is renamed back
        bool reloads, externalChange;
    } cases[] = {
        {"clean", false, std::nullopt, true, false},
        {"dirty, the same file back", true, std::nullopt, false, false},
        {"dirty, a newer file in its place", true, QByteArray("theirs\n"), false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WatchedFile f("v1\n");
        Events events(f.model.get());
        ASSERT_EQ(f.watcher.watchCount(), 1) << "the folder is under watch before anything changes";
        if (c.dirty) f.model->markContentChanged();
        const QString away = f.dir.filePath("elsewhere.cpp");
        ASSERT_TRUE(QFile::rename(f.path, away));
        ASSERT_TRUE(spinUntil([&] { return f.model->isMissing(); }));
        EXPECT_EQ(f.model->error(), "File has been deleted: " + f.path);
        EXPECT_EQ(f.model->isDirty(), c.dirty);

        if (c.rewritten) writeExternally(f.path, *c.rewritten);
        else ASSERT_TRUE(QFile::rename(away, f.path));
        ASSERT_TRUE(spinUntil([&] { return f.model->isUsable(); }));
        spin(CcTextFileEditorModel::kCheckDelayMs + 100);
        EXPECT_FALSE(f.model->isMissing());
        EXPECT_EQ(events.reloaded, c.reloads ? 1 : 0);
        EXPECT_EQ(f.model->isDirty(), c.dirty);
        EXPECT_EQ(f.model->hasExternalChange(), c.externalChange);
        EXPECT_EQ(f.model->text(), "v1\n");
        if (c.dirty) {
            EXPECT_EQ(runTask(f.model->save("mine\n")).status, c.externalChange ? SaveStatus::conflict : SaveStatus::success);
        }
    }
}

// The explorer renames the open file and the tab follows (moveTo): nothing is read again, the
// unsaved edits stay, the watch's reports of the rename (old path gone, new path written) pass
// without a banner, and the next save writes the new path only.
TEST(CcTextFileEditorModelTest, FollowsARenameWithItsEdits) {
    WatchedFile f("print(1)\n");
    bool renamedReported = false;
    QObject listening;
    QObject::connect(&f.watcher, &FileWatcherService::changes, &listening, [&](const FileChange &c) {
        renamedReported = renamedReported || c.path == f.dir.filePath("main.py");
    });
    Events events(f.model.get());
    ASSERT_EQ(f.watcher.watchCount(), 1) << "the folder is under watch before anything changes";
    f.model->markContentChanged();
    const QString renamed = f.dir.filePath("main.py");
    ASSERT_TRUE(QFile::rename(f.path, renamed));
    f.model->moveTo(renamed, "main.py");
    EXPECT_EQ(f.model->filePath(), renamed);
    EXPECT_EQ(f.model->fileName(), "main.py");
    ASSERT_TRUE(spinUntil([&] { return renamedReported; }, 30000)) << "the watch never reported the rename";
    spin(CcTextFileEditorModel::kCheckDelayMs + 100);  // the model's check of the report, were it to raise anything
    EXPECT_TRUE(f.model->isUsable());
    EXPECT_FALSE(f.model->isMissing());
    EXPECT_FALSE(f.model->hasExternalChange());
    EXPECT_TRUE(f.model->isDirty());
    EXPECT_EQ(events.reloaded, 0);
    EXPECT_EQ(events.changed, 0);

    EXPECT_EQ(runTask(f.model->save("print(2)\n")).status, SaveStatus::success);
    EXPECT_EQ(readAll(renamed), "print(2)\n");
    EXPECT_FALSE(QFileInfo::exists(f.path));
    EXPECT_FALSE(f.model->isDirty());
}

}  // namespace TL_UNITY_ID
