// Registering many plants at once, and a registration's initial pest reports, against the real
// local backend with the scripted model server as the auxiliary model: matched items are
// written, unidentified ones come back as pending choices, broken ones fail alone.
#include <gtest/gtest.h>

#include "services/orchard/orchard_domain_tools.h"
#include "services/orchard/tree_bulk_register_tool.h"
#include "services/state/session_cost_accumulator.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

// Builds one dictionary row from the columns the tables share plus the caller's own. update()
// overwrites keys already present, so a caller can also replace a default such as is_verified by
// passing it in fields.
Json dictionaryRow(const char *id, Json fields) {
    Json row{{"id", id}, {"aliases", Json::array()}, {"is_verified", true}, {"created_at", "2025-01-01T00:00:00Z"},
             {"updated_at", "2025-01-01T00:00:00Z"}};
    row.update(fields);
    return row;
}

// Repositories, classifier and tools all work on one signed-in device. A test queues model answers
// with answer(), fetches a tool with domainTool() and runs it through call(), then checks the
// returned JSON, the local rows or the backend.
class OrchardRegistrationTest : public BackendSuite {
protected:
    // The device has to start first, since the repositories below take raw pointers out of it. The
    // user id is passed as a lambda, so it is asked for when needed and not fixed here.
    void SetUp() override {
        a.start(config.url, config.publishableKey, uniqueEmail("bulk"), true);
        // Species and cultivars get a hook that finishes at once, so they read the rows stored
        // below without waiting for a sync. Trees and care logs go through the controller's
        // ensureTableReady instead.
        auto ready = [](QString) -> QCoro::Task<void> { co_return; };
        trees = std::make_shared<TreeRepository>(a.db.get(), a.generic.get(), [this] { return a.client->currentUserId(); },
                                                 [this](QString table) { return a.controller->ensureTableReady(table); });
        species = std::make_shared<SpeciesRepository>(a.db.get(), ready);
        cultivars = std::make_shared<CultivarRepository>(a.db.get(), ready);
        pests = std::make_shared<PestRepositoryImpl>(a.client.get(), a.db.get(), a.generic.get(), [this] { return a.client->currentUserId(); });
        careLogs = std::make_shared<CareLogRepository>(a.db.get(), a.generic.get(), [this] { return a.client->currentUserId(); },
                                                       [this](QString table) { return a.controller->ensureTableReady(table); });
        // The ids tie the tables together: fuji belongs to apple through species_id "s-ap", so
        // changing one id means changing the other.
        setDictionary(kSpeciesTable, {dictionaryRow("s-ap", {{"canonical_name", "apple"}, {"display_name_zh", "苹果"}})});
        setDictionary(kCultivarsTable, {dictionaryRow("fuji", {{"species_id", "s-ap"}, {"canonical_name", "fuji"}, {"display_name_zh", "富士"}})});
        setDictionary(kPestsTable, {dictionaryRow("p-aphid", {{"canonical_name", "aphid"}, {"display_name_zh", "蚜虫"}})});
        // A failed start ends SetUp here and gtest skips the test body, so no test runs with a
        // model that has no server behind it.
        ASSERT_TRUE(server.start());
        AiSubModel chat;
        chat.baseUrl = server.baseUrl();
        chat.model = QStringLiteral("aux-model");
        chat.apiKey = QStringLiteral("k");
        model.id = QStringLiteral("custom:aux");
        model.children[QStringLiteral("chat")] = chat;
        // Both callbacks capture the fixture and run when the classifier asks. It gets a copy of
        // the model as it stands then, and a fresh species list.
        classifier = std::make_shared<SpeciesClassifier>(
            [this]() -> QCoro::Task<std::optional<AiModel>> { co_return std::optional<AiModel>(model); },
            [this]() -> QCoro::Task<QList<SpeciesEntity>> { co_return co_await species->listAll(); });
    }
    // Pushes run on after a tool returns; the device must outlive them.
    void TearDown() override { spinUntil([] { return false; }, 500); }

