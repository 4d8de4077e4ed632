#include "connections/request_framing.h"

#include <QUrl>

#include <limits>
#include <utility>

namespace tl::backend {
namespace {

constexpr qsizetype kMaxLineBytes = 4096;  // a chunk-size or trailer line

/// Just past the empty line that ends a head in `buffer`, looking from `from`; -1 while the head
/// goes on. Lines end in CR LF or a bare LF, as the HTTP server's parser takes them.
qsizetype headEnd(const QByteArray &buffer, qsizetype from) {
    for (qsizetype i = buffer.indexOf('\n', from); i >= 0; i = buffer.indexOf('\n', i + 1)) {
        if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
        if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
    }
    return -1;
}

/// Whether a request target is a path and query taken as written: no escapes, no dot segments,
/// no authority, and only characters a URL parser keeps as they are. Such a target (every
/// client's usual one) is split without a URL parser, which costs more than the rest of a read.
bool isPlainTarget(QByteArrayView target) {
    if (!target.startsWith('/') || target.startsWith("//")) return false;
    bool inQuery = false;
    char before = 0;
    for (const char c : target) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && !QByteArrayView("-._~!$&'()*+,;=:@/?").contains(c)) return false;
        if (c == '?') inQuery = true;
        if (!inQuery && c == '.' && before == '/') return false;
        before = c;
    }
    return true;
}

/// The path and query of a request target.
void readTarget(QByteArrayView target, HttpRequest &r) {
    if (isPlainTarget(target)) {
        const qsizetype mark = target.indexOf('?');
        r.path = QString::fromLatin1(mark < 0 ? target : target.first(mark));
        if (mark >= 0) r.query = parseQueryString(target.sliced(mark + 1).toByteArray());
        return;
    }
    const QUrl url = QUrl::fromEncoded(target.toByteArray());
    r.path = url.path();
    r.query = parseQueryString(url.query(QUrl::FullyEncoded).toLatin1());
}

/// The request line and header fields of a head; none when it is not one. Lines end in LF,
/// with or without a CR before it.
std::optional<HttpRequest> parseHead(const QByteArray &head) {
    QByteArrayView rest(head);
    auto nextLine = [&rest] {
        const qsizetype lf = rest.indexOf('\n');
        QByteArrayView line = lf < 0 ? rest : rest.first(lf);
        rest = lf < 0 ? QByteArrayView() : rest.sliced(lf + 1);
        if (line.endsWith('\r')) line.chop(1);
        return line;
    };
    // The method, the target and the version, apart by one space each.
    const QByteArrayView requestLine = nextLine();
    const qsizetype first = requestLine.indexOf(' ');
    const qsizetype second = first < 0 ? -1 : requestLine.indexOf(' ', first + 1);
    if (first <= 0 || second <= first + 1 || requestLine.indexOf(' ', second + 1) >= 0 ||
        !requestLine.sliced(second + 1).startsWith("HTTP/"))
        return std::nullopt;
    HttpRequest r;
    r.method = requestLine.first(first).toByteArray();
    readTarget(requestLine.sliced(first + 1, second - first - 1), r);
    QByteArray name;
    while (!rest.isEmpty()) {
        const QByteArrayView line = nextLine();
        if (line.isEmpty()) continue;
        if (line[0] == ' ' || line[0] == '\t') {  // a folded continuation of the field before
            if (name.isEmpty()) return std::nullopt;
            QByteArray &value = r.headers[name];
            value += ' ';
            value += line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return std::nullopt;
        name = line.first(colon).trimmed().toByteArray().toLower();
        const QByteArrayView value = line.sliced(colon + 1).trimmed();
        const auto known = r.headers.find(name);
        if (known == r.headers.end()) {
            r.headers.insert(name, value.toByteArray());
            continue;
        }
        // Two different lengths would let this reading and the server's disagree on where the body ends.
        if (name == "content-length" && *known != value) return std::nullopt;
        if (name == "transfer-encoding") *known += ", " + value.toByteArray();
        else *known = value.toByteArray();
    }
    return r;
}

HttpResponse framingError(int status, const char *message) { return HttpResponse::json(status, Json{{"message", message}}); }

}  // namespace

RequestFraming::RequestFraming(Judge judge, Limit limit, Sink sink)
    : _judge(std::move(judge)), _limit(std::move(limit)), _sink(std::move(sink)) {}

void RequestFraming::ended() {
    _state = State::Head;
    if (_sink.end) _sink.end();
}

std::optional<HttpResponse> RequestFraming::refuse(HttpResponse answer, qint64 bodyEnd) {
    // Refused while its head is read, or later in its body.
    _refusedRequest = _state == State::Head ? _headsRead : _headsRead - 1;
    _state = State::Refused;
    _refusedBodyEnd = bodyEnd;
    _pending.clear();
    return answer;
}

bool RequestFraming::takeLine(QByteArrayView bytes, qsizetype &at) {
    const qsizetype lf = bytes.indexOf('\n', at);
    const qsizetype end = lf < 0 ? bytes.size() : lf + 1;
    _pending.append(bytes.sliced(at, end - at));
    at = end;
    return lf >= 0;
}

