// The tree tools against the real local backend, with the scripted model server as the
// auxiliary model for registration: what registration writes for each classifier outcome: which fields an update sets,
// clears or leaves, the cultivar id looked up again, and deletions that only the user's answer
// on the card lets through (a wipe also needs its typed phrase).
#include <gtest/gtest.h>

#include <QUuid>

#include "services/orchard/orchard_domain_tools.h"
#include "services/orchard/tree_tools.h"
#include "services/state/session_cost_accumulator.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

// Builds one dictionary row from defaults plus `fields`. The defaults go in first because `update`
// overwrites keys already present: the Fuji row's own `aliases` replaces the empty array, while a
// row that names no aliases keeps it.
Json dictionaryRow(const char *id, Json fields) {
    Json row{{"id", id}, {"aliases", Json::array()}, {"is_verified", true}, {"created_at", "2025-01-01T00:00:00Z"},
             {"updated_at", "2025-01-01T00:00:00Z"}};
    row.update(fields);
    return row;
}

// Signs one device in straight against the backend, with no relay between, and fills its local
// dictionary by hand. Trees made through `storedTree` are noted in `written`; a test that creates
// one another way must add its id there itself, or TearDown will not wait for its push.
class OrchardTreeToolsTest : public BackendSuite {
protected:
    void SetUp() override {
        a.start(config.url, config.publishableKey, uniqueEmail("treetools"), true);
        trees = std::make_shared<TreeRepository>(
            a.db.get(), a.generic.get(), [this] { return a.client->currentUserId(); },
            [this](QString table) { return a.controller->ensureTableReady(table); });
        // The dictionary repositories get `ready`, which finishes at once, so the rows that
        // `setDictionary` puts into the local database are the ones the tests look up.
        species = std::make_shared<SpeciesRepository>(a.db.get(), &ready);
        cultivars = std::make_shared<CultivarRepository>(a.db.get(), &ready);
        setDictionary(kSpeciesTable, {dictionaryRow("s-ap", {{"canonical_name", "apple"}, {"display_name_zh", "苹果"}})});
        // Two rows share the display name 嘎啦. The one flagged `is_unspecified` comes first, so a
        // lookup that ignored the flag could settle on `ap-any` where the tests expect `gala`.
        setDictionary(kCultivarsTable,
                      {dictionaryRow("ap-any", {{"species_id", "s-ap"}, {"canonical_name", "any"}, {"display_name_zh", "嘎啦"},
                                                {"is_unspecified", true}}),
                       dictionaryRow("fuji", {{"species_id", "s-ap"}, {"canonical_name", "fuji"}, {"display_name_zh", "富士"},
                                              {"aliases", {"Red Fuji"}}}),
                       dictionaryRow("gala", {{"species_id", "s-ap"}, {"canonical_name", "gala"}, {"display_name_zh", "嘎啦"}})});
    }
    // Pushes run on after a tool returns; the device must outlive them.
    void TearDown() override {
        // A tree counts as settled when the local and backend rows both exist, agree on whether it
        // is deleted, and decode to the same entity. This covers deleted trees too, since the
        // local row is read from the database and not through the repository, which hides them.
        for (const QString &id : written)
            EXPECT_TRUE(spinUntil([&] {
                const std::optional<LocalTree> local = runTask(a.db->getTree(id));
                const Json remote = backendRow(id);
                // `is_object()` has to come first: `backendRow` gives a null value when there is
                // no row, and a const null value cannot be indexed by key.
                return local && remote.is_object() && remote["deleted_at"].is_null() == !local->deletedAt &&
                       TreeEntity::fromJson(remote) == TreeEntity::fromJson(*parseJson(local->entityJson));
            })) << id.toStdString();
        // The backend has answered; its echo into the local row lands on the next turns of the loop.
        spinUntil([] { return false; }, 300);
    }
    static QCoro::Task<void> ready(QString) { co_return; }
    // Each row is stored as its whole JSON text under its own id, so it must carry a string `id`;
    // `get<std::string>()` throws on any other type.
    void setDictionary(const char *table, const QList<Json> &rows) {
        QList<LocalDictionaryRowsCompanion> list;
        for (const Json &row : rows)
            list << LocalDictionaryRowsCompanion::insert(QString::fromLatin1(table), fromStd(row["id"].get<std::string>()),
                                                         fromStd(row.dump()));
        runTask(a.db->replaceDictionary(list, QString::fromLatin1(table)));
    }

