#pragma once
// The one way to read and write protocol bundles and to adopt one for a tree. Bundles are read
// from the local copy of the backend table (dictionary rows the dictionary pull refreshes); a
// bundle missing there is fetched from the backend. Writes go straight to the backend and the
// row it returns replaces the local copy at once. Adoptions are made by a backend procedure,
// mirrored locally at once and kept current by the generic sync.
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/orchard/bundle_model.h"
#include "utils/json.h"

namespace tl {
class BackendClient;
class LocalDatabase;
class LocalDatabaseWatch;
}  // namespace tl

namespace tl::orchard {

class ProtocolBundleRepository {
public:
    virtual ~ProtocolBundleRepository() = default;

    /// Published bundles, optionally only those naming the species and/or the cultivar, best
    /// rated first, then most adopted, at most 30.
    virtual QCoro::Task<QList<ProtocolBundleEntity>> list(std::optional<QString> speciesId = std::nullopt,
                                                          std::optional<QString> cultivarId = std::nullopt) = 0;
    /// The current user's bundles, drafts and published alike, most recently updated first.
    virtual QCoro::Task<QList<ProtocolBundleEntity>> myBundles() = 0;
    /// The local copy first, then the backend; none when neither has it.
    virtual QCoro::Task<std::optional<ProtocolBundleEntity>> getById(QString id) = 0;
    /// Saves the bundle as the signed-in user's; the bundle as the backend stored it.
    virtual QCoro::Task<ProtocolBundleEntity> upsert(ProtocolBundleEntity bundle) = 0;
    virtual QCoro::Task<void> deleteBundle(QString id) = 0;
    virtual QCoro::Task<void> publish(QString id) = 0;
    /// Adopts the bundle for the tree; the new adoption's id.
    virtual QCoro::Task<QString> adopt(QString bundleId, QString treeId) = 0;
    /// The tree's adoptions (detached ones too), newest first, now and after every change of
    /// the local rows.
    virtual std::unique_ptr<LocalDatabaseWatch> watchAdoptionsForTree(
        QString treeId, std::function<void(const QList<ProtocolBundleAdoption> &)> onAdoptions) = 0;
};

class ProtocolBundleRepositoryImpl : public ProtocolBundleRepository {
public:
    ProtocolBundleRepositoryImpl(BackendClient *client, LocalDatabase *db);

    QCoro::Task<QList<ProtocolBundleEntity>> list(std::optional<QString> speciesId = std::nullopt,
                                                  std::optional<QString> cultivarId = std::nullopt) override;
    QCoro::Task<QList<ProtocolBundleEntity>> myBundles() override;
    QCoro::Task<std::optional<ProtocolBundleEntity>> getById(QString id) override;
    QCoro::Task<ProtocolBundleEntity> upsert(ProtocolBundleEntity bundle) override;
    QCoro::Task<void> deleteBundle(QString id) override;
    QCoro::Task<void> publish(QString id) override;
    QCoro::Task<QString> adopt(QString bundleId, QString treeId) override;
    std::unique_ptr<LocalDatabaseWatch> watchAdoptionsForTree(
        QString treeId, std::function<void(const QList<ProtocolBundleAdoption> &)> onAdoptions) override;

    /// The columns an upsert sends: the signed-in user as author whatever the record names, the
    /// description and planting mode also when unset (so that clearing them sticks), and never
    /// what the backend keeps (verification, publication time, counts, times).
    Json rowPayload(const ProtocolBundleEntity &bundle, const QString &currentUser) const;

private:
    std::optional<QString> _currentUser() const;
    /// The local copy's rows that decode to a JSON object.
    QCoro::Task<QList<Json>> _localRows();
    /// The local copy with the row of `withoutId` dropped and `added` appended.
    QCoro::Task<void> _replaceLocal(QString withoutId, std::optional<Json> added);
    QCoro::Task<void> _withInsertedRow(Json row);
    QCoro::Task<void> _mirrorGeneric(Json row);
    /// The tree's recipe selections as the backend holds them, written into the local mirror.
    QCoro::Task<void> _mirrorSelectionsOfTree(QString treeId);

    BackendClient *_client;
    LocalDatabase *_db;
};

}  // namespace tl::orchard
