#pragma once
// Whom a request is charged to. Every shared part of the service (the writer, the password
// checks, the readers, the body budget, the connection table and its rooms, the realtime rooms,
// the calls to one model provider) gives its turns and its room out by owner, never by
// connection or by address in memory.
//
// The owner comes from the request itself: the user of its token; the service key; for a
// sign-in with a password, the account it names together with the caller (the address it comes
// from: the requests carry nothing else that tells callers apart), every e-mail nobody has signed
// up with being one account; for a token's refresh, the account it names; for a sign-up, the
// address it comes from; for any other caller without a token, its address. The callers without
// a token are one group that is held, as a whole, to a share of each part: locally every client
// comes from 127.x.y.z, and addresses are free. So are the sign-ups, together, and the callers of
// one account's sign-ins take their turns as that account.
#include <QString>

#include <functional>

namespace tl::backend {

struct Owner {
    QString id;
    /// One of the callers without a token: counted in their group's share as well as its own.
    bool tokenless = false;
    /// The group it takes its turns in, charged with it (empty: a group of its own).
    QString groupId;

    static Owner user(const QString &userId) { return {QStringLiteral("user:") + userId, false, {}}; }
    static Owner service() { return {QStringLiteral("service"), false, {}}; }
    /// The account a refresh names; `known` false: one nobody has signed up with.
    static Owner account(const QString &email, bool known) {
        return known ? Owner{QStringLiteral("account:") + email.trimmed().toLower(), false, {}} : unknownAccounts();
    }
    static Owner unknownAccounts() { return {QStringLiteral("account:(unknown)"), false, {}}; }
    /// A sign-in at the account of `email` from `caller`, in the account's group: one caller's
    /// guesses take neither another caller's turns nor its room.
    static Owner signIn(const QString &email, bool known, const QString &caller) {
        const QString account = Owner::account(email, known).id;
        return {account + QStringLiteral(" from ") + caller, false, account};
    }
    static Owner signUp(const QString &address) { return {QStringLiteral("sign-up:") + address, false, signUpGroup()}; }
    static Owner address(const QString &address) { return {QStringLiteral("address:") + address, true, {}}; }

    /// The first level of the turns: an owner's own, its group's, or that of the callers without a token.
    QString group() const { return tokenless ? tokenlessGroup() : groupId.isEmpty() ? id : groupId; }
    static QString tokenlessGroup() { return QStringLiteral("(without a token)"); }
    /// Every sign-up, whatever its address: addresses are free, so each is no owner of its own.
    static QString signUpGroup() { return QStringLiteral("(signing up)"); }

    bool operator==(const Owner &) const = default;
};

}  // namespace tl::backend
