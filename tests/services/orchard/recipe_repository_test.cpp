#include <gtest/gtest.h>

#include <QUuid>

#include "services/orchard/recipe_repository.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

/// A soil recipe row as the backend would hand it out.
Json soilRow(const char *id, bool published, Json rating = nullptr, int adoptions = 0) {
    return Json{{"id", id},          {"author_id", nullptr},  {"title", id},
                {"is_published", published}, {"rating_avg", rating}, {"adoption_count", adoptions},
                {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}};
}

QStringList ids(const auto &recipes) {
    QStringList out;
    for (const auto &r : recipes) out << r.meta.id;
    return out;
}

SoilRecipe draft(const QString &id, const QString &title) {
    SoilRecipe r;
    r.meta.id = id;
    r.meta.title = title;
    r.meta.applicableSpeciesIds = {QStringLiteral("s-apple")};
    r.components = {SoilComponent{QStringLiteral("泥炭"), 0.6, std::nullopt, false}, SoilComponent{QStringLiteral("硫磺粉"), 0.01, QStringLiteral("少量"), true}};
    r.phMin = 4.5;
    r.drainageLevel = 4;
    return r;
}

class RecipeRepositoryTest : public BackendSuite {
protected:
    // Each test reads the rows it wrote itself.
    void SetUp() override { emptyTables({recipeKindTable(RecipeKind::soil)}); }
    /// `unreadable` adds a row whose text is not JSON.
    void setLocal(SyncDevice &d, const QString &table, const QList<Json> &rows, bool unreadable = false) {
        QList<LocalDictionaryRowsCompanion> list;
        if (unreadable) list << LocalDictionaryRowsCompanion::insert(table, QStringLiteral("broken"), QStringLiteral("not json"));
        for (const Json &row : rows) list << LocalDictionaryRowsCompanion::insert(table, fromStd(row["id"].get<std::string>()), fromStd(row.dump()));
        runTask(d.db->replaceDictionary(list, table));
    }
    QStringList localIds(SyncDevice &d, const QString &table) {
        QStringList out;
        for (const auto &row : runTask(d.db->listDictionaryRows(table))) out << row.id;
        return out;
    }
};

// Lists read the local copy: published rows only, filtered by their lists (an empty or missing
// list fits everything), best rated first with a missing rating below 0, then most adopted.
TEST_F(RecipeRepositoryTest, ListsFilterAndOrderThePublishedLocalRows) {
    SyncDevice d;
    d.start(config.url, config.publishableKey, uniqueEmail("recipes-list"), true);
    RecipeRepositoryImpl repo(d.client.get(), d.db.get());
    const QString me = d.userId();

    Json forAB = soilRow("for-ab", true, 4.0, 3);
    forAB["applicable_species_ids"] = {"A", "B"};
    Json anySpecies = soilRow("any", true, 4.5);
    anySpecies["applicable_species_ids"] = Json::array();
    Json zero = soilRow("zero", true, 0);
    zero["region_codes"] = {"cn-south"};
    Json unrated = soilRow("unrated", true);
    Json adoptedLess = soilRow("for-ab-less", true, 4.0, 1);
    adoptedLess["applicable_species_ids"] = {"A", "B"};
    Json notAList = soilRow("not-a-list", true, 5.0);
    notAList["applicable_species_ids"] = "A";
    Json myDraft = soilRow("my-draft", false);
    myDraft["author_id"] = toStd(me);
    myDraft["updated_at"] = "2026-03-01T00:00:00Z";
    Json myNullDraft = soilRow("my-null-draft", false);
    myNullDraft["author_id"] = toStd(me);
    myNullDraft["is_published"] = nullptr;
    myNullDraft.erase("updated_at");
    Json myOlderDraft = soilRow("my-older-draft", false);
    myOlderDraft["author_id"] = toStd(me);
    Json othersDraft = soilRow("others-draft", false);
    othersDraft["author_id"] = "00000000-0000-4000-8000-0000000000bb";
    const QString table = recipeKindTable(RecipeKind::soil);
    setLocal(d, table, {unrated, zero, forAB, anySpecies, adoptedLess, notAList, myDraft, myNullDraft, myOlderDraft, othersDraft}, true);

    const struct {
        const char *name;
        RecipeListFilter filter;
        QStringList expected;
    } cases[] = {
        {"no filter", {}, {"not-a-list", "any", "for-ab", "for-ab-less", "zero", "unrated"}},
        {"species A", {QStringLiteral("A")}, {"any", "for-ab", "for-ab-less", "zero", "unrated"}},
        {"species C", {QStringLiteral("C")}, {"any", "zero", "unrated"}},
        {"region", {std::nullopt, std::nullopt, QStringLiteral("cn-north")}, {"not-a-list", "any", "for-ab", "for-ab-less", "unrated"}},
        {"limit 2", {std::nullopt, std::nullopt, std::nullopt, 2}, {"not-a-list", "any"}},
        {"limit 0", {std::nullopt, std::nullopt, std::nullopt, 0}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(runTask(repo.listSoilRecipes(c.filter))), c.expected);
    }
    // Twelve published rows with limit 10 give the ten best.
    QList<Json> twelve;
    for (int i = 0; i < 12; ++i) twelve << soilRow(QByteArray::number(i).constData(), true, double(i));
    setLocal(d, recipeKindTable(RecipeKind::feeding), twelve);
    EXPECT_EQ(ids(runTask(repo.listFeedingRecipes({std::nullopt, std::nullopt, std::nullopt, 10}))),
              (QStringList{"11", "10", "9", "8", "7", "6", "5", "4", "3", "2"}));

    // My drafts: mine only, unpublished or null, newest change first and a missing time last.
    // (Rows, since a record needs its time.)
    QStringList draftIds;
    for (const Json &row : runTask(repo.myDraftRows(RecipeKind::soil))) draftIds << fromStd(row["id"].get<std::string>());
    EXPECT_EQ(draftIds, (QStringList{"my-draft", "my-older-draft", "my-null-draft"}));
    EXPECT_TRUE(runTask(repo.myDraftPruningRecipes()).isEmpty());

    // A row the reader cannot take fails the whole list rather than vanishing from it.
    Json unreadable = soilRow("unreadable", true);
    unreadable["components"] = {1, 2};
    setLocal(d, table, {anySpecies, unreadable});
    EXPECT_ANY_THROW(runTask(repo.listSoilRecipes()));
}

