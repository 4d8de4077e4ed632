// The care diary's tools and the orchard summary over a signed-in user's local database: what
// orchard_log_care stores and echoes, what orchard_query_care_logs lists and how it names trees,
// and the summary's counts, labels, average age and recent window.
#include <gtest/gtest.h>

#include "orchard_local_fixture.h"
#include "services/orchard/care_log_tools.h"
#include "services/orchard/orchard_domain_tools.h"
#include "services/orchard/orchard_summary_tool.h"
#include "support/qt_gtest_printers.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// The fixture base supplies the database, the user and the repositories. Bases are constructed
// before members, so the initialisers below can already use them.
class CareLogToolsTest : public ::testing::Test, protected OrchardLocalFixture {
protected:
    // "fuji" has a species that is in the dictionary and "lost" one that is not, which gives the
    // tests both ways of naming a tree.
    void SetUp() override {
        setDictionary(kSpeciesTable, {speciesRow(QStringLiteral("s-ap"), QStringLiteral("apple"), QStringLiteral("苹果"), true)});
        const QDateTime planted(QDate(2024, 3, 15), QTime(0, 0), Qt::UTC);
        putTrees({tree(QStringLiteral("fuji"), QStringLiteral("s-ap"), QStringLiteral("富士"), planted, 2),
                  tree(QStringLiteral("lost"), QStringLiteral("s-gone"), std::nullopt, planted, 1)});
    }
    // There is no sync service behind this repository, so logs stay in the local database. It has
    // to be declared before `tools`, whose initialiser uses it.
    std::shared_ptr<CareLogRepository> careLogs =
        std::make_shared<CareLogRepository>(db.get(), nullptr, [this] { return std::optional<QString>(userId); }, &ready);
    std::vector<AiToolPtr> tools = buildCareLogTools(careLogs, trees, species, [this] { return std::optional<QString>(userId); });
    // The tools are picked by position, so these two accessors depend on the order in which
    // `buildCareLogTools` returns them.
    AiTool &logTool() { return *tools[0]; }
    AiTool &queryTool() { return *tools[1]; }
    // Returns only the data part of the result. Exceptions pass through to the caller, which the
    // tests on bad arguments rely on.
    static Json call(AiTool &tool, Json input) { return runTask(tool.execute(std::move(input))).data; }
    // As the sync would after a deletion elsewhere: the tree rows here have no sync to push to.
    void removeTree(const QString &id) { runTask(db->softDeleteLocalTree(id, QDateTime::currentDateTimeUtc())); }

    // Writes through the repository and not through the tool, so a test can choose the time and
    // can log for a tree that does not exist. Ids count up in the order of writing: "log-1",
    // "log-2" and so on.
    CareLogEntity putLog(const QString &treeId, CareActionType action, QDateTime performedAt) {
        CareLogEntity log;
        log.id = QStringLiteral("log-%1").arg(++_logsPut);
        log.treeId = treeId;
        log.userId = userId;
        log.actionType = action;
        log.performedAt = performedAt;
        log.createdAt = performedAt;
        return runTask(careLogs->createLog(log));
    }

private:
    int _logsPut = 0;  // the test's own count: the ids it checks start again in each test
};

