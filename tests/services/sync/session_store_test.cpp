// Appending to and loading transcripts: parent links, parallel tool results, rewinds,
// compaction relinks, broken and cut-short lines, the per-session write queue.
#include <gtest/gtest.h>

#include "services/sync/session_store/session_transcript_io.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "support/small_disk.h"
#include "utils/errors.h"
#include "utils/json_parse.h"
#include "utils/log.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// The link of one transcript line in three distinguishable forms: a uuid string, JSON null for a
// root, and the text "<absent>" when the key is not there at all. The tests need the last two
// apart, because a root and a line without a link are different things to the loader. The use of
// at() makes a file that is shorter than expected throw instead of reading past the vector.
Json parentUuidOfLine(const std::vector<Json> &lines, size_t i) {
    return lines.at(i).contains("parent_uuid") ? lines.at(i).at("parent_uuid") : Json("<absent>");
}

}  // namespace

TEST(SessionStoreAppend, LinksMessagesToTheChainAndParallelToolResultsToTheirCaller) {
    SessionFixture fx;
    auto store = fx.store();
    const QString sid = newSessionId();

    auto prompt = userMsg("list files", 1);
    auto call = assistantMsg("", {"c1", "c2", "c3"}, 2);
    auto r1 = toolResult("c1", 3), r2 = toolResult("c2", 4), r3 = toolResult("c3", 5);
    EXPECT_EQ(runTask(store->appendEntries(sid, {prompt, call, r1, r2, r3})), 5);
    auto answer = assistantMsg("done", {}, 6);
    // The title leads the second batch on purpose: if it moved the tail, the answer behind it
    // would name the title as its parent instead of r3.
    auto title = systemMsg(SystemSubtype::aiTitle, QStringLiteral("Listing"));
    auto orphan = toolResult("never-issued", 7);
    EXPECT_EQ(runTask(store->appendEntries(sid, {title, answer, orphan})), 3);

    const auto lines = SessionFixture::lines(fx.file("default-sandbox", sid));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(parentUuidOfLine(lines, 0), Json());                     // a new chain's root: null
    EXPECT_EQ(parentUuidOfLine(lines, 1), Json(prompt->uuid));
    for (size_t i : {2u, 3u, 4u}) EXPECT_EQ(parentUuidOfLine(lines, i), Json(call->uuid)) << i;  // all name the caller
    EXPECT_EQ(parentUuidOfLine(lines, 5), Json("<absent>"));           // the title line carries no link
    EXPECT_EQ(parentUuidOfLine(lines, 6), Json(r3->uuid));             // and does not move the tail
    EXPECT_EQ(parentUuidOfLine(lines, 7), Json());                     // a result of an unknown call: root
    // "parent_uuid" sits right after "timestamp".
    auto it = lines[1].begin();
    // Three steps from begin() reach the fourth key, so this pins the key order of a written line
    // and not just the presence of the link.
    std::advance(it, 3);
    EXPECT_EQ(it.key(), "parent_uuid");

    // Loading puts the siblings back between the caller and the result on the chain.
    const MessageList loaded = runTask(store->loadSession(sid));
    // Walking parents back from the answer gives answer, r3, call, prompt, which misses r1 and r2;
    // they come back as the other results of the same call. The orphan stands last in the file,
    // yet the load neither starts from it nor returns it, and the title is left out as well.
    EXPECT_EQ(uuidsOf(loaded), QStringList({prompt->uuid, call->uuid, r1->uuid, r2->uuid, r3->uuid, answer->uuid}));
}

TEST(SessionStoreAppend, EmptyAndRepeatedBatchesWriteNothing) {
    SessionFixture fx;
    auto store = fx.store();
    const QString sid = newSessionId();
    // An empty batch must not even create the transcript: the file is still missing afterwards, so
    // a session without messages leaves nothing on disk.
    EXPECT_EQ(runTask(store->appendEntries(sid, {})), 0);
    EXPECT_FALSE(QFile::exists(fx.file("default-sandbox", sid)));

    auto m = userMsg("hi");
    // The returned count is the number of lines written, not the number of messages passed in: two
    // go in and one is written here, and the same message in a later batch gives 0.
    EXPECT_EQ(runTask(store->appendEntries(sid, {m, m})), 1);  // twice in one batch: once
    EXPECT_EQ(runTask(store->appendEntries(sid, {m})), 0);     // already in the file
    EXPECT_EQ(SessionFixture::lines(fx.file("default-sandbox", sid)).size(), 1u);
}

TEST(SessionStoreAppend, CompactBoundariesAndActiveTailOverrides) {
    SessionFixture fx;
    auto store = fx.store();
    const QString sid = newSessionId();
    auto a = userMsg("a");
    auto b = assistantMsg("b");
    auto boundary = systemMsg(SystemSubtype::compactBoundary, QStringLiteral("compacted"));
    auto summary = userMsg("summary");
    runTask(store->appendEntries(sid, {a, b, boundary, summary}));
    auto lines = SessionFixture::lines(fx.file("default-sandbox", sid));
    EXPECT_EQ(parentUuidOfLine(lines, 2), Json("<absent>"));
    EXPECT_EQ(parentUuidOfLine(lines, 3), Json(boundary->uuid));

    // A rewind to "no message": the next line is a root and the override follows it.
    store->setActiveTail(sid, std::nullopt);
    // activeTailFor() gives nullopt here although an override is set, because nullopt is itself
    // the value "continue from no message". hasActiveTailOverride() is what tells this state from
    // having no override.
    EXPECT_TRUE(store->hasActiveTailOverride(sid));
    EXPECT_EQ(store->activeTailFor(sid), std::nullopt);
    auto fresh = userMsg("again");
    auto reply = assistantMsg("reply");
    runTask(store->appendEntries(sid, {fresh}));
    runTask(store->appendEntries(sid, {reply}));
    lines = SessionFixture::lines(fx.file("default-sandbox", sid));
    EXPECT_EQ(parentUuidOfLine(lines, 4), Json());
    EXPECT_EQ(parentUuidOfLine(lines, 5), Json(fresh->uuid));
    EXPECT_EQ(store->activeTailFor(sid), reply->uuid);

    // Rewind to "a": the newest branch wins when loading, the abandoned messages are gone.
    store->setActiveTail(sid, a->uuid);
    // The file now holds seven lines on three branches: a, b, boundary, summary; then fresh,
    // reply; then this one, whose parent is a. The load follows the last branch back, so two
    // messages remain.
    auto branch = assistantMsg("other answer");
    runTask(store->appendEntries(sid, {branch}));
    // The override goes before the load, so the result shows that the file alone is enough to find
    // the newest branch.
    store->clearActiveTail(sid);
    EXPECT_FALSE(store->hasActiveTailOverride(sid));
    EXPECT_EQ(contentsOf(runTask(store->loadSession(sid))), QStringList({"a", "other answer"}));
}

