/*
 * Checks to whom ownerOf charges a request and which class classOf gives it, using accounts signed
 * up at the fixture's service. A request is built by received, which sets its peer and has the
 * service check its head; ownerOf then judges it with an AccountLookup over the service's sessions
 * and users. The first test compares id, tokenless flag, group and class over many kinds of
 * request. The second starts the service again with a window for young accounts, ages one of two
 * accounts in the database, and compares young() and holder().
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "scheduler/request_owner.h"
#include "support/backend_service_fixture.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

class RequestOwnerTest : public test::BackendServiceFixture {
protected:
    /// A request as a server thread hands it on: its head checked, from `peer`.
    HttpRequest received(const QByteArray &method, const QString &target, const Json &body, const QString &token,
                         const QString &peer = QStringLiteral("127.0.0.7")) {
        // A null Json stands for no body, which is what the GET cases below ask for with nullptr.
        HttpRequest r = request(method, target, body.is_null() ? QByteArray() : jsonBytes(body), token);
        r.peerAddress = peer;
        // The head check is given checkedCaller to fill, so it runs before the request goes to
        // ownerOf. A refusal fails the test, but the request is still returned.
        EXPECT_FALSE(service->refusalBeforeBody(r, r.body.size(), nullptr, &r.checkedCaller));
        return r;
    }
};

// Each request is charged to whom it names or shows: a sign-in to the account named with its
// caller, in the account's group (every e-mail nobody signed up with one account, however it is
// spelt), a refresh to the account of its token, a sign-up to its address among every sign-up,
// anything with a user's token to that user (also at authentication), and any other caller
// without a token to its address, in the tokenless group.
TEST_F(RequestOwnerTest, EachRequestIsChargedToWhomItNamesOrShows) {
    // The e-mail is signed up in mixed case, the expected owners use lower case, and one sign-in
    // sends capitals after a leading space: all these spellings must lead to the same owner.
    const HttpResponse signedUp = handle(request("POST", QStringLiteral("/auth/v1/signup"),
                                                 jsonBytes(Json{{"email", "Owner@Example.com"}, {"password", "password-1"}}), {}));
    ASSERT_EQ(signedUp.status, 200) << signedUp.body.toStdString();
    const QString token = jsonString(signedUp.jsonBody(), "access_token");
    const QString refresh = jsonString(signedUp.jsonBody(), "refresh_token");
    const QString userId = jsonString(signedUp.jsonBody()["user"], "id");
    // The second argument is the window for young accounts in seconds, for which the next test
    // passes 3600.
    AccountLookup accounts(service->auth().sessionsAndUsers(), 0);

    // The refresh case expects this owner though its body holds only a refresh token, so ownerOf
    // has to get from the token to the account. The flag is false below for an e-mail without an
    // account.
    const Owner account = Owner::account(QStringLiteral("owner@example.com"), true);
    const Owner signIn = Owner::signIn(QStringLiteral("owner@example.com"), true, QStringLiteral("127.0.0.7"));
    // A wrong password changes nothing here: a sign-in is charged by the e-mail it names, and a
    // user's token sent along does not move it to that user. The class does not follow from the
    // method alone: a GET of a procedure is a Write, and a GET of the current user a SignIn.
    const struct {
        const char *what;
        HttpRequest request;
        Owner owner;
        RequestClass kind;
    } cases[] = {
        {"sign-in", received("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                             Json{{"email", " OWNER@example.com"}, {"password", "wrong"}}, {}, QStringLiteral("127.0.0.7")),
         signIn, RequestClass::SignIn},
        {"sign-in with a token", received("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                                          Json{{"email", "owner@example.com"}, {"password", "x"}}, token),
         signIn, RequestClass::SignIn},
        {"sign-in from another caller", received("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                                                 Json{{"email", "owner@example.com"}, {"password", "x"}}, {}, QStringLiteral("127.0.0.8")),
         Owner::signIn(QStringLiteral("owner@example.com"), true, QStringLiteral("127.0.0.8")), RequestClass::SignIn},
        {"sign-in at an unknown e-mail", received("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                                                  Json{{"email", "nobody@example.com"}, {"password", "x"}}, {}),
         Owner::signIn(QStringLiteral("nobody@example.com"), false, QStringLiteral("127.0.0.7")), RequestClass::SignIn},
        {"refresh", received("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"), Json{{"refresh_token", refresh}}, {}),
         account, RequestClass::SignIn},
        {"refresh of a token never issued", received("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"),
                                                     Json{{"refresh_token", "made-up"}}, {}),
         Owner::unknownAccounts(), RequestClass::SignIn},
        {"sign-up", received("POST", QStringLiteral("/auth/v1/signup"), Json{{"email", "new@example.com"}, {"password", "p"}}, {},
                             QStringLiteral("127.0.0.9")),
         Owner::signUp(QStringLiteral("127.0.0.9")), RequestClass::SignIn},
        {"current user", received("GET", QStringLiteral("/auth/v1/user"), nullptr, token), Owner::user(userId), RequestClass::SignIn},
        {"read", received("GET", QStringLiteral("/rest/v1/notes?select=id"), nullptr, token), Owner::user(userId), RequestClass::Read},
        {"write", received("POST", QStringLiteral("/rest/v1/notes"), Json{{"id", "a"}}, token), Owner::user(userId), RequestClass::Write},
        {"procedure", received("GET", QStringLiteral("/rest/v1/rpc/anything"), nullptr, token), Owner::user(userId), RequestClass::Write},
        {"service key", received("GET", QStringLiteral("/rest/v1/notes"), nullptr, service->keys().serviceKey), Owner::service(),
         RequestClass::Read},
        {"without a token", received("GET", QStringLiteral("/rest/v1/notes"), nullptr, {}, QStringLiteral("127.0.0.8")),
         Owner::address(QStringLiteral("127.0.0.8")), RequestClass::Read},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Id, flag and group are compared apart, so a failure tells which is wrong. ownerOf is
        // asked anew each time and must give the same answer for the same request.
        EXPECT_EQ(ownerOf(c.request, accounts).id, c.owner.id);
        EXPECT_EQ(ownerOf(c.request, accounts).tokenless, c.owner.tokenless);
        EXPECT_EQ(ownerOf(c.request, accounts).group(), c.owner.group());
        EXPECT_EQ(classOf(c.request), c.kind);
    }
}

// An account in its first hour takes its turns and its room among the new accounts, whatever it
// sends: its sign-ins (from any caller), refreshes and requests with its token. An older account's
// are its own, as before; so are an unknown e-mail's.
TEST_F(RequestOwnerTest, ANewAccountsRequestsAreChargedAmongTheNewAccounts) {
    BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
    options.youngAccountSecs = 3600;
    // The service running so far is ended before another starts with the new options. received
    // goes through the service pointer, so it uses the new one from here on.
    service.reset();
    startService(options);
    struct Account {
        QString email, token, refresh, userId;
    };
    const auto signUp = [&](const char *email) {
        const HttpResponse r = handle(request("POST", QStringLiteral("/auth/v1/signup"), jsonBytes(Json{{"email", email}, {"password", "password-1"}}), {}));
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return Account{QString::fromLatin1(email), jsonString(r.jsonBody(), "access_token"), jsonString(r.jsonBody(), "refresh_token"),
                       jsonString(r.jsonBody()["user"], "id")};
    };
    const Account fresh = signUp("fresh@example.com"), older = signUp("older@example.com");
    SQLite::Statement aged(service->rows().db(), "UPDATE users SET created_at = '2020-01-01T00:00:00.000000+00:00' WHERE id = ?");
    aged.bind(1, older.userId.toStdString());
    // One changed row proves that the id matched. With none, the older account would still be
    // young and the loop below would fail for a reason hard to see.
    ASSERT_EQ(aged.exec(), 1);
    // Made after the UPDATE, so the lookup cannot have seen the older account with its first
    // creation time.
    AccountLookup accounts(service->auth().sessionsAndUsers(), options.youngAccountSecs);

    for (const auto &[account, young] : {std::pair{fresh, true}, std::pair{older, false}}) {
        SCOPED_TRACE(account.email.toStdString());
        // These go through received and ownerOf but are never handled, so the wrong password does
        // not matter. The two sign-ins differ only in their peer: the caller's address must not
        // change whether the account is young.
        const HttpRequest requests[] = {
            received("POST", QStringLiteral("/auth/v1/token?grant_type=password"), Json{{"email", toStd(account.email)}, {"password", "x"}}, {}),
            received("POST", QStringLiteral("/auth/v1/token?grant_type=password"), Json{{"email", toStd(account.email)}, {"password", "x"}}, {},
                     QStringLiteral("127.0.0.9")),
            received("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"), Json{{"refresh_token", toStd(account.refresh)}}, {}),
            received("GET", QStringLiteral("/auth/v1/user"), nullptr, account.token),
            received("GET", QStringLiteral("/rest/v1/notes?select=id"), nullptr, account.token),
            received("POST", QStringLiteral("/rest/v1/notes"), Json{{"id", "a"}}, account.token),
        };
        for (const HttpRequest &r : requests) {
            SCOPED_TRACE(r.path.toStdString());
            const Owner owner = ownerOf(r, accounts);
            EXPECT_EQ(owner.young(), young) << owner.id.toStdString();
            // For the fresh account all six requests, from either address, share one holder, the
            // young group; for the older account the holder is the id of each request's own owner.
            EXPECT_EQ(owner.holder(), young ? Owner::youngGroup() : owner.id);
        }
    }
    // No account has this e-mail, so there is no creation time that could make it young.
    const HttpRequest unknown = received("POST", QStringLiteral("/auth/v1/token?grant_type=password"), Json{{"email", "nobody@example.com"}, {"password", "x"}}, {});
    EXPECT_FALSE(ownerOf(unknown, accounts).young());
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
