// The recipe pages' view models over a signed-in user's device and the real local backend,
// seeded with other users' published recipes: the browser's community order and the user's own
// list (drafts first) with a draft deleted; the detail page's selection, its rating countdown
// and the rating sheet showing the backend's refusal, then a rating listed at once; the editor
// saving through the scripted auxiliary model (a stored draft keeps what the editor does not
// show); and the tree card's selected recipes.
#include <gtest/gtest.h>

#include "app/orchard/orchard_context.h"

#include <QSignalSpy>
#include <QUuid>

#include "app/orchard/bundle_pages_models.h"
#include "app/orchard/recipe_pages_models.h"
#include "app/toast.h"
#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/orchard_views.h"
#include "services/sync/sync_client_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "utils/json_fields.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

// SetUp signs one device in, builds the views over its database, sync and client, and creates one
// apple tree. The tests then put page models on the shared context. runTask carries a single
// backend or database call through, while spinUntil waits for what a model or the sync does in its
// own time.
class RecipePagesTest : public ModelBackendFixture {
protected:
    // Declared before the views, which hold raw pointers into it, so that it is destroyed after
    // them.
    SyncDevice a;
    std::unique_ptr<OrchardViews> views;
    // The orchard the page models read, as the composition hands it to the window.
    OrchardContext context{nullptr};
    ToastOverlay overlay;
    // Toasts pile up for the whole test, so a contains() check also finds one shown earlier; use a
    // text that has not come up yet.
    QStringList toasts;
    ScriptedModelServer aux;
    QString treeId;
    // The author of the seeded community recipes, distinct from the signed-in user.
    const QString other = QStringLiteral("00000000-0000-4000-8000-0000000000ab");

    void SetUp() override {
        // Each test lists the community its own seeds make.
        emptyTables({QStringLiteral("orchard_soil_recipes")});
        ASSERT_TRUE(aux.start());
        a.start(config.url, config.publishableKey, uniqueEmail("recipepages"), true);
        runTask(a.controller->onSignedIn(a.userId()));
        OrchardViews::Inputs in;
        in.db = a.db.get();
        in.sync = a.generic.get();
        in.client = a.client.get();
        // Asked on each call rather than stored, so the views see whoever is signed in at that
        // moment.
        in.currentUserId = [this] { return a.client->currentUserId(); };
        in.ensureReady = [this](QString table) { return a.controller->ensureTableReady(table); };
        // Points the auxiliary model at the scripted server, so what the editor reads from its
        // text is decided by the replies queued with answer().
        in.auxiliaryModel = [this]() -> QCoro::Task<std::optional<AiModel>> {
            AiSubModel chat;
            chat.baseUrl = aux.baseUrl();
            chat.model = QStringLiteral("aux-model");
            chat.apiKey = QStringLiteral("k");
            AiModel model;
            model.id = QStringLiteral("custom:aux");
            model.children[QStringLiteral("chat")] = chat;
            co_return std::optional<AiModel>(model);
        };
        views = std::make_unique<OrchardViews>(in);
        context.setViews(views.get());
        // The overlay is set through a static function but lives in this fixture, so TearDown has
        // to unset it before the fixture goes.
        AppToast::setRootOverlay(&overlay);
        QObject::connect(&overlay, &ToastOverlay::toastShown, [this](int, const QString &message) { toasts << message; });

        TreeEntity t;
        t.id = treeId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        t.userId = a.userId();
        t.speciesId = QStringLiteral("s-apple");
        t.plantDate = QDateTime(QDate(2022, 3, 1), QTime(0, 0), Qt::UTC);
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc();
        runTask(views->trees()->createTree(t));
        // A row that is not there yet counts as one without a userSeq, through the empty
        // LocalTree. The tests start once the tree has its number.
        ASSERT_TRUE(spinUntil([&] { return runTask(a.db->getTree(treeId)).value_or(LocalTree{}).userSeq.has_value(); }));
    }
    // The overlay and the context let go of their pointers first; only then are the views
    // destroyed, while the device they point into is still alive.
    void TearDown() override {
        AppToast::setRootOverlay(nullptr);
        context.setViews(nullptr);
        views.reset();
    }

