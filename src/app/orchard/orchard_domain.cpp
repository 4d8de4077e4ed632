/*
 * Describes the orchard to the shell and builds its tools from whichever views the reader answers
 * at that moment. Features do not build tools themselves: they call the shared builder slots,
 * which installOrchardToolBuilders() fills. Summaries and the red dot read the views' current
 * state and fall back to a plain text or no dot when nobody is signed in. After a successful tool
 * call, the domain's hook refreshes the cached views that the result touches.
 */
#include "app/orchard/orchard_domain.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include "app/orchard/photo_gallery_picker.h"
#include "app/shell_services.h"
#include "services/orchard/care_log_tools.h"
#include "services/orchard/bundle_tools.h"
#include "services/orchard/orchard_domain_tools.h"
#include "services/orchard/orchard_views.h"
#include "services/orchard/recipe_tools.h"

namespace tl {
namespace {

std::shared_ptr<Feature> feature(QString id, QString title, QString icon, QString route) {
    auto f = std::make_shared<Feature>();
    f->id = std::move(id);
    f->title = std::move(title);
    f->icon = std::move(icon);
    f->initialRoute = std::move(route);
    // The default is no dot; a feature that needs one replaces this function, as daily care does.
    f->showRedDot = [] { return false; };
    return f;
}

std::optional<orchard::OrchardRepositories> orchardRepositories(orchard::OrchardViews *views, const QString &conversationId) {
    if (!views) return std::nullopt;
    // The two lambdas below are kept by the tools and may run after sign-out has destroyed the
    // views. Through the guard they then answer no user and no cost accumulator instead of reading
    // a dead object.
    QPointer<orchard::OrchardViews> guard(views);
    return orchard::OrchardRepositories{
        views->trees(), views->species(), views->cultivars(), views->classifier(),
        [guard]() -> std::optional<QString> { return guard ? guard->currentUserId() : std::nullopt; },
        [guard, conversationId]() -> SessionCostAccumulator * { return guard ? guard->sessionCost(conversationId) : nullptr; },
        views->careLogs(), views->pests(), views->recipeSelections(), views->recipes()};
}

ToolList orchardDomainTools(orchard::OrchardViews *views, const QString &conversationId) {
    const auto repositories = orchardRepositories(views, conversationId);
    // Signed out gives an empty tool list, not an error.
    return repositories ? orchard::buildOrchardDomainTools(*repositories) : ToolList{};
}

/// The plant library's tools over the signed-in user's orchard.
ToolList plantLibraryTools(orchard::OrchardViews *views, const QString &conversationId) {
    if (!views) return {};
    QPointer<orchard::OrchardViews> guard(views);
    // One cost reader is shared by the recipe and the bundle tools, so both look up the
    // accumulator of the same conversation.
    auto cost = [guard, conversationId]() -> SessionCostAccumulator * { return guard ? guard->sessionCost(conversationId) : nullptr; };
    ToolList tools = orchard::buildPlantLibraryRecipeTools(
        {views->recipes(), views->recipeGenerator(), views->species(), views->cultivars(),
         [guard]() -> std::optional<QString> { return guard ? guard->currentUserId() : std::nullopt; }, cost});
    // Taken by value so that each pointer can be moved into the combined list, which keeps the
    // recipe tools first.
    for (AiToolPtr tool : orchard::buildBundleTools(views->bundleGenerator(), views->bundles(), views->species(), views->cultivars(), cost))
        tools.push_back(std::move(tool));
    return tools;
}

// Unlike the plant library's tools, which ask the views for the user, these use the user id
// function that the caller passes in.
ToolList plantCareTools(orchard::OrchardViews *views, CurrentUserIdFn currentUserId) {
    if (!views) return {};
    return orchard::buildCareLogTools(views->careLogs(), views->trees(), views->species(), std::move(currentUserId));
}

}  // namespace

QString plantLibrarySummary(orchard::OrchardViews *views) {
    // Signed out and a count not yet known both collapse to none, which is shown as 0.
    const std::optional<int> count = views ? views->treeCount() : std::nullopt;
    return QString::number(count.value_or(0)) + QStringLiteral(" 棵");
}

// The grouped daily tasks, none while they load or after they failed.
std::optional<QMap<orchard::TaskBucket, QList<orchard::DailyTaskItem>>> dailyTaskGroups(orchard::OrchardViews *views) {
    if (!views) return std::nullopt;
    const orchard::DailyTaskList *tasks = views->dailyTasks();
    // Loading and failure look the same to the callers: plantCareSummary() shows its loading text
    // for both, and the red dot stays off.
    if (tasks->loading() || tasks->error()) return std::nullopt;
    return tasks->grouped();
}

// Counts what needs doing now: 2 overdue and 3 for today give 5. Tasks in other buckets are left
// out, and a missing bucket counts as an empty list.
int dueTaskCount(const QMap<orchard::TaskBucket, QList<orchard::DailyTaskItem>> &groups) {
    return int(groups.value(orchard::TaskBucket::overdue).size() + groups.value(orchard::TaskBucket::today).size());
}

QString plantCareSummary(orchard::OrchardViews *views) {
    const auto groups = dailyTaskGroups(views);
    if (!groups) return QStringLiteral("加载中");
    // Due tasks take precedence; the number of recent care logs appears only when nothing is due,
    // and logs that have not loaded count as 0.
    if (const int due = dueTaskCount(*groups); due > 0) return QString::number(due) + QStringLiteral(" 待办");
    const auto logs = views->cache().current<QList<orchard::CareLogEntity>>(orchard::views::recentCareLogs);
    return QString::number(logs ? logs->size() : 0) + QStringLiteral(" 记录");
}

DomainPtr makeOrchardDomain(OrchardViewsReader orchardViews) {
    auto d = std::make_shared<Domain>();
    d->id = QStringLiteral("orchard");
    d->name = QStringLiteral("植物");
    // These ids must match the features made by makeOrchardFeatures().
    d->featureIds = {QStringLiteral("plant_library"), QStringLiteral("plant_care"), QStringLiteral("pest_control")};
    using C = CapabilityType;
    d->capabilities = {C::inventory, C::schedule, C::episodes, C::photo};
    installPhotoGalleryPicker();
    // The map is the successful call's result data: its ids name the views to refresh.
    d->onToolSucceeded = [orchardViews](const QString &toolName, const QVariantMap &data) {
        // The reader is asked at the time of the call, so the refresh reaches the user signed in
        // then.
        orchard::OrchardViews *views = orchardViews ? orchardViews() : nullptr;
        if (!views) return;
        // The map goes through JSON text to become the Json type that the refresh expects. Text
        // that does not parse turns into an empty object, so the refresh still runs with the
        // tool's name.
        const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(data)).toJson(QJsonDocument::Compact);
        orchard::refreshAfterToolSucceeded(views->cache(), toolName, parseJson(QString::fromUtf8(text)).value_or(Json::object()));
    };
    return d;
}