    // Each row must hold a text id, which is stored as the key, while the complete row is kept
    // beside it as JSON text.
    void setDictionary(const char *table, const QList<Json> &rows) {
        QList<LocalDictionaryRowsCompanion> list;
        for (const Json &row : rows)
            list << LocalDictionaryRowsCompanion::insert(QString::fromLatin1(table), fromStd(row["id"].get<std::string>()), fromStd(row.dump()));
        runTask(a.db->replaceDictionary(list, QString::fromLatin1(table)));
    }
    // Builds the full tool set on each call and picks one by its exact name, or returns nullptr
    // when there is none. The tools hold pointers and lambdas into the fixture, so they must not
    // be used after it is gone.
    AiToolPtr domainTool(const QString &name) {
        for (const AiToolPtr &tool : buildOrchardDomainTools({trees, species, cultivars, classifier, [this] { return a.client->currentUserId(); },
                                                              [this] { return &cost; }, careLogs, pests}))
            if (tool->name() == name) return tool;
        return nullptr;
    }
    // Queues one model turn holding the whole JSON as a single text chunk. Turns are used up in
    // order of request, so a test must queue them in the order in which its items reach the
    // classifier.
    void answer(const Json &json) {
        ScriptedTurn turn;
        turn.textChunks = {fromStd(json.dump())};
        server.enqueue(turn);
    }
    // A confident apple answer without a cultivar. With "low" the same species is no longer
    // written but handed back as a pending choice.
    static Json apple(const char *confidence = "high") {
        return {{"species_zh", "苹果"}, {"species_en", "Apple"}, {"cultivar_part", ""}, {"confidence", confidence}};
    }
    // Runs the coroutine to its end and keeps only the data part of the result. Exceptions pass
    // through, which the EXPECT_THROW checks rely on.
    static Json call(AiTool &tool, Json input) { return runTask(tool.execute(std::move(input))).data; }

    // Declared first and so destroyed last, after the repositories that hold raw pointers into it.
    SyncDevice a;
    std::shared_ptr<TreeRepository> trees;
    std::shared_ptr<SpeciesRepository> species;
    std::shared_ptr<CultivarRepository> cultivars;
    std::shared_ptr<PestRepositoryImpl> pests;
    std::shared_ptr<CareLogRepository> careLogs;
    ScriptedModelServer server;
    AiModel model;
    std::shared_ptr<SpeciesClassifier> classifier;
    SessionCostAccumulator cost;
};

