/*
 * Holds the plant pages' decisions as functions that keep no state: values come in, and a new
 * list, text or tree comes back. The library's trees are meant to pass through de-duplication,
 * filter and sort in that order, and the first two leave the relative order alone. For an edit,
 * `basicInfoValuesFor` fills the sheet's values from one field, and `applyBasicInfoSave` or
 * `applyBasicInfoClear` with the same field returns a changed copy with a fresh `updatedAt`. The
 * caller has to store that copy, as the tree passed in stays as it was.
 */
#include "app/orchard/plant_page_rules.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace tl::orchard {

QString plantSortLabel(PlantSortMode mode) {
    switch (mode) {
    case PlantSortMode::createdDesc: return QStringLiteral("默认（最新添加在前）");
    case PlantSortMode::speciesAsc: return QStringLiteral("按种（同种聚在一起）");
    case PlantSortMode::plantDateDesc: return QStringLiteral("按种植时间（新→旧）");
    case PlantSortMode::plantDateAsc: return QStringLiteral("按种植时间（旧→新）");
    }
    // Reached only by a number cast to the enum that names no mode. The switch has no default,
    // which lets the compiler point out a mode without a label.
    return {};
}

QList<TreeEntity> dedupTreesById(const QList<TreeEntity> &trees) {
    if (trees.size() < 2) return trees;
    QSet<QString> seen;
    QList<TreeEntity> out;
    out.reserve(trees.size());
    // Ids A, B, A give A, B: the later A is dropped even if its other fields differ.
    for (const TreeEntity &t : trees)
        if (!seen.contains(t.id)) {
            seen.insert(t.id);
            out << t;
        }
    return out.size() == trees.size() ? trees : out;
}

QList<TreeEntity> filterTreesByCultivarName(const QList<TreeEntity> &trees, const QString &query) {
    if (query.isEmpty()) return trees;
    const QString q = query.toLower();
    QList<TreeEntity> out;
    // A tree without a cultivar name is compared as empty text, which contains no non-empty query,
    // so a search hides it. Species names are not searched.
    for (const TreeEntity &t : trees)
        if (t.cultivarName.value_or(QString()).toLower().contains(q)) out << t;
    return out;
}

QList<TreeEntity> sortTrees(const QList<TreeEntity> &trees, PlantSortMode mode, const QHash<QString, QString> &speciesNames) {
    // The default order is the order of the incoming list; nothing here compares creation times,
    // so the caller's list must already be newest first.
    if (mode == PlantSortMode::createdDesc) return trees;
    QList<TreeEntity> out = trees;
    switch (mode) {
    case PlantSortMode::speciesAsc: {
        // Trees without a known species sort after every name.
        const QString unbound = QString(QChar(0xFFFF)) + QStringLiteral("unbound");
        // A missing species id and an id absent from the map both end at `unbound`. U+FFFF is the
        // highest UTF-16 unit, and `compare` goes by unit values, which puts it after real names.
        auto key = [&](const TreeEntity &t) { return speciesNames.value(t.speciesId.value_or(QString()), unbound); };
        // Planted A 2020, B 2021, A 2022 becomes A 2022, A 2020, B 2021: by name, then newest
        // first. Equal names and dates keep their incoming order because the sort is stable.
        std::stable_sort(out.begin(), out.end(), [&](const TreeEntity &a, const TreeEntity &b) {
            const int c = QString::compare(key(a), key(b), Qt::CaseSensitive);
            if (c != 0) return c < 0;
            return b.plantDate < a.plantDate;
        });
        break;
    }
    case PlantSortMode::plantDateDesc:
        std::stable_sort(out.begin(), out.end(), [](const TreeEntity &a, const TreeEntity &b) { return b.plantDate < a.plantDate; });
        break;
    case PlantSortMode::plantDateAsc:
        std::stable_sort(out.begin(), out.end(), [](const TreeEntity &a, const TreeEntity &b) { return a.plantDate < b.plantDate; });
        break;
    case PlantSortMode::createdDesc: break;
    }
    return out;
}

QString resolveSpeciesAssetKey(const std::optional<QString> &path) {
    QString p = path.value_or(QString()).trimmed();
    if (p.isEmpty()) return QString::fromLatin1(kMissingSpeciesAsset);
    // 10 is the length of "cultivars/". Only the last path part is kept, so equal file names in
    // different folders give the same key. Splitting yields at least one part even for empty text,
    // so `last` has something to take.
    if (p.startsWith(QLatin1String("cultivars/"))) return QStringLiteral("assets/cultivars/") + p.mid(10).split(u'/').last();
    if (p.startsWith(QLatin1String("species/"))) p = p.mid(8);
    return QStringLiteral("assets/species/") + p.split(u'/').last();
}

