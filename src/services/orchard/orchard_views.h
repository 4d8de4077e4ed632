#pragma once
// The signed-in user's orchard: its repositories over the user's local database and sync, and
// the shared views of its data (the tree list, a tree, species and cultivars by id) that pages,
// the features' summaries and tools read and that a successful tool call marks stale.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "services/orchard/care_daily_tasks.h"
#include "services/orchard/care_log_repository.h"
#include "services/orchard/pest_repository.h"
#include "services/orchard/pest_vision_service.h"
#include "services/orchard/bundle_generator.h"
#include "services/orchard/recipe_ai_generator.h"
#include "services/orchard/recipe_repository.h"
#include "services/orchard/recipe_selection.h"
#include "services/orchard/recipe_text.h"
#include "services/orchard/species_classifier.h"
#include "services/orchard/photo_capture_controller.h"
#include "services/orchard/plant_group_repository.h"
#include "services/orchard/species_dictionary.h"
#include "services/orchard/species_profile_state.h"
#include "services/orchard/stage_transitions.h"
#include "services/orchard/task_proposals.h"
#include "services/orchard/tree_repository.h"
#include "services/state/keyed_view_cache.h"
#include "utils/json.h"

namespace tl {
class BackendClient;
class DataSyncEngine;
}

namespace tl::orchard {

/// Names of the shared views. Views of later orchard work (care logs, photos, pest reports,
/// recipes, selections, bundles) are refreshed by these names once they are defined.
namespace views {
inline const QString allTrees = QStringLiteral("allTreesStreamProvider");
inline const QString allTreesOnce = QStringLiteral("allTreesFutureProvider");
inline const QString treeById = QStringLiteral("treeByIdProvider");
inline const QString speciesList = QStringLiteral("speciesListProvider");
inline const QString speciesById = QStringLiteral("speciesByIdProvider");
inline const QString cultivarById = QStringLiteral("cultivarByIdProvider");
inline const QString cultivarsBySpecies = QStringLiteral("cultivarsBySpeciesProvider");
inline const QString careLogsByTree = QStringLiteral("careLogsByTreeProvider");
/// The user's 100 most recently performed care logs (unkeyed).
inline const QString recentCareLogs = QStringLiteral("recentCareLogsProvider");
inline const QString photosByTree = QStringLiteral("photosByTreeProvider");
inline const QString reportsForTree = QStringLiteral("reportsForTreeProvider");
inline const QString alertsForTree = QStringLiteral("alertsForTreeProvider");
/// The pest dictionary searched by the key (all for an empty key).
inline const QString pests = QStringLiteral("pestsProvider");
inline const QString pestById = QStringLiteral("pestByIdProvider");
/// Keyed by speciesPestsKey(species id, cultivar id).
inline const QString speciesPests = QStringLiteral("speciesPestsProvider");
inline const QString treatmentById = QStringLiteral("treatmentByIdProvider");
inline const QString treeRecipeSelections = QStringLiteral("treeRecipeSelectionsProvider");
inline const QString myRecipesForKind = QStringLiteral("myRecipesForKindProvider");
inline const QString selectedRecipesSnapshot = QStringLiteral("selectedRecipesSnapshotProvider");
inline const QString recipeById = QStringLiteral("recipeByIdProvider");
inline const QString recipeRatings = QStringLiteral("recipeRatingsProvider");
inline const QString bundleAdoptionsForTree = QStringLiteral("protocolBundleAdoptionsForTreeProvider");
inline const QString bundlesForTree = QStringLiteral("protocolBundlesForTreeProvider");
inline const QString bundleById = QStringLiteral("protocolBundleByIdProvider");
inline const QString autoAdvanceStage = QStringLiteral("autoAdvanceStageProvider");
inline const QString allGroups = QStringLiteral("allGroupsStreamProvider");
inline const QString groupMembers = QStringLiteral("groupMembersProvider");
inline const QString photosByOwner = QStringLiteral("photosByOwnerProvider");
inline const QString allUserPhotos = QStringLiteral("allUserPhotosProvider");
inline const QString photoById = QStringLiteral("photoByIdProvider");
/// The key of `recipeById`: the recipe id and its kind's database value.
QString recipeKey(const QString &recipeId, const QString &kind);
QString speciesPestsKey(const QString &speciesId, const std::optional<QString> &cultivarId);
}  // namespace views

/// Marks the views a successful orchard tool call changed stale; the result's "tree_id",
/// "recipe_id" and "bundle_id" name the keyed ones, and a result without them refreshes only
/// the unkeyed views. Never fails.
void refreshAfterToolSucceeded(KeyedViewCache &cache, const QString &toolName, const Json &data);

class OrchardViews : public QObject {
    Q_OBJECT
public:
    struct Inputs {
        LocalDatabase *db = nullptr;
        GenericSyncService *sync = nullptr;
        BackendClient *client = nullptr;
        /// The realtime watches of the synced orchard tables (none: the tree list follows
        /// local writes and pulls only).
        DataSyncEngine *engine = nullptr;
        TreeRepository::CurrentUserId currentUserId;
        TreeRepository::EnsureTableReady ensureReady;
        /// The user's auxiliary model, for the species classifier.
        SpeciesClassifier::ModelSource auxiliaryModel;
        /// A conversation's cost accumulator (none once it is gone), charged by model calls
        /// made inside the orchard's tools.
        std::function<SessionCostAccumulator *(const QString &conversationId)> sessionCost;
        /// The schedules of the domains other than the orchard (none: their tasks are not listed).
        std::function<std::shared_ptr<ScheduleRepository>()> genericSchedules;
        /// Requests a dictionary pull and waits for it (after a profile generation).
        SpeciesProfileState::DictionaryPull pullDictionary;
        /// The process-wide cost account, charged by pest identification.
        std::function<SessionCostAccumulator *()> processCost;
        /// The user's photo store (none before the user's sync runs), for photo capture.
        std::function<std::shared_ptr<PhotoRepository>()> photos;
    };
    /// The enabled domains that have schedules, in order (set by the interface, which knows the
    /// user's domains and calls `reloadDailyTasks` when they change).
    using ScheduleDomains = std::function<QList<DailyTaskList::ScheduleDomain>()>;
    void setScheduleDomains(ScheduleDomains domains) { _scheduleDomains = std::move(domains); }
    explicit OrchardViews(Inputs inputs, QObject *parent = nullptr);
    ~OrchardViews() override;

