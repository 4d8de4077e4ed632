#include "connections/backend_http_server.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include <sys/resource.h>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "connections/read_queue.h"
#include "connections/request_framing.h"
#include "connections/service_queue.h"
#include "connections/socket_counters.h"
#include "scheduler/owner_shares.h"
#include "scheduler/request_owner.h"
#include "service/backend_reader.h"
#include "service/backend_service.h"
#include "service/client_presence.h"
#include "service/connection_place.h"
#include "service/response_stream.h"
#include "store/backend_database.h"
#include "utils/log.h"

namespace tl::backend {

/// A connection's serial number: never given twice in a process, so that a connection that has
/// gone is never taken for a new one that happens to live where it lived.
quint64 nextConnectionSerial() {
    static std::atomic<quint64> next{1};
    return next++;
}

/// The connection table and the bytes of request bodies and of answers held in memory, shared by
/// every loop. Places in the table and bytes of bodies are held by owners (see OwnerShares): a
/// user's connections (or the service's) by that user, a connection whose head carries no token
/// by its address, all of those together within their group's share, and the connections whose
/// first head has not come by one owner of their own, outside that group (nothing is known of
/// them yet).
///
/// Two rooms stand for callers that hold no token yet but are on their way to a user: the
/// requests to sign in (their account is named in the body, which has not come when the head is
/// placed) and the realtime sockets yet to join (a client sends its token with the join). Locally
/// every client has the same address, so without them a crowd without a token would share its
/// owner, and its share, with the user signing in or opening a socket.
struct ConnectionLimits {
    /// Every connection whose first head has not come: held to nothing but the table.
    static Owner connecting() { return {QStringLiteral("(connecting)"), false, {}}; }
    static Owner signingIn() { return {QStringLiteral("(signing in)"), false, {}}; }
    static Owner joining() { return {QStringLiteral("(joining)"), false, {}}; }
    static bool isRoom(const Owner &owner) { return owner == signingIn() || owner == joining(); }

    OwnerShares connections;
    OwnerShares bodies;
    OwnerShares answers;
    /// Connections past a full table held only while they are answered 503 and closed.
    std::atomic<int> turningAway{0};

    std::mutex lock;  // of the lists below
    /// Every realtime socket's place (SlotKeeper), by serial: the oldest first.
    std::map<quint64, QObject *> sockets;
    /// The connections let in to sign in (HttpConnection), by serial, on every loop: at the room's
    /// cap, the one whose sign-in's body has been coming the longest (`stalledMs` at least) makes
    /// room, wherever it is.
    std::map<quint64, QObject *> signingInConnections;
    /// Every HTTP connection (HttpConnection), by serial, on every loop: at a full table, the
    /// owner holding the most gives up its oldest idle one, wherever it is.
    std::map<quint64, QObject *> httpConnections;

    /// Closes a realtime socket of `owner` (its oldest, else its newest), on its own thread; its
    /// place is given back at once. False with none.
    bool closeSocketOf(const Owner &owner, bool oldest);
    /// Asks the oldest stalled sign-in to close, on its own thread; its place is given back at
    /// once. False with none.
    bool closeOldestStalledSignIn(qint64 stalledMs);
    /// Asks the connection idle the longest of `owner` (or of an owner holding as many) on
    /// another loop than `here`'s to close, on its own thread; its place is given back at once.
    /// False with none.
    bool closeOldestIdleElsewhere(const Owner &owner, const QThread *here);
};

namespace {

/// An owner's bytes of the answers held, given back when their holder goes.
class HeldAnswer {
public:
    HeldAnswer() = default;
    HeldAnswer(OwnerShares &shares, Owner owner, qint64 bytes) : _shares(&shares), _owner(std::move(owner)), _bytes(bytes) {}
    HeldAnswer(HeldAnswer &&other) noexcept
        : _shares(other._shares), _owner(std::move(other._owner)), _bytes(std::exchange(other._bytes, 0)) {}
    HeldAnswer &operator=(HeldAnswer &&other) noexcept {
        if (this != &other) {
            release();
            _shares = other._shares;
            _owner = std::move(other._owner);
            _bytes = std::exchange(other._bytes, 0);
        }
        return *this;
    }
    ~HeldAnswer() { release(); }
    void release() {
        if (_bytes) _shares->give(_owner, std::exchange(_bytes, 0));
    }

private:
    OwnerShares *_shares = nullptr;
    Owner _owner;
    qint64 _bytes = 0;
};

/// Whom an answer's bytes held in memory are charged to: the caller its head was checked as, or
/// its address for a caller without a token.
Owner answerOwner(const HttpRequest &request) {
    return ownerOfCaller(request.checkedCaller ? &request.checkedCaller->caller : nullptr, request.peerAddress);
}

/// One connection's place in the table, given back when it closes (or is given up to make room,
/// which may happen on another thread).
class ConnectionSlot {
public:
    ConnectionSlot(std::shared_ptr<ConnectionLimits> limits, QString peer)
        : _limits(std::move(limits)), _peer(std::move(peer)), _serial(nextConnectionSerial()), _owner(ConnectionLimits::connecting()) {}
    ~ConnectionSlot() { release(); }
    ConnectionLimits &limits() const { return *_limits; }
    const std::shared_ptr<ConnectionLimits> &sharedLimits() const { return _limits; }
    const QString &peer() const { return _peer; }
    quint64 serial() const { return _serial; }
    Owner owner() const {
        const std::lock_guard guard(_lock);
        return _owner;
    }
    /// Counts the connection as `to`'s (a new one's first place, or moved from its owner so far);
    /// refused as OwnerShares refuses it, and always once the place has been given back.
    OwnerShares::Taken countAs(const Owner &to, bool regardless = false) {
        const std::lock_guard guard(_lock);
        if (_released) return {};
        if (_counted && to == _owner) return OwnerShares::granted();
        OwnerShares::Taken taken = _counted ? _limits->connections.move(_owner, to, 1, regardless) : _limits->connections.take(to, 1, regardless);
        if (taken) {
            _owner = to;
            _counted = true;
        }
        return taken;
    }
    /// Takes back the place given up to make room, for a connection that began a request before it
    /// could close: past a full table, within its owner's own cap. False when its owner holds as
    /// many as it may again.
    bool reclaim() {
        const std::lock_guard guard(_lock);
        if (!_released) return true;
        if (!_limits->connections.take(_owner, 1, true)) return false;
        _released = false;
        _counted = true;
        return true;
    }
    /// Whether the place has been given back (the connection is closing, or made room).
    bool released() const {
        const std::lock_guard guard(_lock);
        return _released;
    }
    /// A connection past a full table, held while it is answered 503.
    void turnedAway() {
        const std::lock_guard guard(_lock);
        _turnedAway = true;
        ++_limits->turningAway;
    }
    /// Gives the place back now, for a connection that is closing or making room: the next one can
    /// take it before this one is freed.
    void release() {
        const std::lock_guard guard(_lock);
        _released = true;
        if (std::exchange(_counted, false)) _limits->connections.give(_owner);
        if (std::exchange(_turnedAway, false)) --_limits->turningAway;
    }

private:
    std::shared_ptr<ConnectionLimits> _limits;
    const QString _peer;
    const quint64 _serial;
    mutable std::mutex _lock;
    Owner _owner;
    bool _counted = false;
    bool _turnedAway = false;
    bool _released = false;
};

/// Bytes of a request's body held in memory, reserved by its owner at its head.
struct BodyShare {
    std::shared_ptr<ConnectionLimits> limits;
    Owner owner;
    qint64 bytes = 0;
    BodyShare() = default;
    BodyShare(const BodyShare &) = delete;
    BodyShare &operator=(const BodyShare &) = delete;
    BodyShare(BodyShare &&other) noexcept : limits(std::move(other.limits)), owner(std::move(other.owner)), bytes(std::exchange(other.bytes, 0)) {}
    BodyShare &operator=(BodyShare &&other) noexcept {
        if (this != &other) {
            release();
            limits = std::move(other.limits);
            owner = std::move(other.owner);
            bytes = std::exchange(other.bytes, 0);
        }
        return *this;
    }
    ~BodyShare() { release(); }
    /// Takes `more` bytes for `by`. Bytes cannot be taken back from a body being received, so an
    /// owner below its share takes them regardless, as far as one largest body past the budget:
    /// owners below their shares by the hundred (accounts are free) would each take a body's room
    /// past it otherwise. Past that, it is refused like the others until bodies end.
    bool grow(const std::shared_ptr<ConnectionLimits> &from, const Owner &by, qint64 more) {
        if (bytes > 0 && !(by == owner)) return false;
        OwnerShares::Taken taken = from->bodies.take(by, more);
        if (!taken && taken.makeRoomFrom) taken = from->bodies.take(by, more, true);
        if (!taken) return false;
        limits = from;
        owner = by;
        bytes += more;
        return true;
    }
    void release() {
        if (bytes > 0) limits->bodies.give(owner, std::exchange(bytes, 0));
    }
};

/// Keeps a realtime socket's place in the table: a child of its TCP socket during the handshake,
/// then of the WebSocket it became.
class SlotKeeper : public ConnectionPlace {
public:
    SlotKeeper(std::unique_ptr<ConnectionSlot> slot, QObject *parent) : ConnectionPlace(parent), _slot(std::move(slot)) {
        const std::lock_guard guard(_slot->limits().lock);
        _slot->limits().sockets.emplace(_slot->serial(), this);
    }
    ~SlotKeeper() override {
        const std::lock_guard guard(_slot->limits().lock);
        _slot->limits().sockets.erase(_slot->serial());
    }
    /// Moves under the WebSocket the handshake made.
    void keptBy(QWebSocket *socket) { setParent(socket); }
    bool belongsTo(const Caller &user) override { return bool(_slot->countAs(ownerOfCaller(&user, _slot->peer()))); }
    ConnectionSlot &slot() { return *_slot; }
    /// Closes its socket for a connection that needs the room.
    void makeRoom() {
        logLine(QStringLiteral("[backend] a realtime connection closed to make room"));
        auto *socket = qobject_cast<QWebSocket *>(parent());
        if (!socket) return;
        socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("Too many connections"));
        // A client that does not answer the close is not waited for.
        QTimer::singleShot(1000, socket, [socket] { socket->abort(); });
    }

private:
    std::unique_ptr<ConnectionSlot> _slot;
};

}  // namespace

