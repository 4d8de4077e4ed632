// The bundle generator and the five bundle tools against the real backend, with the scripted
// model server as the auxiliary model behind a stand-in recipe drafter (one model call per kind,
// the answer saved as the user's recipe draft). A kind whose draft fails is reported and the
// others kept; the tools' answers, refusals and confirmation cards; delete and publish ask the
// user through the host's card before they run.
#include <gtest/gtest.h>

#include "services/api/llm_json_client.h"
#include "services/orchard/bundle_tools.h"
#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/recipe_repository.h"
#include "services/state/session_cost_accumulator.h"
#include "services/sync/sync_client_fixture.h"
#include "services/tool_calls/tool_call_pipeline.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "support/scripted_custom_model.h"
#include "utils/errors.h"
#include "utils/json_fields.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

#ifdef TL_TEST_HAS_BACKEND

/// A host that leaves every question pending and records its title.
class CardHost : public ToolCallHost {
public:
    // Shared so that a test can register its tools here after the host is built and the pipeline
    // finds them through registry().
    std::shared_ptr<ToolRegistry> tools = std::make_shared<ToolRegistry>();
    QStringList asked;
    QStringList results;

    std::shared_ptr<ToolRegistry> registry() const override { return tools; }
    std::optional<TlPermissionContext> permissionContext() const override { return std::nullopt; }
    AbortSignalPtr cancelSignal() const override { return nullptr; }
    bool oneCallAtATime() const override { return false; }
    void beforeCall() override {}
    // Expects a confirmation card: std::get throws if the question holds another kind of ask. The
    // pending answer neither approves nor refuses, so the call stays unrun and adds nothing to
    // results.
    QCoro::Task<ToolCallAnswer> answer(ToolCallQuestion question) override {
        asked << std::get<PermissionAskConfirm>(question.ask).title;
        co_return ToolCallAnswer::pending();
    }
    void announce(const ToolCallQuestion &) override {}
    void callArrived(const ToolCall &, const Json &) override {}
    void append(MessagePtr) override {}
    void appendToolResult(const FinishedToolCall &, const QString &content) override { results << content; }
};