    /// Another user's published soil recipe as the service writes it.
    QString seedPublished(const char *title, Json rating, int adoptions, const char *species) {
        // The id is made here so that the caller can have it without reading the row back. A null
        // rating goes with a count of 0 and any other with 3, so the average and the count agree.
        // The service client writes the row because its author is not the signed-in user.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        Json row{{"id", toStd(id)}, {"author_id", toStd(other)}, {"title", title}, {"is_published", true}, {"rating_avg", rating},
                 {"rating_count", rating.is_null() ? 0 : 3}, {"adoption_count", adoptions}, {"applicable_species_ids", Json::array({species})},
                 {"components", Json::array()}, {"cover_emoji", "🪴"}};
        runTask(serviceClient()->from("orchard_soil_recipes").upsert(row).execute());
        return id;
    }
    // Raises the table's version and then pulls, bringing recipes seeded in the backend into this
    // device's copy. The counter is static, so it goes on rising (1001, 1002, ...) across calls
    // and tests, although each test has a new fixture.
    void pullDictionary() {
        static int version = 1000;
        runTask(serviceClient()->from("orchard_dictionary_versions").upsert(Json{{"table_name", "orchard_soil_recipes"}, {"version", ++version}}).execute());
        runTask(a.dictionary->pull());
    }
    // Stores a recipe the way the app does, through the device's repository. No id is given, so
    // use the returned recipe, whose meta holds it. The 60/40 mix and pH 5.5-6.5 are what the tree
    // card's preview test expects to read.
    SoilRecipe own(const char *title, bool published) {
        SoilRecipe r;
        r.meta.title = QString::fromUtf8(title);
        r.meta.isPublished = published;
        r.meta.applicableSpeciesIds = {QStringLiteral("s-apple")};
        r.components = {{QStringLiteral("园土"), 0.6, std::nullopt, false}, {QStringLiteral("珍珠岩"), 0.4, std::nullopt, false}};
        r.phMin = 5.5;
        r.phMax = 6.5;
        return runTask(views->recipes()->upsertSoilRecipe(r));
    }
    static QStringList titles(const QVariantList &items) {
        QStringList out;
        for (const QVariant &i : items) out << i.toMap().value("title").toString();
        return out;
    }
    // Queues one reply, sent as a single text chunk. Call it before the action that asks the
    // model, once for each request.
    void answer(const Json &json) {
        ScriptedTurn turn;
        turn.textChunks = {fromStd(json.dump())};
        aux.enqueue(turn);
    }
};

// The tree is an apple, so the grape recipe stays out despite its 5.0 and 99 adoptions. Among the
// rest 4.8 comes before 4.0 although it has fewer adoptions, and an unrated recipe follows the
// rated ones even with 50.
TEST_F(RecipePagesTest, TheBrowserListsTheCommunityInOrderAndTheUsersOwnWithDraftsFirst) {
    seedPublished("多人用", 4.0, 9, "s-apple");
    seedPublished("高分", 4.8, 1, "s-apple");
    seedPublished("无评分", nullptr, 50, "s-apple");
    seedPublished("别的种", 5.0, 99, "s-grape");
    const SoilRecipe mine = own("我的已发布", true);
    own("旧草稿", false);
    // The pause sets the two drafts' times apart; the newest-first order checked below depends on
    // it.
    spin(50);
    own("新草稿", false);
    // Pulled after the last seed, so one pull brings them all.
    pullDictionary();

    RecipeBrowserModel browser(&context);
    browser.setKind("soil");
    browser.setTreeId(treeId);
    EXPECT_EQ(browser.pageTitle(), recipeKindEmoji(RecipeKind::soil) + " 配土方案");
    ASSERT_TRUE(spinUntil([&] { return browser.state() == "ready"; })) << browser.errorText().toStdString();
    EXPECT_EQ(titles(browser.items()), (QStringList{"高分", "多人用", "无评分", "我的已发布"}));
    // A published recipe is marked as the user's own but cannot be deleted from the list; the
    // drafts checked below can.
    const QVariantMap ownCard = browser.items().last().toMap();
    EXPECT_TRUE(ownCard.value("own").toBool());
    EXPECT_FALSE(ownCard.value("deletable").toBool());
    EXPECT_EQ(browser.items().first().toMap().value("ratingText"), "4.8");

    browser.setScope("mine");
    // The state alone could still be the community list's "ready", so the wait also asks for the
    // three own recipes.
    ASSERT_TRUE(spinUntil([&] { return browser.state() == "ready" && browser.items().size() == 3; })) << titles(browser.items()).join(',').toStdString();
    EXPECT_EQ(titles(browser.items()), (QStringList{"新草稿", "旧草稿", "我的已发布"}));
    EXPECT_TRUE(browser.items()[1].toMap().value("deletable").toBool());
    EXPECT_FALSE(browser.items()[2].toMap().value("deletable").toBool());

    // The id is taken before the deletion, because the index means another recipe afterwards.
    const QString oldId = browser.items()[1].toMap().value("id").toString();
    browser.deleteDraft(oldId, "旧草稿");
    EXPECT_EQ(titles(browser.items()), (QStringList{"新草稿", "我的已发布"}));  // gone at once
    ASSERT_TRUE(spinUntil([&] { return toasts.contains("已删除「旧草稿」"); }));
    // The list has to stay at two after the deletion has gone through, so the draft does not come
    // back with a reload.
    ASSERT_TRUE(spinUntil([&] { return browser.state() == "ready" && browser.items().size() == 2; }));
    // Reads the backend itself: the row is gone there, not just hidden in the list.
    EXPECT_TRUE(runTask(a.client->from("orchard_soil_recipes").select().eq("id", toStd(oldId)).execute()).empty());

    // Back in the community scope the cached list shows again, the own recipe still there.
    browser.setScope("community");
    EXPECT_EQ(titles(browser.items()).last(), mine.meta.title);
}

