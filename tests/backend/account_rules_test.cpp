// The account rules of the service: a user name changes at most once a year, and a user can
// delete their own account (rows, stored objects, sign-in) and nobody else's.
#include <gtest/gtest.h>

#include <QDateTime>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <functional>

#include "store/backend_database.h"
#include "support/backend_service_fixture.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

class AccountRulesTest : public test::BackendServiceFixture {
protected:
    struct User {
        QString id;
        QString token;
    };
    HttpResponse send(const QByteArray &method, const QString &path, const Json &body, const QString &token = {}) {
        HttpRequest r = request(method, path, body.is_null() ? QByteArray() : jsonBytes(body), token);
        if (!body.is_null()) r.headers.insert("content-type", "application/json");
        return handle(r);
    }
    HttpResponse asService(const QByteArray &method, const QString &path, const Json &body = Json()) {
        HttpRequest r = request(method, path, body.is_null() ? QByteArray() : jsonBytes(body), {});
        r.headers.insert("apikey", service->keys().serviceKey.toLatin1());
        r.headers.insert("authorization", "Bearer " + service->keys().serviceKey.toLatin1());
        if (!body.is_null()) r.headers.insert("content-type", "application/json");
        return handle(r);
    }
    User signUp(const QString &email, const QString &username) {
        const auto r = send("POST", "/auth/v1/signup",
                            Json{{"email", email}, {"password", "password-1"}, {"data", Json{{"username", username}}}});
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return {jsonString(r.jsonBody()["user"], "id"), jsonString(r.jsonBody(), "access_token")};
    }
    HttpResponse rename(const User &u, const Json &values) {
        return send("PATCH", "/rest/v1/profiles?id=eq." + u.id, values, u.token);
    }
    Json profile(const QString &userId) {
        const auto rows = asService("GET", "/rest/v1/profiles?id=eq." + userId).jsonBody();
        return rows.empty() ? Json() : rows[0];
    }
};

