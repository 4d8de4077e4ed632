/*
 * Turns resolved care profile values and care logs into the texts, star counts, pills and timeline
 * rows a page shows, and turns a field editor's state back into stored fields. Reading goes
 * through valueOf and numberOf, which treat an absent value or one of another type as none. An
 * edit starts in initialProfileEdit and comes back through writeEdit, which applyProfileOverride
 * and buildSubmissionDraft share so that both targets are filled the same way. Nothing is kept
 * between calls apart from constant tables.
 */
#include "app/orchard/profile_cards_rules.h"

#include <algorithm>
#include <cmath>

#include "services/orchard/recipe_model.h"

namespace tl::orchard {
namespace {

const ResolvedValue &valueOf(const ResolvedSpeciesProfile &profile, ProfileFieldKey key) {
    const auto it = profile.values.find(key);
    return it == profile.values.end() ? ResolvedValue::empty() : it->second;
}

std::optional<double> numberOf(const ResolvedSpeciesProfile &profile, ProfileFieldKey key) {
    const ResolvedValue &v = valueOf(profile, key);
    if (v.value) {
        if (const double *d = std::get_if<double>(&*v.value)) return *d;
    }
    return std::nullopt;
}

bool isSunlight(ProfileFieldKey key) { return key == ProfileFieldKey::sunlightHoursMin || key == ProfileFieldKey::sunlightHoursMax; }
bool isStars(ProfileFieldKey key) { return key == ProfileFieldKey::lightIntensityStars || key == ProfileFieldKey::wateringStars; }

// Also fixes the field count: initialProfileEdit shows four fields and readThresholds accepts
// exactly four, so a change of length here touches both.
const QList<double> kDefaultThresholds{0.5, 2.0, 4.0, 15.0};

}  // namespace

QString formatProfileNumber(double x) {
    // An infinity equals its own floor, so the finite test keeps it out of the integer cast, which
    // has no defined result for it; NaN already fails the comparison. 6.0 gives "6", 6.04 gives
    // "6.0".
    if (x == std::floor(x) && std::isfinite(x)) return QString::number(qint64(x));
    return QString::number(x, 'f', 1);
}

QString sunlightRangeText(const std::optional<double> &min, const std::optional<double> &max) {
    if (!min && !max) return QStringLiteral("—");
    // One known bound, or two equal ones, reads as a single number. The order of the tests
    // matters: the bounds are compared only once both are known. 4.5 alone gives "4.5 h/天".
    if (!min || !max || *min == *max) return formatProfileNumber(min ? *min : *max) + QStringLiteral(" h/天");
    return formatProfileNumber(*min) + u'-' + formatProfileNumber(*max) + QStringLiteral(" h/天");
}

QString stageThresholdsText(const std::optional<QList<double>> &thresholds) {
    if (!thresholds || thresholds->isEmpty()) return QStringLiteral("—");
    QStringList parts;
    for (double t : *thresholds) parts << formatProfileNumber(t) + u'y';
    return parts.join(QStringLiteral(" · "));
}

StarParts starParts(double value) {
    // Counts in half stars: 3.3 becomes 6.6, then 7, which is 3 full, one half and 1 empty. The
    // clamp to 10 halves keeps full, half and empty adding up to 5.
    const int n = std::clamp(int(std::round(value * 2)), 0, 10);
    StarParts p;
    p.full = n / 2;
    p.half = n % 2 == 1;
    p.empty = 5 - p.full - (p.half ? 1 : 0);
    return p;
}

BadgeStyle sourceBadgeStyle(ProfileSource source, int sampleCount) {
    const QString count = QString::number(sampleCount);
    switch (source) {
    case ProfileSource::singleOverride:
        return {QStringLiteral("🌱"), QStringLiteral("这棵特殊"), QStringLiteral("#B45309"), QStringLiteral("#FEF3C7"),
                QStringLiteral("仅对这棵树生效的单株特殊设置")};
    case ProfileSource::mine:
        return {QStringLiteral("✏️"), QStringLiteral("我的记录"), QStringLiteral("#B45309"), QStringLiteral("#FEF3C7"),
                QStringLiteral("只有你看得到，点编辑可分享到社区")};
    case ProfileSource::cultivarCommunity:
        return {QStringLiteral("👥"), sampleCount < 1 ? QStringLiteral("栽培品种社区") : QStringLiteral("栽培品种社区 · ") + count,
                QStringLiteral("#16A34A"), QStringLiteral("#D1FADF"), QStringLiteral("来自该栽培品种的 ") + count + QStringLiteral(" 位达人贡献的平均")};
    case ProfileSource::speciesCommunity:
        return {QStringLiteral("👥"), sampleCount < 1 ? QStringLiteral("种社区") : QStringLiteral("种社区 · ") + count,
                QStringLiteral("#16A34A"), QStringLiteral("#D9F5DE"),
                QStringLiteral("来自该种的 ") + count + QStringLiteral(" 位达人贡献的平均（栽培品种级暂无数据）")};
    case ProfileSource::ai:
        return {QStringLiteral("🤖"), QStringLiteral("AI 建议"), QStringLiteral("#3B82F6"), QStringLiteral("#DCEAFB"),
                QStringLiteral("AI 冷启动生成的建议，期待真人贡献替代")};
    // No data shares the return after the switch, which also catches a number outside the
    // enumerators. Without a default label a compiler can still warn about a source that has no
    // case.
    case ProfileSource::none:
        break;
    }
    return {QStringLiteral("⚠️"), QStringLiteral("暂无数据"), QStringLiteral("#475569"), QStringLiteral("#F1F5F9"),
            QStringLiteral("还没有任何数据，欢迎录入")};
}

QString profileCardTitle(const std::optional<SpeciesEntity> &species, const std::optional<CultivarEntity> &cultivar) {
    QStringList names;
    if (species) names << species->displayNameZh;
    if (cultivar && cultivar->displayNameZh != QStringLiteral("不确定 / 通用")) names << cultivar->displayNameZh;
    return names.isEmpty() ? QStringLiteral("栽培常识") : QStringLiteral("栽培常识 · ") + names.join(QStringLiteral(" · "));
}

const QList<ProfileRowSpec> &profileCardRows() {
    static const QList<ProfileRowSpec> rows{
        {ProfileFieldKey::sunlightHoursMin, QStringLiteral("☀️"), QStringLiteral("光照")},
        {ProfileFieldKey::lightIntensityStars, QStringLiteral("⭐"), QStringLiteral("光照强度")},
        {ProfileFieldKey::wateringStars, QStringLiteral("💧"), QStringLiteral("浇水量")},
        {ProfileFieldKey::careTips, QStringLiteral("📝"), QStringLiteral("管理要点")},
        {ProfileFieldKey::stageThresholds, QStringLiteral("🌳"), QStringLiteral("生长阶段")},
    };
    return rows;
}

// ---- the editor ----

EditScope defaultEditScope(const ResolvedSpeciesProfile &profile) {
    // An unspecified cultivar falls through to the species, so an edit does not land on the
    // catch-all entry by default.
    if (profile.cultivar && !profile.cultivar->isUnspecified) return EditScope::thisCultivar;
    return profile.species ? EditScope::thisSpecies : EditScope::thisTree;
}

QString profileKeyEmoji(ProfileFieldKey key) {
    switch (key) {
    case ProfileFieldKey::sunlightHoursMin:
    case ProfileFieldKey::sunlightHoursMax: return QStringLiteral("☀️");
    case ProfileFieldKey::lightIntensityStars: return QStringLiteral("⭐");
    case ProfileFieldKey::wateringStars: return QStringLiteral("💧");
    case ProfileFieldKey::careTips: return QStringLiteral("📝");
    case ProfileFieldKey::stageThresholds: break;
    }
    return QStringLiteral("🌳");
}

QString profileEditorTitle(ProfileFieldKey key) {
    switch (key) {
    case ProfileFieldKey::sunlightHoursMin: return QStringLiteral("每日光照（下限）");
    case ProfileFieldKey::sunlightHoursMax: return QStringLiteral("每日光照（上限）");
    case ProfileFieldKey::lightIntensityStars: return QStringLiteral("光照强度");
    case ProfileFieldKey::wateringStars: return QStringLiteral("浇水量");
    case ProfileFieldKey::careTips: return QStringLiteral("关键管理要点");
    case ProfileFieldKey::stageThresholds: break;
    }
    return QStringLiteral("生长阶段阈值");
}

// Fills only the members that belong to the key; the rest keep their defaults and writeEdit
// ignores them.
ProfileEdit initialProfileEdit(const ResolvedSpeciesProfile &profile, ProfileFieldKey key) {
    ProfileEdit edit;
    edit.key = key;
    if (isSunlight(key)) {
        // Both bounds are loaded whichever one was opened, because writeEdit stores both. Loading
        // one alone would clear the other on saving.
        edit.sunMin = numberOf(profile, ProfileFieldKey::sunlightHoursMin);
        edit.sunMax = numberOf(profile, ProfileFieldKey::sunlightHoursMax);
    } else if (isStars(key)) {
        edit.stars = numberOf(profile, key).value_or(3.0);
    } else if (key == ProfileFieldKey::careTips) {
        const ResolvedValue &v = valueOf(profile, key);
        if (v.value)
            if (const QString *text = std::get_if<QString>(&*v.value)) edit.tips = *text;
    } else {
        QList<double> list = kDefaultThresholds;
        const ResolvedValue &v = valueOf(profile, key);
        // The defaults go behind the stored numbers and the cut to four follows, so four or more
        // stored numbers push the defaults out and an empty list leaves just them. The field count
        // is therefore four in each case.
        if (v.value)
            if (const QList<double> *stored = std::get_if<QList<double>>(&*v.value)) list = *stored + kDefaultThresholds;
        for (double t : list.mid(0, 4)) edit.thresholds << thresholdFieldText(t);
    }
    return edit;
}

// Tries one significant digit, then two, until the text reads back as the same number. 15 gives
// "2e+01" first, which is 20, then "15", which becomes "15.0". Seventeen digits are enough for any
// finite double.
QString thresholdFieldText(double value) {
    QString text = QString::number(value, 'g', 17);
    // The shortest form that reads back as the same number.
    for (int precision = 1; precision <= 17; ++precision) {
        const QString candidate = QString::number(value, 'g', precision);
        if (candidate.toDouble() == value) {
            text = candidate;
            break;
        }
    }
    if (!text.contains(u'.') && !text.contains(u'e')) text += QStringLiteral(".0");
    return text;
}

double stepSunlight(const std::optional<double> &value, int direction) {
    // Only the sign of the direction counts, and 0 steps up. From none, up gives 0.5 and down
    // gives 0, as -0.5 is clamped.
    return std::clamp(value.value_or(0) + (direction < 0 ? -0.5 : 0.5), 0.0, 16.0);
}

std::optional<QList<double>> readThresholds(const QStringList &fields) {
    if (fields.size() != 4) return std::nullopt;
    QList<double> out;
    for (const QString &field : fields) {
        bool ok = false;
        const double v = field.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(v)) return std::nullopt;
        out << v;
    }
    return out;
}

