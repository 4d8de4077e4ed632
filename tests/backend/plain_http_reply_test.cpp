// One request over plain HTTP against a server on loopback that answers with scripted bytes, sent
// in pieces: what goes out, how the answer's framing ends it, and how a broken answer fails.
#include <gtest/gtest.h>

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

#include "service/plain_http_reply.h"
#include "support/backend_service_fixture.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

/// Takes one connection, keeps what it receives, and once a whole request has arrived writes
/// `pieces` one per event-loop turn, then closes the connection when `closeAfter`.
class ScriptedPeer {
public:
    // Read by index on each turn of answer(), so the list must be complete before the event loop
    // first runs. An empty list with closeAfter false makes a peer that takes the request and
    // never says a word.
    QList<QByteArray> pieces;
    // False leaves the answer's own framing as the one thing that can end it, so a reply that
    // waits for the close would hang there.
    bool closeAfter = true;
    /// Writes `pieces` as soon as the connection opens, asked or not.
    bool answerAtOnce = false;
    QByteArray received;
    bool connected = false;

    ScriptedPeer() {
        EXPECT_TRUE(_server.listen(QHostAddress::LocalHost));
        // The server is both sender and context, so the handler, which uses "this", goes with the
        // member it belongs to.
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            _socket = _server.nextPendingConnection();
            connected = true;
            // Sets _answering before any request arrives, so a request that comes later does not
            // start the script a second time.
            if (answerAtOnce) answer(0);
            QObject::connect(_socket, &QTcpSocket::readyRead, _socket, [this] {
                // A request may arrive over several reads; the pieces are joined, since
                // requestComplete() judges the whole of what has come.
                received += _socket->readAll();
                if (!_answering && requestComplete()) answer(0);
            });
        });
    }
    QUrl url(const QString &pathAndQuery) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(pathAndQuery)); }

private:
    // Finds the blank line, then waits for as many body bytes as the length field names. Field
    // names are case-insensitive, so the search runs on a lower-case copy, whose offsets fit the
    // original. Without such a field the body counts as empty.
    bool requestComplete() const {
        const qsizetype end = received.indexOf("\r\n\r\n");
        if (end < 0) return false;
        const qsizetype at = received.toLower().indexOf("content-length:");
        // 15 is the length of "content-length:". For "Content-Length: 13" the slice up to the line
        // end is " 13", trimmed to 13, and the request is complete at 13 bytes past the blank
        // line.
        const qint64 length = at < 0 ? 0 : received.mid(at + 15, received.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
        return received.size() >= end + 4 + length;
    }
    void answer(int next) {
        _answering = true;
        // The pointer turns null when the socket is deleted, and the script then ends without a
        // write.
        if (!_socket) return;
        if (next == pieces.size()) {
            // disconnectFromHost() first lets waiting bytes go out, so the last piece still
            // reaches the client before the close.
            if (closeAfter) _socket->disconnectFromHost();
            return;
        }
        _socket->write(pieces[next]);
        _socket->flush();
        // The next piece waits for a timer, which gives the client turns to read this one by
        // itself. With the socket as context, a pending step is dropped when the socket goes.
        QTimer::singleShot(1, _socket, [this, next] { answer(next + 1); });
    }
    QTcpServer _server;
    QPointer<QTcpSocket> _socket;
    bool _answering = false;
};

QNetworkRequest requestTo(const QUrl &url) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer sk-test");
    return request;
}

// What a reply left behind when it ended. A status of 0 means that the reply gave no status
// attribute, which is how the cases below mark an answer whose head was not accepted.
struct Ended {
    QByteArray body;
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    bool finished = false;
};

/// Reads the reply as the proxy does, piece by piece on readyRead, until it has finished.
Ended readWhole(PlainHttpReply &reply, int timeoutMs = 5000) {
    Ended ended;
    QObject::connect(&reply, &QNetworkReply::readyRead, &reply, [&] { ended.body += reply.readAll(); });
    test::awaitReply(&reply, timeoutMs);
    // Takes the bytes that were still unread when the reply ended, so the body is whole even if no
    // readyRead followed them.
    ended.body += reply.readAll();
    ended.status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    ended.error = reply.error();
    ended.finished = reply.isFinished();
    return ended;
}

