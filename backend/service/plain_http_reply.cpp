/*
 * Carries one HTTP/1.1 POST over a plain TCP socket and presents the answer as a QNetworkReply.
 * The connection opens at construction, and send() queues or writes the request afterwards.
 * Arriving bytes collect in `_in`; parseHead() consumes the head and picks the body's framing,
 * then parseBody() moves the payload into `_body`, which readData() hands out. The reply ends
 * once, through complete() or fail(), whichever comes first: both mark it finished before they
 * drop the socket, and later socket events find it finished and return.
 */
#include "service/plain_http_reply.h"

#include <QPointer>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace tl::backend {
namespace {

/// The longest chunk-size or trailer line taken (a size is a few hex digits).
constexpr qsizetype kMaxChunkLine = 4096;

QNetworkReply::NetworkError networkErrorOf(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
    case QAbstractSocket::NetworkError: return QNetworkReply::TemporaryNetworkFailureError;
    default: return QNetworkReply::UnknownNetworkError;
    }
}

bool hasLineBreak(QByteArrayView text) { return text.contains('\r') || text.contains('\n'); }

/// The count `digits` spell in `base` (10 or 16), with nothing else among them (no sign, prefix or
/// space); none when malformed or past 63 bits.
std::optional<qint64> parseCount(QByteArrayView digits, int base) {
    if (digits.isEmpty()) return std::nullopt;
    qint64 n = 0;
    for (const char c : digits) {
        const char lower = char(c | 0x20);
        const int digit = c >= '0' && c <= '9' ? c - '0' : base == 16 && lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
        // Tested before multiplying, so `n` cannot overflow. In base 10 with `n` at
        // 922337203685477580, a next digit 7 gives exactly the largest qint64 and passes, while 8
        // lowers the quotient to ...579 and is refused.
        if (digit < 0 || n > (std::numeric_limits<qint64>::max() - digit) / base) return std::nullopt;
        n = n * base + digit;
    }
    return n;
}

}  // namespace

// Connects before any request is known, so a failure can come before send(), which then finds the
// reply finished. The signals are wired before connectToHost() so that none is missed.
PlainHttpReply::PlainHttpReply(const QUrl &url, QObject *parent) : QNetworkReply(parent) {
    setUrl(url);
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    _silence.setSingleShot(true);
    connect(&_silence, &QTimer::timeout, this, [this] { fail(TimeoutError, QStringLiteral("The server stayed silent past the transfer time-out")); });
    connect(&_socket, &QTcpSocket::readyRead, this, &PlainHttpReply::readSocket);
    connect(&_socket, &QTcpSocket::disconnected, this, &PlainHttpReply::remoteClosed);
    connect(&_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A close by the server may be the regular end of the body, so remoteClosed() decides
        // whether it is an error.
        if (error == QAbstractSocket::RemoteHostClosedError) return remoteClosed();
        fail(networkErrorOf(error), _socket.errorString());
    });
    _socket.connectToHost(url.host(), quint16(url.port(80)));
}

// The socket, a member destroyed last, tells of its close as it goes: nothing here hears it then.
PlainHttpReply::~PlainHttpReply() { QObject::disconnect(&_socket, nullptr, this, nullptr); }

void PlainHttpReply::send(const QNetworkRequest &request, const QByteArray &body) {
    setRequest(request);
    setOperation(QNetworkAccessManager::PostOperation);
    // From here on incoming bytes count as an answer; readSocket() refuses those that come
    // earlier.
    _sent = true;
    if (isFinished()) return;  // the connection failed already
    const QUrl target = url();
    QByteArray path = target.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty()) path = "/";
    if (target.hasQuery()) path += '?' + target.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = target.host(QUrl::FullyEncoded).toLatin1();
    // QUrl gives an IPv6 host without its brackets, and the port's colon would be ambiguous: "::1"
    // with port 8080 becomes "[::1]:8080".
    if (host.contains(':')) host = '[' + host + ']';
    if (target.port() >= 0) host += ':' + QByteArray::number(target.port());
    QByteArray head = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const QByteArray &name : request.rawHeaderList()) {
        const QByteArray value = request.rawHeader(name);
        // A line break would end the header and begin another of the value's choosing.
        if (hasLineBreak(name) || hasLineBreak(value)) return fail(ProtocolFailure, QStringLiteral("A request header holds a line break"));
        const QByteArray lower = name.toLower();
        // These four are written here to match the body and the single use of the connection; a
        // second copy from the request could contradict them.
        if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding") continue;
        head += name + ": " + value + "\r\n";
    }
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    // The time-out runs from the sending, and so includes what remains of connecting. Zero leaves
    // it off.
    if (request.transferTimeout() > 0) {
        _silence.setInterval(request.transferTimeout());
        _silence.start();
    }
    // Written once connected; what is written while the connection is being opened waits for it.
    const QByteArray bytes = head + body;
    if (_socket.state() == QAbstractSocket::ConnectedState) {
        _socket.write(bytes);
        return;
    }
    connect(&_socket, &QTcpSocket::connected, this, [this, bytes] { _socket.write(bytes); }, Qt::SingleShotConnection);
}

