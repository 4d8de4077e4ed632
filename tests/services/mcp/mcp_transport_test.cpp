/*
 * Checks the MCP transports against real child processes and loopback sockets, after testing their
 * line, event-stream and frame readers on plain strings. Tests that look at incoming messages
 * attach a Collected before starting the traffic, run each coroutine with runTask and use
 * spinUntil for whatever arrives later. The HTTP tests queue replies in a RawHttpFake, which uses
 * one per request in order, so the replies must be queued in the order of the calls. Expected
 * errors are compared as text through failureOf. The stdio tests share one log list, emptied
 * whenever a new log function is made.
 */
#include "services/mcp/mcp_client.h"
#include "services/mcp/transport/mcp_http_transport.h"
#include "services/mcp/transport/mcp_stdio_transport.h"
#include "services/mcp/transport/mcp_web_socket_transport.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include <deque>

#include "support/coro_test.h"
#include "support/loopback_http.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spin;
using tl::test::spinUntil;

namespace {

/// Collects what a transport's incoming stream delivers.
struct Collected {
    // The callbacks keep a pointer to this object, so it has to stay in place while the stream can
    // still deliver. Attach it before start() or connect() so that early messages are recorded.
    explicit Collected(McpIncoming &incoming) {
        incoming.listen({[this](const Json &m) { messages.push_back(m); }, [this](std::exception_ptr e) { errors.push_back(mcpErrorText(e)); },
                         [this] { ++ends; }});
    }
    std::vector<Json> messages;
    QStringList errors;
    // A count and not a flag, so that a stream which ended twice would be noticed.
    int ends = 0;
};

}  // namespace

TEST(McpWireReading, LinesAndEventStreams) {
    McpLineSplitter lines;
    // A carriage return ends the line at once, without waiting to see whether a line feed follows.
    // The line feed that opens the next chunk is then taken as the second half of that ending, so
    // no empty line appears between a and b.
    EXPECT_EQ(lines.feed("a\r"), QStringList{"a"});
    EXPECT_EQ(lines.feed("\nb\nc\r\r\nd"), (QStringList{"b", "c", ""}));
    // The d had no line ending and was held back, and finish() hands it over. Without that call, a
    // last line without a newline would be lost.
    EXPECT_EQ(lines.finish(), QStringList{"d"});
    // Bytes that are not valid UTF-8 raise an error here, unlike in the WebSocket reader, which
    // replaces them.
    EXPECT_THROW(lines.feed("bad \xff\n"), McpDecodeError);

    McpSseParser parser;
    QStringList out;
    // The lines cover a comment, a name with spaces around it, id and retry fields, and data with
    // and without a space after the colon. A finished event takes its name with it, so the second
    // one has none.
    for (const char *line : {": keep-alive", "event:  endpoint  ", "", "data:/messages?sessionId=abc", "", "id: 4", "data: {\"a\":",
                             "data:1}", "", "retry: 10", "data: {\"last\":true}"}) {
        if (auto e = parser.feedLine(QString::fromUtf8(line))) out << e->name + QLatin1Char('|') + e->data;
    }
    // The last data line has no empty line after it, so feedLine() has not released that event.
    // The end of the stream does.
    if (auto e = parser.finish()) out << e->name + QLatin1Char('|') + e->data;
    // The name waits through an empty line without data; two data lines join with "\n".
    EXPECT_EQ(out, (QStringList{"endpoint|/messages?sessionId=abc", "|{\"a\":\n1}", "|{\"last\":true}"}));
}

