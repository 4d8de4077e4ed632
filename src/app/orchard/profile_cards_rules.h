#pragma once
// The rules of the tree page's care profile and history cards that are worth a test on their
// own: how a resolved profile value reads (sunlight range, stars, thresholds), the pill that tells
// its source, what the profile field editor starts from and writes, and how a repot or prune
// care log reads as a timeline row.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "services/orchard/care_log_entity.h"
#include "services/orchard/species_profile_model.h"

namespace tl::orchard {

// ---- the profile card ----

/// 6 for a whole number, 6.5 otherwise (one decimal).
QString formatProfileNumber(double x);
/// "—", "6 h/天" or "4.5-6 h/天".
QString sunlightRangeText(const std::optional<double> &min, const std::optional<double> &max);
/// "—" or "0.5y · 2y · 4y · 15y".
QString stageThresholdsText(const std::optional<QList<double>> &thresholds);

/// The stars a value shows: value × 2 rounded (halves away from zero), clamped to 0…10.
struct StarParts {
    int full = 0;
    bool half = false;
    int empty = 5;
    bool operator==(const StarParts &) const = default;
};
StarParts starParts(double value);

struct BadgeStyle {
    QString icon;
    QString label;
    QString foreground;
    QString background;
    QString tooltip;
};
BadgeStyle sourceBadgeStyle(ProfileSource source, int sampleCount);

/// "栽培常识", or with " · " and the species' and the cultivar's names (the unspecified cultivar
/// "不确定 / 通用" left out).
QString profileCardTitle(const std::optional<SpeciesEntity> &species, const std::optional<CultivarEntity> &cultivar);

struct ProfileRowSpec {
    ProfileFieldKey key;
    QString emoji;
    QString label;
};
/// The card's five rows in order (the sunlight row stands for both sunlight keys).
const QList<ProfileRowSpec> &profileCardRows();

// ---- the profile field editor ----

enum class EditScope { thisTree, thisCultivar, thisSpecies };

/// The cultivar when the profile has a specified one, else the species, else the tree alone.
EditScope defaultEditScope(const ResolvedSpeciesProfile &profile);
/// The editor's emoji and title of a key ("☀️", "每日光照（下限）" …).
QString profileKeyEmoji(ProfileFieldKey key);
QString profileEditorTitle(ProfileFieldKey key);

/// What the sheet holds while editing one key.
struct ProfileEdit {
    ProfileFieldKey key = ProfileFieldKey::sunlightHoursMin;
    std::optional<double> sunMin;
    std::optional<double> sunMax;
    double stars = 3.0;
    QString tips;
    QStringList thresholds;
};
/// The editor's starting values from the resolved profile (stars 3.0 when unknown; the
/// thresholds filled up from 0.5, 2.0, 4.0, 15.0 and cut to four).
ProfileEdit initialProfileEdit(const ResolvedSpeciesProfile &profile, ProfileFieldKey key);
/// "2.0", "0.5": the shortest decimal form, whole numbers keeping ".0".
QString thresholdFieldText(double value);
/// A half-hour step of a sunlight bound (none counts as 0), kept within 0…16.
double stepSunlight(const std::optional<double> &value, int direction);
/// The four fields as numbers; none when any field is empty or not a number.
std::optional<QList<double>> readThresholds(const QStringList &fields);
/// The tree's overrides with only the key's field(s) replaced; an absent value clears.
CustomProfileOverrides applyProfileOverride(CustomProfileOverrides current, const ProfileEdit &edit);
/// A record draft with only the key's field(s) set; an absent value leaves the stored one.
SubmissionDraft buildSubmissionDraft(const ProfileEdit &edit);

// ---- the care timelines ----

struct TimelineRowData {
    QDateTime date;
    QString title;
    QString subtitle;
    QString badgeText;
    QString badgeColor;
};
/// "有机 50%  珍珠岩 30%  园土 0%", none without a "soil_mix" object.
std::optional<QString> soilMixText(const Json &metrics);
TimelineRowData repotTimelineRow(const CareLogEntity &log);
TimelineRowData pruneTimelineRow(const CareLogEntity &log);

// ---- the delete section ----

/// The confirmation's text for a tree of that display title: what goes and what stays.
QString deleteTreeConfirmText(const QString &title);
/// The danger zone's note.
QString deleteTreeNote();

}  // namespace tl::orchard
