/*
 * Turns a request into its class and the owner it is charged to. ownerOf looks at the path first:
 * sign-ups, password sign-ins and refreshes are named from the peer address or the JSON body, with
 * AccountLookup telling whether the account exists and is young. Whatever is left goes to
 * ownerOfCaller, which relies on the caller already checked. The look-ups keep their prepared
 * statements between calls until forgetStatements drops them.
 */
#include "scheduler/request_owner.h"

#include <QDateTime>

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/backend_keys.h"
#include "store/table_registry.h"

namespace tl::backend {
namespace {

// The slash test keeps a path such as /auth/v1x out. It stays in range: a longer path that starts
// with the prefix has a character there.
bool isUnder(const QString &path, QLatin1String prefix) {
    return path == prefix || (path.startsWith(prefix) && path.at(prefix.size()) == QLatin1Char('/'));
}

/// A text member of the request's JSON body ("" when absent or not JSON).
QString bodyText(const HttpRequest &request, const char *key) {
    const std::optional<Json> body = parseJson(request.body);
    return body && body->is_object() ? jsonString(*body, key) : QString();
}

}  // namespace

RequestClass classOf(const HttpRequest &request) {
    if (isUnder(request.path, QLatin1String("/auth/v1"))) return RequestClass::SignIn;
    const bool reads = request.method == "GET" || request.method == "HEAD";
    // Procedures are left out even when called with GET, so they count as writes.
    if (reads && request.path.startsWith(QLatin1String("/rest/v1/")) && !request.path.startsWith(QLatin1String("/rest/v1/rpc/")))
        return RequestClass::Read;
    return RequestClass::Write;
}

bool isYoungAccount(qint64 since, qint64 youngSecs) {
    // With youngSecs 3600, an account 3599 seconds old is young and one 3600 old is not. A
    // youngSecs of 0 turns this off, and a missing creation time, read as 0, counts as old.
    return youngSecs > 0 && since > 0 && QDateTime::currentSecsSinceEpoch() - since < youngSecs;
}

AccountLookup::AccountLookup(SQLite::Database &db, qint64 youngSecs) : _db(db), _youngSecs(youngSecs) {}

// Defined here because the header only declares SQLite::Statement, and unique_ptr needs the whole
// type to delete it.
AccountLookup::~AccountLookup() = default;

std::optional<AccountLookup::Account> AccountLookup::byEmail(const QString &email) {
    if (!_byEmail)
        _byEmail = std::make_unique<SQLite::Statement>(_db, "SELECT email, CAST(strftime('%s', created_at) AS INTEGER) FROM users WHERE email = ?");
    return lookUp(*_byEmail, email.trimmed().toLower().toStdString());
}

// Only the token's hash is matched, so a hit tells whom to charge, not whether the token may still
// be used.
std::optional<AccountLookup::Account> AccountLookup::byRefreshToken(const QString &token) {
    if (!_byRefreshToken)
        _byRefreshToken = std::make_unique<SQLite::Statement>(
            _db, "SELECT users.email, CAST(strftime('%s', users.created_at) AS INTEGER) FROM refresh_tokens "
                 "JOIN users ON users.id = refresh_tokens.user_id WHERE token_hash = ?");
    return lookUp(*_byRefreshToken, sha256Hex(token.toLatin1()).toStdString());
}

void AccountLookup::forgetStatements() {
    _byEmail.reset();
    _byRefreshToken.reset();
}

std::optional<AccountLookup::Account> AccountLookup::lookUp(SQLite::Statement &q, const std::string &key) {
    // The read ends at once: a statement left stepping holds its snapshot of the database, and
    // the log cannot start again past it.
    q.reset();
    q.clearBindings();
    q.bind(1, key);
    std::optional<Account> found;
    if (q.executeStep()) found = Account{QString::fromStdString(q.getColumn(0).getString()), isYoungAccount(q.getColumn(1).getInt64(), _youngSecs)};
    q.reset();
    return found;
}

Owner ownerOf(const HttpRequest &request, AccountLookup &accounts) {
    if (classOf(request) == RequestClass::SignIn) {
        // The prefix /auth/v1 has 8 characters, so /auth/v1/token leaves /token.
        const QString sub = request.path.mid(8);
        if (sub == QLatin1String("/signup")) return Owner::signUp(request.peerAddress);
        if (sub == QLatin1String("/token")) {
            const QString grant = request.queryValue(QStringLiteral("grant_type"));
            if (grant == QLatin1String("password")) {
                const QString email = bodyText(request, "email");
                const auto account = email.isEmpty() ? std::nullopt : accounts.byEmail(email);
                return Owner::signIn(email, account.has_value(), request.peerAddress, account && account->young);
            }
            if (grant == QLatin1String("refresh_token")) {
                const QString token = bodyText(request, "refresh_token");
                const auto account = token.isEmpty() ? std::nullopt : accounts.byRefreshToken(token);
                return account ? Owner::account(account->email, true, account->young) : Owner::unknownAccounts();
            }
        }
    }
    // Other authentication paths and grant types end up here too.
    return ownerOfCaller(request.checkedCaller ? &request.checkedCaller->caller : nullptr, request.peerAddress);
}

Owner ownerOfCaller(const Caller *caller, const QString &address) {
    if (caller && caller->isSignedIn()) return Owner::user(caller->userId, caller->youngAccount);
    if (caller && caller->isService()) return Owner::service();
    return Owner::address(address);
}

}  // namespace tl::backend
