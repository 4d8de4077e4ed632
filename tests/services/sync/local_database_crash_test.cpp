// A process killed (SIGKILL) in the middle of its writes leaves a database that opens and holds
// each transaction whole or not at all, and every transaction it reported as committed.
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "services/sync/local_database.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {
constexpr int kCrashOpsPerBatch = 1500;
constexpr int kCrashDictionaryRows = 300;
const char *const kCrashFileVariable = "TL_LOCALDB_CRASH_FILE";
}  // namespace

// The writer, run only as the child of the test below: batches of outbox rows and dictionary
// replacements, each one transaction, printing the number of each committed batch.
TEST(LocalDatabaseCrashChild, WriteBatchesUntilKilled) {
    const QString file = qEnvironmentVariable(kCrashFileVariable);
    if (file.isEmpty()) GTEST_SKIP() << "runs only as the child of KilledWriterLeavesWholeTransactions";
    auto db = LocalDatabase::atPath(file, "u1");
    for (int batch = 0; batch < 100000; ++batch) {
        runTask(db->write({"pending_ops"}, [batch](SQLite::Database &sql) {
            SQLite::Statement s(sql, "INSERT INTO pending_ops (user_id, kind, row_id, payload_json, queued_at) VALUES ('u1', 'memory_push', ?, '{}', 0)");
            for (int i = 0; i < kCrashOpsPerBatch; ++i) {
                s.bind(1, "batch-" + std::to_string(batch));
                s.exec();
                s.reset();
            }
        }));
        QList<LocalDictionaryRowsCompanion> rows;
        for (int i = 0; i < kCrashDictionaryRows; ++i)
            rows << LocalDictionaryRowsCompanion::insert("species", QString::number(i), QStringLiteral("{\"batch\":%1}").arg(batch));
        runTask(db->replaceDictionary(rows, "species"));
        std::printf("committed %d\n", batch);
        std::fflush(stdout);
    }
}

TEST(LocalDatabaseCrash, KilledWriterLeavesWholeTransactions) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("local.db");

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kCrashFileVariable, file);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=LocalDatabaseCrashChild.WriteBatchesUntilKilled"});
    ASSERT_TRUE(child.waitForStarted());
    int lastCommitted = -1;
    QByteArray pending;
    const bool enough = test::spinUntil(
        [&] {
            pending += child.readAllStandardOutput();
            int newline;
            while ((newline = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(newline);
                pending.remove(0, newline + 1);
                if (line.startsWith("committed ")) lastCommitted = line.mid(10).toInt();
            }
            return lastCommitted >= 5;
        },
        60000);
    child.kill();  // SIGKILL, wherever the writer is
    child.waitForFinished();
    ASSERT_TRUE(enough) << child.readAllStandardError().toStdString();
    pending += child.readAllStandardOutput();
    for (const QByteArray &line : pending.split('\n'))
        if (line.startsWith("committed ")) lastCommitted = line.mid(10).toInt();

    // The database opens through the application's own path …
    auto db = LocalDatabase::atPath(file, "u1");
    const QList<PendingOp> ops = runTask(db->readPendingForKinds("u1", {"memory_push"}));
    QHash<QString, int> perBatch;
    for (const PendingOp &op : ops) ++perBatch[op.rowId];
    // … every batch is whole, and every batch reported committed is there.
    for (auto it = perBatch.constBegin(); it != perBatch.constEnd(); ++it) EXPECT_EQ(it.value(), kCrashOpsPerBatch) << it.key().toStdString();
    for (int batch = 0; batch <= lastCommitted; ++batch)
        EXPECT_TRUE(perBatch.contains(QStringLiteral("batch-%1").arg(batch))) << batch;
    EXPECT_LE(perBatch.size(), lastCommitted + 2);

    const QList<LocalDictionaryRow> dictionary = runTask(db->listDictionaryRows("species"));
    ASSERT_EQ(dictionary.size(), kCrashDictionaryRows);
    QSet<QString> batches;
    for (const LocalDictionaryRow &row : dictionary) batches.insert(row.entityJson);
    EXPECT_EQ(batches.size(), 1);  // one replacement, never a mix of two
    const int dictionaryBatch = QString(*batches.begin()).section(':', 1).chopped(1).toInt();
    EXPECT_GE(dictionaryBatch, lastCommitted);
}

}  // namespace TL_UNITY_ID
