// Which recipe a tree follows and the ratings of recipes: the records as rows and mirrors give
// them, the days in use, and, against the real local backend, selecting, switching and clearing
// through the tools (one row per tree and kind), the 3-day wait before a rating, a deleted draft
// taking its selections along, and a second user who can neither select nor rate on the
// owner's tree.
#include <gtest/gtest.h>

#include <QUuid>

#include "services/orchard/recipe_repository.h"
#include "services/orchard/recipe_selection.h"
#include "services/orchard/recipe_selection_tools.h"
#include "services/orchard/recipe_tools.h"
#include "services/sync/application/sync_table_sinks.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "utils/errors.h"
#include "utils/atomic_file.h"
#include "utils/json_fields.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// A row without a kind and a row with an unknown one both read as soil, so a record from another
// client still loads instead of failing.
TEST(RecipeSelectionRecords, RowsReadLeniently) {
    const Json selection{{"id", "s1"}, {"user_id", "u"}, {"tree_id", "t"}, {"recipe_id", "r"}, {"selected_at", "2026-01-02T03:04:05Z"}};
    // The null entry means "no column": the body sets recipe_kind only for a non-null kind, so the
    // first pass reads a row lacking the key and the second reads one whose kind matches nothing.
    for (const Json &kind : {Json(), Json("compost")}) {
        Json row = selection;
        if (!kind.is_null()) row["recipe_kind"] = kind;
        EXPECT_EQ(TreeRecipeSelection::fromRow(row).recipeKind, RecipeKind::soil) << kind.dump();
    }
    Json feeding = selection;
    feeding["recipe_kind"] = "feeding";
    feeding["notes"] = "试一周";
    const TreeRecipeSelection s = TreeRecipeSelection::fromRow(feeding);
    EXPECT_EQ(s.recipeKind, RecipeKind::feeding);
    EXPECT_EQ(s.notes, "试一周");
    // The row's time has no fraction, yet toJson writes milliseconds, so text comparisons must
    // expect the .000 form.
    EXPECT_EQ(s.toJson()["selectedAt"], "2026-01-02T03:04:05.000Z");
    EXPECT_TRUE(s.toString().startsWith("TreeRecipeSelection(id: s1, userId: u, treeId: t, recipeKind: feeding"));

    // The rating arrives as the floating number 4.0 and must still read as 4. A null duration
    // stays empty instead of turning into 0, which would claim a rating made on the first day. The
    // row also lacks user_id and tree_id, and reading it must not throw.
    const RecipeRating r = RecipeRating::fromRow({{"id", "g"}, {"recipe_kind", "repot"}, {"recipe_id", "r"}, {"rating", 4.0},
                                                  {"used_duration_days", nullptr}, {"created_at", "2026-01-02T03:04:05Z"}});
    EXPECT_EQ(r.rating, 4);
    EXPECT_EQ(r.usedDurationDays, std::nullopt);
    EXPECT_EQ(r.recipeKind, RecipeKind::repot);
}

