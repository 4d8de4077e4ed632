// Session summaries and the store's operations: create, list, delete, fork, patch, model id,
// raw installs, reconciliation, device ids and the id checks on paths.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "services/sync/local_database.h"
#include "services/sync/session_store/local_database_session_metadata_cache.h"
#include "services/sync/session_store/session_paths.h"
#include "services/sync/session_store/session_transcript_io.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "support/test_helpers.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "support/unity_id.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

TEST(SessionMetadata, TitlesCountsAndForkOrigin) {
    SessionFixture fx;
    auto store = fx.store();
    const QString ownDevice = runTask(store->deviceId());
    auto reminder = userMsg(QStringLiteral("<system-reminder>\nskills"));
    reminder->isMeta = true;
    const struct {
        const char *name;
        MessageList messages;
        QString title;
    } cases[] = {
        {"first line of the first prompt", {userMsg("  Hello\nworld  "), assistantMsg("hi")}, "Hello"},
        {"long prompt cut at 30", {userMsg(QString(40, u'x'))}, QString(30, u'x') + QStringLiteral("…")},
        {"a reminder before the prompt is not the title", {reminder, userMsg("Real", 1)}, "Real"},
        {"a bash-mode prompt is titled as it was typed", {userMsg("<bash-input>pwd</bash-input>")}, "!pwd"},
        {"a slash command by its name and arguments",
         {userMsg("<command-message>review</command-message>\n<command-name>/review</command-name>\n<command-args> 12 </command-args>")},
         "/review 12"},
        {"an empty user title falls back to the AI title",
         {userMsg("q"), systemMsg(SystemSubtype::aiTitle, QStringLiteral(" AI ")), systemMsg(SystemSubtype::userTitle, QStringLiteral("Mine")),
          systemMsg(SystemSubtype::userTitle, QStringLiteral(""))},
         "AI"},
        {"no text at all", {assistantMsg("only the model")}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString sid = newSessionId();
        runTask(store->appendEntries(sid, c.messages));
        const auto meta = runTask(store->getMetadata(sid));
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->title, c.title.isEmpty() ? QStringLiteral("会话 ") + sid.left(8) : c.title);
        EXPECT_EQ(meta->deviceId, ownDevice);
        EXPECT_EQ(meta->lineCount, qint64(c.messages.size()));
        EXPECT_EQ(meta->byteSize, QFileInfo(fx.file("default-sandbox", sid)).size());
        EXPECT_EQ(meta->created, at(0).toDateTime());
    }

    // A fork's summary names its parent and the device it was forked on; broken lines count.
    const QString sid = newSessionId();
    runTask(store->appendEntries(sid, {userMsg("x", 5), systemMsg(SystemSubtype::forkedFrom, QStringLiteral("f"),
                                                                  Json{{"parent_session_id", "p-1"}, {"source_device_id", "dev-a"}}),
                                        systemMsg(SystemSubtype::modelId, {}, Json{{"model_id", "m1"}}),
                                        userMsg("y", 9)}));
    QFile f(fx.file("default-sandbox", sid));
    f.open(QIODevice::Append);
    f.write("not json\n");
    f.close();
    const auto meta = runTask(store->getMetadata(sid));
    EXPECT_EQ(meta->forkedFrom, QStringLiteral("p-1"));
    EXPECT_EQ(meta->deviceId, QStringLiteral("dev-a"));
    EXPECT_EQ(meta->modelId, QStringLiteral("m1"));
    EXPECT_EQ(meta->lineCount, 5);
    // Changed when its file last was: the lines' times are their device's clock.
    EXPECT_EQ(meta->modified, QFileInfo(runTask(store->sessionFileOf(sid))).lastModified().toUTC());
    EXPECT_FALSE(runTask(store->getMetadata(newSessionId())));

    // Lines written by hand: a repeated key reads as its last value (of the line and of the
    // payload), and a line only the slower parser reads (an integer past 64 bits) still counts.
    const QString hand = newSessionId();
    SessionFixture::writeFile(fx.file("default-sandbox", hand),
                              R"({"type":"user","uuid":"a","timestamp":"2026-01-01T00:00:00Z","content":"first","content":"second"})"
                              "\n"
                              R"({"type":"system","subtype":"model_id","payload":{"model_id":"m1","model_id":"m2"},"n":123456789012345678901234567890,)"
                              R"("timestamp":"2026-01-01T00:00:09Z"})"
                              "\n");
    const auto handMeta = runTask(store->getMetadata(hand));
    ASSERT_TRUE(handMeta);
    EXPECT_EQ(handMeta->title, QStringLiteral("second"));
    EXPECT_EQ(handMeta->modelId, QStringLiteral("m2"));
    EXPECT_EQ(handMeta->created, QDateTime(QDate(2026, 1, 1), QTime(0, 0, 0), Qt::UTC));
}

