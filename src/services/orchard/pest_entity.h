#pragma once
// The pest dictionary's records: a pest, disease, deficiency or physiological disorder
// (`orchard_pests`) and how susceptible a species or one cultivar is to it
// (`orchard_species_pests`). Records are read only from backend rows (snake_case columns, as the
// local dictionary copy keeps them); their JSON form (camelCase) is output only.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "services/orchard/pest_enums.h"
#include "utils/json.h"

namespace tl::orchard {

inline constexpr const char *kPestsTable = "orchard_pests";
inline constexpr const char *kSpeciesPestsTable = "orchard_species_pests";
inline constexpr const char *kPestTreatmentsTable = "orchard_pest_treatments";
inline constexpr const char *kPestAlertsTable = "orchard_pest_seasonal_alerts";
inline constexpr const char *kPestReportsTable = "orchard_pest_reports";

/// Readers of row values shared by the pest records. Required values throw ArgumentError.
namespace pest_rows {
/// A list gives every element's text form (a number its decimal text); anything else, empty.
QStringList lenientTextList(const Json &row, const char *key);
/// A number truncated toward zero; missing or null gives the fallback; another kind throws.
qint64 wholeNumber(const Json &row, const char *key, qint64 fallback);
/// The record's text form: "Name(field: value, ...)" over its JSON form, in field order.
QString describe(const char *className, const Json &json);
/// A time as the JSON form writes it, null for none.
Json timeJson(const std::optional<QDateTime> &time);
}  // namespace pest_rows

struct PestEntity {
    QString id;
    /// The stable English key the vision service answers with, such as "spider-mite".
    QString canonicalName;
    QString displayNameZh;
    std::optional<QString> displayNameEn;
    PestKind kind = PestKind::insect;
    std::optional<QString> category;
    QString emoji = QStringLiteral("🐛");
    QStringList aliases;
    std::optional<QString> symptoms;
    QStringList affectedParts;
    /// Months of the year (1 to 12) in which the pest occurs.
    QList<int> seasonMonths;
    std::optional<int> severityDefault;
    QStringList referencePhotoUrls;
    bool isVerified = false;
    std::optional<QString> createdBy;
    QDateTime createdAt;
    QDateTime updatedAt;

    static PestEntity fromSupabaseRow(const Json &row);
    Json toJson() const;
    QString toString() const;
    bool operator==(const PestEntity &) const = default;
};

struct SpeciesPestEntity {
    QString id;
    QString speciesId;
    /// None: the row holds for the whole species.
    std::optional<QString> cultivarId;
    QString pestId;
    int susceptibility = 0;
    std::optional<QString> notes;
    int contributorCount = 1;
    bool isVerified = false;

    static SpeciesPestEntity fromSupabaseRow(const Json &row);
    Json toJson() const;
    QString toString() const;
    bool operator==(const SpeciesPestEntity &) const = default;
};

}  // namespace tl::orchard
