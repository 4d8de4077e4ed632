// The pest repository: dictionary reads over the local copy (filters, orders, limits), reports
// written locally first with a date-only report time, and, against the real local backend,
// reports that upload once the network returns, updates that keep the other columns, and
// seasonal alerts that only their owner reads and dismisses.
#include <gtest/gtest.h>

#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/orchard_views.h"
#include "services/orchard/pest_repository.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// Works on a copy and overwrites timestamps that the row already has.
Json stamped(Json row) {
    row["created_at"] = "2025-01-01T00:00:00Z";
    row["updated_at"] = "2025-01-01T00:00:00Z";
    return row;
}

// The extra columns are merged over the basic ones, so they can replace them, but the timestamps
// are set last and win over both.
Json pestRow(const char *id, const char *canonical, const char *zh, bool verified, Json extra = Json::object()) {
    Json row{{"id", id}, {"canonical_name", canonical}, {"display_name_zh", zh}, {"is_verified", verified}};
    row.update(extra);
    return stamped(row);
}

// The ids keep the order of the records, so comparing them checks sorting and filtering together.
template <typename T>
QStringList idsOf(const QList<T> &records) {
    QStringList out;
    for (const T &r : records) out << r.id;
    return out;
}

// The fixture is the base, so the database exists before repo is built and is destroyed after it.
// Clearing signedIn signs the user out in the middle of a test, because the repository asks
// through the function instead of keeping an answer.
struct LocalPests : OrchardLocalFixture {
    bool signedIn = true;
    // With neither a client nor a sync service, reports can go only to the local database.
    PestRepositoryImpl repo{nullptr, db.get(), nullptr, [this] { return signedIn ? std::optional(userId) : std::nullopt; }};

    // Several fields are filled with values that createReport has to ignore: the foreign user and
    // both treatment times. The tests check that they do not come back.
    PestReportEntity report(const QString &treeId, QDateTime reportedAt) {
        PestReportEntity r;
        r.treeId = treeId;
        r.pestId = QStringLiteral("p-aphid");
        r.reportedAt = reportedAt;
        r.userId = QStringLiteral("someone-else");  // the signed-in user is written instead
        r.treatmentStartedAt = reportedAt;
        r.resolvedAt = reportedAt;
        return r;
    }
};

TEST(PestRepositoryLocal, PestsAreFoundByTheLowerCasedQueryAndListedVerifiedFirst) {
    LocalPests f;
    // The rows are not in the expected order, and the unverified one comes first, so a missing
    // sort would show.
    f.setDictionary(kPestsTable, {pestRow("p-aphid", "aphid", "蚜虫", false), pestRow("p-en", "green-bug", "绿虫", true, {{"display_name_en", "Aphid Green"}}),
                                  pestRow("p-rust", "rust", "锈病", true), pestRow("p-mite", "spider-mite", "红蜘蛛", true)});
    // The query is trimmed and lower-cased to "aphid" before it is matched.
    EXPECT_EQ(idsOf(runTask(f.repo.listPests(QStringLiteral("  APHID ")))), QStringList{"p-aphid"});  // not "Aphid Green"
    // A part of the Chinese name is enough: 蜘蛛 is found inside 红蜘蛛.
    EXPECT_EQ(idsOf(runTask(f.repo.listPests(QStringLiteral("蜘蛛")))), QStringList{"p-mite"});
    // Verified first, then by Chinese name in code-unit order; a blank query keeps everything.
    EXPECT_EQ(idsOf(runTask(f.repo.listPests(QStringLiteral("   ")))), (QStringList{"p-mite", "p-en", "p-rust", "p-aphid"}));
    // The limit applies after sorting. Among the verified pests 红 (U+7EA2) comes before 绿 (U+7EFF)
    // and 锈 (U+9508), so the first two are the mite and the green bug.
    EXPECT_EQ(idsOf(runTask(f.repo.listPests(std::nullopt, 2))), (QStringList{"p-mite", "p-en"}));

    QList<Json> many;
    // The numbers are padded to two digits because names sort as text: without padding, 虫10 would
    // come before 虫2. The temporary strings behind c_str() live until the end of the statement, by
    // which time the row has its own copy.
    for (int i = 0; i < 25; ++i) many << pestRow(toStd(QStringLiteral("p%1").arg(i, 2, 10, QLatin1Char('0'))).c_str(), "x", toStd(QStringLiteral("虫%1").arg(i, 2, 10, QLatin1Char('0'))).c_str(), false);
    f.setDictionary(kPestsTable, many);
    // Of the 25 names 虫00 to 虫24, a limit of 20 keeps those up to 虫19.
    const QList<PestEntity> first = runTask(f.repo.listPests(std::nullopt, 20));
    ASSERT_EQ(first.size(), 20);
    EXPECT_EQ(first.first().id, "p00");
    EXPECT_EQ(first.last().id, "p19");
}

