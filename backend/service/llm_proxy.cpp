// The "llm-proxy" function: a signed-in user's call to a built-in model of the catalogue, sent to
// that model's own endpoint with the operator's key and paid for in credits.
//
// What is forwarded is fixed by the catalogue row: its endpoint (the caller's provider URL must
// be the protocol's endpoint under it), its upstream model name (the body's "model" is replaced)
// and so its prices. A call holds its ceiling, the most it can cost, before it starts and settles
// after to what it used: the provider's report, or without one (a stream stopped or cut short)
// the estimate of its text, never above the ceiling; so calls running side by side never spend
// more than the balance holds. A debt left by an earlier call is paid first (or the call is
// refused). A streamed answer is relayed as it arrives; the call's request id is spent once: a
// repeat is refused (409) without being sent upstream or billed again. The calls to one provider
// are shared by user (see ProviderCalls): one user's long calls never hold the connections
// another user's call needs.
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <coroutine>
#include <limits>
#include <set>
#include <string_view>
#include <variant>

#include <SQLiteCpp/SQLiteCpp.h>
#include <qcoro/qcorotimer.h>

#include "scheduler/limits.h"
#include "scheduler/request_owner.h"
#include "scheduler/writer_turn.h"
#include "service/backend_service.h"
#include "service/client_presence.h"
#include "service/plain_http_reply.h"
#include "service/provider_calls.h"
#include "service/response_stream.h"
#include "store/backend_database.h"
#include "store/sql_query.h"
#include "store/write_transaction.h"
#include "utils/errors.h"
#include "utils/log.h"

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
/// A plain (not streamed) answer is read whole; one larger than this is refused.
constexpr qint64 kMaxPlainAnswerBytes = 64 * 1024 * 1024;
/// The upstream may stay silent this long before the call is given up.
constexpr int kUpstreamSilenceMs = 300000;
/// How many times writing a call's charge is tried before the call is left unbilled.
constexpr int kSettleAttempts = 3;
/// How long a call's bill the writer's queue had no place for waits before it asks again.
constexpr std::chrono::seconds kSettleRetryDelay{1};
/// The status logged for a call whose client left before its answer (nobody reads it).
constexpr int kClientLeftStatus = 499;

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

/// A rough token count of text: a token per four ASCII characters and one per other character
/// (a CJK character is about a token), counted on the UTF-8 bytes without decoding them.
struct TextCount {
    qint64 ascii = 0;
    qint64 other = 0;
    void add(std::string_view utf8) {
        for (const unsigned char c : utf8) {
            if (c < 0x80) ++ascii;
            else if (c >= 0xC0) ++other;  // a lead byte; its continuation bytes (10xxxxxx) are not counted
        }
    }
    qint64 tokens() const { return (ascii + 3) / 4 + other; }
};

/// Adds every string of a request (messages, system prompt, tool descriptions): what the
/// provider reads as its input.
void addRequestText(const Json &value, TextCount &into) {
    if (value.is_string()) into.add(value.get_ref<const std::string &>());
    else if (value.is_structured())
        for (const Json &member : value) addRequestText(member, into);
}

/// Adds the text an answer produced, from one streamed event or a whole answer of either protocol:
/// reply and reasoning text and tool-call arguments, not ids, field names or other metadata.
void addAnswerText(const Json &value, TextCount &into) {
    static const std::set<std::string, std::less<>> textKeys{"text",      "thinking",  "partial_json", "content",
                                                             "reasoning", "reasoning_content", "arguments", "refusal"};
    if (value.is_array()) {
        for (const Json &item : value) addAnswerText(item, into);
        return;
    }
    if (!value.is_object()) return;
    for (const auto &item : value.items()) {
        const Json &member = item.value();
        if (member.is_string()) {
            if (textKeys.count(item.key())) into.add(member.get_ref<const std::string &>());
        } else if (item.key() == "input" && member.is_object()) {
            into.add(member.dump());  // the arguments of a whole tool call (a plain Messages answer)
        } else if (member.is_structured()) {
            addAnswerText(member, into);
        }
    }
}

