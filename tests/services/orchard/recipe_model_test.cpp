/*
 * Checks how recipe records are read from database rows and written back, without a database or
 * server. Most cases start from one complete metadata row and change a key on a copy, so a result
 * can be traced to that change. Metadata is first normalised to camelCase keys and then parsed,
 * while each kind's fromSupabaseRow reads a whole row. Round trips lay a record's own columns over
 * the metadata row and expect an equal record back. Together the tests mark the line between odd
 * input that falls back to a default and input that raises ArgumentError.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "services/orchard/recipe_model.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;

namespace {

// Returns a new object on each call, so tests can alter it freely. The two timestamps differ on
// purpose: one has milliseconds and Z, the other microseconds and a numeric offset.
Json metaRow() {
    return Json{{"id", "r1"},
                {"author_id", "u1"},
                {"title", "酸性配土"},
                {"description", nullptr},
                {"cover_emoji", "🪴"},
                {"applicable_species_ids", {"blueberry"}},
                {"planting_mode", "pot"},
                {"version", 3},
                {"is_published", true},
                {"adoption_count", 4},
                {"rating_avg", 4.5},
                {"rating_count", 2},
                {"created_at", "2026-03-01T08:00:00.000Z"},
                {"updated_at", "2026-03-02T08:00:00.123456+00:00"}};
}

// Takes the row by value, so the caller's row stays unchanged. The key is added if absent and
// replaced if present.
Json with(Json json, const char *key, Json value) {
    json[key] = std::move(value);
    return json;
}

Json without(Json json, const char *key) {
    // Erasing a key that is not there does nothing, so a misspelt key would leave a complete row.
    json.erase(key);
    return json;
}

/// A row as the repository writes it: the meta columns, then the kind's own columns.
template <typename Recipe>
Json rowOf(const Recipe &recipe) {
    Json row = metaRow();
    // Kept in a named variable because items() only refers to the object it walks; a temporary
    // could be gone before the loop runs.
    const Json columns = recipe.rowColumns();
    for (const auto &[key, value] : columns.items()) row[key] = value;
    return row;
}

}  // namespace

TEST(OrchardRecipeModel, MetaReadsAlikeFromRowsAndRecordJsonWithItsDefaults) {
    const RecipeMeta fromRow = RecipeMeta::fromJson(normaliseRecipeMetaRow(metaRow()));
    EXPECT_EQ(fromRow.id, "r1");
    EXPECT_EQ(fromRow.authorId, QStringLiteral("u1"));
    EXPECT_EQ(fromRow.plantingMode, PlantingMode::pot);
    EXPECT_EQ(fromRow.version, 3);
    EXPECT_TRUE(fromRow.isPublished);
    EXPECT_EQ(fromRow.ratingAvg, 4.5);
    // QDateTime holds milliseconds, so .123456 seconds is read as 123 ms and the remaining digits
    // are lost.
    EXPECT_EQ(fromRow.updatedAt, QDateTime(QDate(2026, 3, 2), QTime(8, 0, 0, 123), Qt::UTC));
    // The record JSON form (camelCase only) reads to the same metadata, and writes all twenty keys.
    const Json record = fromRow.toJson();
    // The source row has only 14 keys, so fields without a value are written as well.
    EXPECT_EQ(record.size(), 20u);
    // Normalising must let keys that are already camelCase through unchanged, or this second read
    // would lose fields.
    EXPECT_EQ(RecipeMeta::fromJson(normaliseRecipeMetaRow(record)), fromRow);
    EXPECT_EQ(record["createdAt"], "2026-03-01T08:00:00.000Z");

    // Gives only the id, title and two times; the checks below cover the defaults for the rest.
    const RecipeMeta bare = RecipeMeta::fromJson(normaliseRecipeMetaRow(
        Json{{"id", "r2"}, {"title", "t"}, {"created_at", "2026-03-01T08:00:00Z"}, {"updated_at", "2026-03-01T08:00:00Z"}}));
    EXPECT_EQ(bare.coverEmoji, QStringLiteral("📄"));
    EXPECT_EQ(bare.version, 1);
    EXPECT_FALSE(bare.isPublished);
    EXPECT_FALSE(bare.plantingMode);
    EXPECT_TRUE(bare.applicableSpeciesIds.isEmpty());

    // Id lists take every element's text form; anything that is not a list reads empty.
    const struct {
        Json value;
        QStringList expected;
    } lists[] = {{Json::array({12, "apple"}), {"12", "apple"}}, {"apple", {}}, {nullptr, {}}};
    // The number 12 becomes the text "12", while the bare text "apple" is not wrapped into a list
    // of one.
    for (const auto &c : lists) {
        const RecipeMeta meta = RecipeMeta::fromJson(normaliseRecipeMetaRow(with(metaRow(), "applicable_species_ids", c.value)));
        EXPECT_EQ(meta.applicableSpeciesIds, c.expected) << c.value.dump();
    }
    // The row passed in is left as it was.
    const Json row = metaRow();
    normaliseRecipeMetaRow(row);
    EXPECT_EQ(row, metaRow());
}

TEST(OrchardRecipeModel, EnumerationsReadOnlyTheirExactValues) {
    // Matching is case-sensitive, and an unknown or absent value gives no kind rather than an
    // error.
    EXPECT_EQ(tryRecipeKindFromDbValue(QStringLiteral("feeding")), RecipeKind::feeding);
    EXPECT_FALSE(tryRecipeKindFromDbValue(QStringLiteral("Feeding")));
    EXPECT_FALSE(tryRecipeKindFromDbValue(std::nullopt));
    EXPECT_EQ(recipeKindTable(RecipeKind::repot), "orchard_repot_recipes");
    EXPECT_EQ(recipeKindLabel(RecipeKind::feeding), QStringLiteral("肥水"));

    const struct {
        Json value;
        std::optional<PruneIntensity> intensity;
    } intensities[] = {{"heavy", PruneIntensity::heavy}, {"HEAVY", std::nullopt}, {2, std::nullopt}, {nullptr, std::nullopt}};
    // Wrong case, a number and null all leave the intensity unset. Planting mode is stricter:
    // unknown text there fails the read.
    for (const auto &c : intensities) {
        const Json row = with(metaRow(), "max_intensity", c.value);
        EXPECT_EQ(PruningRecipe::fromSupabaseRow(row).maxIntensity, c.intensity) << c.value.dump();
    }
    // Stages go by their record name here: "firstFruit", not the database text "first_fruit".
    EXPECT_EQ(PruningRecipe::fromSupabaseRow(with(metaRow(), "target_stage", "firstFruit")).targetStage, GrowthStage::firstFruit);
    EXPECT_FALSE(PruningRecipe::fromSupabaseRow(with(metaRow(), "target_stage", "first_fruit")).targetStage);
}

TEST(OrchardRecipeModel, ElementListsTolerateOldAndOddShapes) {
    // The first phase has nothing but a name. The second mixes camelCase freqDays with snake_case
    // dose_g and ec_ms, and has a null name.
    const Json phases = Json::array({Json{{"name", "萌芽期"}},
                                     Json{{"name", nullptr}, {"npk", {10.7, 5, 5}}, {"freqDays", 7}, {"dose_g", "20"}, {"ec_ms", 1.2}}});
    const FeedingRecipe feeding = FeedingRecipe::fromSupabaseRow(with(metaRow(), "phases", phases));
    ASSERT_EQ(feeding.phases.size(), 2);
    EXPECT_EQ(feeding.phases[0].npk, (QList<qint64>{0, 0, 0}));
    EXPECT_EQ(feeding.phases[1].name, QString());
    // Each npk number is cut to a whole one, so 10.7 gives 10. A phase without npk gets three
    // zeros.
    EXPECT_EQ(feeding.phases[1].npk, (QList<qint64>{10, 5, 5}));
    EXPECT_EQ(feeding.phases[1].freqDays, 7);
    EXPECT_FALSE(feeding.phases[1].doseG);  // a digit string is dropped, not an error
    EXPECT_EQ(feeding.phases[1].ecMs, 1.2);

    Json repotRow = with(metaRow(), "procedure_steps", Json::array({Json{{"action", "松土"}}}));
    repotRow["triggers"] = Json{{"type", "root_bound"}};  // a map, not a list
    const RepotRecipe repot = RepotRecipe::fromSupabaseRow(repotRow);
    // A step without an order gets 0, not its position in the list counted from one.
    EXPECT_EQ(repot.procedureSteps.value(0).order, 0);
    EXPECT_TRUE(repot.triggers.isEmpty());

    // The acidifier flag keeps its camelCase key inside the stored column.
    SoilRecipe soil;
    soil.meta = RecipeMeta::fromJson(normaliseRecipeMetaRow(metaRow()));
    soil.components = {SoilComponent{"泥炭", 0.6, std::nullopt, true}, SoilComponent{"珍珠岩", 0.4, QStringLiteral("粗颗粒"), false}};
    soil.phMin = 4.5;
    soil.drainageLevel = 4;
    // Compares the whole record, so a field that rowColumns leaves out or the reader misses would
    // show up here.
    EXPECT_EQ(SoilRecipe::fromSupabaseRow(rowOf(soil)), soil);
    const Json snakeFlag = with(metaRow(), "components", Json::array({Json{{"name", "硫磺"}, {"ratio", 0.1}, {"is_acidifier", true}}}));
    EXPECT_FALSE(SoilRecipe::fromSupabaseRow(snakeFlag).components.value(0).isAcidifier);
}

TEST(OrchardRecipeModel, RowsWrittenFromRecordsReadBackEqualForEveryKind) {
    const RecipeMeta meta = RecipeMeta::fromJson(normaliseRecipeMetaRow(metaRow()));
    // The records are filled by position, so reordering the fields of a struct changes which value
    // lands where, here and in the records below.
    FeedingRecipe feeding{meta, {FeedingPhase{"花期", {5, 10, 10}, 10, 2.5, std::nullopt, QStringLiteral("薄肥")}}, true, false, 90};
    EXPECT_EQ(FeedingRecipe::fromSupabaseRow(rowOf(feeding)), feeding);
    // Inside the stored phases the key is snake_case, although the reader takes freqDays too.
    EXPECT_EQ(rowOf(feeding)["phases"][0]["freq_days"], 10);

    PruningRecipe pruning{meta,
                          {PruningSeason{"冬剪", {12, 1}, PruneIntensity::major, {"通风"}, {"疏枝"}, {"剪刀"}, std::nullopt}},
                          GrowthStage::firstFruit,
                          PruneIntensity::heavy};
    EXPECT_EQ(PruningRecipe::fromSupabaseRow(rowOf(pruning)), pruning);
    // The record JSON uses a camelCase key and the stage's record name, the same spelling the row
    // reader expects as value.
    EXPECT_EQ(pruning.toJson()["targetStage"], "firstFruit");

    RepotRecipe repot{meta, 24, 20.0, 30.0, QStringLiteral("soil-1"),
                      {RepotTrigger{"pot_full_ratio", 0.8, std::nullopt}}, {RepotStep{1, "脱盆", std::nullopt}}};
    EXPECT_EQ(RepotRecipe::fromSupabaseRow(rowOf(repot)), repot);

    // Equal records hash alike; the same elements in another order are another record.
    RepotRecipe reordered = repot;
    reordered.procedureSteps = {RepotStep{2, "浇水", std::nullopt}, RepotStep{1, "脱盆", std::nullopt}};
    RepotRecipe swapped = reordered;
    // Only the order of the two steps differs now, so the inequality shows that equality depends
    // on position.
    std::swap(swapped.procedureSteps[0], swapped.procedureSteps[1]);
    EXPECT_NE(reordered, swapped);
    // Hashes a copy that went through a row, so equal content must give equal hashes even for
    // separately built records.
    EXPECT_EQ(qHash(RepotRecipe::fromSupabaseRow(rowOf(repot))), qHash(repot));
    EXPECT_TRUE(repot.toString().startsWith(QStringLiteral("RepotRecipe(meta: RecipeMeta(id: r1, authorId: u1,")));
}

TEST(OrchardRecipeModel, RowsBreakingARuleWithoutDefaultFailTheRead) {
    // Each row breaks one rule. The last field is text the error must contain, so that a failure
    // for some other reason does not pass.
    const struct {
        const char *what;
        Json row;
        const char *message;  // part of the error text; empty: any
    } cases[] = {
        {"id not text", with(metaRow(), "id", 5), "id"},
        {"no creation time", without(metaRow(), "created_at"), "createdAt"},
        {"creation time not ISO", with(metaRow(), "created_at", "yesterday"), "createdAt"},
        {"planting mode", with(metaRow(), "planting_mode", "balcony"), "\"balcony\"; supported values: pot, ground"},
        {"flag as text", with(metaRow(), "organic_friendly", "yes"), "organic_friendly"},
        {"number as text", with(metaRow(), "ph_min", "5.5"), "ph_min"},
        {"element not a map", with(metaRow(), "components", Json::array({"peat"})), "components"},
        {"component without ratio", with(metaRow(), "components", Json::array({Json{{"name", "peat"}}})), "ratio"},
        {"trigger without type", with(metaRow(), "triggers", Json::array({Json{{"value", 1}}})), "type"},
        {"phase frequency not whole", with(metaRow(), "phases", Json::array({Json{{"freq_days", 7.5}}})), "freq_days"},
    };
    for (const auto &c : cases) {
        // The three readers run in turn and the first ArgumentError settles the case. With
        // freq_days 7.5, for example, the feeding reader is the one that must object. Any other
        // exception type leaves the loop, fails the test and skips the remaining cases.
        try {
            SoilRecipe::fromSupabaseRow(c.row);
            FeedingRecipe::fromSupabaseRow(c.row);
            RepotRecipe::fromSupabaseRow(c.row);
            ADD_FAILURE() << c.what << " was read";
        } catch (const ArgumentError &e) {
            // Metadata errors name the normalised key, such as createdAt for created_at, while
            // errors in a kind's own columns name the column as stored, such as ph_min.
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QString::fromUtf8(c.message))) << c.what << ": " << e.what();
        }
    }
}

}  // namespace TL_UNITY_ID