TEST(PestRepositoryLocal, SusceptibilitiesAndTreatmentsAreFilteredAndOrdered) {
    LocalPests f;
    auto sp = [](const char *id, const char *species, Json cultivar, Json susceptibility) {
        return Json{{"id", id}, {"species_id", species}, {"cultivar_id", cultivar}, {"pest_id", "p"}, {"susceptibility", susceptibility}};
    };
    f.setDictionary(kSpeciesPestsTable, {sp("wide", "apple", nullptr, 2), sp("b", "apple", "B", 4), sp("c", "apple", "C", 5),
                                         sp("pear", "pear", nullptr, 5)});
    // Without a cultivar, all rows of the species come back, ordered by susceptibility from high
    // to low: 5, 4, 2.
    EXPECT_EQ(idsOf(runTask(f.repo.listSpeciesPests(QStringLiteral("apple")))), (QStringList{"c", "b", "wide"}));
    // A cultivar narrows the list to its own rows plus those with a null cultivar, which hold for
    // the whole species. The row for C drops out although it has the highest value.
    EXPECT_EQ(idsOf(runTask(f.repo.listSpeciesPests(QStringLiteral("apple"), QStringLiteral("B")))), (QStringList{"b", "wide"}));

    auto treatment = [](QString id, bool published, Json targets, Json species, Json rating, int adoptions) {
        return stamped(Json{{"id", id}, {"title", id}, {"is_published", published}, {"target_pest_ids", targets},
                            {"applicable_species_ids", species}, {"rating_avg", rating}, {"adoption_count", adoptions}});
    };
    // The rows that must stay out have the top rating of 5, so each would lead the list if its
    // filter failed: the draft is unpublished, "other" targets another pest, and "untargeted" has
    // no targets at all.
    f.setDictionary(kPestTreatmentsTable, {treatment("draft", false, {"p"}, nullptr, 5, 0), treatment("unrated", true, {"p"}, nullptr, nullptr, 9),
                                           treatment("zero", true, {"p"}, Json::array(), 0.0, 0), treatment("pear", true, {"p"}, {"pear"}, 4.5, 0),
                                           treatment("apple", true, {"p"}, {"apple"}, 4.5, 3), treatment("other", true, {"q"}, nullptr, 5, 0),
                                           treatment("untargeted", true, nullptr, nullptr, 5, 0)});
    // Sorted by rating, then by adoptions: apple and pear tie at 4.5, and 3 adoptions beat 0. A
    // rating of 0.0 still comes before no rating, even though the unrated treatment has 9
    // adoptions.
    EXPECT_EQ(idsOf(runTask(f.repo.listTreatments(QStringLiteral("p")))), (QStringList{"apple", "pear", "zero", "unrated"}));
    // A null list and an empty list of species both mean that the treatment suits any species, so
    // only pear is dropped.
    EXPECT_EQ(idsOf(runTask(f.repo.listTreatments(QStringLiteral("p"), QStringLiteral("apple")))), (QStringList{"apple", "zero", "unrated"}));
    // Unpublished treatments are still found by id.
    EXPECT_EQ(runTask(f.repo.getTreatment(QStringLiteral("draft")))->title, "draft");

    QList<Json> many;
    // The ratings run from 0 to 50, one more row than the default limit of 50, so t0 with the
    // lowest rating is the one cut off.
    for (int i = 0; i < 51; ++i) many << treatment(QStringLiteral("t%1").arg(i), true, {"p"}, nullptr, i, 0);
    f.setDictionary(kPestTreatmentsTable, many);
    const QList<PestTreatmentEntity> best = runTask(f.repo.listTreatments(QStringLiteral("p")));
    ASSERT_EQ(best.size(), 50);
    EXPECT_EQ(best.first().id, "t50");
    EXPECT_EQ(best.last().id, "t1");

    // A list column of the wrong kind fails the call; one unreadable row fails every read.
    f.setDictionary(kPestTreatmentsTable, {treatment("bad", true, "p", nullptr, 1, 0)});
    EXPECT_THROW(runTask(f.repo.listTreatments(QStringLiteral("p"))), ArgumentError);
    // Written past setDictionary, which needs an object with an id: "[1]" is valid JSON but cannot
    // be a pest row.
    runTask(f.db->replaceDictionary({LocalDictionaryRowsCompanion::insert(QString::fromLatin1(kPestsTable), "x", "[1]")},
                                    QString::fromLatin1(kPestsTable)));
    EXPECT_THROW(runTask(f.repo.listPests()), ArgumentError);
}