// Joins the scripted model server, a synced device and the two repositories. The repositories hold
// raw pointers into d, so they are declared after it and destroyed before it. Tests queue model
// answers with answer(), then run a draft from generator() and compare the result with the records
// in drafted, cost and the backend.
class BundleGeneratorTest : public BackendSuite {
protected:
    // The order matters: the server must be running before its base URL goes into the model, and
    // the device must be started before its client and database pointers are handed to the
    // repositories.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        model = tl::test::scriptedAuxiliaryModel(server.baseUrl());
        d.start(config.url, config.publishableKey, uniqueEmail("bundle-drafts"), true);
        bundles = std::make_shared<ProtocolBundleRepositoryImpl>(d.client.get(), d.db.get());
        recipes = std::make_unique<RecipeRepositoryImpl>(d.client.get(), d.db.get());
        apple = SpeciesEntity::fromJson(OrchardLocalFixture::speciesRow("s-apple", "apple", "苹果", true, {}, QStringLiteral("Apple")));
        fuji = CultivarEntity::fromJson(Json{{"id", "c-fuji"}, {"species_id", "s-apple"}, {"canonical_name", "fuji"},
                                             {"display_name_zh", "富士"}, {"created_at", "2025-01-01T00:00:00Z"},
                                             {"updated_at", "2025-01-01T00:00:00Z"}});
    }
    /// Each kind's draft is one model call; an answer without a title fails that kind.
    std::shared_ptr<ProtocolBundleAiGenerator> generator() {
        // The arguments are taken by value because this is a coroutine: its frame then owns them
        // across each co_await. The captured fixture outlives the run, since runTask finishes
        // within the test body.
        auto draftRecipe = [this](RecipeKind kind, SpeciesEntity species, std::optional<CultivarEntity> cultivar,
                                  std::optional<QString> region, SessionCostAccumulator *cost) -> QCoro::Task<QString> {
            // Recorded before the model is called, so a kind whose draft then fails still appears
            // in the list.
            drafted << kind;
            LlmJsonClient client(model.chat(), 0.3, 1200);
            JsonCompletionOptions options;
            options.cost = cost;
            // Without retries a kind uses up one queued answer, which keeps the answers lined up
            // with the kinds. A retry would take the answer meant for the next kind.
            options.retries = 0;
            const Json answer = co_await client.completeJson(recipeKindDbValue(kind), species.displayNameZh + region.value_or(QString()), options);
            // The text of this exception is what the generator reports for the kind, so the tests
            // compare against it, as in "no title for pruning".
            if (!answer.contains("title")) throw StateError(QStringLiteral("no title for ") + recipeKindDbValue(kind));
            RecipeMeta meta;
            meta.title = jsonString(answer, "title");
            meta.applicableSpeciesIds = {species.id};
            if (cultivar) meta.applicableCultivarIds = {cultivar->id};
            // The recipe is saved with an empty body, as only its id and metadata matter here. The
            // id of the stored row is what the bundle later refers to.
            const Json stored = co_await recipes->upsertRow(kind, meta, Json::object());
            co_return jsonString(stored, "id");
        };
        // The first lambda reads the fixture's model each time it is called, so a test can change
        // the model and have the generator see it.
        return std::make_shared<ProtocolBundleAiGenerator>(
            [this]() -> QCoro::Task<std::optional<AiModel>> { co_return std::optional<AiModel>(model); }, draftRecipe, bundles);
    }
    // Queues one model turn whose text is the given JSON. The fixed 100 input tokens make the cost
    // total a count of charged calls: a total of 400 means four calls.
    void answer(const Json &json) {
        ScriptedTurn turn;
        turn.textChunks = {fromStd(json.dump())};
        turn.inputTokens = 100;
        turn.outputTokens = 10;
        server.enqueue(turn);
    }
    // Reads the table through the client and not through the bundle repository, so it shows what
    // reached the backend.
    QStringList backendBundleIds() {
        QStringList out;
        for (const Json &row : runTask(d.client->from(kProtocolBundlesTable).select().execute())) out << jsonString(row, "id");
        return out;
    }

    ScriptedModelServer server;
    AiModel model;
    SyncDevice d;
    std::shared_ptr<ProtocolBundleRepositoryImpl> bundles;
    std::unique_ptr<RecipeRepositoryImpl> recipes;
    SpeciesEntity apple;
    CultivarEntity fuji;
    // Keeps growing over all drafts of a test; clear it before checking a later draft on its own.
    QList<RecipeKind> drafted;
    SessionCostAccumulator cost;
};

// Answers are used in the order they are queued, and the kinds run as soil, feeding, pruning,
// repot. The third answer has no title, so pruning is the kind that fails.
TEST_F(BundleGeneratorTest, AKindThatFailsIsReportedAndTheOthersMakeTheBundle) {
    answer({{"title", "酸性配土"}});
    answer({{"title", "生长期肥水"}});
    answer({{"no", "title"}});
    answer({{"title", "两年一换"}});
    const BundleAiDraftResult r = runTask(generator()->draft(apple, std::nullopt, std::nullopt, allRecipeKinds(), &cost));
    EXPECT_EQ(drafted, allRecipeKinds());
    EXPECT_TRUE(r.isPartialFailure());
    ASSERT_EQ(r.failures.size(), 1);
    EXPECT_EQ(r.failures[0].first, RecipeKind::pruning);
    EXPECT_EQ(r.failures[0].second, "no title for pruning");
    // Asserted, not just expected, because the entries are indexed below.
    ASSERT_EQ(r.draftedRecipeIds.size(), 3);
    const ProtocolBundleEntity &b = r.bundle;
    // The references keep the drafting order and close the gap: soil, feeding, repot. The pruning
    // field itself stays empty.
    EXPECT_EQ(b.referencedRecipeIds(), (QStringList{r.draftedRecipeIds[0].second, r.draftedRecipeIds[1].second, r.draftedRecipeIds[2].second}));
    EXPECT_EQ(b.pruningRecipeId, std::nullopt);
    EXPECT_EQ(b.title, "AI · 苹果 栽培方案");
    // The description lists just the kinds that were drafted, so pruning is left out of it.
    EXPECT_EQ(b.description, "AI 为 苹果 起草的 配土 / 肥水 / 换盆 组合方案");
    EXPECT_EQ(b.applicableSpeciesIds, QStringList{"s-apple"});
    EXPECT_TRUE(b.applicableCultivarIds.isEmpty() && b.regionCodes.isEmpty());
    EXPECT_FALSE(b.isPublished || b.isVerified);
    EXPECT_EQ(b.version, 1);
    EXPECT_EQ(b.coverEmoji, "📦");
    EXPECT_EQ(b.aiSourceModelId, "custom:aux");
    EXPECT_EQ(b.authorId, d.userId());
    EXPECT_EQ(backendBundleIds(), QStringList{b.id});
    // The recipes are the user's drafts, and every model call was charged to the conversation.
    EXPECT_EQ(runTask(recipes->myDraftRows(RecipeKind::repot)).size(), 1);
    // Four calls at 100 input tokens each. The failed pruning draft is charged too, because the
    // model had already answered.
    EXPECT_EQ(cost.totalInputTokens, 400);
}

