// The shared views of the orchard: a keyed cache that computes on first read, keeps values and
// recomputes what a successful tool call marks stale, and the tree count the plant library's
// summary shows.
#include <gtest/gtest.h>

#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/orchard_views.h"
#include "support/qt_gtest_printers.h"
#include "utils/errors.h"

#include <qcoro/qcorotimer.h>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// A cache whose values count how often each key was computed; the value is that count.
struct CountingCache {
    KeyedViewCache cache;
    QHash<QString, int> starts;  // "name/key" → computations
    // The compute functions capture this, so the object must stay where it was built for as long
    // as its cache is used.
    explicit CountingCache(const QStringList &names) {
        for (const QString &name : names)
            cache.define(name, [this, name](const QString &key, KeyedViewCache::Emit deliver, KeyedViewCache::EmitError) {
                // operator[] starts a new entry at 0, so the first computation delivers 1 and the
                // next one 2. Delivering inside the call lets current() return a value at once,
                // without an event loop.
                deliver(++starts[name + u'/' + key]);
                return std::shared_ptr<void>();
            });
    }
    // A key that was not computed gives 0 and adds no entry to the hash.
    int computed(const QString &name, const QString &key) const { return starts.value(name + u'/' + key); }
};

// The value equals the number of computations, so a second read that still gives 1 proves that the
// cache answered from what it kept.
TEST(KeyedViewCache, ComputesOnFirstReadKeepsTheValueAndRecomputesWhatIsMarkedStale) {
    CountingCache c({"byTree"});
    EXPECT_EQ(c.cache.current<int>("byTree", "t1"), 1);
    EXPECT_EQ(c.cache.current<int>("byTree", "t1"), 1);  // kept, not computed again
    EXPECT_EQ(c.cache.current<int>("byTree", "t2"), 1);

    QStringList changed;
    // Connected after the first reads, so the list holds only what the refreshes below announce.
    QObject::connect(&c.cache, &KeyedViewCache::changed, [&](const QString &n, const QString &k) { changed << n + u'/' + k; });
    c.cache.invalidate("byTree", "t1");
    // There is no read between the invalidation and this check: t1 goes from 1 to 2 through the
    // invalidation itself.
    EXPECT_EQ(c.computed("byTree", "t1"), 2);
    EXPECT_EQ(c.computed("byTree", "t2"), 1);  // another key is left alone
    EXPECT_TRUE(changed.contains("byTree/t1"));
    c.cache.invalidateAll("byTree");
    // Both keys were read before, so both move by one: t1 from 2 to 3 and t2 from 1 to 2.
    EXPECT_EQ(c.computed("byTree", "t1"), 3);
    EXPECT_EQ(c.computed("byTree", "t2"), 2);

    // A name or key never read, or never defined, is not computed by a refresh.
    c.cache.invalidate("byTree", "never-read");
    c.cache.invalidateAll("undefined");
    EXPECT_EQ(c.computed("byTree", "never-read"), 0);
}

TEST(KeyedViewCache, AFutureValueFailsItsReadersAndASupersededRunIsDropped) {
    KeyedViewCache cache;
    int calls = 0;
    cache.defineFuture("value", [&](QString key) -> QCoro::Task<std::any> {
        // The number is taken before the wait. When the slow first run wakes, calls is already 2,
        // so returning calls instead of call would hide which run had answered.
        const int call = ++calls;
        // The first run takes 200 ms and later ones 10 ms, so the run that was started first
        // finishes last.
        co_await QCoro::sleepFor(std::chrono::milliseconds(call == 1 ? 200 : 10));
        if (key == "bad") throw StateError(QStringLiteral("no such value"));
        co_return std::any(call);
    });
    // peek starts the computation and returns without waiting for it, so the state is still
    // loading here.
    EXPECT_TRUE(cache.peek("value", "k").loading);
    cache.invalidate("value", "k");  // the first, slower run is superseded
    EXPECT_EQ(std::any_cast<int>(runTask(cache.read("value", "k"))), 2);
    // 300 ms outlasts the first run's 200 ms, so its late answer has had time to arrive before the
    // value is checked again.
    spin(300);
    EXPECT_EQ(cache.current<int>("value", "k"), 2);  // the late first answer did not overwrite it

    // Caught by hand because the message is checked as well as the type.
    try {
        runTask(cache.read("value", "bad"));
        ADD_FAILURE() << "a failing value must fail its read";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), "no such value");
    }
    // The failure stays with the key, so a page that peeks later can show its text without a new
    // read.
    EXPECT_EQ(cache.peek("value", "bad").error, "no such value");
}