TEST(PestRepositoryLocal, AReportIsStoredWithTheDateOfItsOwnZoneAndTheSignedInUser) {
    LocalPests f;
    // 01:30 on 4 March at +08:00 is 17:30 on 3 March in UTC: each form keeps its own date.
    const QDateTime east(QDate(2025, 3, 4), QTime(1, 30), Qt::OffsetFromUTC, 8 * 3600);
    // The same instant is reported twice, once at +08:00 and once in UTC. The date is taken from
    // the value as it was passed, so the two reports get different days.
    const PestReportEntity local = runTask(f.repo.createReport(f.report(QStringLiteral("t1"), east)));
    const PestReportEntity utc = runTask(f.repo.createReport(f.report(QStringLiteral("t1"), east.toUTC())));
    // The time of day is dropped: what comes back is midnight, in the device's zone, of the stored
    // date.
    EXPECT_EQ(local.reportedAt, QDateTime(QDate(2025, 3, 4), QTime(0, 0)));
    EXPECT_EQ(utc.reportedAt, QDateTime(QDate(2025, 3, 3), QTime(0, 0)));
    // The user id in the report passed in was "someone-else".
    EXPECT_EQ(local.userId, f.userId);
    EXPECT_FALSE(local.id.isEmpty());
    EXPECT_NE(local.id, utc.id);
    EXPECT_EQ(local.createdAt, local.updatedAt);
    // A new report has no treatment yet, so the start and end times set by the helper are
    // discarded.
    EXPECT_EQ(local.treatmentStartedAt, std::nullopt);
    EXPECT_EQ(local.resolvedAt, std::nullopt);

    // The stored text is checked as well as the entity, because a decoded entity cannot show
    // whether a column was left out or written as null. Here treatment_id and resolved_at are left
    // out, while notes is present with null.
    const Json stored = *parseJson(runTask(f.db->getGenericRow(local.id, QString::fromLatin1(kPestReportsTable)))->entityJson);
    EXPECT_EQ(stored["reported_at"], "2025-03-04");
    EXPECT_FALSE(stored.contains("treatment_id"));
    EXPECT_FALSE(stored.contains("resolved_at"));
    EXPECT_EQ(stored["notes"], nullptr);

    // Newest report date first; other trees' reports stay out.
    runTask(f.repo.createReport(f.report(QStringLiteral("t2"), QDateTime(QDate(2025, 5, 1), QTime(9, 0)))));
    // The t2 report has the latest date and would come first if the tree filter failed. The other
    // two follow by date, 4 March before 3 March.
    EXPECT_EQ(idsOf(runTask(f.repo.listReportsForTree(QStringLiteral("t1")))), (QStringList{local.id, utc.id}));

    // A report not (yet) in the local rows is not created by an update.
    PestReportEntity unknown = local;
    unknown.id = QStringLiteral("not-pulled");
    // The call returns normally, so a caller is not told that nothing was written.
    runTask(f.repo.updateReport(unknown));
    EXPECT_FALSE(runTask(f.db->getGenericRow(QStringLiteral("not-pulled"), QString::fromLatin1(kPestReportsTable))));

    // Signed out, reading and writing behave differently: the list is simply empty, but creating a
    // report fails.
    f.signedIn = false;
    EXPECT_TRUE(runTask(f.repo.listReportsForTree(QStringLiteral("t1"))).isEmpty());
    try {
        runTask(f.repo.createReport(f.report(QStringLiteral("t1"), east)));
        ADD_FAILURE() << "a report was written signed out";
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "not authenticated");
    }
}