// Feeding comes before soil here, the reverse of the default order, so a generator that sorted the
// kinds would fail. The cost accumulator is null, which a draft must accept.
TEST_F(BundleGeneratorTest, KindsAreDraftedInTheGivenOrderForTheCultivarAndRegion) {
    answer({{"title", "肥水"}});
    answer({{"title", "配土"}});
    const BundleAiDraftResult r =
        runTask(generator()->draft(apple, fuji, QStringLiteral("cn-south"), {RecipeKind::feeding, RecipeKind::soil}, nullptr));
    EXPECT_EQ(drafted, (QList<RecipeKind>{RecipeKind::feeding, RecipeKind::soil}));
    EXPECT_FALSE(r.isPartialFailure());
    // With a cultivar given, its name replaces the species name in the title and description,
    // while the species id is still used for the recipes.
    EXPECT_EQ(r.bundle.title, "AI · 富士 栽培方案");
    EXPECT_EQ(r.bundle.description, "AI 为 富士 起草的 肥水 / 配土 组合方案");
    EXPECT_EQ(r.bundle.applicableCultivarIds, QStringList{"c-fuji"});
    EXPECT_EQ(r.bundle.regionCodes, QStringList{"cn-south"});
    EXPECT_EQ(r.draftedRecipeIds[0].first, RecipeKind::feeding);
}

// Covers three ways to end without a bundle: each draft fails, the list of kinds is empty, or the
// auxiliary model has no key. The closing checks cover all three together.
TEST_F(BundleGeneratorTest, NothingIsSavedWhenEveryKindFailsOrNoModelIsUsable) {
    answer({{"x", 1}});
    answer({{"y", 2}});
    try {
        runTask(generator()->draft(apple, std::nullopt, std::nullopt, {RecipeKind::soil, RecipeKind::repot}, nullptr));
        ADD_FAILURE() << "expected a failure";
    } catch (const std::exception &e) {
        // The message joins one "kind: reason" entry per failure with " | ", in drafting order.
        EXPECT_EQ(QString::fromUtf8(e.what()), "AI 起草全部失败，无法组合方案。详情: soil: no title for soil | repot: no title for repot");
    }
    // An empty list given to the generator means no kinds, not all kinds. It ends in the same
    // error with nothing after the colon. The drafting tool treats an empty list differently.
    try {
        runTask(generator()->draft(apple, std::nullopt, std::nullopt, {}, nullptr));
        ADD_FAILURE() << "expected a failure";
    } catch (const std::exception &e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), "AI 起草全部失败，无法组合方案。详情: ");
    }
    // Without an API key on the chat child the model does not count as configured, and the error
    // asks the user to set one up.
    model.children[QStringLiteral("chat")].apiKey.clear();
    drafted.clear();
    try {
        runTask(generator()->draft(apple));
        ADD_FAILURE() << "expected a failure";
    } catch (const std::exception &e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), "请先在设置中配置辅助模型");
    }
    // Still empty after the last attempt, so the model is checked before the first recipe is
    // drafted.
    EXPECT_TRUE(drafted.isEmpty());
    EXPECT_TRUE(backendBundleIds().isEmpty());
    // Both requests belong to the first case, one for soil and one for repot. The other two cases
    // never reached the server.
    EXPECT_EQ(server.requests().size(), 2);
}