TEST(McpWireReading, NoisyStdoutLines) {
    // Servers may print other text around their messages. An object is picked out of the words
    // around it, braces and escaped quotes inside strings do not end it early, and an array
    // contributes its objects while its other elements are dropped.
    const struct {
        const char *line;
        std::vector<std::string> messages;
        // Set when the line held text worth logging as non-JSON. A blank line and a bare 42 give
        // neither a message nor this flag, while null and a half-finished object do set it.
        bool nonJson;
    } cases[] = {
        {R"(LOG: {"id":1,"result":{}} and more words)", {R"({"id":1,"result":{}})"}, false},
        {R"(x {"text":"a } brace \" quote","n":{"m":1}} tail })", {R"({"text":"a } brace \" quote","n":{"m":1}})"}, false},
        {R"([{"id":1},{"id":2},3])", {R"({"id":1})", R"({"id":2})"}, false},
        {"just words", {}, true},
        {"   ", {}, false},
        {"42", {}, false},
        {"null", {}, true},
        {R"(half {"a": 1)", {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Reset for each case, so that a true value can come only from the line being tested.
        bool nonJson = false;
        std::vector<std::string> got;
        for (const auto &m : McpStdioTransport::messagesFromLine(QString::fromUtf8(c.line), &nonJson)) got.push_back(m.dump());
        EXPECT_EQ(got, c.messages);
        EXPECT_EQ(nonJson, c.nonJson);
    }
    EXPECT_EQ(mcpExtractJsonObject(QStringLiteral("no brace")), QString());
}

TEST(McpWireReading, WebSocketFrames) {
    // The byte 0xff cannot occur in UTF-8. It is placed inside a JSON string so that the frame is
    // still valid JSON once the byte has been replaced.
    const QByteArray invalid = QByteArray("{\"text\":\"a") + char(0xff) + QByteArray("b\"}");
    const auto fromBytes = McpWebSocketTransport::messagesFromFrame(McpWebSocketTransport::binaryFrameText(invalid));
    ASSERT_EQ(fromBytes.size(), 1u);
    // The three escaped bytes are the UTF-8 form of the replacement character U+FFFD. The literal
    // is split before the b because a hex escape would otherwise take that letter as another
    // digit.
    EXPECT_EQ(QString::fromStdString(fromBytes[0]["text"].get<std::string>()), QString::fromUtf8("a\xef\xbf\xbd" "b"));
    EXPECT_EQ(McpWebSocketTransport::messagesFromFrame(QStringLiteral("[{\"a\":1},2,{\"b\":2}]")).size(), 2u);
    // A frame that cannot be parsed, or an empty one, gives no messages and throws nothing, so one
    // bad frame does not end the connection by itself.
    EXPECT_TRUE(McpWebSocketTransport::messagesFromFrame(QStringLiteral("{bad")).empty());
    EXPECT_TRUE(McpWebSocketTransport::messagesFromFrame(QString()).empty());
}

namespace {
// Shared by the stdio tests. Each call of stdioLog() empties it, but functions handed out earlier
// still append to it, so lines from an older transport can turn up among the newer ones.
QStringList gStdioLog;
McpStdioTransport::LogFunction stdioLog() {
    gStdioLog.clear();
    return [](const QString &line) { gStdioLog << line; };
}
}  // namespace

