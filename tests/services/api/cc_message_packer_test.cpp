/*
 * Checks how a conversation becomes the request of two protocols, chat completions and the
 * Messages API, and how photos and attachments travel in it. Small builders make the messages, two
 * helpers run a new packer over them, and the tests compare the result with literal JSON. The wire
 * tests let one packer serve several requests, with texts kept beside the messages, and hold its
 * bytes against those of a new packer given bare copies. Tests that read the log share one sink
 * and one buffer, so they clear the buffer first and take the sink out when done.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include "support/test_helpers.h"
#include "services/api/cc_message_packer.h"
#include "services/sync/session_store/session_transcript_io.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "models/ai_model.h"
#include "utils/attachment_api_text.h"
#include "utils/log.h"
#include "utils/messages.h"
#include "utils/model_image_compression.h"
#include "utils/task_reminders.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {


// Returned as a pointer to a mutable UserMessage, so the other builders and the tests can still
// set flags such as isMeta or photoRefs. Once it is handed on as a MessagePtr the message is
// const, and a change then needs a copy.
std::shared_ptr<UserMessage> user(const QString &text, const QString &uuid) {
    auto m = std::make_shared<UserMessage>(text);
    m->uuid = uuid;
    return m;
}

// The same message as user() gives, but typed as MessagePtr, so it can stand in a brace list
// beside replies and attachments.
MessagePtr prompt(const QString &text, const QString &uuid) { return user(text, uuid); }

// The id is the same for each meta prompt. That does no harm in the packed lists, because a meta
// prompt gets no id tag; tests that look messages up by uuid should not hold two of these.
MessagePtr metaPrompt(const QString &text) {
    auto m = user(text, QStringLiteral("99999999-0000-0000-0000-000000000000"));
    m->isMeta = true;
    return m;
}

// A tool result is a UserMessage with a toolCallId. An empty name leaves toolName unset, and that
// shows in the chat completions form: a named result carries a "name" key, one without a name has
// no such key.
MessagePtr toolResult(const QString &callId, const QString &text, const QString &name = QString()) {
    auto m = user(text, newMessageUuid());
    m->toolCallId = callId;
    if (!name.isEmpty()) m->toolName = name;
    return m;
}

// One tool call in short form; args is JSON text that assistant() parses. The pointers own
// nothing, which is fine for the string literals used here but would dangle for a temporary
// string.
struct Call {
    const char *id;
    const char *name;
    const char *args;
};

// Text comes before the calls, and an empty text adds no block, so assistant("") is a reply
// without content. Ids and names are read as Latin-1; a call with another name, such as the
// Chinese one in the wire test, has to be built by hand.
MessagePtr assistant(const QString &text, std::vector<Call> calls = {}) {
    std::vector<ContentBlock> blocks;
    if (!text.isEmpty()) blocks.push_back(TextBlock{text});
    for (const Call &c : calls) {
        ToolUseBlock use;
        use.toolCallId = QString::fromLatin1(c.id);
        use.toolName = QString::fromLatin1(c.name);
        use.arguments = tl::test::jsonText(c.args);
        blocks.push_back(use);
    }
    return std::make_shared<AssistantMessage>(std::move(blocks));
}

MessagePtr attachment(const QString &text) { return std::make_shared<AttachmentMessage>(TextAttachment{QStringLiteral("text"), text}); }

/// Copies of the messages, which start without the texts noted beside the originals: what a
/// packer sends for messages no packer has met yet.
MessageList unkept(const MessageList &messages) {
    // Each kind is copied through its own type, since copying through the base would lose the
    // derived fields. The last branch takes what is left to be an UnknownMessage and dereferences
    // it unchecked, so a new message kind needs a branch of its own above it.
    MessageList out;
    for (const MessagePtr &m : messages) {
        if (const auto *u = m->as<UserMessage>()) out.push_back(std::make_shared<UserMessage>(*u));
        else if (const auto *a = m->as<AssistantMessage>()) out.push_back(std::make_shared<AssistantMessage>(*a));
        else if (const auto *s = m->as<SystemMessage>()) out.push_back(std::make_shared<SystemMessage>(*s));
        else if (const auto *t = m->as<AttachmentMessage>()) out.push_back(std::make_shared<AttachmentMessage>(*t));
        else out.push_back(std::make_shared<UnknownMessage>(*m->as<UnknownMessage>()));
    }
    return out;
}

// Each ref holds the photo's number, its URL and a third member left empty here. The number is
// what appears in the "[Image #n]" token, so it need not match the place in the list.
MessagePtr photoPrompt(const QString &text, const QString &uuid, std::vector<ChatImageRef> photos) {
    auto m = user(text, uuid);
    m->photoRefs = std::move(photos);
    return m;
}

// The literals in the tests rely on the first eight digits of these ids: kU1 is tagged as
// [id:aaaa1111] and kU2 as [id:bbbb2222]. Changing an id here means changing those expectations
// too.
const QString kU1 = QStringLiteral("aaaa1111-bbbb-cccc-dddd-eeeeeeeeeeee");
const QString kU2 = QStringLiteral("bbbb2222-0000-0000-0000-000000000000");

// A new packer for each call, so no state of a packer passes from one expectation to the next.
// With the default sources no photo can be loaded, neither from disk nor from a host, and photos
// then go as their tokens.
Json packOpenAi(const MessageList &messages, bool inlineImages = true, ChatImageSources sources = {}) {
    DefaultMessagePacker packer(inlineImages, std::move(sources));
    return test::runTask(packer.packOpenAi(messages));
}

// Besides packing, this checks on each call that no system prompt comes out of the messages. It
// has to be EXPECT and not ASSERT: a GoogleTest ASSERT returns without a value, which does not
// compile in a function that returns Json.
Json packVaravavav(const MessageList &messages, bool inlineImages = true, ChatImageSources sources = {}) {
    DefaultMessagePacker packer(inlineImages, std::move(sources));
    VaravavavPack pack = test::runTask(packer.packVaravavav(messages));
    EXPECT_FALSE(pack.system.has_value());
    return pack.messages;
}

// The wrapper a packer is expected to put around an attachment's text. It is spelled out here
// rather than taken from the code under test, so a change of the wrapper fails the tests.
QString reminder(const char *text) {
    return QStringLiteral("<system-reminder>\n") + QString::fromUtf8(text) + QStringLiteral("\n</system-reminder>");
}

// Smallest byte strings that sniff as each image type.
QByteArray pngBytes() { return QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16); }
// The length is passed because the bytes contain NULs, at which a plain C string would end. The
// literal is split after \x18 because the next letter, f, is a hex digit and would otherwise
// become part of the escape.
QByteArray heicBytes() { return QByteArray("\0\0\0\x18" "ftypheic" "\0\0\0\0", 16); }

// The file is closed when f goes out of scope, so the bytes are on disk before a packer reads
// them. The name may contain a subfolder, but that folder must exist already; opening the file
// does not create it.
QString writeImageUrl(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return QUrl::fromLocalFile(path).toString();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(MessagePackerShortId, TagsAndMap) {
    // Dashes are taken out before the first eight characters are cut, so "a-b" gives "ab" and an
    // id with fewer characters simply gives a shorter tag.
    EXPECT_EQ(DefaultMessagePacker::shortIdFromUuid(kU1), QStringLiteral("aaaa1111"));
    EXPECT_EQ(DefaultMessagePacker::shortIdFromUuid(QStringLiteral("a-b")), QStringLiteral("ab"));

    const MessageList messages = {prompt("first", kU1), metaPrompt("meta"), toolResult("c1", "out"),
                                  assistant("hi"), prompt("second", kU2)};
    // Of the five messages just the two real prompts get an entry; the meta prompt, the tool
    // result and the reply are left out. The map leads from the short id back to the full uuid.
    const auto map = DefaultMessagePacker::buildShortIdMap(messages);
    EXPECT_EQ(map.size(), 2);
    EXPECT_EQ(map.value(QStringLiteral("aaaa1111")), kU1);
    EXPECT_EQ(map.value(QStringLiteral("bbbb2222")), kU2);
}

// The tag is appended on a new line unless the text already holds exactly that tag. In the third
// case the id "aaaa-1111-2222" shortens to aaaa1111 while the text has aaaa111, one digit less, so
// the tag is still added. That case also shows the Messages API side trimming the text, which chat
// completions leave as it is.
TEST(MessagePackerBoth, UserPromptsAreTaggedOnce) {
    // An empty prompt is tagged for chat completions only; the Messages API drops it.
    const struct {
        MessagePtr message;
        const char *openAi;  // the packed lists
        const char *varavavav;
    } cases[] = {
        {prompt("hello", kU1), R"([{"role":"user","content":"hello\n[id:aaaa1111]"}])",
         R"([{"role":"user","content":"hello\n[id:aaaa1111]"}])"},
        {prompt("see [id:aaaa1111] here", kU1), R"([{"role":"user","content":"see [id:aaaa1111] here"}])",
         R"([{"role":"user","content":"see [id:aaaa1111] here"}])"},
        {prompt(" [id:aaaa111] ", QStringLiteral("aaaa-1111-2222")), R"([{"role":"user","content":" [id:aaaa111] \n[id:aaaa1111]"}])",
         R"([{"role":"user","content":"[id:aaaa111]\n[id:aaaa1111]"}])"},
        {prompt("", kU1), R"([{"role":"user","content":"\n[id:aaaa1111]"}])", "[]"},
        {prompt("ab", QStringLiteral("a-b")), R"([{"role":"user","content":"ab\n[id:ab]"}])",
         R"([{"role":"user","content":"ab\n[id:ab]"}])"},
        {metaPrompt("context"), R"([{"role":"user","content":"context"}])", R"([{"role":"user","content":"context"}])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.openAi);
        // The literal is parsed and dumped again before the comparison, so the line breaks and
        // spaces used to lay it out do not count.
        EXPECT_EQ(packOpenAi({c.message}).dump(), tl::test::jsonText(c.openAi).dump());
        EXPECT_EQ(packVaravavav({c.message}).dump(), tl::test::jsonText(c.varavavav).dump());
    }
}

TEST(MessagePackerOpenAi, ToolRoundTripRepairsPairing) {
    // The call c1 lost its result, the result of c2 stands after a later prompt and the result
    // of c9 answers no call at all.
    const MessageList messages = {
        prompt("read both", kU1),
        assistant("", {{"c1", "Read", R"({"file_path":"/a"})"}, {"c2", "Read", R"({"file_path":"/b"})"}}),
        prompt("next", kU2),
        toolResult("c2", "b text", "Read"),
        toolResult("c9", "stray"),
        toolResult("c3", ""),
        assistant("done", {{"c3", "Bash", "{}"}}),
    };
    // Each result must directly follow the reply that called it. So c1 gets a placeholder, the
    // result of c2 moves up in front of "next", and c3, whose result stood before its call, ends
    // up behind it. The stray c9 is dropped. An empty result goes as "{}", and a reply that has
    // calls but no text gets a null content.
    const Json expected = tl::test::jsonText(R"([
        {"role":"user","content":"read both\n[id:aaaa1111]"},
        {"role":"assistant","tool_calls":[
            {"id":"c1","type":"function","function":{"name":"Read","arguments":"{\"file_path\":\"/a\"}"}},
            {"id":"c2","type":"function","function":{"name":"Read","arguments":"{\"file_path\":\"/b\"}"}}],
         "content":null},
        {"role":"tool","tool_call_id":"c1","content":"[Tool result missing due to internal error]"},
        {"role":"tool","content":"b text","tool_call_id":"c2","name":"Read"},
        {"role":"user","content":"next\n[id:bbbb2222]"},
        {"role":"assistant","content":"done","tool_calls":[
            {"id":"c3","type":"function","function":{"name":"Bash","arguments":"{}"}}]},
        {"role":"tool","content":"{}","tool_call_id":"c3"}
    ])");
    EXPECT_EQ(packOpenAi(messages).dump(2), expected.dump(2));
}

TEST(MessagePackerOpenAi, AResultCalledTwiceFollowsEveryCallOfIt) {
    // The repair moves each result behind its call; one id called twice gets it after both.
    const MessageList messages = {
        prompt("read", kU1),
        assistant("", {{"c1", "Read", "{}"}}),
        toolResult("c1", "a text"),
        assistant("again", {{"c1", "Read", "{}"}}),
    };
    // Four messages become five: prompt, call, result, call, result. The ASSERT on the size must
    // come before the loop, because indexing a const Json array past its end is undefined.
    const Json packed = packOpenAi(messages);
    ASSERT_EQ(packed.size(), 5u) << packed.dump(2);
    for (const size_t at : {2u, 4u}) {
        EXPECT_EQ(packed[at]["tool_call_id"], "c1");
        EXPECT_EQ(packed[at]["content"], "a text") << at;
    }
}

TEST(MessagePackerOpenAi, AttachmentsMoveBehindTheLastReplyAndAreWrapped) {
    // "env" has no reply before it and stays in front. "A" and "B" arrived after "more" but move
    // up to just behind "hello", the last reply, so they precede the prompt they came with; as
    // neighbours they share one user message, joined by a newline.
    const MessageList messages = {attachment("env"), prompt("hi", kU1), assistant("hello"),
                                  prompt("more", kU2), attachment("A"), attachment("B")};
    const Json packed = packOpenAi(messages);
    const auto msg = [](const char *role, const QString &content) {
        return Json{{"role", role}, {"content", content}};
    };
    const Json expected = Json::array({
        msg("user", reminder("env")),
        msg("user", QStringLiteral("hi\n[id:aaaa1111]")),
        msg("assistant", QStringLiteral("hello")),
        msg("user", reminder("A") + u'\n' + reminder("B")),
        msg("user", QStringLiteral("more\n[id:bbbb2222]")),
    });
    EXPECT_EQ(packed.dump(2), expected.dump(2));
}

TEST(MessagePackerBoth, UnusableHistoriesPackEmpty) {
    // A message marked as a tool delivery is left out of both requests, although it has text and
    // an id like a normal prompt. The pointer is mutable here just to set the flag; the same
    // object serves both checks below.
    auto delivery = user(QStringLiteral("delivered"), kU1);
    delivery->isToolDelivery = true;
    const std::vector<MessageList> histories = {
        {},
        {delivery},
        {std::make_shared<AssistantMessage>(std::vector<ContentBlock>{ThinkingBlock{QStringLiteral("hmm")}})},
    };
    for (const auto &history : histories) {
        SCOPED_TRACE(history.size());
        EXPECT_EQ(packOpenAi(history), Json::array());
        EXPECT_EQ(packVaravavav(history), Json::array());
    }
    // A tool delivery between two prompts leaves no trace either.
    const Json packed = packOpenAi({prompt("a", kU1), delivery, assistant("b")});
    // The prompt and the reply remain, and the reply directly follows the prompt, with no empty
    // entry where the delivery stood.
    ASSERT_EQ(packed.size(), 2u);
    EXPECT_EQ(packed[1]["role"], "assistant");
    // A result whose call is gone is dropped on the OpenAI side (the Messages API keeps it as
    // text, see the repair test).
    EXPECT_EQ(packOpenAi({toolResult("c9", "stray")}), Json::array());
}

// ---------------------------------------------------------------------------------------------

TEST(MessagePackerVaravavav, ToolRoundTrip) {
    // In the Messages API the text and the call of a reply are blocks of one assistant message,
    // and a tool result is a block inside a user message. The attachment that comes right after
    // the result becomes a further block of that same user message.
    const MessageList messages = {
        prompt("read it", kU1),
        assistant("Reading.", {{"c1", "Read", R"({"file_path":"/a"})"}}),
        toolResult("c1", "file text"),
        attachment("diag"),
        assistant("It says hi."),
    };
    const Json expected = tl::test::jsonText(R"([
        {"role":"user","content":"read it\n[id:aaaa1111]"},
        {"role":"assistant","content":[{"type":"text","text":"Reading."},
            {"type":"tool_use","id":"c1","name":"Read","input":{"file_path":"/a"}}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"file text"},
            {"type":"text","text":"<system-reminder>\ndiag\n</system-reminder>"}]},
        {"role":"assistant","content":[{"type":"text","text":"It says hi."}]}
    ])");
    EXPECT_EQ(packVaravavav(messages).dump(2), expected.dump(2));
}

TEST(MessagePackerVaravavav, RepairsLostPartnersAndLeadingReplies) {
    const QString longResult(1000, u'x');
    // The first two replies vanish because the list must open with a user message. c1 never gets a
    // result and c2 gets one two messages later; the last result belongs to a call that is not in
    // the list at all.
    const MessageList messages = {
        assistant("before the compaction"),
        std::make_shared<AssistantMessage>(),  // a reply that never got content
        prompt("go", kU1),
        assistant("", {{"c1", "Read", R"({"file_path":"/a"})"}, {"c2", "Grep", R"({"pattern":"x"})"}}),
        prompt("meanwhile", kU2),  // a string prompt neither ends the search nor closes c2
        toolResult("c2", "match"),
        toolResult("gone", longResult),
    };
    // The five entries are "go", the reply, "meanwhile", the result of c2 and the note for the
    // orphan. Unlike the chat completions repair, this one leaves the result of c2 where it stood
    // instead of moving it in front of "meanwhile".
    const Json packed = packVaravavav(messages);
    ASSERT_EQ(packed.size(), 5u) << packed.dump(2);
    EXPECT_EQ(packed[0]["content"], "go\n[id:aaaa1111]");
    // A tool_use without its result is not sent as a call. It becomes a text block naming the tool
    // and its arguments, at the place the call had, so the block order within the reply stays as
    // it was.
    const Json expectedCall = tl::test::jsonText(R"({"role":"assistant","content":[
        {"type":"text","text":"[Past tool call: Read({\"file_path\":\"/a\"}) — result no longer attached]"},
        {"type":"tool_use","id":"c2","name":"Grep","input":{"pattern":"x"}}]})");
    EXPECT_EQ(packed[1].dump(), expectedCall.dump());
    EXPECT_EQ(packed[2]["content"], "meanwhile\n[id:bbbb2222]");
    EXPECT_EQ(packed[3]["content"][0]["type"], "tool_result");
    EXPECT_EQ(packed[3]["content"][0]["tool_use_id"], "c2");
    const QString orphan = fromStd(packed[4]["content"][0]["text"].get<std::string>());
    // The orphan's text is cut at 400 characters and an ellipsis follows, so of the 1000 x's
    // written above 400 remain.
    EXPECT_EQ(orphan, QStringLiteral("[Past tool result for gone — original tool_use no longer attached]: ") +
                          QString(400, u'x') + QStringLiteral("…"));
}

TEST(MessagePackerVaravavav, SystemTextAndArgumentsThatAreNoObject) {
    auto system = std::make_shared<SystemMessage>(SystemSubtype::informational);
    system->content = QStringLiteral("  note  ");
    auto raw = std::make_shared<AssistantMessage>();
    ToolUseBlock use;
    use.toolCallId = QStringLiteral("c1");
    use.toolName = QStringLiteral("Bash");
    // Arguments that parse as JSON but are no object. The input of a tool_use has to be an object,
    // so the list [1, 2] goes out as {} while the call itself is kept and still pairs with its
    // result.
    use.arguments = Json::array({1, 2});
    raw->contentBlocks.push_back(use);
    const Json packed = packVaravavav({prompt("hi", kU1), system, raw, toolResult("c1", "ok")});
    ASSERT_EQ(packed.size(), 4u) << packed.dump(2);
    // The note is trimmed, from "  note  " to "note", and stands as an assistant message of its
    // own in the place the system message had.
    EXPECT_EQ(packed[1].dump(), tl::test::jsonText(R"({"role":"assistant","content":[{"type":"text","text":"note"}]})").dump());
    EXPECT_EQ(packed[2]["content"][0]["input"], Json::object());
}

TEST(MessagePackerBoth, ThinkingAndTranscriptOnlyKindsAcrossProtocols) {
    // Thinking never reaches the model; a system line of the transcript is dropped for
    // OpenAI-compatible endpoints and becomes an assistant note for the Messages API; a line
    // of an unknown kind is dropped by both. Neither side emits a system-role message: the
    // system prompt travels beside the packed list.
    auto thought = std::make_shared<AssistantMessage>(
        std::vector<ContentBlock>{ThinkingBlock{QStringLiteral("private")}, TextBlock{QStringLiteral("answer")}});
    auto thinkingOnly = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{ThinkingBlock{QStringLiteral("hmm")}});
    auto system = std::make_shared<SystemMessage>(SystemSubtype::informational);
    system->content = QStringLiteral("Conversation compacted");
    auto unknown = std::make_shared<UnknownMessage>(Json{{"type", "future_kind"}, {"content", "?"}});
    const MessageList messages = {prompt("q", kU1), thought, system, unknown, prompt("again", kU2), thinkingOnly};

    const Json openAi = packOpenAi(messages);
    EXPECT_EQ(openAi.dump(), tl::test::jsonText(R"([
        {"role":"user","content":"q\n[id:aaaa1111]"},
        {"role":"assistant","content":"answer"},
        {"role":"user","content":"again\n[id:bbbb2222]"}
    ])").dump());

    // A reply that held nothing but thinking keeps its place here as an assistant message with an
    // empty text, whereas the chat completions list above leaves it out.
    const Json varavavav = packVaravavav(messages);
    EXPECT_EQ(varavavav.dump(), tl::test::jsonText(R"([
        {"role":"user","content":"q\n[id:aaaa1111]"},
        {"role":"assistant","content":[{"type":"text","text":"answer"}]},
        {"role":"assistant","content":[{"type":"text","text":"Conversation compacted"}]},
        {"role":"assistant","content":[{"type":"text","text":""}]},
        {"role":"user","content":"again\n[id:bbbb2222]"},
        {"role":"assistant","content":[{"type":"text","text":""}]}
    ])").dump());
    // Searching the whole dump finds thinking text in whatever field it might turn up in, also in
    // one the literals above would not name.
    EXPECT_EQ(openAi.dump().find("private"), std::string::npos);
    EXPECT_EQ(varavavav.dump().find("private"), std::string::npos);
}

TEST(MessagePackerVaravavav, RemindersJoinOnlyAPrecedingListMessage) {
    QTemporaryDir dir;
    const QString png = writeImageUrl(dir, QStringLiteral("a.png"), pngBytes());
    // The folder allows photos under the temporary directory, and the empty URL means there is no
    // storage host, so this test needs no network.
    const ChatImageSources sources(dir.path(), QUrl());
    const struct {
        MessageList messages;
        const char *expected;
    } cases[] = {
        // Context that arrived after a prompt moves in front of it as a message of its own;
        // neither a string prompt nor a prompt with blocks absorbs it.
        {{prompt("hi", kU1), attachment("ctx")},
         R"([{"role":"user","content":[{"type":"text","text":"<system-reminder>\nctx\n</system-reminder>"}]},
             {"role":"user","content":"hi\n[id:aaaa1111]"}])"},
        {{photoPrompt("", kU1, {{1, png, {}}}), attachment("ctx")},
         R"([{"role":"user","content":[{"type":"text","text":"<system-reminder>\nctx\n</system-reminder>"}]},
             {"role":"user","content":[{"type":"text","text":"[Image #1]\n[id:aaaa1111]"},
                                       {"type":"image","source":{"type":"base64","media_type":"image/png","data":"PNGDATA"}}]}])"},
        // After an assistant message (string content can only be a prompt) it stands alone too;
        // after a tool result (blocks) it joins that message.
        {{prompt("hi", kU1), assistant("", {{"c1", "Read", "{}"}}), toolResult("c1", "out"), attachment("ctx"), attachment("more")},
         R"([{"role":"user","content":"hi\n[id:aaaa1111]"},
             {"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"Read","input":{}}]},
             {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"out"},
                                       {"type":"text","text":"<system-reminder>\nctx\n</system-reminder>"},
                                       {"type":"text","text":"<system-reminder>\nmore\n</system-reminder>"}]}])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        // The literal cannot hold the image data, so it carries a marker that is replaced after
        // parsing and dumping. That works on the dumped text because Base64 contains no character
        // that JSON escapes.
        std::string expected = tl::test::jsonText(c.expected).dump();
        const std::string marker = "PNGDATA";
        if (auto at = expected.find(marker); at != std::string::npos)
            expected.replace(at, marker.size(), pngBytes().toBase64().toStdString());
        EXPECT_EQ(packVaravavav(c.messages, true, sources).dump(), expected);
    }
}

TEST(MessagePackerVaravavav, OrphanResultContentOfAnyKind) {
    // Calls the repair step directly with one result that has no matching call. That way the
    // content can take shapes the message builders above do not produce, such as null or a list.
    const auto orphanText = [](const Json &content) {
        Json messages = Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "x"}, {"content", content}}})}}});
        return DefaultMessagePacker::repairVaravavavToolAdjacency(messages)[0]["content"][0]["text"].get<std::string>();
    };
    const std::string head = "[Past tool result for x — original tool_use no longer attached]: ";
    // Text content is put behind the heading as it is. Other kinds are written out as JSON, so a
    // list keeps its brackets and null becomes the word null.
    EXPECT_EQ(orphanText("plain"), head + "plain");
    EXPECT_EQ(orphanText(Json::array({Json{{"type", "text"}, {"text", "t"}}})), head + R"([{"type":"text","text":"t"}])");
    EXPECT_EQ(orphanText(nullptr), head + "null");
    // A result without a content key at all differs from one whose content is null: nothing
    // follows the heading.
    Json absent = Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "x"}}})}}});
    EXPECT_EQ(DefaultMessagePacker::repairVaravavavToolAdjacency(absent)[0]["content"][0]["text"].get<std::string>(), head);
}

TEST(MessagePackerVaravavav, KeepsAtMostOneHundredImages) {
    const auto withImages = [](int count) {
        Json messages = Json::array();
        for (int i = 0; i < count; ++i) {
            // Each image's data is its own number, which lets the checks below tell which image
            // was taken out.
            Json block = {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", std::to_string(i)}}}};
            messages.push_back({{"role", "user"}, {"content", Json::array({block})}});
        }
        return messages;
    };
    const Json hundred = withImages(100);
    // Exactly 100 images are within the limit, and the list comes back unchanged.
    EXPECT_EQ(DefaultMessagePacker::stripExcessMediaItems(hundred), hundred);
    const Json stripped = DefaultMessagePacker::stripExcessMediaItems(withImages(101));
    ASSERT_EQ(stripped.size(), 101u);
    // With 101 images the first, which is the oldest, makes room. Its block turns into an empty
    // text and the message stays, so the list still has 101 entries and the order of roles does
    // not change; image 1 is now the first one left.
    EXPECT_EQ(stripped[0]["content"].dump(), R"([{"type":"text","text":""}])");
    EXPECT_EQ(stripped[1]["content"][0]["source"]["data"], "1");
}

// ---------------------------------------------------------------------------------------------
// Images

TEST(MessagePackerImages, SniffsMediaTypes) {
    // The format is decided by the first bytes, and twelve of them are needed: the JPEG start with
    // 11 bytes is refused, while the 12-byte GIF, BMP and TIFF cases pass. Container formats need
    // their inner mark too, so RIFF counts with WEBP but not with WAVE, and ftyp with heic but not
    // with mp42. Literals holding a NUL are given an explicit length.
    const struct {
        QByteArray bytes;
        std::optional<QString> type;
    } cases[] = {
        {QByteArray("\xFF\xD8\xFF\xE0" "0123456789"), QStringLiteral("image/jpeg")},
        {QByteArray("\xFF\xD8\xFF\xE0" "0123456", 11), std::nullopt},  // too short
        {pngBytes(), QStringLiteral("image/png")},
        {QByteArray("GIF89a......"), QStringLiteral("image/gif")},
        {QByteArray("RIFF\x01\x02\x03\x04WEBP"), QStringLiteral("image/webp")},
        {QByteArray("RIFF\x01\x02\x03\x04WAVE"), std::nullopt},
        {heicBytes(), QStringLiteral("image/heic")},
        {QByteArray("\0\0\0\x18" "ftypmp42" "\0\0\0\0", 16), std::nullopt},
        {QByteArray("BM0123456789"), QStringLiteral("image/bmp")},
        {QByteArray("MM\0*01234567", 12), QStringLiteral("image/tiff")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        EXPECT_EQ(detectMediaTypeFromBytes(c.bytes), c.type);
    }
}

TEST(MessagePackerImages, FilePhotosBecomeImagesOrTokens) {
    QTemporaryDir dir;
    const QString png = writeImageUrl(dir, QStringLiteral("a.png"), pngBytes());
    const QString heic = writeImageUrl(dir, QStringLiteral("b.heic"), heicBytes());
    const QString missing = QUrl::fromLocalFile(dir.filePath(QStringLiteral("none.png"))).toString();
    // One photo that both protocols take, one that just chat completions take, and one whose file
    // does not exist. The packed list must keep one entry for each of them, in this order.
    const MessageList messages = {
        photoPrompt(QStringLiteral("look"), kU1, {{1, png, {}}, {2, heic, {}}, {3, missing, {}}})};
    // The text has no tokens of its own, so all three are added after a blank line, and the id tag
    // comes last. This text stays the same whether the images themselves are sent or not.
    const QString text = QStringLiteral("look\n\n[Image #1] [Image #2] [Image #3]\n[id:aaaa1111]");
    const ChatImageSources sources(dir.path(), QUrl());

    const Json openAi = packOpenAi(messages, true, sources);
    const std::string pngB64 = pngBytes().toBase64().toStdString();
    const std::string heicB64 = heicBytes().toBase64().toStdString();
    const auto imageUrl = [](const std::string &url) {
        return Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}};
    };
    const auto textBlock = [](const QString &t) { return Json{{"type", "text"}, {"text", t}}; };
    // The text block comes first and the photos follow in order. The missing file does not fail
    // the request; its token takes its place as a text block, so the model can still tell which
    // picture is absent.
    const Json expectedOpenAi = Json::array({Json{
        {"role", "user"},
        {"content", Json::array({textBlock(text), imageUrl("data:image/png;base64," + pngB64),
                                 imageUrl("data:image/heic;base64," + heicB64), textBlock("[Image #3]")})}}});
    EXPECT_EQ(openAi.dump(2), expectedOpenAi.dump(2));

    // The Messages API takes no HEIC: that photo goes as its token.
    const Json varavavav = packVaravavav(messages, true, sources);
    const Json pngSource = {{"type", "base64"}, {"media_type", "image/png"}, {"data", pngB64}};
    const Json expectedVaravavav = Json::array({Json{
        {"role", "user"},
        {"content", Json::array({textBlock(text), Json{{"type", "image"}, {"source", pngSource}},
                                 textBlock("[Image #2]"), textBlock("[Image #3]")})}}});
    EXPECT_EQ(varavavav.dump(2), expectedVaravavav.dump(2));

    // Without inlining only the tokens reach the model, as plain text.
    const Json plain = packOpenAi(messages, false, sources);
    // With nothing but text left, the content is a plain string instead of a list of blocks, and
    // the two protocols give the same request.
    EXPECT_EQ(plain.dump(), Json::array({{{"role", "user"}, {"content", text}}}).dump());
    EXPECT_EQ(packVaravavav(messages, false, sources).dump(), plain.dump());
}

TEST(MessagePackerImages, TokensAreNotRepeated) {
    // Tokens are left alone when the text names every photo. If one is missing, the whole row is
    // added: photos 3 and 4 with just #3 in the text give both tokens, so #3 appears twice. A
    // blank text is replaced by the tokens, without a blank line in front.
    const struct {
        const char *text;
        std::vector<int> photos;
        const char *expected;
    } cases[] = {
        {"see [Image #3]", {3}, "see [Image #3]\n[id:aaaa1111]"},
        {"see [Image #3]", {3, 4}, "see [Image #3]\n\n[Image #3] [Image #4]\n[id:aaaa1111]"},
        {"  ", {5}, "[Image #5]\n[id:aaaa1111]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<ChatImageRef> refs;
        // The URL leads nowhere on purpose: the tokens depend on the photo's number and the
        // message text, not on the picture being readable.
        for (int index : c.photos) refs.push_back({index, QStringLiteral("file:///nowhere.png"), {}});
        EXPECT_EQ(DefaultMessagePacker::textWithImageTokens(*photoPrompt(QString::fromUtf8(c.text), kU1, refs)),
                  QString::fromUtf8(c.expected));
    }
}

TEST(MessagePackerImages, DownloadsOnlyFromTheStorageHost) {
    // A second server on the same machine that serves a perfectly good image. When a photo from it
    // is refused, the reason can therefore only be where it comes from.
    QHttpServer other;
    other.route("/ok.png", [] { return QHttpServerResponse("image/png", pngBytes()); });
    const quint16 otherPort = other.listen(QHostAddress::LocalHost);
    ASSERT_NE(otherPort, 0);
    const QString otherBase = QStringLiteral("http://127.0.0.1:%1").arg(otherPort);

    QHttpServer storage;
    // Declared before the routes because /moved.png captures it by reference. The port is known
    // only after listen() below; the handler reads it when a request arrives, by which time it has
    // been set.
    quint16 port = 0;
    const auto redirectTo = [](const QString &location) {
        QHttpServerResponse response(QHttpServerResponse::StatusCode::Found);
        response.setHeader("Location", location.toUtf8());
        return response;
    };
    // The declared content type is wrong on purpose here and in the next route: a real PNG is
    // announced as octet-stream and plain words as image/png. The bytes have to decide in both
    // cases.
    storage.route("/ok.png", [] { return QHttpServerResponse("application/octet-stream", pngBytes()); });
    storage.route("/plain.png", [] { return QHttpServerResponse("image/png", QByteArray("not an image signature")); });
    storage.route("/empty.png", [] { return QHttpServerResponse("image/png", QByteArray()); });
    storage.route("/moved.png", [&] { return redirectTo(QStringLiteral("http://127.0.0.1:%1/ok.png").arg(port)); });
    storage.route("/away.png", [&] { return redirectTo(otherBase + "/ok.png"); });
    port = storage.listen(QHostAddress::LocalHost);
    ASSERT_NE(port, 0);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);

    // The storage URL has a path, /storage/v1, while the photos lie directly under the root. They
    // are still accepted, since scheme, host and port are compared and the path is not.
    DefaultMessagePacker packer(true, ChatImageSources(QString(), QUrl(base + "/storage/v1")),
                                std::make_shared<QNetworkAccessManager>());
    tl::test::capturedLog().clear();
    setLogSink(tl::test::captureLog);
    const struct {
        QString url;
        bool sent;
        const char *log;  // the start of the log line of a refused photo
    } cases[] = {
        {base + "/ok.png", true, nullptr},
        {base + "/moved.png", true, nullptr},  // a redirect within the storage host is followed
        {base + "/plain.png", false, "[packer] photo not sent (not an image): "},
        {base + "/empty.png", false, nullptr},
        {base + "/missing.png", false, nullptr},  // 404
        {base + "/away.png", false, nullptr},     // a redirect to another host is not
        {otherBase + "/ok.png", false, "[packer] photo not sent (not on the storage host): "},
        {QStringLiteral("http://localhost:%1/ok.png").arg(port), false, "[packer] photo not sent (not on the storage host): "},
        {QStringLiteral("data:image/png;base64,") + pngBytes().toBase64(), false, "[packer] photo not sent (not on the storage host): "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        // Cleared for each case, so that the size check below counts just the lines of this one
        // download.
        tl::test::capturedLog().clear();
        const auto image = test::runTask(packer.downloadAndSniff(c.url));
        EXPECT_EQ(image.has_value(), c.sent);
        if (image) {
            // The type comes from the bytes, as the octet-stream route shows, and the bytes arrive
            // unchanged.
            EXPECT_EQ(image->mediaType, "image/png");
            EXPECT_EQ(image->bytes, pngBytes());
        }
        if (c.log) {
            ASSERT_EQ(tl::test::capturedLog().size(), 1);
            EXPECT_TRUE(tl::test::capturedLog()[0].startsWith(QString::fromUtf8(c.log))) << tl::test::capturedLog()[0].toStdString();
        }
    }
    // The sink is shared by all code that logs, so it has to be taken out again before other tests
    // run.
    setLogSink(nullptr);
}

TEST(MessagePackerImages, RemoteSourcesMustShareSchemeHostAndPort) {
    const ChatImageSources sources(QString(), QUrl(QStringLiteral("https://api.example.com")));
    // Host names compare without regard to case, and port 443 is the default of https, so the
    // second URL equals the first one's origin. Another scheme, another port or a longer host name
    // that merely begins with the storage host does not match, and neither does an empty URL.
    const struct {
        const char *url;
        bool allowed;
    } cases[] = {
        {"https://api.example.com/storage/v1/object/public/chat/a.png", true},
        {"https://API.example.com:443/a.png", true},
        {"http://api.example.com/a.png", false},
        {"https://api.example.com:8443/a.png", false},
        {"https://api.example.com.evil.test/a.png", false},
        {"https://evil.test/a.png", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(sources.allowsRemote(QUrl(QString::fromUtf8(c.url))), c.allowed);
    }
    // Sources built without a storage URL allow no remote photo at all, so a packer with default
    // sources does not download.
    EXPECT_FALSE(ChatImageSources().allowsRemote(QUrl(QStringLiteral("https://api.example.com/a.png"))));
}

TEST(MessagePackerImages, LocalPhotosOnlyFromTheChatImagesFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("chat-images/conv"));
    const QString root = dir.filePath("chat-images");
    const QString inside = writeImageUrl(dir, "chat-images/conv/a.png", pngBytes());
    // A real PNG outside the folder, so that it can be refused for its place and not for its
    // content. The link and the climbing path below both lead to this file.
    const QString outside = writeImageUrl(dir, "secret.png", pngBytes());
    const QString fake = writeImageUrl(dir, "chat-images/conv/notes.png", QByteArray("just some text, not a picture"));
    ASSERT_TRUE(QFile::link(dir.filePath("secret.png"), dir.filePath("chat-images/conv/link.png")));
    const QString link = QUrl::fromLocalFile(dir.filePath("chat-images/conv/link.png")).toString();
    // Put together by hand so that the ".." parts are still in the URL when it is checked. From
    // chat-images/conv two steps up lead to secret.png beside the folder.
    const QString climbing = QStringLiteral("file://") + root + QStringLiteral("/conv/../../secret.png");
    const ChatImageSources sources(root, QUrl());

    // What counts is where the path really ends: the link lies inside the folder but points out of
    // it. A folder is refused as well, and so is a file that does not exist, so an allowed URL
    // names an existing file.
    const struct {
        QString url;
        bool allowed;
    } cases[] = {
        {inside, true},
        {fake, true},  // allowed by place; the packer refuses it by its bytes
        {outside, false},
        {link, false},
        {climbing, false},
        {QUrl::fromLocalFile(root + "/conv").toString(), false},
        {QUrl::fromLocalFile(root + "/conv/none.png").toString(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        EXPECT_EQ(sources.localFile(QUrl(c.url)).has_value(), c.allowed);
    }
    EXPECT_FALSE(ChatImageSources().localFile(QUrl(inside)));

    // Packed: only the image inside the folder is sent; the others go as their tokens, each
    // with a log line saying why.
    tl::test::capturedLog().clear();
    setLogSink(tl::test::captureLog);
    const MessageList messages = {photoPrompt(QStringLiteral("look"), kU1,
                                              {{1, inside, {}}, {2, outside, {}}, {3, fake, {}}, {4, link, {}}})};
    const Json openAi = packOpenAi(messages, true, sources);
    const Json varavavav = packVaravavav(messages, true, sources);
    // Taken out before the checks and not at the end, because the ASSERT below leaves the test
    // early when it fails and the sink would then stay in place.
    setLogSink(nullptr);
    const auto textPart = [](const char *t) { return Json{{"type", "text"}, {"text", t}}; };
    const QString text = QStringLiteral("look\n\n[Image #1] [Image #2] [Image #3] [Image #4]\n[id:aaaa1111]");
    const std::string pngB64 = pngBytes().toBase64().toStdString();
    EXPECT_EQ(openAi.dump(2),
              Json::array({Json{{"role", "user"},
                                {"content", Json::array({Json{{"type", "text"}, {"text", text}},
                                                         Json{{"type", "image_url"},
                                                              {"image_url", {{"url", "data:image/png;base64," + pngB64}}}},
                                                         textPart("[Image #2]"), textPart("[Image #3]"),
                                                         textPart("[Image #4]")})}}})
                  .dump(2));
    ASSERT_EQ(varavavav[0]["content"].size(), 5u);
    EXPECT_EQ(varavavav[0]["content"][1]["type"], "image");
    EXPECT_EQ(varavavav[0]["content"][2], textPart("[Image #2]"));
    EXPECT_EQ(varavavav[0]["content"][3], textPart("[Image #3]"));
    const QStringList log = tl::test::capturedLog();
    // Photos 2 and 4 are refused for their place, once for each of the two requests packed above,
    // which makes four lines. Photo 3 is refused for its bytes, so it gives two.
    EXPECT_EQ(log.filter("[packer] photo not sent (outside the chat-images folder): ").size(), 4) << log.join('\n').toStdString();
    EXPECT_EQ(log.filter("[packer] photo not sent (not an image): ").size(), 2) << log.join('\n').toStdString();
}

TEST(MessagePackerImages, SilentServerTimesOutToTheToken) {
    QTcpServer silent;  // accepts the connection and never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort());
    DefaultMessagePacker packer(true, ChatImageSources(QString(), QUrl(base)), std::make_shared<QNetworkAccessManager>());
    // The time-out of 300 ms has to stay well under the 5 seconds given to runTask below. If it
    // did not work, the test would end on the longer limit instead of hanging.
    packer.setDownloadTimeout(std::chrono::milliseconds(300));
    const QString url = base + QStringLiteral("/slow.png");
    VaravavavPack pack = test::runTask(packer.packVaravavav({photoPrompt(QStringLiteral("x"), kU1, {{7, url, {}}})}),
                                       std::chrono::seconds(5));
    // A time-out is no error for the request as a whole: the prompt goes out with its text and the
    // photo's token as a second block.
    EXPECT_EQ(pack.messages.dump(), Json::array({Json{{"role", "user"},
                                                      {"content", Json::array({Json{{"type", "text"}, {"text", "x\n\n[Image #7]\n[id:aaaa1111]"}},
                                                                               Json{{"type", "text"}, {"text", "[Image #7]"}}})}}})
                                        .dump());
}

TEST(MessagePackerImages, APhotoPastTheModelsImageBoundIsNotRead) {
    // Read whole, a storage answer that never ends would be held until the time-out or the
    // memory ran out; a local file as large is refused before it is read.
    constexpr qint64 bound = kModelImageMaxBytes, endless = 64 * bound;
    tl::test::capturedLog().clear();
    setLogSink(tl::test::captureLog);
    // Each case is one way in which a server can answer with more than the bound, with a label in
    // what. The body offered is 64 times the bound, so reading it whole would show clearly in the
    // bytes the server sent.
    for (const auto &c : test::CountingLoopbackServer::pastABound(endless, "image/png")) {
        SCOPED_TRACE(c.what);
        test::CountingLoopbackServer server(c.body);
        ASSERT_TRUE(server.listening());
        DefaultMessagePacker packer(true, ChatImageSources(QString(), QUrl(server.url(""))), std::make_shared<QNetworkAccessManager>());
        tl::test::capturedLog().clear();
        EXPECT_FALSE(test::runTask(packer.downloadAndSniff(server.url("/big.png")), std::chrono::seconds(60)).has_value());
        // The server may have handed over somewhat more than the packer took, because data waits
        // in the socket buffers. The allowance covers that; anything beyond it means the download
        // went on after the bound was passed.
        EXPECT_LT(server.bytesSent(), bound + test::CountingLoopbackServer::inFlightBytes());
        // The log line spells out the bound as 3932160, so a change of kModelImageMaxBytes also
        // needs a change here. Exactly one such line is expected for each download.
        EXPECT_EQ(tl::test::capturedLog().filter(QStringLiteral("[packer] photo not sent (larger than 3932160 bytes): ")).size(), 1)
            << tl::test::capturedLog().join('\n').toStdString();
    }

    QTemporaryDir dir;
    const ChatImageSources sources(dir.path(), QUrl());
    // The two sizes on either side of the limit: a photo of exactly the bound is still sent, and
    // one byte more is refused.
    for (const qint64 size : {bound, bound + 1}) {
        SCOPED_TRACE(size);
        // A PNG start filled up with zeros to the exact size. The type is decided by the first
        // bytes, so the padding does not keep it from being taken as an image, and the size alone
        // decides.
        const QByteArray bytes = pngBytes() + QByteArray(size - pngBytes().size(), '\0');
        const QString url = writeImageUrl(dir, QStringLiteral("photo-%1.png").arg(size), bytes);
        DefaultMessagePacker packer(true, sources);
        tl::test::capturedLog().clear();
        const std::optional<DownloadedImage> image = test::runTask(packer.downloadAndSniff(url));
        EXPECT_EQ(image.has_value(), size <= bound);
        if (image) {
            EXPECT_EQ(image->bytes.size(), size);
        }
        EXPECT_EQ(tl::test::capturedLog().filter(QStringLiteral("[packer] photo not sent (larger than")).size(), size <= bound ? 0 : 1);
    }
    setLogSink(nullptr);
}

TEST(MessagePackerImages, InlineImagesFollowTheModelsCompositeMode) {
    // Images are inlined for a model in single mode. A model in multi mode gets tokens, and so
    // does a conversation for which no model is known, which makes tokens the fallback.
    AiModel single;
    single.mode = CompositeMode::single;
    AiModel multi;
    multi.mode = CompositeMode::multi;
    EXPECT_TRUE(DefaultMessagePacker::forModel(single, {})->inlineImages());
    EXPECT_FALSE(DefaultMessagePacker::forModel(multi, {})->inlineImages());
    EXPECT_FALSE(DefaultMessagePacker::forModel(std::nullopt, {})->inlineImages());
}

// ---------------------------------------------------------------------------------------------

TEST(AttachmentApiText, EveryKindHasItsText) {
    // The texts are written out in full because they reach the model word for word. For token
    // usage the values are turn, session and an optional limit for the turn: 1234567, 3000000 and
    // 2000000 give "1,234,567 / 2,000,000" for the turn, and without a limit the slash goes too.
    // The task reminder is compared with its own builder, so its wording is not checked here.
    const struct {
        Attachment attachment;
        QString expected;
    } cases[] = {
        {TextAttachment{QStringLiteral("runtime_context"), QStringLiteral("cwd: /w")}, QStringLiteral("cwd: /w")},
        {LspDiagnosticsAttachment{QStringLiteral("a.cpp:1 error")}, QStringLiteral("a.cpp:1 error")},
        {NestedMemoryAttachment{QStringLiteral("rule")}, QStringLiteral("rule")},
        {PlanModeAttachment{QStringLiteral("sparse"), QStringLiteral("/p/plan.md"), true},
         QStringLiteral("Plan mode still active (see full instructions earlier in conversation). Read-only except "
                        "plan file (/p/plan.md). Follow 5-phase workflow. End turns with AskUserQuestion (for "
                        "clarifications) or ExitPlanMode (for plan approval). Never ask about plan approval via text "
                        "or AskUserQuestion.")},
        {PlanModeExitAttachment{QStringLiteral("/p/plan.md"), false},
         QStringLiteral("## Exited Plan Mode\n\nYou have exited plan mode. You can now make edits, run tools, and take "
                        "actions.")},
        {PlanModeExitAttachment{QStringLiteral("/p/plan.md"), true},
         QStringLiteral("## Exited Plan Mode\n\nYou have exited plan mode. You can now make edits, run tools, and take "
                        "actions. The plan file is located at /p/plan.md if you need to reference it.")},
        {McpInstructionsDeltaAttachment{{QStringLiteral("a")}, {QStringLiteral("## a\nuse it")}, {QStringLiteral("b"), QStringLiteral("c")}},
         QStringLiteral("# MCP Server Instructions\n\nThe following MCP servers have provided instructions for how to "
                        "use their tools and resources:\n\n## a\nuse it\n\nThe following MCP servers have "
                        "disconnected. Their instructions above no longer apply:\nb\nc")},
        {OutputTokenUsageAttachment{1234567, 3000000, 2000000},
         QStringLiteral("Output tokens — turn: 1,234,567 / 2,000,000 · session: 3,000,000")},
        {OutputTokenUsageAttachment{12, 340, std::nullopt}, QStringLiteral("Output tokens — turn: 12 · session: 340")},
        {TaskReminderAttachment{{{QStringLiteral("1"), QStringLiteral("pending"), QStringLiteral("Write tests")}}},
         buildTaskReminderText({{QStringLiteral("1"), QStringLiteral("pending"), QStringLiteral("Write tests")}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attachment.type().toStdString());
        // The function returns an optional, so a kind that yields no text fails here with the
        // attachment's type in the trace.
        EXPECT_EQ(normalizeAttachmentForApi(c.attachment), c.expected);
    }
}

TEST(MessagePackerWire, KeptTextsSendWhatPackingAfreshSendsOverTurns) {
    // One packer serves a conversation over several turns, keeping each message's text; every
    // request must be byte for byte what a packer without kept texts sends. Each request starts
    // with a new instructions reminder and shows the conversation after its last compaction, as
    // the turn loop's requests do.
    DefaultMessagePacker kept(false);
    // Holds the whole conversation including what lies before a compaction; request() cuts that
    // part off each time. The messages are shared pointers, so the texts kept beside them last
    // from one request to the next.
    MessageList conversation;
    const auto request = [&] {
        // The reminder is built anew for each request, so it never has a kept text. That is why
        // repeating a request may still write one message.
        MessageList out{metaPrompt(QStringLiteral("<system-reminder>\ninstructions\n</system-reminder>"))};
        out.insert(out.end(), conversation.begin() + qsizetype(compactCutoffIndex(conversation)), conversation.end());
        return out;
    };
    const auto expectSameBytes = [&](const char *step) {
        SCOPED_TRACE(step);
        const MessageList messages = request();
        DefaultMessagePacker fresh(false);
        // The reference takes the other way through the packer: it builds the JSON list from
        // copies without kept texts and dumps it. Passing the original messages instead could let
        // kept texts into the reference as well.
        const Json expected = test::runTask(fresh.packVaravavav(unkept(messages))).messages;
        const VaravavavPack pack = test::runTask(kept.packVaravavavWire(messages));
        // ASSERT, because the next line dereferences wire. Its text is the complete message list,
        // ready to be sent.
        ASSERT_TRUE(pack.wire);
        EXPECT_EQ(pack.wire->text, expected.dump());
        EXPECT_EQ(pack.messageCount(), qsizetype(expected.size()));
        // In the wire form the JSON list stays empty, so code that needs the number of messages
        // has to ask messageCount() and not the size of messages.
        EXPECT_TRUE(pack.messages.empty());
    };
    const auto add = [&](MessageList more) { conversation.insert(conversation.end(), more.begin(), more.end()); };

    // Texts with every kind of character the wire form escapes or keeps as it is, and halves of
    // characters standing alone (one at the very end), which go as '?'.
    const QString odd = QStringLiteral("say \"hi\" \\ back\tthen\nmore\r\b\f") + QChar(0x01) + QChar(0x1f) + QChar(0x7f) +
                        QStringLiteral(" 函数 é ") + QString::fromUcs4(U"\U0001F600") + QChar(0xDC00) + u'x' + QChar(0xD800);
    // Starts with a reply that the Messages API side drops. The arguments of the call hold escaped
    // quotes, a control character, a fraction, a very large number, null and a nested object with
    // a non-ASCII key, all of which must come out as Json writes them.
    add({assistant("a reply before any prompt"), prompt(odd, kU1),
         assistant(odd, {{"c1", "Read", R"({"file_path":"/a \"b\"\u0001","n":[1.5,-2,1e300,null,true],"o":{"é":{}}})"}}),
         toolResult("c1", odd), attachment("diagnostics"), assistant("It says hi.")});
    expectSameBytes("first turn: a tool call, its result and an attachment joining it");
    {
        // The texts arrive as their UTF-8 conversion gives them.
        DefaultMessagePacker fresh(false);
        const Json sent = test::runTask(fresh.packVaravavav(unkept(request()))).messages;
        std::vector<std::string> texts;
        for (const Json &m : sent) {
            if (m["content"].is_string()) texts.push_back(m["content"]);
            // A tool result keeps its text under "content" and a text block under "text". A
            // tool_use block has neither of these under the chosen key, so it adds an empty
            // string, which the counts below do not match.
            for (const Json &block : m["content"].is_array() ? m["content"] : Json::array())
                texts.push_back(block.value(block.value("type", "") == "tool_result" ? "content" : "text", ""));
        }
        const std::string utf8 = odd.toStdString();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), utf8), 2);  // the reply's text and the result
        // The prompt has its id tag behind the text, so it is found by its beginning and not by
        // equality; that is why it is missing from the two counted above.
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const std::string &t) { return t.starts_with(utf8 + "\n[id:"); }), 1);
    }
    // The counter runs on over the packer's requests, so later checks compare it with this value
    // instead of expecting a small number.
    const qsizetype firstTurn = kept.writtenWireCount();
    EXPECT_GT(firstTurn, 0);
    expectSameBytes("the same request again");
    EXPECT_LE(kept.writtenWireCount(), firstTurn + 1);  // only the new reminder is written out

    add({prompt("read b and c", kU2), assistant("", {{"c2", "Read", R"({"file_path":"/b"})"}, {"c3", "Read", R"({"file_path":"/c"})"}}),
         toolResult("c2", "text of b")});
    expectSameBytes("second turn cut off: c3 has no result yet, so its call is a note");
    // The photo leads to no real file, which does not matter because this packer sends tokens. The
    // empty reply and the attachment behind it give the joining step neighbours it has not met in
    // this conversation yet.
    add({toolResult("c3", "text of c"), photoPrompt(QString(), newMessageUuid(), {{1, QStringLiteral("file:///p.png"), {}}}),
         std::make_shared<AssistantMessage>(), attachment("tasks")});
    // The reply that calls c3 has not changed since the last request, but its form has. A kept
    // text must therefore depend on whether the results are there, and not on the message alone.
    expectSameBytes("c3 answered later: the call that was a note is sent as a call again");

    auto boundary = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    auto summary = user(QStringLiteral("summary of the conversation"), newMessageUuid());
    summary->isCompactSummary = true;
    // The request now starts after the cut, so the call of c2 is no longer in it while its result
    // is. That result was sent as a normal block before and must now become a note.
    add({boundary, summary, toolResult("c2", "text of b, kept"), prompt("go on", newMessageUuid())});
    expectSameBytes("after a compaction: a kept result whose call went is a note");

    // An edit replaces a message by a new one with the same id; a rewind drops the end.
    auto edited = user(QStringLiteral("go on, but briefly"), conversation.back()->uuid);
    // A new object with the old uuid. If kept texts were looked up by id, the old wording would be
    // sent here.
    conversation.back() = edited;
    expectSameBytes("an edited prompt");
    // Drops the edited prompt and the result of c2 and leaves the boundary and the summary, so the
    // cut stays where it was.
    conversation.resize(conversation.size() - 2);
    add({prompt("another way", newMessageUuid()), assistant("Done.")});
    expectSameBytes("a rewind and a new ending");
}

TEST(MessagePackerWire, OpenAiMessagesAreWrittenAsTheirJsonFormWrites) {
    // Each message goes as its toOpenAiJson written by Json: a prompt that is not meta with its id
    // tag (also on an empty text), a result without text as "{}", a reply without text with a null
    // content after its calls; a result without call id and a reply with nothing to say are
    // dropped. Every call here is answered right after it, so the request keeps their order.
    const QString odd = QStringLiteral("say \"hi\" \\ back\tthen\nmore\r\b\f") + QChar(0x01) + QChar(0x1f) + QChar(0x7f) +
                        QStringLiteral(" 函数 é ") + QString::fromUcs4(U"\U0001F600") + QChar(0xDC00) + u'x' + QChar(0xD800);
    auto twoTexts = std::make_shared<AssistantMessage>(
        std::vector<ContentBlock>{ThinkingBlock{QStringLiteral("hmm")}, TextBlock{QStringLiteral(" first ")}, TextBlock{odd}});
    auto thinkingOnly = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{ThinkingBlock{QStringLiteral("only")}});
    // assistant() returns a pointer to a const message, so it is cast to its type and copied into
    // oddArguments, to which the hand-built calls can then be added.
    auto odds = std::static_pointer_cast<const AssistantMessage>(assistant(odd, {}));
    auto oddArguments = std::make_shared<AssistantMessage>(*odds);
    ToolUseBlock call;
    call.toolCallId = QStringLiteral("c1");
    call.toolName = QStringLiteral("读取");
    call.arguments = tl::test::jsonText(R"({"file_path":"/a \"b\"\u0001","n":[1.5,-2,1e300,null,true],"o":{"é":{}}})");
    // Starts as a copy of the first call and differs in id and arguments. Chat completions send
    // arguments as text, so a list can go as it is here and does not turn into {}.
    ToolUseBlock notAnObject = call;
    notAnObject.toolCallId = QStringLiteral("c2");
    notAnObject.arguments = Json::array({1, 2});
    ToolUseBlock notUtf8 = call;
    notUtf8.toolCallId = QStringLiteral("c4");
    // The path holds two bytes that are not valid UTF-8. A plain dump() throws on them, so the
    // expected text below is written with the handler that replaces them.
    notUtf8.arguments = Json{{"path", std::string("/a\xff\xfe")}, {"n", 1}};
    oddArguments->contentBlocks.push_back(call);
    oddArguments->contentBlocks.push_back(notAnObject);
    oddArguments->contentBlocks.push_back(notUtf8);
    const MessageList conversation = {
        prompt(odd, kU1), prompt(QString(), kU2), prompt(QStringLiteral("see [id:aaaa1111] above"), kU1),
        metaPrompt(QStringLiteral("<system-reminder>x</system-reminder>")), metaPrompt(QString()), oddArguments,
        toolResult("c1", odd, QStringLiteral("Read")), toolResult("c2", QString()), toolResult("c4", QStringLiteral("not found")),
        twoTexts, thinkingOnly,
        assistant("", {{"c3", "Bash", "{}"}}), toolResult("c3", QStringLiteral("函数")), toolResult("", "no call id"),
        assistant("")};

    // The expected request is put together here by the rules named above instead of coming from
    // another packer, so a mistake shared by both ways of packing would show.
    std::string expected = "[";
    for (const MessagePtr &m : conversation) {
        Json j = m->toOpenAiJson();
        const auto *user = m->as<UserMessage>();
        // The tag has to be added before the check for empty content further down. The prompt with
        // no text thereby gets content and stays, while the meta prompt with no text gets no tag
        // and is dropped.
        if (user && !user->toolCallId && !user->isMeta) {
            const QString tag = QStringLiteral("[id:") + DefaultMessagePacker::shortIdFromUuid(user->uuid) + u']';
            if (!user->content.contains(tag)) j["content"] = user->content + u'\n' + tag;
        }
        const std::string role = j.value("role", "");
        const bool hasContent = j.contains("content") && !j["content"].get<std::string>().empty();
        // A reply with neither text nor calls has to be skipped before the next line gives it a
        // null content; thinkingOnly and the last reply go this way.
        if (role == "assistant" && !hasContent && !j.contains("tool_calls")) continue;
        if (role == "assistant" && !j.contains("content")) j["content"] = nullptr;
        if (role == "tool" && j["tool_call_id"].get<std::string>().empty()) continue;
        if (role == "tool" && !hasContent) j["content"] = "{}";
        if (role == "user" && !hasContent) continue;
        // The text starts as "[", so a length above 1 means that a message has been written and a
        // comma is due. Counting by position would go wrong after a skipped message.
        if (expected.size() > 1) expected += ',';
        expected += j.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    expected += ']';
    DefaultMessagePacker packer(false);
    EXPECT_EQ(test::runTask(packer.packOpenAiWire(conversation)).text, expected);
    EXPECT_EQ(test::runTask(packer.packOpenAiWire(conversation)).text, expected);  // as kept
}

TEST(MessagePackerWire, TextsAreWrittenAsTheirJsonFormWritesWhereverTheirKindOfCharacterChanges) {
    // Texts are written several characters at a time while their characters write alike (ASCII
    // needing no escape, or three UTF-8 bytes each): every kind of character, at every place of
    // such a run and of a run of the other kind, must come out as Json writes it.
    const QString kinds[] = {QStringLiteral("a"), QStringLiteral("\""), QStringLiteral("\\"), QStringLiteral("\n"),
                             QChar(0x01), QChar(0x1f), QChar(0x20), QChar(0x7f), QChar(0x80), QChar(0x7ff), QChar(0x800),
                             QStringLiteral("函"), QChar(0xd7ff), QChar(0xe000), QChar(0xffff),
                             QString::fromUcs4(U"\U0001F600"), QChar(0xd800), QChar(0xdc00)};
    // The inserted characters lie at the edges where writing changes: 0x1f and 0x20 for escapes,
    // 0x7f and 0x80 as well as 0x7ff and 0x800 for the UTF-8 length, 0xd7ff and 0xe000 around the
    // surrogates, and a lone half of either kind. The two runs hold one-byte and three-byte
    // characters.
    for (const QString &run : {QStringLiteral("abcdefghi"), QStringLiteral("函数调用的结果很长")}) {
        for (const QString &odd : kinds) {
            // Puts the character at the start and after one to five characters of the run, so it
            // meets each offset within a group of four and the beginning of the next.
            for (qsizetype at = 0; at <= 5; ++at) {
                const QString text = QString(run).insert(at, odd);
                SCOPED_TRACE(text.toStdString());
                // The same text goes through the three places that write text: a prompt with its
                // tag, a reply and a tool result.
                const MessageList conversation = {prompt(text, kU1), assistant(text, {{"c1", "Read", "{}"}}),
                                                  toolResult("c1", text)};
                // packer writes both protocols for the same messages one after the other, so their
                // kept texts exist side by side. The reference packs bare copies and has nothing
                // to reuse.
                DefaultMessagePacker packer(false), reference(false);
                EXPECT_EQ(test::runTask(packer.packVaravavavWire(conversation)).wire->text,
                          test::runTask(reference.packVaravavav(unkept(conversation))).messages.dump());
                EXPECT_EQ(test::runTask(packer.packOpenAiWire(conversation)).text,
                          test::runTask(reference.packOpenAi(unkept(conversation))).dump(-1, ' ', false, Json::error_handler_t::replace));
            }
        }
    }
}

TEST(MessagePackerWire, OpenAiKeptTextsSendWhatPackingAfreshSendsOverTurns) {
    // As above for chat completions: the sanitiser's decisions are kept with each message, the
    // re-pairing of results with their calls and the reminders that join a prompt are worked out
    // for every request.
    DefaultMessagePacker kept(false);
    MessageList conversation;
    // Returns the expected list so that the steps below can look at single messages. Because of
    // that return value the lambda can use EXPECT but not ASSERT.
    const auto expectSameBytes = [&](const char *step) {
        SCOPED_TRACE(step);
        MessageList messages{metaPrompt(QStringLiteral("instructions"))};
        messages.insert(messages.end(), conversation.begin(), conversation.end());
        DefaultMessagePacker fresh(false);
        const Json expected = test::runTask(fresh.packOpenAi(unkept(messages)));
        const OpenAiWire wire = test::runTask(kept.packOpenAiWire(messages));
        EXPECT_EQ(wire.text, expected.dump());
        EXPECT_EQ(wire.count, qsizetype(expected.size()));
        // The list form from the packer that has already written the wire text must agree as well,
        // so the two can be mixed on one packer.
        EXPECT_EQ(test::runTask(kept.packOpenAi(messages)), expected);
        return expected;
    };
    const auto add = [&](MessageList more) { conversation.insert(conversation.end(), more.begin(), more.end()); };

    const QString odd = QStringLiteral("say \"hi\" \\ back\tthen\nmore") + QChar(0x01) + QStringLiteral(" 函数 ") +
                        QString::fromUcs4(U"\U0001F600");
    add({assistant("a reply before any prompt"), attachment("one"), attachment("two"), prompt(odd, kU1),
         assistant(odd, {{"c1", "Read", R"({"file_path":"/a \"b\""})"}, {"c2", "Grep", R"({"pattern":"x"})"}}),
         toolResult("c2", odd, QStringLiteral("Grep")), toolResult("c1", QString())});
    const Json first = expectSameBytes("first turn: two reminders in one message, results out of order, one empty");
    // Seven messages: the instructions, the leading reply, which chat completions keep, the two
    // reminders as one, the prompt, the reply and two results. The size is asserted before the
    // indexing below.
    ASSERT_EQ(first.size(), 7u);
    EXPECT_EQ(first[2]["content"], (reminder("one") + u'\n' + reminder("two")).toStdString());
    // The results arrived as c2 and then c1 but are sent in the order of the calls, so c1 stands
    // at 5 and c2 at 6.
    EXPECT_EQ(first[5]["tool_call_id"], "c1");
    EXPECT_EQ(first[5]["content"], "{}");
    EXPECT_EQ(first[6]["name"], "Grep");
    const qsizetype firstTurn = kept.writtenWireCount();
    EXPECT_GT(firstTurn, 0);
    expectSameBytes("the same request again");
    EXPECT_LE(kept.writtenWireCount(), firstTurn + 1);  // only the new instructions prompt is written out

    add({attachment("diagnostics"), assistant("", {{"c3", "Read", R"({"file_path":"/c"})"}}), prompt("go on", kU2)});
    const Json second = expectSameBytes("a call whose result is lost gets the note");
    // Four more than before: the reminder at 7, the call at 8, the note for its missing result at
    // 9 and the prompt at 10.
    ASSERT_EQ(second.size(), 11u);
    EXPECT_EQ(second[8]["content"], nullptr);
    EXPECT_EQ(second[9]["content"], "[Tool result missing due to internal error]");
    // Two results for one call, one result without a call and a reminder come after "go on". The
    // call of c3 was packed with a note last time, so this shows that the note is not kept with
    // it.
    add({toolResult("c3", "late result of c3"), toolResult("c3", "a later result of c3 wins"), toolResult("gone", "no call"),
         attachment("tasks")});
    const Json third = expectSameBytes("the lost result arrives later, twice, and one without a call");
    // The real result takes the place of the note, so the count grows by one, for the "tasks"
    // reminder, which moves in front of the prompt. The first result of c3 and the stray one add
    // nothing.
    ASSERT_EQ(third.size(), 12u);
    EXPECT_EQ(third[9]["content"], "a later result of c3 wins");
    EXPECT_EQ(third.dump().find("no call"), std::string::npos);

    // Takes away the prompt "go on" and the four messages added last but leaves the call of c3,
    // which is without a result again and must go back to the note.
    conversation.resize(conversation.size() - 5);
    add({prompt("another way", newMessageUuid()), assistant("Done.")});
    expectSameBytes("a rewind and a new ending");
}

TEST(MessagePackerWire, AKeptTextNeverOutlivesTheContentItWasWrittenFrom) {
    // An edit, a live tool state or a compaction copies a message and changes the copy: what was
    // noted beside the original must not be sent for the copy, in either protocol, and the two
    // protocols' texts of one message never stand in for each other.
    DefaultMessagePacker kept(false);
    MessageList conversation{prompt("old question", kU1), assistant("old answer", {{"c1", "Read", R"({"file_path":"/old"})"}}),
                             toolResult("c1", "old result")};
    const auto expectFreshBytes = [&](const char *step) {
        SCOPED_TRACE(step);
        DefaultMessagePacker fresh(false);
        // One packer writes both protocols before the reference is made, so a text kept for one
        // would be found by the other if the two were not held apart.
        const std::string messagesApi = test::runTask(kept.packVaravavavWire(conversation)).wire->text;
        const std::string openAi = test::runTask(kept.packOpenAiWire(conversation)).text;
        EXPECT_EQ(messagesApi, test::runTask(fresh.packVaravavav(unkept(conversation))).messages.dump());
        EXPECT_EQ(openAi, test::runTask(fresh.packOpenAi(unkept(conversation))).dump());
    };
    expectFreshBytes("both protocols' texts kept beside the same messages");
    // Shows that packing did note a text for each protocol. Without this, the checks on the copies
    // below could pass simply because nothing had been kept.
    ASSERT_TRUE(conversation[0]->messagesApiWire.get());
    ASSERT_TRUE(conversation[0]->openAiWire.get());

    // Changing the content does not itself drop a kept text; the copy has to start without one. A
    // message that has been packed must therefore be copied before it is changed, never edited in
    // place.
    auto question = std::make_shared<UserMessage>(*conversation[0]->as<UserMessage>());
    question->content = QStringLiteral("new question");
    auto answer = std::make_shared<AssistantMessage>(*conversation[1]->as<AssistantMessage>());
    // The call keeps its id c1, so it still pairs with the result, and its new arguments can only
    // differ through the copy's own content.
    answer->contentBlocks = {TextBlock{QStringLiteral("new answer")}, ToolUseBlock{QStringLiteral("c1"), QStringLiteral("Read"), Json{{"file_path", "/new"}}}};
    auto result = std::make_shared<UserMessage>(*conversation[2]->as<UserMessage>());
    result->content = QStringLiteral("new result");
    EXPECT_FALSE(question->messagesApiWire.get() || answer->messagesApiWire.get() || result->openAiWire.get());
    conversation = {question, answer, result};
    expectFreshBytes("the changed copies");
    // Kept for the comparison after reading the transcript back. None of the new texts contains
    // "old", so a hit would come from a text noted for an original.
    const std::string sent = test::runTask(kept.packVaravavavWire(conversation)).wire->text;
    EXPECT_EQ(sent.find("old"), std::string::npos);

    // The same for messages read back from the transcript's lines (ids, names and times read from
    // their bytes): they send what they were written from, and a changed copy of each its new text.
    QByteArray lines;
    for (const MessagePtr &m : conversation) lines += m->toJsonLine().toUtf8() + '\n';
    conversation.clear();
    for (const ParsedLine &line : parseTranscriptBytes(lines, QStringLiteral("s"))) conversation.push_back(line.message);
    // Each line must give one message; the copies below are made by index and by type.
    ASSERT_EQ(conversation.size(), 3u);
    expectFreshBytes("messages read from the transcript");
    EXPECT_EQ(test::runTask(kept.packVaravavavWire(conversation)).wire->text, sent);
    auto rereadQuestion = std::make_shared<UserMessage>(*conversation[0]->as<UserMessage>());
    rereadQuestion->content = QStringLiteral("question changed after reading");
    auto rereadAnswer = std::make_shared<AssistantMessage>(*conversation[1]->as<AssistantMessage>());
    rereadAnswer->contentBlocks = {TextBlock{QStringLiteral("answer changed after reading")},
                                   ToolUseBlock{QStringLiteral("c1"), QStringLiteral("Read"), Json{{"file_path", "/changed"}}}};
    auto reread = std::make_shared<UserMessage>(*conversation[2]->as<UserMessage>());
    reread->content = QStringLiteral("result changed after reading");
    conversation = {rereadQuestion, rereadAnswer, reread};
    expectFreshBytes("changed copies of messages read from the transcript");
    const std::string changed = test::runTask(kept.packVaravavavWire(conversation)).wire->text;
    // The texts of the previous round all contain "new" and those of this round do not, which
    // makes the one search cover the question, the answer, the arguments and the result.
    EXPECT_EQ(changed.find("new"), std::string::npos);
    for (const char *text : {"question changed", "answer changed", "/changed", "result changed"})
        EXPECT_NE(changed.find(text), std::string::npos) << text;

    // Assigning over a message that was packed drops its noted form as well.
    UserMessage reused = *question;
    // Any object will do as a kept value, since the point is merely whether it is gone after the
    // assignment. The source of the assignment was itself packed above, so its own note must not
    // come across either.
    reused.messagesApiWire.set(std::make_shared<int>(1));
    reused = *result;
    EXPECT_FALSE(reused.messagesApiWire.get());
}

TEST(MessagePackerWire, AReopenedConversationSendsTheBytesOfTheSameConversationBuiltInMemory) {
    // Each case is written as the transcript writes it, read back by the transcript reader (which
    // takes ids, names and times straight from the line's bytes), and packed; the request must be
    // the one of the messages as they were built.
    const auto withFlags = [](MessagePtr m, auto change) {
        // The flags are set on a copy because a MessagePtr leads to a const message. The change is
        // passed in as a lambda, so one helper serves both isError and isToolDelivery.
        auto copy = std::make_shared<UserMessage>(*m->as<UserMessage>());
        change(*copy);
        return MessagePtr(copy);
    };
    const auto blocks = [](std::vector<ContentBlock> content) { return MessagePtr(std::make_shared<AssistantMessage>(std::move(content))); };
    const QString odd = QStringLiteral("say \"hi\" \\ back\tthen\nmore") + QChar(0x01) + QChar(0x7F) + QStringLiteral(" 函数 ") +
                        QString::fromUcs4(U"\U0001F600") + QChar(0x2028);
    // Different kinds of white space at both ends: the ideographic, no-break and em spaces, tabs
    // and a newline, together with the mark U+FEFF. What is trimmed must be the same whether the
    // text was built in memory or read from the line's bytes.
    const QString spaced = QChar(0x3000) + QStringLiteral(" \t") + QChar(0xA0) + QStringLiteral("第 1 个问题") + QChar(0xFEFF) +
                           QChar(0x2003) + QStringLiteral("\n");
    ChatImageRef photo;
    photo.index = 1;
    photo.sourceUrl = QStringLiteral("file:///nowhere/1.png");
    SystemMessage error(SystemSubtype::apiError);
    error.content = QStringLiteral("The model service answered 529.");
    struct Case {
        const char *name;
        MessageList messages;
    };
    // Beside ordinary turns, the cases hold what is hard to take straight from bytes: an id with
    // quotes and an umlaut, which is escaped in its line, a NUL within a text, and characters of
    // two, three and four bytes right at an end. Some cases have results or calls without a
    // partner, so the repair runs on reopened messages too.
    const std::vector<Case> cases = {
        {"text prompts and replies",
         {prompt("第 1 个问题：这个函数为什么慢？", kU1), assistant("先读一下。"), prompt(odd, kU2), assistant(odd)}},
        {"texts trimmed at either end, blank and empty ones",
         {prompt(spaced, kU1), assistant(spaced), prompt(" \t ", kU2), assistant(" "),
          prompt("", QStringLiteral("cccc3333-0000-0000-0000-000000000000")), assistant("")}},
        {"id tags already held, meta prompts, ids that are not plain",
         {prompt("see [id:aaaa1111] above", kU1), metaPrompt("<system-reminder>x</system-reminder>"),
          prompt("odd id", QStringLiteral("\"quoted\"-id-ü")), assistant("ok")}},
        {"tool use and results",
         {prompt("read it", kU1), assistant("", {{"c1", "Read", R"({"file_path":"/a \"b\"","n":1.5,"deep":{"x":[1,null,true]}})"}, {"c2", "Grep", R"({"pattern":"函数"})"}}),
          toolResult("c1", odd, QStringLiteral("Read")), toolResult("c2", QString()), assistant(spaced, {{"c3", "Bash", "{}"}}),
          toolResult("c3", spaced)}},
        {"errors and deliveries",
         {prompt("run it", kU1), assistant("", {{"c1", "Bash", R"({"command":"false"})"}}),
          withFlags(toolResult("c1", "exit 1"), [](UserMessage &m) { m.isError = true; }),
          withFlags(toolResult("c1", "delivered"), [](UserMessage &m) { m.isToolDelivery = true; }),
          MessagePtr(std::make_shared<SystemMessage>(error)), assistant("It failed.")}},
        {"thinking and several text blocks",
         {prompt("think", kU1), blocks({ThinkingBlock{QStringLiteral("hmm")}, TextBlock{QStringLiteral(" first ")}, TextBlock{QString()},
                                        TextBlock{QStringLiteral("second ")}}),
          prompt("again", kU2), blocks({ThinkingBlock{QStringLiteral("only thinking")}}),
          blocks({TextBlock{QString()}, TextBlock{QStringLiteral(" \n")}, TextBlock{QStringLiteral("函数")}})}},
        {"images and attachments",
         {photoPrompt("look", kU1, {photo}), assistant("I see it."), attachment("diagnostics"),
          photoPrompt("", kU2, {photo}), attachment("tasks"), toolResult("gone", "a result with no call")}},
        {"ends of every UTF-8 length, marks that are no white space, a NUL",
         {prompt(QStringLiteral("é") + QString::fromUcs4(U"\U0001F600"), kU1), assistant(QString::fromUcs4(U"\U0001F600") + QStringLiteral("。")),
          prompt(QStringLiteral("x") + QChar(0) + QStringLiteral("y") + QChar(0x200B), kU2), assistant(QStringLiteral("\u00A1\u205E")),
          toolResult("c9", QChar(0xFEFF) + QStringLiteral(" 结果 ") + QChar(0x3000)), prompt(QStringLiteral("a"), newMessageUuid())}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray lines;
        // One JSON line for each message, ended by a newline, which is the form the reader splits
        // on. Newlines within a text are escaped by JSON and do not break a line.
        for (const MessagePtr &m : c.messages) lines += m->toJsonLine().toUtf8() + '\n';
        MessageList reopened;
        for (const ParsedLine &line : parseTranscriptBytes(lines, QStringLiteral("s"))) reopened.push_back(line.message);
        // No message may be lost in reading, not even a blank one or an empty reply; otherwise the
        // comparison of the bytes would fail with no hint of the cause.
        ASSERT_EQ(reopened.size(), c.messages.size());
        for (const bool inlineImages : {false, true}) {
            SCOPED_TRACE(inlineImages ? "images inline" : "images as tokens");
            DefaultMessagePacker built(inlineImages), read(inlineImages);
            const std::string expected = test::runTask(built.packVaravavavWire(unkept(c.messages))).wire->text;
            EXPECT_EQ(test::runTask(read.packVaravavavWire(reopened)).wire->text, expected);
            // Ties the wire text to the dumped list as well. Without this check, two wire texts
            // with the same mistake would agree with each other and pass.
            EXPECT_EQ(expected, test::runTask(built.packVaravavav(unkept(c.messages))).messages.dump());
        }
    }
}

TEST(MessagePackerWire, AReopenedConversationSendsWhatTheOpenOneSent) {
    // A conversation goes on over turns with one packer per protocol use, which keeps each
    // message's text, while the store appends each turn's messages. After every step a store that
    // has not read the transcript loads it and a new packer packs what it read: the request must be
    // the bytes the open conversation sends, in both protocols, with images inline or as tokens,
    // also after a message was patched in place and after a merge with another device's copy.
    test::SessionFixture fixture;
    const QString sid = test::newSessionId();
    const QString file = fixture.file(kDefaultSandboxProject, sid);
    // The transcript starts as an empty file, so the first turn is appended to a session that
    // already exists on disk.
    test::SessionFixture::writeFile(file, {});
    std::unique_ptr<SessionStore> store = fixture.store();
    MessageList open;
    // Two packers, since the form of a photo depends on the packer's setting. Both pack the same
    // message objects in turn, so a text kept by one must not be sent by the other where the forms
    // differ.
    DefaultMessagePacker keptTokens(false), keptInline(true);
    const auto expectSameBytes = [&](const char *step) {
        SCOPED_TRACE(step);
        const MessageList reopened = test::runTask(fixture.store()->loadSession(sid));
        // Compares the order and the ids before any bytes. It also shows that loading returns the
        // messages before a compaction boundary, because open keeps them all.
        ASSERT_EQ(test::uuidsOf(reopened), test::uuidsOf(open));
        for (DefaultMessagePacker *kept : {&keptTokens, &keptInline}) {
            SCOPED_TRACE(kept->inlineImages() ? "images inline" : "images as tokens");
            DefaultMessagePacker fresh(kept->inlineImages());
            // The open conversation is packed from the original objects, not from copies, so from
            // the second step on the kept texts are really in use.
            const std::string messagesApi = test::runTask(kept->packVaravavavWire(open)).wire->text;
            const std::string openAi = test::runTask(kept->packOpenAiWire(open)).text;
            EXPECT_EQ(test::runTask(fresh.packVaravavavWire(reopened)).wire->text, messagesApi);
            EXPECT_EQ(test::runTask(fresh.packOpenAiWire(reopened)).text, openAi);
        }
    };
    // Each turn goes to the store and to open together. A message added to just one of them would
    // fail the comparison of ids at the next step.
    const auto turn = [&](MessageList messages) {
        test::runTask(store->appendEntries(sid, messages));
        open.insert(open.end(), messages.begin(), messages.end());
    };

    const QString odd = QStringLiteral(" say \"hi\" \\ back\tthen\nmore") + QChar(0x01) + QChar(0x7F) + QStringLiteral(" 函数 ") +
                        QString::fromUcs4(U"\U0001F600") + QChar(0x2028) + QChar(0x3000);
    const auto thinking = [](const QString &thought, const QString &text, std::vector<Call> calls) {
        // The casts undo the const of MessagePtr so that the thinking can be put in front. This is
        // allowed because assistant() makes the object as a mutable one and nothing has packed it
        // yet.
        auto m = std::const_pointer_cast<AssistantMessage>(std::static_pointer_cast<const AssistantMessage>(assistant(text, calls)));
        m->contentBlocks.insert(m->contentBlocks.begin(), ThinkingBlock{thought});
        return MessagePtr(m);
    };
    turn({prompt(odd, newMessageUuid()),
          thinking(QStringLiteral("先读两个文件"), odd,
                   {{"c1", "Read", R"({"file_path":"/a \"b\"\u0001","n":[1.5,-2,1e300,null,true],"o":{"é":{}}})"}, {"c2", "Grep", R"({"pattern":"函数"})"}}),
          toolResult("c1", odd, QStringLiteral("Read")), toolResult("c2", QString(), QStringLiteral("Grep")), assistant("读完了。")});
    expectSameBytes("a turn with thinking, two tool calls and their results");

    ChatImageRef photo;
    photo.index = 1;
    photo.sourceUrl = QStringLiteral("file:///nowhere/1.png");
    auto delivered = std::const_pointer_cast<UserMessage>(std::static_pointer_cast<const UserMessage>(toolResult("c3", "delivered")));
    delivered->isToolDelivery = true;
    auto error = std::make_shared<SystemMessage>(SystemSubtype::apiError);
    error->content = QStringLiteral("The model service answered 529.");
    // Made ahead of the message because the prompt's text has to contain the tag that belongs to
    // its own id. The packer must then add no second tag, also after reading back.
    const QString tagged = newMessageUuid();
    // c3 is answered by a real result and then by a delivery with the same call id, which is left
    // out. c4 gets no result in this turn or later, so its repair recurs in each step that
    // follows.
    turn({photoPrompt(QStringLiteral("看这张图"), newMessageUuid(), {photo}), assistant("", {{"c3", "Bash", R"({"command":"ls"})"}}),
          toolResult("c3", "a.txt\nb.txt", QStringLiteral("Bash")), delivered, attachment("diagnostics"), error,
          metaPrompt("<system-reminder>x</system-reminder>"),
          prompt(QStringLiteral("see [id:") + DefaultMessagePacker::shortIdFromUuid(tagged) + QStringLiteral("]"), tagged),
          assistant("", {{"c4", "Read", R"({"file_path":"/lost"})"}}), prompt(QStringLiteral("   "), newMessageUuid())});
    expectSameBytes("a photo, a delivery, an attachment, an error, a meta prompt, a tagged and a blank prompt, a lost result");

    auto summary = user(QStringLiteral("对话的摘要"), newMessageUuid());
    summary->isCompactSummary = true;
    // The call c5 and its result both lie behind the boundary, so their pairing does not depend on
    // anything in front of it.
    turn({std::make_shared<SystemMessage>(SystemSubtype::compactBoundary), summary, prompt(QStringLiteral("继续"), newMessageUuid()),
          assistant("", {{"c5", "Read", R"({"file_path":"/after"})"}}), toolResult("c5", "read after the compaction"), assistant("好的。")});
    expectSameBytes("a compaction: its boundary, the summary and a turn after it");

    // A message whose tool state changed is patched in place: the open conversation holds the
    // changed copy, the transcript its rewritten line.
    auto patched = std::make_shared<AssistantMessage>(*open[1]->as<AssistantMessage>());
    // open[1] is the reply with thinking, text and two calls, and its last block is the call c2.
    // The id of the call stays, so the earlier result still answers it, and the changed pattern
    // must appear in both requests.
    patched->contentBlocks.back() = ToolUseBlock{QStringLiteral("c2"), QStringLiteral("Grep"), Json{{"pattern", "改过的"}}};
    test::runTask(store->patchMessage(sid, patched));
    // The old object may still carry its kept text. Replacing the pointer is what makes the open
    // conversation send the new form.
    open[1] = patched;
    expectSameBytes("a patched message");

    // Another device went on from the same message as this one; the merged transcript holds both
    // turns, in the order the merge gives them.
    const QByteArray before = test::SessionFixture::readFile(file);
    const MessageList remoteTurn{prompt(QStringLiteral("从另一台设备来的问题"), newMessageUuid()), assistant("另一台设备的回答")};
    // The other device's transcript is made with the same store: append its turn, read the file's
    // bytes, then put the earlier bytes back. Both turns thus continue from the same last message.
    test::runTask(store->appendEntries(sid, remoteTurn));
    const QByteArray remote = test::SessionFixture::readFile(file);
    test::SessionFixture::writeFile(file, before);
    const MessageList localTurn{prompt(QStringLiteral("这台设备的问题"), newMessageUuid()), assistant("这台设备的回答")};
    test::runTask(store->appendEntries(sid, localTurn));
    const QString project = test::runTask(store->projectIdFor(sid));
    test::runTask(store->mergeRemoteJsonl(sid, QString::fromUtf8(remote), QDateTime::currentDateTimeUtc(), project, true));
    // Leads from an id to the object built in memory. The merge decides the order, but the open
    // side must go on with its original objects and their kept texts, not with those read from
    // disk.
    QHash<QString, MessagePtr> built;
    for (const MessageList &part : {open, remoteTurn, localTurn})
        for (const MessagePtr &m : part) built.insert(m->uuid, m);
    const MessageList merged = test::runTask(fixture.store()->loadSession(sid));
    // Four more: a question and an answer from each device. Neither turn may be lost or taken in
    // twice.
    ASSERT_EQ(merged.size(), open.size() + 4);
    open.clear();
    for (const MessagePtr &m : merged) {
        ASSERT_TRUE(built.contains(m->uuid));
        open.push_back(built.value(m->uuid));
    }
    expectSameBytes("two devices' turns merged");
}

TEST(AttachmentApiText, PlanModeTextsNameThePlanFile) {
    // The dereference relies on this kind having a text. With false for the plan file the text
    // tells the model to create it; the next check builds the instructions with true and expects
    // to be told to edit it.
    const QString full = *normalizeAttachmentForApi(PlanModeAttachment{QStringLiteral("full"), QStringLiteral("/p/plan.md"), false});
    EXPECT_TRUE(full.startsWith(QStringLiteral("Plan mode is active.")));
    EXPECT_TRUE(full.contains(QStringLiteral("No plan file exists yet. You should create your plan at /p/plan.md using the Write tool.")));
    const QString existing = buildPlanModeFullInstructions(true, QStringLiteral("/p/plan.md"));
    EXPECT_TRUE(existing.contains(QStringLiteral("A plan file already exists at /p/plan.md. You can read it and make incremental edits using the Edit tool.")));
    const QString reentry = *normalizeAttachmentForApi(PlanModeReentryAttachment{QStringLiteral("/p/plan.md")});
    // Just the beginning, with the path filled in, and the end are fixed, so the steps in between
    // can be reworded without touching this test.
    EXPECT_TRUE(reentry.startsWith(QStringLiteral("## Re-entering Plan Mode\n\nYou are returning to plan mode after having previously exited it. A plan file exists at /p/plan.md from your previous planning session.")));
    EXPECT_TRUE(reentry.endsWith(QStringLiteral("\n\nTreat this as a fresh planning session. Do not assume the existing plan is relevant without evaluating it first.")));
}

}  // namespace TL_UNITY_ID
