// The QR sign-in exchange on the service side: who may see the token, how often, and for how long.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "support/backend_service_fixture.h"
#include "support/blocking_http_client.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

class LoginChallengeTest : public test::BackendServiceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
        options.clockSecs = [this] { return nowSecs.load(); };
        startService(options);
    }
    /// The service's wall clock: a test moves it instead of waiting for a challenge to expire.
    std::atomic<qint64> nowSecs{QDateTime::currentSecsSinceEpoch()};

    HttpResponse post(const QString &path, const Json &body, const QString &token = {}) {
        HttpRequest r = request("POST", path, jsonBytes(body), token);
        r.headers.insert("content-type", "application/json");
        return handle(r);
    }
    HttpResponse challenge(const Json &body, const QString &token = {}) {
        return post(QStringLiteral("/functions/v1/login-challenge"), body, token);
    }
    QString signUp(const QString &email, const Json &data = Json::object()) {
        const auto r = post(QStringLiteral("/auth/v1/signup"), Json{{"email", email}, {"password", "password-1"}, {"data", data}});
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return jsonString(r.jsonBody(), "access_token");
    }
    HttpResponse verify(const QString &tokenHash) {
        return post(QStringLiteral("/auth/v1/verify"), Json{{"type", "magiclink"}, {"token_hash", tokenHash}});
    }
};

TEST_F(LoginChallengeTest, OnlyTheCreatingDeviceReceivesTheTokenAndOnlyOnce) {
    const QString phone = signUp(QStringLiteral("owner@example.com"));
    const auto created = challenge(Json{{"action", "create"}, {"device_name", "Linux (desk)"}});
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    const QString id = jsonString(created.jsonBody(), "challenge_id");
    const QString secret = jsonString(created.jsonBody(), "poll_secret");
    ASSERT_FALSE(id.isEmpty());
    ASSERT_GE(secret.size(), 32);

    // The scanning device sees the device name and the pending state.
    auto seen = challenge(Json{{"action", "get"}, {"challenge_id", id}}, phone);
    ASSERT_EQ(seen.status, 200);
    EXPECT_EQ(jsonString(seen.jsonBody(), "status"), "pending");
    EXPECT_EQ(jsonString(seen.jsonBody(), "device_name"), "Linux (desk)");

    ASSERT_EQ(challenge(Json{{"action", "confirm"}, {"challenge_id", id}}, phone).status, 200);
    // A second confirmation finds it no longer pending.
    EXPECT_EQ(challenge(Json{{"action", "confirm"}, {"challenge_id", id}}, phone).status, 409);

    // Whoever holds only the id (the QR content) learns the status, never the token.
    const auto thirdParty = challenge(Json{{"action", "get"}, {"challenge_id", id}});
    ASSERT_EQ(thirdParty.status, 200);
    EXPECT_EQ(jsonString(thirdParty.jsonBody(), "status"), "confirmed");
    EXPECT_FALSE(thirdParty.jsonBody().contains("hashed_token"));
    EXPECT_EQ(challenge(Json{{"action", "get"}, {"challenge_id", id}, {"poll_secret", "guess"}}).status, 403);

    const auto polled = challenge(Json{{"action", "get"}, {"challenge_id", id}, {"poll_secret", secret}});
    ASSERT_EQ(polled.status, 200);
    const QString token = jsonString(polled.jsonBody(), "hashed_token");
    ASSERT_FALSE(token.isEmpty());
    // Handed out once: the next poll with the secret sees no token.
    const auto again = challenge(Json{{"action", "get"}, {"challenge_id", id}, {"poll_secret", secret}});
    EXPECT_FALSE(again.jsonBody().contains("hashed_token"));

    const auto session = verify(token);
    ASSERT_EQ(session.status, 200) << session.body.toStdString();
    EXPECT_EQ(jsonString(session.jsonBody()["user"], "email"), "owner@example.com");
    EXPECT_EQ(verify(token).status, 403);  // single use
}