TEST_F(AccountRulesTest, UserNameChangesOncePerYear) {
    const User alice = signUp("alice@example.com", "alice_1");
    // Choosing the name at sign-up is not a change; the first change is free.
    ASSERT_EQ(rename(alice, Json{{"username", "alice_2"}}).status, 204);
    EXPECT_TRUE(profile(alice.id)["username_changed_at"].is_string());

    const auto again = rename(alice, Json{{"username", "alice_3"}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(jsonString(again.jsonBody(), "code"), "22023");
    EXPECT_TRUE(jsonString(again.jsonBody(), "message").contains("username_change_too_soon"));
    EXPECT_EQ(jsonString(profile(alice.id), "username"), "alice_2");

    // Other fields still change, and the user cannot move the time of the last change.
    EXPECT_EQ(rename(alice, Json{{"display_name", "Alice"}}).status, 204);
    EXPECT_EQ(rename(alice, Json{{"username_changed_at", "2000-01-01T00:00:00.000000+00:00"}, {"username", "alice_3"}}).status, 400);
    EXPECT_EQ(rename(alice, Json{{"username_changed_at", "2000-01-01T00:00:00.000000+00:00"}}).status, 204);
    EXPECT_NE(jsonString(profile(alice.id), "username_changed_at").left(4), "2000");

    // A year and a day later the name may change again.
    const QString longAgo = timestampFromMSecs(QDateTime::currentMSecsSinceEpoch() - 366LL * 86400 * 1000);
    ASSERT_EQ(asService("PATCH", "/rest/v1/profiles?id=eq." + alice.id, Json{{"username_changed_at", longAgo.toStdString()}}).status, 204);
    EXPECT_EQ(rename(alice, Json{{"username", "alice_3"}}).status, 204);
    EXPECT_EQ(rename(alice, Json{{"username", "alice_4"}}).status, 400);
    // Nearly a year is not yet a year.
    const QString almost = timestampFromMSecs(QDateTime::currentMSecsSinceEpoch() - 364LL * 86400 * 1000);
    asService("PATCH", "/rest/v1/profiles?id=eq." + alice.id, Json{{"username_changed_at", almost.toStdString()}});
    EXPECT_EQ(rename(alice, Json{{"username", "alice_4"}}).status, 400);
}

// The profile row comes with the sign-up and goes with the account: a user who could remove
// and remake it would choose a new user name without the year's wait.
TEST_F(AccountRulesTest, UsersUpdateTheirProfileButNeitherRemoveNorMakeIt) {
    const User alice = signUp("alice@example.com", "alice_1");
    ASSERT_EQ(rename(alice, Json{{"username", "alice_2"}}).status, 204);
    auto upsert = [&](const Json &values) {
        HttpRequest r = request("POST", QStringLiteral("/rest/v1/profiles?on_conflict=id"), jsonBytes(values), alice.token);
        r.headers.insert("content-type", "application/json");
        r.headers.insert("prefer", "resolution=merge-duplicates,return=representation");
        return handle(r);
    };
    const Json own{{"id", toStd(alice.id)}};
    const struct {
        const char *what;
        std::function<HttpResponse()> send;
        int status;
        const char *code;
        const char *username;  // the profile's user name afterwards
    } cases[] = {
        {"removing the profile", [&] { return send("DELETE", "/rest/v1/profiles?id=eq." + alice.id, Json(), alice.token); }, 403, "42501", "alice_2"},
        {"inserting it anew", [&] { return send("POST", "/rest/v1/profiles", Json{{"id", toStd(alice.id)}, {"username", "alice_3"}}, alice.token); },
         409, "23505", "alice_2"},
        {"a new name within the year", [&] { return rename(alice, Json{{"username", "alice_3"}}); }, 400, "22023", "alice_2"},
        {"the settings save, an upsert of the row", [&] { return upsert(Json{{"id", toStd(alice.id)}, {"user_settings", {{"a", 1}}}}); }, 201,
         "", "alice_2"},
        {"an upsert with a new name", [&] { return upsert(Json{{"id", toStd(alice.id)}, {"username", "alice_3"}}); }, 400, "22023", "alice_2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const HttpResponse r = c.send();
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        if (*c.code) {
            EXPECT_EQ(jsonString(r.jsonBody(), "code"), c.code);
        }
        EXPECT_EQ(jsonString(profile(alice.id), "username"), c.username);
    }
    // Without its row (it never had one, or the service removed it) a user cannot make one.
    ASSERT_EQ(asService("DELETE", "/rest/v1/profiles?id=eq." + alice.id).status, 204);
    EXPECT_EQ(send("POST", "/rest/v1/profiles", Json{{"id", toStd(alice.id)}, {"username", "alice_3"}}, alice.token).status, 403);
    EXPECT_EQ(upsert(own).status, 403);
    EXPECT_TRUE(profile(alice.id).is_null());
    EXPECT_EQ(send("GET", "/rest/v1/profiles", Json(), alice.token).status, 200);  // and the next request is served
}

// A display name is shown to every friend, member and searcher: the service keeps it to the
// app's 30 characters (UTF-16 code units, as the app counts them), whichever client writes it.
TEST_F(AccountRulesTest, DisplayNamesKeepToTheAppsLength) {
    const User alice = signUp("alice@example.com", "alice_1");
    const QString emoji = QString::fromUcs4(U"\U0001F600");  // two code units
    const struct {
        const char *what;
        Json value;
        int status;
    } cases[] = {
        {"30 Latin letters", toStd(QString(30, u'a')), 204},
        {"30 Chinese characters", toStd(QString(30, QChar(0x679C))), 204},
        {"15 emoji, 30 code units", toStd(emoji.repeated(15)), 204},
        {"none, which clears it", Json(), 204},
        {"31 Latin letters", toStd(QString(31, u'a')), 400},
        {"16 emoji, 32 code units", toStd(emoji.repeated(16)), 400},
        {"a megabyte", toStd(QString(1 << 20, u'x')), 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(rename(alice, Json{{"display_name", "before"}}).status, 204);
        const HttpResponse r = rename(alice, Json{{"display_name", c.value}});
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        if (c.status == 400) {
            EXPECT_EQ(jsonString(r.jsonBody(), "code"), "23514");
            EXPECT_TRUE(jsonString(r.jsonBody(), "details").contains("display_name")) << r.body.toStdString();
            EXPECT_EQ(jsonString(profile(alice.id), "display_name"), "before");
        } else {
            EXPECT_EQ(profile(alice.id)["display_name"], c.value);
        }
    }
    // The name's other fields still save beside a name of the app's length.
    EXPECT_EQ(rename(alice, Json{{"display_name", toStd(QString(30, u'b'))}, {"avatar_url", "https://example.com/a.png"}}).status, 204);
}

TEST_F(AccountRulesTest, DeleteAccountRemovesOnlyTheCallersRowsObjectsAndUser) {
    const User alice = signUp("alice@example.com", "alice_1");
    const User bob = signUp("bob@example.com", "bob_1");
    for (const User *u : {&alice, &bob}) {
        HttpRequest up = request("POST", "/storage/v1/object/avatars/" + u->id + "/a.png", QByteArray("png-bytes"), u->token);
        up.headers.insert("content-type", "image/png");
        ASSERT_EQ(handle(up).status, 200) << handle(up).body.toStdString();
    }

    EXPECT_EQ(send("POST", "/functions/v1/delete-account", Json::object()).status, 401);  // anonymous
    const auto deleted = send("POST", "/functions/v1/delete-account", Json::object(), alice.token);
    ASSERT_EQ(deleted.status, 200) << deleted.body.toStdString();

    EXPECT_TRUE(profile(alice.id).is_null());
    EXPECT_EQ(jsonString(profile(bob.id), "username"), "bob_1");
    const QString alicePhoto = "/storage/v1/object/public/avatars/" + alice.id + "/a.png";
    const QString bobPhoto = "/storage/v1/object/public/avatars/" + bob.id + "/a.png";
    EXPECT_EQ(handle(request("GET", alicePhoto, {}, {})).status / 100, 4);
    EXPECT_EQ(handle(request("GET", bobPhoto, {}, {})).status, 200);
    // The token in hand stops working, and the account cannot sign in again.
    EXPECT_EQ(send("GET", "/rest/v1/profiles", Json(), alice.token).status, 401);
    const auto signIn = send("POST", "/auth/v1/token?grant_type=password", Json{{"email", "alice@example.com"}, {"password", "password-1"}});
    EXPECT_EQ(signIn.status, 400);
    EXPECT_EQ(send("POST", "/auth/v1/token?grant_type=password", Json{{"email", "bob@example.com"}, {"password", "password-1"}}).status, 200);
    // The freed user name can be taken again.
    signUp("carol@example.com", "alice_1");
}

// An account's deletion cut between its two files (the tables' committed, the user gone; the
// sessions' commit failing, as at a stop between the two): no session of the user stays live,
// before the next start or after it, and its refresh token is refused as one not found, the
// answer the app takes for a session that has ended.
TEST_F(AccountRulesTest, ADeletionCutBetweenItsTwoFilesLeavesNoLiveSession) {
    int n = 0;
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
        const QString email = QStringLiteral("cut%1@example.com").arg(++n);
        const auto up = send("POST", "/auth/v1/signup", Json{{"email", toStd(email)}, {"password", "password-1"}});
        ASSERT_EQ(up.status, 200);
        const QString userId = jsonString(up.jsonBody()["user"], "id");
        const QString token = jsonString(up.jsonBody(), "access_token");
        const QString refreshToken = jsonString(up.jsonBody(), "refresh_token");

        sqlite3_commit_hook(service->auth().sessionsAndUsers().getHandle(), [](void *) { return 1; }, nullptr);
        const auto deleted = send("POST", "/functions/v1/delete-account", Json::object(), token);
        sqlite3_commit_hook(service->auth().sessionsAndUsers().getHandle(), nullptr, nullptr);
        EXPECT_NE(deleted.status, 200) << "the deletion was not cut";
        EXPECT_TRUE(profile(userId).is_null());

        if (restarted) {
            service.reset();
            startService(test::quickBackendOptions(dir.filePath(QStringLiteral("data"))));
            SQLite::Statement left(service->auth().sessionsAndUsers(), "SELECT count(*) FROM sessions WHERE user_id = ?");
            left.bind(1, toStd(userId));
            ASSERT_TRUE(left.executeStep());
            EXPECT_EQ(left.getColumn(0).getInt(), 0) << "the gone user's sessions outlived the start";
        }
        EXPECT_EQ(send("GET", "/rest/v1/profiles", Json(), token).status, 401);
        const auto refreshed = send("POST", "/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", toStd(refreshToken)}});
        EXPECT_EQ(refreshed.status, 400);
        EXPECT_EQ(jsonString(refreshed.jsonBody(), "error_code"), QStringLiteral("refresh_token_not_found")) << refreshed.body.toStdString();
    }
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
