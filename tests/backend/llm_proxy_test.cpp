// The model proxy against a real upstream on loopback (the scripted model server, which logs
// every request it receives): what reaches the provider, what the call costs, and that the
// operator's key goes nowhere else.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>

#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <functional>

#include <QTimer>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "service/client_presence.h"
#include "service/response_stream.h"
#include "scheduler/writer_turn.h"
#include "support/backend_service_fixture.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"
#include "utils/log.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

/// Credits per dollar (the service's default) and the catalogue's prices in dollars per million tokens.
constexpr double kCreditsPerUsd = 10000, kInputPrice = 3, kOutputPrice = 15;

/// A catalogue row whose one "chat" child speaks `protocol` at `baseUrl` under the upstream name
/// `<id>-provider`, with the key stored under "key-<id>".
Json catalogueRow(const QString &id, const QString &baseUrl, const QString &protocol = QStringLiteral("openai_compat")) {
    const Json child{{"protocol", toStd(protocol)},         {"base_url", toStd(baseUrl)},
                     {"model", toStd(id + "-provider")},    {"api_key_ref", toStd("key-" + id)},
                     {"input_price_per_mtok", kInputPrice}, {"output_price_per_mtok", kOutputPrice},
                     {"cache_read_price_per_mtok", 0},      {"cache_write_price_per_mtok", 0}};
    return Json{{"id", toStd(id)}, {"display_name", toStd(id)}, {"mode", "single"}, {"children", Json{{"chat", child}}}};
}

/// Credits for a usage at the catalogue's prices, rounded up as the proxy bills.
qint64 creditsFor(qint64 inputTokens, qint64 outputTokens) {
    return qint64(std::ceil((inputTokens * kInputPrice + outputTokens * kOutputPrice) / 1e6 * kCreditsPerUsd));
}

class LlmProxyTest : public test::BackendServiceFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BackendServiceFixture::SetUp());
        ASSERT_TRUE(upstream.start());
        ASSERT_TRUE(elsewhere.start());
        base = upstream.baseUrl() + "/tenant/v1";
        service->rows().insertAsService("cc_ai_models", catalogueRow("fast", base));
        service->rows().insertAsService("cc_ai_models", catalogueRow("deep", base, "varavavav"));
        Json off = catalogueRow("off", base);
        off["enabled"] = false;
        service->rows().insertAsService("cc_ai_models", off);
        for (const char *id : {"fast", "deep", "off"})
            service->rows().insertAsService("cc_ai_model_secrets", Json{{"model_id", std::string("key-") + id}, {"api_key", "sk-operator"}});
        const auto signedUp = post("/auth/v1/signup", Json{{"email", "buyer@example.com"}, {"password", "password-1"}});
        ASSERT_EQ(signedUp.status, 200) << signedUp.body.toStdString();
        token = jsonString(signedUp.jsonBody(), "access_token");
        userId = jsonString(signedUp.jsonBody()["user"], "id");
    }

    HttpResponse post(const QString &path, const Json &body, const QString &bearer = {}) {
        HttpRequest r = request("POST", path, jsonBytes(body), bearer);
        r.headers.insert("content-type", "application/json");
        return handle(r);
    }

    void setBalance(double credits) {
        const Json row{{"user_id", toStd(userId)}, {"credits", credits}};
        service->rows().remove(*service->tables().find("user_balances"), row);
        service->rows().insertAsService("user_balances", row);
    }
    double balance() {
        const auto row = service->rows().find(*service->tables().find("user_balances"), Json{{"user_id", toStd(userId)}});
        return row ? row->value("credits", 0.0) : -1;
    }
    std::vector<Json> ledger() { return service->rows().scan(*service->tables().find("billing_ledger"), userId); }

    /// The envelope the application sends for a chat completion of "fast", with a request id of its own.
    Json envelope(const Json &body = Json{{"model", "fast-provider"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                                          {"max_tokens", 100}}) {
        return Json{{"model_id", "fast"}, {"provider_url", toStd(base + "/chat/completions")}, {"auth_style", "bearer"},
                    {"body", body}, {"request_id", "req-" + std::to_string(++requests)}};
    }
    /// A call through the service; a streamed answer is read to its end.
    HttpResponse proxy(const Json &envelope) {
        HttpResponse r = post("/functions/v1/llm-proxy", envelope, token);
        if (r.stream) r.body = readStream(r.stream).body();
        return r;
    }

    struct StreamRead {
        QList<QByteArray> pieces;
        bool finished = false;
        QByteArray body() const { return pieces.join(); }
    };
    /// The pieces of a streamed body until it ends (at most 20 s); `onPiece` sees each as it comes.
    static StreamRead readStream(const std::shared_ptr<ResponseStream> &stream,
                                 const std::function<void(const StreamRead &)> &onPiece = {}) {
        StreamRead read;
        QObject context;
        QObject::connect(stream.get(), &ResponseStream::pieceReady, &context, [&](const QByteArray &piece) {
            read.pieces << piece;
            if (onPiece) onPiece(read);
        });
        QObject::connect(stream.get(), &ResponseStream::finished, &context, [&] { read.finished = true; });
        EXPECT_TRUE(test::spinUntil([&] { return read.finished || stream->isFinished(); }, 20000));
        read.finished = true;
        return read;
    }

    qint64 reservationsHeld() {
        SQLite::Statement q(service->rows().db(), "SELECT COUNT(*) FROM model_proxy_reservations");
        q.executeStep();
        return q.getColumn(0).getInt64();
    }
    Json balanceRow() {
        return service->rows().find(*service->tables().find("user_balances"), Json{{"user_id", toStd(userId)}}).value_or(Json());
    }
    /// Credits added to the balance by the operator, the debt left as it is.
    void topUp(double credits) {
        const Json before = balanceRow();
        Json after = before;
        after["credits"] = before.value("credits", 0.0) + credits;
        service->rows().write(*service->tables().find("user_balances"), after, std::optional<Json>(before), false);
    }

    struct Buyer {
        QString token, userId;
    };
    /// Another user, signed up with `credits`.
    Buyer signUpBuyer(const QString &email, double credits) {
        const auto signedUp = post("/auth/v1/signup", Json{{"email", toStd(email)}, {"password", "password-2"}});
        EXPECT_EQ(signedUp.status, 200) << signedUp.body.toStdString();
        const Buyer buyer{jsonString(signedUp.jsonBody(), "access_token"), jsonString(signedUp.jsonBody()["user"], "id")};
        service->rows().insertAsService("user_balances", Json{{"user_id", toStd(buyer.userId)}, {"credits", credits}});
        return buyer;
    }

    /// A plain call, answered and billed as usual.
    void expectNormalCallServed() {
        const double before = balance();
        upstream.enqueue(test::ScriptedTurn::okText());
        const auto r = proxy(envelope());
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        EXPECT_EQ(balance(), before - creditsFor(12, 7));
    }

    test::ScriptedModelServer upstream, elsewhere;
    QString base, token, userId;
    int requests = 0;
};

// Whatever the caller puts in the body, the catalogue row decides the upstream model and so the
// price; a stream is asked for its usage and billed from it or, when none arrives, from the text
// it carried: a request of 400 ASCII characters is about 100 tokens, not its bytes.
TEST_F(LlmProxyTest, CallsAreForwardedAndBilledAsTheCatalogueModel) {
    setBalance(100000);
    const Json messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
    const Json sseWithoutUsage = Json{{"choices", Json::array({Json{{"index", 0}, {"delta", {{"content", "free?"}}}, {"finish_reason", "stop"}}})}};
    struct Case {
        const char *name;
        QString modelId;
        QString path;
        Json body;
        std::optional<QByteArray> rawAnswer;  // the upstream's answer bytes instead of a scripted turn
        const char *forwardedModel;
        qint64 forwardedMaxTokens;
        std::optional<bool> includeUsage;  // the forwarded "stream_options.include_usage"; none: absent
        /// The credits charged, from the body as the upstream received it.
        std::function<qint64(const QByteArray &forwarded)> charge;
    };
    const auto usageCharge = [](const QByteArray &) { return creditsFor(12, 7); };
    // "fast-provider", "user" and 400 letters: 417 ASCII characters, 105 tokens; the answer "free?" 2.
    const Json longMessages = Json::array({Json{{"role", "user"}, {"content", std::string(400, 'a')}}});
    const auto textCharge = [](const QByteArray &forwarded) {
        EXPECT_GT(forwarded.size(), 450);  // billed per byte, the call would cost 30 credits
        return creditsFor(105, 2);
    };
    const std::vector<Case> cases{
        {"a plain call naming a cheaper model", "fast", "/chat/completions",
         Json{{"model", "cheapest-model"}, {"messages", messages}, {"max_tokens", 100}}, {}, "fast-provider", 100, {}, usageCharge},
        {"a stream that does not ask for usage", "fast", "/chat/completions",
         Json{{"model", "fast-provider"}, {"messages", messages}, {"max_tokens", 100}, {"stream", true}}, {}, "fast-provider", 100, true,
         usageCharge},
        {"a stream that declines usage", "fast", "/chat/completions",
         Json{{"model", "fast-provider"}, {"messages", messages}, {"max_tokens", 100}, {"stream", true},
              {"stream_options", {{"include_usage", false}}}},
         {}, "fast-provider", 100, true, usageCharge},
        {"a Messages stream, whose events carry the usage", "deep", "/v1/messages",
         Json{{"model", "other"}, {"messages", messages}, {"max_tokens", 100}, {"stream", true}}, {}, "deep-provider", 100, {}, usageCharge},
        {"a stream whose upstream sends no usage", "fast", "/chat/completions",
         Json{{"model", "fast-provider"}, {"messages", longMessages}, {"max_tokens", 100}, {"stream", true}},
         "data: " + jsonBytes(sseWithoutUsage) + "\n\ndata: [DONE]\n\n", "fast-provider", 100, true, textCharge},
        {"a call without an output bound gets the row's", "fast", "/chat/completions",
         Json{{"model", "fast-provider"}, {"messages", longMessages}, {"stream", true}},
         "data: " + jsonBytes(sseWithoutUsage) + "\n\ndata: [DONE]\n\n", "fast-provider", 8192, true, textCharge},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedTurn turn = test::ScriptedTurn::okText();
        turn.rawBody = c.rawAnswer;
        upstream.enqueue(turn);
        const double before = balance();
        const qsizetype seen = upstream.requests().size();
        Json call = envelope(c.body);
        call["model_id"] = toStd(c.modelId);
        call["provider_url"] = toStd(base + c.path);
        // Headers of the caller's own, hop-by-hop ones and a host among them, stay with the proxy.
        HttpRequest sent = request("POST", "/functions/v1/llm-proxy", jsonBytes(call), token);
        sent.headers.insert("content-type", "application/json");
        for (const char *name : {"host", "connection", "transfer-encoding", "upgrade", "x-forwarded-host", "cookie"})
            sent.headers.insert(name, "from-caller");
        HttpResponse r = handle(sent);
        if (r.stream) r.body = readStream(r.stream).body();
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        ASSERT_EQ(upstream.requests().size(), seen + 1);
        const test::RecordedRequest &forwarded = upstream.requests().last();
        EXPECT_EQ(forwarded.path, QStringLiteral("/tenant/v1") + c.path);
        QStringList names;
        for (const auto &[name, value] : forwarded.headers) {
            names << QString::fromLatin1(name.toLower());
            EXPECT_NE(value, "from-caller") << name.toStdString();
        }
        names.sort();
        EXPECT_EQ(names.join(' ').toStdString(), "authorization connection content-length content-type host");
        EXPECT_EQ(forwarded.header("host"), QUrl(base).authority().toLatin1());
        EXPECT_EQ(jsonString(forwarded.json, "model"), QString::fromLatin1(c.forwardedModel));
        EXPECT_EQ(jsonInt(forwarded.json, "max_tokens"), c.forwardedMaxTokens);
        const Json options = forwarded.json.value("stream_options", Json());
        if (c.includeUsage) EXPECT_EQ(options.value("include_usage", Json()), Json(*c.includeUsage)) << forwarded.body.toStdString();
        else EXPECT_FALSE(forwarded.json.contains("stream_options")) << forwarded.body.toStdString();
        const qint64 charge = c.charge(forwarded.body);
        EXPECT_EQ(balance(), before - charge);
        ASSERT_FALSE(ledger().empty());
        const Json entry = ledger().back();
        EXPECT_EQ(entry.value("amount", Json()), Json(-charge));
        EXPECT_EQ(jsonString(entry, "model_id"), c.modelId);
    }
}