// ---- the tools ---------------------------------------------------------------------------------

class BundleToolsTest : public BundleGeneratorTest {
protected:
    // The base set-up comes first because the repositories and the generator built here need its
    // device, database and bundle repository.
    void SetUp() override {
        BundleGeneratorTest::SetUp();
        species = std::make_shared<SpeciesRepository>(d.db.get(), &OrchardLocalFixture::ready);
        cultivars = std::make_shared<CultivarRepository>(d.db.get(), &OrchardLocalFixture::ready);
        const Json appleRow = OrchardLocalFixture::speciesRow("s-apple", "apple", "苹果", true, {"平安果"}, QStringLiteral("Apple"));
        // Puts the apple species into the local dictionary, where the tools look up an id or a
        // name. No cultivar is stored here, which is why "c-none" stays unknown.
        runTask(d.db->replaceDictionary({LocalDictionaryRowsCompanion::insert(kSpeciesTable, "s-apple", fromStd(appleRow.dump()))},
                                        kSpeciesTable));
        // The cost is passed as a function returning the fixture's accumulator, so model calls
        // made through the tools are added to the same total.
        tools = buildBundleTools(generator(), bundles, species, cultivars, [this] { return &cost; });
    }
    // Runs a tool directly, without the pipeline and so without a confirmation card. Refusals that
    // the tool answers itself come back as data, while bad arguments surface as ToolArgumentError.
    Json call(const QString &name, const Json &input) {
        for (const AiToolPtr &tool : tools)
            if (tool->name() == name) {
                const ToolOutcome outcome = runTask(tool->execute(input));
                return outcome.data;
            }
        throw StateError(QStringLiteral("no tool ") + name);
    }
    // Gives null for an unknown name, and callers use the result unchecked, so pass only names
    // that buildBundleTools offers.
    AiToolPtr tool(const QString &name) {
        for (const AiToolPtr &t : tools)
            if (t->name() == name) return t;
        return nullptr;
    }
    // Saves a bundle under a fresh id and, if asked, publishes it afterwards, since publishing
    // works on a stored id. Title, description and emoji are fixed values that later checks rely
    // on.
    QString draftBundle(bool published = false) {
        ProtocolBundleEntity b;
        b.id = json_fields::newUuid();
        b.title = QStringLiteral("我的方案");
        b.description = QStringLiteral("说明");
        b.coverEmoji = QStringLiteral("🍎");
        const QString id = runTask(bundles->upsert(b)).id;
        if (published) runTask(bundles->publish(id));
        return id;
    }

    std::shared_ptr<SpeciesRepository> species;
    std::shared_ptr<CultivarRepository> cultivars;
    std::vector<AiToolPtr> tools;
};

