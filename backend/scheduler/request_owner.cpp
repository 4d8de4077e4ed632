#include "scheduler/request_owner.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/backend_keys.h"
#include "store/table_registry.h"

namespace tl::backend {
namespace {

bool isUnder(const QString &path, QLatin1String prefix) {
    return path == prefix || (path.startsWith(prefix) && path.at(prefix.size()) == QLatin1Char('/'));
}

/// A text member of the request's JSON body ("" when absent or not JSON).
QString bodyText(const HttpRequest &request, const char *key) {
    const std::optional<Json> body = parseJson(request.body);
    return body && body->is_object() ? jsonString(*body, key) : QString();
}

/// Runs a one-column look-up and ends its read at once: a statement left stepping holds its
/// snapshot of the database, and the log cannot start again past it.
std::optional<std::string> lookUp(SQLite::Statement &q, const std::string &key) {
    q.reset();
    q.clearBindings();
    q.bind(1, key);
    std::optional<std::string> found;
    if (q.executeStep()) found = q.getColumn(0).getString();
    q.reset();
    return found;
}

}  // namespace

RequestClass classOf(const HttpRequest &request) {
    if (isUnder(request.path, QLatin1String("/auth/v1"))) return RequestClass::SignIn;
    const bool reads = request.method == "GET" || request.method == "HEAD";
    if (reads && request.path.startsWith(QLatin1String("/rest/v1/")) && !request.path.startsWith(QLatin1String("/rest/v1/rpc/")))
        return RequestClass::Read;
    return RequestClass::Write;
}

AccountLookup::AccountLookup(SQLite::Database &db) : _db(db) {}

AccountLookup::~AccountLookup() = default;

bool AccountLookup::known(const QString &email) {
    if (!_known) _known = std::make_unique<SQLite::Statement>(_db, "SELECT id FROM users WHERE email = ?");
    return lookUp(*_known, email.trimmed().toLower().toStdString()).has_value();
}

std::optional<QString> AccountLookup::emailOfRefreshToken(const QString &token) {
    if (!_refreshed)
        _refreshed = std::make_unique<SQLite::Statement>(
            _db, "SELECT users.email FROM refresh_tokens JOIN users ON users.id = refresh_tokens.user_id WHERE token_hash = ?");
    const std::optional<std::string> email = lookUp(*_refreshed, sha256Hex(token.toLatin1()).toStdString());
    if (!email) return std::nullopt;
    return QString::fromStdString(*email);
}

Owner ownerOf(const HttpRequest &request, AccountLookup &accounts) {
    if (classOf(request) == RequestClass::SignIn) {
        const QString sub = request.path.mid(8);
        if (sub == QLatin1String("/signup")) return Owner::signUp(request.peerAddress);
        if (sub == QLatin1String("/token")) {
            const QString grant = request.queryValue(QStringLiteral("grant_type"));
            if (grant == QLatin1String("password")) {
                const QString email = bodyText(request, "email");
                return Owner::signIn(email, !email.isEmpty() && accounts.known(email), request.peerAddress);
            }
            if (grant == QLatin1String("refresh_token")) {
                const QString token = bodyText(request, "refresh_token");
                const std::optional<QString> email = token.isEmpty() ? std::nullopt : accounts.emailOfRefreshToken(token);
                return email ? Owner::account(*email, true) : Owner::unknownAccounts();
            }
        }
    }
    return ownerOfCaller(request.checkedCaller ? &request.checkedCaller->caller : nullptr, request.peerAddress);
}

Owner ownerOfCaller(const Caller *caller, const QString &address) {
    if (caller && caller->isSignedIn()) return Owner::user(caller->userId);
    if (caller && caller->isService()) return Owner::service();
    return Owner::address(address);
}

}  // namespace tl::backend
