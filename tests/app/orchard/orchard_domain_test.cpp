// The orchard domain as the shell registers it: its features in order with their routes and
// summaries, its tools offered over the signed-in user's orchard, the refresh after a tool call,
// and the sidebar's feature rows that follow the tree count; the context the orchard pages are
// handed and what a page model reads through it.
#include <gtest/gtest.h>

#include "app/orchard/enabled_features_model.h"
#include "app/orchard/orchard_context.h"
#include "app/orchard/orchard_domain.h"
#include "app/orchard/plant_library_model.h"
#include "app/shell_services.h"
#include "app/state/domain_providers.h"
#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/orchard_views.h"
#include "support/qt_gtest_printers.h"
#include "tool.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// The orchard the domain's features and tools read, as the composition hands it to them.
DomainPageSummaries readingFrom(OrchardContext &context) {
    DomainPageSummaries summaries;
    summaries.orchardViews = context.viewsReader();
    return summaries;
}

struct SignedInOrchard {
    OrchardContext &context;
    OrchardLocalFixture f;
    std::unique_ptr<OrchardViews> views;
    explicit SignedInOrchard(OrchardContext &context) : context(context) {
        OrchardViews::Inputs in;
        in.db = f.db.get();
        in.currentUserId = [this] { return std::optional<QString>(f.userId); };
        in.ensureReady = &OrchardLocalFixture::ready;
        views = std::make_unique<OrchardViews>(in);
        context.setViews(views.get());
    }
    ~SignedInOrchard() { context.setViews(nullptr); }
};

QStringList toolNames(const ToolList &tools) {
    QStringList out;
    for (const auto &t : tools) out << t->name();
    return out;
}

TEST(OrchardDomain, RegistersItsFeaturesAndOffersItsToolsOnlyWhileSignedIn) {
    AppRegistrar::resetForTesting();
    OrchardContext context{nullptr};
    AppRegistrar::bootstrap(readingFrom(context));
    QStringList rows;
    for (const FeaturePtr &f : enabledFeatures({"pest_control", "plant_care", "plant_library", "friend_contacts"}))
        rows << QStringList{f->id, f->title, f->icon, f->initialRoute, f->briefSummary()}.join(u'|');
    EXPECT_EQ(rows, (QStringList{"friend_contacts|通讯录|contacts|/friends|好友与申请", "plant_library|植物库|yard|/orchard/plants|0 棵",
                                 "plant_care|日常护理|task_alt|/orchard/tasks|加载中", "pest_control|病害诊断|bug_report|/orchard/records|进入诊断"}));

    const DomainPtr orchard = DomainRegistry::get("orchard");
    ASSERT_TRUE(orchard);
    EXPECT_EQ(orchard->name, "植物");
    EXPECT_EQ(orchard->featureIds, (QStringList{"plant_library", "plant_care", "pest_control"}));
    EXPECT_EQ(orchard->capabilities.size(), 4);
    const auto uid = [] { return std::optional<QString>("u"); };
    EXPECT_FALSE(toolNames(orchard->allTools(uid, {"plant_library"}, "c1")).contains("orchard_query_trees"));  // signed out

    SignedInOrchard signedIn(context);
    const QStringList names = toolNames(orchard->allTools(uid, {}, "c1"));
    EXPECT_EQ(names.mid(0, 3), (QStringList{"orchard_register_tree", "orchard_bulk_register_trees", "orchard_query_trees"}));
    EXPECT_EQ(names.last(), "orchard_summarize");
    // Daily care offers the care diary's tools, logging first.
    const QStringList withCare = toolNames(orchard->allTools(uid, {"plant_care"}, "c1"));
    const qsizetype log = withCare.indexOf("orchard_log_care");
    ASSERT_NE(log, -1);
    EXPECT_EQ(withCare.value(log + 1), "orchard_query_care_logs");
    EXPECT_FALSE(names.contains("orchard_log_care"));
    EXPECT_FALSE(names.contains("orchard_log_pest"));
    EXPECT_TRUE(toolNames(orchard->allTools(uid, {"pest_control"}, "c1")).contains("orchard_log_pest"));
    const int selections = int(names.indexOf("orchard_list_tree_selections"));
    EXPECT_EQ(names.mid(selections, 3), (QStringList{"orchard_list_tree_selections", "orchard_select_recipe", "orchard_unselect_recipe"}));
    // The plant library's tools come only with the feature: the recipe tools, then the bundle tools.
    EXPECT_FALSE(names.contains("orchard_search_recipes"));
    EXPECT_FALSE(names.contains("orchard_draft_bundle"));
    EXPECT_EQ(toolNames(orchard->allTools(uid, {"plant_library"}, "c1")).mid(names.size()),
              (QStringList{"orchard_search_recipes", "orchard_get_recipe", "orchard_draft_recipe", "orchard_list_my_recipes",
                           "orchard_update_my_recipe", "orchard_revise_my_recipe", "orchard_delete_my_recipe", "orchard_publish_my_recipe",
                           "orchard_draft_bundle", "orchard_list_my_bundles", "orchard_update_my_bundle", "orchard_delete_my_bundle",
                           "orchard_publish_my_bundle"}));
    AppRegistrar::resetForTesting();
}

