// The one thread that writes is shared fairly, by the time each owner has used it: while one
// user (or one connection, or sixteen accounts) keeps the writer busy, another user's sign-in and
// write are each answered after at most a few of the first one's requests, long before its queue
// has drained. Told by the order of the answers, not by a clock. Through the backend program on
// loopback with its server threads on.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "queues/service_queue.h"
#include "service/backend_service.h"
#include "support/backend_program.h"
#include "support/coro_test.h"
#include "support/test_paths.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

using test::BackendProgram;
using test::Pipeline;

/// The backend program with its users signed up through it.
class FairWriter : public ::testing::Test {
protected:
    void SetUp() override {
        const QString data = dir.filePath(QStringLiteral("data"));
        apikey = "apikey: " + BackendService::openDataFolder(data).publishableKey.toStdString() + "\r\n";
        ASSERT_TRUE(backend.start(data));
    }
    /// A new user's access token.
    std::string signUp(const std::string &email) {
        Pipeline client(backend.port);
        const auto answer = client.call("POST", "/auth/v1/signup", apikey, Json{{"email", email}, {"password", "password-1"}}.dump());
        const std::string token = jsonString(parseJson(answer.body).value_or(Json()), "access_token").toStdString();
        EXPECT_FALSE(token.empty()) << email << ": " << answer.body.toStdString();
        return token;
    }
    std::string as(const std::string &token) const { return apikey + "Authorization: Bearer " + token + "\r\n"; }
    Pipeline::Answer signIn(Pipeline &client, const std::string &email) const {
        return client.call("POST", "/auth/v1/token?grant_type=password", apikey, Json{{"email", email}, {"password", "password-1"}}.dump());
    }
    /// The heaviest write within the bounds: as many rows as one write may take, each with a long
    /// name, the last of them refused, so that the rows before it are written and then undone.
    static std::string heavyRows() {
        Json heavy = Json::array();
        for (int i = 1; i < 1000; ++i) heavy.push_back(Json{{"name", std::string(1000, 'x')}});
        heavy.push_back(Json{{"no_such_column", 1}});
        return heavy.dump();
    }
    /// Stores a row that makes `slowRead` run to a read's time budget (and a PATCH with its filter
    /// to the write budget): a containment filter walks the large JSON value once for each element
    /// of its operand. A pattern over long text would not do: patterns match in linear time, and
    /// on a fast machine such a read ends well within its budget.
    void storeLongRows(const std::string &token) {
        Json nested = Json::array();
        for (int i = 0; i < 200000; ++i) nested.push_back(Json(std::vector<int>(10, 0)));
        Pipeline client(backend.port);
        ASSERT_EQ(client.call("POST", "/rest/v1/orchard_trees", as(token) + "Prefer: return=minimal\r\n",
                              Json{{"id", "nested"}, {"data", nested}}.dump()).status,
                  201);
    }
    static std::string slowRead() { return "/rest/v1/orchard_trees?select=id&" + slowFilter(); }
    static std::string slowFilter() {
        std::vector<int> wanted(2000, 0);
        wanted.push_back(1);
        return "data=cs." + QUrl::toPercentEncoding(QString::fromStdString(Json::array({wanted}).dump())).toStdString();
    }

    QTemporaryDir dir;
    BackendProgram backend;
    std::string apikey;
};