// A store that loaded a transcript adds what it appends to the summary it read instead of
// reading the file again: that summary must equal a fresh store's scan, and a change made by
// someone else must be noticed.
TEST(SessionMetadata, SummaryKeptAcrossAppendsEqualsAFreshScan) {
    SessionFixture fx;
    auto meta = userMsg("<system-reminder>\nskills", 2);
    meta->isMeta = true;
    auto persona = userMsg("second prompt", 4);
    persona->personaId = QStringLiteral("persona-7");
    const struct {
        const char *name;
        MessageList before;
        MessageList appended;
    } cases[] = {
        {"a first prompt in the appended lines", {assistantMsg("hi", {}, 1)}, {meta, userMsg("Hello\nthere", 3)}},
        {"titles and the persona of a later prompt",
         {userMsg("q", 1)},
         {systemMsg(SystemSubtype::aiTitle, QStringLiteral(" AI ")), persona,
          systemMsg(SystemSubtype::userTitle, QStringLiteral("Mine"))}},
        {"fork origin, model and project lines",
         {userMsg("x", 1)},
         {systemMsg(SystemSubtype::forkedFrom, QStringLiteral("f"), Json{{"parent_session_id", "p-1"}, {"source_device_id", "dev-a"}}),
          systemMsg(SystemSubtype::modelId, {}, Json{{"model_id", "m1"}}), assistantMsg("a", {}, 9)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString sid = newSessionId();
        runTask(fx.store()->appendEntries(sid, c.before));
        auto store = fx.store();
        MessageList conversation = runTask(store->loadSession(sid));
        conversation.insert(conversation.end(), c.appended.begin(), c.appended.end());
        runTask(store->appendEntries(sid, conversation));
        const auto kept = runTask(store->getMetadata(sid));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->lineCount, qint64(c.before.size() + c.appended.size()));
        EXPECT_EQ(kept, runTask(fx.store()->getMetadata(sid)));

        // Written by someone else: the store reads the file again.
        QFile f(fx.file("default-sandbox", sid));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("not json\n");
        f.close();
        const auto changed = runTask(store->getMetadata(sid));
        ASSERT_TRUE(changed);
        EXPECT_EQ(changed->lineCount, kept->lineCount + 1);
        EXPECT_EQ(changed, runTask(fx.store()->getMetadata(sid)));
    }
}

TEST(SessionStoreOperations, CreateListAndDelete) {
    SessionFixture fx;
    auto store = fx.store();
    const QString bare = runTask(store->createSession(std::nullopt));
    EXPECT_TRUE(SessionPaths::isValidSessionId(bare));
    EXPECT_EQ(QFileInfo(fx.file("default-sandbox", bare)).size(), 0);
    const QString inProject = runTask(store->createSession(QStringLiteral("p1")));
    const auto lines = SessionFixture::lines(fx.file("p1", inProject));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("subtype"), "project_id");
    EXPECT_EQ(lines[0].at("payload"), Json({{"project_id", "p1"}}));
    EXPECT_FALSE(lines[0].contains("parent_uuid"));

    // Listed from the disk: empty sessions are left out, tombstoned ones stay (flagged).
    auto listed = runTask(store->listSessions());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].sessionId, inProject);
    EXPECT_EQ(listed[0].projectId, QStringLiteral("p1"));

    // Deleting writes a tombstone once, removes the statistics file, keeps the transcript.
    SessionFixture::writeFile(fx.sessionsDir("p1") + "/" + inProject + ".stats.json", "{}");
    runTask(store->deleteSession(inProject));
    const QString tombstone = fx.file("p1", inProject) + ".deleted";
    const QByteArray first = SessionFixture::readFile(tombstone);
    EXPECT_TRUE(first.endsWith("Z"));
    runTask(store->deleteSession(inProject));
    EXPECT_EQ(SessionFixture::readFile(tombstone), first);
    EXPECT_TRUE(QFile::exists(fx.file("p1", inProject)));
    EXPECT_FALSE(QFile::exists(fx.sessionsDir("p1") + "/" + inProject + ".stats.json"));
    listed = runTask(store->listSessions());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].deleted);
}

TEST(SessionStoreOperations, ListingPrefersTheCacheAndReconcileRebuildsIt) {
    SessionFixture fx;
    auto cache = std::make_shared<MemoryMetadataCache>();
    auto store = fx.store(cache);
    const QString a = newSessionId(), b = newSessionId();
    runTask(store->appendEntries(a, {userMsg("a", 1)}));
    runTask(store->appendEntries(b, {userMsg("b", 2)}));
    EXPECT_EQ(cache->rows.size(), 2);  // every write refreshes its row
    // A transcript the cache does not know is not listed while the cache has rows.
    const QString stranger = newSessionId();
    SessionFixture::writeFile(fx.file("p2", stranger), userMsg("s", 3)->toJsonLine().toUtf8() + '\n');
    {
        QFile f(fx.file("p2", stranger));  // written last: the newest
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(60), QFileDevice::FileModificationTime));
    }
    cache->rows.insert("gone", LogOption{"gone", "d", "t", {}, {}, 1, 1});
    const LogOption rowOfA = cache->rows.value(a);
    cache->rows[a].lineCount = 99;  // a row that no longer says what its transcript holds
    auto listed = runTask(store->listSessions());
    EXPECT_EQ(listed.size(), 3u);

    EXPECT_EQ(runTask(store->reconcileMetadataCache()), 3);
    EXPECT_FALSE(cache->rows.contains("gone"));
    EXPECT_EQ(cache->rows.value(a), rowOfA);
    EXPECT_TRUE(cache->rows.contains(stranger));
    listed = runTask(store->listSessions());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].sessionId, stranger);  // newest first
    // The cache's project answers the project lookup of a new store.
    auto fresh = fx.store(cache);
    EXPECT_EQ(runTask(fresh->projectIdFor(stranger)), QStringLiteral("p2"));

    auto withoutCache = fx.store();
    EXPECT_EQ(runTask(withoutCache->reconcileMetadataCache()), 0);
}