// A call holds its ceiling while it runs: calls started side by side are served only as far as
// the balance covers all of them, the rest are refused before they reach the upstream, and no
// balance goes below zero.
TEST_F(LlmProxyTest, ParallelCallsNeverSpendMoreThanTheBalance) {
    // Each call's ceiling: 1000 output tokens at 15 $/Mtok (150 credits) and its few hundred
    // request bytes as input tokens, so two fit in 400 credits and three do not.
    struct Case {
        double balance;
        int served;
    };
    const Case cases[] = {{1, 0}, {400, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.balance);
        setBalance(c.balance);
        const size_t entries = ledger().size();
        const qsizetype seen = upstream.requests().size();
        // Turns for the calls that may be served: one served beyond them fails with the upstream's error.
        for (int i = 0; i < c.served; ++i) {
            test::ScriptedTurn turn = test::ScriptedTurn::okText();
            turn.eventDelayMs = 200;  // the calls overlap
            upstream.enqueue(turn);
        }
        Json body{{"model", "fast-provider"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}, {"max_tokens", 1000}};
        std::vector<QCoro::Task<HttpResponse>> calls;
        for (int i = 0; i < 8; ++i) {
            HttpRequest r = request("POST", "/functions/v1/llm-proxy", jsonBytes(envelope(body)), token);
            r.headers.insert("content-type", "application/json");
            calls.push_back(service->handle(r));
        }
        const auto answers = test::runTask([](std::vector<QCoro::Task<HttpResponse>> all) -> QCoro::Task<std::vector<HttpResponse>> {
            std::vector<HttpResponse> out;
            for (auto &call : all) out.push_back(co_await std::move(call));
            co_return out;
        }(std::move(calls)));
        int served = 0;
        for (const HttpResponse &a : answers) {
            if (a.status == 200) ++served;
            else EXPECT_EQ(a.status, 402) << a.body.toStdString();
        }
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(upstream.requests().size() - seen, c.served);
        EXPECT_EQ(balance(), c.balance - c.served * creditsFor(12, 7));
        EXPECT_EQ(ledger().size() - entries, size_t(c.served));
        // Settled calls hold nothing any more.
        if (c.served > 0) expectNormalCallServed();
    }
    // Nor does the service key write a balance below zero.
    HttpRequest overdraw = request("PATCH", "/rest/v1/user_balances?user_id=eq." + userId, jsonBytes(Json{{"credits", -5}}),
                                   service->keys().serviceKey);
    overdraw.headers.insert("content-type", "application/json");
    const auto refused = handle(overdraw);
    EXPECT_EQ(refused.status, 400) << refused.body.toStdString();
    EXPECT_EQ(jsonString(refused.jsonBody(), "code"), QStringLiteral("23514"));
    EXPECT_GE(balance(), 0);
}