TEST_F(FairWriter, AVictimsSignInAndWriteAreAnsweredBesideFortyConnectionsOfWorstCaseWrites) {
    const std::string attacker = signUp("attacker@example.com"), victim = signUp("victim@example.com");
    ASSERT_FALSE(attacker.empty());
    ASSERT_FALSE(victim.empty());

    // The report's body (8 MiB of empty rows, refused by the server thread that reads it), and
    // the heaviest write within the bounds.
    std::string emptyRows = "[{}";
    while (emptyRows.size() < 8u * 1024 * 1024 - 4) emptyRows += ",{}";
    emptyRows += "]";
    const std::string heavy = heavyRows();

    // Forty connections each keep as many heavy writes under way as a connection may (one of them
    // waits in the writer's queue, the others on its connection); two more repeat the empty rows.
    constexpr int kConnections = 40, kPipelined = 8, kEmptyRowSenders = 2;
    std::atomic<bool> attacking{true};
    std::atomic<int> writerRan{0}, emptyRowsRefused{0};
    std::mutex statusesLock;
    std::vector<int> unexpected;
    auto expectNot = [&](int status) {
        const std::lock_guard guard(statusesLock);
        unexpected.push_back(status);
    };
    std::vector<std::thread> attackers;
    for (int c = 0; c < kConnections + kEmptyRowSenders; ++c)
        attackers.emplace_back([&, c] {
            Pipeline client(backend.port);
            const bool empty = c >= kConnections;
            while (attacking) {
                for (int i = 0; i < (empty ? 1 : kPipelined); ++i)
                    client.send("POST", "/rest/v1/orchard_plant_groups", as(attacker), empty ? emptyRows : heavy);
                for (int i = 0; i < (empty ? 1 : kPipelined); ++i) {
                    const int status = client.receive().status;
                    if (empty && status == 413) ++emptyRowsRefused;
                    else if (!empty && status == 400) ++writerRan;  // run and undone
                    else return expectNot(status);
                }
            }
        });

    struct Probe {
        const char *what;
        int status = 0;
        int attackersAhead = 0;  // the attacker's writes that ran between the victim's request and its answer
    };
    std::vector<Probe> probes;
    // The victim begins once every one of the attacker's connections has a write in line.
    const bool full = test::spinUntil([&] { return writerRan >= 2 * kConnections || !unexpected.empty(); }, 120000);
    if (full) {
        Pipeline client(backend.port);
        for (int i = 0; i < 4; ++i) {
            for (const char *what : {"sign-in", "write"}) {
                const bool signIn = std::string(what) == "sign-in";
                const int before = writerRan;
                const auto answer =
                    signIn ? this->signIn(client, "victim@example.com")
                           : client.call("POST", "/rest/v1/orchard_plant_groups", as(victim),
                                         Json{{"id", "victim-" + std::to_string(i)}, {"name", "mine"}}.dump());
                probes.push_back(Probe{what, answer.status, writerRan - before});
            }
        }
    }
    attacking = false;
    for (std::thread &t : attackers) t.join();

    ASSERT_TRUE(full) << writerRan << " heavy writes ran";
    EXPECT_TRUE(unexpected.empty()) << "the attacker was answered " << unexpected.front();
    EXPECT_GT(writerRan, 0);
    EXPECT_GT(emptyRowsRefused, 0);
    for (const Probe &probe : probes) {
        SCOPED_TRACE(probe.what);
        const bool signIn = std::string(probe.what) == "sign-in";
        EXPECT_EQ(probe.status, signIn ? 200 : 201);
        // The attacker had a write waiting on every connection, with more behind them: in one
        // line, the victim's write would wait for all of them. In turns it waits for the one
        // running (and those that run while the server thread that holds its connection reads the
        // attacker's bodies). A sign-in takes no turn of the tables' writer at all: the writes
        // that run while its password is checked on another thread are as many as that takes
        // (on two busy cores, more than forty), and say nothing of the turns.
        if (!signIn) {
            EXPECT_LT(probe.attackersAhead, kConnections) << "the attacker's heavy writes that ran first";
        }
    }
    Pipeline client(backend.port);
    const auto stored = client.call("GET", "/rest/v1/orchard_plant_groups?select=id&order=id", as(victim), {});
    EXPECT_EQ(parseJson(stored.body).value_or(Json()),
              (Json::array({Json{{"id", "victim-0"}}, Json{{"id", "victim-1"}}, Json{{"id", "victim-2"}}, Json{{"id", "victim-3"}}})));
}