namespace {
/// The key's field(s) of an edit, each none when the edit leaves it without a value.
template <typename Fields>
void writeEdit(Fields &fields, const ProfileEdit &edit) {
    // Works on any type with these field names, which is how one function serves the overrides and
    // the draft. Fields of other keys are not touched.
    switch (edit.key) {
    case ProfileFieldKey::sunlightHoursMin:
    case ProfileFieldKey::sunlightHoursMax:
        fields.sunlightHoursMin = edit.sunMin;
        fields.sunlightHoursMax = edit.sunMax;
        break;
    // Stars have no unset state in an edit, so writing one stores a number every time, 3.0 if
    // nothing was known or changed.
    case ProfileFieldKey::lightIntensityStars: fields.lightIntensityStars = edit.stars; break;
    case ProfileFieldKey::wateringStars: fields.wateringStars = edit.stars; break;
    case ProfileFieldKey::careTips: {
        const QString tips = edit.tips.trimmed();
        fields.careTips = tips.isEmpty() ? std::nullopt : std::optional<QString>(tips);
        break;
    }
    case ProfileFieldKey::stageThresholds: fields.stageThresholds = readThresholds(edit.thresholds); break;
    }
}
}  // namespace

CustomProfileOverrides applyProfileOverride(CustomProfileOverrides current, const ProfileEdit &edit) {
    writeEdit(current, edit);
    return current;
}

