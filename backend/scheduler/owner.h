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
//
// Accounts in their first hour (BackendOptions::youngAccountSecs) cost nothing to make either, so
// they are one group too, held as a whole to what one owner may have of each part: a crowd of new
// accounts gets one share between them. Their sign-ins, refreshes and requests all take their
// turns and their room in it.
#include <QString>

#include <functional>

namespace tl::backend {

struct Owner {
    QString id;
    /// One of the callers without a token: counted in their group's share as well as its own.
    bool tokenless = false;
    /// The group it takes its turns in, charged with it (empty: a group of its own).
    QString groupId;

    /// `young`: an account in its first hour (see youngGroup).
    static Owner user(const QString &userId, bool young = false) { return {QStringLiteral("user:") + userId, false, youngOr(young, {})}; }
    static Owner service() { return {QStringLiteral("service"), false, {}}; }
    /// The account a refresh names; `known` false: one nobody has signed up with.
    static Owner account(const QString &email, bool known, bool young = false) {
        return known ? Owner{QStringLiteral("account:") + email.trimmed().toLower(), false, youngOr(young, {})} : unknownAccounts();
    }
    static Owner unknownAccounts() { return {QStringLiteral("account:(unknown)"), false, {}}; }
    /// A sign-in at the account of `email` from `caller`, in the account's group: one caller's
    /// guesses take neither another caller's turns nor its room. A young account's callers are
    /// in the young accounts' group instead.
    static Owner signIn(const QString &email, bool known, const QString &caller, bool young = false) {
        const QString account = Owner::account(email, known).id;
        return {account + QStringLiteral(" from ") + caller, false, youngOr(known && young, account)};
    }
    static Owner signUp(const QString &address) { return {QStringLiteral("sign-up:") + address, false, signUpGroup()}; }
    static Owner address(const QString &address) { return {QStringLiteral("address:") + address, true, {}}; }

    /// The first level of the turns: an owner's own, its group's, or that of the callers without a token.
    QString group() const { return tokenless ? tokenlessGroup() : groupId.isEmpty() ? id : groupId; }
    static QString tokenlessGroup() { return QStringLiteral("(without a token)"); }
    /// Every sign-up, whatever its address: addresses are free, so each is no owner of its own.
    static QString signUpGroup() { return QStringLiteral("(signing up)"); }
    /// Every account in its first hour: accounts are free to make, so a new one is no owner of its
    /// own either.
    static QString youngGroup() { return QStringLiteral("(young accounts)"); }
    bool young() const { return groupId == youngGroup(); }
    /// Whom the room of a part (OwnerShares) is held by: the young accounts together, as one
    /// owner; any other owner by itself.
    const QString &holder() const { return young() ? groupId : id; }

    bool operator==(const Owner &) const = default;

private:
    static QString youngOr(bool young, const QString &group) { return young ? youngGroup() : group; }
};

}  // namespace tl::backend