// Each chat sync reconciles the cache with the transcripts; what changed on the disk outside
// this store (another program, or while the application was closed) must reach the rows, even a
// rewrite that keeps the file's size.
TEST(SessionStoreOperations, EveryReconcileTakesInWhatChangedOnDiskSinceTheLast) {
    SessionFixture fx;
    auto cache = std::make_shared<MemoryMetadataCache>();
    auto store = fx.store(cache);
    const QString a = newSessionId(), b = newSessionId(), c = newSessionId(), d = newSessionId();
    for (const QString &id : {a, b, c, d}) runTask(store->appendEntries(id, {userMsg("first " + id.left(4), 1)}));
    const auto titleLine = [](const QString &title, int second) {
        auto line = systemMsg(SystemSubtype::userTitle, title);
        line->timestamp = at(second);
        return line->toJsonLine().toUtf8() + '\n';
    };
    ASSERT_EQ(runTask(store->reconcileMetadataCache()), 4);
    const auto sameSecondLater = [](const QString &path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QFileInfo(path).lastModified().addMSecs(300), QFileDevice::FileModificationTime));
    };
    // a: a title appended; b: its prompt rewritten to one of the same length; c: deleted by a
    // tombstone alone; d: its row lost.
    {
        QFile f(fx.file("default-sandbox", a));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(titleLine(QStringLiteral("Renamed"), 2));
    }
    const QString bFile = fx.file("default-sandbox", b);
    QByteArray bytes = SessionFixture::readFile(bFile);
    bytes.replace("first ", "again ");
    SessionFixture::writeFile(bFile, bytes);
    sameSecondLater(bFile);
    SessionFixture::writeFile(fx.file("default-sandbox", c) + ".deleted", "");
    cache->rows.remove(d);

    EXPECT_EQ(runTask(store->reconcileMetadataCache()), 4);
    EXPECT_EQ(cache->rows.value(a).title, QStringLiteral("Renamed"));
    EXPECT_EQ(cache->rows.value(a).lineCount, 2);
    EXPECT_EQ(cache->rows.value(b).title, "again " + b.left(4));
    EXPECT_TRUE(cache->rows.value(c).deleted);
    EXPECT_EQ(cache->rows.value(d).title, "first " + d.left(4));

    // While the application was closed: a new store of the same user finds the change too.
    store.reset();
    QDateTime newest;
    for (const QString &id : {a, c, d}) newest = std::max(newest, QFileInfo(fx.file("default-sandbox", id)).lastModified());
    fx.waitUntilWritesAreDatedAfter(newest);
    {
        QFile f(fx.file("default-sandbox", b));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(userMsg("later", 5)->toJsonLine().toUtf8() + '\n');
        f.write(titleLine(QStringLiteral("While closed"), 6));
    }
    auto reopened = fx.store(cache);
    EXPECT_EQ(runTask(reopened->reconcileMetadataCache()), 4);
    const auto listed = runTask(reopened->listSessions());
    ASSERT_EQ(listed.size(), 3u);  // c is deleted
    EXPECT_EQ(listed[0].sessionId, b);  // the write makes it the newest
    EXPECT_EQ(listed[0].title, QStringLiteral("While closed"));
    // Dated by its file, not by the times its lines carry (another device's clock).
    EXPECT_EQ(listed[0].modified, QFileInfo(fx.file("default-sandbox", b)).lastModified().toUTC());
}