TEST_F(RecipePagesTest, ANewDeviceListsTheBackendsRecipesOnceItsFirstDictionaryPullIsIn) {
    // Written elsewhere: another user's recipe and one of this user's own; this device has not
    // pulled the dictionary yet, so its copy is empty.
    seedPublished("别人的配土", 4.5, 2, "s-apple");
    const QString mineId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Written straight through the client instead of the repository, so that this device's own
    // copy does not learn of it.
    runTask(a.client->from("orchard_soil_recipes")
                .upsert(Json{{"id", toStd(mineId)}, {"author_id", toStd(a.userId())}, {"title", "另一台设备的配土"}, {"is_published", true},
                             {"applicable_species_ids", Json::array({"s-apple"})}, {"components", Json::array()}})
                .execute());
    // The version is raised but nothing is pulled here: the page models have to get the rows by
    // themselves.
    runTask(serviceClient()->from("orchard_dictionary_versions").upsert(Json{{"table_name", "orchard_soil_recipes"}, {"version", 5000}}).execute());
    // Without this precondition the lists below could come from rows that were already on the
    // device.
    ASSERT_TRUE(runTask(a.db->listDictionaryRows("orchard_soil_recipes")).isEmpty());

    RecipeBrowserModel browser(&context);
    browser.setKind("soil");
    browser.setTreeId(treeId);
    ASSERT_TRUE(spinUntil([&] { return browser.state() == "ready"; })) << browser.errorText().toStdString();
    EXPECT_EQ(titles(browser.items()), (QStringList{"别人的配土", "另一台设备的配土"}));
    browser.setScope("mine");
    ASSERT_TRUE(spinUntil([&] { return browser.state() == "ready"; })) << browser.errorText().toStdString();
    EXPECT_EQ(titles(browser.items()), QStringList{"另一台设备的配土"});

    // The picker is given no tree. Its order is not the point here, so the titles are sorted
    // before they are compared.
    RecipePickerModel picker(&context);
    picker.setKind("soil");
    ASSERT_TRUE(spinUntil([&] { return picker.state() == "ready"; })) << picker.errorText().toStdString();
    QStringList picked = titles(picker.items());
    picked.sort();
    EXPECT_EQ(picked, (QStringList{"别人的配土", "另一台设备的配土"}));
}

