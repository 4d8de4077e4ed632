// The fake model server that the client and agent-loop tests build on, exercised with a plain
// network client in both wire protocols.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>

#include <functional>

#include <qcoro/qcoronetworkreply.h>

#include "support/coro_test.h"
#include "support/scripted_model_server.h"
#include "support/tcp_relay.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {
// What is kept of a response once its QNetworkReply is gone. The status stays 0 when no HTTP
// response arrived, and error then tells why.
struct Reply {
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

// Sends one request and blocks until it has ended, running the event loop meanwhile, so a server
// living in the same thread can answer. HTTP and connection errors come back in the Reply instead
// of failing the test.
Reply post(const QString &url, const Json &body, const QByteArray &auth = "Bearer k") {
    QNetworkAccessManager nam;
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("authorization", auth);
    // The lambda captures locals by reference. That holds because runTask() hands back the result
    // only after the coroutine has finished, while those locals still exist.
    auto task = [&]() -> QCoro::Task<Reply> {
        // Owned inside the coroutine, so the reply is destroyed before the manager that created
        // it.
        std::unique_ptr<QNetworkReply> reply(nam.post(request, jsonBytes(body)));
        co_await reply.get();
        co_return Reply{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), reply->error()};
    };
    return runTask(task());
}

// Parses "event:/data:" frames into (event name, data) pairs.
QList<QPair<QString, QString>> sseFrames(const QByteArray &body) {
    QList<QPair<QString, QString>> out;
    QString event;
    for (const QByteArray &line : body.split('\n')) {
        if (line.startsWith("event: ")) event = QString::fromUtf8(line.mid(7));
        else if (line.startsWith("data: ")) {
            out.append({event, QString::fromUtf8(line.mid(6))});
            // A name belongs only to the data line after it. Frames without an event line, as in
            // the chat-completions stream, thus get an empty name rather than the previous one.
            event.clear();
        }
    }
    return out;
}

// The argument JSON is split in the middle of a key, so no fragment parses by itself. Joined in
// order they give {"file_path":"a.txt"}, which the tests compare against.
ScriptedTurn toolTurn() {
    ScriptedTurn turn;
    turn.textChunks = {"I will ", "read it."};
    turn.toolCalls = {{"call_1", "Read", {"{\"file_", "path\":\"a.txt\"}"}}};
    turn.inputTokens = 30;
    turn.outputTokens = 9;
    return turn;
}
}  // namespace

TEST(ScriptedModelServer, StreamsAMessagesTurnWithTextAndToolCall) {
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    server.enqueue(toolTurn());
    const Json request = {{"model", "m-1"}, {"stream", true}, {"max_tokens", 100},
                          {"messages", Json::array({Json{{"role", "user"}, {"content", "read a.txt"}}})}};
    const Reply reply = post(server.baseUrl() + "/v1/messages", request);
    ASSERT_EQ(reply.status, 200);

    QString text, args, stop;
    QStringList names;
    for (const auto &[event, data] : sseFrames(reply.body)) {
        // This protocol ends with a message_stop event and has no [DONE] marker, so each data line
        // can be parsed as JSON.
        const Json j = *parseJson(data);
        // The event name is sent twice, on the event line and as "type" in the data, and the two
        // must agree.
        EXPECT_EQ(QString::fromStdString(j["type"].get<std::string>()), event);
        names << event;
        if (event == "content_block_delta" && j["delta"]["type"] == "text_delta") text += QString::fromStdString(j["delta"]["text"]);
        if (event == "content_block_delta" && j["delta"]["type"] == "input_json_delta") args += QString::fromStdString(j["delta"]["partial_json"]);
        if (event == "message_delta") stop = QString::fromStdString(j["delta"]["stop_reason"]);
    }
    EXPECT_EQ(names.first(), "message_start");
    EXPECT_EQ(names.last(), "message_stop");
    EXPECT_EQ(text, "I will read it.");
    EXPECT_EQ(args, "{\"file_path\":\"a.txt\"}");
    EXPECT_EQ(stop, "tool_use");

    ASSERT_EQ(server.requests().size(), 1);
    const RecordedRequest &rec = server.requests().first();
    EXPECT_EQ(rec.path, "/v1/messages");
    // post() sets this header in lower case and the lookup uses a capital, as HTTP header names
    // ignore case.
    EXPECT_EQ(rec.header("Authorization"), "Bearer k");
    EXPECT_EQ(rec.json, request);
}

