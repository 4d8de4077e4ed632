// The recipe records and their backend rows, then the recipe store against tolvane-backend: writes
// go to the backend first and are mirrored locally, reads come from the mirror, and a second user
// can neither change nor delete the first user's recipe by its id.
#include <gtest/gtest.h>

#include "services/cooking/cooking_recipe.h"
#include "services/cooking/cooking_recipe_tools.h"
#include "services/supabase/query_builder.h"
#include "services/sync/sync_client_fixture.h"
#include "support/coro_test.h"
#include "utils/json_fields.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// The record tests need no server: they read and write backend rows as plain JSON. The store tests
// are compiled when a test backend is available and use two signed-in users, each with a client
// and a local database. A test writes through a store or the tools, then checks the list from the
// mirror and, where it matters, queries the backend table directly to see what was really stored.
// This first test matches the whole name in any letter case, so "very hard" falls back to easy
// although it contains hard.
TEST(CookingRecipeRecord, DifficultyNamesInAnyCaseAndEverythingElseIsEasy) {
    const struct { const char *text; CookingDifficulty want; } cases[] = {
        {"easy", CookingDifficulty::easy}, {"MEDIUM", CookingDifficulty::medium}, {"Hard", CookingDifficulty::hard},
        {"", CookingDifficulty::easy},     {"very hard", CookingDifficulty::easy},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cookingDifficultyFromString(QString::fromUtf8(c.text)), c.want);
    }
}

TEST(CookingRecipeRecord, RowsReadTheirNestedDetailsAndToleratesAMissingObject) {
    // A string in entity_json counts as no details at all: the nested fields take empty or zero
    // defaults and the read does not throw.
    const Json bare = Json{{"id", "r1"}, {"user_id", "u1"}, {"name", "白粥"}, {"entity_json", "not an object"},
                           {"created_at", "2026-01-02T03:04:05Z"}, {"updated_at", "2026-01-02T03:04:05Z"}};
    const CookingRecipe plain = CookingRecipe::fromSupabaseRow(bare);
    EXPECT_TRUE(plain.ingredients.isEmpty());
    EXPECT_TRUE(plain.steps.isEmpty());
    EXPECT_TRUE(plain.appliances.isEmpty());
    EXPECT_EQ(plain.prepTimeMinutes, 0);
    EXPECT_EQ(plain.difficulty, CookingDifficulty::easy);
    EXPECT_FALSE(plain.description);

    Json row = bare;
    // Mixed values test the conversions: the number 2 among the steps becomes the text "2", 12.7
    // minutes is cut to 12 rather than rounded to 13, and "Medium" is read in any letter case.
    row["entity_json"] = Json{{"ingredients", Json::array({Json{{"name", "五花肉"}, {"amount", "500g"}}})},
                              {"steps", Json::array({"焯水", 2})},
                              {"prep_time_minutes", 12.7},
                              {"cook_time_minutes", 40},
                              {"difficulty", "Medium"},
                              {"appliances", Json::array({"炒锅"})},
                              {"video_note", "https://example.invalid/v"}};
    row["user_seq"] = 7;
    const CookingRecipe full = CookingRecipe::fromSupabaseRow(row);
    EXPECT_EQ(full.ingredients, (QList<IngredientItem>{{"五花肉", "500g"}}));
    EXPECT_EQ(full.steps, QStringList({"焯水", "2"}));
    EXPECT_EQ(full.prepTimeMinutes, 12);
    EXPECT_EQ(full.difficulty, CookingDifficulty::medium);
    EXPECT_EQ(full.videoNote, QStringLiteral("https://example.invalid/v"));
    EXPECT_EQ(full.userSeq, 7);

    // Written and read back, nothing changes (the sequence number is the backend's and is not written).
    CookingRecipe expected = full;
    expected.userSeq.reset();
    // The written row carries no sequence number, so the expected record has to drop it before the
    // comparison.
    EXPECT_EQ(CookingRecipe::fromSupabaseRow(full.toSupabaseRow()), expected);

    Json missingName = bare;
    // The name is a required column of the row itself, so its absence throws, unlike a missing
    // nested detail.
    missingName.erase("name");
    EXPECT_ANY_THROW(CookingRecipe::fromSupabaseRow(missingName));
}

#ifdef TL_TEST_HAS_BACKEND

// The id is made on the client, and both timestamps are the given time, so a test decides the list
// order through created.
CookingRecipe recipeNamed(const QString &name, const QString &userId, const QDateTime &created) {
    CookingRecipe r;
    r.id = json_fields::newUuid();
    r.userId = userId;
    r.name = name;
    r.ingredients = {{QStringLiteral("鸡蛋"), QStringLiteral("2个")}};
    r.steps = {QStringLiteral("打散")};
    r.createdAt = created;
    r.updatedAt = created;
    return r;
}

