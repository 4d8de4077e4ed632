// The species profile repository against the real local backend: submissions written, merged and
// mirrored; sharing that reaches only the caller's own submission and turns into a community
// aggregate; the generation slot that only its holder may seed or fail; and a whole generation
// from a resolved profile through the scripted model server to the seeded aggregate.
#include <gtest/gtest.h>

#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/species_profile_repository.h"
#include "services/orchard/species_profile_state.h"
#include "services/state/keyed_view_cache.h"
#include "services/supabase/backend_types.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

const QString kHash = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

class SpeciesProfileRepositoryTest : public BackendSuite {
protected:
    std::unique_ptr<SpeciesProfileRepositoryImpl> repository(SyncDevice &d) {
        GlobalSyncController *controller = d.controller.get();
        return std::make_unique<SpeciesProfileRepositoryImpl>(
            d.client.get(), d.db.get(), [controller](QString table) { return controller->ensureTableReady(table); });
    }
    /// The backend error code of a failing call ("" when it did not fail).
    template <typename T>
    static QString errorCode(QCoro::Task<T> task) {
        try {
            runTask(std::move(task));
        } catch (const BackendException &e) {
            return e.error().code;
        }
        return {};
    }
    static qint64 version(SyncDevice &d, const char *table) {
        const Json row = runTask(d.client->from("orchard_dictionary_versions").select().eq("table_name", table).maybeSingle());
        return row.is_object() ? row.value("version", qint64(0)) : 0;
    }
    /// Writes a row of a dictionary table with the service key, as the dictionary's curators do.
    static void addToDictionary(const char *table, const Json &row) {
        const auto keys = parseJson(readFileBytes(dataDir->filePath("backend/keys.json")).value_or(QByteArray()));
        BackendClient service(BackendConfig{config.url, keys ? jsonString(*keys, "service_key") : QString()}, QString());
        runTask(service.from(table).upsert(row).execute());
    }
    static SubmissionDraft draft(std::optional<double> sunMin, std::optional<QString> tips = {}) {
        SubmissionDraft d;
        d.sunlightHoursMin = sunMin;
        d.careTips = tips;
        return d;
    }
};

// A save writes only its fields and returns the whole stored row, which is in the local copy at
// once; a later save of one field keeps the others, and clears a local soft delete.
TEST_F(SpeciesProfileRepositoryTest, SubmissionsAreMergedOnTheBackendAndMirroredLocally) {
    SyncDevice d;
    d.start(config.url, config.publishableKey, uniqueEmail("profile-save"), true);
    auto repo = repository(d);
    SubmissionDraft first = draft(5.5);
    first.stageThresholds = QList<double>{0.5, 2, 4, 12};
    const UserSpeciesSubmission saved = runTask(repo->upsertSpeciesSubmission("s-apple", first));
    EXPECT_EQ(saved.userId, d.userId());
    EXPECT_EQ(saved.sunlightHoursMin, 5.5);
    EXPECT_FALSE(saved.isShared);
    EXPECT_EQ(runTask(repo->getMySpeciesSubmission("s-apple")), saved);

    runTask(d.db->softDeleteGenericRow(saved.id, kSpeciesSubmissionsTable, QDateTime::currentDateTimeUtc()));
    EXPECT_EQ(runTask(repo->getMySpeciesSubmission("s-apple")), std::nullopt);
    const UserSpeciesSubmission edited = runTask(repo->upsertSpeciesSubmission("s-apple", draft(std::nullopt, QStringLiteral("多晒太阳"))));
    EXPECT_EQ(edited.id, saved.id);
    EXPECT_EQ(edited.sunlightHoursMin, 5.5);
    EXPECT_EQ(edited.stageThresholds, (QList<double>{0.5, 2, 4, 12}));
    EXPECT_EQ(edited.careTips, "多晒太阳");
    EXPECT_EQ(runTask(repo->getMySpeciesSubmission("s-apple")), edited);

    // A user cannot share by writing the flag itself.
    const Json forced = runTask(d.client->from(kCultivarSubmissionsTable)
                                    .upsert(Json{{"user_id", d.userId()}, {"cultivar_id", "c-x"}, {"is_shared", true}, {"weight", 50}},
                                            "user_id,cultivar_id")
                                    .select()
                                    .single());
    EXPECT_EQ(forced.value("is_shared", Json()), false);
    EXPECT_TRUE(forced.value("weight", Json()).is_null());

    // Signed out: no own submission, and no save.
    BackendClient signedOut(BackendConfig{config.url, config.publishableKey}, QString());
    SpeciesProfileRepositoryImpl nobody(&signedOut, d.db.get(), {});
    EXPECT_EQ(runTask(nobody.getMySpeciesSubmission("s-apple")), std::nullopt);
    EXPECT_THROW(runTask(nobody.upsertCultivarSubmission("c1", draft(1))), StateError);
}