    std::shared_ptr<const TreeRepository> trees() const { return _trees; }
    std::shared_ptr<const SpeciesRepository> species() const { return _species; }
    std::shared_ptr<const CultivarRepository> cultivars() const { return _cultivars; }
    std::shared_ptr<const SpeciesClassifier> classifier() const { return _classifier; }
    std::shared_ptr<const CareLogRepository> careLogs() const { return _careLogs; }
    std::shared_ptr<const CareScheduleRepository> careSchedule() const { return _careSchedule; }
    /// The care schedule as the orchard's schedule repository.
    std::shared_ptr<ScheduleRepository> scheduleAdapter() const { return _scheduleAdapter; }
    /// A domain's schedule repository: the orchard's adapter, or the shared one.
    std::shared_ptr<ScheduleRepository> scheduleRepository(const QString &domainId) const;
    /// The daily list, started on first use.
    DailyTaskList *dailyTasks();
    void reloadDailyTasks();
    const CareScheduleMutator &careScheduleMutator() const { return *_mutator; }
    std::shared_ptr<const TaskProposalController> taskProposals() const { return _taskProposals; }
    SpeciesProfileState *profiles() const { return _profiles.get(); }
    std::shared_ptr<const PestRepository> pests() const { return _pests; }
    std::shared_ptr<const PestVisionService> pestVision() const { return _pestVision; }
    std::shared_ptr<ProtocolBundleRepository> bundles() const { return _bundles; }
    std::shared_ptr<const ProtocolBundleAiGenerator> bundleGenerator() const { return _bundleGenerator; }
    std::shared_ptr<const ProtocolRepository> protocol() const { return _protocol; }
    std::shared_ptr<const PlantGroupRepository> groups() const { return _groups; }
    /// Files the user's photos and reports the last run (one per signed-in user).
    PhotoCaptureController *photoCapture() const { return _photoCapture.get(); }
    /// The user's photo store; none before the user's sync runs.
    std::shared_ptr<PhotoRepository> photos() const { return _photoStore ? _photoStore() : nullptr; }
    std::shared_ptr<RecipeRepository> recipes() const { return _recipes; }
    std::shared_ptr<const RecipeSelectionRepository> recipeSelections() const { return _recipeSelections; }
    std::shared_ptr<RecipeTextParser> recipeTextParser() const { return _recipeTextParser; }
    std::shared_ptr<const RecipeAiGenerator> recipeGenerator() const { return _recipeGenerator; }
    std::optional<QString> currentUserId() const { return _currentUserId ? _currentUserId() : std::nullopt; }
    SessionCostAccumulator *sessionCost(const QString &conversationId) const {
        return _sessionCost ? _sessionCost(conversationId) : nullptr;
    }
    KeyedViewCache &cache() { return _cache; }
    /// Waits for a dictionary table's first pull in this sign-in, whatever its outcome: a new
    /// device has no copy before it, and a failed pull still leaves what the copy holds.
    QCoro::Task<void> dictionaryReady(QString table) const;
    /// The signed-in user's local database (the pages read synced rows of their own from it).
    LocalDatabase *localDatabase() const { return _db; }
    /// The signed-in user's backend client (its storage takes the photos of pest identification).
    BackendClient *backendClient() const { return _client; }

