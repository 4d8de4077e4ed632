// The "llm-proxy" function: a signed-in user's call to a built-in model of the catalogue, sent to
// that model's own endpoint with the operator's key and paid for in credits.
//
// What is forwarded is fixed by the catalogue row: its endpoint (the caller's provider URL must
// lie under it), its upstream model name (the body's "model" is replaced) and so its prices. A
// call holds its ceiling, the most it can cost, before it starts and settles to the cost the
// provider reports after, so calls running side by side never spend more than the balance holds.
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <cmath>

#include <SQLiteCpp/SQLiteCpp.h>
#include <qcoro/qcoronetworkreply.h>

#include "backend_database.h"
#include "backend_service.h"
#include "utils/log.h"

namespace tl::backend {
namespace {

/// Credits charged per US dollar of provider cost (a setting of the service: "credits_per_usd").
constexpr double kDefaultCreditsPerUsd = 10000;
/// The sizes the application assumes for a catalogue row without them.
constexpr qint64 kDefaultContextWindow = 128000;
constexpr qint64 kDefaultMaxOutputTokens = 8192;
/// How long a call's reservation holds the credits: a call cut short by a crash frees them then.
constexpr qint64 kReservationLifetimeSecs = 3600;

// ---- what a call costs ------------------------------------------------------------------------

struct Usage {
    qint64 input = 0;
    qint64 output = 0;
    qint64 cacheRead = 0;
    qint64 cacheWrite = 0;
    /// Whether the answer carried its final usage (a stream cut short or asked without usage does not).
    bool reported = false;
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
/// usage (Messages API: message_start, then the final count in message_delta; chat completions:
/// the usage chunk at the end).
Usage usageOf(const QByteArray &body) {
    Usage usage;
    if (const auto json = parseJson(body)) {
        const Json final = json->is_object() ? json->value("usage", Json()) : Json();
        readUsage(final, usage);
        usage.reported = final.is_object();
        return usage;
    }
    for (const QByteArray &line : body.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.startsWith("data:")) continue;
        const auto event = parseJson(trimmed.mid(5).trimmed());
        if (!event || !event->is_object()) continue;
        const Json final = event->value("usage", Json());
        readUsage(final, usage);
        usage.reported = usage.reported || final.is_object();
        const Json message = event->value("message", Json());
        if (message.is_object()) readUsage(message.value("usage", Json()), usage);
    }
    return usage;
}

/// Dollars per million tokens of a catalogue child.
struct Prices {
    double input = 0, output = 0, cacheRead = 0, cacheWrite = 0;

