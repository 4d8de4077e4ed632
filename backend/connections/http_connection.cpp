#include "connections/http_connection.h"

#include <QDir>
#include <QTemporaryFile>

#include <algorithm>
#include <limits>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "connections/http_answer.h"
#include "connections/http_loop.h"
#include "connections/realtime_handover.h"
#include "connections/socket_counters.h"
#include "scheduler/limits.h"
#include "service/backend_service.h"
#include "utils/log.h"

namespace tl::backend {

namespace {

/// How long the body of a request refused on its head is still read (and dropped) before its
/// connection is closed: a connection closed with input unread is reset, and the client could
/// lose the answer.
constexpr int kRefusedBodyGraceMs = 5000;
/// The most bytes taken from a socket at once.
constexpr qint64 kReadPiece = 64 * 1024;
/// What a socket keeps of its input before the kernel holds the rest back.
constexpr qint64 kSocketReadBuffer = 256 * 1024;
/// How much of an answer's body is written ahead of what the client has taken.
constexpr qint64 kWriteAhead = 256 * 1024;
/// The requests of one connection that may be owed an answer not yet written out. Its further
/// requests stay unread until fewer are owed and the client has taken what was written ahead:
/// a client that sends requests and never reads their answers makes the backend produce no more.
constexpr quint64 kMaxOwed = 8;
/// A body past the budget of held answers waits in a file unless it is smaller than this.
constexpr qint64 kSpillAtLeast = 16 * 1024;

/// Whom an answer's bytes held in memory are charged to: the caller its head was checked as, or
/// its address for a caller without a token.
Owner answerOwner(const HttpRequest &request) {
    return ownerOfCaller(request.checkedCaller ? &request.checkedCaller->caller : nullptr, request.peerAddress);
}

/// Acknowledges what has arrived at once. A connection that has answered a request expects to
/// carry its acknowledgements on the next answer and holds them back (up to 40 ms); a client
/// that writes a large body in pieces waits for that acknowledgement before its last, short
/// piece, so every large request would wait out the delay before it is whole. The kernel goes
/// back to delaying on its own, so this is asked again on every arrival after which a request
/// is unfinished or unanswered (a request answered at once needs none: its answer carries the
/// acknowledgement).
void acknowledgePromptly(QTcpSocket *socket) {
#ifdef Q_OS_LINUX
    const int on = 1;
    setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    Q_UNUSED(socket);
#endif
}

/// The changes of state asked for that a connection never makes (see HttpConnection::enter).
std::atomic<quint64> strayTransitionCount{0};

const char *nameOf(HttpConnection::State state) {
    switch (state) {
    case HttpConnection::State::Reading: return "reading";
    case HttpConnection::State::ReceivingBody: return "receiving a body";
    case HttpConnection::State::LastRequestRead: return "its last request read";
    case HttpConnection::State::Refused: return "refused";
    case HttpConnection::State::Closing: return "closing";
    case HttpConnection::State::Closed: return "closed";
    case HttpConnection::State::HandedOver: return "handed over";
    case HttpConnection::State::Gone: return "gone";
    }
    return "?";
}

}  // namespace

bool HttpConnection::mayGo(State from, State to) {
    switch (from) {
    case State::Reading:
        // A request's end comes after its head began it.
        return to != State::Reading && to != State::LastRequestRead;
    case State::ReceivingBody:
        // A socket is handed over only between requests.
        return to != State::ReceivingBody && to != State::HandedOver;
    case State::LastRequestRead:
    case State::Refused:
        // Nothing more is read: it only closes.
        return to == State::Closing || to == State::Closed || to == State::Gone;
    case State::Closing: return to == State::Closed || to == State::Gone;
    case State::Closed: return to == State::Gone;
    case State::HandedOver:
    case State::Gone: return false;
    }
    return false;
}

quint64 HttpConnection::strayTransitions() { return strayTransitionCount.load(); }

void HttpConnection::enter(State to) {
    if (!mayGo(_state, to)) {
        ++strayTransitionCount;
        logLine(QStringLiteral("[backend] a connection was to go from %1 to %2, which it never does")
                    .arg(QLatin1String(nameOf(_state)), QLatin1String(nameOf(to))));
        // Where the socket has gone (ended, or to the realtime hub) is a fact whatever came
        // before; any other change a closing connection never makes is left unmade.
        if (to != State::Gone && to != State::HandedOver) return;
    }
    _state = to;
}

HttpConnection::HttpConnection(HttpLoop &loop, QTcpSocket *socket, std::unique_ptr<ConnectionSlot> slot)
    : QObject(&loop), _loop(loop), _serial(slot->serial()), _socket(socket), _slot(std::move(slot)),
      _framing(
          [this](const HttpRequest &head, qint64 length) { return judge(head, length); },
          [this](const HttpRequest &head) { return _loop.service().bodyLimit(head.path); },
          RequestFraming::Sink{[this](const HttpRequest &head) { begin(head); }, [this](QByteArrayView piece) { body(piece); },
                               [this] { end(); }}) {
    socket->setParent(this);
    socket->setReadBufferSize(kSocketReadBuffer);
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &HttpConnection::timedOut);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::arrived);
    // A body written in pieces goes on as the client takes what was written of it, and requests
    // left unread for want of room are read again: on the next turn of the loop, as the signal
    // also comes from the flush within `pump` (where a nested flush would send what it wrote
    // without a signal of its own, and the body would stop there).
    connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        if (_waiting == Waiting::Drain) {
            _tookAt = steadyMs();
            if (_socket->bytesToWrite() == 0 && !ending()) rearm();
        }
        if (_pumpQueued || !(_paused || frontWaitsForRoom())) return;
        _pumpQueued = true;
        QMetaObject::invokeMethod(this, [this] {
            _pumpQueued = false;
            pump();
        }, Qt::QueuedConnection);
    });
    connect(socket, &QTcpSocket::disconnected, this, &HttpConnection::gone);
    _loop.enlist(_serial, this);
    {
        const std::lock_guard guard(_loop.limits().lock);
        _loop.limits().httpConnections.emplace(_serial, this);
    }
    _idleSince = steadyMs();
    rearm();
}

