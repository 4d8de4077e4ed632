// The "llm-proxy" function: a signed-in user's call to a built-in model of the catalogue, sent to
// that model's own endpoint with the operator's key and paid for in credits.
//
// What is forwarded is fixed by the catalogue row: its endpoint (the caller's provider URL must
// be the protocol's endpoint under it), its upstream model name (the body's "model" is replaced)
// and so its prices. A call holds its ceiling, the most it can cost, before it starts and settles
// to the cost the provider reports after, so calls running side by side never spend more than
// the balance holds. A cost above what the balance can pay becomes a debt that the next call
// pays first (or is refused). A streamed answer is relayed as it arrives; the call's request id
// is spent once, so a repeat is never sent upstream or billed again.
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <limits>
#include <variant>

#include <SQLiteCpp/SQLiteCpp.h>
#include <qcoro/qcoronetworkreply.h>

#include "backend_database.h"
#include "backend_service.h"
#include "response_stream.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "write_transaction.h"

namespace tl::backend {
namespace {

/// Credits charged per US dollar of provider cost (a setting of the service: "credits_per_usd").
constexpr double kDefaultCreditsPerUsd = 10000;
/// The sizes the application assumes for a catalogue row without them.
constexpr qint64 kDefaultContextWindow = 128000;
constexpr qint64 kDefaultMaxOutputTokens = 8192;
/// The most answers ("n") one OpenAI-compatible call may ask for.
constexpr qint64 kMaxChoices = 8;
/// How long a call's reservation holds the credits: a call cut short by a crash frees them then.
constexpr qint64 kReservationLifetimeSecs = 3600;
/// How long a spent request id is remembered: far longer than any resend of the same call.
constexpr qint64 kRequestIdMemorySecs = 7 * 24 * 3600;
constexpr qsizetype kMaxRequestIdLength = 128;
/// No call is ever worth more credits than this (a provider's usage report beyond it is read as
/// this much): far above any real call and far below where the arithmetic loses precision.
constexpr double kMaxCallCredits = 1e12;
/// Token counts read from an upstream's report are taken up to this.
constexpr double kMaxReportedTokens = 1e12;
/// A plain (not streamed) answer is read whole; one larger than this is cut off.
constexpr qint64 kMaxPlainAnswerBytes = 64 * 1024 * 1024;
/// The upstream may stay silent this long before the call is given up.
constexpr int kUpstreamSilenceMs = 300000;

// ---- what a call costs ------------------------------------------------------------------------

struct Usage {
    qint64 input = 0;
    qint64 output = 0;
    qint64 cacheRead = 0;
    qint64 cacheWrite = 0;
    /// Whether the answer carried its final usage (a stream cut short or asked without usage does not).
    bool reported = false;
};

/// A token count of an upstream's report: a number (never negative, at most kMaxReportedTokens),
/// 0 when absent or not a number. A double out of qint64's range is never converted as it is.
qint64 tokensOf(const Json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    const double value = it->get<double>();
    if (!std::isfinite(value) || value <= 0) return 0;
    return qint64(std::min(value, kMaxReportedTokens));
}

void readUsage(const Json &usage, Usage &into) {
    if (!usage.is_object()) return;
    into.input = std::max({into.input, tokensOf(usage, "input_tokens"), tokensOf(usage, "prompt_tokens")});
    into.output = std::max({into.output, tokensOf(usage, "output_tokens"), tokensOf(usage, "completion_tokens")});
    into.cacheRead = std::max(into.cacheRead, tokensOf(usage, "cache_read_input_tokens"));
    into.cacheWrite = std::max(into.cacheWrite, tokensOf(usage, "cache_creation_input_tokens"));
}

/// Reads the usage of an event stream as it passes: the Messages API's message_start, then the
/// final count in message_delta; chat completions' usage chunk at the end. Lines may be split
/// across pieces.
class StreamUsageReader {
public:
    void feed(const QByteArray &piece) {
        _pending += piece;
        qsizetype start = 0;
        for (qsizetype nl = _pending.indexOf('\n'); nl >= 0; nl = _pending.indexOf('\n', start)) {
            line(QByteArrayView(_pending).sliced(start, nl - start));
            start = nl + 1;
        }
        _pending.remove(0, start);
        // One line larger than any event: it is no usage event, and is not kept.
        if (_pending.size() > 1024 * 1024) _pending.clear();
    }
    void end() {
        if (!_pending.isEmpty()) line(_pending);
        _pending.clear();
    }
    const Usage &usage() const { return _usage; }
    /// Whether the stream's last event has passed ("[DONE]", or the Messages API's message_stop):
    /// the answer and its usage are complete.
    bool ended() const { return _ended; }

private:
    void line(QByteArrayView raw) {
        const QByteArrayView trimmed = raw.trimmed();
        if (!trimmed.startsWith("data:")) return;
        const QByteArrayView data = trimmed.sliced(5).trimmed();
        if (data == "[DONE]") {
            _ended = true;
            return;
        }
        const auto event = parseJson(data.toByteArray());
        if (!event || !event->is_object()) return;
        if (jsonString(*event, "type") == QLatin1String("message_stop")) _ended = true;
        const Json final = event->value("usage", Json());
        readUsage(final, _usage);
        _usage.reported = _usage.reported || final.is_object();
        const Json message = event->value("message", Json());
        if (message.is_object()) readUsage(message.value("usage", Json()), _usage);
    }
    QByteArray _pending;
    Usage _usage;
    bool _ended = false;
};

/// The token usage of a whole provider answer: a JSON object, or an event stream.
Usage usageOf(const QByteArray &body) {
    Usage usage;
    if (const auto json = parseJson(body)) {
        const Json final = json->is_object() ? json->value("usage", Json()) : Json();
        readUsage(final, usage);
        usage.reported = final.is_object();
        return usage;
    }
    StreamUsageReader reader;
    reader.feed(body);
    reader.end();
    return reader.usage();
}

/// Dollars per million tokens of a catalogue child.
struct Prices {
    double input = 0, output = 0, cacheRead = 0, cacheWrite = 0;

