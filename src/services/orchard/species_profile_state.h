#pragma once
// The shared profile values of the signed-in orchard (a tree's resolved profile, the user's own
// submissions) and the start of AI generation when a tree's profile is empty: one generation per
// species-and-cultivar key at a time in the signed-in orchard, and a tick that makes every live
// resolved profile compute again when a generation ends.
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "services/orchard/species_ai_generator.h"
#include "services/orchard/species_profile_model.h"

namespace tl {
class KeyedViewCache;
}

namespace tl::orchard {

namespace views {
inline const QString resolvedProfile = QStringLiteral("resolvedProfileProvider");
inline const QString mySpeciesSubmission = QStringLiteral("mySpeciesSubmissionProvider");
inline const QString myCultivarSubmission = QStringLiteral("myCultivarSubmissionProvider");
/// The key of `resolvedProfile`: the tree's JSON, so an edited tree is a new key.
QString resolvedProfileKey(const TreeEntity &tree);
}  // namespace views

/// The generations now running and the tick, kept by the signed-in state (a generation that
/// outlives its sign-in still ends in it, heard by nobody).
class ProfileGenerationRegistry : public QObject {
    Q_OBJECT
public:
    /// "<species id or _>|<cultivar id or _>".
    static QString keyOf(const TreeEntity &tree);

    /// Adds the key unless it is running; whether it was added.
    bool tryStart(const QString &key);
    void finish(const QString &key);
    bool isRunning(const QString &key) const { return _inFlight.contains(key); }

    int tick() const { return _tick; }
    /// Adds 1 and notifies; returns the previous value.
    int bump();

Q_SIGNALS:
    void ticked(int tick);

private:
    QSet<QString> _inFlight;
    int _tick = 0;
};

class SpeciesProfileState : public QObject {
    Q_OBJECT
public:
    /// Requests a pull of the dictionary domain and waits until it has run.
    using DictionaryPull = std::function<QCoro::Task<void>(QString reason)>;

    struct Inputs {
        std::shared_ptr<const SpeciesRepository> species;
        std::shared_ptr<const CultivarRepository> cultivars;
        std::shared_ptr<SpeciesProfileRepository> profiles;
        SpeciesAiGenerator::ModelSource auxiliaryModel;
        SpeciesAiGenerator::CostSource cost;
        DictionaryPull pullDictionary;
    };
    /// Defines the three values in `cache`, which must outlive this object.
    SpeciesProfileState(Inputs inputs, KeyedViewCache &cache, QObject *parent = nullptr);

    std::shared_ptr<SpeciesProfileRepository> repository() const { return _profiles; }
    std::shared_ptr<const SpeciesProfileResolver> resolver() const { return _resolver; }
    std::shared_ptr<const SpeciesAiGenerator> generator() const { return _generator; }
    /// The generations of this sign-in; the pages follow its tick.
    ProfileGenerationRegistry *generations() const { return _generations.get(); }

    /// The tree's resolved profile; starts a generation (not waited for) when it is pending.
    QCoro::Task<ResolvedSpeciesProfile> resolveProfile(TreeEntity tree);
    /// The user asked again for the tree's profile after a generation gave up: it is resolved
    /// afresh, and generated when it is still empty.
    void retryGeneration(const TreeEntity &tree);

private:
    void startGeneration(const TreeEntity &tree, const ResolvedSpeciesProfile &profile);

    std::shared_ptr<SpeciesProfileRepository> _profiles;
    std::shared_ptr<const SpeciesProfileResolver> _resolver;
    std::shared_ptr<const SpeciesAiGenerator> _generator;
    DictionaryPull _pullDictionary;
    QPointer<KeyedViewCache> _cache;
    std::shared_ptr<ProfileGenerationRegistry> _generations = std::make_shared<ProfileGenerationRegistry>();
    /// The keys whose generation this user's session could not run or that ended without a
    /// seed: their trees show as failed, and resolving them starts nothing, until the user
    /// retries. Kept by the signed-in state, so the next user starts afresh.
    std::shared_ptr<QSet<QString>> _skipped = std::make_shared<QSet<QString>>();
};

}  // namespace tl::orchard
