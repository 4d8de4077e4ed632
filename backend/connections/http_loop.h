#pragma once
// One event loop's HTTP server: the connections it accepts, where their requests go, and the
// hand-over of an upgraded socket to the realtime hub.
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "connections/answer_log.h"
#include "connections/backend_http_server.h"
#include "connections/connection_table.h"
#include "queues/read_queue.h"
#include "queues/service_queue.h"
#include "scheduler/request_owner.h"
#include "service/backend_reader.h"
#include "service/backend_service.h"

namespace tl::backend {

class FrameGuard;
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
    /// Ends the snapshot the reads tried here share once the loop has taken what came together.
    QTimer _snapshotEnds;
    AnswerLog _answerLog;  // of the reads answered here
    QPointer<AnswerLog> _serviceLog;
    std::shared_ptr<ConnectionLimits> _limits;
    std::shared_ptr<LoopBalance> _balance;
    Listener *_server = nullptr;
    std::set<HttpConnection *> _connections;
    std::unordered_map<quint64, HttpConnection *> _bySerial;
    /// Who the sign-ins and refreshes name, looked up on this loop's own connection: its reader's,
    /// or on the service's loop, which has none, the service thread's (these).
    std::unique_ptr<AccountLookup> _serviceAccounts;
    AccountLookup &accounts();
    /// The connections of this loop and those handed to it and not yet taken; read by the others.
    std::atomic<int> _held{0};
    /// Sign-ins under way (see signIn), which the loop waits for as it ends.
    int _signIns = 0;
};

}  // namespace tl::backend