TEST_F(RecipePagesTest, TheDetailPageCountsDownToRatingAndTheSheetShowsTheBackendsRefusal) {
    const SoilRecipe recipe = own("酸性配土", true);
    RecipeDetailModel detail(&context);
    detail.setKind("soil");
    detail.setRecipeId(recipe.meta.id);
    detail.setTreeId(treeId);
    // The spy is in place before the selection, so the signal cannot slip past it.
    QSignalSpy closed(&detail, &RecipeDetailModel::closeRequested);
    // The ratings have a state of their own and may arrive after the recipe, so both are awaited.
    ASSERT_TRUE(spinUntil([&] { return detail.state() == "ready" && detail.ratingsState() == "ready"; })) << detail.errorText().toStdString();
    EXPECT_EQ(detail.pageTitle(), "配土方案");
    EXPECT_FALSE(detail.selected());
    EXPECT_EQ(detail.selectLabel(), "选用到这棵 配土");
    EXPECT_FALSE(detail.ownDraft());  // published
    EXPECT_TRUE(detail.ratings().isEmpty());
    QStringList chips;
    for (const QVariant &c : detail.hero().value("chips").toList()) chips << c.toMap().value("text").toString();
    EXPECT_EQ(chips, (QStringList{"👥 0 人采用", "v1"}));

    detail.select();
    ASSERT_TRUE(spinUntil([&] { return closed.size() == 1; }));
    EXPECT_TRUE(toasts.contains("已选用"));
    // The model outlives its close request here and has to notice the new selection, as the rating
    // label depends on it.
    ASSERT_TRUE(spinUntil([&] { return detail.selected(); }));
    EXPECT_FALSE(detail.canRate());
    EXPECT_EQ(detail.rateLabel(), "选用 3 天后可打分");

    // The sheet: the backend refuses inside the wait; the stars and the review stay.
    RatingSubmitModel sheet(&context);
    // These are set by property name, so a misspelt name is not a compile error and shows up only
    // when the sheet is used.
    sheet.setProperty("kind", "soil");
    sheet.setProperty("recipeId", recipe.meta.id);
    sheet.setProperty("treeId", treeId);
    // Without stars there is nothing to submit; the review is optional to this check.
    EXPECT_FALSE(sheet.canSubmit());
    sheet.setStars(4);
    sheet.setProperty("review", "  好用  ");
    QSignalSpy submitted(&sheet, &RatingSubmitModel::submitted);
    sheet.submit();
    // The flag is up as soon as submit() returns, before the backend has answered.
    EXPECT_TRUE(sheet.submitting());
    ASSERT_TRUE(spinUntil([&] { return !sheet.submitting(); }));
    EXPECT_EQ(sheet.errorText(), "选用满 3 天后才能评分，还需 3 天");
    EXPECT_EQ(sheet.stars(), 4);
    // A refusal leaves the sheet filled in, so the same sheet is submitted again further down
    // without new input.
    EXPECT_TRUE(sheet.canSubmit());
    EXPECT_EQ(submitted.size(), 0);

    // Two days and 23 hours in: one more day; three days: the rating opens.
    const auto selection = runTask(views->recipeSelections()->getActive(RecipeKind::soil, treeId));
    ASSERT_TRUE(selection);
    // Moves the selection's start back by the given seconds, in two places: in the backend, which
    // judges a submitted rating, and in the local mirror, which the detail page's countdown
    // follows. Changing just one would let the page and the backend disagree.
    auto backdate = [&](qint64 seconds) {
        auto service = serviceClient();
        runTask(service->from("orchard_tree_recipe_selections")
                    .update(Json{{"selected_at", json_fields::isoUtc(QDateTime::currentDateTimeUtc().addSecs(-seconds))}})
                    .eq("id", toStd(selection->id))
                    .execute());
        const Json row = runTask(service->from("orchard_tree_recipe_selections").select().eq("id", toStd(selection->id)).single());
        // This device's mirror as the sync would bring it.
        runTask(a.db->upsertGenericRow(LocalGenericRowsCompanion::insert(kRecipeSelectionsTable, selection->id, a.userId(), fromStd(row.dump()),
                                                                         QDateTime::currentDateTimeUtc())));
    };
    // 259200 - 3600 = 255600 seconds, so one hour is missing; the label rounds it up to a whole
    // day.
    backdate(3 * 86400 - 3600);
    ASSERT_TRUE(spinUntil([&] { return detail.rateLabel() == "选用 1 天后可打分"; })) << detail.rateLabel().toStdString();
    EXPECT_FALSE(detail.canRate());
    // A minute beyond three days keeps the selection clear of the limit itself.
    backdate(3 * 86400 + 60);
    ASSERT_TRUE(spinUntil([&] { return detail.canRate(); }));
    EXPECT_EQ(detail.rateLabel(), "打分");

    sheet.submit();
    ASSERT_TRUE(spinUntil([&] { return submitted.size() == 1; })) << sheet.errorText().toStdString();
    // The sheet and the page are separate models, so the page has to be told before it lists the
    // new rating.
    detail.rated();
    ASSERT_TRUE(spinUntil([&] { return detail.ratings().size() == 1; }));
    EXPECT_EQ(detail.ratings()[0].toMap().value("review"), "好用");  // sent trimmed
    EXPECT_EQ(detail.ratings()[0].toMap().value("stars"), 4.0);

    detail.unselect();
    ASSERT_TRUE(spinUntil([&] { return toasts.contains("已取消选用") && !detail.selected(); }));
}

