#include "connections/backend_http_server.h"

#include <QThread>

#include <algorithm>
#include <future>

#include <sys/resource.h>

#include "connections/answer_log.h"
#include "connections/connection_table.h"
#include "connections/http_connection.h"
#include "connections/http_loop.h"
#include "queues/read_queue.h"
#include "scheduler/limits.h"
#include "queues/service_queue.h"
#include "service/backend_reader.h"
#include "service/backend_service.h"
#include "utils/log.h"

namespace tl::backend {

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
    const LimitTable table(options);
    _limits->connections.setLimits(LimitTable::connections(options, files).shares());
    _limits->connections.setOwnerCap(ConnectionLimits::signingIn(), LimitTable::signInRoom(options, files));
    _limits->connections.setOwnerCap(ConnectionLimits::joining(), LimitTable::joiningRoom(options, files));
    _limits->connections.setOwnerCap(ConnectionLimits::connecting(), 0);  // no cap of its own
    _limits->bodies.setLimits(table.bodyShares());
    _limits->bodies.setOwnerCap(ConnectionLimits::signingIn(), table.signInRoomBodies(options, files));
    _limits->answers.setLimits(table.heldAnswers.shares());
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
