// Episodes after a turn: one call to the small model with the conversation's tail and the one
// tool, every call of its answer written to the local mirror and pushed, the same event
// overwritten by its stable key, against the real local backend and a scripted model server.
#include <gtest/gtest.h>

#include <QDateTime>

#include "../support/coro_test.h"
#include "../support/scripted_model_server.h"
#include "services/api/cc_message_packer.h"
#include "memdir/application/episode_extractor.h"
#include "services/api/chat_endpoint.h"
#include "services/api/open_ai_client.h"
#include "services/state/session_cost_accumulator.h"
#include "services/sync/sync_client_fixture.h"
#include "types/timestamp.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// Runs the episode extractor against a scripted model server and a local backend: the script
// supplies tool calls, the extractor turns them into rows in one device's database, and a second
// device of the same user pulls them. This model definition points the small model at the script's
// address, so the server has to be started before it is built. The fixture owns the server, both
// devices and the endpoint, and the extractors it hands out borrow from them. A script must be
// queued before extract is called; executeToolCalls skips the model and takes the calls directly.
// The prompt and schema test needs none of this and also runs without a backend.
AiModel scriptedSmallModel(const QString &baseUrl) {
    AiModel model;
    model.id = QStringLiteral("custom:small");
    AiSubModel chat;
    chat.protocol = AiModelProtocol::openaiCompat;
    chat.baseUrl = baseUrl;
    chat.model = QStringLiteral("small");
    chat.apiKey = QStringLiteral("k");
    model.children[QStringLiteral("chat")] = chat;
    return model;
}

// Arguments are dumped to JSON text, since a model sends tool arguments as a string that the
// extractor has to parse.
ScriptedToolCall saveCall(const QString &id, const Json &args) { return ScriptedToolCall{id, "g_episode_save", {fromStd(args.dump())}}; }

/// The stored time in the form the extractor writes (the mirror may hold the backend's form).
QString isoUtc(const Json &value) {
    // A value that is missing, not a string or not a date becomes an empty string, so the
    // comparison fails with a readable difference instead of throwing. Both forms of one moment
    // come out alike: 20:00 at +08:00 reads as 12:00:00.000Z.
    const std::optional<Timestamp> t = value.is_string() ? Timestamp::parseIso8601(fromStd(value.get<std::string>())) : std::nullopt;
    return t ? t->toIso8601() : QString();
}

// A tool result is an ordinary UserMessage whose toolCallId is set; that id is what the tail
// filter has to notice.
MessagePtr toolResult() {
    auto m = std::make_shared<UserMessage>(QStringLiteral("result"));
    m->toolCallId = QStringLiteral("c1");
    return m;
}

}  // namespace

TEST(EpisodePrompt, NamesTheMessageCountAndOffersOneTool) {
    const QString prompt = buildEpisodeUserPrompt(12);
    EXPECT_TRUE(prompt.startsWith(QStringLiteral("You are now acting as the episode extraction subagent. Analyze the most\nrecent 12 messages")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("the turn.\n\n\n## When to save an episode\n")));
    EXPECT_TRUE(prompt.endsWith(QStringLiteral("The default is to NOT save.\n")));
    const Json tool = episodeSaveToolSchema();
    EXPECT_EQ(tool["function"]["name"], "g_episode_save");
    // episode_id is not among the required names: a model may leave it out, and the row is then
    // found through the event key.
    EXPECT_EQ(tool["function"]["parameters"]["required"], (Json::array({"title", "occurred_at", "attrs"})));
    QStringList order;
    for (auto it = tool["function"]["parameters"]["properties"].begin(); it != tool["function"]["parameters"]["properties"].end(); ++it)
        order << fromStd(it.key());
    // This is the order of declaration, not of the alphabet, so it also depends on Json keeping
    // the order in which keys were inserted.
    EXPECT_EQ(order, (QStringList{"title", "occurred_at", "attrs", "episode_id"}));

    // Tool results are dropped; personas tag the text.
    auto persona = std::make_shared<UserMessage>(QStringLiteral("红烧肉做咸了"));
    persona->personaId = QStringLiteral("cooking");
    const Json tail = sanitizeEpisodeTailOpenAi({toolResult(), persona});
    // Two messages go in and one comes out. The size is asserted first because the next line
    // indexes into the array.
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0]["content"], "[Persona: cooking] 红烧肉做咸了");
}