TEST(SessionStoreAppend, ProjectFoundByFolderScanElseDefaultSandbox) {
    SessionFixture fx;
    const QString known = newSessionId();
    // Written straight to disk under p1 before the store is made, so the folder on disk is what
    // ties this session to its project. An append that ignored it would start a second transcript
    // under default-sandbox, and the count of 2 below would fail.
    SessionFixture::writeFile(fx.file("p1", known), userMsg("x")->toJsonLine().toUtf8() + '\n');
    auto store = fx.store();
    EXPECT_EQ(runTask(store->projectIdFor(known)), QStringLiteral("p1"));
    runTask(store->appendEntries(known, {userMsg("y")}));
    EXPECT_EQ(SessionFixture::lines(fx.file("p1", known)).size(), 2u);

    const QString unknown = newSessionId();
    // Asking for the project of a session that has no file gives the default, and the first append
    // then creates the transcript there.
    EXPECT_EQ(runTask(store->projectIdFor(unknown)), QStringLiteral("default-sandbox"));
    runTask(store->appendEntries(unknown, {userMsg("z")}));
    EXPECT_TRUE(QFile::exists(fx.file("default-sandbox", unknown)));
}

TEST(SessionStoreAppend, WritesOfOneSessionRunInOrderAndAFailureDoesNotBlockTheNext) {
    SessionFixture fx;
    auto store = fx.store();
    const QString sid = newSessionId();
    auto a = userMsg("a"), c = userMsg("c");
    auto b = assistantMsg("b");
    // Issued back to back without waiting: the second links to the last of the first.
    auto first = store->appendEntries(sid, {a, b});
    auto second = store->appendEntries(sid, {c});
    EXPECT_EQ(runTask(std::move(first)), 2);
    EXPECT_EQ(runTask(std::move(second)), 1);
    EXPECT_EQ(parentUuidOfLine(SessionFixture::lines(fx.file("default-sandbox", sid)), 2), Json(b->uuid));

    // A transcript that is not UTF-8 fails each append with its own error; none hangs.
    const QString broken = newSessionId();
    // The bytes 0xff and 0xfe can't occur in UTF-8 at all, so the existing file can't be read when
    // an append needs its tail.
    SessionFixture::writeFile(fx.file("default-sandbox", broken), "\xff\xfe\n");
    auto x = store->appendEntries(broken, {userMsg("x")});
    auto y = store->appendEntries(broken, {userMsg("y")});
    EXPECT_THROW(runTask(std::move(x)), StateError);
    // The second failure matters as much as the first: a queue that stopped at the first exception
    // would leave this task waiting for ever.
    EXPECT_THROW(runTask(std::move(y)), StateError);
    // A refused append leaves the file byte for byte as it was. It neither adds a line behind the
    // unreadable one nor removes it.
    EXPECT_EQ(SessionFixture::readFile(fx.file("default-sandbox", broken)), QByteArray("\xff\xfe\n"));
}

TEST(SessionStoreAppend, ALineCutShortByACrashIsSkippedAndLaterLinesStayWhole) {
    SessionFixture fx;
    auto store = fx.store();
    const QString sid = newSessionId();
    auto a = userMsg("a");
    auto b = assistantMsg("b");
    runTask(store->appendEntries(sid, {a, b}));
    // A crash in the middle of the next write: half a line, without its line end, and a
    // multi-byte character cut in two.
    const QString path = fx.file("default-sandbox", sid);
    // The half line is cut from a real message line, so it starts like any whole one and goes
    // wrong only at its end.
    QByteArray half = userMsg(QStringLiteral("中文"))->toJsonLine().toUtf8();
    // Keeps everything up to and including the first byte of the second character, which takes
    // three bytes in UTF-8. If that character starts at byte 100 of a 150-byte line, 150 - 100 - 1
    // = 49 bytes are cut and 101 stay, the last being a lone 0xe6. The loader therefore has to put
    // up with bad UTF-8 in an unfinished last line, while in a line that has its line end it
    // refuses the file.
    half.chop(half.size() - half.indexOf("\xe6\x96\x87") - 1);
    QFile f(path);
    f.open(QIODevice::Append);
    f.write(half);
    f.close();

    // The list is static so that the sink can be a lambda without captures. Being static it
    // outlives the test body, so it is cleared before use in case the test runs more than once in
    // one process.
    static QStringList logged;
    logged.clear();
    setLogSink([](const QString &jsonlLine) { logged << jsonlLine; });
    // A second store on the same folder knows nothing of the first one's tail or uuids, so what it
    // knows about this session comes from the file.
    auto store2 = fx.store();  // a restart
    EXPECT_EQ(contentsOf(runTask(store2->loadSession(sid))), QStringList({"a", "b"}));
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const QString &l) { return l.contains("incomplete last line"); }));
    // The sink is taken off before the next append, so later log lines no longer go into the list.
    setLogSink(nullptr);

    auto c = userMsg("c");
    runTask(store2->appendEntries(sid, {c}));
    // The unfinished line is dropped before the next write: only whole lines remain.
    const QList<QByteArray> raw = SessionFixture::readFile(path).split('\n');
    // Had the half line stayed, c would have been written directly behind it on the same line, and
    // neither of the two could be read. The piece count alone shows that this did not happen.
    ASSERT_EQ(raw.size(), 4);  // a, b, c and the empty piece after the last line end
    // The link skips the dropped line and names b, the last whole message.
    EXPECT_EQ(Json::parse(raw[2].toStdString()).at("parent_uuid"), Json(b->uuid));
    EXPECT_EQ(contentsOf(runTask(store2->loadSession(sid))), QStringList({"a", "b", "c"}));
}

// ---------------------------------------------------------------------------------------------
// Loading hand-written files

