#pragma once
// One configured language server for one project root: its lifecycle (start, handshake, stop),
// retries of requests the server cancels as outdated, and a limit on recovering from crashes.
#include <QString>

#include <exception>
#include <memory>

#include <qcoro/qcorotask.h>

#include "services/lsp/lsp_client.h"
#include "services/lsp/lsp_server_config.h"
#include "utils/errors.h"

namespace tl {

enum class LspServerState { stopped, starting, running, stopping, error };
QString lspServerStateName(LspServerState state);

/// A server that did not finish its handshake in time ("TimeoutException: " + message).
class LspTimeoutError : public TlError {
public:
    using TlError::TlError;
};

class LspServerInstance {
public:
    /// Throws ArgumentError for settings this client does not support.
    LspServerInstance(QString name, LspServerConfig config, QString rootPath);
    ~LspServerInstance();
    LspServerInstance(const LspServerInstance &) = delete;
    LspServerInstance &operator=(const LspServerInstance &) = delete;

    const QString &name() const { return _name; }
    const LspServerConfig &config() const { return _config; }
    const QString &rootPath() const { return _rootPath; }
    LspServerState state() const { return _state; }
    int crashCount() const { return _crashCount; }
    std::exception_ptr lastError() const { return _lastError; }
    LspClient &client() { return *_client; }

    QCoro::Task<void> start();
    QCoro::Task<void> stop();
    QCoro::Task<Json> sendRequest(QString method, Json params);
    QCoro::Task<void> sendNotification(QString method, Json params);
    bool isHealthy() const;

    /// The `initialize` parameters for a root folder.
    static Json initializeParams(const QString &root, const LspServerConfig &config);

private:
    /// The last path segment ("\" counts as a separator too).
    static QString _basename(const QString &path);

    [[noreturn]] void _throwUnhealthy(const QString &what) const;

    QString _name;
    LspServerConfig _config;
    QString _rootPath;
    std::unique_ptr<LspClient> _client;
    LspServerState _state = LspServerState::stopped;
    std::exception_ptr _lastError;
    int _crashCount = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace tl
