/*
 * Tests the LSP client at two levels: the static framing functions that turn bytes into JSON
 * messages and back, and a whole client talking to a fake server script run by python3. The
 * framing tests hand a buffer to extractMessages, which removes what it has consumed and leaves an
 * unfinished rest for the next call. The process tests follow the order start, initialize,
 * sendRequest, stop, and also break it on purpose to pin the errors. The fake server writes what
 * it receives to a log file in a temporary directory, and the tests read that log to see what
 * really went over the pipe.
 */
#include "services/lsp/lsp_client.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "services/lsp/lsp_test_support.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

namespace {

// The length comes from qstrlen, which counts bytes up to the terminating zero. For the body with
// "ä€" below that is 25, although it has only 22 characters, because ä takes two bytes in UTF-8
// and € takes three.
QByteArray framed(const char *body) {
    return QByteArrayLiteral("Content-Length: ") + QByteArray::number(qstrlen(body)) + QByteArrayLiteral("\r\n\r\n") + body;
}

// Plays the part of a pipe that delivers the bytes in pieces. The buffer lives across the rounds,
// so a header or body cut by a chunk border is completed by a later append.
std::vector<Json> feedAll(const QByteArray &bytes, int chunk) {
    QByteArray buffer;
    std::vector<Json> out;
    for (qsizetype at = 0; at < bytes.size(); at += chunk) {
        // mid() stops at the end of the array, so the last piece may be shorter than the chunk.
        buffer.append(bytes.mid(at, chunk));
        for (Json &j : LspClient::extractMessages(buffer)) out.push_back(std::move(j));
    }
    return out;
}

TEST(LspFraming, ReadsMessagesWhateverTheChunking) {
    // Two messages back to back, so that the end of the first body and the start of the second
    // header can arrive in the same piece.
    const QByteArray two = framed(R"({"id":1,"result":"ä€"})") + framed(R"({"method":"m"})");
    // Chunks of 1 cut at every possible place, even inside a character; 1000 delivers both
    // messages in one call.
    for (int chunk : {1, 3, 1000}) {
        SCOPED_TRACE(chunk);
        const auto messages = feedAll(two, chunk);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0]["result"], "ä€");  // framed by bytes, not characters
        EXPECT_EQ(messages[1]["method"], "m");
    }
}

TEST(LspFraming, HeaderVariants) {
    const struct {
        const char *name;
        QByteArray bytes;
        std::vector<std::string> methods;
    } cases[] = {
        {"mixed case, blanks", QByteArrayLiteral("content-LENGTH :  14 \r\nContent-Type: x\r\n\r\n{\"method\":\"a\"}"), {"a"}},
        {"LF LF terminator", QByteArrayLiteral("Content-Length: 14\n\n{\"method\":\"a\"}"), {"a"}},
        {"no length: block dropped, next read", QByteArrayLiteral("X-Other: 1\r\n\r\n") + framed(R"({"method":"b"})"), {"b"}},
        {"later length wins", QByteArrayLiteral("Content-Length: 2\r\nContent-Length: 14\r\n\r\n{\"method\":\"c\"}"), {"c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because extractMessages takes its argument by reference and eats from it.
        QByteArray buffer = c.bytes;
        std::vector<std::string> methods;
        // Anything that is not an object with a method is passed over here, so a case states only
        // the methods it expects.
        for (const Json &m : LspClient::extractMessages(buffer))
            if (m.is_object() && m.contains("method")) methods.push_back(m["method"]);
        EXPECT_EQ(methods, c.methods);
        // Nothing may be left over. In the "later length wins" case, taking the first length of 2
        // would cut the body after two bytes and leave the other twelve behind.
        EXPECT_TRUE(buffer.isEmpty());
    }
}

TEST(LspFraming, IncompleteBodyWaits) {
    // Only 9 of the 20 announced bytes are there.
    QByteArray buffer = QByteArrayLiteral("Content-Length: 20\r\n\r\n{\"method\"");
    EXPECT_TRUE(LspClient::extractMessages(buffer).empty());
    EXPECT_FALSE(buffer.isEmpty());  // the header stays until the body is complete
}

// Both inputs look like a message that is still arriving, so without a limit the buffer could grow
// for as long as the peer keeps sending. The second case fails on the announced length alone, with
// just one body byte received.
TEST(LspFraming, AHeaderWithoutAnEndOrAHugeLengthFailsInsteadOfWaiting) {
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"header never ends", QByteArray(LspClient::kMaxHeaderBytes + 1, 'h')},
        {"length past the limit", QByteArrayLiteral("Content-Length: ") + QByteArray::number(LspClient::kMaxBodyBytes + 1) +
                                      QByteArrayLiteral("\r\n\r\n{")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray buffer = c.bytes;
        EXPECT_THROW(LspClient::extractMessages(buffer), LineTooLongError);
    }
    // The limit itself is still allowed: exactly kMaxHeaderBytes without a terminator counts as
    // incomplete, and one byte more throws.
    QByteArray atTheLimit = QByteArray(LspClient::kMaxHeaderBytes, 'h');
    EXPECT_TRUE(LspClient::extractMessages(atTheLimit).empty());
}

TEST(LspFraming, WritesByteLengthOnly) {
    // The compact JSON has 9 characters but 10 bytes, since é is written as C3 A9. The header must
    // carry the 10, or the reader would stop one byte short.
    EXPECT_EQ(LspClient::frame(Json{{"a", "é"}}), QByteArray("Content-Length: 10\r\n\r\n{\"a\":\"\xC3\xA9\"}"));
}

class LspClientProcess : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString log() const { return dir.filePath(QStringLiteral("received.jsonl")); }
    // The script takes its mode and the log path as arguments; the mode selects how the fake
    // server behaves.
    QStringList args(const char *mode) const { return {tl::test::fakeLspServerScript(), QString::fromLatin1(mode), log()}; }
};

