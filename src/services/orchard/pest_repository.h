#pragma once
// The one access point to pest data. Local-first: the dictionary tables (pests, susceptibilities,
// treatments, seasonal alerts) are read from the local copy the dictionary sync keeps, falling
// back to the backend only for a lookup by id; the user's pest reports are read from the local
// rows of `orchard_pest_reports` and written there first, then pushed through the generic sync
// (which queues what the backend cannot take now). An alert is dismissed on the backend.
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/orchard/pest_treatment_entity.h"

namespace tl {
class BackendClient;
class GenericSyncService;
class LocalDatabase;
class LocalDatabaseWatch;
}  // namespace tl

namespace tl::orchard {

class PestRepository {
public:
    template <typename T>
    using OnList = std::function<void(const QList<T> &)>;
    using OnError = std::function<void(const QString &)>;

    virtual ~PestRepository() = default;

    /// The dictionary's pest, else the backend's; none when neither has it.
    virtual QCoro::Task<std::optional<PestEntity>> getPest(QString id) const = 0;
    /// Pests whose canonical, Chinese or English name contains the trimmed, lower-cased query
    /// (all for none or blank); verified first, then by Chinese name; at most `limit`.
    virtual QCoro::Task<QList<PestEntity>> listPests(std::optional<QString> query = std::nullopt, int limit = 200) const = 0;
    /// The species' rows (with a cultivar: the species-wide ones and that cultivar's), most
    /// susceptible first.
    virtual QCoro::Task<QList<SpeciesPestEntity>> listSpeciesPests(QString speciesId,
                                                                  std::optional<QString> cultivarId = std::nullopt) const = 0;
    /// Published treatments of the pest (for the species, when given), best rated first, at most 50.
    virtual QCoro::Task<QList<PestTreatmentEntity>> listTreatments(QString pestId,
                                                                  std::optional<QString> speciesId = std::nullopt) const = 0;
    /// Published or not; the backend's when the dictionary lacks it.
    virtual QCoro::Task<std::optional<PestTreatmentEntity>> getTreatment(QString id) const = 0;

    /// The signed-in user's reports on the tree, newest report date first (empty signed out).
    virtual QCoro::Task<QList<PestReportEntity>> listReportsForTree(QString treeId) const = 0;
    /// The same list now and after every change of the local report rows; signed out, one empty
    /// list. Destroy the watch to stop.
    virtual std::unique_ptr<LocalDatabaseWatch> watchReportsForTree(QString treeId, OnList<PestReportEntity> onReports,
                                                                    OnError onError = {}) const = 0;
    /// Writes the report locally (a new id when it has none; its date only; now as creation and
    /// update time) and starts its push. Signed out: StateError "not authenticated".
    virtual QCoro::Task<PestReportEntity> createReport(PestReportEntity report) const = 0;
    /// Overwrites the treatment and outcome columns of the stored row; other columns stay.
    /// Nothing happens signed out or for a report not in the local rows.
    virtual QCoro::Task<void> updateReport(PestReportEntity report) const = 0;

    /// The tree's open alerts, newest first, now and after every change of the local copy.
    virtual std::unique_ptr<LocalDatabaseWatch> watchAlertsForTree(QString treeId, OnList<PestAlertEntity> onAlerts,
                                                                   OnError onError = {}) const = 0;
    /// Dismisses the alert on the backend; the local copy changes with the next dictionary pull.
    virtual QCoro::Task<void> dismissAlert(QString alertId) const = 0;
};

class PestRepositoryImpl final : public PestRepository {
public:
    using CurrentUserId = std::function<std::optional<QString>()>;
    PestRepositoryImpl(BackendClient *client, LocalDatabase *db, GenericSyncService *sync, CurrentUserId currentUserId);

    QCoro::Task<std::optional<PestEntity>> getPest(QString id) const override;
    QCoro::Task<QList<PestEntity>> listPests(std::optional<QString> query = std::nullopt, int limit = 200) const override;
    QCoro::Task<QList<SpeciesPestEntity>> listSpeciesPests(QString speciesId, std::optional<QString> cultivarId = std::nullopt) const override;
    QCoro::Task<QList<PestTreatmentEntity>> listTreatments(QString pestId, std::optional<QString> speciesId = std::nullopt) const override;
    QCoro::Task<std::optional<PestTreatmentEntity>> getTreatment(QString id) const override;
    QCoro::Task<QList<PestReportEntity>> listReportsForTree(QString treeId) const override;
    std::unique_ptr<LocalDatabaseWatch> watchReportsForTree(QString treeId, OnList<PestReportEntity> onReports,
                                                            OnError onError = {}) const override;
    QCoro::Task<PestReportEntity> createReport(PestReportEntity report) const override;
    QCoro::Task<void> updateReport(PestReportEntity report) const override;
    std::unique_ptr<LocalDatabaseWatch> watchAlertsForTree(QString treeId, OnList<PestAlertEntity> onAlerts,
                                                           OnError onError = {}) const override;
    QCoro::Task<void> dismissAlert(QString alertId) const override;

private:
    std::optional<QString> signedInUser() const;
    QCoro::Task<QList<Json>> dictionaryRows(const char *table) const;
    QCoro::Task<std::optional<Json>> backendRowById(const char *table, QString id) const;
    /// Writes the row into the local mirror, then hands it to the sync without waiting.
    QCoro::Task<void> mirrorAndPush(Json row) const;

    BackendClient *_client;
    LocalDatabase *_db;
    GenericSyncService *_sync;
    CurrentUserId _currentUserId;
};

}  // namespace tl::orchard