// A request to authentication with budget-long reads pipelined behind it, on three connections
// of one user in a loop: the reads wait for the request before them to be answered and then go
// to the server threads' readers, never into authentication's turns on the writer. Another user's
// writes are answered while the first user's reads are still under way.
TEST_F(FairWriter, ReadsBehindARequestToAuthenticationLeaveTheWriterToOthers) {
    const std::string attacker = signUp("reads@example.com"), victim = signUp("writes@example.com");
    storeLongRows(attacker);
    constexpr int kConnections = 3, kSlowReads = 3;
    std::atomic<bool> attacking{true};
    std::atomic<int> usersAnswered{0}, readsAnswered{0}, unexpected{0};
    std::vector<std::thread> attackers;
    for (int c = 0; c < kConnections; ++c)
        attackers.emplace_back([&] {
            Pipeline client(backend.port);
            while (attacking) {
                client.send("GET", "/auth/v1/user", as(attacker), {});
                for (int i = 0; i < kSlowReads; ++i) client.send("GET", slowRead(), as(attacker), {});
                if (client.receive().status == 200) ++usersAnswered;
                else ++unexpected;
                for (int i = 0; i < kSlowReads; ++i) {
                    const int status = client.receive().status;
                    if (status == 200 || status == 500) ++readsAnswered;  // 500: stopped at its budget
                    else ++unexpected;
                }
            }
        });
    ASSERT_TRUE(test::spinUntil([&] { return usersAnswered >= kConnections; }, 60000));
    std::vector<int> readsMeanwhile, statuses;
    for (int i = 0; i < 4; ++i) {
        Pipeline client(backend.port);
        const int before = readsAnswered;
        statuses.push_back(client.call("POST", "/rest/v1/orchard_plant_groups", as(victim),
                                       Json{{"id", "written-" + std::to_string(i)}, {"name", "mine"}}.dump()).status);
        readsMeanwhile.push_back(readsAnswered - before);
    }
    attacking = false;
    for (std::thread &t : attackers) t.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(statuses, std::vector<int>(4, 201));
    for (const int reads : readsMeanwhile) EXPECT_LT(reads, kConnections * kSlowReads) << "the victim waited for the attacker's reads to drain";
}

// One connection looping [small write, budget-long read]: the read waits for the write's answer
// and then runs on its connection's reader with a read's budget, not on the writer; the write's
// answer goes out before the read runs, not with the read's. Another user's sign-in and write
// sent while such a read runs are both answered before it ends.
TEST_F(FairWriter, AReadBehindAWriteOnItsConnectionRunsOnTheReader) {
    const std::string attacker = signUp("mixes@example.com"), victim = signUp("waits@example.com");
    storeLongRows(attacker);
    std::atomic<bool> attacking{true};
    std::atomic<int> readsBegun{0}, readsAnswered{0}, unexpected{0}, writesAnsweredWithTheirRead{0};
    std::thread attackerThread([&] {
        Pipeline client(backend.port);
        for (int i = 0; attacking; ++i) {
            client.send("POST", "/rest/v1/orchard_plant_groups", as(attacker) + "Prefer: return=minimal\r\n",
                        Json{{"id", "small-" + std::to_string(i)}, {"name", "small"}}.dump());
            client.send("GET", slowRead(), as(attacker), {});
            if (client.receive().status != 201) ++unexpected;
            if (client.answerArrived()) ++writesAnsweredWithTheirRead;
            ++readsBegun;
            const int status = client.receive().status;
            if (status == 200 || status == 500) ++readsAnswered;
            else ++unexpected;
        }
    });
    struct Probe {
        int signIn = 0, write = 0;
        int readsEnded = 0;  // of the attacker's, while the victim waited
    };
    std::vector<Probe> probes;
    for (int i = 0; i < 3; ++i) {
        const int begun = readsBegun;
        // Just after the attacker's write was answered: its read has the seconds of its budget to go.
        ASSERT_TRUE(test::spinUntil([&] { return readsBegun > begun; }, 60000));
        const int before = readsAnswered;
        Pipeline client(backend.port);
        Probe probe;
        probe.signIn = signIn(client, "waits@example.com").status;
        probe.write = client.call("POST", "/rest/v1/orchard_plant_groups", as(victim),
                                  Json{{"id", "victim-" + std::to_string(i)}, {"name", "mine"}}.dump()).status;
        probe.readsEnded = readsAnswered - before;
        probes.push_back(probe);
    }
    attacking = false;
    attackerThread.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(writesAnsweredWithTheirRead, 0) << "a write's answer waited for the read behind it";
    for (const Probe &probe : probes) {
        EXPECT_EQ(probe.signIn, 200);
        EXPECT_EQ(probe.write, 201);
        EXPECT_EQ(probe.readsEnded, 0) << "the victim waited for the attacker's read";
    }
}