TEST_F(RecipePagesTest, TheDetailOfTheUsersOwnDraftEditsAndDeletesIt) {
    const QString othersId = seedPublished("别人的配土", 4.0, 1, "s-apple");
    pullDictionary();
    const SoilRecipe draft = own("我的草稿", false);
    // Builds a page and waits for it. It hands back a pointer because a QObject cannot be copied,
    // and it uses EXPECT because ASSERT would need a function that returns nothing.
    auto detailOf = [&](const QString &id, const QString &tree) {
        auto detail = std::make_unique<RecipeDetailModel>(&context);
        detail->setKind("soil");
        detail->setRecipeId(id);
        detail->setTreeId(tree);
        EXPECT_TRUE(spinUntil([&] { return detail->state() == "ready"; })) << detail->errorText().toStdString();
        return detail;
    };
    EXPECT_FALSE(detailOf(othersId, treeId)->ownDraft());
    auto detail = detailOf(draft.meta.id, treeId);
    EXPECT_TRUE(detail->ownDraft());

    // Editing opens the editor on the draft once the tree is found.
    QSignalSpy opened(detail.get(), &RecipeDetailModel::openRequested);
    detail->editDraft();
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0][0].toString(), "/orchard/recipe_editor?kind=soil&recipeId=" + draft.meta.id + "&treeId=" + treeId);
    // A random tree id still loads the recipe; the missing tree matters only when editing starts,
    // and then a toast appears and no page is opened.
    auto lost = detailOf(draft.meta.id, QUuid::createUuid().toString(QUuid::WithoutBraces));
    QSignalSpy notOpened(lost.get(), &RecipeDetailModel::openRequested);
    lost->editDraft();
    ASSERT_TRUE(spinUntil([&] { return toasts.contains("找不到这棵植物，无法编辑"); }));
    EXPECT_EQ(notOpened.size(), 0);

    // Deleting while signed out fails and keeps the page; signed in it deletes and closes.
    QSignalSpy closed(detail.get(), &RecipeDetailModel::closeRequested);
    // Taking the views away stands for being signed out. They are put back as soon as the attempt
    // has ended.
    context.setViews(nullptr);
    detail->deleteDraft();
    ASSERT_TRUE(spinUntil([&] { return !detail->busy(); }));
    context.setViews(views.get());
    EXPECT_TRUE(toasts.contains("删除失败: Exception: recipeRepositoryProvider read before sign-in.")) << toasts.join('|').toStdString();
    EXPECT_EQ(closed.size(), 0);
    // The failed attempt has released the busy flag, so the same page can try again.
    detail->deleteDraft();
    // Busy is set before deleteDraft() returns, while the deletion itself is still running.
    EXPECT_TRUE(detail->busy());
    ASSERT_TRUE(spinUntil([&] { return closed.size() == 1; })) << toasts.join('|').toStdString();
    EXPECT_TRUE(toasts.contains("已删除"));
    EXPECT_TRUE(runTask(a.client->from("orchard_soil_recipes").select().eq("id", toStd(draft.meta.id)).execute()).empty());
}

