#pragma once
// Carries HTTP requests from sockets to BackendService and answers them; hands WebSocket
// upgrades on "/realtime/v1/websocket" to the realtime hub.
//
// One parser (RequestFraming) reads each connection from its first byte to its end: each head
// is judged by the service as it arrives, so that a request refused on its head is answered
// without its body being received or kept; bodies of stored objects go to files, other bodies
// are held within one budget for all connections. An upgrade is taken only on the exact realtime
// path and only when every request before it on that connection has been answered; the socket
// then belongs to the hub, and the HTTP side never touches it again.
//
// Every connection has its limits: a head must arrive within seconds, a body must keep coming at
// a slow link's pace (else 408), a kept-alive connection may idle only so long, and the
// connections at once stay below the process's file descriptors, in all, per signed-in user and,
// tighter, for callers without a user's token (locally every client has the same address, so an
// address is no limit); requests to authentication without a token have room of their own. A
// connection that holds a request or owes an answer is never closed to make room (a sign-in whose
// small body stalls holds none yet); a request past a limit is answered 503. An answer whose body
// is still being produced (a ResponseStream) goes out as it comes: the head first, then each
// piece, chunked. A connection that ends before its answers tells the requests still owed one
// (their ClientPresence), so that a function waiting on the network for nobody stops.
//
// The connections are served by several event loops, each on a thread of its own, which all
// accept from the one listening socket. A loop answers plain reads of rows itself (see
// BackendReader); every other request goes to the service's own thread, so that the code that
// writes runs on one thread, and every realtime socket to the realtime hub's thread. With no
// server threads in the options, the service's thread serves every HTTP connection. A sign-in's session, a
// refresh and a sign-out go to the sessions' writer, a thread of its own.
#include <QHostAddress>
#include <QObject>
#include <QThread>

#include <memory>
#include <vector>

namespace tl::backend {

class AnswerLog;
class BackendService;
class HttpLoop;
class ReadQueue;
class ServiceQueue;
struct ConnectionLimits;
struct LoopBalance;

/// The writers that requests not answered where they were read go to: the tables' (the service's
/// thread) and the sessions' (a thread of its own).
struct Writers {
    ServiceQueue &tables;
    ServiceQueue &sessions;
};

class BackendHttpServer : public QObject {
    Q_OBJECT
public:
    explicit BackendHttpServer(BackendService &service, QObject *parent = nullptr);
    ~BackendHttpServer() override;
    /// Listens on the address (loopback unless told otherwise); returns the port, 0 on failure.
    quint16 listenOn(quint16 port, const QHostAddress &address = QHostAddress::LocalHost);
    /// How many connections each loop on a thread of its own holds now.
    std::vector<int> connectionsPerLoop() const;

private:
    struct Worker;
    BackendService &_service;
    // The lines of the answers given on the service's thread; it holds the writer of every loop's
    // lines, on a thread of its own, and goes after the loops.
    std::unique_ptr<AnswerLog> _serviceLog;
    std::shared_ptr<LoopBalance> _balance;
    std::shared_ptr<ConnectionLimits> _limits;
    std::unique_ptr<HttpLoop> _own;  // on the service's thread: it listens, and serves when no worker does
    // Ends after the loops on threads of their own, which queue on it, and before the own loop,
    // which its last answers go to.
    std::unique_ptr<ServiceQueue> _queue;
    std::unique_ptr<QThread> _sessionsThread;
    std::unique_ptr<ServiceQueue> _sessionsQueue;  // served on `_sessionsThread`, which ends first
    Writers writers() const { return {*_queue, *_sessionsQueue}; }
    std::vector<std::unique_ptr<Worker>> _workers;
    // The plain reads of the loops on threads of their own; it answers them from its threads, so
    // it is closed before they end, and freed after them.
    std::unique_ptr<ReadQueue> _reads;
};

/// Raises the process's soft limit of open files to its hard limit; returns the soft limit then.
qint64 raiseOpenFileLimit();

}  // namespace tl::backend