TEST(McpStdio, ChildEnvironmentOutputAndLog) {
    // A configured name replaces base names equal to it the host's way: ignoring case on
    // Windows, exactly on POSIX systems (where both spellings stay).
#ifdef Q_OS_WIN
    const std::string sameNameCount = "1";
#else
    const std::string sameNameCount = "2";
#endif
    // The base environment must be set before the transport starts, since the child inherits it
    // and the references in the configured values are resolved from it.
    qputenv("TL_MCP_TEST_BASE", "base-value");
    // A reference to an unset name without a default stays as written and is logged as missing.
    // SECRET resolves to base-value: the default d is not used because the name is set, and the
    // configured replacement is not consulted.
    const McpStringMap env{{"FROM_HOME", "${HOME}/x"}, {"MISSING", "${TL_NOWHERE_SET}"}, {"tl_mcp_test_base", "replaced"},
                           {"SECRET", "${TL_MCP_TEST_BASE:-d}"}, {"LOWER", "${TL_MCP_LOWER}"}};
    qputenv("tl_mcp_lower", "low");  // found under its upper-case name too
    // The two extra arguments after the script are ignored by the shell. They are there for the
    // log check: the spawn line may state that there are four arguments but must not show their
    // values.
    McpStdioTransport transport(
        QStringLiteral("sh"),
        {QStringLiteral("-c"),
         QStringLiteral("echo \"noise {\\\"id\\\":1,\\\"v\\\":\\\"$FROM_HOME|$MISSING|$SECRET|$(env | grep -ci '^tl_mcp_test_base=')\\\"} tail\"; echo \"{\\\"low\\\":\\\"$LOWER\\\"}\"; "
                        "echo plain words; echo oops >&2; printf '[{\"id\":2},{\"id\":3}]'"),
         QStringLiteral("--token"), QStringLiteral("sk-very-secret")},
        env, stdioLog());
    Collected got(transport.incoming());
    runTask(transport.start());
    ASSERT_TRUE(spinUntil([&] { return got.ends == 1; }));
    // One object comes from the noisy line, one from the line after it and two from the array. The
    // array is printed without a newline, so it can be read only once the output has ended.
    ASSERT_EQ(got.messages.size(), 4u);
    EXPECT_EQ(got.messages[0]["v"].get<std::string>(), (qEnvironmentVariable("HOME") + QStringLiteral("/x|${TL_NOWHERE_SET}|base-value|")).toStdString() + sameNameCount);
    EXPECT_EQ(got.messages[3].dump(), R"({"id":3})");
    EXPECT_EQ(got.messages[1]["low"], "low");
    EXPECT_TRUE(gStdioLog.contains(QStringLiteral("[mcp/stdio] missing env vars referenced in config: TL_NOWHERE_SET")));
    EXPECT_TRUE(gStdioLog.contains(QStringLiteral("[mcp/stdio/stdout-non-json] plain words")));
    EXPECT_TRUE(gStdioLog.contains(QStringLiteral("[mcp/stdio/stderr] oops")));
    EXPECT_TRUE(gStdioLog.contains(QStringLiteral("[mcp/stdio] spawn: sh with 4 arguments (cwd: inherit)")));
    EXPECT_TRUE(gStdioLog.filter(QStringLiteral("sk-very-secret")).isEmpty());
    // The tail keeps the raw stderr bytes, newline included, whereas the log has them line by line
    // with a prefix.
    EXPECT_EQ(transport.stderrTail(), QByteArray("oops\n"));
    runTask(transport.close());
    // The stream had already ended when the child exited, so close() must not report a second end.
    EXPECT_EQ(got.ends, 1);
    try {
        runTask(transport.send(Json::object()));
        ADD_FAILURE();
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("McpStdioTransport is closed"));
    }
}

TEST(McpStdio, StartSendAndCloseStates) {
    McpStdioTransport notStarted(QStringLiteral("cat"), {}, {}, stdioLog());
    try {
        runTask(notStarted.send(Json::object()));
        ADD_FAILURE();
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("McpStdioTransport.start() was not called"));
    }
    // Closing a transport that was not started completes normally, but it is final: a later
    // start() is refused.
    runTask(notStarted.close());
    EXPECT_THROW(runTask(notStarted.start()), StateError);

    McpStdioTransport badDir(QStringLiteral("cat"), {}, {}, stdioLog(), QStringLiteral("/nonexistent/dir/for/mcp"));
    // A working directory that does not exist fails start() itself. The missing command below is
    // different: start() succeeds there and the error arrives through the stream.
    EXPECT_THROW(runTask(badDir.start()), StateError);

    // A command that does not exist: the shell says so on stderr and the stream ends.
    McpStdioTransport missing(QStringLiteral("tl-no-such-mcp-server"), {}, {}, stdioLog());
    Collected gone(missing.incoming());
    runTask(missing.start());
    ASSERT_TRUE(spinUntil([&] { return gone.ends == 1; }));
    EXPECT_FALSE(gStdioLog.filter(QStringLiteral("[mcp/stdio/stderr]")).isEmpty());
    EXPECT_EQ(gone.errors, QStringList{McpCommandNotFoundError(QStringLiteral("tl-no-such-mcp-server")).message()})
        << "the end says what is missing";

    // Echo through cat, then a close that a cooperative child obeys at the first signal.
    McpStdioTransport echo(QStringLiteral("cat"), {}, {}, stdioLog());
    Collected echoed(echo.incoming());
    runTask(echo.start());
    // Messages are separated by newlines, so a newline inside a string has to travel in its
    // escaped form. Sent raw, it would split this message into two broken lines.
    runTask(echo.send(Json::parse(R"({"line":"a\nb"})")));
    ASSERT_TRUE(spinUntil([&] { return echoed.messages.size() == 1; }));
    EXPECT_EQ(echoed.messages[0].dump(), R"({"line":"a\nb"})");
    QElapsedTimer clock;
    clock.start();
    runTask(echo.close());
    EXPECT_LT(clock.elapsed(), 400 * tl::test::kSlowBuildFactor);
}

