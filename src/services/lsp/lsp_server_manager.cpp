/*
 * Routes files to language servers by extension, tells those servers about opened, changed and
 * saved documents, and keeps one such manager per project root. Initialization only builds
 * instances and the extension table; a server process is launched when a file first needs it. The
 * functions at the end keep a registry of managers with their initialization status, which callers
 * can wait for. Work that nobody awaits, such as the notice after an edit, logs its failures
 * instead of throwing them.
 */
#include "services/lsp/lsp_server_manager.h"

#include <QDir>
#include <QUrl>

#include <map>

#include <qcoro/qcorosignal.h>

#include "services/lsp/lsp_diagnostics.h"
#include "utils/log.h"

namespace tl {

LspServerManager::LspServerManager() = default;
// openFile() copies this shared flag and checks it after each wait, before it uses the table of
// open documents.
LspServerManager::~LspServerManager() { *_alive = false; }

// Launches nothing. A definition that throws is logged and the loop goes on, so one unusable
// server does not stop the others from being registered.
QCoro::Task<void> LspServerManager::initialize(LspServerConfigs servers, QString rootPath) {
    _rootPath = rootPath;
    for (auto &[name, config] : servers) {
        try {
            // fromJson already refuses an empty command or mapping, but a definition can also be
            // filled in directly, so both are checked again.
            if (config.command.isEmpty())
                throw StateError(QStringLiteral("Server ") + name + QStringLiteral(" missing required 'command' field"));
            if (config.extensionToLanguage.empty())
                throw StateError(QStringLiteral("Server ") + name + QStringLiteral(" missing required 'extensionToLanguage' field"));
            // Keys are lowercased to match what extensionOf() returns. When servers a and b both
            // list ".ts", the entry becomes a, b in configuration order.
            for (const auto &entry : config.extensionToLanguage) _extensionMap[entry.first.toLower()].append(name);
            auto instance = std::make_shared<LspServerInstance>(name, config, _rootPath);
            instance->client().onRequest(QStringLiteral("workspace/configuration"), [](Json params) -> QCoro::Task<Json> {
                // The reply needs one element per requested item, so three items get three nulls,
                // meaning no value for any of them. Without an items array the reply is empty.
                Json answer = Json::array();
                if (params.contains("items") && params["items"].is_array())
                    for (std::size_t i = 0; i < params["items"].size(); ++i) answer.push_back(nullptr);
                co_return answer;
            });
            _servers.emplace_back(name, std::move(instance));
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[lsp] failed to initialize server ") + name + QStringLiteral(": ") + lspErrorText(e));
        }
    }
    logLine(QStringLiteral("[LSP SERVER MANAGER] initialized with ") + QString::number(_servers.size()) + QStringLiteral(" server(s)"));
    co_return;
}

// Gives the lowercased part from the last dot, dot included: "/src/Main.TS" gives ".ts" and
// "a.tar.gz" gives ".gz". A dot that belongs to a folder does not count, so "/app.d/run" gives an
// empty string.
QString LspServerManager::extensionOf(const QString &path) {
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot < path.lastIndexOf(QLatin1Char('/'))) return QString();
    return path.mid(dot).toLower();
}

// Relative paths are resolved against the current directory. The result is also the key of the
// open document table, so each lookup there has to go through this method.
QString LspServerManager::fileUri(const QString &path) {
    return QUrl::fromLocalFile(QDir::current().absoluteFilePath(path)).toString(QUrl::FullyEncoded);
}

// Only the first name listed for the extension is considered, even when more servers serve it. The
// instance is returned in whatever state it is, and null means that no server handles the file.
std::shared_ptr<LspServerInstance> LspServerManager::getServerForFile(const QString &path) const {
    const QStringList names = _extensionMap.value(extensionOf(path));
    if (names.isEmpty()) return nullptr;
    for (const auto &[name, instance] : _servers)
        if (name == names.first()) return instance;
    return nullptr;
}