TEST_F(RecipePagesTest, TheEditorSavesThroughTheAuxiliaryModelAndADraftKeepsWhatItDoesNotShow) {
    // A draft the model's tool made: regions, cover, another species, a planting mode.
    RepotRecipe stored;
    stored.meta.title = QStringLiteral("两年一换");
    stored.meta.coverEmoji = QStringLiteral("🪴");
    stored.meta.regionCodes = {QStringLiteral("cn-south")};
    stored.meta.applicableSpeciesIds = {QStringLiteral("s-grape")};
    stored.meta.plantingMode = PlantingMode::pot;
    stored.cycleMonths = 24;
    // The soil recipe is stored first, because its id is needed here.
    stored.defaultSoilRecipeId = own("底土", true).meta.id;
    // Replaced by what the repository returns, as the id is needed to open the editor on it.
    stored = runTask(views->recipes()->upsertRepotRecipe(stored));

    {
        RecipeEditorModel editor(&context);
        editor.setKind("repot");
        editor.setProperty("treeId", treeId);
        editor.setRecipeId(stored.meta.id);
        EXPECT_EQ(editor.pageTitle(), "编辑 · 换盆方案");
        // The draft loads in the background. The title shows that it is in, and typing before that
        // could be overwritten.
        ASSERT_TRUE(spinUntil([&] { return editor.property("titleText").toString() == "两年一换"; }));
        EXPECT_EQ(editor.property("body").toString(), formatRepotRecipe(stored));
        editor.setProperty("titleText", "  三年一换 ");
        // The reply covers the cycle and one step only. What it leaves out must come from the
        // stored draft, not be cleared.
        answer({{"cycle_months", 36}, {"procedure_steps", {{{"order", 1}, {"action", "脱盆"}}}}});
        QSignalSpy saved(&editor, &RecipeEditorModel::savedAt);
        // False keeps the recipe a draft; true, used further down, publishes it.
        editor.save(false);
        ASSERT_TRUE(spinUntil([&] { return saved.size() == 1; })) << editor.errorText().toStdString();
        EXPECT_EQ(saved[0][0].toString(), "/orchard/recipe/" + stored.meta.id + "?treeId=" + treeId + "&kind=repot");
        EXPECT_TRUE(toasts.contains("草稿已保存"));
    }
    const RepotRecipe after = *runTask(views->recipes()->getRepotRecipe(stored.meta.id));
    // The title comes from the editor, trimmed, and the cycle from the reply (24 became 36). The
    // fields below are in neither, so they show what the save carried over.
    EXPECT_EQ(after.meta.title, "三年一换");
    EXPECT_EQ(after.cycleMonths, 36);
    EXPECT_EQ(after.meta.regionCodes, QStringList{"cn-south"});
    EXPECT_EQ(after.meta.coverEmoji, "🪴");
    EXPECT_EQ(after.meta.applicableSpeciesIds, QStringList{"s-grape"});
    EXPECT_EQ(after.meta.plantingMode, PlantingMode::pot);
    EXPECT_EQ(after.defaultSoilRecipeId, stored.defaultSoilRecipeId);
    EXPECT_FALSE(after.meta.isPublished);

    // A pruning draft derived from another recipe, for one cultivar, aiming at a growth stage:
    // the parent, the cultivars and the stored target stage stay, whatever the parser reads.
    PruningRecipe derived;
    derived.meta.title = QStringLiteral("改良冬剪");
    derived.meta.parentId = own("原版配土", true).meta.id;
    derived.meta.applicableSpeciesIds = {QStringLiteral("s-apple")};
    derived.meta.applicableCultivarIds = {QStringLiteral("c-fuji"), QStringLiteral("c-gala")};
    // Differs on purpose from the "peak" in the reply below, so the final check can tell the
    // stored stage from the parsed one.
    derived.targetStage = GrowthStage::firstFruit;
    derived = runTask(views->recipes()->upsertPruningRecipe(derived));
    {
        RecipeEditorModel editor(&context);
        editor.setKind("pruning");
        editor.setProperty("treeId", treeId);
        editor.setRecipeId(derived.meta.id);
        ASSERT_TRUE(spinUntil([&] { return editor.property("titleText").toString() == "改良冬剪"; }));
        answer({{"seasons", {{{"name", "冬剪"}, {"months", {12, 1}}}}}, {"target_stage", "peak"}});
        QSignalSpy saved(&editor, &RecipeEditorModel::savedAt);
        editor.save(false);
        ASSERT_TRUE(spinUntil([&] { return saved.size() == 1; })) << editor.errorText().toStdString();
    }
    const PruningRecipe derivedAfter = *runTask(views->recipes()->getPruningRecipe(derived.meta.id));
    ASSERT_EQ(derivedAfter.seasons.size(), 1);
    EXPECT_EQ(derivedAfter.seasons[0].name, "冬剪");
    EXPECT_EQ(derivedAfter.meta.parentId, derived.meta.parentId);
    EXPECT_EQ(derivedAfter.meta.applicableCultivarIds, (QStringList{"c-fuji", "c-gala"}));
    EXPECT_EQ(derivedAfter.meta.applicableSpeciesIds, QStringList{"s-apple"});
    EXPECT_EQ(derivedAfter.targetStage, GrowthStage::firstFruit);

    // A new recipe: the sample text, a blank title, the tree's species; a tidy-up first.
    RecipeEditorModel editor(&context);
    editor.setKind("pruning");
    editor.setProperty("treeId", treeId);
    EXPECT_EQ(editor.pageTitle(), "新建 · 修剪方案");
    EXPECT_EQ(editor.property("body").toString(), emptyTemplateFor(RecipeKind::pruning));
    // Spaces count as empty. Tidying says so at once, while saving reports it after its task has
    // ended, with the "Exception: " prefix. No reply is queued for either.
    editor.setProperty("body", "   ");
    editor.runFormat();
    EXPECT_EQ(editor.errorText(), "请先写点内容再点整理");
    editor.save(true);
    ASSERT_TRUE(spinUntil([&] { return !editor.saving(); }));
    EXPECT_EQ(editor.errorText(), "Exception: 内容为空，无法保存");

    editor.setProperty("body", "冬天剪一剪");
    // Tidying uses up one reply and rewrites the body; each save below needs a reply of its own.
    answer({{"seasons", {{{"name", "冬剪"}, {"months", {12, 1}}, {"intensity", "heavy"}}}}, {"target_stage", "peak"}});
    editor.runFormat();
    ASSERT_TRUE(spinUntil([&] { return !editor.formatting(); }));
    EXPECT_TRUE(editor.property("body").toString().contains("冬剪")) << editor.property("body").toString().toStdString();
    EXPECT_TRUE(toasts.contains("已整理为标准格式"));

    answer({{"seasons", "冬剪"}});  // a value of the wrong type fails the save
    editor.save(true);
    ASSERT_TRUE(spinUntil([&] { return !editor.saving(); }));
    // The reader's exception ends up as the page's error text, and the editor remains usable for
    // the next save.
    EXPECT_EQ(editor.errorText(), "Exception: seasons must be a list");

    answer({{"seasons", {{{"name", "冬剪"}, {"months", {12}}}}}, {"target_stage", "peak"}});
    QSignalSpy saved(&editor, &RecipeEditorModel::savedAt);
    editor.save(true);
    ASSERT_TRUE(spinUntil([&] { return saved.size() == 1; })) << editor.errorText().toStdString();
    // A new recipe gets its id by being saved, so it is read only after the signal.
    const QString id = editor.editingId();
    const PruningRecipe created = *runTask(views->recipes()->getPruningRecipe(id));
    // No title was typed, so the kind's default draft title is stored; the species is the tree's
    // and the cover is the kind's emoji.
    EXPECT_EQ(created.meta.title, "修剪方案草稿");
    EXPECT_EQ(created.meta.applicableSpeciesIds, QStringList{"s-apple"});
    EXPECT_EQ(created.meta.coverEmoji, recipeKindEmoji(RecipeKind::pruning));
    EXPECT_TRUE(created.meta.isPublished);
    // The reply said "peak", but the target stage is not taken from it, and a new recipe has no
    // stored stage to keep.
    EXPECT_EQ(created.targetStage, std::nullopt);
    EXPECT_TRUE(toasts.contains("已保存并分享到社区"));
}

