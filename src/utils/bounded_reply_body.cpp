#include "utils/bounded_reply_body.h"

#include <QNetworkRequest>

#include <algorithm>

#include <qcoro/qcorosignal.h>

namespace tl {

BoundedReplyBody::BoundedReplyBody(QNetworkReply *reply, qint64 maxBytes, Sink sink)
    : _reply(reply), _maxBytes(maxBytes), _sink(std::move(sink)) {
    // The network thread reads ahead of this one, as much as the sender sends, unless its buffer
    // is bounded: on a busy machine it held several times the bound before the cut-off came.
    if (_reply && _reply->readBufferSize() == 0) _reply->setReadBufferSize(std::min<qint64>(_maxBytes + 1, kReadAhead));
}

bool BoundedReplyBody::take() {
    if (_tooLarge) return false;
    if (!_reply) return true;
    bool known = false;
    const qint64 announced = _reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    const QByteArray chunk = _reply->readAll();
    if (_received + chunk.size() <= _maxBytes && !(known && announced > _maxBytes)) {
        _received += chunk.size();
        if (_sink) {
            if (!chunk.isEmpty()) _sink(chunk);
        } else {
            _bytes += chunk;
        }
        return true;
    }
    _tooLarge = true;
    _bytes = QByteArray();
    // Last: aborting finishes the reply, and what waits for that may end this object's owner.
    _reply->abort();
    return false;
}

void BoundedReplyBody::follow() {
    if (!_reply) return;
    QObject::connect(_reply, &QNetworkReply::metaDataChanged, &_context, [this] { take(); });
    QObject::connect(_reply, &QNetworkReply::readyRead, &_context, [this] { take(); });
}

QCoro::Task<bool> BoundedReplyBody::takeUntilFinished() {
    follow();
    if (_reply && !_reply->isFinished()) co_await qCoro(_reply.data(), &QNetworkReply::finished);
    take();
    if (_reply) QObject::disconnect(_reply, nullptr, &_context, nullptr);
    co_return !_tooLarge;
}

}  // namespace tl