    static Prices of(const Json &child) {
        auto price = [&child](const char *key) {
            const auto it = child.find(key);
            const double value = it != child.end() && it->is_number() ? it->get<double>() : 0.0;
            return std::isfinite(value) && value > 0 ? value : 0.0;
        };
        return Prices{price("input_price_per_mtok"), price("output_price_per_mtok"), price("cache_read_price_per_mtok"),
                      price("cache_write_price_per_mtok")};
    }
    bool isPriced() const { return input > 0 || output > 0 || cacheRead > 0 || cacheWrite > 0; }
    double costUsd(const Usage &u) const {
        return (double(u.input) * input + double(u.output) * output + double(u.cacheRead) * cacheRead +
                double(u.cacheWrite) * cacheWrite) / 1e6;
    }
    /// The most a call can cost: every input token at the dearest input price, and its output bound.
    double ceilingUsd(qint64 inputTokens, qint64 outputTokens) const {
        return (double(inputTokens) * std::max({input, cacheRead, cacheWrite}) + double(outputTokens) * output) / 1e6;
    }
};

/// Credits for a cost in dollars, rounded up; none when the figure is not finite or beyond what
/// any call may cost.
std::optional<qint64> creditsFor(double usd, double creditsPerUsd) {
    const double credits = std::ceil(usd * creditsPerUsd);
    if (!std::isfinite(credits) || credits < 0 || credits > kMaxCallCredits) return std::nullopt;
    return qint64(credits);
}
/// The same for a cost already incurred: a figure beyond the range counts as the most a call may cost.
qint64 creditsIncurred(double usd, double creditsPerUsd) {
    const double credits = std::ceil(usd * creditsPerUsd);
    if (std::isnan(credits) || credits <= 0) return 0;
    return qint64(std::min(credits, kMaxCallCredits));
}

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

bool sameOrigin(const QUrl &a, const QUrl &b) { return a.scheme() == b.scheme() && a.host() == b.host() && portOf(a) == portOf(b); }

QString trimmedPath(const QUrl &url) {
    QString path = url.path(QUrl::FullyDecoded);
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path;
}

bool isMessagesProtocol(const Json &child) { return jsonString(child, "protocol") == QLatin1String("varavavav"); }

/// Whether `url` is the one endpoint the child's protocol is spoken at: its base URL followed by
/// "/v1/messages" (Messages API) or "/chat/completions" (OpenAI-compatible), without a query.
bool isEndpointOf(const QUrl &url, const QUrl &base, const Json &child) {
    if (!sameOrigin(url, base) || url.hasQuery()) return false;
    const QLatin1String suffix = isMessagesProtocol(child) ? QLatin1String("/v1/messages") : QLatin1String("/chat/completions");
    return url.path(QUrl::FullyDecoded) == trimmedPath(base) + suffix;
}

struct Route {
    Json child;  // the catalogue child (sub-model) the call is for
    QUrl url;    // the provider URL as requested
};

/// The catalogue child whose endpoint the provider URL is (of several, the one whose model the
/// body names); none when the URL is anything else: the operator's key must never be sent to a
/// URL the caller picked, nor to another of the provider's services, whose cost this proxy
/// cannot bound.
std::optional<Route> routeFor(const Json &modelRow, const QString &providerUrl, const QString &bodyModel) {
    const std::optional<QUrl> url = requestUrl(providerUrl);
    const Json children = modelRow.value("children", Json());
    if (!url || !children.is_object()) return std::nullopt;
    std::optional<Route> route;
    for (const Json &child : children) {
        if (!child.is_object()) continue;
        const std::optional<QUrl> base = requestUrl(jsonString(child, "base_url"));
        if (!base || !isEndpointOf(*url, *base, child)) continue;
        if (jsonString(child, "model") == bodyModel) return Route{child, *url};
        if (!route) route = Route{child, *url};
    }
    return route;
}

// ---- what a call may ask for ------------------------------------------------------------------

/// The most output tokens one call may ask for: the row's bound, or its raised bound when larger.
qint64 outputLimitOf(const Json &modelRow) {
    qint64 limit = jsonInt(modelRow, "max_output_tokens", kDefaultMaxOutputTokens);
    if (limit <= 0) limit = kDefaultMaxOutputTokens;
    return std::max(limit, jsonInt(modelRow, "max_output_tokens_escalated", 0));
}

/// A positive integer member of the body no larger than `limit`: its value, none when absent,
/// or the refusal's text. A number too large for any integer type is refused like any other
/// above the limit, before it takes part in any sum.
std::variant<std::monostate, qint64, QString> boundedMember(const Json &body, const char *key, qint64 limit) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::monostate{};
    const QString name = QString::fromLatin1(key);
    if (!it->is_number_integer()) return QStringLiteral("%1 must be a positive integer").arg(name);
    if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() > std::uint64_t(limit)) return QStringLiteral("%1 is above this model's limit of %2").arg(name).arg(limit);
        if (it->get<std::uint64_t>() == 0) return QStringLiteral("%1 must be a positive integer").arg(name);
        return qint64(it->get<std::uint64_t>());
    }
    const qint64 value = it->get<qint64>();
    if (value <= 0) return QStringLiteral("%1 must be a positive integer").arg(name);
    if (value > limit) return QStringLiteral("%1 is above this model's limit of %2").arg(name).arg(limit);
    return value;
}