// A transcript that is no longer a file of its own (a link to one elsewhere, a folder of the same
// name, or gone) leaves the rows and the listing at the next reconciliation.
TEST(SessionStoreOperations, ATranscriptReplacedByALinkOrAFolderOrRemovedLeavesTheRows) {
    SessionFixture fx;
    auto cache = std::make_shared<MemoryMetadataCache>();
    auto store = fx.store(cache);
    const QString a = newSessionId(), b = newSessionId(), c = newSessionId();
    for (const QString &id : {a, b, c}) runTask(store->appendEntries(id, {userMsg("first " + id.left(4), 1)}));
    ASSERT_EQ(runTask(store->reconcileMetadataCache()), 3);
    const QString fa = fx.file("default-sandbox", a), fb = fx.file("default-sandbox", b), fc = fx.file("default-sandbox", c);
    QTemporaryDir outside;
    const QString elsewhere = outside.filePath("x.jsonl");
    ASSERT_TRUE(QFile::copy(fa, elsewhere));
    ASSERT_TRUE(QFile::remove(fa));
    ASSERT_TRUE(QFile::link(elsewhere, fa));
    ASSERT_TRUE(QFile::remove(fb));
    ASSERT_TRUE(QDir().mkpath(fb));
    ASSERT_TRUE(QFile::remove(fc));
    EXPECT_EQ(runTask(store->reconcileMetadataCache()), 0);  // none of them is a transcript now
    EXPECT_FALSE(cache->rows.contains(a));
    EXPECT_FALSE(cache->rows.contains(b));
    EXPECT_FALSE(cache->rows.contains(c));
    EXPECT_TRUE(runTask(store->listSessions()).empty());
}

// One damaged transcript (a disk error, bytes another program wrote, a write cut short by a
// crash) must not hide the others: it is passed over with its row kept as it was, logged once
// without its contents, and every other transcript is listed with its title. One without a row
// is listed under its fallback title with its file's time, and opening it says why it cannot be
// shown.
TEST(SessionStoreOperations, ADamagedTranscriptIsPassedOverAndTheOthersStillListed) {
    SessionFixture fx;
    auto cache = std::make_shared<MemoryMetadataCache>();
    const QString good = newSessionId(), elsewhere = newSessionId(), locked = newSessionId(), notUtf8 = newSessionId(),
                  cutShort = newSessionId(), folder = newSessionId();
    {
        auto writer = fx.store(cache);
        for (const QString &id : {good, locked}) runTask(writer->appendEntries(id, {userMsg("first " + id.left(4), 1)}));
    }
    const LogOption rowOfLocked = cache->rows.value(locked);
    const auto line = [](const QString &text, int second) { return userMsg(text, second)->toJsonLine().toUtf8() + '\n'; };
    SessionFixture::writeFile(fx.file("p2", elsewhere), line("written elsewhere", 2));
    SessionFixture::writeFile(fx.file("p2", notUtf8), line("private words", 3) + "{\"type\":\"user\",\"content\":\"\xff\xfe\"}\n");
    SessionFixture::writeFile(fx.file("p2", cutShort), line("cut short", 4) + "{\"type\":\"user\",\"conte");
    ASSERT_TRUE(QDir().mkpath(fx.file("p2", folder)));
    const QString lockedFile = fx.file("default-sandbox", locked);
    ASSERT_TRUE(QFile::setPermissions(lockedFile, {}));
    // A process that may read any file (root) still reads it, and it is listed as usual.
    const bool lockedReads = QFile(lockedFile).open(QIODevice::ReadOnly);

    struct Sink {
        Sink() { capturedLog().clear(), setLogSink(captureLog); }
        ~Sink() { setLogSink(nullptr); }
    } sink;
    const auto titles = [](const std::vector<LogOption> &listed) {
        QMap<QString, QString> out;
        for (const LogOption &row : listed) out.insert(row.sessionId, row.title);
        return out;
    };
    QMap<QString, QString> readable{{good, "first " + good.left(4)}, {elsewhere, "written elsewhere"}, {cutShort, "cut short"}};
    if (lockedReads) readable.insert(locked, rowOfLocked.title);

    // A new store reads every transcript; twice, as each chat sync reconciles again.
    auto store = fx.store(cache);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(runTask(store->reconcileMetadataCache()), int(readable.size()));
        EXPECT_EQ(cache->rows.value(locked), rowOfLocked);
        const LogOption standIn = cache->rows.value(notUtf8);
        EXPECT_EQ(standIn.title, SessionStore::fallbackTitle(notUtf8));
        EXPECT_EQ(standIn.modified, QFileInfo(fx.file("p2", notUtf8)).lastModified().toUTC());
        EXPECT_EQ(standIn.lineCount, 2);
        EXPECT_EQ(standIn.projectId, QString("p2"));
        EXPECT_FALSE(cache->rows.contains(folder));
        QMap<QString, QString> listed = readable;
        listed.insert(locked, rowOfLocked.title);  // from its row, kept
        listed.insert(notUtf8, SessionStore::fallbackTitle(notUtf8));
        EXPECT_EQ(titles(runTask(store->listSessions())), listed);
    }
    EXPECT_EQ(cache->rows.value(cutShort).lineCount, 2);  // the unfinished line counts, as it does once complete
    const QStringList logged = capturedLog().filter(notUtf8);
    ASSERT_EQ(logged.size(), 1) << capturedLog().join('\n').toStdString();
    EXPECT_FALSE(logged[0].contains("private")) << logged[0].toStdString();
    EXPECT_EQ(capturedLog().filter(locked).size(), lockedReads ? 0 : 1);

    // Without a cache the listing walks the disk: the same transcripts, with their titles, and
    // the damaged ones under their fallback titles.
    auto bare = fx.store();
    QMap<QString, QString> onDisk = readable;
    onDisk.insert(notUtf8, SessionStore::fallbackTitle(notUtf8));
    if (!lockedReads) onDisk.insert(locked, SessionStore::fallbackTitle(locked));
    EXPECT_EQ(titles(runTask(bare->listSessions())), onDisk);
    // Opened, the one cut short gives what it has; the others say why they cannot be shown, in
    // the interface's language, the reason itself in the log.
    EXPECT_EQ(runTask(bare->loadSession(cutShort)).size(), 1u);
    const auto refusalOf = [&](const QString &id) {
        try {
            runTask(bare->loadSession(id));
        } catch (const StateError &e) {
            return e.message();
        }
        return QStringLiteral("opened");
    };
    capturedLog().clear();
    EXPECT_EQ(refusalOf(notUtf8), SessionStore::unreadableTranscriptText());
    EXPECT_EQ(capturedLog().filter("not valid UTF-8").size(), 1) << capturedLog().join('\n').toStdString();
    if (!lockedReads) {
        EXPECT_EQ(refusalOf(locked), SessionStore::unreadableTranscriptText());
    }
    // Writing into it fails the same way, and writes nothing.
    const QByteArray before = SessionFixture::readFile(fx.file("p2", notUtf8));
    try {
        runTask(bare->appendEntries(notUtf8, {userMsg("more", 9)}));
        ADD_FAILURE() << "appended to a transcript that is not UTF-8";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), SessionStore::unreadableTranscriptText());
    }
    EXPECT_EQ(SessionFixture::readFile(fx.file("p2", notUtf8)), before);
    QFile::setPermissions(lockedFile, QFile::ReadOwner | QFile::WriteOwner);
}