TEST(PestRepositoryLocal, OnlyTheTreesOpenAlertsAreWatchedNewestFirst) {
    LocalPests f;
    auto alert = [](const char *id, const char *tree, const char *triggered, Json dismissed) {
        return Json{{"id", id}, {"user_id", "u"}, {"tree_id", tree}, {"pest_id", "p"}, {"triggered_at", triggered}, {"dismissed_at", dismissed}};
    };
    // "gone" has the latest time of t1's alerts but is dismissed, and "other" belongs to another
    // tree, so either would lead the list if it got through.
    f.setDictionary(kPestAlertsTable, {alert("old", "t1", "2025-04-01T00:00:00Z", nullptr), alert("new", "t1", "2025-05-01T00:00:00Z", nullptr),
                                       alert("gone", "t1", "2025-06-01T00:00:00Z", "2025-06-02T00:00:00Z"),
                                       alert("other", "t2", "2025-06-01T00:00:00Z", nullptr)});
    // Declared before the watch, so it is destroyed after the callback that writes to it.
    QList<PestAlertEntity> seen;
    auto watch = f.repo.watchAlertsForTree(QStringLiteral("t1"), [&](const QList<PestAlertEntity> &alerts) { seen = alerts; });
    // An empty first delivery is not an answer yet, so the wait goes on until alerts arrive.
    ASSERT_TRUE(spinUntil([&] { return !seen.isEmpty(); }));
    EXPECT_EQ(idsOf(seen), (QStringList{"new", "old"}));
}

// The pages' shared views: a tree's reports wait for the table's first pull (and fail with it);
// its alerts show whatever the dictionary pull did.
TEST(PestRepositoryLocal, TheTreesViewsFollowTheLocalRowsOnceTheTablesAreReady) {
    OrchardLocalFixture f;
    OrchardViews::Inputs in;
    in.db = f.db.get();
    in.currentUserId = [&f] { return std::optional<QString>(f.userId); };
    bool offline = false;
    // The flag is captured by reference, so setting it later makes the following checks fail
    // without building new views.
    in.ensureReady = [&offline](QString table) -> QCoro::Task<void> {
        if (offline) throw StateError(QStringLiteral("pull of ") + table + QStringLiteral(" failed"));
        co_return;
    };
    OrchardViews orchard(in);
    PestReportEntity report;
    report.treeId = QStringLiteral("t1");
    report.pestId = QStringLiteral("p");
    report.reportedAt = QDateTime(QDate(2025, 3, 3), QTime(9, 0));
    const PestReportEntity created = runTask(orchard.pests()->createReport(report));
    // The cache hands out std::any, and the cast must name the exact type that the view stores, or
    // it throws.
    const auto reports = std::any_cast<QList<PestReportEntity>>(runTask(orchard.cache().read(views::reportsForTree, QStringLiteral("t1"))));
    EXPECT_EQ(reports, QList<PestReportEntity>{created});

    offline = true;
    // t2 is used because t1's reports are already cached: a key that was not read before has to go
    // through the readiness check, which now fails.
    EXPECT_THROW(runTask(orchard.cache().read(views::reportsForTree, QStringLiteral("t2"))), StateError);
    f.setDictionary(kPestAlertsTable, {Json{{"id", "a"}, {"user_id", f.userId}, {"tree_id", "t2"}, {"pest_id", "p"},
                                            {"triggered_at", "2025-04-01T00:00:00Z"}}});
    // Read with the pull still failing, and for the same tree, so the difference lies in the view.
    // The row has no dismissed_at, which counts as open.
    const auto alerts = std::any_cast<QList<PestAlertEntity>>(runTask(orchard.cache().read(views::alertsForTree, QStringLiteral("t2"))));
    EXPECT_EQ(idsOf(alerts), QStringList{"a"});
}

#ifdef TL_TEST_HAS_BACKEND

class PestRepositoryBackendTest : public BackendSuite {
protected:
    // Connects with the backend's service key, so the test can write alerts for several users and
    // read any of them back. If the key file cannot be read, the key stays empty and the error
    // shows up at the first request.
    static BackendClient serviceClient() {
        const auto keys = parseJson(readFileBytes(dataDir->filePath("backend/keys.json")).value_or(QByteArray()));
        return BackendClient(BackendConfig{config.url, keys ? jsonString(*keys, "service_key") : QString()}, QString());
    }
    // The repository keeps raw pointers into the device and a reference to it, so the device must
    // be declared first and outlive it.
    static std::unique_ptr<PestRepositoryImpl> repoOf(SyncDevice &d) {
        return std::make_unique<PestRepositoryImpl>(d.client.get(), d.db.get(), d.generic.get(),
                                                    [&d] { return d.client->currentUserId(); });
    }
    // Gives null while the row does not exist. Looking up a column in that null yields null again,
    // so callers can poll a column without checking for the row first.
    static Json backendReport(SyncDevice &d, const QString &id) {
        const Json rows = runTask(d.client->from(QString::fromLatin1(kPestReportsTable)).select().eq("id", id).execute());
        return rows.empty() ? Json() : rows[0];
    }
};

