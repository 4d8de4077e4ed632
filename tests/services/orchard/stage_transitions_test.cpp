/*
 * Checks how a tree's stage transitions are read from and written to JSON rows and, when
 * TL_TEST_HAS_BACKEND is defined, how the automatic advance adds them through a signed-in client.
 * The backend tests derive a stage from a tree's age or its override, let autoAdvanceStage compare
 * it with the stored history, and then read that history back, newest first. The last two tests
 * reach the same step through a KeyedViewCache, where the advance view depends on the tree's view
 * and runs again when that one is invalidated. The history lives in the backend, so the order of
 * visits within a test decides what each later visit may add.
 */
#include <gtest/gtest.h>

#include "services/orchard/orchard_views.h"
#include "services/orchard/stage_transitions.h"
#include "services/state/keyed_view_cache.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

TEST(TreeStageTransition, ReadsOlderAndUnreadableRowsAndWritesDatabaseValues) {
    // A value of none leaves the key out.
    const struct {
        const char *name;
        // The optional around Json separates a key that is absent from one that is present but
        // null: the fourth case stores a null source and still expects automatic.
        std::optional<Json> stage;
        std::optional<Json> source;
        // Reading never fails on an unknown word: an unreadable stage falls back to nursery and an
        // unreadable source to automatic, while the older word "mature" still maps to peak.
        GrowthStage expectedStage;
        StageTransitionSource expectedSource;
    } cases[] = {
        {"database value", Json("first_fruit"), Json("manual"), GrowthStage::firstFruit, StageTransitionSource::manual},
        {"older stage word", Json("mature"), Json("import"), GrowthStage::peak, StageTransitionSource::import},
        {"unreadable stage and source", Json("bloom"), Json("somebody"), GrowthStage::nursery, StageTransitionSource::automatic},
        {"record name is no database value", Json("firstFruit"), Json(nullptr), GrowthStage::nursery, StageTransitionSource::automatic},
        {"missing stage and source", std::nullopt, std::nullopt, GrowthStage::nursery, StageTransitionSource::automatic},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The two times use different UTC spellings, +00:00 and Z, and the reader has to accept
        // both.
        Json row{{"id", "t1"}, {"tree_id", "tree-1"}, {"transitioned_at", "2026-03-01T08:00:00+00:00"}, {"created_at", "2026-03-01T08:00:00Z"}};
        if (c.stage) row["stage"] = *c.stage;
        if (c.source) row["source"] = *c.source;
        const TreeStageTransition t = TreeStageTransition::fromJson(row);
        EXPECT_EQ(t.stage, c.expectedStage);
        EXPECT_EQ(t.source, c.expectedSource);
    }
    const TreeStageTransition t = TreeStageTransition::fromJson(
        Json{{"id", "t1"}, {"tree_id", "tree-1"}, {"stage", "first_fruit"}, {"transitioned_at", "2026-03-01T08:00:00Z"},
             {"created_at", "2026-03-01T08:00:01Z"}});
    // The row had no source, yet "auto" is written out, and times gain milliseconds: 08:00:01Z
    // becomes 08:00:01.000Z. Comparing the dumped text also fixes the order of the keys.
    EXPECT_EQ(t.toJson().dump(), R"({"id":"t1","tree_id":"tree-1","stage":"first_fruit","transitioned_at":"2026-03-01T08:00:00.000Z",)"
                                 R"("source":"auto","created_at":"2026-03-01T08:00:01.000Z"})");
    EXPECT_EQ(TreeStageTransition::fromJson(t.toJson()), t);
    // The readable form uses the record name firstFruit, not the database word first_fruit that
    // the reader expects.
    EXPECT_TRUE(t.toString().startsWith(QStringLiteral("TreeStageTransition(id: t1, treeId: tree-1, stage: GrowthStage.firstFruit")));
    EXPECT_EQ(toString(StageTransitionSource::automatic), QStringLiteral("StageTransitionSource.auto"));
    // The id, the tree and both times are required.
    EXPECT_ANY_THROW(TreeStageTransition::fromJson(Json{{"id", "t1"}, {"tree_id", "x"}, {"transitioned_at", "2026-03-01T08:00:00Z"}}));
}

#ifdef TL_TEST_HAS_BACKEND