#ifdef Q_OS_UNIX
// A rewrite that keeps the size and puts the modification time back to the nanosecond (a copy
// that keeps times, a program that restores them) still reaches the row and the opened chain.
TEST(SessionStoreOperations, ARewriteKeepingSizeAndModificationTimeIsReadAgain) {
    SessionFixture fx;
    auto cache = std::make_shared<MemoryMetadataCache>();
    auto store = fx.store(cache);
    const QString id = newSessionId();
    runTask(store->appendEntries(id, {userMsg("first prompt", 1)}));
    ASSERT_EQ(runTask(store->reconcileMetadataCache()), 1);
    ASSERT_EQ(runTask(store->loadSession(id)).size(), 1u);
    const QString file = fx.file("default-sandbox", id);
    const QByteArray path = QFile::encodeName(file);
    struct stat before {};
    ASSERT_EQ(::stat(path.constData(), &before), 0);
    QByteArray bytes = SessionFixture::readFile(file);
    bytes.replace("first prompt", "other prompt");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock tick file times take
    SessionFixture::writeFile(file, bytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.constData(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    EXPECT_EQ(runTask(store->reconcileMetadataCache()), 1);
    EXPECT_EQ(cache->rows.value(id).title, QStringLiteral("other prompt"));
    const MessageList loaded = runTask(store->loadSession(id));
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(loaded[0]->toJsonLine().contains(QStringLiteral("other prompt")));
}
#endif

TEST(SessionStoreOperations, ForkCopiesTheChainWithAForkLine) {
    SessionFixture fx;
    auto store = fx.store();
    const QString source = runTask(store->createSession(QStringLiteral("p1")));
    auto q = userMsg("q", 1);
    auto call = assistantMsg("", {"c1"}, 2);
    auto result = toolResult("c1", 3);
    runTask(store->appendEntries(source, {q, systemMsg(SystemSubtype::aiTitle, QStringLiteral("T")), call, result}));

    const QString fork = runTask(store->forkSession(source));
    EXPECT_TRUE(QFile::exists(fx.file("p1", fork)));
    const MessageList copied = runTask(store->loadSession(fork));
    EXPECT_EQ(uuidsOf(copied), QStringList({q->uuid, call->uuid, result->uuid}));
    const auto lines = SessionFixture::lines(fx.file("p1", fork));
    ASSERT_EQ(lines.size(), 5u);  // project line, three messages, the fork line
    const Json &forkLine = lines.back();
    EXPECT_EQ(forkLine.at("subtype"), "forked_from");
    EXPECT_EQ(forkLine.at("content"), "已从其他会话分支");
    EXPECT_EQ(forkLine.at("is_visible_in_transcript_only"), true);
    EXPECT_EQ(forkLine.at("payload").at("parent_session_id"), Json(source));
    EXPECT_EQ(forkLine.at("payload").at("forked_at_entry_uuid"), Json(result->uuid));
    EXPECT_EQ(forkLine.at("payload").at("source_device_id"), Json(runTask(store->deviceId())));
    EXPECT_FALSE(forkLine.contains("parent_uuid"));
    EXPECT_EQ(runTask(store->getMetadata(fork))->title, QStringLiteral("q"));  // titles are not copied

    try {
        runTask(store->forkSession(newSessionId()));
        FAIL() << "forking a missing session must fail";
    } catch (const StateError &e) {
        EXPECT_TRUE(e.message().startsWith("Cannot fork empty / missing session "));
    }
}

TEST(SessionStoreOperations, PatchKeepsTheStoredLinkAndModelIdIsWrittenOnce) {
    SessionFixture fx;
    auto store = fx.store();
    const QString sid = newSessionId();
    auto q = userMsg("q");
    auto answer = assistantMsg("draft");
    runTask(store->appendEntries(sid, {q, answer}));

    auto patched = std::make_shared<AssistantMessage>(*answer);
    patched->contentBlocks = {TextBlock{QStringLiteral("final")}};
    patched->parentUuid = QStringLiteral("ignored");
    runTask(store->patchMessage(sid, patched));
    auto lines = SessionFixture::lines(fx.file("default-sandbox", sid));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].at("parent_uuid"), Json(q->uuid));
    EXPECT_EQ(contentsOf(runTask(store->loadSession(sid))), QStringList({"q", "final"}));

    // A root line has no stored parent: the patched line has none either.
    auto rootPatch = std::make_shared<AssistantMessage>();
    rootPatch->uuid = q->uuid;
    rootPatch->parentUuid = QStringLiteral("x");
    runTask(store->patchMessage(sid, rootPatch));
    EXPECT_FALSE(SessionFixture::lines(fx.file("default-sandbox", sid))[0].contains("parent_uuid"));
    runTask(store->patchMessage(sid, std::make_shared<AssistantMessage>()));  // no such uuid: nothing
    runTask(store->patchMessage(newSessionId(), patched));                  // no such file: nothing

    runTask(store->setModelId(sid, "m1"));
    runTask(store->setModelId(sid, "m1"));
    runTask(store->setModelId(sid, "m2"));
    lines = SessionFixture::lines(fx.file("default-sandbox", sid));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].at("payload").at("model_id"), "m1");
    EXPECT_EQ(lines[3].at("payload").at("model_id"), "m2");
    EXPECT_EQ(lines[3].at("is_meta"), true);
}