namespace {
/// Whether the process has ended (gone from the table, or a zombie waiting to be reaped).
bool processGone(qint64 pid) {
    // Reads the Linux process table. A killed process can stay listed as a zombie until its parent
    // collects it, so state Z counts as ended, and a missing status file does too.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return true;
    return status.readAll().contains("State:\tZ");
}
}  // namespace

TEST(McpStdio, StubbornChildIsKilledWithItsGroup) {
    QTemporaryDir dir;
    // The shell writes the process id of its background sleep here, the one way the test can learn
    // which grandchild to look for.
    const QString marker = dir.filePath(QStringLiteral("grandchild.pid"));
    // Ignores the interrupt and terminate signals and leaves a grandchild behind.
    McpStdioTransport stubborn(QStringLiteral("sh"),
                               {QStringLiteral("-c"), QStringLiteral("trap '' INT TERM; sleep 30 & echo $! > '%1'; while true; do sleep 1; done").arg(marker)},
                               {}, stdioLog());
    runTask(stubborn.start());
    // Waits for content and not just for the file, because the shell creates the file for the
    // redirection before echo writes the number into it.
    ASSERT_TRUE(spinUntil([&] { return QFileInfo(marker).size() > 0; }));
    QFile f(marker);
    f.open(QIODevice::ReadOnly);
    const qint64 grandchild = f.readAll().trimmed().toLongLong();
    QElapsedTimer clock;
    clock.start();
    runTask(stubborn.close());
    // The shell traps the first signals, so close() has to go on to a kill that cannot be ignored.
    // That takes longer than with the cooperative cat above, hence 1500 ms instead of 400, both
    // scaled for slow builds.
    EXPECT_LT(clock.elapsed(), 1500 * tl::test::kSlowBuildFactor);
    // Killing the shell alone would leave its background sleep running for the rest of its 30
    // seconds, so its disappearance shows that the whole group was reached.
    EXPECT_TRUE(spinUntil([&] { return processGone(grandchild); }));
}

TEST(McpStdio, AServerThatExitsTakesItsLeftoversWithIt) {
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("leftover.pid"));
    McpStdioTransport server(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("sleep 30 & echo $! > '%1'; exit 0").arg(marker)}, {},
                             stdioLog());
    Collected got(server.incoming());
    runTask(server.start());
    // The background sleep inherits the server's stdout and could hold the pipe open for 30
    // seconds, so the end of the stream has to follow from the server's exit.
    ASSERT_TRUE(spinUntil([&] { return got.ends == 1; }));
    QFile f(marker);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const qint64 leftover = f.readAll().trimmed().toLongLong();
    // A failed parse gives 0, and process 1 is the system's own first process. Neither may be
    // taken for the leftover.
    ASSERT_GT(leftover, 1);
    EXPECT_TRUE(spinUntil([&] { return processGone(leftover); }));
    runTask(server.close());
}

TEST(McpStdio, MalformedOutputFailsOutstandingCalls) {
    // Octal 377 is the byte 0xff, which is not valid UTF-8. The sleep keeps the shell alive after
    // it, so the error comes from the bad byte and not from an exit right behind it.
    McpStdioTransport transport(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("printf 'bad \\377\\n'; sleep 5")}, {}, stdioLog());
    Collected got(transport.incoming());
    runTask(transport.start());
    ASSERT_TRUE(spinUntil([&] { return !got.errors.isEmpty(); }));
    EXPECT_TRUE(got.messages.empty());
    runTask(transport.close());
}

// ---- HTTP fakes ----

namespace {

/// A raw HTTP/1.1 server on loopback: records each request and answers with the next
/// scripted bytes (or keeps the connection open when the script says so).
class RawHttpFake : public QObject {
public:
    using Request = tl::test::HttpWireMessage;
    // The bytes go out exactly as given, so a test can send incomplete or contradictory responses.
    // With keepOpen the socket is stored in open instead of being closed after the reply.
    struct Reply {
        QByteArray bytes;
        bool keepOpen = false;
    };