// Sharing reaches only the caller's own submission; shared submissions become the community
// aggregate, whose table version rises so that devices pull it. Another user can neither share
// nor overwrite the owner's submission.
TEST_F(SpeciesProfileRepositoryTest, OnlyTheOwnerSharesAndSharesBecomeTheAggregate) {
    SyncDevice owner, other;
    owner.start(config.url, config.publishableKey, uniqueEmail("profile-owner"), true);
    other.start(config.url, config.publishableKey, uniqueEmail("profile-other"), true);
    auto mine = repository(owner);
    auto theirs = repository(other);
    SubmissionDraft values = draft(4, QStringLiteral("主人的要点"));
    values.stageThresholds = QList<double>{1, 3};
    const UserCultivarSubmission submission = runTask(mine->upsertCultivarSubmission("c-share", values));

    // The other user: sharing the owner's id finds no submission; writing the owner's row is refused.
    EXPECT_EQ(errorCode(theirs->shareCultivarSubmission(submission.id)), "P0002");
    EXPECT_EQ(errorCode(other.client->from(kCultivarSubmissionsTable)
                            .upsert(Json{{"user_id", owner.userId()}, {"cultivar_id", "c-share"}, {"care_tips", "被改"}}, "user_id,cultivar_id")
                            .execute()),
              "42501");
    EXPECT_EQ(errorCode(other.client->from(kCultivarSubmissionsTable).update(Json{{"care_tips", "被改"}}).eq("id", toStd(submission.id)).execute()),
              "");
    const UserCultivarSubmission otherOwn = runTask(theirs->upsertCultivarSubmission("c-share", draft(8)));
    EXPECT_NE(otherOwn.id, submission.id);
    const Json stored = runTask(owner.client->from(kCultivarSubmissionsTable).select().eq("id", toStd(submission.id)).single());
    EXPECT_EQ(stored.value("care_tips", Json()), "主人的要点");
    EXPECT_EQ(stored.value("is_shared", Json()), false);
    EXPECT_EQ(runTask(owner.dictionary->pull()).error, std::nullopt);
    EXPECT_EQ(runTask(mine->getCultivarAggregate("c-share")), std::nullopt);

    const qint64 before = version(owner, kCultivarAggregateTable);
    runTask(mine->shareCultivarSubmission(submission.id));
    runTask(theirs->shareCultivarSubmission(otherOwn.id));
    EXPECT_EQ(version(owner, kCultivarAggregateTable), before + 2);
    EXPECT_EQ(runTask(owner.dictionary->pull()).error, std::nullopt);
    const std::optional<CultivarProfileAggregate> aggregate = runTask(mine->getCultivarAggregate("c-share"));
    ASSERT_TRUE(aggregate);
    EXPECT_EQ(aggregate->source, AggregateSource::community);
    EXPECT_EQ(aggregate->sampleCount, 2);
    EXPECT_EQ(aggregate->sunlightHoursMin, 6.0);
    EXPECT_EQ(aggregate->careTips, "主人的要点");
    EXPECT_EQ(aggregate->stageThresholds, (QList<double>{1, 3}));
    // The owner's own copy says shared after the next generic pull.
    runTask(owner.controller->ensureTableReady(kCultivarSubmissionsTable));
    runTask(owner.generic->pullTable(kCultivarSubmissionsTable));
    EXPECT_TRUE(runTask(mine->getMyCultivarSubmission("c-share"))->isShared);
}