TEST(SessionStoreOperations, ThisDevicesWritesAreDatedByTheBackendsClockHoweverItsOwnIsOff) {
    const QDateTime backendNow = QDateTime::fromString("2026-06-01T12:00:00Z", Qt::ISODate);
    const struct {
        const char *name;
        int deviceAheadSecs;
        bool learned;  // an upload has told the backend's time
        QDateTime dated;
    } cases[] = {
        {"an hour behind", -3600, true, backendNow},
        {"an hour ahead", 3600, true, backendNow},
        {"before the backend told its time", 3600, false, backendNow.addSecs(3600)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx;
        const QDateTime deviceNow = backendNow.addSecs(c.deviceAheadSecs);
        auto clock = std::make_shared<BackendClock>([deviceNow] { return deviceNow; });
        if (c.learned) clock->learn(backendNow);
        auto store = fx.store(nullptr, "user-1", clock);
        const auto datedOnDisk = [&](const QString &project, const QString &id) {
            return QFileInfo(fx.file(project, id)).lastModified().toUTC();
        };

        // A conversation that went up a minute ago, dated by the backend on its arrival.
        const QString uploaded = newSessionId();
        runTask(store->appendEntries(uploaded, {userMsg("earlier"), assistantMsg("ok")}));
        const qint64 bytes = runTask(store->readRawJsonl(uploaded)).toUtf8().size();
        runTask(store->dateUploaded(uploaded, bytes, backendNow.addSecs(-60)));

        // The one written here just now, in each way this device writes a transcript.
        const QString fresh = runTask(store->createSession(QStringLiteral("p1")));
        EXPECT_EQ(datedOnDisk("p1", fresh), c.dated) << "created";
        auto answer = assistantMsg("draft");
        runTask(store->appendEntries(fresh, {userMsg("now"), answer}));
        EXPECT_EQ(datedOnDisk("p1", fresh), c.dated) << "appended";
        auto patched = std::make_shared<AssistantMessage>(*answer);
        patched->contentBlocks = {TextBlock{QStringLiteral("final")}};
        runTask(store->patchMessage(fresh, patched));
        EXPECT_EQ(datedOnDisk("p1", fresh), c.dated) << "patched";

        const std::vector<LogOption> listed = runTask(store->listSessions());
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].sessionId, fresh) << "the conversation written last is on top";
        EXPECT_EQ(listed[0].modified, c.dated);
        EXPECT_EQ(listed[1].modified, backendNow.addSecs(-60));
    }
}

TEST(SessionStoreOperations, RawWriteReplacesTheFileWithItsTimeAndDropsTheOverride) {
    SessionFixture fx;
    auto store = fx.store();
    const QString sid = newSessionId();
    runTask(store->appendEntries(sid, {userMsg("old")}));
    store->setActiveTail(sid, QStringLiteral("x"));
    const QDateTime mtime = QDateTime::fromString("2025-01-02T03:04:05.000Z", Qt::ISODateWithMs);
    const QString text = QString::fromUtf8(userMsg("new")->toJsonLine().toUtf8() + '\n');
    runTask(store->writeRawJsonl(sid, text, mtime, QStringLiteral("p9")));
    EXPECT_EQ(QFileInfo(fx.file("p9", sid)).lastModified().toUTC(), mtime);
    EXPECT_EQ(runTask(store->readRawJsonl(sid)), text);  // the project is remembered
    EXPECT_FALSE(store->hasActiveTailOverride(sid));
    EXPECT_EQ(contentsOf(runTask(store->loadSession(sid))), QStringList({"new"}));
}