TEST_F(CareLogToolsTest, ALoggedActionIsStoredAsGivenAndEchoedInFull) {
    EXPECT_EQ(logTool().name(), "orchard_log_care");
    EXPECT_EQ(logTool().renderToolUseMessage({{"tree_id", "fuji"}, {"action_type", "water"}}, false), "water, tree: fuji");
    // The schema offers the database spelling, such as "pest_treatment", and the comparison fixes
    // the order of the values too.
    EXPECT_EQ(logTool().parametersSchema()["properties"]["action_type"]["enum"],
              (Json{"water", "fertilize", "prune", "repot", "harvest", "pest_treatment", "soil_amendment", "training", "inspection"}));

    // Lower bound, set one second early, for the time the tool fills in when the input has no
    // `performed_at`.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const Json now = call(logTool(), {{"tree_id", "fuji"}, {"action_type", "pest_treatment"}});
    const QString id = fromStd(now["log_id"].get<std::string>());
    // `value(0)` gives a default log if the list is empty, so a missing log fails the id check and
    // does not index out of range.
    const CareLogEntity stored = runTask(careLogs->getLogsForTree(QStringLiteral("fuji"))).value(0);
    EXPECT_EQ(stored.id, id);
    EXPECT_EQ(stored.actionType, CareActionType::pestTreatment);
    EXPECT_EQ(stored.metrics, Json::object());
    EXPECT_EQ(stored.notes, std::nullopt);
    EXPECT_EQ(stored.userId, userId);
    EXPECT_GE(stored.performedAt, before);
    // The whole object is compared, so an additional key in the echo would fail as well.
    EXPECT_EQ(now, (Json{{"log_id", toStd(id)}, {"tree_id", "fuji"}, {"action", "pest_treatment"},
                         {"performed_at", toStd(isoDateTimeText(stored.performedAt))}}));
    // The filled-in time is in UTC, unlike the local time in the next call.
    EXPECT_TRUE(now["performed_at"].get<std::string>().ends_with("Z"));

    // A time without zone is the user's local time, echoed with milliseconds and no designator.
    const Json local = call(logTool(), {{"tree_id", "fuji"}, {"action_type", "soil_amendment"}, {"performed_at", "2024-05-01T08:30:00"},
                                        {"notes", " 加了珍珠岩 "}, {"metrics", {{"perlite", 0.2}}}});
    EXPECT_EQ(local["action"], "soil_amendment");
    EXPECT_EQ(local["performed_at"], "2024-05-01T08:30:00.000");
    // The list is newest first and this log is dated 2024, before the one just logged for the
    // present, so it comes last.
    const CareLogEntity amended = runTask(careLogs->getLogsForTree(QStringLiteral("fuji"))).last();
    EXPECT_EQ(amended.performedAt, QDateTime(QDate(2024, 5, 1), QTime(8, 30)));
    // The spaces around the notes are kept; the tool stores the text untrimmed.
    EXPECT_EQ(amended.notes, " 加了珍珠岩 ");
    EXPECT_EQ(amended.metrics, (Json{{"perlite", 0.2}}));
}

TEST_F(CareLogToolsTest, NothingIsLoggedForAnUnknownTreeOrUnreadableArguments) {
    // The tree exists after `SetUp`. Once soft-deleted it must be refused with the same message as
    // an id that was never there.
    removeTree(QStringLiteral("lost"));
    // Three ids that match no live tree, one of them empty, then an input without an action. An
    // empty id counts as not found, not as missing.
    const struct {
        Json input;
        const char *error;
    } cases[] = {
        {{{"tree_id", "nope"}, {"action_type", "water"}}, "tree_id \"nope\" not found — query trees first to get a valid id"},
        {{{"tree_id", "lost"}, {"action_type", "water"}}, "tree_id \"lost\" not found — query trees first to get a valid id"},
        {{{"tree_id", ""}, {"action_type", "water"}}, "tree_id \"\" not found — query trees first to get a valid id"},
        {{{"tree_id", "fuji"}}, "tree_id and action_type are required"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.dump());
        try {
            call(logTool(), c.input);
            // Reached only if the call did not throw. The catch takes `ToolArgumentError` alone,
            // so an error of an unrelated type also fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const ToolArgumentError &error) {
            EXPECT_EQ(error.message(), QString::fromUtf8(c.error));
        }
    }
    // Tree and action are valid here, so the unreadable time alone causes the error.
    EXPECT_THROW(call(logTool(), {{"tree_id", "fuji"}, {"action_type", "water"}, {"performed_at", "昨天"}}), std::invalid_argument);
    // Checked once after all the attempts: each one has to fail before anything is written.
    EXPECT_TRUE(runTask(careLogs->getRecentLogs(100)).isEmpty());
}

