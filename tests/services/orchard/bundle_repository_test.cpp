// Protocol bundles over the local copy and the real backend: reading rows, the published list
// and the user's own bundles, writes that reach the local copy at once, adoption of a bundle for
// a tree through the backend procedure, and a second user who can neither read another's drafts
// nor change another's bundles nor adopt for another's trees.
#include <gtest/gtest.h>

#include <QUuid>

#include <map>
#include <set>
#include <tuple>

#include "services/orchard/bundle_repository.h"
#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/orchard_views.h"
#include "services/orchard/recipe_repository.h"
#include "services/orchard/recipe_selection.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "utils/json_fields.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

Json bundleRow(const QString &id, bool published, Json rating = nullptr, int adoptions = 0) {
    return Json{{"id", id},
                {"title", id},
                {"is_published", published},
                {"rating_avg", rating},
                {"adoption_count", adoptions},
                {"created_at", "2026-01-01T00:00:00Z"},
                {"updated_at", "2026-01-01T00:00:00Z"}};
}

TEST(ProtocolBundleEntity, ReadsRowsWithTheirDefaultsAndRefusesWrongKinds) {
    Json row = bundleRow("b1", false);
    row["planting_mode"] = "Pot";
    row["applicable_species_ids"] = {"s1", 7};
    row["region_codes"] = "cn";
    row["pruning_recipe_id"] = "r-p";
    row["soil_recipe_id"] = "r-s";
    row["version"] = 2.9;
    row["rating_avg"] = 4;
    const ProtocolBundleEntity b = ProtocolBundleEntity::fromSupabaseRow(row);
    EXPECT_EQ(b.coverEmoji, "📦");
    EXPECT_EQ(b.version, 2);
    EXPECT_EQ(b.plantingMode, std::nullopt);
    EXPECT_EQ(b.applicableSpeciesIds, (QStringList{"s1", "7"}));
    EXPECT_TRUE(b.regionCodes.isEmpty());
    EXPECT_EQ(b.ratingAvg, 4.0);
    EXPECT_EQ(b.referencedRecipeIds(), (QStringList{"r-s", "r-p"}));
    EXPECT_EQ(b.recipeCount(), 2);
    EXPECT_EQ(ProtocolBundleEntity::fromSupabaseRow(b.toJson()), b);
    EXPECT_EQ(qHash(ProtocolBundleEntity::fromSupabaseRow(b.toJson())), qHash(b));
    EXPECT_TRUE(b.toString().startsWith("ProtocolBundleEntity(id: b1, authorId: null, isAnonymous: false, version: 2,"));
    Json minimal = bundleRow("b2", false);
    minimal.erase("is_published");
    minimal["planting_mode"] = "ground";
    EXPECT_EQ(ProtocolBundleEntity::fromSupabaseRow(minimal).plantingMode, PlantingMode::ground);
    EXPECT_EQ(ProtocolBundleEntity::fromSupabaseRow(minimal).version, 1);

    const struct {
        const char *key;
        Json value;
    } unreadable[] = {{"is_published", "yes"}, {"title", nullptr}, {"created_at", "yesterday"}, {"adoption_count", "3"}, {"author_id", 5}};
    for (const auto &c : unreadable) {
        SCOPED_TRACE(c.key);
        Json bad = bundleRow("b3", true);
        bad[c.key] = c.value;
        EXPECT_ANY_THROW(ProtocolBundleEntity::fromSupabaseRow(bad));
    }

    const ProtocolBundleAdoption a = ProtocolBundleAdoption::fromSupabaseRow(
        Json{{"id", "a1"}, {"user_id", "u"}, {"tree_id", "t"}, {"bundle_id", "b"}, {"adopted_at", "2026-02-01T08:00:00Z"}});
    EXPECT_EQ(a.bundleVersion, 1);
    EXPECT_EQ(a.detachedAt, std::nullopt);
    EXPECT_EQ(ProtocolBundleAdoption::fromSupabaseRow(a.toJson()), a);
}

