#include "tools/web_fetch/web_fetch_tool.h"
#include "support/test_paths.h"

#include "tool_registry.h"
#include "tools/web_fetch/web_fetch_http_client.h"
#include "tools/web_fetch/web_fetch_preapproved.h"

#include <QFile>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <map>

#include "support/coro_test.h"
#include "support/loopback_http.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

// Reads a test file by its place in the source tree, so the result doesn't depend on the working
// directory. The certificate and key come from here.
QByteArray fixture(const char *name) {
    QFile file((tl::test::sourceDir() + QStringLiteral("/tests/tools/web_fetch/")) + QLatin1String(name));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

/// A loopback HTTPS server answering each path with a scripted raw response; a path without
/// one is never answered (the time-out case).
class LoopbackHttpsServer {
public:
    LoopbackHttpsServer() {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(QSslCertificate(fixture("loopback_cert.pem")));
        config.setPrivateKey(QSslKey(fixture("loopback_key.pem"), QSsl::Rsa));
        // Concerns the server's side: it asks clients for no certificate. The client still
        // verifies the server's, which is why clientConfig adds the fixture certificate.
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        _server.setSslConfiguration(config);
        QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, &_server, [this] {
            // One signal may stand for several waiting connections, so they are taken until none
            // is left.
            while (auto *socket = qobject_cast<QSslSocket *>(_server.nextPendingConnection())) {
                test::readHttpRequests(socket, [this, socket](const test::HttpWireMessage &request) {
                    // Recorded before the response is looked up, so requests that get no answer
                    // are counted too.
                    requests.push_back({request.target, request.head});
                    auto it = responses.find(request.target);
                    if (it == responses.end()) return;
                    socket->write(it->second);
                    // Pending data is still written before the socket closes, so a large body
                    // isn't cut off. For a response without a length, this close is what marks the
                    // end of the body.
                    socket->disconnectFromHost();
                });
            }
        });
        // No port is named, so the system picks a free one; url and httpUrl read it back.
        _server.listen(QHostAddress::LocalHost);
    }

    /// Trusts the fixture certificate, as a client of this server must.
    static QSslConfiguration clientConfig() {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificate(QSslCertificate(fixture("loopback_cert.pem")));
        return config;
    }

    // The host can be given as "localhost" to name this same server differently, which is what the
    // cross-host redirect test needs.
    QString url(const char *path, const char *host = "127.0.0.1") const {
        return QStringLiteral("https://%1:%2%3").arg(QLatin1String(host)).arg(_server.serverPort()).arg(QLatin1String(path));
    }
    // Names the TLS port under the http scheme. A request sent there unencrypted could not
    // complete the handshake, so such a URL works only if the tool upgrades it.
    QString httpUrl(const char *path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(QLatin1String(path));
    }

    // Scripts the response for a path, replacing an earlier one. The headers are inserted
    // verbatim, so each must end in its own line break; without that it would run into the next
    // header.
    void respond(const QByteArray &path, int status, const QByteArray &reason, const QByteArray &headers, const QByteArray &body,
                 bool withLength = true) {
        // The raw text is assembled in wire order: status line, given headers, the closing notice,
        // an optional length, a blank line, then the body.
        QByteArray raw = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n" + headers + "Connection: close\r\n";
        if (withLength) raw += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        raw += "\r\n" + body;
        responses[path] = raw;
    }

    // Looked up when a request arrives, so a test can change the responses between calls.
    std::map<QByteArray, QByteArray> responses;
    // Each entry pairs the request target with the raw request head, in order of arrival, so tests
    // can check both what was asked for and how often.
    std::vector<std::pair<QByteArray, QByteArray>> requests;

private:
    QSslServer _server;
};

