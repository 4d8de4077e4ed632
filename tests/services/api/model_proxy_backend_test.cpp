// The application's proxy client against the backend program on loopback, whose model proxy
// calls a loopback upstream that streams slowly and logs what it receives.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "services/api/backend_proxy_session.h"
#include "services/api/edge_function_llm_client.h"
#include "services/api/open_ai_client.h"
#include "services/api/stream_collect.h"
#include "services/api/varavavav_chat_client.h"
#include "support/coro_test.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

using namespace std::chrono_literals;

#ifdef TL_TEST_HAS_BACKEND
class ModelProxyThroughTheBackend : public test::ModelBackendFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(upstream.start());
        service = serviceClient();
        user = newUser();
        userId = *user->currentUserId();
        for (const char *protocol : {"openai_compat", "varavavav"}) {
            const QString id = QStringLiteral("slow-%1").arg(QLatin1String(protocol));
            test::runTask(service->from("cc_ai_models").upsert(test::builtinModelRow(id, baseFor(QLatin1String(protocol)), protocol, "key-slow")).execute());
        }
        test::runTask(service->from("cc_ai_model_secrets").upsert(Json{{"model_id", "key-slow"}, {"api_key", "sk-operator-slow"}}).execute());
        test::runTask(service->from("user_balances").upsert(Json{{"user_id", toStd(userId)}, {"credits", 100000}}).execute());
    }

    /// Where each protocol's endpoint lies on the upstream: "/v1/chat/completions" and "/v1/messages".
    QString baseFor(QLatin1String protocol) const {
        return protocol == QLatin1String("varavavav") ? upstream.baseUrl() : upstream.baseUrl() + "/v1";
    }

    std::shared_ptr<EdgeFunctionLlmClient> proxyFor(AiModelProtocol protocol, LlmTimeouts timeouts) {
        BackendClient *client = user.get();
        auto session = makeBackendProxySession([client] { return client->currentSession(); },
                                               [client] { return client->refreshSession(); });
        const QString id = protocol == AiModelProtocol::varavavav ? QStringLiteral("builtin:slow-varavavav")
                                                                   : QStringLiteral("builtin:slow-openai_compat");
        return std::make_shared<EdgeFunctionLlmClient>(id, EdgeFunctionLlmClient::authStyleFor(protocol), session, config.url, timeouts);
    }

    std::vector<Json> ledger() {
        const Json rows = test::runTask(user->from("billing_ledger").select("*").eq("user_id", toStd(userId)).execute());
        return rows.is_array() ? std::vector<Json>(rows.begin(), rows.end()) : std::vector<Json>{};
    }

    test::ScriptedModelServer upstream;
    std::unique_ptr<BackendClient> service, user;
    QString userId;
};