    /// A grafted Fuji with a note, a stage override and a purchase record, planted March 2024.
    TreeEntity storedTree(const std::function<void(TreeEntity &)> &adjust = {}) {
        TreeEntity t;
        t.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        t.userId = a.userId();
        t.plantDate = QDateTime(QDate(2024, 3, 15), QTime(0, 0), Qt::UTC);
        t.purchaseDate = QDateTime(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC);
        t.nurseryAgeYears = 1.5;
        t.speciesId = QStringLiteral("s-ap");
        t.cultivarId = QStringLiteral("fuji");
        t.cultivarName = QStringLiteral("富士");
        // The optional fields that the update cases clear (note, stage override, grafting,
        // cultivar id) all start out set. Were one empty here, its clearing case would pass even
        // if the tool did nothing.
        t.description = QStringLiteral("老树");
        t.growthStageOverride = GrowthStage::decline;
        t.graftingInfo = GraftingInfo{GraftingKind::grafted, QStringLiteral("八棱海棠"), {}, {}}.encodeToColumn();
        // Three days back puts this tree behind one created now, as lists run newest first. The
        // wipe test counts on that order.
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc().addDays(-3);
        // `adjust` runs after the defaults and before the write, so a test can replace or clear
        // any of them and the stored tree never holds the default value.
        if (adjust) adjust(t);
        const TreeEntity stored = runTask(trees->createTree(t));
        // Noted before the wait below, so TearDown still follows this tree if that wait runs out.
        written << t.id;
        // The push's echo rewrites the local row (with the backend's time of the change); the
        // tools' own writes must come after it, and start from the tree as the device then holds it.
        EXPECT_TRUE(spinUntil([&] { return runTask(a.db->getTree(t.id)).value_or(LocalTree{}).userSeq.has_value(); }));
        // Returns the tree as read back after the echo, since its `updatedAt` may differ from the
        // one `createTree` returned. Comparing against the earlier copy would then report a change
        // no tool made.
        return reread(stored.id).value_or(stored);
    }
    // Reads through the repository, so a soft-deleted tree comes back as `nullopt` although its
    // row is still in the local database.
    std::optional<TreeEntity> reread(const QString &id) { return runTask(trees->getTreeById(id)); }
    // Runs the tool to its end and keeps only its data. `checkPermissions` is not called here, so
    // a refusal seen through this helper comes from the execution itself; the tests look at the
    // card separately.
    static Json call(AiTool &tool, Json input) { return runTask(tool.execute(std::move(input))).data; }
    // Gives a null value when the backend has no such row. The result is not const, so indexing it
    // by key then yields null instead of failing, and a wait such as the one for `deleted_at`
    // simply goes round again.
    Json backendRow(const QString &id) {
        const Json rows = runTask(a.client->from("orchard_trees").select("*").eq("id", id).execute());
        return rows.empty() ? Json() : rows[0];
    }

    // Declared before the repositories because they hold raw pointers to its database and sync
    // service. Members are destroyed in reverse order, so the device goes last.
    SyncDevice a;
    QStringList written;  // the trees whose pushes the test waits for
    std::shared_ptr<TreeRepository> trees;
    std::shared_ptr<SpeciesRepository> species;
    std::shared_ptr<CultivarRepository> cultivars;
};