TEST(SessionStoreOperations, SnippedUuidsAreCollectedFromSnipBoundaries) {
    auto snip = std::make_shared<SystemMessage>(SystemSubtype::snipBoundary);
    snip->snipMetadata = SnipMetadata{{"a", "b"}, std::nullopt};
    auto other = std::make_shared<SystemMessage>(SystemSubtype::snipBoundary);
    auto more = std::make_shared<SystemMessage>(SystemSubtype::snipBoundary);
    more->snipMetadata = SnipMetadata{{"b", "c"}, std::nullopt};
    EXPECT_EQ(SessionStore::collectSnippedUuids({userMsg("x"), snip, other, more}), QSet<QString>({"a", "b", "c"}));
}

TEST(SessionStoreOperations, ProjectsLearnedAtOnceAreTheOnesFoundOneByOne) {
    SessionFixture fx;
    auto db = LocalDatabase::atPath(fx.root.filePath(QStringLiteral("local.db")), QStringLiteral("user-1"));
    auto cache = std::make_shared<LocalDatabaseSessionMetadataCache>(db.get(), QStringLiteral("user-1"));
    auto cached = [&](const QString &id, std::optional<QString> project, bool deleted) {
        LogOption row;
        row.sessionId = id;
        row.deviceId = QStringLiteral("d1");
        row.modified = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
        row.projectId = std::move(project);
        row.deleted = deleted;
        runTask(cache->upsert(row));
    };
    const QString cachedElsewhere = newSessionId(), deletedCached = newSessionId(), onDisk = newSessionId(),
                  cachedWithoutProject = newSessionId(), badCachedProject = newSessionId(), unknown = newSessionId();
    // The cache names the project even where a folder holds a copy too, and also for a deletion.
    SessionFixture::writeFile(fx.file("p1", cachedElsewhere), userMsg("a")->toJsonLine().toUtf8() + '\n');
    cached(cachedElsewhere, QStringLiteral("p2"), false);
    cached(deletedCached, QStringLiteral("p3"), true);
    SessionFixture::writeFile(fx.file("p4", onDisk), userMsg("b")->toJsonLine().toUtf8() + '\n');
    SessionFixture::writeFile(fx.file("p5", cachedWithoutProject), userMsg("c")->toJsonLine().toUtf8() + '\n');
    cached(cachedWithoutProject, std::nullopt, false);
    cached(badCachedProject, QStringLiteral("../p6"), false);  // not a name this system makes

    const QStringList ids{cachedElsewhere, deletedCached, onDisk, cachedWithoutProject, badCachedProject, unknown};
    QStringList oneByOne;
    auto alone = fx.store(cache);
    for (const QString &id : ids) oneByOne << runTask(alone->projectIdFor(id));
    EXPECT_EQ(oneByOne, QStringList({"p2", "p3", "p4", "p5", "default-sandbox", "default-sandbox"}));

    auto together = fx.store(cache);
    runTask(together->learnProjectsOf(QSet<QString>(ids.begin(), ids.end())));
    QStringList learned;
    for (const QString &id : ids) learned << together->knownProjectOf(id).value_or(QStringLiteral("<none>"));
    EXPECT_EQ(learned, oneByOne);
}

TEST(SessionTranscriptFiles, AWriteFlushedLaterReplacesTheFileWholeAndItsFlushPassesOverFilesGone) {
    SessionFixture fx;
    const QDateTime mtime = QDateTime::fromSecsSinceEpoch(1'767'225'600, Qt::UTC);
    // A received transcript new on this device is written another way than one replacing a copy.
    QString path;
    ASSERT_TRUE(QDir().mkpath(fx.sessionsDir("p1")));
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over a file" : "a new file");
        path = fx.file("p1", newSessionId());
        if (existing) SessionFixture::writeFile(path, "old\n");
        writeWholeFile(path, "new line\n", mtime, FileFlush::later);
        EXPECT_EQ(SessionFixture::readFile(path), QByteArray("new line\n"));
        EXPECT_EQ(QFileInfo(path).lastModified().toUTC(), mtime);
        EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions())
            << "readable by the user alone";
        EXPECT_TRUE(QDir(fx.sessionsDir("p1")).entryList(QDir::Files).filter(QFileInfo(path).fileName() + '.').isEmpty())
            << "no file left beside it";
    }

    const QString gone = fx.file("p1", newSessionId());
    EXPECT_NO_THROW(syncFilesToDisk({path, gone}));
    EXPECT_FALSE(QFile::exists(gone));
    // What cannot be flushed is named.
    try {
        syncFilesToDisk({path, fx.sessionsDir("p1")});
        ADD_FAILURE() << "a folder cannot be flushed as a file";
    } catch (const StateError &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(fx.sessionsDir("p1"))) << e.what();
    }
    // A file in a folder that is not there is not written, and says so.
    EXPECT_THROW(writeWholeFile(fx.file("p1", newSessionId()) + "/x", "y\n", std::nullopt, FileFlush::later), StateError);
}