std::optional<HttpResponse> RequestFraming::startRequest(qint64 headEnd) {
    _headEnd = headEnd;
    const auto parsed = parseHead(_pending);
    const qsizetype lineEnd = _pending.indexOf('\n');
    _http10 = _pending.left(lineEnd).trimmed().endsWith("HTTP/1.0");
    _pending.clear();
    if (!parsed) return refuse(framingError(400, "Malformed request head"));
    _head = *parsed;
    const bool chunked = _head.header("transfer-encoding").toLower().contains("chunked");
    qint64 length = 0;
    if (!chunked && _head.headers.contains("content-length")) {
        bool ok = false;
        length = _head.header("content-length").toLongLong(&ok);
        if (!ok || length < 0) return refuse(framingError(400, "Malformed Content-Length"));
    }
    if (auto answer = _judge(_head, chunked ? -1 : length)) return refuse(*answer, chunked ? -1 : headEnd + length);
    ++_headsRead;
    // Only a switch to a WebSocket ends the HTTP of a connection; any other upgrade offered (h2c)
    // is declined by answering in HTTP/1.1.
    if (_head.header("upgrade").toLower().contains("websocket") && _head.header("connection").toLower().contains("upgrade")) {
        _state = State::Upgraded;
        return std::nullopt;
    }
    if (_sink.begin) _sink.begin(_head);
    if (chunked) {
        _state = State::ChunkSize;
        _chunkedLength = 0;
    } else if (length > 0) {
        _state = State::Body;
        _left = length;
    } else {
        ended();
    }
    return std::nullopt;
}

std::optional<HttpResponse> RequestFraming::follow(QByteArrayView bytes) {
    const qint64 base = _position;
    _position += bytes.size();
    _taken = bytes.size();
    qsizetype at = 0;
    while (at < bytes.size()) {
        if (std::exchange(_paused, false)) {
            _position = base + at;
            _taken = at;
            return std::nullopt;
        }
        switch (_state) {
        case State::Refused:
        case State::Upgraded: return std::nullopt;
        case State::Head: {
            // Blank lines before a request line are allowed (some clients end a body with one).
            if (_pending.isEmpty()) {
                while (at < bytes.size() && (bytes[at] == '\r' || bytes[at] == '\n')) ++at;
                _headStart = base + at;
            }
            if (at == bytes.size()) break;
            const qsizetype from = std::max<qsizetype>(0, _pending.size() - 2);
            const qsizetype take = std::min(bytes.size() - at, kMaxHeadBytes + 4 - _pending.size());
            _pending.append(bytes.sliced(at, take));
            const qsizetype end = headEnd(_pending, from);
            if (end < 0) {
                at += take;
                if (_pending.size() > kMaxHeadBytes) return refuse(framingError(431, "Request header fields too large"));
                break;
            }
            at += take - (_pending.size() - end);
            _pending.truncate(end);
            if (auto refused = startRequest(base + at)) return refused;
            break;
        }
        case State::Body:
        case State::ChunkData: {
            const qint64 take = std::min<qint64>(_left, bytes.size() - at);
            if (_sink.body && take > 0) _sink.body(bytes.sliced(at, take));
            at += take;
            _left -= take;
            if (_left > 0) break;
            if (_state == State::Body) ended();
            else _state = State::ChunkEnd;
            break;
        }
        case State::ChunkSize: {
            if (!takeLine(bytes, at)) {
                if (_pending.size() > kMaxLineBytes) return refuse(framingError(400, "Malformed chunk"));
                break;
            }
            const QByteArray line = _pending.left(_pending.indexOf(';') < 0 ? _pending.size() : _pending.indexOf(';')).trimmed();
            _pending.clear();
            bool ok = false;
            const qint64 size = line.toLongLong(&ok, 16);
            if (!ok || size < 0) return refuse(framingError(400, "Malformed chunk"));
            if (size == 0) {
                _state = State::Trailer;
                break;
            }
            _chunkedLength = size > std::numeric_limits<qint64>::max() - _chunkedLength ? std::numeric_limits<qint64>::max()
                                                                                        : _chunkedLength + size;
            if (_chunkedLength > _limit(_head))
                if (auto answer = _judge(_head, _chunkedLength)) return refuse(*answer);
            _left = size;
            _state = State::ChunkData;
            break;
        }
        case State::ChunkEnd:
        case State::Trailer: {
            if (!takeLine(bytes, at)) {
                if (_pending.size() > kMaxLineBytes) return refuse(framingError(400, "Malformed chunk"));
                break;
            }
            const bool blank = _pending.trimmed().isEmpty();
            _pending.clear();
            // The line ending a chunk's data leads to the next size; a blank line ends the trailer.
            if (_state == State::ChunkEnd) _state = State::ChunkSize;
            else if (blank) ended();
            break;
        }
        }
    }
    _paused = false;  // a pause after the last byte given leaves nothing to keep
    return std::nullopt;
}

}  // namespace tl::backend