    static Prices of(const Json &child) {
        auto price = [&child](const char *key) {
            const auto it = child.find(key);
            return it != child.end() && it->is_number() ? it->get<double>() : 0.0;
        };
        return Prices{price("input_price_per_mtok"), price("output_price_per_mtok"), price("cache_read_price_per_mtok"),
                      price("cache_write_price_per_mtok")};
    }
    double costUsd(const Usage &u) const {
        return (u.input * input + u.output * output + u.cacheRead * cacheRead + u.cacheWrite * cacheWrite) / 1e6;
    }
    /// The most a call can cost: every input token at the dearest input price, and its output bound.
    double ceilingUsd(qint64 inputTokens, qint64 outputTokens) const {
        return (inputTokens * std::max({input, cacheRead, cacheWrite}) + outputTokens * output) / 1e6;
    }
};

qint64 creditsFor(double usd, double creditsPerUsd) { return qint64(std::ceil(usd * creditsPerUsd)); }

// ---- where a call goes ------------------------------------------------------------------------

/// The URL as it will be requested, with its dot segments resolved (also percent-encoded ones);
/// none when it is no http(s) URL or hides a separator in an escape ("%2F", "%5C"), which a
/// server could read as a segment boundary that the check below never saw.
std::optional<QUrl> requestUrl(const QString &text) {
    const QUrl url = QUrl(text).adjusted(QUrl::NormalizePathSegments | QUrl::RemoveFragment);
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return std::nullopt;
    const QString encoded = url.path(QUrl::FullyEncoded);
    if (encoded.contains(QLatin1String("%2F"), Qt::CaseInsensitive) || encoded.contains(QLatin1String("%5C"), Qt::CaseInsensitive) ||
        encoded.contains(QLatin1Char('\\')))
        return std::nullopt;
    return url;
}

int portOf(const QUrl &url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); }

/// Whether `url` is `base` or lies below it: the same scheme, host and port, and a path that is
/// the base's or continues it after a "/".
bool isUnder(const QUrl &url, const QUrl &base) {
    if (url.scheme() != base.scheme() || url.host() != base.host() || portOf(url) != portOf(base)) return false;
    QString basePath = base.path(QUrl::FullyDecoded);
    while (basePath.endsWith(QLatin1Char('/'))) basePath.chop(1);
    const QString path = url.path(QUrl::FullyDecoded);
    return path == basePath || path.startsWith(basePath + QLatin1Char('/'));
}

struct Route {
    Json child;  // the catalogue child (sub-model) the call is for
    QUrl url;    // the provider URL as requested
};

/// The catalogue child whose endpoint the provider URL lies under (of several, the one whose
/// model the body names); none when the URL is somewhere else: the operator's key must never be
/// sent to a URL the caller picked.
std::optional<Route> routeFor(const Json &modelRow, const QString &providerUrl, const QString &bodyModel) {
    const std::optional<QUrl> url = requestUrl(providerUrl);
    const Json children = modelRow.value("children", Json());
    if (!url || !children.is_object()) return std::nullopt;
    std::optional<Route> route;
    for (const Json &child : children) {
        if (!child.is_object()) continue;
        const std::optional<QUrl> base = requestUrl(jsonString(child, "base_url"));
        if (!base || !isUnder(*url, *base)) continue;
        if (jsonString(child, "model") == bodyModel) return Route{child, *url};
        if (!route) route = Route{child, *url};
    }
    return route;
}

bool isMessagesProtocol(const Json &child) { return jsonString(child, "protocol") == QLatin1String("varavavav"); }

/// Prepares the provider body as forwarded: the catalogue's model name in place of the caller's,
/// a bound on the output (the row's maximum when the caller gave none) and, for a streamed
/// OpenAI-compatible call, the request that the stream end with its usage (a Messages stream
/// always reports it). Answers the most output tokens the call may produce; none when the
/// caller's bound is not a positive integer.
std::optional<qint64> prepareBody(Json &body, const Json &child, const Json &modelRow) {
    body["model"] = toStd(jsonString(child, "model"));
    std::optional<qint64> maxTokens;
    for (const char *key : {"max_tokens", "max_completion_tokens"}) {
        const auto it = body.find(key);
        if (it == body.end() || it->is_null()) continue;
        if (!it->is_number_integer() || it->get<qint64>() <= 0) return std::nullopt;
        maxTokens = std::max(maxTokens.value_or(0), it->get<qint64>());
    }
    if (!maxTokens) {
        maxTokens = jsonInt(modelRow, "max_output_tokens", kDefaultMaxOutputTokens);
        body["max_tokens"] = *maxTokens;
    }
    // Several choices (OpenAI-compatible "n") each produce up to the bound.
    qint64 choices = 1;
    if (const auto n = body.find("n"); n != body.end() && n->is_number_integer()) choices = std::max<qint64>(1, n->get<qint64>());
    if (!isMessagesProtocol(child) && jsonBool(body, "stream", false)) {
        Json &options = body["stream_options"];
        if (!options.is_object()) options = Json::object();
        options["include_usage"] = true;
    }
    return *maxTokens * choices;
}

// ---- credits held while a call runs -----------------------------------------------------------

qint64 secondsNow() { return QDateTime::currentSecsSinceEpoch(); }

/// What the user's running calls hold (reservations past their life no longer count).
qint64 heldCredits(SQLite::Database &db, const QString &userId) {
    SQLite::Statement q(db, "SELECT COALESCE(SUM(amount), 0) FROM model_proxy_reservations WHERE user_id = ? AND expires_at > ?");
    q.bind(1, userId.toStdString());
    q.bind(2, static_cast<int64_t>(secondsNow()));
    q.executeStep();
    return q.getColumn(0).getInt64();
}

/// Holds `amount` of the user's credits for a call; none when the balance, less what the user's
/// other calls hold, does not cover it.
std::optional<qint64> reserveCredits(RowStore &rows, const QString &userId, qint64 amount, const QString &modelId,
                                     const QString &requestId) {
    const TableSpec *balances = rows.tables().find(QStringLiteral("user_balances"));
    const std::optional<Json> balance = rows.find(*balances, Json{{"user_id", toStd(userId)}});
    if (!balance) return std::nullopt;
    const qint64 free = qint64(std::floor(balance->value("credits", 0.0))) - heldCredits(rows.db(), userId);
    if (amount > free) return std::nullopt;
    SQLite::Statement insert(rows.db(), "INSERT INTO model_proxy_reservations(user_id, model_id, request_id, amount, expires_at) "
                                        "VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, userId.toStdString());
    insert.bind(2, modelId.toStdString());
    insert.bind(3, requestId.toStdString());
    insert.bind(4, static_cast<int64_t>(amount));
    insert.bind(5, static_cast<int64_t>(secondsNow() + kReservationLifetimeSecs));
    insert.exec();
    return rows.db().getLastInsertRowid();
}

void releaseCredits(SQLite::Database &db, qint64 reservation) {
    SQLite::Statement q(db, "DELETE FROM model_proxy_reservations WHERE id = ?");
    q.bind(1, static_cast<int64_t>(reservation));
    q.exec();
}

struct Charge {
    QString userId;
    QString modelId;
    Json sessionId;
    qint64 amount = 0;  // credits
    double costUsd = 0;
    Usage usage;
};

/// Ends a call's reservation and charges the call, never more than the balance holds beyond
/// what the user's other calls still hold (so no balance goes below zero), and writes the
/// ledger entry.
void settleCredits(RowStore &rows, qint64 reservation, const Charge &charge) {
    const TableSpec *balances = rows.tables().find(QStringLiteral("user_balances"));
    const TableSpec *ledger = rows.tables().find(QStringLiteral("billing_ledger"));
    std::optional<RowChange> change;
    {
        SQLite::Transaction tx(rows.db());
        releaseCredits(rows.db(), reservation);
        const std::optional<Json> before = rows.find(*balances, Json{{"user_id", toStd(charge.userId)}});
        if (before) {
            const double credits = before->value("credits", 0.0);
            const qint64 free = std::max<qint64>(0, qint64(std::floor(credits)) - heldCredits(rows.db(), charge.userId));
            const qint64 amount = std::clamp<qint64>(charge.amount, 0, free);
            Json updated = *before;
            updated["credits"] = credits - double(amount);
            const Json stored = rows.write(*balances, updated, before, false);
            change = RowChange{balances->name, RowChange::Type::Update, stored, *before};
            qint64 nextId = 1;
            const std::vector<Json> last = rows.select(*ledger, SqlClause{"1", {}}, quoteIdent(QStringLiteral("id")) + " DESC", 1);
            if (!last.empty()) nextId = std::max(nextId, intOf(last.front(), "id") + 1);
            rows.insertAsService(ledger->name, Json{{"id", nextId},
                                                    {"user_id", toStd(charge.userId)},
                                                    {"type", "usage"},
                                                    {"amount", -amount},
                                                    {"credits_after", qint64(credits - double(amount))},
                                                    {"model_id", toStd(charge.modelId)},
                                                    {"session_id", charge.sessionId.is_string() ? charge.sessionId : Json()},
                                                    {"tokens_in", charge.usage.input},
                                                    {"tokens_out", charge.usage.output},
                                                    {"meta", Json{{"cost_usd", charge.costUsd}, {"usage_reported", charge.usage.reported}}}});
        }
        tx.commit();
    }
    if (change) rows.publish(*change);
}

FunctionResult proxyError(int status, const char *message) { return FunctionResult{status, Json{{"error", message}}}; }

}  // namespace

QCoro::Task<FunctionResult> llmProxy(FunctionCall call) {
    // The upstream key lives only in the service: an anonymous caller must not spend it.
    if (!call.caller.isSignedIn()) co_return proxyError(401, "Sign-in required");
    if (call.request.method != "POST") co_return proxyError(405, "Use POST");
    if (!call.body.is_object()) co_return proxyError(400, "The body must be a JSON object");
    const Json &envelope = call.body;
    RowStore &rows = *call.rows;

    // Only a model of the catalogue, and only while it is offered, is ever called.
    const QString modelId = jsonString(envelope, "model_id");
    const TableSpec *models = rows.tables().find(QStringLiteral("cc_ai_models"));
    const std::optional<Json> modelRow = modelId.isEmpty() ? std::nullopt : rows.find(*models, Json{{"id", toStd(modelId)}});
    if (!modelRow) co_return proxyError(404, "Unknown model");
    if (!modelRow->value("enabled", false)) co_return proxyError(403, "The model is disabled");

    Json body = envelope.value("body", Json());
    if (!body.is_object()) co_return proxyError(400, "body must be an object");
    const std::optional<Route> route = routeFor(*modelRow, jsonString(envelope, "provider_url"), jsonString(body, "model"));
    if (!route) co_return proxyError(400, "provider_url is not an endpoint of this model");
    if (jsonString(route->child, "model").isEmpty()) co_return proxyError(503, "The model has no upstream model name");
    const std::optional<qint64> maxOutputTokens = prepareBody(body, route->child, *modelRow);
    if (!maxOutputTokens) co_return proxyError(400, "max_tokens must be a positive integer");
    const QByteArray forwarded = jsonBytes(body);

    // Every byte of the request may be an input token, up to the model's context window.
    const Prices prices = Prices::of(route->child);
    const double perUsd = call.settings.value("credits_per_usd", kDefaultCreditsPerUsd);
    const qint64 window = jsonInt(*modelRow, "context_window", kDefaultContextWindow);
    const qint64 inputBound = window > 0 ? std::min<qint64>(forwarded.size(), window) : forwarded.size();
    const qint64 ceiling = creditsFor(prices.ceilingUsd(inputBound, *maxOutputTokens), perUsd);
    const QString userId = call.caller.userId;
    const std::optional<qint64> reservation = reserveCredits(rows, userId, ceiling, modelId, jsonString(envelope, "request_id"));
    if (!reservation) co_return proxyError(402, "积分不足，请充值后重试");

    QString apiKey;
    const QString ref = jsonString(route->child, "api_key_ref");
    if (!ref.isEmpty()) {
        const TableSpec *secrets = rows.tables().find(QStringLiteral("cc_ai_model_secrets"));
        if (const auto secret = rows.find(*secrets, Json{{"model_id", toStd(ref)}})) apiKey = jsonString(*secret, "api_key");
    }
    QNetworkRequest req{route->url};
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    req.setTransferTimeout(300000);
    // A redirect elsewhere would take the key with it.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    if (jsonString(envelope, "auth_style") == QLatin1String("x-api-key")) {
        req.setRawHeader("x-api-key", apiKey.toUtf8());
        req.setRawHeader("varavavav-version", "2023-06-01");
    } else {
        req.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
    }
    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> reply(nam.post(req, forwarded));
    co_await qCoro(reply.get()).waitForFinished();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray answer = reply->readAll();
    if (status == 0) {
        releaseCredits(rows.db(), *reservation);
        logLine(QStringLiteral("[backend] llm-proxy upstream unreachable: ") + reply->errorString());
        co_return proxyError(502, "The model upstream could not be reached");
    }
    // Only a redirect to another origin (or too many) is left unfollowed.
    if (status >= 300 && status < 400) {
        releaseCredits(rows.db(), *reservation);
        logLine(QStringLiteral("[backend] llm-proxy upstream redirect not followed: ") + reply->errorString());
        co_return proxyError(502, "The model upstream redirected the call elsewhere");
    }
    if (status >= 200 && status < 300) {
        // Without its usage the call is billed at its ceiling: what it could have cost.
        Charge charge{userId, modelId, envelope.value("session_id", Json()), ceiling, prices.ceilingUsd(inputBound, *maxOutputTokens),
                      usageOf(answer)};
        if (charge.usage.reported) {
            charge.costUsd = prices.costUsd(charge.usage);
            charge.amount = creditsFor(charge.costUsd, perUsd);
        }
        settleCredits(rows, *reservation, charge);
    } else {
        releaseCredits(rows.db(), *reservation);
    }
    FunctionResult result;
    result.status = status;
    result.rawBody = answer;
    result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    if (result.contentType.isEmpty()) result.contentType = "application/json";
    co_return result;
}

}  // namespace tl::backend