// The same blank test as in `resolveSpeciesAssetKey`, so a path of spaces that gets the
// placeholder there also counts as no picture here.
bool speciesHasImage(const std::optional<QString> &path) { return !path.value_or(QString()).trimmed().isEmpty(); }

AvatarGeometry avatarGeometry(double size) {
    AvatarGeometry g;
    g.inset = 0.06 * size;
    g.imageDiameter = size - 2 * g.inset;
    g.emojiSize = 0.5 * size;
    // For a size of 40 the share is 13.6 and is raised to 18, for 100 it stays 34, for 120 it is
    // 40.8 and is cut to 36. The badge emoji follows the limited value: 10.44 for size 40.
    g.badgeDiameter = std::clamp(0.34 * size, 18.0, 36.0);
    g.badgeEmojiSize = 0.58 * g.badgeDiameter;
    return g;
}

QString growthStageEmoji(GrowthStage stage) {
    switch (stage) {
    case GrowthStage::nursery: return QStringLiteral("🌱");
    case GrowthStage::juvenile: return QStringLiteral("🌿");
    case GrowthStage::firstFruit: return QStringLiteral("🪴");
    case GrowthStage::peak: return QStringLiteral("🌳");
    case GrowthStage::decline: return QStringLiteral("🍂");
    }
    return {};
}

QString plantingModeLabel(PlantingMode mode) {
    return mode == PlantingMode::ground ? QStringLiteral("🌍 地栽") : QStringLiteral("🪴 盆栽");
}

QString formatDateOrDash(const std::optional<QDateTime> &time) {
    if (!time || !time->isValid()) return QStringLiteral("—");
    // The day is taken after the change to local time: 20:00 UTC on 6 April is already 7 April at
    // UTC+8.
    const QDate d = time->toLocalTime().date();
    return QStringLiteral("%1-%2-%3").arg(d.year()).arg(d.month(), 2, 10, QLatin1Char('0')).arg(d.day(), 2, 10, QLatin1Char('0'));
}

namespace {
bool isWhole(double v) { return std::floor(v) == v; }
}  // namespace

// Wholeness is tested before rounding: 2 gets no decimal, while 2.04 takes the other branch and
// reads 2.0.
QString formatYears(double years) {
    return (isWhole(years) ? QString::number(qint64(years)) : QString::number(years, 'f', 1)) + QStringLiteral(" 年");
}

QString stageLabel(const TreeEntity &tree, const QDateTime &now) {
    const QString label = growthStageLabel(tree.resolvedGrowthStage(now));
    if (tree.growthStageOverride) return label + QStringLiteral("（手动）");
    const double age = tree.effectiveAgeYears(now);
    if (age >= 1) return label + QStringLiteral(" · 约 ") + QString::number(age, 'f', 1) + QStringLiteral(" 年");
    // Below one year the age is shown in months: 0.4 years times 12 is 4.8, rounded to 5.
    return label + QStringLiteral(" · 约 ") + QString::number(qRound(age * 12)) + QStringLiteral(" 个月");
}

QString locationLabel(const TreeEntity &tree) {
    const QString name = tree.locationName.value_or(QString());
    if (name.isEmpty() && !tree.locationLat) return QStringLiteral("—");
    if (!tree.locationLat || !tree.locationLon) return name;
    const QString coords = QString::number(*tree.locationLat, 'f', 2) + QStringLiteral("°N, ") + QString::number(*tree.locationLon, 'f', 2)
                           + QStringLiteral("°E");
    return name.isEmpty() ? coords : name + QStringLiteral(" (") + coords + u')';
}

QString nurseryAgeLabel(const std::optional<double> &years) {
    return years ? formatYears(*years) + QStringLiteral(" 苗") : QStringLiteral("—");
}

QString graftingLabel(const TreeEntity &tree) {
    const auto info = tree.graftingInfoStructured();
    return !info || info->isEmpty() ? QStringLiteral("—") : info->displayLabel();
}

QList<CultivarEntity> filterCultivars(const QList<CultivarEntity> &cultivars, const QString &query) {
    const QString q = query.trimmed().toLower();
    if (q.isEmpty()) return cultivars;
    QList<CultivarEntity> out;
    for (const CultivarEntity &c : cultivars) {
        bool hit = c.displayNameZh.toLower().contains(q) || c.canonicalName.toLower().contains(q)
                   || (c.displayNameEn && c.displayNameEn->toLower().contains(q));
        for (const QString &alias : c.aliases) hit = hit || alias.toLower().contains(q);
        if (hit) out << c;
    }
    return out;
}