SubmissionDraft buildSubmissionDraft(const ProfileEdit &edit) {
    SubmissionDraft draft;
    writeEdit(draft, edit);
    return draft;
}

// ---- the care timelines ----

std::optional<QString> soilMixText(const Json &metrics) {
    if (!metrics.is_object()) return std::nullopt;
    const auto mix = metrics.find("soil_mix");
    if (mix == metrics.end() || !mix->is_object()) return std::nullopt;
    // Shares are fractions: 0.5 reads "50". Each is rounded by itself, so three parts of 0.333
    // show as 33 each and add up to 99.
    auto percent = [&](const char *part) {
        const auto v = mix->find(part);
        if (v == mix->end() || v->is_null()) return QStringLiteral("0");
        // A part that is not a number still leaves the row readable.
        if (!v->is_number()) return QStringLiteral("?");
        return QString::number(qint64(std::round(v->get<double>() * 100)));
    };
    return QStringLiteral("有机 ") + percent("organic") + QStringLiteral("%  珍珠岩 ") + percent("perlite") + QStringLiteral("%  园土 ") +
           percent("soil") + u'%';
}

TimelineRowData repotTimelineRow(const CareLogEntity &log) {
    TimelineRowData row;
    row.date = log.performedAt;
    const QString notes = log.notes.value_or(QString());
    // Prefers the soil mix, then the notes, then the plain word. Notes behind a readable mix do
    // not appear in the row.
    row.title = soilMixText(log.metrics).value_or(notes.isEmpty() ? QStringLiteral("换盆") : notes);
    if (log.metrics.is_object()) {
        // The diameter may be stored as text or as a number; text is shown as it is, a number as
        // its JSON form, 18.5 as "18.5".
        const auto pot = log.metrics.find("pot_diameter_cm");
        if (pot != log.metrics.end() && !pot->is_null())
            row.subtitle = QStringLiteral("盆径 ") + (pot->is_string() ? fromStd(pot->get<std::string>()) : fromStd(pot->dump())) +
                           QStringLiteral(" cm");
    }
    return row;
}