TEST(ScriptedModelServer, StreamsAnOpenAiTurnWithInterleavedToolCalls) {
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    ScriptedTurn turn = toolTurn();
    turn.thinking = "hmm";
    turn.toolCalls.append({"call_2", "Grep", {"{\"pattern\"", ":\"x\"}"}});
    // Fragments of the two calls alternate instead of one call being sent whole before the next,
    // which makes a client sort them by index.
    turn.interleaveToolFragments = true;
    server.enqueue(turn);
    const Json request = {{"model", "gpt-x"}, {"stream", true}, {"stream_options", {{"include_usage", true}}},
                          {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
    const Reply reply = post(server.baseUrl() + "/chat/completions", request);
    ASSERT_EQ(reply.status, 200);

    const auto frames = sseFrames(reply.body);
    ASSERT_FALSE(frames.isEmpty());
    EXPECT_EQ(frames.last().second, "[DONE]");
    QString text, reasoning, finish;
    QMap<int, QString> args;
    QList<int> fragmentOrder;
    Json usage;
    // Stops one frame short because the last is the literal [DONE], which is not JSON.
    for (int i = 0; i + 1 < frames.size(); ++i) {
        const Json j = *parseJson(frames[i].second);
        // Read before the check for empty choices: a chunk may carry usage and no choice, and
        // skipping it first would lose the token counts.
        if (j.contains("usage")) usage = j["usage"];
        if (j["choices"].empty()) continue;
        const Json &choice = j["choices"][0];
        const Json &delta = choice["delta"];
        if (delta.contains("content")) text += QString::fromStdString(delta["content"]);
        if (delta.contains("reasoning_content")) reasoning += QString::fromStdString(delta["reasoning_content"]);
        if (delta.contains("tool_calls"))
            for (const auto &tc : delta["tool_calls"]) {
                fragmentOrder << tc["index"].get<int>();
                // Appending per index rebuilds each call's arguments although the pieces arrive
                // mixed.
                args[tc["index"].get<int>()] += QString::fromStdString(tc["function"]["arguments"]);
            }
        // finish_reason is null in chunks that do not end the turn, and a null cannot be converted
        // to a string.
        if (!choice["finish_reason"].is_null()) finish = QString::fromStdString(choice["finish_reason"]);
    }
    EXPECT_EQ(text, "I will read it.");
    EXPECT_EQ(reasoning, "hmm");
    EXPECT_EQ(args[0], "{\"file_path\":\"a.txt\"}");
    EXPECT_EQ(args[1], "{\"pattern\":\"x\"}");
    // Each call has two fragments. Sent one call after the other they would give 0, 0, 1, 1.
    EXPECT_EQ(fragmentOrder, QList<int>({0, 1, 0, 1}));
    EXPECT_EQ(finish, "tool_calls");
    EXPECT_EQ(usage["prompt_tokens"], 30);
    EXPECT_EQ(server.requests().first().json["stream_options"]["include_usage"], true);
}

// Scripted turns are served in the order they were queued, one per request, whatever the path. The
// three posts below must therefore stay in the order of the three enqueue() calls.
TEST(ScriptedModelServer, ErrorsCutsAndPlainJson) {
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    ScriptedTurn error;
    error.httpStatus = 429;
    error.errorBody = R"({"error":{"type":"rate_limit_error","message":"slow down"}})";
    server.enqueue(error);
    ScriptedTurn cut = toolTurn();
    cut.cutAfterEvents = 3;
    server.enqueue(cut);
    server.enqueue(toolTurn());

    const Json streaming = {{"model", "m"}, {"stream", true}};
    Reply r1 = post(server.baseUrl() + "/v1/messages", streaming);
    EXPECT_EQ(r1.status, 429);
    EXPECT_TRUE(r1.body.contains("slow down"));

    Reply r2 = post(server.baseUrl() + "/v1/messages", streaming);
    // The bound is an upper one, as fewer frames may reach the client before the drop. The full
    // turn would end in message_stop after its text and tool deltas, well past three.
    EXPECT_LT(sseFrames(r2.body).size(), 4);  // the connection dropped after three events

    // Without "stream" the same turn comes back as one JSON body, with the argument fragments
    // already joined into one string.
    Reply r3 = post(server.baseUrl() + "/v1/chat/completions", Json{{"model", "m"}});
    ASSERT_EQ(r3.status, 200);
    const Json plain = *parseJson(r3.body);
    EXPECT_EQ(plain["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], "{\"file_path\":\"a.txt\"}");
    // The 429 and the cut stream each used up a turn as well, so nothing is left over.
    EXPECT_EQ(server.pendingTurns(), 0);
}

// A server taken down must keep its port: closed, the port went back to the system, another test
// process's server could be given it and answer what should be refused, and coming back failed.
TEST(ScriptedModelServer, ADownServerOrCutRelayRefusesOnAPortNoOtherServerCanTake) {
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    // The relay forwards to the server, so turns queued on the server answer requests made through
    // either URL. It is built after start() because it needs the address the server then has.
    TcpRelay relay{QUrl(server.baseUrl())};
    const struct {
        const char *what;
        QString url;
        quint16 port;
        std::function<void()> down;
        std::function<bool()> up;
    } cases[] = {
        {"model server", server.baseUrl(), server.port(), [&] { server.goDown(); }, [&] { return server.comeBack(); }},
        {"relay", relay.url(), relay.port(), [&] { relay.cut(); }, [&] {
             relay.restore();
             return !relay.isCut();
         }},
    };
    const QString path = QStringLiteral("/v1/chat/completions");
    // The relay case needs the model server up again, which holds because each round of the first
    // case ends with up().
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server.enqueue(ScriptedTurn::okText());
        EXPECT_EQ(post(c.url + path, Json{{"model", "m"}}).status, 200);
        // The second round shows that coming back leaves the target able to go down and return
        // once more.
        for (int round = 0; round < 2; ++round) {
            c.down();
            QTcpServer other;
            EXPECT_FALSE(other.listen(QHostAddress::LocalHost, c.port)) << "another server took the port while down";
            // No turn is queued for this request: a refused connection never reaches the script,
            // and a spare turn would be left for a later post.
            EXPECT_EQ(post(c.url + path, Json{{"model", "m"}}).error, QNetworkReply::ConnectionRefusedError);
            // Fatal on purpose, since after a failed return the remaining posts would only repeat
            // the same failure.
            ASSERT_TRUE(c.up());
            server.enqueue(ScriptedTurn::okText());
            EXPECT_EQ(post(c.url + path, Json{{"model", "m"}}).status, 200) << "round " << round;
        }
    }
}

}  // namespace TL_UNITY_ID