namespace {

// dump() without an indent puts the object on one line and escapes line breaks inside strings, so
// the added '\n' is the sole line end.
QByteArray jsonlLine(const Json &object) { return QByteArray::fromStdString(object.dump()) + '\n'; }

// The parent has three states: nullopt (written {} by callers) leaves the key out, nullptr writes
// null for a root, and a string writes a link. Mixing up {} and nullptr changes the case being
// tested, as a missing key marks a line from before parent links. The extra keys are put in last
// and replace earlier ones of the same name.
Json transcriptObject(const char *type, const char *uuid, int second, std::optional<const char *> parent, Json extra = Json::object()) {
    Json j{{"type", type}, {"uuid", uuid}, {"timestamp", at(second).toIso8601()}};
    if (parent) j["parent_uuid"] = *parent ? Json(*parent) : Json();
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    return j;
}
// The uuid doubles as the content, which keeps the hand-written files readable when a case fails.
Json userJsonl(const char *uuid, int second, std::optional<const char *> parent) {
    return transcriptObject("user", uuid, second, parent, Json{{"content", uuid}});
}
// A tool result is a line of type "user" too; the tool_call_id is what sets it apart from a prompt
// and ties it to its caller.
Json resultJsonl(const char *uuid, int second, std::optional<const char *> parent, const char *callId) {
    return transcriptObject("user", uuid, second, parent, Json{{"content", uuid}, {"tool_call_id", callId}});
}
// The text block comes first and holds the uuid, then one tool_use block follows per call id.
// Tests that replace the text rely on it being content_blocks[0].
Json assistantJsonl(const char *uuid, int second, std::optional<const char *> parent, QStringList calls = {}) {
    Json blocks = Json::array({Json{{"type", "text"}, {"text", uuid}}});
    for (const QString &c : calls) blocks.push_back(Json{{"type", "tool_use"}, {"tool_call_id", c}, {"tool_name", "Bash"}, {"arguments", Json::object()}});
    return transcriptObject("assistant", uuid, second, parent, Json{{"content_blocks", blocks}});
}
// System lines get second 0 wherever they stand in the file, so their timestamp says nothing about
// their place. They have no parent key unless the caller puts "parent_uuid" into extra, as the
// compact boundary cases do.
Json systemJsonl(const char *uuid, const char *subtype, Json extra = Json::object()) {
    extra["subtype"] = subtype;
    return transcriptObject("system", uuid, 0, std::nullopt, extra);
}

// A new session id and a new store for each text, so that no cached transcript or remembered tail
// from one case reaches the next, even though the cases share the fixture.
QStringList loadedUuidsOf(SessionFixture &fx, const QByteArray &text) {
    const QString sid = newSessionId();
    SessionFixture::writeFile(fx.file("default-sandbox", sid), text);
    auto store = fx.store();
    return uuidsOf(runTask(store->loadSession(sid)));
}

}  // namespace

