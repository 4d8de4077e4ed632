// What one party's sign-ins, sign-ups and refreshes may cost everyone else's: password checks are
// taken in turn by account and caller (every unknown e-mail one account), a check whose client
// has gone is never hashed, a caller that must wait out its wrong guesses is told so at once and
// holds no place, every sign-up is one group on a quarter of the hashes, and a used refresh token
// presented again by many sessions at once neither keeps working nor grows the tokens kept.
// Through the HTTP server on loopback with its worker threads on.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <tuple>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/password_checks.h"
#include "store/backend_database.h"
#include "support/backend_program.h"
#include "support/backend_service_fixture.h"
#include "support/blocking_http_client.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

using test::BlockingClient;

/// Sends `request` whole on a connection of its own, waits `holdMs` and resets it.
void sendAndReset(quint16 port, const std::string &request, int holdMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
}

// Four hashing threads beside a crowd of checks at unknown e-mails that would hold each of them
// until released: the crowd runs on half of the threads, a second crowd (one account's guessers
// from many addresses) on one more, and another account's sign-in still finds the last one free,
// hashed while every check of the crowds is held.
TEST(PasswordChecksShares, AGroupRunsHalfTheThreadsAndTheLastOneIsKeptForAGroupRunningNone) {
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    auto releaseAll = [&] {
        {
            const std::lock_guard guard(lock);
            release = true;
        }
        released.notify_all();
    };
    std::atomic<int> crowdHashing{0};
    auto held = [&] {
        ++crowdHashing;
        std::unique_lock guard(lock);
        released.wait(guard, [&] { return release; });
    };
    std::atomic<bool> victimHashed{false};
    // Released however the test ends: the checks' threads are waited for as they go.
    struct ReleasedAtEnd {
        std::function<void()> release;
        ~ReleasedAtEnd() { release(); }
    };
    PasswordChecks checks({.atOnce = 4, .atOncePerGroup = 2, .perOwner = 8, .queued = 4096, .signUpsAtOnce = 1});
    const ReleasedAtEnd atEnd{releaseAll};
    std::vector<QCoro::Task<PasswordChecks::Outcome>> crowd;
    for (int i = 0; i < 8; ++i)
        crowd.push_back(checks.run(Owner::signIn(QStringLiteral("nobody%1@example.com").arg(i), false, QStringLiteral("127.0.0.2")), nullptr, held));
    for (int i = 0; i < 8; ++i)
        crowd.push_back(checks.run(Owner::signIn(QStringLiteral("target@example.com"), true, QStringLiteral("127.0.1.%1").arg(i + 1)), nullptr, held));
    ASSERT_TRUE(test::spinUntil([&] { return crowdHashing >= 3; }));
    test::spin(50);  // a fourth would have started by now
    EXPECT_EQ(crowdHashing, 3) << "the crowds took the thread kept for a group running none";

    auto victim = checks.run(Owner::signIn(QStringLiteral("victim@example.com"), true, QStringLiteral("127.0.0.1")), nullptr,
                             [&] { victimHashed = true; });
    EXPECT_TRUE(test::spinUntil([&] { return victimHashed.load(); }, 2000)) << "the victim's check waited for the crowd's to end";
    EXPECT_EQ(checks.peak(), 4);
    releaseAll();
    EXPECT_EQ(test::runTask(std::move(victim)), PasswordChecks::Outcome::Ran);
    for (auto &check : crowd) EXPECT_EQ(test::runTask(std::move(check)), PasswordChecks::Outcome::Ran);
    EXPECT_EQ(crowdHashing, 16);
}