TEST(OrchardDomain, TheSidebarRowsFollowTheTreeCountAndAToolCallRefreshesTheViews) {
    AppRegistrar::resetForTesting();
    FeatureSummariesNotifier summaries;
    OrchardContext context{nullptr, &summaries};
    AppRegistrar::bootstrap(readingFrom(context));
    DefaultUserSettingsSource settings;
    EnabledFeaturesModel model(&settings, &summaries);
    EXPECT_EQ(model.features()->count(), 0);  // the tab shows its empty text
    settings.setEnabledFeatureIds({"plant_library"});
    ASSERT_EQ(model.features()->count(), 1);
    EXPECT_EQ(model.features()->get(0).value("summary"), "0 棵");
    EXPECT_EQ(model.features()->get(0).value("route"), "/orchard/plants");

    SignedInOrchard signedIn(context);
    const QDateTime planted(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC);
    signedIn.f.putTrees({signedIn.f.tree("t1", std::nullopt, QStringLiteral("富士"), planted)});
    EXPECT_TRUE(spinUntil([&] { return model.features()->get(0).value("summary") == "1 棵"; }));

    // The agent service hands the result data of a successful call to the domain.
    EXPECT_EQ(std::any_cast<std::optional<TreeEntity>>(runTask(signedIn.views->cache().read(views::treeById, "t1")))->cultivarName, "富士");
    signedIn.f.putTrees({signedIn.f.tree("t1", std::nullopt, QStringLiteral("红富士"), planted)});
    DomainRegistry::get("orchard")->onToolSucceeded("orchard_update_tree_info", QVariantMap{{"tree_id", "t1"}, {"ok", true}});
    EXPECT_EQ(std::any_cast<std::optional<TreeEntity>>(runTask(signedIn.views->cache().read(views::treeById, "t1")))->cultivarName, "红富士");
    // A result without ids, or of another domain's tool, refreshes what it can and never fails.
    DomainRegistry::get("orchard")->onToolSucceeded("orchard_draft_recipe", QVariantMap{{"kind", 3}});
    DomainRegistry::get("orchard")->onToolSucceeded("g_inventory_add", {});
    AppRegistrar::resetForTesting();
}

