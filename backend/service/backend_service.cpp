/*
 * Builds the backend's parts in dependency order and takes each request from the check of its head
 * to its answer. A request's head can be checked on another thread through refusalBeforeBody,
 * which refuses it early or leaves the caller it found with the request. On the service thread,
 * handle picks the route by path prefix and reuses that caller while no session has changed and
 * the token has not expired, otherwise it looks again. Requests to the tables run straight through
 * handleNow, while authentication and functions are coroutines that may suspend. Refusals and
 * failures are shaped for the route, since storage clients expect another error body than the
 * rest.
 */
#include "service/backend_service.h"

#include <QDir>
#include <QFile>

#include <SQLiteCpp/Exception.h>

#include "service/backend_reader.h"
#include "store/storage_retry.h"
#include "tables/schema.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl::backend {
namespace {

bool isUnder(const QString &path, const char *prefix) {
    const QLatin1String p(prefix);
    return path == p || path.startsWith(p + QLatin1Char('/'));
}

bool isStorageRoute(const QString &path) { return isUnder(path, "/storage/v1"); }

HttpResponse payloadTooLarge(const QString &path, qint64 limit) {
    if (isStorageRoute(path))
        return storageError(413, QStringLiteral("Payload too large"), QStringLiteral("The object exceeded the maximum allowed size"));
    return HttpResponse::json(413, Json{{"code", "PGRST413"}, {"message", "Payload Too Large"},
                                        {"details", QStringLiteral("The body exceeds %1 bytes").arg(limit)}, {"hint", nullptr}});
}

}  // namespace