/// Prepares the provider body as forwarded: the catalogue's model name in place of the caller's,
/// a bound on the output (the row's maximum when the caller gave none) and, for a streamed
/// OpenAI-compatible call, the request that the stream end with its usage (a Messages stream
/// always reports it). Answers the most output tokens the call may produce over all its
/// answers, or the refusal's text when the body asks for more than the model allows.
std::variant<qint64, QString> prepareBody(Json &body, const Json &child, const Json &modelRow) {
    body["model"] = toStd(jsonString(child, "model"));
    const qint64 limit = outputLimitOf(modelRow);
    std::optional<qint64> maxTokens;
    for (const char *key : {"max_tokens", "max_completion_tokens", "max_output_tokens"}) {
        auto bound = boundedMember(body, key, limit);
        if (auto *refusal = std::get_if<QString>(&bound)) return *refusal;
        if (auto *value = std::get_if<qint64>(&bound)) maxTokens = std::max(maxTokens.value_or(0), *value);
    }
    if (!maxTokens) {
        maxTokens = jsonInt(modelRow, "max_output_tokens", kDefaultMaxOutputTokens);
        if (*maxTokens <= 0) maxTokens = kDefaultMaxOutputTokens;
        body["max_tokens"] = *maxTokens;
    }
    // Several answers (OpenAI-compatible "n") each produce up to the bound.
    qint64 choices = 1;
    auto n = boundedMember(body, "n", kMaxChoices);
    if (auto *refusal = std::get_if<QString>(&n)) return *refusal;
    if (auto *value = std::get_if<qint64>(&n)) choices = *value;
    if (!isMessagesProtocol(child) && jsonBool(body, "stream", false)) {
        Json &options = body["stream_options"];
        if (!options.is_object()) options = Json::object();
        options["include_usage"] = true;
    }
    qint64 total = 0;
    if (__builtin_mul_overflow(*maxTokens, choices, &total)) return QStringLiteral("max_tokens times n is out of range");
    return total;
}