TEST(OrchardDomain, DailyCareCountsOverdueAndTodayTasksElseTheRecentLogs) {
    AppRegistrar::resetForTesting();
    FeatureSummariesNotifier summaries;
    OrchardContext context{nullptr, &summaries};
    AppRegistrar::bootstrap(readingFrom(context));
    DefaultUserSettingsSource settings;
    EnabledFeaturesModel model(&settings, &summaries);
    settings.setEnabledFeatureIds({"plant_care"});
    const auto row = [&] { return model.features()->get(0); };
    EXPECT_EQ(row().value("summary"), "加载中");  // signed out
    EXPECT_FALSE(row().value("redDot").toBool());

    SignedInOrchard signedIn(context);
    EXPECT_TRUE(spinUntil([&] { return row().value("summary") == "0 记录"; })) << row().value("summary").toString().toStdString();
    EXPECT_FALSE(row().value("redDot").toBool());

    const QDateTime planted(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC);
    signedIn.f.putTrees({signedIn.f.tree("t1", std::nullopt, QStringLiteral("富士"), planted)});
    CareLogEntity log;
    log.id = "log1";
    log.treeId = "t1";
    log.userId = signedIn.f.userId;
    log.actionType = CareActionType::water;
    log.performedAt = QDateTime::currentDateTimeUtc().addDays(-1);
    log.createdAt = QDateTime::currentDateTimeUtc();
    runTask(signedIn.views->careLogs()->createLog(log));
    EXPECT_TRUE(spinUntil([&] { return row().value("summary") == "1 记录"; })) << row().value("summary").toString().toStdString();

    // A task due later counts for nothing; one overdue and two due today make three to do.
    const auto task = [&](int days, const QString &title) {
        runTask(signedIn.views->careSchedule()->createManualTask(QDateTime(QDate::currentDate().addDays(days), QTime(0, 0)),
                                                                 std::nullopt, std::nullopt, title, std::nullopt));
    };
    task(5, "施肥");
    task(-2, "修剪");
    task(0, "浇水");
    task(0, "检查");
    EXPECT_TRUE(spinUntil([&] { return row().value("summary") == "3 待办"; })) << row().value("summary").toString().toStdString();
    EXPECT_TRUE(row().value("redDot").toBool());
    AppRegistrar::resetForTesting();
}

TEST(OrchardContext, APageModelReadsTheOrchardOfItsOwnContextThroughSignOutAndTheNextSignIn) {
    OrchardContext context{nullptr};
    OrchardContext elsewhere{nullptr};  // another window's: what it answers never reaches this page
    PlantLibraryModel library(&context);
    PlantLibraryModel other(&elsewhere);
    EXPECT_EQ(library.state(), "loading");  // signed out

    auto signedIn = std::make_unique<SignedInOrchard>(context);
    const QDateTime planted(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC);
    signedIn->f.putTrees({signedIn->f.tree("t1", std::nullopt, QStringLiteral("富士"), planted)});
    EXPECT_TRUE(spinUntil([&] { return library.state() == "ready" && library.totalCount() == 1; }));
    EXPECT_EQ(other.state(), "loading");

    // The scope goes before the context hears of it: the page reads signed out, and nothing of
    // the old orchard is left to read.
    signedIn->views.reset();
    EXPECT_EQ(context.views(), nullptr);
    EXPECT_TRUE(spinUntil([&] { return library.state() == "loading" && library.trees().isEmpty(); }));
    signedIn.reset();

    // The next user's orchard, handed to the same context, is the one the page shows.
    SignedInOrchard next(context);
    next.f.putTrees({next.f.tree("t2", std::nullopt, QStringLiteral("嘎啦"), planted), next.f.tree("t3", std::nullopt, std::nullopt, planted)});
    EXPECT_TRUE(spinUntil([&] { return library.state() == "ready" && library.totalCount() == 2; }));
    EXPECT_EQ(other.state(), "loading");

    // A model handed its context later (as a view does, after its other properties) reads it then.
    PlantLibraryModel late;
    EXPECT_EQ(late.state(), "loading");
    late.setContext(&context);
    EXPECT_TRUE(spinUntil([&] { return late.totalCount() == 2; }));
}

}  // namespace

}  // namespace TL_UNITY_ID