TEST_F(LspClientProcess, RequestsAnswersAndServerRequests) {
    LspClient client(QStringLiteral("fake"), {});
    // Before start nothing can be sent.
    EXPECT_THROW(runTask(client.sendRequest(QStringLiteral("x"), Json::object())), LspError);
    // Registered before start: kept until the process runs.
    client.onRequest(QStringLiteral("workspace/configuration"), [](Json params) -> QCoro::Task<Json> {
        co_return Json::array({static_cast<int>(params["items"].size())});
    });
    // start only launches the process. The handshake is a separate step, which is why the request
    // right after it is still refused.
    runTask(client.start(QStringLiteral("python3"), args("normal"), dir.path(), {}));
    try {
        runTask(client.sendRequest(QStringLiteral("x"), Json::object()));
        FAIL() << "a request before the handshake must fail";
    } catch (const LspError &e) {
        // The refusal carries a JSON-RPC style code, and text() puts that code in front of the
        // message.
        EXPECT_EQ(e.code(), -32002);
        EXPECT_EQ(e.text(), QStringLiteral("LspError(-32002): LSP server not initialized"));
    }
    runTask(client.sendNotification(QStringLiteral("early/note"), Json::object()));  // notifications do not wait
    const Json result = runTask(client.initialize(Json::object()));
    EXPECT_TRUE(result.contains("capabilities"));
    const Json definition = runTask(client.sendRequest(
        QStringLiteral("textDocument/definition"), Json{{"textDocument", Json{{"uri", "file:///a.fake"}}}}));
    ASSERT_TRUE(definition.is_array());
    EXPECT_EQ(definition[0]["uri"], "file:///a.fake");
    // The server logs from its own process, so the answer to "cfg-1" may show up in the file later
    // than our definition result; the test polls for it instead of reading once.
    ASSERT_TRUE(tl::test::spinUntil([&] {
        for (const Json &m : tl::test::fakeLspReceived(log()))
            if (m.value("id", Json()) == "cfg-1") return true;
        return false;
    }));
    // Stopping before the log is read for the order lets "shutdown" be part of it.
    runTask(client.stop());
    const auto received = tl::test::fakeLspReceived(log());
    std::vector<std::string> order;
    // The answer to the server's own request races with our definition request; only its presence counts.
    for (const Json &m : received)
        if (m.contains("method")) order.push_back(m["method"].get<std::string>());
    // "exit" goes out right before the process is asked to end, so the server may not log it.
    if (!order.empty() && order.back() == "exit") order.pop_back();
    // "early/note" stands before "initialize", which proves it was sent at once and not held back
    // until the handshake. The refused request "x" is absent, so it never reached the server.
    EXPECT_EQ(order, (std::vector<std::string>{"early/note", "initialize", "initialized", "textDocument/definition", "shutdown"}));
    // Entries without a method are replies from the client, and the server asked exactly one
    // question.
    EXPECT_EQ(std::count_if(received.begin(), received.end(), [](const Json &m) { return !m.contains("method"); }), 1);
    // The configuration request was answered through the handler, with the same id.
    for (const Json &m : received)
        if (!m.contains("method")) {
            EXPECT_EQ(m["id"], "cfg-1");
            // The handler returns the number of requested items, so [2] shows that the params of
            // the server's request reached it.
            EXPECT_EQ(m["result"], Json::array({2}));
        }
    EXPECT_FALSE(client.hasProcess());
}

