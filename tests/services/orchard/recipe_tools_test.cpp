// The recipe search, read, listing and authoring tools over an in-memory recipe repository and a
// local species dictionary: limits and filters as the repository is asked, summary lines,
// which meta fields an update touches, and the guards of drafts, published recipes and cards.
#include <gtest/gtest.h>

#include "services/orchard/in_memory_recipes.h"
#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/recipe_tools.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// Each test gets a fresh instance, so the repository and the dictionary start empty and nothing a
// test stores or records reaches the next one. The tools are built inside the tests, where they
// share the repository pointer and can be checked through it.
class RecipeToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first species has a Chinese name, an alias and an English name, the second just the
        // canonical and the Chinese one, so a filter can be resolved through several kinds of name
        // and still point to one row.
        local.setDictionary(kSpeciesTable, {OrchardLocalFixture::speciesRow("s-ap", "apple", "苹果", true, {"林檎"}, "Apple"),
                                            OrchardLocalFixture::speciesRow("s-gr", "grape", "葡萄", true)});
        // The repository needs the same user id as the signed-in user of the local fixture, as the
        // listing of the user's own recipes compares the two through the rows' authors.
        recipes->me = local.userId;
    }
    // Runs the tool's coroutine to its end and keeps just the data of the result. An exception
    // from the tool passes through runTask, which is what the EXPECT_THROW checks rely on.
    static Json call(AiTool &tool, Json input) { return runTask(tool.execute(std::move(input))).data; }
    // Keeps the order of the result, so comparing with a list checks the sorting as well as the
    // membership.
    static QStringList ids(const Json &result) {
        QStringList out;
        for (const Json &r : result["recipes"]) out << fromStd(r["id"].get<std::string>());
        return out;
    }

    OrchardLocalFixture local;
    std::shared_ptr<InMemoryRecipes> recipes = std::make_shared<InMemoryRecipes>();
};

TEST_F(RecipeToolsTest, SearchClampsItsLimitPerKindAndResolvesTheSpeciesFilter) {
    SearchRecipesTool search(recipes, local.species);
    const struct {
        const char *name;
        Json limit;
        // Numbers are clamped to 1..100 and truncated: 0 and -4 become 1, 250 becomes 100, 12.9
        // becomes 12. A value that is not a number counts as absent and gives the default, so the
        // text "20" leads to 30 and not to 20.
        int expected;
    } limits[] = {{"absent", nullptr, 30}, {"zero", 0, 1}, {"negative", -4, 1}, {"above the cap", 250, 100},
                  {"a fraction", 12.9, 12}, {"a text", "20", 30}};
    for (const auto &c : limits) {
        SCOPED_TRACE(c.name);
        // The repository appends a filter for each query it gets, so without clearing, the second
        // case would find eight of them instead of four.
        recipes->filters.clear();
        Json input = Json::object();
        // A null in the table stands for a missing key; the input then has no "limit" at all.
        if (!c.limit.is_null()) input["limit"] = c.limit;
        call(search, input);
        ASSERT_EQ(recipes->filters.size(), 4);  // every kind, one after another
        // The limit is not divided among the kinds: with the default, each of the four queries
        // asks for 30, not for a share of 30.
        for (const RecipeListFilter &f : recipes->filters) EXPECT_EQ(f.limit, c.expected);
    }

    const struct {
        const char *name;
        Json input;
        // What the repository must be asked for, not what it returns. Names are resolved to an id
        // beforehand; nullopt means the query carries no species at all.
        std::optional<QString> speciesId;
    } species[] = {
        {"a name with a trailing blank", {{"species_canonical_name", "Apple "}}, QStringLiteral("s-ap")},
        {"the Chinese name", {{"species_canonical_name", "葡萄"}}, QStringLiteral("s-gr")},
        {"an alias", {{"species_canonical_name", "林檎"}}, QStringLiteral("s-ap")},
        {"an unknown name searches unfiltered", {{"species_canonical_name", "durian"}}, std::nullopt},
        {"an id wins over the name, even unknown", {{"species_id", "s-nothing"}, {"species_canonical_name", "apple"}},
         QStringLiteral("s-nothing")},
    };
    for (const auto &c : species) {
        SCOPED_TRACE(c.name);
        recipes->filters.clear();
        Json input = c.input;
        // Naming one kind brings the four queries down to one, so the filter to look at is the one
        // at index 0.
        input["kind"] = "soil";
        const Json result = call(search, input);
        ASSERT_EQ(recipes->filters.size(), 1);
        EXPECT_EQ(recipes->filters[0].speciesId, c.speciesId);
        EXPECT_EQ(result["kinds"], Json({"soil"}));
        // The result echoes the species filter just when one was applied. After "durian" the key
        // is missing, which tells the caller that the search ran unfiltered.
        EXPECT_EQ(result["filters"].contains("species_id"), c.speciesId.has_value());
    }
    // Kinds are matched with their exact case. A wrong one is an argument error, not a search over
    // every kind.
    EXPECT_THROW(call(search, {{"kind", "Soil"}}), ToolArgumentError);
}