TEST_F(BundleToolsTest, TheToolsAreOfferedInOrderAndDraftingAnswersWithTheBundle) {
    QStringList names;
    for (const AiToolPtr &t : tools) names << t->name();
    EXPECT_EQ(names, (QStringList{"orchard_draft_bundle", "orchard_list_my_bundles", "orchard_update_my_bundle", "orchard_delete_my_bundle",
                                  "orchard_publish_my_bundle"}));

    // Kinds once each in order; a blank-padded name in another case finds the species.
    answer({{"title", "配土"}});
    // Has no title, so feeding fails and the answer must report a partial failure. Two answers are
    // enough because the repeated "soil" is drafted once.
    answer({{"broken", true}});
    const Json result = call("orchard_draft_bundle", {{"species_canonical_name", "  Apple "}, {"kinds", {"soil", "soil", "feeding"}}});
    EXPECT_EQ(drafted, (QList<RecipeKind>{RecipeKind::soil, RecipeKind::feeding}));
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["generated_kinds"], Json({"soil"}));
    EXPECT_EQ(result["partial_failures"], Json({{"feeding", "no title for feeding"}}));
    EXPECT_EQ(result["message"], "Bundle + 1 recipe draft(s) saved as private. Open the bundle editor to preview / tweak, then publish when ready.");
    const Json summary = result["bundle"];
    // Comparing the keys as a vector fixes their order as well as their names, so adding or moving
    // a summary field means changing this list.
    std::vector<std::string> keys;
    for (const auto &[key, value] : summary.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "description", "cover_emoji", "is_published", "is_verified", "contained_kinds",
                                              "soil_recipe_id", "feeding_recipe_id", "pruning_recipe_id", "repot_recipe_id",
                                              "applicable_species_ids", "applicable_cultivar_ids", "region_codes", "rating_avg",
                                              "rating_count", "adoption_count", "updated_at"}));
    EXPECT_EQ(summary["contained_kinds"], Json({"soil"}));
    EXPECT_TRUE(summary["feeding_recipe_id"].is_null());
    // Listing must describe the bundle exactly as drafting did. It is the user's only bundle so
    // far, hence index 0.
    EXPECT_EQ(call("orchard_list_my_bundles", Json::object())["bundles"][0], summary);
    EXPECT_EQ(cost.totalInputTokens, 200);

    // These inputs are refused with an exception, not with an "ok": false answer. Unknown kinds
    // are dropped while parsing, so "compost" alone leaves nothing to draft and is an error,
    // unlike an empty list.
    const struct {
        const char *name;
        Json input;
        const char *error;
    } refused[] = {
        {"unknown species id wins over a matching name", {{"species_id", "nope"}, {"species_canonical_name", "apple"}},
         "Could not resolve species. Pass species_id or species_canonical_name."},
        {"no species", Json::object(), "Could not resolve species. Pass species_id or species_canonical_name."},
        {"no known kind", {{"species_id", "s-apple"}, {"kinds", {"compost"}}}, "No valid `kinds` entries after parsing."},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        try {
            call("orchard_draft_bundle", c.input);
            ADD_FAILURE() << "expected an argument error";
        } catch (const ToolArgumentError &e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
    // An empty list drafts all four kinds; an unknown cultivar drafts for the species alone.
    for (int i = 0; i < 4; ++i) answer({{"title", "t"}});
    drafted.clear();
    const Json all = call("orchard_draft_bundle", {{"species_id", "s-apple"}, {"cultivar_id", "c-none"}, {"kinds", Json::array()}});
    EXPECT_EQ(all["generated_kinds"], Json({"soil", "feeding", "pruning", "repot"}));
    // The key is left out when no kind failed; it is not present as an empty value.
    EXPECT_FALSE(all.contains("partial_failures"));
    EXPECT_TRUE(all["bundle"]["applicable_cultivar_ids"].empty());
    EXPECT_EQ(tool("orchard_draft_bundle")->renderToolUseMessage({{"species_canonical_name", "apple"}}, false), "apple");
}

// Drafts may be edited, deleted and published; published bundles refuse all three. The steps build
// on each other: the first draft is updated, then published near the end, and a second draft is
// made for deletion.
TEST_F(BundleToolsTest, ListingUpdatingDeletingAndPublishingFollowTheDraftRule) {
    const QString id = draftBundle();
    const QString published = draftBundle(true);

    EXPECT_EQ(call("orchard_list_my_bundles", Json::object())["count"], 2);
    const Json drafts = call("orchard_list_my_bundles", {{"drafts_only", true}});
    EXPECT_EQ(drafts["count"], 1);
    EXPECT_EQ(drafts["bundles"][0]["id"], toStd(id));
    EXPECT_EQ(tool("orchard_list_my_bundles")->buildToolResultCard(drafts, false)->summary, "Found 1 bundle");
    // A result without a count is shown as zero, and the noun is singular for exactly one bundle.
    EXPECT_EQ(tool("orchard_list_my_bundles")->buildToolResultCard(Json::object(), false)->summary, "Found 0 bundles");

    // Only the given fields change, in the order given; null clears the description only.
    const Json updated = call("orchard_update_my_bundle", {{"bundle_id", toStd(id)}, {"is_anonymous", true}, {"description", nullptr},
                                                           {"title", nullptr}, {"region_codes", {"cn", 3}}});
    EXPECT_EQ(updated["ok"], true);
    // Names the fields that were passed, not those whose value changed: title is listed although
    // its null left the stored title alone.
    EXPECT_EQ(updated["updated_fields"], Json({"is_anonymous", "description", "title", "region_codes"}));
    // Read back from the repository, so the checks cover what was saved and not just what the tool
    // answered.
    const ProtocolBundleEntity stored = *runTask(bundles->getById(id));
    EXPECT_TRUE(stored.isAnonymous);
    EXPECT_EQ(stored.description, std::nullopt);
    EXPECT_EQ(stored.title, "我的方案");
    EXPECT_EQ(stored.coverEmoji, "🍎");
    // The number 3 in the list is not a string and is dropped, while "cn" is kept.
    EXPECT_EQ(stored.regionCodes, QStringList{"cn"});
    // An empty string is a real value and replaces the title, whereas null was ignored above.
    EXPECT_EQ(call("orchard_update_my_bundle", {{"bundle_id", toStd(id)}, {"title", ""}})["bundle"]["title"], "");

    // Refusals returned as data, compared whole, so extra or renamed fields fail. The unconfirmed
    // deletion of "nope" shows that confirmation is checked before the bundle is looked up. The
    // draft must come through these cases unpublished, because it is published below.
    const struct {
        const char *name;
        const char *tool;
        Json input;
        Json expected;
    } answers[] = {
        {"update of a published bundle", "orchard_update_my_bundle", {{"bundle_id", toStd(published)}, {"title", "x"}},
         {{"ok", false}, {"error", "PublishedBundlesAreImmutable"}, {"message", "This bundle is already published and cannot be edited."}}},
        {"update of an unknown bundle", "orchard_update_my_bundle", {{"bundle_id", "nope"}},
         {{"ok", false}, {"error", "BundleNotFound"}, {"bundle_id", "nope"}}},
        {"delete without confirmation, unknown id", "orchard_delete_my_bundle", {{"bundle_id", "nope"}},
         {{"ok", false}, {"error", "UnconfirmedDeletion"},
          {"message", "Deletion requires explicit user confirmation. Ask the user first, then retry with confirmed=true."}}},
        {"delete of a published bundle", "orchard_delete_my_bundle", {{"bundle_id", toStd(published)}, {"confirmed", true}},
         {{"ok", false}, {"error", "PublishedBundlesAreImmutable"}, {"message", "This bundle is already published and cannot be deleted."}}},
        {"publish without confirmation", "orchard_publish_my_bundle", {{"bundle_id", toStd(id)}, {"confirmed", false}},
         {{"ok", false}, {"error", "UnconfirmedPublication"},
          {"message", "Publication is one-way. Ask the user to confirm explicitly, then retry with confirmed=true."}}},
        {"publish of a published bundle", "orchard_publish_my_bundle", {{"bundle_id", toStd(published)}, {"confirmed", true}},
         {{"ok", false}, {"error", "AlreadyPublished"}, {"message", "This bundle is already published."}}},
        {"publish of an unknown bundle", "orchard_publish_my_bundle", {{"bundle_id", "nope"}, {"confirmed", true}},
         {{"ok", false}, {"error", "BundleNotFound"}, {"bundle_id", "nope"}}},
    };
    for (const auto &c : answers) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.tool, c.input), c.expected);
    }
    // An empty id is an argument error and throws, unlike an unknown id, which gets an answer.
    // Passing confirmed as true keeps the confirmation check from being what stops the call.
    for (const char *name : {"orchard_update_my_bundle", "orchard_delete_my_bundle", "orchard_publish_my_bundle"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(call(name, {{"bundle_id", ""}, {"confirmed", true}}), ToolArgumentError);
    }

    EXPECT_EQ(call("orchard_publish_my_bundle", {{"bundle_id", toStd(id)}, {"confirmed", true}}),
              Json({{"ok", true}, {"bundle_id", toStd(id)}, {"message", "Bundle published to the community."}}));
    EXPECT_TRUE(runTask(bundles->getById(id))->isPublished);
    // A new draft is needed because the first one has just been published and can no longer be
    // deleted.
    const QString doomed = draftBundle();
    EXPECT_EQ(call("orchard_delete_my_bundle", {{"bundle_id", toStd(doomed)}, {"confirmed", true}}),
              Json({{"ok", true}, {"deleted", true}, {"bundle_id", toStd(doomed)}, {"title", "我的方案"}}));
    EXPECT_EQ(runTask(bundles->getById(doomed)), std::nullopt);
    // One bundle is now published and the other deleted, so no draft is left, and the empty list
    // is still present in the answer.
    EXPECT_EQ(call("orchard_list_my_bundles", {{"drafts_only", true}}), Json({{"count", 0}, {"bundles", Json::array()}}));
}