#ifdef TL_TEST_HAS_BACKEND

class ProtocolBundleRepositoryTest : public BackendSuite {
protected:
    // Each test reads the rows it wrote itself.
    void SetUp() override { emptyTables({QString::fromLatin1(kProtocolBundlesTable)}); }
    static void setLocal(SyncDevice &d, const QList<Json> &rows, bool unreadable = false) {
        const QString table = QString::fromLatin1(kProtocolBundlesTable);
        QList<LocalDictionaryRowsCompanion> list;
        if (unreadable) list << LocalDictionaryRowsCompanion::insert(table, QStringLiteral("broken"), QStringLiteral("not json"));
        for (const Json &row : rows) list << LocalDictionaryRowsCompanion::insert(table, fromStd(row["id"].get<std::string>()), fromStd(row.dump()));
        runTask(d.db->replaceDictionary(list, table));
    }
    static QList<LocalDictionaryRow> localRows(SyncDevice &d) {
        return runTask(d.db->listDictionaryRows(QString::fromLatin1(kProtocolBundlesTable)));
    }
    static QStringList ids(const QList<ProtocolBundleEntity> &bundles) {
        QStringList out;
        for (const auto &b : bundles) out << b.id;
        return out;
    }
    static ProtocolBundleEntity draft(const QString &title) {
        ProtocolBundleEntity b;
        b.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        b.title = title;
        b.applicableSpeciesIds = {QStringLiteral("s-apple")};
        return b;
    }
    /// A live tree of the device's user on the backend.
    static void addTree(SyncDevice &d, const QString &id) {
        runTask(d.client->from("orchard_trees").insert(Json{{"id", toStd(id)}, {"species_id", "s-apple"}}).execute());
    }
};

