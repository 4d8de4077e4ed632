// Backend client behaviour that needs no real service: the refresh time limit over a slow
// loopback server, the current-user-id rules, the query-string encoding and the storage paths.
#include <gtest/gtest.h>

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "services/supabase/backend_client.h"
#include "services/supabase/current_user_id_cache.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
// Answers every request with headers at once and a body that trickles for `bodyMs`.
class SlowBodyServer : public QAbstractHttpServer {
public:
    int bodyMs = 1500;
    int requests = 0;
    bool start() { return listen(QHostAddress::LocalHost, 0) != 0; }
    QString url() { return QStringLiteral("http://127.0.0.1:%1").arg(serverPorts().first()); }

protected:
    bool handleRequest(const QHttpServerRequest &, QTcpSocket *socket) override {
        ++requests;
        const QByteArray body = R"({"access_token":"a2","refresh_token":"r2","expires_in":3600,"user":{"id":"u1"}})";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n");
        socket->write(body.left(5));
        socket->flush();
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(bodyMs, socket, [guard, body] {
            if (!guard) return;
            guard->write(body.mid(5));
            guard->flush();
            guard->disconnectFromHost();
        });
        return true;
    }
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}
};

// An authentication service that signs in at once with a new session each time (its user named
// by the e-mail address) and answers a refresh, after `refreshMs`, with `refreshStatus` and
// `refreshCode` (a 200 gives a new session of the same user). Its tables answer, after
// `tableMs`, a request carrying the newest access token, unless `refusal` is set: then a request
// carrying a token issued before the refusal was set gets a 401 with that body.
class ScriptedAuthServer : public QAbstractHttpServer {
public:
    int refreshMs = 300;
    int tableMs = 0;
    int refreshStatus = 400;
    QByteArray refreshCode = "refresh_token_already_used";
    int signIns = 0, refreshes = 0, tableRequests = 0;
    QByteArray refusal;
    int refusedUpTo = 0;  // tokens a1 … a<refusedUpTo> are refused with `refusal`
    QHash<int, QByteArray> userOfToken;  // token number → its user
    QByteArrayList tableRequestUsers;    // the user each table request was sent as
    bool start() { return listen(QHostAddress::LocalHost, 0) != 0; }
    QString url() { return QStringLiteral("http://127.0.0.1:%1").arg(serverPorts().first()); }
    void refuseTokensSoFar(QByteArray body) {
        refusal = std::move(body);
        refusedUpTo = signIns;
    }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override {
        const bool refresh = request.url().query().contains("grant_type=refresh_token");
        QByteArray status = "200 OK", body;
        if (request.url().path().startsWith("/rest/v1/")) {
            ++tableRequests;
            const QByteArray bearer = request.value("authorization");
            const int issued = bearer.startsWith("Bearer a") ? bearer.mid(8).toInt() : 0;
            tableRequestUsers << userOfToken.value(issued, "anonymous");
            body = "[]";
            if (!refusal.isEmpty() && issued <= refusedUpTo) {
                status = "401 Unauthorized";
                body = refusal;
            }
        } else if (refresh && refreshStatus != 200) {
            ++refreshes;
            status = QByteArray::number(refreshStatus) + " Refused";
            body = R"({"code":)" + QByteArray::number(refreshStatus) + R"(,"error_code":")" + refreshCode + R"(","msg":"no"})";
        } else if (request.url().path().endsWith("/logout")) {
            status = "204 No Content";
        } else {
            if (refresh) ++refreshes;
            const Json sent = parseJson(request.body()).value_or(Json::object());
            const QByteArray user = refresh ? userOfToken.value(jsonString(sent, "refresh_token").mid(1).toInt())
                                            : jsonString(sent, "email").section(u'@', 0, 0).toUtf8();
            userOfToken.insert(++signIns, user.isEmpty() ? "u1" : user);
            const QByteArray n = QByteArray::number(signIns);
            body = R"({"access_token":"a)" + n + R"(","refresh_token":"r)" + n + R"(","expires_in":3600,"user":{"id":")" +
                   userOfToken.value(signIns) + R"("}})";
        }
        const QByteArray answer = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                                  "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        QPointer<QTcpSocket> guard(socket);
        const bool table = request.url().path().startsWith("/rest/v1/");
        QTimer::singleShot(refresh ? refreshMs : table ? tableMs : 0, socket, [guard, answer] {
            if (!guard) return;
            guard->write(answer);
            guard->flush();
            guard->disconnectFromHost();
        });
        return true;
    }
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}
};