// The model cannot vouch for the user: its own "confirmed" is dropped and the host's card is
// raised all the same; only the user's approval, which the host adds, runs the deletion.
TEST_F(BundleToolsTest, DeleteAndPublishAskThroughTheHostsCard) {
    const QString id = draftBundle();
    CardHost host;
    // The pipeline gets its tools from the host's registry, so they are registered before it runs.
    for (const AiToolPtr &t : tools) host.tools->registerTool(t);
    const std::vector<ToolCall> calls{
        ToolCall{QStringLiteral("c1"), QStringLiteral("orchard_delete_my_bundle"), QStringLiteral("{\"bundle_id\": \"%1\"}").arg(id)},
        ToolCall{QStringLiteral("c2"), QStringLiteral("orchard_publish_my_bundle"), QStringLiteral("{\"bundle_id\": \"%1\"}").arg(id)},
        ToolCall{QStringLiteral("c3"), QStringLiteral("orchard_delete_my_bundle"),
                 QStringLiteral("{\"bundle_id\": \"%1\", \"confirmed\": true}").arg(id)}};
    ToolCallPipeline asking(host, calls);
    // All three calls end as questions, including the third, which carries its own "confirmed".
    EXPECT_EQ(runTask(asking.run()).asks, 3);
    EXPECT_EQ(host.asked, (QStringList{"删除草稿栽培方案", "发布栽培方案到社区", "删除草稿栽培方案"}));
    // Pending questions produce no tool results, and the bundle is still stored afterwards.
    EXPECT_TRUE(host.results.isEmpty());
    EXPECT_TRUE(runTask(bundles->getById(id)).has_value());

    // Asks the tools for their cards directly to compare the flag: deleting is marked destructive,
    // publishing is not.
    const auto card = std::get<PermissionAskConfirm>(tool("orchard_publish_my_bundle")->checkPermissions({{"bundle_id", toStd(id)}}));
    EXPECT_FALSE(card.destructive);
    EXPECT_TRUE(std::get<PermissionAskConfirm>(tool("orchard_delete_my_bundle")->checkPermissions({{"bundle_id", toStd(id)}})).destructive);

    // The user approves the deletion: the host runs it with its own confirmation.
    const std::vector<ToolCall> approved{calls[0]};
    // The first call carries no "confirmed" of its own, so the deletion can only succeed through
    // the value passed to runConfirmed. The host is the same one, and its results were empty until
    // now, so exactly one entry is expected.
    ToolCallPipeline confirmed(host, approved);
    runTask(confirmed.runConfirmed(Json{{"confirmed", true}}));
    ASSERT_EQ(host.results.size(), 1);
    // The result arrives as text, so the check looks for the compact JSON fragment without spaces.
    EXPECT_TRUE(host.results[0].contains("\"deleted\":true")) << host.results[0].toStdString();
    EXPECT_EQ(runTask(bundles->getById(id)), std::nullopt);
}

#endif

}  // namespace

}  // namespace TL_UNITY_ID
