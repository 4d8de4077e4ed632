// The recipe generator against the scripted model server as the auxiliary model: the prompts,
// temperature and token cap of drafts and revisions, how an answer becomes the saved recipe
// (defaults, truncation, values of the wrong type), and what a revision keeps; and the draft and
// revise tools on top of it.
#include <gtest/gtest.h>

#include "services/orchard/in_memory_recipes.h"
#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/recipe_ai_generator.h"
#include "services/orchard/recipe_tools.h"
#include "services/state/session_cost_accumulator.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "support/scripted_custom_model.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// Runs the real generator against a local scripted server and an in-memory store. gtest builds a
// fresh fixture for each test, so queued answers, stored rows and token totals never carry over
// from one test to the next.
class RecipeAiGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion in SetUp makes gtest skip the test body, so no test runs against a
        // server that is not listening. The base URL is read only after the start has succeeded.
        ASSERT_TRUE(server.start());
        model = tl::test::scriptedAuxiliaryModel(server.baseUrl());
        apple = SpeciesEntity::fromJson(OrchardLocalFixture::speciesRow("s-ap", "apple", "苹果", true));
        // The tools look species up in this dictionary, while the generator is handed `apple`
        // directly. Both come from the same row, so keep them alike if you change one.
        local.setDictionary(kSpeciesTable, {OrchardLocalFixture::speciesRow("s-ap", "apple", "苹果", true)});
    }
    std::shared_ptr<RecipeAiGenerator> generator() {
        // The callback reads the fixture's `model` when it runs, so a generator must not outlive
        // the fixture. Generators made here share one `recipes` store, which is how stored() sees
        // what they saved.
        return std::make_shared<RecipeAiGenerator>([this]() -> QCoro::Task<std::optional<AiModel>> { co_return std::optional<AiModel>(model); },
                                                   recipes);
    }
    // Queues one turn whose single text chunk is the dumped JSON. Call it before the draft or
    // revision that is to receive it.
    void answer(const Json &json) {
        ScriptedTurn turn;
        turn.textChunks = {fromStd(json.dump())};
        server.enqueue(turn);
    }
    /// The text of the last request's messages by role.
    QHash<QString, QString> lastMessages() const {
        QHash<QString, QString> byRole;
        // last() needs at least one recorded request, so call this only after a model call.
        // Content may be plain text or a list of parts; parts are joined, and messages sharing a
        // role are appended in order.
        for (const Json &m : server.requests().last().json.value("messages", Json::array())) {
            const Json content = m.value("content", Json());
            QString text;
            if (content.is_string()) text = fromStd(content.get<std::string>());
            else if (content.is_array())
                for (const Json &part : content) text += fromStd(part.value("text", std::string()));
            byRole[fromStd(m.value("role", std::string()))] += text;
        }
        return byRole;
    }
    // The id must already be saved, because the lookup result is dereferenced directly.
    Json stored(RecipeKind kind, const QString &id) { return *runTask(recipes->getRow(kind, id)); }

    ScriptedModelServer server;
    AiModel model;
    SpeciesEntity apple;
    OrchardLocalFixture local;
    std::shared_ptr<InMemoryRecipes> recipes = std::make_shared<InMemoryRecipes>();
    SessionCostAccumulator cost;
};

TEST_F(RecipeAiGeneratorTest, ADraftAsksWithTheKindsPromptAndSavesAPrivateDraft) {
    // The gaps are deliberate: a blank title, a first component without the acidifier flag and a
    // second without a name each have to end in a default.
    answer({{"components", {{{"name", "泥炭"}, {"ratio", 0.6}}, {{"ratio", 0.4}, {"is_acidifier", true}}}}, {"ph_min", 5.5}, {"title", "  "}});
    const QString id = runTask(generator()->draft(std::nullopt, RecipeKind::soil, apple, std::nullopt, QStringLiteral("   "), &cost));

    const Json body = server.requests().last().json;
    EXPECT_DOUBLE_EQ(body.value("temperature", 0.0), 0.3);
    // The cap is accepted under either key: max_tokens is read first, then max_completion_tokens.
    // A body with neither yields null and fails the comparison.
    EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", Json())), 1200);
    const auto messages = lastMessages();
    // Blank requirements send neither the requirements block nor its heading.
    EXPECT_EQ(messages.value("user"), "对象：苹果\n\n请返回上述 JSON。");
    // Only the start is compared, so text may follow the kind's prompt but nothing may come before
    // it.
    EXPECT_TRUE(messages.value("system").startsWith(RecipeAiGenerator::systemPromptFor(RecipeKind::soil, false)));
    EXPECT_TRUE(RecipeAiGenerator::systemPromptFor(RecipeKind::soil, false).endsWith("3. components 比例必须相加接近 1.0\n"));
    EXPECT_GT(cost.totalInputTokens, 0);

    const SoilRecipe saved = SoilRecipe::fromSupabaseRow(stored(RecipeKind::soil, id));
    // The blank title counts as missing, so the title is built from the species' Chinese name and
    // the kind.
    EXPECT_EQ(saved.meta.title, "苹果 配土草稿");
    EXPECT_EQ(saved.meta.coverEmoji, "🪴");
    EXPECT_FALSE(saved.meta.isPublished);
    EXPECT_EQ(saved.meta.applicableSpeciesIds, QStringList{"s-ap"});
    EXPECT_TRUE(saved.meta.regionCodes.isEmpty());
    // The answer spells the flag is_acidifier, but the soil row reader ignores that spelling
    // inside components. The generator therefore has to convert it before saving, or the second
    // component would read back as false.
    EXPECT_EQ(saved.components, (QList<SoilComponent>{{"泥炭", 0.6, std::nullopt, false}, {"未命名", 0.4, std::nullopt, true}}));
    EXPECT_EQ(saved.phMin, 5.5);
}

