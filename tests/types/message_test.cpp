/*
 * Tests transcript messages in both directions: lines read through Message::fromJsonLine or
 * fromJson, and messages built in code, are written again and compared. Known kinds are rebuilt
 * from their fields into one normal form, while lines of unknown kind must keep their text. The
 * tables split lines into those that survive unchanged, those that are normalised, older assistant
 * lines that are converted, and those that fail with MessageFormatError. The file reader sits on
 * top of this and turns such failures into skipped lines with a log entry. The remaining tests
 * cover ids, roles, rendering rules and copying.
 */
#include <gtest/gtest.h>

#include <QSet>
#include <QUuid>

#include <cstdlib>
#include <thread>

#include "support/test_helpers.h"
#include "types/message.h"
#include "utils/log.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Reads a line and writes it straight back. A line that cannot be read throws out of here and
// fails the calling test.
QString roundTrip(const QString &line) { return Message::fromJsonLine(line)->toJsonLine(); }

// Catches only MessageFormatError, so an exception of another type still surfaces in the test. The
// text returned on success contains none of the reasons looked for, so a line that is wrongly
// accepted fails the check too.
QString failureOf(const QString &line) {
    try {
        Message::fromJsonLine(line);
    } catch (const MessageFormatError &e) {
        return e.message();
    }
    return QStringLiteral("<no failure>");
}


}  // namespace