/// Whether the body holds a content part whose cost its bytes do not show: an image, document or
/// file the provider fetches by URL or id (an inline one is counted by its bytes).
bool hasUnseenContent(const Json &value) {
    if (value.is_array()) return std::any_of(value.begin(), value.end(), [](const Json &item) { return hasUnseenContent(item); });
    if (!value.is_object()) return false;
    const QString type = jsonString(value, "type");
    if (type == QLatin1String("image_url") || type == QLatin1String("input_image")) {
        const Json image = value.value("image_url", Json());
        const QString url = image.is_object() ? jsonString(image, "url") : image.is_string() ? fromStd(image.get<std::string>()) : QString();
        if (!url.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) return true;
    } else if (type == QLatin1String("image") || type == QLatin1String("document")) {
        const QString source = jsonString(value.value("source", Json::object()), "type");
        if (source != QLatin1String("base64") && source != QLatin1String("text") && source != QLatin1String("content")) return true;
    } else if (type == QLatin1String("file") || type == QLatin1String("input_file")) {
        const Json file = value.value("file", value);
        if (!file.is_object() || !file.contains("file_data")) return true;
    }
    for (const auto &member : value.items())
        if ((member.value().is_array() || member.value().is_object()) && hasUnseenContent(member.value())) return true;
    return false;
}

// ---- request ids ------------------------------------------------------------------------------

qint64 secondsNow() { return QDateTime::currentSecsSinceEpoch(); }

/// Takes the request id for a new call: false when the user's call of that id ran or runs.
bool claimRequestId(SQLite::Database &db, const QString &userId, const QString &requestId) {
    SQLite::Statement forget(db, "DELETE FROM model_proxy_requests WHERE user_id = ? AND created_at < ?");
    forget.bind(1, userId.toStdString());
    forget.bind(2, static_cast<int64_t>(secondsNow() - kRequestIdMemorySecs));
    forget.exec();
    SQLite::Statement claim(db, "INSERT OR IGNORE INTO model_proxy_requests(user_id, request_id, state, created_at) VALUES (?, ?, 'running', ?)");
    claim.bind(1, userId.toStdString());
    claim.bind(2, requestId.toStdString());
    claim.bind(3, static_cast<int64_t>(secondsNow()));
    return claim.exec() == 1;
}

/// A call that never reached the upstream, or that the upstream refused unbilled, gives its id
/// back: sending it again is not a second call.
void freeRequestId(SQLite::Database &db, const QString &userId, const QString &requestId) {
    SQLite::Statement q(db, "DELETE FROM model_proxy_requests WHERE user_id = ? AND request_id = ? AND state = 'running'");
    q.bind(1, userId.toStdString());
    q.bind(2, requestId.toStdString());
    q.exec();
}

void markRequestSettled(SQLite::Database &db, const QString &userId, const QString &requestId) {
    SQLite::Statement q(db, "UPDATE model_proxy_requests SET state = 'settled' WHERE user_id = ? AND request_id = ?");
    q.bind(1, userId.toStdString());
    q.bind(2, requestId.toStdString());
    q.exec();
}

// ---- credits held while a call runs -----------------------------------------------------------

/// What the user's running calls hold (reservations past their life no longer count).
qint64 heldCredits(SQLite::Database &db, const QString &userId) {
    SQLite::Statement q(db, "SELECT COALESCE(SUM(amount), 0) FROM model_proxy_reservations WHERE user_id = ? AND expires_at > ?");
    q.bind(1, userId.toStdString());
    q.bind(2, static_cast<int64_t>(secondsNow()));
    q.executeStep();
    return q.getColumn(0).getInt64();
}

/// Writes a balance row after the table's own check: no code path stores a balance the table refuses.
Json writeBalance(RowStore &rows, const TableSpec &balances, const Json &updated, const Json &before) {
    if (balances.check) {
        if (const auto refusal = balances.check(updated)) throw StateError(QStringLiteral("balance refused: ") + *refusal);
    }
    return rows.write(balances, updated, std::optional<Json>(before), false);
}

qint64 nextLedgerId(RowStore &rows, const TableSpec &ledger) {
    const std::vector<Json> last = rows.select(ledger, SqlClause{"1", {}}, quoteIdent(QStringLiteral("id")) + " DESC", 1);
    return last.empty() ? 1 : std::max<qint64>(1, jsonInt(last.front(), "id") + 1);
}

enum class Refusal { none, noCredits, debt };

struct Reservation {
    std::optional<qint64> id;
    Refusal refusal = Refusal::none;
};