TEST_F(PestRepositoryBackendTest, AReportMadeOfflineShowsAtOnceUploadsLaterAndUpdatesKeepItsOtherColumns) {
    // The device talks to the backend through this relay, so cutting it takes the device offline
    // while the backend keeps running.
    TcpRelay relay{QUrl(config.url)};
    SyncDevice d;
    d.start(relay.url(), config.publishableKey, uniqueEmail("pest-reports"), true);
    const auto repo = repoOf(d);
    QList<PestReportEntity> watched;
    auto watch = repo->watchReportsForTree(QStringLiteral("tree-1"), [&](const QList<PestReportEntity> &list) { watched = list; });

    // Cut before the report is made, so the upload cannot get through and the report has to come
    // from the local copy.
    relay.cut();
    PestReportEntity report;
    report.treeId = QStringLiteral("tree-1");
    report.pestId = QStringLiteral("p-aphid");
    // Near midnight the zone matters: west of UTC, 23:40 on 3 March is already 4 March in UTC, yet
    // the uploaded date must be 2025-03-03.
    report.reportedAt = QDateTime(QDate(2025, 3, 3), QTime(23, 40));  // late evening, local time
    report.severity = 4;
    report.affectedParts = {QStringLiteral("leaf")};
    report.notes = QStringLiteral("叶背很多");
    const PestReportEntity created = runTask(repo->createReport(report));
    // The watch delivers the new report with the network still down.
    ASSERT_TRUE(spinUntil([&] { return watched.size() == 1; }));
    EXPECT_EQ(watched[0], created);
    // Waits until the upload stands in the queue as one pending write. Restoring the network
    // earlier could let it go through directly, and the drain below would then not count it.
    ASSERT_TRUE(spinUntil([&] {
        return runTask(d.db->readPendingForKinds(d.userId(), {GenericSyncService::opUpsert(QString::fromLatin1(kPestReportsTable))})).size() == 1;
    }, 15000));

    relay.restore();
    // The result is the number of writes sent, here the single report.
    EXPECT_EQ(runTask(d.generic->drainPending()), 1);
    const Json uploaded = backendReport(d, created.id);
    ASSERT_TRUE(uploaded.is_object());
    EXPECT_EQ(uploaded["reported_at"], "2025-03-03");
    EXPECT_EQ(uploaded["severity"], 4);
    EXPECT_EQ(uploaded["affected_parts"], Json({"leaf"}));
    // The bare date decodes to the same local midnight that createReport returned, so the round
    // trip does not shift the day.
    EXPECT_EQ(PestReportEntity::fromSupabaseRow(uploaded).reportedAt, created.reportedAt);

    // The treatment is adopted: only the treatment and outcome columns change.
    PestReportEntity adopted = created;
    // This pest id and the date below must be ignored: the remote row is checked to still hold the
    // original ones.
    adopted.pestId = QStringLiteral("ignored");
    adopted.reportedAt = QDateTime(QDate(2020, 1, 1), QTime(0, 0));
    adopted.treatmentId = QStringLiteral("t-neem");
    adopted.treatmentStartedAt = QDateTime(QDate(2025, 3, 5), QTime(8, 0), Qt::UTC);
    adopted.outcome = PestOutcome::partial;
    runTask(repo->updateReport(adopted));
    // No drain is called here: the update goes up by itself while the network is available, so the
    // row is polled until it shows.
    ASSERT_TRUE(spinUntil([&] { return backendReport(d, created.id)["treatment_id"] == "t-neem"; }));
    const PestReportEntity remote = PestReportEntity::fromSupabaseRow(backendReport(d, created.id));
    EXPECT_EQ(remote.pestId, "p-aphid");
    EXPECT_EQ(remote.reportedAt, created.reportedAt);
    EXPECT_EQ(remote.notes, "叶背很多");
    EXPECT_EQ(remote.outcome, PestOutcome::partial);
    EXPECT_EQ(remote.treatmentStartedAt, adopted.treatmentStartedAt);
    EXPECT_EQ(remote.createdAt, created.createdAt);
    EXPECT_GT(remote.updatedAt, created.updatedAt);
    // The watched list is updated in place: still one report, now with the treatment.
    ASSERT_TRUE(spinUntil([&] { return watched.size() == 1 && watched[0].treatmentId == "t-neem"; }));
}

