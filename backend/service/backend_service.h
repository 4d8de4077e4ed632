#pragma once
// The whole service behind one entry point: routes each request to authentication, REST,
// storage or functions, as the caller named by its key and token. Its registries are where
// later tables, procedures, functions and buckets are added.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "scheduler/backend_options.h"
#include "scheduler/http_types.h"
#include "scheduler/writer_turn.h"
#include "service/auth_service.h"
#include "service/function_registry.h"
#include "service/realtime_hub.h"
#include "service/rest_service.h"
#include "service/storage_service.h"
#include "store/auth_database.h"
#include "store/backend_database.h"
#include "store/backend_keys.h"
#include "store/row_store.h"
#include "store/table_registry.h"
#include "tables/procedure_registry.h"

namespace tl::backend {

class BackendService : public QObject {
    Q_OBJECT
public:
    /// Opens (creating when missing) the data folder, its keys and database, and registers
    /// the built-in tables, buckets, procedures and functions. Throws StateError on failure.
    explicit BackendService(BackendOptions options, QObject *parent = nullptr);
    ~BackendService() override;

    /// Creates the data folder (owner-only) when missing and reads or creates its keys, without
    /// opening the database, so that the keys can be read beside a running service.
    static BackendKeys openDataFolder(const QString &dataDir);

    QCoro::Task<HttpResponse> handle(HttpRequest request);
    /// Whether a request is answered without waiting on anything (those to the tables: reads,
    /// writes and procedures), so that it can run within a batch of writes (see ServiceQueue).
    static bool answersWithoutWaiting(const HttpRequest &request);
    /// Answers such a request at once; `handle` gives the same answer.
    HttpResponse handleNow(const HttpRequest &request);
    /// Readies a request for the queue on the thread that received it: the body of a write to
    /// the tables is parsed and checked there (RestService::readBody). The answer refusing it, or
    /// none when it goes on. Any thread may call it.
    std::optional<HttpResponse> prepare(HttpRequest &request) const;
    /// Whether a request goes to authentication (sign-up, sign-in, token refresh, sign-out).
    static bool isAuthRoute(const HttpRequest &request);
    /// The most bytes a request's body may have on its route (objects on the storage routes).
    qint64 bodyLimit(const QString &path) const;
    /// Whether a request's body is received into a file of `incomingDir` (an object's bytes).
    static bool receivesIntoFile(const HttpRequest &head);
    /// The folder of bodies being received; emptied when the service starts.
    QString incomingDir() const;
    /// The answer to a request refused on its head alone, before its body is read: the body
    /// (`bodyLength` bytes as announced or sent so far, -1 while unknown) is over its route's
    /// limit, or comes without the key or caller its route takes. None: the request goes on.
    /// Another thread than the service's passes its own `sessions`. The caller found, when the head
    /// was checked and let through, goes to `checked`, so that the table routes need not look
    /// for it again on the service's thread.
    std::optional<HttpResponse> refusalBeforeBody(const HttpRequest &head, qint64 bodyLength, SessionCheck *sessions = nullptr,
                                                  std::shared_ptr<const CheckedCaller> *checked = nullptr) const;
    /// The caller of a request to the tables, storage or functions, or the answer refusing it;
    /// another thread than the service's passes its own `sessions`. `expiresAt`: as for
    /// AuthService::callerFor.
    std::variant<Caller, HttpResponse> callerOf(const HttpRequest &request, SessionCheck *sessions = nullptr,
                                                std::optional<double> *expiresAt = nullptr) const;
    /// The caller found when the request's head was checked (`refusalBeforeBody`), while that still
    /// holds: no session may have ended since and the token has not expired. None: look again.
    const Caller *checkedCallerOf(const HttpRequest &request) const;

    const BackendOptions &options() const { return _options; }
    const BackendKeys &keys() const { return _keys; }
    TableRegistry &tables() { return _tables; }
    ProcedureRegistry &procedures() { return _procedures; }
    FunctionRegistry &functions() { return _functions; }
    StorageService &storage() { return *_storage; }
    AuthService &auth() { return *_auth; }
    RowStore &rows() { return *_rows; }
    BackendDatabase &database() { return *_database; }
    /// The sessions' own file ("auth.db"), beside the database's.
    const AuthDatabase &sessionsFile() const { return *_sessionsFile; }
    /// The realtime hub, on its own thread.
    RealtimeHub &realtime() { return _realtime->hub(); }
    /// Where the tables' writer queues its jobs (set by that queue; none without a server): work the
    /// service begins by itself takes its turns there.
    WriterTurns *writerTurns() const { return _writerTurns; }
    void setWriterTurns(WriterTurns *turns) { _writerTurns = turns; }
    /// The service's own settings: "settings.json" in the data folder (an object; empty when missing).
    Json settings() const;

    /// A connection that a writer's jobs write through, and how to open it again (its statements
    /// kept prepared are dropped first; throws when that fails).
    struct WritingConnection {
        QString name;
        TransactionStatements &statements;
        std::function<void()> reopen;
    };
    /// Those of the tables' writer (the tables', and the service thread's own to the sessions'
    /// file), or with `sessionsWriter` the sessions' writer's.
    std::vector<WritingConnection> writingConnections(bool sessionsWriter);

private:
    /// The caller of a request on the service's thread: the one its head was checked with while
    /// that holds (checkedCallerOf), else looked for again.
    std::variant<Caller, HttpResponse> callerOnServiceThread(const HttpRequest &request) const;
    QCoro::Task<HttpResponse> callFunction(HttpRequest request, QString name, Caller caller);

    BackendOptions _options;
    BackendKeys _keys;
    std::unique_ptr<BackendDatabase> _database;
    std::unique_ptr<AuthDatabase> _sessionsFile;
    TableRegistry _tables;
    ProcedureRegistry _procedures;
    FunctionRegistry _functions;
    std::unique_ptr<RowStore> _rows;
    std::unique_ptr<AuthService> _auth;
    std::unique_ptr<RestService> _rest;
    std::unique_ptr<StorageService> _storage;
    std::unique_ptr<RealtimeHubThread> _realtime;
    QPointer<WriterTurns> _writerTurns;
};

/// The "llm-proxy" function: forwards a call to a model of the catalogue to that model's own
/// endpoint with its provider key, and bills it to the caller's credits.
void registerLlmProxy(BackendService &service);
/// The "login-challenge" function: a signed-in device lets another device sign in by QR code.
void registerLoginChallenges(BackendService &service);
/// The "delete-account" function: the caller's rows, stored objects and user are deleted.
void registerAccountDeletion(BackendService &service);

}  // namespace tl::backend