TEST_F(CareLogToolsTest, TheDiaryIsReadNewestFirstWithEachTreeNamedOnce) {
    // The message shows only the arguments that were given, so an empty input gives an empty text.
    EXPECT_EQ(queryTool().renderToolUseMessage({{"tree_id", "fuji"}, {"limit", 3}}, false), "tree: \"fuji\", limit: 3");
    EXPECT_EQ(queryTool().renderToolUseMessage(Json::object(), false), "");
    const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-30);
    // "log-1" lies at `base` and each further log an hour later, which puts "log-25" at 24 hours.
    for (int i = 0; i < 25; ++i) putLog(QStringLiteral("fuji"), CareActionType::water, base.addSecs(i * 3600));
    // This log and the next are two and three days after `base`, later than every "fuji" log. The
    // diary therefore starts with "gone", "lost", "log-25".
    const CareLogEntity ofLost = putLog(QStringLiteral("lost"), CareActionType::prune, base.addDays(2));
    const CareLogEntity ofGone = putLog(QStringLiteral("gone"), CareActionType::harvest, base.addDays(3));

    const Json all = call(queryTool(), Json::object());
    // 27 logs are stored; without a limit the tool returns 20.
    ASSERT_EQ(all["count"], 20);
    EXPECT_EQ(all["logs"][0]["id"], toStd(ofGone.id));
    EXPECT_FALSE(all["logs"][0].contains("tree_display_ref"));  // no such tree
    EXPECT_EQ(all["logs"][1]["tree_display_ref"], "未命名植物（2024-03 栽种）");  // its species is not in the dictionary
    // The name is made of the cultivar 富士, the species 苹果 and the month of planting.
    EXPECT_EQ(all["logs"][2]["tree_display_ref"], "富士苹果（2024-03 栽种）");
    // Empty notes and metrics are still listed, as null and as an empty object.
    EXPECT_EQ(all["logs"][2], (Json{{"id", "log-25"}, {"tree_id", "fuji"}, {"tree_display_ref", "富士苹果（2024-03 栽种）"},
                                   {"action", "water"}, {"notes", nullptr}, {"metrics", Json::object()},
                                   {"performed_at", toStd(isoDateTimeText(base.addSecs(24 * 3600)))}}) );
    EXPECT_EQ(call(queryTool(), {{"limit", 3}})["count"], 3);
    // A fractional limit is cut and not rounded: 2.9 gives 2.
    EXPECT_EQ(call(queryTool(), {{"limit", 2.9}})["count"], 2);
    const Json ofFuji = call(queryTool(), {{"tree_id", "fuji"}});
    EXPECT_EQ(ofFuji["count"], 20);
    // Index 0 holds "log-25", so index 19 holds number 25 - 19 = 6, and "log-1" to "log-5" are
    // left out.
    EXPECT_EQ(ofFuji["logs"][19]["id"], "log-6");  // the 20 newest of 25
    // The card takes its number from `count` in the result: 1 gets the singular, and a missing
    // count reads as 0.
    EXPECT_EQ(queryTool().buildToolResultCard(ofFuji, false)->summary, "Found 20 logs");
    EXPECT_EQ(queryTool().buildToolResultCard({{"count", 1}}, false)->summary, "Found 1 log");
    EXPECT_EQ(queryTool().buildToolResultCard(Json::object(), false)->summary, "Found 0 logs");
    Q_UNUSED(ofLost);
}