// A write goes to the backend, and what it stored is in the local copy at once; publishing is
// seen by the lists before any pull, and a refused publish leaves the local draft as it was.
TEST_F(RecipeRepositoryTest, WritesReachTheBackendAndTheLocalCopyAtOnce) {
    SyncDevice d;
    d.start(config.url, config.publishableKey, uniqueEmail("recipes-write"), true);
    RecipeRepositoryImpl repo(d.client.get(), d.db.get());
    const QString table = recipeKindTable(RecipeKind::soil);

    const SoilRecipe created = runTask(repo.upsertSoilRecipe(draft(QString(), QStringLiteral("酸性配土"))));
    const QUuid id(created.meta.id);
    EXPECT_FALSE(id.isNull());
    EXPECT_EQ(id.version(), QUuid::Random);
    EXPECT_EQ(created.meta.authorId, d.userId());
    EXPECT_EQ(created.components, draft(QString(), QString()).components);
    EXPECT_EQ(created.drainageLevel, 4);
    EXPECT_EQ(localIds(d, table), QStringList{created.meta.id});
    EXPECT_EQ(runTask(repo.getSoilRecipe(created.meta.id)), created);
    EXPECT_EQ(ids(runTask(repo.myDraftSoilRecipes())), QStringList{created.meta.id});
    EXPECT_TRUE(runTask(repo.listSoilRecipes()).isEmpty());

    // The same id again overwrites the row.
    SoilRecipe edited = created;
    edited.meta.title = QStringLiteral("改过的配土");
    edited.phMax = 5.5;
    const SoilRecipe overwritten = runTask(repo.upsertSoilRecipe(edited));
    EXPECT_EQ(overwritten.meta.id, created.meta.id);
    EXPECT_EQ(overwritten.phMax, 5.5);
    EXPECT_EQ(runTask(d.client->from(table).select().execute()).size(), 1u);
    EXPECT_EQ(runTask(repo.getSoilRecipe(created.meta.id))->meta.title, "改过的配土");

    // An unknown id is not published and the draft stays in the local copy.
    EXPECT_ANY_THROW(runTask(repo.publishSoilRecipe(QStringLiteral("no-such-recipe"))));
    EXPECT_EQ(ids(runTask(repo.myDraftSoilRecipes())), QStringList{created.meta.id});

    runTask(repo.publishSoilRecipe(created.meta.id));
    EXPECT_TRUE(runTask(repo.myDraftSoilRecipes()).isEmpty());
    const QList<SoilRecipe> listed = runTask(repo.listSoilRecipes({QStringLiteral("s-apple")}));
    ASSERT_EQ(ids(listed), QStringList{created.meta.id});
    EXPECT_TRUE(listed[0].meta.isPublished);
    EXPECT_EQ(listed[0].meta.title, "改过的配土");
    const Json stored = runTask(d.client->from(table).select().eq("id", toStd(created.meta.id)).single());
    EXPECT_TRUE(stored.value("published_at", Json()).is_string());
    // Every write raised the table's version, so other devices pull the table again.
    const Json version = runTask(d.client->from("orchard_dictionary_versions").select().eq("table_name", toStd(table)).single());
    EXPECT_GE(version["version"].get<qint64>(), 3);

    // A draft deleted on the backend leaves the local copy at once.
    const SoilRecipe second = runTask(repo.upsertSoilRecipe(draft(QString(), QStringLiteral("第二个"))));
    runTask(repo.deleteSoilRecipe(second.meta.id));
    EXPECT_EQ(localIds(d, table), QStringList{created.meta.id});
    EXPECT_EQ(runTask(repo.getSoilRecipe(second.meta.id)), std::nullopt);

    // A record that names an author is sent with it; the backend stores the writer all the same.
    SoilRecipe named = draft(QString(), QStringLiteral("冒名"));
    named.meta.authorId = QStringLiteral("00000000-0000-4000-8000-0000000000cc");
    EXPECT_EQ(repo.metaPayload(named.meta)["author_id"], "00000000-0000-4000-8000-0000000000cc");
    EXPECT_EQ(runTask(repo.upsertSoilRecipe(named)).meta.authorId, d.userId());

    // The other kinds travel through their own tables and columns.
    PruningRecipe pruning;
    pruning.meta.title = QStringLiteral("冬剪");
    pruning.targetStage = GrowthStage::firstFruit;
    pruning.maxIntensity = PruneIntensity::heavy;
    pruning.seasons = {PruningSeason{QStringLiteral("冬季"), {12, 1}, PruneIntensity::major, {QStringLiteral("整形")}, {}, {}, std::nullopt}};
    const PruningRecipe storedPruning = runTask(repo.upsertPruningRecipe(pruning));
    EXPECT_EQ(storedPruning.seasons, pruning.seasons);
    EXPECT_EQ(storedPruning.targetStage, GrowthStage::firstFruit);
    RepotRecipe repot;
    repot.meta.title = QStringLiteral("两年一换");
    repot.cycleMonths = 24;
    repot.defaultSoilRecipeId = created.meta.id;
    repot.triggers = {RepotTrigger{QStringLiteral("root_bound"), std::nullopt, std::nullopt}};
    repot.procedureSteps = {RepotStep{1, QStringLiteral("脱盆"), std::nullopt}};
    const RepotRecipe storedRepot = runTask(repo.upsertRepotRecipe(repot));
    EXPECT_EQ(storedRepot.defaultSoilRecipeId, created.meta.id);
    EXPECT_EQ(storedRepot.procedureSteps, repot.procedureSteps);
    FeedingRecipe feeding;
    feeding.meta.title = QStringLiteral("生长期");
    feeding.phases = {FeedingPhase{QStringLiteral("春"), {20, 10, 10}, 7, 2.5, 1.2, std::nullopt}};
    EXPECT_EQ(runTask(repo.upsertFeedingRecipe(feeding)).phases, feeding.phases);
}