// Six items take every path: 0 and 5 are created, 1 and 2 become pending, 3 and 4 fail.
TEST_F(OrchardRegistrationTest, ABulkCallWritesMatchedItemsAndReturnsTheRestAsPendingOrFailed) {
    const AiToolPtr tool = domainTool(QStringLiteral("orchard_bulk_register_trees"));
    ASSERT_TRUE(tool);
    // The progress text counts the items, and an empty list gives no text at all.
    EXPECT_EQ(tool->renderToolUseMessage({{"trees", {{{"species_canonical_name", "苹果"}}}}}, false), "1 trees");
    EXPECT_EQ(tool->renderToolUseMessage({{"trees", Json::array()}}, false), "");

    // Four answers serve six items, because 3 and 4 fail before the model is asked. If either used
    // up an answer, item 5 would no longer get the one meant for it.
    answer(apple());                   // item 0
    answer(apple("low"));              // item 1
    answer({{"species_zh", "榴莲"}, {"species_en", "Durian"}, {"cultivar_part", "猫山王"}, {"confidence", "high"}});  // item 2
    answer(apple());                   // item 5
    // The species is fine here, but the plant date is not a date, so this item tests an error
    // inside an otherwise valid object.
    const Json broken{{"species_canonical_name", "苹果"}, {"plant_date", "去年"}};
    // Item 0 names its cultivar itself. The model's cultivar_part is empty, so the 富士 in the
    // result comes from the input.
    const Json result = call(*tool, {{"trees",
                                      {{{"species_canonical_name", "苹果"}, {"cultivar_name", "富士"}, {"planting_mode", "ground"}},
                                       {{"species_canonical_name", "那个果子"}},
                                       {{"species_canonical_name", "猫山王榴莲"}},
                                       "oops",
                                       broken,
                                       {{"species_canonical_name", "苹果"}}}}});
    // ok is false although two trees were written: the call keeps what succeeded and reports the
    // rest. The three counts add up to the request, 2 + 2 + 2 = 6.
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["requested_count"], 6);
    EXPECT_EQ(result["created_count"], 2);
    EXPECT_EQ(result["failed_count"], 2);
    EXPECT_EQ(result["pending_count"], 2);
    ASSERT_EQ(result["created"].size(), 2u);
    // index is the position in the request, not in this list, which is why the second created
    // entry below carries 5.
    EXPECT_EQ(result["created"][0]["index"], 0);
    // rfind with position 0 is a prefix test. Only the cultivar and species names are compared,
    // not what follows them.
    EXPECT_EQ(result["created"][0]["display_ref"].get<std::string>().rfind("富士苹果", 0), 0u);
    EXPECT_EQ(result["created"][0]["cultivar"], "富士");
    EXPECT_EQ(result["created"][0]["planting_mode"], "ground");
    EXPECT_EQ(result["created"][1]["index"], 5);
    // Both entries repeat the user's own words next to the model's guess. Item 1 is pending for
    // low confidence even though 苹果 is in the dictionary; only item 2, whose species is missing
    // there, carries a reason.
    EXPECT_EQ(result["pending_choices"],
              (Json{{{"index", 1}, {"kind", "species_uncertain"}, {"user_input", "那个果子"}, {"classifier_species_guess", "苹果"}},
                    {{"index", 2},
                     {"kind", "species_not_in_dictionary"},
                     {"user_input", "猫山王榴莲"},
                     {"classifier_species_guess", "榴莲"},
                     {"reason", "species \"榴莲\" not found in dictionary (canonical_name / display_name_zh / display_name_en / aliases)"}}}));
    // A non-object item is reported by index and error alone, while the bad date at index 4 also
    // gets its input echoed back.
    EXPECT_EQ(result["failed"][0], (Json{{"index", 3}, {"error", "item is not an object"}}));
    EXPECT_EQ(result["failed"][1]["index"], 4);
    EXPECT_EQ(result["failed"][1]["input"], broken);
    EXPECT_NE(result["failed"][1]["error"].get<std::string>().find("plant_date"), std::string::npos);
    EXPECT_TRUE(result.contains("pending_message"));
    EXPECT_EQ(server.requests().size(), 4u);  // the broken items never reached the model

    // Both trees without a plant date share the call's time.
    const QList<TreeEntity> written = runTask(trees->getAllTrees());
    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(written[0].plantDate, written[1].plantDate);
    EXPECT_EQ(written[0].createdAt, written[1].createdAt);
    EXPECT_EQ(written[0].plantDate, written[0].createdAt);

    // With nothing failed or pending, ok is true and the three keys are left out instead of being
    // sent as empty values.
    answer(apple());
    const Json clean = call(*tool, {{"trees", {{{"species_canonical_name", "苹果"}}}}});
    EXPECT_EQ(clean["ok"], true);
    for (const char *key : {"failed", "pending_choices", "pending_message"}) EXPECT_FALSE(clean.contains(key)) << key;

    // An empty list and one of 51 items are refused as a whole by an exception, unlike a single
    // broken item, which only ends up in the failed list.
    EXPECT_THROW(call(*tool, {{"trees", Json::array()}}), ToolArgumentError);
    Json tooMany = Json::array();
    for (int i = 0; i < 51; ++i) tooMany.push_back({{"species_canonical_name", "苹果"}});
    EXPECT_THROW(call(*tool, {{"trees", tooMany}}), ToolArgumentError);
}