/// Holds `amount` of the user's credits for a call. A debt left by an earlier call is paid from
/// the balance first; while it cannot be, or when the balance less what the user's other calls
/// hold does not cover `amount`, the call is refused.
Reservation reserveCredits(RowStore &rows, const QString &userId, qint64 amount, const QString &modelId, const QString &requestId) {
    const TableSpec *balances = rows.tables().find(QStringLiteral("user_balances"));
    const TableSpec *ledger = rows.tables().find(QStringLiteral("billing_ledger"));
    std::optional<RowChange> change;
    Reservation result;
    {
        WriteTransaction tx(rows.db());
        const std::optional<Json> balance = rows.find(*balances, Json{{"user_id", toStd(userId)}});
        if (!balance) return Reservation{std::nullopt, Refusal::noCredits};
        double credits = balance->value("credits", 0.0);
        const qint64 debt = jsonInt(*balance, "debt", 0);
        qint64 free = qint64(std::floor(std::max(0.0, credits))) - heldCredits(rows.db(), userId);
        if (debt > 0) {
            if (free < debt) return Reservation{std::nullopt, Refusal::debt};
            credits -= double(debt);
            free -= debt;
            Json updated = *balance;
            updated["credits"] = credits;
            updated["debt"] = 0;
            const Json stored = writeBalance(rows, *balances, updated, *balance);
            change = RowChange{balances->name, RowChange::Type::Update, stored, *balance};
            rows.insertAsService(ledger->name, Json{{"id", nextLedgerId(rows, *ledger)},
                                                    {"user_id", toStd(userId)},
                                                    {"type", "debt"},
                                                    {"amount", -debt},
                                                    {"credits_after", qint64(credits)},
                                                    {"model_id", nullptr},
                                                    {"session_id", nullptr},
                                                    {"tokens_in", 0},
                                                    {"tokens_out", 0},
                                                    {"meta", Json::object()}});
        }
        if (amount < 0 || amount > free) {
            result.refusal = Refusal::noCredits;
        } else {
            SQLite::Statement insert(rows.db(), "INSERT INTO model_proxy_reservations(user_id, model_id, request_id, amount, expires_at) "
                                                "VALUES (?, ?, ?, ?, ?)");
            insert.bind(1, userId.toStdString());
            insert.bind(2, modelId.toStdString());
            insert.bind(3, requestId.toStdString());
            insert.bind(4, static_cast<int64_t>(amount));
            insert.bind(5, static_cast<int64_t>(secondsNow() + kReservationLifetimeSecs));
            insert.exec();
            result.id = rows.db().getLastInsertRowid();
        }
        // A debt paid stays paid, also when the call itself is then refused.
        tx.commit();
    }
    if (change) rows.publish(*change);
    return result;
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
    qint64 amount = 0;  // credits the call cost
    double costUsd = 0;
    Usage usage;
};

/// Ends a call's reservation and charges the call: what the balance holds beyond what the user's
/// other calls still hold is taken, the rest of the cost becomes the user's debt (no balance
/// goes below zero); writes the ledger entry.
void settleCredits(RowStore &rows, qint64 reservation, const Charge &charge) {
    const TableSpec *balances = rows.tables().find(QStringLiteral("user_balances"));
    const TableSpec *ledger = rows.tables().find(QStringLiteral("billing_ledger"));
    std::optional<RowChange> change;
    {
        WriteTransaction tx(rows.db());
        releaseCredits(rows.db(), reservation);
        const std::optional<Json> before = rows.find(*balances, Json{{"user_id", toStd(charge.userId)}});
        if (before) {
            const double credits = before->value("credits", 0.0);
            const qint64 free = std::max<qint64>(0, qint64(std::floor(std::max(0.0, credits))) - heldCredits(rows.db(), charge.userId));
            const qint64 cost = std::max<qint64>(0, charge.amount);
            const qint64 amount = std::min(cost, free);
            const qint64 debt = jsonInt(*before, "debt", 0) + (cost - amount);
            Json updated = *before;
            updated["credits"] = credits - double(amount);
            updated["debt"] = debt;
            const Json stored = writeBalance(rows, *balances, updated, *before);
            change = RowChange{balances->name, RowChange::Type::Update, stored, *before};
            Json meta{{"cost_usd", charge.costUsd}, {"usage_reported", charge.usage.reported}};
            if (cost > amount) meta["debt"] = cost - amount;
            rows.insertAsService(ledger->name, Json{{"id", nextLedgerId(rows, *ledger)},
                                                    {"user_id", toStd(charge.userId)},
                                                    {"type", "usage"},
                                                    {"amount", -amount},
                                                    {"credits_after", qint64(credits - double(amount))},
                                                    {"model_id", toStd(charge.modelId)},
                                                    {"session_id", charge.sessionId.is_string() ? charge.sessionId : Json()},
                                                    {"tokens_in", charge.usage.input},
                                                    {"tokens_out", charge.usage.output},
                                                    {"meta", meta}});
        }
        tx.commit();
    }
    if (change) rows.publish(*change);
}

