#pragma once
// Asks the auxiliary model for the care profile of a species or cultivar nobody has contributed
// to yet, and stores the answer on the backend as that target's AI aggregate, which then serves
// every user until community contributions replace it. The backend grants one generation slot
// per target, so of all devices that find the profile empty only one asks a model.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "models/ai_model.h"
#include "services/orchard/species_profile_model.h"

namespace tl {
class SessionCostAccumulator;
}

namespace tl::orchard {

class SpeciesAiGenerator {
public:
    /// The profile repository of the signed-in user (throws before sign-in).
    using RepositorySource = std::function<std::shared_ptr<SpeciesProfileRepository>()>;
    /// The auxiliary model; its own failures reach the caller.
    using ModelSource = std::function<QCoro::Task<std::optional<AiModel>>()>;
    /// Charged with the model calls' usage (may answer none).
    using CostSource = std::function<SessionCostAccumulator *()>;

    SpeciesAiGenerator(RepositorySource repository, ModelSource model, CostSource cost = {})
        : _repository(std::move(repository)), _model(std::move(model)), _cost(std::move(cost)) {}

    /// True when an AI aggregate was seeded. False without a usable model or a granted slot
    /// (nothing is marked then: another device may hold the slot, and this device's lack of a
    /// model says nothing about the target), and after three unusable answers, which mark the
    /// target failed. The target is the cultivar when one is given, else the species.
    QCoro::Task<bool> generate(SpeciesEntity species, std::optional<CultivarEntity> cultivar) const;

    static QString systemPrompt();
    static QString userPrompt(const SpeciesEntity &species, const std::optional<CultivarEntity> &cultivar);
    /// SHA-256 of "<species canonical name>:<cultivar canonical name or ->", lower-case hex.
    static QString promptHash(const SpeciesEntity &species, const std::optional<CultivarEntity> &cultivar);
    /// Reads one answer; throws ArgumentError when a value cannot be taken.
    static AiAggregatePayload readAnswer(const Json &answer, const QString &model);

private:
    RepositorySource _repository;
    ModelSource _model;
    CostSource _cost;
};

}  // namespace tl::orchard
