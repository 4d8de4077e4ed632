/*
 * Builds the repositories, generators and controllers of the orchard and registers in one keyed
 * cache how each view gets its value. A live view returns a run object that owns its realtime
 * subscription and its watch of the local rows; where a table must be pulled first, a coroutine
 * started beside it waits for the pull and then sets the watch. A future view computes one value
 * for its key. The view closures hold the repositories weakly, so each checks that its repository
 * still exists before reading. Finished tools, ticked tasks and changed selections invalidate
 * views by name and key, and the cache's change signal is passed on as viewsChanged. The daily
 * task list stands outside the cache and is made at its first request.
 */
#include "services/orchard/orchard_views.h"

#include <QPointer>

#include "services/orchard/pest_photo_cleanup.h"
#include "services/orchard/photo_views.h"
#include "services/orchard/species_profile_repository.h"
#include "services/sync/application/data_sync_engine.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"

namespace tl::orchard {
namespace {


// The tests run in this order because operator[] on a const object requires the key to exist and
// get requires a string. A number, a null or a missing key all give none, while an empty text is
// returned as a value.
std::optional<QString> textField(const Json &data, const char *key) {
    if (!data.is_object() || !data.contains(key) || !data[key].is_string()) return std::nullopt;
    return fromStd(data[key].get<std::string>());
}

// The kind is used to build view names and keys in refreshAfterToolSucceeded, so only these four
// exact texts may pass. An empty kind, which stands there for a missing one, is refused.
bool isRecipeKind(const QString &kind) {
    return kind == u"soil" || kind == u"feeding" || kind == u"pruning" || kind == u"repot";
}

// What keeps a live view (the tree list, a diary, a tree's pest reports) running: its realtime
// subscription, where it has one, and its watch of the local rows.
struct LiveViewRun {
    // The engine receives this object as a raw pointer, so the run has to own it for as long as
    // the view is live. It exists even when there is no engine to subscribe with.
    std::unique_ptr<QObject> realtime = std::make_unique<QObject>();
    // Null until the table has been waited for, so a run can exist for a while without a watch.
    // Members are destroyed in reverse order, so the watch goes before the realtime object.
    std::unique_ptr<LocalDatabaseWatch> watch;
};

/// A tree's pest reports (once the table was pulled in this sign-in; a failed first pull fails
/// the list) and its open alerts (once the dictionary was made ready, whatever the outcome).
void definePestViews(KeyedViewCache &cache, std::weak_ptr<const PestRepository> pests, QPointer<DataSyncEngine> engine,
                     TreeRepository::EnsureTableReady ensureReady) {
    using Emit = KeyedViewCache::Emit;
    using EmitError = KeyedViewCache::EmitError;
    // Shared by both live pest views; the flag picks the table, the watch and what a failed pull
    // does. The caller keeps the strong pointer to the run and the coroutine gets a weak one, so a
    // pull in progress does not keep a dropped view alive.
    auto start = [pests, ensureReady](std::shared_ptr<LiveViewRun> run, QString treeId, bool reports, Emit deliver, EmitError fail) {
        // The coroutine lambda captures nothing and takes everything by value. Captures would live
        // in the closure, a temporary that is gone once the coroutine has suspended, whereas
        // parameters are copied into the coroutine's own frame.
        [](std::weak_ptr<LiveViewRun> run, std::weak_ptr<const PestRepository> pests, TreeRepository::EnsureTableReady ready,
           QString treeId, bool reports, Emit deliver, EmitError fail) -> QCoro::Task<void> {
            try {
                if (ready) co_await ready(QString::fromLatin1(reports ? kPestReportsTable : kPestAlertsTable));
            } catch (const std::exception &error) {
                // For alerts the error is dropped and control falls through to the watch, which
                // then shows whatever the local table holds.
                if (reports) {
                    fail(QString::fromUtf8(error.what()));
                    co_return;
                }
            }
            // Locked only after the wait, since both the run and the repository may have ended
            // meanwhile. In that case no watch is set and neither callback is called.
            auto live = run.lock();
            auto repository = pests.lock();
            if (!live || !repository) co_return;
            auto onError = [fail](const QString &error) { fail(error); };
            if (reports)
                live->watch = repository->watchReportsForTree(treeId, [deliver](const QList<PestReportEntity> &list) { deliver(list); }, onError);
            else
                live->watch = repository->watchAlertsForTree(treeId, [deliver](const QList<PestAlertEntity> &list) { deliver(list); }, onError);
        }(run, pests, ensureReady, treeId, reports, deliver, fail);
    };
    cache.define(views::reportsForTree, [engine, start](const QString &treeId, Emit deliver, EmitError fail) -> std::shared_ptr<void> {
        auto run = std::make_shared<LiveViewRun>();
        // The subscription is made before the pull starts, not after it, and its object is owned
        // by the run returned below.
        if (engine) engine->subscribeToDomain(run->realtime.get());
        start(run, treeId, true, deliver, fail);
        return run;
    });
    // Alerts take no realtime subscription, so this view follows the local rows alone.
    cache.define(views::alertsForTree, [start](const QString &treeId, Emit deliver, EmitError fail) -> std::shared_ptr<void> {
        auto run = std::make_shared<LiveViewRun>();
        start(run, treeId, false, deliver, fail);
        return run;
    });
    // The dictionary reads of the pest pages, each computed once per key.
    auto repository = [pests] {
        auto repository = pests.lock();
        // The lookup happens when a value is computed, not when the view is defined. The throw
        // takes place inside the calling coroutine, so it surfaces as a failed value of that key.
        if (!repository) throw StateError(QStringLiteral("pestRepositoryProvider read before sign-in."));
        return repository;
    };
    // The dictionary lists wait for the dictionary's first pull (whatever its outcome), so that a
    // page opened at sign-in does not keep the empty copy. Each call is made before its co_await:
    // temporaries inside an awaited expression are not safe here.
    auto dictionaryReady = [ensureReady](const char *table) -> QCoro::Task<void> {
        try {
            if (ensureReady) {
                auto pulling = ensureReady(QString::fromLatin1(table));
                co_await std::move(pulling);
            }
        } catch (const std::exception &) {
        }
    };
    cache.defineFuture(views::pests, [repository, dictionaryReady](QString query) -> QCoro::Task<std::any> {
        auto waiting = dictionaryReady(kPestsTable);
        co_await std::move(waiting);
        // The key is the search text itself, so each distinct text has its own cached value. An
        // empty key passes none to the repository, not an empty search text.
        std::optional<QString> search;
        if (!query.isEmpty()) search = query;
        auto listing = repository()->listPests(search);
        co_return std::any(co_await std::move(listing));
    });
    cache.defineFuture(views::pestById, [repository](QString id) -> QCoro::Task<std::any> {
        auto reading = repository()->getPest(id);
        co_return std::any(co_await std::move(reading));
    });
    cache.defineFuture(views::speciesPests, [repository, dictionaryReady](QString key) -> QCoro::Task<std::any> {
        auto waiting = dictionaryReady(kSpeciesPestsTable);
        co_await std::move(waiting);
        std::optional<QString> cultivarId;
        // Takes apart what views::speciesPestsKey joins. "s1|c2" gives species "s1" and cultivar
        // "c2"; "s1|" gives species "s1" and no cultivar. The section from index 1 runs to the end
        // of the key, so a bar inside the cultivar id would be kept.
        if (const QString cultivar = key.section(u'|', 1); !cultivar.isEmpty()) cultivarId = cultivar;
        auto listing = repository()->listSpeciesPests(key.section(u'|', 0, 0), cultivarId);
        co_return std::any(co_await std::move(listing));
    });
    cache.defineFuture(views::treatmentById, [repository](QString id) -> QCoro::Task<std::any> {
        auto reading = repository()->getTreatment(id);
        co_return std::any(co_await std::move(reading));
    });
}

/// A bundle's recipe of one kind, drafted by the recipe generator without user instructions;
/// the usage goes to the caller's accumulator, else to the process-wide one.
RecipeDraftFn bundleRecipeDrafter(std::weak_ptr<const RecipeAiGenerator> generator, std::function<SessionCostAccumulator *()> processCost) {
    // The generator is held weakly and looked up at each call, so a drafter kept by the bundle
    // generator does not prolong its life.
    return [generator, processCost](RecipeKind kind, SpeciesEntity species, std::optional<CultivarEntity> cultivar,
                                    std::optional<QString> region, SessionCostAccumulator *cost) {
        // The locked generator is passed as a parameter, so the coroutine's frame keeps it alive
        // until the draft is done. The accumulator is chosen at the call: a given one wins and
        // processCost is then not called; with neither, a null pointer goes to the generator.
        return [](std::shared_ptr<const RecipeAiGenerator> generator, RecipeKind kind, SpeciesEntity species,
                  std::optional<CultivarEntity> cultivar, std::optional<QString> region, SessionCostAccumulator *cost) -> QCoro::Task<QString> {
            // Thrown inside the coroutine, so the caller meets the error when awaiting the draft
            // and not at the call itself.
            if (!generator) throw StateError(QStringLiteral("The recipe generator ended with the sign-in."));
            auto drafting = generator->draft(std::move(cultivar), kind, std::move(species), std::move(region), std::nullopt, cost);
            co_return co_await std::move(drafting);
        }(generator.lock(), kind, std::move(species), std::move(cultivar), std::move(region), cost ? cost : (processCost ? processCost() : nullptr));
    };
}

}  // namespace

// The kind comes last because recipeRatings splits the key at the last bar. The kind must
// therefore contain no bar, though the id may.
QString views::recipeKey(const QString &recipeId, const QString &kind) { return recipeId + u'|' + kind; }
// The bar is written even without a cultivar, so "s1" alone becomes "s1|". The reader splits at
// the first bar, so the species id must not contain one.
QString views::speciesPestsKey(const QString &speciesId, const std::optional<QString> &cultivarId) {
    return speciesId + u'|' + cultivarId.value_or(QString());
}

// Maps a finished tool to the views its change can have made stale. It does not look for an error
// in the data, so it must be called only after a success. Tools not named here refresh nothing,
// and an id missing from the data skips the views keyed by it. Views are invalidated one key at a
// time where the result names the key, and for all keys where it does not.
void refreshAfterToolSucceeded(KeyedViewCache &cache, const QString &tool, const Json &data) {
    const auto treeId = textField(data, "tree_id");
    const auto recipeId = textField(data, "recipe_id");
    const auto bundleId = textField(data, "bundle_id");
    if (tool == u"orchard_register_tree" || tool == u"orchard_bulk_register_trees") {
        cache.invalidateAll(views::allTrees);
    } else if (tool == u"orchard_update_tree_info") {
        cache.invalidateAll(views::allTrees);
        if (treeId) cache.invalidate(views::treeById, *treeId);
    } else if (tool == u"orchard_delete_tree" || tool == u"orchard_delete_all_trees") {
        cache.invalidateAll(views::allTrees);
        // A deletion whose result carries no tree_id refreshes the tree list alone; with one, the
        // views keyed by that tree are dropped as well.
        if (treeId)
            for (const QString &name : {views::treeById, views::careLogsByTree, views::photosByTree, views::reportsForTree,
                                        views::treeRecipeSelections})
                cache.invalidate(name, *treeId);
    } else if (tool == u"orchard_log_care") {
        if (treeId) cache.invalidate(views::careLogsByTree, *treeId);
    } else if (tool == u"orchard_log_pest") {
        if (treeId) cache.invalidate(views::reportsForTree, *treeId);
    } else if (tool == u"orchard_draft_recipe" || tool == u"orchard_update_my_recipe" || tool == u"orchard_revise_my_recipe"
               || tool == u"orchard_delete_my_recipe" || tool == u"orchard_publish_my_recipe") {
        const QString kind = textField(data, "kind").value_or(QString());
        // Without a known kind neither the list names nor the recipe key can be formed, so nothing
        // is refreshed even when a recipe_id is present.
        if (!isRecipeKind(kind)) return;
        cache.invalidate(views::myRecipesForKind, kind);
        // The view's name is made from the kind: "soil" gives "soilRecipesProvider". A new kind
        // needs a view named by this pattern as well as an entry in isRecipeKind.
        cache.invalidateAll(kind + QStringLiteral("RecipesProvider"));
        if (recipeId) {
            // The key of a snapshot is a tree id, but the result names a recipe that more than one
            // tree may have selected, so the snapshots of all trees are dropped.
            cache.invalidateAll(views::selectedRecipesSnapshot);
            cache.invalidate(views::recipeById, views::recipeKey(*recipeId, kind));
        }
    } else if (tool == u"orchard_select_recipe" || tool == u"orchard_unselect_recipe") {
        if (treeId) {
            cache.invalidate(views::treeRecipeSelections, *treeId);
            cache.invalidateAll(views::selectedRecipesSnapshot);
        }
    } else if (tool == u"orchard_draft_bundle" || tool == u"orchard_update_my_bundle" || tool == u"orchard_delete_my_bundle"
               || tool == u"orchard_publish_my_bundle") {
        if (bundleId) {
            // Adoptions are keyed by tree while the result is read for its bundle, so the trees
            // concerned are not known here and every key is invalidated.
            cache.invalidateAll(views::bundleAdoptionsForTree);
            // A published, changed or deleted bundle is offered differently too.
            cache.invalidate(views::bundleById, *bundleId);
            cache.invalidateAll(views::bundlesForTree);
        }
    } else if (tool == u"g_photo_delete" || tool == u"g_photo_delete_all") {
        if (treeId) cache.invalidate(views::photosByTree, *treeId);
    }
}

// Members are initialised in the order the class declares them, whatever the order of this list.
// _careSchedule must therefore be declared before _scheduleAdapter, and _recipes before
// _recipeGenerator, because the later ones are built from the earlier.
OrchardViews::OrchardViews(Inputs in, QObject *parent)
    : QObject(parent),
      _trees(std::make_shared<TreeRepository>(in.db, in.sync, in.currentUserId, in.ensureReady)),
      _species(std::make_shared<SpeciesRepository>(in.db, in.ensureReady)),
      _cultivars(std::make_shared<CultivarRepository>(in.db, in.ensureReady, in.client)),
      _careLogs(std::make_shared<CareLogRepository>(in.db, in.sync, in.currentUserId, in.ensureReady)),
      _careSchedule(std::make_shared<CareScheduleRepository>(in.db, in.sync, in.currentUserId)),
      _scheduleAdapter(std::make_shared<OrchardScheduleAdapter>(_careSchedule)),
      _genericSchedules(in.genericSchedules),
      _ensureReady(in.ensureReady),
      _pests(std::make_shared<PestRepositoryImpl>(in.client, in.db, in.sync, in.currentUserId)),
      _pestVision(std::make_shared<PestVisionService>(in.auxiliaryModel, in.processCost)),
      _bundles(std::make_shared<ProtocolBundleRepositoryImpl>(in.client, in.db)),
      _db(in.db),
      _client(in.client),
      _recipes(std::make_shared<RecipeRepositoryImpl>(in.client, in.db)),
      _recipeSelections(std::make_shared<RecipeSelectionRepositoryImpl>(in.client, in.db)),
      _recipeTextParser(std::make_shared<RecipeTextParser>(in.auxiliaryModel)),
      _recipeGenerator(std::make_shared<RecipeAiGenerator>(in.auxiliaryModel, _recipes)),
      _currentUserId(in.currentUserId),
      _sessionCost(in.sessionCost) {
    // The classifier reads the species in dictionary order once the dictionary is ready.
    std::weak_ptr<const SpeciesRepository> speciesRepository = _species;
    _classifier = std::make_shared<SpeciesClassifier>(in.auxiliaryModel, [speciesRepository]() -> QCoro::Task<QList<SpeciesEntity>> {
        // Looked up at each classification. The strong pointer is a local of the coroutine, so the
        // repository lives until the list has been read.
        auto repository = speciesRepository.lock();
        if (!repository) throw StateError(QStringLiteral("speciesRepositoryProvider read before sign-in."));
        co_return co_await repository->listAll();
    });
    _bundleGenerator = std::make_shared<ProtocolBundleAiGenerator>(in.auxiliaryModel, bundleRecipeDrafter(_recipeGenerator, in.processCost), _bundles);
    using Emit = KeyedViewCache::Emit;
    using EmitError = KeyedViewCache::EmitError;
    // A QPointer turns null when the engine is destroyed, so a view started after that runs
    // without realtime changes and does not touch a dead object.
    QPointer<DataSyncEngine> engine = in.engine;
    auto ensureReady = in.ensureReady;
    std::weak_ptr<const TreeRepository> trees = _trees;
    _cache.define(views::allTrees, [engine, ensureReady, trees](const QString &, Emit deliver, EmitError fail) -> std::shared_ptr<void> {
        auto run = std::make_shared<LiveViewRun>();
        if (engine) engine->subscribeToDomain(run->realtime.get());
        // Nothing awaits this coroutine, so an exception leaving it would reach no one. That is
        // why setting the watch has its own try block, which turns a failure into a call of fail.
        [](std::weak_ptr<LiveViewRun> run, TreeRepository::EnsureTableReady ready, std::weak_ptr<const TreeRepository> trees, Emit deliver,
           EmitError fail) -> QCoro::Task<void> {
            // The list shows the local rows even when the table cannot be made ready.
            try {
                if (ready) co_await ready(QString::fromLatin1(kTreesTable));
            } catch (const std::exception &) {
            }
            auto live = run.lock();
            auto repository = trees.lock();
            if (!live || !repository) co_return;
            try {
                live->watch = repository->watchAllTrees([deliver](const QList<TreeEntity> &list) { deliver(list); }, fail);
            } catch (const std::exception &error) {
                fail(QString::fromUtf8(error.what()));
            }
        }(run, ensureReady, trees, deliver, fail);
        return run;
    });
    // A single read of the same rows for callers that need one answer and no live list. It too
    // goes on after a failed pull, and its key is not used.
    _cache.defineFuture(views::allTreesOnce, [ensureReady, trees](QString) -> QCoro::Task<std::any> {
        try {
            if (ensureReady) co_await ensureReady(QString::fromLatin1(kTreesTable));
        } catch (const std::exception &) {
        }
        auto repository = trees.lock();
        if (!repository) throw StateError(QStringLiteral("treeRepositoryProvider read before sign-in."));
        co_return std::any(co_await repository->getAllTrees());
    });
    _cache.defineFuture(views::treeById, [trees](QString id) -> QCoro::Task<std::any> {
        // The strong pointer stays in the coroutine's frame across the await, so the repository
        // cannot end in the middle of the read. The other single reads below follow the same
        // pattern.
        auto repository = trees.lock();
        if (!repository) throw StateError(QStringLiteral("treeRepositoryProvider read before sign-in."));
        co_return std::any(co_await repository->getTreeById(id));
    });
    std::weak_ptr<const SpeciesRepository> species = _species;
    _cache.define(views::speciesList, [species](const QString &, Emit deliver, EmitError fail) -> std::shared_ptr<void> {
        auto repository = species.lock();
        // With the repository gone there is nothing to keep running, so the view gets a null
        // handle and neither callback is called.
        if (!repository) return nullptr;
        // The watch itself serves as the run here, since this view has no realtime subscription
        // and waits for no pull. As a shared_ptr to void it still destroys the watch by its real
        // type.
        return std::shared_ptr<LocalDatabaseWatch>(
            repository->watchSpecies([deliver](const QList<SpeciesEntity> &list) { deliver(list); }, fail));
    });
    _cache.defineFuture(views::speciesById, [species](QString id) -> QCoro::Task<std::any> {
        auto repository = species.lock();
        if (!repository) throw StateError(QStringLiteral("speciesRepositoryProvider read before sign-in."));
        co_return std::any(co_await repository->getById(id));
    });
    std::weak_ptr<const CultivarRepository> cultivars = _cultivars;
    _cache.defineFuture(views::cultivarById, [cultivars](QString id) -> QCoro::Task<std::any> {
        auto repository = cultivars.lock();
        if (!repository) throw StateError(QStringLiteral("cultivarRepositoryProvider read before sign-in."));
        co_return std::any(co_await repository->getById(id));
    });
    _cache.defineFuture(views::cultivarsBySpecies, [cultivars](QString speciesId) -> QCoro::Task<std::any> {
        auto repository = cultivars.lock();
        if (!repository) throw StateError(QStringLiteral("cultivarRepositoryProvider read before sign-in."));
        co_return std::any(co_await repository->listBySpecies(speciesId));
    });
    defineCareLogViews(engine, ensureReady);
    // A tick refreshes the list at once and the views of the tree it was shown under.
    _mutator = std::make_unique<CareScheduleMutator>(CareScheduleMutator::Inputs{
        _careLogs, _careSchedule, [this](const QString &domainId) { return scheduleRepository(domainId); }, _currentUserId,
        [this](const QString &domainId, const QString &associatedId) {
            // The list is made only when dailyTasks() is first called, so a tick before that has
            // nothing to refresh.
            if (_dailyTasks) _dailyTasks->refresh();
            // Only in the orchard domain is the associated id used as a tree id; for other domains
            // no view of this cache is touched.
            if (domainId == QLatin1String("orchard")) _cache.invalidate(views::careLogsByTree, associatedId);
        }});
    // Proposals read the tree list, its selected recipes and its diary once per generation.
    std::shared_ptr<const RecipeSelectionRepository> selections = _recipeSelections;
    std::shared_ptr<const RecipeRepository> recipes = _recipes;
    std::shared_ptr<const CareLogRepository> careLogs = _careLogs;
    // The proposal controller is shared and may outlive this object, so its last callback goes
    // through a guarded pointer. The mutator above belongs to this object alone and can capture
    // this directly. The repositories captured for the proposals are strong pointers, so the
    // controller keeps them alive.
    QPointer<OrchardViews> self(this);
    _taskProposals = std::make_shared<TaskProposalController>(TaskProposalController::Inputs{
        [trees = _trees] { return trees->getAllTrees(); },
        [selections, recipes](QString treeId) {
            // The coroutine takes its inputs by value: it may outlive this closure.
            return [](std::shared_ptr<const RecipeSelectionRepository> selections, std::shared_ptr<const RecipeRepository> recipes,
                      QString treeId) -> QCoro::Task<SelectedRecipesSnapshot> {
                const QList<TreeRecipeSelection> list = co_await selections->listForTree(treeId);
                co_return co_await buildSelectedRecipesSnapshot(list, recipes);
            }(selections, recipes, treeId);
        },
        [careLogs](QString treeId) { return careLogs->getLogsForTree(treeId); },
        std::make_shared<TaskProposalGenerator>(in.auxiliaryModel, in.processCost), _careSchedule,
        [self] {
            if (self && self->_dailyTasks) self->_dailyTasks->refresh();
        }});
    _profiles = std::make_unique<SpeciesProfileState>(
        SpeciesProfileState::Inputs{_species, _cultivars, std::make_shared<SpeciesProfileRepositoryImpl>(in.client, in.db, in.ensureReady),
                                    in.auxiliaryModel, in.processCost, in.pullDictionary},
        _cache);
    definePestViews(_cache, _pests, engine, ensureReady);
    // Bundles offered for a tree: those for its cultivar when there are any, else those for its
    // species, else the best of all.
    std::weak_ptr<ProtocolBundleRepository> bundles = _bundles;
    _cache.defineFuture(views::bundlesForTree, [trees, bundles, ensureReady](QString treeId) -> QCoro::Task<std::any> {
        // A new device has no copy of the bundles before its first dictionary pull; a failed pull
        // still lists what the copy holds.
        try {
            if (ensureReady) co_await ensureReady(QString::fromLatin1(kProtocolBundlesTable));
        } catch (const std::exception &) {
        }
        auto treeRepository = trees.lock();
        auto repository = bundles.lock();
        if (!treeRepository || !repository) throw StateError(QStringLiteral("protocolBundleRepositoryProvider read before sign-in."));
        const std::optional<TreeEntity> tree = co_await treeRepository->getTreeById(treeId);
        // A tree that no longer exists gives an empty list, not the best of all bundles.
        if (!tree) co_return std::any(QList<ProtocolBundleEntity>());
        if (tree->cultivarId) {
            // For a tree of species "s1" and cultivar "c2", two bundles for "c2" are returned
            // alone. If there are none, the read below asks for "s1" without a cultivar. A tree
            // with neither id passes none for both, which is the unrestricted list.
            QList<ProtocolBundleEntity> forCultivar = co_await repository->list(std::nullopt, tree->cultivarId);
            if (!forCultivar.isEmpty()) co_return std::any(forCultivar);
        }
        co_return std::any(co_await repository->list(tree->speciesId));
    });
    _cache.defineFuture(views::bundleById, [bundles](QString id) -> QCoro::Task<std::any> {
        auto repository = bundles.lock();
        if (!repository) throw StateError(QStringLiteral("protocolBundleRepositoryProvider read before sign-in."));
        co_return std::any(co_await repository->getById(id));
    });
    // A tree's active adoptions, once the adoptions were pulled, following other devices' changes.
    _cache.define(views::bundleAdoptionsForTree, [engine, ensureReady, bundles](const QString &treeId, Emit deliver,
                                                                                EmitError fail) -> std::shared_ptr<void> {
        auto run = std::make_shared<LiveViewRun>();
        if (engine) engine->subscribeToDomain(run->realtime.get());
        [](std::weak_ptr<LiveViewRun> run, TreeRepository::EnsureTableReady ready, std::weak_ptr<ProtocolBundleRepository> bundles,
           QString treeId, Emit deliver, EmitError fail) -> QCoro::Task<void> {
            try {
                if (ready) co_await ready(QString::fromLatin1(kBundleAdoptionsTable));
            } catch (const std::exception &error) {
                // A failed pull ends this view with an error and sets no watch, unlike the tree
                // list, which goes on with the local rows.
                fail(QString::fromUtf8(error.what()));
                co_return;
            }
            auto live = run.lock();
            auto repository = bundles.lock();
            if (!live || !repository) co_return;
            // The filter runs at each delivery, so an adoption that gains a detachedAt leaves the
            // list with the next one. Of three adoptions with one detached, two are delivered.
            // When all are detached an empty list is still delivered, so the page learns that
            // there are none.
            live->watch = repository->watchAdoptionsForTree(treeId, [deliver](const QList<ProtocolBundleAdoption> &all) {
                QList<ProtocolBundleAdoption> active;
                for (const ProtocolBundleAdoption &a : all)
                    if (!a.detachedAt) active << a;
                deliver(active);
            });
        }(run, ensureReady, bundles, treeId, deliver, fail);
        return run;
    });
    // The protocol needs only the client, while plant groups also need the local database and the
    // sync. Where one of these is absent, the pointer stays null and the matching views are not
    // defined, so users of _protocol and _groups must allow for null.
    if (in.client) {
        _protocol = std::make_shared<ProtocolRepositoryImpl>(in.client);
        defineAutoAdvanceStage(_cache, _protocol);
        if (in.db && in.sync) {
            _groups = std::make_shared<PlantGroupRepositoryImpl>(in.client, in.db, in.sync, in.currentUserId);
            definePlantGroupViews(_cache, _groups, in.engine, in.ensureReady);
        }
    }
    PhotoCaptureController::Services photoServices;
    photoServices.currentUserId = in.currentUserId;
    photoServices.photos = in.photos;
    _photoStore = in.photos;
    BackendClient *client = in.client;
    photoServices.client = [client] { return client; };
    // Capturing this is enough because the controller is owned by this object through a
    // unique_ptr.
    photoServices.invalidate = [this](const QString &name, const QString &key) { _cache.invalidate(name, key); };
    _photoCapture = std::make_unique<PhotoCaptureController>(std::move(photoServices));
    definePhotoViews(_cache, in.photos);
    defineRecipeSelectionViews(in.engine, in.ensureReady);
    // Connected after defineRecipeSelectionViews has made its own connection. Qt calls directly
    // connected slots in the order of connection, so a changed selection has already invalidated
    // its snapshot when viewsChanged is emitted.
    connect(&_cache, &KeyedViewCache::changed, this, [this] {
        Q_EMIT viewsChanged();
    });
    // A tree's own values go with the last page that watches them, so that a closed tree page
    // records nothing and holds no realtime subscription.
    for (const QString &name : {views::autoAdvanceStage, views::reportsForTree, views::bundlesForTree, views::bundleAdoptionsForTree,
                                views::treeRecipeSelections, views::selectedRecipesSnapshot})
        _cache.setLifetime(name, KeyedViewCache::Lifetime::whileWatched);
    // Identification photos an earlier session could not take down go now.
    if (const std::optional<QString> user = in.currentUserId ? in.currentUserId() : std::nullopt; user && in.client)
        PestPhotoCleanup::removePending(in.client, *user);
}

void OrchardViews::defineRecipeSelectionViews(DataSyncEngine *syncEngine, TreeRepository::EnsureTableReady ensureReady) {
    using Emit = KeyedViewCache::Emit;
    using EmitError = KeyedViewCache::EmitError;
    QPointer<DataSyncEngine> engine = syncEngine;
    std::weak_ptr<const RecipeSelectionRepository> selections = _recipeSelections;
    std::weak_ptr<RecipeRepository> recipes = _recipes;
    // A tree's selections: after the table's first pull, with realtime changes while watched.
    _cache.define(views::treeRecipeSelections, [engine, ensureReady, selections](const QString &treeId, Emit deliver,
                                                                                  EmitError fail) -> std::shared_ptr<void> {
        auto run = std::make_shared<LiveViewRun>();
        if (engine) engine->subscribeToDomain(run->realtime.get());
        [](std::weak_ptr<LiveViewRun> run, TreeRepository::EnsureTableReady ready, std::weak_ptr<const RecipeSelectionRepository> selections,
           QString treeId, Emit deliver, EmitError fail) -> QCoro::Task<void> {
            try {
                if (ready) co_await ready(QString::fromLatin1(kRecipeSelectionsTable));
            } catch (const std::exception &error) {
                // Here a failed first pull is reported and the local rows are not shown, as with
                // the adoptions.
                fail(QString::fromUtf8(error.what()));
                co_return;
            }
            auto live = run.lock();
            auto repository = selections.lock();
            if (!live || !repository) co_return;
            live->watch = repository->watchForTree(treeId, [deliver](const QList<TreeRecipeSelection> &list) { deliver(list); });
        }(run, ensureReady, selections, treeId, deliver, fail);
        return run;
    });
    // The snapshot of a tree's recipes follows its selections: each list the live view delivers
    // that differs from the one seen before recomputes a snapshot already made. The first list
    // counts as a change too, since a snapshot made earlier read the rows before the table's
    // first pull, and a page made after a selection sees the new list first.
    auto seen = std::make_shared<QHash<QString, QList<TreeRecipeSelection>>>();
    connect(&_cache, &KeyedViewCache::changed, this, [this, seen](const QString &name, const QString &key) {
        // The test of the name also stops a loop: invalidating the snapshot below may raise the
        // same signal, but under another name.
        if (name != views::treeRecipeSelections) return;
        const auto list = _cache.current<QList<TreeRecipeSelection>>(name, key);
        // No list means the view has no value to compare yet. Otherwise a tree delivering A, A, B
        // invalidates its snapshot at the first A and at B, and the repeated A ends here. The
        // shared map lives as long as the connection does.
        if (!list || (seen->contains(key) && seen->value(key) == *list)) return;
        // Stored before the invalidation, so anything that runs because of it already finds this
        // list marked as seen.
        seen->insert(key, *list);
        _cache.invalidate(views::selectedRecipesSnapshot, key);
    });
    _cache.defineFuture(views::selectedRecipesSnapshot, [selections, recipes](QString treeId) -> QCoro::Task<std::any> {
        auto repository = selections.lock();
        auto recipeRepository = recipes.lock();
        if (!repository || !recipeRepository) throw StateError(QStringLiteral("recipeSelectionRepositoryProvider read before sign-in."));
        // The snapshot reads the selections from the repository and not from the live view, so it
        // can be computed for a tree whose selections no page watches.
        const QList<TreeRecipeSelection> list = co_await repository->listForTree(treeId);
        co_return std::any(co_await buildSelectedRecipesSnapshot(list, recipeRepository));
    });
    // Keyed by views::recipeKey(recipe id, kind).
    _cache.defineFuture(views::recipeRatings, [recipes](QString key) -> QCoro::Task<std::any> {
        auto repository = recipes.lock();
        if (!repository) throw StateError(QStringLiteral("recipeRepositoryProvider read before sign-in."));
        // The key "r1|soil" gives the id "r1" and the kind "soil". Everything before the last bar
        // is the id, so "r|1|soil" still gives "r|1". A kind that cannot be read falls back to
        // soil.
        const QString id = key.section(u'|', 0, -2);
        const RecipeKind kind = tryRecipeKindFromDbValue(key.section(u'|', -1)).value_or(RecipeKind::soil);
        co_return std::any(co_await repository->listRatings(kind, id));
    });
}

void OrchardViews::defineCareLogViews(QPointer<DataSyncEngine> engine, TreeRepository::EnsureTableReady ensureReady) {
    using Emit = KeyedViewCache::Emit;
    using EmitError = KeyedViewCache::EmitError;
    std::weak_ptr<const CareLogRepository> careLogs = _careLogs;
    // A tree's diary follows its local rows at once; the realtime feed runs while it is read.
    _cache.define(views::careLogsByTree, [engine, careLogs](const QString &treeId, Emit deliver, EmitError fail) -> std::shared_ptr<void> {
        auto run = std::make_shared<LiveViewRun>();
        if (engine) engine->subscribeToDomain(run->realtime.get());
        // The watch is set before the run is returned, with no wait for a pull. If the repository
        // is gone, the run is returned without a watch and delivers nothing.
        if (auto repository = careLogs.lock())
            run->watch = repository->watchLogsForTree(treeId, [deliver](const QList<CareLogEntity> &logs) { deliver(logs); }, fail);
        return run;
    });
    // The recent diary waits for the table's first pull, and shows the local rows even when it fails.
    _cache.define(views::recentCareLogs, [engine, careLogs, ensureReady](const QString &, Emit deliver, EmitError fail) -> std::shared_ptr<void> {
        auto run = std::make_shared<LiveViewRun>();
        if (engine) engine->subscribeToDomain(run->realtime.get());
        [](std::weak_ptr<LiveViewRun> run, TreeRepository::EnsureTableReady ready, std::weak_ptr<const CareLogRepository> careLogs,
           Emit deliver, EmitError fail) -> QCoro::Task<void> {
            // The failure is dropped on purpose and the watch is still set below; only an error
            // from the watch itself reaches fail.
            try {
                if (ready) co_await ready(QString::fromLatin1(kCareLogsTable));
            } catch (const std::exception &) {
            }
            auto live = run.lock();
            auto repository = careLogs.lock();
            if (!live || !repository) co_return;
            try {
                live->watch = repository->watchRecentLogs(100, [deliver](const QList<CareLogEntity> &logs) { deliver(logs); }, fail);
            } catch (const std::exception &error) {
                fail(QString::fromUtf8(error.what()));
            }
        }(run, ensureReady, careLogs, deliver, fail);
        return run;
    });
}

// The table name is taken by value because a coroutine keeps its parameters in its own frame
// across the wait. It ends normally whether the pull worked, failed or was not configured, so
// callers must not take its return as proof that the table is filled.
QCoro::Task<void> OrchardViews::dictionaryReady(QString table) const {
    if (!_ensureReady) co_return;
    try {
        auto pulling = _ensureReady(table);
        co_await std::move(pulling);
    } catch (const std::exception &) {
    }
}


// The domain "orchard" gets the adapter over the care schedule, and any other id shares the one
// generic repository. Without a source for that one the result is null, which callers have to
// check.
std::shared_ptr<ScheduleRepository> OrchardViews::scheduleRepository(const QString &domainId) const {
    if (domainId == QLatin1String("orchard")) return _scheduleAdapter;
    return _genericSchedules ? _genericSchedules() : nullptr;
}

// Creates the list at the first call and returns the same one afterwards. The caller gets a
// borrowed pointer; the list belongs to this object and ends with it.
DailyTaskList *OrchardViews::dailyTasks() {
    if (!_dailyTasks) {
        DailyTaskList::Inputs in;
        // Without the interface's list of domains the orchard's own schedule is listed.
        in.scheduleDomains = [this] {
            // Evaluated each time the list asks for its domains and not fixed here, so domains
            // supplied after the list was made still count.
            return _scheduleDomains ? _scheduleDomains()
                                     : QList<DailyTaskList::ScheduleDomain>{{QStringLiteral("orchard"), QStringLiteral("植物")}};
        };
        in.schedules = [this](const QString &domainId) { return scheduleRepository(domainId); };
        in.ensureReady = _ensureReady;
        in.trees = _trees;
        _dailyTasks = std::make_unique<DailyTaskList>(std::move(in));
        // Connected before the first reload, so a change raised during that reload is already
        // passed on.
        connect(_dailyTasks.get(), &DailyTaskList::changed, this, [this] {
            Q_EMIT viewsChanged();
            });
        _dailyTasks->reload();
    }
    return _dailyTasks.get();
}

void OrchardViews::reloadDailyTasks() {
    // Does nothing while no list has been made, because dailyTasks() loads a new list itself.
    if (_dailyTasks) _dailyTasks->reload();
}

OrchardViews::~OrchardViews() = default;

std::optional<int> OrchardViews::treeCount() {
    const auto trees = _cache.current<QList<TreeEntity>>(views::allTrees);
    // None means the cache holds no tree list at the moment, which is different from 0, the count
    // of a list that is known to be empty.
    if (!trees) return std::nullopt;
    return int(trees->size());
}


}  // namespace tl::orchard