FunctionResult proxyError(int status, const QString &message) { return FunctionResult{status, Json{{"error", message}}}; }

// ---- the upstream call ------------------------------------------------------------------------

/// Everything a running call needs to end itself: what it holds and how it is billed.
struct CallTerms {
    RowStore *rows = nullptr;
    QString userId;
    QString requestId;
    qint64 reservation = 0;
    Charge base;  // user, model and session; amount and cost filled on settling
    Prices prices;
    double creditsPerUsd = kDefaultCreditsPerUsd;
    qint64 inputBound = 0;
    qint64 outputBound = 0;
};

/// The charge of a call that got an answer: its reported usage, or, without one, what the call
/// may have cost as far as it went: its input bound, and at most one output token per byte
/// relayed (never more than its output bound).
Charge chargeOf(const CallTerms &terms, const Usage &usage, qint64 relayedBytes, bool complete) {
    Charge charge = terms.base;
    charge.usage = usage;
    if (usage.reported) {
        charge.costUsd = terms.prices.costUsd(usage);
    } else {
        const qint64 output = complete ? terms.outputBound : std::min(terms.outputBound, relayedBytes);
        charge.costUsd = terms.prices.ceilingUsd(terms.inputBound, output);
    }
    charge.amount = creditsIncurred(charge.costUsd, terms.creditsPerUsd);
    if (terms.prices.isPriced() && charge.costUsd > 0) charge.amount = std::max<qint64>(1, charge.amount);
    return charge;
}

/// The network manager of the service's upstream calls (one per service, so that calls to the
/// same provider reuse their connections).
QNetworkAccessManager &upstreamNetwork(QObject &owner) {
    static const QString name = QStringLiteral("llm-proxy-upstream");
    if (auto *existing = owner.findChild<QNetworkAccessManager *>(name, Qt::FindDirectChildrenOnly)) return *existing;
    auto *created = new QNetworkAccessManager(&owner);
    created->setObjectName(name);
    return *created;
}

/// One upstream request, parented to the row store, so that it ends with the service. A streamed
/// answer is relayed from here after the function returned.
class UpstreamCall : public QObject {
public:
    UpstreamCall(CallTerms terms, QObject *parent) : QObject(parent), _terms(std::move(terms)) {}

    QNetworkReply *start(QNetworkAccessManager &network, const QNetworkRequest &request, const QByteArray &body) {
        _reply = network.post(request, body);
        _reply->setParent(this);
        return _reply;
    }
    QNetworkReply *reply() const { return _reply; }
    const CallTerms &terms() const { return _terms; }

    /// Relays the answer into `stream` as it arrives, then settles the call; settles as far as
    /// it went when the client goes away first.
    void relayInto(std::shared_ptr<ResponseStream> stream) {
        _stream = std::move(stream);
        connect(_reply, &QNetworkReply::readyRead, this, [this] { pump(); });
        connect(_reply, &QNetworkReply::finished, this, [this] { end(true); });
        connect(_stream.get(), &ResponseStream::abandoned, this, [this] { end(false); });
        // What arrived with the head goes out once the caller holds the stream.
        QTimer::singleShot(0, this, [this] {
            pump();
            if (_reply->isFinished()) end(true);
        });
    }

private:
    void pump() {
        if (_ended) return;
        const QByteArray piece = _reply->readAll();
        if (piece.isEmpty()) return;
        _relayed += piece.size();
        _usage.feed(piece);
        // The bill is written before the last event goes out: a client that has the whole answer
        // finds the call charged.
        if (_usage.ended()) settle(true);
        _stream->write(piece);
    }
    void end(bool upstreamEnded) {
        if (_ended) return;
        if (upstreamEnded) pump();
        _ended = true;
        disconnect(_reply, nullptr, this, nullptr);
        const bool complete = upstreamEnded && _reply->error() == QNetworkReply::NoError;
        if (!upstreamEnded) {
            if (!_settled) logLine(QStringLiteral("[backend] llm-proxy client went away: the upstream call is stopped"));
            _reply->abort();
        } else if (!complete && !_settled) {
            logLine(QStringLiteral("[backend] llm-proxy upstream broke off: ") + _reply->errorString());
        }
        _usage.end();
        settle(complete);
        _stream->finish();
        deleteLater();
    }
    void settle(bool complete) {
        if (_settled) return;
        _settled = true;
        try {
            settleCredits(*_terms.rows, _terms.reservation, chargeOf(_terms, _usage.usage(), _relayed, complete));
            markRequestSettled(_terms.rows->db(), _terms.userId, _terms.requestId);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[backend] llm-proxy settling failed: ") + QString::fromUtf8(e.what()));
        }
    }

