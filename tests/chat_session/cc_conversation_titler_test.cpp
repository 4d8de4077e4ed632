// Conversation titles: cleaning the small model's answer, the fallback from the user's words,
// and one request through each protocol of the small fast model.
#include <gtest/gtest.h>

#include "chat_session/cc_conversation_titler.h"
#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"
#include "services/state/session_cost_accumulator.h"
#include "support/coro_test.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

TEST(ConversationTitler, CleansTheModelsAnswer) {
    const struct {
        const char *answer;
        const char *title;
    } cases[] = {
        {"标题：「柠檬黄叶诊断」", "柠檬黄叶诊断"},
        {"「柠檬黄叶诊断」。", "「柠檬黄叶诊断」"},
        {"  TITLE : \u201c柿子施肥建议\u201d  ", "柿子施肥建议"},
        {"title:'苹果'", "苹果"},
        {"一二三四五六七八九十十一十二十三十四十五", "一二三四五六七八九十"},
        {"。", ""},
        {"\"\"", ""},
        {"\u300e\u300c双层\u300d\u300f", "双层"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(ConversationTitler::clean(QString::fromUtf8(c.answer)), QString::fromUtf8(c.title));
    }
}

TEST(ConversationTitler, FallbackAndPromptUseTheUsersWords) {
    const struct {
        const char *message;
        const char *title;
    } cases[] = {
        {"帮我看看 柠檬叶子，为什么发黄？", "帮我看看柠檬叶子为什"},
        // Latin words keep one space between them; the cut still counts characters.
        {"Please create made.txt containing hello", "Please cre"},
        {"  fix   the\tbug, now ", "fix the bu"},
        {"Hi, there", "Hi there"},
        // A cut that ends on a space does not leave it hanging.
        {"abcdefghi jkl", "abcdefghi"},
        {"修复 bug 然后 test", "修复bug然后tes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ConversationTitler::heuristicFromUser(QString::fromUtf8(c.message)), QString::fromUtf8(c.title));
    }
    EXPECT_EQ(ConversationTitler::heuristicFromUser(" ，。!? \u3000"), std::nullopt);
    // A character outside the basic plane counts once.
    EXPECT_EQ(ConversationTitler::truncate(QString::fromUtf8("\U0001F34Babc"), 2), QString::fromUtf8("\U0001F34Ba"));

    const QString prompt = ConversationTitler::buildPrompt(QString(250, u'u'), QString(400, u'r'));
    EXPECT_EQ(prompt, QStringLiteral("用户刚刚说：\n") + QString(200, u'u') + QStringLiteral("\n\n助手回复：\n") +
                          QString(300, u'r') + QStringLiteral("\n\n请给这段对话起一个标题（≤10字）。"));
    EXPECT_EQ(ConversationTitler::systemText().count(u'\n'), 4);
}

TEST(ConversationTitler, AsksTheSmallFastModelAndFallsBackWhenItGivesNothing) {
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    AiSubModel sub;
    sub.protocol = AiModelProtocol::varavavav;
    sub.baseUrl = server.baseUrl();
    sub.model = "small";
    sub.apiKey = "sk-small";
    auto varavavav = std::make_shared<VaravavavChatClient>(sub);
    auto openAi = std::make_shared<OpenAiClient>(LlmProviderConfig{server.baseUrl(), "sk-o", "small-o"});
    auto cost = std::make_shared<SessionCostAccumulator>();
    QStringList costAsked;

    SmallFastChatClients clients{varavavav, nullptr};
    // A copy each time: co_return of the captured reference would move the clients out.
    ConversationTitler titler([&clients]() -> QCoro::Task<SmallFastChatClients> { co_return SmallFastChatClients(clients); },
                              [&](const QString &id) {
                                  costAsked << id;
                                  return cost;
                              });
    test::ScriptedTurn titled;
    titled.textChunks = {"标题：「问候", "」"};
    server.enqueue(titled);
    EXPECT_EQ(runTask(titler.generate("你好！有什么可以帮你？", "conv-1", "你好")), QString("问候"));
    const Json body = server.requests().last().json;
    EXPECT_EQ(server.requests().last().path, "/v1/messages");
    EXPECT_EQ(QString::fromStdString(body["system"].is_string() ? body["system"].get<std::string>()
                                                                : body["system"][0]["text"].get<std::string>()),
              ConversationTitler::systemText());
    EXPECT_EQ(costAsked, QStringList{"conv-1"});

    // The OpenAI-compatible client sends the system text as the first message.
    clients = SmallFastChatClients{nullptr, openAi};
    server.enqueue(test::ScriptedTurn::okText());
    EXPECT_EQ(runTask(titler.generate("reply", "", "hello there")), QString("ok"));
    EXPECT_EQ(server.requests().last().json["messages"][0]["role"], "system");
    EXPECT_EQ(costAsked, QStringList{"conv-1"}) << "no conversation id: no cost accumulator";

    // An answer that cleans to nothing, or no client: the user's words.
    test::ScriptedTurn empty;
    empty.textChunks = {"。"};
    server.enqueue(empty);
    EXPECT_EQ(runTask(titler.generate("r", "", "柠檬 黄叶")), QString("柠檬黄叶"));
    EXPECT_EQ(server.requests().size(), 3) << "the model was asked and its answer cleaned to nothing";
    clients = SmallFastChatClients{};
    EXPECT_EQ(runTask(titler.generate("r", "", "，，")), std::nullopt);
    EXPECT_EQ(server.requests().size(), 3) << "no client: nobody is asked";
}

}  // namespace TL_UNITY_ID