// Nothing is sent before the request is: the connection is open meanwhile. Then one request with
// the caller's headers and its length, to the URL's path and query, carrying its body whole.
TEST(PlainHttpReplyTest, SendsOneRequestOnlyWhenAsked) {
    ScriptedPeer peer;
    peer.pieces = {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 2\r\n\r\nok"};
    PlainHttpReply reply(peer.url(QStringLiteral("/tenant/v1/chat/completions?x=1")));
    // The reply has been given its URL and no request yet, so a connection seen here was opened by
    // the constructor.
    ASSERT_TRUE(test::spinUntil([&] { return peer.connected; }));
    // Some turns of the event loop, in which bytes sent too early would reach the peer and show up
    // in the next check.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(peer.received.isEmpty());

    reply.send(requestTo(reply.url()), R"({"model":"m"})");
    const Ended ended = readWhole(reply);
    EXPECT_EQ(ended.body, "ok");
    EXPECT_EQ(reply.header(QNetworkRequest::ContentTypeHeader).toByteArray(), "text/event-stream");
    EXPECT_TRUE(peer.received.startsWith("POST /tenant/v1/chat/completions?x=1 HTTP/1.1\r\n")) << peer.received.toStdString();
    // Field names may be written in any case. Lowering the whole request also lowers the values,
    // hence "bearer" in the lines looked for.
    const QByteArray lower = peer.received.toLower();
    for (const char *line : {"\r\nhost: 127.0.0.1:", "\r\ncontent-type: application/json\r\n", "\r\nauthorization: bearer sk-test\r\n",
                             "\r\ncontent-length: 13\r\n", "\r\nconnection: close\r\n"})
        EXPECT_TRUE(lower.contains(line)) << line;
    // The body must follow the blank line at once and be the last thing sent. Its 13 bytes are the
    // content-length checked above.
    EXPECT_TRUE(peer.received.endsWith("\r\n\r\n{\"model\":\"m\"}"));
}

// What the server sends before it was asked is no answer to the request that follows.
TEST(PlainHttpReplyTest, BytesBeforeTheRequestAreNoAnswer) {
    ScriptedPeer peer;
    peer.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    peer.answerAtOnce = true;
    peer.closeAfter = false;
    PlainHttpReply reply(peer.url(QStringLiteral("/v1/messages")));
    // The reply ends by itself on the early bytes. The send() that follows must leave the failure
    // as it is and take neither the status nor the body from them.
    ASSERT_TRUE(test::spinUntil([&] { return reply.isFinished(); }));
    reply.send(requestTo(reply.url()), "{}");
    EXPECT_EQ(reply.error(), QNetworkReply::ProtocolFailure);
    EXPECT_FALSE(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
    EXPECT_EQ(reply.readAll(), "");
}

// A header value with a line break would add a header of its own: the request is not sent.
TEST(PlainHttpReplyTest, AHeaderWithALineBreakIsNotSent) {
    ScriptedPeer peer;
    PlainHttpReply reply(peer.url(QStringLiteral("/v1/messages")));
    QNetworkRequest request = requestTo(reply.url());
    request.setRawHeader("x-api-key", "sk\r\nX-Injected: 1");
    reply.send(request, "{}");
    // Checked with no event-loop turn since send(), so send() itself has to end the reply.
    EXPECT_TRUE(reply.isFinished());
    EXPECT_EQ(reply.error(), QNetworkReply::ProtocolFailure);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(peer.received.isEmpty());
}

// Each framing ends the answer where it says, arriving in pieces split anywhere, also when the
// server keeps the connection open after it; an answer cut short or malformed fails.
TEST(PlainHttpReplyTest, TheAnswersFramingEndsIt) {
    // Ten bytes more than a head may have and no blank line among them, so it is the bound that
    // ends this answer and not a parsed head.
    const QByteArray big(PlainHttpReply::kMaxHeadBytes + 10, 'a');
    const auto chunked = [](const QByteArray &chunks) { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks; };
    const auto withLength = [](const QByteArray &fields) { return "HTTP/1.1 200 OK\r\n" + fields + "\r\n\r\nabc"; };
    // A head whose fields fill it to `size` bytes before its blank line, then a body of two bytes.
    const auto headOf = [](qsizetype size) {
        // The filler is the wanted size less the start, so start and filler together make exactly
        // "size" bytes. The blank line is not counted: kMaxHeadBytes passes and one byte more
        // fails.
        const QByteArray start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX: ";
        return start + QByteArray(size - start.size(), 'h') + "\r\n\r\nok";
    };
    QList<QByteArray> byteByByte;
    for (const char c : QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) byteByByte << QByteArray(1, c);
    // One good chunk and the last chunk, then trailer lines without the closing blank line. The
    // chunk's data is out before the trailer breaks its bound, so the case expects both "abc" and
    // a failure.
    QByteArray trailers = "3\r\nabc\r\n0\r\n";
    while (trailers.size() <= PlainHttpReply::kMaxHeadBytes) trailers += "Trailer: t\r\n";
    // Each interim answer is 25 bytes, 75000 together. Every one is small by itself, so the
    // expected failure needs a bound that counts them all as one head.
    const QByteArray endlessInterim = QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(3000);
    // The expected body is what was delivered before the end, also for an answer that fails.
    struct Case {
        const char *what;
        QList<QByteArray> pieces;
        bool closeAfter;
        int status;
        QByteArray body;
        QNetworkReply::NetworkError error;
    };
    // Status and body show when a fault is found. A bad length fails with the head: status 0 and
    // no body. A bad chunk is met after the head, so the status stays 200 and earlier chunks are
    // kept. Sizes are tried at both sides of the signed 64-bit limit: 7fffffffffffffff is accepted
    // and then cut short, 8000000000000000 is malformed.
    const Case cases[] = {
        {"chunked, after an interim answer, with an extension and a trailer",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/event-stream\r\n\r\n5\r\nda",
          "ta:\r\n", "6;x=y\r\n hello\r\n0\r\nTrailer: t\r\n", "\r\n"},
         false, 200, "data: hello", QNetworkReply::NoError},
        {"by its length, the connection kept open", {"HTTP/1.1 201 Created\r\nContent-Length: 5\r\n", "\r\nabc", "de"}, false, 201, "abcde",
         QNetworkReply::NoError},
        {"until the connection closes", {"HTTP/1.1 502 Bad Gateway\r\n\r\n{\"error\":", "\"down\"}"}, true, 502, R"({"error":"down"})",
         QNetworkReply::NoError},
        {"no body", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, 204, "", QNetworkReply::NoError},
        {"cut short of its length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"}, true, 200, "abcd",
         QNetworkReply::RemoteHostClosedError},
        {"cut short in a chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc"}, true, 200, "abc",
         QNetworkReply::RemoteHostClosedError},
        {"a malformed chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"}, false, 200, "",
         QNetworkReply::ProtocolFailure},
        {"a malformed status line", {"HTTP/1.1 OK\r\n\r\n"}, false, 0, "", QNetworkReply::ProtocolFailure},
        {"a head past its bound", {"HTTP/1.1 200 OK\r\nX: " + big}, false, 0, "", QNetworkReply::ProtocolFailure},
        {"closed before its head", {"HTTP/1.1 200 OK\r\n"}, true, 0, "", QNetworkReply::RemoteHostClosedError},
        {"a chunk size of leading zeros", {chunked("00000000000000000005\r\nhello\r\n0\r\n\r\n")}, false, 200, "hello", QNetworkReply::NoError},
        {"a chunk size at 63 bits, cut short", {chunked("7fffffffffffffff\r\nabc")}, true, 200, "abc", QNetworkReply::RemoteHostClosedError},
        {"a chunk size past 63 bits", {chunked("8000000000000000\r\nabc")}, false, 200, "", QNetworkReply::ProtocolFailure},
        {"a chunk size with a plus sign", {chunked("+5\r\nhello\r\n0\r\n\r\n")}, false, 200, "", QNetworkReply::ProtocolFailure},
        {"a last chunk of size minus zero", {chunked("3\r\nabc\r\n-0\r\n\r\n")}, false, 200, "abc", QNetworkReply::ProtocolFailure},
        {"a chunk size with a hex prefix", {chunked("0x5\r\nhello\r\n0\r\n\r\n")}, false, 200, "", QNetworkReply::ProtocolFailure},
        {"a chunk size after a space", {chunked(" 5\r\nhello\r\n0\r\n\r\n")}, false, 200, "", QNetworkReply::ProtocolFailure},
        {"a chunk size with blanks before its extension", {chunked("5 \t;x\r\nhello\r\n0\r\n\r\n")}, false, 200, "hello", QNetworkReply::NoError},
        {"a chunk size line past its bound, whole", {chunked("5;" + QByteArray(5000, 'x') + "\r\nhello\r\n0\r\n\r\n")}, false, 200, "",
         QNetworkReply::ProtocolFailure},
        {"no line end after a chunk's data", {chunked("3\r\nabcd\r\n")}, false, 200, "abc", QNetworkReply::ProtocolFailure},
        {"a trailer past its bound", {chunked(trailers)}, false, 200, "abc", QNetworkReply::ProtocolFailure},
        {"a negative length", {withLength("Content-Length: -3")}, true, 0, "", QNetworkReply::ProtocolFailure},
        {"a length with a plus sign", {withLength("Content-Length: +3")}, true, 0, "", QNetworkReply::ProtocolFailure},
        {"a length past 63 bits", {withLength("Content-Length: 99999999999999999999")}, true, 0, "", QNetworkReply::ProtocolFailure},
        {"a length at 63 bits, cut short", {withLength("Content-Length: 9223372036854775807")}, true, 200, "abc",
         QNetworkReply::RemoteHostClosedError},
        {"two lengths that differ", {withLength("Content-Length: 3\r\nContent-Length: 2")}, true, 0, "", QNetworkReply::ProtocolFailure},
        {"two lengths that agree", {withLength("Content-Length: 3\r\nContent-Length: 3")}, false, 200, "abc", QNetworkReply::NoError},
        {"a length beside chunks, which frame it",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, false, 200, "abc",
         QNetworkReply::NoError},
        {"a head at its bound", {headOf(PlainHttpReply::kMaxHeadBytes)}, false, 200, "ok", QNetworkReply::NoError},
        {"a head a byte past its bound", {headOf(PlainHttpReply::kMaxHeadBytes + 1)}, false, 0, "", QNetworkReply::ProtocolFailure},
        {"a head a byte at a time", byteByByte, false, 200, "ok", QNetworkReply::NoError},
        {"a field without a colon, passed over", {"HTTP/1.1 200 OK\r\nnonsense\r\nContent-Length: 2\r\n\r\nok"}, false, 200, "ok",
         QNetworkReply::NoError},
        {"a folded field line", {"HTTP/1.1 200 OK\r\nX-A: a\r\n Content-Length: 2\r\n\r\nabcdef"}, true, 0, "", QNetworkReply::ProtocolFailure},
        {"a status line without a status", {"HTTP/1.1\r\n\r\n"}, false, 0, "", QNetworkReply::ProtocolFailure},
        {"a status that is not a number", {"HTTP/1.1 2x0 OK\r\n\r\n"}, false, 0, "", QNetworkReply::ProtocolFailure},
        {"an HTTP/1.0 answer until the connection closes", {"HTTP/1.0 200 OK\r\n\r\nold"}, true, 200, "old", QNetworkReply::NoError},
        {"interim answers past the head's bound", {endlessInterim}, false, 0, "", QNetworkReply::ProtocolFailure},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer;
        peer.pieces = c.pieces;
        peer.closeAfter = c.closeAfter;
        PlainHttpReply reply(peer.url(QStringLiteral("/v1/chat/completions")));
        // Sent right after construction, before the event loop could report the connection open,
        // so the reply must keep the request until it can be written.
        reply.send(requestTo(reply.url()), "{}");
        const Ended ended = readWhole(reply);
        EXPECT_TRUE(ended.finished);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(ended.body, c.body);
        EXPECT_EQ(ended.error, c.error);
    }
}