    CallTerms _terms;
    QNetworkReply *_reply = nullptr;
    std::shared_ptr<ResponseStream> _stream;
    StreamUsageReader _usage;
    qint64 _relayed = 0;
    bool _ended = false;
    bool _settled = false;
};

/// Suspends until the reply has its response head or has finished (resumed from the event loop).
class UpstreamHeadAwaiter {
public:
    explicit UpstreamHeadAwaiter(QNetworkReply *reply) : _reply(reply) {}
    bool await_ready() const { return _reply->isFinished() || _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(); }
    void await_suspend(std::coroutine_handle<> handle) {
        auto *guard = new QObject();
        auto fired = std::make_shared<bool>(false);
        auto fire = [guard, fired, handle] {
            if (*fired) return;
            *fired = true;
            guard->deleteLater();
            QTimer::singleShot(0, [handle] { handle.resume(); });
        };
        QObject::connect(_reply, &QNetworkReply::metaDataChanged, guard, fire);
        QObject::connect(_reply, &QNetworkReply::readyRead, guard, fire);
        QObject::connect(_reply, &QNetworkReply::finished, guard, fire);
        QObject::connect(_reply, &QObject::destroyed, guard, fire);
    }
    void await_resume() const {}

private:
    QNetworkReply *_reply;
};

QCoro::Task<void> untilHead(QNetworkReply *reply) {
    while (!UpstreamHeadAwaiter(reply).await_ready()) co_await UpstreamHeadAwaiter(reply);
}

}  // namespace

