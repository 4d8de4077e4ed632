// The protocol bundle pages' view models over a signed-in user's local database and the real
// local backend, seeded with bundles and recipes of another author and of the user: the library's
// cultivar, species and catch-all lists with their tiles, the own scope, the user's bundles
// where only drafts can be deleted, a bundle's detail with its slots, adoption (the recipes
// cloned for the tree, the tree's adoption recorded) and publication, the editor's save rule and
// what a save keeps, the recipe picker, and the AI draft whose one failing kind is reported.
#include <gtest/gtest.h>

#include "app/orchard/orchard_context.h"

#include <QSignalSpy>
#include <QUuid>

#include "app/orchard/bundle_pages_models.h"
#include "app/toast.h"
#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/orchard_views.h"
#include "services/sync/sync_client_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

// Runs the bundle page models against a freshly signed-in user on device a, with other as a second
// author. SetUp builds the views over that device's database, sync and client and hands them to
// the models through context. Rows seeded with the service client reach the device only through
// pullDictionary, so tests seed, pull and then build a model, while the user's own bundles are
// written through the views. Results are checked in three places: the models' properties, the
// toast messages collected from the overlay, and the backend rows read back with the service
// client.
class BundlePagesTest : public ModelBackendFixture {
protected:
    // The views hold raw pointers into this device, so it must outlive them; TearDown drops the
    // views while the device is still alive.
    SyncDevice a;
    std::unique_ptr<BackendClient> other;
    std::unique_ptr<OrchardViews> views;
    // The orchard the page models read, as the composition hands it to the window.
    OrchardContext context{nullptr};
    // Stands in for the model endpoint: queued turns are the answers, and the requests it received
    // can be inspected to prove that no call was made.
    ScriptedModelServer server;
    AiModel auxiliary;
    ToastOverlay overlay;
    // Toast texts in the order shown, over the whole test; most checks therefore look at the last
    // one, and an equality on the whole list also proves that nothing else was told.
    QStringList toasts;
    QString prefix;  // keeps this test's dictionary rows apart from the suite's earlier ones

    void SetUp() override {
        // Counts the fixture's runs within one process, so the first test gets "t1-" and the
        // second "t2-". The trailing dash keeps a filter on "t1-" from also matching rows of
        // "t10-".
        static int run = 0;
        prefix = QStringLiteral("t%1-").arg(++run);
        ASSERT_TRUE(server.start());
        AiSubModel chat;
        // The auxiliary model points at the scripted server, so the AI draft of the last test is
        // answered from its queue.
        chat.baseUrl = server.baseUrl();
        chat.model = QStringLiteral("aux-model");
        chat.apiKey = QStringLiteral("k");
        auxiliary.id = QStringLiteral("custom:aux");
        auxiliary.children[QStringLiteral("chat")] = chat;

        auto service = serviceClient();
        // The only species row the fixture writes. Its name 苹果 comes back in the title of the AI
        // draft, so the two have to change together.
        Json apple = OrchardLocalFixture::speciesRow(id("s-apple"), "apple", "苹果", true);
        runTask(service->from("orchard_species").upsert(apple).execute());
        other = newUser();
        a.start(config.url, config.publishableKey, uniqueEmail("bundlepages"), true);
        // Sign-in is run to its end before the views exist, because their readiness callback goes
        // through this same controller.
        runTask(a.controller->onSignedIn(a.userId()));
        OrchardViews::Inputs in;
        // These three are borrowed pointers; ownership stays with the device.
        in.db = a.db.get();
        in.sync = a.generic.get();
        in.client = a.client.get();
        // The user is asked for at each call instead of being captured as a value, so the views
        // follow the client's current session.
        in.currentUserId = [this] { return a.client->currentUserId(); };
        in.ensureReady = [this](QString table) { return a.controller->ensureTableReady(table); };
        // Reads the fixture's field when called and hands out a copy. The coroutine reaches its
        // co_return without awaiting anything, so it does not depend on the closure living on
        // across a suspension.
        in.auxiliaryModel = [this]() -> QCoro::Task<std::optional<AiModel>> { co_return std::optional<AiModel>(auxiliary); };
        views = std::make_unique<OrchardViews>(in);
        context.setViews(views.get());
        AppToast::setRootOverlay(&overlay);
        QObject::connect(&overlay, &ToastOverlay::toastShown, [this](int, const QString &message) { toasts << message; });
        pullDictionary();
    }
    void TearDown() override {
        // Lets work still queued in the event loop run while the views, the overlay and the device
        // all exist. After that the global overlay pointer and the context's pointer are cleared
        // before the views they could lead to are destroyed.
        spin(200);
        AppToast::setRootOverlay(nullptr);
        context.setViews(nullptr);
        views.reset();
    }