    RawHttpFake() {
        // Port 0 lets the system choose a free port, which url() then reads back, so tests can run
        // side by side without clashing.
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                tl::test::readHttpRequests(socket, [this, socket](const Request &r) {
                    // The request is recorded before the reply is written, so a test that has seen
                    // the response can rely on finding the request in the list.
                    requests.push_back(r);
                    // A request nobody scripted gets a 500, so an unexpected call shows up as an
                    // error instead of hanging. The reply is copied before its entry is removed
                    // from the queue.
                    const Reply reply = script.empty() ? Reply{"HTTP/1.1 500 Nope\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"} : script.front();
                    if (!script.empty()) script.pop_front();
                    socket->write(reply.bytes);
                    socket->flush();
                    if (reply.keepOpen) open.push_back(socket);
                    else socket->disconnectFromHost();
                });
            }
        });
    }
    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path); }
    // Builds a complete response whose Content-Length is taken from the body. Each header line in
    // extra must bring its own line ending, and an empty content type leaves that header out.
    static Reply answer(int status, const QByteArray &contentType, const QByteArray &body, const QByteArray &extra = {}) {
        QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
        if (!contentType.isEmpty()) bytes += "Content-Type: " + contentType + "\r\n";
        bytes += extra + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        return {bytes};
    }

    std::deque<Reply> script;
    std::vector<Request> requests;
    // Guarded pointers, because a socket may be deleted while it is still listed here. The entry
    // then reads as null instead of dangling.
    std::vector<QPointer<QTcpSocket>> open;

private:
    QTcpServer _server;
};

// Runs the task with a limit of ten seconds and turns whatever it throws into text. Success gives
// "<no error>", so a failure that did not happen appears plainly in the comparison.
std::string failureOf(QCoro::Task<void> task) {
    try {
        runTask(std::move(task), std::chrono::seconds(10));
    } catch (...) {
        return mcpErrorText(std::current_exception()).toStdString();
    }
    return "<no error>";
}

}  // namespace