TEST(MessageUuid, NewIdsAreDistinctRandomIdsOnEveryThread) {
    // Enough ids to draw the random bytes more than once on each thread.
    const auto draw = [] {
        QStringList ids;
        for (int i = 0; i < 1000; ++i) ids << newMessageUuid();
        return ids;
    };
    QStringList ids = draw();
    QStringList other;
    // Draws a second thousand on a new thread, so generator state kept per thread has to start
    // differently there. The join comes before other is read, so the two threads never touch the
    // list at the same time.
    std::thread worker([&] { other = draw(); });
    worker.join();
    ids += other;
    for (const QString &id : ids) {
        const QUuid parsed(id);
        // Version and variant must mark a random id in the standard layout. The comparison after
        // them fixes the spelling as well: lower case, with hyphens and without braces, exactly as
        // QUuid prints it.
        ASSERT_EQ(parsed.version(), QUuid::Random) << id.toStdString();
        ASSERT_EQ(parsed.variant(), QUuid::DCE) << id.toStdString();
        ASSERT_EQ(parsed.toString(QUuid::WithoutBraces), id);
    }
    // A set drops duplicates, so equal sizes mean that all 2000 ids from both threads differ.
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(TranscriptLine, LinesThisProgramWritesRoundTripByteForByte) {
    const struct {
        const char *name;
        MessageKind kind;
        const char *line;
    } cases[] = {
        {"user minimal", MessageKind::user,
         R"({"type":"user","uuid":"u1","timestamp":"2024-05-01T10:00:00.000Z","content":""})"},
        {"user every field", MessageKind::user,
         R"({"type":"user","uuid":"u2","timestamp":"2024-05-01T10:00:00.123456Z","parent_uuid":"u1","is_meta":true,)"
         R"("is_visible_in_transcript_only":true,"persona_id":"general","is_compact_summary":true,"is_queued_prompt":true,)"
         R"("is_slash_command":true,"is_tool_delivery":true,"content":"你好 <b>\"x\"\n","bash_cwd":"/tmp",)"
         R"("photo_refs":[{"index":0,"source_url":"file:///a.png","thumbnail_b64":null},{"index":1,"source_url":"https://h/b.png","thumbnail_b64":"AAAA"}],)"
         R"("file_refs":[{"path":"/a.txt","start_line":1,"end_line":3},{"path":"/b.txt"}],)"
         R"("invoked_skills":[{"name":"s","path":"/p/SKILL.md","content":"body"}],"tool_call_id":"call_1","tool_name":"Read",)"
         R"("tool_use_result":{"ok":true,"data":[1,2.5,null]},"is_error":true,"origin_device_id":"d1",)"
         R"("origin_device_name":"Laptop","render_as_markdown":true,"permission_mode":"defaultMode"})"},
        {"user accept edits", MessageKind::user,
         R"({"type":"user","uuid":"u3","timestamp":"2024-05-01T10:00:00.000Z","content":"x","permission_mode":"acceptEdits"})"},
        {"user bypass", MessageKind::user,
         R"({"type":"user","uuid":"u3","timestamp":"2024-05-01T10:00:00.000Z","content":"x","permission_mode":"bypassPermissions"})"},
        {"user plan", MessageKind::user,
         R"({"type":"user","uuid":"u3","timestamp":"2024-05-01T10:00:00.000Z","content":"x","permission_mode":"plan"})"},
        {"user dont ask", MessageKind::user,
         R"({"type":"user","uuid":"u3","timestamp":"2024-05-01T10:00:00.000Z","content":"x","permission_mode":"dontAsk"})"},
        {"user auto", MessageKind::user,
         R"({"type":"user","uuid":"u3","timestamp":"2024-05-01T10:00:00.000Z","content":"x","permission_mode":"auto"})"},
        {"assistant every field", MessageKind::assistant,
         R"({"type":"assistant","uuid":"a1","timestamp":"2024-05-01T10:00:01.001Z","parent_uuid":"u1","is_meta":true,)"
         R"("is_visible_in_transcript_only":true,"persona_id":"dev","content_blocks":[{"type":"thinking","thinking":"hmm"},)"
         R"({"type":"text","text":"Hi"},{"type":"tool_use","tool_call_id":"c1","tool_name":"Bash","arguments":{"command":"ls","n":[1,{"k":false}]},)"
         R"("output":"x","is_running":true,"needs_permission":true},{"type":"tool_use","tool_call_id":"c2","tool_name":"T","arguments":{}}],)"
         R"("finish_reason":"tool_calls","model_id":"m-1","iteration_duration_ms":10,"turn_duration_ms":20,)"
         R"("budget_tokens":5,"budget_limit":100,"budget_nudges":1})"},
        {"assistant without blocks", MessageKind::assistant,
         R"({"type":"assistant","uuid":"a2","timestamp":"2024-05-01T10:00:01.000Z"})"},
        {"system compact boundary", MessageKind::system,
         R"({"type":"system","uuid":"s1","timestamp":"2024-05-01T10:00:02.000Z","subtype":"compact_boundary",)"
         R"("content":"Conversation compacted","payload":{"trigger":"auto","pre_tokens":1200,"messages_summarized":7},)"
         R"("preserved_segment":{"anchor_uuid":"x","head_uuid":"y","tail_uuid":"z"}})"},
        {"system snip", MessageKind::system,
         R"({"type":"system","uuid":"s2","timestamp":"2024-05-01T10:00:02.000Z","is_meta":true,"subtype":"snip_boundary",)"
         R"("content":"Snipped 2","snip_metadata":{"removed_uuids":["a","b"],"reason":"old"}})"},
        {"system snip without reason", MessageKind::system,
         R"({"type":"system","uuid":"s2","timestamp":"2024-05-01T10:00:02.000Z","subtype":"snip_boundary",)"
         R"("snip_metadata":{"removed_uuids":[]}})"},
        {"system subtype no member has", MessageKind::system,
         R"({"type":"system","uuid":"s3","timestamp":"2024-05-01T10:00:02.000Z","subtype":"future_kind","content":"?"})"},
        {"attachment", MessageKind::attachment,
         R"({"type":"attachment","uuid":"t1","timestamp":"2024-05-01T10:00:03.000Z","parent_uuid":"s1","persona_id":"general",)"
         R"("attachment":{"type":"runtime_context","content":"cwd: /w"}})"},
        {"unknown kind", MessageKind::unknown,
         R"({"type":"progress","uuid":"p1","data":{"a":1.5e3,"b":1.0,"c":"\u00e9"},"timestamp":"2024-05-01T10:00:00+08:00"})"},
        {"unknown kind with spacing", MessageKind::unknown, R"({ "type" : "summary",  "leafUuid": "x" })"},
        {"no type at all", MessageKind::unknown, R"({"foo":1})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString line = QString::fromUtf8(c.line);
        auto message = Message::fromJsonLine(line);
        EXPECT_EQ(message->kind(), c.kind);
        // Compares whole lines, so a changed key order or number spelling fails here even when the
        // JSON values are equal.
        EXPECT_EQ(message->toJsonLine(), line);
        // Reading the written object again gives the same object.
        EXPECT_EQ(Message::fromJson(message->toJson())->toJson(), message->toJson());
    }
}

// Ties the three spellings of a subtype together: the snake_case text in the file, the enumerator,
// and the text from toString. A new enumerator needs a row here, since the table is written by
// hand and nothing checks that it is complete.
TEST(TranscriptLine, EverySystemSubtypeRoundTripsAndNamesItsMember) {
    const struct {
        const char *wire;
        SystemSubtype subtype;
        const char *text;
    } cases[] = {
        {"compact_boundary", SystemSubtype::compactBoundary, "SystemSubtype.compactBoundary"},
        {"microcompact_boundary", SystemSubtype::microcompactBoundary, "SystemSubtype.microcompactBoundary"},
        {"ai_title", SystemSubtype::aiTitle, "SystemSubtype.aiTitle"},
        {"user_title", SystemSubtype::userTitle, "SystemSubtype.userTitle"},
        {"forked_from", SystemSubtype::forkedFrom, "SystemSubtype.forkedFrom"},
        {"informational", SystemSubtype::informational, "SystemSubtype.informational"},
        {"api_error", SystemSubtype::apiError, "SystemSubtype.apiError"},
        {"permission_retry", SystemSubtype::permissionRetry, "SystemSubtype.permissionRetry"},
        {"task_notification", SystemSubtype::taskNotification, "SystemSubtype.taskNotification"},
        {"snip_boundary", SystemSubtype::snipBoundary, "SystemSubtype.snipBoundary"},
        {"project_id", SystemSubtype::projectId, "SystemSubtype.projectId"},
        {"model_id", SystemSubtype::modelId, "SystemSubtype.modelId"},
        {"local_command", SystemSubtype::localCommand, "SystemSubtype.localCommand"},
        {"memory_saved", SystemSubtype::memorySaved, "SystemSubtype.memorySaved"},
        {"away_summary", SystemSubtype::awaySummary, "SystemSubtype.awaySummary"},
        {"unknown", SystemSubtype::unknown, "SystemSubtype.unknown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        const QString line = QStringLiteral(R"({"type":"system","uuid":"s","timestamp":"2024-05-01T10:00:00.000Z","subtype":"%1"})")
                                 .arg(QString::fromLatin1(c.wire));
        auto message = Message::fromJsonLine(line);
        const auto *system = message->as<SystemMessage>();
        // Stops the test when the line was not read as a SystemMessage, because the next lines
        // dereference the pointer.
        ASSERT_NE(system, nullptr);
        EXPECT_EQ(system->subtype, c.subtype);
        EXPECT_EQ(toString(system->subtype), QString::fromLatin1(c.text));
        EXPECT_EQ(systemSubtypeWireText(c.subtype), QString::fromLatin1(c.wire));
        EXPECT_EQ(message->toJsonLine(), line);
    }
    // A message built in code has no rawSubtype, so subtypeWire has to derive its text from the
    // enumerator. The round-trip table above covers the other side: a line read with the subtype
    // "future_kind" must be written with that same text, although no enumerator has it.
    SystemMessage built(SystemSubtype::unknown);
    EXPECT_EQ(built.subtypeWire(), "unknown");
    EXPECT_FALSE(built.rawSubtype.has_value());
}

// Input here is acceptable but not in normal form, and each row names the one rule it shows. Null
// counts as absent, empty reference lists and false flags are left out, unknown keys are dropped,
// and keys are put back into the fixed order. User content is the exception among optional values,
// as it is written even when empty.
TEST(TranscriptLine, ReadingFillsDefaultsAndWritesTheNormalForm) {
    const struct {
        const char *name;
        const char *in;
        // Offsets are folded into UTC before writing. For 2024-12-31T23:30 at -0130, one hour and
        // thirty minutes are added, which gives 01:00 on 2025-01-01, and the single microsecond is
        // kept. Short fractions are padded, so .5 becomes .500 and .25 becomes .250.
        const char *out;
    } cases[] = {
        {"bare user gains only content",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00Z"})",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00.000Z","content":""})"},
        {"positive offset normalised to UTC",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T18:00:00.5+08:00","content":"x"})",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00.500Z","content":"x"})"},
        {"negative offset without colon crosses midnight",
         R"({"type":"user","uuid":"u","timestamp":"2024-12-31T23:30:00.000001-0130","content":"x"})",
         R"({"type":"user","uuid":"u","timestamp":"2025-01-01T01:00:00.000001Z","content":"x"})"},
        {"space separator",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01 10:00:00.25Z","content":"x"})",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00.250Z","content":"x"})"},
        {"nulls read as absent",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00.000Z","parent_uuid":null,"is_meta":null,)"
         R"("content":null,"photo_refs":null,"tool_use_result":null,"permission_mode":null})",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00.000Z","content":""})"},
        {"empty reference lists are not written",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00.000Z","content":"x","photo_refs":[],"file_refs":[],"invoked_skills":[]})",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00.000Z","content":"x"})"},
        {"old storage_url key",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00.000Z","content":"x","photo_refs":[{"storage_url":"s://a","index":2.9}]})",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00.000Z","content":"x","photo_refs":[{"index":2,"source_url":"s://a","thumbnail_b64":null}]})"},
        {"wire name of the default mode is no member name",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00.000Z","content":"x","permission_mode":"default"})",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00.000Z","content":"x"})"},
        {"numeric mode is dropped",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00.000Z","content":"x","permission_mode":3})",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00.000Z","content":"x"})"},
        {"keys out of order and unknown keys",
         R"({"content":"x","zzz":1,"timestamp":"2024-05-01T10:00:00.000Z","uuid":"u","type":"user","is_error":false})",
         R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00.000Z","content":"x"})"},
        {"tool block defaults",
         R"({"type":"assistant","uuid":"a","timestamp":"2024-05-01T10:00:00.000Z","content_blocks":[{"type":"tool_use","tool_call_id":"c","tool_name":"T","arguments":null,"is_running":false},{"type":"text"},{"type":"thinking","thinking":null}]})",
         R"({"type":"assistant","uuid":"a","timestamp":"2024-05-01T10:00:00.000Z","content_blocks":[{"type":"tool_use","tool_call_id":"c","tool_name":"T","arguments":{}},{"type":"text","text":""},{"type":"thinking","thinking":""}]})"},
        {"content_blocks null falls back to the old fields",
         R"({"type":"assistant","uuid":"a","timestamp":"2024-05-01T10:00:00.000Z","content_blocks":null,"content":"hi"})",
         R"({"type":"assistant","uuid":"a","timestamp":"2024-05-01T10:00:00.000Z","content_blocks":[{"type":"text","text":"hi"}]})"},
        {"system line without subtype",
         R"({"type":"system","uuid":"s","timestamp":"2024-05-01T10:00:00.000Z","payload":{}})",
         R"({"type":"system","uuid":"s","timestamp":"2024-05-01T10:00:00.000Z","subtype":"unknown"})"},
        {"attachment flags are never kept",
         R"({"type":"attachment","uuid":"t","timestamp":"2024-05-01T10:00:00.000Z","is_meta":true,"is_visible_in_transcript_only":true,"attachment":{"type":"diagnostics","content":"d"}})",
         R"({"type":"attachment","uuid":"t","timestamp":"2024-05-01T10:00:00.000Z","attachment":{"type":"diagnostics","content":"d"}})"},
        {"attachment missing",
         R"({"type":"attachment","uuid":"t","timestamp":"2024-05-01T10:00:00.000Z"})",
         R"({"type":"attachment","uuid":"t","timestamp":"2024-05-01T10:00:00.000Z","attachment":{"type":"text","content":""}})"},
    };
    // The permission rows show that the file stores the member name: "defaultMode" round-trips in
    // the table above, while "default" and the number 3 are dropped without an error. A photo
    // index of 2.9 is cut to 2, the older storage_url key is accepted for source_url, and
    // thumbnail_b64 is written as null when there is none.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the text after one pass is checked. For assistant lines, a null content_blocks
        // counts as missing and lets the older content field take over, so "hi" ends up in a text
        // block.
        EXPECT_EQ(roundTrip(QString::fromUtf8(c.in)), QString::fromUtf8(c.out));
    }
}

// Older assistant lines keep text, thinking and calls in separate fields. They become blocks in a
// fixed order, thinking, then tool uses, then text, whatever the order in the input: "done" comes
// first in the second row and ends up last. Call arguments arrive as text, and only text that
// parses to a JSON object is used as such. Other text, such as "[1,2]", "42" or the empty string,
// is kept under "_raw", while missing or null arguments become an empty object.
TEST(TranscriptLine, LegacyAssistantLinesBecomeBlocksWithToolUsesBeforeText) {
    const struct {
        const char *name;
        const char *in;
        const char *blocks;
    } cases[] = {
        {"text only", R"({"content":"hello"})", R"([{"type":"text","text":"hello"}])"},
        {"thinking, call and text",
         R"({"content":"done","thinking_content":"plan","tool_calls":[{"id":"c1","name":"Read","arguments":"{\"path\":\"/a\"}"}]})",
         R"([{"type":"thinking","thinking":"plan"},{"type":"tool_use","tool_call_id":"c1","tool_name":"Read","arguments":{"path":"/a"}},{"type":"text","text":"done"}])"},
        {"arguments not JSON",
         R"({"tool_calls":[{"id":"c1","name":"Bash","arguments":"ls -la"}]})",
         R"([{"type":"tool_use","tool_call_id":"c1","tool_name":"Bash","arguments":{"_raw":"ls -la"}}])"},
        {"arguments a JSON list and a number",
         R"({"tool_calls":[{"id":"a","name":"X","arguments":"[1,2]"},{"id":"b","name":"X","arguments":"42"}]})",
         R"([{"type":"tool_use","tool_call_id":"a","tool_name":"X","arguments":{"_raw":"[1,2]"}},{"type":"tool_use","tool_call_id":"b","tool_name":"X","arguments":{"_raw":"42"}}])"},
        {"empty arguments text is not JSON",
         R"({"tool_calls":[{"id":"a","name":"X","arguments":""}]})",
         R"([{"type":"tool_use","tool_call_id":"a","tool_name":"X","arguments":{"_raw":""}}])"},
        {"missing or null arguments, name from tool_name, missing id",
         R"({"tool_calls":[{"tool_name":"Grep"},{"id":"b","name":"X","arguments":null}]})",
         R"([{"type":"tool_use","tool_call_id":"","tool_name":"Grep","arguments":{}},{"type":"tool_use","tool_call_id":"b","tool_name":"X","arguments":{}}])"},
        {"empty legacy fields give no blocks", R"({"content":"","thinking_content":"","tool_calls":[]})", "null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Json in = *parseJson(QByteArray(c.in));
        // The rows hold only the fields under test. These keys complete them, because an assistant
        // line without uuid or timestamp is refused, and without its type it would be read as an
        // unknown kind.
        in["type"] = "assistant";
        in["uuid"] = "a";
        in["timestamp"] = "2024-05-01T10:00:00.000Z";
        auto message = Message::fromJson(in);
        const Json written = message->toJson();
        const Json expected = *parseJson(QByteArray(c.blocks));
        // An expected value of null stands for no blocks at all. Then the key must be absent from
        // the output, not present with an empty list, and the message itself must hold an empty
        // vector.
        if (expected.is_null()) {
            EXPECT_FALSE(written.contains("content_blocks"));
            EXPECT_TRUE(message->as<AssistantMessage>()->contentBlocks.empty());
        } else {
            EXPECT_EQ(written["content_blocks"], expected);
        }
        // The older keys must not come back on writing, so a line that is read and saved once is
        // converted for good and its text is not stored twice.
        EXPECT_FALSE(written.contains("content"));
        EXPECT_FALSE(written.contains("tool_calls"));
    }
}

