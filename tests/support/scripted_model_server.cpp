/*
 * Answers HTTP requests from a queue of scripted turns, in one of two model protocols chosen by
 * the end of the request path. handleRequest records the request, reads the model name and stream
 * flag from its body, and hands both to playTurn, which takes the front turn and passes it to
 * playScripted. That sends an error, a plain JSON body or a list of SSE frames, and sendStream
 * paces the frames with timers on the socket. Bodies stay unparsed until a test reads the records.
 * start() must succeed before the address is usable, and turns must be queued before the requests
 * that take them.
 */
#include "support/scripted_model_server.h"

#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

#include "utils/json_dom.h"

namespace tl::test {
namespace {

// The phrase is for a human reader, as clients act on the number. A status not listed still gets a
// well-formed status line with the word "Status".
QByteArray statusText(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 529: return "Overloaded";
    default: return "Status";
    }
}

// Without a length no Content-Length goes out, and the client learns that the body is over when
// the connection closes. That is why "Connection: close" is part of the head for streams as well
// as whole answers.
void writeHead(QTcpSocket *socket, int status, const QByteArray &contentType, std::optional<qint64> length,
               const QList<QPair<QByteArray, QByteArray>> &extra) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + statusText(status) + "\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    if (length) head += "Content-Length: " + QByteArray::number(*length) + "\r\n";
    head += "Connection: close\r\n";
    // The extra headers have to come before the empty line below, which ends the head: anything
    // written after it counts as body.
    for (const auto &[k, v] : extra) head += k + ": " + v + "\r\n";
    head += "\r\n";
    socket->write(head);
}

// Sends an answer whose size is known up front. disconnectFromHost() lets the bytes already
// written go out before it closes, where abort() would discard them.
void sendWhole(QTcpSocket *socket, int status, const QByteArray &contentType, const QByteArray &body,
               const QList<QPair<QByteArray, QByteArray>> &extra = {}) {
    writeHead(socket, status, contentType, body.size(), extra);
    socket->write(body);
    socket->flush();
    socket->disconnectFromHost();
}

// The streamed and the plain Messages answers both ask here, so a turn ends with the same reason
// either way. A reason set on the turn wins even when it disagrees with the turn's calls.
QString defaultStop(const ScriptedTurn &t) {
    if (!t.stopReason.isEmpty()) return t.stopReason;
    return t.toolCalls.isEmpty() ? QStringLiteral("end_turn") : QStringLiteral("tool_use");
}
QString defaultFinish(const ScriptedTurn &t) {
    if (!t.finishReason.isEmpty()) return t.finishReason;
    return t.toolCalls.isEmpty() ? QStringLiteral("stop") : QStringLiteral("tool_calls");
}

// (call index, fragment) in sending order.
QList<QPair<int, QString>> fragmentOrder(const ScriptedTurn &t) {
    // With call 0 holding fragments a1, a2, a3 and call 1 holding b1, the plain order is a1, a2,
    // a3, b1 and the interleaved one is a1, b1, a2, a3. The order inside a call never changes, so
    // joining a call's fragments gives its JSON in both cases.
    QList<QPair<int, QString>> order;
    if (!t.interleaveToolFragments) {
        for (int i = 0; i < t.toolCalls.size(); ++i)
            for (const auto &f : t.toolCalls[i].argumentFragments) order.append({i, f});
        return order;
    }
    // Round n takes the nth fragment of each call that still has one. The first round that adds
    // nothing ends the loop, so a turn with no calls, or with calls that have no fragments, stops
    // in round 0 with an empty list.
    for (int round = 0;; ++round) {
        bool any = false;
        for (int i = 0; i < t.toolCalls.size(); ++i) {
            if (round < t.toolCalls[i].argumentFragments.size()) {
                order.append({i, t.toolCalls[i].argumentFragments[round]});
                any = true;
            }
        }
        if (!any) break;
    }
    return order;
}

}  // namespace

