/*
 * Sends HTTP posts through Qt and lets coroutines wait for the answer under a time limit and an
 * abort signal. A request runs in three steps: startPost, awaitResponseHead for the status, then
 * readWholeBody for the content; sendJsonRequest chains them under one limit, while streaming
 * callers stop after the head and keep the reply. Both waiting functions loop over one awaiter,
 * which only says why it woke, and then look at the reply itself. Failures below HTTP are
 * translated into the project's own exceptions in one place.
 */
#include "services/api/llm_http.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QPointer>
#include <QTimer>

#include <coroutine>

#include "services/api/llm_exceptions.h"
#include "utils/abort_signal.h"
#include "utils/bounded_reply_body.h"
#include "utils/network_reports.h"

namespace tl {

LlmHttpClient::LlmHttpClient() : _manager(new QNetworkAccessManager()) {}

// The manager is given to the application only when both live in the same thread, since Qt does
// not allow a parent from another thread.
LlmHttpClient::~LlmHttpClient() {
    // Later, not now: the client may be dropped from inside a reply's own signal. Meanwhile the
    // application object holds it, so that it still goes, and stops its network thread, with the
    // application when no event loop turns again to delete it: a manager left over past the end
    // kept its thread connecting while the process ended, and crashed it.
    if (QCoreApplication *app = QCoreApplication::instance(); app && _manager->thread() == app->thread())
        _manager->setParent(app);
    _manager->deleteLater();
}

// Callers fetch the manager for each request, so after closing, even the second attempt of a
// running streaming call fails here.
QNetworkAccessManager &LlmHttpClient::manager() {
    if (_closed) throw StateError(QStringLiteral("HTTP client is closed"));
    return *_manager;
}

// Dropping a ReplyPtr is enough to cancel a transfer: an unfinished reply is aborted first.
// Deletion is deferred because the owner may be running inside one of the reply's signals.
void ReplyDeleter::operator()(QNetworkReply *reply) const noexcept {
    if (!reply) return;
    if (!reply->isFinished()) reply->abort();
    reply->deleteLater();
}

namespace {

using std::chrono::milliseconds;

// Suspends until the first of: news on the reply, the time limit, the abort signal. The
// coroutine is resumed from the event loop, never from inside the reply's own signal, so the
// awaiting code may delete the reply safely.
class ReplyActivityAwaiter {
public:
    ReplyActivityAwaiter(QNetworkReply *reply, milliseconds limit, AbortSignal *signal)
        : _reply(reply), _limit(limit), _signal(signal) {}

    // The order sets the priority: an abort wins over waiting data, and data wins over an expired
    // limit. With a limit of 0, bytes that have already arrived are therefore still reported as
    // activity.
    bool await_ready() {
        if (_signal && _signal->aborted()) {
            _result = ReplyWake::aborted;
            return true;
        }
        if (_reply->isFinished() || _reply->bytesAvailable() > 0) {
            _result = ReplyWake::activity;
            return true;
        }
        if (_limit.count() <= 0) {
            _result = ReplyWake::timedOut;
            return true;
        }
        return false;
    }

    // Several signals can arrive before the queued resume runs, and resuming a coroutine twice is
    // undefined behaviour. The flag is shared by all copies of the lambda, so the first event
    // alone sets the result and queues the resume. The result pointer leads into the awaiter,
    // which lives in the suspended coroutine's frame until then.
    void await_suspend(std::coroutine_handle<> handle) {
        auto *guard = new QObject();
        auto fired = std::make_shared<bool>(false);
        auto *result = &_result;
        auto fire = [guard, fired, result, handle](ReplyWake wake) {
            if (*fired) return;
            *fired = true;
            *result = wake;
            QObject::disconnect(guard, nullptr, nullptr, nullptr);
            guard->deleteLater();
            QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
        };
        QObject::connect(_reply, &QNetworkReply::readyRead, guard, [fire] { fire(ReplyWake::activity); });
        // Headers can arrive before any body byte; this signal is what lets awaitResponseHead wake
        // at that point.
        QObject::connect(_reply, &QNetworkReply::metaDataChanged, guard, [fire] { fire(ReplyWake::activity); });
        QObject::connect(_reply, &QNetworkReply::finished, guard, [fire] { fire(ReplyWake::activity); });
        QObject::connect(_reply, &QObject::destroyed, guard, [fire] { fire(ReplyWake::activity); });
        if (_signal)
            QObject::connect(_signal, &AbortSignal::abortedChanged, guard, [fire] { fire(ReplyWake::aborted); });
        // As a child of the guard, the timer is deleted with it, so no time-out outlives the wait.
        auto *timer = new QTimer(guard);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, guard, [fire] { fire(ReplyWake::timedOut); });
        timer->start(_limit);
    }