struct WebFetchFixture : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(QSslSocket::supportsSsl());
        auto client = std::make_shared<WebFetchHttpClient>();
        client->setSslConfiguration(LoopbackHttpsServer::clientConfig());
        tool = std::make_shared<WebFetchTool>(
            [this](QString prompt) -> QCoro::Task<QString> {
                // The prompt is recorded before the possible failure, so a failed summary leaves
                // its trace too.
                prompts << prompt;
                if (failSummary) throw std::runtime_error("model offline");
                co_return QStringLiteral("SUMMARY");
            },
            client);
        // The tool asks for the time on each use, so moving the member forward ages its cache
        // entries.
        tool->setClockForTesting([this] { return now; });
        registry.registerTool(tool);
    }

    // Dispatches one fetch as JSON text. The default prompt matters beyond convenience: the cache
    // depends on URL and prompt, so two calls with the same URL and no prompt given can share an
    // entry.
    Json call(const QString &url, const QString &prompt = QStringLiteral("what is here?")) {
        Json input{{"url", toStd(url)}, {"prompt", toStd(prompt)}};
        return test::runTask(registry.dispatch(QString::fromStdString(input.dump()), QStringLiteral("WebFetch"))).data;
    }
    static QString message(const Json &envelope) { return fromStd(envelope.value("message", std::string())); }
    // Yields an empty string when the key is absent, so a missing field shows up as a mismatch.
    static QString field(const Json &envelope, const char *key) { return fromStd(envelope["data"].value(key, std::string())); }
    /// The Markdown the secondary model was given for the last fetch.
    QString lastPageMarkdown() const {
        const QString p = prompts.last();
        const qsizetype start = p.indexOf(QStringLiteral("---\n")) + 4;
        return p.mid(start, p.indexOf(QStringLiteral("\n---\n"), start) - start);
    }

    LoopbackHttpsServer server;
    std::shared_ptr<WebFetchTool> tool;
    ToolRegistry registry;
    QStringList prompts;
    bool failSummary = false;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
};

TEST_F(WebFetchFixture, ConvertsAnHtmlPageAndAsksTheSecondaryModel) {
    server.respond("/page", 200, "OK", "Content-Type: text/html; charset=utf-8\r\n",
                   "<html><body><nav>menu</nav><main><h2>Docs</h2><p>See <a href=\"https://x.test/a\">the guide</a>.</p>"
                   "<ul><li>one<ul><li>deep</li></ul></li><li>two</li></ul>"
                   "<table><tr><th>k</th><th>v</th></tr><tr><td>a</td><td>1</td></tr></table>"
                   "<pre><code>int main() {\n  return 0;\n}</code></pre></main></body></html>");
    const Json out = call(server.url("/page"));
    ASSERT_TRUE(envelopeOk(out)) << out.dump();
    // The navigation text is gone and the main content remains. The nested list item stays on its
    // parent's line, table rows carry no separator line, and the code block keeps its line breaks
    // and indentation.
    EXPECT_EQ(lastPageMarkdown(), QStringLiteral("## Docs\n\nSee [the guide](https://x.test/a).\n\n- one  - deep\n- two\n\n"
                                                 "| k | v |\n| a | 1 |\n\n```\nint main() {\n  return 0;\n}\n```"));
    // The user's question follows the page after the closing marker, and the instructions come
    // after the question.
    EXPECT_TRUE(prompts.last().contains(QStringLiteral("\n---\n\nwhat is here?\n\nProvide a concise response based only on")));
    const Json &data = out["data"];
    // The keys are collected in iteration order and compared as a sequence. They aren't
    // alphabetical, so this also pins the order in which the tool inserts them.
    std::vector<std::string> keys;
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "code", "codeText", "result", "durationMs", "url", "output"}));
    EXPECT_EQ(data["code"], 200);
    EXPECT_EQ(field(out, "codeText"), QStringLiteral("OK"));
    EXPECT_EQ(field(out, "result"), QStringLiteral("SUMMARY"));
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_TRUE(server.requests[0].second.contains("User-Agent: TolvaneEngine-Agent/1.0 (compatible; WebFetch)"));
}

