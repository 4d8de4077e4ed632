#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "utils/errors.h"
#include "utils/file_history.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// A project folder in a temporary directory that acts as the history's working folder, and a
// session of its own so that backups of different tests never meet.
class FileHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        project = QDir(tmp.path()).canonicalPath();
        static int session = 0;
        sessionId = QString("fh-session-%1").arg(++session);
        state.sessionId = sessionId;
        state.projectRoot = project;
        state.currentTurnMessageId = [this] { return turn; };
    }

    QString path(const QString &name) const { return project + "/" + name; }
    void write(const QString &name, const QByteArray &content) {
        QDir().mkpath(QFileInfo(path(name)).path());
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    QByteArray read(const QString &name) const {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QStringList backups() const {
        return QDir(fileHistoryStorageRoot() + "/" + sessionId).entryList(QDir::Files, QDir::Name);
    }

    // What the chat session and the edit tools do: a snapshot per user message, a track call
    // before each change of an existing file.
    void send(const QString &messageId) {
        turn = messageId;
        test::runTask(fileHistoryMakeSnapshot(state, messageId));
    }
    void edit(const QString &name, const QByteArray &content) {
        test::runTask(fileHistoryTrackEdit(state, path(name)));
        write(name, content);
    }
    QStringList rewind(const QString &messageId) { return test::runTask(fileHistoryRewind(state, messageId)); }

    QTemporaryDir tmp;
    QString project, sessionId;
    std::optional<QString> turn;  // the user message whose turn runs
    FileHistoryState state;
};

}  // namespace