// Each user has a separate client and a separate mirror, so a row visible to one can reach the
// other only through the backend.
class CookingRecipeStoreTest : public BackendSuite {
protected:
    void SetUp() override {
        // A unique address per run gives each test new accounts, so rows of earlier runs don't
        // change the counted lists.
        owner.start(config.url, config.publishableKey, uniqueEmail("cook-owner"), true);
        other.start(config.url, config.publishableKey, uniqueEmail("cook-other"), true);
    }
    SyncDevice owner, other;
};

TEST_F(CookingRecipeStoreTest, WritesGoToTheBackendFirstAndListsComeFromTheMirrorNewestFirst) {
    // The store gets plain pointers to the client and database that the fixture's device owns, so
    // it must not outlive them.
    CookingRecipeRepositoryImpl store(owner.client.get(), owner.db.get());
    const QString me = *owner.client->currentUserId();
    // The creation times are set 60 and 30 seconds in the past, so the order of the list does not
    // depend on how fast the two writes run.
    const QDateTime t0 = QDateTime::currentDateTimeUtc().addSecs(-60);
    const CookingRecipe older = runTask(store.createRecipe(recipeNamed(QStringLiteral("番茄炒蛋"), QStringLiteral("someone-else"), t0)));
    const CookingRecipe newer = runTask(store.createRecipe(recipeNamed(QStringLiteral("蛋花汤"), me, t0.addSecs(30))));
    EXPECT_EQ(older.userId, me) << "stored as the signed-in user whatever the recipe said";

    const QList<CookingRecipe> listed = runTask(store.getAllRecipes());
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[0].id, newer.id);
    EXPECT_EQ(listed[1].id, older.id);

    // This query goes to the backend and not to the mirror, so it proves that the write arrived
    // there.
    const Json rows = runTask(QueryBuilder(owner.client.get(), kCookingRecipeTable).select().eq("id", toStd(older.id)).execute());
    ASSERT_EQ(rows.size(), 1u);
    // The details must be stored as a JSON object; a string holding JSON would fail here, and
    // reading it back would lose the details.
    ASSERT_TRUE(rows[0]["entity_json"].is_object()) << rows.dump();
    EXPECT_EQ(rows[0]["entity_json"]["ingredients"][0]["name"], "鸡蛋");

    // The edit starts from the older recipe at index 1 and leaves createdAt alone, so the recipe
    // is still at index 1 after the update.
    CookingRecipe edited = listed[1];
    edited.userId = QStringLiteral("someone-else");  // an update never hands the recipe to another owner
    edited.steps = {QStringLiteral("打散"), QStringLiteral("下锅")};
    edited.videoNote = QStringLiteral("第 3 分钟看火候");
    edited.updatedAt = QDateTime::currentDateTimeUtc();
    runTask(store.updateRecipe(edited));
    const QList<CookingRecipe> after = runTask(store.getAllRecipes());
    EXPECT_EQ(after[1].steps, edited.steps);
    EXPECT_EQ(after[1].videoNote, edited.videoNote);
    EXPECT_EQ(after[1].userId, me);

    runTask(store.deleteRecipe(newer.id));
    runTask(store.deleteRecipe(QStringLiteral("no-such-recipe")));  // nothing to delete, no error
    const QList<CookingRecipe> left = runTask(store.getAllRecipes());
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left[0].id, older.id);
    // The deleted recipe has left the list, but its row remains on the backend and is marked with
    // a deletion time.
    const Json deleted = runTask(QueryBuilder(owner.client.get(), kCookingRecipeTable).select().eq("id", toStd(newer.id)).execute());
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_FALSE(deleted[0]["deleted_at"].is_null()) << "a soft delete on the backend";
}