TEST_F(RecipeToolsTest, SearchMergesTheKindsNewestFirstAndCardsCountThem) {
    // The dates run against the order of the kinds: soil is queried first but is the oldest. The
    // expected order can therefore come just from sorting the merged list, not from joining the
    // queries' results.
    recipes->put(RecipeKind::soil, "soil-old", true, "2026-01-01T00:00:00.000Z");
    recipes->put(RecipeKind::repot, "repot-new", true, "2026-03-01T00:00:00.000Z");
    recipes->put(RecipeKind::feeding, "feeding-mid", true, "2026-02-01T00:00:00.000Z");
    // An unpublished row in a searched kind; the search must leave it out of both the list and the
    // count.
    recipes->put(RecipeKind::feeding, "feeding-draft", false);
    SearchRecipesTool search(recipes, local.species);
    const Json result = call(search, Json::object());
    EXPECT_EQ(ids(result), (QStringList{"repot-new", "feeding-mid", "soil-old"}));
    EXPECT_EQ(result["count"], 3);
    // Without a kind the result names all four in a fixed order, pruning included, although that
    // kind has no rows here.
    EXPECT_EQ(result["kinds"], Json({"soil", "feeding", "pruning", "repot"}));
    EXPECT_EQ(search.buildToolResultCard(result, false)->summary, "Found 3 recipes");
    // The card needs nothing but the count, so a bare object is enough to check the singular.
    EXPECT_EQ(search.buildToolResultCard({{"count", 1}}, false)->summary, "Found 1 recipe");
    EXPECT_EQ(search.renderToolUseMessage({{"species_canonical_name", "apple"}, {"kind", "soil"}}, false), "species: \"apple\", kind: \"soil\"");
}