// One slot per target: the holder alone seeds (with its prompt's hash) or marks failure; a
// device refused the slot cannot blank the profile for everyone.
TEST_F(SpeciesProfileRepositoryTest, OnlyTheSlotHolderSeedsOrMarksFailure) {
    SyncDevice holder, other;
    holder.start(config.url, config.publishableKey, uniqueEmail("profile-holder"), true);
    other.start(config.url, config.publishableKey, uniqueEmail("profile-rival"), true);
    auto mine = repository(holder);
    auto theirs = repository(other);
    // Profiles are generated only for the dictionary's species and cultivars.
    addToDictionary("orchard_species", OrchardLocalFixture::speciesRow("s-slot", "slot", "试种", true));
    addToDictionary("orchard_cultivars", Json{{"id", "c-fail"}, {"species_id", "s-slot"}, {"canonical_name", "fail"}});
    EXPECT_EQ(errorCode(mine->requestAiGeneration("s-unknown", std::nullopt, "aux", kHash)), "P0002");

    EXPECT_EQ(errorCode(mine->requestAiGeneration("s-slot", std::nullopt, "m", "not-a-hash")), "22023");
    EXPECT_EQ(errorCode(mine->requestAiGeneration("s-slot", "c-slot", "m", kHash)), "22023");
    EXPECT_TRUE(runTask(mine->requestAiGeneration("s-slot", std::nullopt, "aux", kHash)));
    EXPECT_FALSE(runTask(theirs->requestAiGeneration("s-slot", std::nullopt, "aux", kHash)));

    AiAggregatePayload payload;
    payload.wateringStars = 3.5;
    payload.stageThresholds = QList<double>{0.5, 2, 4, 12};
    payload.model = QStringLiteral("aux");
    EXPECT_EQ(errorCode(theirs->seedAiSpeciesAggregate("s-slot", payload, kHash)), "42501");
    runTask(theirs->markAiFailed("s-slot", std::nullopt));  // answered, but changes nothing shared
    QString otherHash = kHash;
    otherHash[0] = u'f';
    EXPECT_EQ(errorCode(mine->seedAiSpeciesAggregate("s-slot", payload, otherHash)), "42501");

    const qint64 before = version(holder, kSpeciesAggregateTable);
    runTask(mine->seedAiSpeciesAggregate("s-slot", payload, kHash));
    EXPECT_EQ(version(holder, kSpeciesAggregateTable), before + 1);
    EXPECT_EQ(runTask(holder.dictionary->pull()).error, std::nullopt);
    const std::optional<SpeciesProfileAggregate> seeded = runTask(mine->getSpeciesAggregate("s-slot"));
    ASSERT_TRUE(seeded);
    EXPECT_EQ(seeded->source, AggregateSource::ai);
    EXPECT_EQ(seeded->wateringStars, 3.5);
    EXPECT_EQ(seeded->aiModel, "aux");
    EXPECT_TRUE(seeded->aiGeneratedAt);
    // Seeded targets are not generated again; a used slot seeds no more.
    EXPECT_FALSE(runTask(theirs->requestAiGeneration("s-slot", std::nullopt, "aux", kHash)));
    EXPECT_EQ(errorCode(mine->seedAiSpeciesAggregate("s-slot", payload, kHash)), "42501");

    // A failure mark: only the holder's reaches the backend's row; every caller's local copy
    // shows the marker at once, for both ids given.
    EXPECT_TRUE(runTask(mine->requestAiGeneration(std::nullopt, "c-fail", "aux", kHash)));
    runTask(theirs->markAiFailed("s-other", "c-fail"));
    EXPECT_EQ(runTask(other.client->from(kCultivarAggregateTable).select().eq("cultivar_id", "c-fail").execute()).size(), 0u);
    const std::optional<SpeciesProfileAggregate> localMarker = runTask(theirs->getSpeciesAggregate("s-other"));
    ASSERT_TRUE(localMarker);
    EXPECT_TRUE(localMarker->isFailureMarker());
    EXPECT_LT(localMarker->updatedAt.secsTo(QDateTime::currentDateTimeUtc()), 60);
    EXPECT_TRUE(runTask(theirs->getCultivarAggregate("c-fail"))->isFailureMarker());

    runTask(mine->markAiFailed(std::nullopt, "c-fail"));
    EXPECT_EQ(runTask(holder.dictionary->pull()).error, std::nullopt);
    EXPECT_TRUE(runTask(mine->getCultivarAggregate("c-fail"))->isFailureMarker());
    EXPECT_EQ(runTask(mine->getSpeciesAggregate("s-slot")), seeded);  // the pull left it as it was

    // Neither id: the procedure is called, nothing is patched.
    const auto rows = runTask(holder.db->listDictionaryRows(kSpeciesAggregateTable));
    runTask(mine->markAiFailed(std::nullopt, std::nullopt));
    EXPECT_EQ(runTask(holder.db->listDictionaryRows(kSpeciesAggregateTable)), rows);
}