/// Reads the usage of an event stream as it passes: the Messages API's message_start, then the
/// final count in message_delta; chat completions' usage chunk at the end. Lines may be split
/// across pieces. It also notes where the event that ends the stream begins, so that what comes
/// before it can be relayed before the call is billed.
class StreamUsageReader {
public:
    void feed(const QByteArray &piece) {
        _pending += piece;
        qsizetype start = 0;
        for (qsizetype nl = _pending.indexOf('\n'); nl >= 0; nl = _pending.indexOf('\n', start)) {
            line(QByteArrayView(_pending).sliced(start, nl - start), _pendingAt + start, _pendingAt + nl + 1);
            start = nl + 1;
        }
        _pending.remove(0, start);
        _pendingAt += start;
        // One line larger than any event: it is no usage event, and is not kept.
        if (_pending.size() > 1024 * 1024) {
            _pendingAt += _pending.size();
            _pending.clear();
        }
    }
    void end() {
        if (!_pending.isEmpty()) line(_pending, _pendingAt, _pendingAt + _pending.size());
        _pendingAt += _pending.size();
        _pending.clear();
    }
    /// How many bytes have been fed.
    qint64 fed() const { return _pendingAt + _pending.size(); }
    const Usage &usage() const { return _usage; }
    /// The answer text of the events read so far.
    const TextCount &text() const { return _text; }
    /// Whether the stream's last event has passed ("[DONE]", or the Messages API's message_stop):
    /// the answer and its usage are complete.
    bool ended() const { return _ended; }
    /// Where, in the bytes fed, the event that ended the stream begins (its first line).
    qint64 endingEventAt() const { return _endingEventAt; }

private:
    /// One line, which began at `at` in the bytes fed; the next begins at `next`.
    void line(QByteArrayView raw, qint64 at, qint64 next) {
        const QByteArrayView trimmed = raw.trimmed();
        if (trimmed.isEmpty()) {
            _eventAt = next;  // a blank line ends an event
            return;
        }
        if (!trimmed.startsWith("data:")) return;
        const QByteArrayView data = trimmed.sliced(5).trimmed();
        if (data == "[DONE]") return streamEnded(at);
        const auto event = parseJson(data.toByteArray());
        if (!event || !event->is_object()) return;
        if (jsonString(*event, "type") == QLatin1String("message_stop")) streamEnded(at);
        addAnswerText(*event, _text);
        const Json final = event->value("usage", Json());
        readUsage(final, _usage);
        _usage.reported = _usage.reported || final.is_object();
        const Json message = event->value("message", Json());
        if (message.is_object()) readUsage(message.value("usage", Json()), _usage);
    }
    void streamEnded(qint64 dataLineAt) {
        if (_ended) return;
        _ended = true;
        // The event's lines before its data ("event: message_stop") are part of it.
        _endingEventAt = std::min(_eventAt, dataLineAt);
    }
    QByteArray _pending;
    qint64 _pendingAt = 0;      // where `_pending` begins in the bytes fed
    qint64 _eventAt = 0;        // where the event being read begins
    qint64 _endingEventAt = 0;
    Usage _usage;
    TextCount _text;
    bool _ended = false;
};

struct AnswerRead {
    Usage usage;
    TextCount text;
};