HttpConnection::~HttpConnection() {
    // First: a request still waiting for its turn sees its client gone by the time the connection
    // no longer counts as held.
    for (const auto &[number, pending] : _pending)
        if (pending.client) pending.client->markGone();
    unlistHttp();
    unlistSigningIn();
    _loop.delist(_serial);
    _loop.forget(this);
    for (auto &[number, ready] : _ready) abandon(std::move(ready.stream));
}

bool HttpConnection::isIdle() const {
    return !ending() && _state != State::HandedOver && nothingOwed() && _framing.betweenRequests() && _unread.isEmpty() &&
           _socket->bytesAvailable() == 0 && bytesWaitingInKernel(_socket->socketDescriptor()) == 0;
}

bool HttpConnection::isStalledSignIn() const {
    return _state == State::ReceivingBody && _next == _begun && _ready.empty() &&
           _slot->owner() == ConnectionLimits::signingIn() &&
           steadyMs() - _receivingSince >= _loop.service().options().stalledSignInMs;
}

void HttpConnection::evictIfIdle() {
    if (!isIdle()) return keepPlace();
    _loop.forget(this);
    evict();
}

void HttpConnection::evictIfStalled() {
    if (!_listedSigningIn) return;
    _listedSigningIn = false;
    if (!isStalledSignIn()) return keepPlace();
    _loop.forget(this);
    evict();
}

void HttpConnection::keepPlace() {
    if (closing() || _slot->reclaim()) return;
    // Its last request closes it: the one being received when it ends, else the last one begun.
    _closeAfterAnswers = true;
    if (_state == State::ReceivingBody) return;
    const quint64 lastPending = _pending.empty() ? 0 : _pending.rbegin()->first + 1;
    const quint64 lastReady = _ready.empty() ? 0 : _ready.rbegin()->first + 1;
    if (lastPending > lastReady) _pending.rbegin()->second.close = true;
    else if (lastReady > 0) _ready.rbegin()->second.close = true;
}

void HttpConnection::unlistHttp() {
    const std::lock_guard guard(_loop.limits().lock);
    _loop.limits().httpConnections.erase(_serial);
}