// Lists read the local copy: published rows only, narrowed by their species and cultivar lists
// (a row without the list is left out), best rated first with a missing rating below 0, then
// most adopted, at most 30; the user's own bundles are its drafts and published ones.
TEST_F(ProtocolBundleRepositoryTest, ListsReadThePublishedLocalRowsBestFirst) {
    SyncDevice d;
    d.start(config.url, config.publishableKey, uniqueEmail("bundles-list"), true);
    ProtocolBundleRepositoryImpl repo(d.client.get(), d.db.get());
    const QString me = d.userId();

    QList<Json> rows;
    for (int i = 0; i < 40; ++i) rows << bundleRow(QStringLiteral("p%1").arg(i, 2, 10, QChar(u'0')), true, 1 + i / 10.0, i % 3);
    setLocal(d, rows, true);
    const QList<ProtocolBundleEntity> best = runTask(repo.list());
    ASSERT_EQ(best.size(), 30);
    EXPECT_EQ(best.first().id, "p39");
    EXPECT_EQ(best.last().id, "p10");

    Json zero = bundleRow("zero", true, 0);
    zero["applicable_species_ids"] = {"A"};
    Json unrated = bundleRow("unrated", true, nullptr, 9);
    unrated["applicable_species_ids"] = {"A", "B"};
    unrated["applicable_cultivar_ids"] = {"C1"};
    Json moreAdopted = bundleRow("more-adopted", true, 0, 5);
    moreAdopted["applicable_species_ids"] = {"A"};
    Json otherSpecies = bundleRow("other-species", true, 5);
    otherSpecies["applicable_species_ids"] = {"B"};
    Json noList = bundleRow("no-list", true, 4.5);
    Json myDraft = bundleRow("my-draft", false);
    myDraft["author_id"] = toStd(me);
    myDraft["applicable_species_ids"] = {"A"};
    myDraft["updated_at"] = "2026-03-01T00:00:00Z";
    Json myPublished = bundleRow("my-published", true, 1);
    myPublished["author_id"] = toStd(me);
    myPublished["updated_at"] = "2026-02-01T00:00:00Z";
    Json othersDraft = bundleRow("others-draft", false);
    othersDraft["author_id"] = "00000000-0000-4000-8000-0000000000bb";
    setLocal(d, {zero, unrated, moreAdopted, otherSpecies, noList, myDraft, myPublished, othersDraft}, true);

    const struct {
        const char *name;
        std::optional<QString> species, cultivar;
        QStringList expected;
    } cases[] = {
        {"everything published", {}, {}, {"other-species", "no-list", "my-published", "more-adopted", "zero", "unrated"}},
        {"species A", QStringLiteral("A"), {}, {"more-adopted", "zero", "unrated"}},
        {"cultivar C1", {}, QStringLiteral("C1"), {"unrated"}},
        {"species B and cultivar C1", QStringLiteral("B"), QStringLiteral("C1"), {"unrated"}},
        {"unknown species", QStringLiteral("Z"), {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(runTask(repo.list(c.species, c.cultivar))), c.expected);
    }
    EXPECT_EQ(ids(runTask(repo.myBundles())), (QStringList{"my-draft", "my-published"}));
    // A local row that cannot be read is passed over, here as everywhere.
    EXPECT_EQ(runTask(repo.getById(QStringLiteral("zero")))->title, "zero");

    // A tree is offered the bundles of its cultivar, else of its species, else the best of all.
    QList<LocalTreesCompanion> trees;
    for (const auto &[id, species, cultivar] : {std::tuple{"t-c1", "B", "C1"}, std::tuple{"t-c9", "A", "C9"}, std::tuple{"t-none", "", ""}}) {
        TreeEntity t;
        t.id = QString::fromLatin1(id);
        t.userId = me;
        if (*species) t.speciesId = QString::fromLatin1(species);
        if (*cultivar) t.cultivarId = QString::fromLatin1(cultivar);
        t.plantDate = t.createdAt = t.updatedAt = QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
        trees << LocalTreesCompanion::insert(t.id, me, fromStd(t.toJson().dump()), t.updatedAt, t.createdAt);
    }
    runTask(d.db->insertOrReplaceRows(trees));
    OrchardViews::Inputs in;
    in.db = d.db.get();
    in.client = d.client.get();
    in.currentUserId = [me] { return std::optional<QString>(me); };
    in.ensureReady = &OrchardLocalFixture::ready;
    OrchardViews orchard(in);
    auto offered = [&](const char *tree) {
        return ids(std::any_cast<QList<ProtocolBundleEntity>>(runTask(orchard.cache().read(views::bundlesForTree, QString::fromLatin1(tree)))));
    };
    EXPECT_EQ(offered("t-c1"), QStringList{"unrated"});
    EXPECT_EQ(offered("t-c9"), (QStringList{"more-adopted", "zero", "unrated"}));
    EXPECT_EQ(offered("t-none"), ids(runTask(repo.list())));
    EXPECT_TRUE(offered("no-such-tree").isEmpty());
}

// A write goes to the backend first; the row it stored replaces the local copy at once, with
// the signed-in user as author and the service's columns as the backend keeps them. A publish
// is seen before any pull, and a failed write leaves the local copy as it was.
TEST_F(ProtocolBundleRepositoryTest, WritesReachTheBackendAndTheLocalCopyAtOnce) {
    SyncDevice d;
    d.start(config.url, config.publishableKey, uniqueEmail("bundles-write"), true);
    ProtocolBundleRepositoryImpl repo(d.client.get(), d.db.get());
    const QString table = QString::fromLatin1(kProtocolBundlesTable);

    ProtocolBundleEntity named = draft(QStringLiteral("冒名方案"));
    named.authorId = QStringLiteral("00000000-0000-4000-8000-0000000000cc");
    named.isVerified = true;
    named.adoptionCount = 99;
    named.soilRecipeId = QStringLiteral("r-soil");
    named.plantingMode = PlantingMode::pot;
    const Json payload = repo.rowPayload(named, d.userId());
    EXPECT_EQ(payload["author_id"], toStd(d.userId()));
    EXPECT_FALSE(payload.contains("is_verified") || payload.contains("adoption_count") || payload.contains("created_at"));
    EXPECT_TRUE(payload["repot_recipe_id"].is_null());

    const ProtocolBundleEntity stored = runTask(repo.upsert(named));
    EXPECT_EQ(stored.authorId, d.userId());
    EXPECT_FALSE(stored.isVerified);
    EXPECT_EQ(stored.adoptionCount, 0);
    EXPECT_EQ(stored.soilRecipeId, "r-soil");
    EXPECT_EQ(stored.plantingMode, PlantingMode::pot);
    const QList<LocalDictionaryRow> local = localRows(d);
    ASSERT_EQ(local.size(), 1);
    EXPECT_EQ(ProtocolBundleEntity::fromSupabaseRow(*parseJson(local[0].entityJson)), stored);
    EXPECT_EQ(ids(runTask(repo.myBundles())), QStringList{named.id});

    // The same id again overwrites the row; the backend's answer is the only local copy.
    ProtocolBundleEntity renamed = stored;
    renamed.title = QStringLiteral("改名方案");
    renamed.description = std::nullopt;
    EXPECT_EQ(runTask(repo.upsert(renamed)).title, "改名方案");
    EXPECT_EQ(localRows(d).size(), 1);
    EXPECT_EQ(runTask(d.client->from(table).select().execute()).size(), 1u);

    // An unknown id is not published, and the local draft stays a draft.
    EXPECT_ANY_THROW(runTask(repo.publish(QStringLiteral("no-such-bundle"))));
    runTask(repo.publish(named.id));
    const ProtocolBundleEntity published = *runTask(repo.getById(named.id));
    EXPECT_TRUE(published.isPublished);
    ASSERT_TRUE(published.publishedAt.has_value());
    EXPECT_LT(published.publishedAt->secsTo(QDateTime::currentDateTimeUtc()), 120);
    EXPECT_EQ(ids(runTask(repo.list(QStringLiteral("s-apple")))), QStringList{named.id});
    const Json version = runTask(d.client->from("orchard_dictionary_versions").select().eq("table_name", toStd(table)).single());
    EXPECT_GE(version["version"].get<qint64>(), 3);

    // A bundle missing locally is fetched from the backend; one unknown to both is none.
    const ProtocolBundleEntity second = runTask(repo.upsert(draft(QStringLiteral("第二个"))));
    setLocal(d, {});
    EXPECT_EQ(runTask(repo.getById(second.id))->title, "第二个");
    EXPECT_EQ(runTask(repo.getById(QStringLiteral("nowhere"))), std::nullopt);
    // Deleting removes the local row also when the backend held none.
    setLocal(d, {bundleRow("only-local", false)});
    runTask(repo.deleteBundle(QStringLiteral("only-local")));
    EXPECT_TRUE(localRows(d).isEmpty());
    runTask(repo.deleteBundle(second.id));
    EXPECT_EQ(runTask(repo.getById(second.id)), std::nullopt);
}

// Adopting copies another author's recipes into the caller's library as drafts and selects them
// for the caller's tree; the caller's own recipes are selected as they are. A later adoption of
// the tree ends the earlier one, the selections are overwritten in place, and the bundle counts
// its adoptions. The adoption shows locally at once.
TEST_F(ProtocolBundleRepositoryTest, AdoptionSelectsTheBundlesRecipesForTheCallersTree) {
    SyncDevice a, b;
    a.start(config.url, config.publishableKey, uniqueEmail("bundles-author"), true);
    b.start(config.url, config.publishableKey, uniqueEmail("bundles-adopter"), true);
    ProtocolBundleRepositoryImpl authors(a.client.get(), a.db.get()), adopters(b.client.get(), b.db.get());
    RecipeRepositoryImpl recipes(a.client.get(), a.db.get());
    RecipeMeta soil;
    soil.title = QStringLiteral("酸性配土");
    RecipeMeta pruning;
    pruning.title = QStringLiteral("冬剪");
    const QString soilId = fromStd(runTask(recipes.upsertRow(RecipeKind::soil, soil, Json{{"ph_min", 4.5}}))["id"].get<std::string>());
    const QString pruningId = fromStd(runTask(recipes.upsertRow(RecipeKind::pruning, pruning, Json::object()))["id"].get<std::string>());
    ProtocolBundleEntity bundle = draft(QStringLiteral("苹果方案"));
    bundle.soilRecipeId = soilId;
    bundle.pruningRecipeId = pruningId;
    bundle.repotRecipeId = QStringLiteral("deleted-since");
    runTask(authors.upsert(bundle));
    runTask(authors.publish(bundle.id));
    addTree(b, QStringLiteral("tree-b"));

    const QString first = runTask(adopters.adopt(bundle.id, QStringLiteral("tree-b")));
    EXPECT_FALSE(first.isEmpty());
    // The adoption's row is mirrored at once, created when it was adopted.
    const auto mirrored = runTask(b.db->getActiveGenericRow(first, QString::fromLatin1(kBundleAdoptionsTable)));
    ASSERT_TRUE(mirrored.has_value());
    const ProtocolBundleAdoption adoption = ProtocolBundleAdoption::fromSupabaseRow(*parseJson(mirrored->entityJson));
    EXPECT_EQ(adoption.bundleId, bundle.id);
    EXPECT_EQ(adoption.userId, b.userId());
    // (The local store keeps whole seconds.)
    EXPECT_EQ(mirrored->createdAt.toSecsSinceEpoch(),
              json_fields::requiredTime(*parseJson(mirrored->entityJson), "created_at").toSecsSinceEpoch());

    auto selections = [&b] {
        std::map<std::string, std::string> byKind;
        for (const Json &s : runTask(b.client->from("orchard_tree_recipe_selections").select().eq("tree_id", "tree-b").execute()))
            byKind[s["recipe_kind"].get<std::string>()] = s["recipe_id"].get<std::string>();
        return byKind;
    };
    const auto selected = selections();
    ASSERT_EQ(selected.size(), 2u);
    // The new selections are in the local copy at once too: the tree's card reads them there.
    std::map<std::string, std::string> local;
    for (const TreeRecipeSelection &s : runTask(RecipeSelectionRepositoryImpl(b.client.get(), b.db.get()).listForTree(QStringLiteral("tree-b"))))
        local[toStd(recipeKindDbValue(s.recipeKind))] = toStd(s.recipeId);
    EXPECT_EQ(local, selected);
    for (const auto &[kind, table, source] : {std::tuple{"soil", "orchard_soil_recipes", soilId}, std::tuple{"pruning", "orchard_pruning_recipes", pruningId}}) {
        SCOPED_TRACE(kind);
        // The adopter's own private draft copy, derived from the author's recipe.
        const Json copy = runTask(b.client->from(table).select().eq("id", selected.at(kind)).single());
        EXPECT_EQ(copy["author_id"], toStd(b.userId()));
        EXPECT_EQ(copy["is_published"], false);
        EXPECT_EQ(copy["parent_id"], toStd(source));
        EXPECT_NE(selected.at(kind), toStd(source));
    }
    EXPECT_EQ(runTask(b.client->from("orchard_soil_recipes").select().eq("id", selected.at("soil")).single())["ph_min"], 4.5);

    // Adopting what the tree follows already changes nothing: the same adoption, no more copies.
    EXPECT_EQ(runTask(adopters.adopt(bundle.id, QStringLiteral("tree-b"))), first);
    EXPECT_EQ(runTask(b.client->from("orchard_soil_recipes").select().eq("author_id", toStd(b.userId())).execute()).size(), 1u);

    // Watching the tree's adoptions; adopting another bundle ends the first adoption.
    ProtocolBundleEntity other = draft(QStringLiteral("苹果方案二"));
    other.soilRecipeId = soilId;
    other.pruningRecipeId = pruningId;
    runTask(authors.upsert(other));
    runTask(authors.publish(other.id));
    QList<ProtocolBundleAdoption> watched;
    auto watch = adopters.watchAdoptionsForTree(QStringLiteral("tree-b"), [&](const QList<ProtocolBundleAdoption> &list) { watched = list; });
    EXPECT_TRUE(spinUntil([&] { return watched.size() == 1; }));
    const QString second = runTask(adopters.adopt(other.id, QStringLiteral("tree-b")));
    EXPECT_TRUE(spinUntil([&] { return watched.size() == 2 && watched[0].id == second; }));
    // The tree's adoptions as the pages see them, once the table was pulled: the ended one is
    // left out.
    OrchardViews::Inputs in;
    in.db = b.db.get();
    in.client = b.client.get();
    in.currentUserId = [&b] { return std::optional<QString>(b.userId()); };
    in.ensureReady = [&b](QString table) -> QCoro::Task<void> { co_await b.controller->ensureTableReady(table); };
    OrchardViews orchard(in);
    EXPECT_TRUE(spinUntil([&] {
        const auto active = orchard.cache().current<QList<ProtocolBundleAdoption>>(views::bundleAdoptionsForTree, QStringLiteral("tree-b"));
        return active && active->size() == 1 && active->first().id == second;
    }));
    const Json ended = runTask(b.client->from(kBundleAdoptionsTable).select().eq("id", toStd(first)).single());
    EXPECT_TRUE(ended["detached_at"].is_string());
    EXPECT_EQ(selections().size(), 2u);
    // The bundle counts the trees that adopted it: adopting again for the same tree adds none.
    EXPECT_EQ(runTask(b.client->from(kProtocolBundlesTable).select().eq("id", toStd(bundle.id)).single())["adoption_count"], 1);

    // The author's own adoption selects its recipes themselves.
    addTree(a, QStringLiteral("tree-a"));
    runTask(authors.adopt(bundle.id, QStringLiteral("tree-a")));
    std::set<std::string> authorsSelection;
    for (const Json &s : runTask(a.client->from("orchard_tree_recipe_selections").select().eq("tree_id", "tree-a").execute()))
        authorsSelection.insert(s["recipe_id"].get<std::string>());
    EXPECT_EQ(authorsSelection, (std::set<std::string>{toStd(soilId), toStd(pruningId)}));

    // Without a signed-in user the adoptions are one empty list.
    SyncDevice signedOut;
    signedOut.client = std::make_unique<BackendClient>(BackendConfig{config.url, config.publishableKey}, QString());
    ProtocolBundleRepositoryImpl nobody(signedOut.client.get(), b.db.get());
    bool emptyOnce = false;
    EXPECT_EQ(nobody.watchAdoptionsForTree(QStringLiteral("tree-b"), [&](const auto &list) { emptyOnce = list.isEmpty(); }), nullptr);
    EXPECT_TRUE(emptyOnce);
    EXPECT_THROW(runTask(nobody.upsert(draft(QStringLiteral("x")))), StateError);
}

// A second user on its own client: another's draft is unreadable, no bundle of another can be
// changed, deleted or published by it (nor a published one by its author), nothing the backend
// keeps can be written, and adoption reaches only the caller's own trees and readable bundles.
TEST_F(ProtocolBundleRepositoryTest, AHostileUserCannotReadDraftsNorTouchOthersBundlesOrTrees) {
    SyncDevice a, b;
    a.start(config.url, config.publishableKey, uniqueEmail("bundles-owner"), true);
    b.start(config.url, config.publishableKey, uniqueEmail("bundles-hostile"), true);
    ProtocolBundleRepositoryImpl mine(a.client.get(), a.db.get()), theirs(b.client.get(), b.db.get());
    const QString table = QString::fromLatin1(kProtocolBundlesTable);
    const QString draftId = runTask(mine.upsert(draft(QStringLiteral("私藏")))).id;
    const QString publishedId = runTask(mine.upsert(draft(QStringLiteral("公开")))).id;
    runTask(mine.publish(publishedId));
    addTree(a, QStringLiteral("tree-owner"));
    addTree(b, QStringLiteral("tree-hostile"));

    EXPECT_EQ(runTask(theirs.getById(draftId)), std::nullopt);
    EXPECT_EQ(runTask(theirs.getById(publishedId))->title, "公开");
    EXPECT_EQ(runTask(b.dictionary->pull()).error, std::nullopt);
    EXPECT_TRUE(ids(runTask(theirs.list())).contains(publishedId));
    EXPECT_FALSE(runTask(theirs.getById(draftId)).has_value());

    for (const QString &id : {draftId, publishedId}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_TRUE(runTask(b.client->from(table).update(Json{{"title", "改"}}).eq("id", toStd(id)).select().execute()).empty());
        EXPECT_ANY_THROW(runTask(theirs.publish(id)));
        runTask(theirs.deleteBundle(id));
    }
    EXPECT_EQ(runTask(a.client->from(table).select().in("id", Json{toStd(draftId), toStd(publishedId)}).execute()).size(), 2u);
    // An upsert under another's id is the caller's own bundle; a published id cannot be taken.
    ProtocolBundleEntity takeover = draft(QStringLiteral("抢走"));
    takeover.id = draftId;
    EXPECT_EQ(runTask(theirs.upsert(takeover)).authorId, b.userId());
    EXPECT_EQ(runTask(mine.getById(draftId))->title, "私藏");
    ProtocolBundleEntity shadow = draft(QStringLiteral("冒充"));
    shadow.id = publishedId;
    shadow.isPublished = true;
    EXPECT_ANY_THROW(runTask(theirs.upsert(shadow)));
    // A draft under a published id may be kept; fetched from the backend, the user's own comes first.
    shadow.isPublished = false;
    runTask(theirs.upsert(shadow));
    setLocal(b, {});
    EXPECT_EQ(runTask(theirs.getById(publishedId))->title, "冒充");
    EXPECT_EQ(runTask(mine.getById(publishedId))->title, "公开");

    // Published is final, for the author too.
    EXPECT_TRUE(runTask(a.client->from(table).update(Json{{"is_published", false}}).eq("id", toStd(publishedId)).select().execute()).empty());
    runTask(a.client->from(table).remove().eq("id", toStd(publishedId)).execute());
    EXPECT_EQ(runTask(a.client->from(table).select().eq("id", toStd(publishedId)).single())["is_published"], true);

    // Nothing the backend keeps can be chosen, nor another author.
    const Json forged = runTask(b.client->from(table)
                                    .insert(Json{{"id", "forged"}, {"title", "伪造"}, {"author_id", toStd(a.userId())},
                                                 {"is_verified", true}, {"adoption_count", 999}, {"rating_avg", 5.0},
                                                 {"published_at", "2020-01-01T00:00:00Z"}})
                                    .select()
                                    .single());
    EXPECT_EQ(forged["author_id"], toStd(b.userId()));
    EXPECT_EQ(forged["is_verified"], false);
    EXPECT_EQ(forged["adoption_count"], 0);
    EXPECT_TRUE(forged["rating_avg"].is_null());
    EXPECT_TRUE(forged["published_at"].is_null());

    // Adoption: never for another user's tree, never of another's draft.
    EXPECT_ANY_THROW(runTask(theirs.adopt(publishedId, QStringLiteral("tree-owner"))));
    EXPECT_ANY_THROW(runTask(theirs.adopt(QStringLiteral("forged-nothing"), QStringLiteral("tree-hostile"))));
    EXPECT_TRUE(runTask(a.client->from(kBundleAdoptionsTable).select().execute()).empty());
    // The hostile user's own draft of the owner's draft id is what it adopts, not the owner's.
    const QString adopted = runTask(theirs.adopt(draftId, QStringLiteral("tree-hostile")));
    EXPECT_EQ(runTask(b.client->from(kBundleAdoptionsTable).select().eq("id", toStd(adopted)).single())["bundle_id"], toStd(draftId));
    EXPECT_EQ(runTask(a.client->from(table).select().eq("id", toStd(draftId)).single())["adoption_count"], 0);
}

#endif

}  // namespace

}  // namespace TL_UNITY_ID