/// The token usage and answer text of a whole provider answer: a JSON object, or an event stream.
AnswerRead readAnswer(const QByteArray &body) {
    AnswerRead read;
    if (const auto json = parseJson(body)) {
        const Json final = json->is_object() ? json->value("usage", Json()) : Json();
        readUsage(final, read.usage);
        read.usage.reported = final.is_object();
        addAnswerText(*json, read.text);
        return read;
    }
    StreamUsageReader reader;
    reader.feed(body);
    reader.end();
    return AnswerRead{reader.usage(), reader.text()};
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

/// Forgets the user's request ids past their memory, and answers how many. Every bill does so,
/// where no call waits for it, and so does a claim that finds its id taken, before it judges the
/// id spent.
int forgetOldRequestIds(RowStore &rows, const QString &userId) {
    const auto forget = rows.reusableQuery("DELETE FROM model_proxy_requests WHERE user_id = ? AND created_at < ?");
    forget->bind(1, userId.toStdString());
    forget->bind(2, static_cast<int64_t>(secondsNow() - kRequestIdMemorySecs));
    return forget->exec();
}

/// Takes the request id for a new call: false when the user's call of that id ran or runs.
bool claimRequestId(RowStore &rows, const QString &userId, const QString &requestId) {
    const auto claim = [&] {
        const auto q = rows.reusableQuery("INSERT OR IGNORE INTO model_proxy_requests(user_id, request_id, state, created_at) VALUES (?, ?, 'running', ?)");
        q->bind(1, userId.toStdString());
        q->bind(2, requestId.toStdString());
        q->bind(3, static_cast<int64_t>(secondsNow()));
        return q->exec() == 1;
    };
    return claim() || (forgetOldRequestIds(rows, userId) > 0 && claim());
}

/// A call that never reached the upstream, or that the upstream refused unbilled, gives its id
/// back: sending it again is not a second call.
void freeRequestId(RowStore &rows, const QString &userId, const QString &requestId) {
    // Whole, also after a reservation stopped at its budget: an id kept would refuse the call's resend.
    const BudgetPause whole;
    const auto q = rows.reusableQuery("DELETE FROM model_proxy_requests WHERE user_id = ? AND request_id = ? AND state = 'running'");
    q->bind(1, userId.toStdString());
    q->bind(2, requestId.toStdString());
    q->exec();
}

/// Marks a call's id as ended: "settled" (billed) or "unbilled" (its charge could not be
/// written). Either way the id stays spent.
void markRequest(RowStore &rows, const QString &userId, const QString &requestId, const char *state) {
    const auto q = rows.reusableQuery("UPDATE model_proxy_requests SET state = ? WHERE user_id = ? AND request_id = ?");
    q->bind(1, state);
    q->bind(2, userId.toStdString());
    q->bind(3, requestId.toStdString());
    q->exec();
}

// ---- credits held while a call runs -----------------------------------------------------------

/// What the user's running calls hold (reservations past their life no longer count).
qint64 heldCredits(RowStore &rows, const QString &userId) {
    const auto q = rows.reusableQuery("SELECT COALESCE(SUM(amount), 0) FROM model_proxy_reservations WHERE user_id = ? AND expires_at > ?");
    q->bind(1, userId.toStdString());
    q->bind(2, static_cast<int64_t>(secondsNow()));
    q->executeStep();
    const qint64 held = q->getColumn(0).getInt64();
    q->reset();
    return held;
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

enum class Refusal { none, spentId, noCredits, debt };

struct Reservation {
    std::optional<qint64> id;
    Refusal refusal = Refusal::none;
};

/// Takes the call's request id and holds `amount` of the user's credits for it, in one
/// transaction. An id already spent refuses the call. A debt left by an earlier call is paid from
/// the balance first; while it cannot be, or when the balance less what the user's other calls
/// hold does not cover `amount`, the call is refused and its id given back.
Reservation reserveCredits(RowStore &rows, const QString &userId, qint64 amount, const QString &modelId, const QString &requestId) {
    const TableSpec *balances = rows.tables().find(QStringLiteral("user_balances"));
    const TableSpec *ledger = rows.tables().find(QStringLiteral("billing_ledger"));
    std::optional<RowChange> change;
    Reservation result;
    {
        WriteTransaction tx(rows.transactions());
        if (!claimRequestId(rows, userId, requestId)) return Reservation{std::nullopt, Refusal::spentId};
        const std::optional<Json> balance = rows.find(*balances, Json{{"user_id", toStd(userId)}});
        if (!balance) return Reservation{std::nullopt, Refusal::noCredits};
        double credits = balance->value("credits", 0.0);
        const qint64 debt = jsonInt(*balance, "debt", 0);
        qint64 free = qint64(std::floor(std::max(0.0, credits))) - heldCredits(rows, userId);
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
            freeRequestId(rows, userId, requestId);
        } else {
            const auto insert = rows.reusableQuery("INSERT INTO model_proxy_reservations(user_id, model_id, request_id, amount, expires_at) "
                                                   "VALUES (?, ?, ?, ?, ?)");
            insert->bind(1, userId.toStdString());
            insert->bind(2, modelId.toStdString());
            insert->bind(3, requestId.toStdString());
            insert->bind(4, static_cast<int64_t>(amount));
            insert->bind(5, static_cast<int64_t>(secondsNow() + kReservationLifetimeSecs));
            insert->exec();
            result.id = rows.db().getLastInsertRowid();
        }
        // A debt paid stays paid, also when the call itself is then refused.
        tx.commit();
    }
    if (change) rows.publish(*change);
    return result;
}

void releaseCredits(RowStore &rows, qint64 reservation) {
    const auto q = rows.reusableQuery("DELETE FROM model_proxy_reservations WHERE id = ?");
    q->bind(1, static_cast<int64_t>(reservation));
    q->exec();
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
/// goes below zero); writes the ledger entry and marks the request id settled, all or nothing.
void settleCredits(RowStore &rows, qint64 reservation, const Charge &charge, const QString &requestId) {
    const TableSpec *balances = rows.tables().find(QStringLiteral("user_balances"));
    const TableSpec *ledger = rows.tables().find(QStringLiteral("billing_ledger"));
    std::optional<RowChange> change;
    {
        WriteTransaction tx(rows.transactions());
        releaseCredits(rows, reservation);
        const std::optional<Json> before = rows.find(*balances, Json{{"user_id", toStd(charge.userId)}});
        if (before) {
            const double credits = before->value("credits", 0.0);
            const qint64 free = std::max<qint64>(0, qint64(std::floor(std::max(0.0, credits))) - heldCredits(rows, charge.userId));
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
        markRequest(rows, charge.userId, requestId, "settled");
        forgetOldRequestIds(rows, charge.userId);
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
    qint64 ceiling = 0;  // the credits the reservation holds: the most the call is billed
    Charge base;  // user, model and session; amount and cost filled on settling
    Prices prices;
    double creditsPerUsd = kDefaultCreditsPerUsd;
    qint64 inputEstimate = 0;  // the input tokens billed when the upstream reported none
    qint64 outputBound = 0;
    WriterTurn turn;  // the call's job: what it writes once its answer has ended goes in its turns
};

/// The charge of a call: its reported usage or, without a final report, what it used as far as
/// it went: the input the upstream reported (a Messages stream does at its start), else the
/// request's estimate, and the estimate of the answer text relayed, never above the output
/// bound. Never above the ceiling the call reserved: a report beyond it is logged with the call.
Charge chargeOf(const CallTerms &terms, const Usage &usage, const TextCount &answerText) {
    Charge charge = terms.base;
    charge.usage = usage;
    if (!usage.reported) {
        if (usage.input + usage.cacheRead + usage.cacheWrite == 0) charge.usage.input = terms.inputEstimate;
        charge.usage.output = std::min(terms.outputBound, std::max(usage.output, answerText.tokens()));
    }
    charge.costUsd = terms.prices.costUsd(charge.usage);
    qint64 amount = creditsIncurred(charge.costUsd, terms.creditsPerUsd);
    if (terms.prices.isPriced() && charge.costUsd > 0) amount = std::max<qint64>(1, amount);
    if (amount > terms.ceiling) {
        logLine(QStringLiteral("[backend] llm-proxy usage above the call's ceiling, billed at the ceiling: request %1 of user %2, "
                               "model %3, %4 input / %5 output / %6 cache-read / %7 cache-write tokens, %8 credits for a ceiling of %9")
                    .arg(terms.requestId, terms.userId, terms.base.modelId)
                    .arg(usage.input).arg(usage.output).arg(usage.cacheRead).arg(usage.cacheWrite).arg(amount).arg(terms.ceiling));
        amount = terms.ceiling;
    }
    charge.amount = amount;
    return charge;
}

/// Waits for the caller's next turn on the tables' writer, a part of the call's job within a
/// write's budget and the log it may spill: what a call writes once its answer has ended (an
/// upstream's event, outside every job) waits there like any other job. A turn the queue had no
/// place for is asked for again a moment later, so that what the call holds stays held, and what
/// it owes stays owed, until written. Once the queue has ended (the service stops) nothing else
/// runs on the writer, and the call writes at once. False: the service has gone.
QCoro::Task<bool> callersTurn(WriterTurn turn, QPointer<RowStore> rows) {
    while (rows) {
        const bool had = co_await turn.next();
        if (had || turn.ended()) break;
        co_await QCoro::sleepFor(kSettleRetryDelay);
    }
    co_return !rows.isNull();
}

/// Settles a call in its caller's turns, trying again in the next one when the write fails.
/// Failing that, the call's reservation is released and its request id kept spent as unbilled:
/// the user neither keeps credits held nor pays for a resend of the call. The charge that could
/// not be written is logged for the operator.
QCoro::Task<void> settleCall(CallTerms terms, Charge charge) {
    const QPointer<RowStore> rows(terms.rows);
    for (int attempt = 1; attempt <= kSettleAttempts; ++attempt) {
        // A service gone meanwhile lets the reservation go at its next start.
        if (!co_await callersTurn(terms.turn, rows)) co_return;
        try {
            settleCredits(*terms.rows, terms.reservation, charge, terms.requestId);
            co_return;
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[backend] llm-proxy settling request %1 failed (attempt %2 of %3): %4")
                        .arg(terms.requestId).arg(attempt).arg(kSettleAttempts).arg(QString::fromUtf8(e.what())));
        }
    }
    if (!co_await callersTurn(terms.turn, rows)) co_return;
    try {
        markRequest(*terms.rows, terms.userId, terms.requestId, "unbilled");
        releaseCredits(*terms.rows, terms.reservation);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[backend] llm-proxy releasing request %1 failed, its reservation ends with its lifetime: %2")
                    .arg(terms.requestId, QString::fromUtf8(e.what())));
    }
    logLine(QStringLiteral("[backend] llm-proxy request %1 of user %2 left unbilled: %3 credits for model %4")
                .arg(terms.requestId, terms.userId).arg(charge.amount).arg(terms.base.modelId));
}

/// Gives back what a call that produced no answer held: its reservation and its request id (a
/// resend of it is a new call).
void giveBack(const CallTerms &terms) {
    releaseCredits(*terms.rows, terms.reservation);
    freeRequestId(*terms.rows, terms.userId, terms.requestId);
}

/// The same in the caller's next turn (see callersTurn).
QCoro::Task<void> giveBackInTurn(CallTerms terms) {
    if (!co_await callersTurn(terms.turn, terms.rows)) co_return;
    try {
        giveBack(terms);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[backend] llm-proxy giving back request %1 failed: %2").arg(terms.requestId, QString::fromUtf8(e.what())));
    }
}

/// One upstream request, parented to the row store, so that it ends with the service. A streamed
/// answer is relayed from here after the function returned. A client that leaves before its
/// answer ends the upstream request at once, whether the answer is streamed or plain.
class UpstreamCall : public QObject {
public:
    UpstreamCall(CallTerms terms, RowStore &rows, std::shared_ptr<ClientPresence> client, std::unique_ptr<ProviderCalls::Slot> slot)
        : QObject(&rows), _terms(std::move(terms)), _client(std::move(client)), _slot(std::move(slot)) {
        connect(&rows, &RowStore::closing, this, [this] { serviceStopping(); });
        if (_client) _client->watch(this, [this] { clientLeft(); });
    }
    ~UpstreamCall() override {
        if (_client) _client->unwatch(this);
    }

    /// Sends the request on `opened` when the call opened a connection of its own (plain HTTP),
    /// else through the owner's network manager.
    QNetworkReply *start(const QNetworkRequest &request, const QByteArray &body, std::unique_ptr<PlainHttpReply> opened) {
        if (opened) {
            opened->send(request, body);
            _reply = opened.release();
        } else {
            _reply = _slot->network().post(request, body);
        }
        _reply->setParent(this);
        return _reply;
    }
    const CallTerms &terms() const { return _terms; }
    /// Whether the service stopped before the call had an answer to relay: it gave back what it held.
    bool stopped() const { return _stopped; }
    /// Whether the client left before the answer was handed to it: the upstream request ended then.
    bool clientLeftEarly() const { return _clientLeftEarly; }

    /// Relays the answer into `stream` as it arrives, then settles the call. A client that goes
    /// away ends the upstream request at once: the model stops generating what nobody reads, and
    /// the call is billed as far as it went.
    void relayInto(std::shared_ptr<ResponseStream> stream) {
        _stream = std::move(stream);
        connect(_reply, &QNetworkReply::readyRead, this, [this] { pump(); });
        connect(_reply, &QNetworkReply::finished, this, [this] { end(); });
        connect(_stream.get(), &ResponseStream::abandoned, this, [this] { clientGone(); });
        // What arrived with the head goes out once the caller holds the stream.
        QTimer::singleShot(0, this, [this] {
            pump();
            if (_reply->isFinished()) end();
        });
    }

private:
    void pump() {
        if (_ended) return;
        const QByteArray piece = _reply->readAll();
        if (piece.isEmpty()) return;
        const qint64 pieceAt = _usage.fed();
        _usage.feed(piece);
        if (_clientGone) return;  // what came before the stop was noticed counts, but reaches nobody
        _relayedText = _usage.text();
        if (!_usage.ended() || _settled) {
            relay(piece);
            return;
        }
        // The bill is written before the last event goes out: a client that has the whole answer
        // finds the call charged. What came before that event goes out first, unheld.
        const qsizetype before = qsizetype(std::clamp<qint64>(_usage.endingEventAt() - pieceAt, 0, piece.size()));
        relay(piece.first(before));
        settle();
        relay(piece.sliced(before));
    }
    /// Sends a piece of the answer on, or holds it while the bill is being written.
    void relay(const QByteArray &piece) {
        if (_billing) _held += piece;
        else _stream->write(piece);
    }
    void clientGone() {
        if (_ended || _clientGone) return;
        _clientGone = true;
        end();
    }
    void clientLeft() {
        if (_stream) return clientGone();
        if (_stopped || _clientLeftEarly) return;
        _clientLeftEarly = true;
        if (!_reply->isFinished())
            logLine(QStringLiteral("[backend] llm-proxy call %1: the client left before the answer; the upstream request ends").arg(_terms.requestId));
        // The function waiting on the reply goes on from its end.
        _reply->abort();
    }
    void serviceStopping() {
        if (_ended) return;
        if (_stream) return end();
        // No answer relayed yet: the caller is answered that the service stops (the reply ends
        // with this call).
        _stopped = _ended = true;
        try {
            giveBack(_terms);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[backend] llm-proxy giving back request %1 failed: %2").arg(_terms.requestId, QString::fromUtf8(e.what())));
        }
        disconnect(_reply, nullptr, this, nullptr);
    }
    void end() {
        if (_ended) return;
        pump();
        _ended = true;
        disconnect(_reply, nullptr, this, nullptr);
        if (!_reply->isFinished()) {
            if (!_settled) logLine(QStringLiteral("[backend] llm-proxy call %1 stopped before its end: billed as far as it went").arg(_terms.requestId));
            _reply->abort();
        } else if (_reply->error() != QNetworkReply::NoError && !_usage.ended()) {
            logLine(QStringLiteral("[backend] llm-proxy upstream broke off: ") + _reply->errorString());
            _brokenOff = true;
        }
        _usage.end();
        if (!_clientGone) _relayedText = _usage.text();
        settle();
        if (!_billing) finish();
    }
    /// Writes the bill in the caller's turn on the writer; what comes of the answer meanwhile is
    /// held until it is written.
    void settle() {
        if (_settled) return;
        _settled = true;
        _billing = true;
        [](QPointer<UpstreamCall> self, CallTerms terms, Charge charge) -> QCoro::Task<void> {
            co_await settleCall(std::move(terms), std::move(charge));
            if (self) self->billed();
        }(this, _terms, chargeOf(_terms, _usage.usage(), _relayedText));
    }
    void billed() {
        _billing = false;
        if (!_held.isEmpty()) _stream->write(std::exchange(_held, {}));
        if (_ended) finish();
    }
    void finish() {
        if (std::exchange(_finished, true)) return;
        if (_brokenOff) _stream->breakOff();
        else _stream->finish();
        deleteLater();
    }

    CallTerms _terms;
    std::shared_ptr<ClientPresence> _client;
    /// Its place among the calls running to the provider, held until the call is gone.
    std::unique_ptr<ProviderCalls::Slot> _slot;
    QNetworkReply *_reply = nullptr;
    std::shared_ptr<ResponseStream> _stream;
    StreamUsageReader _usage;
    TextCount _relayedText;  // the answer text the client received
    bool _ended = false;
    bool _settled = false;
    bool _billing = false;   // the bill is being written: the answer's rest waits in `_held`
    QByteArray _held;
    bool _finished = false;  // the stream has ended
    bool _brokenOff = false;  // the upstream broke off before the answer's end: so does the stream
    bool _clientGone = false;
    bool _stopped = false;
    bool _clientLeftEarly = false;
};

/// Suspends until the reply moves on (its head, a piece of its body, its end), resumed from the
/// event loop; or, resumed at once, until the service stops, so that the call answers while
/// every part of the service is still there.
class UpstreamProgress {
public:
    UpstreamProgress(QNetworkReply *reply, RowStore &rows) : _reply(reply), _rows(rows) {}
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        auto *guard = new QObject();
        auto fired = std::make_shared<bool>(false);
        auto fire = [guard, fired, handle](bool now) {
            if (*fired) return;
            *fired = true;
            guard->deleteLater();
            if (now) handle.resume();
            else QTimer::singleShot(0, [handle] { handle.resume(); });
        };
        const auto later = [fire] { fire(false); };
        QObject::connect(_reply, &QNetworkReply::metaDataChanged, guard, later);
        QObject::connect(_reply, &QNetworkReply::readyRead, guard, later);
        QObject::connect(_reply, &QNetworkReply::finished, guard, later);
        QObject::connect(_reply, &QObject::destroyed, guard, later);
        QObject::connect(&_rows, &RowStore::closing, guard, [fire] { fire(true); });
    }
    void await_resume() const {}

private:
    QNetworkReply *_reply;
    RowStore &_rows;
};

/// Opens a connection to the URL's origin for the request about to follow. A plain HTTP call
/// reads its answer on this thread, on a connection of its own (returned); an encrypted one goes
/// through the owner's network manager, which keeps its connections to the provider warm between
/// calls (none returned).
std::unique_ptr<PlainHttpReply> openConnection(QNetworkAccessManager &network, const QUrl &url) {
    if (url.scheme() == QLatin1String("http")) return std::make_unique<PlainHttpReply>(url);
#if QT_CONFIG(ssl)
    network.connectToHostEncrypted(url.host(), quint16(portOf(url)));
#else
    Q_UNUSED(network);
#endif
    return nullptr;
}

/// The provider a call goes to, as its calls are shared: one origin.
QString providerOf(const QUrl &url) { return url.scheme() + QStringLiteral("://") + url.host() + QLatin1Char(':') + QString::number(portOf(url)); }

/// `refused`: the answer to a call past its user's waiting calls.
QCoro::Task<FunctionResult> llmProxy(FunctionCall call, ProviderCalls &providerCalls, PastBound refused) {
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

    // The request id names the call: sent again (a resend of a call that may have started), it is
    // refused with 409, never sent upstream or billed again. The application does not retry a 409.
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
    // the provider fetches itself may fill the whole window. That bound is what the call holds;
    // what it is billed without a report is the estimate of its text, unless a part is unseen.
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
    TextCount requestText;
    addRequestText(body, requestText);
    const qint64 inputEstimate = hasUnseenContent(body) ? inputBound : std::min(inputBound, requestText.tokens());

    // The call takes its place among the calls running to the provider, in its owner's turn.
    const std::shared_ptr<ClientPresence> client = call.request.client;
    const QString userId = call.caller.userId;
    const QString provider = providerOf(route->url);
    const Owner owner = ownerOfCaller(&call.caller, call.request.peerAddress);
    const WriterTurn turn = WriterTurn::ofThisJob();
    ProviderCalls::Admission admission = co_await providerCalls.admit(provider, owner, client);
    switch (admission.outcome) {
    case ProviderCalls::Outcome::Started: break;
    case ProviderCalls::Outcome::Refused: {
        FunctionResult busy = proxyError(refused.status, QStringLiteral("Too many calls of this user to the model's provider are running or waiting"));
        busy.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray::number(refused.retryAfterSecs)));
        co_return busy;
    }
    case ProviderCalls::Outcome::ClientGone: co_return proxyError(kClientLeftStatus, QStringLiteral("The client left before the call was sent"));
    case ProviderCalls::Outcome::Stopping: co_return proxyError(503, QStringLiteral("The service is stopping"));
    }
    // Its id and credits are written in this part of the job when the call had its place at once;
    // after a wait for it, in the user's next turn on the writer.
    if (admission.waited && !co_await turn.next()) co_return proxyError(503, QStringLiteral("The service is stopping"));
    // A client that left while the call waited in the service's queue is not called for.
    if (client && client->gone()) co_return proxyError(kClientLeftStatus, QStringLiteral("The client left before the call was sent"));
    // The provider's connection is opened while the call's request id and credits are booked
    // (nothing is sent on it before the request).
    std::unique_ptr<PlainHttpReply> opened = openConnection(admission.slot->network(), route->url);
    const Reservation reservation = reserveCredits(rows, userId, *ceiling, modelId, requestId);
    if (reservation.refusal == Refusal::spentId)
        co_return proxyError(409, QStringLiteral("This request_id was already used: the call is not sent or billed again"));
    if (!reservation.id) {
        co_return proxyError(402, reservation.refusal == Refusal::debt
                                      ? QStringLiteral("An earlier call cost more than the balance held: top up to pay the debt, then try again")
                                      : QStringLiteral("Not enough credits: top up, then try again"));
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
    CallTerms terms{&rows,  userId, requestId, *reservation.id, *ceiling, Charge{userId, modelId, envelope.value("session_id", Json()), 0, 0, {}},
                    prices, perUsd, inputEstimate, maxOutputTokens, turn};
    QPointer<UpstreamCall> upstream = new UpstreamCall(terms, rows, client, std::move(admission.slot));
    QNetworkReply *reply = upstream->start(req, forwarded, std::move(opened));
    // A service that stops meanwhile gave back what the call held (and the reply is gone with it).
    const auto stopping = [&upstream] { return !upstream || upstream->stopped(); };
    const auto hasHead = [reply] { return reply->isFinished() || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(); };
    while (!stopping() && !hasHead()) co_await UpstreamProgress(reply, rows);
    if (stopping()) co_return proxyError(503, QStringLiteral("The service is stopping"));
    // The answer never reaches the client whole (the client left before it, or the upstream broke
    // it off): the upstream request ends there and then, and the call is billed as a stopped
    // stream is, as far as it went: the usage the upstream reported, else the estimate of its
    // input; none of the answer's text reached the client. (The message is taken by value: the
    // task may run after the caller's temporaries are gone.)
    const auto billCut = [&](int code, QString message) -> QCoro::Task<FunctionResult> {
        const AnswerRead read = reply->isOpen() ? readAnswer(reply->read(kMaxPlainAnswerBytes)) : AnswerRead{};
        reply->abort();
        upstream->deleteLater();
        co_await settleCall(terms, chargeOf(terms, read.usage, TextCount{}));
        co_return proxyError(code, message);
    };
    const auto billLeft = [&] { return billCut(kClientLeftStatus, QStringLiteral("The client left before the answer")); };
    if (upstream->clientLeftEarly()) co_return co_await billLeft();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    // No answer to relay: the call gives back what it held and its id.
    const auto refuse = [&](int code, const QString &message, const QString &why) -> QCoro::Task<FunctionResult> {
        logLine(QStringLiteral("[backend] llm-proxy ") + why + reply->errorString());
        FunctionResult refusal = proxyError(code, message);
        upstream->deleteLater();
        co_await giveBackInTurn(terms);
        co_return refusal;
    };
    if (status >= 300 && status < 400)
        co_return co_await refuse(502, QStringLiteral("The model upstream redirected the call elsewhere"), QStringLiteral("upstream redirect not followed: "));
    if (status == 0) co_return co_await refuse(502, QStringLiteral("The model upstream could not be reached"), QStringLiteral("upstream unreachable: "));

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
    // Read whole, up to its bound: more than that is not waited for.
    while (!stopping() && !reply->isFinished() && reply->bytesAvailable() <= kMaxPlainAnswerBytes) co_await UpstreamProgress(reply, rows);
    if (stopping()) co_return proxyError(503, QStringLiteral("The service is stopping"));
    // (An answer the provider refused is given back below, as when the client stays.)
    if (upstream->clientLeftEarly() && status >= 200 && status < 300) co_return co_await billLeft();
    if (status >= 200 && status < 300 && !reply->isFinished())
        co_return co_await billCut(502, QStringLiteral("The model upstream's answer is larger than the proxy takes"));
    if (status >= 200 && status < 300 && reply->error() != QNetworkReply::NoError) {
        logLine(QStringLiteral("[backend] llm-proxy upstream broke off: ") + reply->errorString());
        co_return co_await billCut(502, QStringLiteral("The model upstream broke off its answer"));
    }
    QByteArray answer = reply->read(kMaxPlainAnswerBytes);
    upstream->deleteLater();
    if (status >= 200 && status < 300) {
        const AnswerRead read = readAnswer(answer);
        co_await settleCall(terms, chargeOf(terms, read.usage, read.text));
    } else {
        // The provider refused the call (overloaded, invalid): nothing was billed and the id may
        // be sent again.
        co_await giveBackInTurn(terms);
    }
    result.rawBody = answer;
    co_return result;
}

}  // namespace

void registerLlmProxy(BackendService &service) {
    const LimitTable limits(service.options());
    auto *calls = new ProviderCalls({.perOwner = int(limits.providerCalls.perOwner),
                                     .waitingPerOwner = int(limits.providerCallsWaiting.perOwner),
                                     .total = int(limits.providerCalls.inAll),
                                     .keptForNone = int(limits.providerCalls.keptForNone)},
                                    &service.rows());
    QObject::connect(&service.rows(), &RowStore::closing, calls, &ProviderCalls::stop);
    service.functions().add(QStringLiteral("llm-proxy"), [calls, refused = limits.providerCallsWaiting.pastOwn](FunctionCall call) {
        return llmProxy(std::move(call), *calls, refused);
    });
}

}  // namespace tl::backend