TEST(OrchardViewsRefresh, ASuccessfulToolCallRefreshesTheViewsItsResultNames) {
    // Every view that the cases below expect must be defined here, along with some that should
    // stay untouched, such as the soil recipes when a pruning recipe is drafted.
    const QStringList names{views::allTrees,        views::treeById,          views::careLogsByTree, views::photosByTree,
                            views::reportsForTree,  views::treeRecipeSelections, views::myRecipesForKind,
                            "pruningRecipesProvider", "soilRecipesProvider", views::selectedRecipesSnapshot,
                            views::recipeById,      views::bundleAdoptionsForTree, views::bundleById, views::bundlesForTree};
    struct Case {
        const char *tool;
        Json data;
        // The comparison is exact: a view refreshed without need fails the case just like one that
        // was missed.
        QStringList refreshed;  // "name/key" computed a second time
    };
    // A recipe is cached under its id and kind together, so the key is built by the same helper
    // that the views use.
    const QString rk = views::recipeKey("r1", "pruning");
    // The cases that expect little are as important as the others. A kind spelled "Pruning"
    // refreshes nothing, a bundle result without an id refreshes nothing, and a query refreshes
    // nothing although its result names t1. A result that is a list instead of an object still
    // refreshes the tree list, but no single tree.
    const std::vector<Case> cases{
        {"orchard_register_tree", Json{{"tree_id", "t1"}}, {"allTreesStreamProvider/"}},
        {"orchard_update_tree_info", Json{{"tree_id", "t1"}}, {"allTreesStreamProvider/", "treeByIdProvider/t1"}},
        {"orchard_delete_all_trees", Json{{"deleted", 3}}, {"allTreesStreamProvider/"}},
        {"orchard_delete_tree", Json{{"tree_id", "t1"}},
         {"allTreesStreamProvider/", "treeByIdProvider/t1", "careLogsByTreeProvider/t1", "photosByTreeProvider/t1",
          "reportsForTreeProvider/t1", "treeRecipeSelectionsProvider/t1"}},
        {"orchard_log_care", Json{{"tree_id", "t1"}}, {"careLogsByTreeProvider/t1"}},
        {"orchard_log_pest", Json{{"tree_id", "t1"}}, {"reportsForTreeProvider/t1"}},
        {"orchard_draft_recipe", Json{{"kind", "pruning"}}, {"myRecipesForKindProvider/pruning", "pruningRecipesProvider/"}},
        {"orchard_publish_my_recipe", Json{{"kind", "pruning"}, {"recipe_id", "r1"}},
         {"myRecipesForKindProvider/pruning", "pruningRecipesProvider/", "selectedRecipesSnapshotProvider/t1",
          "recipeByIdProvider/" + rk}},
        {"orchard_update_my_recipe", Json{{"kind", "Pruning"}, {"recipe_id", "r1"}}, {}},
        {"orchard_select_recipe", Json{{"tree_id", "t1"}}, {"treeRecipeSelectionsProvider/t1", "selectedRecipesSnapshotProvider/t1"}},
        {"orchard_draft_bundle", Json{{"bundle_id", "b1"}},
         {"protocolBundleAdoptionsForTreeProvider/t1", "protocolBundleByIdProvider/b1", "protocolBundlesForTreeProvider/t1"}},
        {"orchard_publish_my_bundle", Json{{"bundle_id", "b1"}},
         {"protocolBundleAdoptionsForTreeProvider/t1", "protocolBundleByIdProvider/b1", "protocolBundlesForTreeProvider/t1"}},
        {"orchard_update_my_bundle", Json{{"ok", true}}, {}},
        {"g_photo_delete", Json{{"tree_id", "t1"}}, {"photosByTreeProvider/t1"}},
        {"orchard_query_trees", Json{{"tree_id", "t1"}}, {}},
        {"orchard_update_tree_info", Json::array(), {"allTreesStreamProvider/"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.data.dump());
        // A new cache for each case starts all counts at zero, so one case cannot leak into the
        // next.
        CountingCache cache(names);
        // Read every view once: the tree list, tree t1's views, the pruning and soil recipes.
        for (const QString &name : names) {
            QString key = QStringLiteral("t1");
            // Views without a parameter use the empty key, which is why their expected entries end
            // in a bare slash, as in "pruningRecipesProvider/".
            if (name == views::allTrees || name.endsWith("RecipesProvider")) key.clear();
            else if (name == views::myRecipesForKind) key = QStringLiteral("pruning");
            else if (name == views::recipeById) key = rk;
            else if (name == views::bundleById) key = QStringLiteral("b1");
            // A refresh skips what was not read, so without this first computation nothing below
            // could be recomputed.
            cache.cache.peek(name, key);
        }
        refreshAfterToolSucceeded(cache.cache, QString::fromLatin1(c.tool), c.data);
        QStringList refreshed;
        // The read above accounts for a count of 1, so anything higher was recomputed by the
        // refresh.
        for (auto it = cache.starts.begin(); it != cache.starts.end(); ++it)
            if (it.value() > 1) refreshed << it.key();
        // QHash has no fixed order, so both lists are sorted before they are compared.
        refreshed.sort();
        QStringList expected = c.refreshed;
        expected.sort();
        EXPECT_EQ(refreshed, expected);
    }
}

TEST(OrchardViewsRefresh, TheTreeCountFollowsTheLiveTreesAndByIdReadsWaitForARefresh) {
    OrchardLocalFixture f;
    OrchardViews::Inputs in;
    in.db = f.db.get();
    in.currentUserId = [&] { return std::optional<QString>(f.userId); };
    in.ensureReady = &OrchardLocalFixture::ready;
    OrchardViews views(in);
    int notified = 0;
    QObject::connect(&views, &OrchardViews::viewsChanged, [&] { ++notified; });
    EXPECT_EQ(views.treeCount(), std::nullopt);  // still loading
    // An empty count does not equal 0, so this waits for a loaded count of zero and is not met by
    // the loading state.
    ASSERT_TRUE(spinUntil([&] { return views.treeCount() == 0; }));

    const QDateTime planted(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC);
    f.putTrees({f.tree("t1", std::nullopt, QStringLiteral("富士"), planted), f.tree("t2", std::nullopt, std::nullopt, planted, 1)});
    EXPECT_TRUE(spinUntil([&] { return views.treeCount() == 2; }));
    EXPECT_GT(notified, 0);  // the sidebar hears of it

    // A tree read by id is kept until a tool call marks it stale.
    EXPECT_EQ(std::any_cast<std::optional<TreeEntity>>(runTask(views.cache().read(views::treeById, "t1")))->cultivarName, "富士");
    auto changed = f.tree("t1", std::nullopt, QStringLiteral("红富士"), planted);
    f.putTrees({changed});
    // The stored row is already the new one, but the cached view still gives the old name because
    // nothing has marked it stale.
    EXPECT_EQ(views.cache().current<std::optional<TreeEntity>>(views::treeById, "t1").value()->cultivarName, "富士");
    refreshAfterToolSucceeded(views.cache(), "orchard_update_tree_info", Json{{"tree_id", "t1"}});
    // read waits for the recomputation that the refresh started, whereas current could still show
    // the earlier value.
    EXPECT_EQ(std::any_cast<std::optional<TreeEntity>>(runTask(views.cache().read(views::treeById, "t1")))->cultivarName, "红富士");
}

}  // namespace