// The device that signs in learns whose account confirmed (the code may have been confirmed by
// someone who saw it), and the confirming user reads the device's name as plain text.
TEST_F(LoginChallengeTest, ThePollNamesTheConfirmingAccountAndTheDeviceNameIsPlain) {
    const QString phone = signUp(QStringLiteral("owner@example.com"), Json{{"username", "owner_1"}});
    const QString ownerId = jsonString(handle(request("GET", QStringLiteral("/auth/v1/user"), {}, phone)).jsonBody(), "id");
    HttpRequest named = request("PATCH", "/rest/v1/profiles?id=eq." + ownerId, jsonBytes(Json{{"display_name", "主人"}}), phone);
    named.headers.insert("content-type", "application/json");
    ASSERT_EQ(handle(named).status, 204);

    const auto created = challenge(Json{{"action", "create"}, {"device_name", "  Linux\u202e (desk)\n\tof\u200b Eve  "}});
    const QString id = jsonString(created.jsonBody(), "challenge_id"), secret = jsonString(created.jsonBody(), "poll_secret");
    const Json bySecret{{"action", "get"}, {"challenge_id", id}, {"poll_secret", secret}};
    const Json byId{{"action", "get"}, {"challenge_id", id}};
    EXPECT_EQ(jsonString(challenge(byId, phone).jsonBody(), "device_name"), "Linux (desk) of Eve");
    EXPECT_FALSE(challenge(bySecret).jsonBody().contains("confirmed_by"));  // nobody has confirmed yet

    ASSERT_EQ(challenge(Json{{"action", "confirm"}, {"challenge_id", id}}, phone).status, 200);
    const Json account{{"user_id", toStd(ownerId)}, {"username", "owner_1"}, {"display_name", "主人"}, {"email", "owner@example.com"}};
    const struct {
        const char *what;
        Json body;
        bool named;
    } polls[] = {
        {"the poll with the secret, with the token", bySecret, true},
        {"the poll with the secret, once the token is out", bySecret, true},
        {"a look by the id alone", byId, false},
    };
    for (const auto &c : polls) {
        SCOPED_TRACE(c.what);
        const Json answer = challenge(c.body).jsonBody();
        ASSERT_EQ(answer.contains("confirmed_by"), c.named) << answer.dump();
        if (c.named) {
            EXPECT_EQ(answer["confirmed_by"], account);
        }
    }
}

TEST_F(LoginChallengeTest, RefusesAnonymousConfirmationUnknownIdsAndExpiredChallenges) {
    const auto created = challenge(Json{{"action", "create"}, {"device_name", "Linux (desk)"}});
    const QString id = jsonString(created.jsonBody(), "challenge_id");
    EXPECT_EQ(challenge(Json{{"action", "confirm"}, {"challenge_id", id}}).status, 401);
    EXPECT_EQ(challenge(Json{{"action", "get"}, {"challenge_id", "not-a-challenge"}}).status, 404);
    EXPECT_EQ(challenge(Json{{"action", "launch"}}).status, 400);
    EXPECT_EQ(challenge(Json{{"action", "create"}, {"device_name", 5}}).status, 400);

    // A service configured with a one-second life: the challenge expires and cannot be confirmed.
    QFile settings(dir.filePath(QStringLiteral("data/settings.json")));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(R"({"login_challenge_lifetime_secs": 1})");
    settings.close();
    const QString phone = signUp(QStringLiteral("late@example.com"));
    const auto shortLived = challenge(Json{{"action", "create"}});
    const QString shortId = jsonString(shortLived.jsonBody(), "challenge_id");
    EXPECT_TRUE(shortLived.jsonBody()["device_name"].is_null() || !shortLived.jsonBody().contains("device_name"));
    nowSecs += 1;
    const auto expired = challenge(Json{{"action", "get"}, {"challenge_id", shortId}});
    EXPECT_EQ(jsonString(expired.jsonBody(), "status"), "expired");
    EXPECT_EQ(challenge(Json{{"action", "confirm"}, {"challenge_id", shortId}}, phone).status, 409);
}