// No handler is registered here. The client must still reply under the same id, because a server
// waiting for its configuration would otherwise get no answer at all.
TEST_F(LspClientProcess, UnknownServerRequestGetsMethodNotFound) {
    LspClient client(QStringLiteral("fake"), {});
    runTask(client.start(QStringLiteral("python3"), args("normal"), dir.path(), {}));
    runTask(client.initialize(Json::object()));
    ASSERT_TRUE(tl::test::spinUntil([&] {
        for (const Json &m : tl::test::fakeLspReceived(log()))
            if (m.value("id", Json()) == "cfg-1") return true;
        return false;
    }));
    for (const Json &m : tl::test::fakeLspReceived(log()))
        if (m.value("id", Json()) == "cfg-1") {
            EXPECT_EQ(m["error"]["code"], -32601);
            EXPECT_EQ(m["error"]["message"], "Method not found");
        }
    runTask(client.stop());
}

TEST_F(LspClientProcess, CrashFailsPendingAndTellsTheOwner) {
    // Declared before the client, so it outlives the callback that writes to it through a
    // reference.
    std::optional<LspError> crash;
    LspClient client(QStringLiteral("fake"), [&](const LspError &e) { crash = e; });
    runTask(client.start(QStringLiteral("python3"), args("crash-on-init"), dir.path(), {}));
    try {
        runTask(client.initialize(Json::object()));
        FAIL() << "the handshake must fail when the server dies";
    } catch (const LspError &e) {
        // For a crash the error code is the exit code of the process, not a JSON-RPC code.
        EXPECT_EQ(e.code(), 3);
        EXPECT_EQ(e.message(), QStringLiteral("LSP server fake crashed with exit code 3"));
    }
    // Checked without polling: the owner's callback has to have run by the time the pending
    // handshake fails.
    ASSERT_TRUE(crash.has_value());
    EXPECT_EQ(crash->code(), 3);
    EXPECT_FALSE(client.isInitialized());
}

TEST_F(LspClientProcess, FailedLaunchStaysFailed) {
    LspClient client(QStringLiteral("ghost"), {});
    // A missing working directory makes the launch itself fail.
    EXPECT_ANY_THROW(runTask(client.start(QStringLiteral("python3"), args("normal"), dir.filePath("missing/dir"), {})));
    EXPECT_TRUE(client.startFailed());
    // A second start with a valid directory does not throw, yet it does not revive the client
    // either: the next two calls still fail. A new attempt needs a new client.
    runTask(client.start(QStringLiteral("python3"), args("normal"), dir.path(), {}));
    EXPECT_ANY_THROW(runTask(client.initialize(Json::object())));
    EXPECT_ANY_THROW(client.onNotification(QStringLiteral("x"), [](const Json &) {}));
    // Stopping must still complete on a client whose launch failed.
    runTask(client.stop());
}

TEST_F(LspClientProcess, StopOnNeverStartedClientReturnsAtOnce) {
    LspClient client(QStringLiteral("idle"), {});
    QCoro::Task<void> stopping = client.stop();
    // A QCoro task runs eagerly until its first suspension, so being ready right after the call
    // means that stop() never suspended.
    EXPECT_TRUE(stopping.isReady()) << "the stop waited for something";
    runTask(std::move(stopping));
    EXPECT_FALSE(client.hasProcess());
}

}  // namespace

}  // namespace TL_UNITY_ID