// A tree with an empty profile: the resolved profile starts a generation with the user's
// auxiliary model, the seeded aggregate arrives with the dictionary pull, and the tick makes
// the profile resolve to the model's values; the care text the device wrote is not shared.
TEST_F(SpeciesProfileRepositoryTest, AnEmptyProfileIsGeneratedSeededAndResolved) {
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    ScriptedTurn turn;
    turn.textChunks = {QStringLiteral(R"({"sunlight_hours_min": 6.0, "sunlight_hours_max": "8.0", "watering_stars": 3.5, "care_tips": "保持土壤湿润", "stage_thresholds": [0.5, 2, 4, 12]})")};
    server.enqueue(turn);
    AiModel model;
    AiSubModel chat;
    chat.baseUrl = server.baseUrl();
    chat.model = QStringLiteral("aux-model");
    chat.apiKey = QStringLiteral("k");
    model.id = QStringLiteral("custom:aux");
    model.children[QStringLiteral("chat")] = chat;

    addToDictionary("orchard_species", OrchardLocalFixture::speciesRow("s-fig", "fig", "无花果", true));
    addToDictionary("orchard_dictionary_versions", Json{{"table_name", "orchard_species"}, {"version", 7}});

    SyncDevice d;
    d.start(config.url, config.publishableKey, uniqueEmail("profile-generate"), true);
    runTask(d.controller->onSignedIn(d.userId()));
    auto ready = [&d](QString table) { return d.controller->ensureTableReady(table); };
    auto species = std::make_shared<SpeciesRepository>(d.db.get(), ready);
    auto cultivars = std::make_shared<CultivarRepository>(d.db.get(), ready);
    const SpeciesEntity target = *runTask(species->getById("s-fig"));

    KeyedViewCache cache;
    GlobalSyncController *controller = d.controller.get();
    SpeciesProfileState state({species, cultivars, std::shared_ptr<SpeciesProfileRepository>(repository(d)),
                               [model]() -> QCoro::Task<std::optional<AiModel>> { co_return model; }, {},
                               [controller](QString reason) -> QCoro::Task<void> {
                                   co_await controller->requestDomainPull(SyncDomain::dictionary, reason);
                               }},
                              cache);
    TreeEntity tree;
    tree.id = QStringLiteral("t1");
    tree.speciesId = target.id;
    tree.plantDate = tree.createdAt = tree.updatedAt = QDateTime(QDate(2025, 3, 1), QTime(0, 0), Qt::UTC);
    const QString key = views::resolvedProfileKey(tree);
    const std::any first = runTask(cache.read(views::resolvedProfile, key));
    EXPECT_TRUE(std::any_cast<ResolvedSpeciesProfile>(first).aiPending);
    ASSERT_TRUE(spinUntil([&] {
        const auto p = cache.current<ResolvedSpeciesProfile>(views::resolvedProfile, key);
        return p && p->values.at(ProfileFieldKey::sunlightHoursMax).value.has_value();
    }, 15000));
    const ResolvedSpeciesProfile resolved = *cache.current<ResolvedSpeciesProfile>(views::resolvedProfile, key);
    EXPECT_EQ(resolved.values.at(ProfileFieldKey::sunlightHoursMax), (ResolvedValue{ProfileValue(8.0), ProfileSource::ai, 0}));
    EXPECT_FALSE(resolved.values.at(ProfileFieldKey::careTips).value.has_value());
    EXPECT_FALSE(resolved.aiPending);
    EXPECT_FALSE(resolved.aiFailed);
    EXPECT_EQ(server.requests().size(), 1);
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