    // Gives id("fuji") as "t1-fuji" in the first test run. Rows that tests name this way are the
    // ones the prefix filters later keep.
    QString id(const char *name) const { return prefix + QString::fromLatin1(name); }
    QString otherId() const { return *other->currentUserId(); }

    /// The service's writes reach the device as a dictionary pull does.
    void pullDictionary() {
        // Starts at 1000 and rises before use, so the first pull of the process writes 1001, the
        // next 1002. A rising number means that each pull meets a version it has not seen from
        // this helper before; all six tables get it, whichever of them was seeded.
        static int version = 1000;
        ++version;
        auto service = serviceClient();
        for (const char *table : {"orchard_species", "orchard_protocol_bundles", "orchard_soil_recipes", "orchard_feeding_recipes",
                                  "orchard_pruning_recipes", "orchard_repot_recipes"})
            runTask(service->from("orchard_dictionary_versions").upsert(Json{{"table_name", table}, {"version", version}}).execute());
        // The pull comes before the invalidation: a list reloaded between the two in the other
        // order could be filled from the old rows and stay cached.
        runTask(a.dictionary->pull());
        views->cache().invalidateAll(views::bundlesForTree);
        views->cache().invalidateAll(views::speciesById);
    }
    /// A bundle written by the service (so that its statistics can be set).
    void seedBundle(const QString &bundleId, const QString &author, Json fields) {
        // The defaults describe a published bundle with its id as title and no ratings, recipes or
        // applicability, so a test names only what matters to it.
        Json row{{"id", bundleId}, {"author_id", author}, {"title", bundleId}, {"is_published", true}, {"version", 1},
                 {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}};
        // Given fields are laid over the defaults, so a key present in both takes the caller's
        // value: {"is_published", false} turns the row into a draft.
        for (auto it = fields.begin(); it != fields.end(); ++it) row[it.key()] = it.value();
        runTask(serviceClient()->from("orchard_protocol_bundles").upsert(row).execute());
    }
    void seedSoilRecipe(const QString &recipeId, const QString &author, Json fields) {
        // Same scheme as the bundles, with one component so that the recipe is not empty. The
        // fixed updated_at matters to the picker test, which overrides it to set the order.
        Json row{{"id", recipeId}, {"author_id", author}, {"title", recipeId}, {"is_published", true}, {"version", 1},
                 {"components", Json::array({Json{{"name", "园土"}, {"ratio", 1}}})}, {"created_at", "2026-01-01T00:00:00Z"},
                 {"updated_at", "2026-01-01T00:00:00Z"}};
        for (auto it = fields.begin(); it != fields.end(); ++it) row[it.key()] = it.value();
        runTask(serviceClient()->from("orchard_soil_recipes").upsert(row).execute());
    }
    TreeEntity registerTree(std::optional<QString> species, std::optional<QString> cultivar) {
        TreeEntity t;
        t.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        t.userId = a.userId();
        t.speciesId = species;
        t.cultivarId = cultivar;
        t.plantDate = QDateTime(QDate(2023, 4, 1), QTime(0, 0)).toUTC();
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc();
        TreeEntity stored = runTask(views->trees()->createTree(t));
        // Creating the tree returns the stored entity, but the row may reach the backend later.
        // Waiting until the user's own client can read it there lets a test go on to backend work
        // such as adoption. A timeout fails the test, yet the entity is still returned.
        EXPECT_TRUE(spinUntil([&] { return !runTask(a.client->from("orchard_trees").select().eq("id", t.id).execute()).empty(); }));
        return stored;
    }
    // Reads with the service client, not the user's. A missing row gives a null Json, which the
    // deletion test relies on: is_null means gone, is_object means still there.
    Json backendBundle(const QString &bundleId) {
        const Json rows = runTask(serviceClient()->from("orchard_protocol_bundles").select().eq("id", bundleId).execute());
        return rows.empty() ? Json() : rows[0];
    }
    // Keeps one entry per item: an item without the key adds an empty string, so positions still
    // match the list.
    static QStringList field(const QVariantList &items, const char *key) {
        QStringList out;
        for (const QVariant &i : items) out << i.toMap().value(QString::fromLatin1(key)).toString();
        return out;
    }
    static QStringList tagTexts(const QVariantMap &tile) {
        QStringList out;
        for (const QVariant &t : tile.value("tags").toList()) out << t.toMap().value("text").toString();
        return out;
    }
    // An id that is not listed gives an empty map, so callers test isEmpty for absence, and a
    // value read from it is an invalid QVariant that fails the comparison with the expected text.
    static QVariantMap byId(const QVariantList &items, const QString &wanted) {
        for (const QVariant &i : items)
            if (i.toMap().value("id") == wanted) return i.toMap();
        return {};
    }
    // Slots are found by kind and not by position, so the checks do not depend on the order of the
    // rows.
    static QVariantMap slotOf(const QVariantList &rows, const char *kind) {
        for (const QVariant &s : rows)
            if (s.toMap().value("kind") == QLatin1String(kind)) return s.toMap();
        return {};
    }
    // Queues the JSON as a single text chunk. Answers are taken in the order queued, so the order
    // of these calls decides which request gets which answer.
    void draftAnswer(const Json &json) {
        ScriptedTurn turn;
        turn.textChunks = {fromStd(json.dump())};
        server.enqueue(turn);
    }
};