// A second user on its own client: another's draft is unreadable and unchangeable, a published
// row can be read but neither changed, unpublished nor deleted (by its author neither), and
// nothing the backend keeps can be written.
TEST_F(RecipeRepositoryTest, ASecondUserCannotReadDraftsNorChangeOthersRows) {
    SyncDevice a, b;
    a.start(config.url, config.publishableKey, uniqueEmail("recipes-author"), true);
    b.start(config.url, config.publishableKey, uniqueEmail("recipes-hostile"), true);
    RecipeRepositoryImpl mine(a.client.get(), a.db.get()), theirs(b.client.get(), b.db.get());
    const QString table = recipeKindTable(RecipeKind::soil);

    const QString draftId = runTask(mine.upsertSoilRecipe(draft(QString(), QStringLiteral("私藏")))).meta.id;
    const QString publishedId = runTask(mine.upsertSoilRecipe(draft(QString(), QStringLiteral("公开")))).meta.id;
    runTask(mine.publishSoilRecipe(publishedId));

    // Reads: the published one is fetched from the backend for the other user; the draft is not.
    EXPECT_EQ(runTask(theirs.getSoilRecipe(draftId)), std::nullopt);
    EXPECT_EQ(runTask(theirs.getSoilRecipe(publishedId))->meta.title, "公开");
    EXPECT_TRUE(runTask(b.client->from(table).select().eq("id", toStd(draftId)).execute()).empty());
    EXPECT_TRUE(runTask(theirs.myDraftSoilRecipes()).isEmpty());
    // The author's writes raised the table's version: the other user's pull brings the
    // published recipe and not the draft.
    EXPECT_EQ(runTask(b.dictionary->pull()).error, std::nullopt);
    // (Other tests of the suite publish on the same backend.)
    EXPECT_TRUE(ids(runTask(theirs.listSoilRecipes())).contains(publishedId));
    EXPECT_TRUE(localIds(b, table).contains(publishedId));
    EXPECT_FALSE(localIds(b, table).contains(draftId));

    // Writes of the other user reach no row of the author.
    for (const QString &id : {draftId, publishedId}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_TRUE(runTask(b.client->from(table).update(Json{{"title", "改"}}).eq("id", toStd(id)).select().execute()).empty());
        EXPECT_TRUE(runTask(b.client->from(table).update(Json{{"is_published", false}}).eq("id", toStd(id)).select().execute()).empty());
        runTask(theirs.deleteSoilRecipe(id));
    }
    EXPECT_EQ(runTask(a.client->from(table).select().in("id", Json{toStd(draftId), toStd(publishedId)}).execute()).size(), 2u);
    // Ids are the author's own: an upsert under another user's id is the caller's own recipe.
    const SoilRecipe takeover = runTask(theirs.upsertSoilRecipe(draft(draftId, QStringLiteral("抢走"))));
    EXPECT_EQ(takeover.meta.authorId, b.userId());
    EXPECT_EQ(runTask(mine.getSoilRecipe(draftId))->meta.title, "私藏");
    EXPECT_EQ(runTask(a.client->from(table).select().eq("id", toStd(draftId)).single())["title"], "私藏");
    // A second published recipe under a published id is refused: every device keeps one row per id.
    SoilRecipe shadow = draft(publishedId, QStringLiteral("冒充"));
    shadow.meta.isPublished = true;
    EXPECT_ANY_THROW(runTask(theirs.upsertSoilRecipe(shadow)));
    shadow.meta.isPublished = false;
    runTask(theirs.upsertSoilRecipe(shadow));
    EXPECT_ANY_THROW(runTask(theirs.publishSoilRecipe(publishedId)));
    EXPECT_EQ(runTask(a.client->from(table).select().eq("id", toStd(publishedId)).execute()).size(), 1u);

    // The author cannot unpublish, edit or delete its published recipe either.
    EXPECT_TRUE(runTask(a.client->from(table).update(Json{{"is_published", false}}).eq("id", toStd(publishedId)).select().execute()).empty());
    SoilRecipe unpublish = *runTask(mine.getSoilRecipe(publishedId));
    unpublish.meta.isPublished = false;
    EXPECT_ANY_THROW(runTask(mine.upsertSoilRecipe(unpublish)));
    runTask(a.client->from(table).remove().eq("id", toStd(publishedId)).execute());
    const Json still = runTask(a.client->from(table).select().eq("id", toStd(publishedId)).single());
    EXPECT_EQ(still["is_published"], true);
    EXPECT_EQ(still["title"], "公开");

    // Writing as someone else, or the backend's own columns, is not possible.
    const Json forged = runTask(b.client->from(table)
                                    .insert(Json{{"id", toStd(QUuid::createUuid().toString(QUuid::WithoutBraces))},
                                                 {"title", "伪造"}, {"author_id", toStd(a.userId())}, {"is_verified", true},
                                                 {"rating_avg", 5.0}, {"adoption_count", 999}, {"published_at", "2020-01-01T00:00:00Z"}})
                                    .select()
                                    .single());
    EXPECT_EQ(forged["author_id"], toStd(b.userId()));
    EXPECT_EQ(forged["is_verified"], false);
    EXPECT_EQ(forged["adoption_count"], 0);
    EXPECT_TRUE(forged["rating_avg"].is_null());
    EXPECT_TRUE(forged["published_at"].is_null());
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
