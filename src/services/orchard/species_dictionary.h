#pragma once
// The shared species and cultivar dictionary, read from the local mirror of `orchard_species`
// and `orchard_cultivars` that the dictionary sync keeps, so every read works offline once the
// tables were pulled. Records decode from the backend row (other columns are ignored).
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {
class BackendClient;
class LocalDatabase;
class LocalDatabaseWatch;
}  // namespace tl

namespace tl::orchard {

inline constexpr const char *kSpeciesTable = "orchard_species";
inline constexpr const char *kCultivarsTable = "orchard_cultivars";

struct SpeciesEntity {
    QString id;
    QString canonicalName;
    QString displayNameZh;
    std::optional<QString> displayNameEn;
    QString emoji = QStringLiteral("🌿");
    std::optional<QString> imagePath;
    QStringList aliases;
    bool isVerified = false;
    std::optional<QString> createdBy;
    QDateTime createdAt;
    QDateTime updatedAt;

    /// Throws ArgumentError on a missing required key or a value of the wrong kind.
    static SpeciesEntity fromJson(const Json &json);
    Json toJson() const;
    QString toString() const;
    bool operator==(const SpeciesEntity &) const = default;
};

struct CultivarEntity {
    QString id;
    QString speciesId;
    QString canonicalName;
    QString displayNameZh;
    std::optional<QString> displayNameEn;
    QStringList aliases;
    std::optional<int> chillHoursMin;
    std::optional<int> chillHoursMax;
    std::optional<QString> originRegion;
    QList<int> ripeningMonth;
    std::optional<QString> notes;
    /// The species' own "no specific cultivar" row.
    bool isUnspecified = false;
    bool isVerified = false;
    std::optional<QString> createdBy;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QString> imagePath;

    static CultivarEntity fromJson(const Json &json);
    Json toJson() const;
    QString toString() const;
    bool operator==(const CultivarEntity &) const = default;
};

/// Verified species first, then by Chinese name in code-unit order.
void sortSpecies(QList<SpeciesEntity> &species);

class SpeciesRepository {
public:
    using EnsureTableReady = std::function<QCoro::Task<void>(QString table)>;
    SpeciesRepository(LocalDatabase *db, EnsureTableReady ensureReady);

    QCoro::Task<QList<SpeciesEntity>> listAll() const;
    QCoro::Task<std::optional<SpeciesEntity>> getById(QString id) const;
    /// The sorted list now and after every change of the species rows (no readiness wait).
    /// A row that does not decode fails the list (`onError`).
    std::unique_ptr<LocalDatabaseWatch> watchSpecies(std::function<void(const QList<SpeciesEntity> &)> onSpecies,
                                                     std::function<void(const QString &)> onError = {}) const;

private:
    LocalDatabase *_db;
    EnsureTableReady _ensureReady;
};

class CultivarRepository {
public:
    using EnsureTableReady = SpeciesRepository::EnsureTableReady;
    /// `client` is needed only to create cultivars.
    CultivarRepository(LocalDatabase *db, EnsureTableReady ensureReady, BackendClient *client = nullptr);

    QCoro::Task<std::optional<CultivarEntity>> getById(QString id) const;
    /// The species' unspecified row first, then verified, then user-added cultivars, each by
    /// Chinese name in code-unit order.
    QCoro::Task<QList<CultivarEntity>> listBySpecies(QString speciesId) const;

    struct NewCultivar {
        QString speciesId;
        QString canonicalName;
        QString displayNameZh;
        std::optional<QString> displayNameEn;
        std::optional<QString> notes;
    };
    /// The signed-in user's own, unverified cultivar: made by the backend first (which assigns
    /// its id and author; a refusal leaves the local mirror as it was), then written into the
    /// local mirror so that it is listed at once, before the next dictionary pull brings the
    /// backend's copy.
    QCoro::Task<CultivarEntity> create(NewCultivar cultivar) const;

private:
    QCoro::Task<QList<Json>> readRows() const;
    QCoro::Task<void> patchDictionary(Json row) const;

    LocalDatabase *_db;
    EnsureTableReady _ensureReady;
    BackendClient *_client;
};

}  // namespace tl::orchard
