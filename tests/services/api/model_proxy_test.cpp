// Built-in models through the backend's model proxy, against a loopback proxy fake that checks
// the envelope and answers with scripted model turns.
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>

#include <gtest/gtest.h>

#include "services/api/edge_function_llm_client.h"
#include "services/api/llm_exceptions.h"
#include "services/api/open_ai_client.h"
#include "services/api/stream_collect.h"
#include "services/api/varavavav_chat_client.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/model_proxy_fake.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using test::Collected;
using test::ModelProxyFake;
using test::ProxyError;
using test::ScriptedTurn;

// Stands in for the signed-in user. Tests replace the session field to choose the state the proxy
// client sees, and read the counter to learn how many times a token was requested, which also
// reveals attempts that never reached a server.
class FakeSession : public ProxySessionSource {
public:
    ProxySession session{ProxySession::State::signedIn, QStringLiteral("tok-1")};
    int asked = 0;
    QCoro::Task<ProxySession> currentSession() override {
        ++asked;
        ProxySession copy = session;  // co_return of a member would move out of it
        co_return copy;
    }
};

// A built-in sub-model: the provider's endpoint, no key on this side.
AiSubModel builtinSub(AiModelProtocol protocol) {
    AiSubModel s;
    s.protocol = protocol;
    // The trailing slash is deliberate input: the endpoint expected in the envelope has a single
    // slash at the join.
    s.baseUrl = QStringLiteral("https://provider.example/api/");
    s.model = QStringLiteral("house-large");
    return s;
}

// Joins a fake proxy, a fake session and the real client code. The token given to the fake equals
// the session's initial one, so calls are accepted unless a test changes the session. The fake
// must be started before a client is made, because its base URL is read at that moment.
struct ProxyRig {
    ModelProxyFake fake{QStringLiteral("tok-1")};
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::shared_ptr<EdgeFunctionLlmClient> proxyFor(AiModelProtocol protocol) {
        return std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("builtin:house-large"),
                                                       EdgeFunctionLlmClient::authStyleFor(protocol), session, fake.baseUrl());
    }
    // Runs one complete streamed call through the client that matches the protocol. The client is
    // a local, and the task is run to its end before the return, so the stream never outlives it.
    // A failure is kept in the result instead of thrown, which lets callers compare its message
    // and status.
    Collected stream(AiModelProtocol protocol, ChatStreamOptions options = {}) {
        auto proxy = proxyFor(protocol);
        const AiSubModel sub = builtinSub(protocol);
        if (protocol == AiModelProtocol::varavavav) {
            VaravavavChatClient client(sub, std::nullopt, std::nullopt, proxy);
            return test::runTask(test::collect(client.chatCompletionStream(VaravavavPack{}, {}, options)));
        }
        OpenAiClient client(LlmProviderConfig{sub.baseUrl, QString(), sub.model, 0.7, 100, {}}, sub, proxy);
        return test::runTask(test::collect(client.chatCompletionStream(Json::array(), options)));
    }
};

class ModelProxyStream : public ::testing::TestWithParam<AiModelProtocol> {};