void HttpConnection::unlistSigningIn() {
    if (!std::exchange(_listedSigningIn, false)) return;
    const std::lock_guard guard(_slot->limits().lock);
    _slot->limits().signingInConnections.erase(serial());
}

void HttpConnection::signedInAs(const Owner &user) {
    if (_slot->owner() == ConnectionLimits::signingIn()) (void)_slot->countAs(user);
}

void HttpConnection::evict() {
    enter(State::Closing);
    unlistSigningIn();
    _slot->release();
    _socket->disconnectFromHost();
}

void HttpConnection::turnAway() {
    logLine(QStringLiteral("[backend] a connection refused: too many open"));
    refuse(tooManyConnections(), 0, -1);
}

void HttpConnection::answer(quint64 number, const HttpResponse &r) {
    const auto pending = _pending.find(number);
    const bool head = pending != _pending.end() && pending->second.head;
    bool close = pending != _pending.end() && pending->second.close;
    const Owner owner = pending != _pending.end() ? std::move(pending->second.owner) : Owner::address(_slot->peer());
    if (pending != _pending.end()) _pending.erase(pending);
    Ready ready;
    if (r.stream && !head) {
        ready.stream = r.stream;
        // A client of HTTP/1.0 reads a body to the end of the connection.
        close = close || _http10.count(number) > 0;
        ready.chunked = !close;
        ready.bytes = responseHead(r, close, ready.chunked ? QByteArray("Transfer-Encoding: chunked\r\n") : QByteArray());
    } else {
        if (r.stream) abandon(r.stream);
        ready.bytes = lengthHead(r, head, close);
        if (!head) ready.file = r.file;
        if (!head && !r.file) keepBody(ready, number, r.body, owner);
    }
    ready.close = close;
    _ready.emplace(number, std::move(ready));
    // The answer goes out before the request held behind it runs: a read runs here at once, for
    // up to its budget, and this answer would wait for it. Then, with nothing held, reading on.
    pump();
    if (dispatchHeld()) pump();
}

void HttpConnection::answerRefusal(quint64 number, const HttpResponse &r, bool head) {
    _pending[number] = Pending{head, true, nullptr, Owner::address(_slot->peer())};
    answer(number, r);
}

void HttpConnection::streamPiece(quint64 number, const QByteArray &piece) {
    const auto it = _ready.find(number);
    if (it == _ready.end() || it->second.ended) return;
    it->second.pieces.push_back(piece);
    pump();
}

void HttpConnection::streamEnd(quint64 number) {
    const auto it = _ready.find(number);
    if (it == _ready.end()) return;
    it->second.ended = true;
    pump();
}

bool HttpConnection::mustWaitForRoom() const {
    return _held || _begun - _next >= kMaxOwed || _socket->bytesToWrite() >= kWriteAhead;
}

bool HttpConnection::frontWaitsForRoom() const {
    if (_ready.empty() || _ready.begin()->first != _next) return false;
    const Ready &front = _ready.begin()->second;
    return front.file || front.sent < front.body.size();
}

bool HttpConnection::dispatchHeld() {
    if (!_held || _state == State::Gone || earlierUnanswered(_held->first)) return false;
    auto [number, request] = std::move(*_held);
    _held.reset();
    _loop.dispatch(this, std::move(request), number);
    return true;
}

void HttpConnection::keepBody(Ready &ready, quint64 number, QByteArray body, const Owner &owner) {
    if (number == _next && _socket->bytesToWrite() + ready.bytes.size() + body.size() <= kWriteAhead) {
        ready.bytes += body;  // written with its head at once
        return;
    }
    OwnerShares &answers = _loop.limits().answers;
    if (answers.take(owner, body.size())) ready.held = HeldAnswer(answers, owner, body.size());
    else if (body.size() >= kSpillAtLeast && (ready.file = spill(body))) return;
    ready.body = std::move(body);
}