BackendKeys BackendService::openDataFolder(const QString &dataDir) {
    if (dataDir.isEmpty()) throw StateError(QStringLiteral("No data folder given"));
    if (!QDir().mkpath(dataDir)) throw StateError(QStringLiteral("Cannot create the data folder ") + dataDir);
    // Set on every opening, so a folder that already existed with wider permissions is narrowed
    // too, before keys are read from it or created in it.
    QFile::setPermissions(dataDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return loadOrCreateKeys(dataDir);
}

// The order of the steps matters: each part is handed references to those built before it, and the
// registrations at the end call into storage and authentication. Failures to open the databases,
// start the hub or migrate are rethrown as StateError with a text that names the step.
BackendService::BackendService(BackendOptions options, QObject *parent) : QObject(parent), _options(std::move(options)) {
    _keys = openDataFolder(_options.dataDir);
    try {
        const QDir data(_options.dataDir);
        _database = std::make_unique<BackendDatabase>(data.filePath(QStringLiteral("backend.db")), _options.maxLogBytes);
        _sessionsFile = std::make_unique<AuthDatabase>(data.filePath(QStringLiteral("auth.db")), data.filePath(QStringLiteral("backend.db")));
    } catch (const std::exception &e) {
        throw StateError(QStringLiteral("Cannot open the database: ") + QString::fromUtf8(e.what()));
    }
    try {
        _rows = std::make_unique<RowStore>(_database->db(), _tables);
    } catch (const std::exception &e) {
        throw StateError(QString::fromUtf8(e.what()));
    }
    try {
        _auth = std::make_unique<AuthService>(_rows->transactions(), *_sessionsFile, _database->openReads(), _keys, _options);
    } catch (const SQLite::Exception &e) {
        throw StateError(QStringLiteral("Cannot open the sessions' database: ") + QString::fromUtf8(e.what()));
    }
    _rest = std::make_unique<RestService>(*_rows, _tables, _procedures, *_auth, _options, _options.writeBudgetMs);
    _storage = std::make_unique<StorageService>(_database->db(), *_rows, _keys, _options);
    // A client heartbeats at least every half minute: two idle times without a frame is a socket
    // left behind, holding a connection's place.
    try {
        // The BackendReader made here takes the database, the sessions' file, the session changes
        // and the registries from this service, so the hub can only start once those members are
        // set.
        _realtime = std::make_unique<RealtimeHubThread>([this] {
            return std::make_unique<RealtimeHub>(*_auth, *_rows, std::make_unique<BackendReader>(*this), 2 * qint64(_options.idleTimeoutMs),
                                                 _options.realtimeJoinTimeoutMs);
        });
    } catch (const SQLite::Exception &e) {
        throw StateError(QStringLiteral("The realtime hub cannot read the database: ") + QString::fromUtf8(e.what()));
    }
    // Bodies left by a service that stopped while it received them.
    QDir(incomingDir()).removeRecursively();
    // The removal above takes the folder itself along with its contents, so it is made again
    // before an upload needs it.
    QDir().mkpath(incomingDir());
    // The callbacks reach storage and authentication through `this`, so both must exist by now,
    // and the callbacks must not be called once the service is gone.
    registerBuiltins(Schema{_tables, _procedures, *_rows, [this](BucketSpec bucket) { _storage->addBucket(std::move(bucket)); },
                            [this](SignUpCheck check) { _auth->onSignUpCheck(std::move(check)); },
                            [this](UserCreated callback) { _auth->onUserCreated(std::move(callback)); }});
    registerLlmProxy(*this);
    registerLoginChallenges(*this);
    registerAccountDeletion(*this);
    try {
        // Comes after registerBuiltins, which receives the same table registry that the row store
        // was built on.
        _rows->migrateLegacyRows();
    } catch (const std::exception &e) {
        throw StateError(QStringLiteral("Cannot migrate the database: ") + QString::fromUtf8(e.what()));
    }
}

BackendService::~BackendService() {
    // Signalled while every member is still alive. The hub is then destroyed before the
    // authentication service, the row store and the database that it and its reader refer to.
    emit _rows->closing();
    _realtime.reset();
}

// Read from disk at each call, so an edit of the file reaches the next function call without a
// restart. A file that cannot be opened or parsed, or that holds something other than an object,
// such as [1, 2], counts as empty settings.
Json BackendService::settings() const {
    QFile f(QDir(_options.dataDir).filePath(QStringLiteral("settings.json")));
    if (!f.open(QIODevice::ReadOnly)) return Json::object();
    const auto j = parseJson(f.readAll());
    return j && j->is_object() ? *j : Json::object();
}

// The entries hold references into this service's parts and closures over `this`, so they must not
// outlive it.
std::vector<BackendService::WritingConnection> BackendService::writingConnections(bool sessionsWriter) {
    if (sessionsWriter)
        return {{QStringLiteral("the sessions' writer"), _auth->sessionsWriter().transactions, [this] { _auth->sessionsWriter().reopen(); }}};
    return {{QStringLiteral("the tables' writer"), _rows->transactions(),
             [this] {
                 // Prepared statements belong to the connection they were made on, so they are
                 // dropped before that connection is replaced.
                 _rows->forgetStatements();
                 _database->reopen();
             }},
            {QStringLiteral("the service thread's sessions"), _auth->sessionsHere().transactions, [this] { _auth->sessionsHere().reopen(); }}};
}

bool BackendService::answersWithoutWaiting(const HttpRequest &request) { return isUnder(request.path, "/rest/v1"); }

bool BackendService::isAuthRoute(const HttpRequest &request) { return isUnder(request.path, "/auth/v1"); }

std::optional<HttpResponse> BackendService::prepare(HttpRequest &request) const {
    if (!answersWithoutWaiting(request)) return std::nullopt;
    // The size is checked first, so that an oversized body is never parsed.
    if (const qint64 limit = bodyLimit(request.path); request.bodySize() > limit) return payloadTooLarge(request.path, limit);
    if (auto refusal = RestService::readBody(request, request.path.mid(8), _options)) return restError(*refusal);
    return std::nullopt;
}

HttpResponse BackendService::handleNow(const HttpRequest &request) {
    // Declared before everything else, so that it is destroyed last, after the answer has been
    // made, on each way out of the function.
    const AuthService::SessionsSettle settle{*_auth};
    const QString &path = request.path;
    if (const qint64 limit = bodyLimit(path); request.bodySize() > limit) return payloadTooLarge(path, limit);
    const auto callerOr = callerOnServiceThread(request);
    if (const auto *refusal = std::get_if<HttpResponse>(&callerOr)) return *refusal;
    return _rest->handle(request, path.mid(8), std::get<Caller>(callerOr));
}

std::variant<Caller, HttpResponse> BackendService::callerOnServiceThread(const HttpRequest &request) const {
    // The caller found from the head: the same answer as looking again, without the lookups on the
    // one thread that writes.
    if (const Caller *checked = checkedCallerOf(request)) return *checked;
    // No SessionCheck is passed, which stands for the service thread's own, so this function
    // belongs to that thread alone.
    return callerOf(request);
}

// The request is taken by value because the coroutine can suspend: its frame must own what it
// reads afterwards. The order of the routes decides who needs a caller: authentication, keyless
// storage routes and unknown paths are answered before one is looked for.
QCoro::Task<HttpResponse> BackendService::handle(HttpRequest request) {
    // Leaves before `settle` is made, since handleNow makes its own.
    if (answersWithoutWaiting(request)) co_return handleNow(request);
    const AuthService::SessionsSettle settle{*_auth};
    const QString path = request.path;
    auto under = [&path](const char *prefix) { return isUnder(path, prefix); };
    const bool storageRoute = isStorageRoute(path);
    if (const qint64 limit = bodyLimit(path); request.bodySize() > limit) co_return payloadTooLarge(path, limit);
    if (under("/auth/v1")) co_return co_await _auth->handle(request, path.mid(8));

    // "/storage/v1" is 11 characters long, so "/storage/v1/object/a" becomes "/object/a". These
    // routes are served with no caller at all, whatever key or token came along.
    if (storageRoute && StorageService::isKeylessRoute(request.method, path.mid(11)))
        co_return _storage->handle(request, path.mid(11), std::nullopt);

    if (!storageRoute && !under("/functions/v1"))
        co_return HttpResponse::json(404, Json{{"message", "no Route matched with those values"}});

    const auto callerOr = callerOnServiceThread(request);
    if (const auto *refusal = std::get_if<HttpResponse>(&callerOr)) co_return *refusal;
    const Caller caller = std::get<Caller>(callerOr);
    if (storageRoute) {
        // The request and the caller are only borrowed, not moved from, so the call can be run
        // more than once. An exception becomes an answer here: JSON of the wrong kind is the
        // client's error (400), anything else is logged and answered with a general 500 that keeps
        // the details out.
        co_return retryStorageOnce(
            QStringLiteral("objects"), [&] { return _storage->handle(request, path.mid(11), caller); },
            [](const std::exception &e) {
                if (const auto *kind = dynamic_cast<const Json::exception *>(&e))
                    return storageError(400, QStringLiteral("InvalidRequest"), wrongJsonKind(*kind).message);
                logLine(QStringLiteral("[backend] storage failure: ") + QString::fromUtf8(e.what()));
                return storageError(500, QStringLiteral("internal"), QStringLiteral("internal storage failure"));
            });
    }
    // Skips 14 characters, the prefix and its slash, so "/functions/v1/llm-proxy" gives the bare
    // name "llm-proxy".
    co_return co_await callFunction(request, path.mid(14), caller);
}

qint64 BackendService::bodyLimit(const QString &path) const {
    return isStorageRoute(path) ? _options.maxObjectBytes : _options.maxJsonBodyBytes;
}

bool BackendService::receivesIntoFile(const HttpRequest &head) {
    return isStorageRoute(head.path) && StorageService::isUploadRoute(head.method, head.path.mid(11));
}

QString BackendService::incomingDir() const { return QDir(_options.dataDir).filePath(QStringLiteral("incoming")); }

// An unknown length of -1 passes the size check, yet counts as having a body in the tests against
// 0, so such a request must still show its key or caller.
std::optional<HttpResponse> BackendService::refusalBeforeBody(const HttpRequest &head, qint64 bodyLength, SessionCheck *sessions,
                                                              std::shared_ptr<const CheckedCaller> *checked) const {
    // Cleared first, so that a return without a caller cannot leave the one of an earlier request
    // in place.
    if (checked) checked->reset();
    const QString &path = head.path;
    const qint64 limit = bodyLimit(path);
    if (bodyLength > limit) return payloadTooLarge(path, limit);
    if (isUnder(path, "/auth/v1")) {
        // A token's user is whom its request to authentication is charged to (see ownerOf); the
        // route checks the token again itself.
        if (checked && !head.header("authorization").isEmpty()) {
            const quint64 sessionChanges = _auth->sessionChanges().load();
            std::optional<double> expiresAt;
            const auto callerOr = callerOf(head, sessions, &expiresAt);
            // A token that does not hold is no refusal here: `checked` just stays empty and the
            // authentication route decides.
            if (const auto *caller = std::get_if<Caller>(&callerOr))
                *checked = std::make_shared<const CheckedCaller>(CheckedCaller{*caller, sessionChanges, expiresAt});
        }
        if (bodyLength == 0) return std::nullopt;
        QString apiKey = QString::fromLatin1(head.header("apikey"));
        if (apiKey.isEmpty()) apiKey = head.queryValue(QStringLiteral("apikey"));
        if (!_auth->isKnownApiKey(apiKey)) return authError(401, QStringLiteral("no_api_key"), QStringLiteral("Invalid API key"));
        return std::nullopt;
    }
    if (isUnder(path, "/rest/v1") || isUnder(path, "/functions/v1") ||
        (isStorageRoute(path) && !StorageService::isKeylessRoute(head.method, path.mid(11)))) {
        // Read before the sessions are: a session ended while they are looked at moves it.
        const quint64 sessionChanges = _auth->sessionChanges().load();
        std::optional<double> expiresAt;
        const auto callerOr = callerOf(head, sessions, &expiresAt);
        // A request without a body is refused where it is answered, on a connection kept open;
        // its caller is still found here when there is one, since the service's thread takes
        // each user's requests in turn by it.
        if (const auto *refusal = std::get_if<HttpResponse>(&callerOr)) return bodyLength == 0 ? std::nullopt : std::optional(*refusal);
        // Every bucket stores objects under their owner's id: an upload with the publishable key
        // alone (it ships in the app) is refused before its bytes are taken.
        const Caller &caller = std::get<Caller>(callerOr);
        if (bodyLength != 0 && receivesIntoFile(head) && !caller.isSignedIn() && !caller.isService())
            return StorageService::anonymousUploadRefusal();
        if (checked) *checked = std::make_shared<const CheckedCaller>(CheckedCaller{caller, sessionChanges, expiresAt});
    }
    // Keyless storage routes and unknown paths also end here, with `checked` left empty.
    return std::nullopt;
}

// The pointer leads into the request's own CheckedCaller and is valid only while the request holds
// it. A change of any session voids every caller found before it: one found at count 41 is looked
// for again once the count is 42.
const Caller *BackendService::checkedCallerOf(const HttpRequest &request) const {
    const CheckedCaller *checked = request.checkedCaller.get();
    if (!checked || checked->sessionChanges != _auth->sessionChanges().load()) return nullptr;
    // The second of expiry already counts as expired: with `expiresAt` 1000, the caller holds at
    // 999 and not at 1000. Without an expiry, the count of session changes alone decides.
    if (checked->expiresAt && *checked->expiresAt <= double(_auth->nowSecs())) return nullptr;
    return &checked->caller;
}

std::variant<Caller, HttpResponse> BackendService::callerOf(const HttpRequest &request, SessionCheck *sessions,
                                                            std::optional<double> *expiresAt) const {
    // Functions, as on the hosted service's gateway, also take a signed-in user's token alone.
    auto callerOr = _auth->callerFor(request, sessions, expiresAt);
    const QByteArray authorization = request.header("authorization");
    // The token alone is tried only when no "apikey" header was sent, so a wrong key stays
    // refused. "Bearer " is 7 characters long, hence a longer header is needed for there to be a
    // token.
    if (isUnder(request.path, "/functions/v1") && std::holds_alternative<AuthFailure>(callerOr) && request.header("apikey").isEmpty() &&
        authorization.size() > 7 && authorization.left(7).compare("bearer ", Qt::CaseInsensitive) == 0)
        callerOr = _auth->callerForToken(QString::fromLatin1(authorization.mid(7).trimmed()), sessions, expiresAt);
    if (const auto *f = std::get_if<AuthFailure>(&callerOr)) {
        if (isStorageRoute(request.path)) return storageError(f->status, QStringLiteral("Unauthorized"), f->message);
        return HttpResponse::json(f->status, Json{{"code", f->code}, {"details", nullptr}, {"hint", nullptr}, {"message", f->message}});
    }
    return std::get<Caller>(callerOr);
}

QCoro::Task<HttpResponse> BackendService::callFunction(HttpRequest request, QString name, Caller caller) {
    const FunctionHandler *handler = name.contains('/') ? nullptr : _functions.find(name);
    if (!handler)
        co_return HttpResponse::json(404, Json{{"code", "NOT_FOUND"}, {"message", "Requested function was not found"}});
    FunctionCall call;
    call.caller = caller;
    call.body = request.body.isEmpty() ? Json() : parseJson(request.body).value_or(Json());
    // A body that does not parse is refused only when it was announced as JSON. With another
    // content type the function runs with a null `body` and can read the raw bytes from
    // `call.request`.
    if (!request.body.isEmpty() && call.body.is_null() && request.header("content-type").contains("json"))
        co_return HttpResponse::json(400, Json{{"error", "Malformed JSON body"}});
    // Moved only now, since the body and the content type were read from it above; `request` must
    // not be used below.
    call.request = std::move(request);
    call.settings = settings();
    call.rows = _rows.get();
    call.auth = _auth.get();
    try {
        // Awaited inside the try, so an exception thrown after the function has suspended is
        // caught below as well.
        const FunctionResult result = co_await (*handler)(std::move(call));
        HttpResponse response;
        // A stream without a raw body gets an empty one, and the result's JSON `body` is used only
        // when neither is set.
        if (result.rawBody || result.stream) {
            response.status = result.status;
            response.body = result.rawBody.value_or(QByteArray());
            response.stream = result.stream;
            response.contentType = result.contentType;
        } else {
            response = HttpResponse::json(result.status, result.body);
        }
        for (const auto &[name, value] : result.headers) response.setHeader(name, value);
        co_return response;
    } catch (const Json::exception &e) {
        // Json::exception is itself a std::exception, so this handler must stand before the
        // general one, or wrong input would be answered as a failure of the server.
        co_return HttpResponse::json(400, Json{{"error", wrongJsonKind(e).message}});
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[backend] function ") + name + QStringLiteral(" failed: ") + QString::fromUtf8(e.what()));
        co_return HttpResponse::json(500, Json{{"error", "The function failed"}});
    }
}

}  // namespace tl::backend