TEST_F(RecipeAiGeneratorTest, RequirementsCultivarAndRegionReachTheModelVerbatim) {
    CultivarEntity fuji;
    fuji.id = QStringLiteral("c-fuji");
    fuji.displayNameZh = QStringLiteral("富士");
    // Three departures in one phase: no name, npk as one string instead of three numbers, and a
    // fractional frequency.
    answer({{"title", "富士肥水"}, {"phases", {{{"npk", "20-10-10"}, {"freq_days", 7.9}}}}});
    const QString id = runTask(generator()->draft(fuji, RecipeKind::feeding, apple, QStringLiteral("华南"), QStringLiteral(" 每周一次 20-20-20 "), &cost));
    const auto messages = lastMessages();
    // The requirement text loses its outer spaces but is otherwise unchanged. Species and cultivar
    // share the first line, and the region gets a line of its own only when one is given.
    EXPECT_EQ(messages.value("user"), "对象：苹果 · 富士\n地区：华南\n\n用户要求（必须严格遵守，未说明的字段才补默认）：\n每周一次 20-20-20\n\n请返回上述 JSON。");
    const QString system = RecipeAiGenerator::systemPromptFor(RecipeKind::feeding, true);
    EXPECT_TRUE(messages.value("system").startsWith(system));
    // With the flag set, the requirements paragraph follows directly after the last numbered rule,
    // where the prompt without requirements ends.
    EXPECT_TRUE(system.contains("3. 每阶段 npk 三个整数（比如 20/10/10）\n⚠️ 用户已在 user 消息中给出\"用户要求\"段落（必须严格遵守）：\n"));
    EXPECT_TRUE(system.endsWith("而不是擅自替换\n\n"));

    const FeedingRecipe saved = FeedingRecipe::fromSupabaseRow(stored(RecipeKind::feeding, id));
    EXPECT_EQ(saved.meta.title, "富士肥水");
    EXPECT_EQ(saved.meta.applicableCultivarIds, QStringList{"c-fuji"});
    EXPECT_EQ(saved.meta.regionCodes, QStringList{"华南"});
    ASSERT_EQ(saved.phases.size(), 1);
    EXPECT_EQ(saved.phases[0].name, "阶段");
    // The string "20-10-10" is not split into numbers; anything but a list falls back to three
    // zeros here.
    EXPECT_EQ(saved.phases[0].npk, (QList<qint64>{0, 0, 0}));
    // 7.9 is cut to 7, not rounded to 8. This has to happen before saving, since the row reader
    // rejects a frequency that is not whole.
    EXPECT_EQ(saved.phases[0].freqDays, 7);
}