std::shared_ptr<QFile> HttpConnection::spill(const QByteArray &body) {
    auto file = std::make_shared<QTemporaryFile>(QDir(_loop.service().incomingDir()).filePath(QStringLiteral("answer-XXXXXX")));
    if (file->open() && file->write(body) == body.size() && file->flush() && file->seek(0)) return file;
    logLine(QStringLiteral("[backend] an answer waiting for its client could not be put into ") + _loop.service().incomingDir());
    return nullptr;
}

std::optional<HttpResponse> HttpConnection::judge(const HttpRequest &head, qint64 length) {
    if (auto refusal = place(head)) return refusal;
    if (length > LimitTable::kSmallBodyBytes && _slot->owner() == ConnectionLimits::signingIn()) return signInTooLarge();
    if (auto refusal = _loop.refusalBeforeBody(head, length, &_headCaller)) return refusal;
    // A body held in memory is held within its owner's share of the budget; one of a stored
    // object goes to a file.
    if (length > 0 && !BackendService::receivesIntoFile(head) && !_headReserved.grow(_slot->sharedLimits(), _slot->owner(), length))
        return busy();
    return std::nullopt;
}

std::optional<HttpResponse> HttpConnection::place(const HttpRequest &head) {
    const Owner now = _slot->owner();
    const bool known = !(now == ConnectionLimits::connecting());
    if (known && !now.tokenless && !ConnectionLimits::isRoom(now)) return std::nullopt;  // a user's stays that user's
    Owner owner = _loop.ownerOf(head, _slot->peer());
    if (owner.tokenless && startsSignIn(head)) owner = ConnectionLimits::signingIn();
    else if (owner.tokenless && opensRealtime(head)) owner = ConnectionLimits::joining();
    // One let in already keeps its place for a head of a room; any other head without a token
    // must find room among the callers without one.
    if (owner == now || (known && ConnectionLimits::isRoom(owner))) return std::nullopt;
    if (_loop.makePlace(*_slot, owner, this)) return std::nullopt;
    logLine(QStringLiteral("[backend] a connection refused: ") +
            (owner.tokenless ? QStringLiteral("as many without a user's token are open as may be")
             : owner == ConnectionLimits::signingIn() ? QStringLiteral("as many signing in are open as may be")
             : owner == ConnectionLimits::joining() ? QStringLiteral("as many realtime sockets yet to join are open as may be")
                                                    : QStringLiteral("its user holds as many as it may, or the table is full")));
    return tooManyConnections();
}

bool HttpConnection::startsSignIn(const HttpRequest &head) {
    return BackendService::isAuthRoute(head) || head.path == QLatin1String("/functions/v1/login-challenge");
}

bool HttpConnection::opensRealtime(const HttpRequest &head) {
    return head.path == QLatin1String("/realtime/v1/websocket") && head.header("upgrade").toLower().contains("websocket");
}

HttpResponse HttpConnection::busy() {
    HttpResponse r = HttpResponse::json(503, Json{{"message", "The service is busy: try again shortly"}});
    r.setHeader("Retry-After", "1");
    return r;
}

HttpResponse HttpConnection::signInTooLarge() {
    return HttpResponse::json(413, Json{{"message", QStringLiteral("A request to sign in may carry at most %1 bytes").arg(LimitTable::kSmallBodyBytes)}});
}

void HttpConnection::begin(const HttpRequest &head) {
    enter(State::ReceivingBody);
    _receivingSince = _bodySince = steadyMs();
    _bodyBytes = 0;
    if (_slot->owner() == ConnectionLimits::signingIn()) {
        _signInBodySince = _receivingSince;
        if (!std::exchange(_listedSigningIn, true)) {
            const std::lock_guard guard(_slot->limits().lock);
            _slot->limits().signingInConnections.emplace(serial(), this);
        }
    }
    _receivingReserved = std::move(_headReserved);
    _request = head;
    _request.peerAddress = _slot->peer();
    _request.checkedCaller = std::move(_headCaller);
    _bodyError = false;
    if (_framing.http10()) _http10.insert(_begun);
    if (BackendService::receivesIntoFile(head) && head.header("content-length") != "0") {
        QTemporaryFile file(QDir(_loop.service().incomingDir()).filePath(QStringLiteral("body-XXXXXX")));
        file.setAutoRemove(false);
        if (file.open()) {
            _request.bodyFile = std::make_shared<BodyFile>();
            _request.bodyFile->path = file.fileName();
            file.close();
            _bodyOut.setFileName(_request.bodyFile->path);
            if (!_bodyOut.open(QIODevice::WriteOnly | QIODevice::Append)) _bodyError = true;
        } else {
            _bodyError = true;
        }
    }
    // The interim answer belongs to this request: it waits for the answers owed before it.
    _continueOwed = head.header("expect").toLower() == "100-continue";
    if (_continueOwed && _next == _begun && _ready.empty()) tellToContinue();
}