    ReplyWake await_resume() const { return _result; }

private:
    // Reply and signal are borrowed and must stay alive for the whole wait.
    QNetworkReply *_reply;
    milliseconds _limit;
    AbortSignal *_signal;
    ReplyWake _result = ReplyWake::activity;
};

// Clamped at zero: a limit of 5000 ms with 5200 gone gives 0, which the awaiter reports as timed
// out unless there is news.
milliseconds remainingOf(const QElapsedTimer &clock, milliseconds limit) {
    return std::max(milliseconds(0), limit - milliseconds(clock.elapsed()));
}

bool containsCi(const QString &text, const char *phrase) { return text.contains(QLatin1String(phrase), Qt::CaseInsensitive); }

}  // namespace

QCoro::Task<ReplyWake> waitForReplyActivity(QNetworkReply *reply, milliseconds limit, AbortSignal *signal) {
    co_return co_await ReplyActivityAwaiter(reply, limit, signal);
}

// Returns at once; later failures show up on the reply, not here. The headers must include
// Content-Type, as none is added, and the cache is bypassed so that each post goes to the network.
ReplyPtr startPost(QNetworkAccessManager &manager, const QUrl &url, const QByteArray &body, const HttpHeaders &headers) {
    QNetworkRequest request(url);
    for (const auto &[name, value] : headers) request.setRawHeader(name, value);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    return ReplyPtr(manager.post(request, body));
}

// Returns 0 while no response head has arrived, and also when the request failed without one.
int httpStatusOf(QNetworkReply *reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

// Every path throws, and callers rely on that by not handling a return. Exact Qt error codes are
// tried first; what they leave open is sorted by words in the error text.
void throwRequestFailure(QNetworkReply *reply) {
    using Kind = HttpRequestError::Kind;
    const QString detail = reply->errorString();
    const QString url = reply->url().toString();
    if (isUnreachableNetworkError(reply->error())) reportNetworkFailure();
    switch (reply->error()) {
    case QNetworkReply::HostNotFoundError:
        throw HttpRequestError(Kind::hostLookup,
                               QStringLiteral("SocketException: Failed host lookup: '%1' (%2)").arg(reply->url().host(), detail));
    case QNetworkReply::ConnectionRefusedError:
        throw HttpRequestError(Kind::connectionRefused, QStringLiteral("SocketException: Connection refused (%1)").arg(url));
    // The kind chosen here decides about resending: the proxy client treats tls as a failure
    // before the request was written, but a closed or reset connection as one after which the
    // proxy may be working.
    case QNetworkReply::RemoteHostClosedError:
        // A TLS peer that hangs up before the handshake is done: most often a server that does
        // not speak TLS on that port.
        if (reply->url().scheme() == QLatin1String("https") && reply->sslConfiguration().sessionCipher().isNull())
            throw HttpRequestError(Kind::tls, QStringLiteral("HandshakeException: Connection terminated during handshake (%1)").arg(detail));
        if (containsCi(detail, "reset"))
            throw HttpRequestError(Kind::connectionReset, QStringLiteral("SocketException: Connection reset by peer (%1)").arg(url));
        throw HttpRequestError(Kind::connectionClosed,
                               QStringLiteral("Connection closed before full response was received (%1)").arg(url));
    case QNetworkReply::SslHandshakeFailedError:
        throw HttpRequestError(Kind::tls, QStringLiteral("HandshakeException: Handshake error in client (%1)").arg(detail));
    case QNetworkReply::TimeoutError:
        throw RequestTimeoutError(QStringLiteral("Request timed out (%1)").arg(url));
    case QNetworkReply::OperationCanceledError:
        throw HttpRequestError(Kind::aborted, QStringLiteral("Request aborted (%1)").arg(url));
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        throw HttpRequestError(Kind::networkUnreachable, QStringLiteral("SocketException: Network is unreachable (%1)").arg(detail));
    default:
        break;
    }
    // These words come from the system or the TLS library. A text that matches none of them ends
    // as Kind::other.
    if (containsCi(detail, "unreachable"))
        throw HttpRequestError(Kind::networkUnreachable, QStringLiteral("SocketException: Network is unreachable (%1)").arg(detail));
    if (containsCi(detail, "reset"))
        throw HttpRequestError(Kind::connectionReset, QStringLiteral("SocketException: Connection reset by peer (%1)").arg(url));
    if (containsCi(detail, "ssl") || containsCi(detail, "tls") || containsCi(detail, "handshake"))
        throw HttpRequestError(Kind::tls, QStringLiteral("HandshakeException: %1").arg(detail));
    throw HttpRequestError(Kind::other, QStringLiteral("HttpException: %1 (%2)").arg(detail, url));
}

// One clock spans all passes, so repeated wake-ups without a status do not extend the limit.
QCoro::Task<int> awaitResponseHead(QNetworkReply *reply, milliseconds limit, AbortSignal *signal) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Tested before isFinished because Qt also marks a reply with an HTTP error status as
        // failed; for this function any status is an answer.
        if (const int status = httpStatusOf(reply)) {
            reportNetworkSuccess();
            co_return status;
        }
        if (reply->isFinished()) throwRequestFailure(reply);
        const ReplyWake wake = co_await waitForReplyActivity(reply, remainingOf(clock, limit), signal);
        // The head may arrive between the wake-up event and the resume, so a status now present
        // wins over a time-out or an abort. An abort is not lost by this, since the next wait
        // checks the signal first.
        if (const int status = httpStatusOf(reply)) {
            reportNetworkSuccess();
            co_return status;
        }
        if (wake == ReplyWake::aborted) {
            reply->abort();
            throw RequestAbortedError();
        }
        if (wake == ReplyWake::timedOut) {
            reply->abort();
            throw RequestTimeoutError(QStringLiteral("No response from %1 within %2 ms").arg(reply->url().toString()).arg(limit.count()));
        }
    }
}