// One user's budget-long reads on connections of every server thread, and another user's
// connections kept alive on the same threads, as the app keeps them: the second user's writes
// and reads are answered while the first one's reads run, none after one of them has ended.
TEST_F(FairWriter, AnotherUsersKeptConnectionsAreAnsweredWhileOneUsersReadsRunOnEveryThread) {
    const std::string attacker = signUp("reads-everywhere@example.com"), victim = signUp("kept@example.com");
    storeLongRows(attacker);
    // Opened first, each placed by a request: with the attacker's opened after, every thread
    // holds connections of both (the server has at most 8).
    constexpr int kConnections = 8;
    std::vector<std::unique_ptr<Pipeline>> kept, reading;
    for (int i = 0; i < kConnections; ++i) {
        kept.push_back(std::make_unique<Pipeline>(backend.port));
        ASSERT_EQ(kept.back()->call("GET", "/rest/v1/orchard_plant_groups?select=id", as(victim), {}).status, 200);
    }
    for (int i = 0; i < kConnections; ++i) {
        reading.push_back(std::make_unique<Pipeline>(backend.port));
        ASSERT_TRUE(reading.back()->send("GET", slowRead(), as(attacker), {}));
    }
    std::vector<int> statuses;
    for (int i = 0; i < kConnections; ++i) {
        statuses.push_back(kept[size_t(i)]->call("POST", "/rest/v1/orchard_plant_groups", as(victim),
                                                  Json{{"id", "kept-" + std::to_string(i)}, {"name", "mine"}}.dump()).status);
        statuses.push_back(kept[size_t(i)]->call("GET", "/rest/v1/orchard_plant_groups?select=id", as(victim), {}).status);
    }
    int readsEnded = 0;
    for (const auto &connection : reading) readsEnded += connection->answerArrived() ? 1 : 0;
    for (const auto &connection : reading) connection->reset();  // the reads still waiting are dropped
    std::vector<int> expected;
    for (int i = 0; i < kConnections; ++i) expected.insert(expected.end(), {201, 200});
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(readsEnded, 0) << "the other user's requests waited for the first one's reads";
}

/// One user's PATCHes, each running to the write budget, from three connections, so that the
/// writer of the tables is never free; counted as they are answered.
class BudgetLongPatches {
public:
    BudgetLongPatches(quint16 port, const std::string &headers, const std::string &target) {
        for (int c = 0; c < kConnections; ++c)
            _threads.emplace_back([this, port, headers, target] {
                Pipeline client(port);
                while (_attacking) {
                    const auto answer = client.call("PATCH", target, headers + "Prefer: return=minimal\r\n", Json{{"data", Json::array()}}.dump());
                    // Stopped at its budget, as nearly all are: those are counted. Now and then one
                    // ends sooner (204), holding the writer less.
                    if (answer.status == 500) {
                        ++_answered;
                    } else if (answer.status != 204) {
                        const std::lock_guard guard(_lock);
                        _unexpected.push_back(std::to_string(answer.status) + " " + answer.body.left(200).toStdString());
                    }
                }
            });
    }
    ~BudgetLongPatches() { stop(); }
    /// Whether each connection has had one answered (the writer is taken from then on).
    bool running() { return test::spinUntil([&] { return _answered >= kConnections; }, 60000); }
    int answered() const { return _answered; }
    /// Ends them; the answers other than those expected.
    std::vector<std::string> stop() {
        _attacking = false;
        for (std::thread &t : _threads)
            if (t.joinable()) t.join();
        return _unexpected;
    }

private:
    static constexpr int kConnections = 3;
    std::atomic<bool> _attacking{true};
    std::atomic<int> _answered{0};
    std::mutex _lock;
    std::vector<std::string> _unexpected;
    std::vector<std::thread> _threads;
};