// Requests that must not reach the upstream, nor any other with the operator's key: each is
// refused and charges nothing, and the next normal call is served.
TEST_F(LlmProxyTest, CallsOutsideTheCatalogueOrItsEndpointAreRefused) {
    setBalance(100000);
    // A generic upstream that an older configuration named is never used.
    QFile settings(QDir(service->options().dataDir).filePath("settings.json"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(jsonBytes(Json{{"llm_proxy", {{"url", toStd(elsewhere.baseUrl() + "/chat/completions")}, {"api_key", "sk-generic"}}}}));
    settings.close();
    const auto providerUrl = [](const QString &url) { return [url](Json &e) { e["provider_url"] = toStd(url); }; };
    const auto maxTokens = [](const Json &value) { return [value](Json &e) { e["body"]["max_tokens"] = value; }; };
    const QString host = QStringLiteral("http://127.0.0.1:%1").arg(upstream.port());
    struct Case {
        const char *name;
        std::function<void(Json &)> change;
        int status;
    };
    const std::vector<Case> cases{
        {"an unknown model", [](Json &e) { e["model_id"] = "nope"; }, 404},
        {"an empty model id", [](Json &e) { e["model_id"] = ""; }, 404},
        {"no model id", [](Json &e) { e.erase("model_id"); }, 404},
        {"a disabled model", [](Json &e) { e["model_id"] = "off"; }, 403},
        {"dot segments leading out of the endpoint", providerUrl(base + "/../../outside"), 400},
        {"percent-encoded dot segments", providerUrl(base + "/%2e%2e/%2E%2E/outside"), 400},
        {"an encoded slash", providerUrl(base + "/..%2F..%2Foutside"), 400},
        {"an encoded backslash", providerUrl(base + "/..%5C..%5Coutside"), 400},
        {"a path beside the endpoint's", providerUrl(host + "/tenant/v1-other/chat/completions"), 400},
        {"another port of the same host", providerUrl(elsewhere.baseUrl() + "/tenant/v1/chat/completions"), 400},
        {"another scheme", providerUrl("https://127.0.0.1:" + QString::number(upstream.port()) + "/tenant/v1/chat/completions"), 400},
        {"an output bound that is no number", maxTokens("lots"), 400},
        {"an output bound of zero", maxTokens(0), 400},
        {"a negative output bound", maxTokens(-5), 400},
        {"an output bound above the model's", maxTokens(8193), 400},
        {"an output bound of 2^62 with three answers", [](Json &e) { e["body"]["max_tokens"] = std::uint64_t(1) << 62; e["body"]["n"] = 3; }, 400},
        {"an output bound beyond any integer", [](Json &e) { e["body"]["max_tokens"] = std::numeric_limits<std::uint64_t>::max(); }, 400},
        {"a completion bound above the model's", [](Json &e) { e["body"]["max_completion_tokens"] = 100000; }, 400},
        {"a responses-style output bound above the model's", [](Json &e) { e["body"]["max_output_tokens"] = 100000; }, 400},
        {"more answers than a call may ask for", [](Json &e) { e["body"]["n"] = 9; }, 400},
        {"no answer at all", [](Json &e) { e["body"]["n"] = 0; }, 400},
        {"another endpoint of the provider", providerUrl(base + "/responses"), 400},
        {"another endpoint under the base", providerUrl(base + "/v1/responses"), 400},
        {"the Messages endpoint of a chat-completions model", providerUrl(base + "/v1/messages"), 400},
        {"the base URL itself", providerUrl(base), 400},
        {"the endpoint with a query", providerUrl(base + "/chat/completions?api-version=1"), 400},
        {"no request id", [](Json &e) { e.erase("request_id"); }, 400},
        {"a request id that is no string", [](Json &e) { e["request_id"] = 7; }, 400},
        {"a request id too long", [](Json &e) { e["request_id"] = std::string(129, 'r'); }, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json call = envelope();
        c.change(call);
        const qsizetype seen = upstream.requests().size();
        const double before = balance();
        const auto r = proxy(call);
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        EXPECT_TRUE(r.jsonBody().value("error", Json()).is_string()) << r.body.toStdString();
        EXPECT_EQ(upstream.requests().size(), seen);
        EXPECT_TRUE(elsewhere.requests().isEmpty());
        EXPECT_EQ(balance(), before);
        expectNormalCallServed();
    }
}

// A redirect outside the model's base URL is not followed, to another origin or to another path
// of the same one: the key never leaves its endpoint, and nothing is charged.
TEST_F(LlmProxyTest, ARedirectOutsideTheBaseIsNotFollowed) {
    setBalance(100000);
    const QString host = QStringLiteral("http://127.0.0.1:%1").arg(upstream.port());
    const struct {
        const char *name;
        QString location;
        test::ScriptedModelServer *target;
    } cases[] = {
        {"another origin", elsewhere.baseUrl() + "/tenant/v1/chat/completions", &elsewhere},
        {"another path of the same origin", host + "/billing/export", &upstream},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedTurn redirect;
        redirect.httpStatus = 307;
        redirect.extraHeaders = {{"Location", c.location.toUtf8()}};
        upstream.enqueue(redirect);
        c.target->enqueue(test::ScriptedTurn::okText());  // a followed redirect would be answered
        const qsizetype seen = upstream.requests().size();
        const qsizetype seenElsewhere = elsewhere.requests().size();
        const auto r = proxy(envelope());
        EXPECT_EQ(r.status, 502) << r.body.toStdString();
        EXPECT_EQ(upstream.requests().last().header("authorization"), QByteArray("Bearer sk-operator"));
        EXPECT_EQ(upstream.requests().size() + elsewhere.requests().size(), seen + seenElsewhere + 1);
        EXPECT_EQ(balance(), 100000);
        EXPECT_EQ(reservationsHeld(), 0);
        // The turn a followed redirect would have taken is still waiting: the next call takes it.
        if (c.target == &elsewhere) {
            ASSERT_EQ(elsewhere.pendingTurns(), 1);
            elsewhere.clearRequests();
            continue;
        }
        const double before = balance();
        EXPECT_EQ(proxy(envelope()).status, 200);
        EXPECT_EQ(balance(), before - creditsFor(12, 7));
    }
}

// Bounds that would overflow the ceiling are refused before any arithmetic, beside five calls
// started side by side on 5 credits: as many as the balance covers are served, the rest are
// refused before the upstream, and the balance never goes below zero.
TEST_F(LlmProxyTest, OverflowingBoundsBesideParallelCallsOnFiveCredits) {
    setBalance(5);
    // One output token: each call's ceiling is its ~150 request bytes at 0.03 credits each plus
    // 0.15 for the token, between 4 and 5 credits, so one call fits and four do not.
    const Json small{{"model", "fast-provider"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}, {"max_tokens", 1}};
    Json huge = small;
    huge["max_tokens"] = std::uint64_t(1) << 62;
    huge["n"] = 3;
    for (int i = 0; i < 5; ++i) {
        test::ScriptedTurn turn = test::ScriptedTurn::okText();
        turn.inputTokens = 10;
        turn.outputTokens = 1;
        turn.eventDelayMs = 200;  // the calls overlap
        upstream.enqueue(turn);
    }
    std::vector<QCoro::Task<HttpResponse>> calls;
    for (int i = 0; i < 6; ++i) {
        HttpRequest r = request("POST", "/functions/v1/llm-proxy", jsonBytes(envelope(i == 2 ? huge : small)), token);
        r.headers.insert("content-type", "application/json");
        calls.push_back(service->handle(r));
    }
    const auto answers = test::runTask([](std::vector<QCoro::Task<HttpResponse>> all) -> QCoro::Task<std::vector<HttpResponse>> {
        std::vector<HttpResponse> out;
        for (auto &call : all) out.push_back(co_await std::move(call));
        co_return out;
    }(std::move(calls)));
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_EQ(answers[2].status, 400) << answers[2].body.toStdString();
    int served = 0;
    for (size_t i = 0; i < answers.size(); ++i) {
        if (i == 2) continue;
        if (answers[i].status == 200) ++served;
        else EXPECT_EQ(answers[i].status, 402) << answers[i].body.toStdString();
    }
    EXPECT_EQ(served, 1);
    EXPECT_EQ(upstream.requests().size(), 1);
    const qint64 each = qint64(std::ceil((10 * kInputPrice + 1 * kOutputPrice) / 1e6 * kCreditsPerUsd));
    EXPECT_EQ(balance(), 5 - each);
    EXPECT_GE(balance(), 0);
    EXPECT_EQ(reservationsHeld(), 0);
    EXPECT_EQ(jsonInt(balanceRow(), "debt"), 0);
}

// A provider's report is never billed above the ceiling the call reserved: ten calls side by side
// whose upstream reports 200,000 input and 100,000 output tokens each cost at most their ceilings,
// no debt arises, and each report is logged with its call. A part the provider fetches itself (a
// remote image) holds the whole context window.
TEST_F(LlmProxyTest, AReportAboveTheCeilingIsBilledAtTheCeilingAndLogged) {
    setBalance(30);
    Json withRemoteImage{{"model", "fast-provider"},
                         {"messages", Json::array({Json{{"role", "user"},
                                                        {"content", Json::array({Json{{"type", "image_url"},
                                                                                     {"image_url", {{"url", "https://img.example/x.png"}}}}})}}})},
                         {"max_tokens", 10}};
    const qsizetype seen = upstream.requests().size();
    const auto remote = proxy(envelope(withRemoteImage));
    EXPECT_EQ(remote.status, 402) << "a remote image holds the whole window: " << remote.body.toStdString();
    EXPECT_EQ(upstream.requests().size(), seen);

    setBalance(5000);
    static QStringList logged;
    logged.clear();
    setLogSink([](const QString &line) { logged << line; });
    for (int i = 0; i < 10; ++i) {
        test::ScriptedTurn dear = test::ScriptedTurn::okText();
        dear.inputTokens = 200000;
        dear.outputTokens = 100000;
        dear.eventDelayMs = 100;  // the calls overlap
        upstream.enqueue(dear);
    }
    std::vector<QCoro::Task<HttpResponse>> calls;
    for (int i = 0; i < 10; ++i) {
        HttpRequest r = request("POST", "/functions/v1/llm-proxy", jsonBytes(envelope()), token);
        r.headers.insert("content-type", "application/json");
        calls.push_back(service->handle(r));
    }
    const auto answers = test::runTask([](std::vector<QCoro::Task<HttpResponse>> all) -> QCoro::Task<std::vector<HttpResponse>> {
        std::vector<HttpResponse> out;
        for (auto &call : all) out.push_back(co_await std::move(call));
        co_return out;
    }(std::move(calls)));
    setLogSink(nullptr);
    for (const HttpResponse &a : answers) EXPECT_EQ(a.status, 200) << a.body.toStdString();
    // Each call's ceiling: its request bytes (under 300) as input tokens and 100 output tokens.
    const qint64 ceiling = creditsFor(300, 100);
    const std::vector<Json> entries = ledger();
    ASSERT_EQ(entries.size(), 10u);
    for (const Json &entry : entries) {
        EXPECT_LE(-jsonInt(entry, "amount"), ceiling);
        EXPECT_GT(-jsonInt(entry, "amount"), 0);
    }
    EXPECT_GE(balance(), 5000 - 10 * ceiling);
    EXPECT_EQ(jsonInt(balanceRow(), "debt"), 0);
    EXPECT_EQ(reservationsHeld(), 0);
    EXPECT_EQ(logged.filter(QStringLiteral("above the call's ceiling")).size(), 10) << logged.join('\n').toStdString();
    EXPECT_EQ(logged.filter(QStringLiteral("request req-")).size(), logged.filter(QStringLiteral("above the call's ceiling")).size());
}

// A debt left by an earlier call blocks the next call before the upstream, also after a top-up
// too small to pay it; a top-up that covers it pays the debt first, then the call is served.
TEST_F(LlmProxyTest, ADebtBlocksTheNextCallUntilATopUpPaysIt) {
    setBalance(100);
    Json indebted = balanceRow();
    indebted["debt"] = 500;
    service->rows().write(*service->tables().find("user_balances"), indebted, std::optional<Json>(balanceRow()), false);
    const qsizetype before = upstream.requests().size();
    const auto blocked = proxy(envelope());
    EXPECT_EQ(blocked.status, 402) << blocked.body.toStdString();
    EXPECT_TRUE(jsonString(blocked.jsonBody(), "error").contains(QStringLiteral("debt"))) << blocked.body.toStdString();
    EXPECT_EQ(upstream.requests().size(), before);
    EXPECT_EQ(balance(), 100);

    topUp(100000);
    upstream.enqueue(test::ScriptedTurn::okText());
    EXPECT_EQ(proxy(envelope()).status, 200);
    EXPECT_EQ(jsonInt(balanceRow(), "debt"), 0);
    EXPECT_EQ(balance(), 100 + 100000 - 500 - creditsFor(12, 7));
    const std::vector<Json> entries = ledger();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(jsonString(entries[entries.size() - 2], "type"), QStringLiteral("debt"));
    EXPECT_EQ(entries[entries.size() - 2].value("amount", Json()), Json(-500));
    EXPECT_EQ(reservationsHeld(), 0);
}

// A second signed-in user tries what a hostile one would: crediting itself, writing the ledger,
// repricing the catalogue, reading the buyer's balance and ledger, and spending the buyer's
// credits with the buyer's request id. Nothing of it changes a balance, a price or the ledger,
// and its own call is billed to itself alone.
TEST_F(LlmProxyTest, ASecondUserNeitherCreditsItselfNorReadsOrSpendsTheBuyers) {
    setBalance(100000);
    upstream.enqueue(test::ScriptedTurn::okText());
    const Json buyersCall = envelope();
    ASSERT_EQ(proxy(buyersCall).status, 200);
    const auto signedUp = post("/auth/v1/signup", Json{{"email", "mallory@example.com"}, {"password", "password-2"}});
    ASSERT_EQ(signedUp.status, 200) << signedUp.body.toStdString();
    const QString mallory = jsonString(signedUp.jsonBody(), "access_token");
    const QString malloryId = jsonString(signedUp.jsonBody()["user"], "id");
    const TableSpec &balances = *service->tables().find("user_balances");
    service->rows().insertAsService("user_balances", Json{{"user_id", toStd(malloryId)}, {"credits", 1000}});
    const auto rest = [&](const QByteArray &method, const QString &path, const Json &body) {
        HttpRequest r = request(method, path, body.is_null() ? QByteArray() : jsonBytes(body), mallory);
        r.headers.insert("content-type", "application/json");
        r.headers.insert("prefer", "return=representation,resolution=merge-duplicates");
        return handle(r);
    };
    const Json catalogueBefore = service->rows().find(*service->tables().find("cc_ai_models"), Json{{"id", "fast"}}).value();
    const double buyersBalance = balance();
    const size_t buyersEntries = ledger().size();
    const Json rich{{"user_id", toStd(malloryId)}, {"credits", 1e9}, {"debt", 0}};
    Json freeModel = catalogueBefore;
    freeModel["children"]["chat"]["input_price_per_mtok"] = 0;
    freeModel["children"]["chat"]["output_price_per_mtok"] = 0;
    const struct {
        const char *name;
        QByteArray method;
        QString path;
        Json body;
    } attempts[] = {
        {"insert a balance of its own", "POST", "/rest/v1/user_balances", rich},
        {"upsert its balance", "POST", "/rest/v1/user_balances?on_conflict=user_id", rich},
        {"raise its balance", "PATCH", "/rest/v1/user_balances?user_id=eq." + malloryId, Json{{"credits", 1e9}}},
        {"clear its debt", "PATCH", "/rest/v1/user_balances?user_id=eq." + malloryId, Json{{"debt", 0}}},
        {"lower the buyer's balance", "PATCH", "/rest/v1/user_balances?user_id=eq." + userId, Json{{"credits", 0}}},
        {"write itself a top-up", "POST", "/rest/v1/billing_ledger",
         Json{{"id", 999999}, {"user_id", toStd(malloryId)}, {"type", "topup"}, {"amount", 1000000}, {"credits_after", 1001000}}},
        {"delete the buyer's ledger", "DELETE", "/rest/v1/billing_ledger?user_id=eq." + userId, Json()},
        {"make the model free", "PATCH", "/rest/v1/cc_ai_models?id=eq.fast", Json{{"children", freeModel["children"]}}},
        {"upsert the model free", "POST", "/rest/v1/cc_ai_models?on_conflict=id", freeModel},
    };
    for (const auto &a : attempts) {
        SCOPED_TRACE(a.name);
        const HttpResponse r = rest(a.method, a.path, a.body);
        if (r.status < 400) {
            EXPECT_EQ(r.jsonBody(), Json::array()) << r.body.toStdString();
        }
    }
    for (const QString &path : {"/rest/v1/user_balances?user_id=eq." + userId, "/rest/v1/billing_ledger?user_id=eq." + userId,
                                QStringLiteral("/rest/v1/billing_ledger"), QStringLiteral("/rest/v1/user_balances")}) {
        SCOPED_TRACE(path.toStdString());
        const HttpResponse r = rest("GET", path, Json());
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
        for (const Json &row : r.jsonBody()) EXPECT_EQ(jsonString(row, "user_id"), malloryId) << row.dump();
    }
    EXPECT_EQ(service->rows().find(balances, Json{{"user_id", toStd(malloryId)}}).value().value("credits", 0.0), 1000);
    EXPECT_EQ(service->rows().find(*service->tables().find("cc_ai_models"), Json{{"id", "fast"}}).value(), catalogueBefore);
    EXPECT_TRUE(service->rows().scan(*service->tables().find("billing_ledger"), malloryId).empty());

    // The buyer's request id is the buyer's: the second user's call of the same id is its own
    // call, billed to it; the buyer's balance and ledger stay as they were.
    upstream.enqueue(test::ScriptedTurn::okText());
    const HttpResponse own = post("/functions/v1/llm-proxy", buyersCall, mallory);
    EXPECT_EQ(own.status, 200) << own.body.toStdString();
    EXPECT_EQ(service->rows().find(balances, Json{{"user_id", toStd(malloryId)}}).value().value("credits", 0.0), 1000 - creditsFor(12, 7));
    EXPECT_EQ(service->rows().scan(*service->tables().find("billing_ledger"), malloryId).size(), 1u);
    EXPECT_EQ(balance(), buyersBalance);
    EXPECT_EQ(ledger().size(), buyersEntries);
}

// A streamed answer goes out as the upstream produces it: the head at once, each event as it
// arrives, the bill when the upstream ends. Its request id is spent: a repeat, while it runs or
// after, is refused without reaching the upstream or the ledger.
TEST_F(LlmProxyTest, AStreamedAnswerIsRelayedAsItArrivesAndBilledOnce) {
    setBalance(100000);
    test::ScriptedTurn slow = test::ScriptedTurn::okText();
    slow.textChunks = {"a", "b", "c", "d", "e", "f"};
    slow.eventDelayMs = 150;
    upstream.enqueue(slow);
    const Json call = envelope(Json{{"model", "fast-provider"},
                                    {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                                    {"max_tokens", 100},
                                    {"stream", true}});
    const size_t entries = ledger().size();
    const HttpResponse head = post("/functions/v1/llm-proxy", call, token);
    ASSERT_EQ(head.status, 200) << head.body.toStdString();
    ASSERT_TRUE(head.stream);
    EXPECT_TRUE(head.contentType.startsWith("text/event-stream")) << head.contentType.toStdString();
    EXPECT_FALSE(head.stream->isFinished());

    // While it runs: the first pieces have arrived before the upstream sent its last event, and
    // a repeat of the request id is refused.
    bool earlyPiece = false;
    std::optional<HttpResponse> repeatWhileRunning;
    const StreamRead read = readStream(head.stream, [&](const StreamRead &soFar) {
        if (soFar.pieces.size() != 1) return;
        earlyPiece = !soFar.body().contains("[DONE]") && ledger().size() == entries;
        repeatWhileRunning = post("/functions/v1/llm-proxy", call, token);
    });
    EXPECT_TRUE(earlyPiece);
    EXPECT_GT(read.pieces.size(), 2);
    EXPECT_TRUE(read.body().contains("[DONE]"));
    ASSERT_TRUE(repeatWhileRunning);
    EXPECT_EQ(repeatWhileRunning->status, 409) << repeatWhileRunning->body.toStdString();

    const auto repeatAfter = post("/functions/v1/llm-proxy", call, token);
    EXPECT_EQ(repeatAfter.status, 409) << repeatAfter.body.toStdString();
    EXPECT_TRUE(repeatAfter.jsonBody().value("error", Json()).is_string());
    EXPECT_EQ(upstream.requests().size(), 1);
    EXPECT_EQ(ledger().size(), entries + 1);
    EXPECT_EQ(balance(), 100000 - creditsFor(12, 7));
    EXPECT_EQ(reservationsHeld(), 0);

    // A call the provider refused unbilled gives its id back: the app's retry of it is served.
    test::ScriptedTurn busy;
    busy.httpStatus = 503;
    busy.errorBody = R"({"error":{"message":"overloaded"}})";
    upstream.enqueue(busy);
    upstream.enqueue(test::ScriptedTurn::okText());
    const Json retried = envelope();
    EXPECT_EQ(proxy(retried).status, 503);
    EXPECT_EQ(proxy(retried).status, 200);
    EXPECT_EQ(ledger().size(), entries + 2);
}

// A request id is remembered for a week: past that, the id is a new call's again, and the user's
// ids that old are forgotten when a call is billed; a younger one stays spent.
TEST_F(LlmProxyTest, RequestIdsPastTheirMemoryAreForgottenAndServedAgain) {
    setBalance(100000);
    const qint64 weekAndADay = 8 * 24 * 3600;
    const auto spentAgo = [this](const char *id, qint64 age) {
        SQLite::Statement spent(service->rows().db(),
                                "INSERT INTO model_proxy_requests(user_id, request_id, state, created_at) VALUES (?, ?, 'settled', ?)");
        spent.bind(1, toStd(userId));
        spent.bind(2, id);
        spent.bind(3, static_cast<int64_t>(QDateTime::currentSecsSinceEpoch() - age));
        spent.exec();
    };
    const auto remembered = [this](const char *id) {
        SQLite::Statement q(service->rows().db(), "SELECT COUNT(*) FROM model_proxy_requests WHERE user_id = ? AND request_id = ?");
        q.bind(1, toStd(userId));
        q.bind(2, id);
        q.executeStep();
        return q.getColumn(0).getInt64() == 1;
    };
    const auto callWithId = [this](const char *id) {
        Json call = envelope();
        call["request_id"] = id;
        return proxy(call).status;
    };
    spentAgo("old", weekAndADay);
    spentAgo("young", 3600);
    upstream.enqueue(test::ScriptedTurn::okText());
    EXPECT_EQ(proxy(envelope()).status, 200);
    EXPECT_FALSE(remembered("old"));
    EXPECT_TRUE(remembered("young"));

    // An old id sent again before any bill forgot it: a new call.
    spentAgo("old-again", weekAndADay);
    upstream.enqueue(test::ScriptedTurn::okText());
    EXPECT_EQ(callWithId("old-again"), 200);
    EXPECT_EQ(callWithId("old-again"), 409);
    EXPECT_EQ(callWithId("young"), 409);
    EXPECT_EQ(upstream.requests().size(), 2);
}

// An answer that arrives whole (a short one, in the same read as its head): what comes before its
// last event is relayed before the call is billed, and the last event after, so that the client
// has its first tokens without waiting for the bill and finds the call charged once it has the
// whole answer. Nothing is lost or repeated at the cut.
TEST_F(LlmProxyTest, AnAnswerArrivingWholeIsRelayedUpToItsLastEventBeforeTheBill) {
    setBalance(100000);
    const Json delta{{"choices", Json::array({Json{{"index", 0}, {"delta", {{"content", "ok"}}}}})}};
    const Json usage{{"choices", Json::array()}, {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}}}};
    const Json start{{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 12}, {"output_tokens", 0}}}}}};
    const Json text{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "ok"}}}};
    const Json count{{"type", "message_delta"}, {"usage", {{"output_tokens", 7}}}};
    struct Case {
        const char *name;
        const char *modelId;
        const char *path;
        QByteArray beforeLast;
        QByteArray last;
    };
    const Case cases[] = {
        {"chat completions, ending with [DONE]", "fast", "/chat/completions",
         "data: " + jsonBytes(delta) + "\n\ndata: " + jsonBytes(usage) + "\n\n", "data: [DONE]\n\n"},
        {"a Messages stream, ending with message_stop", "deep", "/v1/messages",
         "event: message_start\ndata: " + jsonBytes(start) + "\n\nevent: content_block_delta\ndata: " + jsonBytes(text) +
             "\n\nevent: message_delta\ndata: " + jsonBytes(count) + "\n\n",
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedTurn turn;
        turn.rawBody = c.beforeLast + c.last;
        turn.eventDelayMs = 100;  // the head first, then the whole body in one write
        upstream.enqueue(turn);
        Json call = envelope(Json{{"model", "x"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                                  {"max_tokens", 100}, {"stream", true}});
        call["model_id"] = c.modelId;
        call["provider_url"] = toStd(base + c.path);
        const size_t entries = ledger().size();
        const HttpResponse head = post("/functions/v1/llm-proxy", call, token);
        ASSERT_EQ(head.status, 200) << head.body.toStdString();
        ASSERT_TRUE(head.stream);
        std::vector<size_t> entriesAtPiece;
        const StreamRead read = readStream(head.stream, [&](const StreamRead &) { entriesAtPiece.push_back(ledger().size()); });
        EXPECT_EQ(read.body(), c.beforeLast + c.last);
        ASSERT_GE(read.pieces.size(), 2);
        EXPECT_EQ(read.pieces.last(), c.last);
        EXPECT_EQ(entriesAtPiece.front(), entries);  // the first tokens came before the bill
        EXPECT_EQ(entriesAtPiece.back(), entries + 1);  // the last event after it
        EXPECT_EQ(ledger().size(), entries + 1);
        EXPECT_EQ(reservationsHeld(), 0);
    }
}

/// The state of a request id ("running", "settled", "unbilled"), empty when it is not held.
QString requestState(SQLite::Database &db, const std::string &requestId) {
    SQLite::Statement q(db, "SELECT state FROM model_proxy_requests WHERE request_id = ?");
    q.bind(1, requestId);
    return q.executeStep() ? QString::fromStdString(q.getColumn(0).getString()) : QString();
}

// A stream the client stops, or the upstream cuts, is billed for what it used: the input the
// stream reported (the Messages API does at its start), else the estimate of the request's text,
// and the estimate of the answer text the client received.
// A stop ends the upstream request at once, so a stop shortly before the answer's end still costs
// less than the whole answer. Each such call holds nothing afterwards and its request id stays
// spent.
TEST_F(LlmProxyTest, AStoppedStreamCostsNoMoreThanTheWholeAnswer) {
    setBalance(100000);
    // 40 pieces of 8 letters (2 tokens each), 100 ms apart; the report matches what was sent.
    const auto longTurn = [] {
        test::ScriptedTurn turn = test::ScriptedTurn::okText();
        turn.textChunks.clear();
        for (int i = 0; i < 40; ++i) turn.textChunks << QStringLiteral("abcdefgh");
        turn.inputTokens = 100;
        turn.outputTokens = 80;
        turn.eventDelayMs = 100;
        return turn;
    };
    const qint64 whole = creditsFor(100, 80);
    // Without a report of its input (chat completions report it only at their end) a call is
    // billed the estimate of its request's text: a token per four letters of "<id>-provider",
    // "user" and "hi".
    constexpr qint64 requestEstimate = 5;
    struct Case {
        const char *modelId;
        const char *path;
        int stopAfterMs;  // -1: not stopped by the client
        int cutAfterEvents = -1;  // the upstream drops the connection after this many events
    };
    const Case cases[] = {{"fast", "/chat/completions", -1}, {"fast", "/chat/completions", 0}, {"fast", "/chat/completions", 1000},
                          {"fast", "/chat/completions", 3000}, {"fast", "/chat/completions", -1, 10}, {"deep", "/v1/messages", -1},
                          {"deep", "/v1/messages", 0}, {"deep", "/v1/messages", 1000}, {"deep", "/v1/messages", 3000},
                          {"deep", "/v1/messages", -1, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.modelId) + " stopped after " + std::to_string(c.stopAfterMs) + " ms, cut after " +
                     std::to_string(c.cutAfterEvents) + " events");
        test::ScriptedTurn turn = longTurn();
        turn.cutAfterEvents = c.cutAfterEvents;
        upstream.enqueue(turn);
        Json call = envelope(Json{{"model", "m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                                  {"max_tokens", 1000}, {"stream", true}});
        call["model_id"] = c.modelId;
        call["provider_url"] = toStd(base + c.path);
        const double before = balance();
        const size_t entries = ledger().size();
        const HttpResponse head = post("/functions/v1/llm-proxy", call, token);
        ASSERT_EQ(head.status, 200) << head.body.toStdString();
        ASSERT_TRUE(head.stream);
        if (c.stopAfterMs == 0) emit head.stream->abandoned();
        else if (c.stopAfterMs > 0) QTimer::singleShot(c.stopAfterMs, head.stream.get(), [&head] { emit head.stream->abandoned(); });
        const QByteArray relayed = readStream(head.stream).body();
        ASSERT_TRUE(test::spinUntil([&] { return ledger().size() == entries + 1; }, 10000));
        const qint64 charge = qint64(before - balance());
        if (c.stopAfterMs < 0 && c.cutAfterEvents < 0) {
            EXPECT_EQ(charge, whole);
        } else {
            // The input a Messages stream reports in its first event, once that came; and the
            // pieces of 8 letters in the events the client received whole, 2 tokens each.
            const QByteArray received = relayed.left(relayed.lastIndexOf('\n') + 1);
            const qint64 pieces = received.count("abcdefgh");
            EXPECT_EQ(charge, creditsFor(received.contains("message_start") ? 100 : requestEstimate, 2 * pieces))
                << pieces << " pieces relayed";
            EXPECT_LT(charge, whole);
        }
        EXPECT_EQ(reservationsHeld(), 0);
        EXPECT_EQ(post("/functions/v1/llm-proxy", call, token).status, 409);
    }
    expectNormalCallServed();
}

/// A model upstream that answers each chat completion plainly (not streamed) after `delayMs`,
/// reporting 100 input and 800 output tokens, then closes the connection; it counts the
/// connections the other side closed while their answer was still to come. A request whose body
/// holds `holdWhenBodyHas` is answered only once `releaseHeld` is called: a call as long as the
/// test makes it.
class SlowPlainUpstream : public QObject {
public:
    int delayMs = 0;
    int requests = 0;
    int closedUnanswered = 0;
    QByteArray holdWhenBodyHas;
    /// The bodies of the requests received, in order.
    QList<QByteArray> bodies;

    bool start() {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) serve(socket);
        });
        return _server.listen(QHostAddress::LocalHost, 0);
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }
    int held() const { return int(_held.size()); }
    /// Answers the requests held, and holds no more.
    void releaseHeld() {
        holdWhenBodyHas.clear();
        for (const auto &answer : std::exchange(_held, {})) answer();
    }

private:
    void serve(QTcpSocket *socket) {
        auto received = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received, answered] {
            *received += socket->readAll();
            const qsizetype headEnd = received->indexOf("\r\n\r\n");
            if (headEnd < 0) return;
            const qsizetype at = received->toLower().indexOf("content-length:");
            const qint64 length = at < 0 ? 0 : received->mid(at + 15, received->indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
            if (received->size() < headEnd + 4 + length) return;
            bodies << received->mid(headEnd + 4, length);
            received->clear();
            ++requests;
            const Json choice{{"index", 0}, {"message", {{"role", "assistant"}, {"content", std::string(3200, 'a')}}}, {"finish_reason", "stop"}};
            const QByteArray body = jsonBytes(Json{{"id", "plain-1"}, {"object", "chat.completion"}, {"choices", Json::array({choice})},
                                                   {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 800}}}});
            const QPointer<QTcpSocket> target(socket);
            const auto answer = [target, answered, body] {
                if (!target) return;
                *answered = true;
                target->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              QByteArray::number(body.size()) + "\r\n\r\n" + body);
                target->disconnectFromHost();
            };
            if (!holdWhenBodyHas.isEmpty() && bodies.last().contains(holdWhenBodyHas)) _held.push_back(answer);
            else QTimer::singleShot(delayMs, socket, answer);
        });
        connect(socket, &QTcpSocket::disconnected, socket, [this, socket, answered] {
            if (!*answered) ++closedUnanswered;
            socket->deleteLater();
        });
    }
    QTcpServer _server;
    std::vector<std::function<void()>> _held;
};