TEST_F(CookingRecipeStoreTest, APullUnderWayWhenARecipeIsDeletedDoesNotBringItBack) {
    CookingRecipeRepositoryImpl store(owner.client.get(), owner.db.get());
    const QString me = *owner.client->currentUserId();
    CookingRecipe recipe = runTask(store.createRecipe(recipeNamed(QStringLiteral("可乐鸡翅"), me, QDateTime::currentDateTimeUtc())));
    // The user's other device edits it; this device's pull fetches that edit, but writes its page
    // only after this device deleted the recipe.
    recipe.steps = {QStringLiteral("焯水"), QStringLiteral("收汁")};
    // The edit is written straight to the table, bypassing the store, so this device's mirror
    // doesn't know of it, as with an edit from another device.
    Json edit = recipe.toSupabaseRow();
    edit["user_id"] = toStd(me);
    runTask(QueryBuilder(owner.client.get(), kCookingRecipeTable).update(edit).eq("id", toStd(recipe.id)).execute());
    // The order matters: the row is fetched before the deletion, so this copy still says that the
    // recipe exists.
    const Json fetched = runTask(QueryBuilder(owner.client.get(), kCookingRecipeTable).select().eq("id", toStd(recipe.id)).execute());
    ASSERT_EQ(fetched.size(), 1u);
    runTask(store.deleteRecipe(recipe.id));
    const Json &row = fetched[0];
    // The fetched row is turned into a mirror row by hand, which makes it possible to write it
    // after the deletion without relying on timing.
    LocalGenericRowsCompanion pulled = LocalGenericRowsCompanion::insert(
        kCookingRecipeTable, recipe.id, me, fromStd(row.dump()), json_fields::optionalTime(row, "created_at").value_or(QDateTime()));
    pulled.deletedAt = std::optional<QDateTime>();
    // The copy carries the sequence number that the row had before it was deleted.
    pulled.userSeq = json_fields::optionalInteger(row, "user_seq");
    // The write uses the replacing insert under the same id, so an unconditional replace would
    // overwrite the deletion mark in the mirror.
    runTask(owner.db->insertOrReplaceRows(QList<LocalGenericRowsCompanion>{pulled}));
    EXPECT_TRUE(runTask(store.getAllRecipes()).isEmpty()) << "the deleted recipe came back with the older copy";
}

TEST_F(CookingRecipeStoreTest, AnotherUserCanNeitherRewriteNorDeleteARecipeByItsId) {
    CookingRecipeRepositoryImpl mine(owner.client.get(), owner.db.get());
    CookingRecipeRepositoryImpl theirs(other.client.get(), other.db.get());
    const QString me = *owner.client->currentUserId();
    const CookingRecipe recipe = runTask(mine.createRecipe(recipeNamed(QStringLiteral("红烧肉"), me, QDateTime::currentDateTimeUtc())));

    // The copy keeps the id and the owner of the real recipe and changes the name, so the
    // signed-in user is what makes the difference.
    CookingRecipe hijack = recipe;
    hijack.name = QStringLiteral("被改了");
    EXPECT_ANY_THROW(runTask(theirs.updateRecipe(hijack))) << "no row of theirs has that id";
    // A deletion that matches no row raises no error, just as with an unknown id. That is why the
    // owner's row is read below to see that nothing happened.
    runTask(theirs.deleteRecipe(recipe.id));

    const Json rows = runTask(QueryBuilder(owner.client.get(), kCookingRecipeTable).select().eq("id", toStd(recipe.id)).execute());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "红烧肉");
    EXPECT_TRUE(rows[0]["deleted_at"].is_null());
    EXPECT_EQ(rows[0]["user_id"], toStd(me));
    // The failed update must not leave a copy in the second user's mirror either.
    EXPECT_TRUE(runTask(theirs.getAllRecipes()).isEmpty());
}

TEST_F(CookingRecipeStoreTest, SignedOutWritesFailAndListsAreEmpty) {
    CookingRecipeRepositoryImpl store(owner.client.get(), owner.db.get());
    // The recipe is created while signed in, so it exists and the later failures come from the
    // ended session alone.
    const CookingRecipe recipe = runTask(store.createRecipe(recipeNamed(QStringLiteral("凉拌黄瓜"), QString(), QDateTime::currentDateTimeUtc())));
    runTask(owner.client->signOut());
    // All three kinds of write are run through the same check, and each must fail with the same
    // message.
    for (auto &write : std::vector<std::function<void()>>{
             [&] { runTask(store.createRecipe(recipe)); }, [&] { runTask(store.updateRecipe(recipe)); },
             [&] { runTask(store.deleteRecipe(recipe.id)); }}) {
        try {
            write();
            ADD_FAILURE() << "a write without a session went through";
        } catch (const std::exception &e) {
            EXPECT_STREQ(e.what(), "Not authenticated");
        }
    }
    // Reading differs from writing here: without a session the list is empty and nothing is
    // thrown, although the recipe was mirrored before the sign-out.
    EXPECT_TRUE(runTask(store.getAllRecipes()).isEmpty());
}