TEST_F(RecipeToolsTest, SummaryLinesNameTheBodyOfEachKind) {
    const struct {
        RecipeKind kind;
        // Merged over the common columns of the row. Optional columns decide whether the line has
        // a second part: one phase with total_cycle_days 90 gives "1 个阶段 · 90天", while two phases
        // without it give "2 个阶段" and no separator. A whole pH of 6 is still written with one
        // decimal, as 6.0.
        Json columns;
        const char *line;
    } cases[] = {
        {RecipeKind::soil, {{"components", {{{"name", "a"}, {"ratio", 0.5}}, {{"name", "b"}, {"ratio", 0.3}}, {{"name", "c"}, {"ratio", 0.2}}}}, {"ph_min", 5.5}},
         "3 种配料 · pH 5.5"},
        {RecipeKind::soil, {{"components", Json::array()}, {"ph_min", 6}}, "0 种配料 · pH 6.0"},
        {RecipeKind::feeding, {{"phases", {{{"name", "萌芽"}}, {{"name", "膨果"}}}}}, "2 个阶段"},
        {RecipeKind::feeding, {{"phases", {{{"name", "萌芽"}}}}, {"total_cycle_days", 90}}, "1 个阶段 · 90天"},
        {RecipeKind::pruning, {{"seasons", {{{"name", "冬剪"}}}}, {"max_intensity", "heavy"}}, "1 个季节 · 最高 重剪"},
        {RecipeKind::repot, {{"procedure_steps", {{{"order", 1}, {"action", "脱盆"}}}}, {"cycle_months", 24}}, "1 个步骤 · 每 24 月"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Json row{{"id", "r"}, {"title", "t"}, {"created_at", "2025-06-01T00:00:00Z"}, {"updated_at", "2025-06-02T00:00:00Z"}};
        row.update(c.columns);
        const Json summary = recipeSummary(recipeFromRow(c.kind, row));
        EXPECT_EQ(summary["summary"], c.line);
        EXPECT_EQ(summary["kind"], Json(recipeKindDbValue(c.kind)));
        // The time goes in without fractions and comes out with milliseconds, so summaries have
        // one format whatever the row held.
        EXPECT_EQ(summary["updated_at"], "2025-06-02T00:00:00.000Z");
    }
}

TEST_F(RecipeToolsTest, GetAndListMineReadWhatTheUserMaySee) {
    recipes->put(RecipeKind::pruning, "mine-draft", false, "2026-02-01T00:00:00.000Z");
    recipes->put(RecipeKind::pruning, "mine-published", true, "2026-03-01T00:00:00.000Z");
    // The newest row of all, but by another author: it must not show up in the user's list even
    // though it is published.
    recipes->put(RecipeKind::pruning, "others", true, "2026-04-01T00:00:00.000Z", {{"author_id", "someone-else"}});
    // A published row the repository also lists as a draft of the user is listed once.
    recipes->put(RecipeKind::soil, "both", false);
    recipes->put(RecipeKind::soil, "both", true);

    GetRecipeTool get(recipes);
    const Json read = call(get, {{"kind", "pruning"}, {"recipe_id", "mine-draft"}});
    EXPECT_EQ(read["ok"], true);
    EXPECT_EQ(read["summary"]["id"], "mine-draft");
    EXPECT_TRUE(read["payload"].contains("seasons") && read["payload"].contains("meta"));
    // Rows stored by put carry their id as the title unless told otherwise, so the card's title
    // reads like an id here.
    EXPECT_EQ(get.buildToolResultCard(read, false)->summary, "Read mine-draft");
    // The id exists, but under pruning. Lookup goes by kind and id together, and a miss is an
    // ordinary result with ok false, not an exception.
    EXPECT_EQ(call(get, {{"kind", "soil"}, {"recipe_id", "mine-draft"}}),
              (Json{{"ok", false}, {"error", "RecipeNotFound"}, {"recipe_id", "mine-draft"}}));
    // An empty id or a missing kind is a malformed call and throws, unlike the well-formed call
    // above that finds nothing.
    EXPECT_THROW(call(get, {{"kind", "soil"}, {"recipe_id", ""}}), ToolArgumentError);
    EXPECT_THROW(call(get, {{"recipe_id", "x"}}), ToolArgumentError);

    // The user comes from a callback and not from the arguments, so the model cannot ask for
    // somebody else's list.
    ListMyRecipesTool mine(recipes, [this] { return std::optional<QString>(local.userId); });
    // Drafts and published rows are merged newest first: March, then February, then "both", which
    // was stored without a date of its own.
    EXPECT_EQ(ids(call(mine, Json::object())), (QStringList{"mine-published", "mine-draft", "both"}));
    // The listing asks for up to 500 rows, well above the cap of 100 that the search keeps to.
    EXPECT_EQ(recipes->filters.last().limit, 500);
    EXPECT_EQ(ids(call(mine, {{"drafts_only", true}})), (QStringList{"mine-draft", "both"}));
    ListMyRecipesTool signedOut(recipes, [] { return std::optional<QString>(); });
    // Caught by hand because the exact text matters. ADD_FAILURE records a failure when the call
    // returns normally, so a missing exception cannot pass unnoticed.
    try {
        call(signedOut, Json::object());
        ADD_FAILURE() << "listing without a user must fail";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "No authenticated user — cannot execute AI tools.");
    }
}

