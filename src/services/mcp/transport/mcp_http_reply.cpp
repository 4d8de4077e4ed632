/*
 * Waits for and reads HTTP replies in coroutines. Each loop looks at the reply's state, suspends
 * in mcpWaitForReplyActivity until something happens, and looks again, since a wake-up does not
 * say what changed. The reply is held by QPointer because it can be deleted during a suspension.
 * Timeouts come back as a flag or an exception depending on the function, while broken connections
 * and overlong bodies throw.
 */
#include "services/mcp/transport/mcp_http_reply.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "utils/bounded_reply_body.h"
#include "utils/shell/one_shot_event.h"

namespace tl {

void mcpPutHeader(McpHeaderList &headers, const QString &name, const QString &value) {
    for (auto &h : headers) {
        // HTTP header names ignore case, so "accept" replaces "Accept" instead of adding a second
        // entry. The entry keeps its place and takes the new spelling.
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h = {name, value};
            return;
        }
    }
    headers.push_back({name, value});
}

void mcpApplyHeaders(QNetworkRequest &request, const McpHeaderList &headers) {
    for (const auto &[name, value] : headers) request.setRawHeader(name.toUtf8(), value.toUtf8());
}

QCoro::Task<bool> mcpWaitForReplyActivity(QPointer<QNetworkReply> reply, std::optional<std::chrono::milliseconds> limit) {
    // A finished reply may send no further signal, and a wait without a limit would then never
    // end.
    if (!reply || reply->isFinished()) co_return true;
    auto event = std::make_shared<OneShotEvent>();
    bool timedOut = false;
    QNetworkReply *r = reply.data();
    QObject::connect(r, &QNetworkReply::readyRead, event.get(), [event] { event->complete(); });
    QObject::connect(r, &QNetworkReply::metaDataChanged, event.get(), [event] { event->complete(); });
    QObject::connect(r, &QNetworkReply::finished, event.get(), [event] { event->complete(); });
    // Deletion counts as activity too, otherwise the coroutine would stay suspended. A true result
    // therefore does not mean the reply still exists, and callers test their pointer again.
    QObject::connect(r, &QObject::destroyed, event.get(), [event] { event->complete(); });
    QTimer timer;
    timer.setSingleShot(true);
    if (limit) {
        // `timedOut` can be captured by reference because the timer lives in the same coroutine
        // frame and ends with it.
        QObject::connect(&timer, &QTimer::timeout, event.get(), [event, &timedOut] {
            timedOut = true;
            event->complete();
        });
        timer.start(*limit);
    }
    co_await event->wait();
    timer.stop();
    // The connections hold shared pointers to the event; cutting them releases it now and not only
    // with the reply, and a long stream does not pile up connections from each wait.
    if (reply) QObject::disconnect(reply.data(), nullptr, event.get(), nullptr);
    co_return !timedOut;
}

int mcpStatusOf(QNetworkReply *reply) {
    // Zero means that no status is known, be it that the headers have not come or that the reply
    // is gone.
    if (!reply) return 0;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

QCoro::Task<void> mcpAwaitResponseStart(QPointer<QNetworkReply> reply, std::chrono::milliseconds limit, QString what) {
    // The deadline is fixed once, so wake-ups that bring no status do not prolong the wait. The
    // loop also ends quietly when the reply finishes or vanishes without a status, which is left
    // to the caller to examine.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (reply && !reply->isFinished() && mcpStatusOf(reply) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        bool active = false;
        if (left.count() > 0) active = co_await mcpWaitForReplyActivity(reply, left);
        if (!active) {
            // The transfer is stopped before the exception, as nobody waits for its answer after
            // that.
            if (reply) reply->abort();
            throw McpTimeoutError(what + QStringLiteral(" did not answer within ") + QString::number(limit.count()) + QStringLiteral("ms"),
                                  limit.count());
        }
    }
}

// Running out of time is no exception here: the bytes read so far are returned and `timedOut`, if
// given, is set. A null `limit` waits until the reply ends.
QCoro::Task<QByteArray> mcpReadWholeBody(QPointer<QNetworkReply> reply, std::optional<std::chrono::milliseconds> limit, bool *timedOut) {
    if (timedOut) *timedOut = false;
    const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
    // A body is one message: past the longest a message may be (or announced so), the transfer
    // ends and the call fails, as an endless line or event does on the other transports.
    BoundedReplyBody body(reply.data(), kMcpMaxMessageBytes);
    const auto bounded = [&body] {
        if (!body.take()) throw LineTooLongError(QStringLiteral("a response body longer than %1 bytes").arg(kMcpMaxMessageBytes));
    };
    while (reply) {
        bounded();
        if (reply->isFinished()) {
            // Taken once more after the finish is seen, for bytes that came in since the call
            // above.
            bounded();
            break;
        }
        std::optional<std::chrono::milliseconds> left;
        if (deadline) {
            left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left->count() <= 0) {
                if (timedOut) *timedOut = true;
                break;
            }
        }
        const bool active = co_await mcpWaitForReplyActivity(reply, left);
        if (!active) {
            if (timedOut) *timedOut = true;
            break;
        }
    }
    co_return std::move(body.bytes());
}

void mcpThrowConnectionError(QNetworkReply *reply, const QString &what) {
    throw SocketError(what + QStringLiteral(" failed: ") + (reply ? reply->errorString() : QStringLiteral("connection closed")));
}

QCoro::Task<void> mcpReadSseBody(QPointer<QNetworkReply> reply, std::function<void(const McpSseParser::Event &)> onEvent) {
    McpLineSplitter lines;
    McpSseParser parser;
    // Events are handed on as soon as a line completes them, not at the end of the stream; the
    // splitter and the parser carry unfinished pieces from one chunk to the next.
    auto feed = [&](const QByteArray &chunk) {
        for (const QString &line : lines.feed(chunk))
            if (auto event = parser.feedLine(line)) onEvent(*event);
    };
    while (reply) {
        feed(reply->readAll());
        if (reply->isFinished()) {
            if (!reply) break;
            feed(reply->readAll());
            const auto error = reply->error();
            // A cancelled operation is a normal end of the stream, and a status of 400 or above is
            // not reported as a break here. Any other error throws before the flush below, so a
            // half-received event is not delivered.
            if (error != QNetworkReply::NoError && error != QNetworkReply::OperationCanceledError && mcpStatusOf(reply) < 400)
                throw SocketError(QStringLiteral("event stream broke off: ") + reply->errorString());
            break;
        }
        co_await mcpWaitForReplyActivity(reply, std::nullopt);
    }
    // At the end a last line without a line break is fed first, and only then the parser is asked
    // for an event that no blank line has closed; in the other order that line would be missing
    // from it.
    for (const QString &line : lines.finish())
        if (auto event = parser.feedLine(line)) onEvent(*event);
    if (auto event = parser.finish()) onEvent(*event);
}

}  // namespace tl