// Here the value is wrong in a way the reader must not paper over. Most reasons are the quoted
// name of the offending field, so the error has to say where the line broke. An unknown block type
// fails although an unknown message type does not, and a duration of 1.5 fails although a photo
// index of 2.9 is cut. 2023-02-29 is refused because 2023 is not a leap year. A fault inside an
// attachment fails the line that carries it.
TEST(TranscriptLine, BrokenLinesFailWithAReason) {
    const struct {
        const char *name;
        const char *line;
        const char *reason;
    } cases[] = {
        {"not JSON", "{\"type\":\"user\",", "not JSON"},
        {"not an object", "[1,2]", "JSON object"},
        {"type a number", R"({"type":5,"uuid":"u","timestamp":"2024-05-01T10:00:00Z"})", "\"type\""},
        {"missing uuid", R"({"type":"user","timestamp":"2024-05-01T10:00:00Z"})", "\"uuid\""},
        {"missing timestamp", R"({"type":"assistant","uuid":"u"})", "\"timestamp\""},
        {"timestamp a number", R"({"type":"system","uuid":"u","timestamp":12})", "\"timestamp\""},
        {"timestamp not ISO", R"({"type":"user","uuid":"u","timestamp":"yesterday"})", "Invalid timestamp: yesterday"},
        {"impossible date", R"({"type":"user","uuid":"u","timestamp":"2023-02-29T10:00:00Z"})", "Invalid timestamp"},
        {"flag of another kind", R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00Z","is_meta":"yes"})", "\"is_meta\""},
        {"content a number", R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00Z","content":1})", "\"content\""},
        {"photo ref not an object", R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00Z","photo_refs":[3]})", "\"photo_refs\""},
        {"file ref with text line", R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00Z","file_refs":[{"path":"a","start_line":"1"}]})", "\"start_line\""},
        {"tool result a list", R"({"type":"user","uuid":"u","timestamp":"2024-05-01T10:00:00Z","tool_use_result":[]})", "\"tool_use_result\""},
        {"block not an object", R"({"type":"assistant","uuid":"u","timestamp":"2024-05-01T10:00:00Z","content_blocks":["x"]})", "\"content_blocks\""},
        {"block of unknown type", R"({"type":"assistant","uuid":"u","timestamp":"2024-05-01T10:00:00Z","content_blocks":[{"type":"image"}]})", "Unknown ContentBlock type: image"},
        {"block without type", R"({"type":"assistant","uuid":"u","timestamp":"2024-05-01T10:00:00Z","content_blocks":[{"text":"x"}]})", "Unknown ContentBlock type: null"},
        {"tool use without name", R"({"type":"assistant","uuid":"u","timestamp":"2024-05-01T10:00:00Z","content_blocks":[{"type":"tool_use","tool_call_id":"c"}]})", "\"tool_name\""},
        {"duration with a fraction", R"({"type":"assistant","uuid":"u","timestamp":"2024-05-01T10:00:00Z","iteration_duration_ms":1.5})", "\"iteration_duration_ms\""},
        {"legacy call not an object", R"({"type":"assistant","uuid":"u","timestamp":"2024-05-01T10:00:00Z","tool_calls":["x"]})", "\"tool_calls\""},
        {"removed uuid a number", R"({"type":"system","uuid":"u","timestamp":"2024-05-01T10:00:00Z","subtype":"snip_boundary","snip_metadata":{"removed_uuids":[1]}})", "\"removed_uuids\""},
        {"segment without tail", R"({"type":"system","uuid":"u","timestamp":"2024-05-01T10:00:00Z","subtype":"compact_boundary","preserved_segment":{"anchor_uuid":"a","head_uuid":"h"}})", "\"tail_uuid\""},
        {"payload a list", R"({"type":"system","uuid":"u","timestamp":"2024-05-01T10:00:00Z","payload":[]})", "\"payload\""},
        {"attachment breaks its kind", R"({"type":"attachment","uuid":"u","timestamp":"2024-05-01T10:00:00Z","attachment":{"type":"mcp_instructions_delta","added_names":["a",1]}})", "\"added_names\""},
        {"attachment without uuid", R"({"type":"attachment","timestamp":"2024-05-01T10:00:00Z"})", "\"uuid\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Searches for a fragment, so the wording around the reason may change freely. The
        // streamed second call runs only when the check fails, to print the message that was
        // actually produced.
        EXPECT_TRUE(failureOf(QString::fromUtf8(c.line)).contains(QString::fromUtf8(c.reason)))
            << failureOf(QString::fromUtf8(c.line)).toStdString();
    }
}

// A line of unknown kind is kept for writing as it stands, yet its uuid, parent and time are
// filled in memory so that it can take its place among the other messages. Its role is reported as
// assistant and it has no content.
TEST(TranscriptLine, UnknownLinesKeepTheirTextButStillJoinTheChain) {
    const QString line = QStringLiteral(R"({"type":"progress","parent_uuid":"p","timestamp":"2024-05-01T10:00:00+02:00","n":1e2})");
    auto message = Message::fromJsonLine(line);
    ASSERT_EQ(message->kind(), MessageKind::unknown);
    EXPECT_FALSE(message->uuid.isEmpty());  // made up in memory, never written
    EXPECT_EQ(message->parentUuid, QStringLiteral("p"));
    // The message holds the time in UTC, so 10:00 at +02:00 reads as 08:00, while the written line
    // below still shows the original offset.
    EXPECT_EQ(message->timestamp.toIso8601(), "2024-05-01T08:00:00.000Z");
    EXPECT_FALSE(message->isMeta);
    EXPECT_EQ(message->toJsonLine(), line);
    // The id invented in memory must stay out of the output, or merely reading and saving a
    // transcript would alter lines this program does not understand.
    EXPECT_FALSE(message->toJson().contains("uuid"));
    EXPECT_EQ(message->role(), Role::assistant);
    EXPECT_FALSE(message->content().has_value());

    // Built from a decoded object (no line text), the object is written back compactly.
    auto fromObject = Message::fromJson(*parseJson(QByteArray(R"({"type":"x","b":[true]})")));
    // Without a source line there is no text to repeat, so the object is dumped without spaces and
    // gains no extra keys.
    EXPECT_EQ(fromObject->toJsonLine(), R"({"type":"x","b":[true]})");

    // A timestamp the reader cannot use does not lose the line.
    auto odd = Message::fromJsonLine(QStringLiteral(R"({"type":"x","timestamp":"soon","uuid":7})"));
    // For a known kind, a numeric uuid or the timestamp "soon" would be an error. Here both are
    // passed over and written back untouched.
    EXPECT_EQ(odd->toJsonLine(), QStringLiteral(R"({"type":"x","timestamp":"soon","uuid":7})"));
}

// The text mixes good lines with one blank line, one that is not JSON and one user line without a
// timestamp. Spaces and a carriage return around a line are tolerated, and the last line needs no
// newline to be read. The tombstone line counts as a message of unknown kind, which makes three
// results.
TEST(TranscriptLine, ReadingAFileSkipsBadLinesAndKeepsTheRest) {
    tl::test::capturedLog().clear();
    // The log sink is shared by the whole program. The capture buffer is emptied before the sink
    // is set, so entries from earlier tests cannot shift the indexes used below.
    setLogSink(tl::test::captureLog);
    const QByteArray text =
        "{\"type\":\"user\",\"uuid\":\"u1\",\"timestamp\":\"2024-05-01T10:00:00.000Z\",\"content\":\"a\"}\n"
        "\n"
        "this is not json\n"
        "  {\"type\":\"assistant\",\"uuid\":\"a1\",\"timestamp\":\"2024-05-01T10:00:01.000Z\"}  \r\n"
        "{\"type\":\"user\",\"uuid\":\"u2\"}\n"
        "{\"type\":\"tombstone\",\"uuid\":\"z\"}";
    const auto messages = readTranscriptLines(text);
    // Reset before the first ASSERT, because a failing ASSERT leaves the test at once and would
    // otherwise leave the capturing sink in place for later tests.
    setLogSink(nullptr);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]->uuid, "u1");
    EXPECT_EQ(messages[1]->uuid, "a1");
    EXPECT_EQ(messages[2]->kind(), MessageKind::unknown);
    ASSERT_EQ(tl::test::capturedLog().size(), 2);
    EXPECT_TRUE(tl::test::capturedLog()[0].startsWith("[transcript] skipped line 3: ")) << tl::test::capturedLog()[0].toStdString();
    EXPECT_TRUE(tl::test::capturedLog()[1].startsWith("[transcript] skipped line 5: ")) << tl::test::capturedLog()[1].toStdString();
}