// Header names match in any case, as HTTP requires. When a name is repeated the first value is
// returned, and a missing header gives the same empty array as an empty one.
QByteArray RecordedRequest::header(const QByteArray &name) const {
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

ScriptedModelServer::ScriptedModelServer(QObject *parent) : QAbstractHttpServer(parent) {}
ScriptedModelServer::~ScriptedModelServer() = default;

// The port number is stored once listening has worked. Until then port() is 0 and baseUrl() names
// no usable address, so a test must start the server before it hands the address out.
bool ScriptedModelServer::start() {
    _heldPort = std::make_unique<HeldLoopbackPort>();
    _tcp = new QTcpServer(this);
    if (!_heldPort->listen(*_tcp)) return false;
    bind(_tcp);
    _port = _heldPort->port();
    return true;
}

// Does nothing before start(). The QTcpServer object is kept, because comeBack() listens on it
// again; _port is untouched, so baseUrl() stays the same across the outage.
void ScriptedModelServer::goDown() {
    if (_tcp) _heldPort->close(*_tcp);
}

bool ScriptedModelServer::comeBack() { return _tcp && _heldPort->listen(*_tcp); }

QString ScriptedModelServer::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }

void ScriptedModelServer::enqueue(ScriptedTurn turn) { _turns.push_back(std::move(turn)); }

