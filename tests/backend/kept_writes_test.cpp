// A write the backend answers as stored is stored: read back by another connection at once, and
// still there after the program stops and starts again, whatever other users' writes beside it
// were stopped and undone. Through the backend program on loopback with its server threads on.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/backend_service.h"
#include "support/backend_program.h"
#include "support/unity_id.h"
#include "utils/json.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

using test::BackendProgram;
using test::Pipeline;

class KeptWrites : public ::testing::Test {
protected:
    void SetUp() override {
        apikey = "apikey: " + BackendService::openDataFolder(data()).publishableKey.toStdString() + "\r\n";
        ASSERT_TRUE(backend.start(data()));
    }
    QString data() const { return dir.filePath(QStringLiteral("data")); }
    /// A new user's sign-up: its status, and the access token it gave.
    std::pair<int, std::string> signUp(const std::string &email) {
        Pipeline client(backend.port);
        const auto answer = client.call("POST", "/auth/v1/signup", apikey, Json{{"email", email}, {"password", "password-1"}}.dump());
        return {answer.status, jsonString(parseJson(answer.body).value_or(Json()), "access_token").toStdString()};
    }
    std::string as(const std::string &token) const { return apikey + "Authorization: Bearer " + token + "\r\n"; }
    /// The ids of the user's rows the filter takes, read on a connection of their own, page by page.
    std::vector<std::string> idsOf(const std::string &token, const std::string &filter) {
        std::vector<std::string> ids;
        for (size_t page = 0;; ++page) {
            Pipeline client(backend.port);
            const auto answer = client.call("GET", "/rest/v1/orchard_plant_groups?select=id&order=id&limit=1000&offset=" +
                                                       std::to_string(page * 1000) + "&" + filter,
                                            as(token), {});
            const Json rows = parseJson(answer.body).value_or(Json::array());
            for (const Json &row : rows) ids.push_back(jsonString(row, "id").toStdString());
            if (rows.size() < 1000) return ids;
        }
    }

    QTemporaryDir dir;
    BackendProgram backend;
    std::string apikey;
};

// One user's updates of a hundred of its rows, each stopped once it has spilled its bound into the
// database's log and undone, from four connections, four hundred times; beside them another user
// inserts one row at a time and reads each back on a fresh connection, and sign-ups go on. Every
// undone update used to roll back under the budget that stopped it: one rollback in a few hundred
// was stopped before its work, and its transaction stayed open for good, every later write
// joining it: answered 201, seen by nobody, gone at the next start.
TEST_F(KeptWrites, WritesAnsweredBesideStoppedUpdatesAreReadBackAndSurviveARestart) {
    const auto [attackerUp, attacker] = signUp("attacker@example.com");
    const auto [victimUp, victim] = signUp("victim@example.com");
    ASSERT_EQ(attackerUp, 200);
    ASSERT_EQ(victimUp, 200);
    {
        Json rows = Json::array();
        for (int i = 0; i < 100; ++i) rows.push_back(Json{{"id", "g" + std::to_string(i)}, {"name", "x"}});
        Pipeline client(backend.port);
        ASSERT_EQ(client.call("POST", "/rest/v1/orchard_plant_groups", as(attacker) + "Prefer: return=minimal\r\n", rows.dump()).status, 201);
    }

    constexpr int kConnections = 4, kStoppedUpdates = 400;
    const std::string update = Json{{"notes", std::string(1536 * 1024, 'y')}}.dump();
    std::atomic<int> stopped{0};
    std::atomic<bool> attacking{true};
    std::mutex lock;
    std::vector<std::string> unexpected;
    std::vector<std::thread> attackers;
    for (int c = 0; c < kConnections; ++c)
        attackers.emplace_back([&] {
            Pipeline client(backend.port);
            while (attacking && stopped < kStoppedUpdates) {
                const auto answer = client.call("PATCH", "/rest/v1/orchard_plant_groups?name=eq.x", as(attacker) + "Prefer: return=minimal\r\n", update);
                if (answer.status == 500 && answer.body.contains("57014")) {
                    ++stopped;
                    continue;
                }
                const std::lock_guard guard(lock);
                unexpected.push_back("update answered " + std::to_string(answer.status) + ": " + answer.body.left(200).toStdString());
                return;
            }
        });

    std::vector<std::string> stored;  // answered 201
    std::vector<std::string> unseen;  // answered 201, not read back
    int signUps = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    for (int i = 0; stopped < kStoppedUpdates && std::chrono::steady_clock::now() < until; ++i) {
        const std::string id = "v" + std::to_string(i);
        Pipeline client(backend.port);
        const int status = client.call("POST", "/rest/v1/orchard_plant_groups", as(victim) + "Prefer: return=minimal\r\n",
                                       Json{{"id", id}, {"name", "mine"}}.dump()).status;
        if (status == 201) {
            stored.push_back(id);
            if (idsOf(victim, "id=eq." + id).empty()) unseen.push_back(id);
        } else if (status != 503) {  // a write undone with a transaction left open may be sent again
            const std::lock_guard guard(lock);
            unexpected.push_back("the victim's insert answered " + std::to_string(status));
        }
        if (i % 100 == 99) {
            const auto [status, token] = signUp("late" + std::to_string(++signUps) + "@example.com");
            if (status != 200) {
                const std::lock_guard guard(lock);
                unexpected.push_back("a sign-up answered " + std::to_string(status));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    attacking = false;
    for (std::thread &t : attackers) t.join();

    EXPECT_GE(stopped, kStoppedUpdates) << "the updates were not all stopped in time";
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    ASSERT_FALSE(stored.empty());
    EXPECT_TRUE(unseen.empty()) << unseen.size() << " of " << stored.size() << " inserts answered 201 were not read back, from "
                                << unseen.front();
    EXPECT_EQ(signUp("after@example.com").first, 200);
    // Nothing of the service holds the tables' write lock once the updates have ended.
    {
        SQLite::Database outside(data().toStdString() + "/backend.db", SQLite::OPEN_READWRITE);
        outside.setBusyTimeout(1000);
        EXPECT_NO_THROW({
            outside.exec("BEGIN IMMEDIATE");
            outside.exec("ROLLBACK");
        });
    }

    backend.stop();
    ASSERT_TRUE(backend.start(data()));
    const std::vector<std::string> kept = idsOf(victim, "name=eq.mine");
    EXPECT_EQ(kept.size(), stored.size()) << "inserts answered 201 lost at the restart";
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