TEST(Message, ContentRoleAndRenderability) {
    UserMessage prompt(QStringLiteral("hi"));
    EXPECT_EQ(prompt.role(), Role::user);
    // UserMessage has a data member named content that hides the content() method of the base
    // class, so the method is reached through a reference to Message.
    EXPECT_EQ(static_cast<const Message &>(prompt).content(), QStringLiteral("hi"));
    EXPECT_EQ(toString(Role::tool), "Role.tool");

    const struct {
        const char *name;
        QString content;
        bool isMeta;
        bool toolResult;
        std::optional<std::vector<ChatImageRef>> photos;
        bool renderable;
    } cases[] = {
        {"plain prompt", "hi", false, false, std::nullopt, true},
        {"meta", "hi", true, false, std::nullopt, false},
        {"tool result", "hi", false, true, std::nullopt, false},
        {"blank without photos", " \n\t", false, false, std::nullopt, false},
        {"blank with empty photo list", " ", false, false, std::vector<ChatImageRef>{}, false},
        {"blank with a photo", "\u00a0 ", false, false, std::vector<ChatImageRef>{ChatImageRef{0, "file:///p.png", {}}}, true},
    };
    // A user message is shown when it is not meta, carries no tool call id, and has either text
    // that is not blank or at least one photo. An empty photo list counts as no photo, so it does
    // not rescue blank text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UserMessage m(c.content);
        m.isMeta = c.isMeta;
        // Setting the tool call id is all it takes to turn the message into a tool result: its
        // role changes from user to tool and it is no longer rendered.
        if (c.toolResult) m.toolCallId = QStringLiteral("call");
        m.photoRefs = c.photos;
        EXPECT_EQ(m.isRenderable(), c.renderable);
        EXPECT_EQ(m.role(), c.toolResult ? Role::tool : Role::user);
    }

    // Content joins the text blocks with nothing between them and leaves thinking out, so "a", ""
    // and "b" give "ab". If the joined text is empty, there is no value instead of an empty
    // string. In the same way toolCalls gives no value, not an empty list, when no block is a tool
    // use.
    AssistantMessage reply({ThinkingBlock{"t"}, TextBlock{"a"}, TextBlock{""}, TextBlock{"b"}});
    EXPECT_EQ(static_cast<const Message &>(reply).content(), QStringLiteral("ab"));
    EXPECT_EQ(reply.role(), Role::assistant);
    EXPECT_FALSE(reply.toolCalls().has_value());
    EXPECT_FALSE(reply.hasToolCalls());
    AssistantMessage emptyText({TextBlock{""}});
    EXPECT_FALSE(emptyText.content().has_value());

    // Tool calls are collected from the blocks in order, and their arguments are turned back into
    // compact JSON text. Keys keep the order in which they were given, path before n, and empty
    // arguments become "{}", not an empty string.
    AssistantMessage withCalls({TextBlock{"x"}, ToolUseBlock{"c1", "Read", Json{{"path", "/a"}, {"n", 1}}, {}, false, false},
                                ToolUseBlock{"c2", "Glob", Json::object(), {}, false, false}});
    ASSERT_TRUE(withCalls.toolCalls().has_value());
    EXPECT_EQ(*withCalls.toolCalls(), (std::vector<ToolCall>{{"c1", "Read", R"({"path":"/a","n":1})"}, {"c2", "Glob", "{}"}}));
    EXPECT_TRUE(withCalls.hasToolCalls());
}