    /// The number of live trees in the current tree list; none while it loads or failed.
    std::optional<int> treeCount();

Q_SIGNALS:
    /// A view changed (the features' summaries read them).
    void viewsChanged();

private:
    void defineRecipeSelectionViews(DataSyncEngine *engine, TreeRepository::EnsureTableReady ensureReady);
    void defineCareLogViews(QPointer<DataSyncEngine> engine, TreeRepository::EnsureTableReady ensureReady);

    std::shared_ptr<TreeRepository> _trees;
    std::shared_ptr<SpeciesRepository> _species;
    std::shared_ptr<CultivarRepository> _cultivars;
    std::shared_ptr<SpeciesClassifier> _classifier;
    std::shared_ptr<CareLogRepository> _careLogs;
    std::shared_ptr<CareScheduleRepository> _careSchedule;
    std::shared_ptr<OrchardScheduleAdapter> _scheduleAdapter;
    std::function<std::shared_ptr<ScheduleRepository>()> _genericSchedules;
    ScheduleDomains _scheduleDomains;
    TreeRepository::EnsureTableReady _ensureReady;
    std::unique_ptr<DailyTaskList> _dailyTasks;
    std::unique_ptr<CareScheduleMutator> _mutator;
    std::shared_ptr<TaskProposalController> _taskProposals;
    std::shared_ptr<PestRepository> _pests;
    std::shared_ptr<PestVisionService> _pestVision;
    std::shared_ptr<ProtocolBundleRepository> _bundles;
    std::shared_ptr<ProtocolBundleAiGenerator> _bundleGenerator;
    LocalDatabase *_db;
    BackendClient *_client;
    std::shared_ptr<RecipeRepository> _recipes;
    std::shared_ptr<RecipeSelectionRepository> _recipeSelections;
    std::shared_ptr<RecipeTextParser> _recipeTextParser;
    std::shared_ptr<RecipeAiGenerator> _recipeGenerator;
    TreeRepository::CurrentUserId _currentUserId;
    std::function<SessionCostAccumulator *(const QString &)> _sessionCost;
    KeyedViewCache _cache;
    std::unique_ptr<SpeciesProfileState> _profiles;
    std::shared_ptr<ProtocolRepository> _protocol;
    std::shared_ptr<PlantGroupRepository> _groups;
    std::unique_ptr<PhotoCaptureController> _photoCapture;
    std::function<std::shared_ptr<PhotoRepository>()> _photoStore;
};

}  // namespace tl::orchard