TEST(SessionStoreOperations, WhatMeetsAFlushUnderWayWaitsForIt) {
    // A flush under way holds the received copies it took. A second flush (a pull and an upload
    // that met a newer copy flush at once) returning before it would record a version whose
    // transcript may not be on the disk yet; a move under it would leave the file at its new
    // place unflushed while its version is recorded.
    struct Case {
        const char *name;
        std::function<QCoro::Task<void>(SessionStore &, const QString &sid)> meet;
        const char *endsIn;
    };
    const std::vector<Case> cases = {
        {"a second flush", [](SessionStore &store, const QString &) { return store.syncInstalled(); }, "p1"},
        {"a move to another project", [](SessionStore &store, const QString &sid) { return store.moveToProject(sid, "p1", "p2"); }, "p2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx;
        auto store = fx.store();
        const QDateTime mtime = QDateTime::fromSecsSinceEpoch(1'767'225'600, Qt::UTC);
        const QString sid = newSessionId();
        const QString received = userMsg("from elsewhere")->toJsonLine() + '\n';
        EXPECT_FALSE(runTask(store->mergeRemoteJsonl(sid, received, mtime, "p1", false)));
        auto flushing = store->syncInstalled();
        runTask(c.meet(*store, sid));
        EXPECT_TRUE(flushing.isReady()) << "it did not wait for the flush that held the installed copy";
        runTask(std::move(flushing));
        EXPECT_EQ(SessionFixture::readFile(fx.file(c.endsIn, sid)), received.toUtf8());
    }
}

TEST(SessionPathsCheck, IdsFromOutsideNeverLeaveTheUserFolder) {
    SessionFixture fx;
    for (const char *bad : {"../x", "a/b", "a\\b", "..", ".", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(SessionPaths::sessionFile("user-1", "p1", QString::fromLatin1(bad)), ArgumentError);
        EXPECT_THROW(SessionPaths::sessionFile("user-1", QString::fromLatin1(bad), "s"), ArgumentError);
        EXPECT_THROW(SessionPaths::ensureProjectDir(QString::fromLatin1(bad), "p1"), ArgumentError);
    }
    EXPECT_THROW(SessionPaths::sessionFile("user-1", "p1", QStringLiteral("a") + QChar(0)), ArgumentError);
    try {
        SessionPaths::ensureProjectDir("", "p1");
        FAIL();
    } catch (const ArgumentError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("userId is required"));
    }
    EXPECT_TRUE(SessionPaths::isValidSessionId("0A1B2C3D-0000-4000-8000-000000000000"));
    EXPECT_FALSE(SessionPaths::isValidSessionId("s1"));
    EXPECT_TRUE(SessionPaths::isValidProjectId("default-sandbox"));
    for (const char *bad : {"P1", "a_b", "a.b", ""}) EXPECT_FALSE(SessionPaths::isValidProjectId(bad)) << bad;
    EXPECT_EQ(SessionPaths::sidechainFile("user-1", "p1", "s", "agent"), fx.sessionsDir("p1") + "/_sidechain/s/agent.jsonl");
    EXPECT_TRUE(QFileInfo(fx.sessionsDir("p1") + "/_sidechain/s").isDir());
    EXPECT_EQ(SessionPaths::toolResultsDir("user-1", "p1", "s"), fx.root.path() + "/user_user-1/projects/p1/tool-results/s");

    // The disk listing takes only names this system gives its transcripts.
    SessionFixture::writeFile(fx.file("p1", "not-a-session"), userMsg("x")->toJsonLine().toUtf8() + '\n');
    SessionFixture::writeFile(fx.file("Upper", newSessionId()), userMsg("x")->toJsonLine().toUtf8() + '\n');
    auto store = fx.store();
    EXPECT_TRUE(runTask(store->listSessions()).empty());
}

TEST(SessionDeviceId, PerUserAndPerInstallation) {
    SessionFixture fx;
    auto deviceOf = [](const QString &user, InstallationIdAccess access) {
        SessionStore store(nullptr, user, std::move(access));
        const QString first = runTask(store.deviceId());
        EXPECT_EQ(runTask(store.deviceId()), first);  // the cached id stays
        return first;
    };
    const QString a1 = deviceOf("user-a", SessionFixture::fixedInstallation("i1"));
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(a1).hasMatch());
    EXPECT_NE(a1, deviceOf("user-b", SessionFixture::fixedInstallation("i1")));
    EXPECT_NE(a1, deviceOf("user-a", SessionFixture::fixedInstallation("i2")));
}

}  // namespace TL_UNITY_ID
