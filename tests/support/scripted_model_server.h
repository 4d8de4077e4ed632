#pragma once
// A loopback HTTP server that plays scripted model turns in both wire protocols:
//   POST /v1/messages                          – the Messages API (SSE or plain JSON)
//   POST /chat/completions, /v1/chat/completions – OpenAI-compatible chat completions
// Each request takes the next scripted turn. Every request is recorded for assertions.
#include <QAbstractHttpServer>
#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <optional>

#include "support/held_loopback_port.h"
#include "utils/json.h"

class QTcpSocket;

namespace tl::test {

struct ScriptedToolCall {
    QString id;
    QString name;
    /// The argument JSON text, sent in these fragments (concatenated they must form the JSON).
    QStringList argumentFragments;
};

struct ScriptedTurn {
    /// A plain answer streamed as "o", "k".
    static ScriptedTurn okText() {
        ScriptedTurn t;
        t.textChunks = {"o", "k"};
        return t;
    }
    // An HTTP error instead of a reply: status and raw body.
    int httpStatus = 200;
    QByteArray errorBody;
    QList<QPair<QByteArray, QByteArray>> extraHeaders;  // e.g. retry-after

    QString thinking;            // reasoning text, sent before the reply text
    QStringList textChunks;      // reply text deltas
    QList<ScriptedToolCall> toolCalls;
    bool interleaveToolFragments = false;  // send fragments of all calls round-robin

    /// Messages API stop reason; default "tool_use" with calls, else "end_turn".
    QString stopReason;
    /// OpenAI finish reason; default "tool_calls" with calls, else "stop".
    QString finishReason;
    qint64 inputTokens = 12;
    qint64 outputTokens = 7;
    qint64 cacheReadTokens = 0;
    qint64 cacheCreationTokens = 0;

    int eventDelayMs = 0;     // pause before each event (a plain answer: once, before it)
    int stallAfterEvents = -1;  // after N events stop sending but keep the connection open
    int cutAfterEvents = -1;    // after N events drop the connection
    std::optional<QByteArray> rawBody;  // send exactly these body bytes (SSE content type)
};

struct RecordedRequest {
    QString method;
    QString path;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Json json;  // body parsed, or null (parsed when the record is first read through the server)
    bool jsonPending = false;  // `json` is still to be parsed from `body`
    QByteArray header(const QByteArray &name) const;
};

class ScriptedModelServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit ScriptedModelServer(QObject *parent = nullptr);
    ~ScriptedModelServer() override;

    /// Listens on 127.0.0.1 at a free port; returns false on failure.
    bool start();
    quint16 port() const { return _port; }
    /// Stops taking connections, as a model server that is down: a request is refused at once.
    /// The port stays the server's meanwhile, so no other process's server answers in its place.
    void goDown();
    /// Takes connections again on the same port; false when it could not.
    bool comeBack();
    /// "http://127.0.0.1:<port>"
    QString baseUrl() const;

    void enqueue(ScriptedTurn turn);
    int pendingTurns() const { return int(_turns.size()); }
    const QList<RecordedRequest> &requests() const { return parsed(_requests); }
    /// How many recorded requests asked for a conversation's automatic title: it goes out after
    /// an answer while the conversation has no title yet, and takes the next scripted turn when
    /// one is queued, so a test that queues its next turn waits for it first.
    int titleRequests() const { return _titleRequests; }
    /// Forgets the requests recorded so far (a long test's record would grow without end).
    void clearRequests() { _requests.clear(); }
    /// Answers what runs after every turn (the memory extractor's nested agent, the episode
    /// extractor, the next-prompt suggestion) with an empty answer, without taking a scripted turn
    /// and outside requests(): a window composed as the application makes these requests.
    void answerAfterTurnRequests() { _answersAfterTurnRequests = true; }
    const QList<RecordedRequest> &afterTurnRequests() const { return parsed(_afterTurnRequests); }
    /// With after-turn answers on, the next-prompt suggestion is answered with this text.
    void suggestNextPrompt(const QString &text) { _suggestion = text; }

    /// The SSE events (event name, data JSON) a turn produces in each protocol.
    static QList<QPair<QString, Json>> messagesEvents(const ScriptedTurn &turn, const QString &model);
    static QList<Json> openAiChunks(const ScriptedTurn &turn, const QString &model);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;
    /// Answers with the next scripted turn for a request body in either protocol (subclasses
    /// that unwrap requests, such as a proxy fake, call it with the inner body).
    void playTurn(QTcpSocket *socket, bool messagesProtocol, const Json &requestJson);
    QList<RecordedRequest> &recordedRequests() { return _requests; }

private:
    /// What an answer takes from its request: the model it names and whether it streams.
    struct RequestHead {
        QString model = QStringLiteral("scripted-model");
        bool stream = false;
    };
    static RequestHead headOf(const Json &requestJson);
    static RequestHead headOf(const QByteArray &body);
    /// The records with their bodies parsed. A request body is parsed only when a test reads it:
    /// a long conversation's body is megabytes, and the server's own CPU is counted by the
    /// benchmarks that run it in their process.
    static const QList<RecordedRequest> &parsed(QList<RecordedRequest> &records);
    void playTurn(QTcpSocket *socket, bool messagesProtocol, RequestHead head);
    void playScripted(QTcpSocket *socket, bool messagesProtocol, RequestHead head, ScriptedTurn turn);
    void sendStream(QTcpSocket *socket, QList<QByteArray> frames, const ScriptedTurn &turn);
    std::unique_ptr<HeldLoopbackPort> _heldPort;
    QTcpServer *_tcp = nullptr;
    quint16 _port = 0;
    std::deque<ScriptedTurn> _turns;
    mutable QList<RecordedRequest> _requests;
    mutable QList<RecordedRequest> _afterTurnRequests;
    bool _answersAfterTurnRequests = false;
    int _titleRequests = 0;
    QString _suggestion;
};

}  // namespace tl::test