// A sign-in reads its account and checks its password away from the writer of the tables, and
// opens its session on the sessions' writer: it is answered while the write it came beside still
// runs. Each sign-in is sent just after one of the attacker's writes was answered, so that the
// next has begun with its whole budget to run, and is answered before that one is; a sign-in
// that waited for the writer would be answered after it. The writes get a few times the usual
// budget: the password is checked at its real cost, which a loaded processor stretches towards a
// second, while the budget is wall-clock time.
TEST_F(FairWriter, ASignInBesideBudgetLongWritesIsAnsweredWhileTheWriteRuns) {
    backend.stop();
    backend.writeBudgetMs = 4000;
    ASSERT_TRUE(backend.start(dir.filePath(QStringLiteral("data"))));
    const std::string attacker = signUp("patches@example.com");
    ASSERT_FALSE(signUp("signs-in@example.com").empty());
    storeLongRows(attacker);
    // The filter runs to the write budget before the PATCH could change a row.
    BudgetLongPatches patches(backend.port, as(attacker), "/rest/v1/orchard_trees?" + slowFilter());
    ASSERT_TRUE(patches.running());
    std::vector<int> statuses;
    std::vector<bool> afterTheWrite;
    constexpr int kSignIns = 8;
    for (int i = 0; i < kSignIns; ++i) {
        Pipeline client(backend.port);
        const int answered = patches.answered();
        ASSERT_TRUE(test::spinUntil([&] { return patches.answered() > answered; }, 60000));
        const int running = patches.answered();
        statuses.push_back(signIn(client, "signs-in@example.com").status);
        afterTheWrite.push_back(patches.answered() > running);
    }
    const std::vector<std::string> unexpected = patches.stop();
    EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);
    EXPECT_EQ(statuses, std::vector<int>(kSignIns, 200));
    EXPECT_EQ(afterTheWrite, std::vector<bool>(kSignIns, false)) << "a sign-in was answered after the write to the tables it came beside";
}

// Beside the same writes, another user's small write waits for the one running, and for no more:
// it does not share a transaction (and so its answer) with the attacker's next, which may run
// for its whole budget.
TEST_F(FairWriter, AWriteBesideBudgetLongWritesWaitsForTheRunningOneAlone) {
    const std::string attacker = signUp("patches@example.com"), victim = signUp("writes@example.com");
    storeLongRows(attacker);
    BudgetLongPatches patches(backend.port, as(attacker), "/rest/v1/orchard_trees?" + slowFilter());
    ASSERT_TRUE(patches.running());
    std::vector<int> statuses, patchesMeanwhile;
    constexpr int kWrites = 10;
    for (int i = 0; i < kWrites; ++i) {
        Pipeline client(backend.port);
        const int before = patches.answered();
        statuses.push_back(client.call("POST", "/rest/v1/orchard_plant_groups", as(victim) + "Prefer: return=minimal\r\n",
                                       Json{{"id", "small-" + std::to_string(i)}, {"name", "mine"}}.dump()).status);
        patchesMeanwhile.push_back(patches.answered() - before);
    }
    const std::vector<std::string> unexpected = patches.stop();
    EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);
    EXPECT_EQ(statuses, std::vector<int>(kWrites, 201));
    // Each write sees the running one end; an answer of the attacker's that reaches its client
    // late (a loaded machine, the instrumented build) is counted in the next write's wait instead.
    // Sharing a batch with the next one, the writes saw about three in two (2, 1, 2, 1, 1, 2).
    EXPECT_LE(*std::max_element(patchesMeanwhile.begin(), patchesMeanwhile.end()), 2) << ::testing::PrintToString(patchesMeanwhile);
    EXPECT_LE(std::accumulate(patchesMeanwhile.begin(), patchesMeanwhile.end(), 0), kWrites + 2)
        << "the writes waited for more than the running write: " << ::testing::PrintToString(patchesMeanwhile);
}