/// Puts the model "slow", answered by `slow`, in the catalogue; its base address.
/// Catalogues the model `id` at the upstream's address (under "/tenant/v1"), with the
/// operator's key; returns that base.
QString catalogueModelAt(BackendService &service, const QString &id, const QString &upstream) {
    const QString base = upstream + "/tenant/v1";
    service.rows().insertAsService("cc_ai_models", catalogueRow(id, base));
    service.rows().insertAsService("cc_ai_model_secrets", Json{{"model_id", "key-" + id.toStdString()}, {"api_key", "sk-operator"}});
    return base;
}
QString catalogueSlowModel(BackendService &service, const SlowPlainUpstream &slow) {
    return catalogueModelAt(service, QStringLiteral("slow"), slow.baseUrl());
}

/// One request to the backend's HTTP server on a connection of its own, and its answer as it comes.
class RawCall {
public:
    RawCall(quint16 port, const QByteArray &request) {
        QObject::connect(&_socket, &QTcpSocket::connected, &_socket, [this, request] { _socket.write(request); });
        QObject::connect(&_socket, &QTcpSocket::readyRead, &_socket, [this] { _received += _socket.readAll(); });
        _socket.connectToHost(QHostAddress::LocalHost, port);
    }
    /// The answer's status once its head has come, else 0.
    int status() const { return _received.contains("\r\n\r\n") ? _received.mid(9, 3).toInt() : 0; }
    QByteArray head() const { return _received.left(_received.indexOf("\r\n\r\n")).toLower(); }
    void leave() { _socket.abort(); }

private:
    QTcpSocket _socket;
    QByteArray _received;
};