TEST(SessionStoreLoad, RebuildsTheChainFromHandWrittenFiles) {
    SessionFixture fx;
    // Two cases worth tracing. With results written r2, r3, r1, the chain is u1, a1, r1, a2,
    // because a2 names r1; r2 and r3 (seconds 4 and 5) are then put in before r1 (second 6). In
    // the cycle, the walk starts at a1, goes to u1, whose parent is a1 again, and stops there,
    // which gives u1, a1 instead of an endless loop.
    const struct {
        const char *name;
        QByteArray text;
        // The uuids in the order the loader returns them, root first. Comparing the whole list
        // catches extra messages and wrong order as well as missing ones.
        QStringList expected;
    } cases[] = {
        {"lines from before parent links chain in file order",
         jsonlLine(userJsonl("u1", 1, {})) + jsonlLine(systemJsonl("t1", "ai_title", {{"content", "T"}})) +
             jsonlLine(assistantJsonl("a1", 2, {})) + jsonlLine(userJsonl("u2", 3, {})),
         {"u1", "a1", "u2"}},
        {"parallel results written r2, r3, r1 come back in timestamp order before the one on the chain",
         jsonlLine(userJsonl("u1", 1, nullptr)) + jsonlLine(assistantJsonl("a1", 2, "u1", {"c1", "c2", "c3"})) +
             jsonlLine(resultJsonl("r2", 4, "a1", "c2")) + jsonlLine(resultJsonl("r3", 5, "a1", "c3")) +
             jsonlLine(resultJsonl("r1", 6, "a1", "c1")) + jsonlLine(assistantJsonl("a2", 7, "r1")),
         {"u1", "a1", "r2", "r3", "r1", "a2"}},
        {"a file ending in tool results ends with the caller and all its results",
         jsonlLine(userJsonl("u1", 1, nullptr)) + jsonlLine(assistantJsonl("a1", 2, "u1", {"c1", "c2"})) +
             jsonlLine(resultJsonl("r2", 6, "a1", "c2")) + jsonlLine(resultJsonl("r1", 5, "a1", "c1")),
         {"u1", "a1", "r1", "r2"}},
        {"a rewind branch: the newest branch wins",
         jsonlLine(userJsonl("u1", 1, nullptr)) + jsonlLine(assistantJsonl("a1", 2, "u1")) + jsonlLine(userJsonl("u2", 3, "a1")) +
             jsonlLine(assistantJsonl("a2", 4, "u2")) + jsonlLine(userJsonl("u3", 5, "a1")),
         {"u1", "a1", "u3"}},
        {"the later of two lines with one uuid is returned",
         jsonlLine(userJsonl("u1", 1, nullptr)) + jsonlLine(assistantJsonl("a1", 2, "u1")) +
             jsonlLine(transcriptObject("assistant", "a1", 3, "u1", Json{{"content_blocks", Json::array({Json{{"type", "text"}, {"text", "new"}}})}})),
         {"u1", "a1"}},
        {"a keyless tool result after keyed lines hangs nowhere",
         jsonlLine(userJsonl("u1", 1, nullptr)) + jsonlLine(assistantJsonl("a1", 2, "u1", {"c1"})) + jsonlLine(resultJsonl("r1", 3, {}, "c1")),
         {"u1", "a1"}},
        {"metadata lines alone load as nothing",
         jsonlLine(systemJsonl("t1", "ai_title", {{"content", "T"}})) + jsonlLine(systemJsonl("m1", "model_id", {{"payload", {{"model_id", "x"}}}})),
         {}},
        {"broken lines and blank lines are skipped",
         "\n  \n" + jsonlLine(userJsonl("u1", 1, nullptr)) + "{not json\n[1,2]\n" + jsonlLine(Json{{"type", "user"}}) +
             jsonlLine(assistantJsonl("a1", 2, "u1")),
         {"u1", "a1"}},
        {"a parent cycle ends at the first repeat",
         jsonlLine(userJsonl("u1", 1, "a1")) + jsonlLine(assistantJsonl("a1", 2, "u1")), {"u1", "a1"}},
        {"a compact boundary without preserved segment stays in place",
         jsonlLine(userJsonl("u1", 1, nullptr)) + jsonlLine(assistantJsonl("a1", 2, "u1")) +
             jsonlLine(systemJsonl("b1", "compact_boundary", {{"parent_uuid", "a1"}})) + jsonlLine(userJsonl("s1", 3, "b1")),
         {"u1", "a1", "b1", "s1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loadedUuidsOf(fx, c.text), c.expected);
    }
}

TEST(SessionStoreLoad, AMessageWrittenAgainAfterItsChildIsFollowedInItsLaterForm) {
    // a1 is written again after u2, which continues it: the chain runs through the later line,
    // not through the earlier one that stands right before u2.
    SessionFixture fx;
    const QString sid = newSessionId();
    // Same uuid and same parent as the first a1, with a later second and another text. The text is
    // what shows below which of the two lines was used, since the uuids are equal.
    const Json later = transcriptObject("assistant", "a1", 4, "u1",
                                        Json{{"content_blocks", Json::array({Json{{"type", "text"}, {"text", "new"}}})}});
    SessionFixture::writeFile(fx.file("default-sandbox", sid),
                              jsonlLine(userJsonl("u1", 1, nullptr)) + jsonlLine(assistantJsonl("a1", 2, "u1")) +
                                  jsonlLine(userJsonl("u2", 3, "a1")) + jsonlLine(later) + jsonlLine(userJsonl("u3", 5, "u2")));
    // The chain is u3, u2, a1, u1 from the end. By the time u2 asks for a1, the file has two lines
    // of that name, and the one nearest above u2 is the outdated one. The temporary store lives
    // until the end of this statement, long enough for the load to finish.
    const MessageList chain = runTask(fx.store()->loadSession(sid));
    ASSERT_EQ(uuidsOf(chain), QStringList({"u1", "a1", "u2", "u3"}));
    EXPECT_EQ(chain[1]->content(), QStringLiteral("new"));
}

TEST(SessionStoreLoad, PreservedSegmentFollowsTheSummary) {
    SessionFixture fx;
    // h0 → p1 → p2 (preserved) → boundary → summary; then n1 after the summary.
    const Json segment{{"anchor_uuid", "sum"}, {"head_uuid", "p1"}, {"tail_uuid", "p2"}};
    const QByteArray text = jsonlLine(userJsonl("h0", 1, nullptr)) + jsonlLine(assistantJsonl("p1", 2, "h0")) +
                            jsonlLine(userJsonl("p2", 3, "p1")) +
                            jsonlLine(systemJsonl("b1", "compact_boundary", {{"parent_uuid", "p2"}, {"preserved_segment", segment}})) +
                            jsonlLine(userJsonl("sum", 4, "b1")) + jsonlLine(assistantJsonl("n1", 5, "sum"));
    // By parent links alone the order would be h0, p1, p2, b1, sum, n1. With the segment, p1 and
    // p2 move behind the anchor: the boundary follows h0, p1 follows sum, and n1, whose own line
    // names sum, comes after p2. No message is lost or returned twice.
    EXPECT_EQ(loadedUuidsOf(fx, text), QStringList({"h0", "b1", "sum", "p1", "p2", "n1"}));

    // A segment naming a message the file does not hold changes nothing.
    const Json missing{{"anchor_uuid", "sum"}, {"head_uuid", "nope"}, {"tail_uuid", "p2"}};
    // The same chain, but the head names a uuid that is on no line. The segment can't be cut out,
    // so the plain parent order stays, with p1 and p2 before the boundary.
    const QByteArray unchanged = jsonlLine(userJsonl("h0", 1, nullptr)) + jsonlLine(assistantJsonl("p1", 2, "h0")) +
                                 jsonlLine(userJsonl("p2", 3, "p1")) +
                                 jsonlLine(systemJsonl("b1", "compact_boundary", {{"parent_uuid", "p2"}, {"preserved_segment", missing}})) +
                                 jsonlLine(userJsonl("sum", 4, "b1"));
    EXPECT_EQ(loadedUuidsOf(fx, unchanged), QStringList({"h0", "p1", "p2", "b1", "sum"}));
}

TEST(SessionStoreLoad, MissingEmptyAndNonUtf8Files) {
    SessionFixture fx;
    auto store = fx.store();
    // A session without a file and one with an empty file both load as an empty list, not as an
    // error.
    EXPECT_TRUE(runTask(store->loadSession(newSessionId())).empty());
    const QString empty = newSessionId();
    SessionFixture::writeFile(fx.file("default-sandbox", empty), "");
    EXPECT_TRUE(runTask(store->loadSession(empty)).empty());
    const QString bad = newSessionId();
    // 0xc3 opens a two-byte character, and 0x28, a plain "(", can't be its second byte. The whole
    // first line does not save the file: a line that is broken JSON is skipped, but bad UTF-8
    // refuses the transcript.
    SessionFixture::writeFile(fx.file("default-sandbox", bad), jsonlLine(userJsonl("u1", 1, nullptr)) + "\xc3\x28\n");
    EXPECT_THROW(runTask(store->loadSession(bad)), StateError);

    // Bytes that are not UTF-8 refuse the whole transcript wherever they stand: inside a text of
    // an otherwise whole line, or on a line of a long transcript's last slice.
    QByteArray good;
    // The character takes three bytes, so one line's content is 6000 bytes and 400 lines come to
    // about 2.4 million, above the 2 MiB asserted below. The size matters because only a long
    // transcript is read in slices.
    const QString filler(2000, u'字');
    for (int i = 0; i < 400; ++i) {
        // The id is a temporary that lives until the end of this statement, which is enough
        // because userJsonl copies the text into the Json.
        Json line = userJsonl(("u" + QByteArray::number(i)).constData(), i % 50, nullptr);
        line["content"] = filler.toStdString();
        good += jsonlLine(line);
    }
    ASSERT_GT(good.size(), 2 << 20);
    // The bad byte stands in an ordinary literal between two raw ones, since a raw literal would
    // keep \xff as four characters. Around it the line is whole JSON with its line end, so it
    // can't pass for a broken or unfinished line.
    const QByteArray inText = R"({"type":"user","uuid":"x","timestamp":"2025-01-01T00:00:00.000Z","content":"a)" "\xff" R"( b"})" "\n";
    // The bad bytes in three places: in a short transcript, on the last line of a long one, and on
    // the line before the last of a long one, where a whole line follows.
    for (const QByteArray &bytes : {inText, good + inText, good + "\xc3\x28\n" + jsonlLine(userJsonl("last", 1, nullptr))}) {
        SCOPED_TRACE(bytes.size());
        EXPECT_THROW(parseTranscriptBytes(bytes, QStringLiteral("bad")), StateError);
    }
    // The counter-check: the same long text without the added bytes parses, so the errors above
    // come from those bytes and not from the size. All 400 lines are roots, and still all are
    // returned, because parsing does not yet pick a chain.
    EXPECT_EQ(parseTranscriptBytes(good, QStringLiteral("good")).size(), 400u);
}

TEST(SessionStoreLoad, ALongTranscriptKeepsItsLineOrder) {
    // Several megabytes: the lines decode in slices, and come back in the file's order.
    QByteArray bytes;
    const QString filler(2000, u'字');
    for (int i = 0; i < 2000; ++i) {
        // Held in a named variable because the pointer from constData() is handed on and must stay
        // valid during the call.
        const QByteArray id = "u" + QByteArray::number(i);
        Json line = userJsonl(id.constData(), i % 50, nullptr);
        line["content"] = (filler + QString::number(i)).toStdString();
        bytes += jsonlLine(line);
        // Adds a broken line after messages 7, 507, 1007 and 1507. Skipping them must not shift
        // the messages that follow, so the result still has exactly 2000 entries.
        if (i % 500 == 7) bytes += "{broken\n";
    }
    const std::vector<ParsedLine> lines = parseTranscriptBytes(bytes, QStringLiteral("long"));
    ASSERT_EQ(lines.size(), 2000u);
    // The seconds repeat every 50 lines, so sorting by timestamp could not restore this order; it
    // has to come from the position in the file. ASSERT stops at the first wrong entry instead of
    // reporting thousands.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(lines[size_t(i)].message->uuid, QStringLiteral("u%1").arg(i));
}

TEST(SessionStoreLoad, ALongTranscriptsSummaryIsTheFoldOfEachOfItsLines) {
    // Read in slices on several threads, the summary must be the one its lines give in file
    // order: the first time and prompt, the last persona of a prompt, and the last title, fork,
    // project and model, wherever they stand among thousands of replies; a meta prompt names no
    // persona, and the last title line without text takes the title away.
    const QString filler(300, u'字');
    QByteArray bytes;
    const auto put = [&](Json line) { bytes += jsonlLine(line); };
    // A reply carries about 900 bytes of text, and 6000 of them exceed the 4 MiB asserted below,
    // which spreads the few lines that matter over different slices.
    const auto reply = [&](int i) {
        Json line = assistantJsonl(("a" + QByteArray::number(i)).constData(), i % 50, nullptr);
        line["content_blocks"][0]["text"] = filler.toStdString();
        put(line);
    };
    // The extra keys replace those userJsonl has set, so a case can give its own content or leave
    // the uuid standing as the text.
    const auto prompt = [&](int i, Json extra) {
        Json line = userJsonl(("u" + QByteArray::number(i)).constData(), i % 50, nullptr);
        for (auto it = extra.begin(); it != extra.end(); ++it) line[it.key()] = it.value();
        put(line);
    };
    // Two lines that yield no message at the very start. They still count in the summary's number
    // of lines.
    bytes += "[1]\n{broken\n";
    for (int i = 0; i < 6000; ++i) {
        // This meta prompt comes before any real one, so it would win as first prompt if meta
        // lines were not left out. The one at 5900 tests the other end: its persona comes last and
        // must not replace p2.
        if (i == 10) prompt(i, Json{{"is_meta", true}, {"content", "reminder"}, {"persona_id", "meta"}});
        if (i == 2500) prompt(i, Json{{"content", "  第一个问题  "}, {"persona_id", "p1"}});
        // A prompt without a persona leaves the earlier one in force. The next one at 4000 does
        // the same, and p2 at 4001 is then the last real value.
        if (i == 2600) prompt(i, Json{{"content", "second"}});
        if (i == 3000) put(systemJsonl("t1", "ai_title", Json{{"content", " 标题一 "}}));
        if (i == 3100) put(systemJsonl("f1", "forked_from", Json{{"payload", {{"parent_session_id", "s0"}, {"source_device_id", "d1"}}}}));
        if (i == 4000) prompt(i, Json{{"content", "third"}});
        if (i == 4001) prompt(i, Json{{"content", "fourth"}, {"persona_id", "p2"}});  // after a prompt in its slice
        if (i == 4500) put(systemJsonl("m1", "model_id", Json{{"payload", {{"model_id", "m-1"}}}}));
        if (i == 5000) put(systemJsonl("n1", "user_title", Json{{"content", "mine"}}));
        if (i == 5500) put(systemJsonl("p1", "project_id", Json{{"payload", {{"project_id", "proj"}}}}));
        if (i == 5900) prompt(i, Json{{"is_meta", true}, {"content", "later"}, {"persona_id", "meta2"}});
        // A title line with no content, after "标题一" at 3000. Merging slices must therefore tell
        // "no title line here" from "a title line that clears", or the old title would come back.
        if (i == 5950) put(systemJsonl("t2", "ai_title"));
        reply(i);
    }
    ASSERT_GT(bytes.size(), 4 << 20);

    // The reference result: one summary, fed line by line in file order on this thread. Blank
    // pieces are skipped because split() gives an empty one after the last line end.
    TranscriptSummary expected;
    for (const QByteArray &line : bytes.split('\n'))
        if (!line.trimmed().isEmpty()) expected.add(readLineSummaryFields(std::string_view(line.constData(), size_t(line.size()))));
    std::optional<TranscriptSummary> summary;
    // The messages are not looked at here; the summary comes back through the last argument.
    parseTranscriptBytes(bytes, QStringLiteral("long"), nullptr, &summary);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->lines, expected.lines);
    // 6000 replies, the 12 special lines put in by the ifs, and the 2 unreadable ones at the
    // start.
    EXPECT_EQ(summary->lines, 6000 + 12 + 2);
    EXPECT_EQ(summary->created, expected.created);
    EXPECT_EQ(summary->firstPrompt, expected.firstPrompt);
    ASSERT_TRUE(summary->firstPrompt.has_value());
    EXPECT_TRUE(summary->firstPrompt->contains(QStringLiteral("第一个问题"))) << summary->firstPrompt->toStdString();
    // Checked against a written-out value as well as against the fold. The fold alone would not
    // notice a mistake that both ways of building the summary share.
    EXPECT_EQ(summary->personaId, std::optional<QString>(QStringLiteral("p2")));
    EXPECT_EQ(summary->personaId, expected.personaId);
    EXPECT_EQ(summary->aiTitle, std::nullopt);
    EXPECT_EQ(summary->aiTitle, expected.aiTitle);
    EXPECT_EQ(summary->userTitle, std::optional<QString>(QStringLiteral("mine")));
    // One forked_from line fills two fields: the parent session here and the device it came from
    // in the next check.
    EXPECT_EQ(summary->forkedFrom, std::optional<QString>(QStringLiteral("s0")));
    EXPECT_EQ(summary->originDevice, std::optional<QString>(QStringLiteral("d1")));
    EXPECT_EQ(summary->projectId, std::optional<QString>(QStringLiteral("proj")));
    EXPECT_EQ(summary->modelId, std::optional<QString>(QStringLiteral("m-1")));
}

TEST(SessionStoreLoad, EachLineReadsAsTheJsonReaderReadsIt) {
    // The one-pass reader against the reader of a decoded Json object, line by line: the same
    // lines refused, the same message (written back) and the same "parent_uuid" key otherwise.
    const auto throughJson = [](const std::string &line) -> std::optional<ParsedLine> {
        const Json object = parseJson(std::string_view(line)).value_or(Json());
        if (!object.is_object()) return std::nullopt;
        try {
            return ParsedLine{Message::fromJson(object), object.contains("parent_uuid")};
        } catch (const std::exception &) {
            return std::nullopt;
        }
    };
    // The uuid and timestamp shared by most cases, with no comma at either end, so each case
    // supplies its own separators.
    const std::string head = R"("uuid":"m1","timestamp":"2026-01-02T03:04:05.678Z")";
    // 300 arrays inside one another: well-formed JSON that is refused for its depth alone.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    const struct {
        const char *what;
        std::string line;
        // Whether the line should be read at all. Both readers are held to it, so a case where
        // they agree on the wrong answer fails too. For the wrapping count, 18446744073709551615
        // is 2^64 - 1, which is -1 as a signed 64-bit number.
        bool read;
    } cases[] = {
        {"a prompt, root of its chain", R"({"type":"user",)" + head + R"(,"parent_uuid":null,"content":"你好 \"q\"\n\u4e2d 😀"})", true},
        {"a tool result with every field",
         R"({"type":"user",)" + head + R"(,"parent_uuid":"p","persona_id":"x","is_meta":false,"is_compact_summary":true,)"
         R"("is_queued_prompt":true,"is_slash_command":true,"is_tool_delivery":true,"content":"out","bash_cwd":"/w",)"
         R"("photo_refs":[{"index":1,"source_url":"file:///a.png","thumbnail_b64":"QQ=="}],"invoked_skills":[{"name":"s","path":"/p","content":"c"}],)"
         R"("tool_call_id":"c1","tool_name":"Bash","tool_use_result":{"stdout":"x","codes":[1,-2,3.5,null,true]},)"
         R"("is_error":true,"origin_device_id":"d","origin_device_name":"n","render_as_markdown":true,"permission_mode":"plan"})",
         true},
        {"a mode this program does not know", R"({"type":"user",)" + head + R"(,"permission_mode":"turbo"})", true},
        {"an answer with blocks and figures",
         R"({"type":"assistant",)" + head + R"(,"content_blocks":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"a"},)"
         R"({"type":"tool_use","tool_call_id":"c","tool_name":"Read","arguments":{"file_path":"/a","n":[1,{"k":null}]},)"
         R"("output":"o","is_running":true,"needs_permission":true}],"finish_reason":"stop","model_id":"m",)"
         R"("iteration_duration_ms":12,"turn_duration_ms":-3,"budget_tokens":0,"budget_limit":9223372036854775807,"budget_nudges":2})",
         true},
        {"a count past the signed range wraps", R"({"type":"assistant",)" + head + R"(,"content_blocks":[],"budget_tokens":18446744073709551615})", true},
        {"an integer past 64 bits", R"({"type":"assistant",)" + head + R"(,"content_blocks":[],"budget_tokens":123456789012345678901234567890})", false},
        {"a count with a fraction", R"({"type":"assistant",)" + head + R"(,"content_blocks":[],"turn_duration_ms":5.0})", false},
        {"the old assistant form", R"({"type":"assistant",)" + head + R"(,"thinking_content":"t","tool_calls":[{"id":"c","name":"Bash","arguments":"{\"a\":1}"}],"content":"x"})", true},
        {"a repeated key reads as its last value", R"({"type":"user",)" + head + R"(,"content":"first","is_meta":"no","content":"second","is_meta":true})", true},
        {"a repeated type", R"({"type":"system",)" + head + R"(,"type":"user","content":"c"})", true},
        {"a repeated key whose last value is of the wrong kind", R"({"type":"user",)" + head + R"(,"uuid":5})", false},
        {"a system entry", R"({"type":"system",)" + head + R"(,"subtype":"compact_boundary","content":"c","payload":{"a":1},)"
         R"("snip_metadata":{"removed_uuids":["a","b"],"reason":"r"},"preserved_segment":{"anchor_uuid":"a","head_uuid":"h","tail_uuid":"t"}})", true},
        {"a subtype this program does not know", R"({"type":"system",)" + head + R"(,"subtype":"later_kind","payload":null})", true},
        {"an attachment", R"({"type":"attachment",)" + head + R"(,"parent_uuid":"p","attachment":{"type":"runtime_context","content":"x"}})", true},
        {"a kind this program does not know", R"({"type":"later_kind","uuid":"u","x":[1,2,{"y":null}],"x":3})", true},
        {"no type at all", R"({"uuid":"u","parent_uuid":null})", true},
        {"a type that is not text", R"({"type":7,)" + head + "}", false},
        {"no uuid", R"({"type":"user","timestamp":"2026-01-02T03:04:05Z"})", false},
        {"an impossible timestamp", R"({"type":"user","uuid":"u","timestamp":"2026-02-30T00:00:00Z"})", false},
        // Times in the form lines are written in are read from their bytes, others as any ISO time.
        {"a time with microseconds", R"({"type":"user","uuid":"u","timestamp":"2024-02-29T23:59:59.000001Z"})", true},
        {"a time before the epoch", R"({"type":"user","uuid":"u","timestamp":"1969-12-31T23:59:59.999Z"})", true},
        {"a time with four fraction digits", R"({"type":"user","uuid":"u","timestamp":"2026-01-02T03:04:05.6789Z"})", true},
        {"a time with an offset", R"({"type":"user","uuid":"u","timestamp":"2026-01-02T03:04:05.678+08:00"})", true},
        {"a written time on a day that does not exist", R"({"type":"user","uuid":"u","timestamp":"2025-02-29T00:00:00.000Z"})", false},
        {"a written time on the leap day of a century's leap year", R"({"type":"user","uuid":"u","timestamp":"2000-02-29T00:00:00.000Z"})", true},
        {"a written time on the leap day of a century's common year", R"({"type":"user","uuid":"u","timestamp":"1900-02-29T00:00:00.000Z"})", false},
        {"a written time past the day's end", R"({"type":"user","uuid":"u","timestamp":"2026-01-02T24:00:00.000Z"})", false},
        {"a written time in year zero", R"({"type":"user","uuid":"u","timestamp":"0000-01-01T00:00:00.000Z"})", false},
        {"a written time with a letter for a digit", R"({"type":"user","uuid":"u","timestamp":"2026-01-0xT03:04:05.678Z"})", false},
        {"blocks that are not a list", R"({"type":"assistant",)" + head + R"(,"content_blocks":{}})", false},
        {"a block that is not an object", R"({"type":"assistant",)" + head + R"(,"content_blocks":["text"]})", false},
        {"a block of an unknown type", R"({"type":"assistant",)" + head + R"(,"content_blocks":[{"type":"image"}]})", false},
        {"a block whose type is null", R"({"type":"assistant",)" + head + R"(,"content_blocks":[{"type":null,"text":"a"}]})", false},
        {"a tool call without its name", R"({"type":"assistant",)" + head + R"(,"content_blocks":[{"type":"tool_use","tool_call_id":"c"}]})", false},
        {"a flag that is not a boolean", R"({"type":"user",)" + head + R"(,"is_error":1})", false},
        {"photos that are not objects", R"({"type":"user",)" + head + R"(,"photo_refs":[1]})", false},
        {"nesting past the depth limit", R"({"type":"user",)" + head + R"(,"tool_use_result":{"a":)" + deep + "}}", false},
        {"a list", "[1,2]", false},
        {"broken text", R"({"type":"user",)", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<ParsedLine> expected = throughJson(c.line);
        const std::optional<ParsedLine> read = readTranscriptLine(c.line);
        // First the reference is held to the table. A failure here means that the table entry or
        // the Json reader is wrong, not the one-pass reader.
        ASSERT_EQ(expected.has_value(), c.read) << "the case itself";
        ASSERT_EQ(read.has_value(), c.read);
        // Both refused the line, so there is no message to compare.
        if (!read) continue;
        EXPECT_EQ(read->message->kind(), expected->message->kind());
        // Comparing the written lines covers every field that is written back, without listing
        // them here.
        EXPECT_EQ(read->message->toJsonLine(), expected->message->toJsonLine());
        // The written-back line need not show whether the key was in the input, so it is compared
        // on its own. A null parent and a missing one differ for the loader.
        EXPECT_EQ(read->hasParentKey, expected->hasParentKey);
    }
}