TEST_F(RecipeToolsTest, AnUpdateSetsOnlyTheMetaFieldsItNames) {
    // Each optional field starts with a value unlike an empty one, so an update that resets fields
    // it was not given shows up in the comparison.
    recipes->put(RecipeKind::soil, "d", false, "2026-01-01T00:00:00.000Z",
                 {{"description", "旧简介"}, {"region_codes", {"华南"}}, {"is_anonymous", true}, {"components", {{{"name", "泥炭"}, {"ratio", 1}}}}});
    UpdateMyRecipeTool update(recipes);
    // Taken once and used by every case; this holds because the loop stores the same row again
    // before each update.
    const SoilRecipe before = SoilRecipe::fromSupabaseRow(recipes->rows[RecipeKind::soil][0]);
    const struct {
        const char *name;
        Json arguments;
        // Applies the expected effect to a copy of the old meta. Whatever it does not touch must
        // come out of the update unchanged.
        std::function<void(RecipeMeta &)> change;
        // The names the tool reports are those given in the arguments, not those whose value
        // changed: a null title leaves the title alone and is still listed.
        Json fields;
    } cases[] = {
        {"only the anonymity", {{"is_anonymous", false}}, [](RecipeMeta &m) { m.isAnonymous = false; }, {"is_anonymous"}},
        {"a null description clears it", {{"description", nullptr}}, [](RecipeMeta &m) { m.description.reset(); }, {"description"}},
        {"a null title keeps it", {{"title", nullptr}}, [](RecipeMeta &) {}, {"title"}},
        {"only the texts of a list", {{"region_codes", {1, "北京"}}}, [](RecipeMeta &m) { m.regionCodes = {"北京"}; }, {"region_codes"}},
        {"fields in the arguments' order", {{"cover_emoji", "🌱"}, {"title", "新名"}},
         [](RecipeMeta &m) {
             m.coverEmoji = QStringLiteral("🌱");
             m.title = QStringLiteral("新名");
         },
         {"cover_emoji", "title"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Updates are written back into these rows, so a change made by one case would otherwise
        // be there in the next. Clearing also keeps the row under test at index 0.
        recipes->rows[RecipeKind::soil].clear();
        recipes->put(RecipeKind::soil, "d", false, "2026-01-01T00:00:00.000Z",
                     {{"description", "旧简介"}, {"region_codes", {"华南"}}, {"is_anonymous", true}, {"components", {{{"name", "泥炭"}, {"ratio", 1}}}}});
        Json arguments{{"kind", "soil"}, {"recipe_id", "d"}};
        arguments.update(c.arguments);
        const Json result = call(update, arguments);
        ASSERT_EQ(result["ok"], true) << result.dump();
        EXPECT_EQ(result["updated_fields"], c.fields);
        const SoilRecipe after = SoilRecipe::fromSupabaseRow(recipes->rows[RecipeKind::soil][0]);
        RecipeMeta expected = before.meta;
        c.change(expected);
        // The new time is not known in advance, so it is copied over to let the rest compare as a
        // whole. The check below it makes sure the time moved forward.
        expected.updatedAt = after.meta.updatedAt;
        EXPECT_EQ(after.meta, expected);
        EXPECT_GT(after.meta.updatedAt, before.meta.updatedAt);
        EXPECT_EQ(after.components, before.components);
    }
    // From here on the repository refuses writes. The tool turns that into a result with the
    // repository's own message instead of letting an exception out.
    recipes->failWrites = true;
    const Json failed = call(update, {{"kind", "soil"}, {"recipe_id", "d"}, {"title", "x"}});
    EXPECT_EQ(failed, (Json{{"ok", false}, {"error", "UpdateFailed"}, {"message", "backend refused the write"}}));
}

// Published recipes are final: update and delete refuse them, publish says so, and delete and
// publish wait for the card before they read anything.
TEST_F(RecipeToolsTest, DraftsAloneChangeAndTheCardComesFirst) {
    // Published and by another author: the answers below still speak of the publication, not of a
    // foreign or unknown recipe.
    recipes->put(RecipeKind::feeding, "pub", true, "2026-01-01T00:00:00.000Z", {{"author_id", "someone-else"}});
    recipes->put(RecipeKind::feeding, "draft", false);
    UpdateMyRecipeTool update(recipes);
    DeleteMyRecipeTool remove(recipes);
    PublishMyRecipeTool publish(recipes);

    EXPECT_EQ(call(update, {{"kind", "feeding"}, {"recipe_id", "pub"}, {"title", "x"}})["error"], "PublishedRecipesAreImmutable");
    EXPECT_EQ(call(remove, {{"kind", "feeding"}, {"recipe_id", "pub"}, {"confirmed", true}}),
              (Json{{"ok", false}, {"error", "PublishedRecipesAreImmutable"}, {"message", "This recipe is already published and cannot be deleted."}}));
    EXPECT_EQ(call(publish, {{"kind", "feeding"}, {"recipe_id", "pub"}, {"confirmed", true}}),
              (Json{{"ok", false}, {"error", "AlreadyPublished"}, {"message", "This recipe is already published."}}));
    for (AiTool *tool : std::initializer_list<AiTool *>{&remove, &publish}) {
        SCOPED_TRACE(tool->name().toStdString());
        // No such recipe exists, yet the answer is not RecipeNotFound. That shows the confirmation
        // is checked before the repository is read.
        EXPECT_EQ(call(*tool, {{"kind", "feeding"}, {"recipe_id", "no-such-recipe"}})["error"], "AwaitingUserConfirmation");
        // Confirmation must be the boolean true; the text "true" does not count.
        EXPECT_EQ(call(*tool, {{"kind", "feeding"}, {"recipe_id", "draft"}, {"confirmed", "true"}})["error"], "AwaitingUserConfirmation");
        // The card is raised whatever the model wrote itself.
        EXPECT_TRUE(std::holds_alternative<PermissionAskConfirm>(tool->checkPermissions({{"kind", "feeding"}, {"recipe_id", "draft"}, {"confirmed", true}})));
    }
    // An empty input is enough, so the card's texts do not depend on a recipe. std::get throws if
    // the answer is anything but a confirmation card.
    const auto deleteCard = std::get<PermissionAskConfirm>(remove.checkPermissions(Json::object()));
    EXPECT_EQ(deleteCard.title, "删除草稿配方");
    EXPECT_TRUE(deleteCard.destructive);
    const auto publishCard = std::get<PermissionAskConfirm>(publish.checkPermissions(Json::object()));
    EXPECT_EQ(publishCard.message, "发布是不可逆操作:发布后无法再编辑或删除这份配方,若要修改需先克隆为新草稿。");
    EXPECT_FALSE(publishCard.destructive);
    // With the confirmation given, the lookup does take place and the missing recipe is reported.
    EXPECT_EQ(call(remove, {{"kind", "feeding"}, {"recipe_id", "missing"}, {"confirmed", true}})["error"], "RecipeNotFound");

    EXPECT_EQ(call(publish, {{"kind", "feeding"}, {"recipe_id", "draft"}, {"confirmed", true}}),
              (Json{{"ok", true}, {"recipe_id", "draft"}, {"kind", "feeding"}, {"message", "Recipe published to the community."}}));
    // The first draft was just published and can no longer be deleted, so the deletion needs a new
    // one.
    recipes->put(RecipeKind::feeding, "draft2", false);
    EXPECT_EQ(call(remove, {{"kind", "feeding"}, {"recipe_id", "draft2"}, {"confirmed", true}}),
              (Json{{"ok", true}, {"deleted", true}, {"recipe_id", "draft2"}, {"kind", "feeding"}, {"title", "draft2"}}));
    // One draft serves both failures: the refused deletion leaves it in place and still
    // unpublished for the publish call.
    recipes->put(RecipeKind::feeding, "draft3", false);
    recipes->failWrites = true;
    EXPECT_EQ(call(remove, {{"kind", "feeding"}, {"recipe_id", "draft3"}, {"confirmed", true}})["error"], "DeleteFailed");
    EXPECT_EQ(call(publish, {{"kind", "feeding"}, {"recipe_id", "draft3"}, {"confirmed", true}})["error"], "PublishFailed");
}

}  // namespace

}  // namespace TL_UNITY_ID
