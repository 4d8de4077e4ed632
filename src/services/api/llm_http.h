#pragma once
// HTTP plumbing shared by the model clients: sending a JSON POST, waiting on a reply with a time
// limit raced against an abort signal, and naming network failures in fixed words.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "utils/json.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace tl {

class AbortSignal;

/// The HTTP client a model client owns. close() ends its use: later requests fail with a
/// StateError. The connection pool lives until the owner is destroyed, after its calls ended.
class LlmHttpClient {
public:
    LlmHttpClient();
    ~LlmHttpClient();
    LlmHttpClient(const LlmHttpClient &) = delete;
    LlmHttpClient &operator=(const LlmHttpClient &) = delete;
    /// Throws StateError "HTTP client is closed" after close().
    QNetworkAccessManager &manager();
    void close() { _closed = true; }
    bool isClosed() const { return _closed; }

private:
    QNetworkAccessManager *_manager;
    bool _closed = false;
};

/// Aborts a reply that is still running and deletes it on the event loop.
struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const noexcept;
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;
using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

/// The time limits of a streaming call: the arrival of the response head, and the silence
/// allowed between two lines of a stream.
struct LlmTimeouts {
    std::chrono::milliseconds responseHead{90000};
    std::chrono::milliseconds streamIdle{90000};
};

enum class ReplyWake { activity, timedOut, aborted };

/// Waits until the reply has news (headers, data, end), `limit` passes, or `signal` is set.
/// Returns at once when data is already waiting or the reply has finished.
QCoro::Task<ReplyWake> waitForReplyActivity(QNetworkReply *reply, std::chrono::milliseconds limit,
                                            AbortSignal *signal = nullptr);

/// Starts a POST of `body` with the given headers (in order).
ReplyPtr startPost(QNetworkAccessManager &manager, const QUrl &url, const QByteArray &body,
                   const HttpHeaders &headers);

/// The HTTP status of the reply, 0 while none has arrived (or none ever will).
int httpStatusOf(QNetworkReply *reply);

/// Waits for the response head and returns the status. Throws RequestTimeoutError when `limit`
/// passes first, RequestAbortedError when `signal` is set first, and the transport failure
/// (HttpRequestError) when the request failed without a response.
QCoro::Task<int> awaitResponseHead(QNetworkReply *reply, std::chrono::milliseconds limit, AbortSignal *signal = nullptr);

/// The longest whole body read: a JSON answer, or the text of an error.
inline constexpr qint64 kLlmMaxWholeBodyBytes = qint64(8) << 20;

/// Reads the rest of the body. `limit` bounds the whole read when given. Throws like
/// awaitResponseHead, the transport failure when the body breaks off, and
/// LlmResponseTooLargeException (the transfer cut off) past kLlmMaxWholeBodyBytes.
QCoro::Task<QByteArray> readWholeBody(QNetworkReply *reply, std::optional<std::chrono::milliseconds> limit,
                                      AbortSignal *signal = nullptr);

/// The transport failure of a finished reply, named in fixed words.
[[noreturn]] void throwRequestFailure(QNetworkReply *reply);

struct HttpResult {
    int status = 0;
    QByteArray body;
};

/// The compact text of `body` with the text of its empty array under `key` replaced by
/// `arrayText` (a JSON array already written out): a request whose long message list is kept as
/// text is put together without reading that list back.
QByteArray jsonBytesWithArray(const Json &body, std::string_view key, std::string_view arrayText);

/// A whole request: fails with RequestAbortedError at once when `signal` is already set, sends,
/// and reads the answer, all within `timeout` when given (RequestTimeoutError), raced against
/// `signal` (RequestAbortedError). Transport failures are thrown as HttpRequestError.
QCoro::Task<HttpResult> sendJsonRequest(QNetworkAccessManager &manager, QUrl url, QByteArray body, HttpHeaders headers,
                                        std::optional<std::chrono::milliseconds> timeout, AbortSignal *signal);

/// `baseUrl` with one trailing "/" removed, followed by `path`.
QString joinEndpoint(const QString &baseUrl, const QString &path);

}  // namespace tl