class StageTransitionsTest : public BackendSuite {
protected:
    // Builds a tree whose stage follows from its age unless an override is given. Days are cut to
    // a whole number, so 3 years is 1095.75 and becomes 1095 days ago, and 20 years is 7305.
    static TreeEntity treeAged(const QString &id, double years, std::optional<GrowthStage> override = {}) {
        TreeEntity t;
        t.id = id;
        t.userId = QStringLiteral("u");
        t.plantDate = QDateTime::currentDateTimeUtc().addDays(-qint64(years * 365.25));
        t.growthStageOverride = override;
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc();
        return t;
    }
    // Flattens a history to "stage/source" words in the order the repository returned it, so one
    // comparison covers content, order and length.
    static QStringList stages(const QList<TreeStageTransition> &history) {
        QStringList out;
        for (const auto &t : history) out << growthStageDbValue(t.stage) + u'/' + stageTransitionSourceText(t.source);
        return out;
    }
    /// The view's latest value (none while it has none).
    static std::optional<QString> advanced(KeyedViewCache &cache, const QString &treeId) {
        // The cache's answer is an optional around the view's own optional. Flattening them means
        // that "no value yet" and "the value is none" look the same to a caller.
        return cache.current<std::optional<QString>>(views::autoAdvanceStage, treeId).value_or(std::nullopt);
    }
    // Inserts through the client directly, passing by the repository and its check against the
    // latest stage. The row names no id and no times, although reading it back requires them, so
    // the table has to supply them.
    static void record(SyncDevice &d, const QString &treeId, const char *stage) {
        runTask(d.client->from(QString::fromLatin1(kStageTransitionsTable))
                    .insert(Json{{"tree_id", toStd(treeId)}, {"stage", stage}, {"source", "manual"}})
                    .execute());
        spin(5);  // distinct times: the history is ordered by them
    }
};

// The first visit records the tree's stage; visits at the same stage write nothing; a later stage
// is added; an earlier one (an override) and a missing tree never are.
TEST_F(StageTransitionsTest, AutoAdvanceRecordsOnlyNewLaterStages) {
    SyncDevice d;
    d.start(config.url, config.publishableKey, uniqueEmail("stages"), true);
    ProtocolRepositoryImpl repo(d.client.get());

    const TreeEntity young = treeAged(QStringLiteral("tree-three-years"), 3);
    EXPECT_EQ(runTask(autoAdvanceStage(repo, young)), std::optional<QString>(QStringLiteral("first_fruit")));
    // The derived stage is still first_fruit, equal to the latest row, so the second visit returns
    // none and the history keeps one entry.
    EXPECT_EQ(runTask(autoAdvanceStage(repo, young)), std::nullopt);
    EXPECT_EQ(stages(runTask(repo.stageTransitionsForTree(young.id))), QStringList{QStringLiteral("first_fruit/auto")});

    record(d, QStringLiteral("tree-old"), "peak");
    const TreeEntity old = treeAged(QStringLiteral("tree-old"), 20);
    // At 20 years the derived stage is decline, which comes after the recorded peak, so it is
    // added on top of the manual row.
    EXPECT_EQ(runTask(autoAdvanceStage(repo, old)), std::optional<QString>(QStringLiteral("decline")));
    EXPECT_EQ(stages(runTask(repo.stageTransitionsForTree(old.id))), (QStringList{"decline/auto", "peak/manual"}));

    record(d, QStringLiteral("tree-overridden"), "peak");
    // The age alone would give decline, but the override makes the stage juvenile, which is
    // earlier than the recorded peak.
    EXPECT_EQ(runTask(autoAdvanceStage(repo, treeAged(QStringLiteral("tree-overridden"), 20, GrowthStage::juvenile))), std::nullopt);
    EXPECT_EQ(stages(runTask(repo.stageTransitionsForTree(QStringLiteral("tree-overridden")))), QStringList{"peak/manual"});

    EXPECT_EQ(runTask(autoAdvanceStage(repo, std::nullopt)), std::nullopt);

    // The append itself never repeats the latest stage, also when asked directly.
    runTask(repo.appendAutoStageTransition(GrowthStage::decline, old.id));
    // The two rows are the manual peak and the automatic decline from above; a third would mean
    // that the repository relies on its caller to filter repeats.
    EXPECT_EQ(runTask(repo.stageTransitionsForTree(old.id)).size(), 2);
}

// Another user neither reads this user's history nor adds to it: what they write under the same
// tree id is their own row.
TEST_F(StageTransitionsTest, AnotherUserNeitherReadsNorChangesTheHistory) {
    SyncDevice owner, other;
    owner.start(config.url, config.publishableKey, uniqueEmail("stages-owner"), true);
    other.start(config.url, config.publishableKey, uniqueEmail("stages-other"), true);
    ProtocolRepositoryImpl mine(owner.client.get()), theirs(other.client.get());
    const TreeEntity tree = treeAged(QStringLiteral("shared-id-tree"), 3);
    // The checks below need the owner's row to exist, so a failure here ends the test.
    ASSERT_TRUE(runTask(autoAdvanceStage(mine, tree)));

    EXPECT_TRUE(runTask(theirs.stageTransitionsForTree(tree.id)).isEmpty());
    // For this user the history is empty, so decline is recorded as a first visit. If the rows
    // were shared, it would appear in the owner's list on the next check.
    EXPECT_EQ(runTask(autoAdvanceStage(theirs, treeAged(tree.id, 20))), std::optional<QString>(QStringLiteral("decline")));
    EXPECT_EQ(stages(runTask(mine.stageTransitionsForTree(tree.id))), QStringList{"first_fruit/auto"});
    // Nor can they reach the owner's row by its id.
    const Json owned = runTask(owner.client->from(QString::fromLatin1(kStageTransitionsTable)).select().execute());
    // The select has no filter, so a single row also shows that the other user's decline row is
    // not visible to the owner.
    ASSERT_EQ(owned.size(), 1u);
    // An update aimed at a row the user cannot reach is not an error: it matches nothing and
    // returns an empty list.
    const Json changed = runTask(other.client->from(QString::fromLatin1(kStageTransitionsTable))
                                     .update(Json{{"stage", "nursery"}})
                                     .eq(QStringLiteral("id"), owned[0]["id"])
                                     .execute());
    EXPECT_TRUE(changed.empty());
    EXPECT_EQ(stages(runTask(mine.stageTransitionsForTree(tree.id))), QStringList{"first_fruit/auto"});
}

