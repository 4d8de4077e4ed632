#pragma once
// Whom a request is charged to. Every shared part of the service (the writer, the password
// checks, the readers, the body budget, the connection table and its rooms, the realtime rooms,
// the calls to one model provider) gives its turns and its room out by owner, never by
// connection or by address in memory.
//
// The owner comes from the request itself: the user of its token; the service key; for a
// sign-in or a token's refresh, the account it names (every e-mail nobody has signed up with
// shares one owner); for a sign-up, the address it comes from; for any other caller without a
// token, its address. The callers without a token are one group that is held, as a whole, to a
// share of each part: locally every client comes from 127.x.y.z, and addresses are free.
#include <QString>

#include <functional>

namespace tl::backend {

struct Owner {
    QString id;
    /// One of the callers without a token: counted in their group's share as well as its own.
    bool tokenless = false;

    static Owner user(const QString &userId) { return {QStringLiteral("user:") + userId, false}; }
    static Owner service() { return {QStringLiteral("service"), false}; }
    /// The account a sign-in or refresh names; `known` false: one nobody has signed up with.
    static Owner account(const QString &email, bool known) {
        return known ? Owner{QStringLiteral("account:") + email.trimmed().toLower(), false} : unknownAccounts();
    }
    static Owner unknownAccounts() { return {QStringLiteral("account:(unknown)"), false}; }
    static Owner signUp(const QString &address) { return {QStringLiteral("sign-up:") + address, false}; }
    static Owner address(const QString &address) { return {QStringLiteral("address:") + address, true}; }

    /// The first level of the turns: an owner's own, or the group of callers without a token.
    QString group() const { return tokenless ? tokenlessGroup() : id; }
    static QString tokenlessGroup() { return QStringLiteral("(without a token)"); }

    bool operator==(const Owner &) const = default;
};

}  // namespace tl::backend