// A copy stands for the same message, so uuid and timestamp must carry over; a copy with a fresh
// id would no longer match children that name the original as their parent.
TEST(Message, CopiesKeepIdentityAndReplaceOnlyWhatIsGiven) {
    UserMessage original(QStringLiteral("ls"));
    original.isSlashCommand = true;
    original.contextUsageData = std::shared_ptr<const ContextUsageData>(nullptr);
    original.bashCwd = QStringLiteral("/old");
    // The argument replaces bashCwd only. The slash-command flag and the content are checked below
    // because a copy built field by field could easily lose them.
    const UserMessage copy = original.copyWith(QStringLiteral("/new"));
    EXPECT_EQ(copy.uuid, original.uuid);
    EXPECT_EQ(copy.timestamp, original.timestamp);
    EXPECT_EQ(copy.bashCwd, QStringLiteral("/new"));
    EXPECT_TRUE(copy.isSlashCommand);
    EXPECT_EQ(copy.content, "ls");

    AssistantMessage reply({TextBlock{"a"}});
    reply.modelId = QStringLiteral("m");
    reply.budgetLimit = 100;
    AssistantMessageFigures figures;
    figures.turnDurationMs = 1234;
    figures.budgetNudges = 2;
    // An unset figure means "keep the old value", not "clear it". The budget limit of 100
    // therefore survives, while the turn duration and the nudges take the new values. The
    // iteration duration was set on neither side and stays empty.
    const AssistantMessage updated = reply.copyWith(figures);
    EXPECT_EQ(updated.uuid, reply.uuid);
    EXPECT_EQ(updated.timestamp, reply.timestamp);
    EXPECT_EQ(updated.turnDurationMs, 1234);
    EXPECT_EQ(updated.budgetNudges, 2);
    EXPECT_EQ(updated.budgetLimit, 100);
    EXPECT_FALSE(updated.iterationDurationMs.has_value());
    EXPECT_EQ(updated.modelId, QStringLiteral("m"));

    // New messages get distinct v4 ids and the current time.
    UserMessage a, b;
    EXPECT_NE(a.uuid, b.uuid);
    EXPECT_EQ(a.uuid.size(), 36);
    // An id has 32 hex digits and 4 hyphens, 36 characters in all. With groups of 8, 4 and 4,
    // index 14 is the first character of the third group, where the version digit stands.
    EXPECT_EQ(a.uuid[14], u'4');
    // The absolute difference accepts a clock that moved either way, and five seconds leave room
    // for a slow run.
    EXPECT_LE(std::llabs(a.timestamp.msecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch()), 5000);
}

