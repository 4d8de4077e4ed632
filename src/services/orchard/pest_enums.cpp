/*
 * Translates the pest enumerations to and from their database text, and to their labels and emoji.
 * Each enumeration has one table, and three templates serve all the tables: one finds a member's
 * row, one lists the members and one finds a member by its text. A new member needs a row in its
 * table, or it is missing from the list and shows another member's texts.
 */
#include "services/orchard/pest_enums.h"

namespace tl::orchard {
namespace {

struct KindRow {
    PestKind member;
    const char *db;
    const char *label;
    const char *emoji;
};
// Row order matters twice: allPestKinds() returns the kinds in this order, and the first row
// stands in for a member that has no row.
const KindRow kKinds[] = {
    {PestKind::insect, "insect", "虫害", "🪲"},
    {PestKind::disease, "disease", "病害", "🍄"},
    {PestKind::deficiency, "deficiency", "缺素", "🧲"},
    {PestKind::physiological, "physiological", "生理", "☀️"},
};

struct ModeRow {
    TreatmentMode member;
    const char *db;
    const char *label;
};
const ModeRow kModes[] = {
    {TreatmentMode::prevention, "prevention", "预防"},
    {TreatmentMode::curative, "curative", "治理"},
    {TreatmentMode::both, "both", "预防 + 治理"},
};

struct ApproachRow {
    TreatmentApproach member;
    const char *db;
    const char *label;
    const char *emoji;
};
const ApproachRow kApproaches[] = {
    {TreatmentApproach::chemical, "chemical", "化学", "🧪"},
    {TreatmentApproach::biological, "biological", "生物", "🐞"},
    {TreatmentApproach::physical, "physical", "物理", "🪤"},
    {TreatmentApproach::cultural, "cultural", "农艺", "🌱"},
    {TreatmentApproach::integrated, "integrated", "综合 IPM", "🛡️"},
};

struct OutcomeRow {
    PestOutcome member;
    const char *db;
    const char *label;
};
const OutcomeRow kOutcomes[] = {
    {PestOutcome::ongoing, "ongoing", "进行中"},
    {PestOutcome::resolved, "resolved", "已解决"},
    {PestOutcome::partial, "partial", "部分缓解"},
    {PestOutcome::failed, "failed", "失败"},
};

// Searches by member, not by position, so moving rows cannot pair a member with the wrong text. A
// value without a row gets the first one; for a kind that is insect.
template <typename Row, size_t N, typename M>
const Row &rowOf(const Row (&rows)[N], M member) {
    for (const Row &row : rows)
        if (row.member == member) return row;
    return rows[0];
}

template <typename Row, size_t N>
auto members(const Row (&rows)[N]) {
    // decltype on the member gives the plain enumeration type, without const or a reference, so it
    // can be a list's element type.
    QList<decltype(rows[0].member)> list;
    for (const Row &row : rows) list << row.member;
    return list;
}

template <typename Row, size_t N>
auto lookup(const Row (&rows)[N], const std::optional<QString> &text) -> std::optional<decltype(rows[0].member)> {
    if (!text) return std::nullopt;
    for (const Row &row : rows)
        if (*text == QLatin1String(row.db)) return row.member;
    return std::nullopt;
}

}  // namespace

// The list is built on the first call and kept until the program ends, so callers may hold the
// reference.
const QList<PestKind> &allPestKinds() {
    static const auto all = members(kKinds);
    return all;
}
const QList<TreatmentMode> &allTreatmentModes() {
    static const auto all = members(kModes);
    return all;
}
const QList<TreatmentApproach> &allTreatmentApproaches() {
    static const auto all = members(kApproaches);
    return all;
}
const QList<PestOutcome> &allPestOutcomes() {
    static const auto all = members(kOutcomes);
    return all;
}

QString dbValue(PestKind kind) { return QString::fromLatin1(rowOf(kKinds, kind).db); }
QString dbValue(TreatmentMode mode) { return QString::fromLatin1(rowOf(kModes, mode).db); }
QString dbValue(TreatmentApproach approach) { return QString::fromLatin1(rowOf(kApproaches, approach).db); }
QString dbValue(PestOutcome outcome) { return QString::fromLatin1(rowOf(kOutcomes, outcome).db); }

// Labels and emoji are outside Latin-1 and must be decoded as UTF-8; the database texts above are
// plain ASCII, so Latin-1 is enough there.
QString label(PestKind kind) { return QString::fromUtf8(rowOf(kKinds, kind).label); }
QString label(TreatmentMode mode) { return QString::fromUtf8(rowOf(kModes, mode).label); }
QString label(TreatmentApproach approach) { return QString::fromUtf8(rowOf(kApproaches, approach).label); }
QString label(PestOutcome outcome) { return QString::fromUtf8(rowOf(kOutcomes, outcome).label); }

QString emoji(PestKind kind) { return QString::fromUtf8(rowOf(kKinds, kind).emoji); }
QString emoji(TreatmentApproach approach) { return QString::fromUtf8(rowOf(kApproaches, approach).emoji); }

std::optional<PestKind> tryPestKindFromDbValue(const std::optional<QString> &text) { return lookup(kKinds, text); }
std::optional<TreatmentMode> tryTreatmentModeFromDbValue(const std::optional<QString> &text) { return lookup(kModes, text); }
std::optional<TreatmentApproach> tryTreatmentApproachFromDbValue(const std::optional<QString> &text) {
    return lookup(kApproaches, text);
}
// Unlike the try functions this one always yields a member, so a caller cannot tell an unknown
// text from a stored "ongoing".
PestOutcome pestOutcomeFromText(const std::optional<QString> &text) {
    return lookup(kOutcomes, text).value_or(PestOutcome::ongoing);
}

}  // namespace tl::orchard
