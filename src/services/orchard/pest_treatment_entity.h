#pragma once
// A published treatment plan (`orchard_pest_treatments`) with its agents, steps and frequency
// from the row's JSON "content"; the user's pest report on a tree (`orchard_pest_reports`); a
// seasonal alert the backend raised for one tree of one user (`orchard_pest_seasonal_alerts`,
// never written by the device). Read from backend rows; the JSON form (camelCase) is output only.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "services/orchard/pest_entity.h"
#include "services/orchard/tree_entity.h"

namespace tl::orchard {

struct TreatmentAgent {
    QString name;
    /// Free text; the pages know "chemical", "biological" and "physical".
    QString type = QStringLiteral("chemical");
    std::optional<QString> dose;
    std::optional<int> safetyIntervalDays;
    std::optional<QString> notes;

    static TreatmentAgent fromContent(const Json &item);
    Json toJson() const;
    bool operator==(const TreatmentAgent &) const = default;
};

struct TreatmentStep {
    int order = 0;
    QString action;
    std::optional<QString> notes;

    static TreatmentStep fromContent(const Json &item);
    Json toJson() const;
    bool operator==(const TreatmentStep &) const = default;
};

struct TreatmentFrequency {
    std::optional<QString> initial;
    std::optional<QString> followUp;

    static TreatmentFrequency fromContent(const Json &item);
    Json toJson() const;
    bool operator==(const TreatmentFrequency &) const = default;
};

struct PestTreatmentEntity {
    QString id;
    std::optional<QString> authorId;
    bool isAnonymous = false;
    QString title;
    std::optional<QString> description;
    QString coverEmoji = QStringLiteral("🛡️");
    QStringList targetPestIds;
    /// Empty: every species.
    QStringList applicableSpeciesIds;
    QStringList applicableCultivarIds;
    QStringList regionCodes;
    std::optional<PlantingMode> plantingMode;
    TreatmentMode treatmentMode = TreatmentMode::prevention;
    TreatmentApproach approach = TreatmentApproach::integrated;
    bool organicFriendly = false;
    QList<TreatmentAgent> agents;
    /// In the content's order (not sorted by `order`).
    QList<TreatmentStep> steps;
    std::optional<TreatmentFrequency> frequency;
    QStringList cautions;
    int version = 1;
    std::optional<QString> parentId;
    bool isPublished = false;
    bool isVerified = false;
    int adoptionCount = 0;
    std::optional<double> ratingAvg;
    int ratingCount = 0;
    std::optional<double> effectivenessAvg;
    QDateTime createdAt;
    QDateTime updatedAt;

    static PestTreatmentEntity fromSupabaseRow(const Json &row);
    Json toJson() const;
    QString toString() const;
    bool operator==(const PestTreatmentEntity &) const = default;
};

struct PestReportEntity {
    QString id;
    QString userId;
    QString treeId;
    QString pestId;
    /// Stored as a bare calendar date, read back as local midnight of that day.
    QDateTime reportedAt;
    /// 1 to 5.
    int severity = 3;
    QStringList affectedParts;
    QStringList photoIds;
    std::optional<QString> notes;
    /// The adopted treatment.
    std::optional<QString> treatmentId;
    std::optional<QDateTime> treatmentStartedAt;
    PestOutcome outcome = PestOutcome::ongoing;
    std::optional<QDateTime> resolvedAt;
    QDateTime createdAt;
    QDateTime updatedAt;

    static PestReportEntity fromSupabaseRow(const Json &row);
    Json toJson() const;
    QString toString() const;
    bool operator==(const PestReportEntity &) const = default;
};

struct PestAlertEntity {
    QString id;
    QString userId;
    QString treeId;
    QString pestId;
    int severity = 3;
    std::optional<QString> reason;
    QStringList recommendedTreatmentIds;
    QDateTime triggeredAt;
    std::optional<QDateTime> dismissedAt;

    static PestAlertEntity fromSupabaseRow(const Json &row);
    Json toJson() const;
    QString toString() const;
    bool operator==(const PestAlertEntity &) const = default;
};

}  // namespace tl::orchard