QString cultivarSubtitle(const CultivarEntity &c) {
    QStringList parts;
    if (c.originRegion && !c.originRegion->isEmpty()) parts << *c.originRegion;
    if (c.chillHoursMin && c.chillHoursMax)
        parts << QStringLiteral("需冷量 %1-%2h").arg(*c.chillHoursMin).arg(*c.chillHoursMax);
    if (!c.ripeningMonth.isEmpty()) {
        // The first and last entries form the range, so the list's order matters: 6, 7, 8 gives
        // 6-8 and 11, 12, 1 gives 11-1.
        QString months = QString::number(c.ripeningMonth.first());
        if (c.ripeningMonth.size() >= 2) months += u'-' + QString::number(c.ripeningMonth.last());
        parts << months + QStringLiteral("月成熟");
    }
    return parts.join(QStringLiteral(" · "));
}

TreeEntity applyCultivarPick(TreeEntity tree, CultivarPickKind kind, const std::optional<CultivarEntity> &cultivar, const QString &privateName) {
    tree.updatedAt = QDateTime::currentDateTimeUtc();
    // A dictionary pick without an entry, or with the unspecified one, goes on to the last branch
    // and removes the cultivar just as `clear` does.
    if (kind == CultivarPickKind::dictionary && cultivar && !cultivar->isUnspecified) {
        tree.cultivarId = cultivar->id;
        tree.cultivarName = cultivar->displayNameZh;
    } else if (kind == CultivarPickKind::privateName) {
        // A leftover id would still lead `currentCultivar` to a dictionary entry beside the
        // private name.
        tree.cultivarId.reset();
        tree.cultivarName = privateName;
    } else {
        tree.cultivarId.reset();
        tree.cultivarName.reset();
    }
    return tree;
}

QString treeBasicFieldLabel(TreeBasicField field) {
    switch (field) {
    case TreeBasicField::cultivarName: return QStringLiteral("栽培品种");
    case TreeBasicField::plantDate: return QStringLiteral("种植时间");
    case TreeBasicField::purchaseDate: return QStringLiteral("入购时间");
    case TreeBasicField::nurseryAgeYears: return QStringLiteral("入购时苗龄");
    case TreeBasicField::graftingInfo: return QStringLiteral("嫁接情况");
    case TreeBasicField::plantingMode: return QStringLiteral("种植方式");
    case TreeBasicField::growthStageOverride: return QStringLiteral("生长阶段（手动）");
    case TreeBasicField::description: return QStringLiteral("描述");
    case TreeBasicField::location: return QStringLiteral("位置");
    }
    return {};
}

QString toString(TreeBasicField field) {
    // Indexed by the enum's value, so the order must match `TreeBasicField`: plantDate is 1 and
    // finds the second name. A new field needs its name at the same position.
    static const char *names[] = {"cultivarName", "plantDate", "purchaseDate", "nurseryAgeYears", "graftingInfo",
                                  "plantingMode", "growthStageOverride", "description", "location"};
    return QStringLiteral("TreeBasicField.") + QString::fromLatin1(names[int(field)]);
}

BasicInfoValues basicInfoValuesFor(TreeBasicField field, const TreeEntity &tree) {
    // Only the members of the asked field are filled. Saving these values under another field
    // would take the empty ones: plant date values saved as a description would remove the
    // description.
    BasicInfoValues v;
    switch (field) {
    case TreeBasicField::cultivarName: v.text = tree.cultivarName.value_or(QString()); break;
    case TreeBasicField::graftingInfo: v.text = tree.graftingInfo.value_or(QString()); break;
    case TreeBasicField::description: v.text = tree.description.value_or(QString()); break;
    case TreeBasicField::location:
        v.text = tree.locationName.value_or(QString());
        v.lat = tree.locationLat;
        v.lon = tree.locationLon;
        break;
    case TreeBasicField::plantDate: v.date = tree.plantDate; break;
    case TreeBasicField::purchaseDate: v.date = tree.purchaseDate; break;
    case TreeBasicField::nurseryAgeYears: v.nurseryAge = tree.nurseryAgeYears; break;
    case TreeBasicField::plantingMode: v.mode = tree.plantingMode; break;
    case TreeBasicField::growthStageOverride: v.stage = tree.growthStageOverride; break;
    }
    return v;
}

namespace {
bool hasText(const std::optional<QString> &text) { return text && !text->isEmpty(); }
// Blank text becomes absent, so an emptied field is stored as none and not as an empty string.
std::optional<QString> trimmedOrNone(const QString &text) {
    const QString t = text.trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}
}  // namespace

bool basicInfoCanClear(TreeBasicField field, const TreeEntity &tree) {
    switch (field) {
    case TreeBasicField::cultivarName: return hasText(tree.cultivarName);
    case TreeBasicField::graftingInfo: return hasText(tree.graftingInfo);
    case TreeBasicField::description: return hasText(tree.description);
    case TreeBasicField::location: return hasText(tree.locationName);
    case TreeBasicField::purchaseDate: return tree.purchaseDate.has_value();
    case TreeBasicField::nurseryAgeYears: return tree.nurseryAgeYears.has_value();
    case TreeBasicField::growthStageOverride: return tree.growthStageOverride.has_value();
    // These two have no absent state: saving keeps the stored value when no new one is given, and
    // clearing leaves it in place.
    case TreeBasicField::plantDate:
    case TreeBasicField::plantingMode: return false;
    }
    return false;
}