// Beside the same writes, a refresh and a sign-out are answered while the write runs (none of
// the attacker's writes ends meanwhile, now and then one), and an account's deletion, which writes
// the tables, waits for them once, in its turn: afterwards none of its sessions is left, and its
// tokens and password are refused.
TEST_F(FairWriter, ARefreshASignOutAndADeletionBesideBudgetLongWritesEachWaitForTheTablesOnlyIfTheyWriteThem) {
    const std::string attacker = signUp("patches@example.com");
    storeLongRows(attacker);
    auto sessionOf = [&](const std::string &email) {
        Pipeline client(backend.port);
        const Json session = parseJson(signIn(client, email).body).value_or(Json());
        return std::make_pair(jsonString(session, "access_token").toStdString(), jsonString(session, "refresh_token").toStdString());
    };
    auto refresh = [&](Pipeline &client, const std::string &token) {
        return client.call("POST", "/auth/v1/token?grant_type=refresh_token", apikey, Json{{"refresh_token", token}}.dump());
    };
    constexpr int kRounds = 4;
    std::vector<std::pair<std::string, std::string>> signedOut, deleted;
    for (int i = 0; i < kRounds; ++i) {
        const std::string out = "signs-out" + std::to_string(i) + "@example.com", gone = "deleted" + std::to_string(i) + "@example.com";
        ASSERT_FALSE(signUp(out).empty());
        ASSERT_FALSE(signUp(gone).empty());
        signedOut.push_back(sessionOf(out));
        deleted.push_back(sessionOf(gone));
    }
    BudgetLongPatches patches(backend.port, as(attacker), "/rest/v1/orchard_trees?" + slowFilter());
    ASSERT_TRUE(patches.running());
    const struct {
        const char *name;
        int most;  // the attacker's writes answered meanwhile, at most
        std::function<int(int)> call;  // the status of round i's
    } cases[] = {
        {"refresh", 1, [&](int i) {
             Pipeline client(backend.port);
             const auto answer = refresh(client, signedOut[size_t(i)].second);
             signedOut[size_t(i)].second = jsonString(parseJson(answer.body).value_or(Json()), "refresh_token").toStdString();
             return answer.status;
         }},
        {"sign-out", 1, [&](int i) {
             Pipeline client(backend.port);
             return client.call("POST", "/auth/v1/logout?scope=local", as(signedOut[size_t(i)].first), "").status;
         }},
        {"deletion", 2, [&](int i) {
             Pipeline client(backend.port);
             return client.call("POST", "/functions/v1/delete-account", as(deleted[size_t(i)].first), "{}").status;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> statuses, patchesMeanwhile;
        for (int i = 0; i < kRounds; ++i) {
            const int before = patches.answered();
            statuses.push_back(c.call(i));
            patchesMeanwhile.push_back(patches.answered() - before);
        }
        EXPECT_EQ(statuses, std::vector<int>(kRounds, c.name == std::string("sign-out") ? 204 : 200));
        EXPECT_LE(*std::max_element(patchesMeanwhile.begin(), patchesMeanwhile.end()), c.most) << ::testing::PrintToString(patchesMeanwhile);
        if (c.most == 1) {
            EXPECT_LE(std::accumulate(patchesMeanwhile.begin(), patchesMeanwhile.end(), 0), kRounds / 2)
                << ::testing::PrintToString(patchesMeanwhile);
        }
    }
    const std::vector<std::string> unexpected = patches.stop();
    EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);
    for (int i = 0; i < kRounds; ++i) {
        Pipeline client(backend.port);
        EXPECT_EQ(refresh(client, signedOut[size_t(i)].second).status, 400) << "a signed-out session lives on";
        EXPECT_EQ(refresh(client, deleted[size_t(i)].second).status, 400) << "a deleted user's session lives on";
        EXPECT_EQ(client.call("GET", "/auth/v1/user", as(deleted[size_t(i)].first), "").status, 403);
        EXPECT_EQ(signIn(client, "deleted" + std::to_string(i) + "@example.com").status, 400);
    }
}

// An account of many rows is deleted while another user writes one row after another: the rows
// go in chunks with the other user's writes between them, each of those answered well within a
// write's budget (in one transaction, every such write waited for the whole deletion), the log
// stays within its bound (in one transaction it grew to several times it), and afterwards none of
// the deleted user's rows is left, nor its mark as going.
TEST_F(FairWriter, AnotherUsersWritesGoBetweenTheChunksOfALargeAccountsDeletion) {
    const std::string large = signUp("large@example.com"), victim = signUp("victim@example.com");
    Json rows = Json::array();
    for (int i = 0; i < 1000; ++i) rows.push_back(Json{{"name", "n"}});
    const std::string thousand = rows.dump();
    {
        Pipeline client(backend.port);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(client.call("POST", "/rest/v1/orchard_plant_groups", as(large), thousand).status, 201);
    }
    std::atomic<bool> deleting{true};
    std::atomic<int> writtenMeanwhile{0};
    std::vector<int> unexpected;
    std::chrono::steady_clock::duration longestWait{};
    const QString log = dir.filePath(QStringLiteral("data/backend.db-wal"));
    qint64 logPeak = 0;
    std::thread writer([&] {
        Pipeline client(backend.port);
        while (deleting) {
            logPeak = std::max(logPeak, QFileInfo(log).size());
            const auto sent = std::chrono::steady_clock::now();
            const int status = client.call("POST", "/rest/v1/orchard_plant_groups", as(victim), R"({"name":"victim"})").status;
            if (status != 201) unexpected.push_back(status);
            longestWait = std::max(longestWait, std::chrono::steady_clock::now() - sent);
            if (!deleting) break;
            ++writtenMeanwhile;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int before = writtenMeanwhile.load();
    Pipeline client(backend.port);
    const int deleted = client.call("POST", "/functions/v1/delete-account", as(large), "{}").status;
    const int during = writtenMeanwhile.load() - before;
    deleting = false;
    writer.join();
    EXPECT_EQ(deleted, 200);
    EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);
    EXPECT_GE(during, 5) << "the other user's writes waited for the whole deletion";
    EXPECT_LT(longestWait, std::chrono::seconds(1)) << std::chrono::duration_cast<std::chrono::milliseconds>(longestWait).count() << " ms";
    std::printf("longest wait of the other user's write %lld ms, the log's peak %lld bytes\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longestWait).count()),
                static_cast<long long>(logPeak));
    EXPECT_LE(logPeak, BackendOptions().maxLogBytes);

    SQLite::Database db(dir.filePath(QStringLiteral("data/backend.db")).toStdString(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM rest_orchard_plant_groups WHERE user_id NOT IN (SELECT id FROM users)").getInt(), 0);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM users_going").getInt(), 0);
    EXPECT_EQ(client.call("GET", "/auth/v1/user", as(large), "").status, 403);
}

// A deletion a stop cut short (the user gone, its rows not yet) is finished at the next start.
TEST_F(FairWriter, ADeletionCutShortByAStopIsFinishedAtTheNextStart) {
    const std::string cut = signUp("cut@example.com");
    Json rows = Json::array();
    for (int i = 0; i < 1000; ++i) rows.push_back(Json{{"name", "n"}});
    {
        Pipeline client(backend.port);
        ASSERT_EQ(client.call("POST", "/rest/v1/orchard_plant_groups", as(cut), rows.dump()).status, 201);
    }
    backend.stop();
    const QString data = dir.filePath(QStringLiteral("data"));
    const std::string orphans = "SELECT count(*) FROM rest_orchard_plant_groups WHERE user_id NOT IN (SELECT id FROM users)";
    {
        SQLite::Database db(QDir(data).filePath(QStringLiteral("backend.db")).toStdString(), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO users_going(user_id) SELECT id FROM users WHERE email = 'cut@example.com'");
        db.exec("DELETE FROM users WHERE email = 'cut@example.com'");
        ASSERT_EQ(db.execAndGet(orphans).getInt(), 1000);
    }
    ASSERT_TRUE(backend.start(data));
    SQLite::Database db(QDir(data).filePath(QStringLiteral("backend.db")).toStdString(), SQLite::OPEN_READONLY);
    EXPECT_TRUE(test::spinUntil([&] { return db.execAndGet(orphans).getInt() == 0; }, 30000));
    EXPECT_TRUE(test::spinUntil([&] { return db.execAndGet("SELECT count(*) FROM users_going").getInt() == 0; }, 30000));
}

// Another user resets connections with four inserts pipelined on each, again and again: what
// they left queued is dropped, and nothing of theirs is taken by a later connection (connections
// are known by serial numbers never given twice). A victim writing and signing in, each on a new
// connection from the same address, is never refused.
TEST_F(FairWriter, ResetConnectionsLeaveNothingForTheNextOnesAtTheirAddress) {
    const std::string attacker = signUp("resets@example.com"), victim = signUp("steady@example.com");
    const std::string heavy = heavyRows();
    std::atomic<bool> attacking{true};
    std::atomic<int> resets{0};
    std::vector<std::thread> attackers;
    for (int t = 0; t < 8; ++t)
        attackers.emplace_back([&] {
            while (attacking) {
                Pipeline client(backend.port);
                for (int i = 0; i < 4; ++i) client.send("POST", "/rest/v1/orchard_plant_groups", as(attacker), heavy);
                client.reset();
                ++resets;
            }
        });
    ASSERT_TRUE(test::spinUntil([&] { return resets >= 64; }, 60000));
    std::map<int, int> statuses;
    auto answered = [&](int status) {
        ++statuses[status];
        return status == 200 || status == 201;
    };
    for (int i = 0; i < 40; ++i) {
        Pipeline client(backend.port);
        if (!answered(client.call("POST", "/rest/v1/orchard_plant_groups", as(victim),
                                  Json{{"id", "steady-" + std::to_string(i)}, {"name", "mine"}}.dump()).status))
            break;
        Pipeline again(backend.port);
        if (i % 4 == 0 && !answered(signIn(again, "steady@example.com").status)) break;
    }
    attacking = false;
    for (std::thread &t : attackers) t.join();
    EXPECT_EQ(statuses, (std::map<int, int>{{200, 10}, {201, 40}}));
}

// Sixteen accounts each keep the writer busy with the heaviest writes from a connection of its
// own: turns go by the time each owner has used, not by a turn per account, so another user's
// write is answered after the one running and a few more, not after a round of all sixteen; no
// account has two turns meanwhile.
TEST_F(FairWriter, AnotherUsersWriteGoesBeforeARoundOfSixteenAccounts) {
    constexpr int kAccounts = 16;
    std::vector<std::string> accounts;
    for (int a = 0; a < kAccounts; ++a) accounts.push_back(signUp("account-" + std::to_string(a) + "@example.com"));
    const std::string victim = signUp("alone@example.com");
    const std::string heavy = heavyRows();
    std::atomic<bool> attacking{true};
    std::vector<std::atomic<int>> turns(kAccounts);
    std::atomic<int> unexpected{0};
    std::vector<std::thread> attackers;
    for (int a = 0; a < kAccounts; ++a)
        attackers.emplace_back([&, a] {
            Pipeline client(backend.port);
            while (attacking) {
                // Two on the way: the second waits on the connection while the first runs.
                for (int i = 0; i < 2; ++i) client.send("POST", "/rest/v1/orchard_plant_groups", as(accounts[a]), heavy);
                for (int i = 0; i < 2; ++i) {
                    if (client.receive().status == 400) ++turns[a];  // run and undone
                    else ++unexpected;
                }
            }
        });
    ASSERT_TRUE(test::spinUntil([&] { return std::all_of(turns.begin(), turns.end(), [](const auto &n) { return n >= 2; }); }, 120000));
    auto snapshot = [&] {
        std::vector<int> now;
        for (const auto &n : turns) now.push_back(n);
        return now;
    };
    struct Probe {
        int status = 0, most = 0, all = 0;  // the attackers' turns meanwhile: one account's most, and all of them
    };
    std::vector<Probe> probes;
    Pipeline client(backend.port);
    for (int i = 0; i < 6; ++i) {
        const std::vector<int> before = snapshot();
        Probe probe;
        probe.status = client.call("POST", "/rest/v1/orchard_plant_groups", as(victim),
                                   Json{{"id", "alone-" + std::to_string(i)}, {"name", "mine"}}.dump()).status;
        const std::vector<int> after = snapshot();
        for (int a = 0; a < kAccounts; ++a) {
            probe.most = std::max(probe.most, after[a] - before[a]);
            probe.all += after[a] - before[a];
        }
        probes.push_back(probe);
    }
    attacking = false;
    for (std::thread &t : attackers) t.join();
    EXPECT_EQ(unexpected, 0);
    for (const Probe &probe : probes) {
        EXPECT_EQ(probe.status, 201);
        EXPECT_LT(probe.most, 2) << "an account had two turns while the victim waited";
        EXPECT_LE(probe.all, kAccounts / 4) << "the victim waited for a round of the accounts";
    }
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
