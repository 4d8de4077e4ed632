#pragma once
// Whom a request is charged to (see Owner), and its class: both taken from the request itself,
// never from the connection it came on or the request before it.
#include <QString>

#include <memory>
#include <optional>

#include "scheduler/http_types.h"
#include "scheduler/owner.h"

namespace SQLite {
class Database;
class Statement;
}

namespace tl::backend {

struct Caller;

/// What a request asks of the service's shared parts.
enum class RequestClass {
    SignIn,  // to authentication: signing up or in, refreshing a token, the current user, signing out
    Write,   // everything else the writer's thread runs: writes, procedures, storage, functions
    Read,    // a plain read of the tables, answered by a server thread's own reader
};

RequestClass classOf(const HttpRequest &request);

/// Whether an account that signed up at `since` (seconds since the epoch, by the system's clock,
/// as accounts are stamped) is still new: signed up less than `youngSecs` ago.
bool isYoungAccount(qint64 since, qint64 youngSecs);

/// The look-ups `ownerOf` makes of the accounts, on one connection to the database: each a
/// single indexed read. One per thread (a connection's statements serve one thread at a time).
class AccountLookup {
public:
    /// `youngSecs`: how long an account counts as new (BackendOptions::youngAccountSecs).
    AccountLookup(SQLite::Database &db, qint64 youngSecs);
    ~AccountLookup();
    struct Account {
        QString email;
        bool young = false;
    };
    /// The account signed up with `email`; none when nobody has.
    std::optional<Account> byEmail(const QString &email);
    /// The account a refresh token was issued to; none for a token never issued.
    std::optional<Account> byRefreshToken(const QString &token);
    /// Drops its prepared statements (its connection is about to close).
    void forgetStatements();

private:
    std::optional<Account> lookUp(SQLite::Statement &q, const std::string &key);

    SQLite::Database &_db;
    const qint64 _youngSecs;
    std::unique_ptr<SQLite::Statement> _byEmail;
    std::unique_ptr<SQLite::Statement> _byRefreshToken;
};

/// The owner of a request: for a sign-in the account it names with the address it comes from, in
/// the account's group (every e-mail nobody has signed up with is one account; a new account's in
/// the new accounts' group), for a token's
/// refresh the account it names, for a sign-up the address it comes from (among every sign-up), else
/// the user of the token its head was checked with (see HttpRequest::checkedCaller), the service
/// key, or for any other caller without a token its address.
Owner ownerOf(const HttpRequest &request, AccountLookup &accounts);

/// The owner a request's caller makes it: the user of its token (a new account's among the new
/// accounts), the service key, or, for no caller or one without a token, the address it comes from.
Owner ownerOfCaller(const Caller *caller, const QString &address);

}  // namespace tl::backend
