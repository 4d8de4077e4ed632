/*
 * Drives one language server process through launch, handshake, use and stop, with a state value
 * that gates each step. start() launches the client and waits for the handshake, and only then do
 * sendRequest() and sendNotification() let traffic through. Errors reported by the client move the
 * state to error and raise a crash count, which start() checks before trying again. Failures are
 * kept as exception pointers, both to be rethrown after cleanup and to explain later refusals.
 */
#include "services/lsp/lsp_server_instance.h"

#include <QCoreApplication>
#include <QUrl>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "utils/log.h"

namespace tl {
namespace {

// Moves the outcome of a task, value or exception, into a shared record that start() can wait on
// with a time limit. Shared ownership keeps the record valid when the waiter has already timed out
// and the reply comes later.
QCoro::Task<void> lspSettleInto(QCoro::Task<Json> task, std::shared_ptr<LspPendingRequest> into) {
    try {
        Json result = co_await task;
        into->complete(std::move(result));
    } catch (...) {
        into->fail(std::current_exception());
    }
}

// Rethrowing is the way to get back the type behind an exception pointer. The timeout case stands
// before the general one because the first matching handler wins, and it adds its own prefix. A
// null pointer gives "unknown error".
QString lspFailureText(const std::exception_ptr &error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const LspTimeoutError &e) {
        return QStringLiteral("TimeoutException: ") + e.message();
    } catch (const std::exception &e) {
        return lspErrorText(e);
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

}  // namespace

QString lspServerStateName(LspServerState state) {
    switch (state) {
    case LspServerState::stopped: return QStringLiteral("stopped");
    case LspServerState::starting: return QStringLiteral("starting");
    case LspServerState::running: return QStringLiteral("running");
    case LspServerState::stopping: return QStringLiteral("stopping");
    case LspServerState::error: return QStringLiteral("error");
    }
    return QString();
}

LspServerInstance::LspServerInstance(QString name, LspServerConfig config, QString rootPath)
    : _name(std::move(name)), _config(std::move(config)), _rootPath(std::move(rootPath)) {
    // The test is whether the field is present, not what it holds, so restartOnCrash set to false
    // is refused as well.
    if (_config.restartOnCrash)
        throw ArgumentError(QStringLiteral("LSP server '") + _name +
                            QStringLiteral("': restartOnCrash is not yet implemented. Remove this field from the configuration."));
    if (_config.shutdownTimeout)
        throw ArgumentError(QStringLiteral("LSP server '") + _name +
                            QStringLiteral("': shutdownTimeout is not yet implemented. Remove this field from the configuration."));
    // Runs when the client reports an error. This is the only place that raises the crash count; a
    // start that merely throws does not add to it.
    _client = std::make_unique<LspClient>(_name, [this](const LspError &error) {
        _state = LspServerState::error;
        _lastError = std::make_exception_ptr(error);
        ++_crashCount;
    });
}

// start() and stop() copy this shared flag before their first wait, so they can still read it
// after the object is gone and leave the members alone.
LspServerInstance::~LspServerInstance() { *_alive = false; }

// "C:\work\app" gives "app", a path without separators comes back whole, and one ending in a
// separator gives an empty string.
QString LspServerInstance::_basename(const QString &path) {
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? p : p.mid(slash + 1);
}

Json LspServerInstance::initializeParams(const QString &root, const LspServerConfig &config) {
    const std::string rootUri = QUrl::fromLocalFile(root).toString(QUrl::FullyEncoded).toStdString();
    Json params = Json::object();
    params["processId"] = QCoreApplication::applicationPid();
    params["initializationOptions"] = config.initializationOptions.value_or(Json::object());
    params["workspaceFolders"] = Json::array({Json{{"uri", rootUri}, {"name", toStd(_basename(root))}}});
    params["rootPath"] = toStd(root);
    params["rootUri"] = rootUri;
    Json capabilities = Json::object();
    // Although configuration is declared as unsupported here, the manager registers a reply to
    // workspace/configuration for servers that ask.
    capabilities["workspace"] = Json{{"configuration", false}, {"workspaceFolders", false}};
    Json textDocument = Json::object();
    textDocument["synchronization"] =
        Json{{"dynamicRegistration", false}, {"willSave", false}, {"willSaveWaitUntil", false}, {"didSave", true}};
    textDocument["publishDiagnostics"] = Json{{"relatedInformation", true},
                                              {"tagSupport", Json{{"valueSet", Json::array({1, 2})}}},
                                              {"versionSupport", false},
                                              {"codeDescriptionSupport", true},
                                              {"dataSupport", false}};
    textDocument["hover"] = Json{{"dynamicRegistration", false}, {"contentFormat", Json::array({"markdown", "plaintext"})}};
    textDocument["definition"] = Json{{"dynamicRegistration", false}, {"linkSupport", true}};
    textDocument["references"] = Json{{"dynamicRegistration", false}};
    textDocument["documentSymbol"] = Json{{"dynamicRegistration", false}, {"hierarchicalDocumentSymbolSupport", true}};
    textDocument["callHierarchy"] = Json{{"dynamicRegistration", false}};
    capabilities["textDocument"] = std::move(textDocument);
    // Positions count UTF-16 units, the same units QString indexes by, so a character outside the
    // basic plane takes two.
    capabilities["general"] = Json{{"positionEncodings", Json::array({"utf-16"})}};
    params["capabilities"] = std::move(capabilities);
    return params;
}

QCoro::Task<void> LspServerInstance::start() {
    // A call made while another start is in progress returns at once, without waiting for that
    // handshake, so returning normally does not prove the server is running.
    if (_state == LspServerState::running || _state == LspServerState::starting) co_return;
    const qint64 limit = _config.maxRestarts.value_or(3);
    // The comparison is strict and applies only in the error state: with the default limit of 3, a
    // count of 3 may still start and a count of 4 is refused.
    if (_state == LspServerState::error && _crashCount > limit) {
        const StateError refused(QStringLiteral("LSP server '") + _name +
                                 QStringLiteral("' exceeded max crash recovery attempts (") + QString::number(limit) +
                                 QLatin1Char(')'));
        _lastError = std::make_exception_ptr(refused);
        throw refused;
    }
    std::shared_ptr<bool> alive = _alive;
    // C++ does not allow co_await inside a catch handler, so the exception is stored here and the
    // cleanup that has to wait runs after the try block.
    std::exception_ptr failure;
    try {
        _state = LspServerState::starting;
        logLine(QStringLiteral("[lsp] Starting LSP server instance: ") + _name);
        // A configured workspaceFolder takes the place of the project root both for the launch and
        // in the handshake parameters.
        const QString root = _config.workspaceFolder.value_or(_rootPath);
        EnvironmentMap env;
        for (const auto &[name, value] : _config.env) env.merge(name, value);
        auto launching = _client->start(_config.command, _config.args, root, env);
        co_await launching;
        if (!*alive) co_return;
        auto settled = std::make_shared<LspPendingRequest>();
        // The task is not awaited: QCoro tasks begin running when called, and the outcome arrives
        // through the shared record.
        lspSettleInto(_client->initialize(initializeParams(root, _config)), settled);
        // The handshake may already have finished by now. Waiting for a signal that was emitted
        // earlier would never end, hence the check first.
        if (!settled->isDone()) {
            if (_config.startupTimeout) {
                // This wait ends on the signal or when the time is up; the isDone() check further
                // down tells the two apart.
                auto waiting = qCoro(settled.get(), &LspPendingRequest::settled, std::chrono::milliseconds(*_config.startupTimeout));
                co_await waiting;
            } else {
                auto waiting = qCoro(settled.get(), &LspPendingRequest::settled);
                co_await waiting;
            }
        }
        if (!*alive) co_return;
        // Still unfinished here means the timed wait ran out, so startupTimeout is known to hold a
        // value for the message.
        if (!settled->isDone())
            throw LspTimeoutError(QStringLiteral("LSP server '") + _name + QStringLiteral("' timed out after ") +
                                  QString::number(*_config.startupTimeout) + QStringLiteral("ms during initialization"));
        settled->take();
        // Set only after the handshake has settled, because isHealthy() uses this state to let
        // requests through. A successful start also wipes the crash count.
        _state = LspServerState::running;
        _crashCount = 0;
        logLine(QStringLiteral("[lsp] LSP server instance started: ") + _name);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // An error while stopping is swallowed so that the caller gets the reason the start failed.
    try {
        auto stopping = _client->stop();
        co_await stopping;
    } catch (...) {
    }
    // The object is gone, so the failure is passed on without touching state, last error or name.
    if (!*alive) std::rethrow_exception(failure);
    _state = LspServerState::error;
    _lastError = failure;
    logLine(QStringLiteral("[lsp/") + _name + QStringLiteral("] start failed: ") + lspFailureText(failure));
    std::rethrow_exception(failure);
}

// Works from the starting, running and error states. The last error and the crash count are left
// as they are, so a later refusal text can still name the old error.
QCoro::Task<void> LspServerInstance::stop() {
    if (_state == LspServerState::stopped || _state == LspServerState::stopping) co_return;
    std::shared_ptr<bool> alive = _alive;
    _state = LspServerState::stopping;
    std::exception_ptr failure;
    try {
        auto stopping = _client->stop();
        co_await stopping;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) co_return;
    if (failure) {
        _state = LspServerState::error;
        _lastError = failure;
        std::rethrow_exception(failure);
    }
    _state = LspServerState::stopped;
    logLine(QStringLiteral("[lsp] LSP server instance stopped: ") + _name);
}

bool LspServerInstance::isHealthy() const { return _state == LspServerState::running && _client->isInitialized(); }

void LspServerInstance::_throwUnhealthy(const QString &what) const {
    QString text = QStringLiteral("Cannot send ") + what + QStringLiteral(" to LSP server '") + _name + QStringLiteral("': server is ") +
                   lspServerStateName(_state);
    if (_lastError) text += QStringLiteral(", last error: ") + lspFailureText(_lastError);
    const StateError error(text);
    logLine(QStringLiteral("[lsp/") + _name + QStringLiteral("] Bad state: ") + text);
    throw error;
}

// Sends up to four times: one first try and three retries, after 500, 1000 and 2000 ms, at most
// 3.5 seconds of pauses. The parameters are passed without a move because each attempt needs them
// again.
QCoro::Task<Json> LspServerInstance::sendRequest(QString method, Json params) {
    if (!isHealthy()) _throwUnhealthy(QStringLiteral("request"));
    std::shared_ptr<bool> alive = _alive;
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        bool contentModified = false;
        try {
            auto request = _client->sendRequest(method, params);
            Json result = co_await request;
            co_return result;
        } catch (const LspError &e) {
            failure = std::current_exception();
            // -32801 is the protocol's ContentModified code: the document changed while the server
            // was working, so the same request may succeed a little later.
            contentModified = e.code() == -32801;
        } catch (...) {
            failure = std::current_exception();
        }
        // Any other error ends the loop on its first occurrence. The caller receives a StateError,
        // with the original type and code reduced to text.
        if (!contentModified || attempt >= 3)
            throw StateError(QStringLiteral("LSP request '") + method + QStringLiteral("' failed for server '") + _name +
                             QStringLiteral("': ") + lspFailureText(failure));
        const int delay = 500 * (1 << attempt);
        logLine(QStringLiteral("[lsp/") + _name + QStringLiteral("] ContentModified, retrying ") + method + QStringLiteral(" in ") +
                QString::number(delay) + QStringLiteral("ms (attempt ") + QString::number(attempt + 1) + QStringLiteral("/3)"));
        co_await QCoro::sleepFor(std::chrono::milliseconds(delay));
        if (!*alive) throw StateError(QStringLiteral("LSP server '") + _name + QStringLiteral("' is gone"));
    }
}

// Unlike requests, notifications are sent once and not retried; a failure is rethrown as a
// StateError.
QCoro::Task<void> LspServerInstance::sendNotification(QString method, Json params) {
    if (!isHealthy()) _throwUnhealthy(QStringLiteral("notification"));
    std::exception_ptr failure;
    try {
        auto sending = _client->sendNotification(method, std::move(params));
        co_await sending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw StateError(QStringLiteral("LSP notification '") + method + QStringLiteral("' failed for server '") + _name +
                         QStringLiteral("': ") + lspFailureText(failure));
}

}  // namespace tl