TEST_F(BundlePagesTest, TheLibraryFallsBackFromCultivarToSpeciesToEveryPublishedBundle) {
    const QString apple = id("s-apple"), grape = id("s-grape");
    // Names both the cultivar and the species, so it is the sole match for the cultivar and also
    // shows up in the species list, where its 4.2 puts it behind 4.56.
    seedBundle(id("fuji"), otherId(), {{"applicable_species_ids", {apple}}, {"applicable_cultivar_ids", {id("c-fuji")}}, {"rating_avg", 4.2},
                                       {"rating_count", 2}, {"soil_recipe_id", "r1"}});
    seedBundle(id("apple-best"), otherId(), {{"applicable_species_ids", {apple}}, {"rating_avg", 4.56}, {"rating_count", 8},
                                             {"adoption_count", 3}, {"is_verified", true}, {"soil_recipe_id", "r1"}, {"repot_recipe_id", "r2"},
                                             {"description", "春季换盆"}});
    seedBundle(id("apple-unrated"), otherId(), {{"applicable_species_ids", {apple}}, {"adoption_count", 0}});
    seedBundle(id("grape"), otherId(), {{"applicable_species_ids", {grape}}, {"rating_avg", 5.0}, {"rating_count", 1}});
    // Suits the species but is a draft of another author, so none of the expected lists below
    // contains it.
    seedBundle(id("apple-hidden-draft"), otherId(), {{"applicable_species_ids", {apple}}, {"is_published", false}});
    pullDictionary();

    // Expected order is by average rating, highest first, with unrated bundles last: 5.0, 4.56,
    // 4.2, then none. The second case uses a cultivar that no bundle names, which is what sends
    // the list back to the species; the grape bundle is missing there because it names another
    // species.
    const struct {
        const char *name;
        std::optional<QString> species, cultivar;
        QStringList wantFirst;
    } cases[] = {
        {"cultivar listed", apple, id("c-fuji"), {id("fuji")}},
        {"cultivar nobody lists: the species", apple, id("c-gala"), {id("apple-best"), id("fuji"), id("apple-unrated")}},
        {"neither: every published bundle", std::nullopt, std::nullopt, {id("grape"), id("apple-best"), id("fuji"), id("apple-unrated")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TreeEntity tree = registerTree(c.species, c.cultivar);
        ProtocolBundleBrowserModel browser(&context);
        browser.setTreeId(tree.id);
        ASSERT_TRUE(spinUntil([&] { return browser.state() == "ready"; })) << browser.errorText().toStdString();
        QStringList ids = field(browser.bundles(), "id");
        // Earlier tests' published bundles also count as "every bundle"; ours keep their order.
        ids.erase(std::remove_if(ids.begin(), ids.end(), [&](const QString &i) { return !i.startsWith(prefix); }), ids.end());
        EXPECT_EQ(ids, c.wantFirst);
    }

    // The tiles: chips in order, one decimal for the average, no chip for what is missing.
    const TreeEntity tree = registerTree(apple, std::nullopt);
    ProtocolBundleBrowserModel browser(&context);
    browser.setTreeId(tree.id);
    // Waits for tiles as well as for the state, since the chips are read straight after.
    ASSERT_TRUE(spinUntil([&] { return browser.state() == "ready" && !browser.bundles().isEmpty(); }));
    const QVariantMap best = byId(browser.bundles(), id("apple-best"));
    // Traced from the seed: a soil and a repot recipe id make 2 recipes, 4.56 rounds to 4.6 with 8
    // ratings, and adoption_count 3 gives the last chip. The unrated bundle has an adoption_count
    // of 0 and shows no such chip, but its recipe chip stays, with 0.
    EXPECT_EQ(best.value("chips").toStringList(), (QStringList{"包含 2 份配方", "★ 4.6 · 8", "3 人采用"}));
    EXPECT_EQ(tagTexts(best), QStringList{"官方"});
    EXPECT_EQ(best.value("description"), "春季换盆");
    EXPECT_EQ(byId(browser.bundles(), id("apple-unrated")).value("chips").toStringList(), QStringList{"包含 0 份配方"});

    // The own scope: every own bundle, newest first; "我" marks an own published one, "草稿" a draft.
    browser.setScope("mine");
    ASSERT_TRUE(spinUntil([&] { return browser.state() == "ready"; }));
    EXPECT_TRUE(browser.bundles().isEmpty());
    ProtocolBundleEntity published;
    published.id = id("mine-published");
    published.title = "我的公开方案";
    published.isPublished = true;
    published.applicableSpeciesIds = {apple};
    runTask(views->bundles()->upsert(published));
    // Keeps the two writes apart in time, so that newest first has one definite answer; the same
    // pause is used in the next test.
    spin(50);
    // A copy that differs only in id and publication, so the different tags below can come from
    // nothing else.
    ProtocolBundleEntity draft = published;
    draft.id = id("mine-draft");
    draft.isPublished = false;
    runTask(views->bundles()->upsert(draft));
    browser.refresh();
    ASSERT_TRUE(spinUntil([&] { return browser.bundles().size() == 2; }));
    EXPECT_EQ(field(browser.bundles(), "id"), (QStringList{id("mine-draft"), id("mine-published")}));
    EXPECT_EQ(tagTexts(browser.bundles()[0].toMap()), QStringList{"草稿"});
    EXPECT_EQ(tagTexts(browser.bundles()[1].toMap()), QStringList{"我"});
    // The refresh reloaded the community list too: the own published bundle suits the species.
    browser.setScope("community");
    ASSERT_TRUE(spinUntil([&] { return !byId(browser.bundles(), id("mine-published")).isEmpty(); }));
    EXPECT_EQ(tagTexts(byId(browser.bundles(), id("mine-published"))), QStringList{"我"});
}

TEST_F(BundlePagesTest, MyBundlesListsOwnBundlesAndDeletesOnlyDrafts) {
    MyProtocolBundlesModel empty(&context);
    ASSERT_TRUE(spinUntil([&] { return empty.state() == "ready"; }));
    EXPECT_TRUE(empty.bundles().isEmpty());

    ProtocolBundleEntity published;
    published.id = id("pub");
    published.title = "公开";
    published.isPublished = true;
    published.soilRecipeId = "r1";
    runTask(views->bundles()->upsert(published));
    spin(50);
    ProtocolBundleEntity draft;
    draft.id = id("draft");
    draft.title = "草稿一";
    draft.description = "说明";
    runTask(views->bundles()->upsert(draft));

    // Built after both writes, unlike the first model, which was built while the user had no
    // bundles.
    MyProtocolBundlesModel mine(&context);
    ASSERT_TRUE(spinUntil([&] { return mine.bundles().size() == 2; }));
    EXPECT_EQ(field(mine.bundles(), "id"), (QStringList{id("draft"), id("pub")}));
    EXPECT_EQ(mine.bundles()[1].toMap().value("recipeText"), "1 份配方");
    EXPECT_EQ(mine.bundles()[1].toMap().value("adoptionText"), "");

    // A published bundle stays whatever is asked.
    mine.removeDraft(id("pub"));
    // There is no event to wait for when nothing should happen, so this gives a wrong deletion
    // time to reach the backend before the row is checked. The request is dropped without a toast.
    spin(300);
    EXPECT_TRUE(backendBundle(id("pub")).is_object());
    EXPECT_TRUE(toasts.isEmpty());

    mine.removeDraft(id("draft"));
    ASSERT_TRUE(spinUntil([&] { return mine.bundles().size() == 1; }));
    EXPECT_EQ(field(mine.bundles(), "id"), QStringList{id("pub")});
    EXPECT_TRUE(backendBundle(id("draft")).is_null());
    // Compares the whole list, so the refused request before it and the deletion together produced
    // just this one message.
    EXPECT_EQ(toasts, QStringList{"已删除"});
}

TEST_F(BundlePagesTest, AdoptingClonesTheRecipesForTheTreeAndPublishingIsTheAuthors) {
    seedSoilRecipe(id("soil"), otherId(), {{"description", "偏酸"}});
    // The pruning recipe id points at a row that is never seeded. It still counts in "包含 2 份配方",
    // while its slot reads "(已删除)"; the feeding slot has no id at all and is "empty".
    seedBundle(id("community"), otherId(), {{"soil_recipe_id", id("soil")}, {"pruning_recipe_id", id("gone")}, {"favorite_count", 2}});
    pullDictionary();
    const TreeEntity tree = registerTree(id("s-apple"), std::nullopt);

    ProtocolBundleDetailModel detail(&context);
    detail.setTreeId(tree.id);
    detail.setBundleId(id("community"));
    // The slots have their own states beside the page's, so the two that name a recipe are awaited
    // as well before their titles are read.
    ASSERT_TRUE(spinUntil([&] { return detail.state() == "ready" && slotOf(detail.slotRows(), "pruning").value("state") == "ready" &&
                                       slotOf(detail.slotRows(), "soil").value("state") == "ready"; }));
    EXPECT_EQ(detail.header().value("stats").toStringList(), (QStringList{"包含 2 份配方", "收藏 2 人"}));
    EXPECT_TRUE(detail.header().value("pills").toList().isEmpty());
    EXPECT_EQ(slotOf(detail.slotRows(), "soil").value("title"), id("soil"));
    EXPECT_EQ(slotOf(detail.slotRows(), "soil").value("subtitle"), "偏酸");
    EXPECT_EQ(slotOf(detail.slotRows(), "pruning").value("title"), "(已删除)");
    EXPECT_EQ(slotOf(detail.slotRows(), "feeding").value("state"), "empty");
    EXPECT_FALSE(detail.adopted());
    EXPECT_FALSE(detail.canPublish());  // another author's bundle
    EXPECT_EQ(detail.recipeCount(), 2);

    // The spy is set up before the call so that the signal cannot be missed.
    QSignalSpy adopted(&detail, &ProtocolBundleDetailModel::adoptedForTree);
    detail.adopt();
    // The busy flag is already up when adopt returns, before the event loop has run again.
    EXPECT_TRUE(detail.adopting());
    ASSERT_TRUE(spinUntil([&] { return adopted.count() == 1; })) << toasts.join('|').toStdString();
    EXPECT_EQ(toasts.last(), "已采用 · 配方已克隆到你的私有库");
    // The tree's adoption is recorded (what its recipes card shows as the badge) ...
    ASSERT_TRUE(spinUntil([&] { return detail.adopted(); }));
    // Looks only at what the cache holds now, so an empty optional would mean that the adoptions
    // were never loaded for this tree.
    const auto adoptions = views->cache().current<QList<ProtocolBundleAdoption>>(views::bundleAdoptionsForTree, tree.id);
    ASSERT_TRUE(adoptions && adoptions->size() == 1);
    EXPECT_EQ(adoptions->first().bundleId, id("community"));
    // ... and the tree uses a private copy of the other author's recipe.
    ASSERT_TRUE(spinUntil([&] { return !views->cache().current<QList<TreeRecipeSelection>>(views::treeRecipeSelections, tree.id).value_or(QList<TreeRecipeSelection>()).isEmpty(); }));
    const auto selections = *views->cache().current<QList<TreeRecipeSelection>>(views::treeRecipeSelections, tree.id);
    // One selection, although the bundle names two recipes: the soil recipe exists and is cloned,
    // the missing pruning recipe yields none. The new id and the author id below prove that it is
    // a copy owned by the user.
    ASSERT_EQ(selections.size(), 1);
    EXPECT_EQ(selections[0].recipeKind, RecipeKind::soil);
    EXPECT_NE(selections[0].recipeId, id("soil"));
    const std::optional<Json> copy = runTask(views->recipes()->getRow(RecipeKind::soil, selections[0].recipeId));
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(jsonString(*copy, "author_id"), a.userId());
    // The seed left adoption_count unset, so 1 is this adoption. A missing key would give null and
    // fail the comparison.
    EXPECT_EQ(backendBundle(id("community")).value("adoption_count", Json()), 1);

    // The user's own draft: the draft pill, and publishing it takes the pill and the button away.
    ProtocolBundleEntity own;
    own.id = id("own");
    own.title = "自己的";
    own.soilRecipeId = id("soil");
    own.aiSourceModelId = "custom:aux";
    runTask(views->bundles()->upsert(own));
    // Uses the tree that has just adopted the community bundle: adopted must still be false here,
    // since it is about this bundle and not about the tree having adopted something.
    ProtocolBundleDetailModel mineDetail(&context);
    mineDetail.setTreeId(tree.id);
    mineDetail.setBundleId(id("own"));
    ASSERT_TRUE(spinUntil([&] { return mineDetail.state() == "ready"; }));
    EXPECT_TRUE(mineDetail.canPublish());
    EXPECT_FALSE(mineDetail.adopted());
    QStringList pills;
    for (const QVariant &p : mineDetail.header().value("pills").toList()) pills << p.toMap().value("text").toString();
    EXPECT_EQ(pills, (QStringList{"草稿", "🤖 custom:aux"}));
    mineDetail.publish();
    // Waits for the end of the request as well as for the button to go, so that the toast and the
    // backend row are there to be read.
    ASSERT_TRUE(spinUntil([&] { return !mineDetail.canPublish() && !mineDetail.publishing(); }));
    // Of the two pills only the model's is left; the draft pill went with the publication.
    EXPECT_EQ(mineDetail.header().value("pills").toList().size(), 1);
    EXPECT_EQ(toasts.last(), "已发布到社区");
    EXPECT_EQ(backendBundle(id("own")).value("is_published", Json()), true);

    // A refusal is told and the button can be used again: a tree that is not the user's.
    ProtocolBundleDetailModel stranger(&context);
    // A random id that belongs to no stored tree. The bundle itself loads normally, so the failure
    // comes from adopting and not from opening the page.
    stranger.setTreeId(QUuid::createUuid().toString(QUuid::WithoutBraces));
    stranger.setBundleId(id("community"));
    ASSERT_TRUE(spinUntil([&] { return stranger.state() == "ready"; }));
    stranger.adopt();
    ASSERT_TRUE(spinUntil([&] { return !stranger.adopting(); }));
    // Only the start is compared, because the rest is the error's own text.
    EXPECT_TRUE(toasts.last().startsWith("采用失败: ")) << toasts.last().toStdString();
}

TEST_F(BundlePagesTest, TheEditorNeedsANameAndARecipeAndKeepsWhatItDoesNotShow) {
    seedSoilRecipe(id("soil"), otherId(), {});
    pullDictionary();

    ProtocolBundleEditorModel editor(&context);
    EXPECT_EQ(editor.coverEmoji(), "📦");
    EXPECT_FALSE(editor.canSave());
    editor.setTitle("   ");
    editor.setRecipe("soil", id("soil"));
    EXPECT_FALSE(editor.canSave());  // a name of blanks
    editor.setTitle("  酸性土方案 ");
    EXPECT_TRUE(editor.canSave());
    editor.clearRecipe("soil");
    EXPECT_FALSE(editor.hasRecipe());
    EXPECT_FALSE(editor.canSave());
    // Sets the recipe again after clearing it: the save below needs both a name and a recipe.
    editor.setRecipe("soil", id("soil"));
    ASSERT_TRUE(spinUntil([&] { return slotOf(editor.slotRows(), "soil").value("state") == "ready"; }));
    EXPECT_EQ(slotOf(editor.slotRows(), "soil").value("title"), id("soil"));
    editor.setDescription("   ");
    editor.setCoverEmoji("🫐");

    QSignalSpy saved(&editor, &ProtocolBundleEditorModel::saved);
    editor.save();
    EXPECT_TRUE(editor.saving());
    ASSERT_TRUE(spinUntil([&] { return saved.count() == 1; })) << toasts.join('|').toStdString();
    EXPECT_EQ(toasts.last(), "已保存草稿");
    // The signal's first argument is the id of the saved bundle, the one way here to find the new
    // row.
    const QString newId = saved.first().first().toString();
    Json row = backendBundle(newId);
    EXPECT_EQ(row.value("title", Json()), "酸性土方案");
    // The default "x" makes a missing key fail the check, so this proves a stored null: a
    // description of blanks is saved as none, just as the title loses its outer blanks.
    EXPECT_TRUE(row.value("description", Json("x")).is_null());
    EXPECT_EQ(row.value("cover_emoji", Json()), "🫐");
    EXPECT_EQ(row.value("is_published", Json()), false);
    EXPECT_EQ(row.value("version", Json()), 1);
    EXPECT_EQ(row.value("soil_recipe_id", Json()), toStd(id("soil")));
    EXPECT_EQ(row.value("applicable_species_ids", Json()), Json::array());

    // An existing draft edited here keeps its applicability and lineage, which the page does not show.
    ProtocolBundleEntity stored;
    stored.id = id("kept");
    stored.title = "旧名";
    stored.applicableSpeciesIds = {id("s-apple")};
    stored.regionCodes = {"cn-east"};
    stored.parentId = id("parent");
    stored.feedingRecipeId = id("feed");
    runTask(views->bundles()->upsert(stored));
    ProtocolBundleEditorModel existing(&context);
    existing.setBundleId(id("kept"));
    ASSERT_TRUE(spinUntil([&] { return existing.state() == "ready"; }));
    EXPECT_EQ(existing.title(), "旧名");
    // The feeding recipe has no row behind it, yet the slot keeps its id, and the save writes it
    // back unchanged.
    EXPECT_EQ(slotOf(existing.slotRows(), "feeding").value("recipeId"), id("feed"));
    existing.setTitle("新名");
    QSignalSpy again(&existing, &ProtocolBundleEditorModel::saved);
    existing.save();
    ASSERT_TRUE(spinUntil([&] { return again.count() == 1; })) << toasts.join('|').toStdString();
    EXPECT_EQ(toasts.last(), "已保存草稿");
    row = backendBundle(id("kept"));
    EXPECT_EQ(row.value("title", Json()), "新名");
    EXPECT_EQ(row.value("is_published", Json()), false);
    EXPECT_EQ(row.value("applicable_species_ids", Json()), Json::array({toStd(id("s-apple"))}));
    EXPECT_EQ(row.value("region_codes", Json()), Json::array({"cn-east"}));
    EXPECT_EQ(row.value("parent_id", Json()), toStd(id("parent")));
    EXPECT_EQ(row.value("feeding_recipe_id", Json()), toStd(id("feed")));

    // The backend keeps published bundles as they are: the refusal is told, the page keeps its text.
    stored.id = id("published");
    stored.isPublished = true;
    runTask(views->bundles()->upsert(stored));
    ProtocolBundleEditorModel published(&context);
    published.setBundleId(id("published"));
    ASSERT_TRUE(spinUntil([&] { return published.state() == "ready"; }));
    published.setTitle("改名");
    published.save();
    // A refused save gives no saved signal, so the busy flag is what tells that it is over.
    ASSERT_TRUE(spinUntil([&] { return !published.saving(); }));
    EXPECT_TRUE(toasts.last().startsWith("保存失败: ")) << toasts.last().toStdString();
    EXPECT_EQ(published.title(), "改名");
    EXPECT_TRUE(published.canSave());
    EXPECT_EQ(backendBundle(id("published")).value("title", Json()), "旧名");
}

TEST_F(BundlePagesTest, ThePickerMixesPublishedRecipesWithOwnDraftsNewestFirst) {
    // An average with a count of 0 still gives the text "★ 4.0 · 0", while the recipe without an
    // average gives an empty text: it is the average that decides.
    seedSoilRecipe(id("old-verified"), otherId(), {{"is_verified", true}, {"rating_avg", 4.0}, {"rating_count", 0}, {"updated_at", "2026-01-01T00:00:00Z"}});
    seedSoilRecipe(id("new-community"), otherId(), {{"updated_at", "2026-03-01T00:00:00Z"}});
    seedSoilRecipe(id("own-draft"), a.userId(), {{"is_published", false}, {"updated_at", "2026-02-01T00:00:00Z"}, {"description", "自己的"}});
    // The newest of the four by date, so if drafts of other authors were let in it would stand
    // first.
    seedSoilRecipe(id("others-draft"), otherId(), {{"is_published", false}, {"updated_at", "2026-04-01T00:00:00Z"}});
    pullDictionary();

    RecipePickerModel picker(&context);
    picker.setKind("soil");
    EXPECT_EQ(picker.kindLabel(), "配土");
    ASSERT_TRUE(spinUntil([&] { return picker.state() == "ready"; })) << picker.errorText().toStdString();
    QStringList ids = field(picker.items(), "id");
    ids.erase(std::remove_if(ids.begin(), ids.end(), [&](const QString &i) { return !i.startsWith(prefix); }), ids.end());
    // Follows updated_at: March, February, January. The verified recipe gets no place ahead of the
    // others for being verified.
    EXPECT_EQ(ids, (QStringList{id("new-community"), id("own-draft"), id("old-verified")}));
    // Looks the item up in the picker's current list at each call, not in the filtered ids above.
    auto pillOf = [&](const QString &recipeId) { return byId(picker.items(), recipeId).value("pill").toMap().value("text").toString(); };
    EXPECT_EQ(pillOf(id("new-community")), "社区");
    EXPECT_EQ(pillOf(id("own-draft")), "草稿");
    EXPECT_EQ(pillOf(id("old-verified")), "已验证");
    EXPECT_EQ(byId(picker.items(), id("old-verified")).value("ratingText"), "★ 4.0 · 0");
    EXPECT_EQ(byId(picker.items(), id("new-community")).value("ratingText"), "");
}

TEST_F(BundlePagesTest, AnAiDraftKeepsTheKindsThatSucceedAndOpensTheNewBundle) {
    // Without a species there is nothing to draft for.
    ProtocolBundleBrowserModel bare(&context);
    bare.setTreeId(registerTree(std::nullopt, std::nullopt).id);
    bare.draft();
    ASSERT_TRUE(spinUntil([&] { return !toasts.isEmpty(); }));
    EXPECT_EQ(toasts.last(), "请先在植物详情页选择种");
    // The missing species is noticed before the model is asked, so the answers queued next are all
    // still there for the real draft.
    EXPECT_TRUE(server.requests().isEmpty());

    // The queue follows the order in which the kinds are requested: soil, feeding, pruning, repot.
    // Moving one of these turns would give a kind the wrong answer.
    draftAnswer({{"title", "酸性配土"}, {"components", {{{"name", "泥炭"}, {"ratio", 0.6}}}}});
    draftAnswer({{"title", "生长期肥水"}, {"phases", {{{"name", "春"}, {"npk", {20, 10, 10}}}}}});
    ScriptedTurn refused;
    // This falls to the pruning recipe, the third request, and the fourth answer shows that one
    // failure does not stop the kinds after it.
    refused.httpStatus = 401;
    refused.errorBody = R"({"error":{"message":"no"}})";
    server.enqueue(refused);
    draftAnswer({{"title", "两年一换"}, {"cycle_months", 24}});

    const TreeEntity tree = registerTree(id("s-apple"), std::nullopt);
    ProtocolBundleBrowserModel browser(&context);
    browser.setTreeId(tree.id);
    QSignalSpy opened(&browser, &ProtocolBundleBrowserModel::openBundle);
    browser.draft();
    ASSERT_TRUE(spinUntil([&] { return browser.drafting(); }));
    // Allows more time than the other waits, since four model requests and the saving of their
    // results lie in between.
    ASSERT_TRUE(spinUntil([&] { return opened.count() == 1; }, 20000)) << toasts.join('|').toStdString();
    EXPECT_FALSE(browser.drafting());
    // Four kinds were asked for and one refused, which leaves 3.
    EXPECT_EQ(toasts.last(), "部分配方起草失败，已保留成功的 3 份");
    const Json row = backendBundle(opened.first().first().toString());
    EXPECT_EQ(row.value("title", Json()), "AI · 苹果 栽培方案");
    EXPECT_EQ(row.value("is_published", Json()), false);
    // The failed kind is stored as null rather than left out, hence the default that is not null;
    // for the repot recipe a null default does the same job, because a string is expected.
    EXPECT_TRUE(row.value("pruning_recipe_id", Json("x")).is_null());
    EXPECT_TRUE(row.value("repot_recipe_id", Json()).is_string());
    // The new draft is listed in the own scope.
    browser.setScope("mine");
    ASSERT_TRUE(spinUntil([&] { return field(browser.bundles(), "id").contains(opened.first().first().toString()); }));
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
