// Pest identification from a photo URL against the scripted model server: what one request
// carries, how the answer's object is found and read, and the models that fail before any
// request is made.
#include <gtest/gtest.h>

#include "services/orchard/pest_vision_service.h"
#include "services/state/session_cost_accumulator.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// The model has two children with different addresses, names and keys. Only the vision child
// points at the scripted server, so a request arriving there shows which child was used.
class PestVisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server starts before its address is read below. A fatal failure here keeps the test
        // body from running against a server that is not up.
        ASSERT_TRUE(server.start());
        AiSubModel chat;
        chat.baseUrl = QStringLiteral("http://127.0.0.1:9/unused");
        chat.model = QStringLiteral("aux-chat");
        chat.apiKey = QStringLiteral("k-chat");
        AiSubModel vision;
        vision.baseUrl = server.baseUrl();
        vision.model = QStringLiteral("aux-vision");
        vision.apiKey = QStringLiteral("k-vision");
        model.id = QStringLiteral("custom:aux");
        model.mode = CompositeMode::multi;
        model.children[QStringLiteral("chat_tools")] = chat;
        model.children[QStringLiteral("vision")] = vision;
    }
    // The lambdas read configured, model and cost when the service asks for them, so a test can
    // change these fields between calls and the next call sees the change.
    PestVisionService service() {
        return PestVisionService([this]() -> QCoro::Task<std::optional<AiModel>> { co_return configured ? std::optional(model) : std::nullopt; },
                                 [this] { return &cost; });
    }
    // Queues one reply for one request. The token counts are fixed so that a test can find them
    // again in cost.
    void answer(const QString &text) {
        ScriptedTurn turn;
        turn.textChunks = {text};
        turn.inputTokens = 900;
        turn.outputTokens = 60;
        server.enqueue(turn);
    }
    // Catches only E and compares the message exactly. An exception of another type escapes and
    // GoogleTest fails the test.
    template <typename E>
    void expectFailure(const QString &message, std::optional<QString> hint = std::nullopt) {
        try {
            // The temporary service lives to the end of this expression, and runTask finishes the
            // coroutine within it, so the task never outlives its service.
            runTask(service().identifyFromImage(QStringLiteral("https://example.test/p.jpg"), hint));
            ADD_FAILURE() << "no failure";
        } catch (const E &error) {
            EXPECT_EQ(QString::fromUtf8(error.what()), message);
        }
    }

    // GoogleTest builds a new fixture for each test, so the cost starts empty and changes to the
    // model do not carry over.
    ScriptedModelServer server;
    AiModel model;
    bool configured = true;
    SessionCostAccumulator cost;
};

TEST_F(PestVisionTest, OneRequestCarriesThePromptsTheImageAndTheLimits) {
    // Two values are deliberately of an awkward type: the number 2 among the parts is kept as the
    // text "2", and severity 3.6 is cut to 3, not rounded to 4.
    answer(QStringLiteral(R"({"pest_canonical_name": "spider-mite", "confidence": 0.82, "affected_parts": ["leaf", 2],
                             "severity_suggestion": 3.6, "explanation": "叶背有细网。"})"));
    const auto result = runTask(service().identifyFromImage(QStringLiteral("https://example.test/leaf.jpg"), QStringLiteral("富士")));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (PestIdentificationResult{"spider-mite", 0.82, "叶背有细网。", {"leaf", "2"}, 3}));

    ASSERT_EQ(server.requests().size(), 1);
    const Json body = server.requests().front().json;
    EXPECT_EQ(body["model"], "aux-vision");
    EXPECT_EQ(body["temperature"], 0.1);
    EXPECT_EQ(body["max_tokens"], 512);
    EXPECT_EQ(body["response_format"], (Json{{"type", "json_object"}}));
    ASSERT_EQ(body["messages"].size(), 2u);
    const QString system = fromStd(body["messages"][0]["content"].get<std::string>());
    EXPECT_EQ(body["messages"][0]["role"], "system");
    // The count includes the newline that ends the prompt. The indexes below start at zero and pin
    // the continuation indents and the blank lines between sections.
    EXPECT_EQ(system.count(u'\n'), 24);
    EXPECT_TRUE(system.endsWith(QStringLiteral("置 confidence < 0.3 并在 explanation 说明原因\n")));
    const QStringList lines = system.split(u'\n');
    EXPECT_EQ(lines[5], "       caterpillar, leaf-miner, slug, snail, ants, weevil, leafhopper, stink-bug");
    EXPECT_EQ(lines[7], "          root-rot, leaf-spot, scab");
    EXPECT_TRUE(lines[2].isEmpty() && lines[11].isEmpty() && lines[18].isEmpty());
    // The hint becomes a second line of the text part, and the image is passed as its URL, not as
    // uploaded bytes.
    EXPECT_EQ(body["messages"][1],
              (Json{{"role", "user"},
                    {"content",
                     {{{"type", "text"}, {"text", "请识别这张照片中的果树病虫害，返回上述 JSON。\n已知植物：富士（可作为判断参考）"}},
                      {{"type", "image_url"}, {"image_url", {{"url", "https://example.test/leaf.jpg"}, {"detail", "high"}}}}}}}));
    // The key belongs to the vision child; the chat child's key would show up here as k-chat.
    EXPECT_EQ(server.requests().front().header("authorization"), "Bearer k-vision");
    EXPECT_EQ(cost.totalInputTokens, 900);

    // Only an absent hint leaves out the second line. A hint that is present but empty still adds
    // it, with nothing after the colon.
    EXPECT_EQ(PestVisionService::userPrompt(std::nullopt), "请识别这张照片中的果树病虫害，返回上述 JSON。");
    EXPECT_EQ(PestVisionService::userPrompt(QString()), "请识别这张照片中的果树病虫害，返回上述 JSON。\n已知植物：（可作为判断参考）");
}