TEST(McpHttp, PostsBodiesAndSessions) {
    RawHttpFake fake;
    // A JSON body may hold a batch. The two objects become messages 1 and 2, the bare 5 is
    // dropped, and the session header of this reply is kept for later requests.
    fake.script.push_back(RawHttpFake::answer(200, "application/json", R"([{"id":1},5,{"id":2}])", "mcp-session-id: s-1\r\n"));
    fake.script.push_back(RawHttpFake::answer(202, "", ""));
    // The content type is matched without regard to case. The body gives three messages: 3 after a
    // normal event, 4 from two data lines joined together, and 5 from an event cut off by the end
    // of the body.
    fake.script.push_back(RawHttpFake::answer(200, "Text/Event-Stream", "data: {\"id\":3}\n\n: ping\ndata:{\"id\":\ndata: 4}\n\ndata: {\"id\":5}"));
    fake.script.push_back(RawHttpFake::answer(200, "application/json", "7"));
    fake.script.push_back(RawHttpFake::answer(401, "text/plain", "who?"));
    fake.script.push_back(RawHttpFake::answer(503, "text/plain", "busy", "Mcp-Session-Id: s-2\r\n"));
    McpHttpTransport transport(QUrl(fake.url("/mcp")), {{"accept", "application/json"}, {"X-Key", "k"}});
    Collected got(transport.incoming());
    runTask(transport.send(Json::parse(R"({"id":1,"method":"initialize"})")));
    EXPECT_EQ(transport.sessionId(), QStringLiteral("s-1"));
    runTask(transport.send(Json::parse(R"({"method":"notifications/initialized"})")));
    runTask(transport.send(Json::parse(R"({"id":3})")));
    runTask(transport.send(Json::parse(R"({"id":4})")));
    EXPECT_EQ(failureOf(transport.send(Json::object())), "McpHttpException(401): authentication required");
    EXPECT_EQ(failureOf(transport.send(Json::object())), "McpHttpException(503): POST returned 503");
    EXPECT_EQ(transport.sessionId(), QStringLiteral("s-2"));  // an error response can set it too
    // Two messages come from the first reply and three from the event stream. The 202 without a
    // body and the bare 7 add none.
    ASSERT_TRUE(spinUntil([&] { return got.messages.size() == 5; }));
    QStringList ids;
    for (const auto &m : got.messages) ids << QString::number(m["id"].get<int>());
    EXPECT_EQ(ids, (QStringList{"1", "2", "3", "4", "5"}));

    ASSERT_EQ(fake.requests.size(), 6u);
    const auto &first = fake.requests[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.header("Accept"), "application/json");  // the configured header replaced it
    EXPECT_EQ(first.header("MCP-Protocol-Version"), "2025-06-18");
    // The first request has no session yet, so the header is absent and reads as empty. The second
    // one carries the s-1 from the first reply.
    EXPECT_EQ(first.header("Mcp-Session-Id"), "");
    EXPECT_EQ(first.header("X-Key"), "k");
    EXPECT_EQ(first.body, R"({"id":1,"method":"initialize"})");
    EXPECT_EQ(fake.requests[1].header("Mcp-Session-Id"), "s-1");

    // A request whose response ends without its answer fails at once; a string id names the call too.
    fake.script.push_back(RawHttpFake::answer(200, "text/event-stream", "data: {\"method\":\"notifications/message\"}\n\n"));
    // An answer to another call does not count: id 8 arrives while 9 is waiting, and the body ends
    // there.
    fake.script.push_back(RawHttpFake::answer(200, "application/json", R"({"id":8,"result":{}})"));
    // The request used the number 9 and this answer has the string "9". They are matched as the
    // same id, so the call succeeds.
    fake.script.push_back(RawHttpFake::answer(200, "text/event-stream", "data: {\"id\":\"9\",\"result\":{}}\n\n"));
    EXPECT_EQ(failureOf(transport.send(Json::parse(R"({"id":9,"method":"tools/call"})"))), "MCP 服务器在返回结果前关闭了连接");
    EXPECT_EQ(failureOf(transport.send(Json::parse(R"({"id":9,"method":"tools/call"})"))), "MCP 服务器在返回结果前关闭了连接");
    EXPECT_EQ(failureOf(transport.send(Json::parse(R"({"id":9,"method":"tools/call"})"))), "<no error>");

    // Remembered so that the check below can show that exactly one request, the later one, came in
    // after this point.
    const size_t before = fake.requests.size();
    runTask(transport.close());
    // A request sent after the close reaches the server after anything the close sent.
    fake.script.push_back(RawHttpFake::answer(202, "", ""));
    McpHttpTransport later(QUrl(fake.url("/later")), {});
    runTask(later.send(Json::parse(R"({"method":"notifications/initialized"})")));
    ASSERT_TRUE(spinUntil([&] { return fake.requests.size() > before; }));
    ASSERT_EQ(fake.requests.size(), before + 1);  // closing sends nothing
    EXPECT_EQ(fake.requests.back().target, "/later");
    EXPECT_EQ(got.ends, 1);
    EXPECT_EQ(failureOf(transport.send(Json::object())), "Bad state: McpHttpTransport is closed");
}

TEST(McpHttp, ABodyPastTheLongestMessageFailsTheCallInsteadOfFillingTheMemory) {
    // One that says it holds 100 GB and then waits, and one that sends more than a message may
    // hold without saying its length: both end the call at the limit.
    RawHttpFake fake;
    // The declared length is 100 * 1024^3 bytes and the connection stays open, so the body never
    // completes. The call can finish only by refusing the declared size.
    fake.script.push_back({"HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: 107374182400\r\n\r\n{\"id\":1,", true});
    // Without a Content-Length the body runs until the connection closes, so the limit has to be
    // applied to the bytes as they arrive. The body is 1024 bytes over it.
    fake.script.push_back({"HTTP/1.1 200 X\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
                           QByteArray(kMcpMaxMessageBytes + 1024, ' ')});
    McpHttpTransport transport(QUrl(fake.url("/mcp")), {});
    const std::string expected = "a response body longer than " + std::to_string(kMcpMaxMessageBytes) + " bytes";
    EXPECT_EQ(failureOf(transport.send(Json::parse(R"({"id":1,"method":"tools/call"})"))), expected);
    EXPECT_EQ(failureOf(transport.send(Json::parse(R"({"id":2,"method":"tools/call"})"))), expected);
}