TEST_F(WebFetchFixture, CachesByUrlAndPromptForFifteenMinutes) {
    server.respond("/page", 200, "OK", "Content-Type: text/plain\r\n", "plain text");
    const Json first = call(server.url("/page"));
    ASSERT_TRUE(envelopeOk(first)) << first.dump();
    // A fresh result leaves the key out entirely instead of setting it to false.
    EXPECT_FALSE(first["data"].contains("cached"));

    now = now.addSecs(900);  // exactly the time-to-live still hits
    const Json hit = call(server.url("/page"));
    EXPECT_EQ(hit["data"]["cached"], true);
    // The hit repeats the size of the original body: "plain text" is 10 bytes.
    EXPECT_EQ(hit["data"]["bytes"], 10);
    EXPECT_EQ(hit["data"]["code"], 200);
    EXPECT_EQ(server.requests.size(), 1u);

    // The same URL with another question goes back to the server, so the cached item is the answer
    // to a prompt and not just the page.
    call(server.url("/page"), QStringLiteral("another question"));
    EXPECT_EQ(server.requests.size(), 2u);

    // The first entry is now 901 seconds old. The hit at 900 seconds must not have renewed it, or
    // this call would be served from the cache as well.
    now = now.addSecs(1);
    const Json expired = call(server.url("/page"));
    EXPECT_FALSE(expired["data"].contains("cached"));
    EXPECT_EQ(server.requests.size(), 3u);

    // 1536 bytes divided by 1024 gives the 1.5 KB on the card.
    const std::optional<ToolCardResult> card = tool->buildToolResultCard(Json{{"bytes", 1536}, {"code", 200}, {"cached", true}}, false);
    EXPECT_EQ(card->summary, QStringLiteral("Fetched HTTP 200, 1.5 KB (cached)"));
}

TEST_F(WebFetchFixture, UpgradesHttpToHttps) {
    server.respond("/page", 200, "OK", "Content-Type: text/plain\r\n", "hi");
    const Json out = call(server.httpUrl("/page"));
    ASSERT_TRUE(envelopeOk(out)) << out.dump();
    // The result names the address that was really fetched, with the https scheme, and not the one
    // that was typed.
    EXPECT_EQ(field(out, "url"), server.url("/page"));
}

TEST_F(WebFetchFixture, RequestsTheAddressThePermissionChecksSaw) {
    // Pairs a URL path as written with the one the server must receive. "%2F" decodes to a slash
    // and "%2e" to a dot, so the encoded rows collapse like the plain dot-dot row, and surplus
    // dot-dots at the top are dropped.
    const struct {
        const char *written;
        const char *requested;
    } cases[] = {
        {"/docs/../page", "/page"},
        {"/docs/%2e%2e/page", "/page"},
        {"/docs%2F..%2Fpage", "/page"},
        {"/../../page", "/page"},
        {"/docs/./page", "/docs/page"},
        {"/a%2541", "/a%2541"},  // decoded once: the server still sees "%41", not "A"
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.written);
        server.requests.clear();
        server.respond(c.requested, 200, "OK", "Content-Type: text/plain\r\n", "hi");
        // The written form doubles as the prompt. Several rows end at the same path, so a distinct
        // prompt gives each its own cache entry and the server really sees a request.
        const Json out = call(server.url(c.written), QString::fromUtf8(c.written));
        ASSERT_TRUE(envelopeOk(out)) << out.dump();
        ASSERT_EQ(server.requests.size(), 1u);
        EXPECT_EQ(server.requests[0].first, QByteArray(c.requested));
        // The reported URL is the normalised one too, so it agrees with the request that went out.
        EXPECT_EQ(field(out, "url"), server.url(c.requested));
    }
}