void PlainHttpReply::abort() {
    if (isFinished()) return;
    fail(OperationCanceledError, QStringLiteral("Operation canceled"));
    close();
}

qint64 PlainHttpReply::readData(char *data, qint64 maxSize) {
    const qint64 n = std::min<qint64>(maxSize, _body.size());
    // -1 tells QIODevice that the data has ended; 0 means that more may still come. Bytes left in
    // `_body` stay readable after the reply has finished.
    if (n == 0) return isFinished() ? -1 : 0;
    std::memcpy(data, _body.constData(), size_t(n));
    _body.remove(0, qsizetype(n));
    return n;
}

void PlainHttpReply::readSocket() {
    if (isFinished()) return;
    // Each arrival restarts the interval, so it limits silence and not the whole transfer. A timer
    // that was not started stays off.
    if (_silence.isActive()) _silence.start();
    _in += _socket.readAll();
    if (!_sent && !_in.isEmpty()) return fail(ProtocolFailure, QStringLiteral("The server answered before it was asked"));
    // Remembered so that signals go out only after parsing, and only for what this arrival added.
    const bool hadHead = _hasHead;
    const qsizetype hadBody = _body.size();
    if (!_hasHead && !parseHead()) return;
    parseBody();
    if (isFinished()) return;  // failed in the body's framing (and said so)
    // A slot may delete the reply, so each later step looks at `self` first.
    const QPointer<PlainHttpReply> self(this);
    if (!hadHead) emit metaDataChanged();
    if (self && _body.size() > hadBody) emit readyRead();
    if (self && _done) complete();
}

// True once the final head is taken. False means either that more bytes are needed or that the
// reply has failed, so the caller just returns.
bool PlainHttpReply::parseHead() {
    while (!_hasHead) {
        // Searched on from where the last search ended: a head sent a byte at a time is not
        // scanned again for each byte.
        const qsizetype end = _in.indexOf("\r\n\r\n", _headSearched);
        // Without its end yet, the head holds at least what arrived but a blank line's first bytes.
        _headSearched = std::max<qsizetype>(0, _in.size() - 3);
        // `_fieldBytes` adds up the heads already taken, so a run of interim answers shares one
        // bound. Body bytes that came along with a complete head are not counted.
        if (_fieldBytes + (end < 0 ? _headSearched : end) > kMaxHeadBytes)
            return fail(ProtocolFailure, QStringLiteral("The response head is too large")), false;
        if (end < 0) return false;
        // Each line keeps its '\r' here; the trimming below removes it.
        const QList<QByteArray> lines = _in.first(end).split('\n');
        _in.remove(0, end + 4);
        _headSearched = 0;
        _fieldBytes += end + 4;
        // "HTTP/1.1 200 OK"
        const QByteArray statusLine = lines.front().trimmed();
        const QList<QByteArray> parts = statusLine.split(' ');
        bool numeric = false;
        const int status = parts.size() >= 2 ? parts[1].toInt(&numeric) : 0;
        if (!statusLine.startsWith("HTTP/1.") || !numeric || status < 100 || status > 999)
            return fail(ProtocolFailure, QStringLiteral("The response head is malformed")), false;
        if (status < 200) continue;  // an interim answer ("100 Continue"): the real one follows
        bool chunked = false;
        std::optional<qint64> length;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // A line folded onto the one before could pass for a field of its own ("Content-Length").
            if (lines[i].startsWith(' ') || lines[i].startsWith('\t'))
                return fail(ProtocolFailure, QStringLiteral("The response head is malformed")), false;
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0) continue;
            const QByteArray name = lines[i].first(colon).trimmed();
            const QByteArray value = lines[i].sliced(colon + 1).trimmed();
            const QByteArray lower = name.toLower();
            if (lower == "transfer-encoding") chunked = chunked || value.toLower().contains("chunked");
            if (lower == "content-length") {
                const std::optional<qint64> n = parseCount(value, 10);
                // Repeated lengths must agree: "5" and "5" in two fields pass, "5" and "6" fail,
                // and so does "5, 5" in one field, since parseCount() takes digits only.
                if (!n || (length && *length != *n)) return fail(ProtocolFailure, QStringLiteral("The response's length is malformed")), false;
                length = n;
            }
            const QByteArray before = rawHeader(name);
            setRawHeader(name, before.isEmpty() ? value : before + ", " + value);
        }
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        // The phrase may hold spaces, so it is cut from the whole line: in "HTTP/1.1 404 Not
        // Found" the search from 9 finds the space at 12, and the rest from 13 is "Not Found".
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, parts.size() >= 3 ? statusLine.sliced(statusLine.indexOf(' ', parts[0].size() + 1) + 1) : QByteArray());
        // The order matters: 204 and 304 have no body whatever their fields say, and chunked wins
        // over a length given beside it.
        _framing = status == 204 || status == 304 ? Framing::None : chunked ? Framing::Chunked : length ? Framing::Length : Framing::UntilClose;
        _left = length.value_or(0);
        _hasHead = true;
    }
    return true;
}