// Starts the server only from the stopped or error state and returns it unchanged in the others. A
// null result means no server for this file and is not an error; a failed start is logged and
// rethrown.
QCoro::Task<std::shared_ptr<LspServerInstance>> LspServerManager::ensureServerStarted(QString path) {
    std::shared_ptr<LspServerInstance> server = getServerForFile(path);
    if (!server) co_return std::shared_ptr<LspServerInstance>();
    if (server->state() == LspServerState::stopped || server->state() == LspServerState::error) {
        std::exception_ptr failure;
        try {
            auto starting = server->start();
            co_await starting;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            logLine(QStringLiteral("[lsp] failed to start server for file ") + path + QStringLiteral(": ") + lspErrorText(failure));
            std::rethrow_exception(failure);
        }
    }
    co_return server;
}

QCoro::Task<void> LspServerManager::openFile(QString path, QString text) {
    std::shared_ptr<bool> alive = _alive;
    auto ensuring = ensureServerStarted(path);
    std::shared_ptr<LspServerInstance> server = co_await ensuring;
    if (!server || !*alive) co_return;
    const QString uri = fileUri(path);
    auto it = _openDocuments.find(uri);
    // A document counts as open only for the server that was told about it. An entry under another
    // server name falls through and is replaced below.
    if (it != _openDocuments.end() && it->server == server->name()) {
        logLine(QStringLiteral("[lsp] File already open, skipping didOpen for ") + path);
        co_return;
    }
    const QString languageId = server->config().languageFor(extensionOf(path)).value_or(QStringLiteral("plaintext"));
    Json params = Json::object();
    params["textDocument"] = Json{{"uri", toStd(uri)}, {"languageId", toStd(languageId)}, {"version", 1}, {"text", toStd(text)}};
    auto sending = server->sendNotification(QStringLiteral("textDocument/didOpen"), std::move(params));
    co_await sending;
    if (!*alive) co_return;
    // Recorded only once the notification went out: if sending throws, the document stays unlisted
    // and the next call tries didOpen again.
    _openDocuments.insert(uri, OpenDocument{server->name(), 1});
    logLine(QStringLiteral("[lsp] Sent didOpen for ") + path + QStringLiteral(" (languageId: ") + languageId + QLatin1Char(')'));
}

// Sends didChange only if the server is running and already has the document open. Otherwise
// openFile() takes over, starts the server if needed and passes the new text with didOpen.
QCoro::Task<void> LspServerManager::changeFile(QString path, QString text) {
    std::shared_ptr<LspServerInstance> server = getServerForFile(path);
    const QString uri = fileUri(path);
    auto it = _openDocuments.find(uri);
    if (server && server->state() == LspServerState::running && it != _openDocuments.end() && it->server == server->name()) {
        // The version goes up before the wait, while the iterator is still valid; other code may
        // alter the table during the wait. A document opened at version 1 sends its first change
        // as version 2.
        const qint64 version = ++it->version;
        Json params = Json::object();
        params["textDocument"] = Json{{"uri", toStd(uri)}, {"version", version}};
        // A change without a range replaces the whole document, so no difference from the old text
        // has to be worked out.
        params["contentChanges"] = Json::array({Json{{"text", toStd(text)}}});
        auto sending = server->sendNotification(QStringLiteral("textDocument/didChange"), std::move(params));
        co_await sending;
        logLine(QStringLiteral("[lsp] Sent didChange for ") + path);
        co_return;
    }
    auto opening = openFile(path, text);
    co_await opening;
}

// Does not start a server: without one in the running state the save is silently skipped.
QCoro::Task<void> LspServerManager::saveFile(QString path) {
    std::shared_ptr<LspServerInstance> server = getServerForFile(path);
    if (!server || server->state() != LspServerState::running) co_return;
    Json params = Json::object();
    params["textDocument"] = Json{{"uri", toStd(fileUri(path))}};
    auto sending = server->sendNotification(QStringLiteral("textDocument/didSave"), std::move(params));
    co_await sending;
    logLine(QStringLiteral("[lsp] Sent didSave for ") + path);
}