TEST_F(WebFetchFixture, RefusesOtherSchemesAndBadUrls) {
    // The row with a space in its host has a supported scheme and fails in parsing, so it gets a
    // different message from the scheme rows. The empty URL is caught as a missing argument.
    const struct {
        const char *url;
        const char *message;
    } cases[] = {
        {"ftp://example.com/file", "Error: Invalid URL \"ftp://example.com/file\". Only http(s) URLs are supported."},
        {"file:///etc/passwd", "Error: Invalid URL \"file:///etc/passwd\". Only http(s) URLs are supported."},
        {"example.com", "Error: Invalid URL \"example.com\". Only http(s) URLs are supported."},
        {"https://exa mple.com/", "Error: Invalid URL \"https://exa mple.com/\". The URL provided could not be parsed."},
        {"", "url is required"},
    };
    for (const auto &c : cases) {
        const Json out = call(QString::fromUtf8(c.url));
        EXPECT_EQ(out["error"], "ArgumentError") << c.url;
        EXPECT_EQ(message(out), QString::fromUtf8(c.message)) << c.url;
    }
    EXPECT_EQ(message(call(server.url("/x"), QString())), QStringLiteral("prompt is required"));
    // The refusals happen before any connection is made, including the one for the empty prompt.
    EXPECT_TRUE(server.requests.empty());
}

TEST_F(WebFetchFixture, ReportsCrossHostRedirectsAndFollowsSameHostOnes) {
    // Both names reach the same server, so the difference in host name alone has to trigger the
    // notice.
    server.respond("/away", 302, "Found", "Location: " + server.url("/page", "localhost").toUtf8() + "\r\n", "");
    const Json away = call(server.url("/away"));
    ASSERT_TRUE(envelopeOk(away)) << away.dump();
    const QString notice = field(away, "result");
    EXPECT_TRUE(notice.startsWith(QStringLiteral("REDIRECT DETECTED: The URL redirects to a different host.\n\nOriginal URL: ") +
                                  server.url("/away")));
    EXPECT_TRUE(notice.contains(QStringLiteral("\nStatus: 302 Found\n")));
    // The notice ends with the arguments for a follow-up call: the new address and the original
    // prompt.
    EXPECT_TRUE(notice.endsWith(QStringLiteral("- url: \"") + server.url("/page", "localhost") + QStringLiteral("\"\n- prompt: \"what is here?\"")));
    // The size is that of the notice in UTF-8, since the redirect itself had an empty body.
    EXPECT_EQ(away["data"]["bytes"], qint64(notice.toUtf8().size()));
    EXPECT_EQ(server.requests.size(), 1u);  // not followed
    // The notice is written by the tool itself, so the secondary model isn't consulted.
    EXPECT_TRUE(prompts.isEmpty());
    call(server.url("/away"));
    EXPECT_EQ(server.requests.size(), 2u);  // a notice is not cached

    // A relative location stays on the same host, so it is followed, and the status reported is
    // that of the final page.
    server.respond("/here", 301, "Moved Permanently", "Location: /page\r\n", "");
    server.respond("/page", 200, "OK", "Content-Type: text/html\r\n", "<p>landed</p>");
    const Json here = call(server.url("/here"));
    ASSERT_TRUE(envelopeOk(here)) << here.dump();
    EXPECT_EQ(here["data"]["code"], 200);
    EXPECT_EQ(lastPageMarkdown(), QStringLiteral("landed"));
}