// Takes what `_in` allows and returns when it runs short; `_chunk` and `_left` keep the position
// for the next arrival.
void PlainHttpReply::parseBody() {
    switch (_framing) {
    case Framing::None: _done = true; return;
    // Never sets `_done`: only the server's close ends this body, in remoteClosed().
    case Framing::UntilClose: takeBody(_in.size()); return;
    case Framing::Length:
        takeBody(qsizetype(std::min<qint64>(_left, _in.size())));
        _done = _left == 0;
        return;
    case Framing::Chunked: break;
    }
    // "5\r\nhello\r\n0\r\n\r\n" passes through Size (5), Data ("hello"), DataEnd, Size (0) and
    // Trailer, whose empty line ends the body.
    while (!_done) {
        if (_chunk == Chunk::Data) {
            takeBody(qsizetype(std::min<qint64>(_left, _in.size())));
            if (_left > 0) return;
            _chunk = Chunk::DataEnd;
        }
        if (_chunk == Chunk::DataEnd) {
            if (_in.size() < 2) return;
            if (!_in.startsWith("\r\n")) return fail(ProtocolFailure, QStringLiteral("A chunk of the response is malformed"));
            _in.remove(0, 2);
            _chunk = Chunk::Size;
        }
        const qsizetype eol = _in.indexOf("\r\n");
        // An unfinished line is measured too, or one that never ends would grow `_in` without
        // bound.
        if ((eol < 0 ? _in.size() : eol) > kMaxChunkLine) return fail(ProtocolFailure, QStringLiteral("A chunk of the response is malformed"));
        if (eol < 0) return;
        QByteArray line = _in.first(eol);
        _in.remove(0, eol + 2);
        if (_chunk == Chunk::Trailer) {
            // Trailer lines count against the same bound as the head.
            _fieldBytes += eol + 2;
            if (_fieldBytes > kMaxHeadBytes) return fail(ProtocolFailure, QStringLiteral("The response's trailer is too large"));
            _done = line.isEmpty();  // the trailer's fields are not read
            continue;
        }
        // "1a;name=value": the size in hex, extensions ignored (with the blanks before them).
        if (const qsizetype semicolon = line.indexOf(';'); semicolon >= 0) line.truncate(semicolon);
        while (line.endsWith(' ') || line.endsWith('\t')) line.chop(1);
        const std::optional<qint64> size = parseCount(line, 16);
        if (!size) return fail(ProtocolFailure, QStringLiteral("A chunk of the response is malformed"));
        _left = *size;
        _chunk = *size == 0 ? Chunk::Trailer : Chunk::Data;
    }
}

// `size` must not exceed what `_in` holds. When the body runs until the close, `_left` drops below
// zero and is not consulted.
void PlainHttpReply::takeBody(qsizetype size) {
    _body += _in.first(size);
    _in.remove(0, size);
    _left -= size;
}

// The last bytes may still sit in the socket, so they are read before the close is judged. A body
// with a length or chunks that is still incomplete then was cut short.
void PlainHttpReply::remoteClosed() {
    readSocket();
    if (isFinished()) return;
    if (_hasHead && _framing == Framing::UntilClose) return complete();
    fail(RemoteHostClosedError, QStringLiteral("The connection closed before the answer ended"));
}

void PlainHttpReply::complete() {
    if (isFinished()) return;
    _silence.stop();
    // Set before abort(), which can emit `disconnected` at once and so call remoteClosed() from
    // within this method.
    setFinished(true);
    _socket.abort();
    emit finished();
}

// The first outcome stands: a failure after the end, or a second one, changes nothing and emits
// nothing. Listeners get errorOccurred before finished, with the error already set.
void PlainHttpReply::fail(NetworkError code, const QString &message) {
    if (isFinished()) return;
    _silence.stop();
    setError(code, message);
    setFinished(true);
    _socket.abort();
    const QPointer<PlainHttpReply> self(this);
    emit errorOccurred(code);
    if (self) emit finished();
}

}  // namespace tl::backend