TEST(SessionStoreLoad, IdsReadAgainAreTheTextsOfTheirOwnLines) {
    // A file's lines share the texts of ids read shortly before: a parent, a call answered, a tool
    // name. Ids that are not ASCII, that differ from one read before only in case or by a prefix,
    // or whose bytes read as Latin-1 would spell another, are each read as their own line gives them.
    const std::string t = R"("timestamp":"2026-01-02T03:04:05.678Z")";
    // The pairs to keep apart: q1 and Q1, Read, read and READ differ in case; Rea and Read, r and
    // r1, q and q1 by a prefix. The UTF-8 bytes of "é" are C3 A9, which read as Latin-1 spell
    // "Ã©", an id that stands on an earlier line, so a comparison that mixes the encodings would
    // return the wrong text.
    const std::vector<std::string> lines = {
        R"({"type":"user","uuid":"q1",)" + t + R"(,"content":"a"})",
        R"({"type":"assistant","uuid":"标识-1","parent_uuid":"q1",)" + t +
            R"(,"content_blocks":[{"type":"tool_use","tool_call_id":"调用","tool_name":"Read"},{"type":"tool_use","tool_call_id":"Ã©","tool_name":"read"}]})",
        R"({"type":"user","uuid":"r1","parent_uuid":"标识-1",)" + t + R"(,"content":"x","tool_call_id":"调用","tool_name":"Read"})",
        R"({"type":"user","uuid":"r2","parent_uuid":"r1",)" + t + R"(,"content":"y","tool_call_id":"é","tool_name":"Rea"})",
        R"({"type":"user","uuid":"Q1","parent_uuid":"r",)" + t + R"(,"content":"z","tool_call_id":"Ã©","tool_name":"READ"})",
        R"({"type":"user","uuid":"q","parent_uuid":"q1",)" + t + R"(,"content":"w","persona_id":"标识-1"})",
    };
    QByteArray bytes;
    for (const std::string &line : lines) bytes += QByteArray::fromStdString(line) + '\n';
    // The lines go through as one file, because sharing takes place between the lines of a file.
    // Read singly, they would not test it.
    const std::vector<ParsedLine> read = parseTranscriptBytes(bytes, QStringLiteral("ids"));
    ASSERT_EQ(read.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // The reference decodes this line by itself, so no text from another line can get into it.
        const MessagePtr expected = Message::fromJson(parseJson(std::string_view(lines[i])).value());
        EXPECT_EQ(read[i].message->toJsonLine(), expected->toJsonLine());
    }
}