// The signed-in orchard's care: the diary views follow new logs, the daily list runs over the
// care schedule, and a tick through the shared mutator logs an inspection on the tree.
TEST(OrchardViewsCare, TheDailyListAndTheDiaryRunOverTheSignedInStores) {
    // Declared before the views, so the database outlives the objects that hold its raw pointer.
    OrchardLocalFixture f;
    OrchardViews::Inputs in;
    in.db = f.db.get();
    in.currentUserId = [&f] { return std::optional<QString>(f.userId); };
    in.ensureReady = &OrchardLocalFixture::ready;
    OrchardViews views(in);
    f.putTrees({f.tree(QStringLiteral("t1"), std::nullopt, QStringLiteral("富士"), QDateTime::currentDateTimeUtc())});
    EXPECT_EQ(views.scheduleRepository(QStringLiteral("orchard")), views.scheduleAdapter());
    EXPECT_EQ(views.scheduleRepository(QStringLiteral("cooking")), nullptr);  // no shared schedules here

    // Dated now so that the task falls into today's list.
    runTask(views.careSchedule()->createManualTask(QDateTime::currentDateTime(), std::nullopt, std::nullopt, QStringLiteral("浇水"),
                                                   QStringLiteral("t1")));
    DailyTaskList *list = views.dailyTasks();
    ASSERT_TRUE(spinUntil([&] { return list->items().size() == 1; }));
    // The label comes from the tree's cultivar name, which shows that the list joins tasks with
    // trees.
    EXPECT_EQ(list->items()[0].ownerLabel, "富士");
    // The diary starts empty (its first rows may arrive at once, so only the settled value is checked).
    ASSERT_TRUE(spinUntil([&] { return views.cache().current<QList<CareLogEntity>>(views::careLogsByTree, QStringLiteral("t1")) == QList<CareLogEntity>{}; }));

    runTask(views.careScheduleMutator().markDone(list->items()[0]));
    // value(0) gives a default item if the list is empty while it reloads, where indexing would
    // read out of range.
    ASSERT_TRUE(spinUntil([&] { return list->items().value(0).status == CareCompletionStatus::done; }));
    // Ticking the task also writes a care log, whose note is a check mark followed by the task's
    // title.
    ASSERT_TRUE(spinUntil([&] {
        const auto logs = views.cache().current<QList<CareLogEntity>>(views::careLogsByTree, QStringLiteral("t1"));
        return logs && logs->size() == 1 && logs->at(0).notes == "✓ 浇水";
    }));
    // This view takes no key. While it is loading it has no value, which value_or turns into an
    // empty list so that the wait goes on.
    ASSERT_TRUE(spinUntil([&] { return views.cache().current<QList<CareLogEntity>>(views::recentCareLogs).value_or(QList<CareLogEntity>{}).size() == 1; }));
}

}  // namespace TL_UNITY_ID
