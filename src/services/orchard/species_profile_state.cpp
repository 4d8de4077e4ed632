/*
 * Resolves a tree's profile and, while that profile still waits for AI data, starts a background
 * generation that the caller does not wait for. resolveProfile gathers the aggregates, lets the
 * resolver combine them and calls startGeneration, which claims the tree's key in the registry.
 * When the run ends it frees the key and bumps the tick, which invalidates the cached profiles so
 * they are resolved again. A key in the skipped set stops that cycle from starting another run
 * until retryGeneration removes it. Runs share ownership of what they use, so they can finish
 * after the state object is gone.
 */
#include "services/orchard/species_profile_state.h"

#include <QPointer>

#include "services/state/keyed_view_cache.h"
#include "utils/errors.h"

namespace tl::orchard {
namespace {

/// One generation in the background; its end is announced only by the tick.
QCoro::Task<void> runGeneration(QString key, std::shared_ptr<ProfileGenerationRegistry> registry,
                                std::shared_ptr<const SpeciesAiGenerator> generator, SpeciesEntity species,
                                std::optional<CultivarEntity> cultivar, SpeciesProfileState::DictionaryPull pull,
                                std::shared_ptr<QSet<QString>> skipped) {
    // The value that remains when generate throws; a normal return replaces it with ai_seed for
    // true or ai_slot_fail for false.
    QString reason = QStringLiteral("ai_failed");
    try {
        auto generation = generator->generate(species, cultivar);
        if (co_await std::move(generation)) reason = QStringLiteral("ai_seed");
        else reason = QStringLiteral("ai_slot_fail");
    } catch (const std::exception &) {
        // A failure without a granted slot's verdict is this device's alone: nothing is marked
        // shared, and the pull brings whatever another device may have seeded meanwhile.
    }
    // Without a seed this session stops asking until the user retries; a target whose granted
    // attempts all failed also carries the shared failure mark by now.
    if (reason != QLatin1String("ai_seed")) skipped->insert(key);
    // The pull comes before the tick so that the profiles computed again read the new rows. Its
    // failure is swallowed, because otherwise the key would stay in flight and block later runs
    // for it.
    try {
        if (pull) {
            auto pulled = pull(reason);
            co_await std::move(pulled);
        }
    } catch (const std::exception &) {
    }
    // Freed before the tick: listeners run inside bump, and a profile that is still pending could
    // not start a new run while its key was held.
    registry->finish(key);
    registry->bump();
}

}  // namespace

// The resolvedProfile definition parses this text back into a tree, so toJson has to keep
// everything that resolving needs.
QString views::resolvedProfileKey(const TreeEntity &tree) { return fromStd(tree.toJson().dump()); }

// ---- the registry ----------------------------------------------------------------------------

QString ProfileGenerationRegistry::keyOf(const TreeEntity &tree) {
    // Two trees of species s1 without a cultivar both give "s1|_", so they share one run and one
    // failure.
    return tree.speciesId.value_or(QStringLiteral("_")) + u'|' + tree.cultivarId.value_or(QStringLiteral("_"));
}

bool ProfileGenerationRegistry::tryStart(const QString &key) {
    if (_inFlight.contains(key)) return false;
    _inFlight.insert(key);
    return true;
}

void ProfileGenerationRegistry::finish(const QString &key) { _inFlight.remove(key); }

int ProfileGenerationRegistry::bump() {
    // Raised before the signal, so a listener that calls tick() sees the new value: from 4,
    // listeners get 5 and the caller gets 4.
    const int previous = _tick++;
    Q_EMIT ticked(_tick);
    return previous;
}

// ---- the signed-in state ---------------------------------------------------------------------

SpeciesProfileState::SpeciesProfileState(Inputs in, KeyedViewCache &cache, QObject *parent)
    : QObject(parent),
      _profiles(in.profiles),
      _resolver(std::make_shared<SpeciesProfileResolver>(in.species, in.cultivars, in.profiles)),
      _pullDictionary(std::move(in.pullDictionary)),
      _cache(&cache) {
    // The generator and the submission views hold the repository weakly, so they do not keep it
    // alive after sign-out; a late read then throws StateError.
    std::weak_ptr<SpeciesProfileRepository> profiles = _profiles;
    _generator = std::make_shared<SpeciesAiGenerator>(
        [profiles]() -> std::shared_ptr<SpeciesProfileRepository> {
            auto repository = profiles.lock();
            if (!repository) throw StateError(QStringLiteral("speciesProfileRepositoryProvider read before sign-in."));
            return repository;
        },
        std::move(in.auxiliaryModel), std::move(in.cost));

    QPointer<SpeciesProfileState> self(this);
    // The cache may outlive this object, so the state is reached through a guarded pointer. The
    // stored value is a ResolvedSpeciesProfile inside std::any, and readers must cast to exactly
    // that type.
    cache.defineFuture(views::resolvedProfile, [self](QString key) -> QCoro::Task<std::any> {
        const std::optional<Json> json = parseJson(key);
        if (!json) throw ArgumentError(QStringLiteral("a resolved profile is keyed by a tree's JSON"));
        const TreeEntity tree = TreeEntity::fromJson(*json);
        if (!self) throw StateError(QStringLiteral("speciesProfileResolverProvider read before sign-in."));
        auto resolution = self->resolveProfile(tree);
        co_return std::any(co_await std::move(resolution));
    });
    // No submission is stored as an empty optional inside the std::any, not as an empty std::any.
    // The locked pointer keeps the repository alive until the lookup ends.
    cache.defineFuture(views::mySpeciesSubmission, [profiles](QString speciesId) -> QCoro::Task<std::any> {
        auto repository = profiles.lock();
        if (!repository) throw StateError(QStringLiteral("speciesProfileRepositoryProvider read before sign-in."));
        auto lookup = repository->getMySpeciesSubmission(speciesId);
        co_return std::any(co_await std::move(lookup));
    });
    cache.defineFuture(views::myCultivarSubmission, [profiles](QString cultivarId) -> QCoro::Task<std::any> {
        auto repository = profiles.lock();
        if (!repository) throw StateError(QStringLiteral("speciesProfileRepositoryProvider read before sign-in."));
        auto lookup = repository->getMyCultivarSubmission(cultivarId);
        co_return std::any(co_await std::move(lookup));
    });
    // Every bump computes every live resolved profile again.
    QPointer<KeyedViewCache> watched(&cache);
    // With this object as context the connection ends when it is destroyed, even if a running
    // generation still keeps the registry alive.
    connect(_generations.get(), &ProfileGenerationRegistry::ticked, this, [watched] {
        if (watched) watched->invalidateAll(views::resolvedProfile);
    });
}

QCoro::Task<ResolvedSpeciesProfile> SpeciesProfileState::resolveProfile(TreeEntity tree) {
    // Collaborators held for the whole resolution, which may outlive a sign-out.
    const std::shared_ptr<SpeciesProfileRepository> profiles = _profiles;
    const std::shared_ptr<const SpeciesProfileResolver> resolver = _resolver;
    const std::shared_ptr<QSet<QString>> skipped = _skipped;
    QPointer<SpeciesProfileState> self(this);

    auto effective = resolver->resolveEffectiveSpeciesId(tree);
    const std::optional<QString> speciesId = co_await std::move(effective);
    std::optional<SpeciesProfileAggregate> speciesAggregate;
    std::optional<CultivarProfileAggregate> cultivarAggregate;
    // Without an effective species neither aggregate is looked up, even when the tree names a
    // cultivar.
    if (speciesId) {
        auto lookup = profiles->getSpeciesAggregate(*speciesId);
        speciesAggregate = co_await std::move(lookup);
        if (tree.cultivarId) {
            auto cultivarLookup = profiles->getCultivarAggregate(*tree.cultivarId);
            cultivarAggregate = co_await std::move(cultivarLookup);
        }
    }
    auto resolution = resolver->resolveWith(tree, speciesAggregate, cultivarAggregate);
    ResolvedSpeciesProfile profile = co_await std::move(resolution);

    const QString key = ProfileGenerationRegistry::keyOf(tree);
    // A generation already gave up on this key, so the profile is shown as failed. Starting again
    // here would loop, since each ending run makes the live profiles resolve again.
    if (profile.aiPending && skipped->contains(key)) {
        profile.aiPending = false;
        profile.aiFailed = true;
    } else if (profile.aiPending && profile.species && self) {
        // The object may have been destroyed during the waits, hence the check of self. The
        // profile is returned still pending; the tick at the end of the run brings the next
        // result.
        self->startGeneration(tree, profile);
    }
    co_return profile;
}

void SpeciesProfileState::startGeneration(const TreeEntity &tree, const ResolvedSpeciesProfile &profile) {
    // Checked and taken in one step before any wait, so trees of the same ids start one run.
    const QString key = ProfileGenerationRegistry::keyOf(tree);
    // A second tree with the same key returns here and gets its result from the tick of the run
    // under way.
    if (!_generations->tryStart(key)) return;
    // The task is dropped on purpose: a QCoro coroutine starts at once and continues without its
    // task object. Its arguments are passed by value so that they outlive this call. The species
    // is dereferenced unchecked, because resolveProfile calls this only when it is set.
    runGeneration(key, _generations, _generator, *profile.species, profile.cultivar, _pullDictionary, _skipped);
}

void SpeciesProfileState::retryGeneration(const TreeEntity &tree) {
    // Removed before the invalidation, or the new resolution would find the key and report failure
    // again.
    _skipped->remove(ProfileGenerationRegistry::keyOf(tree));
    // Only the view of exactly this tree is computed again now; other trees with the same key
    // follow at the next tick.
    if (_cache) _cache->invalidate(views::resolvedProfile, views::resolvedProfileKey(tree));
}

}  // namespace tl::orchard