class PasswordTurnsTest : public test::BackendServiceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        start([](BackendOptions &) {});
    }
    /// A fresh service of the options below, as `change` leaves them.
    void start(const std::function<void(BackendOptions &)> &change) {
        server.reset();
        service.reset();
        BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
        options.serverThreads = 4;
        // Hashes of tens of milliseconds, few at a time: a crowd of checks takes a while to drain.
        options.passwordOpsLimit = 2;
        options.passwordMemLimit = 32 * 1024 * 1024;
        options.passwordHashesAtOnce = kAtOnce;
        options.clockSecs = [this] { return nowSecs.load(); };
        change(options);
        startService(options);
        ASSERT_NO_FATAL_FAILURE(listen());
    }
    static constexpr int kAtOnce = 1;
    /// The most hashes counted from just before a victim sends its sign-in to its answer when it
    /// is taken in turn: those running as it sends, those begun in their place while its request
    /// is still read and its account looked up (a hash takes longer than that), and its own.
    static constexpr int kVictimWaitsAtMost = 2 * kAtOnce + 1;
    std::atomic<qint64> nowSecs{QDateTime::currentSecsSinceEpoch()};

    std::string headers() const {
        return "apikey: " + service->keys().publishableKey.toStdString() + "\r\ncontent-type: application/json\r\n";
    }
    static std::string credentials(const std::string &email, const std::string &password = "password-1") {
        return jsonBytes(Json{{"email", email}, {"password", password}}).toStdString();
    }
    /// A password sign-in on a connection of its own from `from`, on a thread of its own while
    /// this one serves the service's loop (`onThisThread`: already on a client's thread).
    BlockingClient::Answer signInFrom(const char *from, const std::string &email, const std::string &password,
                                      bool onThisThread = false) const {
        BlockingClient::Answer answer;
        auto send = [&](int) {
            BlockingClient client(port, from);
            answer = client.send("POST", "/auth/v1/token?grant_type=password", headers(), credentials(email, password));
        };
        if (onThisThread) send(0);
        else test::runOnThreads(1, send);
        return answer;
    }
    std::string signInRequest(const std::string &email) const {
        const std::string body = credentials(email);
        return "POST /auth/v1/token?grant_type=password HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers() +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    Json signUp(const std::string &email) {
        const HttpResponse r = http("POST", "/auth/v1/signup", QByteArray::fromStdString(credentials(email)));
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return r.jsonBody();
    }
    qint64 checks() const { return service->auth().passwordChecks(); }
};

