/*
 * Pins down how a tree record is read from JSON and written back, and what is derived from it:
 * age, growth stage, grafting label and enum texts. Most checks are tables that start from a
 * minimal valid tree and change one thing at a time. Ages are measured against a fixed time, so
 * the results do not depend on the day of the run.
 */
#include <gtest/gtest.h>

#include "services/orchard/tree_entity.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;

namespace {

// Holds just the five keys that decoding requires. Taking one away must make fromJson throw, as
// the missing user id case shows.
Json minimalTree() {
    return Json{{"id", "t1"},
                {"user_id", "u1"},
                {"plant_date", "2024-03-15T00:00:00.000Z"},
                {"created_at", "2024-03-15T08:00:00.000Z"},
                {"updated_at", "2024-03-15T08:00:00.000Z"}};
}

// Takes the JSON by value and returns the changed copy, so the source stays as it was and calls
// can be nested to set several keys.
Json with(Json json, const char *key, Json value) {
    json[key] = std::move(value);
    return json;
}

// Fixed and in UTC, so that adding days never crosses a clock change and the day counts in the age
// table stay exact.
const QDateTime now = QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);

}  // namespace

// Covers the defaults, the written key list and the round trip back to an equal tree.
TEST(OrchardTreeEntity, FiveRequiredKeysDecodeWithDefaultsAndWriteAll27Keys) {
    TreeEntity tree = TreeEntity::fromJson(minimalTree());
    EXPECT_EQ(tree.nodeCount, 1);
    EXPECT_EQ(tree.branchAngle, 45);
    EXPECT_EQ(tree.canopyRadiusCm, 0);
    EXPECT_EQ(tree.trunkDiameterMm, 5);
    EXPECT_EQ(tree.heightCm, 10);
    EXPECT_EQ(tree.wateringIntervalHours, 48);
    EXPECT_EQ(tree.lightRequirementLux, 30000);
    EXPECT_EQ(tree.plantingMode, PlantingMode::pot);
    EXPECT_EQ(tree.customProfileOverrides, CustomProfileOverrides{});
    EXPECT_FALSE(tree.potMetadata || tree.soilMixRatio || tree.purchaseDate || tree.speciesId || tree.growthStageOverride);

    Json out = tree.toJson();
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    // The vectors are compared in order, so moving a key in toJson breaks this as surely as
    // dropping or adding one.
    const std::vector<std::string> expected{
        "id", "user_id", "plant_date", "node_count", "branch_angle", "canopy_radius_cm", "trunk_diameter_mm",
        "height_cm", "soil_mix_ratio", "watering_interval_hours", "light_requirement_lux", "pot_metadata",
        "purchase_date", "nursery_age_years", "grafting_info", "planting_mode", "growth_stage_override",
        "species_id", "cultivar_id", "cultivar_name", "custom_profile_overrides", "description", "location_name",
        "location_lat", "location_lon", "created_at", "updated_at"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(out["custom_profile_overrides"], Json::object());
    // Unset values are written as null and not left out, while empty overrides become an empty
    // object.
    EXPECT_TRUE(out["pot_metadata"].is_null());
    EXPECT_EQ(out["plant_date"], "2024-03-15T00:00:00.000Z");
    EXPECT_EQ(TreeEntity::fromJson(out), tree);
    EXPECT_TRUE(tree.toString().startsWith(u"TreeEntity(id: t1, userId: u1, "));
}

TEST(OrchardTreeEntity, FieldDecodingTable) {
    struct Case {
        const char *name;
        Json json;
        bool decodes;
    };
    // A null planting mode is read like a missing one, but an unknown word is an error. The stage
    // override takes only the JSON name firstFruit, not the database text first_fruit. with()
    // cannot remove a key, so the missing user id case erases it in a lambda.
    const Case cases[] = {
        {"null planting mode is pot", with(minimalTree(), "planting_mode", nullptr), true},
        {"ground", with(minimalTree(), "planting_mode", "ground"), true},
        {"unknown planting mode", with(minimalTree(), "planting_mode", "tub"), false},
        {"stage JSON name", with(minimalTree(), "growth_stage_override", "firstFruit"), true},
        {"stage db text is not the JSON name", with(minimalTree(), "growth_stage_override", "first_fruit"), false},
        {"missing user id", [] { Json j = minimalTree(); j.erase("user_id"); return j; }(), false},
        {"text where a number belongs", with(minimalTree(), "height_cm", "tall"), false},
        {"backend extras are ignored", with(with(minimalTree(), "user_seq", 7), "deleted_at", "2025-01-01T00:00:00Z"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.decodes) EXPECT_NO_THROW(TreeEntity::fromJson(c.json));
        else EXPECT_THROW(TreeEntity::fromJson(c.json), ArgumentError);
    }
    EXPECT_EQ(TreeEntity::fromJson(with(minimalTree(), "growth_stage_override", "firstFruit")).growthStageOverride,
              GrowthStage::firstFruit);
    // Integer fields accept any JSON number and drop the fraction: 3.9 becomes 3, and 2.5e4
    // becomes 25000.
    TreeEntity numbers = TreeEntity::fromJson(with(with(minimalTree(), "node_count", 3.9), "light_requirement_lux", 2.5e4));
    EXPECT_EQ(numbers.nodeCount, 3);
    EXPECT_EQ(numbers.lightRequirementLux, 25000);
}

TEST(OrchardTreeEntity, NestedRecordsDefaultsAndSparseOverrides) {
    EXPECT_EQ(PotMetadata::fromJson(Json::object()), (PotMetadata{QStringLiteral("terracotta"), 30, 25, true}));
    // Comparing the dumped text fixes the key order and the number format as well as the values.
    EXPECT_EQ(SoilMixRatio::fromJson(Json::object()).toJson().dump(), R"({"organic":0.4,"perlite":0.3,"soil":0.3})");
    CustomProfileOverrides tips;
    tips.careTips = QStringLiteral("少浇水");
    // Only overrides that are set get written, so one tip gives one key and no nulls.
    EXPECT_EQ(tips.toJson(), (Json{{"care_tips", "少浇水"}}));
    // Whole numbers in the list are accepted next to 0.5 and all end up as doubles.
    CustomProfileOverrides thresholds = CustomProfileOverrides::fromJson(Json{{"stage_thresholds", {0.5, 2, 4, 15}}});
    EXPECT_EQ(thresholds.stageThresholds, (QList<double>{0.5, 2, 4, 15}));
}

TEST(OrchardTreeEntity, EffectiveAgeAndResolvedStage) {
    struct Case {
        const char *name;
        int plantedDaysAgo;
        std::optional<int> boughtDaysAgo;
        std::optional<double> nurseryAge;
        std::optional<GrowthStage> override;
        double age;
        GrowthStage stage;
    };
    // The cases sit on the stage borders. 730 / 365.25 is about 1.9986 and still juvenile, 731
    // gives about 2.0014 and first fruit, and 5479 gives about 15.0007 and decline. Bought 100
    // days ago with 1.5 nursery years makes about 1.77, whatever the planting date. A future
    // planting keeps its negative age and counts as nursery.
    const Case cases[] = {
        {"730 days", 730, {}, {}, {}, 730 / 365.25, GrowthStage::juvenile},
        {"731 days", 731, {}, {}, {}, 731 / 365.25, GrowthStage::firstFruit},
        {"purchase date wins", 10, 100, 1.5, {}, 100 / 365.25 + 1.5, GrowthStage::juvenile},
        {"override on a young plant", 30, {}, {}, GrowthStage::decline, 30 / 365.25, GrowthStage::decline},
        {"just planted", 0, {}, {}, {}, 0, GrowthStage::nursery},
        {"planted in the future", -3, {}, {}, {}, -3 / 365.25, GrowthStage::nursery},
        {"fifteen years", 5479, {}, {}, {}, 5479 / 365.25, GrowthStage::decline},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TreeEntity tree = TreeEntity::fromJson(minimalTree());
        // A negative plantedDaysAgo turns into a date after now, which is how the future case is
        // made.
        tree.plantDate = now.addDays(-c.plantedDaysAgo);
        if (c.boughtDaysAgo) tree.purchaseDate = now.addDays(-*c.boughtDaysAgo);
        tree.nurseryAgeYears = c.nurseryAge;
        tree.growthStageOverride = c.override;
        EXPECT_DOUBLE_EQ(tree.effectiveAgeYears(now), c.age);
        EXPECT_EQ(tree.resolvedGrowthStage(now), c.stage);
    }
}

// The column may hold JSON or old free text. Each case checks whether it decodes, what label it
// shows and what would be written back.
TEST(OrchardTreeEntity, GraftingColumnTable) {
    struct Case {
        const char *name;
        std::optional<QString> column;
        bool decodes;
        GraftingKind kind;
        std::optional<QString> rootstock;
        QString label;
        std::optional<QString> reencoded;
    };
    // Text that starts with a brace but does not parse, or has a wrong value type, is kept whole
    // as legacy text, so even a valid kind such as cutting is given up. A blank rootstock is
    // dropped, but " 毛桃" keeps its leading blank, hence the two spaces in its label. An unknown
    // kind word leaves nothing to keep, so it encodes to no value at all.
    const Case cases[] = {
        {"none", std::nullopt, false, GraftingKind::unknown, {}, {}, {}},
        {"empty", QString(), false, GraftingKind::unknown, {}, {}, {}},
        {"plain legacy text", QStringLiteral("嫁接在毛桃上"), true, GraftingKind::unknown, {}, QStringLiteral("嫁接在毛桃上"),
         QStringLiteral(R"({"kind":"unknown"})")},
        {"leading blanks, blank rootstock", QStringLiteral(R"(  {"kind":"grafted","rootstock":"   "})"), true,
         GraftingKind::grafted, {}, QStringLiteral("嫁接"), QStringLiteral(R"({"kind":"grafted"})")},
        {"rootstock and scion kept untrimmed", QStringLiteral(R"({"kind":"grafted","rootstock":" 毛桃","scion":"黄桃"})"),
         true, GraftingKind::grafted, QStringLiteral(" 毛桃"), QStringLiteral("嫁接 ·  毛桃/黄桃"),
         QStringLiteral(R"({"kind":"grafted","rootstock":" 毛桃","scion":"黄桃"})")},
        {"brace but not JSON", QStringLiteral("{嫁接"), true, GraftingKind::unknown, {}, QStringLiteral("{嫁接"),
         QStringLiteral(R"({"kind":"unknown"})")},
        {"wrong value type", QStringLiteral(R"({"kind":"cutting","scion":3})"), true, GraftingKind::unknown, {},
         QStringLiteral(R"({"kind":"cutting","scion":3})"), QStringLiteral(R"({"kind":"unknown"})")},
        {"seedling", QStringLiteral(R"({"kind":"seedling"})"), true, GraftingKind::seedling, {}, QStringLiteral("实生"),
         QStringLiteral(R"({"kind":"seedling"})")},
        {"unknown kind word", QStringLiteral(R"({"kind":"layered"})"), true, GraftingKind::unknown, {},
         QStringLiteral("不确定"), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto info = GraftingInfo::decodeFromColumn(c.column);
        // Fatal on a mismatch, because the lines below dereference info. The two cases that decode
        // to nothing end at the continue.
        ASSERT_EQ(info.has_value(), c.decodes);
        if (!info) continue;
        EXPECT_EQ(info->kind, c.kind);
        EXPECT_EQ(info->rootstock, c.rootstock);
        EXPECT_EQ(info->displayLabel(), c.label);
        // Legacy text keeps the value from being empty but is never written back.
        EXPECT_EQ(info->encodeToColumn(), c.reencoded);
    }
    // Legacy text alone makes the value non-empty; a default one is empty and encodes to no column
    // value.
    EXPECT_FALSE(GraftingInfo::decodeFromColumn(QStringLiteral("free text"))->isEmpty());
    EXPECT_TRUE(GraftingInfo{}.isEmpty());
    EXPECT_EQ(GraftingInfo{}.encodeToColumn(), std::nullopt);
}

// Stage lookup is exact and case-sensitive and gives nullopt for unknown text. Care actions accept
// both spellings, with underscore or camel case, but throw on an unknown word.
TEST(OrchardTreeEntity, EnumTexts) {
    EXPECT_EQ(tryGrowthStageFromDbValue(QStringLiteral("first_fruit")), GrowthStage::firstFruit);
    EXPECT_EQ(tryGrowthStageFromDbValue(QStringLiteral("firstFruit")), std::nullopt);
    // "sapling" is accepted as another text for juvenile.
    EXPECT_EQ(tryGrowthStageFromDbValue(QStringLiteral("sapling")), GrowthStage::juvenile);
    EXPECT_EQ(tryGrowthStageFromDbValue(QStringLiteral("Peak")), std::nullopt);
    EXPECT_EQ(tryGrowthStageFromDbValue(std::nullopt), std::nullopt);
    EXPECT_EQ(careActionFromDbValue(QStringLiteral("pest_treatment")), CareActionType::pestTreatment);
    EXPECT_EQ(careActionFromDbValue(QStringLiteral("pestTreatment")), CareActionType::pestTreatment);
    EXPECT_THROW(careActionFromDbValue(QStringLiteral("mulch")), ArgumentError);
    EXPECT_EQ(careActionDbValue(CareActionType::soilAmendment), "soil_amendment");
    EXPECT_EQ(careActionDisplayName(CareActionType::soilAmendment), "Soil Amendment");
    EXPECT_EQ(careActionDisplayName(CareActionType::water), "Water");
    EXPECT_EQ(toString(GrowthStage::firstFruit), "GrowthStage.firstFruit");
    EXPECT_EQ(toString(CareActionType::pestTreatment), "CareActionType.pestTreatment");
}

}  // namespace TL_UNITY_ID