// Days are cut down, not rounded, and the remaining wait is 3 minus those days, held at zero or
// above. 2 days 23 hours is 255600 s, or 2.96 days, so it counts as 2 and leaves 1. 40 days leaves
// 0, not -37.
TEST(RecipeSelectionRecords, TheRatingWaitCountsWholeDaysOfUse) {
    const QDateTime now(QDate(2026, 5, 10), QTime(12, 0), Qt::UTC);
    const struct {
        const char *name;
        // A negative value puts the selection after now, as a device clock running behind would;
        // it must count as 0 days and the full wait of 3.
        qint64 secondsAgo;
        qint64 days;
        qint64 unlocksIn;
    } cases[] = {{"2 days 23 hours", 2 * 86400 + 23 * 3600, 2, 1}, {"3 days", 3 * 86400, 3, 0}, {"40 days", 40 * 86400, 40, 0},
                 {"just now", 0, 0, 3}, {"half a day ahead", -12 * 3600, 0, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(daysInUse(now.addSecs(-c.secondsAgo), now), c.days);
        EXPECT_EQ(ratingUnlocksInDays(now.addSecs(-c.secondsAgo), now), c.unlocksIn);
    }
}

#ifdef TL_TEST_HAS_BACKEND

/// One user's orchard on its own device: trees, recipes, selections and the tools over them.
struct Orchard {
    // Declared first so that it is destroyed last: the repositories below are built from raw
    // pointers to its database and client.
    SyncDevice d;
    std::shared_ptr<TreeRepository> trees;
    std::shared_ptr<RecipeRepositoryImpl> recipes;
    std::shared_ptr<RecipeSelectionRepositoryImpl> selections;

    // Must run before anything else here is used, since the repositories are null until then. The
    // two callbacks given to the tree repository capture this, so an Orchard must not be copied or
    // moved once started.
    void start(const BackendConfig &config, const char *name) {
        d.start(config.url, config.publishableKey, uniqueEmail(name), true);
        trees = std::make_shared<TreeRepository>(
            d.db.get(), d.generic.get(), [this] { return d.client->currentUserId(); },
            [this](QString table) { return d.controller->ensureTableReady(table); });
        recipes = std::make_shared<RecipeRepositoryImpl>(d.client.get(), d.db.get());
        selections = std::make_shared<RecipeSelectionRepositoryImpl>(d.client.get(), d.db.get());
    }
    /// A tree stored on the backend too (the push's echo has come back).
    QString tree() {
        TreeEntity t;
        t.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        t.userId = d.userId();
        t.plantDate = QDateTime(QDate(2024, 3, 15), QTime(0, 0), Qt::UTC);
        t.speciesId = QStringLiteral("s-ap");
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc();
        runTask(trees->createTree(t));
        // The local row gets its userSeq only when the backend's copy returns, so that is what the
        // wait looks for. A row not found yet reads as an empty LocalTree and keeps the wait
        // going. EXPECT is used because ASSERT cannot appear in a function that returns a value;
        // after a timeout the id is still returned and the test goes on, marked as failed.
        EXPECT_TRUE(spinUntil([&] { return runTask(d.db->getTree(t.id)).value_or(LocalTree{}).userSeq.has_value(); }));
        return t.id;
    }
    // The id is left unset on the way in and taken from the record that the save returns.
    QString soilRecipe(const QString &title, bool published) {
        SoilRecipe r;
        r.meta.title = title;
        r.meta.isPublished = published;
        return runTask(recipes->upsertSoilRecipe(r)).meta.id;
    }
    QString feedingRecipe(const QString &title) {
        FeedingRecipe r;
        r.meta.title = title;
        r.meta.isPublished = true;
        return runTask(recipes->upsertFeedingRecipe(r)).meta.id;
    }
    // Reads with this user's own client, past the local database. The backend's access rules
    // apply, so an empty result can mean "not visible to this user" as well as "no such row";
    // absence is proved only by asking as the owner.
    Json backendRows(const char *table, const char *column, const QString &value) {
        return runTask(d.client->from(QString::fromLatin1(table)).select().eq(QString::fromLatin1(column), toStd(value)).execute());
    }
};

class RecipeSelectionBackendTest : public BackendSuite {
protected:
    void SetUp() override { a.start(config, "selections-a"); }
    // Tools report refusals inside their data, under "error", so the tests compare the returned
    // object instead of catching exceptions.
    static Json call(AiTool &tool, Json input) { return runTask(tool.execute(std::move(input))).data; }
    /// A client with the service key, which passes every rule (to set a selection's time back).
    std::unique_ptr<BackendClient> serviceClient() {
        // If the key file cannot be read or parsed, no error is raised here: the client gets an
        // empty key, and the trouble shows only when a request is made.
        const auto keys = parseJson(readFileBytes(dataDir->filePath("backend/keys.json")).value_or(QByteArray()));
        return std::make_unique<BackendClient>(BackendConfig{config.url, keys ? jsonString(*keys, "service_key") : QString()}, QString());
    }
    // The user's own client cannot do this, because the backend replaces a selected_at sent by a
    // user with its own time.
    void setSelectedAt(const QString &selectionId, const QDateTime &time) {
        runTask(serviceClient()->from("orchard_tree_recipe_selections").update(Json{{"selected_at", json_fields::isoUtc(time)}})
                    .eq("id", toStd(selectionId)).execute());
    }

    // The owner in these tests, started afresh in SetUp for each one; a second user is a local
    // Orchard in the test that needs it.
    Orchard a;
};

// The steps build on each other: soil is selected, switched, reaffirmed and cleared on one tree
// while a feeding selection sits beside it untouched. The three tools share the same repositories,
// so each sees what the others wrote.
TEST_F(RecipeSelectionBackendTest, SelectingSwitchingAndClearingKeepOneRowPerTreeAndKind) {
    const QString tree = a.tree();
    const QString first = a.soilRecipe(QStringLiteral("酸性配土"), true), second = a.soilRecipe(QStringLiteral("疏松配土"), true);
    const QString feeding = a.feedingRecipe(QStringLiteral("春季肥水"));
    SelectRecipeTool select(a.selections, a.recipes, a.trees);
    UnselectRecipeTool unselect(a.selections, a.recipes);
    ListTreeSelectionsTool list(a.selections, a.recipes);

    const Json selected = call(select, {{"tree_id", tree}, {"kind", "soil"}, {"recipe_id", first}});
    ASSERT_EQ(selected["action"], "selected") << selected.dump();
    EXPECT_EQ(selected["previous_recipe_id"], Json());
    EXPECT_EQ(selected["selection"]["recipe_title"], "酸性配土");
    // No whole day has passed yet, so 3 - 0 = 3.
    EXPECT_EQ(selected["selection"]["rating_unlocks_in_days"], 3);
    const Json selectionId = selected["selection_id"];
    // The answer is "selected" and not "switched", because the tree's soil selection is of another
    // kind and does not count as a predecessor.
    EXPECT_EQ(call(select, {{"tree_id", tree}, {"kind", "feeding"}, {"recipe_id", feeding}})["action"], "selected");

    // A switch rewrites the existing row: the selection id stays and only the recipe changes, with
    // the replaced one reported back.
    const Json switched = call(select, {{"tree_id", tree}, {"kind", "soil"}, {"recipe_id", second}, {"notes", "试一周看新芽"}});
    EXPECT_EQ(switched["action"], "switched");
    EXPECT_EQ(switched["previous_recipe_id"], Json(first));
    EXPECT_EQ(switched["selection_id"], selectionId);
    const Json reaffirmed = call(select, {{"tree_id", tree}, {"kind", "soil"}, {"recipe_id", second}});
    EXPECT_EQ(reaffirmed["action"], "reaffirmed");
    EXPECT_EQ(reaffirmed["selection"]["notes"], "试一周看新芽");  // a select without notes keeps them
    // Comparing the texts works because ISO times in UTC with one layout sort in time order.
    // Equality is allowed, as both calls may get the same stamp.
    EXPECT_GE(reaffirmed["selection"]["selected_at"].get<std::string>(), switched["selection"]["selected_at"].get<std::string>());

    int soilRows = 0;
    // The query filters by tree alone and so returns the feeding row too; each comparison adds 1
    // for a soil row and 0 for another.
    for (const Json &row : a.backendRows("orchard_tree_recipe_selections", "tree_id", tree)) soilRows += row["recipe_kind"] == "soil";
    EXPECT_EQ(soilRows, 1);
    const Json listed = call(list, {{"tree_id", tree}});
    // Three soil calls and one feeding call leave two rows, one per kind.
    EXPECT_EQ(listed["count"], 2);
    EXPECT_EQ(list.buildToolResultCard(listed, false)->summary, "Found 2 selections");

    // Without confirmed the tool refuses and changes nothing; the confirmed call further down
    // still finds the second recipe to clear.
    EXPECT_EQ(call(unselect, {{"tree_id", tree}, {"kind", "soil"}})["error"], "AwaitingUserConfirmation");
    // A confirmed flag in the input does not replace asking the user: the permission check still
    // requests confirmation.
    EXPECT_TRUE(std::holds_alternative<PermissionAskConfirm>(unselect.checkPermissions({{"tree_id", tree}, {"kind", "soil"}, {"confirmed", true}})));
    EXPECT_EQ(call(unselect, {{"tree_id", tree}, {"kind", "soil"}, {"confirmed", true}}),
              (Json{{"ok", true}, {"action", "unselected"}, {"previous_recipe_id", second}, {"previous_recipe_title", "疏松配土"},
                    {"tree_id", tree}, {"kind", "soil"}}));
    // Clearing when nothing is selected is an answer of its own, not an error, so a repeated call
    // does no harm.
    EXPECT_EQ(call(unselect, {{"tree_id", tree}, {"kind", "soil"}, {"confirmed", true}})["action"], "noop");
    EXPECT_EQ(runTask(a.selections->getActive(RecipeKind::soil, tree)), std::nullopt);
    EXPECT_EQ(runTask(a.selections->getActive(RecipeKind::feeding, tree))->recipeId, feeding);

    EXPECT_EQ(call(select, {{"tree_id", "no-such-tree"}, {"kind", "soil"}, {"recipe_id", first}}),
              (Json{{"ok", false}, {"error", "TreeNotFound"}, {"tree_id", "no-such-tree"}}));
    // Recipes are looked up within the given kind, so the id of an existing feeding recipe is
    // unknown as soil.
    EXPECT_EQ(call(select, {{"tree_id", tree}, {"kind", "soil"}, {"recipe_id", feeding}}),
              (Json{{"ok", false}, {"error", "RecipeNotFound"}, {"recipe_id", feeding}}));
}

// Clearing removes the row on the backend for good. A pull that read the row before (here after
// the user's other device changed its notes) must not bring the cleared selection back.
TEST_F(RecipeSelectionBackendTest, AClearedSelectionStaysClearedAgainstACopyAPullReadBefore) {
    const QString table = QStringLiteral("orchard_tree_recipe_selections");
    const QString tree = a.tree();
    const QString recipe = a.soilRecipe(QStringLiteral("酸性配土"), true);
    const QString id = runTask(a.selections->select(RecipeKind::soil, recipe, tree, std::nullopt));
    // Written straight to the backend, bypassing this device's repository, so the backend's row
    // becomes newer than the local one.
    runTask(a.d.client->from(table).update(Json{{"notes", "另一台设备写的"}}).eq("id", toStd(id)).execute());
    // Must be read before the selection is cleared: the page held in memory is the pull's older
    // copy, and afterwards there would be no row to read.
    const Json page = a.backendRows("orchard_tree_recipe_selections", "id", id);
    // With an empty page the write below would do nothing and the test would pass without proving
    // anything.
    ASSERT_EQ(page.size(), 1u);

    runTask(a.selections->unselect(RecipeKind::soil, tree));
    // Delivers the held page late, through the sink that writes this table's pulled rows to the
    // local database.
    runTask(sinkFor(table)->writePage(*a.d.db, page.get<std::vector<Json>>()));
    EXPECT_EQ(runTask(a.selections->getActive(RecipeKind::soil, tree)), std::nullopt) << "the older copy brought the selection back";
}

// Deleting a draft removes its selections on the backend for good, as clearing does: a copy a
// pull read before (newer than this device's, after the other device changed its notes) must not
// bring a selection of the deleted draft back.
TEST_F(RecipeSelectionBackendTest, ADeletedDraftsSelectionStaysDeletedAgainstACopyAPullReadBefore) {
    const QString table = QStringLiteral("orchard_tree_recipe_selections");
    const QString tree = a.tree();
    const QString draft = a.soilRecipe(QStringLiteral("我的草稿"), false);
    const QString id = runTask(a.selections->select(RecipeKind::soil, draft, tree, std::nullopt));
    runTask(a.d.client->from(table).update(Json{{"notes", "另一台设备写的"}}).eq("id", toStd(id)).execute());
    const Json page = a.backendRows("orchard_tree_recipe_selections", "id", id);
    ASSERT_EQ(page.size(), 1u);

    // The deletion goes through the recipe repository, not the selection one, so it has to leave
    // the same lasting mark on each selection it removes.
    runTask(a.recipes->deleteRecipe(RecipeKind::soil, draft));
    // Checked before the old page is written, so that a selection found afterwards could only have
    // come from that page.
    ASSERT_TRUE(a.backendRows("orchard_tree_recipe_selections", "id", id).empty());
    runTask(sinkFor(table)->writePage(*a.d.db, page.get<std::vector<Json>>()));
    EXPECT_EQ(runTask(a.selections->getActive(RecipeKind::soil, tree)), std::nullopt) << "the older copy brought the selection back";
}

TEST_F(RecipeSelectionBackendTest, ARatingWaitsThreeDaysFromTheServersSelectionTime) {
    const QString tree = a.tree();
    const QString recipe = a.soilRecipe(QStringLiteral("酸性配土"), true);
    const QString selectionId = runTask(a.selections->select(RecipeKind::soil, recipe, tree));

    // Caught by hand because the text matters as well: it must name the days left, here the full 3
    // as the recipe was chosen moments ago.
    try {
        runTask(a.recipes->rate(RecipeKind::soil, 4, recipe, QStringLiteral("不错"), tree));
        ADD_FAILURE() << "a rating inside the wait must be refused";
    } catch (const TlError &e) {
        EXPECT_EQ(e.message(), "选用满 3 天后才能评分，还需 3 天");
    }
    // A time the client sends is not the one kept: the wait cannot be skipped by backdating.
    const Json forged = runTask(a.d.client->from("orchard_tree_recipe_selections")
                                    .upsert(Json{{"user_id", a.d.userId()}, {"tree_id", tree}, {"recipe_kind", "soil"}, {"recipe_id", recipe},
                                                 {"selected_at", "2020-01-01T00:00:00Z"}},
                                            "tree_id,recipe_kind")
                                    .select()
                                    .single());
    // The upsert conflicts on tree and kind and so hits the existing row. Its time must lie within
    // the last two minutes, a margin for the run and small clock differences, and not in 2020.
    EXPECT_GT(json_fields::requiredTime(forged, "selected_at"), QDateTime::currentDateTimeUtc().addSecs(-120));
    // Nor by writing a rating straight into the table.
    EXPECT_ANY_THROW(runTask(a.d.client->from("orchard_recipe_ratings").insert(Json{{"recipe_id", recipe}, {"rating", 5}}).execute()));

    // The forged upsert kept the same row, so the id from the first select is still valid. Four
    // days back clears the wait of 3 with a day to spare.
    setSelectedAt(selectionId, QDateTime::currentDateTimeUtc().addDays(-4));
    const QString ratingId = runTask(a.recipes->rate(RecipeKind::soil, 4, recipe, QStringLiteral("不错"), tree));
    EXPECT_FALSE(ratingId.isEmpty());
    EXPECT_EQ(runTask(a.recipes->rate(RecipeKind::soil, 2, recipe, std::nullopt, tree)), ratingId);  // the second replaces the first
    const QList<RecipeRating> ratings = runTask(a.recipes->listRatings(RecipeKind::soil, recipe));
    ASSERT_EQ(ratings.size(), 1);
    EXPECT_EQ(ratings[0].rating, 2);
    // Four days plus the seconds the test has run, cut down to whole days.
    EXPECT_EQ(ratings[0].usedDurationDays, 4);
    EXPECT_EQ(ratings[0].treeId, tree);
    const Json stored = a.backendRows("orchard_soil_recipes", "id", recipe)[0];
    // The totals on the recipe follow the replacement: one rating with average 2.0. Had both been
    // counted, it would be two with (4 + 2) / 2 = 3.0.
    EXPECT_EQ(stored["rating_count"], 1);
    EXPECT_EQ(stored["rating_avg"], 2.0);
}

TEST_F(RecipeSelectionBackendTest, DeletingADraftTakesItsSelectionsAndFavouritesAlong) {
    const QString tree = a.tree();
    const QString draft = a.soilRecipe(QStringLiteral("我的草稿"), false);
    SelectRecipeTool select(a.selections, a.recipes, a.trees);
    ASSERT_EQ(call(select, {{"tree_id", tree}, {"kind", "soil"}, {"recipe_id", draft}})["action"], "selected");  // an own draft may be chosen
    runTask(a.d.client->from("orchard_recipe_favorites").insert(Json{{"recipe_id", draft}}).execute());

    DeleteMyRecipeTool remove(a.recipes);
    EXPECT_EQ(call(remove, {{"kind", "soil"}, {"recipe_id", draft}, {"confirmed", true}})["deleted"], true);
    // Asked as the owner, who can see these rows when they exist, so empty means removed and not
    // hidden.
    EXPECT_TRUE(a.backendRows("orchard_tree_recipe_selections", "tree_id", tree).empty());
    EXPECT_TRUE(a.backendRows("orchard_recipe_favorites", "recipe_id", draft).empty());
    // The local copy must go too, or this device would still show the tree following a deleted
    // recipe.
    EXPECT_EQ(runTask(a.selections->getActive(RecipeKind::soil, tree)), std::nullopt);
}

TEST_F(RecipeSelectionBackendTest, AnotherUserCanNeitherSelectNorRateOnTheOwnersTree) {
    const QString tree = a.tree();
    const QString recipe = a.soilRecipe(QStringLiteral("公开配土"), true);
    const QString draft = a.soilRecipe(QStringLiteral("私有草稿"), false);
    const QString selectionId = runTask(a.selections->select(RecipeKind::soil, recipe, tree));
    // Ten days back, so the refusal of the second user's rating below cannot be due to the wait.
    setSelectedAt(selectionId, QDateTime::currentDateTimeUtc().addDays(-10));

    Orchard b;
    b.start(config, "selections-b");
    EXPECT_ANY_THROW(runTask(b.selections->select(RecipeKind::soil, recipe, tree)));
    SelectRecipeTool select(b.selections, b.recipes, b.trees);
    // The repository throws, while the tool answers as if the tree did not exist, telling the
    // other user nothing about it.
    EXPECT_EQ(call(select, {{"tree_id", tree}, {"kind", "soil"}, {"recipe_id", recipe}})["error"], "TreeNotFound");
    try {
        // The recipe is published and open to this user; it is the tree that makes the rating
        // unacceptable.
        runTask(b.recipes->rate(RecipeKind::soil, 1, recipe, std::nullopt, tree));
        ADD_FAILURE() << "a rating on another user's tree must be refused";
    } catch (const TlError &e) {
        EXPECT_EQ(e.message(), "只能为自己的植物评分");
    }
    // Nor can it remove the owner's selection, read it, read the owner's draft or change the
    // published recipe.
    runTask(b.selections->unselect(RecipeKind::soil, tree));
    EXPECT_TRUE(b.backendRows("orchard_tree_recipe_selections", "tree_id", tree).empty());
    // The other user's unselect ends without an error and their empty result proves nothing, so
    // the owner's view has to show that the row survived.
    EXPECT_EQ(a.backendRows("orchard_tree_recipe_selections", "tree_id", tree).size(), 1u);
    // A draft of someone else reads as no row at all, not as an error.
    EXPECT_EQ(runTask(b.recipes->getRow(RecipeKind::soil, draft)), std::nullopt);
    // Reading the published recipe must work for the second user; only saving it back is refused,
    // and the title is then checked as the owner.
    SoilRecipe changed = *runTask(b.recipes->getSoilRecipe(recipe));
    changed.meta.title = QStringLiteral("改掉");
    EXPECT_ANY_THROW(runTask(b.recipes->upsertSoilRecipe(changed)));
    EXPECT_EQ(a.backendRows("orchard_soil_recipes", "id", recipe)[0]["title"], "公开配土");
}

#endif

}  // namespace

}  // namespace TL_UNITY_ID