TEST_F(PestRepositoryBackendTest, AnAlertReachesOnlyItsOwnerAndOnlyTheOwnerDismissesIt) {
    SyncDevice owner;
    // Both devices connect directly, as separate new users, because this test needs no outage.
    owner.start(config.url, config.publishableKey, uniqueEmail("alerts-owner"), true);
    SyncDevice hostile;
    hostile.start(config.url, config.publishableKey, uniqueEmail("alerts-hostile"), true);
    BackendClient service = serviceClient();
    auto alert = [](const char *id, QString user, const char *tree, const char *triggered) {
        return Json{{"id", id}, {"user_id", user}, {"tree_id", tree}, {"pest_id", "p-aphid"}, {"severity", 4},
                    {"reason", "春季高发"}, {"recommended_treatment_ids", {"t-neem"}}, {"triggered_at", triggered}};
    };
    runTask(service.from(QString::fromLatin1(kPestAlertsTable))
                .insert(Json{alert("a-top", owner.userId(), "tree-1", "2025-05-01T00:00:00Z"),
                             alert("a-older", owner.userId(), "tree-1", "2025-04-01T00:00:00Z"),
                             alert("a-theirs", hostile.userId(), "tree-1", "2025-06-01T00:00:00Z")})
                .execute());
    // A pull fetches a table when its version has moved. Raising it by hand to 100 makes sure that
    // the devices see the new alerts as a change.
    runTask(service.from("orchard_dictionary_versions").upsert(Json{{"table_name", kPestAlertsTable}, {"version", 100}}).execute());

    const auto mine = repoOf(owner);
    QList<PestAlertEntity> shown;
    // Watching starts before the pull, so the alerts have to reach an open page without a new
    // read.
    auto watch = mine->watchAlertsForTree(QStringLiteral("tree-1"), [&](const QList<PestAlertEntity> &list) { shown = list; });
    EXPECT_EQ(runTask(owner.dictionary->pull()).error, std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return shown.size() == 2; }));
    EXPECT_EQ(idsOf(shown), (QStringList{"a-top", "a-older"}));  // the other user's alert never arrives
    EXPECT_EQ(shown[0].recommendedTreatmentIds, QStringList{"t-neem"});

    // The other user neither reads nor dismisses the owner's alert, and learns nothing from trying.
    const Json peek = runTask(hostile.client->from(QString::fromLatin1(kPestAlertsTable)).select().execute());
    // A select without a filter returns just the caller's own alert, so the restriction is applied
    // by the backend and not by the query.
    ASSERT_EQ(peek.size(), 1);
    EXPECT_EQ(peek[0]["id"], "a-theirs");
    const auto theirs = repoOf(hostile);
    // Dismissing a foreign alert and dismissing one that does not exist both fail.
    EXPECT_ANY_THROW(runTask(theirs->dismissAlert(QStringLiteral("a-top"))));
    EXPECT_ANY_THROW(runTask(theirs->dismissAlert(QStringLiteral("no-such-alert"))));
    // The same attempt without the repository, to show that the backend itself refuses. single()
    // asks for one row, which an update that matches none cannot give.
    EXPECT_ANY_THROW(runTask(hostile.client->from(QString::fromLatin1(kPestAlertsTable))
                                 .update(Json{{"dismissed_at", "2025-06-01T00:00:00Z"}}).eq("id", "a-top").single()));

    // The owner's dismissal shows after the next pull, which the raised version brings.
    runTask(mine->dismissAlert(QStringLiteral("a-top")));
    // dismissAlert changes the backend and leaves the local rows alone, so both alerts are still
    // shown at this point.
    EXPECT_EQ(idsOf(shown), (QStringList{"a-top", "a-older"}));
    EXPECT_EQ(runTask(owner.dictionary->pull()).error, std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return idsOf(shown) == QStringList{"a-older"}; }));
    // Read back through the service client, which confirms the dismissal on the backend
    // independently of what the owner's device shows.
    const Json stored = runTask(service.from(QString::fromLatin1(kPestAlertsTable)).select().eq("id", "a-top").single());
    EXPECT_FALSE(stored["dismissed_at"].is_null());
}

#endif

}  // namespace

}  // namespace TL_UNITY_ID