TEST_F(CareLogToolsTest, TheSummaryCountsTreesByLabelAndOnlyTheRecentWindowsCare) {
    OrchardRepositories r;
    r.trees = trees;
    r.species = species;
    r.cultivars = cultivars;
    r.careLogs = careLogs;
    // The summary tool is taken as the last in the list; the name check below stops the test if
    // that order changes.
    const AiToolPtr summary = buildOrchardDomainTools(r).back();
    ASSERT_EQ(summary->name(), "orchard_summarize");
    EXPECT_EQ(summary->renderToolUseMessage(Json::object(), false), "window: 7d");

    // An empty orchard is no failure.
    removeTree(QStringLiteral("fuji"));
    // With both trees of `SetUp` removed, the orchard is empty.
    removeTree(QStringLiteral("lost"));
    // Every key is present even without trees. The average is 0.0, with no division by a count of
    // zero, and the oldest date is null.
    EXPECT_EQ(call(*summary, Json::object()),
              (Json{{"total_trees", 0}, {"trees_by_species", Json::object()}, {"trees_by_growth_stage", Json::object()},
                    {"trees_by_planting_mode", Json::object()}, {"avg_effective_age_years", 0.0}, {"recent_window_days", 7},
                    {"recent_actions_count", 0}, {"recent_actions_by_type", Json::object()}, {"oldest_plant_date", nullptr}}));

    const QDateTime today = QDateTime::currentDateTimeUtc();
    // The four trees cover the species labels: "a" and "d" have a known species, "b" has none, and
    // "c" has one that is not in the dictionary.
    TreeEntity young = tree(QStringLiteral("a"), QStringLiteral("s-ap"), std::nullopt, today, 3);
    young.nurseryAgeYears = 1.004;
    TreeEntity older = tree(QStringLiteral("b"), std::nullopt, std::nullopt, today, 2);
    older.nurseryAgeYears = 2.0;
    older.plantingMode = PlantingMode::ground;
    TreeEntity stray = tree(QStringLiteral("c"), QStringLiteral("s-gone"), std::nullopt, today.addDays(-3 * 365), 1);
    TreeEntity declared = tree(QStringLiteral("d"), QStringLiteral("s-ap"), std::nullopt, QDateTime(QDate(2020, 6, 1), QTime(0, 0), Qt::UTC), 0);
    // The declared stage wins over the one from the age: this tree was planted in 2020 and still
    // counts as nursery.
    declared.growthStageOverride = GrowthStage::nursery;
    putTrees({young, older, stray, declared});

    putLog(QStringLiteral("a"), CareActionType::water, today.addSecs(-3600));
    putLog(QStringLiteral("b"), CareActionType::pestTreatment, today.addDays(-2));
    putLog(QStringLiteral("a"), CareActionType::water, today.addDays(-3));
    putLog(QStringLiteral("a"), CareActionType::prune, today.addDays(-10));
    // The window has a lower bound only, so this log, an hour ahead, counts as recent.
    putLog(QStringLiteral("a"), CareActionType::harvest, today.addSecs(3600));  // logged ahead of time

    const Json result = call(*summary, Json::object());
    EXPECT_EQ(result["total_trees"], 4);
    // Comparing the dumped text checks the order of the keys as well as the counts.
    EXPECT_EQ(result["trees_by_species"].dump(), R"({"苹果":2,"未绑定":1,"未知种":1})");  // in tree order, newest created first
    // "a" at about 1 year is juvenile, "b" at 2 and "c" at about 3 are first_fruit, and "d" has
    // its declared stage.
    EXPECT_EQ(result["trees_by_growth_stage"].dump(), R"({"juvenile":1,"first_fruit":2,"nursery":1})");
    EXPECT_EQ(result["trees_by_planting_mode"].dump(), R"({"pot":3,"ground":1})");
    // Within seven days lie the harvest, two waterings and the pest treatment; the pruning ten
    // days ago is out.
    EXPECT_EQ(result["recent_actions_count"], 4);
    // The keys follow the logs from newest to oldest: harvest an hour ahead, water an hour ago,
    // pest treatment two days ago. The older watering adds to a key already there.
    EXPECT_EQ(result["recent_actions_by_type"].dump(), R"({"harvest":1,"water":2,"pest_treatment":1})");
    EXPECT_EQ(result["oldest_plant_date"], "2020-06-01");
    EXPECT_EQ(summary->buildToolResultCard(result, false)->summary, "Summarised 4 trees, 4 recent actions");

    // The average of 1.004, 2.0 and the other two, rounded to two decimals.
    double sum = 0;
    for (const TreeEntity &t : {young, older, stray, declared}) sum += t.effectiveAgeYears();
    // The expected value is calculated here because the ages of "c" and "d" grow with the date of
    // the run.
    EXPECT_EQ(result["avg_effective_age_years"], QString::number(sum / 4, 'f', 2).toDouble());
    removeTree(QStringLiteral("c"));
    removeTree(QStringLiteral("d"));
    // Only "a" and "b" are left: (1.004 + 2.0) / 2 = 1.502, which rounds to 1.5.
    EXPECT_EQ(call(*summary, Json::object())["avg_effective_age_years"], 1.5);

    // A window of 0 counts only what lies after the call; a negative one only what lies that far ahead.
    EXPECT_EQ(call(*summary, {{"recent_days", 0}})["recent_actions_by_type"].dump(), R"({"harvest":1})");
    // The bound moves to one day ahead, and the harvest is only an hour ahead, so nothing counts.
    EXPECT_EQ(call(*summary, {{"recent_days", -1}})["recent_actions_count"], 0);
    // Thirty days also take in the pruning ten days ago, which makes all five logs.
    EXPECT_EQ(call(*summary, {{"recent_days", 30}})["recent_actions_count"], 5);
    EXPECT_EQ(summary->renderToolUseMessage({{"recent_days", 30}}, false), "window: 30d");
}

}  // namespace

}  // namespace TL_UNITY_ID
