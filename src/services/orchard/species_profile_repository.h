#pragma once
// The profile sources of the signed-in user's orchard: the shared aggregates from the local
// dictionary mirror (the dictionary pull fills it), the user's own submissions from the local
// generic-row mirror (the generic pull fills it), submissions written straight to the backend
// and mirrored at once, and the backend procedures that share a submission and reserve, fail
// or seed an AI generation.
#include <functional>

#include "services/orchard/species_profile_model.h"

namespace tl {
class BackendClient;
class LocalDatabase;
}  // namespace tl

namespace tl::orchard {

class SpeciesProfileRepositoryImpl : public SpeciesProfileRepository {
public:
    using EnsureTableReady = std::function<QCoro::Task<void>(QString table)>;
    SpeciesProfileRepositoryImpl(BackendClient *client, LocalDatabase *db, EnsureTableReady ensureReady);

    QCoro::Task<std::optional<SpeciesProfileAggregate>> getSpeciesAggregate(QString speciesId) override;
    QCoro::Task<std::optional<CultivarProfileAggregate>> getCultivarAggregate(QString cultivarId) override;
    QCoro::Task<std::optional<UserSpeciesSubmission>> getMySpeciesSubmission(QString speciesId) override;
    QCoro::Task<std::optional<UserCultivarSubmission>> getMyCultivarSubmission(QString cultivarId) override;
    QCoro::Task<UserSpeciesSubmission> upsertSpeciesSubmission(QString speciesId, SubmissionDraft draft) override;
    QCoro::Task<UserCultivarSubmission> upsertCultivarSubmission(QString cultivarId, SubmissionDraft draft) override;
    QCoro::Task<void> shareSpeciesSubmission(QString submissionId) override;
    QCoro::Task<void> shareCultivarSubmission(QString submissionId) override;
    QCoro::Task<bool> requestAiGeneration(std::optional<QString> speciesId, std::optional<QString> cultivarId, QString model,
                                          QString promptHash) override;
    QCoro::Task<void> markAiFailed(std::optional<QString> speciesId, std::optional<QString> cultivarId) override;
    QCoro::Task<void> seedAiSpeciesAggregate(QString speciesId, AiAggregatePayload payload, QString promptHash) override;
    QCoro::Task<void> seedAiCultivarAggregate(QString cultivarId, AiAggregatePayload payload, QString promptHash) override;

private:
    /// The local aggregate row of the target, read; a row that does not read fails the lookup.
    QCoro::Task<std::optional<Json>> aggregateRow(QString table, QString idKey, QString id);
    /// The user's newest live local submission of the target; rows that do not read are skipped.
    template <typename Submission>
    QCoro::Task<std::optional<Submission>> mySubmission(QString table, QString idKey, QString id);
    QCoro::Task<Json> upsertSubmission(QString table, QString idKey, QString id, SubmissionDraft draft);
    QCoro::Task<void> mirrorSubmission(QString table, Json row);
    QCoro::Task<void> patchDictionary(QString table, QString id, Json row);
    QCoro::Task<void> seed(QString procedure, QString idArgument, QString id, AiAggregatePayload payload, QString promptHash);

    BackendClient *_client;
    LocalDatabase *_db;
    EnsureTableReady _ensureReady;
};

}  // namespace tl::orchard
