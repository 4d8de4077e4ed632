#pragma once
// The four enumerations of the pest records. Each member's database text is its name (and its
// JSON value); the Chinese label is what the pages show, after the emoji where there is one.
#include <QList>
#include <QString>

#include <optional>

namespace tl::orchard {

enum class PestKind { insect, disease, deficiency, physiological };
enum class TreatmentMode { prevention, curative, both };
enum class TreatmentApproach { chemical, biological, physical, cultural, integrated };
enum class PestOutcome { ongoing, resolved, partial, failed };

/// In declaration order (the pest picker groups pests by kind in this order).
const QList<PestKind> &allPestKinds();
const QList<TreatmentMode> &allTreatmentModes();
const QList<TreatmentApproach> &allTreatmentApproaches();
const QList<PestOutcome> &allPestOutcomes();

QString dbValue(PestKind kind);
QString dbValue(TreatmentMode mode);
QString dbValue(TreatmentApproach approach);
QString dbValue(PestOutcome outcome);

QString label(PestKind kind);
QString label(TreatmentMode mode);
QString label(TreatmentApproach approach);
QString label(PestOutcome outcome);

QString emoji(PestKind kind);
QString emoji(TreatmentApproach approach);

/// The member whose database text equals the text exactly; none otherwise (also for none).
std::optional<PestKind> tryPestKindFromDbValue(const std::optional<QString> &text);
std::optional<TreatmentMode> tryTreatmentModeFromDbValue(const std::optional<QString> &text);
std::optional<TreatmentApproach> tryTreatmentApproachFromDbValue(const std::optional<QString> &text);
/// Exactly "resolved", "partial" or "failed" give that outcome; anything else is ongoing.
PestOutcome pestOutcomeFromText(const std::optional<QString> &text);

}  // namespace tl::orchard