// A server that is not there, or that goes silent past the transfer time-out, ends the reply
// with an error; aborting it ends it at once.
TEST(PlainHttpReplyTest, AnUnreachableSilentOrAbortedCallEndsWithAnError) {
    quint16 closedPort = 0;
    {
        // The probe's port was free a moment ago and has no listener once the probe is gone, so
        // connecting to it is refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    PlainHttpReply unreachable(QUrl(QStringLiteral("http://127.0.0.1:%1/v1/messages").arg(closedPort)));
    unreachable.send(requestTo(unreachable.url()), "{}");
    EXPECT_EQ(readWhole(unreachable).error, QNetworkReply::ConnectionRefusedError);
    EXPECT_FALSE(unreachable.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());

    ScriptedPeer silent;
    // A whole chunk but no last chunk, on a connection that stays open: the answer is neither
    // finished nor cut, and the time-out alone can end it.
    silent.pieces = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"};
    silent.closeAfter = false;
    PlainHttpReply stalled(silent.url(QStringLiteral("/v1/messages")));
    QNetworkRequest request = requestTo(stalled.url());
    request.setTransferTimeout(200);
    stalled.send(request, "{}");
    // The wait is far longer than the 200 ms set on the request, so the error comes from the
    // reply's own time-out. The chunk that came before the silence is kept.
    const Ended timedOut = readWhole(stalled, 10000);
    EXPECT_EQ(timedOut.body, "abc");
    EXPECT_EQ(timedOut.error, QNetworkReply::TimeoutError);

    // No pieces and no close: the call is still running when it is aborted.
    ScriptedPeer slow;
    slow.closeAfter = false;
    PlainHttpReply aborted(slow.url(QStringLiteral("/v1/messages")));
    aborted.send(requestTo(aborted.url()), "{}");
    bool finishedSignal = false;
    QObject::connect(&aborted, &QNetworkReply::finished, [&] { finishedSignal = true; });
    aborted.abort();
    // No event loop runs between abort() and this check, so finished has to be emitted inside
    // abort().
    EXPECT_TRUE(finishedSignal);
    EXPECT_EQ(aborted.error(), QNetworkReply::OperationCanceledError);
    EXPECT_FALSE(aborted.isOpen());
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