// The page's view runs when first read and again whenever the tree's view brings a new value.
TEST_F(StageTransitionsTest, TheViewRunsAgainWhenTheTreeIsRefreshed) {
    SyncDevice d;
    d.start(config.url, config.publishableKey, uniqueEmail("stages-view"), true);
    auto repo = std::make_shared<ProtocolRepositoryImpl>(d.client.get());
    // The tree's view captures this variable by reference, so changing it and invalidating the
    // view plays the part of a refresh. It is declared before the cache and therefore outlives it.
    std::optional<TreeEntity> tree = treeAged(QStringLiteral("tree-on-page"), 1);
    KeyedViewCache cache;
    cache.defineFuture(views::treeById, [&tree](QString) -> QCoro::Task<std::any> { co_return std::any(tree); });
    defineAutoAdvanceStage(cache, repo);

    EXPECT_EQ(std::any_cast<std::optional<QString>>(runTask(cache.read(views::autoAdvanceStage, tree->id))),
              std::optional<QString>(QStringLiteral("juvenile")));
    tree->growthStageOverride = GrowthStage::peak;
    cache.invalidate(views::treeById, tree->id);
    // Invalidating does not wait for the new run, so the test spins until the dependent view
    // delivers its value.
    EXPECT_TRUE(spinUntil([&] { return advanced(cache, tree->id) == std::optional<QString>(QStringLiteral("peak")); }));
    EXPECT_EQ(stages(runTask(repo->stageTransitionsForTree(tree->id))), (QStringList{"peak/auto", "juvenile/auto"}));

    // The tree deleted: nothing is written and the value is none.
    tree.reset();
    // The id is spelled out because the optional is empty now and tree->id would be undefined
    // behaviour.
    cache.invalidate(views::treeById, QStringLiteral("tree-on-page"));
    EXPECT_TRUE(spinUntil([&] { return !advanced(cache, QStringLiteral("tree-on-page")); }));
    // A late write would arrive after the value had turned to none, so some time passes before the
    // rows are counted.
    spin(200);
    EXPECT_EQ(runTask(repo->stageTransitionsForTree(QStringLiteral("tree-on-page"))).size(), 2);
}

// Watched by a page, the view lives while the page does: a refresh after the page closed
// records nothing, and a new visit starts it afresh.
TEST_F(StageTransitionsTest, AClosedPageRecordsNothingOnLaterRefreshes) {
    SyncDevice d;
    d.start(config.url, config.publishableKey, uniqueEmail("stages-closed"), true);
    auto repo = std::make_shared<ProtocolRepositoryImpl>(d.client.get());
    std::optional<TreeEntity> tree = treeAged(QStringLiteral("tree-left"), 1);
    KeyedViewCache cache;
    cache.defineFuture(views::treeById, [&tree](QString) -> QCoro::Task<std::any> { co_return std::any(tree); });
    defineAutoAdvanceStage(cache, repo);
    // Without this lifetime the view would not be tied to its watchers, and the refresh further
    // down could still record peak.
    cache.setLifetime(views::autoAdvanceStage, KeyedViewCache::Lifetime::whileWatched);

    std::shared_ptr<void> page = cache.watch(views::autoAdvanceStage, tree->id);
    std::shared_ptr<void> card = cache.watch(views::autoAdvanceStage, tree->id);  // a second watcher of the key
    EXPECT_TRUE(spinUntil([&] { return advanced(cache, tree->id) == std::optional<QString>(QStringLiteral("juvenile")); }));
    // The view has two watchers, so both handles have to be released before it counts as left.
    page.reset();
    card.reset();

    tree->growthStageOverride = GrowthStage::peak;
    cache.invalidate(views::treeById, tree->id);
    // There is no event to wait for when nothing should happen, so a fixed pause gives an unwanted
    // write the time to show up.
    spin(500);
    EXPECT_EQ(stages(runTask(repo->stageTransitionsForTree(tree->id))), QStringList{"juvenile/auto"});

    // The next visit records the stage the tree has now.
    page = cache.watch(views::autoAdvanceStage, tree->id);
    // The override was set while nobody watched, and watching again is enough to pick it up
    // without another invalidation.
    EXPECT_TRUE(spinUntil([&] { return advanced(cache, tree->id) == std::optional<QString>(QStringLiteral("peak")); }));
}

#endif

}  // namespace

}  // namespace TL_UNITY_ID