bool ConnectionLimits::closeSocketOf(const Owner &owner, bool oldest) {
    std::lock_guard guard(lock);
    SlotKeeper *chosen = nullptr;
    for (const auto &[serial, place] : sockets) {
        auto *keeper = static_cast<SlotKeeper *>(place);
        if (keeper->slot().owner().holder() != owner.holder()) continue;
        chosen = keeper;
        if (oldest) break;
    }
    if (!chosen) return false;
    // It cannot go before the call is posted: it takes this lock to leave the list. Once it has
    // gone, the posted call goes with it.
    sockets.erase(chosen->slot().serial());
    chosen->slot().release();
    QMetaObject::invokeMethod(chosen, [chosen] { chosen->makeRoom(); }, Qt::QueuedConnection);
    return true;
}

namespace {

QByteArray responseHead(const HttpResponse &r, bool close, const QByteArray &framing) {
    QByteArray out;
    out += "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + statusReason(r.status) + "\r\n";
    // A header of outside text that could end its line (and so add headers or start the body)
    // is left out.
    if (!r.contentType.isEmpty())
        out += "Content-Type: " + (isSafeHeaderText(r.contentType) ? r.contentType : QByteArray("application/octet-stream")) + "\r\n";
    out += framing;
    if (close) out += "Connection: close\r\n";
    for (const auto &[k, v] : r.headers) {
        if (isSafeHeaderText(k) && isSafeHeaderText(v)) out += k + ": " + v + "\r\n";
        else logLine(QStringLiteral("[backend] header left out of an answer: ") + QString::fromLatin1(k.left(64).toPercentEncoding()));
    }
    out += "\r\n";
    return out;
}

/// The answer to a connection past a limit of connections.
HttpResponse tooManyConnections() {
    HttpResponse r = HttpResponse::json(503, Json{{"message", "Too many connections: try again shortly"}});
    r.setHeader("Retry-After", "1");
    return r;
}

/// The head of an answer whose body's length is known; `head`: the answer to a HEAD request.
QByteArray lengthHead(const HttpResponse &r, bool head, bool close) {
    const qint64 length = r.file && !head ? r.file->size() : r.body.size();
    return responseHead(r, close, "Content-Length: " + QByteArray::number(length) + "\r\n");
}

QByteArray responseBytes(const HttpResponse &r, bool head, bool close) {
    QByteArray out = lengthHead(r, head, close);
    if (!head && !r.file) out += r.body;
    return out;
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

/// Milliseconds of a clock that only goes forward, for how long connections have idled.
qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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
/// The connections past the limit of all that may be open at once while they are answered 503
/// and closed; past these, a new one is closed without an answer.
constexpr int kTurnedAwayAtOnce = 64;
/// The most bytes of a request to sign in without a token (see HttpConnection::signInTooLarge).
constexpr qint64 kSignInBodyBytes = 64 * 1024;
/// A body past the budget of held answers waits in a file unless it is smaller than this.
constexpr qint64 kSpillAtLeast = 16 * 1024;

/// Tells a stream's producer, on its own thread, that nobody reads it any more; the last
/// reference to it goes there too.
void abandon(std::shared_ptr<ResponseStream> stream) {
    if (!stream) return;
    ResponseStream *raw = stream.get();
    QMetaObject::invokeMethod(
        raw, [stream = std::move(stream)] { if (!stream->isFinished()) emit stream->abandoned(); }, Qt::QueuedConnection);
}

/// Lets go of a stream on its own thread.
void letGo(std::shared_ptr<ResponseStream> stream) {
    if (!stream) return;
    ResponseStream *raw = stream.get();
    QMetaObject::invokeMethod(raw, [stream = std::move(stream)] {}, Qt::QueuedConnection);
}

/// Closes a WebSocket whose client sends a frame without a mask: a client's frames are masked,
/// so that what it sends can never read as something else to a proxy on the way. The socket's
/// own reader does not check; this one looks at each frame's head as it arrives, before that
/// reader runs (its slot comes first on every readyRead).
///
/// It lives beside the TCP socket (and moves with it). Where the socket's buffer begins among the
/// frames' bytes follows from what the kernel counts of the connection, whoever read what since.
class FrameGuard : public QObject {
public:
    /// `headBytes`: the handshake's head at the front of the socket's buffer.
    FrameGuard(QTcpSocket *socket, qint64 headBytes) : QObject(socket), _socket(socket) {
        const qint64 taken = bytesTakenFromKernel(socket->socketDescriptor());
        if (taken < 0) {
            logLine(QStringLiteral("[backend] realtime frames are not checked for masks on this system"));
            return;
        }
        _framesAt = taken - socket->bytesAvailable() + headBytes;
        connect(socket, &QTcpSocket::readyRead, this, &FrameGuard::check);
    }
    /// Called once the WebSocket exists: frames that came with the handshake are looked at too.
    void webSocketMade() { check(); }

private:
    void check() {
        if (_framesAt < 0) return;
        // Nothing reads the socket while this runs on its thread: the kernel's count and the
        // buffer hold still, and are asked once for every head that has come.
        const qint64 taken = bytesTakenFromKernel(_socket->socketDescriptor());
        if (taken < 0) return;
        const qint64 available = _socket->bytesAvailable();
        qint64 at = _nextHead - (taken - available - _framesAt);  // the next head's place in the buffer
        if (at < 0) {
            // Read before it could be looked at: where the frames begin is lost from here on.
            _framesAt = -1;
            return;
        }
        if (at + 2 > available) return;
        // One copy of the buffer for all its heads: a copy for each head made a burst of many
        // small frames cost the square of its size on the hub's thread.
        const QByteArray buffered = _socket->peek(available);
        while (at + 2 <= buffered.size()) {
            const auto second = uchar(buffered[at + 1]);
            const int extra = (second & 0x7f) == 126 ? 2 : (second & 0x7f) == 127 ? 8 : 0;
            if (at + 2 + extra > buffered.size()) return;
            quint64 length = second & 0x7f;
            if (extra) {
                length = 0;
                for (int i = 0; i < extra; ++i) length = (length << 8) | uchar(buffered[at + 2 + i]);
            }
            if (!(second & 0x80) || length > quint64(std::numeric_limits<qint64>::max() / 2)) {
                logLine(QStringLiteral("[backend] realtime connection closed: a client frame came unmasked"));
                _framesAt = -1;
                _socket->abort();
                return;
            }
            const qint64 frameBytes = 2 + extra + 4 + qint64(length);
            _nextHead += frameBytes;
            at += frameBytes;
        }
    }

    QTcpSocket *_socket;
    qint64 _framesAt = -1;  // where the frames begin among the connection's bytes; -1: not followed
    qint64 _nextHead = 0;   // the next frame's head among the frames' bytes
};

}  // namespace

/// Writes the answers' lines on a thread of its own. Written by the loops themselves, a write
/// to the log (standard error, a file on a busy disk) took up to tens of milliseconds now and
/// then, and every loop and the service's thread, which share the stream's lock, stood still
/// with it while their connections' requests waited unread. A writer that falls far behind
/// holds up whoever hands it more, so that the lines waiting stay bounded. What is handed over
/// is written before it ends.
class AnswerLogWriter {
public:
    AnswerLogWriter() : _thread([this] { run(); }) {}
    ~AnswerLogWriter() {
        {
            const std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_one();
        _thread.join();
    }
    AnswerLogWriter(const AnswerLogWriter &) = delete;
    AnswerLogWriter &operator=(const AnswerLogWriter &) = delete;

    /// Takes `lines` (one or more, without the last line's end) to be written.
    void hand(QByteArray &lines) {
        std::unique_lock lock(_mutex);
        _room.wait(lock, [this] { return _waiting.size() < kMaxWaitingBytes; });
        const bool wasEmpty = _waiting.isEmpty();
        const bool wasShort = _waiting.size() < kPromptBytes;
        if (!wasEmpty) _waiting += '\n';
        _waiting += lines;
        lines.clear();
        const bool wake = wasEmpty || (wasShort && _waiting.size() >= kPromptBytes);
        lock.unlock();
        // Otherwise the writer is gathering, or writing and looks for more before it sleeps.
        if (wake) _wake.notify_one();
    }

private:
    static constexpr qsizetype kMaxWaitingBytes = 4 * 1024 * 1024;
    /// How long the writer gathers lines before it writes them, unless this many have come.
    static constexpr std::chrono::milliseconds kGather{10};
    static constexpr qsizetype kPromptBytes = 256 * 1024;

    void run() {
        std::unique_lock lock(_mutex);
        while (true) {
            _wake.wait(lock, [this] { return _stopping || !_waiting.isEmpty(); });
            // The lines of the next moments are gathered first: woken for every turn of every
            // loop, this thread took the processors' time from the loops on a busy machine.
            _wake.wait_for(lock, kGather, [this] { return _stopping || _waiting.size() >= kPromptBytes; });
            if (_waiting.isEmpty()) return;
            const QByteArray lines = std::exchange(_waiting, {});
            lock.unlock();
            _room.notify_all();
            logLine(QString::fromUtf8(lines));
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _room;
    QByteArray _waiting;
    bool _stopping = false;
    std::thread _thread;  // last: starts once the rest is set up
};

/// The lines of the answers a loop gives, handed to the writer together once the loop has
/// nothing more to do for the moment (before its event loop waits) rather than one each: under
/// load, one write per answer to a log shared by every loop took more time than some reads. The
/// lines are the ones written for every other answer, in their order.
class AnswerLog : public QObject {
public:
    /// Without a writer, the lines are written on the loop's own thread.
    explicit AnswerLog(std::shared_ptr<AnswerLogWriter> writer) : _writer(std::move(writer)) {
        _due.setSingleShot(true);
        _due.setInterval(kLatestMs);
        connect(&_due, &QTimer::timeout, this, &AnswerLog::flush);
    }
    ~AnswerLog() override { flush(); }
    const std::shared_ptr<AnswerLogWriter> &writer() const { return _writer; }
    void add(const QByteArray &method, const QString &path, int status) {
        if (!_watching) {
            // The loop's own dispatcher exists once its thread runs.
            if (auto *dispatcher = QAbstractEventDispatcher::instance(thread())) {
                connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &AnswerLog::flush);
                _watching = true;
            }
        }
        if (_lines.isEmpty()) {
            // A loop that never idles (the service's thread under steady load) would hold its
            // lines for as long as the load lasts: they go at most a second late.
            if (!_due.isActive()) _due.start();
        } else {
            _lines += '\n';
        }
        _lines += lineOf(method, path, status);
        if (!_watching || _lines.size() >= kFlushBytes) flush();
    }
    static QByteArray lineOf(const QByteArray &method, const QString &path, int status) {
        return "[backend] " + method + ' ' + path.toUtf8() + " -> " + QByteArray::number(status);
    }
    void flush() {
        if (_lines.isEmpty()) return;
        _due.stop();
        if (_writer) return _writer->hand(_lines);
        logLine(QString::fromUtf8(_lines));
        _lines.clear();
    }

private:
    static constexpr qsizetype kFlushBytes = 16 * 1024;
    static constexpr int kLatestMs = 1000;
    std::shared_ptr<AnswerLogWriter> _writer;
    QByteArray _lines;
    QTimer _due;
    bool _watching = false;
};

namespace {

}  // namespace

class HttpConnection;
class HttpLoop;

/// The loops on threads of their own, each with how many connections it holds. They all accept
/// from one listening socket, and whichever wakes first takes every connection waiting: a crowd
/// of clients connecting at once would all land on the first loop or two while the others idle.
/// A loop holding more than its share hands a new connection on to the loop holding the fewest.
struct LoopBalance {
    std::mutex lock;
    std::vector<HttpLoop *> loops;
};

/// One event loop's HTTP server. The service's own loop listens and serves every request itself;
/// a loop on a thread of its own accepts from the same listening socket, hands the plain reads to
/// the readers (ReadQueue) and everything else to the writers, and sends their answers; its own
/// reader makes the quick look-ups of tokens and accounts, and tries a read at once when the
/// readers let it (ReadQueue::mayRunHere).
class HttpLoop : public QObject {
public:
    /// `serviceLog` takes the lines of the answers given on the service's thread.
    /// `reader` makes the look-ups of tokens and accounts here, and the reads tried here; `reads`
    /// runs the plain reads.
    HttpLoop(BackendService &service, Writers writers, std::unique_ptr<BackendReader> reader, ReadQueue *reads,
             AnswerLog *serviceLog, std::shared_ptr<ConnectionLimits> limits, std::shared_ptr<LoopBalance> balance = nullptr);
    ~HttpLoop() override;

    /// Listens on the address; returns the port, 0 on failure.
    quint16 listen(quint16 port, const QHostAddress &address);
    /// Accepts from a copy of a listening socket; on this loop's thread.
    bool acceptFrom(qintptr listening);
    qintptr listeningDescriptor() const;
    /// Leaves the accepting to the other loops.
    void pauseAccepting();

    BackendService &service() { return _service; }
    int held() const { return _held.load(); }
    std::optional<HttpResponse> refusalBeforeBody(const HttpRequest &head, qint64 bodyLength,
                                                  std::shared_ptr<const CheckedCaller> *checked) const {
        return _reader ? _reader->refusalBeforeBody(head, bodyLength, checked)
                       : _service.refusalBeforeBody(head, bodyLength, nullptr, checked);
    }
    ConnectionLimits &limits() { return *_limits; }
    /// Answers request `number` of the connection by its class: a plain read on the readers (on a
    /// loop with a reader), everything else on the service's thread, each in its owner's turn.
    void dispatch(HttpConnection *connection, HttpRequest request, quint64 number);
    /// Hands a socket whose upgrade head is still unread to the WebSocket handshake, and the
    /// WebSocket it becomes to the realtime hub.
    void upgrade(QTcpSocket *socket, FrameGuard *guard);
    void forget(HttpConnection *connection) {
        if (_connections.erase(connection)) --_held;
    }
    /// The live connections by their serial numbers, where answers find their connection: a
    /// serial is never given twice, so an answer for a connection that has gone finds none.
    void enlist(quint64 serial, HttpConnection *connection) { _bySerial.emplace(serial, connection); }
    void delist(quint64 serial) { _bySerial.erase(serial); }
    HttpConnection *liveConnection(quint64 serial) const {
        const auto it = _bySerial.find(serial);
        return it == _bySerial.end() ? nullptr : it->second;
    }
    /// Whom a request's head shows it serves: the user of its token, the service, else its
    /// address among the callers without a token.
    Owner ownerOf(const HttpRequest &head, const QString &peer);
    /// Counts a connection as `to`'s in the table, where one gives room up for it if it must (see
    /// HttpConnection::place); false when it has no place.
    bool makePlace(ConnectionSlot &slot, const Owner &to, const HttpConnection *except);

private:
    class Listener;
    /// A connection accepted here, or handed on by a busier loop; `counted` when it was already
    /// counted in `_held`.
    void incoming(qintptr descriptor, bool counted = false);
    /// Gives a new connection to the loop holding the fewest (this one when none holds fewer),
    /// counting it there at once; false when it stays here.
    bool handOn(qintptr descriptor);
    void take(Listener *server);
    void toRealtimeHub(std::unique_ptr<QWebSocket> socket, QTcpSocket *tcp);
    /// Answers a request that is not a plain read (or that the readers left): a sign-in from here,
    /// the rest on a writer.
    void dispatchPastTheReaders(HttpConnection *connection, HttpRequest request, quint64 number);
    /// A sign-in with a password: its account read through this loop's reader and its password
    /// checked from here, so that only its session's rows wait, for the sessions' writer (in the
    /// account's turn there), which no write to the tables holds.
    QCoro::Task<void> signIn(quint64 serial, quint64 number, HttpRequest request);
    /// Answers request `number` of the connection `serial` from this loop, if it is still there.
    void answerHere(quint64 serial, quint64 number, const HttpRequest &request, const HttpResponse &response);
    /// Queues request `number` of connection `serial` on a writer in `owner`'s turn (`work` in its
    /// place, see ServiceQueue::submit); its answer comes back here.
    void toWriter(ServiceQueue &writer, quint64 serial, quint64 number, HttpRequest request, const Owner &owner,
                  ServiceQueue::Work work = {});
    /// `owner` gives up one connection: its oldest idle one on this loop, else on another, else its
    /// newest realtime socket (for a room: a stalled sign-in, or the oldest socket that joined
    /// nothing); never one that holds a request. False with none.
    bool giveOneUp(const Owner &owner, const HttpConnection *except);
    /// Closes this loop's connection of `owner` (or of another owner holding as many) idle the
    /// longest (or, of the sign-in room, whose sign-in has stalled the longest), other than
    /// `except`; false with none.
    bool evictIdle(const Owner &owner, const HttpConnection *except);

    BackendService &_service;
    Writers _writers;  // where every request not answered here goes
    std::unique_ptr<BackendReader> _reader;
    ReadQueue *_reads = nullptr;  // none on the service's own loop, which answers everything itself
    std::optional<ReadQueue::Charges> _readCharges;  // of the reads tried here, with `_reads`
    AnswerLog _answerLog;  // of the reads answered here
    QPointer<AnswerLog> _serviceLog;
    std::shared_ptr<ConnectionLimits> _limits;
    std::shared_ptr<LoopBalance> _balance;
    Listener *_server = nullptr;
    std::set<HttpConnection *> _connections;
    std::unordered_map<quint64, HttpConnection *> _bySerial;
    /// Who the sign-ins and refreshes name, looked up on this loop's own connection.
    std::unique_ptr<AccountLookup> _accounts;
    /// The connections of this loop and those handed to it and not yet taken; read by the others.
    std::atomic<int> _held{0};
    /// Sign-ins under way (see signIn), which the loop waits for as it ends.
    int _signIns = 0;
};

class HttpLoop::Listener : public QTcpServer {
public:
    Listener(HttpLoop &loop) : QTcpServer(&loop), _loop(loop) {
        // Out of descriptors for a moment: accept again shortly, rather than never.
        connect(this, &QTcpServer::acceptError, this, [this] {
            pauseAccepting();
            QTimer::singleShot(200, this, [this] { resumeAccepting(); });
        });
    }

protected:
    void incomingConnection(qintptr descriptor) override {
        if (!_loop.handOn(descriptor)) _loop.incoming(descriptor, _loop._balance != nullptr);
    }

private:
    HttpLoop &_loop;
};

/// One client connection, read by its one parser from its first byte to its end. It stays open
/// for the client's next request unless the client asked to close it. Its answers leave in the
/// order of its requests, also when a later request is answered first (an earlier one waiting on
/// a function's peer, say).
class HttpConnection : public QObject {
public:
    HttpConnection(HttpLoop &loop, QTcpSocket *socket, std::unique_ptr<ConnectionSlot> slot)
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
                if (_socket->bytesToWrite() == 0 && !_closing && !_refused) rearm();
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
    ~HttpConnection() override {
        unlistHttp();
        unlistSigningIn();
        _loop.delist(_serial);
        _loop.forget(this);
        for (auto &[number, ready] : _ready) abandon(std::move(ready.stream));
        for (const auto &[number, pending] : _pending)
            if (pending.client) pending.client->markGone();
    }

    /// Whether the connection waits for a request and owes nothing, with no bytes of one come
    /// (also none still in the kernel: a request that has arrived unread is held all the same).
    bool isIdle() const {
        return !_closing && !_handedOver && nothingOwed() && _framing.betweenRequests() && !_refused && _unread.isEmpty() &&
               _socket->bytesAvailable() == 0 && bytesWaitingInKernel(_socket->socketDescriptor()) == 0;
    }
    /// Whether the connection sends a request to authentication, and nothing before it is owed,
    /// whose small body has not come whole in the time a client that sends it at once takes: it
    /// may make room for another sign-in as an idle connection does.
    bool isStalledSignIn() const {
        return !_closing && !_handedOver && !_refused && _receiving && _next == _begun && _ready.empty() &&
               _slot->owner() == ConnectionLimits::signingIn() &&
               steadyMs() - _receivingSince >= _loop.service().options().stalledSignInMs;
    }
    /// Since when an idle connection has idled, or a stalled sign-in's body has been coming.
    qint64 idleSince() const { return isIdle() ? _idleSince : _receivingSince; }
    Owner owner() const { return _slot->owner(); }
    /// Since when the body of this connection's sign-in has been coming (0: none is coming), from
    /// any thread.
    qint64 signInBodySince() const { return _signInBodySince.load(); }
    /// Since when the connection has waited for a request with nothing owed, as its loop last
    /// saw it (0: it has not), from any thread; its own thread tells for sure (isIdle).
    qint64 idleAsSeen() const { return _idleAsSeen.load(); }
    /// Taken to make room by another loop (its place is given back): closes the connection if it
    /// is still idle; one that has begun a request meanwhile holds it and stays (keepPlace).
    void evictIfIdle() {
        if (!isIdle()) return keepPlace();
        _loop.forget(this);
        evict();
    }
    /// Closes the connection if its sign-in is still stalled, for one that needs its room (which
    /// has been given already); one whose body has come meanwhile holds a request and stays.
    void evictIfStalled() {
        if (!_listedSigningIn) return;
        _listedSigningIn = false;
        if (!isStalledSignIn()) return keepPlace();
        _loop.forget(this);
        evict();
    }
    /// A connection that stays after its place was given up takes it back; with its owner at its
    /// own cap again, it closes once it has answered what it holds.
    void keepPlace() {
        if (_closing || _gone || _slot->reclaim()) return;
        // Its last request closes it: the one being received when it ends, else the last one begun.
        _closeAfterAnswers = true;
        if (_receiving) return;
        const quint64 lastPending = _pending.empty() ? 0 : _pending.rbegin()->first + 1;
        const quint64 lastReady = _ready.empty() ? 0 : _ready.rbegin()->first + 1;
        if (lastPending > lastReady) _pending.rbegin()->second.close = true;
        else if (lastReady > 0) _ready.rbegin()->second.close = true;
    }
    /// Leaves the connections that may be asked to make room from another loop: before it ends,
    /// or hands its place over to a realtime socket.
    void unlistHttp() {
        const std::lock_guard guard(_loop.limits().lock);
        _loop.limits().httpConnections.erase(_serial);
    }
    void unlistSigningIn() {
        if (!std::exchange(_listedSigningIn, false)) return;
        const std::lock_guard guard(_slot->limits().lock);
        _slot->limits().signingInConnections.erase(serial());
    }
    /// Gives the connection's place up, from any thread (the slot has its own lock).
    void givePlaceUp() { _slot->release(); }
    bool placeGivenUp() const { return _slot->released(); }
    void evict() {
        _closing = true;
        unlistSigningIn();
        _slot->release();
        _socket->disconnectFromHost();
    }
    /// Answers a connection that came past the limit of all at once, and closes it once its
    /// client has had the time to send its request (read and dropped): closing with its request
    /// unread would reset the connection, and the client could lose the answer.
    void turnAway() {
        logLine(QStringLiteral("[backend] a connection refused: too many open"));
        refuse(tooManyConnections(), 0, -1);
    }

    quint64 serial() const { return _serial; }

    /// Called on the connection's thread with the answer to request `number`.
    void answer(quint64 number, const HttpResponse &r) {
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
    void answerRefusal(quint64 number, const HttpResponse &r, bool head) {
        _pending[number] = Pending{head, true, nullptr, Owner::address(_slot->peer())};
        answer(number, r);
    }
    void streamPiece(quint64 number, const QByteArray &piece) {
        const auto it = _ready.find(number);
        if (it == _ready.end() || it->second.ended) return;
        it->second.pieces.push_back(piece);
        pump();
    }
    void streamEnd(quint64 number) {
        const auto it = _ready.find(number);
        if (it == _ready.end()) return;
        it->second.ended = true;
        pump();
    }

private:
    struct Pending {
        bool head = false;
        bool close = false;
        std::shared_ptr<ClientPresence> client;  // told when the connection ends before the answer
        Owner owner;  // whom the answer's bytes held in memory are charged to
    };
    struct Ready {
        QByteArray bytes;  // the head not yet written
        QByteArray body;   // a body held in memory, of which `sent` bytes are written
        qint64 sent = 0;
        HeldAnswer held;  // the body's place among the answers held
        bool close = false;
        std::shared_ptr<ResponseStream> stream;
        std::vector<QByteArray> pieces;
        bool ended = false;
        bool chunked = false;
        std::shared_ptr<QFile> file;  // the body still to be read from it
    };

    bool _pumpQueued = false;

    bool nothingOwed() const { return _next == _begun && _ready.empty() && !_receiving; }
    /// Whether the next answer in order has more of its body to write once the client takes more.
    bool frontWaitsForRoom() const {
        if (_ready.empty() || _ready.begin()->first != _next) return false;
        const Ready &front = _ready.begin()->second;
        return front.file || front.sent < front.body.size();
    }
    /// Whether the next request must wait before it is read: too many are owed, or the client has
    /// not taken what was written ahead.
    bool mustWaitForRoom() const { return _held || _begun - _next >= kMaxOwed || _socket->bytesToWrite() >= kWriteAhead; }
    /// Whether a request before `number` still waits for its answer.
    bool earlierUnanswered(quint64 number) const { return !_pending.empty() && _pending.begin()->first < number; }
    /// Sends on the request held behind an unanswered one once every answer before it has come;
    /// whether it did.
    bool dispatchHeld() {
        if (!_held || _gone || earlierUnanswered(_held->first)) return false;
        auto [number, request] = std::move(*_held);
        _held.reset();
        _loop.dispatch(this, std::move(request), number);
        return true;
    }

    /// Keeps an answer's body until its client takes it. One that cannot go out at once is held
    /// within its owner's share of the budget of all connections' answers; past it, a large one
    /// waits in a file of its own that goes with it (never refused: the file holds it as well).
    void keepBody(Ready &ready, quint64 number, QByteArray body, const Owner &owner) {
        if (number == _next && _socket->bytesToWrite() + ready.bytes.size() + body.size() <= kWriteAhead) {
            ready.bytes += body;  // written with its head at once
            return;
        }
        OwnerShares &answers = _loop.limits().answers;
        if (answers.take(owner, body.size())) ready.held = HeldAnswer(answers, owner, body.size());
        else if (body.size() >= kSpillAtLeast && (ready.file = spill(body))) return;
        ready.body = std::move(body);
    }
    /// A file holding `body`, read from its start; none when it could not be written (the body
    /// then stays in memory).
    std::shared_ptr<QFile> spill(const QByteArray &body) {
        auto file = std::make_shared<QTemporaryFile>(QDir(_loop.service().incomingDir()).filePath(QStringLiteral("answer-XXXXXX")));
        if (file->open() && file->write(body) == body.size() && file->flush() && file->seek(0)) return file;
        logLine(QStringLiteral("[backend] an answer waiting for its client could not be put into ") + _loop.service().incomingDir());
        return nullptr;
    }

    std::optional<HttpResponse> judge(const HttpRequest &head, qint64 length) {
        if (auto refusal = place(head)) return refusal;
        if (length > kSignInBodyBytes && _slot->owner() == ConnectionLimits::signingIn()) return signInTooLarge();
        if (auto refusal = _loop.refusalBeforeBody(head, length, &_headCaller)) return refusal;
        // A body held in memory is held within its owner's share of the budget; one of a stored
        // object goes to a file.
        if (length > 0 && !BackendService::receivesIntoFile(head) && !_headReserved.grow(_slot->sharedLimits(), _slot->owner(), length))
            return busy();
        return std::nullopt;
    }
    /// Places the connection in the table by the caller its head shows: a user's token (or the
    /// service's) makes it that caller's; a head without one makes it its address's, among the
    /// callers without a token, unless it asks to sign in or to open a realtime socket (each has a
    /// room). A connection once a user's stays that user's. Past a user's own cap the request is
    /// answered 503 at once; at a full table or group, the owner holding the most gives one up for
    /// an owner below its share, and a room (or an owner holding the most itself) gives up one of
    /// its own; else 503.
    std::optional<HttpResponse> place(const HttpRequest &head) {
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
    /// Whether a head without a user's token is a step of signing in: authentication itself, or a
    /// new device's login challenge (created, then polled, before the device has any token).
    static bool startsSignIn(const HttpRequest &head) {
        return BackendService::isAuthRoute(head) || head.path == QLatin1String("/functions/v1/login-challenge");
    }
    /// Whether a head asks to open a realtime socket.
    static bool opensRealtime(const HttpRequest &head) {
        return head.path == QLatin1String("/realtime/v1/websocket") && head.header("upgrade").toLower().contains("websocket");
    }
    static HttpResponse busy() {
        HttpResponse r = HttpResponse::json(503, Json{{"message", "The service is busy: try again shortly"}});
        r.setHeader("Retry-After", "1");
        return r;
    }
    /// Every sign-in without a token shares one room, so its bodies (a few hundred bytes from any
    /// client) are held small: the room's share of the body budget then holds every one it lets in.
    static HttpResponse signInTooLarge() {
        return HttpResponse::json(413, Json{{"message", QStringLiteral("A request to sign in may carry at most %1 bytes").arg(kSignInBodyBytes)}});
    }

    void begin(const HttpRequest &head) {
        _receiving = true;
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
    void body(QByteArrayView piece) {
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
    void tellToContinue() {
        _continueOwed = false;
        // The client was waiting to be told: its body's time starts now.
        _bodySince = steadyMs();
        _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    void end() {
        _receiving = false;
        _signInBodySince = 0;
        _continueOwed = false;  // the body came without it
        const quint64 number = _begun++;
        const bool close = _closeAfterAnswers || _request.header("connection").toLower().contains("close") ||
                           (_framing.http10() && !_request.header("connection").toLower().contains("keep-alive"));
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
            _lastRequested = true;
            holdInput();
        } else if (mustWaitForRoom()) {
            _paused = true;
            _framing.pause();
        }
        if (_paused) holdInput();
    }
    /// While requests wait (for an earlier answer, or for room), the socket reads nothing more from
    /// the kernel: it would read the end of a half-closed client's input there and close itself
    /// with the answers still owed. What it holds stays in its buffer; `arrived` lets it read on.
    void holdInput() {
        if (!_inputHeld && !_halfClosed) _socket->setReadBufferSize(std::max<qint64>(1, _socket->bytesAvailable()));
        _inputHeld = true;
    }
    void releaseInput() {
        if (std::exchange(_inputHeld, false) && !_halfClosed) _socket->setReadBufferSize(kSocketReadBuffer);
    }

    void arrived() {
        _idleAsSeen = 0;
        if (_gone || _handedOver || _paused || _halfClosed) return;
        releaseInput();
        if (_refused || _lastRequested) {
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
        while ((!_unread.isEmpty() || _socket->bytesAvailable() > 0) && !_refused && !_lastRequested && !_paused && !_gone) {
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
            if (_gone) return;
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
        if (!nothingOwed() && (_framing.betweenRequests() || _lastRequested) && _unread.isEmpty() && _socket->bytesAvailable() == 0 &&
            peerHasHalfClosed(_socket))
            return answerBeforeClosing();
        if (!nothingOwed() || !_framing.betweenRequests()) acknowledgePromptly(_socket);
        rearm();
    }

    /// The client has sent its last request and half-closed the connection: it still reads the
    /// answers. The socket would close itself, answers and all, once it reads the end of the
    /// input, so it is kept from reading on (a byte put back fills its read buffer of one byte);
    /// the connection closes once every answer is out.
    void answerBeforeClosing() {
        _halfClosed = true;
        _socket->ungetChar(0);
        _socket->setReadBufferSize(1);
        rearm();
    }
    static bool peerHasHalfClosed(QTcpSocket *socket) {
#ifdef Q_OS_LINUX
        char byte = 0;
        return ::recv(int(socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
#else
        Q_UNUSED(socket);
        return false;
#endif
    }

    bool upgradeAcceptable() const {
        return _framing.head().path == QLatin1String("/realtime/v1/websocket") && _framing.refusedAt() == _transactionAt &&
               _framing.headsRead() == _transactionHeads + 1 && nothingOwed();
    }

    void handOver() {
        _handedOver = true;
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

    /// Answers a request refused on its head (or in its body); reads no further request.
    void refuse(const HttpResponse &refusal, quint64 number, qint64 bodyEnd, const QString &why = QStringLiteral("refused on its head")) {
        const HttpRequest &head = _framing.head();
        if (!head.method.isEmpty())
            logLine(QStringLiteral("[backend] %1 %2 -> %3 (%4)")
                        .arg(QString::fromLatin1(head.method), head.path)
                        .arg(refusal.status)
                        .arg(why));
        _refused = true;
        _framing.halt();
        _receiving = false;
        _signInBodySince = 0;
        _refusedBodyEnd = bodyEnd;
        if (_bodyOut.isOpen()) _bodyOut.close();
        _request = HttpRequest();
        QTimer::singleShot(kRefusedBodyGraceMs, this, [this] {
            _graceOver = true;
            closeWhenDone();
        });
        answerRefusal(number, refusal, head.method == "HEAD");
        dropInput();
    }

    void dropInput() {
        if (_gone) return;
        // The client may still be sending the body being dropped.
        acknowledgePromptly(_socket);
        if (_socket->isTransactionStarted()) _socket->commitTransaction();
        _arrived += _socket->skip(_socket->bytesAvailable());
        closeWhenDone();
    }

    /// Writes the answers that are next in order; a streamed one as far as it has come. Only the
    /// flush at the end can find the client gone (and run `gone` within it): nothing of the
    /// connection is read after it until that has been ruled out.
    void pump() {
        if (_gone) return;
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
                if (ready.chunked) _socket->write("0\r\n\r\n");
                letGo(std::move(ready.stream));
            }
            const bool close = ready.close;
            _ready.erase(_ready.begin());
            _reserved.erase(_next);
            ++_next;
            if (close) {
                for (auto &[number, rest] : _ready) abandon(std::move(rest.stream));
                _ready.clear();
                _closing = true;
                closeWhenDone();
                return;
            }
        }
        if (_continueOwed && _next == _begun && _ready.empty()) tellToContinue();
        _socket->flush();
        if (_gone) return;
        if (_halfClosed && nothingOwed() && !_closing) {
            _closing = true;
            return closeWhenDone();
        }
        const bool resumed = _paused && !mustWaitForRoom();
        if (resumed) _paused = false;
        rearm();
        // Requests that came while an answer was owed may be waiting in the socket, or were left
        // unread for want of room.
        if (!_closing && !_refused && !_paused && (resumed || (nothingOwed() && _socket->bytesAvailable() > 0)))
            QMetaObject::invokeMethod(this, &HttpConnection::arrived, Qt::QueuedConnection);
    }

    /// Closes once the last answer is out and a refused request's body has come (or its time is up).
    void closeWhenDone() {
        if (!_closing || _closed || _gone) return;
        if (_refused && !_graceOver && (_refusedBodyEnd < 0 || _arrived < _refusedBodyEnd)) return;
        _closed = true;
        QTimer::singleShot(0, _socket, [this, socket = _socket] {
            socket->flush();
            socket->disconnectFromHost();
            // The last answers still go out: the client has the idle time to take some of them.
            if (socket->state() == QAbstractSocket::ClosingState) watchDrain();
        });
    }
    /// Times the client's taking of what was written: a client that takes none of it for the
    /// idle time loses its connection, and what it held is given back.
    void watchDrain() {
        if (_waiting == Waiting::Drain && _timer.isActive()) return;
        _waiting = Waiting::Drain;
        _tookAt = steadyMs();
        _timer.start(_loop.service().options().idleTimeoutMs);
    }

    /// The timer of what the connection waits for: the rest of a head, the next bytes of a body,
    /// or the next request.
    void rearm() {
        if (_gone) return;
        if (_handedOver || _closing || _refused) {
            if (_waiting != Waiting::Drain) _timer.stop();
            return;
        }
        const BackendOptions &options = _loop.service().options();
        if (_receiving) {
            _waiting = Waiting::Body;
            _bodyHeardAt = steadyMs();
            _timer.start(int(std::clamp<qint64>(bodyDueAt() - _bodyHeardAt, 0, options.idleTimeoutMs)));
        } else if (_socket->bytesToWrite() > 0 && (!nothingOwed() || _framing.betweenRequests())) {
            watchDrain();
        } else if (!nothingOwed() || _lastRequested) {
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
    void timedOut() {
        if (_gone) return;
        if (_waiting == Waiting::Drain) {
            const qint64 left = _tookAt + _loop.service().options().idleTimeoutMs - steadyMs();
            if (_socket->bytesToWrite() == 0) {
                _waiting = Waiting::Answer;
                rearm();
            } else if (left > 0) {
                _timer.start(int(left));
            } else {
                logLine(QStringLiteral("[backend] a client took nothing of its answers for its idle time; closing its connection"));
                _closing = true;
                _closed = true;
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
        if (_waiting == Waiting::Body && _receiving) {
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
            _refused = true;
            answerRefusal(_begun, HttpResponse::json(408, Json{{"message", "The request head took too long"}}), false);
            _graceOver = true;
            closeWhenDone();
            return;
        }
        _closing = true;
        _closed = true;
        _socket->disconnectFromHost();
    }

    /// When the body being received has had its time: the grace, and as long again as its bytes
    /// so far take at the slowest rate allowed (see BackendOptions::bodyGraceMs).
    qint64 bodyDueAt() const {
        const BackendOptions &options = _loop.service().options();
        if (options.minBodyBytesPerSec <= 0) return std::numeric_limits<qint64>::max();
        return _bodySince + options.bodyGraceMs + _bodyBytes * 1000 / options.minBodyBytesPerSec;
    }
    /// Answers 408 to a request whose body has come too slowly, and closes its connection once
    /// the answers owed before it are out: the rest of a body that slow is not waited for.
    void bodyTooSlow() {
        _graceOver = true;
        refuse(HttpResponse::json(408, Json{{"message", "The request body came too slowly"}}), _begun, -1,
               QStringLiteral("its body came too slowly"));
    }

    /// The client has gone. This can run inside any call that writes to the socket (a failed
    /// flush ends the socket there and then), with the caller still holding parts of this
    /// connection: nothing is freed now, the connection only marks itself gone (every method
    /// stops at that mark) and is freed on the next turn of the loop, its streams abandoned then.
    void gone() {
        _gone = true;
        _closing = true;
        _timer.stop();
        deleteLater();
    }

    enum class Waiting { Request, Head, Body, Answer, Drain };

    HttpLoop &_loop;
    const quint64 _serial;  // its slot's, kept once the slot has gone with a realtime socket
    QTcpSocket *_socket;
    std::unique_ptr<ConnectionSlot> _slot;
    RequestFraming _framing;
    QTimer _timer;
    Waiting _waiting = Waiting::Answer;
    qint64 _idleSince = 0;
    std::atomic<qint64> _idleAsSeen{0};
    qint64 _tookAt = 0;  // when the client last took some of what was written
    // Bytes read from the socket and not yet followed: requests that wait for room.
    QByteArray _unread;
    bool _paused = false;
    bool _continueOwed = false;  // the request being received expects "100 Continue", not yet sent
    // The request being received.
    bool _receiving = false;
    qint64 _receivingSince = 0;
    qint64 _bodySince = 0;    // when its body's time started: its head, or the "100 Continue" it waited for
    qint64 _bodyBytes = 0;    // of its body come so far
    qint64 _bodyHeardAt = 0;  // when the silence of its body began to be timed
    std::atomic<qint64> _signInBodySince{0};
    bool _listedSigningIn = false;  // among the limits' signingInConnections (or taken from there to close)
    HttpRequest _request;
    QFile _bodyOut;
    bool _bodyError = false;
    BodyShare _headReserved;  // taken from the budget by the judge of the head just read
    std::shared_ptr<const CheckedCaller> _headCaller;  // its caller, as the judge found it
    BodyShare _receivingReserved;  // taken for the body being received
    bool _overBudget = false;
    std::map<quint64, BodyShare> _reserved;  // taken for the bodies of requests not yet answered
    std::set<quint64> _http10;
    // Where a possible upgrade began.
    qint64 _transactionAt = -1;
    qsizetype _transactionHeads = 0;
    qint64 _arrived = 0;
    qint64 _refusedBodyEnd = -1;
    bool _refused = false;
    bool _lastRequested = false;
    bool _closeAfterAnswers = false;  // it stays without a place of its own (keepPlace)
    bool _graceOver = false;
    bool _closing = false;
    bool _closed = false;
    bool _gone = false;  // the socket has ended; the connection is freed on the loop's next turn
    bool _handedOver = false;
    bool _halfClosed = false;  // the client sends nothing more and reads the answers owed
    bool _inputHeld = false;   // the socket reads no further input from the kernel (holdInput)
    quint64 _begun = 0;
    quint64 _next = 0;
    std::map<quint64, Pending> _pending;
    std::map<quint64, Ready> _ready;
    std::optional<std::pair<quint64, HttpRequest>> _held;  // waits for the answers before it
};

HttpLoop::HttpLoop(BackendService &service, Writers writers, std::unique_ptr<BackendReader> reader, ReadQueue *reads,
                   AnswerLog *serviceLog, std::shared_ptr<ConnectionLimits> limits, std::shared_ptr<LoopBalance> balance)
    : _service(service), _writers(writers), _reader(std::move(reader)), _reads(reads), _answerLog(serviceLog ? serviceLog->writer() : nullptr),
      _serviceLog(serviceLog), _limits(std::move(limits)),
      _balance(std::move(balance)),
      _accounts(std::make_unique<AccountLookup>(_reader ? _reader->db() : service.auth().sessionsAndUsers(), service.options().youngAccountSecs)) {
    if (_reads) {
        _readCharges.emplace(*_reads);
        // Made on its own thread: the loop's dispatcher is there.
        if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread()))
            connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { _readCharges->flush(); });
    }
    if (!_balance) return;
    const std::lock_guard guard(_balance->lock);
    _balance->loops.push_back(this);
}

HttpLoop::~HttpLoop() {
    if (_balance) {
        // No loop hands a connection to this one from here on.
        const std::lock_guard guard(_balance->lock);
        std::erase(_balance->loops, this);
    }
    // Nor does a client: the events this loop still takes below would let one in.
    if (_server) _server->close();
    // The connections go with this object; they must not tell it so while it is going.
    const auto connections = std::exchange(_connections, {});
    for (HttpConnection *c : connections) delete c;
    // So do those it no longer counts (closed to make room, their deletion still to come): left
    // to go with the children, they would reach this loop once its members had gone.
    const QObjectList children = this->children();
    for (QObject *child : children)
        if (auto *connection = dynamic_cast<HttpConnection *>(child)) delete connection;
    // Their sign-ins waiting for a password check have learnt that their clients have gone, and
    // end once the check lets them go (at once, or when the hash running ends): left waiting,
    // they would stay in memory, and resume, if ever, into a loop that is no more. This loop's
    // event loop has ended; their calls come through this one.
    while (_signIns > 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

bool ConnectionLimits::closeOldestIdleElsewhere(const Owner &owner, const QThread *here) {
    std::lock_guard guard(lock);
    const qint64 most = connections.held(owner);
    HttpConnection *oldest = nullptr;
    qint64 oldestSince = 0;
    for (const auto &[serial, place] : httpConnections) {
        auto *connection = static_cast<HttpConnection *>(place);
        const qint64 since = connection->idleAsSeen();
        if (since == 0 || (oldest && since >= oldestSince) || connection->thread() == here || connection->placeGivenUp()) continue;
        if (const Owner of = connection->owner(); of.holder() == owner.holder() || connections.held(of) >= most) {
            oldest = connection;
            oldestSince = since;
        }
    }
    if (!oldest) return false;
    // As with the stalled sign-ins: it cannot go before the call is posted (it takes this lock to
    // leave the list), and once it has gone the posted call goes with it.
    oldest->givePlaceUp();
    QMetaObject::invokeMethod(oldest, [oldest] { oldest->evictIfIdle(); }, Qt::QueuedConnection);
    return true;
}

bool ConnectionLimits::closeOldestStalledSignIn(qint64 stalledMs) {
    std::lock_guard guard(lock);
    const qint64 now = steadyMs();
    HttpConnection *oldest = nullptr;
    qint64 oldestSince = 0;
    for (const auto &[serial, place] : signingInConnections) {
        auto *connection = static_cast<HttpConnection *>(place);
        const qint64 since = connection->signInBodySince();
        if (since > 0 && now - since >= stalledMs && (!oldest || since < oldestSince)) {
            oldest = connection;
            oldestSince = since;
        }
    }
    if (!oldest) return false;
    // As with the realtime sockets: it cannot go before the call is posted, and once it has gone
    // the posted call goes with it. Its place is given up now; a sign-in whose body has come
    // meanwhile is carried out all the same, without a place of its own.
    signingInConnections.erase(oldest->serial());
    oldest->givePlaceUp();
    QMetaObject::invokeMethod(oldest, [oldest] { oldest->evictIfStalled(); }, Qt::QueuedConnection);
    return true;
}

quint16 HttpLoop::listen(quint16 port, const QHostAddress &address) {
    auto *server = new Listener(*this);
    // Qt's queue of 50 connections not yet accepted is kept. With a queue of 512, a crowd of idle
    // sockets arriving at once took every descriptor the program had for a moment (each loop's
    // accept failed), beyond what the connection limits count; with 50 it stayed well below.
    if (!server->listen(address, port)) {
        delete server;
        return 0;
    }
    take(server);
    return server->serverPort();
}

bool HttpLoop::acceptFrom(qintptr listening) {
    auto *server = new Listener(*this);
    const int copy = ::dup(int(listening));
    if (copy < 0 || !server->setSocketDescriptor(copy)) {
        if (copy >= 0) ::close(copy);
        delete server;
        return false;
    }
    take(server);
    return true;
}

qintptr HttpLoop::listeningDescriptor() const { return _server ? _server->socketDescriptor() : -1; }
void HttpLoop::pauseAccepting() { _server->pauseAccepting(); }

void HttpLoop::take(Listener *server) {
    _server = server;
    server->setMaxPendingConnections(std::numeric_limits<int>::max());
}

bool HttpLoop::handOn(qintptr descriptor) {
    if (!_balance) return false;
    const std::lock_guard guard(_balance->lock);
    HttpLoop *least = this;
    for (HttpLoop *loop : _balance->loops)
        if (loop->_held.load() < least->_held.load()) least = loop;
    // Counted at once, so that the next connection, on any loop, sees it. A loop cannot end
    // before a call handed to it arrives: it leaves the list under this lock first.
    ++least->_held;
    if (least == this) return false;
    // Closed unless taken: a loop that ends first drops the call.
    struct Descriptor {
        qintptr value = -1;
        ~Descriptor() {
            if (value >= 0) ::close(int(value));
        }
    };
    auto handed = std::make_shared<Descriptor>();
    handed->value = descriptor;
    QMetaObject::invokeMethod(
        least, [least, handed] { least->incoming(std::exchange(handed->value, -1), true); }, Qt::QueuedConnection);
    return true;
}

void HttpLoop::incoming(qintptr descriptor, bool counted) {
    // Counted in advance, it stays counted (the other loops look at the count meanwhile) unless it
    // does not become a connection of this loop.
    struct Uncount {
        std::atomic<int> &held;
        bool counted;
        ~Uncount() {
            if (counted) --held;
        }
    } uncount{_held, counted};
    auto *socket = new QTcpSocket();
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // A streamed answer's pieces go out as they come: without this, each small write after the
    // first waits for the client's delayed acknowledgement (tens of milliseconds).
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QString peer = socket->peerAddress().toString();
    // At a full table, a connection past it is let in only to be answered 503 and closed (within a
    // margin below the descriptor limit that holds those while they close); past that margin too,
    // it is answered at once.
    auto slot = std::make_unique<ConnectionSlot>(_limits, peer);
    const bool placed = makePlace(*slot, ConnectionLimits::connecting(), nullptr);
    if (!placed && _limits->turningAway.load() >= kTurnedAwayAtOnce) {
        logLine(QStringLiteral("[backend] a connection from %1 refused at once: too many open").arg(peer));
        socket->write(responseBytes(tooManyConnections(), false, true));
        socket->flush();
        socket->disconnectFromHost();
        if (socket->state() == QAbstractSocket::UnconnectedState) delete socket;
        else QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        return;
    }
    if (!placed) slot->turnedAway();
    auto *connection = new HttpConnection(*this, socket, std::move(slot));
    if (_connections.insert(connection).second && !std::exchange(uncount.counted, false)) ++_held;
    if (!placed) connection->turnAway();
}

Owner HttpLoop::ownerOf(const HttpRequest &head, const QString &peer) {
    std::optional<Caller> caller;
    if (_reader) {
        caller = _reader->callerOf(head);
    } else if (auto found = _service.callerOf(head); std::holds_alternative<Caller>(found)) {
        caller = std::get<Caller>(std::move(found));
    }
    return ownerOfCaller(caller ? &*caller : nullptr, peer);
}

bool HttpLoop::makePlace(ConnectionSlot &slot, const Owner &to, const HttpConnection *except) {
    const OwnerShares::Taken taken = slot.countAs(to);
    if (taken) return true;
    // Below its share: the owner holding the most gives one up. A room at its cap, or an owner at
    // a full part holding the most itself, gives up one of its own: its connections are alike, an
    // idle one no better than the new. A user past its own cap is refused at once.
    std::optional<Owner> from = taken.makeRoomFrom;
    if (!from && (taken.refusal == OwnerShares::Refusal::Full || ConnectionLimits::isRoom(to))) from = to;
    return from && giveOneUp(*from, except) && slot.countAs(to, true);
}

bool HttpLoop::giveOneUp(const Owner &owner, const HttpConnection *except) {
    if (evictIdle(owner, except) || _limits->closeOldestIdleElsewhere(owner, thread())) return true;
    if (owner == ConnectionLimits::signingIn()) return _limits->closeOldestStalledSignIn(_service.options().stalledSignInMs);
    return _limits->closeSocketOf(owner, owner == ConnectionLimits::joining());
}

bool HttpLoop::evictIdle(const Owner &owner, const HttpConnection *except) {
    // Owners holding as many as `owner` are alike: of them, the connection idle the longest goes.
    const qint64 most = _limits->connections.held(owner);
    HttpConnection *oldest = nullptr;
    for (HttpConnection *c : _connections)
        if (c != except && (c->isIdle() || c->isStalledSignIn()) && (!oldest || c->idleSince() < oldest->idleSince()) &&
            (c->owner().holder() == owner.holder() || _limits->connections.held(c->owner()) >= most))
            oldest = c;
    if (!oldest) return false;
    forget(oldest);
    oldest->evict();
    return true;
}

void HttpLoop::dispatch(HttpConnection *connection, HttpRequest req, quint64 number) {
    if (_reads && classOf(req) == RequestClass::Read) {
        const Owner owner = tl::backend::ownerOf(req, *_accounts);
        // Tried here first unless its owner's reads are known to be long: a look-up ends well
        // within the time it is given, without a hand-over to a reader and back.
        ReadQueue::Sent sent = ReadQueue::Sent::Straight;
        if (_reads->mayRunHere(owner)) {
            const auto began = std::chrono::steady_clock::now();
            bool gaveUp = false;
            std::optional<HttpResponse> response;
            try {
                response = _reader->serve(req, ReadQueue::kTriedHereFor, &gaveUp);
            } catch (const std::exception &e) {
                response = internalFailure(e);
            }
            _readCharges->add(owner, std::chrono::steady_clock::now() - began);
            if (response) return answerHere(connection->serial(), number, req, *response);
            if (!gaveUp) return dispatchPastTheReaders(connection, std::move(req), number);
            sent = ReadQueue::Sent::PastItsTry;
        }
        // Read on the readers in its owner's turn, while this loop goes on with its other
        // connections; the answer comes back here.
        _readCharges->flush();
        _reads->submit(owner, std::move(req), [this, serial = connection->serial(), number](ReadQueue::Outcome outcome) {
            QMetaObject::invokeMethod(
                this,
                [this, serial, number, outcome = std::move(outcome)]() mutable {
                    if (outcome.response) return answerHere(serial, number, outcome.request, *outcome.response);
                    if (HttpConnection *c = liveConnection(serial)) dispatchPastTheReaders(c, std::move(outcome.request), number);
                },
                Qt::QueuedConnection);
        }, sent);
        return;
    }
    dispatchPastTheReaders(connection, std::move(req), number);
}

void HttpLoop::dispatchPastTheReaders(HttpConnection *connection, HttpRequest req, quint64 number) {
    if (_reader && AuthService::isPasswordSignIn(req)) {
        signIn(connection->serial(), number, std::move(req));
        return;
    }
    const Owner owner = tl::backend::ownerOf(req, *_accounts);
    if (AuthService::isSessionsOnly(req)) {
        toWriter(_writers.sessions, connection->serial(), number, std::move(req), owner,
                 [&auth = _service.auth()](const HttpRequest &request) { return auth.handleOnSessionsWriter(request); });
        return;
    }
    toWriter(_writers.tables, connection->serial(), number, std::move(req), owner);
}

QCoro::Task<void> HttpLoop::signIn(quint64 serial, quint64 number, HttpRequest req) {
    struct UnderWay {
        int &count;
        explicit UnderWay(int &c) : count(c) { ++count; }
        ~UnderWay() { --count; }
    } underWay(_signIns);
    AuthService &auth = _service.auth();
    auto checked = co_await auth.checkSignIn(req, _reader->db());
    if (const auto *refused = std::get_if<HttpResponse>(&checked)) {
        answerHere(serial, number, req, *refused);
        co_return;
    }
    const AuthService::SignedIn signedIn = std::get<AuthService::SignedIn>(std::move(checked));
    toWriter(_writers.sessions, serial, number, std::move(req), signedIn.owner, [&auth, signedIn, &tables = _writers.tables](const HttpRequest &) {
        HttpResponse response = auth.finishSignIn(signedIn);
        // The user's last sign-in is stamped on the tables' writer in the user's turn, unawaited:
        // the answer says it already. Refused (the user has as many writes waiting as it may), it
        // is left as it was.
        if (response.status == 200)
            (void)tables.submit(HttpRequest(), Owner::user(signedIn.userId, signedIn.owner.young()), [](const HttpResponse &) {},
                                [&auth, signedIn](const HttpRequest &) {
                                    auth.stampSignIn(signedIn);
                                    return HttpResponse::empty(204);
                                });
        return response;
    });
}

void HttpLoop::answerHere(quint64 serial, quint64 number, const HttpRequest &req, const HttpResponse &response) {
    _answerLog.add(req.method, req.path, response.status);
    if (HttpConnection *connection = liveConnection(serial)) connection->answer(number, response);
}

void HttpLoop::toWriter(ServiceQueue &writer, quint64 serial, quint64 number, HttpRequest req, const Owner &owner, ServiceQueue::Work work) {
    // Called on the service's thread as soon as the answer is there: a streamed body's pieces are
    // relayed to this loop from then on, after the answer itself.
    auto relay = [this, serial, number](const HttpResponse &response) {
        if (ResponseStream *stream = response.stream.get()) {
            QObject::connect(stream, &ResponseStream::pieceReady, this, [this, serial, number](const QByteArray &piece) {
                if (HttpConnection *target = liveConnection(serial)) target->streamPiece(number, piece);
            });
            QObject::connect(stream, &ResponseStream::finished, this, [this, serial, number] {
                if (HttpConnection *target = liveConnection(serial)) target->streamEnd(number);
            });
        }
    };
    // The answer comes back to this loop's thread, where the socket lives. Loops end only
    // while the writers' threads wait for them (~BackendHttpServer), so `loop` is current there.
    const QByteArray method = req.method;
    const QString path = req.path;
    // The tables writer's answers are logged on its thread (the service's); the sessions writer's
    // on this loop's.
    AnswerLog *writerLog = &writer == &_writers.tables ? _serviceLog.data() : nullptr;
    // A request refused before it is queued (its body, or its owner's full share) is answered here.
    std::optional<HttpResponse> refused = writer.submit(std::move(req), owner, [writerLog, loop = QPointer<HttpLoop>(this), home = thread(), relay,
                                    serial, number, method, path](const HttpResponse &response) {
        if (writerLog) writerLog->add(method, path, response.status);
        if (!loop) return abandon(response.stream);
        relay(response);
        auto deliver = [loop, serial, number, response, logHere = !writerLog, method, path] {
            if (logHere) loop->_answerLog.add(method, path, response.status);
            if (HttpConnection *target = loop->liveConnection(serial)) target->answer(number, response);
            else abandon(response.stream);
        };
        if (QThread::currentThread() == home) deliver();
        else QMetaObject::invokeMethod(loop, deliver, Qt::QueuedConnection);
    }, std::move(work));
    if (refused) {
        _answerLog.add(method, path, refused->status);
        if (HttpConnection *connection = liveConnection(serial)) connection->answer(number, *refused);
    }
}

void HttpLoop::upgrade(QTcpSocket *socket, FrameGuard *frameGuard) {
    // A handshake of its own for each socket: what it makes is that socket's WebSocket.
    auto *handshake = new QWebSocketServer(QStringLiteral("tolvane-backend"), QWebSocketServer::NonSecureMode, socket);
    handshake->setHandshakeTimeout(_service.options().headTimeoutMs);
    connect(handshake, &QWebSocketServer::newConnection, this, [this, handshake, tcp = QPointer<QTcpSocket>(socket), guard = QPointer<FrameGuard>(frameGuard)] {
        std::unique_ptr<QWebSocket> ws(handshake->nextPendingConnection());
        handshake->setParent(nullptr);
        handshake->deleteLater();
        if (guard) guard->webSocketMade();
        if (ws && tcp)
            for (QObject *child : tcp->children())
                if (auto *keeper = dynamic_cast<SlotKeeper *>(child)) keeper->keptBy(ws.get());
        if (ws) toRealtimeHub(std::move(ws), tcp);
    });
    handshake->handleConnection(socket);
}

/// The hub serves its sockets on its own thread: a socket moves there with the connection under
/// it. The client may send its first frames as soon as the handshake is answered, before the hub
/// has the socket: they are kept for it.
void HttpLoop::toRealtimeHub(std::unique_ptr<QWebSocket> socket, QTcpSocket *tcp) {
    // The connection under the WebSocket goes with it, and with it the connection's place.
    if (tcp) QObject::connect(socket.get(), &QObject::destroyed, tcp, [tcp] { tcp->deleteLater(); });
    RealtimeHub &hub = _service.realtime();
    RealtimeHub::holdEarlyFrames(*socket);
    hub.hand(std::move(socket), tcp);
}

/// A loop on a thread of its own; it is made, runs and ends on that thread.
struct BackendHttpServer::Worker : QThread {
    Worker(BackendService &service, Writers writers, ReadQueue *reads, qintptr listening, AnswerLog *serviceLog,
           std::shared_ptr<ConnectionLimits> limits, std::shared_ptr<LoopBalance> balance)
        : _service(service), _writers(writers), _reads(reads), _listening(listening), _serviceLog(serviceLog), _limits(std::move(limits)),
          _balance(std::move(balance)) {}
    ~Worker() override {
        quit();
        wait();
    }
    /// Starts the thread; false when its loop could not take connections (then it has ended).
    bool begin() {
        auto started = _started.get_future();
        start();
        if (started.get()) return true;
        wait();
        return false;
    }

private:
    void run() override {
        std::unique_ptr<HttpLoop> own;
        try {
            own = std::make_unique<HttpLoop>(_service, _writers, std::make_unique<BackendReader>(_service), _reads, _serviceLog, _limits,
                                             _balance);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[backend] a server thread cannot read the database: ") + QString::fromUtf8(e.what()));
        }
        const bool ok = own && own->acceptFrom(_listening);
        _started.set_value(ok);
        if (ok) exec();
    }

    BackendService &_service;
    const Writers _writers;
    ReadQueue *const _reads;
    const qintptr _listening;
    AnswerLog *_serviceLog;
    std::shared_ptr<ConnectionLimits> _limits;
    std::shared_ptr<LoopBalance> _balance;
    std::promise<bool> _started;
};

qint64 raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? qint64(1) << 20 : qint64(limit.rlim_cur);
}

BackendHttpServer::BackendHttpServer(BackendService &service, QObject *parent)
    : QObject(parent), _service(service), _serviceLog(std::make_unique<AnswerLog>(std::make_shared<AnswerLogWriter>())),
      _limits(std::make_shared<ConnectionLimits>()),
      _queue(std::make_unique<ServiceQueue>(service)), _sessionsThread(std::make_unique<QThread>()),
      _sessionsQueue(std::make_unique<ServiceQueue>(service, ServiceQueue::Writes::Sessions)) {
    _sessionsThread->setObjectName(QStringLiteral("sessions writer"));
    _sessionsQueue->moveToThread(_sessionsThread.get());
    _sessionsThread->start();
    const BackendOptions &options = service.options();
    rlimit limit{};
    const qint64 files = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? qint64(limit.rlim_cur) : 4096;
    // Room is left for the database, stored objects, bodies being received and the reader threads.
    const qint64 belowLimit = std::max<qint64>(16, files - 64 - files / 8);
    const qint64 total = options.maxConnections > 0 ? std::min<qint64>(options.maxConnections, belowLimit) : std::min<qint64>(belowLimit, 8192);
    const auto within = [total](qint64 n) { return std::clamp<qint64>(n, 1, total); };
    _limits->connections.setLimits({.total = total, .perOwner = within(options.maxConnectionsPerUser), .tokenless = within(options.maxAnonymousConnections)});
    _limits->connections.setOwnerCap(ConnectionLimits::signingIn(), within(options.maxSignInConnections));
    _limits->connections.setOwnerCap(ConnectionLimits::joining(), within(options.maxJoiningRealtimeConnections));
    _limits->connections.setOwnerCap(ConnectionLimits::connecting(), 0);  // no cap of its own
    // Each owner may hold half the bodies' budget (at least one largest body), the callers without
    // a token a quarter together, and owners below their shares one largest body past it; the
    // sign-in room holds its connections' small bodies. A sixteenth more is kept for small bodies
    // (a sign-in's, a one-row write's), which a crowd of large ones would otherwise leave no room.
    const qint64 bodies = options.maxHeldBodyBytes;
    _limits->bodies.setLimits({.total = bodies,
                               .perOwner = std::min(bodies, std::max(bodies / 2, options.maxJsonBodyBytes)),
                               .tokenless = bodies / 4,
                               .pastTotal = options.maxJsonBodyBytes,
                               .keptForSmall = bodies / 16,
                               .smallAt = kSignInBodyBytes});
    _limits->bodies.setOwnerCap(ConnectionLimits::signingIn(), std::min(bodies, within(options.maxSignInConnections) * kSignInBodyBytes * 2));
    // Callers without a token hold, together, what one owner may.
    _limits->answers.setLimits({options.maxHeldAnswerBytes, options.maxHeldAnswerBytesPerOwner, options.maxHeldAnswerBytesPerOwner});
}

std::vector<int> BackendHttpServer::connectionsPerLoop() const {
    std::vector<int> counts;
    if (!_balance) return counts;
    const std::lock_guard guard(_balance->lock);
    for (const HttpLoop *loop : _balance->loops) counts.push_back(loop->held());
    return counts;
}

BackendHttpServer::~BackendHttpServer() {
    // The sessions' writer answers the loops from its own thread: it ends before they do.
    _sessionsThread->quit();
    _sessionsThread->wait();
    // So do the readers; the loops still hand reads to them as their connections end, and are
    // refused from now on. The readers are freed only once no loop is left to hand them one.
    if (_reads) _reads->close();
    _workers.clear();  // each ends its thread and waits for it
    _reads.reset();
}

quint16 BackendHttpServer::listenOn(quint16 port, const QHostAddress &address) {
    auto own = std::make_unique<HttpLoop>(_service, writers(), nullptr, nullptr, _serviceLog.get(), _limits);
    const quint16 bound = own->listen(port, address);
    if (bound == 0) return 0;
    _own = std::move(own);
    _balance = std::make_shared<LoopBalance>();
    const int threads = _service.options().serverThreads;
    if (threads > 0) {
        try {
            _reads = std::make_unique<ReadQueue>(_service, threads);
        } catch (const std::exception &e) {
            // The reads then go to the service's thread, as without server threads.
            logLine(QStringLiteral("[backend] the readers cannot read the database: ") + QString::fromUtf8(e.what()));
        }
    }
    for (int i = 0; i < threads; ++i) {
        auto worker = std::make_unique<Worker>(_service, writers(), _reads.get(), _own->listeningDescriptor(), _serviceLog.get(), _limits, _balance);
        if (!worker->begin()) break;
        _workers.push_back(std::move(worker));
    }
    if (!_workers.empty()) _own->pauseAccepting();
    return bound;
}

}  // namespace tl::backend