TEST(McpHttp, ServerStream) {
    RawHttpFake fake;
    // Status 405 is how a server says that it offers no stream of its own. This is a normal
    // answer, so the call completes without an error, while the 500 at the end of this test is a
    // failure.
    fake.script.push_back(RawHttpFake::answer(405, "", ""));
    McpHttpTransport quiet(QUrl(fake.url("/mcp")), {});
    runTask(quiet.openServerStream());

    fake.script.push_back({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\ndata: {\"method\":\"pushed\"}\n\n", true});
    McpHttpTransport pushing(QUrl(fake.url("/mcp")), {});
    Collected got(pushing.incoming());
    // The stream stays open, so the call cannot be awaited here and is held in a variable while
    // the event loop runs. The transport is passed as a parameter because a captured reference
    // would live in the temporary lambda, which is gone while the coroutine is still suspended.
    auto stream = [](McpHttpTransport &t) -> QCoro::Task<void> {
        auto opening = t.openServerStream();
        co_await opening;
    }(pushing);
    ASSERT_TRUE(spinUntil([&] { return got.messages.size() == 1; }));
    EXPECT_EQ(fake.requests.back().method, "GET");
    EXPECT_EQ(fake.requests.back().header("Accept"), "application/json, text/event-stream");
    // Closing is what ends the GET that is still open. It comes before the transport and the held
    // coroutine leave scope.
    runTask(pushing.close());

    fake.script.push_back(RawHttpFake::answer(500, "", ""));
    McpHttpTransport failing(QUrl(fake.url("/mcp")), {});
    EXPECT_EQ(failureOf(failing.openServerStream()), "McpHttpException(500): server-stream GET failed");
}

// A server that takes the request and never answers: both transports give up on it in time and
// say which request it was.
TEST(McpHttp, ServerThatNeverAnswersTimesOut) {
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&silent, &QTcpServer::newConnection, [&silent] {
        // Takes each connection and does nothing with it. The sockets stay open because the server
        // object owns them, so the client sees a live peer that says nothing and not a refused
        // connection.
        while (silent.nextPendingConnection()) {
        }
    });
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/mcp").arg(silent.serverPort()));
    McpHttpTransport http(url, {});
    // Shortened so the test need not wait for the usual limit. The message repeats the value,
    // which shows that this timeout ended the call.
    http.responseStartTimeout = std::chrono::milliseconds(200);
    EXPECT_EQ(failureOf(http.send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}})), "MCP POST did not answer within 200ms");
    McpSseTransport sse({}, url);
    sse.responseStartTimeout = std::chrono::milliseconds(200);
    EXPECT_EQ(failureOf(sse.connect()), "SSE GET did not answer within 200ms");
    runTask(http.close());
    runTask(sse.close());
}

