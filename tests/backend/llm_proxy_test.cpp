// The model proxy against a real upstream on loopback (the scripted model server, which logs
// every request it receives): what reaches the provider, what the call costs, and that the
// operator's key goes nowhere else.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cmath>
#include <functional>

#include "support/backend_service_fixture.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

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

    /// The envelope the application sends for a chat completion of "fast".
    Json envelope(const Json &body = Json{{"model", "fast-provider"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                                          {"max_tokens", 100}}) const {
        return Json{{"model_id", "fast"}, {"provider_url", toStd(base + "/chat/completions")}, {"auth_style", "bearer"},
                    {"body", body}, {"request_id", "req-1"}};
    }
    HttpResponse proxy(const Json &envelope) { return post("/functions/v1/llm-proxy", envelope, token); }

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
};

// Whatever the caller puts in the body, the catalogue row decides the upstream model and so the
// price; a stream is asked for its usage and billed from it, or at the call's ceiling when none
// arrives.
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
        std::optional<bool> includeUsage;  // the forwarded "stream_options.include_usage"; none: absent
        /// The credits charged, from the body as the upstream received it.
        std::function<qint64(const QByteArray &forwarded)> charge;
    };
    const auto usageCharge = [](const QByteArray &) { return creditsFor(12, 7); };
    const std::vector<Case> cases{
        {"a plain call naming a cheaper model", "fast", "/chat/completions",
         Json{{"model", "cheapest-model"}, {"messages", messages}, {"max_tokens", 100}}, {}, "fast-provider", {}, usageCharge},
        {"a stream that does not ask for usage", "fast", "/chat/completions",
         Json{{"model", "fast-provider"}, {"messages", messages}, {"max_tokens", 100}, {"stream", true}}, {}, "fast-provider", true,
         usageCharge},
        {"a stream that declines usage", "fast", "/chat/completions",
         Json{{"model", "fast-provider"}, {"messages", messages}, {"max_tokens", 100}, {"stream", true},
              {"stream_options", {{"include_usage", false}}}},
         {}, "fast-provider", true, usageCharge},
        {"a Messages stream, whose events carry the usage", "deep", "/v1/messages",
         Json{{"model", "other"}, {"messages", messages}, {"max_tokens", 100}, {"stream", true}}, {}, "deep-provider", {}, usageCharge},
        {"a stream whose upstream sends no usage", "fast", "/chat/completions",
         Json{{"model", "fast-provider"}, {"messages", messages}, {"max_tokens", 100}, {"stream", true}},
         "data: " + jsonBytes(sseWithoutUsage) + "\n\ndata: [DONE]\n\n", "fast-provider", true,
         // Every forwarded byte an input token, and the whole output bound.
         [](const QByteArray &forwarded) { return creditsFor(forwarded.size(), 100); }},
        {"a call without an output bound gets the row's", "fast", "/chat/completions",
         Json{{"model", "fast-provider"}, {"messages", messages}, {"stream", true}},
         "data: " + jsonBytes(sseWithoutUsage) + "\n\ndata: [DONE]\n\n", "fast-provider", true,
         [](const QByteArray &forwarded) { return creditsFor(forwarded.size(), 8192); }},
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
        const auto r = proxy(call);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        ASSERT_EQ(upstream.requests().size(), seen + 1);
        const test::RecordedRequest &forwarded = upstream.requests().last();
        EXPECT_EQ(forwarded.path, QStringLiteral("/tenant/v1") + c.path);
        EXPECT_EQ(jsonString(forwarded.json, "model"), QString::fromLatin1(c.forwardedModel));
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

// A redirect of the provider to another origin is not followed: the key never leaves its endpoint.
TEST_F(LlmProxyTest, ARedirectToAnotherOriginIsNotFollowed) {
    setBalance(100000);
    test::ScriptedTurn redirect;
    redirect.httpStatus = 307;
    redirect.extraHeaders = {{"Location", (elsewhere.baseUrl() + "/tenant/v1/chat/completions").toUtf8()}};
    upstream.enqueue(redirect);
    elsewhere.enqueue(test::ScriptedTurn::okText());  // a followed redirect would be answered
    const auto r = proxy(envelope());
    EXPECT_EQ(r.status, 502) << r.body.toStdString();
    EXPECT_EQ(upstream.requests().last().header("authorization"), QByteArray("Bearer sk-operator"));
    EXPECT_TRUE(elsewhere.requests().isEmpty());
    EXPECT_EQ(balance(), 100000);
    expectNormalCallServed();
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
