#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <cmath>

#include <qcoro/qcoronetworkreply.h>

#include "backend_database.h"
#include "backend_service.h"
#include "utils/log.h"

namespace tl::backend {
namespace {

/// Credits charged per US dollar of provider cost (a setting of the service: "credits_per_usd").
constexpr double kDefaultCreditsPerUsd = 10000;

struct Usage {
    qint64 input = 0;
    qint64 output = 0;
    qint64 cacheRead = 0;
    qint64 cacheWrite = 0;
};

qint64 intOf(const Json &object, const char *key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? qint64(it->get<double>()) : 0;
}

void readUsage(const Json &usage, Usage &into) {
    if (!usage.is_object()) return;
    into.input = std::max({into.input, intOf(usage, "input_tokens"), intOf(usage, "prompt_tokens")});
    into.output = std::max({into.output, intOf(usage, "output_tokens"), intOf(usage, "completion_tokens")});
    into.cacheRead = std::max(into.cacheRead, intOf(usage, "cache_read_input_tokens"));
    into.cacheWrite = std::max(into.cacheWrite, intOf(usage, "cache_creation_input_tokens"));
}

/// The token usage of a provider answer: a JSON object, or an event stream whose events carry
/// usage (Messages API: message_start and message_delta; chat completions: the usage chunk).
Usage usageOf(const QByteArray &body) {
    Usage usage;
    if (const auto json = parseJson(body)) {
        readUsage(json->value("usage", Json()), usage);
        return usage;
    }
    for (const QByteArray &line : body.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.startsWith("data:")) continue;
        const auto event = parseJson(trimmed.mid(5).trimmed());
        if (!event || !event->is_object()) continue;
        readUsage(event->value("usage", Json()), usage);
        const Json message = event->value("message", Json());
        if (message.is_object()) readUsage(message.value("usage", Json()), usage);
    }
    return usage;
}

QString trimSlash(QString url) {
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    return url;
}

/// The catalogue child whose endpoint the provider URL lies under; none when the URL is
/// somewhere else (the operator's key must never be sent to a URL the caller picked).
std::optional<Json> childFor(const Json &modelRow, const QString &providerUrl) {
    const Json children = modelRow.value("children", Json());
    if (!children.is_object()) return std::nullopt;
    for (const Json &child : children) {
        if (!child.is_object()) continue;
        const QString base = trimSlash(jsonString(child, "base_url"));
        if (!base.isEmpty() && (providerUrl == base || providerUrl.startsWith(base + QLatin1Char('/')))) return std::optional<Json>(std::in_place, child);
    }
    return std::nullopt;
}

double price(const Json &child, const char *key) {
    const auto it = child.find(key);
    return it != child.end() && it->is_number() ? it->get<double>() : 0.0;
}

/// Deducts the call's cost from the caller's balance and writes the ledger entry.
void chargeUsage(RowStore &rows, const QString &userId, const QString &modelId, const Json &child, const Usage &usage,
                 const Json &sessionId, double creditsPerUsd) {
    const double costUsd = usage.input / 1e6 * price(child, "input_price_per_mtok") +
                           usage.output / 1e6 * price(child, "output_price_per_mtok") +
                           usage.cacheRead / 1e6 * price(child, "cache_read_price_per_mtok") +
                           usage.cacheWrite / 1e6 * price(child, "cache_write_price_per_mtok");
    const qint64 amount = qint64(std::ceil(costUsd * creditsPerUsd));
    const TableSpec *balances = rows.tables().find(QStringLiteral("user_balances"));
    const TableSpec *ledger = rows.tables().find(QStringLiteral("billing_ledger"));
    const std::optional<Json> before = rows.find(*balances, Json{{"user_id", toStd(userId)}});
    if (!before) return;
    const qint64 after = qint64(before->value("credits", 0.0)) - amount;
    Json updated = *before;
    updated["credits"] = after;
    const Json stored = rows.write(*balances, updated, before, false);
    rows.publish(RowChange{balances->name, RowChange::Type::Update, stored, *before});
    qint64 nextId = 1;
    const std::vector<Json> last = rows.select(*ledger, SqlClause{"1", {}}, quoteIdent(QStringLiteral("id")) + " DESC", 1);
    if (!last.empty()) nextId = std::max(nextId, intOf(last.front(), "id") + 1);
    rows.insertAsService(ledger->name, Json{{"id", nextId},
                                            {"user_id", toStd(userId)},
                                            {"type", "usage"},
                                            {"amount", -amount},
                                            {"credits_after", after},
                                            {"model_id", toStd(modelId)},
                                            {"session_id", sessionId.is_string() ? sessionId : Json()},
                                            {"tokens_in", usage.input},
                                            {"tokens_out", usage.output},
                                            {"meta", Json{{"cost_usd", costUsd}}}});
}

QCoro::Task<FunctionResult> relayCatalogueModel(FunctionCall call, Json modelRow) {
    const Json &envelope = call.body;
    const QString modelId = jsonString(envelope, "model_id");
    const QString providerUrl = jsonString(envelope, "provider_url");
    const std::optional<Json> child = childFor(modelRow, providerUrl);
    if (!child) co_return FunctionResult{400, Json{{"error", "provider_url is not an endpoint of this model"}}};
    const Json body = envelope.value("body", Json());
    if (!body.is_object()) co_return FunctionResult{400, Json{{"error", "body must be an object"}}};

    RowStore &rows = *call.rows;
    const TableSpec *balances = rows.tables().find(QStringLiteral("user_balances"));
    const std::optional<Json> balance = rows.find(*balances, Json{{"user_id", toStd(call.caller.userId)}});
    if (!balance || balance->value("credits", 0.0) <= 0)
        co_return FunctionResult{402, Json{{"error", "积分不足，请充值后重试"}}};

    QString apiKey;
    const QString ref = jsonString(*child, "api_key_ref");
    if (!ref.isEmpty()) {
        const TableSpec *secrets = rows.tables().find(QStringLiteral("cc_ai_model_secrets"));
        if (const auto secret = rows.find(*secrets, Json{{"model_id", toStd(ref)}})) apiKey = jsonString(*secret, "api_key");
    }

    QNetworkRequest req{QUrl(providerUrl)};
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    req.setTransferTimeout(300000);
    if (jsonString(envelope, "auth_style") == QLatin1String("x-api-key")) {
        req.setRawHeader("x-api-key", apiKey.toUtf8());
        req.setRawHeader("varavavav-version", "2023-06-01");
    } else {
        req.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
    }
    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> reply(nam.post(req, jsonBytes(body)));
    co_await qCoro(reply.get()).waitForFinished();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray answer = reply->readAll();
    if (status == 0) {
        logLine(QStringLiteral("[backend] llm-proxy upstream unreachable: ") + reply->errorString());
        co_return FunctionResult{502, Json{{"error", "The model upstream could not be reached"}}};
    }
    if (status >= 200 && status < 300) {
        const double perUsd = call.settings.value("credits_per_usd", kDefaultCreditsPerUsd);
        chargeUsage(rows, call.caller.userId, modelId, *child, usageOf(answer), envelope.value("session_id", Json()), perUsd);
    }
    FunctionResult result;
    result.status = status;
    result.rawBody = answer;
    result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    if (result.contentType.isEmpty()) result.contentType = "application/json";
    co_return result;
}

}  // namespace