TEST_F(PestVisionTest, TheAnswersObjectIsFoundAndReadAsGiven) {
    // Fields the answer leaves out become confidence 0, no explanation, no parts and no severity.
    // A severity of 9 is passed on as given; the clamp to 5 happens only when an incident is
    // stored.
    const struct {
        const char *name;
        QString answer;
        std::optional<PestIdentificationResult> expected;
    } cases[] = {
        {"a fenced block", QStringLiteral("```json\n{\"pest_canonical_name\": \"aphid\", \"confidence\": 1}\n```  "),
         PestIdentificationResult{"aphid", 1.0, std::nullopt, {}, std::nullopt}},
        {"sentences around the object", QStringLiteral("看起来是：{\"pest_canonical_name\": \"rust\",\n \"severity_suggestion\": 9} 以上。"),
         PestIdentificationResult{"rust", 0, std::nullopt, {}, 9}},
        {"a list of one object", QStringLiteral("[{\"pest_canonical_name\": \"scab\"}]"), PestIdentificationResult{"scab", 0, std::nullopt, {}, std::nullopt}},
        {"a list of two objects", QStringLiteral("[{\"pest_canonical_name\": \"scab\"}, {\"pest_canonical_name\": \"rust\"}]"), std::nullopt},
        {"an empty name", QStringLiteral("{\"pest_canonical_name\": \"\", \"confidence\": 0.9, \"explanation\": \"x\"}"), std::nullopt},
        {"no name", QStringLiteral("{\"confidence\": 0.2}"), std::nullopt},
        {"no object at all", QStringLiteral("无法判断"), std::nullopt},
    };
    // An answer without exactly one named object gives an empty result, not an exception, so the
    // caller can tell "nothing recognised" from a failure.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.answer);
        EXPECT_EQ(runTask(service().identifyFromImage(QStringLiteral("https://example.test/p.jpg"))), c.expected);
    }
    // A confidence of the wrong type is an error, while a missing one counts as 0: the text "0.8"
    // is not converted to a number.
    answer(QStringLiteral("{\"pest_canonical_name\": \"aphid\", \"confidence\": \"0.8\"}"));
    expectFailure<ArgumentError>(QStringLiteral("confidence must be a number"));
}

TEST_F(PestVisionTest, ModelsThatCannotServeFailBeforeAnyRequest) {
    model.children[QStringLiteral("vision")].protocol = AiModelProtocol::varavavav;
    expectFailure<StateError>(QStringLiteral("病虫害识别目前仅支持 OpenAI 兼容协议的视觉模型"));
    // The protocol is put back first, so the next failure can only come from the cleared key.
    model.children[QStringLiteral("vision")].protocol = AiModelProtocol::openaiCompat;
    model.children[QStringLiteral("chat_tools")].apiKey.clear();  // every sub-model must be usable
    expectFailure<StateError>(QStringLiteral("请先在设置中配置辅助模型"));
    // Having no model at all gives the same message as a model with an unusable child.
    configured = false;
    expectFailure<StateError>(QStringLiteral("请先在设置中配置辅助模型"));
    // Covers all three failures above, so it has to stand before the refused turn, which does
    // reach the server.
    EXPECT_TRUE(server.requests().isEmpty());

    // A refused request reaches the caller as the chat client's error.
    configured = true;
    // Without this key the call would fail on configuration, and the check below, which accepts
    // any exception, would pass without a request being sent.
    model.children[QStringLiteral("chat_tools")].apiKey = QStringLiteral("k-chat");
    ScriptedTurn refused;
    refused.httpStatus = 500;
    refused.errorBody = R"({"error": {"message": "overloaded"}})";
    server.enqueue(refused);
    EXPECT_ANY_THROW(runTask(service().identifyFromImage(QStringLiteral("https://example.test/p.jpg"))));
}

}  // namespace

}  // namespace TL_UNITY_ID