TEST_F(RecipePagesTest, TheAiDraftIsStoredAndLoadedIntoTheEditor) {
    // Tries a draft for one tree in a new editor and returns the error. No reply is queued, as
    // both cases fail over the species. A failure must also leave no recipe id behind.
    auto failureOf = [&](const QString &tree) {
        RecipeEditorModel editor(&context);
        editor.setKind("soil");
        editor.setProperty("treeId", tree);
        editor.runAiDraft();
        EXPECT_TRUE(editor.aiDrafting());
        spinUntil([&] { return !editor.aiDrafting(); });
        EXPECT_TRUE(editor.editingId().isEmpty());
        return editor.errorText();
    };
    // A tree without a species, then one whose species the dictionary does not hold yet.
    TreeEntity bare;
    bare.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    bare.userId = a.userId();
    bare.plantDate = QDateTime(QDate(2022, 3, 1), QTime(0, 0), Qt::UTC);  // a tree is unreadable without one
    bare.createdAt = bare.updatedAt = QDateTime::currentDateTimeUtc();
    runTask(views->trees()->createTree(bare));
    EXPECT_EQ(failureOf(bare.id), "Exception: 请先为植物选择种，再请 AI 起草");
    // This tree does name a species, but nothing has pulled the species table yet.
    EXPECT_EQ(failureOf(treeId), "Exception: 种字典中未找到对应条目");

    runTask(serviceClient()->from("orchard_species")
                .upsert(Json{{"id", "s-apple"}, {"canonical_name", "apple"}, {"display_name_zh", "苹果"}, {"emoji", "🍎"},
                             {"aliases", Json::array()}, {"is_verified", true}})
                .execute());
    runTask(serviceClient()->from("orchard_dictionary_versions").upsert(Json{{"table_name", "orchard_species"}, {"version", 6000}}).execute());
    runTask(a.dictionary->pull());
    ASSERT_TRUE(runTask(views->species()->getById("s-apple")).has_value());

    RecipeEditorModel editor(&context);
    editor.setKind("soil");
    editor.setProperty("treeId", treeId);
    // Unlike the replies for a save, a draft's reply also brings the title and the description.
    answer({{"title", "苹果盆栽配土"},
            {"description", "疏松透气"},
            {"components", {{{"name", "园土"}, {"ratio", 0.5}}, {{"name", "松鳞"}, {"ratio", 0.5}}}},
            {"ph_min", 5.5},
            {"ph_max", 6.5}});
    editor.runAiDraft();
    ASSERT_TRUE(spinUntil([&] { return !editor.aiDrafting(); })) << editor.errorText().toStdString();
    EXPECT_EQ(editor.errorText(), "");
    ASSERT_FALSE(editor.editingId().isEmpty());
    // The draft is already stored at this point, before the user has saved anything, and is not
    // published.
    const std::optional<SoilRecipe> stored = runTask(views->recipes()->getSoilRecipe(editor.editingId()));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->meta.isPublished);
    EXPECT_EQ(stored->meta.title, "苹果盆栽配土");
    EXPECT_EQ(editor.property("titleText").toString(), "苹果盆栽配土");
    EXPECT_EQ(editor.property("descriptionText").toString(), "疏松透气");
    // The body is the stored recipe written out by the formatter, not the model's raw reply.
    EXPECT_EQ(editor.property("body").toString(), formatRecipe(AnyRecipe(*stored)));
    EXPECT_TRUE(editor.property("body").toString().contains("松鳞"));
    EXPECT_TRUE(toasts.contains("AI 草稿已生成，检查一下再发布"));
    // The editor now has a recipe id but still calls itself new, unlike one opened with
    // setRecipeId.
    EXPECT_TRUE(editor.pageTitle().startsWith("新建")) << editor.pageTitle().toStdString();

    // Saving it now updates that draft instead of making another one.
    answer({{"components", {{{"name", "园土"}, {"ratio", 0.6}}, {{"name", "松鳞"}, {"ratio", 0.4}}}}});
    QSignalSpy saved(&editor, &RecipeEditorModel::savedAt);
    editor.save(false);
    ASSERT_TRUE(spinUntil([&] { return saved.size() == 1; })) << editor.errorText().toStdString();
    // The address carries the id of the AI draft, which shows that the save reused it.
    EXPECT_EQ(saved[0][0].toString(), "/orchard/recipe/" + stored->meta.id + "?treeId=" + treeId + "&kind=soil");
}