TEST_F(RecipeAiGeneratorTest, AnswerFieldsFollowTheirDefaultsAndAWrongTypeSavesNothing) {
    // Mixes usable and unusable values: month 2.7 is cut to 2, goal 3 becomes the text "3", and
    // the unknown words "medium" and "peak" leave their fields unset without failing the draft.
    answer({{"seasons", {{{"months", {1, 2.7}}, {"intensity", "medium"}, {"goals", {"通风", 3}}}}}, {"target_stage", "peak"}, {"max_intensity", "major"}});
    const PruningRecipe pruning =
        PruningRecipe::fromSupabaseRow(stored(RecipeKind::pruning, runTask(generator()->draft(std::nullopt, RecipeKind::pruning, apple))));
    ASSERT_EQ(pruning.seasons.size(), 1);
    EXPECT_EQ(pruning.seasons[0].name, "季节");
    EXPECT_EQ(pruning.seasons[0].months, (QList<qint64>{1, 2}));
    EXPECT_EQ(pruning.seasons[0].intensity, std::nullopt);
    EXPECT_EQ(pruning.seasons[0].goals, (QStringList{"通风", "3"}));
    EXPECT_EQ(pruning.targetStage, std::nullopt);
    EXPECT_EQ(pruning.maxIntensity, PruneIntensity::major);
    EXPECT_EQ(pruning.meta.coverEmoji, "✂️");

    answer({{"triggers", {{{"value", 0.8}}}}, {"procedure_steps", {{{"action", "脱盆"}}}}});
    const RepotRecipe repot =
        RepotRecipe::fromSupabaseRow(stored(RecipeKind::repot, runTask(generator()->draft(std::nullopt, RecipeKind::repot, apple))));
    // A trigger without a type is saved as "custom". The row reader has no default for a missing
    // type, so the generator must fill it in.
    EXPECT_EQ(repot.triggers, (QList<RepotTrigger>{{"custom", 0.8, std::nullopt}}));
    EXPECT_EQ(repot.procedureSteps, (QList<RepotStep>{{0, "脱盆", std::nullopt}}));

    // Counted before the two bad answers, so the equal count afterwards shows that neither draft
    // reached the store.
    const int before = recipes->upserts;
    // A ratio given as text, and below a component that is bare text, have no fallback: the whole
    // draft throws instead of dropping the element.
    answer({{"components", {{{"name", "泥炭"}, {"ratio", "六成"}}}}});
    EXPECT_ANY_THROW(runTask(generator()->draft(std::nullopt, RecipeKind::soil, apple)));
    answer({{"components", {"泥炭"}}});
    EXPECT_ANY_THROW(runTask(generator()->draft(std::nullopt, RecipeKind::soil, apple)));
    EXPECT_EQ(recipes->upserts, before);

    RecipeAiGenerator none([]() -> QCoro::Task<std::optional<AiModel>> { co_return std::nullopt; }, recipes);
    // Written as try and catch because the message itself is checked. ADD_FAILURE covers the case
    // where draft returns normally.
    try {
        runTask(none.draft(std::nullopt, RecipeKind::soil, apple));
        ADD_FAILURE() << "a draft without an auxiliary model must fail";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "请先在设置中配置辅助模型");
    }
}

// A revision rewrites the body under the same id and keeps what the answer cannot carry; a
// published or missing recipe is an outcome, found before any model call.
TEST_F(RecipeAiGeneratorTest, ARevisionKeepsTheRecipeAndWhatTheUserDidNotMention) {
    // The fixed early timestamp lets the later check demand a strictly newer update time. No title
    // is given, and the row reads back with its id "p1" as title.
    recipes->put(RecipeKind::pruning, "p1", false, "2026-01-01T00:00:00.000Z",
                 {{"description", "冬季为主"}, {"version", 3}, {"target_stage", "firstFruit"},
                  {"seasons", {{{"name", "冬剪"}, {"months", {12, 1}}, {"intensity", "heavy"}, {"goals", {"通风"}}}}}});
    recipes->put(RecipeKind::pruning, "pub", true);
    const auto gen = generator();

    EXPECT_EQ(runTask(gen->revise(RecipeKind::pruning, "pub", "加夏剪")), ReviseRecipeOutcome::published("pub"));
    EXPECT_EQ(runTask(gen->revise(RecipeKind::pruning, "nope", "加夏剪")), ReviseRecipeOutcome::notFound("nope"));
    EXPECT_THROW(runTask(gen->revise(RecipeKind::pruning, "p1", "  ")), ArgumentError);
    // No answer was queued for the three calls above, and the empty request list proves that blank
    // instructions are also caught before the model is asked.
    EXPECT_TRUE(server.requests().isEmpty());

    const PruningRecipe before = PruningRecipe::fromSupabaseRow(stored(RecipeKind::pruning, "p1"));
    // The title is empty and the description is left out, so both must be taken from the stored
    // recipe, while seasons are given in full.
    answer({{"title", ""}, {"seasons", {{{"name", "冬剪"}, {"months", {12}}}, {{"name", "夏剪"}, {"months", {6}}, {"intensity", "light"}}}}});
    EXPECT_EQ(runTask(gen->revise(RecipeKind::pruning, "p1", " 加夏剪 ", &cost)), ReviseRecipeOutcome::success("p1"));
    const Json body = server.requests().last().json;
    EXPECT_DOUBLE_EQ(body.value("temperature", 0.0), 0.2);
    EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", Json())), 1500);
    const auto messages = lastMessages();
    EXPECT_TRUE(messages.value("system").startsWith("你是一位中文果树栽培专家，正在帮用户**就地修改**一份已有的修剪方案。\n\n输入：\n"));
    // The comparison is exact, so key order and the two-space indent matter. Lists absent from the
    // row appear as empty ones. Version and target stage are not shown to the model, so the
    // revision has to carry them over itself.
    EXPECT_EQ(messages.value("user"),
              "CURRENT_JSON:\n{\n  \"title\": \"p1\",\n  \"description\": \"冬季为主\",\n  \"seasons\": [\n    {\n      \"name\": \"冬剪\",\n"
              "      \"months\": [\n        12,\n        1\n      ],\n      \"intensity\": \"heavy\",\n      \"goals\": [\n        \"通风\"\n"
              "      ],\n      \"techniques\": [],\n      \"tools\": []\n    }\n  ]\n}\n\nUSER_DIFF:\n加夏剪\n\n请返回修改后的完整 JSON。");

    const PruningRecipe after = PruningRecipe::fromSupabaseRow(stored(RecipeKind::pruning, "p1"));
    EXPECT_EQ(after.meta.title, "p1");
    EXPECT_EQ(after.meta.description, "冬季为主");
    EXPECT_EQ(after.meta.version, 3);
    EXPECT_EQ(after.meta.createdAt, before.meta.createdAt);
    EXPECT_GT(after.meta.updatedAt, before.meta.updatedAt);
    // The answer's seasons replace the old list. Appending them to the stored winter season would
    // give three.
    EXPECT_EQ(after.seasons.size(), 2);
    EXPECT_EQ(after.targetStage, GrowthStage::firstFruit);
}