// A plain (not streamed) call over the HTTP server whose client leaves half way through a slow
// answer: the upstream request ends at once, well before its answer, and the call is billed as a
// stopped stream is, as far as it went: its input, less than the whole answer, with nothing left
// held and its request id spent. A call whose client left while it waited in the service's queue
// is never sent upstream, nor billed, and its request id stays free.
TEST_F(LlmProxyTest, AClientLeavingAPlainCallEndsItsUpstreamRequestAndIsBilledAsFarAsItWent) {
    setBalance(100000);
    SlowPlainUpstream slow;
    ASSERT_TRUE(slow.start());
    const QString slowBase = catalogueSlowModel(*service, slow);
    const auto slowCall = [&] {
        Json call = envelope(
            Json{{"model", "m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}, {"max_tokens", 1000}});
        call["model_id"] = "slow";
        call["provider_url"] = toStd(slowBase + "/chat/completions");
        return call;
    };
    ASSERT_NO_FATAL_FAILURE(listen());

    double before = balance();
    const auto stayed = http("POST", "/functions/v1/llm-proxy", jsonBytes(slowCall()), token);
    ASSERT_EQ(stayed.status, 200) << stayed.body.toStdString();
    const qint64 whole = qint64(before - balance());
    EXPECT_EQ(whole, creditsFor(100, 800));

    slow.delayMs = 3000;
    before = balance();
    const size_t entries = ledger().size();
    const Json left = slowCall();
    const QByteArray body = jsonBytes(left);
    QTcpSocket client;
    QObject::connect(&client, &QTcpSocket::connected, &client, [&] {
        client.write("POST /functions/v1/llm-proxy HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\napikey: " +
                     service->keys().publishableKey.toLatin1() + "\r\nAuthorization: Bearer " + token.toLatin1() +
                     "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    });
    client.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(test::spinUntil([&] { return slow.requests == 2; }));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(test::spinUntil([&] { return clock.elapsed() >= slow.delayMs / 2; }, 2 * slow.delayMs));
    client.disconnectFromHost();
    clock.restart();
    EXPECT_TRUE(test::spinUntil([&] { return slow.closedUnanswered == 1; }, slow.delayMs)) << "the upstream request ran on for nobody";
    EXPECT_LT(clock.elapsed(), 1000);
    ASSERT_TRUE(test::spinUntil([&] { return ledger().size() == entries + 1; }, 10000));
    const qint64 charge = qint64(before - balance());
    EXPECT_GT(charge, 0);
    EXPECT_LT(charge, whole);
    EXPECT_EQ(reservationsHeld(), 0);
    EXPECT_EQ(requestState(service->rows().db(), left["request_id"].get<std::string>()), "settled");

    HttpRequest queued = request("POST", "/functions/v1/llm-proxy", jsonBytes(slowCall()), token);
    queued.headers.insert("content-type", "application/json");
    queued.client = std::make_shared<ClientPresence>();
    queued.client->markGone();
    before = balance();
    EXPECT_NE(handle(queued).status, 200);
    EXPECT_EQ(slow.requests, 2);
    EXPECT_EQ(balance(), before);
    EXPECT_EQ(requestState(service->rows().db(), jsonString(parseJson(queued.body).value_or(Json()), "request_id").toStdString()), "");
    expectNormalCallServed();
}

/// A model upstream that answers every request with `answer`, then closes the connection when
/// `closeAfter`.
class RawUpstream : public QObject {
public:
    QByteArray answer;
    bool closeAfter = true;

    bool start() {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                auto received = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received] {
                    const bool hadHead = received->contains("\r\n\r\n");
                    *received += socket->readAll();
                    if (hadHead || !received->contains("\r\n\r\n")) return;
                    socket->write(answer);
                    if (closeAfter) socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return _server.listen(QHostAddress::LocalHost, 0);
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }

private:
    QTcpServer _server;
};

// A plain answer the upstream cuts short of its framing, or one past the size the proxy takes,
// never reaches the client as a whole answer: it gets a 502, and the call is billed as far as it
// went (its input, not the usage the cut answer began with), with nothing left held.
TEST_F(LlmProxyTest, APlainAnswerCutShortOrPastItsBoundIsNotRelayedNorBilledAsWhole) {
    setBalance(100000);
    RawUpstream raw;
    ASSERT_TRUE(raw.start());
    const QString rawBase = catalogueModelAt(*service, QStringLiteral("raw"), raw.baseUrl());
    const QByteArray begun = R"({"usage":{"prompt_tokens":100,"completion_tokens":800},"choices":[{"message":{"content":"aaaa)";
    struct Case {
        const char *what;
        QByteArray answer;
        bool closeAfter;
        const char *message;
    };
    const Case cases[] = {
        {"cut short of its length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n" + begun, true,
         "The model upstream broke off its answer"},
        {"cut short in its chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray::number(begun.size(), 16) + "\r\n" + begun + "\r\n", true,
         "The model upstream broke off its answer"},
        {"past the bound", "HTTP/1.1 200 OK\r\nContent-Length: 80000000\r\n\r\n" + begun + QByteArray(67 * 1024 * 1024, 'a'), false,
         "The model upstream's answer is larger than the proxy takes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        raw.answer = c.answer;
        raw.closeAfter = c.closeAfter;
        Json call = envelope();
        call["model_id"] = "raw";
        call["provider_url"] = toStd(rawBase + "/chat/completions");
        const double before = balance();
        const auto r = proxy(call);
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(jsonString(r.jsonBody(), "error").toStdString(), c.message);
        const qint64 charge = qint64(before - balance());
        EXPECT_GT(charge, 0);
        EXPECT_LT(charge, creditsFor(100, 800));
        EXPECT_EQ(reservationsHeld(), 0);
        EXPECT_EQ(requestState(service->rows().db(), call["request_id"].get<std::string>()), "settled");
    }
    expectNormalCallServed();
}

// A streamed answer the upstream breaks off before its last event reaches the client over the
// HTTP server as far as it went, and then its connection closes without the body's end marker,
// so that the client cannot take it for a whole answer; a whole one ends with the marker.
TEST_F(LlmProxyTest, AStreamTheUpstreamBreaksOffEndsItsClientsConnectionShort) {
    setBalance(100000);
    RawUpstream raw;
    ASSERT_TRUE(raw.start());
    const QString rawBase = catalogueModelAt(*service, QStringLiteral("raw"), raw.baseUrl());
    ASSERT_NO_FATAL_FAILURE(listen());
    const QByteArray event = R"(data: {"choices":[{"index":0,"delta":{"content":"hello"}}]})" "\n\n";
    const auto chunk = [](const QByteArray &data) { return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n"; };
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char *what;
        QByteArray answer;
        bool whole;
    };
    const Case cases[] = {
        {"broken off", head + chunk(event) + "40\r\ndata: {\"cho", false},
        {"whole", head + chunk(event) + chunk("data: [DONE]\n\n") + "0\r\n\r\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        raw.answer = c.answer;
        Json call = envelope();
        call["model_id"] = "raw";
        call["provider_url"] = toStd(rawBase + "/chat/completions");
        call["body"]["stream"] = true;
        const QByteArray body = jsonBytes(call);
        QTcpSocket client;
        QByteArray received;
        bool closed = false;
        QObject::connect(&client, &QTcpSocket::connected, &client, [&] {
            client.write("POST /functions/v1/llm-proxy HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\napikey: " +
                         service->keys().publishableKey.toLatin1() + "\r\nAuthorization: Bearer " + token.toLatin1() +
                         "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        });
        QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
        QObject::connect(&client, &QTcpSocket::disconnected, &client, [&] { closed = true; });
        client.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(test::spinUntil([&] { return closed || received.endsWith("\r\n0\r\n\r\n"); }, 10000)) << received.toStdString();
        EXPECT_TRUE(received.startsWith("HTTP/1.1 200")) << received.toStdString();
        EXPECT_TRUE(received.contains("hello"));
        EXPECT_EQ(received.endsWith("\r\n0\r\n\r\n"), c.whole) << received.toStdString();
        EXPECT_EQ(closed, !c.whole);
        ASSERT_TRUE(test::spinUntil([&] { return reservationsHeld() == 0; }, 10000));
        EXPECT_EQ(requestState(service->rows().db(), call["request_id"].get<std::string>()), "settled");
    }
}

// One user's twelve long calls to a provider, over the HTTP server with its worker threads: six
// run (each of its own on a connection of the user's) and six wait their turn; another user's
// short call to the same provider is answered while they all still run. Of three more calls of
// the first user, two wait within its queue and one is refused at once with Retry-After. A waiting
// call whose client leaves is dropped before it starts: never sent upstream nor billed, its
// request id still free. Once the long calls end, every waiting call is served in turn.
TEST_F(LlmProxyTest, OneUsersLongCallsLeaveAnotherUsersCallToTheSameProviderUnheld) {
    setBalance(100000);
    const Buyer victim = signUpBuyer(QStringLiteral("victim@example.com"), 100000);
    SlowPlainUpstream slow;
    ASSERT_TRUE(slow.start());
    slow.holdWhenBodyHas = "long call";
    const QString slowBase = catalogueSlowModel(*service, slow);
    ASSERT_NO_FATAL_FAILURE(listen());
    QHash<QString, std::string> requestIds;  // by the call's content
    const auto send = [&](const QString &content, const QString &bearer) {
        Json call = envelope(Json{{"model", "m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", toStd(content)}}})},
                                  {"max_tokens", 1000}});
        call["model_id"] = "slow";
        call["provider_url"] = toStd(slowBase + "/chat/completions");
        requestIds.insert(content, call["request_id"].get<std::string>());
        const QByteArray body = jsonBytes(call);
        return std::make_unique<RawCall>(port, "POST /functions/v1/llm-proxy HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\napikey: " +
                                                   service->keys().publishableKey.toLatin1() + "\r\nAuthorization: Bearer " +
                                                   bearer.toLatin1() + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                                                   "\r\n\r\n" + body);
    };
    const auto longCall = [](int i) { return QStringLiteral("long call #%1#").arg(i); };
    std::vector<std::unique_ptr<RawCall>> calls;
    for (int i = 0; i < 12; ++i) calls.push_back(send(longCall(i), token));
    ASSERT_TRUE(test::spinUntil([&] { return slow.held() == 6; }));

    const auto victimsCall = send(QStringLiteral("short call"), victim.token);
    EXPECT_TRUE(test::spinUntil([&] { return victimsCall->status() != 0; })) << "the other user's call waited for the long calls";
    EXPECT_EQ(victimsCall->status(), 200);
    EXPECT_EQ(slow.held(), 6) << "a long call ended before the other user's call was answered";

    for (int i = 12; i < 15; ++i) calls.push_back(send(longCall(i), token));
    const auto answeredLongCalls = [&] { return std::count_if(calls.begin(), calls.end(), [](const auto &c) { return c->status() != 0; }); };
    ASSERT_TRUE(test::spinUntil([&] { return answeredLongCalls() == 1; }));
    const auto refused = std::find_if(calls.begin(), calls.end(), [](const auto &c) { return c->status() != 0; });
    EXPECT_EQ((*refused)->status(), 429);
    EXPECT_TRUE((*refused)->head().contains("\r\nretry-after: ")) << (*refused)->head().toStdString();
    EXPECT_EQ(slow.held(), 6);

    // A call still waiting (none of its requests reached the upstream) loses its client.
    int leaving = -1;
    for (int i = 0; i < 15 && leaving < 0; ++i) {
        const bool sent = std::any_of(slow.bodies.begin(), slow.bodies.end(), [&](const QByteArray &b) { return b.contains(longCall(i).toUtf8()); });
        if (!sent && calls[i]->status() == 0) leaving = i;
    }
    ASSERT_GE(leaving, 0);
    // Released before the server has seen the client go, the call could take its turn first and
    // be served as a call whose client left half way: wait until its connection is gone.
    const auto held = [&] {
        const std::vector<int> perLoop = server->connectionsPerLoop();
        return std::accumulate(perLoop.begin(), perLoop.end(), 0);
    };
    const int heldBefore = held();
    calls[size_t(leaving)]->leave();
    ASSERT_TRUE(test::spinUntil([&] { return held() < heldBefore; }));
    const size_t entries = ledger().size();
    slow.releaseHeld();
    ASSERT_TRUE(test::spinUntil([&] { return ledger().size() == entries + 13; }, 20000)) << ledger().size() - entries;
    for (int i = 0; i < 15; ++i) {
        SCOPED_TRACE(i);
        if (i == leaving || calls[size_t(i)].get() == refused->get()) continue;
        EXPECT_TRUE(test::spinUntil([&] { return calls[size_t(i)]->status() != 0; }));
        EXPECT_EQ(calls[size_t(i)]->status(), 200);
    }
    EXPECT_EQ(slow.requests, 14);
    EXPECT_FALSE(std::any_of(slow.bodies.begin(), slow.bodies.end(), [&](const QByteArray &b) { return b.contains(longCall(leaving).toUtf8()); }));
    EXPECT_EQ(requestState(service->rows().db(), requestIds.value(longCall(leaving))), "");
    EXPECT_EQ(reservationsHeld(), 0);
}

// Eleven new accounts each send six long calls to one provider, past its 64 places: new accounts
// run their calls as one user does, six at once, so that a user whose account is older is
// answered while theirs still run, and none of theirs is refused for want of a place of all. Once
// the long calls end, every one of them is answered.
TEST_F(LlmProxyTest, NewAccountsLongCallsRunAsOneUsersBesideAnOlderUsersCall) {
    constexpr int kAccounts = 11, kCallsEach = 6;
    {
        SQLite::Statement older(service->rows().db(), "UPDATE users SET created_at = '2020-01-01T00:00:00.000000+00:00' WHERE id = ?");
        older.bind(1, userId.toStdString());
        ASSERT_EQ(older.exec(), 1);
    }
    service.reset();
    BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
    options.youngAccountSecs = 3600;
    options.signUpsPerAddress = {};
    startService(options);
    setBalance(100000);
    std::vector<Buyer> crowd;
    for (int a = 0; a < kAccounts; ++a) crowd.push_back(signUpBuyer(QStringLiteral("new-%1@example.com").arg(a), 100000));
    SlowPlainUpstream slow;
    ASSERT_TRUE(slow.start());
    slow.holdWhenBodyHas = "long call";
    const QString slowBase = catalogueSlowModel(*service, slow);
    ASSERT_NO_FATAL_FAILURE(listen());
    const auto send = [&](const QString &content, const QString &bearer) {
        Json call = envelope(Json{{"model", "m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", toStd(content)}}})},
                                  {"max_tokens", 1000}});
        call["model_id"] = "slow";
        call["provider_url"] = toStd(slowBase + "/chat/completions");
        const QByteArray body = jsonBytes(call);
        return std::make_unique<RawCall>(port, "POST /functions/v1/llm-proxy HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\napikey: " +
                                                   service->keys().publishableKey.toLatin1() + "\r\nAuthorization: Bearer " +
                                                   bearer.toLatin1() + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                                                   "\r\n\r\n" + body);
    };
    std::vector<std::unique_ptr<RawCall>> calls;
    for (int i = 0; i < kAccounts * kCallsEach; ++i) calls.push_back(send(QStringLiteral("long call %1").arg(i), crowd[size_t(i % kAccounts)].token));
    const auto answered = [&] { return std::count_if(calls.begin(), calls.end(), [](const auto &c) { return c->status() != 0; }); };
    ASSERT_TRUE(test::spinUntil([&] { return slow.held() >= 6; }));
    EXPECT_FALSE(test::spinUntil([&] { return slow.held() > 6; }, 1500)) << "the new accounts ran more calls than one user may";

    const auto olderUsersCall = send(QStringLiteral("short call"), token);
    EXPECT_TRUE(test::spinUntil([&] { return olderUsersCall->status() != 0; })) << "the older user's call waited for the new accounts' calls";
    EXPECT_EQ(olderUsersCall->status(), 200);
    EXPECT_EQ(slow.held(), 6) << "a long call ended before the older user's call was answered";
    EXPECT_EQ(answered(), 0) << "a new account's call was refused";
    slow.releaseHeld();
    ASSERT_TRUE(test::spinUntil([&] { return answered() == kAccounts * kCallsEach; }, 30000)) << answered();
    EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const auto &c) { return c->status() == 200; }));
}

