#pragma once
// Names the species of a plant the way the user said it ("钦蜜九号百香果", "Fuji apple"): one
// JSON answer of the auxiliary model (Chinese, Latin and English names, a cultivar part split
// off, a confidence), whose names are then looked up exactly (ignoring case) in the species
// dictionary. No fuzzy matching and no lookup of the user's own words: only the model's names.
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "models/ai_model.h"
#include "services/orchard/species_dictionary.h"

namespace tl {
class SessionCostAccumulator;
}

namespace tl::orchard {

enum class SpeciesClassificationKind { matched, notInDictionary, uncertain };
enum class SpeciesClassifierConfidence { high, medium, low, unknown };

struct SpeciesClassification {
    SpeciesClassificationKind kind = SpeciesClassificationKind::uncertain;
    std::optional<SpeciesEntity> species;          // matched only
    std::optional<QString> cultivarPart;           // matched only, trimmed, never empty
    std::optional<QString> classifierSpeciesGuess;  // the model's own name of the species
    std::optional<QString> reason;                 // notInDictionary only
    bool operator==(const SpeciesClassification &) const = default;
};

class SpeciesClassifier {
public:
    /// The auxiliary model (its own failures reach the caller), and the species list in
    /// dictionary order once the dictionary is ready.
    using ModelSource = std::function<QCoro::Task<std::optional<AiModel>>()>;
    using SpeciesSource = std::function<QCoro::Task<QList<SpeciesEntity>>()>;

    SpeciesClassifier(ModelSource model, SpeciesSource species) : _model(std::move(model)), _species(std::move(species)) {}

    /// Throws ArgumentError "plantPhrase must not be empty", StateError "请先在设置中配置辅助模型"
    /// without a usable auxiliary model, the JSON client's errors, and ArgumentError when a name
    /// in the answer is not a text. The call's usage is added to `cost`.
    QCoro::Task<SpeciesClassification> classify(QString plantPhrase, SessionCostAccumulator *cost) const;

    static QString buildSystemPrompt(const QList<SpeciesEntity> &species);
    static QString buildUserPrompt(const QString &phrase);
    /// The first species whose canonical, Chinese or English name or an alias equals `name`,
    /// ignoring case.
    static std::optional<SpeciesEntity> lookupExact(const QList<SpeciesEntity> &species, const QString &name);

private:
    ModelSource _model;
    SpeciesSource _species;
};

}  // namespace tl::orchard