QCoro::Task<FunctionResult> llmProxy(FunctionCall call) {
    // The upstream key lives only in the service: an anonymous caller must not spend it.
    if (!call.caller.isSignedIn()) co_return FunctionResult{401, Json{{"error", "Sign-in required"}}};
    if (call.request.method != "POST") co_return FunctionResult{405, Json{{"error", "Use POST"}}};

    // A model of the catalogue: its own endpoint and key, paid for in credits.
    if (call.body.is_object() && call.rows) {
        const QString modelId = jsonString(call.body, "model_id");
        const TableSpec *models = call.rows->tables().find(QStringLiteral("cc_ai_models"));
        if (!modelId.isEmpty() && models) {
            if (const auto row = call.rows->find(*models, Json{{"id", toStd(modelId)}}); row && row->value("enabled", false))
                co_return co_await relayCatalogueModel(std::move(call), *row);
        }
    }

    const Json config = call.settings.value("llm_proxy", Json::object());
    const QString url = config.is_object() ? jsonString(config, "url") : QString();
    if (url.isEmpty()) co_return FunctionResult{503, Json{{"error", "The model proxy has no upstream configured"}}};

    QNetworkRequest req{QUrl(url)};
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    req.setTransferTimeout(300000);
    const QString key = jsonString(config, "api_key");
    const QByteArray header = jsonString(config, "api_key_header", QStringLiteral("authorization")).toLatin1().toLower();
    if (!key.isEmpty()) {
        if (header == "authorization") req.setRawHeader("Authorization", "Bearer " + key.toUtf8());
        else req.setRawHeader(header, key.toUtf8());
    }
    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> reply(nam.post(req, call.request.body));
    co_await qCoro(reply.get()).waitForFinished();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    if (status == 0) {
        logLine(QStringLiteral("[backend] llm-proxy upstream unreachable: ") + reply->errorString());
        co_return FunctionResult{502, Json{{"error", "The model upstream could not be reached"}}};
    }
    const auto json = parseJson(body);
    if (!json) co_return FunctionResult{502, Json{{"error", "The model upstream answered no JSON"}, {"status", status}}};
    co_return FunctionResult{status, *json};
}

}  // namespace tl::backend