QList<QPair<QString, Json>> ScriptedModelServer::messagesEvents(const ScriptedTurn &t, const QString &model) {
    QList<QPair<QString, Json>> events;
    // The opening usage carries the input and cache counts with a placeholder output count of 1.
    // The turn's real output count follows in message_delta near the end, so a client has to take
    // that later number.
    Json usage = {{"input_tokens", t.inputTokens},
                  {"cache_creation_input_tokens", t.cacheCreationTokens},
                  {"cache_read_input_tokens", t.cacheReadTokens},
                  {"output_tokens", 1}};
    events.append({"message_start",
                   {{"type", "message_start"},
                    {"message",
                     {{"id", "msg_scripted"}, {"type", "message"}, {"role", "assistant"}, {"model", model.toStdString()},
                      {"content", Json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr}, {"usage", usage}}}}});
    events.append({"ping", {{"type", "ping"}}});
    // Content blocks are numbered in sending order and a skipped block uses up no number.
    // Thinking, text and two calls get 0, 1, 2 and 3; without thinking, the text is 0 and the
    // calls are 1 and 2.
    int index = 0;
    if (!t.thinking.isEmpty()) {
        events.append({"content_block_start",
                       {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}});
        events.append({"content_block_delta",
                       {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "thinking_delta"}, {"thinking", t.thinking.toStdString()}}}}});
        events.append({"content_block_delta",
                       {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "signature_delta"}, {"signature", "sig"}}}}});
        events.append({"content_block_stop", {{"type", "content_block_stop"}, {"index", index}}});
        ++index;
    }
    if (!t.textChunks.isEmpty()) {
        events.append({"content_block_start",
                       {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}}});
        for (const auto &chunk : t.textChunks)
            events.append({"content_block_delta",
                           {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", chunk.toStdString()}}}}});
        events.append({"content_block_stop", {{"type", "content_block_stop"}, {"index", index}}});
        ++index;
    }
    // Tool blocks are all opened before the first fragment and closed after the last one.
    // Interleaved fragments may go to any of them, so each must be open for the whole time; the
    // index in a delta tells the client which call it extends.
    const int firstTool = index;
    for (int i = 0; i < t.toolCalls.size(); ++i)
        events.append({"content_block_start",
                       {{"type", "content_block_start"}, {"index", firstTool + i},
                        {"content_block", {{"type", "tool_use"}, {"id", t.toolCalls[i].id.toStdString()},
                                           {"name", t.toolCalls[i].name.toStdString()}, {"input", Json::object()}}}}});
    for (const auto &[call, fragment] : fragmentOrder(t))
        events.append({"content_block_delta",
                       {{"type", "content_block_delta"}, {"index", firstTool + call},
                        {"delta", {{"type", "input_json_delta"}, {"partial_json", fragment.toStdString()}}}}});
    for (int i = 0; i < t.toolCalls.size(); ++i)
        events.append({"content_block_stop", {{"type", "content_block_stop"}, {"index", firstTool + i}}});
    events.append({"message_delta",
                   {{"type", "message_delta"},
                    {"delta", {{"stop_reason", defaultStop(t).toStdString()}, {"stop_sequence", nullptr}}},
                    {"usage", {{"output_tokens", t.outputTokens}}}}});
    events.append({"message_stop", {{"type", "message_stop"}}});
    return events;
}

QList<Json> ScriptedModelServer::openAiChunks(const ScriptedTurn &t, const QString &model) {
    QList<Json> chunks;
    // Wraps a delta in the envelope shared by the chunks of one reply. finish_reason stays null
    // until the closing chunk, which passes the reason with an empty delta.
    auto chunk = [&](Json delta, Json finish = nullptr) {
        return Json{{"id", "chatcmpl-scripted"}, {"object", "chat.completion.chunk"}, {"created", 1700000000},
                    {"model", model.toStdString()},
                    {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
    };
    chunks.append(chunk({{"role", "assistant"}, {"content", ""}}));
    if (!t.thinking.isEmpty()) chunks.append(chunk({{"reasoning_content", t.thinking.toStdString()}}));
    for (const auto &text : t.textChunks) chunks.append(chunk({{"content", text.toStdString()}}));
    // Tracks which calls have already sent their id and name. Those go out with a call's first
    // fragment, and later fragments carry just the index and more argument text, so the client
    // must match them by index.
    QList<bool> announced(t.toolCalls.size(), false);
    for (const auto &[call, fragment] : fragmentOrder(t)) {
        Json tc = {{"index", call}};
        if (!announced[call]) {
            tc["id"] = t.toolCalls[call].id.toStdString();
            tc["type"] = "function";
            tc["function"] = {{"name", t.toolCalls[call].name.toStdString()}, {"arguments", fragment.toStdString()}};
            announced[call] = true;
        } else {
            tc["function"] = {{"arguments", fragment.toStdString()}};
        }
        chunks.append(chunk({{"tool_calls", Json::array({tc})}}));
    }
    // A call without fragments never came up in the loop above, so it is announced here with empty
    // arguments. Otherwise the client would not see the call at all, though the finish reason may
    // still be "tool_calls".
    for (int i = 0; i < t.toolCalls.size(); ++i) {
        if (announced[i]) continue;  // a call without argument fragments
        chunks.append(chunk({{"tool_calls", Json::array({Json{{"index", i}, {"id", t.toolCalls[i].id.toStdString()}, {"type", "function"},
                                                               {"function", {{"name", t.toolCalls[i].name.toStdString()}, {"arguments", ""}}}}})}}));
    }
    chunks.append(chunk(Json::object(), defaultFinish(t).toStdString()));
    // The token counts travel in a chunk of their own after the finish reason, with an empty
    // choices array. A client that reads choices[0] unchecked fails on it. With the default counts
    // of 12 and 7 the total is 19.
    chunks.append(Json{{"id", "chatcmpl-scripted"}, {"object", "chat.completion.chunk"}, {"created", 1700000000},
                   {"model", model.toStdString()}, {"choices", Json::array()},
                   {"usage", {{"prompt_tokens", t.inputTokens}, {"completion_tokens", t.outputTokens},
                              {"total_tokens", t.inputTokens + t.outputTokens},
                              {"prompt_tokens_details", {{"cached_tokens", t.cacheReadTokens}}}}}});
    return chunks;
}

bool ScriptedModelServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) {
    RecordedRequest rec;
    rec.method = request.method() == QHttpServerRequest::Method::Post ? QStringLiteral("POST") : QStringLiteral("OTHER");
    rec.path = request.url().path();
    rec.headers = request.headers();
    rec.body = request.body();
    rec.jsonPending = true;
    // Matching the end of the path lets a base URL carry a prefix, so both /chat/completions and
    // /v1/chat/completions are taken. A longer path such as /v1/messages/other matches neither
    // test.
    const bool messages = rec.path.endsWith(QStringLiteral("/v1/messages"));
    const bool openAi = rec.path.endsWith(QStringLiteral("/chat/completions"));
    // The memory extractor's nested agent, the episode extractor and the next-prompt suggestion
    // run after every turn.
    const bool afterTurn = rec.body.contains("You are now acting as the memory extraction subagent") ||
                           rec.body.contains("You are now acting as the episode extraction subagent") ||
                           rec.body.contains("[SUGGESTION MODE:");
    // This branch comes before the title count and the main record, so these requests show up in
    // neither and leave the turn queue alone. With the option off they are treated like any other
    // request and take a turn.
    if (_answersAfterTurnRequests && afterTurn && (messages || openAi)) {
        ScriptedTurn answer;  // no notes, no episodes, and a suggestion only when one is set
        if (rec.body.contains("[SUGGESTION MODE:") && !_suggestion.isEmpty()) answer.textChunks = {_suggestion};
        // The head must be read before the next line moves the record, and its body with it, into
        // the list.
        const RequestHead head = headOf(rec.body);
        _afterTurnRequests.append(std::move(rec));
        playScripted(socket, messages, head, answer);
        return true;
    }
    // The titler's own instruction, as UTF-8 or as JSON escapes.
    if (rec.body.contains("请给这段对话起一个标题") || rec.body.contains("\\u8bf7\\u7ed9\\u8fd9\\u6bb5\\u5bf9\\u8bdd"))
        ++_titleRequests;
    // Moved, not copied: a long conversation's request body is megabytes.
    _requests.append(std::move(rec));
    // The request is already recorded at this point, so a test can also find calls to unknown
    // paths in requests(). Returning false passes the request on to missingHandler().
    if (!messages && !openAi) return false;
    // The body is read back from the list because rec was moved from above.
    playTurn(socket, messages, headOf(_requests.constLast().body));
    return true;
}

ScriptedModelServer::RequestHead ScriptedModelServer::headOf(const Json &requestJson) {
    RequestHead head;
    if (!requestJson.is_object()) return head;
    head.model = jsonString(requestJson, "model", head.model);
    head.stream = jsonBool(requestJson, "stream", false);
    return head;
}

namespace {

/// Reads the top-level members of a JSON object text one by one, skipping over each value
/// without building it: a request's head ("model", "stream") is read without parsing its
/// megabytes of messages. Stops at the first byte that breaks the structure.
class TopLevelMembers {
public:
    // Keeps pointers into the caller's text and copies nothing, so that text must outlive this
    // object and the views next() hands out. Text that does not open with a brace leaves _ok
    // false, and next() then yields nothing.
    explicit TopLevelMembers(QByteArrayView text) : _p(text.begin()), _end(text.end()) {
        skipSpace();
        _ok = _p < _end && *_p == '{';
        ++_p;
    }
    /// The next member's key and value texts (both as written); false at the end or on a fault.
    bool next(QByteArrayView &key, QByteArrayView &value) {
        // Each failing exit below assigns false to _ok and returns it in one step. The end of the
        // object and a fault are therefore both final: later calls stop here and never resume in
        // the middle of the text.
        if (!_ok) return false;
        skipSpace();
        if (_p < _end && *_p == '}') return _ok = false;  // the end
        // A comma is required before each member but the first. After a trailing comma, as in
        // {"a":1,}, the key check below meets the brace instead of a quote and the walk ends.
        if (!_first) {
            if (_p >= _end || *_p != ',') return _ok = false;
            ++_p;
            skipSpace();
        }
        _first = false;
        const char *keyStart = _p;
        if (_p >= _end || *_p != '"' || !skipString()) return _ok = false;
        key = QByteArrayView(keyStart, _p);
        skipSpace();
        if (_p >= _end || *_p != ':') return _ok = false;
        ++_p;
        skipSpace();
        const char *valueStart = _p;
        if (!skipValue()) return _ok = false;
        value = QByteArrayView(valueStart, _p);
        return true;
    }

private:
    void skipSpace() {
        while (_p < _end && (*_p == ' ' || *_p == '\n' || *_p == '\r' || *_p == '\t')) ++_p;
    }
    /// Past a string starting at _p (its opening quote).
    bool skipString() {
        for (++_p; _p < _end; ++_p) {
            // A backslash takes the byte after it along, so an escaped quote does not end the
            // string. On success _p stands just past the closing quote.
            if (*_p == '\\') ++_p;
            else if (*_p == '"') return ++_p, true;
        }
        return false;
    }
    // Finds where a value ends without checking that it is valid. Only nesting depth is counted,
    // and strings are skipped whole, so a brace or comma inside message text does not disturb the
    // count.
    bool skipValue() {
        int depth = 0;
        while (_p < _end) {
            const char c = *_p;
            if (c == '"') {
                if (!skipString()) return false;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++_p;
            } else if (c == '}' || c == ']') {
                // At depth 0 this bracket closes the enclosing object, not the value, so it is
                // left in place for next() to read as the end. In {"stream":true} the value stops
                // before the brace.
                if (depth == 0) return true;
                --depth;
                ++_p;
            } else if (c == ',' && depth == 0) {
                return true;
            } else {
                ++_p;
            }
            // Strings, objects and arrays end on their own last byte. Numbers, true, false and
            // null have no closing byte and run on to the next comma or bracket, so such a value
            // can include trailing spaces.
            if (depth == 0 && (c == '"' || c == '}' || c == ']')) return true;
        }
        return depth == 0;
    }

    const char *_p;
    const char *_end;
    bool _ok = false;
    bool _first = true;
};

}  // namespace

ScriptedModelServer::RequestHead ScriptedModelServer::headOf(const QByteArray &body) {
    RequestHead head;
    TopLevelMembers members(body);
    QByteArrayView key;
    QByteArrayView value;
    bool model = false;
    bool stream = false;
    // Stops as soon as both members are found, so the messages are not even scanned when the two
    // stand before them. If one is missing the walk goes on to the end of the object, or to a
    // fault, and that member keeps its default.
    while ((!model || !stream) && members.next(key, value)) {
        const std::optional<Json> name = parseJson(key.toByteArray());
        if (!name || !name->is_string()) break;
        // The first of two equal keys counts. A model that is not a string also counts as found,
        // but leaves the default name in place.
        if (*name == "model" && !model) {
            model = true;
            const std::optional<Json> text = parseJson(value.toByteArray());
            if (text && text->is_string()) head.model = QString::fromStdString(text->get<std::string>());
        } else if (*name == "stream" && !stream) {
            stream = true;
            // Trimmed because the raw value text may hold spaces before the comma or brace. The
            // quoted text "true" is not the literal and does not turn streaming on.
            head.stream = value.trimmed() == "true";
        }
    }
    return head;
}

// Works in place on the mutable lists, so the const accessors can fill in the JSON when first
// read. The flag is cleared even when parsing fails: such a record keeps a null json and is not
// parsed again on each access. recordedRequests() skips this step, so json may still be unset
// there.
const QList<RecordedRequest> &ScriptedModelServer::parsed(QList<RecordedRequest> &records) {
    for (RecordedRequest &record : records) {
        if (!record.jsonPending) continue;
        record.json = parseJson(record.body).value_or(Json());
        record.jsonPending = false;
    }
    return records;
}

void ScriptedModelServer::playTurn(QTcpSocket *socket, bool messages, const Json &requestJson) {
    playTurn(socket, messages, headOf(requestJson));
}

void ScriptedModelServer::playTurn(QTcpSocket *socket, bool messages, RequestHead head) {
    // Running out of turns gives an answer rather than a hang, so the client under test gets a 500
    // whose message names the cause.
    if (_turns.empty()) {
        sendWhole(socket, 500, "application/json", R"({"error":{"type":"api_error","message":"no scripted turn left"}})");
        return;
    }
    ScriptedTurn turn = std::move(_turns.front());
    _turns.pop_front();
    playScripted(socket, messages, std::move(head), std::move(turn));
}

// The checks run in order of precedence: an error status beats a raw body, and a raw body beats
// the stream flag. A turn with rawBody therefore goes out as an event stream even when the request
// asked for a plain answer.
void ScriptedModelServer::playScripted(QTcpSocket *socket, bool messages, RequestHead head, ScriptedTurn turn) {
    if (turn.httpStatus != 200) {
        sendWhole(socket, turn.httpStatus, "application/json", turn.errorBody, turn.extraHeaders);
        return;
    }
    const QString model = head.model;
    const bool stream = head.stream;

    if (turn.rawBody) {
        // The raw bytes form a single frame, so a cut or stall count of 1 takes effect after the
        // whole body.
        sendStream(socket, {*turn.rawBody}, turn);
        return;
    }

    if (!stream) {
        Json body;
        if (messages) {
            Json content = Json::array();
            if (!turn.thinking.isEmpty()) content.push_back({{"type", "thinking"}, {"thinking", turn.thinking.toStdString()}, {"signature", "sig"}});
            // The chunks are joined into one block, so the deltas "o" and "k" of a stream become
            // the text "ok" here.
            if (!turn.textChunks.isEmpty()) content.push_back({{"type", "text"}, {"text", turn.textChunks.join(QString()).toStdString()}});
            // The Messages protocol carries the input as a JSON object, so the joined fragments
            // are parsed, and text that does not parse becomes an empty object. The chat
            // completions branch sends the same text as a string, unparsed.
            for (const auto &call : turn.toolCalls)
                content.push_back({{"type", "tool_use"}, {"id", call.id.toStdString()}, {"name", call.name.toStdString()},
                                   {"input", parseJson(call.argumentFragments.join(QString())).value_or(Json::object())}});
            body = {{"id", "msg_scripted"}, {"type", "message"}, {"role", "assistant"}, {"model", model.toStdString()},
                    {"content", content}, {"stop_reason", defaultStop(turn).toStdString()}, {"stop_sequence", nullptr},
                    {"usage", {{"input_tokens", turn.inputTokens}, {"output_tokens", turn.outputTokens},
                               {"cache_read_input_tokens", turn.cacheReadTokens}, {"cache_creation_input_tokens", turn.cacheCreationTokens}}}};
        } else {
            Json message = {{"role", "assistant"}, {"content", turn.textChunks.join(QString()).toStdString()}};
            if (!turn.thinking.isEmpty()) message["reasoning_content"] = turn.thinking.toStdString();
            if (!turn.toolCalls.isEmpty()) {
                Json calls = Json::array();
                for (const auto &call : turn.toolCalls)
                    calls.push_back({{"id", call.id.toStdString()}, {"type", "function"},
                                     {"function", {{"name", call.name.toStdString()}, {"arguments", call.argumentFragments.join(QString()).toStdString()}}}});
                message["tool_calls"] = calls;
            }
            body = {{"id", "chatcmpl-scripted"}, {"object", "chat.completion"}, {"created", 1700000000}, {"model", model.toStdString()},
                    {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", defaultFinish(turn).toStdString()}}})},
                    {"usage", {{"prompt_tokens", turn.inputTokens}, {"completion_tokens", turn.outputTokens}, {"total_tokens", turn.inputTokens + turn.outputTokens}}}};
        }
        // A plain answer waits the turn's event delay once, so a test can act while it is due.
        if (turn.eventDelayMs > 0) {
            const QByteArray bytes = jsonBytes(body);
            // The socket is the timer's context object: if the client hangs up and the socket is
            // destroyed first, the callback is dropped and never touches a dead pointer.
            QTimer::singleShot(turn.eventDelayMs, socket, [socket, bytes] { sendWhole(socket, 200, "application/json", bytes); });
            return;
        }
        sendWhole(socket, 200, "application/json", jsonBytes(body));
        return;
    }

    // One frame is one event as the client sees it, and the turn's stall and cut counts are counts
    // of these frames. In the Messages protocol message_start and ping are the first two, so
    // cutting after 2 drops the connection before any content. The [DONE] line is a frame too.
    QList<QByteArray> frames;
    if (messages) {
        for (const auto &[name, data] : messagesEvents(turn, model))
            frames.append("event: " + name.toUtf8() + "\ndata: " + jsonBytes(data) + "\n\n");
    } else {
        for (const auto &chunk : openAiChunks(turn, model)) frames.append("data: " + jsonBytes(chunk) + "\n\n");
        frames.append("data: [DONE]\n\n");
    }
    sendStream(socket, frames, turn);
}

// Returns at once; the event loop sends the frames later, one per timer step. Stall and cut are
// handled here alone, so they have no effect on plain JSON answers.
void ScriptedModelServer::sendStream(QTcpSocket *socket, QList<QByteArray> frames, const ScriptedTurn &turn) {
    writeHead(socket, 200, "text/event-stream", std::nullopt, turn.extraHeaders);
    // Pushes the head out now, so the client sees the reply begin while the first event is still
    // waiting for its delay.
    socket->flush();
    // The state that outlives the call. The QPointer turns null when the socket is destroyed, and
    // a negative stallAfter or cutAfter means that the event does not happen.
    struct Player {
        QPointer<QTcpSocket> socket;
        QList<QByteArray> frames;
        int next = 0;
        int delay = 0, stallAfter = -1, cutAfter = -1;
    };
    auto player = std::make_shared<Player>(Player{socket, std::move(frames), 0, turn.eventDelayMs, turn.stallAfterEvents, turn.cutAfterEvents});
    auto step = std::make_shared<std::function<void()>>();
    // The step holds itself (and the player) until the stream ends, whichever way it ends: each
    // way lets go of it, the last thing it does, and so does the socket's end, after which its
    // timers never call the step again.
    QObject::connect(socket, &QObject::destroyed, [step] { *step = nullptr; });
    *step = [player, step]() {
        if (!player->socket) {
            *step = nullptr;
            return;
        }
        // Tested before the next write, so a count of 2 sends frames 0 and 1 and drops the
        // connection on the third step; 0 drops it after the head alone. The cut comes before the
        // stall and wins when both counts are equal. abort() closes without waiting for unsent
        // bytes.
        if (player->cutAfter >= 0 && player->next >= player->cutAfter) {
            player->socket->abort();
            *step = nullptr;
            return;
        }
        if (player->stallAfter >= 0 && player->next >= player->stallAfter) {  // kept open, silent
            *step = nullptr;
            return;
        }
        // Reached one step after the last frame, so the close waits for the delay as well. With
        // three frames and a delay of 10 ms, the frames go out at about 10, 20 and 30 ms and the
        // close follows at about 40.
        if (player->next >= player->frames.size()) {
            player->socket->flush();
            player->socket->disconnectFromHost();
            *step = nullptr;
            return;
        }
        player->socket->write(player->frames[player->next++]);
        player->socket->flush();
        // Each step schedules the next one, so frames cannot overtake each other, and even a delay
        // of 0 goes back through the event loop between two frames. The check on *step covers a
        // stream that was let go in the meantime.
        QTimer::singleShot(player->delay, player->socket, [step] { if (*step) (*step)(); });
    };
    QTimer::singleShot(turn.eventDelayMs, socket, [step] { if (*step) (*step)(); });
}

// Answers a path that handleRequest() turned down. No scripted turn is used up, so a stray request
// does not shift the replies meant for later ones.
void ScriptedModelServer::missingHandler(const QHttpServerRequest &, QTcpSocket *socket) {
    sendWhole(socket, 404, "application/json", R"({"error":"not found"})");
}

}  // namespace tl::test