// The four tools over the store: blanks trimmed, a capitalised difficulty, minutes truncated,
// the error codes of missing values, a case-insensitive search, a deleted recipe not found.
TEST_F(CookingRecipeStoreTest, TheToolsSaveSearchReadAndDelete) {
    auto store = std::make_shared<CookingRecipeRepositoryImpl>(owner.client.get(), owner.db.get());
    const QString me = *owner.client->currentUserId();
    const std::vector<AiToolPtr> tools = buildCookingDomainTools(store, [me] { return me; });
    // The calls below pick a tool by its position: 0 saves, 1 searches, 2 reads and 3 deletes. A
    // changed order would break them all.
    ASSERT_EQ(tools.size(), 4u);
    // The helper returns the tool's data, in which refused input shows up as an error field rather
    // than as an exception.
    auto run = [&](int i, Json input) { return runTask(tools[i]->execute(std::move(input))).data; };

    // The second ingredient has no amount and the second step is blank, so one call covers
    // trimming, defaults and conversion.
    const Json added = run(0, Json{{"name", "  可乐鸡翅 "},
                                   {"ingredients", Json::array({Json{{"name", " 鸡翅 "}, {"amount", "8个"}}, Json{{"name", "Coke"}}})},
                                   {"steps", Json::array({"焯水", "  "})},
                                   {"prepTimeMinutes", 7.9},
                                   {"difficulty", "HARD"},
                                   {"appliances", Json::array({"炒锅"})}});
    ASSERT_EQ(added.value("ok", false), true) << added.dump();
    EXPECT_EQ(added["name"], "可乐鸡翅");
    const QList<CookingRecipe> stored = runTask(store->getAllRecipes());
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].id, fromStd(added["id"].get<std::string>()));
    EXPECT_EQ(stored[0].difficulty, CookingDifficulty::hard);
    EXPECT_EQ(stored[0].prepTimeMinutes, 7);
    // A missing amount is stored as an empty text and the ingredient is kept.
    EXPECT_EQ(stored[0].ingredients, (QList<IngredientItem>{{"鸡翅", "8个"}, {"Coke", ""}}));
    EXPECT_EQ(stored[0].steps, QStringList({"焯水", ""})) << "empty steps stay";

    // The first case has a name that is empty once trimmed. The second lacks both ingredients and
    // steps and reports the ingredients, which shows the order of the checks.
    const struct { Json input; const char *error; } missing[] = {
        {Json{{"name", " "}, {"ingredients", Json::array({Json{{"name", "a"}}})}, {"steps", Json::array({"b"})}}, "missing_name"},
        {Json{{"name", "x"}}, "missing_ingredients"},
        {Json{{"name", "x"}, {"ingredients", Json::array({Json{{"name", "a"}}})}, {"steps", Json::array()}}, "missing_steps"},
    };
    for (const auto &c : missing) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(run(0, c.input), (Json{{"error", c.error}}));
    }
    // A text where a list is expected is not reported with an error code; the call throws.
    EXPECT_ANY_THROW(run(0, Json{{"name", "x"}, {"ingredients", "鸡蛋"}, {"steps", Json::array({"b"})}})) << "a type error fails the call";
    EXPECT_EQ(runTask(store->getAllRecipes()).size(), 1) << "nothing more stored";

    // The query is trimmed and matches a part of the name.
    EXPECT_EQ(run(1, Json{{"query", "  鸡翅 "}})["recipes"].size(), 1u);
    EXPECT_EQ(run(1, Json{{"query", "cOKE"}})["recipes"].size(), 1u) << "ingredient names in any letter case";
    EXPECT_EQ(run(1, Json{{"query", "8个"}})["recipes"].size(), 0u) << "amounts are not searched";
    // Without a query the search returns the stored recipes, and the difficulty is written in
    // lower case although it was given as "HARD".
    EXPECT_EQ(run(1, Json::object())["recipes"][0]["difficulty"], "hard");
    // The card needs just the number of entries, so a placeholder entry will do. One entry takes
    // the singular, zero the plural.
    EXPECT_EQ(tools[1]->buildToolResultCard(Json{{"recipes", Json::array({1})}}, false)->summary, QStringLiteral("Found 1 recipe"));
    EXPECT_EQ(tools[1]->buildToolResultCard(Json{{"recipes", Json::array()}}, false)->summary, QStringLiteral("Found 0 recipes"));

    const Json read = run(2, Json{{"id", added["id"]}});
    // The read tool returns the recipe in the shape of a backend row, with the details nested in
    // entity_json.
    EXPECT_EQ(read["recipe"]["entity_json"]["difficulty"], "hard") << read.dump();
    EXPECT_EQ(tools[2]->buildToolResultCard(read, false)->summary, QStringLiteral("Read 可乐鸡翅"));
    EXPECT_EQ(run(2, Json::object()), (Json{{"error", "missing_id"}}));

    // The deletion answers with the id it was given, so the result names the recipe concerned.
    EXPECT_EQ(run(3, Json{{"id", added["id"]}}), (Json{{"ok", true}, {"id", added["id"]}}));
    const Json gone = run(2, Json{{"id", added["id"]}});
    EXPECT_EQ(gone, (Json{{"error", "recipe_not_found"}}));
    EXPECT_EQ(tools[2]->buildToolResultCard(gone, false)->summary, QStringLiteral("Recipe not found"));
    // Deleting an unknown id reports success, in line with the store, whereas reading a deleted
    // recipe is an error.
    EXPECT_EQ(run(3, Json{{"id", "unknown"}}).value("ok", false), true);
}

#endif

}  // namespace

}  // namespace TL_UNITY_ID