void HttpConnection::body(QByteArrayView piece) {
    _bodyBytes += piece.size();
    if (_request.bodyFile) {
        if (!_bodyError && _bodyOut.write(piece.data(), piece.size()) != piece.size()) _bodyError = true;
        _request.bodyFile->size += piece.size();
        return;
    }
    // A chunked body is held within the budget as its chunks come.
    const qint64 beyond = _request.body.size() + piece.size() - _receivingReserved.bytes;
    if (beyond > 0 && !_receivingReserved.grow(_slot->sharedLimits(), _slot->owner(), beyond)) {
        _overBudget = true;
        _framing.halt();
        return;
    }
    _request.body.append(piece.data(), piece.size());
}

void HttpConnection::tellToContinue() {
    _continueOwed = false;
    // The client was waiting to be told: its body's time starts now.
    _bodySince = steadyMs();
    _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
}

void HttpConnection::end() {
    const bool close = _closeAfterAnswers || _request.header("connection").toLower().contains("close") ||
                       (_framing.http10() && !_request.header("connection").toLower().contains("keep-alive"));
    // Before the request goes on: its answer may come, and close the connection, at once.
    enter(close && !_bodyError ? State::LastRequestRead : State::Reading);
    _signInBodySince = 0;
    _continueOwed = false;  // the body came without it
    const quint64 number = _begun++;
    _pending[number] = Pending{_request.method == "HEAD", close, nullptr, answerOwner(_request)};
    if (_receivingReserved.bytes > 0) _reserved[number] = std::move(_receivingReserved);
    if (_bodyOut.isOpen()) _bodyOut.close();
    HttpRequest request = std::move(_request);
    _request = HttpRequest();
    _pending[number].client = request.client = std::make_shared<ClientPresence>();
    if (_bodyError) {
        logLine(QStringLiteral("[backend] a body could not be received into ") + _loop.service().incomingDir());
        answer(number, storageError(500, QStringLiteral("internal"), QStringLiteral("The object could not be stored")));
        return;
    }
    // The connection's order is kept by waiting: a request behind one not yet answered is held
    // here (and nothing further is read) until that answer has come, and then goes by its own
    // class and owner, never in the earlier request's place.
    if (earlierUnanswered(number)) _held.emplace(number, std::move(request));
    else _loop.dispatch(this, std::move(request), number);
    // A request that asked to close the connection is its last: nothing more is read, so that
    // the end of the client's input, come after it, stays unread until the answer is out.
    if (close) {
        _framing.halt();
        holdInput();
    } else if (mustWaitForRoom()) {
        _paused = true;
        _framing.pause();
    }
    if (_paused) holdInput();
}

void HttpConnection::holdInput() {
    if (!_inputHeld && !_halfClosed) _socket->setReadBufferSize(std::max<qint64>(1, _socket->bytesAvailable()));
    _inputHeld = true;
}

void HttpConnection::releaseInput() {
    if (std::exchange(_inputHeld, false) && !_halfClosed) _socket->setReadBufferSize(kSocketReadBuffer);
}