// Six clients sending right-password sign-ins of one account and resetting each at once: the
// victim's sign-in, sent while their checks would still be draining, is checked within the next
// few hashes, and the checks of the clients that went are never hashed.
TEST_F(PasswordTurnsTest, SignInsOfClientsThatResetNeitherDelayAnotherAccountNorGetHashed) {
    signUp("attacker@example.com");
    signUp("victim@example.com");
    const qint64 before = checks();
    constexpr int kAttackers = 6, kEach = 20;
    std::atomic<int> attacking{kAttackers};
    qint64 sentAt = 0, answeredAt = 0;
    BlockingClient::Answer victim;
    test::runOnThreads(kAttackers + 1, [&](int t) {
        if (t < kAttackers) {
            // Each held long enough to be read and queued, then reset.
            for (int i = 0; i < kEach; ++i) sendAndReset(port, signInRequest("attacker@example.com"), 20);
            --attacking;
            return;
        }
        while (attacking > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        BlockingClient client(port);
        sentAt = checks();
        victim = client.send("POST", "/auth/v1/token?grant_type=password", headers(), credentials("victim@example.com"));
        answeredAt = checks();
    });
    ASSERT_EQ(victim.status, 200) << victim.body.dump();
    EXPECT_FALSE(jsonString(victim.body, "access_token").isEmpty());
    EXPECT_LE(answeredAt - sentAt, kVictimWaitsAtMost) << "the victim's check waited behind the attacker's";
    // What was queued of the attacker's drains: none of it for a client still there.
    test::spin(500);
    EXPECT_LT(checks() - before - 1, kAttackers * kEach / 4) << "checks of clients that had gone were hashed";
}

// A caller that must wait out its wrong guesses is answered 429 with Retry-After at once, holding
// no place in the sign-in room: twelve such sign-ins beside a room of eight leave another user's
// sign-in and refresh served.
TEST_F(PasswordTurnsTest, SignInsThatMustWaitHoldNoPlaceInTheSignInRoom) {
    ASSERT_NO_FATAL_FAILURE(start([](BackendOptions &options) {
        options.maxSignInConnections = 8;
        options.signInGuessesPerCaller = {1, 20000, 20000, 15 * 60 * 1000};
    }));
    const Json victim = signUp("victim@example.com");
    const char *const guesser = "127.0.0.3";
    // The free guess, then the one that makes the guesser wait twenty seconds.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(signInFrom(guesser, "nobody@example.com", "wrong").status, 400);

    // More of them than the room holds, at most a roomful at once (a crowd arriving faster than it
    // is answered is turned away by the room's cap, which is not what this checks): each must be
    // answered 429 at once, far within its twenty seconds, so that the room's places go on to the
    // next ones and to the victim.
    constexpr int kRoom = 8, kWaiting = 12;
    std::atomic<int> answered{0};
    std::vector<BlockingClient::Answer> waiting(kWaiting);
    std::vector<qint64> waitedMs(kWaiting, 0);
    BlockingClient::Answer signedIn, refreshed;
    // A place given back by a client that closed a moment ago may reach the room after the next
    // connection comes: turned away for room, a client tries again shortly, as the app does.
    const auto beyondTheRoom = [](const std::function<BlockingClient::Answer()> &send) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            BlockingClient::Answer answer = send();
            if (answer.status != 503 || timer.elapsed() >= 10000) return std::pair{answer, timer.elapsed()};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    test::runOnThreads(kWaiting + 1, [&](int t) {
        if (t < kWaiting) {
            while (answered < t - (kRoom - 1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::tie(waiting[t], waitedMs[t]) = beyondTheRoom([&] {
                BlockingClient client(port, guesser);
                return client.send("POST", "/auth/v1/token?grant_type=password", headers(), credentials("nobody@example.com", "wrong"));
            });
            ++answered;
            return;
        }
        while (answered < kWaiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        signedIn = beyondTheRoom([&] { return signInFrom("127.0.0.1", "victim@example.com", "password-1", true); }).first;
        refreshed = beyondTheRoom([&] {
            BlockingClient client(port);
            return client.send("POST", "/auth/v1/token?grant_type=refresh_token", headers(),
                               jsonBytes(Json{{"refresh_token", jsonString(victim, "refresh_token")}}).toStdString());
        }).first;
    });
    EXPECT_EQ(signedIn.status, 200) << signedIn.body.dump();
    EXPECT_EQ(refreshed.status, 200) << refreshed.body.dump();
    for (int t = 0; t < kWaiting; ++t) {
        EXPECT_EQ(waiting[t].status, 429) << waiting[t].body.dump();
        EXPECT_FALSE(waiting[t].header("retry-after").isEmpty());
        EXPECT_LT(waitedMs[t], 10000) << "a sign-in that must wait was held for its delay";
    }
}

// Forty wrong guesses at the victim's e-mail from another caller: the victim's right password is
// checked within the next few hashes, and its success leaves the guesser waiting.
TEST_F(PasswordTurnsTest, GuessesFromAnotherCallerNeverHoldAnAccountsRightPassword) {
    constexpr GuessDelay kDelay{5, 30000, 30000, 15 * 60 * 1000};
    ASSERT_NO_FATAL_FAILURE(start([&](BackendOptions &options) { options.signInGuessesPerCaller = kDelay; }));
    signUp("victim@example.com");
    const char *const guesser = "127.0.0.2";
    constexpr int kGuessers = 8, kEach = 5;
    std::atomic<int> started{0};
    std::map<int, int> guesses;
    std::mutex guessesLock;
    qint64 sentAt = 0, answeredAt = 0;
    BlockingClient::Answer victim;
    test::runOnThreads(kGuessers + 1, [&](int t) {
        if (t < kGuessers) {
            BlockingClient client(port, guesser);
            ++started;
            for (int i = 0; i < kEach; ++i) {
                const int status = client.send("POST", "/auth/v1/token?grant_type=password", headers(),
                                               credentials("victim@example.com", "wrong-" + std::to_string(t * kEach + i)))
                                       .status;
                const std::lock_guard guard(guessesLock);
                ++guesses[status];
            }
            return;
        }
        while (started < kGuessers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        BlockingClient client(port);
        sentAt = checks();
        victim = client.send("POST", "/auth/v1/token?grant_type=password", headers(), credentials("victim@example.com"));
        answeredAt = checks();
    });
    ASSERT_EQ(victim.status, 200) << victim.body.dump();
    EXPECT_LE(answeredAt - sentAt, kVictimWaitsAtMost) << "the victim's check waited behind the guesser's";
    EXPECT_EQ(guesses[400] + guesses[429], kGuessers * kEach);
    EXPECT_EQ(guesses[400], kDelay.freeGuesses + 1) << "the guesser was checked past its wait";
    EXPECT_EQ(signInFrom(guesser, "victim@example.com", "password-1").status, 429) << "the victim's success forgot the guesser's wait";
}

// Sign-ups from sixteen addresses at once are one group: a quarter of the hashes at most run for
// them, and all of them together are held to a rate.
TEST_F(PasswordTurnsTest, SignUpsFromManyAddressesAreOneGroupOnAQuarterOfTheHashes) {
    ASSERT_NO_FATAL_FAILURE(start([](BackendOptions &options) {
        options.passwordHashesAtOnce = 4;
        options.signUpsInAll = {10, 60 * 1000};
    }));
    constexpr int kAddresses = 16;
    std::vector<int> statuses(kAddresses);
    test::runOnThreads(kAddresses, [&](int t) {
        const std::string from = "127.0.1." + std::to_string(t + 1);
        BlockingClient client(port, from.c_str());
        statuses[t] = client.send("POST", "/auth/v1/signup", headers(), credentials("new" + std::to_string(t) + "@example.com")).status;
    });
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 10);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kAddresses - 10);
    EXPECT_EQ(service->auth().peakPasswordHashes(), 1);
}

// 64 sign-ins at e-mails nobody signed up with are one account's: a few are queued, the rest
// refused at once, and another user's sign-in is checked among the next few hashes. None is
// answered 503.
TEST_F(PasswordTurnsTest, ACrowdOfUnknownEmailsIsOneAccountInTheTurns) {
    signUp("victim@example.com");
    constexpr int kCrowd = 64;
    std::atomic<int> sent{0};
    std::vector<int> statuses(kCrowd);
    qint64 sentAt = 0, answeredAt = 0;
    BlockingClient::Answer victim;
    test::runOnThreads(kCrowd + 1, [&](int t) {
        if (t < kCrowd) {
            BlockingClient client(port);
            ++sent;
            statuses[t] = client.send("POST", "/auth/v1/token?grant_type=password", headers(),
                                      credentials("nobody" + std::to_string(t) + "@example.com"))
                              .status;
            return;
        }
        while (sent < kCrowd) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the crowd's requests have come
        BlockingClient client(port);
        sentAt = checks();
        victim = client.send("POST", "/auth/v1/token?grant_type=password", headers(), credentials("victim@example.com"));
        answeredAt = checks();
    });
    ASSERT_EQ(victim.status, 200) << victim.body.dump();
    EXPECT_LE(answeredAt - sentAt, kVictimWaitsAtMost) << "the victim's check waited behind the crowd's";
    std::map<int, int> byStatus;
    for (const int status : statuses) ++byStatus[status];
    EXPECT_EQ(byStatus[503], 0);
    EXPECT_EQ(byStatus[400] + byStatus[429], kCrowd);
    EXPECT_GT(byStatus[429], 0) << "the crowd was given places in line past its cap";
}

// 64 sessions of one account presenting one used refresh token at once: at most one is the
// token's retry, the session ends at the next, and the tokens kept stay a handful; the account's
// other session refreshes on, and the stored tokens of a session rotating often stay bounded.
TEST_F(PasswordTurnsTest, AUsedRefreshTokenPresentedByManyIsRetriedOnceAndKeepsTheTokensBounded) {
    const Json first = signUp("storm@example.com");
    const std::string used = jsonString(first, "refresh_token").toStdString();
    const std::string refreshTarget = "/auth/v1/token?grant_type=refresh_token";
    auto refresh = [&](const std::string &token) {
        return http("POST", QByteArray::fromStdString(refreshTarget), jsonBytes(Json{{"refresh_token", token}}));
    };
    const HttpResponse rotated = refresh(used);
    ASSERT_EQ(rotated.status, 200) << rotated.body.toStdString();
    const HttpResponse other = http("POST", "/auth/v1/token?grant_type=password", QByteArray::fromStdString(credentials("storm@example.com")));
    ASSERT_EQ(other.status, 200);

    constexpr int kSessions = 64;
    std::atomic<int> answered{0}, working{0};
    test::runOnThreads(kSessions, [&](int) {
        BlockingClient client(port);
        for (int i = 0; i < 4; ++i) {
            const int status = client.send("POST", refreshTarget, headers(), jsonBytes(Json{{"refresh_token", used}}).toStdString()).status;
            ++answered;
            if (status == 200) ++working;
        }
    });
    EXPECT_EQ(answered, 4 * kSessions);
    EXPECT_LE(working, 1) << "a used token kept working";
    auto storedTokens = [this] {
        SQLite::Statement q(service->auth().sessionsAndUsers(), "SELECT count(*) FROM refresh_tokens");
        q.executeStep();
        return q.getColumn(0).getInt();
    };
    EXPECT_LE(storedTokens(), 1 + AuthService::kSpentRefreshTokensKept + 1);
    EXPECT_EQ(refresh(jsonString(rotated.jsonBody(), "refresh_token").toStdString()).status, 400) << "the session did not end";

    // The other session rotates on; however often, it keeps a handful of tokens.
    std::string token = jsonString(other.jsonBody(), "refresh_token").toStdString();
    for (int i = 0; i < 50; ++i) {
        const HttpResponse next = refresh(token);
        ASSERT_EQ(next.status, 200) << next.body.toStdString();
        token = jsonString(next.jsonBody(), "refresh_token").toStdString();
    }
    EXPECT_LE(storedTokens(), 1 + AuthService::kSpentRefreshTokensKept);
}


// The backend program pinned to one processor, so that every connection is on its one loop: a
// user signs in, and before its next request comes 300 connections of a guesser who must wait
// out its wrong guesses fill the sign-in room past its 256 places, each answered at once and kept
// open. The room's crowd makes room from its own connections: the user's connection, which
// signed in first and idled the longest, carries its read, and the user signs in again.
TEST(PasswordTurnsProgram, ThreeHundredWaitingGuessersLeaveASignedInConnectionItsNextRequest) {
    if (QStandardPaths::findExecutable(QStringLiteral("taskset")).isEmpty()) GTEST_SKIP() << "taskset is missing";
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine)) ++cpu;
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    const std::string apikey = "apikey: " + BackendService::openDataFolder(data).publishableKey.toStdString() + "\r\n";
    test::BackendProgram backend;
    backend.wrapper = {QStringLiteral("taskset"), QStringLiteral("-c"), QString::number(cpu)};
    ASSERT_TRUE(backend.start(data));
    auto credentials = [](const char *email, const char *password) { return Json{{"email", email}, {"password", password}}.dump(); };
    const std::string signIn = "/auth/v1/token?grant_type=password";
    {
        test::Pipeline client(backend.port);
        ASSERT_EQ(client.call("POST", "/auth/v1/signup", apikey, credentials("victim@example.com", "password-1")).status, 200);
    }
    // The guesser's free guesses, and the one that makes it wait.
    for (int i = 0; i < 6; ++i) {
        test::Pipeline guess(backend.port);
        ASSERT_EQ(guess.call("POST", signIn, apikey, credentials("nobody@example.com", "wrong")).status, 400);
    }

    test::Pipeline user(backend.port);
    const auto signedIn = user.call("POST", signIn, apikey, credentials("victim@example.com", "password-1"));
    ASSERT_EQ(signedIn.status, 200) << signedIn.body.toStdString();
    const std::string token = jsonString(parseJson(signedIn.body).value_or(Json()), "access_token").toStdString();

    constexpr int kGuessers = 300;
    std::vector<std::unique_ptr<test::Pipeline>> guessers;
    std::map<int, int> answered;
    for (int i = 0; i < kGuessers; ++i) {
        guessers.push_back(std::make_unique<test::Pipeline>(backend.port));
        ++answered[guessers.back()->call("POST", signIn, apikey, credentials("nobody@example.com", "wrong")).status];
    }
    EXPECT_EQ(answered[429] + answered[400], kGuessers) << "a waiting guess was refused its place or not answered";
    EXPECT_GT(answered[429], kGuessers / 2);

    const auto read = user.call("GET", "/rest/v1/orchard_plant_groups?select=id&limit=1", apikey + "Authorization: Bearer " + token + "\r\n", "");
    EXPECT_EQ(read.status, 200) << "the signed-in connection was closed to make room for the guesser";
    test::Pipeline again(backend.port);
    EXPECT_EQ(again.call("POST", signIn, apikey, credentials("victim@example.com", "password-1")).status, 200);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