TreeEntity applyBasicInfoSave(TreeEntity tree, TreeBasicField field, const BasicInfoValues &v) {
    switch (field) {
    case TreeBasicField::cultivarName:
        tree.cultivarName = trimmedOrNone(v.text);
        tree.cultivarId.reset();  // a typed name is the tree's own, never a dictionary entry
        break;
    case TreeBasicField::plantDate:
        if (v.date) tree.plantDate = *v.date;
        break;
    case TreeBasicField::purchaseDate: tree.purchaseDate = v.date; break;
    case TreeBasicField::nurseryAgeYears: tree.nurseryAgeYears = v.nurseryAge; break;
    case TreeBasicField::graftingInfo: tree.graftingInfo = trimmedOrNone(v.text); break;
    case TreeBasicField::plantingMode: tree.plantingMode = v.mode.value_or(tree.plantingMode); break;
    case TreeBasicField::growthStageOverride: tree.growthStageOverride = v.stage; break;
    case TreeBasicField::description: tree.description = trimmedOrNone(v.text); break;
    case TreeBasicField::location:
        // Name and coordinates are replaced together, so values without coordinates erase the
        // stored ones even if only the name was edited.
        tree.locationName = trimmedOrNone(v.text);
        tree.locationLat = v.lat;
        tree.locationLon = v.lon;
        break;
    }
    tree.updatedAt = QDateTime::currentDateTimeUtc();
    return tree;
}

TreeEntity applyBasicInfoClear(TreeEntity tree, TreeBasicField field) {
    switch (field) {
    case TreeBasicField::cultivarName:
        tree.cultivarName.reset();
        tree.cultivarId.reset();
        break;
    case TreeBasicField::purchaseDate: tree.purchaseDate.reset(); break;
    case TreeBasicField::nurseryAgeYears: tree.nurseryAgeYears.reset(); break;
    case TreeBasicField::graftingInfo: tree.graftingInfo.reset(); break;
    case TreeBasicField::growthStageOverride: tree.growthStageOverride.reset(); break;
    case TreeBasicField::description: tree.description.reset(); break;
    case TreeBasicField::location:
        tree.locationName.reset();
        tree.locationLat.reset();
        tree.locationLon.reset();
        break;
    case TreeBasicField::plantDate:
    case TreeBasicField::plantingMode: break;
    }
    tree.updatedAt = QDateTime::currentDateTimeUtc();
    return tree;
}

std::optional<double> parseNurseryAge(const QString &text) {
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    return ok && std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

QString nurseryAgeText(const std::optional<double> &years) {
    if (!years) return {};
    return isWhole(*years) ? QString::number(qint64(*years)) : QString::number(*years, 'f', 1);
}

QString graftingKindEmoji(GraftingKind kind) {
    switch (kind) {
    case GraftingKind::seedling: return QStringLiteral("🌱");
    case GraftingKind::grafted: return QStringLiteral("🌿");
    case GraftingKind::cutting: return QStringLiteral("✂️");
    case GraftingKind::unknown: return QStringLiteral("❓");
    }
    return {};
}

QString graftingKindLabel(GraftingKind kind) {
    switch (kind) {
    case GraftingKind::seedling: return QStringLiteral("实生");
    case GraftingKind::grafted: return QStringLiteral("嫁接");
    case GraftingKind::cutting: return QStringLiteral("扦插");
    case GraftingKind::unknown: return QStringLiteral("不确定");
    }
    return {};
}

std::optional<QString> graftingColumnToSave(const TreeEntity &tree, GraftingKind kind, const QString &rootstock, const QString &scion) {
    GraftingInfo chosen;
    chosen.kind = kind;
    chosen.rootstock = trimmedOrNone(rootstock);
    chosen.scion = trimmedOrNone(scion);
    const std::optional<GraftingInfo> stored = tree.graftingInfoStructured();
    // A tree without structured information is compared with a default `GraftingInfo`, so a choice
    // equal to those defaults counts as no change.
    const GraftingInfo opened = stored.value_or(GraftingInfo{});
    // Stored texts are trimmed the same way as typed ones: a stored "M9 " and a typed "M9" are
    // equal, and the raw column is returned, absent if it was absent. Typing "M26" instead leads
    // to a new encoding.
    if (chosen.kind == opened.kind && chosen.rootstock == trimmedOrNone(opened.rootstock.value_or(QString()))
        && chosen.scion == trimmedOrNone(opened.scion.value_or(QString())))
        return tree.graftingInfo;
    return chosen.encodeToColumn();
}

}  // namespace tl::orchard