bool LspServerManager::isFileOpen(const QString &path) const { return _openDocuments.contains(fileUri(path)); }

std::optional<qint64> LspServerManager::documentVersion(const QString &path) const {
    auto it = _openDocuments.find(fileUri(path));
    if (it == _openDocuments.end()) return std::nullopt;
    return it->version;
}

// An empty optional means that no server handles the file, which is different from a reply of
// null. Failures to start and failures of the request are both logged with the path and then
// rethrown.
QCoro::Task<std::optional<Json>> LspServerManager::sendRequest(QString path, QString method, Json params) {
    std::exception_ptr failure;
    try {
        auto ensuring = ensureServerStarted(path);
        std::shared_ptr<LspServerInstance> server = co_await ensuring;
        if (!server) co_return std::nullopt;
        auto request = server->sendRequest(method, std::move(params));
        Json result = co_await request;
        co_return std::optional<Json>(std::move(result));
    } catch (...) {
        failure = std::current_exception();
    }
    logLine(QStringLiteral("[lsp] request '") + method + QStringLiteral("' failed for ") + path + QStringLiteral(": ") +
            lspErrorText(failure));
    std::rethrow_exception(failure);
}

std::vector<std::shared_ptr<LspServerInstance>> LspServerManager::getAllServers() const {
    std::vector<std::shared_ptr<LspServerInstance>> out;
    for (const auto &entry : _servers) out.push_back(entry.second);
    return out;
}

QCoro::Task<void> LspServerManager::shutdown() {
    // The loop works on a copy because other code can run during each wait and change the member
    // list. The copied pointers also keep the instances alive until they are stopped.
    const auto servers = _servers;
    for (const auto &[name, instance] : servers) {
        // Only running and failed servers are stopped; the rest are just dropped when the lists
        // are cleared.
        if (instance->state() != LspServerState::running && instance->state() != LspServerState::error) continue;
        try {
            auto stopping = instance->stop();
            co_await stopping;
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[lsp] failed to stop ") + name + QStringLiteral(": ") + lspErrorText(e));
        }
    }
    _servers.clear();
    _extensionMap.clear();
    _openDocuments.clear();
}