TimelineRowData pruneTimelineRow(const CareLogEntity &log) {
    TimelineRowData row;
    row.date = log.performedAt;
    const QString notes = log.notes.value_or(QString());
    std::optional<PruneIntensity> intensity;
    if (log.metrics.is_object())
        if (const auto v = log.metrics.find("intensity"); v != log.metrics.end()) intensity = tryPruneIntensityFromDbValue(*v);
    row.title = intensity ? pruneIntensityDisplayName(*intensity) : notes.isEmpty() ? QStringLiteral("修剪") : notes;
    row.subtitle = notes;
    if (intensity) {
        // Both tables are indexed by the enumerator's number, so their order has to follow
        // PruneIntensity and each value needs an entry.
        static const char *const emoji[] = {"🪓", "✂️", "🌿"};
        static const char *const colour[] = {"#EF4444", "#F59E0B", "#22C55E"};
        row.badgeText = QString::fromUtf8(emoji[int(*intensity)]) + u' ' + pruneIntensityDisplayName(*intensity);
        row.badgeColor = QString::fromLatin1(colour[int(*intensity)]);
    }
    return row;
}

// ---- the delete section ----

QString deleteTreeConfirmText(const QString &title) {
    // Deleting a tree removes the tree and its photos; its care logs and recipe selections stay
    // in the diary and the recipes, so the dialog promises only that.
    return QStringLiteral("确定要删除「") + title +
           QStringLiteral("」吗？\n\n此操作不可撤销，将同时清除：\n• 这棵植物\n• 相册中的所有照片\n\n"
                          "它的护理记录与已选用的配方会保留。过往对话中对这棵植物的引用会保留为文字，但绑定关系会失效。");
}

// Makes the same promise as deleteTreeConfirmText, so the two texts have to change together.
QString deleteTreeNote() { return QStringLiteral("删除后将一并清除这棵植物的相册，护理记录与已选用的配方会保留，操作不可撤销。"); }

}  // namespace tl::orchard