std::vector<FeaturePtr> makeOrchardFeatures(OrchardViewsReader orchardViews) {
    // Wraps a reader that may be unset, so the functions below need to test only for null views.
    auto read = [orchardViews]() -> orchard::OrchardViews * { return orchardViews ? orchardViews() : nullptr; };
    auto library = feature(QStringLiteral("plant_library"), QStringLiteral("植物库"), QStringLiteral("yard"), QStringLiteral("/orchard/plants"));
    library->briefSummary = [read] { return plantLibrarySummary(read()); };
    library->featureTools = [](CurrentUserIdFn uid, const QString &cid) {
        // The slot is looked up at each call, not when the feature is made. The features can
        // therefore be created before the builders are installed, and an empty slot gives no
        // tools.
        auto &fn = domainToolBuilders().plantLibraryFeatureTools;
        return fn ? fn(std::move(uid), cid) : ToolList{};
    };
    // Daily care reads the grouped daily tasks; until they load it says so.
    auto care = feature(QStringLiteral("plant_care"), QStringLiteral("日常护理"), QStringLiteral("task_alt"), QStringLiteral("/orchard/tasks"));
    care->briefSummary = [read] { return plantCareSummary(read()); };
    care->showRedDot = [read] {
        const auto groups = dailyTaskGroups(read());
        // Uses the same count as the summary, so the dot shows exactly when the text reports due
        // tasks.
        return groups && dueTaskCount(*groups) > 0;
    };
    care->featureTools = [](CurrentUserIdFn uid, const QString &) {
        auto &fn = domainToolBuilders().plantCareFeatureTools;
        return fn ? fn(std::move(uid)) : ToolList{};
    };
    auto pest = feature(QStringLiteral("pest_control"), QStringLiteral("病害诊断"), QStringLiteral("bug_report"), QStringLiteral("/orchard/records"));
    pest->briefSummary = [] { return QStringLiteral("进入诊断"); };
    pest->featureTools = [](CurrentUserIdFn uid, const QString &) {
        auto &fn = domainToolBuilders().pestControlFeatureTools;
        return fn ? fn(std::move(uid)) : ToolList{};
    };
    return {library, care, pest};
}

void installOrchardToolBuilders(DomainToolBuilders &builders, OrchardViewsReader orchardViews) {
    // Captured by each builder and called on every build, so a later sign-in or sign-out takes
    // effect without installing the builders again.
    auto read = [orchardViews]() -> orchard::OrchardViews * { return orchardViews ? orchardViews() : nullptr; };
    builders.orchardDomainTools = [read](CurrentUserIdFn, const QString &conversationId) { return orchardDomainTools(read(), conversationId); };
    builders.plantCareFeatureTools = [read](CurrentUserIdFn uid) { return plantCareTools(read(), std::move(uid)); };
    builders.pestControlFeatureTools = [read](CurrentUserIdFn) {
        // This builder's signature carries no conversation, so the cost accumulator is looked up
        // with an empty id.
        const auto repositories = orchardRepositories(read(), QString());
        return repositories ? orchard::buildPestControlTools(*repositories) : ToolList{};
    };
    builders.plantLibraryFeatureTools = [read](CurrentUserIdFn, const QString &conversationId) { return plantLibraryTools(read(), conversationId); };
}

}  // namespace tl