TEST(McpSse, EndpointAnnouncementAndPosts) {
    RawHttpFake fake;
    // The stream first announces a relative address, then one on another host, then a message.
    // Spaces around the event name are ignored.
    fake.script.push_back({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                           ": hello\nevent:  endpoint \ndata: /messages?sessionId=abc\n\n"
                           "event: endpoint\ndata: http://elsewhere/x\n\n"
                           "data: {\"id\":1,\"result\":{}}\n\n",
                           true});
    fake.script.push_back(RawHttpFake::answer(202, "", "Accepted"));
    fake.script.push_back(RawHttpFake::answer(400, "text/plain", "bad session"));
    McpSseTransport transport({{"Authorization", "Bearer t"}}, QUrl(fake.url("/sse")));
    Collected got(transport.incoming());
    runTask(transport.connect());
    ASSERT_TRUE(transport.endpoint());
    // The relative address is resolved against the URL of the stream, and the later announcement
    // does not replace it: the POST below still goes to this server.
    EXPECT_EQ(transport.endpoint()->toString(), fake.url("/messages?sessionId=abc"));
    EXPECT_EQ(fake.requests[0].header("Accept"), "text/event-stream");
    EXPECT_EQ(fake.requests[0].header("Cache-Control"), "no-cache");
    EXPECT_EQ(fake.requests[0].header("Authorization"), "Bearer t");
    runTask(transport.send(Json::parse(R"({"id":1})")));
    EXPECT_EQ(fake.requests[1].target, "/messages?sessionId=abc");
    // The POST of this older transport sends neither an Accept nor a protocol version header,
    // unlike the one in McpHttpTransport.
    EXPECT_EQ(fake.requests[1].header("Accept"), "");
    EXPECT_EQ(fake.requests[1].header("MCP-Protocol-Version"), "");
    // A refused POST fails its own call and puts the response body into the message. The event
    // stream is separate and goes on working, as the close that follows shows.
    EXPECT_EQ(failureOf(transport.send(Json::object())), "Bad state: SSE POST returned 400: bad session");
    ASSERT_TRUE(spinUntil([&] { return got.messages.size() == 1; }));

    // The server ending the stream ends the connection.
    for (auto &s : fake.open)
        if (s) s->disconnectFromHost();
    ASSERT_TRUE(spinUntil([&] { return got.ends == 1; }));
    runTask(transport.close());

    // Dropping a transport without closing it, while its stream and a POST are in flight.
    fake.script.push_back({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\nevent: endpoint\ndata: /m\n\n", true});
    // This reply has headers but no body and stays open, which keeps the POST in flight until the
    // transport is dropped.
    fake.script.push_back({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n", true});
    // The list still holds the socket of the first transport, so the checks below count from this
    // position.
    const size_t openBefore = fake.open.size();
    auto dropped = std::make_unique<McpSseTransport>(McpStringMap{}, QUrl(fake.url("/sse")));
    runTask(dropped->connect());
    // The dropped transport may end this call with an error, which is swallowed because only the
    // connections matter here. As above, the transport is a parameter so that the suspended
    // coroutine does not depend on the temporary lambda.
    auto posting = [](McpSseTransport &t) -> QCoro::Task<void> {
        try {
            auto sending = t.send(Json::object());
            co_await sending;
        } catch (...) {
        }
    }(*dropped);
    ASSERT_TRUE(spinUntil([&] { return fake.open.size() == openBefore + 2; })) << "the stream and the POST are open";
    dropped.reset();
    // Its connections end with it, and nothing it left behind runs on after.
    EXPECT_TRUE(spinUntil([&] {
        // A socket counts as finished when it was deleted or is no longer connected. Both the
        // event stream and the POST have to reach that state.
        return std::all_of(fake.open.begin() + qsizetype(openBefore), fake.open.end(),
                           [](const QPointer<QTcpSocket> &s) { return !s || s->state() == QAbstractSocket::UnconnectedState; });
    }));
}

TEST(McpSse, RefusalsAndTimeLimits) {
    RawHttpFake fake;
    fake.script.push_back(RawHttpFake::answer(401, "", ""));
    fake.script.push_back(RawHttpFake::answer(404, "", ""));
    // The stream opens properly but sends nothing except a comment, so it is the wait for the
    // endpoint that has to run out, not the wait for the response.
    fake.script.push_back({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n: nothing yet\n\n", true});
    // The bracket opens an IPv6 address that is not closed, so the announced address is not a
    // valid URL and connect() has to fail with the text it received.
    fake.script.push_back({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\nevent: endpoint\ndata: http://[bad\n\n", true});
    McpSseTransport unauthorised({}, QUrl(fake.url("/sse")));
    EXPECT_EQ(failureOf(unauthorised.connect()), "SSE server returned 401 (authentication required)");
    McpSseTransport missing({}, QUrl(fake.url("/sse")));
    EXPECT_EQ(failureOf(missing.connect()), "Bad state: SSE GET returned 404");
    McpSseTransport silent({}, QUrl(fake.url("/sse")));
    silent.endpointTimeout = std::chrono::milliseconds(200);
    EXPECT_EQ(failureOf(silent.connect()), "SSE server did not deliver `endpoint` event in time");
    McpSseTransport garbled({}, QUrl(fake.url("/sse")));
    EXPECT_EQ(failureOf(garbled.connect()), "Invalid endpoint payload: http://[bad");
    // The failed connect() left no address behind, so a POST is refused before anything is sent.
    EXPECT_EQ(failureOf(garbled.send(Json::object())), "Bad state: SSE endpoint not yet announced; call connect() first");
    runTask(silent.close());
    runTask(garbled.close());
    // A closed transport refuses to connect again. The script is used up by now, so an attempt
    // that reached the fake would have reported status 500 instead.
    EXPECT_EQ(failureOf(garbled.connect()), "Bad state: McpSseTransport is closed");
}

}  // namespace TL_UNITY_ID