// Four reports go in with one tree: a known pest, an unknown one, a bare number and one with an
// unreadable date. The tree is registered whatever becomes of them.
TEST_F(OrchardRegistrationTest, InitialPestReportsAreStoredOneByOneAndReachTheBackend) {
    const AiToolPtr tool = domainTool(QStringLiteral("orchard_register_tree"));
    // Both initial lists are named to the model, each with its own limit.
    const Json properties = tool->parametersSchema()["properties"];
    EXPECT_EQ(properties["initial_care_logs"]["maxItems"], 20);
    EXPECT_EQ(properties["initial_pest_reports"]["maxItems"], 10);
    for (const char *list : {"initial_care_logs", "initial_pest_reports"}) EXPECT_NE(tool->description().indexOf(QLatin1String(list)), -1) << list;
    // The one queued answer is for the tree's species; none is queued for the pest names.
    answer(apple());
    const Json badDate{{"pest_name", "蚜虫"}, {"reported_at", "春天"}};
    const Json result = call(*tool, {{"species_canonical_name", "苹果"},
                                     {"initial_pest_reports",
                                      {{{"pest_name", "蚜虫"}, {"reported_at", "2025-04-10"}, {"outcome", "resolved"}, {"severity", 2}},
                                       {{"pest_name", "怪虫"}, {"notes", "叶子卷"}},
                                       7,
                                       badDate}}});
    // The unknown pest counts as created, since it is stored as a care log instead. That gives two
    // created and two failed.
    const Json reports = result["initial_pest_reports"];
    EXPECT_EQ(reports["created_count"], 2);
    EXPECT_EQ(reports["failed_count"], 2);
    EXPECT_EQ(reports["created"][0]["index"], 0);
    EXPECT_EQ(reports["created"][0]["kind"], "pest_report");
    EXPECT_EQ(reports["created"][0]["reported_at"], "2025-04-10");
    EXPECT_EQ(reports["created"][1]["index"], 1);
    EXPECT_EQ(reports["created"][1]["kind"], "care_log_fallback");
    EXPECT_EQ(reports["failed"][0], (Json{{"index", 2}, {"error", "item is not an object"}}));
    EXPECT_EQ(reports["failed"][1]["input"], badDate);
    // Failed reports do not change the tree's own success message.
    EXPECT_EQ(result["message"], "Tree registered successfully.");
    EXPECT_FALSE(result.contains("initial_care_logs"));

    const QString treeId = fromStd(result["tree_id"].get<std::string>());
    const QString reportId = fromStd(reports["created"][0]["report_id"].get<std::string>());
    Json remote;
    // The push goes on after the tool has returned, so the backend is polled until the row turns
    // up. remote is filled only on a hit, and a timeout stops the test before it is read.
    ASSERT_TRUE(spinUntil([&] {
        const Json rows = runTask(a.client->from(QString::fromLatin1(kPestReportsTable)).select().eq("id", reportId).execute());
        if (!rows.empty()) remote = rows[0];
        return !rows.empty();
    }));
    EXPECT_EQ(remote["tree_id"], toStd(treeId));
    EXPECT_EQ(remote["reported_at"], "2025-04-10");
    EXPECT_EQ(remote["outcome"], "resolved");
    EXPECT_EQ(remote["severity"], 2);
    EXPECT_TRUE(remote["resolved_at"].is_null());  // no resolution time is written at creation
    // The unknown pest is the new tree's only care-diary entry.
    const QList<CareLogEntity> diary = runTask(careLogs->getLogsForTree(treeId));
    ASSERT_EQ(diary.size(), 1);
    EXPECT_EQ(diary[0].id, fromStd(reports["created"][1]["log_id"].get<std::string>()));
    EXPECT_EQ(diary[0].actionType, CareActionType::pestTreatment);

    // Without items the key stays out.
    answer(apple());
    EXPECT_FALSE(call(*tool, {{"species_canonical_name", "苹果"}, {"initial_pest_reports", Json::array()}}).contains("initial_pest_reports"));
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