#ifdef TL_TEST_HAS_BACKEND
namespace {

class EpisodeExtractorTest : public BackendSuite {
protected:
    // The server starts first because its base URL goes into the endpoint. Both devices use one
    // email, which is what lets the second see the first one's rows.
    void SetUp() override {
        ASSERT_TRUE(small.start());
        const QString email = uniqueEmail("episodes");
        a.start(config.url, config.publishableKey, email, true);
        b.start(config.url, config.publishableKey, email, false);
        endpoint = buildChatEndpoint(scriptedSmallModel(small.baseUrl()), std::make_shared<DefaultMessagePacker>(true));
    }
    // The config takes raw pointers to the first device's database and sync client, so an
    // extractor must not outlive the test that made it. The user id is copied into its callback.
    EpisodeExtractor extractor() {
        EpisodeExtractorConfig c;
        c.database = a.db.get();
        c.sync = a.generic.get();
        // The second block is empty on purpose: the request is later expected to hold a single
        // system message.
        c.prefixBuilder = [] { return blocks({QStringLiteral("persona section"), QString()}); };
        c.openAiClient = endpoint->openAiClient;
        const QString uid = a.userId();
        c.userId = [uid] { return uid; };
        c.cost = cost;
        c.conversationId = QStringLiteral("conv-episodes");
        return EpisodeExtractor(std::move(c));
    }
    // The list is taken by value, so the coroutine owns its copy and does not depend on the
    // caller's temporary.
    static QCoro::Task<QStringList> blocks(QStringList b) { co_return b; }
    QList<Json> localEpisodes() {
        QList<Json> out;
        // The parse result is dereferenced unchecked, so a row without valid JSON has no place in
        // these tests.
        for (const LocalGenericRow &row : runTask(a.db->listGenericRows("g_user_episodes", a.userId()))) out << *parseJson(row.entityJson);
        return out;
    }

    ScriptedModelServer small;
    SyncDevice a, b;
    ChatEndpointPtr endpoint;
    // Shared with the extractor, so the test can read the totals after the call.
    std::shared_ptr<SessionCostAccumulator> cost = std::make_shared<SessionCostAccumulator>();
};

}  // namespace

TEST_F(EpisodeExtractorTest, SavesEachCallAndOverwritesTheSameEventByItsKey) {
    ScriptedTurn answer;
    // Both pork calls carry this object and with it the same event key; they end as one row, and
    // the later title wins.
    const Json attrs{{"event_key", "domain:recipe:hong_shao_rou:2026-07-05"}, {"persona", "cooking"}};
    answer.toolCalls = {
        saveCall("c1", Json{{"title", "做红烧肉"}, {"occurred_at", "2026-07-05T20:00:00+08:00"}, {"attrs", attrs}}),
        saveCall("c2", Json{{"title", "红烧肉做咸了"}, {"occurred_at", "2026-07-05T20:00:00+08:00"}, {"attrs", attrs}}),
        saveCall("c3", Json{{"title", "  "}, {"occurred_at", "2026-07-05T08:00:00Z"}, {"attrs", attrs}}),  // blank title
        saveCall("c4", Json{{"title", "x"}, {"occurred_at", "not a date"}}),
        saveCall("c5", Json{{"title", "柠檬树重度剪枝"},
                            {"occurred_at", "2026-07-04T09:30:00.250Z"},
                            {"attrs", {{"event_key", "domain:orchard:lemon_tree:pruning:2026-07-04"}, {"persona", "orchard"}, {"tree_id", "t1"}}},
                            {"episode_id", "ep-fixed"}}),
    };
    small.enqueue(answer);

    // Fourteen messages: only the last twelve are sent, tool results dropped.
    MessageList messages;
    // m0 to m12 and one tool result make fourteen. The last twelve are m2 to m12 plus the result,
    // and the result is dropped after the cut. Were it dropped first, the window would begin at
    // m1.
    for (int i = 0; i < 13; ++i) messages.push_back(std::make_shared<UserMessage>(QStringLiteral("m%1").arg(i)));
    messages.push_back(toolResult());
    EpisodeExtractor e = extractor();
    runTask(e.extract(messages));

    // One request in total: the tool calls are carried out, but their results are not sent back
    // for another answer.
    ASSERT_EQ(small.requests().size(), 1);
    const Json body = small.requests()[0].json;
    EXPECT_EQ(body["tools"][0]["function"]["name"], "g_episode_save");
    const Json &sent = body["messages"];
    EXPECT_EQ(sent.front(), (Json{{"role", "system"}, {"content", "persona section"}}));
    EXPECT_EQ(sent.size(), 1u + 11u + 1u);  // one system block, m2..m12, the prompt
    EXPECT_EQ(sent[1]["content"], "m2");
    // The prompt names the window of twelve, although eleven messages remain after the filter.
    EXPECT_TRUE(fromStd(sent.back()["content"].get<std::string>()).contains("recent 12 messages"));
    EXPECT_GT(cost->totalInputTokens, 0);

    const QList<Json> rows = localEpisodes();
    // Five calls leave two rows. c1 and c2 share one, c3 has a blank title, c4 has no readable
    // date, and c5 is saved although two refused calls precede it.
    ASSERT_EQ(rows.size(), 2);
    const auto byTitle = [&](const char *title) {
        for (const Json &r : rows)
            if (r["title"] == title) return r;
        // No match returns a null Json, which the is_object check after the first lookup reports
        // before any field is read.
        return Json();
    };
    const Json pork = byTitle("红烧肉做咸了");
    ASSERT_TRUE(pork.is_object());
    EXPECT_EQ(isoUtc(pork["occurred_at"]), "2026-07-05T12:00:00.000Z");
    EXPECT_EQ(pork["attrs"], attrs);
    const Json lemon = byTitle("柠檬树重度剪枝");
    // An episode_id given by the model is used as the row's id as it stands.
    EXPECT_EQ(lemon["id"], "ep-fixed");
    // Fractions of a second survive, here 250 milliseconds.
    EXPECT_EQ(isoUtc(lemon["occurred_at"]), "2026-07-04T09:30:00.250Z");
    EXPECT_EQ(lemon["attrs"]["tree_id"], "t1");

    // Both reached the backend: the other device pulls them.
    EXPECT_EQ(runTask(b.generic->pullTable("g_user_episodes")), 2);
    // The row is looked up by the id the first device stored, which shows that both devices know
    // the episode under the same id.
    const auto pulled = runTask(b.db->getGenericRow(fromStd(pork["id"].get<std::string>()), "g_user_episodes"));
    ASSERT_TRUE(pulled.has_value());
    EXPECT_EQ(parseJson(pulled->entityJson)->value("title", ""), "红烧肉做咸了");
}