QCoro::Task<FunctionResult> llmProxy(FunctionCall call) {
    // The upstream key lives only in the service: an anonymous caller must not spend it.
    if (!call.caller.isSignedIn()) co_return proxyError(401, QStringLiteral("Sign-in required"));
    if (call.request.method != "POST") co_return proxyError(405, QStringLiteral("Use POST"));
    if (!call.body.is_object()) co_return proxyError(400, QStringLiteral("The body must be a JSON object"));
    const Json &envelope = call.body;
    RowStore &rows = *call.rows;

    // Only a model of the catalogue, and only while it is offered, is ever called.
    const QString modelId = jsonString(envelope, "model_id");
    const TableSpec *models = rows.tables().find(QStringLiteral("cc_ai_models"));
    const std::optional<Json> modelRow = modelId.isEmpty() ? std::nullopt : rows.find(*models, Json{{"id", toStd(modelId)}});
    if (!modelRow) co_return proxyError(404, QStringLiteral("Unknown model"));
    if (!modelRow->value("enabled", false)) co_return proxyError(403, QStringLiteral("The model is disabled"));

    // The request id names the call: sent again (a resend of a call that may have started), it
    // is answered from the first call's record, never sent upstream or billed again.
    const Json requestIdValue = envelope.value("request_id", Json());
    const QString requestId = requestIdValue.is_string() ? fromStd(requestIdValue.get<std::string>()) : QString();
    if (requestId.isEmpty() || requestId.size() > kMaxRequestIdLength)
        co_return proxyError(400, QStringLiteral("request_id must be a non-empty string of at most %1 characters").arg(kMaxRequestIdLength));

    Json body = envelope.value("body", Json());
    if (!body.is_object()) co_return proxyError(400, QStringLiteral("body must be an object"));
    const std::optional<Route> route = routeFor(*modelRow, jsonString(envelope, "provider_url"), jsonString(body, "model"));
    if (!route) co_return proxyError(400, QStringLiteral("provider_url is not an endpoint of this model"));
    if (jsonString(route->child, "model").isEmpty()) co_return proxyError(503, QStringLiteral("The model has no upstream model name"));
    const auto prepared = prepareBody(body, route->child, *modelRow);
    if (const auto *refusal = std::get_if<QString>(&prepared)) co_return proxyError(400, *refusal);
    const qint64 maxOutputTokens = std::get<qint64>(prepared);
    const bool streamed = jsonBool(body, "stream", false);
    const QByteArray forwarded = jsonBytes(body);

    // Every byte of the request may be an input token, up to the model's context window; a part
    // the provider fetches itself may fill the whole window.
    const Prices prices = Prices::of(route->child);
    double perUsd = call.settings.value("credits_per_usd", kDefaultCreditsPerUsd);
    if (!std::isfinite(perUsd) || perUsd <= 0) perUsd = kDefaultCreditsPerUsd;
    qint64 window = jsonInt(*modelRow, "context_window", kDefaultContextWindow);
    if (window <= 0) window = kDefaultContextWindow;
    const qint64 inputBound = hasUnseenContent(body) ? window : std::min<qint64>(forwarded.size(), window);
    std::optional<qint64> ceiling = creditsFor(prices.ceilingUsd(inputBound, maxOutputTokens), perUsd);
    if (!ceiling) co_return proxyError(400, QStringLiteral("The call's possible cost is out of range"));
    // A priced call always holds something: a reservation of nothing would cover any call.
    if (prices.isPriced()) ceiling = std::max<qint64>(1, *ceiling);

    const QString userId = call.caller.userId;
    if (!claimRequestId(rows.db(), userId, requestId))
        co_return proxyError(409, QStringLiteral("这次调用已经发出过（request_id 重复），不会再次发送或计费。"));
    Reservation reservation;
    try {
        reservation = reserveCredits(rows, userId, *ceiling, modelId, requestId);
    } catch (...) {
        freeRequestId(rows.db(), userId, requestId);
        throw;
    }
    if (!reservation.id) {
        freeRequestId(rows.db(), userId, requestId);
        co_return proxyError(402, reservation.refusal == Refusal::debt ? QStringLiteral("上次调用的费用超出了积分余额，请充值补足欠费后重试")
                                                                       : QStringLiteral("积分不足，请充值后重试"));
    }

    QString apiKey;
    const QString ref = jsonString(route->child, "api_key_ref");
    if (!ref.isEmpty()) {
        const TableSpec *secrets = rows.tables().find(QStringLiteral("cc_ai_model_secrets"));
        if (const auto secret = rows.find(*secrets, Json{{"model_id", toStd(ref)}})) apiKey = jsonString(*secret, "api_key");
    }
    QNetworkRequest req{route->url};
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    req.setTransferTimeout(kUpstreamSilenceMs);
    // No redirect is followed, to another path of the provider no more than elsewhere: the key
    // goes to the model's endpoint and nowhere else.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (jsonString(envelope, "auth_style") == QLatin1String("x-api-key")) {
        req.setRawHeader("x-api-key", apiKey.toUtf8());
        req.setRawHeader("varavavav-version", "2023-06-01");
    } else {
        req.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
    }
    CallTerms terms{&rows, userId, requestId, *reservation.id, Charge{userId, modelId, envelope.value("session_id", Json()), 0, 0, {}},
                    prices, perUsd, inputBound, maxOutputTokens};
    QPointer<UpstreamCall> upstream = new UpstreamCall(terms, &rows);
    QNetworkReply *reply = upstream->start(upstreamNetwork(rows), req, forwarded);
    co_await untilHead(reply);
    if (!upstream) co_return proxyError(503, QStringLiteral("The service is stopping"));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    // No answer to relay: the call gives back what it held and its id.
    auto refuse = [&](int code, const QString &message, const QString &why) {
        releaseCredits(rows.db(), *reservation.id);
        freeRequestId(rows.db(), userId, requestId);
        logLine(QStringLiteral("[backend] llm-proxy ") + why + reply->errorString());
        upstream->deleteLater();
        return proxyError(code, message);
    };
    if (status >= 300 && status < 400)
        co_return refuse(502, QStringLiteral("The model upstream redirected the call elsewhere"), QStringLiteral("upstream redirect not followed: "));
    if (status == 0) co_return refuse(502, QStringLiteral("The model upstream could not be reached"), QStringLiteral("upstream unreachable: "));

    FunctionResult result;
    result.status = status;
    result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    if (result.contentType.isEmpty()) result.contentType = streamed ? "text/event-stream" : "application/json";
    if (status >= 200 && status < 300 && streamed) {
        // The head goes out now; the answer follows as the upstream produces it.
        result.stream = std::make_shared<ResponseStream>();
        upstream->relayInto(result.stream);
        co_return result;
    }
    while (!reply->isFinished()) co_await qCoro(reply).waitForFinished();
    QByteArray answer = reply->read(kMaxPlainAnswerBytes);
    if (!upstream) co_return proxyError(503, QStringLiteral("The service is stopping"));
    if (status >= 200 && status < 300) {
        settleCredits(rows, *reservation.id, chargeOf(terms, usageOf(answer), answer.size(), reply->error() == QNetworkReply::NoError));
        markRequestSettled(rows.db(), userId, requestId);
    } else {
        // The provider refused the call (overloaded, invalid): nothing was billed and the id may
        // be sent again.
        releaseCredits(rows.db(), *reservation.id);
        freeRequestId(rows.db(), userId, requestId);
    }
    upstream->deleteLater();
    result.rawBody = answer;
    co_return result;
}

}  // namespace tl::backend