void HttpConnection::arrived() {
    _idleAsSeen = 0;
    if (_state == State::Gone || _state == State::HandedOver || _paused || _halfClosed) return;
    releaseInput();
    if (readsNoMore()) {
        dropInput();
        return;
    }
    // The bytes of a request that may be an upgrade stay in the socket until that is decided:
    // the WebSocket handshake reads them itself.
    if (!_socket->isTransactionStarted() && _framing.betweenRequests() && nothingOwed() && _unread.isEmpty()) {
        _socket->startTransaction();
        _transactionAt = _framing.position();
        _transactionHeads = _framing.headsRead();
    }
    while ((!_unread.isEmpty() || _socket->bytesAvailable() > 0) && !readsNoMore() && !_paused && _state != State::Gone) {
        QByteArray bytes = std::exchange(_unread, {});
        if (bytes.isEmpty()) {
            // No more than is there: a buffer of the whole piece for every short request, freed
            // again at once, made the allocator tidy its free lists each time.
            bytes = _socket->read(std::min(kReadPiece, _socket->bytesAvailable()));
            if (bytes.isEmpty()) break;
            _arrived += bytes.size();
        }
        const auto refusal = _framing.follow(bytes);
        // Paused after a request: the rest is followed once there is room.
        if (_framing.taken() < bytes.size()) _unread = bytes.sliced(_framing.taken());
        if (_socket->isTransactionStarted()) {
            if (_framing.upgraded() && !refusal && upgradeAcceptable()) {
                _socket->rollbackTransaction();
                handOver();
                return;
            }
            if (refusal || _framing.upgraded() || _framing.headsRead() > _transactionHeads) _socket->commitTransaction();
        }
        if (_state == State::Gone) return;
        if (refusal) {
            refuse(*refusal, quint64(_framing.refusedRequest()), _framing.refusedBodyEnd());
            return;
        }
        if (_overBudget) {
            refuse(busy(), _begun, -1);
            return;
        }
        if (_framing.upgraded()) {
            refuse(HttpResponse::json(400, Json{{"message", "A WebSocket is opened only on /realtime/v1/websocket, "
                                                            "as the first request of its connection or after every answer"}}),
                   _begun, _arrived);
            return;
        }
    }
    // The last request may have come with the end of the input in one read.
    if (!nothingOwed() && (_framing.betweenRequests() || readsNoMore()) && _unread.isEmpty() && _socket->bytesAvailable() == 0 &&
        peerHasHalfClosed(_socket))
        return answerBeforeClosing();
    if (!nothingOwed() || !_framing.betweenRequests()) acknowledgePromptly(_socket);
    rearm();
}

void HttpConnection::answerBeforeClosing() {
    _halfClosed = true;
    _socket->ungetChar(0);
    _socket->setReadBufferSize(1);
    rearm();
}