// Every case starts from a fresh stored tree, applies the expected change to a copy of it and
// compares whole entities. A field the tool touched without being asked therefore fails the case
// as surely as one it missed.
TEST_F(OrchardTreeToolsTest, AnUpdateChangesOnlyWhatItsArgumentsName) {
    UpdateTreeInfoTool update{trees, species, cultivars};
    struct Case {
        const char *name;
        Json arguments;
        std::function<void(TreeEntity &)> expectedChange;  // applied to the tree as stored before
    };
    const Case cases[] = {
        {"nothing but the id", Json::object(), [](TreeEntity &) {}},
        {"empty stage clears the override", {{"growth_stage_override", ""}}, [](TreeEntity &t) { t.growthStageOverride.reset(); }},
        {"older stage name", {{"growth_stage_override", "sapling"}}, [](TreeEntity &t) { t.growthStageOverride = GrowthStage::juvenile; }},
        {"enumeration name", {{"growth_stage_override", "firstFruit"}},
         [](TreeEntity &t) { t.growthStageOverride = GrowthStage::firstFruit; }},
        {"blank note clears it", {{"description", "   "}}, [](TreeEntity &t) { t.description.reset(); }},
        {"note is trimmed", {{"description", " 容易日灼 "}}, [](TreeEntity &t) { t.description = QStringLiteral("容易日灼"); }},
        {"grafted with a blank rootstock", {{"grafting", {{"kind", "grafted"}, {"rootstock", "  "}}}},
         [](TreeEntity &t) { t.graftingInfo = QStringLiteral(R"({"kind":"grafted"})"); }},
        {"empty free text clears grafting", {{"grafting_info", ""}}, [](TreeEntity &t) { t.graftingInfo.reset(); }},
        {"the object wins over the free text", {{"grafting_info", "嫁接过"}, {"grafting", {{"kind", "cutting"}}}},
         [](TreeEntity &t) { t.graftingInfo = QStringLiteral(R"({"kind":"cutting"})"); }},
        {"dates, mode and age; null leaves a field", {{"plant_date", "2023-05-02"}, {"planting_mode", "ground"}, {"nursery_age_years", 3},
                                                     {"purchase_date", nullptr}},
         [](TreeEntity &t) {
             // A bare date is read as midnight local time, hence no `Qt::UTC` here, unlike the
             // dates set in `storedTree`.
             t.plantDate = QDateTime(QDate(2023, 5, 2), QTime(0, 0));
             t.plantingMode = PlantingMode::ground;
             // `purchase_date` is null in these arguments, so the stored 1 March 2024 must survive
             // and no line here changes it.
             t.nurseryAgeYears = 3;
         }},
        {"same cultivar name keeps the id", {{"cultivar_name", "富士"}}, [](TreeEntity &) {}},
        {"another dictionary cultivar, by alias in any case", {{"cultivar_name", "red fuji"}},
         [](TreeEntity &t) { t.cultivarName = QStringLiteral("red fuji"); }},
        {"the unspecified row is never matched", {{"cultivar_name", "嘎啦"}},
         [](TreeEntity &t) { t.cultivarName = QStringLiteral("嘎啦");
             // The tree moves from `fuji` to `gala`, not to `ap-any`, though both rows carry this
             // display name.
             t.cultivarId = QStringLiteral("gala"); }},
        {"a private name clears the id", {{"cultivar_name", "阿福"}},
         [](TreeEntity &t) { t.cultivarName = QStringLiteral("阿福");
             // No dictionary row has this name, so the old id must go; keeping `fuji` would leave
             // the tree named one thing and linked to another.
             t.cultivarId.reset(); }},
        {"empty name is stored empty", {{"cultivar_name", ""}}, [](TreeEntity &t) { t.cultivarName = QString("");
             // An empty name is a value of its own: the field holds an empty string, not
             // `nullopt`, and matches no cultivar.
             t.cultivarId.reset(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TreeEntity before = storedTree();
        // The two ids go into a copy, so `c.arguments` still holds just the names that
        // `updated_fields` should report.
        Json arguments = c.arguments;
        arguments["tree_id"] = before.id;
        arguments["_tool_use_id"] = "toolu_1";
        const Json result = call(update, arguments);

        const std::optional<TreeEntity> after = reread(before.id);
        ASSERT_TRUE(after);
        TreeEntity expected = before;
        c.expectedChange(expected);
        // The time of the change cannot be foretold, so it is taken from the result to let the
        // rest compare equal. That it moved forward is checked on its own below.
        expected.updatedAt = after->updatedAt;
        EXPECT_EQ(*after, expected);
        // This holds for the case with no arguments as well: an update that changes nothing else
        // still moves `updatedAt`.
        EXPECT_GT(after->updatedAt, before.updatedAt);

        // `updated_fields` lists the arguments given, not the fields that ended up different: a
        // null `purchase_date` and an unchanged cultivar name are both in it, while `tree_id` and
        // `_tool_use_id` are not. The order must match too, here the iteration order of the JSON
        // object.
        Json fields = Json::array();
        for (auto it = c.arguments.begin(); it != c.arguments.end(); ++it) fields.push_back(it.key());
        EXPECT_EQ(result["updated_fields"], fields);
        EXPECT_EQ(result["ok"], true);
        // Stage and age are worked out from the tree as read back, because the age grows with the
        // current date and a fixed number would soon be wrong.
        EXPECT_EQ(result["resolved_growth_stage"], toStd(growthStageDbValue(after->resolvedGrowthStage())));
        EXPECT_EQ(result["effective_age_years"], roundedAge(after->effectiveAgeYears()));
    }

    // A tree named but never matched is looked up again whatever else changes.
    const TreeEntity unmatched = storedTree([](TreeEntity &t) {
        t.cultivarName = QStringLiteral("Gala");
        t.cultivarId.reset();
    });
    const Json result = call(update, {{"tree_id", unmatched.id}, {"plant_date", "2024-04-01T08:30:00Z"}});
    // Only the plant date was sent, yet the id is filled in: the stored name "Gala" matches the
    // canonical name `gala` whatever its case.
    EXPECT_EQ(reread(unmatched.id)->cultivarId, "gala");
    // The reference joins the cultivar name as stored, the species' display name and the year and
    // month of planting: "Gala", "苹果" and 2024-04.
    EXPECT_EQ(result["display_ref"], "Gala苹果（2024-04 栽种）");
    ASSERT_TRUE(spinUntil([&] { return backendRow(unmatched.id)["cultivar_id"] == "gala"; }));
}

TEST_F(OrchardTreeToolsTest, AnUpdateThatCannotBeReadWritesNothing) {
    UpdateTreeInfoTool update{trees, species, cultivars};
    const TreeEntity before = storedTree();
    // The note by itself would be accepted. Pairing it with a date that cannot be parsed shows
    // that arguments are read in full before anything is stored.
    EXPECT_THROW(call(update, {{"tree_id", before.id}, {"description", "新"}, {"plant_date", "last spring"}}), std::invalid_argument);
    try {
        call(update, {{"tree_id", before.id}, {"cultivar_name", "嘎啦"}, {"growth_stage_override", "ripe"}});
        ADD_FAILURE() << "an unknown stage was accepted";
    } catch (const ToolArgumentError &error) {
        EXPECT_EQ(error.message(), "Unknown growth_stage: ripe");
    }
    // Whole entities are compared, `updatedAt` included, so even a write that changed nothing but
    // the time would show.
    EXPECT_EQ(reread(before.id), before);
    EXPECT_THROW(call(update, {{"description", "x"}}), ToolArgumentError);

    runTask(trees->deleteTree(before.id));
    // A missing `tree_id` throws, but an id that finds no tree is answered with `ok: false`. A
    // deleted tree counts as not found.
    EXPECT_EQ(call(update, {{"tree_id", before.id}, {"description", "x"}}),
              (Json{{"ok", false}, {"error", "Tree not found"}, {"tree_id", toStd(before.id)}}));
}

TEST_F(OrchardTreeToolsTest, ATreeIsDeletedOnlyAfterTheUserConfirmsTheCard) {
    DeleteTreeTool remove{trees, species};
    const TreeEntity tree = storedTree();
    // The model's own flag does not spare the user the card.
    for (const Json &arguments : {Json{{"tree_id", tree.id}}, Json{{"tree_id", tree.id}, {"confirmed", true}}}) {
        const PermissionDecision decision = remove.checkPermissions(arguments);
        // `get_if` gives null when the decision is of another kind, so the assertion stops the
        // test before `card` is dereferenced.
        const auto *card = std::get_if<PermissionAskConfirm>(&decision);
        ASSERT_TRUE(card);
        EXPECT_EQ(card->title, "删除整棵植物");
        EXPECT_EQ(card->message, "即将永久删除这棵植物,删除后无法恢复。");
        EXPECT_TRUE(card->destructive);
    }

    // The flag must be the JSON boolean `true`; the string "true" counts as not confirmed and the
    // tree stays.
    const Json waiting = call(remove, {{"tree_id", tree.id}, {"confirmed", "true"}});
    EXPECT_EQ(waiting["error"], "AwaitingUserConfirmation");
    EXPECT_EQ(waiting["message"],
              "STOP. The user has not confirmed this deletion. Wait for their reply via the confirmation card — do NOT call this "
              "tool again in the same turn.");
    EXPECT_TRUE(reread(tree.id));
    EXPECT_THROW(call(remove, {{"confirmed", true}}), ToolArgumentError);
    // With the confirmation given, an unknown id is answered as not found. The id is checked after
    // the flag has been accepted, so this case needs `confirmed` as a real boolean.
    EXPECT_EQ(call(remove, {{"tree_id", "no-such-tree"}, {"confirmed", true}}),
              (Json{{"ok", false}, {"error", "Tree not found"}, {"tree_id", "no-such-tree"}}));

    EXPECT_EQ(call(remove, {{"tree_id", tree.id}, {"confirmed", true}}),
              (Json{{"deleted", true}, {"tree_id", toStd(tree.id)}, {"display_ref", "富士苹果（2024-03 栽种）"}, {"species_id", "s-ap"},
                    {"cultivar", "富士"}}));
    EXPECT_FALSE(reread(tree.id));
    // The deletion reaches the backend as a filled `deleted_at`; the row itself stays, which is
    // what lets TearDown compare it afterwards.
    EXPECT_TRUE(spinUntil([&] { return !backendRow(tree.id)["deleted_at"].is_null(); }));
    // Deleting again is no silent success: the tree is already out of the repository's view, so
    // the answer is the one for an unknown id.
    EXPECT_EQ(call(remove, {{"tree_id", tree.id}, {"confirmed", true}})["error"], "Tree not found");
}

TEST_F(OrchardTreeToolsTest, AWipeNeedsTheCardAndTheExactPhrase) {
    DeleteAllTreesTool wipe{trees, species};
    // Neither the right phrase nor the model's own `confirmed` flag avoids the card. The next
    // check shows a wrong phrase gets the same card, so the phrase is judged only when the tool
    // runs.
    EXPECT_TRUE(std::holds_alternative<PermissionAskConfirm>(wipe.checkPermissions({{"acknowledgement", "DELETE ALL"}, {"confirmed", true}})));
    EXPECT_EQ(std::get<PermissionAskConfirm>(wipe.checkPermissions({{"acknowledgement", "x"}})).title, "清空整个果园");

    const TreeEntity first = storedTree();
    // Without species or cultivar, this tree shows the fallback name in `display_ref` and nulls in
    // the result. Created now, it is listed ahead of `first`.
    const TreeEntity second = storedTree([](TreeEntity &t) {
        t.cultivarName.reset();
        t.speciesId.reset();
        t.createdAt = QDateTime::currentDateTimeUtc();
    });

    // The phrase is right here, so the error shows that the confirmation is required in its own
    // right.
    EXPECT_EQ(call(wipe, {{"acknowledgement", "DELETE ALL"}})["error"], "AwaitingUserConfirmation");
    // Case counts but outer spaces do not: " delete all " is refused, and the message quotes it
    // already trimmed.
    const Json refused = call(wipe, {{"acknowledgement", " delete all "}, {"confirmed", true}});
    EXPECT_EQ(refused, (Json{{"ok", false},
                             {"error", "InvalidAcknowledgement"},
                             {"message", "acknowledgement must be exactly \"DELETE ALL\" or \"全部删除\". Got: \"delete all\". Ask the user "
                                         "to confirm again and retry."}}));
    // A phrase left out is refused with the same error as a wrong one. The count below then proves
    // that none of the refused calls deleted a tree.
    EXPECT_EQ(call(wipe, {{"confirmed", true}})["error"], "InvalidAcknowledgement");
    EXPECT_EQ(runTask(trees->getAllTrees()).size(), 2);

    // The outer spaces are trimmed before the comparison, so this one is accepted as "DELETE ALL".
    const Json wiped = call(wipe, {{"acknowledgement", "  DELETE ALL "}, {"confirmed", true}});
    EXPECT_EQ(wiped, (Json{{"ok", true},
                           {"deleted_count", 2},
                           {"failed_count", 0},
                           {"deleted",
                            {{{"tree_id", toStd(second.id)}, {"display_ref", "未命名植物（2024-03 栽种）"}, {"species_id", nullptr}, {"cultivar", nullptr}},
                             {{"tree_id", toStd(first.id)}, {"display_ref", "富士苹果（2024-03 栽种）"}, {"species_id", "s-ap"}, {"cultivar", "富士"}}}}}));
    EXPECT_TRUE(runTask(trees->getAllTrees()).isEmpty());
    // The Chinese phrase is accepted as well. On an empty orchard the result has a message in
    // place of `failed_count` and the `deleted` list.
    EXPECT_EQ(call(wipe, {{"acknowledgement", "全部删除"}, {"confirmed", true}}),
              (Json{{"ok", true}, {"deleted_count", 0}, {"message", "Orchard is already empty."}}));
}

TEST(OrchardClassifierInput, TheCultivarIsPutInFrontOnlyWhenTheWordingLacksIt) {
    struct Case {
        const char *wording;
        std::optional<QString> cultivar;
        const char *phrase;
    };
    // Both parts are trimmed first. "苹果" with " 富士 " becomes "富士 苹果"; "富士苹果" already contains the
    // cultivar and stays as it is; a blank wording leaves the cultivar alone, with no trailing
    // space.
    const Case cases[] = {{"富士", QStringLiteral("富士"), "富士"},
                          {"苹果", QStringLiteral(" 富士 "), "富士 苹果"},
                          {"富士苹果", QStringLiteral("富士"), "富士苹果"},
                          {" 苹果 ", std::nullopt, "苹果"},
                          {"  ", QStringLiteral("富士"), "富士"}};
    for (const auto &c : cases) EXPECT_EQ(buildClassifierInput(QString::fromUtf8(c.wording), c.cultivar), c.phrase) << c.wording;
}

// Adds what registration needs on top of the tree fixture: a care-log repository, a classifier
// that talks to the scripted server, and a counter for the tokens it uses.
class OrchardRegisterTreeTest : public OrchardTreeToolsTest {
protected:
    void SetUp() override {
        // Must run first: the care-log repository below takes pointers from the started device,
        // and the classifier lists species from the repository made there.
        OrchardTreeToolsTest::SetUp();
        careLogs = std::make_shared<CareLogRepository>(
            a.db.get(), a.generic.get(), [this] { return a.client->currentUserId(); },
            [this](QString table) { return a.controller->ensureTableReady(table); });
        ASSERT_TRUE(server.start());
        AiSubModel chat;
        chat.baseUrl = server.baseUrl();
        chat.model = QStringLiteral("aux-model");
        chat.apiKey = QStringLiteral("k");
        model.id = QStringLiteral("custom:aux");
        model.children[QStringLiteral("chat")] = chat;
        // Both sources are called when the classifier needs them and not copied now, so a test can
        // still alter `model` after set-up, as the last one does by clearing the key.
        classifier = std::make_shared<SpeciesClassifier>(
            [this]() -> QCoro::Task<std::optional<AiModel>> { co_return std::optional<AiModel>(model); },
            [this]() -> QCoro::Task<QList<SpeciesEntity>> { co_return co_await species->listAll(); });
    }
    // Built the way the domain builds it, so the tool under test is the one the model is offered.
    AiToolPtr registerTool() {
        const auto tools = buildOrchardDomainTools(
            {trees, species, cultivars, classifier, [this] { return a.client->currentUserId(); }, [this] { return &cost; }, careLogs});
        // Relies on the registration tool being first in the domain's list; the first test asserts
        // its name, so a new order shows up there.
        return tools.front();
    }
    // Queues one model reply holding the JSON as text. It must be called before the tool, since
    // `call` returns only once the tool has finished. The token counts are the ones the cost check
    // expects.
    void answer(const Json &json) {
        ScriptedTurn turn;
        turn.textChunks = {fromStd(json.dump())};
        turn.inputTokens = 300;
        turn.outputTokens = 40;
        server.enqueue(turn);
    }
    // An answer whose `species_zh` equals the display name of the `s-ap` row, so the species is
    // found and a test varies only the cultivar part and the confidence.
    static Json apple(const char *cultivarPart, const char *confidence = "high") {
        return {{"species_zh", "苹果"}, {"species_latin", "Malus domestica"}, {"species_en", "Apple"}, {"cultivar_part", cultivarPart},
                {"confidence", confidence}};
    }

    ScriptedModelServer server;
    AiModel model;
    std::shared_ptr<SpeciesClassifier> classifier;
    std::shared_ptr<CareLogRepository> careLogs;
    // Handed to the tools by address and shared by all calls in a test, so its totals add up: 300
    // input tokens after one answer, 600 after two.
    SessionCostAccumulator cost;
};

TEST_F(OrchardRegisterTreeTest, AConfidentMatchWritesTheTreeWithItsDictionaryCultivar) {
    const AiToolPtr tool = registerTool();
    ASSERT_EQ(tool->name(), "orchard_register_tree");
    EXPECT_EQ(tool->renderToolUseMessage({{"species_canonical_name", "苹果"}, {"cultivar_name", "富士"}}, false), "苹果, 富士");

    answer(apple(" 红富士 "));  // the alias of the dictionary's 富士
    const Json result = call(*tool, {{"species_canonical_name", "红富士苹果"},
                                     {"plant_date", "2024-03-15"},
                                     {"planting_mode", "ground"},
                                     {"nursery_age_years", 2},
                                     {"grafting", {{"kind", "grafted"}, {"rootstock", " 八棱海棠 "}}},
                                     {"grafting_info", "ignored"},
                                     {"description", "  "},
                                     {"location", " 南阳台 "},
                                     {"_tool_use_id", "toolu_9"}});
    const QString id = fromStd(result["tree_id"].get<std::string>());
    written << id;
    const std::optional<TreeEntity> tree = reread(id);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->userId, a.userId());
    EXPECT_EQ(tree->speciesId, "s-ap");
    // No `cultivar_name` was given, so the name comes from the classifier's `cultivar_part`,
    // trimmed from " 红富士 ".
    EXPECT_EQ(tree->cultivarName, "红富士");
    // Containing a dictionary name is not enough for a match: 红富士 ends in 富士 and still gets no id.
    EXPECT_EQ(tree->cultivarId, std::nullopt);  // "红富士" is no name of the dictionary's cultivars
    EXPECT_EQ(tree->plantDate, QDateTime(QDate(2024, 3, 15), QTime(0, 0)));
    EXPECT_EQ(tree->plantingMode, PlantingMode::ground);
    // The `grafting` object wins over the free text in `grafting_info`, and its rootstock is
    // trimmed before it is encoded.
    EXPECT_EQ(tree->graftingInfo, R"({"kind":"grafted","rootstock":"八棱海棠"})");
    EXPECT_EQ(tree->description, std::nullopt);
    EXPECT_EQ(tree->locationName, "南阳台");
    EXPECT_LE(tree->createdAt, tree->updatedAt);  // the backend stamps the change when the push returns
    // The whole object is compared, so a key too many fails as well: no `growth_stage_override`
    // may appear, because none was given.
    EXPECT_EQ(result, (Json{{"tree_id", toStd(id)},
                            {"display_ref", "红富士苹果（2024-03 栽种）"},
                            {"species_id", "s-ap"},
                            {"species_canonical_name", "apple"},
                            {"cultivar", "红富士"},
                            {"plant_date", toStd(resultDate(tree->plantDate))},
                            {"planting_mode", "ground"},
                            {"nursery_age_years", 2.0},
                            {"effective_age_years", roundedAge(tree->effectiveAgeYears())},
                            {"resolved_growth_stage", toStd(growthStageDbValue(tree->resolvedGrowthStage()))},
                            {"message", "Tree registered successfully."}}));
    // Checked before the second answer is queued, while the totals are still those of a single
    // request.
    EXPECT_EQ(cost.totalInputTokens, 300);
    EXPECT_EQ(cost.totalOutputTokens, 40);
    EXPECT_TRUE(spinUntil([&] { return backendRow(id)["species_id"] == "s-ap"; }));

    // A cultivar name given by the model wins over the classifier's part and is looked up.
    answer(apple(""));
    const Json fuji = call(*tool, {{"species_canonical_name", "苹果"}, {"cultivar_name", "Red Fuji"}, {"growth_stage_override", "peak"}});
    // The request must not carry 富士, the dictionary's display name for the cultivar that "Red
    // Fuji" leads to. The name is looked up on the device after the model has answered.
    EXPECT_TRUE(server.requests().back().json.dump().find("富士") == std::string::npos);
    written << fromStd(fuji["tree_id"].get<std::string>());
    const std::optional<TreeEntity> second = reread(written.last());
    // The name is kept as it was given, while the id comes from the row whose alias it matches.
    EXPECT_EQ(second->cultivarName, "Red Fuji");
    EXPECT_EQ(second->cultivarId, "fuji");
    // No planting mode was given, so this is the default.
    EXPECT_EQ(second->plantingMode, PlantingMode::pot);
    EXPECT_EQ(fuji["growth_stage_override"], "peak");
    EXPECT_FALSE(fuji.contains("nursery_age_years"));
}

TEST_F(OrchardRegisterTreeTest, AnUnsureOrUnsupportedAnswerWritesNothingAndSaysWhatToDo) {
    const AiToolPtr tool = registerTool();
    // The species named is in the dictionary, so only the low confidence can be what stops this
    // registration.
    answer(apple("", "low"));
    EXPECT_EQ(call(*tool, {{"species_canonical_name", "苹果"}, {"cultivar_name", "富士"}}),
              (Json{{"ok", false},
                    {"error", "species_uncertain"},
                    {"user_input", "富士 苹果"},
                    {"classifier_species_guess", "苹果"},
                    {"message",
                     "The classifier could not confidently identify \"富士 苹果\" as any specific fruit-tree species. Ask the user one "
                     "direct follow-up: \"你说的「富士 苹果」具体是哪种水果？例如属于哪个种？\" Wait for their answer, then re-call "
                     "orchard_register_tree with the clarified wording as `species_canonical_name`."}}));

    // Medium confidence is enough to go on to the dictionary lookup, and it is there that this
    // species fails. The answer also has no `species_latin`, which does not stop it from being
    // read.
    answer({{"species_zh", "榴莲"}, {"species_en", "Durian"}, {"cultivar_part", "猫山王"}, {"confidence", "medium"}});
    const Json missing = call(*tool, {{"species_canonical_name", "猫山王榴莲"}});
    EXPECT_EQ(missing["error"], "species_not_in_dictionary");
    EXPECT_EQ(missing["classifier_species_guess"], "榴莲");
    EXPECT_EQ(missing["reason"],
              "species \"榴莲\" not found in dictionary (canonical_name / display_name_zh / display_name_en / aliases)");
    EXPECT_EQ(missing["message"],
              "The classifier identified the user's plant as \"榴莲\" but this species is not yet in our supported dictionary. Tell "
              "the user politely: \"「榴莲」暂未收录到字典，所以暂时无法录入这棵树。可以稍后由管理员补录后再试。\" Do NOT silently fall "
              "back to a different species — that just produces wrong-bound trees. Do NOT retry the call with a different species "
              "name on the user's behalf.");
    // Covers both refusals above: neither left a tree behind.
    EXPECT_TRUE(runTask(trees->getAllTrees()).isEmpty());
}

TEST_F(OrchardRegisterTreeTest, EachEarlierCareItemIsWrittenOrListedAsFailedOnItsOwn) {
    const AiToolPtr tool = registerTool();
    answer(apple(""));
    // Six items, indexes 0 to 5: the first two are valid and the other four each fail for a
    // different reason. One bad item must stop neither the tree nor the items after it.
    const Json result = call(*tool, {{"species_canonical_name", "苹果"},
                                     {"initial_care_logs",
                                      {{{"action_type", "repot"}, {"performed_at", "2024-07-15"}, {"metrics", {{"pot_diameter_cm", 15}}}},
                                       {{"action_type", "prune"}, {"metrics", {{"intensity", "medium"}, {"cuts", 3}}}, {"notes", "重剪"}},
                                       "not an object",
                                       {{"action_type", "repot"}, {"performed_at", "去年7月"}},
                                       {{"action_type", "mulch"}},
                                       {{"notes", "no action"}}}}});
    const QString id = fromStd(result["tree_id"].get<std::string>());
    written << id;
    const Json logs = result["initial_care_logs"];
    EXPECT_EQ(logs["created_count"], 2);
    EXPECT_EQ(logs["failed_count"], 4);
    const QList<CareLogEntity> stored = runTask(careLogs->getLogsForTree(id));
    ASSERT_EQ(stored.size(), 2);
    // The pruning gave no `performed_at` and still sorts ahead of July 2024. `created`, by
    // contrast, follows the order of the input, so `created[0]` is the repotting, which is
    // `stored[1]`.
    const CareLogEntity &prune = stored[0], &repot = stored[1];  // newest performed first
    EXPECT_EQ(logs["created"][0], (Json{{"index", 0}, {"log_id", toStd(repot.id)}, {"action", "repot"},
                                        {"performed_at", toStd(isoDateTimeText(QDateTime(QDate(2024, 7, 15), QTime(0, 0))))}}));
    EXPECT_EQ(logs["created"][1]["index"], 1);
    EXPECT_EQ(prune.metrics, (Json{{"cuts", 3}}));  // an intensity the pages do not know is dropped
    EXPECT_EQ(prune.notes, "重剪");
    EXPECT_EQ(prune.userId, a.userId());
    EXPECT_EQ(repot.metrics, (Json{{"pot_diameter_cm", 15}}));
    // An item that is not an object is reported by index and error alone; the failure below also
    // returns its input, so the caller can see what to correct.
    EXPECT_EQ(logs["failed"][0], (Json{{"index", 2}, {"error", "item is not an object"}}));
    EXPECT_EQ(logs["failed"][1]["index"], 3);
    EXPECT_EQ(logs["failed"][1]["input"], (Json{{"action_type", "repot"}, {"performed_at", "去年7月"}}));
    EXPECT_NE(logs["failed"][1]["error"].get<std::string>().find("performed_at"), std::string::npos);
    EXPECT_EQ(logs["failed"][2]["index"], 4);
    EXPECT_EQ(logs["failed"][3]["error"], "ToolArgumentError: action_type is required");
    // The message stays the same with four items failed, so only the counts and the `failed` list
    // tell of them.
    EXPECT_EQ(result["message"], "Tree registered successfully.");
    // The logs reach the backend as the diary holds them.
    for (const CareLogEntity &log : stored)
        EXPECT_TRUE(spinUntil([&] {
            const Json rows = runTask(a.client->from("orchard_care_logs").select("*").eq("id", log.id).execute());
            return !rows.empty() && CareLogEntity::fromJson(rows[0]) == log;
        })) << log.toString().toStdString();

    // Without earlier care, or with an empty list, the result says nothing of it.
    answer(apple(""));
    const Json bare = call(*tool, {{"species_canonical_name", "苹果"}, {"initial_care_logs", Json::array()}});
    written << fromStd(bare["tree_id"].get<std::string>());
    EXPECT_FALSE(bare.contains("initial_care_logs"));
    EXPECT_NE(tool->description().indexOf(QStringLiteral("initial_care_logs")), -1);
    // The limit is stated in the schema the model is offered, so it can be read before a call is
    // made.
    EXPECT_EQ(tool->parametersSchema()["properties"]["initial_care_logs"]["maxItems"], 20);
}

TEST_F(OrchardRegisterTreeTest, ArgumentsThatCannotBeReadStopTheCallBeforeTheModelIsAsked) {
    const AiToolPtr tool = registerTool();
    try {
        // A wording of spaces counts as missing, with the same message a caller would need for a
        // required argument.
        call(*tool, {{"species_canonical_name", " "}});
        ADD_FAILURE() << "a blank wording was accepted";
    } catch (const ToolArgumentError &error) {
        EXPECT_EQ(error.message(), "species_canonical_name is required");
    }
    EXPECT_THROW(call(*tool, {{"species_canonical_name", "苹果"}, {"growth_stage_override", "ripe"}}), ToolArgumentError);
    EXPECT_THROW(call(*tool, {{"species_canonical_name", "苹果"}, {"plant_date", "去年"}}), std::invalid_argument);
    // No answer was queued for these calls, and the server saw no request: all arguments are read
    // before the classifier is used.
    EXPECT_TRUE(server.requests().empty());

    // The arguments are now valid, so the call gets as far as the model and fails there for want
    // of a key. The error is a `StateError`, not an argument error, and still no tree is written.
    model.children[QStringLiteral("chat")].apiKey.clear();
    EXPECT_THROW(call(*tool, {{"species_canonical_name", "苹果"}}), StateError);
    EXPECT_TRUE(runTask(trees->getAllTrees()).isEmpty());
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