TEST(Message, BuiltMessagesWriteOnlyWhatIsSetAndReadBackTheSame) {
    UserMessage prompt(QStringLiteral("看这张图"));
    // Set but empty is deliberately different from unset here. The list is not written, so after
    // reading back photoRefs has no value, and code that reads a transcript cannot tell the two
    // apart.
    prompt.photoRefs = std::vector<ChatImageRef>{};
    prompt.permissionMode = PermissionMode::defaultMode;
    // A fixed time makes the written text predictable. Its 250 microseconds would vanish in a
    // three-digit fraction, so this also checks that the writer switches to six digits and the
    // reader keeps them.
    prompt.timestamp = *Timestamp::parseIso8601(QStringLiteral("2024-05-01T10:00:00.000250Z"));
    const QString line = prompt.toJsonLine();
    EXPECT_FALSE(line.contains("photo_refs"));
    EXPECT_TRUE(line.contains(R"("content":"看这张图")"));
    EXPECT_TRUE(line.contains(R"("timestamp":"2024-05-01T10:00:00.000250Z")"));
    // Checks two things at once: the mode is stored under its member name, and it comes last in
    // the key order of a user line.
    EXPECT_TRUE(line.endsWith(R"("permission_mode":"defaultMode"})"));
    auto back = Message::fromJsonLine(line);
    const auto *user = back->as<UserMessage>();
    ASSERT_NE(user, nullptr);
    EXPECT_FALSE(user->photoRefs.has_value());
    EXPECT_EQ(user->permissionMode, PermissionMode::defaultMode);
    EXPECT_EQ(user->timestamp, prompt.timestamp);
    EXPECT_EQ(user->uuid, prompt.uuid);

    AssistantMessage empty;
    const QString emptyLine = empty.toJsonLine();
    EXPECT_FALSE(emptyLine.contains("content_blocks"));
    // The message is kept in a named variable because as() gives a plain pointer into it, which
    // would dangle if the message were a temporary.
    const auto readBack = Message::fromJsonLine(emptyLine);
    const auto *readEmpty = readBack->as<AssistantMessage>();
    ASSERT_NE(readEmpty, nullptr);
    EXPECT_TRUE(readEmpty->contentBlocks.empty());

    AssistantMessage call({ToolUseBlock{"c", "Glob", Json::object(), std::nullopt, false, false}});
    // An unset output and the two false flags leave no keys behind, but empty arguments are still
    // written as {}. This is the same normal form that the reading tests expect.
    EXPECT_EQ(call.toJson()["content_blocks"].dump(), R"([{"type":"tool_use","tool_call_id":"c","tool_name":"Glob","arguments":{}}])");

    // A typed attachment can be passed straight to the message. Its unset third field, the budget,
    // is left out of the JSON, whereas turn and session are written.
    AttachmentMessage note(OutputTokenUsageAttachment{5, 10, std::nullopt});
    note.isMeta = true;  // never part of an attachment line
    EXPECT_EQ(note.toJson()["attachment"].dump(), R"({"type":"output_token_usage","turn":5,"session":10})");
    // The flag may be set in memory, but the writer must ignore it for this kind, matching the
    // reader, which drops it from attachment lines as well.
    EXPECT_FALSE(note.toJson().contains("is_meta"));
}

}  // namespace TL_UNITY_ID