AuthState state(AuthChangeEvent event, std::optional<QString> user, SignOutReason reason = SignOutReason::None) {
    AuthState s;
    s.event = event;
    s.reason = reason;
    if (user) {
        AuthSession session;
        session.accessToken = "a";
        session.refreshToken = "r";
        session.user.id = *user;
        s.session = session;
    }
    return s;
}
}  // namespace

TEST(RefreshTimeoutHttpClient, OnlyRefreshGrantsAreRefreshes) {
    const struct { const char *method; const char *url; bool refresh; } cases[] = {
        {"POST", "http://h/auth/v1/token?grant_type=refresh_token", true},
        {"POST", "http://h/auth/v1/token?grant_type=password", false},
        {"POST", "http://h/auth/v1/token?grant_type=pkce", false},
        {"GET", "http://h/auth/v1/token?grant_type=refresh_token", false},
        {"POST", "http://h/auth/v1/token/extra?grant_type=refresh_token", false},
        {"POST", "http://h/x/auth/v1/token?grant_type=refresh_token", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(RefreshTimeoutHttpClient::isRefreshRequest(c.method, QUrl(QString::fromLatin1(c.url))), c.refresh);
    }
}

TEST(RefreshTimeoutHttpClient, LimitCoversTheWholeBodyOfARefreshOnly) {
    SlowBodyServer server;
    ASSERT_TRUE(server.start());
    QNetworkAccessManager nam;
    RefreshTimeoutHttpClient http(&nam, std::chrono::milliseconds(400));

    // Headers arrive at once, the body takes 1.5 s: the refresh is aborted at 400 ms.
    HttpRequestSpec refresh;
    refresh.method = "POST";
    refresh.url = QUrl(server.url() + "/auth/v1/token?grant_type=refresh_token");
    refresh.body = R"({"refresh_token":"r1"})";
    const BackendHttpResult aborted = test::runTask(http.send(refresh));
    EXPECT_EQ(aborted.status, 0);
    EXPECT_TRUE(aborted.timedOut);
    EXPECT_EQ(http.activeTimers(), 0);

    // The same slow answer to a password grant is waited for.
    HttpRequestSpec password = refresh;
    password.url = QUrl(server.url() + "/auth/v1/token?grant_type=password");
    const BackendHttpResult slow = test::runTask(http.send(password));
    EXPECT_EQ(slow.status, 200);
    EXPECT_FALSE(slow.timedOut);

    // A refresh that completes in time leaves no timer behind.
    server.bodyMs = 10;
    const BackendHttpResult quick = test::runTask(http.send(refresh));
    EXPECT_EQ(quick.status, 200);
    EXPECT_EQ(http.activeTimers(), 0);
}

TEST(RefreshTimeoutHttpClient, AnswersPastTheBoundAreCutOff) {
    // Read whole, a backend that never stops sending (or announces 10 GB) would be held until the
    // memory ran out; cut off, it reads as a failed request with a reason the user can read.
    constexpr qint64 MiB = 1024 * 1024, endless = 64 * MiB;
    const qint64 inFlight = test::CountingLoopbackServer::inFlightBytes();
    for (const auto &c : test::CountingLoopbackServer::pastABound(endless)) {
        SCOPED_TRACE(c.what);
        test::CountingLoopbackServer server(c.body);
        ASSERT_TRUE(server.listening());
        QNetworkAccessManager nam;
        RefreshTimeoutHttpClient http(&nam, std::chrono::seconds(5), MiB);
        HttpRequestSpec pull;
        pull.url = QUrl(server.url("/rest/v1/cc_chat_sessions?select=*"));
        const BackendHttpResult cut = test::runTask(http.send(pull), std::chrono::seconds(60));
        EXPECT_TRUE(cut.tooLarge);
        EXPECT_EQ(cut.status, 0);
        EXPECT_TRUE(cut.body.isEmpty());
        EXPECT_EQ(cut.errorString, QStringLiteral("服务器的回复过大：超过 1 MiB，已停止接收。"));
        EXPECT_LT(server.bytesSent(), MiB + inFlight);

        // The backend client's own bound (the default) reports the same through its error.
        if (c.body.announced) {
            BackendClient client(BackendConfig{server.url(""), "k"}, QString());
            try {
                test::runTask(client.from("cc_chat_sessions").select("*").executeText(), std::chrono::seconds(60));
                ADD_FAILURE() << "an answer said to be 10 GB was taken";
            } catch (const BackendException &e) {
                EXPECT_EQ(e.error().status, 0);
                EXPECT_EQ(e.error().message, RefreshTimeoutHttpClient::tooLargeText(RefreshTimeoutHttpClient::kDefaultMaxAnswerBytes));
            }
        }
    }

    // An answer within the bound is taken whole.
    test::CountingLoopbackServer server(test::CountingLoopbackServer::EndlessBody{1000, 1000});
    QNetworkAccessManager nam;
    RefreshTimeoutHttpClient http(&nam, std::chrono::seconds(5), 1000);
    HttpRequestSpec pull;
    pull.url = QUrl(server.url("/rest/v1/t"));
    const BackendHttpResult whole = test::runTask(http.send(pull), std::chrono::seconds(60));
    EXPECT_EQ(whole.status, 200);
    EXPECT_FALSE(whole.tooLarge);
    EXPECT_EQ(whole.body, QByteArray(1000, ' '));
}

TEST(BackendClientRefresh, OnlyTheServiceRefusingTheSessionItselfSignsOut) {
    const struct {
        const char *name;
        int status;
        const char *code;
        bool signInMeanwhile;  // another sign-in replaces the session while the refresh is under way
        bool signedOut;
    } cases[] = {
        {"the token is refused", 400, "refresh_token_not_found", false, true},
        {"the service fails", 503, "unavailable", false, false},
        {"the service asks to slow down", 429, "over_request_rate_limit", false, false},
        {"the token was used by the sign-in that came first", 400, "refresh_token_already_used", true, false},
        {"the service finds fault with the request", 400, "validation_failed", false, false},
        {"the service misses the key", 401, "no_api_key", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAuthServer server;
        server.refreshStatus = c.status;
        server.refreshCode = c.code;
        ASSERT_TRUE(server.start());
        BackendClient client(BackendConfig{server.url(), "k"}, QString());
        test::runTask(client.signInWithPassword("a@example.test", "pw"));
        bool signedOut = false;
        QObject::connect(&client, &BackendClient::authStateChanged,
                         [&](const AuthState &s) { signedOut = signedOut || s.event == AuthChangeEvent::SignedOut; });
        auto refreshing = client.refreshSession();
        if (c.signInMeanwhile) test::runTask(client.signInWithPassword("a@example.test", "pw"));
        bool threw = false;
        try {
            const AuthSession kept = test::runTask(std::move(refreshing));
            EXPECT_EQ(kept.refreshToken, "r2");
        } catch (const BackendException &e) {
            threw = true;
            EXPECT_EQ(e.error().status, c.status);
        }
        EXPECT_EQ(signedOut, c.signedOut);
        EXPECT_EQ(threw, !c.signInMeanwhile);
        EXPECT_EQ(client.currentSession().has_value(), !c.signedOut);
        if (c.signInMeanwhile) {
            EXPECT_EQ(client.currentSession()->refreshToken, "r2");
        }
    }
}

// A token the backend holds expired, whatever this device planned, is refreshed once and the
// request sent again; requests that meet it together share that one refresh. A 401 that names no
// token, or a refresh that cannot be made, leaves the answer as it came and the session kept.
TEST(BackendClientRefresh, ARequestRefusedForAnExpiredTokenRefreshesOnceAndIsSentAgain) {
    const struct {
        const char *name;
        QByteArray refusal;
        int refreshStatus;
        int refreshes;
        bool answered;
    } cases[] = {
        {"the token expired", R"({"code":"PGRST303","message":"JWT expired"})", 200, 1, true},
        {"the token is invalid", R"({"code":"PGRST301","message":"invalid JWT"})", 200, 1, true},
        {"a 401 naming no token", R"({"code":"no_api_key","message":"No API key found in request"})", 200, 0, false},
        {"the refresh cannot be made", R"({"code":"PGRST303","message":"JWT expired"})", 503, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAuthServer server;
        server.refreshMs = 50;
        server.refreshStatus = c.refreshStatus;
        server.refreshCode = "unavailable";
        ASSERT_TRUE(server.start());
        BackendClient client(BackendConfig{server.url(), "k"}, QString());
        test::runTask(client.signInWithPassword("a@example.test", "pw"));
        server.refuseTokensSoFar(c.refusal);
        auto first = client.from("notes").select("*").execute();
        auto second = client.from("notes").select("*").execute();
        int answered = 0, refused = 0;
        for (auto *request : {&first, &second}) {
            try {
                EXPECT_EQ(test::runTask(std::move(*request)), Json::array());
                ++answered;
            } catch (const BackendException &e) {
                EXPECT_EQ(e.error().status, 401);
                ++refused;
            }
        }
        EXPECT_EQ(server.refreshes, c.refreshes);
        EXPECT_EQ(answered, c.answered ? 2 : 0);
        EXPECT_EQ(server.tableRequests, c.answered ? 4 : 2) << "each request is sent again once, after the refresh";
        EXPECT_TRUE(client.currentSession().has_value()) << "the session is kept";
    }
}

// A request is made for one user's session. When that user signs out and another signs in while
// it is under way (sent, or waiting for the refresh of its refused token), it ends refused and
// never goes out with the next user's token; nor does the refresh bring the old session back.
TEST(BackendClientRefresh, ARequestOfOneUserNeverGoesOutUnderTheNextUsersSession) {
    const struct {
        const char *name;
        bool refusedFirst;  // the backend refuses the first user's token: the request waits for a refresh
    } cases[] = {
        {"the sign-out comes while the request is under way", false},
        {"the sign-out comes while the refused request waits for its refresh", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAuthServer server;
        server.refreshMs = 300;
        server.refreshStatus = 200;
        server.tableMs = c.refusedFirst ? 0 : 2000;
        ASSERT_TRUE(server.start());
        BackendClient client(BackendConfig{server.url(), "k"}, QString());
        test::runTask(client.signInWithPassword("alice@example.test", "pw"));
        if (c.refusedFirst) server.refuseTokensSoFar(R"({"code":"PGRST303","message":"JWT expired"})");
        auto request = client.from("notes").select("*").execute();
        if (c.refusedFirst) {
            ASSERT_TRUE(test::spinUntil([&] { return server.refreshes == 1; }));
        } else {
            ASSERT_TRUE(test::spinUntil([&] { return server.tableRequests == 1; }));
        }
        test::runTask(client.signOut());
        test::runTask(client.signInWithPassword("bob@example.test", "pw"));
        EXPECT_THROW(test::runTask(std::move(request)), BackendException);
        EXPECT_EQ(server.tableRequestUsers, QByteArrayList{"alice"}) << "sent once, as the user it was made for";
        ASSERT_TRUE(client.currentSession().has_value());
        EXPECT_EQ(client.currentSession()->user.id, "bob");
    }
}

// A stored session is refreshed at start when its life is nearly over, and also when this
// device's clock is behind the one it received the token by: such a clock cannot tell how long
// the token has left.
TEST(BackendClientRefresh, AStoredSessionIsRefreshedAtStartWhenTheClockWentBackSinceItArrived) {
    const struct {
        const char *name;
        qint64 clockOffset;
        int refreshes;
    } cases[] = {
        {"the same clock", 0, 0},
        {"the clock set an hour ahead", 3600 - 30, 1},
        {"the clock set an hour behind", -3600, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAuthServer server;
        server.refreshMs = 0;
        server.refreshStatus = 200;
        ASSERT_TRUE(server.start());
        QTemporaryDir dir;
        const QString file = dir.filePath("session.json");
        {
            BackendClient first(BackendConfig{server.url(), "k"}, file);
            test::runTask(first.signInWithPassword("a@example.test", "pw"));
        }
        BackendClient restarted(BackendConfig{server.url(), "k"}, file);
        restarted.setClock([offset = c.clockOffset] { return QDateTime::currentSecsSinceEpoch() + offset; });
        test::runTask(restarted.initialize());
        EXPECT_EQ(server.refreshes, c.refreshes);
        ASSERT_TRUE(restarted.currentSession().has_value());
        EXPECT_EQ(restarted.currentSession()->accessToken, c.refreshes ? "a2" : "a1");
    }
}

TEST(CurrentUserIdCache, KeepsTheLastKnownIdUntilTheUserSignsOut) {
    CurrentUserIdCache cache(nullptr);
    QList<std::optional<QString>> notified;
    QObject::connect(&cache, &CurrentUserIdCache::changed, [&](const std::optional<QString> &id) { notified << id; });

    cache.rebuild(state(AuthChangeEvent::SignedIn, QString("A")));
    cache.rebuild(state(AuthChangeEvent::TokenRefreshed, QString("A")));  // same id: nobody notified
    cache.rebuild(state(AuthChangeEvent::SignedOut, std::nullopt, SignOutReason::SessionExpired));
    EXPECT_EQ(cache.value(), "A");  // expired session: the id stays
    cache.rebuild(state(AuthChangeEvent::SignedOut, std::nullopt, SignOutReason::UserInitiated));
    EXPECT_EQ(cache.value(), std::nullopt);
    cache.rebuild(state(AuthChangeEvent::SignedIn, QString("B")));
    EXPECT_EQ(notified, (QList<std::optional<QString>>{QString("A"), std::nullopt, QString("B")}));
}

TEST(QueryBuilder, EncodesFiltersSoValuesCannotChangeTheQuery) {
    BackendClient client(BackendConfig{"http://h", "k"}, QString());
    auto q = client.from("notes");
    q.select("id,title").eq("user_id", "u&limit=1").in("tag", Json::array({"a,b", "c", "q\"x"})).is("deleted_at", nullptr)
        .gt("user_seq", 5).orWhere({{"title", "ilike", "%a+b%"}, {"pinned", "eq", true}}).order("user_seq", true).order("id", false, true)
        .limit(10);
    const QString query = q.queryString();
    EXPECT_EQ(query,
              "select=id,title&user_id=eq.u%26limit%3D1&tag=in.(%22a,b%22,c,%22q%5C%22x%22)&deleted_at=is.null"
              "&user_seq=gt.5&or=(title.ilike.%25a%2Bb%25,pinned.eq.true)&order=user_seq.asc,id.desc.nullsfirst&limit=10");
}

TEST(BackendClientStorage, APathThatLeavesItsBucketIsRefusedBeforeAnythingIsSent) {
    SlowBodyServer server;
    server.bodyMs = 0;
    ASSERT_TRUE(server.start());
    BackendClient client(BackendConfig{server.url(), "k"}, QString());
    const auto refused = [&](auto &&call) {
        try {
            call();
        } catch (const BackendException &e) {
            return e.error().code == "invalid_object_path";
        }
        return false;
    };
    const struct {
        const char *bucket;
        const char *path;
    } cases[] = {
        {"stickers", ""},
        {"stickers", "/"},
        {"stickers", "../../../rest/v1/profiles"},
        {"stickers", "u1/./a.png"},
        {"stickers", "u1/%2e%2E/%2e%2e/auth/v1/user"},
        {"stickers", "u1\\..\\..\\x"},
        {"..", "u1/a.png"},
        {"a/b", "u1/a.png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.bucket) + " " + c.path);
        EXPECT_TRUE(refused([&] { test::runTask(client.uploadObject(c.bucket, c.path, "x", "image/png")); }));
        EXPECT_TRUE(refused([&] { test::runTask(client.createSignedUrl(c.bucket, c.path, 60)); }));
        EXPECT_TRUE(refused([&] { test::runTask(client.removeObjects(c.bucket, {"u1/fine.png", c.path})); }));
        EXPECT_TRUE(refused([&] { (void)client.publicUrl(c.bucket, c.path); }));
    }
    EXPECT_EQ(server.requests, 0);

    // Names with dots that are not whole segments are ordinary objects.
    EXPECT_NO_THROW(test::runTask(client.uploadObject("stickers", "u1/..a/b..png", "x", "image/png")));
    EXPECT_EQ(server.requests, 1);
    EXPECT_EQ(client.publicUrl("stickers", "u1/a b.png"), server.url() + "/storage/v1/object/public/stickers/u1/a%20b.png");
}

}  // namespace TL_UNITY_ID