// A poll that fails while making the token leaves the challenge as it was: the next poll gets
// the token. The challenge used to be marked handed out first, so it never came.
TEST_F(LoginChallengeTest, APollThatFailsToMakeTheTokenLeavesItForTheNextPoll) {
    const QString phone = signUp(QStringLiteral("owner@example.com"));
    const auto created = challenge(Json{{"action", "create"}});
    const QString id = jsonString(created.jsonBody(), "challenge_id");
    const QString secret = jsonString(created.jsonBody(), "poll_secret");
    ASSERT_EQ(challenge(Json{{"action", "confirm"}, {"challenge_id", id}}, phone).status, 200);

    SQLite::Database &db = service->rows().db();
    db.exec("CREATE TEMP TRIGGER no_tokens BEFORE INSERT ON one_time_tokens BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    const Json poll{{"action", "get"}, {"challenge_id", id}, {"poll_secret", secret}};
    const auto failed = challenge(poll);
    EXPECT_EQ(failed.status, 500) << failed.body.toStdString();
    EXPECT_FALSE(failed.jsonBody().contains("hashed_token"));
    db.exec("DROP TRIGGER no_tokens");

    const auto polled = challenge(poll);
    ASSERT_EQ(polled.status, 200) << polled.body.toStdString();
    const QString token = jsonString(polled.jsonBody(), "hashed_token");
    ASSERT_FALSE(token.isEmpty()) << polled.body.toStdString();
    EXPECT_EQ(verify(token).status, 200);
    EXPECT_FALSE(challenge(poll).jsonBody().contains("hashed_token"));
}

// Every local QR page comes from 127.0.0.1: a client creating challenges it never asks for keeps
// no page without a code. Its challenges give their places up once idle, while every page that
// asks for its own keeps it; a create that finds every place taken by a device still asking is
// answered 429 with the seconds until one may be free.
TEST_F(LoginChallengeTest, EveryPageThatAsksForItsCodeKeepsItAndIdleChallengesMakeRoom) {
    BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
    options.clockSecs = [this] { return nowSecs.load(); };
    options.maxPendingLoginChallenges = 4;
    service.reset();
    startService(options);
    ASSERT_NO_FATAL_FAILURE(listen());
    auto over = [this](const Json &body) { return http("POST", "/functions/v1/login-challenge", jsonBytes(body)); };
    auto create = [&](const char *device) { return over(Json{{"action", "create"}, {"device_name", device}}); };
    auto expectRefused = [](const HttpResponse &r, qint64 secs) {
        EXPECT_EQ(r.status, 429) << r.body.toStdString();
        EXPECT_EQ(r.headerValue("retry-after"), QByteArray::number(secs));
        EXPECT_EQ(r.jsonBody().value("retry_after", Json()), secs);
    };

    // A crowd of challenges nobody asks for fills the places; past them, a create waits.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(create("crowd").status, 200);
    for (int i = 0; i < 8; ++i) expectRefused(create("crowd"), 10);

    // Once idle, they give way: three pages each get a code.
    nowSecs += 10;
    struct Page {
        QString id, secret;
    };
    std::vector<Page> pages;
    for (const char *device : {"Linux (desk 1)", "Linux (desk 2)", "Linux (desk 3)"}) {
        const auto created = create(device);
        ASSERT_EQ(created.status, 200) << device << ' ' << created.body.toStdString();
        pages.push_back({jsonString(created.jsonBody(), "challenge_id"), jsonString(created.jsonBody(), "poll_secret")});
    }
    auto poll = [&](const Page &page) {
        return over(Json{{"action", "get"}, {"challenge_id", page.id}, {"poll_secret", page.secret}});
    };
    // The pages ask for theirs every few seconds; the crowd's last idle challenge makes room for
    // one more, then a create waits for the newest to be idle.
    for (int round = 0; round < 3; ++round) {
        nowSecs += 4;
        for (const Page &page : pages) ASSERT_EQ(jsonString(poll(page).jsonBody(), "status"), "pending");
        if (round == 0) ASSERT_EQ(create("crowd").status, 200);
        else expectRefused(create("crowd"), round == 1 ? 6 : 2);
    }

    // Each page's code still signs its device in.
    const QString phone = signUp(QStringLiteral("owner@example.com"));
    for (const Page &page : pages) {
        ASSERT_EQ(challenge(Json{{"action", "confirm"}, {"challenge_id", page.id}}, phone).status, 200);
        const QString token = jsonString(poll(page).jsonBody(), "hashed_token");
        ASSERT_FALSE(token.isEmpty());
        EXPECT_EQ(verify(token).status, 200);
    }
}

// One caller's crowd of codes is held to its own few: the other devices still get theirs, and at
// the bound of all a device of a caller holding none takes the place of one of a caller holding
// the most, however often those are asked for.
TEST_F(LoginChallengeTest, OneCallersCodesLeaveRoomForTheOtherDevices) {
    BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
    options.clockSecs = [this] { return nowSecs.load(); };
    options.maxPendingLoginChallenges = 8;
    options.maxPendingLoginChallengesPerCaller = 2;
    service.reset();
    startService(options);
    ASSERT_NO_FATAL_FAILURE(listen());
    const std::string headers = "apikey: " + service->keys().publishableKey.toStdString() + "\r\ncontent-type: application/json\r\n";
    struct Code {
        std::string from, id, secret;
    };
    std::vector<Code> codes;
    // From a thread of its own, while this one serves the service's loop.
    auto send = [&](const std::string &from, const Json &body) {
        test::BlockingClient::Answer answer;
        test::runOnThreads(1, [&](int) {
            test::BlockingClient client(port, from.c_str());
            answer = client.send("POST", "/functions/v1/login-challenge", headers, jsonBytes(body).toStdString());
        });
        return answer;
    };
    auto create = [&](const std::string &from) {
        const auto answer = send(from, Json{{"action", "create"}, {"device_name", from}});
        if (answer.status == 200) codes.push_back({from, jsonString(answer.body, "challenge_id").toStdString(),
                                                   jsonString(answer.body, "poll_secret").toStdString()});
        return answer;
    };
    auto status = [&](const Code &code) {
        const auto answer = send(code.from, Json{{"action", "get"}, {"challenge_id", code.id}, {"poll_secret", code.secret}});
        return answer.status == 200 ? jsonString(answer.body, "status").toStdString() : std::to_string(answer.status);
    };

    const struct {
        const char *from;
        int creates;
        int taken;
    } callers[] = {{"127.0.0.2", 10, 2}, {"127.0.0.3", 2, 2}, {"127.0.0.4", 2, 2}, {"127.0.0.5", 2, 2}, {"127.0.0.1", 2, 1}};
    for (const auto &caller : callers) {
        SCOPED_TRACE(caller.from);
        int taken = 0;
        for (int i = 0; i < caller.creates; ++i) {
            const auto answer = create(caller.from);
            if (answer.status == 200) ++taken;
            else EXPECT_EQ(answer.header("retry-after"), QByteArray("10")) << answer.status << ' ' << answer.body.dump();
        }
        EXPECT_EQ(taken, caller.taken);
        // Every code is asked for: none of them idles.
        for (const Code &code : codes) (void)status(code);
    }
    std::map<std::string, int> statuses;
    for (const Code &code : codes) ++statuses[status(code)];
    EXPECT_EQ(statuses["pending"], 8);
    EXPECT_EQ(statuses["404"], 1) << "the code that gave its place up";
    EXPECT_EQ(status(codes.back()), "pending");
}

TEST_F(LoginChallengeTest, SignUpWithAUserNameChecksItAndStoresItOnTheProfile) {
    const struct {
        Json data;
        int status;
        const char *code;
    } cases[] = {
        {Json{{"username", ""}}, 422, "username_required"},
        {Json{{"username", "ab"}}, 422, "username_invalid"},
        {Json{{"username", "has-hyphen"}}, 422, "username_invalid"},
        {Json{{"username", "alice_1"}}, 200, ""},
        {Json{{"username", "alice_1"}}, 422, "username_taken"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data.dump());
        const auto r = post(QStringLiteral("/auth/v1/signup"),
                            Json{{"email", QStringLiteral("u%1@example.com").arg(n++)}, {"password", "password-1"}, {"data", c.data}});
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        if (c.status != 200) {
            EXPECT_EQ(jsonString(r.jsonBody(), "error_code"), c.code);
            EXPECT_TRUE(jsonString(r.jsonBody(), "msg").contains(QLatin1String(c.code)));
        }
    }
    HttpRequest r;
    r.method = "GET";
    r.path = QStringLiteral("/rest/v1/profiles");
    r.query = parseQueryString("select=username");
    r.headers.insert("apikey", service->keys().serviceKey.toLatin1());
    const auto rows = test::runTask(service->handle(r)).jsonBody();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(jsonString(rows[0], "username"), "alice_1");
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
