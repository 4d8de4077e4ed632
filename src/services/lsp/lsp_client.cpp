/*
 * Runs a language server as a child process and exchanges JSON-RPC messages with it over its
 * standard streams, each framed by a Content-Length header. A request gets a number and an entry
 * in the pending table, and its caller sleeps until the stdout reader matches an answer to that
 * number. Calls go in order: start, initialize, then ordinary requests, then stop. When the server
 * exits or is stopped, the requests still outstanding are failed so that their callers wake up.
 * Coroutines and handlers may outlive the client, so code that resumes after them checks a shared
 * alive flag before it touches members.
 */
#include "services/lsp/lsp_client.h"

#include <QPointer>
#include <QProcess>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#include "utils/errors.h"
#include "utils/log.h"
#include "utils/shell/process_group.h"

namespace tl {

// what() carries the code and the message together, while _message keeps the bare text for callers
// that build their own wording.
LspError::LspError(qint64 code, const QString &message)
    : std::runtime_error((QStringLiteral("LspError(") + QString::number(code) + QStringLiteral("): ") + message).toStdString()),
      _code(code),
      _message(message) {}

QString LspError::text() const { return QStringLiteral("LspError(") + QString::number(_code) + QStringLiteral("): ") + _message; }

// The kinds with a wording of their own are tested before the general ones, otherwise a StateError
// could lose its "Bad state: " prefix.
QString lspErrorText(const std::exception &error) {
    if (auto *e = dynamic_cast<const LspError *>(&error)) return e->text();
    if (auto *e = dynamic_cast<const StateError *>(&error)) return QStringLiteral("Bad state: ") + e->message();
    if (auto *e = dynamic_cast<const TlError *>(&error)) return e->message();
    return QString::fromUtf8(error.what());
}

// A null pointer and an exception not derived from std::exception both end at "unknown error".
QString lspErrorText(const std::exception_ptr &error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return lspErrorText(e);
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

// The first outcome wins and later ones are ignored. The result is stored before the signal is
// queued, so isDone() is already true while settled has yet to fire.
void LspPendingRequest::complete(Json result) {
    if (_done) return;
    _done = true;
    _result = std::move(result);
    // Queued: the waiting caller resumes outside the reader's loop.
    QMetaObject::invokeMethod(this, &LspPendingRequest::settled, Qt::QueuedConnection);
}

void LspPendingRequest::fail(std::exception_ptr error) {
    if (_done) return;
    _done = true;
    _error = std::move(error);
    QMetaObject::invokeMethod(this, &LspPendingRequest::settled, Qt::QueuedConnection);
}

// Meaningful only once isDone() holds. A failure is rethrown in the waiting caller, not in the
// reader that noticed it.
Json LspPendingRequest::take() {
    if (_error) std::rethrow_exception(_error);
    return _result;
}

LspClient::LspClient(QString name, CrashCallback onCrash) : _name(std::move(name)), _onCrash(std::move(onCrash)) {}

// The flag is cleared first: a coroutine that resumes later holds its own reference to it and sees
// that the members are gone.
LspClient::~LspClient() {
    *_alive = false;
    if (_process && _process->state() != QProcess::NotRunning) {
        // Disconnected before the kill, because waitForFinished emits finished, which would
        // otherwise run _onFinished on an object being destroyed.
        _process->disconnect(this);
        // The server was started through a shell, so the whole group is killed; ending only the
        // shell could leave the server running. The wait below can block the thread for up to half
        // a second.
        ProcessGroup::killGroupNow(_process->processId());
        _process->kill();
        _process->waitForFinished(500);
    }
}

QCoro::Task<void> LspClient::start(QString command, QStringList args, QString workingDirectory, EnvironmentMap env) {
    std::exception_ptr failure;
    try {
        ProcessEnvironmentOptions options;
        options.explicitEnvironment = std::move(env);
        const EnvironmentMap childEnv = buildProcessEnvironment(options);
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(childEnv.toProcessEnvironment());
        if (!workingDirectory.isEmpty()) process->setWorkingDirectory(workingDirectory);
        ProcessGroup::placeInOwnGroup(*process);
        // Half a message left by a predecessor would shift the framing of the new output, so the
        // reader starts empty, and before any signal of the new process can arrive.
        _readBuffer.clear();
        _readFailed = false;
        _stderrLines = LineSplitter(kStderrMaxLineBytes, LineSplitter::Overflow::DropRest);
        // The plain pointer stays valid when ownership moves into _process below, and it lets the
        // handlers tell which process a signal came from.
        QProcess *p = process.get();
        // Connected before the process starts, so early output or an immediate exit is not missed.
        connect(p, &QProcess::readyReadStandardOutput, this, [this, p] { _onStdoutData(p->readAllStandardOutput()); });
        connect(p, &QProcess::readyReadStandardError, this, [this, p] { _onStderrData(p); });
        connect(p, &QProcess::finished, this,
                [this, p](int code, QProcess::ExitStatus status) { _onFinished(p, code, status == QProcess::CrashExit); });
        ProcessGroup::startThroughShell(*p, command, args);
        auto starting = ProcessGroup::awaitStarted(*p);
        const bool started = co_await starting;
        // The error text is read while the process still exists; the throw then destroys it, with
        // its signals cut so that this end is not reported as well.
        if (!started) {
            const QString error = p->errorString();
            p->disconnect(this);
            throw StateError(QStringLiteral("cannot start ") + command + QStringLiteral(": ") + error);
        }
        // The old process is replaced only after the new one has started, so a failed restart
        // leaves _process as it was.
        if (_process) {
            // A dead predecessor (after a crash): nothing more is read from it.
            _process->disconnect(this);
            _process.release()->deleteLater();
        }
        _process = std::move(process);
        // Handlers registered before the first start are installed now. Inserting replaces an
        // earlier handler, so for one method the last registration wins.
        for (auto &[method, handler] : _queuedNotificationHandlers) _notificationHandlers.insert(method, std::move(handler));
        for (auto &[method, handler] : _queuedRequestHandlers) _requestHandlers.insert(method, std::move(handler));
        _queuedNotificationHandlers.clear();
        _queuedRequestHandlers.clear();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Kept for _checkStartFailed, which rethrows this same error. Callers test _process first,
        // so without an earlier process they get "not started" instead.
        _startFailed = true;
        _startError = failure;
        logLine(QStringLiteral("[lsp/") + _name + QStringLiteral("] failed to start: ") + lspErrorText(failure));
        std::rethrow_exception(failure);
    }
}

// The length counts UTF-8 bytes, not characters: {"a":"é"} has 9 characters but 10 bytes, so the
// header says 10. Counting characters would cut the body short at the receiver.
QByteArray LspClient::frame(const Json &message) {
    const QByteArray body = QByteArray::fromStdString(message.dump());
    return QByteArrayLiteral("Content-Length: ") + QByteArray::number(body.size()) + QByteArrayLiteral("\r\n\r\n") + body;
}

// Does nothing without a process but throws when the process is there and not running. Callers
// that need an answer therefore check _process themselves.
void LspClient::_sendRaw(const Json &message) {
    if (!_process) return;
    if (_process->state() != QProcess::Running) throw StateError(QStringLiteral("stdio is not connected"));
    const QByteArray bytes = frame(message);
    // write() only hands the bytes to Qt's buffer, so success here does not mean that the server
    // has read them.
    if (_process->write(bytes) != bytes.size()) throw StateError(QStringLiteral("stdio is not connected"));
}

void LspClient::_checkStartFailed() const {
    if (!_startFailed) return;
    if (_startError) std::rethrow_exception(_startError);
    throw LspError(-32000, QStringLiteral("LSP server ") + _name + QStringLiteral(" failed to start"));
}

QCoro::Task<Json> LspClient::_sendRequestRaw(QString method, Json params) {
    const qint64 id = _nextId++;
    auto pending = std::make_shared<LspPendingRequest>();
    // Registered before sending, so that the answer finds its entry. The table and this coroutine
    // share ownership, so the object survives its removal from the table.
    _pending.insert(id, pending);
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = toStd(method);
    message["params"] = std::move(params);
    try {
        _sendRaw(message);
    } catch (...) {
        // Nothing was sent, so no answer can come; the entry must not stay behind.
        _pending.remove(id);
        throw;
    }
    // A request that is already settled is not waited for; take() then returns the result or
    // rethrows the failure.
    if (!pending->isDone()) co_await qCoro(pending.get(), &LspPendingRequest::settled);
    co_return pending->take();
}

void LspClient::_sendNotificationRaw(const QString &method, const Json &params) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = toStd(method);
    message["params"] = params;
    _sendRaw(message);
}

// The protocol wants the "initialized" notification after the answer and before other requests.
// _initialized is set last, so if either step throws, sendRequest goes on refusing.
QCoro::Task<Json> LspClient::initialize(Json params) {
    if (!_process) throw LspError(-32000, QStringLiteral("LSP client not started"));
    _checkStartFailed();
    auto request = _sendRequestRaw(QStringLiteral("initialize"), std::move(params));
    Json result = co_await request;
    _sendNotificationRaw(QStringLiteral("initialized"), Json::object());
    _initialized = true;
    // A result that is not an object, null for example, is returned as {} so that callers can look
    // up keys in it.
    co_return result.is_object() ? result : Json::object();
}

QCoro::Task<Json> LspClient::sendRequest(QString method, Json params) {
    if (!_process) throw LspError(-32000, QStringLiteral("LSP client not started"));
    _checkStartFailed();
    if (!_initialized) throw LspError(-32002, QStringLiteral("LSP server not initialized"));
    auto request = _sendRequestRaw(std::move(method), std::move(params));
    co_return co_await request;
}

// Unlike sendRequest this does not ask for _initialized; a started process is enough.
QCoro::Task<void> LspClient::sendNotification(QString method, Json params) {
    if (!_process) throw LspError(-32000, QStringLiteral("LSP client not started"));
    _checkStartFailed();
    _sendNotificationRaw(method, params);
    co_return;
}

// Before the first start the handler waits in a queue that start() empties; afterwards it takes
// effect at once and replaces the one for the same method.
void LspClient::onNotification(const QString &method, NotificationHandler handler) {
    if (!_process) {
        _queuedNotificationHandlers.emplace_back(method, std::move(handler));
        return;
    }
    _checkStartFailed();
    _notificationHandlers.insert(method, std::move(handler));
}

void LspClient::onRequest(const QString &method, RequestHandler handler) {
    if (!_process) {
        _queuedRequestHandlers.emplace_back(method, std::move(handler));
        return;
    }
    _checkStartFailed();
    _requestHandlers.insert(method, std::move(handler));
}

// Ends the server in steps of growing force: shutdown request (up to 1000 ms), exit notification
// (flush up to 200 ms), terminate (up to 1000 ms), group kill (up to 1000 ms). A server that
// ignores everything thus takes about 3.2 seconds.
QCoro::Task<void> LspClient::stop() {
    std::shared_ptr<bool> alive = _alive;
    // Tells _onFinished that the coming exit is wanted, so a nonzero code is not reported as a
    // crash.
    _stopping = true;
    if (_process && _initialized) {
        std::shared_ptr<LspPendingRequest> pending;
        try {
            // Built by hand because this wait needs a time limit, which _sendRequestRaw does not
            // have. The outcome is never taken, so an error answer does not stop the shutdown.
            const qint64 id = _nextId++;
            pending = std::make_shared<LspPendingRequest>();
            _pending.insert(id, pending);
            Json message = Json::object();
            message["jsonrpc"] = "2.0";
            message["id"] = id;
            message["method"] = "shutdown";
            message["params"] = Json::object();
            _sendRaw(message);
        } catch (...) {
            pending.reset();
        }
        if (pending && !pending->isDone()) {
            auto answered = qCoro(pending.get(), &LspPendingRequest::settled, std::chrono::milliseconds(1000));
            co_await answered;
            // The client may have been destroyed during the wait; only the local copy of the flag
            // may be read then.
            if (!*alive) co_return;
        }
        try {
            _sendNotificationRaw(QStringLiteral("exit"), Json::object());
        } catch (...) {
        }
        // Let the notification reach the pipe before the process is asked to end.
        if (_process && _process->bytesToWrite() > 0) {
            auto flushing = qCoro(*_process).waitForBytesWritten(std::chrono::milliseconds(200));
            co_await flushing;
            if (!*alive) co_return;
        }
    }
    _initialized = false;
    // From here on the client counts as not started, so new requests are refused while the old
    // process is still ending.
    std::unique_ptr<QProcess> process = std::move(_process);
    if (process) {
        if (process->state() != QProcess::NotRunning) {
            // Read before terminating, because Qt reports 0 once the process has ended and the
            // group could no longer be addressed.
            const qint64 pid = process->processId();
            process->terminate();
            auto waiting = ProcessGroup::awaitFinished(*process, std::chrono::milliseconds(1000));
            const bool exited = co_await waiting;
            if (!*alive) {
                // Without the client nobody owns the process, so the event loop deletes it later.
                process.release()->deleteLater();
                co_return;
            }
            if (!exited) {
                // Terminating asks only the direct child to end; the group kill also reaches what
                // the shell started.
                ProcessGroup::killGroupNow(pid);
                process->kill();
                auto killed = ProcessGroup::awaitFinished(*process, std::chrono::milliseconds(1000));
                co_await killed;
                if (!*alive) {
                    process.release()->deleteLater();
                    co_return;
                }
            }
        }
        process->disconnect(this);
        process.release()->deleteLater();
        // The output is closed now: whatever is still pending fails.
        _failPending(LspError(-1, QStringLiteral("LSP server ") + _name + QStringLiteral(" stdout closed")));
    }
    _stopping = false;
}

// Returns where the header ends and how long its terminator is. In "Content-Length: 2\n\n{}" the
// header ends at 17 and the body starts at 19; with CRLF line ends it starts at 21.
std::pair<qsizetype, int> LspClient::_findHeaderEnd(const QByteArray &buffer) {
    const qsizetype crlf = buffer.indexOf("\r\n\r\n");
    if (crlf >= 0) return {crlf, 4};
    const qsizetype lf = buffer.indexOf("\n\n");
    if (lf >= 0) return {lf, 2};
    return {-1, 0};
}

// Cuts complete messages off the front of the buffer and leaves an unfinished tail for the next
// chunk. "Content-Length: 2\r\n\r\n{}" is 23 bytes: with 22 received, 22 - 21 = 1 byte of body is
// there, less than 2, so the message waits.
std::vector<Json> LspClient::extractMessages(QByteArray &buffer) {
    std::vector<Json> out;
    while (true) {
        const auto [end, terminator] = _findHeaderEnd(buffer);
        if (end < 0) {
            // Output that never ends its header would otherwise let the buffer grow without limit.
            if (buffer.size() > kMaxHeaderBytes)
                throw LineTooLongError(QStringLiteral("a header longer than %1 bytes").arg(kMaxHeaderBytes));
            break;
        }
        if (end > kMaxHeaderBytes) throw LineTooLongError(QStringLiteral("a header longer than %1 bytes").arg(kMaxHeaderBytes));
        const QString header = QString::fromUtf8(buffer.left(end));
        std::optional<qint64> length;
        for (const QString &line : header.split(QStringLiteral("\r\n"))) {
            const qsizetype colon = line.indexOf(QLatin1Char(':'));
            if (colon < 1) continue;
            if (line.left(colon).trimmed().compare(QLatin1String("content-length"), Qt::CaseInsensitive) != 0) continue;
            bool ok = false;
            const qint64 value = line.mid(colon + 1).trimmed().toLongLong(&ok);
            // The last Content-Length line decides; a negative or unreadable value clears an
            // earlier good one.
            length = ok && value >= 0 ? std::optional<qint64>(value) : std::nullopt;
        }
        const qsizetype bodyStart = end + terminator;
        // Without a usable length the body cannot be located, so only the header block is dropped
        // and the search goes on right behind it.
        if (!length) {
            buffer.remove(0, bodyStart);
            continue;
        }
        // Tested before waiting for the body, so that a huge announced length is refused at once
        // instead of being collected.
        if (*length > kMaxBodyBytes)
            throw LineTooLongError(QStringLiteral("a message of %1 bytes (at most %2)").arg(*length).arg(kMaxBodyBytes));
        if (buffer.size() - bodyStart < *length) break;
        const QByteArray body = buffer.mid(bodyStart, *length);
        buffer.remove(0, bodyStart + *length);
        // A body that is not valid JSON becomes null, which the caller skips. Its bytes are
        // already removed, so the next message is still found.
        out.push_back(parseJson(QString::fromUtf8(body)).value_or(Json()));
    }
    return out;
}

void LspClient::_onStdoutData(const QByteArray &chunk) {
    // After a framing error the remaining output has no known message boundaries and is ignored
    // until start() resets the flag.
    if (_readFailed) return;
    _readBuffer.append(chunk);
    _extractMessages();
}

void LspClient::_extractMessages() {
    std::shared_ptr<bool> alive = _alive;
    std::vector<Json> messages;
    try {
        messages = extractMessages(_readBuffer);
    } catch (const LineTooLongError &e) {
        // The framing is lost: everything outstanding fails and the server is stopped (its
        // exit then counts as a crash).
        _readFailed = true;
        _readBuffer.clear();
        const LspError error(-1, QStringLiteral("LSP server ") + _name + QStringLiteral(" sent ") + e.message() +
                                     QStringLiteral("; the server was stopped"));
        logLine(QStringLiteral("[lsp/") + _name + QStringLiteral("] ") + error.message());
        _failPending(error);
        if (*alive && _process) ProcessGroup::killGroupNow(_process->processId());
        return;
    }
    for (const Json &message : messages) {
        // A handler run for the previous message may have destroyed the client. The list is local,
        // so it can still be walked up to this check.
        if (!*alive) return;
        if (!message.is_object()) continue;
        try {
            _onMessage(message);
        } catch (...) {
            // A failing handler costs only its own message.
        }
    }
}

namespace {
Json lspRpcError(const Json &id, qint64 code, const QString &message) {
    Json answer = Json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    answer["error"] = Json{{"code", code}, {"message", toStd(message)}};
    return answer;
}
}  // namespace

// The two keys decide the kind: id and method make a request from the server, a method alone a
// notification, an id alone the answer to one of our requests.
void LspClient::_onMessage(const Json &message) {
    const bool hasId = message.contains("id");
    const bool hasMethod = message.contains("method");
    // Handlers can rely on an object: missing, null or array params arrive as {}.
    const Json params = message.contains("params") && message["params"].is_object() ? message["params"] : Json::object();
    if (hasId && hasMethod) {
        const Json &id = message["id"];
        const QString method = message["method"].is_string() ? fromStd(message["method"].get<std::string>()) : QString();
        auto it = _requestHandlers.find(method);
        if (it == _requestHandlers.end()) {
            // Unknown requests are answered too, so that the server does not wait for a reply that
            // never comes.
            _sendRaw(lspRpcError(id, -32601, QStringLiteral("Method not found")));
            return;
        }
        // Not awaited, so the reader goes on with the next message while the handler runs. The
        // coroutine takes its arguments by value because the message and the table entry may be
        // gone before it ends.
        _answerRequest(id, it.value(), params);
        return;
    }
    if (!hasId) {
        if (!hasMethod || !message["method"].is_string()) return;
        auto it = _notificationHandlers.find(fromStd(message["method"].get<std::string>()));
        if (it == _notificationHandlers.end()) return;
        it.value()(params);
        return;
    }
    const Json &id = message["id"];
    // Our own ids are integers, so an id of another kind cannot belong to a pending request.
    if (!id.is_number_integer()) return;
    auto it = _pending.find(id.get<qint64>());
    // An answer without an entry, such as one for a request that has already been failed, is
    // dropped.
    if (it == _pending.end()) return;
    std::shared_ptr<LspPendingRequest> pending = it.value();
    _pending.erase(it);
    const Json error = message.contains("error") ? message["error"] : Json();
    // An explicit "error": null counts as success, and a success without "result" yields null.
    if (error.is_null()) {
        pending->complete(message.contains("result") ? message["result"] : Json());
        return;
    }
    // A malformed error still fails the request, with -32603 and a general text. The code goes
    // through double, so -32601.0 is accepted as -32601.
    const qint64 code = error.is_object() && error.contains("code") && error["code"].is_number()
                            ? static_cast<qint64>(error["code"].get<double>())
                            : -32603;
    const QString text = error.is_object() && error.contains("message") && error["message"].is_string()
                             ? fromStd(error["message"].get<std::string>())
                             : QStringLiteral("unknown JSON-RPC error");
    pending->fail(std::make_exception_ptr(LspError(code, text)));
}

// Sends the handler's result back under the server's id, or an error answer when the handler
// throws, so the server gets a reply in both cases as long as the client and the connection last.
QCoro::Task<void> LspClient::_answerRequest(Json id, RequestHandler handler, Json params) {
    std::shared_ptr<bool> alive = _alive;
    QString failure;
    bool failed = false;
    try {
        auto running = handler(std::move(params));
        Json result = co_await running;
        if (!*alive) co_return;
        Json answer = Json::object();
        answer["jsonrpc"] = "2.0";
        answer["id"] = id;
        answer["result"] = std::move(result);
        _sendRaw(answer);
        co_return;
    } catch (const std::exception &e) {
        failed = true;
        failure = lspErrorText(e);
    } catch (...) {
        failed = true;
        failure = QStringLiteral("unknown error");
    }
    if (!failed || !*alive) co_return;
    // When the connection itself is what failed, this send throws as well; no one awaits this
    // coroutine, so the error ends here.
    try {
        _sendRaw(lspRpcError(id, -32603, failure));
    } catch (...) {
    }
}

void LspClient::_onStderrData(QProcess *process) {
    // A chunk may end in the middle of a line; the splitter keeps the rest until a later feed or
    // until finish().
    for (const QByteArray &bytes : _stderrLines.feed(process->readAllStandardError())) {
        const QString line = QString::fromUtf8(bytes).trimmed();
        if (!line.isEmpty()) logLine(QStringLiteral("[lsp/") + _name + QStringLiteral("/stderr] ") + line);
    }
}

void LspClient::_onFinished(QProcess *process, int exitCode, bool crashed) {
    std::shared_ptr<bool> alive = _alive;
    // Output still in the pipe is handled first, so an answer sent just before the exit completes
    // its request instead of failing it.
    _onStdoutData(process->readAllStandardOutput());
    if (!*alive) return;
    _onStderrData(process);
    for (const QByteArray &bytes : _stderrLines.finish()) {
        const QString rest = QString::fromUtf8(bytes).trimmed();
        if (!rest.isEmpty()) logLine(QStringLiteral("[lsp/") + _name + QStringLiteral("/stderr] ") + rest);
    }
    if (const qint64 dropped = _stderrLines.droppedBytes())
        logLine(QStringLiteral("[lsp/") + _name + QStringLiteral("/stderr] (") + QString::number(dropped) +
                QStringLiteral(" bytes of overlong lines dropped)"));
    // False for a replaced predecessor and for a process that stop() has already taken over;
    // neither may be reported as a crash of the present server.
    const bool current = _process.get() == process;
    // A killed process can report exit code 0; -1 makes it count as a crash in the test below.
    const int code = crashed && exitCode == 0 ? -1 : exitCode;
    if (code != 0 && !_stopping && current) {
        _initialized = false;
        const LspError error(code, QStringLiteral("LSP server ") + _name + QStringLiteral(" crashed with exit code ") +
                                       QString::number(code));
        // The callback runs before the pending requests fail and may destroy the client, hence the
        // check after it.
        if (_onCrash) _onCrash(error);
        if (!*alive) return;
        _failPending(error);
    }
    // Also covers a clean exit with code 0. After a crash the table is already empty and this does
    // nothing. The end of a predecessor must not fail the requests of the process that replaced
    // it.
    if (current || !_process) _failPending(LspError(-1, QStringLiteral("LSP server ") + _name + QStringLiteral(" stdout closed")));
}

void LspClient::_failPending(const LspError &error) {
    if (_pending.isEmpty()) return;
    // The table is emptied before anything is failed, so a late answer finds no entry, and the
    // copy keeps the requests alive during the loop.
    const auto snapshot = _pending;
    _pending.clear();
    const std::exception_ptr failure = std::make_exception_ptr(error);
    for (const auto &pending : snapshot)
        if (!pending->isDone()) pending->fail(failure);
}

}  // namespace tl