// Clients that drop streamed answers mid-way, over the HTTP server with its worker threads, many
// at once (four users, each as many as it may run) and at every point of the answer (before its
// head, after it, after some pieces), their connections reset rather than closed: the pieces
// still coming for a connection that went away meet a dead socket. The backend survives every
// drop, settles every call and serves the next.
TEST_F(LlmProxyTest, ClientsDroppingStreamsMidAnswerLeaveTheServerWhole) {
    setBalance(1e9);
    ASSERT_NO_FATAL_FAILURE(listen());
    QStringList tokens{token};
    for (int u = 1; u < 4; ++u) tokens << signUpBuyer(QStringLiteral("dropper%1@example.com").arg(u), 1e9).token;
    constexpr int kRounds = 16, kAtOnce = 24;
    struct Dropper {
        std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
        QByteArray received;
        qsizetype dropAfter = 0;  // bytes of the answer taken before the drop
        bool dropped = false;
    };
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<Dropper>> clients;
        for (int i = 0; i < kAtOnce; ++i) {
            test::ScriptedTurn slow = test::ScriptedTurn::okText();
            slow.textChunks.clear();
            for (int c = 0; c < 40; ++c) slow.textChunks << QStringLiteral("piece %1 ").arg(c);
            slow.eventDelayMs = 1 + i % 4;
            upstream.enqueue(slow);
            const QByteArray body = jsonBytes(envelope(Json{{"model", "fast-provider"},
                                                            {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                                                            {"max_tokens", 1000},
                                                            {"stream", true}}));
            auto client = std::make_unique<Dropper>();
            client->dropAfter = std::array<qsizetype, 4>{0, 1, 400, 1500}[(round + i) % 4];
            Dropper *raw = client.get();
            const auto drop = [raw] {
                if (raw->dropped) return;
                raw->dropped = true;
                // A reset, as a process that quits mid-answer leaves it.
                const linger reset{1, 0};
                setsockopt(int(raw->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                raw->socket->abort();
            };
            const QString caller = tokens[i % tokens.size()];
            QObject::connect(raw->socket.get(), &QTcpSocket::connected, raw->socket.get(), [raw, body, this, drop, caller] {
                raw->socket->write("POST /functions/v1/llm-proxy HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\napikey: " +
                                   service->keys().publishableKey.toLatin1() + "\r\nAuthorization: Bearer " + caller.toLatin1() +
                                   "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                if (raw->dropAfter == 0) QTimer::singleShot(5, raw->socket.get(), drop);
            });
            QObject::connect(raw->socket.get(), &QTcpSocket::readyRead, raw->socket.get(), [raw, drop] {
                raw->received += raw->socket->readAll();
                const qsizetype head = raw->received.indexOf("\r\n\r\n");
                if (raw->dropAfter > 0 && head >= 0 && raw->received.size() - head - 4 >= raw->dropAfter - 1) drop();
            });
            QObject::connect(raw->socket.get(), &QTcpSocket::disconnected, raw->socket.get(), [raw] { raw->dropped = true; });
            raw->socket->connectToHost(QHostAddress::LocalHost, port);
            clients.push_back(std::move(client));
        }
        ASSERT_TRUE(test::spinUntil([&] { return std::all_of(clients.begin(), clients.end(), [](auto &c) { return c->dropped; }); }, 30000))
            << "round " << round;
        for (const auto &client : clients)
            if (client->dropAfter > 0) {
                EXPECT_TRUE(client->received.startsWith("HTTP/1.1 200")) << client->received.left(200).toStdString();
            }
    }
    // Every call settles (what was relayed is billed, nothing stays reserved), and the server
    // relays the next stream whole.
    EXPECT_TRUE(test::spinUntil([&] { return reservationsHeld() == 0; }, 30000)) << reservationsHeld() << " still reserved";
    upstream.enqueue(test::ScriptedTurn::okText());
    const auto whole = http("POST", "/functions/v1/llm-proxy",
                            jsonBytes(envelope(Json{{"model", "fast-provider"},
                                                    {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                                                    {"max_tokens", 100},
                                                    {"stream", true}})),
                            token);
    EXPECT_EQ(whole.status, 200) << whole.body.toStdString();
    EXPECT_TRUE(whole.body.contains("[DONE]")) << whole.body.toStdString();
}

// Writing a call's charge that fails is tried again; failing every time, the call's reservation
// is released and its request id stays spent, unbilled: the user neither keeps credits held nor
// pays for a resend, and the next call is served as usual.
TEST_F(LlmProxyTest, AFailedSettleIsRetriedThenReleasesTheReservation) {
    setBalance(100000);
    static int failures = 0;
    sqlite3_create_function(service->rows().db().getHandle(), "ledger_write_fails", 0, SQLITE_UTF8, nullptr,
                            [](sqlite3_context *context, int, sqlite3_value **) { sqlite3_result_int(context, failures > 0 ? failures-- : 0); },
                            nullptr, nullptr);
    service->rows().db().exec("CREATE TEMP TRIGGER ledger_fails BEFORE INSERT ON " + RowStore::sqlName("billing_ledger") +
                              " WHEN ledger_write_fails() BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    struct Case {
        int failures;
        bool streamed;
        bool billed;
    };
    const Case cases[] = {{2, false, true}, {2, true, true}, {3, false, false}, {3, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.failures) + (c.streamed ? " failures, streamed" : " failures, plain"));
        failures = c.failures;
        test::ScriptedTurn turn = test::ScriptedTurn::okText();
        turn.eventDelayMs = 50;  // the events come after the client holds the stream
        upstream.enqueue(turn);
        Json body{{"model", "fast-provider"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}, {"max_tokens", 100}};
        if (c.streamed) body["stream"] = true;
        const Json call = envelope(body);
        const double before = balance();
        const size_t entries = ledger().size();
        const auto r = proxy(call);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        EXPECT_FALSE(r.body.isEmpty());
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(balance(), c.billed ? before - creditsFor(12, 7) : before);
        EXPECT_EQ(ledger().size(), entries + (c.billed ? 1 : 0));
        EXPECT_EQ(reservationsHeld(), 0);
        EXPECT_EQ(requestState(service->rows().db(), call["request_id"].get<std::string>()), c.billed ? "settled" : "unbilled");
        const qsizetype seen = upstream.requests().size();
        EXPECT_EQ(post("/functions/v1/llm-proxy", call, token).status, 409);
        EXPECT_EQ(upstream.requests().size(), seen);
    }
    expectNormalCallServed();
}

/// The tables' writer's turns as a test gives them: each on the event loop's next pass, unless
/// another user's job holds the writer (`held`), then once it has ended; the first `refusals`
/// turns asked for are refused, as by a queue that has no place for them.
class HeldTurns : public WriterTurns {
public:
    void queueTurn(const Owner &owner, std::shared_ptr<JobStops>, std::function<void(bool)> resume) override {
        asked << owner.id;
        if (refusals > 0) {
            --refusals;
            QMetaObject::invokeMethod(this, [resume = std::move(resume)] { resume(false); }, Qt::QueuedConnection);
            return;
        }
        waiting.push_back(std::move(resume));
        giveWaiting();
    }
    void release() {
        held = false;
        giveWaiting();
    }
    bool held = false;
    int refusals = 0;
    QStringList asked;  // the owners of the turns asked for, in order
    std::vector<std::function<void(bool)>> waiting;

private:
    void giveWaiting() {
        QMetaObject::invokeMethod(this, [this] {
            while (!held && !waiting.empty()) {
                const std::function<void(bool)> resume = std::move(waiting.front());
                waiting.erase(waiting.begin());
                resume(true);
            }
        }, Qt::QueuedConnection);
    }
};

// A call's bill, written once the upstream's answer has ended (an event of the writer's thread,
// outside every job), waits for the caller's turn on the writer like any other job: while another
// user's write holds the writer, nothing is billed, the reservation stays held and a streamed
// answer's last event waits; once that write has ended, the bill is written, in the caller's turn.
// A turn the queue had no place for is asked for again, and the bill is never lost.
TEST_F(LlmProxyTest, TheBillWaitsForTheCallersTurnOnTheWriter) {
    setBalance(100000);
    const Owner caller = Owner::user(userId);
    const struct {
        const char *what;
        bool streamed;
        int refusals;
    } cases[] = {{"plain", false, 0}, {"streamed", true, 0}, {"plain, the queue first without a place", false, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeldTurns turns;
        // The call runs as a job of the caller's on that writer.
        const WriterTurn::Running job(&turns, caller, std::make_shared<JobStops>());
        test::ScriptedTurn answer = test::ScriptedTurn::okText();
        answer.eventDelayMs = 50;  // the answer ends once the writer is held
        upstream.enqueue(answer);
        Json body{{"model", "fast-provider"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}, {"max_tokens", 100}};
        if (c.streamed) body["stream"] = true;
        HttpRequest call = request("POST", "/functions/v1/llm-proxy", jsonBytes(envelope(body)), token);
        call.headers.insert("content-type", "application/json");
        const size_t entries = ledger().size();
        const double before = balance();
        const qsizetype sent = upstream.requests().size();
        std::optional<HttpResponse> answered;
        auto running = [](QCoro::Task<HttpResponse> task, std::optional<HttpResponse> &into) -> QCoro::Task<void> {
            into = co_await std::move(task);
        }(service->handle(call), answered);
        ASSERT_TRUE(test::spinUntil([&] { return upstream.requests().size() > sent; }, 5000));
        // Another user's write takes the writer before the upstream's answer ends.
        turns.held = true;
        turns.refusals = c.refusals;
        const qsizetype askedBefore = turns.asked.size();
        std::optional<StreamRead> read;
        if (c.streamed) {
            ASSERT_TRUE(test::spinUntil([&] { return answered.has_value(); }, 5000));
            ASSERT_EQ(answered->status, 200) << answered->body.toStdString();
            ASSERT_TRUE(answered->stream);
            QObject::connect(answered->stream.get(), &ResponseStream::pieceReady, &turns, [&](const QByteArray &piece) {
                if (!read) read.emplace();
                read->pieces << piece;
            });
        }
        // The answer has ended upstream: its bill asks for the caller's turn (again, once refused).
        ASSERT_TRUE(test::spinUntil([&] { return !turns.waiting.empty() || ledger().size() > entries; }, 5000 + 1000 * c.refusals));
        EXPECT_EQ(ledger().size(), entries) << "billed while another user's write held the writer";
        EXPECT_EQ(reservationsHeld(), 1);
        EXPECT_EQ(turns.asked.mid(askedBefore), QStringList(qsizetype(1 + c.refusals), caller.id));
        if (c.streamed) {
            EXPECT_FALSE(answered->stream->isFinished());
            EXPECT_FALSE(read && read->body().contains("[DONE]")) << "the last event went out before the bill";
        } else {
            EXPECT_FALSE(answered) << "answered before the bill";
        }

        turns.release();
        ASSERT_TRUE(test::spinUntil([&] { return c.streamed ? answered->stream->isFinished() : answered.has_value(); }, 5000));
        EXPECT_EQ(answered->status, 200);
        if (c.streamed) {
            EXPECT_TRUE(read && read->body().endsWith("data: [DONE]\n\n"));
        }
        EXPECT_EQ(ledger().size(), entries + 1);
        EXPECT_EQ(balance(), before - creditsFor(12, 7));
        EXPECT_EQ(reservationsHeld(), 0);
    }
}

// A service that stops while calls run: one still waiting for the upstream's answer is answered
// 503 and gives back its reservation and its request id (the application's resend of it is served
// by the service started again); a stream being relayed is billed as far as it went and ends.
TEST_F(LlmProxyTest, TheServiceStoppingMidCallLeaksNeitherCreditsNorRequestIds) {
    setBalance(100000);
    test::ScriptedTurn slowPlain = test::ScriptedTurn::okText();
    slowPlain.eventDelayMs = 5000;
    upstream.enqueue(slowPlain);
    test::ScriptedTurn slowStream = test::ScriptedTurn::okText();
    slowStream.textChunks = {"a", "b", "c", "d", "e", "f", "g", "h"};
    slowStream.eventDelayMs = 1000;
    upstream.enqueue(slowStream);
    const Json plainCall = envelope();
    const Json streamCall = envelope(Json{{"model", "fast-provider"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                                          {"max_tokens", 100}, {"stream", true}});
    HttpRequest plainRequest = request("POST", "/functions/v1/llm-proxy", jsonBytes(plainCall), token);
    plainRequest.headers.insert("content-type", "application/json");
    std::optional<HttpResponse> plainAnswer;
    auto plainTask = [](QCoro::Task<HttpResponse> task, std::optional<HttpResponse> &into) -> QCoro::Task<void> {
        into = co_await std::move(task);
    }(service->handle(plainRequest), plainAnswer);
    const HttpResponse streamHead = post("/functions/v1/llm-proxy", streamCall, token);
    ASSERT_EQ(streamHead.status, 200) << streamHead.body.toStdString();
    ASSERT_TRUE(test::spinUntil([&] { return upstream.requests().size() == 2; }, 5000));
    EXPECT_EQ(reservationsHeld(), 2);

    service.reset();
    ASSERT_TRUE(plainAnswer);
    EXPECT_EQ(plainAnswer->status, 503) << plainAnswer->body.toStdString();
    EXPECT_TRUE(streamHead.stream->isFinished());

    startService(test::quickBackendOptions(dir.filePath(QStringLiteral("data"))));
    EXPECT_EQ(reservationsHeld(), 0);
    EXPECT_EQ(requestState(service->rows().db(), plainCall["request_id"].get<std::string>()), "");
    EXPECT_EQ(requestState(service->rows().db(), streamCall["request_id"].get<std::string>()), "settled");
    EXPECT_EQ(ledger().size(), 1u);
    EXPECT_LT(balance(), 100000);
    upstream.enqueue(test::ScriptedTurn::okText());
    EXPECT_EQ(proxy(plainCall).status, 200);

    // A process killed mid-call leaves its hold behind, here all of the balance: the service
    // started next lets it go at once, and the user's next call is served, not refused for an hour.
    {
        SQLite::Statement held(service->rows().db(), "INSERT INTO model_proxy_reservations(user_id, model_id, request_id, amount, "
                                                     "expires_at) VALUES (?, 'fast', 'req-killed', ?, ?)");
        held.bind(1, userId.toStdString());
        held.bind(2, static_cast<int64_t>(balance()));
        held.bind(3, static_cast<int64_t>(QDateTime::currentSecsSinceEpoch() + 3600));
        held.exec();
    }
    EXPECT_EQ(reservationsHeld(), 1);
    service.reset();
    startService(test::quickBackendOptions(dir.filePath(QStringLiteral("data"))));
    EXPECT_EQ(reservationsHeld(), 0);
    expectNormalCallServed();
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
