/*
 * Turns an answer into HTTP/1.1 bytes and hands streamed bodies back to their producer.
 * responseHead writes the status line and headers; lengthHead gives it a Content-Length, and
 * responseBytes appends the body held in memory. A streamed body has no length up front, so its
 * caller passes responseHead other framing. abandon and letGo both work by queueing a call to the
 * stream's own thread.
 */
#include "connections/http_answer.h"

#include <QFile>

#include "utils/log.h"

namespace tl::backend {

QByteArray responseHead(const HttpResponse &r, bool close, const QByteArray &framing) {
    QByteArray out;
    out += "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + statusReason(r.status) + "\r\n";
    // A header of outside text that could end its line (and so add headers or start the body)
    // is left out.
    if (!r.contentType.isEmpty())
        out += "Content-Type: " + (isSafeHeaderText(r.contentType) ? r.contentType : QByteArray("application/octet-stream")) + "\r\n";
    // Copied in unchecked, so it must bring its own line ending; empty when closing the connection
    // marks the body's end.
    out += framing;
    if (close) out += "Connection: close\r\n";
    for (const auto &[k, v] : r.headers) {
        if (isSafeHeaderText(k) && isSafeHeaderText(v)) out += k + ": " + v + "\r\n";
        else logLine(QStringLiteral("[backend] header left out of an answer: ") + QString::fromLatin1(k.left(64).toPercentEncoding()));
    }
    out += "\r\n";
    return out;
}

HttpResponse tooManyConnections() {
    HttpResponse r = HttpResponse::json(503, Json{{"message", "Too many connections: try again shortly"}});
    r.setHeader("Retry-After", "1");
    return r;
}

QByteArray lengthHead(const HttpResponse &r, bool head, bool close) {
    const qint64 length = r.file && !head ? r.file->size() : r.body.size();
    return responseHead(r, close, "Content-Length: " + QByteArray::number(length) + "\r\n");
}

QByteArray responseBytes(const HttpResponse &r, bool head, bool close) {
    QByteArray out = lengthHead(r, head, close);
    // A file's size is already in the head, but its content is left for the caller to send.
    if (!head && !r.file) out += r.body;
    return out;
}

void abandon(std::shared_ptr<ResponseStream> stream) {
    if (!stream) return;
    // Read before the capture below moves the pointer out and leaves it null.
    ResponseStream *raw = stream.get();
    QMetaObject::invokeMethod(
        raw, [stream = std::move(stream)] { if (!stream->isFinished()) emit stream->abandoned(); }, Qt::QueuedConnection);
}

void letGo(std::shared_ptr<ResponseStream> stream) {
    if (!stream) return;
    ResponseStream *raw = stream.get();
    // The call does nothing itself: destroying its capture drops the reference on that thread.
    QMetaObject::invokeMethod(raw, [stream = std::move(stream)] {}, Qt::QueuedConnection);
}

}  // namespace tl::backend