TEST_F(RecipePagesTest, TheTreeCardShowsTheSelectedRecipesAndForgetsAnUnselectedOne) {
    SelectedRecipesModel card(&context);
    card.setTreeId(treeId);
    ASSERT_TRUE(spinUntil([&] { return card.state() == "ready"; })) << card.errorText().toStdString();
    EXPECT_TRUE(card.empty());
    // The four rows are there even with nothing selected, so callers can index them by position;
    // soil is the first.
    ASSERT_EQ(card.rows().size(), 4);
    EXPECT_EQ(card.bundleBadge(), "");

    const SoilRecipe recipe = own("园土配方", true);
    // Selected through the repository, not the card: the card has to notice the change by itself.
    runTask(views->recipeSelections()->select(RecipeKind::soil, recipe.meta.id, treeId));
    ASSERT_TRUE(spinUntil([&] { return !card.empty(); }));
    const QVariantMap soil = card.rows()[0].toMap();
    EXPECT_TRUE(soil.value("selected").toBool());
    EXPECT_EQ(soil.value("title"), "园土配方");
    EXPECT_EQ(soil.value("preview"), "园土 60% · 珍珠岩 40%  ·  pH 5.5-6.5");
    EXPECT_FALSE(card.rows()[1].toMap().value("selected").toBool());

    card.unselect("soil");
    ASSERT_TRUE(spinUntil([&] { return card.empty(); }));
    EXPECT_EQ(runTask(views->recipeSelections()->getActive(RecipeKind::soil, treeId)), std::nullopt);
    EXPECT_TRUE(runTask(views->recipes()->getSoilRecipe(recipe.meta.id)).has_value());  // the recipe stays
}

TEST_F(RecipePagesTest, TheTreeCardShowsASelectionMadeAfterTheTreesRecipesWereFirstRead) {
    // The tree's recipes were read before anything watched its selections (as the tree page's
    // first build does before the table's first pull); then a recipe is selected and the page is
    // built: its card shows the selection.
    runTask(views->cache().read(views::selectedRecipesSnapshot, treeId));
    const SoilRecipe recipe = own("泥炭配土", true);
    runTask(views->recipeSelections()->select(RecipeKind::soil, recipe.meta.id, treeId));
    SelectedRecipesModel card(&context);
    card.setTreeId(treeId);
    // Being ready is not enough, since the older, empty snapshot could satisfy it; the card must
    // also show the selection.
    ASSERT_TRUE(spinUntil([&] { return card.state() == "ready" && !card.empty(); })) << card.errorText().toStdString();
    EXPECT_EQ(card.rows()[0].toMap().value("title"), "泥炭配土");
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