// An answer that takes longer than the app's head wait streams through: its first text reaches
// the app before the upstream has ended (the call is not billed yet), the app does not resend,
// and the call is sent upstream and billed once, before the answer's end reaches the app.
TEST_F(ModelProxyThroughTheBackend, ALongAnswerStreamsThroughAndIsSentAndBilledOnce) {
    for (const AiModelProtocol protocol : {AiModelProtocol::openaiCompat, AiModelProtocol::varavavav}) {
        SCOPED_TRACE(protocol == AiModelProtocol::varavavav ? "Messages" : "chat completions");
        const LlmTimeouts timeouts{400ms, 5000ms};
        test::ScriptedTurn slow = test::ScriptedTurn::okText();
        slow.textChunks = {"one ", "two ", "three ", "four ", "five ", "six"};
        slow.eventDelayMs = 150;  // about 1.3 s in all, three times the head wait
        upstream.enqueue(slow);
        const qsizetype seen = upstream.requests().size();
        const size_t entries = ledger().size();

        AiSubModel sub;
        sub.protocol = protocol;
        sub.baseUrl = baseFor(protocol == AiModelProtocol::varavavav ? QLatin1String("varavavav") : QLatin1String("openai_compat"));
        sub.model = protocol == AiModelProtocol::varavavav ? QStringLiteral("slow-varavavav-provider") : QStringLiteral("slow-openai_compat-provider");
        auto proxy = proxyFor(protocol, timeouts);
        QElapsedTimer clock;
        clock.start();
        std::optional<qint64> firstTextMs;
        std::optional<size_t> entriesAtFirstText;
        QString text;
        std::exception_ptr failure;
        auto consume = [&](QCoro::AsyncGenerator<LlmStreamEvent> events) -> QCoro::Task<void> {
            try {
                for (auto it = co_await events.begin(); it != events.end(); co_await ++it) {
                    if (const auto *delta = std::get_if<LlmTextDelta>(&*it)) {
                        if (!firstTextMs) {
                            firstTextMs = clock.elapsed();
                            entriesAtFirstText = ledger().size();
                        }
                        text += delta->text;
                    }
                }
            } catch (...) {
                failure = std::current_exception();
            }
        };
        if (protocol == AiModelProtocol::varavavav) {
            VaravavavChatClient client(sub, std::nullopt, std::nullopt, proxy, timeouts);
            test::runTask(consume(client.chatCompletionStream(VaravavavPack{}, {}, {})));
        } else {
            OpenAiClient client(LlmProviderConfig{sub.baseUrl, QString(), sub.model, 0.7, 100, {}}, sub, proxy, timeouts);
            test::runTask(consume(client.chatCompletionStream(Json::array(), {})));
        }
        ASSERT_FALSE(failure) << errorText(failure).toStdString();
        EXPECT_EQ(text, QStringLiteral("one two three four five six"));
        ASSERT_TRUE(firstTextMs);
        EXPECT_EQ(*entriesAtFirstText, entries) << "the first text came after the upstream ended";
        EXPECT_GT(clock.elapsed(), timeouts.responseHead.count());
        EXPECT_EQ(upstream.requests().size(), seen + 1);
        EXPECT_EQ(upstream.requests().last().header("authorization").isEmpty() ? upstream.requests().last().header("x-api-key")
                                                                                 : upstream.requests().last().header("authorization"),
                  protocol == AiModelProtocol::varavavav ? QByteArray("sk-operator-slow") : QByteArray("Bearer sk-operator-slow"));
        // The bill is written before the last event goes out: the app that has the answer finds it.
        EXPECT_EQ(ledger().size(), entries + 1);
        EXPECT_EQ(upstream.requests().size(), seen + 1);
    }
}
// A user who stops the answer midway closes the connection: the backend stops relaying and bills
// the call once, as far as it went (by the usage the upstream reports when that comes shortly
// after, else by the text it relayed).
TEST_F(ModelProxyThroughTheBackend, AStoppedAnswerIsBilledOnceAsFarAsItWent) {
    test::ScriptedTurn slow = test::ScriptedTurn::okText();
    slow.textChunks = {"one ", "two ", "three ", "four ", "five ", "six ", "seven ", "eight"};
    slow.eventDelayMs = 150;
    upstream.enqueue(slow);
    const size_t entries = ledger().size();
    AiSubModel sub;
    sub.protocol = AiModelProtocol::openaiCompat;
    sub.baseUrl = baseFor(QLatin1String("openai_compat"));
    sub.model = QStringLiteral("slow-openai_compat-provider");
    const LlmTimeouts timeouts{5000ms, 5000ms};
    OpenAiClient client(LlmProviderConfig{sub.baseUrl, QString(), sub.model, 0.7, 100, {}}, sub,
                        proxyFor(AiModelProtocol::openaiCompat, timeouts), timeouts);
    ChatStreamOptions options;
    options.signal = std::make_shared<AbortSignal>();
    QString text;
    auto consume = [&](QCoro::AsyncGenerator<LlmStreamEvent> events) -> QCoro::Task<void> {
        for (auto it = co_await events.begin(); it != events.end(); co_await ++it) {
            if (const auto *delta = std::get_if<LlmTextDelta>(&*it)) {
                text += delta->text;
                options.signal->abort();  // stopped after the first words
            }
        }
    };
    test::runTask(consume(client.chatCompletionStream(Json::array(), options)));
    EXPECT_FALSE(text.contains(QStringLiteral("eight")));
    EXPECT_TRUE(test::spinUntil([&] { return ledger().size() >= entries + 1; }));
    const std::vector<Json> after = ledger();
    ASSERT_EQ(after.size(), entries + 1);
    EXPECT_LT(after.back().value("amount", 0), 0) << after.back().dump();
    EXPECT_EQ(upstream.requests().size(), 1);
}
#endif

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