// The per-project registry.
namespace {

// One registry entry. It is shared so that a running initialization keeps its manager even after
// the entry has left the map.
struct LspManagerState {
    std::shared_ptr<LspServerManager> manager;
    LspInitStatus status = LspInitStatus::pending;
    std::shared_ptr<LspPendingRequest> done;
    int generation = 0;
};

std::map<QString, std::shared_ptr<LspManagerState>> &lspStates() {
    static std::map<QString, std::shared_ptr<LspManagerState>> states;
    return states;
}

QCoro::Task<void> lspRunInitialization(std::shared_ptr<LspManagerState> state, int generation, LspServerConfigs servers,
                                       QString rootPath) {
    std::exception_ptr failure;
    try {
        auto initializing = state->manager->initialize(std::move(servers), rootPath);
        co_await initializing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (state->generation == generation) {
        if (!failure) {
            state->status = LspInitStatus::success;
            logLine(QStringLiteral("[LSP MANAGER] initialized successfully"));
            registerLSPNotificationHandlers(*state->manager, rootPath);
        } else {
            state->status = LspInitStatus::failed;
            auto it = lspStates().find(rootPath);
            // The entry is removed only if it is still this one, as another may have taken the
            // same root. With it gone, a later call can begin afresh.
            if (it != lspStates().end() && it->second == state) lspStates().erase(it);
            logLine(QStringLiteral("[lsp] failed to initialize LSP server manager: ") + lspErrorText(failure));
        }
    }
    // Completed after success and failure alike, or waiters would hang after a failure. The status
    // is set before, so they wake up to the final value.
    state->done->complete(Json());
}

}  // namespace

// Returns without reporting the outcome. A root that is pending or already initialized is left
// alone and the given servers are ignored; only a failed entry is replaced.
void initializeLspServerManager(LspServerConfigs servers, const QString &rootPath) {
    logLine(QStringLiteral("[LSP MANAGER] initializeLspServerManager() called"));
    auto &states = lspStates();
    auto it = states.find(rootPath);
    if (it != states.end() && it->second->status != LspInitStatus::failed) {
        logLine(QStringLiteral("[LSP MANAGER] already initialized or initializing, skipping"));
        return;
    }
    if (it != states.end()) states.erase(it);
    auto state = std::make_shared<LspManagerState>();
    state->manager = std::make_shared<LspServerManager>();
    state->done = std::make_shared<LspPendingRequest>();
    // Stored before the run starts, because a failing run looks itself up in the map to remove its
    // entry.
    states[rootPath] = state;
    logLine(QStringLiteral("[LSP MANAGER] created manager instance, state=pending"));
    const int generation = ++state->generation;
    lspRunInitialization(state, generation, std::move(servers), rootPath);
}

// A manager that is still pending is returned as well; null means there is no entry or its
// initialization failed.
std::shared_ptr<LspServerManager> getLspServerManager(const QString &rootPath) {
    auto it = lspStates().find(rootPath);
    if (it == lspStates().end() || it->second->status == LspInitStatus::failed) return nullptr;
    return it->second->manager;
}

// Servers start on demand, so a stopped one counts as connected. The answer is false when there
// are no servers or all of them are in the error state.
bool isLspConnected(const QString &rootPath) {
    const std::shared_ptr<LspServerManager> manager = getLspServerManager(rootPath);
    if (!manager) return false;
    for (const auto &server : manager->getAllServers())
        if (server->state() != LspServerState::error) return true;
    return false;
}

// Does not throw when initialization fails; the caller has to read the status afterwards. The
// local pointer keeps the record alive during the wait, even if the registry is cleared.
QCoro::Task<void> waitForInitialization(QString rootPath) {
    auto it = lspStates().find(rootPath);
    if (it == lspStates().end() || it->second->status != LspInitStatus::pending) co_return;
    std::shared_ptr<LspPendingRequest> done = it->second->done;
    if (!done->isDone()) co_await qCoro(done.get(), &LspPendingRequest::settled);
}

LspInitStatus getInitializationStatus(const QString &rootPath) {
    auto it = lspStates().find(rootPath);
    return it == lspStates().end() ? LspInitStatus::notStarted : it->second->status;
}

namespace {
QCoro::Task<void> lspPostWriteNotify(std::shared_ptr<LspServerManager> manager, QString filePath, QString content) {
    try {
        // The change has to come first: it can start the server and open the document, whereas
        // saveFile() does nothing unless the server is running.
        auto changing = manager->changeFile(filePath, content);
        co_await changing;
        auto saving = manager->saveFile(filePath);
        co_await saving;
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[lsp] post-write notify failed for ") + filePath + QStringLiteral(": ") + lspErrorText(e));
    }
}
}  // namespace

void notifyLspFileEdited(const QString &rootPath, const QString &filePath, const QString &content) {
    const std::shared_ptr<LspServerManager> manager = getLspServerManager(rootPath);
    if (!manager) return;
    // Forgets what was already delivered for this file before the server hears of the edit, so a
    // problem that is still there can be reported again.
    clearDeliveredDiagnosticsForFile(filePath);
    // Not awaited, so the edit does not wait for the server. The task holds its own pointer to the
    // manager, which therefore outlives a registry shutdown.
    lspPostWriteNotify(manager, filePath, content);
}

QCoro::Task<void> shutdownLspServerManager() {
    std::vector<std::shared_ptr<LspServerManager>> managers;
    for (const auto &[root, state] : lspStates()) managers.push_back(state->manager);
    // The registry is emptied before the first wait, so code that runs meanwhile can't obtain a
    // manager that is shutting down. The local list keeps the managers alive until each has
    // finished.
    lspStates().clear();
    for (const auto &manager : managers) {
        try {
            auto stopping = manager->shutdown();
            co_await stopping;
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[lsp] shutdown failed: ") + lspErrorText(e));
        }
    }
}

}  // namespace tl
