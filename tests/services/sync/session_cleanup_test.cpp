// The 30-day retention pass over files dated by the test.
#include <gtest/gtest.h>

#include "services/sync/session_store/session_cleanup.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// Runs the retention pass over a temporary user folder whose files carry chosen modification
// times, then checks the counts, the files left on disk and the rows left in the metadata cache.
// The pass gets its time from a function that returns this fixed instant, so the results do not
// depend on the day the tests run. Files must be written and dated before the pass runs.
const QDateTime kCleanupNow = QDateTime::fromString("2026-06-01T12:00:00.000Z", Qt::ISODateWithMs);
// Comes to 2026-05-02T12:00Z; the 30 must match the day count handed to the pass.
const QDateTime kCleanupCutoff = kCleanupNow.addDays(-30);

// The time is set last because writing the content would date the file to now. ReadWrite opens it
// without truncating, so the content stays. A failed ASSERT here leaves only this helper; the
// calling test goes on.
void writeDatedFile(const QString &path, const QDateTime &mtime, const QByteArray &content = "x\n") {
    SessionFixture::writeFile(path, content);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(mtime, QFileDevice::FileModificationTime));
}

}  // namespace

TEST(SessionCleanup, RemovesWhatThirtyDaysDidNotTouch) {
    SessionFixture fx;
    auto cache = std::make_shared<MemoryMetadataCache>();
    const QString dir = fx.sessionsDir("p1");
    const QString stale = newSessionId(), edge = newSessionId(), fresh = newSessionId(), recentWithOldTomb = newSessionId();
    // One millisecond past the limit is enough for removal.
    writeDatedFile(dir + "/" + stale + ".jsonl", kCleanupCutoff.addMSecs(-1));
    writeDatedFile(dir + "/" + stale + ".jsonl.deleted", kCleanupCutoff.addMSecs(-1));
    writeDatedFile(dir + "/" + stale + ".stats.json", kCleanupCutoff.addMSecs(-1));
    writeDatedFile(dir + "/" + edge + ".jsonl", kCleanupCutoff);               // exactly at the cutoff: kept
    writeDatedFile(dir + "/" + edge + ".stats.json", kCleanupCutoff);
    writeDatedFile(dir + "/" + fresh + ".jsonl", kCleanupNow);
    writeDatedFile(dir + "/" + recentWithOldTomb + ".jsonl", kCleanupNow);
    writeDatedFile(dir + "/" + recentWithOldTomb + ".jsonl.deleted", kCleanupCutoff.addSecs(-5));
    writeDatedFile(dir + "/orphan.stats.json", kCleanupCutoff.addSecs(-5));
    // These three are 130 days old yet must stay: age alone does not remove a nested agent
    // transcript, a tool result or a file with another suffix.
    writeDatedFile(dir + "/_sidechain/" + stale + "/agent.jsonl", kCleanupCutoff.addDays(-100));
    writeDatedFile(fx.root.path() + "/user_user-1/projects/p1/tool-results/" + stale + "/r.txt", kCleanupCutoff.addDays(-100));
    writeDatedFile(dir + "/notes.txt", kCleanupCutoff.addDays(-100));
    // The session with the old tombstone gets no row, so it is absent from the final key set
    // though its transcript survives.
    for (const QString &id : {stale, edge, fresh, QStringLiteral("no-transcript")}) cache->rows.insert(id, LogOption{id});

    SessionCleanup cleanup("user-1", cache, 30, [] { return kCleanupNow; });
    const SessionCleanupResult result = runTask(cleanup.run());
    // One transcript and two tombstones are counted; the two statistics files removed add to
    // neither number.
    EXPECT_EQ(result, (SessionCleanupResult{1, 2, 0}));
    EXPECT_EQ(result.toString(), QStringLiteral("SessionCleanupResult(jsonl=1 tomb=2 err=0)"));
    for (const QString &gone : {stale + ".jsonl", stale + ".jsonl.deleted", stale + ".stats.json",
                                recentWithOldTomb + ".jsonl.deleted", QStringLiteral("orphan.stats.json")})
        EXPECT_FALSE(QFile::exists(dir + "/" + gone)) << gone.toStdString();
    for (const QString &kept : {edge + ".jsonl", edge + ".stats.json", fresh + ".jsonl", recentWithOldTomb + ".jsonl",
                                "_sidechain/" + stale + "/agent.jsonl", QStringLiteral("notes.txt")})
        EXPECT_TRUE(QFile::exists(dir + "/" + kept)) << kept.toStdString();
    EXPECT_TRUE(QFile::exists(fx.root.path() + "/user_user-1/projects/p1/tool-results/" + stale + "/r.txt"));
    // The cache keeps exactly the sessions whose transcript survived.
    EXPECT_EQ(QSet<QString>(cache->rows.keyBegin(), cache->rows.keyEnd()), QSet<QString>({edge, fresh}));
}

TEST(SessionCleanup, NothingRemovedLeavesTheCacheAlone) {
    SessionFixture fx;
    auto cache = std::make_shared<MemoryMetadataCache>();
    cache->rows.insert("x", LogOption{"x"});
    SessionCleanup noFolder("user-1", cache, 30, [] { return kCleanupNow; });
    EXPECT_EQ(runTask(noFolder.run()), SessionCleanupResult{});

    // Only a tombstone and a statistics file are old here, with no transcript, so the count is 0,
    // 1, 0.
    writeDatedFile(fx.sessionsDir("p1") + "/old.jsonl.deleted", kCleanupCutoff.addDays(-1));
    writeDatedFile(fx.sessionsDir("p1") + "/old.stats.json", kCleanupCutoff.addDays(-1));
    SessionCleanup cleanup("user-1", cache, 30, [] { return kCleanupNow; });
    EXPECT_EQ(runTask(cleanup.run()), (SessionCleanupResult{0, 1, 0}));
    EXPECT_EQ(cache->retainCalls, 0);
    // This row has no transcript on disk, so trimming the cache to surviving sessions would have
    // dropped it.
    EXPECT_TRUE(cache->rows.contains("x"));
}

}  // namespace TL_UNITY_ID