TEST_F(WebFetchFixture, CapsTheBodyWhileItStreams) {
    // No length announced: only the running count can stop it.
    server.respond("/huge", 200, "OK", "Content-Type: text/plain\r\n", QByteArray(6 * 1024 * 1024, 'x'), false);
    const Json huge = call(server.url("/huge"));
    EXPECT_EQ(huge["error"], "ArgumentError");
    // The start and end of the message are matched, and the byte count between them is left open.
    EXPECT_TRUE(message(huge).startsWith(QStringLiteral("Response too large (")));
    EXPECT_TRUE(message(huge).endsWith(QStringLiteral(" bytes); WebFetch caps at 5242880 bytes."))) << message(huge).toStdString();

    // A body of exactly the cap is accepted, so the limit is inclusive. The full size is still
    // reported, while the text given to the model is cut separately at 50000 characters and marked
    // as truncated.
    server.respond("/exact", 200, "OK", "Content-Type: text/plain\r\n", QByteArray(5242880, 'y'));
    const Json exact = call(server.url("/exact"));
    ASSERT_TRUE(envelopeOk(exact)) << exact.dump().substr(0, 300);
    EXPECT_EQ(exact["data"]["bytes"], 5242880);
    EXPECT_TRUE(lastPageMarkdown().endsWith(QStringLiteral("[truncated to 50000 chars]")));
}