QCoro::Task<QByteArray> readWholeBody(QNetworkReply *reply, std::optional<milliseconds> limit, AbortSignal *signal) {
    QElapsedTimer clock;
    clock.start();
    // The answer is one JSON document (or an error's text), never a stream: one past the bound is
    // cut off rather than held whole, however long the server keeps sending.
    BoundedReplyBody body(reply, kLlmMaxWholeBodyBytes);
    // An oversized body is left by exception without an abort here; the transfer stops when the
    // caller's ReplyPtr is destroyed.
    const auto take = [&body] {
        if (!body.take()) throw LlmResponseTooLargeException(kLlmMaxWholeBodyBytes);
    };
    for (;;) {
        // Taken before each wait, because the awaiter returns at once while the reply still has
        // bytes available.
        take();
        if (reply->isFinished()) {
            take();
            // An HTTP error status sets an error too; only a failure without a complete answer counts.
            const auto error = reply->error();
            // Qt numbers connection and proxy errors below ContentAccessDenied (201) and HTTP
            // errors from there up. A 404 gives ContentNotFoundError (203), so its body is
            // returned; a 200 whose connection then drops gives RemoteHostClosedError (2) and
            // throws, as the body is incomplete.
            if (error != QNetworkReply::NoError && (httpStatusOf(reply) == 0 || error < QNetworkReply::ContentAccessDenied))
                throwRequestFailure(reply);
            co_return std::move(body.bytes());
        }
        const milliseconds left = limit ? remainingOf(clock, *limit) : milliseconds(24 * 3600 * 1000);
        const ReplyWake wake = co_await waitForReplyActivity(reply, left, signal);
        if (wake == ReplyWake::aborted) {
            reply->abort();
            throw RequestAbortedError();
        }
        if (wake == ReplyWake::timedOut) {
            reply->abort();
            throw RequestTimeoutError(QStringLiteral("Request to %1 timed out after %2 ms").arg(reply->url().toString()).arg(limit->count()));
        }
    }
}

// Inserts an already serialized array in place of an empty one, so a long list need not be parsed
// and written again. The inserted text is not checked on this path, so it must be valid JSON.
QByteArray jsonBytesWithArray(const Json &body, std::string_view key, std::string_view arrayText) {
    // In compact JSON the first `"key":[]` is the array's own: every quote inside a string
    // before it is escaped, so no string can hold that text.
    const std::string text = body.dump();
    std::string empty;
    appendJsonString(empty, key);
    empty += ":[]";
    const size_t at = text.find(empty);
    // Without an empty array under the key the value is set the slow way; array text that does not
    // parse becomes an empty array.
    if (at == std::string::npos) {
        Json whole = body;
        Json array = Json::parse(arrayText, nullptr, false);
        whole[std::string(key)] = array.is_discarded() ? Json::array() : std::move(array);
        return jsonBytes(whole);
    }
    // Points at the "[": in {"n":1,"list":[]} the match starts at 7 and is 9 long, giving 14.
    // Copying resumes at 16, after "[]", so [1,2] yields {"n":1,"list":[1,2]}.
    const size_t list = at + empty.size() - 2;
    QByteArray bytes;
    bytes.reserve(qsizetype(text.size() + arrayText.size()));
    bytes.append(text.data(), qsizetype(list));
    bytes.append(arrayText.data(), qsizetype(arrayText.size()));
    bytes.append(text.data() + list + 2, qsizetype(text.size() - list - 2));
    return bytes;
}

// Returns an answer of any status; judging it is left to the caller.
QCoro::Task<HttpResult> sendJsonRequest(QNetworkAccessManager &manager, QUrl url, QByteArray body, HttpHeaders headers,
                                        std::optional<milliseconds> timeout, AbortSignal *signal) {
    if (signal && signal->aborted()) throw RequestAbortedError();
    QElapsedTimer clock;
    clock.start();
    ReplyPtr reply = startPost(manager, url, body, headers);
    const milliseconds headLimit = timeout ? *timeout : milliseconds(24 * 3600 * 1000);
    HttpResult result;
    result.status = co_await awaitResponseHead(reply.get(), headLimit, signal);
    std::optional<milliseconds> rest;
    // The body gets what the head left over: of 10000 ms with the head after 7000, about 3000
    // remain.
    if (timeout) rest = remainingOf(clock, *timeout);
    result.body = co_await readWholeBody(reply.get(), rest, signal);
    co_return result;
}

// Removes one trailing slash at most, so the path must bring its own leading slash.
QString joinEndpoint(const QString &baseUrl, const QString &path) {
    QString base = baseUrl;
    if (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base + path;
}

}  // namespace tl
