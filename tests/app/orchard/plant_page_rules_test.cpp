// The rules behind the plant library pages: the grid's pipeline (one card per id, the search over
// cultivar names, the four orders), picture keys and avatar sizes, the detail page's texts, the
// cultivar search and subtitles, and what the editor sheets write into a tree.
#include <gtest/gtest.h>

#include "services/orchard/photo_capture_controller.h"

#include "app/orchard/plant_page_rules.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;

namespace {

// Noon local time, so the move to UTC keeps the calendar date for zone offsets of less than twelve
// hours.
QDateTime day(int y, int m, int d) { return QDateTime(QDate(y, m, d), QTime(12, 0)).toUTC(); }

// `{}` for a name or species means absent, which is not the same as an empty string. Trees built
// without a date share 2024-01-01, so a test about date order has to pass its own dates.
TreeEntity tree(const QString &id, std::optional<QString> name = {}, std::optional<QString> species = {}, QDateTime planted = day(2024, 1, 1)) {
    TreeEntity t;
    t.id = id;
    t.cultivarName = name;
    t.speciesId = species;
    t.plantDate = planted;
    return t;
}

// Reduces a result to its ids, so one comparison checks membership and order together.
QStringList ids(const QList<TreeEntity> &trees) {
    QStringList out;
    for (const auto &t : trees) out << t.id;
    return out;
}

TEST(PlantLibraryPipeline, OneCardPerIdSearchByCultivarNameAndTheFourOrders) {
    // The second "a" has another name and date, so keeping the wrong copy would show in the name
    // check and in the date orders. "c" has no species at all, while "e" has one that the names
    // table below lacks: two different ways to have no species name.
    const QList<TreeEntity> delivered{tree("a", "红富士", "apple", day(2022, 5, 1)), tree("b", "Fuji Kid", "apple", day(2024, 5, 1)),
                                      tree("a", "copy", "apple"), tree("c", {}, {}, day(2023, 1, 1)),
                                      tree("d", "阳光玫瑰", "grape", day(2021, 1, 1)), tree("e", "x", "gone", day(2020, 1, 1))};
    const QList<TreeEntity> distinct = dedupTreesById(delivered);
    EXPECT_EQ(ids(distinct), (QStringList{"a", "b", "c", "d", "e"}));  // the first "a" stays, in its place
    EXPECT_EQ(distinct[0].cultivarName, "红富士");
    // A list without duplicates must come back equal, order included.
    const QList<TreeEntity> unchanged{tree("x"), tree("y")};
    EXPECT_EQ(dedupTreesById(unchanged), unchanged);

    // Lower-case matching; a tree without a name never matches a query.
    EXPECT_EQ(ids(filterTreesByCultivarName(distinct, "fuji")), (QStringList{"b"}));
    EXPECT_EQ(ids(filterTreesByCultivarName(distinct, "FUJI")), (QStringList{"b"}));
    // An empty query is no filter: it lets even the nameless "c" through, which no other query
    // does.
    EXPECT_EQ(ids(filterTreesByCultivarName(distinct, "")), ids(distinct));
    EXPECT_TRUE(filterTreesByCultivarName(distinct, "zzz").isEmpty());

    const QHash<QString, QString> names{{"apple", "苹果"}, {"grape", "葡萄"}};
    // tree() sets no creation time, so nothing here tells the trees apart by it, and the delivered
    // order must stand.
    EXPECT_EQ(ids(sortTrees(distinct, PlantSortMode::createdDesc, names)), ids(distinct));
    // 苹果 (U+82F9) before 葡萄 (U+8461); the unknown species and no species after them, newest planted first.
    EXPECT_EQ(ids(sortTrees(distinct, PlantSortMode::speciesAsc, names)), (QStringList{"b", "a", "d", "c", "e"}));
    // With no names known, every species ranks as unknown and the grouping falls away. What is
    // left is newest planted first: 2024, 2023, 2022, 2021, 2020, the same result as
    // plantDateDesc.
    EXPECT_EQ(ids(sortTrees(distinct, PlantSortMode::speciesAsc, {})), (QStringList{"b", "c", "a", "d", "e"}));
    EXPECT_EQ(ids(sortTrees(distinct, PlantSortMode::plantDateDesc, names)), (QStringList{"b", "c", "a", "d", "e"}));
    EXPECT_EQ(ids(sortTrees(distinct, PlantSortMode::plantDateAsc, names)), (QStringList{"e", "d", "a", "c", "b"}));
    EXPECT_EQ(plantSortLabel(PlantSortMode::speciesAsc), "按种（同种聚在一起）");
}

TEST(PlantPictures, AssetKeysAndTheCircleAvatarsParts) {
    // Only the file name survives from a path: folders below cultivars/ are dropped, and a path
    // under neither known folder is looked up among the species pictures. A blank or absent path
    // still gives a usable key, that of the placeholder, so callers need speciesHasImage to tell a
    // real picture from it.
    const struct { std::optional<QString> path; QString key; bool has; } cases[] = {
        {QStringLiteral("cultivars/apple/fuji.webp"), "assets/cultivars/fuji.webp", true},
        {QStringLiteral("species/apple.webp"), "assets/species/apple.webp", true},
        {QStringLiteral("  pear.webp "), "assets/species/pear.webp", true},
        {QStringLiteral("other/dir/x.webp"), "assets/species/x.webp", true},
        {QStringLiteral("   "), "assets/species/_missing.webp", false},
        {std::nullopt, "assets/species/_missing.webp", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.value_or("<none>").toStdString());
        EXPECT_EQ(resolveSpeciesAssetKey(c.path), c.key);
        EXPECT_EQ(speciesHasImage(c.path), c.has);
    }
    // For 96 the badge is 0.34 of the size (32.64), its emoji 0.58 of the badge (18.9312) and the
    // image 0.88 of the size (84.48). The inset is half of what remains: (96 - 84.48) / 2 = 5.76.
    const AvatarGeometry big = avatarGeometry(96);
    EXPECT_NEAR(big.badgeDiameter, 32.64, 1e-9);
    EXPECT_NEAR(big.badgeEmojiSize, 18.9312, 1e-9);
    EXPECT_NEAR(big.imageDiameter, 84.48, 1e-9);
    EXPECT_NEAR(big.inset, 5.76, 1e-9);
    // The badge never gets smaller than 18 here: 0.34 of 42 is only 14.28. The clamp yields the
    // bound itself, so an exact comparison works.
    for (double s : {28.0, 36.0, 42.0}) EXPECT_EQ(avatarGeometry(s).badgeDiameter, 18);
    // The upper bound: 0.34 of 106 is 36.04, cut to 36.
    EXPECT_EQ(avatarGeometry(106).badgeDiameter, 36);
}

TEST(TreeDetailTexts, StageYearsLocationDatesAndGrafting) {
    // The clock is passed in, so the ages below do not depend on the day the test runs.
    const QDateTime now = day(2026, 1, 1);
    TreeEntity young = tree("y");
    // Under a year the label counts months: 0.4 × 12 = 4.8, rounded to 5.
    young.plantDate = now.addDays(-146);  // 0.4 years
    TreeEntity older = tree("o");
    older.plantDate = now.addDays(-1023);  // 2.8 years
    TreeEntity manual = older;
    // Same age as `older`, so only the override can explain the different label. A manual stage is
    // marked as such and shows no age.
    manual.growthStageOverride = GrowthStage::peak;
    EXPECT_EQ(stageLabel(young, now), "育苗期 · 约 5 个月");
    EXPECT_EQ(stageLabel(older, now), "初果期 · 约 2.8 年");
    EXPECT_EQ(stageLabel(manual, now), "盛果期（手动）");
    EXPECT_EQ(nurseryAgeLabel(2.0), "2 年 苗");
    EXPECT_EQ(nurseryAgeLabel(0.5), "0.5 年 苗");
    EXPECT_EQ(nurseryAgeLabel(std::nullopt), "—");
    EXPECT_EQ(formatDateOrDash(QDateTime(QDate(2023, 4, 7), QTime(9, 0))), "2023-04-07");
    EXPECT_EQ(formatDateOrDash(std::nullopt), "—");
    EXPECT_EQ(plantingModeLabel(PlantingMode::ground), "🌍 地栽");

    // Coordinates are rounded to two decimals and go in brackets only when a name stands before
    // them. An empty name counts as none. The letters N and E are fixed, and a minus sign carries
    // the southern or western side.
    const struct { std::optional<QString> name; std::optional<double> lat, lon; QString label; } places[] = {
        {QStringLiteral("阳台"), std::nullopt, std::nullopt, "阳台"},
        {std::nullopt, 31.2304, 121.4737, "31.23°N, 121.47°E"},
        {QStringLiteral("上海"), 31.2304, 121.4737, "上海 (31.23°N, 121.47°E)"},
        {std::nullopt, std::nullopt, std::nullopt, "—"},
        {QString(), -33.9, -70.6, "-33.90°N, -70.60°E"},
    };
    for (const auto &p : places) {
        TreeEntity t = tree("p");
        t.locationName = p.name;
        t.locationLat = p.lat;
        t.locationLon = p.lon;
        EXPECT_EQ(locationLabel(t), p.label);
    }
    TreeEntity grafted = tree("g");
    EXPECT_EQ(graftingLabel(grafted), "—");
    // The column holds JSON, which the label decodes into the kind and then rootstock/scion.
    grafted.graftingInfo = R"({"kind":"grafted","rootstock":"毛桃","scion":"红颜"})";
    EXPECT_EQ(graftingLabel(grafted), "嫁接 · 毛桃/红颜");
}

TEST(CultivarPickerRules, SearchAcrossNamesAndAliasesAndTheSubtitleParts) {
    CultivarEntity oneal;
    oneal.displayNameZh = "奥尼尔";
    oneal.canonicalName = "o'neal";
    oneal.displayNameEn = "O'Neal";
    CultivarEntity bluecrop;
    bluecrop.displayNameZh = "蓝丰";
    bluecrop.canonicalName = "bluecrop";
    bluecrop.aliases = {"Blue Crop"};
    const QList<CultivarEntity> all{oneal, bluecrop};
    // The query is trimmed and matched without regard to case. "neal" occurs in both the canonical
    // and the English name, yet the cultivar is listed once.
    EXPECT_EQ(filterCultivars(all, "  NEAL ").size(), 1);
    EXPECT_TRUE(filterCultivars(all, "oneal").isEmpty());  // the apostrophe is part of the name
    // Only the alias has the space, so this hit proves that aliases are searched. The assertion
    // stops the test before the next line could index an empty list.
    ASSERT_EQ(filterCultivars(all, "blue crop").size(), 1);
    EXPECT_EQ(filterCultivars(all, "blue crop")[0].displayNameZh, "蓝丰");
    EXPECT_EQ(filterCultivars(all, "").size(), 2);

    CultivarEntity c;
    EXPECT_EQ(cultivarSubtitle(c), "");
    c.chillHoursMin = 800;
    EXPECT_EQ(cultivarSubtitle(c), "");  // one bound only
    c.chillHoursMax = 1000;
    c.originRegion = "美国";
    // Several months collapse into a range, 6-8 for {6, 7, 8}; a single month stands alone.
    c.ripeningMonth = {6, 7, 8};
    EXPECT_EQ(cultivarSubtitle(c), "美国 · 需冷量 800-1000h · 6-8月成熟");
    c.ripeningMonth = {7};
    // A missing part takes its separator with it, so the line does not start with a dot.
    c.originRegion.reset();
    EXPECT_EQ(cultivarSubtitle(c), "需冷量 800-1000h · 7月成熟");
}

TEST(CultivarPick, DictionaryPrivateClearAndTheUnspecifiedEntry) {
    // Starts with both an id and a name, so a pick that forgets to replace or clear either one
    // leaves a visible leftover.
    TreeEntity t = tree("t", "旧名");
    t.cultivarId = "old";
    CultivarEntity fuji;
    fuji.id = "fuji";
    fuji.displayNameZh = "富士";
    // A copy of fuji that differs in the flag alone: it still has an id and a name, and the flag
    // must win over both.
    CultivarEntity unspecified = fuji;
    unspecified.isUnspecified = true;
    const TreeEntity bound = applyCultivarPick(t, CultivarPickKind::dictionary, fuji);
    EXPECT_EQ(bound.cultivarId, "fuji");
    EXPECT_EQ(bound.cultivarName, "富士");
    // A private name has no dictionary entry behind it, so the old link must go or the tree would
    // pair the typed name with another cultivar's id.
    const TreeEntity typed = applyCultivarPick(t, CultivarPickKind::privateName, std::nullopt, "家里的");
    EXPECT_FALSE(typed.cultivarId);
    EXPECT_EQ(typed.cultivarName, "家里的");
    for (const TreeEntity &cleared : {applyCultivarPick(t, CultivarPickKind::clear, std::nullopt),
                                      applyCultivarPick(t, CultivarPickKind::dictionary, unspecified)}) {
        EXPECT_FALSE(cleared.cultivarId);
        EXPECT_FALSE(cleared.cultivarName);
    }
}

TEST(BasicInfoSheetRules, WhatSaveAndClearWriteAndWhenClearIsOffered) {
    // The odd state is deliberate: coordinates without a location name and a grafting text of
    // blanks only. Both matter for the Clear table further down.
    TreeEntity stored = tree("t", "富士");
    stored.cultivarId = "fuji-id";
    stored.purchaseDate = day(2023, 3, 5);
    stored.locationLat = 31.2;
    stored.locationLon = 121.4;
    stored.graftingInfo = "  ";

    // A typed cultivar name always unlinks the dictionary cultivar, even when unchanged.
    BasicInfoValues v = basicInfoValuesFor(TreeBasicField::cultivarName, stored);
    EXPECT_EQ(v.text, "富士");
    TreeEntity saved = applyBasicInfoSave(stored, TreeBasicField::cultivarName, v);
    EXPECT_EQ(saved.cultivarName, "富士");
    EXPECT_FALSE(saved.cultivarId);
    v.text = "   ";
    saved = applyBasicInfoSave(stored, TreeBasicField::cultivarName, v);
    EXPECT_FALSE(saved.cultivarName);

    // Blank texts are stored as absent; the purchase date goes back as it was.
    for (TreeBasicField f : {TreeBasicField::graftingInfo, TreeBasicField::description, TreeBasicField::location}) {
        BasicInfoValues blank = basicInfoValuesFor(f, stored);
        blank.text = "  ";
        const TreeEntity t = applyBasicInfoSave(stored, f, blank);
        // The stored blanks remain when another field is saved, so the grafting check applies only
        // in its own round.
        EXPECT_FALSE(t.graftingInfo && f == TreeBasicField::graftingInfo);
        EXPECT_FALSE(t.description);
        EXPECT_FALSE(t.locationName);
    }
    EXPECT_EQ(applyBasicInfoSave(stored, TreeBasicField::purchaseDate, basicInfoValuesFor(TreeBasicField::purchaseDate, stored)).purchaseDate,
              stored.purchaseDate);
    BasicInfoValues age;
    // Text that is not a number parses to no value, and saving that leaves the age absent.
    age.nurseryAge = parseNurseryAge("abc");
    EXPECT_FALSE(applyBasicInfoSave(stored, TreeBasicField::nurseryAgeYears, age).nurseryAgeYears);
    EXPECT_EQ(parseNurseryAge(" 1.5 "), 1.5);
    EXPECT_EQ(parseNurseryAge("-2"), -2);
    // At most one decimal is shown, and a whole number drops it: 2.0 gives "2", 0.33 gives "0.3".
    EXPECT_EQ(nurseryAgeText(2.0), "2");
    EXPECT_EQ(nurseryAgeText(1.5), "1.5");
    EXPECT_EQ(nurseryAgeText(0.33), "0.3");
    EXPECT_EQ(nurseryAgeText(std::nullopt), "");
    // No stage chosen means automatic, so saving it removes the override. The planting mode below
    // treats an absent choice the opposite way and keeps the stored mode.
    BasicInfoValues automatic;
    TreeEntity manual = stored;
    manual.growthStageOverride = GrowthStage::peak;
    EXPECT_FALSE(applyBasicInfoSave(manual, TreeBasicField::growthStageOverride, automatic).growthStageOverride);
    BasicInfoValues noMode;
    manual.plantingMode = PlantingMode::ground;
    EXPECT_EQ(applyBasicInfoSave(manual, TreeBasicField::plantingMode, noMode).plantingMode, PlantingMode::ground);

    // Clear follows the stored tree, never the editor; the location's coordinates alone offer none.
    const struct { TreeBasicField field; bool canClear; } offers[] = {
        {TreeBasicField::cultivarName, true},   {TreeBasicField::plantDate, false},     {TreeBasicField::purchaseDate, true},
        {TreeBasicField::nurseryAgeYears, false}, {TreeBasicField::graftingInfo, true}, {TreeBasicField::plantingMode, false},
        {TreeBasicField::growthStageOverride, false}, {TreeBasicField::description, false}, {TreeBasicField::location, false},
    };
    // Presence decides, not content: the blank grafting text is still clearable, while description
    // and nursery age are unset and are not. The plant date is set and yet offers no Clear, since
    // it is not an optional field of the sheet.
    for (const auto &o : offers) {
        SCOPED_TRACE(toString(o.field).toStdString());
        EXPECT_EQ(basicInfoCanClear(o.field, stored), o.canClear);
    }
    TreeEntity placed = stored;
    placed.locationName = "院子";
    // Name and coordinates go as a unit; leaving the coordinates would keep a place on the tree
    // that Clear no longer covers.
    const TreeEntity cleared = applyBasicInfoClear(placed, TreeBasicField::location);
    EXPECT_FALSE(cleared.locationName || cleared.locationLat || cleared.locationLon);
    const TreeEntity unnamed = applyBasicInfoClear(stored, TreeBasicField::cultivarName);
    EXPECT_FALSE(unnamed.cultivarName || unnamed.cultivarId);
    EXPECT_EQ(toString(TreeBasicField::plantDate), "TreeBasicField.plantDate");
}

TEST(GraftingSheetRules, TheColumnEachChoiceStores) {
    TreeEntity legacy = tree("l");
    legacy.graftingInfo = "老树嫁接，砧木不详";
    TreeEntity grafted = tree("g");
    grafted.graftingInfo = R"({"kind":"grafted","rootstock":"毛桃","scion":"红颜"})";
    TreeEntity empty = tree("e");
    // Each row holds the tree as opened, the four editor values and the expected column, where
    // nullopt means that nothing is stored. Unknown with empty fields has two outcomes: for the
    // legacy text it equals what was opened, so the text stays; for the grafted tree it is a
    // change, so the column is emptied.
    const struct {
        const char *name;
        TreeEntity tree;
        GraftingKind kind;
        QString rootstock, scion;
        std::optional<QString> column;
    } cases[] = {
        // Saving what was opened keeps the stored text, the older free text included.
        {"unchanged legacy", legacy, GraftingKind::unknown, "", "", QStringLiteral("老树嫁接，砧木不详")},
        {"unchanged structured", grafted, GraftingKind::grafted, "毛桃", " 红颜 ", grafted.graftingInfo},
        {"legacy replaced by a kind", legacy, GraftingKind::seedling, "", "", QStringLiteral(R"({"kind":"seedling"})")},
        {"grafted without details", empty, GraftingKind::grafted, "  ", "", QStringLiteral(R"({"kind":"grafted"})")},
        {"unknown and empty", grafted, GraftingKind::unknown, "", "", std::nullopt},
        {"a kind change keeps the typed rootstock", grafted, GraftingKind::seedling, "毛桃", "",
         QStringLiteral(R"({"kind":"seedling","rootstock":"毛桃"})")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The typed values are trimmed before they are compared or written: " 红颜 " counts as
        // unchanged, and a rootstock of blanks is left out of the JSON.
        EXPECT_EQ(graftingColumnToSave(c.tree, c.kind, c.rootstock, c.scion), c.column);
    }
}

TEST(PhotoDrop, SummaryLineAndWhatCountsAsAnImage) {
    // With every count at zero there are no parts to join, so a sentence of its own takes their
    // place.
    EXPECT_EQ(PhotoDropSummary{}.toDisplay(), "未处理任何文件");
    // The values stand for added, moved, already in this album, failed and not an image, in that
    // order. Zero counts are left out of the line.
    EXPECT_EQ((PhotoDropSummary{2, 0, 1, 0, 3}.toDisplay()), "新增 2 张，已在此相册 1 张，跳过非图片 3 个");
    EXPECT_EQ((PhotoDropSummary{0, 1, 0, 1, 0}.toDisplay()), "转移 1 张，失败 1 张");
    EXPECT_TRUE(isDroppedImage({QString("/tmp/a.PNG"), {}, {}}));
    EXPECT_TRUE(isDroppedImage({QString("C:\\pics\\b.heic"), {}, {}}));
    // Without an extension the MIME type decides, and its case does not matter either.
    EXPECT_TRUE(isDroppedImage({QString("noext"), QString("Image/JPEG"), {}}));
    EXPECT_FALSE(isDroppedImage({QString("/tmp/notes.txt"), QString("text/plain"), {}}));
}

}  // namespace

}  // namespace TL_UNITY_ID