TEST(SessionStoreLoad, WrittenTimesReadAsTheyWereWritten) {
    // Days across the whole four-digit range, the first and last of a month among them, with
    // and without microseconds: read back from a line, each is the time it was written from.
    for (qint64 day = -719162; day <= 2932896; day += 397) {
        // Microseconds within the day: midnight, 23:59:59.999, and 12:34:56.789012. The first two
        // are whole milliseconds, the third needs all six fraction digits.
        for (const qint64 within : {qint64(0), qint64(86'399'999'000), qint64(45'296'789'012)}) {
            // A day is 86,400,000,000 microseconds. The product needs 64 bits and reaches about
            // 2.5e17, far below their limit; days before 1970 give negative values.
            const Timestamp written = Timestamp::fromMicrosecondsSinceEpoch(day * 86'400'000'000 + within);
            const std::string line = R"({"type":"user","uuid":"u","timestamp":")" + written.toIso8601().toStdString() + R"("})";
            const std::optional<ParsedLine> read = readTranscriptLine(line);
            ASSERT_TRUE(read) << line;
            ASSERT_EQ(read->message->timestamp, written) << line;
        }
    }
}

TEST(SessionStoreLoad, CachedUntilTheFileChanges) {
    SessionFixture fx;
    auto store = fx.store();
    const QString sid = newSessionId();
    runTask(store->appendEntries(sid, {userMsg("a")}));
    const MessageList first = runTask(store->loadSession(sid));
    const MessageList again = runTask(store->loadSession(sid));
    ASSERT_EQ(first.size(), 1u);
    // Addresses are compared, not contents. The first list still holds its messages, so a second
    // decoding could not have landed on the same address by chance.
    EXPECT_EQ(first[0].get(), again[0].get());  // the same objects: served from the cache
    // The append changes the file, so the cached list of one message must not be served again.
    runTask(store->appendEntries(sid, {assistantMsg("b")}));
    EXPECT_EQ(runTask(store->loadSession(sid)).size(), 2u);
}

TEST(SessionStorePartialAnswer, AnAnswerCutOffByACrashIsKeptAsInterruptedOnlyAfterAnUnansweredPrompt) {
    // Recovery needs two things at once: text that was kept and is more than blanks, and a prompt
    // that is still the last word. The cases take away one of them at a time.
    const struct {
        const char *name;
        bool answered;      // the answer reached the transcript before the crash
        const char *kept;   // the streamed text kept on disk, or none
        bool recovered;
    } cases[] = {
        {"a prompt left without its answer", false, "half of the an", true},
        {"the answer was written before the crash", true, "half of the an", false},
        {"nothing was shown yet", false, "  ", false},
        {"nothing kept", false, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx;
        auto store = fx.store();
        const QString sid = newSessionId();
        MessageList transcript{userMsg("explain", 1)};
        if (c.answered) transcript.push_back(assistantMsg("the whole answer", {}, 2));
        runTask(store->appendEntries(sid, transcript));
        // A null pointer stands for a crash before anything was saved, so nothing is stored at
        // all, unlike the case of two blanks, which saves them.
        if (c.kept) store->savePartialAnswer(sid, QString::fromUtf8(c.kept));

        // The result says whether a message was added to the transcript. In the answered case it
        // must be false, or the half text would follow the whole answer as a second one.
        EXPECT_EQ(runTask(store->recoverPartialAnswer(sid)), c.recovered);
        const MessageList loaded = runTask(store->loadSession(sid));
        // The prompt alone, or the prompt and one answer, whether written before the crash or
        // recovered. The two never come together in these cases.
        ASSERT_EQ(loaded.size(), c.recovered || c.answered ? 2u : 1u);
        if (c.recovered) {
            const auto *answer = loaded.back()->as<AssistantMessage>();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->content().value_or(QString()), QString::fromUtf8(c.kept));
            EXPECT_EQ(answer->finishReason, QStringLiteral("interrupted"));
        }
        // Whatever happened, the kept text is used once.
        EXPECT_FALSE(runTask(store->recoverPartialAnswer(sid)));
    }

    // An answer that ends normally leaves nothing behind.
    SessionFixture fx;
    auto store = fx.store();
    const QString sid = newSessionId();
    runTask(store->appendEntries(sid, MessageList{userMsg("explain", 1)}));
    store->savePartialAnswer(sid, QStringLiteral("streaming"));
    // Without this the streamed text would still be on record, and the unanswered prompt here
    // would be given it as an interrupted answer.
    store->clearPartialAnswer(sid);
    EXPECT_FALSE(runTask(store->recoverPartialAnswer(sid)));
    EXPECT_EQ(runTask(store->loadSession(sid)).size(), 1u);
}

TEST(SessionStoreUnwritten, WhatTheDiskRefusesIsKeptShownAndWrittenFirstOnceItTakesWritesAgain) {
    SessionFixture fx;
    const QString sessions = fx.sessionsDir(QStringLiteral("default-sandbox"));
    // The folder has to exist before the small disk is set up on it.
    ASSERT_TRUE(QDir().mkpath(sessions));
    // Declared after the fixture and before the store, so on leaving the test the store goes
    // first, then the disk, then the fixture's folder.
    test::SmallDisk disk(sessions, 64 * 1024);
    auto store = fx.store();
    const QString sid = newSessionId();
    const QString transcript = fx.file(QStringLiteral("default-sandbox"), sid);
    auto prompt = userMsg("first question", 1);
    runTask(store->appendEntries(sid, MessageList{prompt}));

    // The disk fills while the answer streams; without root a transcript that may not be
    // written stands in.
    if (disk.mounted()) ASSERT_TRUE(disk.fill());
    else ASSERT_TRUE(QFile::setPermissions(transcript, QFileDevice::ReadOwner));
    // Longer than a page: it cannot slip into the room the transcript's last page still has.
    const QString longAnswer = QStringLiteral("first answer") + QString(6000, u'.');
    auto answer = assistantMsg(longAnswer, {}, 2);
    // Caught by hand instead of with EXPECT_THROW, because the message is checked: it has to give
    // the reason, which depends on whether the disk is full or the file is read-only, and must not
    // contain the path.
    try {
        runTask(store->appendEntries(sid, MessageList{answer}));
        ADD_FAILURE() << "an append the disk refused succeeded";
    } catch (const StateError &e) {
        EXPECT_TRUE(e.message().contains(disk.mounted() ? "磁盘空间已满" : "Permission denied")) << e.message().toStdString();
        EXPECT_FALSE(e.message().contains(transcript)) << "the user is shown the file's path";
    }
    // The file holds the prompt alone at this point; the load adds the refused answer from memory
    // behind it.
    EXPECT_EQ(contentsOf(runTask(store->loadSession(sid))), QStringList({"first question", longAnswer}))
        << "the answer kept in memory is not shown";
    // While the disk still refuses, the retry reports false and the answer stays kept, as the
    // append further down shows.
    EXPECT_FALSE(runTask(store->writeUnwritten()));

    // Space comes back: the next prompt's append writes the kept answer before it.
    if (disk.mounted()) disk.free();
    else QFile::setPermissions(transcript, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // One message is passed in and 2 lines are written: the kept answer, then this prompt.
    EXPECT_EQ(runTask(store->appendEntries(sid, MessageList{userMsg("second question", 3)})), 2);
    const std::vector<Json> lines = SessionFixture::lines(transcript);
    ASSERT_EQ(lines.size(), 3u);
    // Order and links are as if nothing had failed: the answer names the first prompt, and the
    // second prompt names the answer. Writing the new prompt first would leave the answer on a
    // side branch.
    EXPECT_EQ(lines[1].value("uuid", ""), answer->uuid.toStdString());
    EXPECT_EQ(lines[1].value("parent_uuid", ""), prompt->uuid.toStdString());
    EXPECT_EQ(lines[2].value("parent_uuid", ""), answer->uuid.toStdString());
    // True also means that there is nothing left to write, which is the state after the append
    // above.
    EXPECT_TRUE(runTask(store->writeUnwritten()));
    // A next start reads what this one wrote.
    EXPECT_EQ(contentsOf(runTask(fx.store()->loadSession(sid))), QStringList({"first question", longAnswer, "second question"}));
}

TEST(SessionStoreUnwritten, APromptOfThisDeviceLeftWithoutAnswerByAnEarlierRunIsMarkedUnsaved) {
    // No text is kept in any of these cases, so there is nothing to recover. What is decided is
    // whether the lost answer is marked, which takes a prompt for the model, from this device,
    // sent before this store was made.
    const struct {
        const char *name;
        const char *content;
        bool otherDevice;
        bool thisRun;  // sent after the store was made
        bool marked;
    } cases[] = {
        {"an earlier run of this device", "explain", false, false, true},
        {"another device, whose answer may still come", "explain", true, false, false},
        {"this run, whose turn keeps its own answer", "explain", false, true, false},
        {"a shell command's output, which no model answers", "<bash-stdout>ok</bash-stdout>", false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx;
        auto store = fx.store();
        const QString sid = newSessionId();
        auto prompt = userMsg(QString::fromUtf8(c.content), 1);
        prompt->turnDeviceId = c.otherDevice ? QStringLiteral("another-device") : runTask(store->deviceId());
        // The store already exists, so the current time lies after its start, and that is what
        // makes the prompt belong to this run. The other cases keep the fixed test time.
        if (c.thisRun) prompt->timestamp = Timestamp::now();
        runTask(store->appendEntries(sid, MessageList{prompt}));

        EXPECT_EQ(runTask(store->recoverPartialAnswer(sid)), c.marked);
        const MessageList loaded = runTask(store->loadSession(sid));
        ASSERT_EQ(loaded.size(), c.marked ? 2u : 1u);
        if (c.marked) {
            const auto *answer = loaded.back()->as<AssistantMessage>();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->finishReason, QStringLiteral("unsaved"));
            // The mark is an assistant message without content: it tells that an answer is missing
            // and does not invent one.
            EXPECT_FALSE(answer->content()) << "the lost text is made up";
        }
        // The mark itself now follows the prompt, so the prompt no longer counts as unanswered and
        // no second mark is added.
        EXPECT_FALSE(runTask(store->recoverPartialAnswer(sid))) << "marked twice";
    }
}

}  // namespace TL_UNITY_ID