TEST_F(EpisodeExtractorTest, ACorrectionKeepsTheRowAndItsCreationTime) {
    const Json attrs{{"event_key", "domain:recipe:yu:2026-07-06"}, {"persona", "cooking"}};
    EpisodeExtractor e = extractor();
    // The calls go straight to executeToolCalls, so no script is queued, and the check at the end
    // can demand that the server saw no request at all.
    runTask(e.executeToolCalls({ToolCall{"c1", "g_episode_save", fromStd(Json{{"title", "鱼很好"}, {"occurred_at", "2026-07-06T12:00:00Z"}, {"attrs", attrs}}.dump())}}));
    const auto before = runTask(a.db->listGenericRows("g_user_episodes", a.userId()));
    ASSERT_EQ(before.size(), 1);
    // Creation times are kept in whole seconds: once the clock is in a later second, an
    // overwritten creation time would show.
    const qint64 created = before[0].createdAt.toSecsSinceEpoch();
    ASSERT_TRUE(spinUntil([&] { return QDateTime::currentSecsSinceEpoch() > created; }, 5000));
    runTask(e.executeToolCalls({ToolCall{"c2", "g_episode_save", fromStd(Json{{"title", "鱼太咸"}, {"occurred_at", "2026-07-06T12:00:00Z"}, {"attrs", attrs}}.dump())}}));
    const auto after = runTask(a.db->listGenericRows("g_user_episodes", a.userId()));
    ASSERT_EQ(after.size(), 1);
    // Neither call names an id. The second finds the row through the event key, so the id stays
    // and the title changes.
    EXPECT_EQ(after[0].id, before[0].id);
    EXPECT_EQ(after[0].createdAt, before[0].createdAt);
    EXPECT_EQ(parseJson(after[0].entityJson)->value("title", ""), "鱼太咸");

    // A conversation in which the main agent saved episodes itself: no model call.
    ToolUseBlock use;
    // The block needs just an id and the tool's name; it has no arguments, so its presence alone
    // stops the extraction. A user message follows it, so the missing request is not due to a lack
    // of new text.
    use.toolCallId = QStringLiteral("x");
    use.toolName = QStringLiteral("g_episode_save");
    runTask(e.extract({std::make_shared<AssistantMessage>(std::vector<ContentBlock>{use}),
                       std::make_shared<UserMessage>(QStringLiteral("盐放多了"))}));
    EXPECT_TRUE(small.requests().isEmpty());
}
#endif

}  // namespace TL_UNITY_ID