TEST_P(ModelProxyStream, WrapsTheProviderBodyInTheEnvelope) {
    const AiModelProtocol protocol = GetParam();
    ProxyRig rig;
    ASSERT_TRUE(rig.fake.start());
    rig.fake.enqueue(test::ScriptedTurn::okText());
    ChatStreamOptions options;
    options.sessionId = QStringLiteral("s-1");
    options.usageKind = QStringLiteral("chat");
    options.maxTokens = 99;
    const Collected c = rig.stream(protocol, options);
    ASSERT_FALSE(c.error) << c.errorMessage().toStdString();
    EXPECT_EQ(c.text(), "ok");
    ASSERT_TRUE(c.done());

    ASSERT_EQ(rig.fake.envelopes().size(), 1);
    EXPECT_TRUE(rig.fake.envelopeProblems().isEmpty()) << rig.fake.envelopeProblems().join("; ").toStdString();
    const Json &envelope = rig.fake.envelopes()[0];
    std::vector<std::string> keys;
    for (auto it = envelope.begin(); it != envelope.end(); ++it) keys.push_back(it.key());
    // The vector comparison is sensitive to order and length, so this pins the exact set of
    // top-level members as well as their sequence. A new envelope member has to be added here at
    // its position.
    EXPECT_EQ(keys, (std::vector<std::string>{"model_id", "provider_url", "auth_style", "body", "request_id", "session_id", "usage_kind"}));
    const bool messages = protocol == AiModelProtocol::varavavav;
    EXPECT_EQ(envelope["model_id"], "house-large");
    // The proxy receives the complete endpoint, not the base URL: the Messages protocol appends
    // v1/messages to the base, while chat completions appends chat/completions without a version
    // part.
    EXPECT_EQ(envelope["provider_url"], messages ? "https://provider.example/api/v1/messages" : "https://provider.example/api/chat/completions");
    EXPECT_EQ(envelope["auth_style"], messages ? "x-api-key" : "bearer");
    EXPECT_EQ(envelope["session_id"], "s-1");
    EXPECT_EQ(envelope["usage_kind"], "chat");
    EXPECT_EQ(envelope["body"]["stream"], true);
    EXPECT_EQ(envelope["body"]["max_tokens"], 99);
    EXPECT_EQ(envelope["body"]["model"], "house-large");
    EXPECT_EQ(QUuid(QString::fromStdString(envelope["request_id"].get<std::string>())).version(), QUuid::Random);

    // Only the session's token travels; no provider key of the built-in model.
    const auto &request = rig.fake.requests().at(0);
    EXPECT_EQ(request.path, "/functions/v1/llm-proxy");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    // This holds for the Messages protocol too. The x-api-key style is only data in the envelope;
    // the request to the proxy itself uses the bearer token under both protocols.
    EXPECT_EQ(request.header("x-api-key"), "");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_P(ModelProxyStream, InnerRetryKeepsTheRequestIdAndErrorsCarryTheProxyText) {
    const AiModelProtocol protocol = GetParam();
    struct Case {
        const char *name;
        std::vector<ProxyError> errors;
        // Counts the envelopes that reach the proxy, including the repeated one. A 502 is tried
        // once more, whereas 400 and 403 end the call at the first answer.
        int requests;
        QString error;  // empty: success
    };
    // An error member that is a string is unwrapped into the message, one that is an object leaves
    // the whole body in the message, and a body that is not JSON is quoted as it stands.
    const std::vector<Case> cases = {
        {"502 then an answer", {{502, R"({"error":"upstream busy"})"}}, 2, ""},
        {"502 twice", {{502, R"({"error":"upstream busy"})"}, {502, R"({"error":"upstream busy"})"}}, 2, "LLM HTTP 502: upstream busy"},
        {"an error object is returned whole", {{400, R"({"error":{"code":1}})"}}, 1, R"(LLM HTTP 400: {"error":{"code":1}})"},
        {"plain text error", {{403, "forbidden"}}, 1, "LLM HTTP 403: forbidden"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyRig rig;
        ASSERT_TRUE(rig.fake.start());
        for (const auto &e : c.errors) rig.fake.enqueueProxyError(e);
        // Queued behind the errors in every case. After two 502 answers a third attempt would
        // therefore succeed and show up as a missing error and a wrong count.
        rig.fake.enqueue(test::ScriptedTurn::okText());
        const Collected r = rig.stream(protocol);
        // Has to be an ASSERT, since the request id comparison below indexes the second envelope.
        ASSERT_EQ(rig.fake.envelopes().size(), c.requests);
        EXPECT_EQ(rig.session->asked, c.requests);  // the token is fetched for every request
        if (c.requests == 2) {
            // Both attempts belong to one logical call and must carry the same id; separate calls
            // get different ids, which the plain-call test checks.
            EXPECT_EQ(rig.fake.envelopes()[0]["request_id"], rig.fake.envelopes()[1]["request_id"]);
        }
        if (c.error.isEmpty()) {
            ASSERT_FALSE(r.error) << r.errorMessage().toStdString();
            EXPECT_EQ(r.text(), "ok");
        } else {
            EXPECT_EQ(r.errorMessage(), c.error);
        }
    }
}

TEST_P(ModelProxyStream, SessionProblems) {
    const AiModelProtocol protocol = GetParam();
    struct Case {
        const char *name;
        ProxySession session;
        QString error;
        // Zero means an LlmHttpException that has no HTTP answer behind it, as with both refresh
        // failures. Being signed out raises another kind of error, hence -1, and 401 is the status
        // the proxy really sent.
        int status;  // -1: not an LlmHttpException
        int requests;
    };
    const Case cases[] = {
        {"signed out", {ProxySession::State::signedOut, {}}, "Not authenticated", -1, 0},
        {"refresh could not reach the service", {ProxySession::State::refreshUnreachable, {}},
         QStringLiteral("登录凭证刷新失败，网络或服务异常，请稍后重试。"), 0, 0},
        {"session revoked", {ProxySession::State::refreshRejected, {}}, QStringLiteral("登录凭证已失效，请重新登录。"), 0, 0},
        {"token the proxy does not accept", {ProxySession::State::signedIn, "stale"}, "LLM HTTP 401: Invalid JWT", 401, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyRig rig;
        ASSERT_TRUE(rig.fake.start());
        rig.session->session = c.session;
        // An answer is ready even for the cases that should send nothing, so a request that slips
        // out would succeed and fail the error check instead of going unnoticed.
        rig.fake.enqueue(test::ScriptedTurn::okText());
        const Collected r = rig.stream(protocol);
        EXPECT_EQ(r.errorMessage(), c.error);
        EXPECT_EQ(r.httpStatus(), c.status);
        EXPECT_EQ(rig.fake.envelopes().size(), c.requests);
    }
}

TEST_P(ModelProxyStream, UnreachableProxyFailsWithTheNetworkError) {
    // Nothing accepts connections on this port, so the attempt fails before a request can be
    // delivered. That makes a repeat harmless, in contrast to the calls further down that may
    // already be running at the proxy.
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(test::refusedLoopbackPort());
    auto session = std::make_shared<FakeSession>();
    auto proxy = std::make_shared<EdgeFunctionLlmClient>("builtin:house-large", "bearer", session, url);
    OpenAiClient client(LlmProviderConfig{"https://provider.example", {}, "house-large", 0.7, 100, {}}, std::nullopt, proxy);
    const Collected r = test::runTask(test::collect(client.chatCompletionStream(Json::array(), {})));
    EXPECT_EQ(r.errorMessage(), QStringLiteral("网络异常：与模型服务的连接已中断，请检查网络后重试。"));
    EXPECT_EQ(session->asked, 2);  // one outer retry; refused connections are not retried inside
}

// A loopback server that accepts connections, reads what they send and never answers.
struct SilentServer {
    QTcpServer server;
    // Owns the accepted sockets and keeps the connections open, since a closed one would end the
    // client's wait early. Declared after the server, the vector is destroyed first, so each
    // socket is deleted here and detached from its QTcpServer parent before that parent goes.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    QByteArray received;
    bool start() {
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            // One signal can stand for several waiting connections, so the queue is drained until
            // it returns null.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { received += socket->readAll(); });
                sockets.emplace_back(socket);
            }
        });
        // Port 0 lets the system choose a free port, so baseUrl() is meaningful only after this
        // has succeeded.
        return server.listen(QHostAddress::LocalHost, 0);
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
    // Counts request lines in the joined bytes of all connections. A line split over two reads is
    // still found, and a resend is counted whether it reuses a connection or opens a new one.
    int requests() const { return int(received.count("POST /functions/v1/llm-proxy")); }
};

// A call that may have reached the proxy (its head is late, its stream broke off before any
// text) is not sent again, neither by the proxy client nor by the calling client: the proxy may
// be running it, and a resend would be a second call. It fails with the network-failure text.
TEST_P(ModelProxyStream, ACallThatMayHaveReachedTheProxyIsNotResent) {
    const AiModelProtocol protocol = GetParam();
    const QString networkFailure = QStringLiteral("网络异常：与模型服务的连接已中断，请检查网络后重试。");
    {
        SCOPED_TRACE("the head is later than the head wait");
        SilentServer silent;
        ASSERT_TRUE(silent.start());
        auto session = std::make_shared<FakeSession>();
        // The short waits go to the proxy client, which does the actual sending; the calling
        // client below keeps its defaults. The silent server never sends a head, so the call ends
        // after about 300 ms.
        auto proxy = std::make_shared<EdgeFunctionLlmClient>("builtin:house-large", EdgeFunctionLlmClient::authStyleFor(protocol),
                                                             session, silent.baseUrl(), LlmTimeouts{300ms, 300ms});
        const AiSubModel sub = builtinSub(protocol);
        Collected r;
        if (protocol == AiModelProtocol::varavavav) {
            VaravavavChatClient client(sub, std::nullopt, std::nullopt, proxy);
            r = test::runTask(test::collect(client.chatCompletionStream(VaravavavPack{}, {}, {})));
        } else {
            OpenAiClient client(LlmProviderConfig{sub.baseUrl, QString(), sub.model, 0.7, 100, {}}, sub, proxy);
            r = test::runTask(test::collect(client.chatCompletionStream(Json::array(), {})));
        }
        EXPECT_EQ(r.errorMessage(), networkFailure);
        EXPECT_EQ(r.httpStatus(), 0);
        // The client may give up before the server's read handler has run. Spinning the event loop
        // until the first request is seen keeps the exact count below from reading zero.
        EXPECT_TRUE(test::spinUntil([&] { return silent.requests() >= 1; }));
        EXPECT_EQ(silent.requests(), 1);
        // Asking for the token once shows that the calling client did not start over, whereas the
        // refused connection above leads to two.
        EXPECT_EQ(session->asked, 1);
    }
    {
        SCOPED_TRACE("the stream breaks off before any text");
        ProxyRig rig;
        ASSERT_TRUE(rig.fake.start());
        ScriptedTurn cut = ScriptedTurn::okText();
        // Zero events means the connection is cut before any text, the point where a resend would
        // be invisible to the user and so most tempting.
        cut.cutAfterEvents = 0;
        rig.fake.enqueue(cut);
        rig.fake.enqueue(ScriptedTurn::okText());  // a resend would be answered
        const Collected r = rig.stream(protocol);
        EXPECT_EQ(r.errorMessage(), networkFailure);
        EXPECT_EQ(rig.fake.envelopes().size(), 1);
        // The spare answer is still queued, which confirms from the server's side that nothing was
        // sent again.
        EXPECT_EQ(rig.fake.pendingTurns(), 1);
    }
}

// Runs every TEST_P above once for each protocol. The lambda supplies the last part of the test
// name, which must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(BothProtocols, ModelProxyStream, ::testing::Values(AiModelProtocol::varavavav, AiModelProtocol::openaiCompat),
                         [](const auto &info) { return info.param == AiModelProtocol::varavavav ? "Messages" : "ChatCompletions"; });