bool HttpConnection::peerHasHalfClosed(QTcpSocket *socket) {
#ifdef Q_OS_LINUX
    char byte = 0;
    return ::recv(int(socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
#else
    Q_UNUSED(socket);
    return false;
#endif
}

bool HttpConnection::upgradeAcceptable() const {
    return _framing.head().path == QLatin1String("/realtime/v1/websocket") && _framing.refusedAt() == _transactionAt &&
           _framing.headsRead() == _transactionHeads + 1 && nothingOwed();
}

void HttpConnection::handOver() {
    enter(State::HandedOver);
    _timer.stop();
    disconnect(_socket, nullptr, this, nullptr);
    _socket->setReadBufferSize(0);
    _socket->setParent(nullptr);
    unlistHttp();
    unlistSigningIn();
    _loop.forget(this);
    new SlotKeeper(std::move(_slot), _socket);
    auto *guard = new FrameGuard(_socket, _framing.headEndsAt() - _transactionAt);
    QTcpSocket *socket = std::exchange(_socket, nullptr);
    _loop.upgrade(socket, guard);
    deleteLater();
}

void HttpConnection::refuse(const HttpResponse &refusal, quint64 number, qint64 bodyEnd, const QString &why, bool bodyDue) {
    const HttpRequest &head = _framing.head();
    if (!head.method.isEmpty())
        logLine(QStringLiteral("[backend] %1 %2 -> %3 (%4)")
                    .arg(QString::fromLatin1(head.method), head.path)
                    .arg(refusal.status)
                    .arg(why));
    enter(State::Refused);
    _framing.halt();
    _signInBodySince = 0;
    _refusedBodyEnd = bodyEnd;
    _refusedBodyDue = bodyDue;
    if (_bodyOut.isOpen()) _bodyOut.close();
    _request = HttpRequest();
    QTimer::singleShot(kRefusedBodyGraceMs, this, [this] {
        _refusedBodyDue = false;
        closeWhenDone();
    });
    answerRefusal(number, refusal, head.method == "HEAD");
    dropInput();
}

void HttpConnection::dropInput() {
    if (_state == State::Gone) return;
    // The client may still be sending the body being dropped.
    acknowledgePromptly(_socket);
    if (_socket->isTransactionStarted()) _socket->commitTransaction();
    _arrived += _socket->skip(_socket->bytesAvailable());
    closeWhenDone();
}

void HttpConnection::pump() {
    if (_state == State::Gone) return;
    while (!_ready.empty() && _ready.begin()->first == _next) {
        Ready &ready = _ready.begin()->second;
        if (!ready.bytes.isEmpty()) _socket->write(std::exchange(ready.bytes, {}));
        if (ready.sent < ready.body.size()) {
            while (ready.sent < ready.body.size() && _socket->bytesToWrite() < kWriteAhead) {
                const qint64 piece = std::min(kWriteAhead, ready.body.size() - ready.sent);
                if (piece == ready.body.size()) _socket->write(ready.body);
                else _socket->write(ready.body.constData() + ready.sent, piece);
                ready.sent += piece;
            }
            if (ready.sent < ready.body.size()) break;
            ready.body.clear();
            ready.held.release();
        }
        if (ready.file) {
            while (!ready.file->atEnd() && _socket->bytesToWrite() < kWriteAhead) {
                const QByteArray piece = ready.file->read(kWriteAhead);
                if (piece.isEmpty()) break;
                _socket->write(piece);
            }
            const bool failed = ready.file->error() != QFileDevice::NoError;
            if (!ready.file->atEnd() && !failed) break;
            if (failed) {
                // The length the head gave cannot be kept: the connection ends short of it.
                logLine(QStringLiteral("[backend] a stored object could not be read to its end: ") + ready.file->errorString());
                ready.close = true;
            }
            ready.file.reset();
        }
        if (ready.stream) {
            for (const QByteArray &piece : std::exchange(ready.pieces, {})) {
                if (ready.chunked) _socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
                else _socket->write(piece);
            }
            if (!ready.ended) break;  // what came goes out with the flush below
            if (ready.stream->isBrokenOff()) ready.close = true;  // the connection ends short of the body's end
            else if (ready.chunked) _socket->write("0\r\n\r\n");
            letGo(std::move(ready.stream));
        }
        const bool close = ready.close;
        _ready.erase(_ready.begin());
        _reserved.erase(_next);
        ++_next;
        if (close) {
            for (auto &[number, rest] : _ready) abandon(std::move(rest.stream));
            _ready.clear();
            if (!closing()) enter(State::Closing);
            closeWhenDone();
            return;
        }
    }
    if (_continueOwed && _next == _begun && _ready.empty()) tellToContinue();
    _socket->flush();
    if (_state == State::Gone) return;
    if (_halfClosed && nothingOwed() && !closing()) {
        enter(State::Closing);
        return closeWhenDone();
    }
    const bool resumed = _paused && !mustWaitForRoom();
    if (resumed) _paused = false;
    rearm();
    // Requests that came while an answer was owed may be waiting in the socket, or were left
    // unread for want of room.
    if (!ending() && !_paused && (resumed || (nothingOwed() && _socket->bytesAvailable() > 0)))
        QMetaObject::invokeMethod(this, &HttpConnection::arrived, Qt::QueuedConnection);
}

void HttpConnection::closeWhenDone() {
    if (_state != State::Closing) return;
    if (_refusedBodyDue && (_refusedBodyEnd < 0 || _arrived < _refusedBodyEnd)) return;
    enter(State::Closed);
    QTimer::singleShot(0, _socket, [this, socket = _socket] {
        socket->flush();
        socket->disconnectFromHost();
        // The last answers still go out: the client has the idle time to take some of them.
        if (socket->state() == QAbstractSocket::ClosingState) watchDrain();
    });
}

void HttpConnection::watchDrain() {
    if (_waiting == Waiting::Drain && _timer.isActive()) return;
    _waiting = Waiting::Drain;
    _tookAt = steadyMs();
    _timer.start(_loop.service().options().idleTimeoutMs);
}

void HttpConnection::rearm() {
    if (_state == State::Gone) return;
    if (_state == State::HandedOver || ending()) {
        if (_waiting != Waiting::Drain) _timer.stop();
        return;
    }
    const BackendOptions &options = _loop.service().options();
    if (_state == State::ReceivingBody) {
        _waiting = Waiting::Body;
        _bodyHeardAt = steadyMs();
        _timer.start(int(std::clamp<qint64>(bodyDueAt() - _bodyHeardAt, 0, options.idleTimeoutMs)));
    } else if (_socket->bytesToWrite() > 0 && (!nothingOwed() || _framing.betweenRequests())) {
        watchDrain();
    } else if (!nothingOwed() || _state == State::LastRequestRead) {
        // An answer is owed: the service takes the time it needs.
        _waiting = Waiting::Answer;
        _timer.stop();
    } else if (_framing.betweenRequests()) {
        // Idle from its last request on. A timer already counting an idle time is left to
        // run (restarting it after every request cost more than some reads): when it comes
        // early, it is set again for what is left.
        _idleSince = steadyMs();
        _idleAsSeen = _idleSince;
        if (_waiting != Waiting::Request || !_timer.isActive()) _timer.start(options.idleTimeoutMs);
        _waiting = Waiting::Request;
    } else if (_waiting != Waiting::Head) {
        // A head has begun: it has a few seconds to arrive whole.
        _waiting = Waiting::Head;
        _timer.start(options.headTimeoutMs);
    }
}

void HttpConnection::timedOut() {
    if (_state == State::Gone) return;
    if (_waiting == Waiting::Drain) {
        const qint64 left = _tookAt + _loop.service().options().idleTimeoutMs - steadyMs();
        if (_socket->bytesToWrite() == 0) {
            _waiting = Waiting::Answer;
            rearm();
        } else if (left > 0) {
            _timer.start(int(left));
        } else {
            logLine(QStringLiteral("[backend] a client took nothing of its answers for its idle time; closing its connection"));
            if (_state != State::Closed) enter(State::Closed);
            _socket->abort();
        }
        return;
    }
    if (_waiting == Waiting::Request) {
        const qint64 left = _idleSince + _loop.service().options().idleTimeoutMs - steadyMs();
        if (left > 0) {
            _timer.start(int(left));
            return;
        }
    }
    if (_waiting == Waiting::Body && _state == State::ReceivingBody) {
        const qint64 now = steadyMs();
        if (now >= bodyDueAt()) return bodyTooSlow();
        // Come early: set again for what is left of the silence or of the body's time.
        const qint64 silenceLeft = _bodyHeardAt + _loop.service().options().idleTimeoutMs - now;
        if (silenceLeft > 0) {
            _timer.start(int(std::min(silenceLeft, bodyDueAt() - now)));
            return;
        }
    }
    if (_waiting == Waiting::Head && _next == _begun && _ready.empty()) {
        logLine(QStringLiteral("[backend] a request head did not arrive in time; closing its connection"));
        // Nothing of it is waited for: what comes after is dropped, and the connection closes once
        // the answers before the refusal are out.
        enter(State::Refused);
        _framing.halt();
        answerRefusal(_begun, HttpResponse::json(408, Json{{"message", "The request head took too long"}}), false);
        closeWhenDone();
        return;
    }
    enter(State::Closed);
    _socket->disconnectFromHost();
}

qint64 HttpConnection::bodyDueAt() const {
    const BackendOptions &options = _loop.service().options();
    if (options.minBodyBytesPerSec <= 0) return std::numeric_limits<qint64>::max();
    return _bodySince + options.bodyGraceMs + _bodyBytes * 1000 / options.minBodyBytesPerSec;
}

void HttpConnection::bodyTooSlow() {
    refuse(HttpResponse::json(408, Json{{"message", "The request body came too slowly"}}), _begun, -1,
           QStringLiteral("its body came too slowly"), false);
}

void HttpConnection::gone() {
    enter(State::Gone);
    _timer.stop();
    deleteLater();
}

}  // namespace tl::backend
