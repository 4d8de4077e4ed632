#include "connections/http_loop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QWebSocketServer>

#include <chrono>
#include <limits>

#include <unistd.h>

#include "connections/http_answer.h"
#include "connections/http_connection.h"
#include "queues/read_queue.h"
#include "connections/realtime_handover.h"
#include "utils/log.h"

namespace tl::backend {

namespace {

/// The connections past the limit of all that may be open at once while they are answered 503
/// and closed; past these, a new one is closed without an answer.
constexpr int kTurnedAwayAtOnce = 64;

}  // namespace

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

HttpLoop::HttpLoop(BackendService &service, Writers writers, std::unique_ptr<BackendReader> reader, ReadQueue *reads,
                   AnswerLog *serviceLog, std::shared_ptr<ConnectionLimits> limits, std::shared_ptr<LoopBalance> balance)
    : _service(service), _writers(writers), _reader(std::move(reader)), _reads(reads), _answerLog(serviceLog ? serviceLog->writer() : nullptr),
      _serviceLog(serviceLog), _limits(std::move(limits)),
      _balance(std::move(balance)),
      _serviceAccounts(_reader ? nullptr : std::make_unique<AccountLookup>(service.auth().sessionsAndUsers(), service.options().youngAccountSecs)) {
    if (_reads) {
        _readCharges.emplace(*_reads);
        // A timer of no time runs once the sockets ready in this turn of the loop have been read.
        _snapshotEnds.setSingleShot(true);
        _snapshotEnds.setInterval(0);
        connect(&_snapshotEnds, &QTimer::timeout, this, [this] { _reader->endSnapshot(); });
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

AccountLookup &HttpLoop::accounts() { return _reader ? _reader->accounts() : *_serviceAccounts; }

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
        const Owner owner = tl::backend::ownerOf(req, accounts());
        // Tried here first unless its owner's reads are known to be long: a look-up ends well
        // within the time it is given, without a hand-over to a reader and back.
        ReadQueue::Sent sent = ReadQueue::Sent::Straight;
        if (_reads->mayRunHere(owner)) {
            const auto began = std::chrono::steady_clock::now();
            bool gaveUp = false;
            std::optional<HttpResponse> response;
            try {
                response = _reader->serve(req, ReadQueue::kTriedHereFor, &gaveUp, BackendReader::Snapshot::KeepForNext);
            } catch (const std::exception &e) {
                response = internalFailure(e);
            }
            if (!_snapshotEnds.isActive()) _snapshotEnds.start();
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
    // A sign-in or refresh reads its account through the reader's connection: as it is now.
    if (_reader) _reader->endSnapshot();
    if (_reader && AuthService::isPasswordSignIn(req)) {
        signIn(connection->serial(), number, std::move(req));
        return;
    }
    const Owner owner = tl::backend::ownerOf(req, accounts());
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
    toWriter(_writers.sessions, serial, number, std::move(req), signedIn.owner, [loop = QPointer<HttpLoop>(this), serial, &auth, signedIn, &tables = _writers.tables](const HttpRequest &) {
        HttpResponse response = auth.finishSignIn(signedIn);
        // Posted before the answer, which follows it to the loop.
        if (response.status == 200 && loop)
            QMetaObject::invokeMethod(loop, [loop, serial, user = Owner::user(signedIn.userId, signedIn.owner.young())] {
                if (HttpConnection *connection = loop->liveConnection(serial)) connection->signedInAs(user);
            }, Qt::QueuedConnection);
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

}  // namespace tl::backend