TEST_F(FileHistoryTest, EditsInTwoTurnsRewindToEitherTurn) {
    write("src/a.txt", "one\ntwo\nthree\n");
    ASSERT_TRUE(QFile::setPermissions(path("src/a.txt"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    send("m1");
    EXPECT_TRUE(state.snapshots.front().trackedFileBackups.isEmpty());
    edit("src/a.txt", "one\nTWO\nthree\nfour\n");
    send("m2");
    edit("src/a.txt", "one\n");
    ASSERT_TRUE(QFile::setPermissions(path("src/a.txt"), QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_EQ(state.trackedFiles, QStringList{"src/a.txt"});
    ASSERT_EQ(state.snapshots.size(), 2u);
    EXPECT_EQ(state.snapshots[0].trackedFileBackups.value("src/a.txt").version, 1);
    EXPECT_EQ(state.snapshots[1].trackedFileBackups.value("src/a.txt").version, 2);
    EXPECT_EQ(state.snapshotSequence, 2);

    // Now "one\n"; turn 1 began with four lines, of which "one" and the final "" remain.
    const auto stats1 = fileHistoryGetDiffStats(state, "m1");
    ASSERT_TRUE(stats1);
    EXPECT_EQ(stats1->filesChanged, QStringList{path("src/a.txt")});
    EXPECT_EQ(stats1->summary(), "1 file(s), +2 -0");
    EXPECT_EQ(fileHistoryGetDiffStats(state, "m2")->summary(), "1 file(s), +3 -0");

    EXPECT_EQ(rewind("m2"), QStringList{path("src/a.txt")});
    EXPECT_EQ(read("src/a.txt"), "one\nTWO\nthree\nfour\n");
    EXPECT_EQ(rewind("m1"), QStringList{path("src/a.txt")});
    EXPECT_EQ(read("src/a.txt"), "one\ntwo\nthree\n");
    EXPECT_EQ(QFile::permissions(path("src/a.txt")) & 0x7000, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Nothing differs any more: no change, empty statistics.
    EXPECT_EQ(rewind("m1"), QStringList());
    EXPECT_EQ(*fileHistoryGetDiffStats(state, "m1"), DiffStats{});
    EXPECT_EQ(fileHistoryGetDiffStats(state, "unknown"), std::nullopt);
}

TEST_F(FileHistoryTest, StatisticsCountLinesARewindWouldBringBackAndRemove) {
    write("a.txt", "a\nb\nc");
    write("gone.txt", "x\ny");
    send("m1");
    edit("a.txt", "a\nx\nc\nd");
    edit("gone.txt", "");
    QFile::remove(path("gone.txt"));
    const auto stats = fileHistoryGetDiffStats(state, "m1");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->filesChanged, (QStringList{path("a.txt"), path("gone.txt")}));
    EXPECT_EQ(stats->insertions, 1 + 2);  // "b"; both lines of the deleted file
    EXPECT_EQ(stats->deletions, 2 + 1);   // "x" and "d"; the deleted file counts as one empty line
}

TEST_F(FileHistoryTest, UnchangedFilesReuseTheirBackupAndLateFilesUseVersionOne) {
    write("a.txt", "first\n");
    write("late.txt", "before turn three\n");
    send("m1");
    edit("a.txt", "second\n");
    send("m2");
    send("m3");
    EXPECT_EQ(state.snapshots[2].trackedFileBackups.value("a.txt"), state.snapshots[1].trackedFileBackups.value("a.txt"));
    EXPECT_EQ(backups().size(), 2);  // version 1 and 2 of a.txt, no third copy

    edit("late.txt", "changed in turn three\n");
    EXPECT_FALSE(state.snapshots[0].trackedFileBackups.contains("late.txt"));
    EXPECT_EQ(rewind("m1"), (QStringList{path("a.txt"), path("late.txt")}));
    EXPECT_EQ(read("late.txt"), "before turn three\n");
    EXPECT_EQ(read("a.txt"), "first\n");
}

TEST_F(FileHistoryTest, FileDeletedBeforeATurnIsDeletedAgainByRewindingToIt) {
    write("a.txt", "content\n");
    send("m1");
    edit("a.txt", "edited\n");
    QFile::remove(path("a.txt"));
    send("m2");
    send("m3");
    const auto entry = state.snapshots[1].trackedFileBackups.value("a.txt");
    EXPECT_EQ(entry.backupFileName, std::nullopt);
    EXPECT_EQ(entry.version, 2);
    EXPECT_EQ(state.snapshots[2].trackedFileBackups.value("a.txt").version, 3);

    EXPECT_EQ(rewind("m2"), QStringList());  // already absent
    write("a.txt", "recreated\n");
    EXPECT_EQ(fileHistoryGetDiffStats(state, "m2")->filesChanged, QStringList{path("a.txt")});
    EXPECT_EQ(rewind("m2"), QStringList{path("a.txt")});
    EXPECT_FALSE(QFile::exists(path("a.txt")));
    EXPECT_EQ(rewind("m1"), QStringList{path("a.txt")});
    EXPECT_EQ(read("a.txt"), "content\n");
}

TEST_F(FileHistoryTest, TrackingNeedsATurnAndASnapshot) {
    write("a.txt", "x\n");
    test::runTask(fileHistoryTrackEdit(state, path("a.txt")));  // no message sent in this process
    EXPECT_TRUE(state.trackedFiles.isEmpty());
    turn = QString("m0");
    test::runTask(fileHistoryTrackEdit(state, path("a.txt")));  // no snapshot yet
    EXPECT_TRUE(state.trackedFiles.isEmpty());
    EXPECT_TRUE(backups().isEmpty());

    // A file outside the working folder keeps its absolute path as key; a file that does not
    // exist yet is recorded without a backup file.
    QTemporaryDir elsewhere;
    const QString outside = QDir(elsewhere.path()).canonicalPath() + "/o.txt";
    send("m1");
    test::runTask(fileHistoryTrackEdit(state, outside));
    EXPECT_EQ(state.trackedFiles, QStringList{outside});
    EXPECT_EQ(state.snapshots.back().trackedFileBackups.value(outside), (FileHistoryBackup{std::nullopt, 1}));
}

TEST_F(FileHistoryTest, KeepsAtMostOneHundredSnapshots) {
    for (int i = 1; i <= 101; ++i) send(QString("m%1").arg(i));
    ASSERT_EQ(state.snapshots.size(), 100u);
    EXPECT_EQ(state.snapshots.front().messageId, "m2");
    EXPECT_EQ(state.snapshots.back().messageId, "m101");
    EXPECT_EQ(state.snapshotSequence, 101);
    EXPECT_THROW(rewind("m1"), StateError);
    try {
        rewind("m1");
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), "The selected snapshot was not found");
    }
}

}  // namespace TL_UNITY_ID