TEST_F(RecipeAiGeneratorTest, TheDraftAndReviseToolsAnswerWithTheSavedRecipe) {
    // The cost callback hands out a pointer to the fixture's accumulator, which must outlive the
    // tool.
    DraftRecipeTool draft(generator(), local.species, local.cultivars, recipes, [this] { return &cost; });
    answer({{"title", "酸性配土"}, {"components", {{{"name", "泥炭"}, {"ratio", 1}}}}});
    // An unknown cultivar drafts for the species alone.
    const Json drafted = runTask(draft.execute({{"kind", "soil"}, {"species_canonical_name", " Apple"}, {"cultivar_id", "c-none"}})).data;
    // The name " Apple" was matched to the dictionary's "apple" despite its leading space and
    // capital letter.
    EXPECT_EQ(drafted["ok"], true);
    EXPECT_EQ(drafted["recipe"]["title"], "酸性配土");
    EXPECT_EQ(drafted["recipe"]["applicable_cultivar_ids"], Json::array());
    EXPECT_EQ(drafted["message"], "Draft saved as private recipe. Review it in the editor; when ready, ask me to \"发布/分享\" it to the community.");
    // An id that names no species is refused although the name would match.
    EXPECT_THROW(runTask(draft.execute({{"kind", "soil"}, {"species_id", "s-none"}, {"species_canonical_name", "apple"}})), ToolArgumentError);

    // Uses the same store as the draft tool, so the id drafted above can be revised here.
    ReviseMyRecipeTool revise(generator(), recipes, [this] { return &cost; });
    const QString id = fromStd(drafted["recipe"]["id"].get<std::string>());
    EXPECT_THROW(runTask(revise.execute({{"kind", "soil"}, {"recipe_id", id}, {"user_instructions", "  "}})), ToolArgumentError);
    answer({{"components", {{{"name", "泥炭"}, {"ratio", 0.7}}, {{"name", "珍珠岩"}, {"ratio", 0.3}}}}});
    const Json revised = runTask(revise.execute({{"kind", "soil"}, {"recipe_id", id}, {"user_instructions", "加三成珍珠岩"}})).data;
    EXPECT_EQ(revised["recipe"]["id"], Json(id));
    // The summary counts the revised components: the draft had one, the new answer has two.
    EXPECT_EQ(revised["recipe"]["summary"], "2 种配料");
    // A missing recipe comes back as data with ok set to false, echoing id and kind, whereas bad
    // arguments throw.
    EXPECT_EQ(runTask(revise.execute({{"kind", "soil"}, {"recipe_id", "gone"}, {"user_instructions", "x"}})).data,
              (Json{{"ok", false}, {"error", "RecipeNotFound"}, {"recipe_id", "gone"}, {"kind", "soil"}}));
}

}  // namespace

}  // namespace TL_UNITY_ID