TEST_F(WebFetchFixture, DecodesByTheDeclaredCharset) {
    server.respond("/cp1251", 200, "OK", "Content-Type: text/plain; charset=windows-1251\r\n", QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2"));
    ASSERT_TRUE(envelopeOk(call(server.url("/cp1251"))));
    EXPECT_EQ(lastPageMarkdown(), QStringLiteral("Привет"));

    // This page declares no charset and its last letter is a single byte that isn't valid UTF-8,
    // so the expected text requires a single-byte fallback.
    server.respond("/latin", 200, "OK", "Content-Type: text/html\r\n", QByteArray("<p>caf\xe9</p>"));
    ASSERT_TRUE(envelopeOk(call(server.url("/latin"))));
    EXPECT_EQ(lastPageMarkdown(), QStringLiteral("café"));

    // A charset name nobody knows falls back in the same way instead of failing the fetch.
    server.respond("/unknown", 200, "OK", "Content-Type: text/plain; charset=x-no-such-charset\r\n", QByteArray("na\xefve"));
    ASSERT_TRUE(envelopeOk(call(server.url("/unknown"))));
    EXPECT_EQ(lastPageMarkdown(), QStringLiteral("naïve"));

    // JSON without a charset is read as UTF-8: the two bytes become one letter, where the fallback
    // used for the HTML page would give two.
    server.respond("/json", 200, "OK", "Content-Type: application/json\r\n", QByteArray("{\"a\":\"\xc3\xa9\"}"));
    ASSERT_TRUE(envelopeOk(call(server.url("/json"))));
    EXPECT_EQ(lastPageMarkdown(), QStringLiteral("{\"a\":\"é\"}"));

    // Bytes that break a declared UTF-8 charset are an error; the tool neither guesses another
    // charset nor substitutes characters.
    server.respond("/broken", 200, "OK", "Content-Type: text/plain; charset=utf-8\r\n", QByteArray("bad \xff\xfe bytes"));
    EXPECT_EQ(call(server.url("/broken"))["error"], "ExecutionError");
}

TEST_F(WebFetchFixture, TimesOutAndReportsConnectionFailures) {
    // The path below has no scripted response, so the server accepts the request and stays silent.
    // The short limit keeps the test quick.
    tool->setTimeoutMsForTesting(400);
    const Json slow = call(server.url("/never-answered"));
    EXPECT_EQ(message(slow), QStringLiteral("Timeout while fetching ") + server.url("/never-answered"));

    // Relies on nothing listening on that port, so the connection itself fails and is worded
    // differently from a time-out.
    const Json refused = call(QStringLiteral("https://127.0.0.1:1/"));
    EXPECT_EQ(refused["error"], "ArgumentError");
    EXPECT_TRUE(message(refused).startsWith(QStringLiteral("Fetch failed: "))) << message(refused).toStdString();
}

TEST_F(WebFetchFixture, ErrorStatusesArePagesAndASummaryFailureKeepsTheMarkdown) {
    // Combines two conditions in one fetch: an error status, which is treated as a page and
    // converted, and a model that throws. The call still succeeds, with the model's error text
    // followed by the raw Markdown.
    failSummary = true;
    server.respond("/missing", 404, "Not Found", "Content-Type: text/html\r\n", "<h1>Nope</h1>");
    const Json out = call(server.url("/missing"));
    ASSERT_TRUE(envelopeOk(out)) << out.dump();
    EXPECT_EQ(out["data"]["code"], 404);
    EXPECT_EQ(field(out, "codeText"), QStringLiteral("Not Found"));
    EXPECT_EQ(field(out, "result"), QStringLiteral("Secondary-model summary failed (model offline). Raw markdown:\n\n# Nope"));
}

TEST_F(WebFetchFixture, AnAbortedTurnFetchesNothing) {
    server.respond("/page", 200, "OK", "Content-Type: text/plain\r\n", "hi");
    DispatchOptions options;
    options.abortSignal = std::make_shared<AbortSignal>();
    // Aborted before dispatch, although the page is scripted and would load. The empty request
    // list at the end shows that the signal is honoured before anything is sent.
    options.abortSignal->abort();
    const Json input{{"url", toStd(server.url("/page"))}, {"prompt", "p"}};
    const Json out = test::runTask(registry.dispatch(QString::fromStdString(input.dump()), QStringLiteral("WebFetch"), options)).data;
    EXPECT_EQ(message(out), QStringLiteral("interrupted by user"));
    EXPECT_TRUE(server.requests.empty());
}

// The host must match as a whole, so a name that merely contains a listed one is refused. Where a
// path prefix is listed, it matches at a segment boundary: /docs and /docs/cli pass, /docsmith and
// / don't.
TEST(WebFetchPreapproved, MatchesHostsAndPathPrefixes) {
    EXPECT_TRUE(isPreapprovedWebFetchHost(QStringLiteral("docs.python.org"), QStringLiteral("/3/")));
    EXPECT_FALSE(isPreapprovedWebFetchHost(QStringLiteral("evil.docs.python.org.test"), QStringLiteral("/")));
    EXPECT_TRUE(isPreapprovedWebFetchHost(QStringLiteral("vercel.com"), QStringLiteral("/docs")));
    EXPECT_TRUE(isPreapprovedWebFetchHost(QStringLiteral("vercel.com"), QStringLiteral("/docs/cli")));
    EXPECT_FALSE(isPreapprovedWebFetchHost(QStringLiteral("vercel.com"), QStringLiteral("/docsmith")));
    EXPECT_FALSE(isPreapprovedWebFetchHost(QStringLiteral("vercel.com"), QStringLiteral("/")));
}

TEST(WebFetchPresentation, SummariesAndClassifierInput) {
    // No model callback is needed, because the methods called here work from the input alone and
    // fetch nothing.
    WebFetchTool tool(nullptr);
    const Json input{{"url", "https://docs.example.org/x"}, {"prompt", "p"}};
    EXPECT_EQ(tool.getToolUseSummary(input), QStringLiteral("docs.example.org"));
    EXPECT_EQ(tool.getActivityDescription(input), QStringLiteral("Fetching docs.example.org"));
    // Without a URL there is no host to name, so a general phrase is used.
    EXPECT_EQ(tool.getActivityDescription(Json::object()), QStringLiteral("Fetching web page"));
    // The flag selects the long form with both arguments labelled; without it, just the URL is
    // shown.
    EXPECT_EQ(tool.renderToolUseMessage(input, true), QStringLiteral("url: \"https://docs.example.org/x\", prompt: \"p\""));
    EXPECT_EQ(tool.renderToolUseMessage(input, false), QStringLiteral("https://docs.example.org/x"));
    EXPECT_EQ(tool.toAutoClassifierInput(input), QStringLiteral("https://docs.example.org/x: p"));
    // With no input there is nothing to classify, which is reported as an absent value and not as
    // an empty string.
    EXPECT_EQ(tool.toAutoClassifierInput(Json::object()), std::nullopt);
    EXPECT_TRUE(tool.isReadOnlyCall(input));
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