TEST(ModelProxyPlain, EnvelopeWithoutOptionalMembersAndFreshRequestIds) {
    ProxyRig rig;
    ASSERT_TRUE(rig.fake.start());
    ScriptedTurn turn = test::ScriptedTurn::okText();
    turn.toolCalls = {{"c1", "Read", {"{}"}}};
    // Turns are served in the order queued: the raw chat completion gets the one with the tool
    // call, and the Messages call gets the plain one.
    rig.fake.enqueue(turn);
    rig.fake.enqueue(test::ScriptedTurn::okText());
    auto proxy = rig.proxyFor(AiModelProtocol::openaiCompat);
    // The builtin: prefix marks the model on the application's side and is removed before the id
    // goes into the envelope.
    EXPECT_EQ(proxy->modelId(), "house-large");
    EXPECT_EQ(proxy->functionUrl(), rig.fake.baseUrl() + "/functions/v1/llm-proxy");
    const AiSubModel sub = builtinSub(AiModelProtocol::openaiCompat);
    OpenAiClient client(LlmProviderConfig{sub.baseUrl, {}, sub.model, 0.7, 100, {}}, sub, proxy);
    const LlmResponse r = test::runTask(client.chatCompletionRaw(Json::array()));
    EXPECT_EQ(r.content, "ok");
    EXPECT_EQ(r.toolCalls.size(), 1u);
    VaravavavChatClient messages(builtinSub(AiModelProtocol::varavavav), std::nullopt, std::nullopt,
                                 rig.proxyFor(AiModelProtocol::varavavav));
    ChatCallOptions options;
    options.usageKind = QStringLiteral("subagent");
    EXPECT_EQ(test::runTask(messages.chatCompletion(VaravavavPack{}, options)).content, "ok");

    ASSERT_EQ(rig.fake.envelopes().size(), 2);
    const Json &first = rig.fake.envelopes()[0];
    EXPECT_FALSE(first.contains("session_id"));
    EXPECT_FALSE(first.contains("usage_kind"));
    // A call that does not stream leaves the member out altogether instead of sending false.
    EXPECT_FALSE(first["body"].contains("stream"));
    EXPECT_EQ(rig.fake.envelopes()[1]["usage_kind"], "subagent");
    EXPECT_EQ(rig.fake.envelopes()[1]["auth_style"], "x-api-key");
    EXPECT_NE(first["request_id"], rig.fake.envelopes()[1]["request_id"]);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
