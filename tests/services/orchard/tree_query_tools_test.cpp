/*
 * Runs the two read-only tree tools against a local database and checks the JSON they return,
 * together with the short texts shown for a call and its result. The list tool filters, sorts and
 * limits the trees, while the history tool returns one full profile or a not-found answer. Both
 * name a tree by the same display reference, which has a table of its own at the end.
 */
#include <gtest/gtest.h>

#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/tree_query_tools.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// f must stay declared above the tools, since their initialisers read its repositories.
class OrchardQueryToolsTest : public ::testing::Test {
protected:
    // Only apple has an English name and an alias, so every way of naming a species is tried on
    // it.
    void SetUp() override {
        f.setDictionary(kSpeciesTable, {OrchardLocalFixture::speciesRow("s-apple", "apple", "苹果", true, {"林檎"}, "Apple"),
                                        OrchardLocalFixture::speciesRow("s-blue", "blueberry", "蓝莓", true)});
    }
    Json call(AiTool &tool, Json input) { return runTask(tool.execute(std::move(input))).data; }
    // Keeps the order of the result, so comparing the ids checks the sorting as well as the
    // filter.
    QStringList treeIds(const Json &data) {
        QStringList out;
        for (const Json &t : data["trees"]) out << fromStd(t["id"].get<std::string>());
        return out;
    }
    // Counted from the real clock because the tools work out ages at the time of the call.
    static QDateTime daysAgo(int days) { return QDateTime::currentDateTimeUtc().addDays(-days); }

    OrchardLocalFixture f;
    QueryTreesTool query{f.trees, f.species};
    QueryGrowthHistoryTool history{f.trees, f.species};
};

TEST_F(OrchardQueryToolsTest, FiltersSelectTheSameTreesWhateverTheSpeciesName) {
    // The last argument orders creation, higher meaning newer: 4, 3, 2, 1 lists fuji, apple, blue,
    // forced, although blue was planted long before the others.
    TreeEntity fuji = f.tree("fuji", "s-apple", "Fuji 2001", daysAgo(800), 4);
    TreeEntity plainApple = f.tree("apple", "s-apple", std::nullopt, daysAgo(100), 3);
    // 5000 days are about 13.7 years, which puts this tree at the peak stage.
    TreeEntity blue = f.tree("blue", "s-blue", "蓝丰", daysAgo(5000), 2);
    blue.plantingMode = PlantingMode::ground;
    // Only 20 days old, so it can match first_fruit through its override alone.
    TreeEntity forcedFirstFruit = f.tree("forced", "s-blue", std::nullopt, daysAgo(20), 1);
    forcedFirstFruit.growthStageOverride = GrowthStage::firstFruit;
    f.putTrees({fuji, plainApple, blue, forcedFirstFruit});

    struct Case {
        const char *name;
        Json input;
        QStringList ids;
    };
    // Species names are trimmed and matched in any case, by English name, Chinese name or alias. A
    // name that matches no species drops the filter and returns all four trees, not an empty list.
    // first_fruit finds fuji by age, at 800 / 365.25 or about 2.2 years, and forced by override.
    const Case cases[] = {
        {"no filter, newest created first", Json::object(), {"fuji", "apple", "blue", "forced"}},
        {"English display name, any case", {{"species_canonical_name", " APPLE "}}, {"fuji", "apple"}},
        {"Chinese name", {{"species_canonical_name", "苹果"}}, {"fuji", "apple"}},
        {"alias", {{"species_canonical_name", "林檎"}}, {"fuji", "apple"}},
        {"unknown species filters nothing", {{"species_canonical_name", "durian"}}, {"fuji", "apple", "blue", "forced"}},
        {"cultivar substring, trees without one never match", {{"cultivar_contains", "FUJI"}}, {"fuji"}},
        {"planting mode", {{"planting_mode", "ground"}}, {"blue"}},
        {"resolved stage: age or override", {{"growth_stage", "first_fruit"}}, {"fuji", "forced"}},
        {"host's extra key is ignored", {{"_tool_use_id", "toolu_1"}, {"growth_stage", "peak"}}, {"blue"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(treeIds(call(query, c.input)), c.ids);
    }

    const Json one = call(query, {{"cultivar_contains", "fuji"}});
    // The whole object is compared, so an extra key fails too. left(7) cuts the date down to year
    // and month for the reference.
    EXPECT_EQ(one["trees"][0], (Json{{"id", "fuji"},
                                     {"display_ref", toStd(QStringLiteral("Fuji 2001苹果（") + resultDate(fuji.plantDate).left(7)
                                                           + QStringLiteral(" 栽种）"))},
                                     {"species_id", "s-apple"},
                                     {"cultivar", "Fuji 2001"},
                                     {"plant_date", toStd(resultDate(fuji.plantDate))},
                                     {"planting_mode", "pot"},
                                     {"growth_stage", "first_fruit"},
                                     {"effective_age_years", roundedAge(800 / 365.25)}}));
    EXPECT_EQ(query.buildToolResultCard(one, false)->summary, "Found 1 tree");
    // The limit is passed but does not show in the text; without filters the text is empty.
    EXPECT_EQ(query.renderToolUseMessage({{"species_canonical_name", "apple"}, {"growth_stage", "peak"}, {"limit", 3}}, false),
              "species: \"apple\", stage: \"peak\"");
    EXPECT_EQ(query.renderToolUseMessage(Json::object(), false), "");
}

TEST_F(OrchardQueryToolsTest, ALimitBelowTheMatchesReportsTotalAndTruncation) {
    QList<TreeEntity> many;
    // Ids are padded to three digits, t000 to t149, and the rising last argument makes t149 the
    // newest.
    for (int i = 0; i < 150; ++i) many << f.tree(QStringLiteral("t%1").arg(i, 3, 10, QLatin1Char('0')), "s-blue", {}, daysAgo(400), i);
    f.putTrees(many);

    const Json all = call(query, Json::object());
    // Without a limit 100 trees come back, while total_matched and orchard_total still count all
    // 150. The card below reports the matches, not the trees returned.
    EXPECT_EQ(all["count"], 100);
    EXPECT_EQ(all["total_matched"], 150);
    EXPECT_EQ(all["orchard_total"], 150);
    EXPECT_EQ(all["truncated"], true);
    EXPECT_EQ(all["trees"][0]["id"], "t149");
    EXPECT_EQ(query.buildToolResultCard(all, false)->summary, "Found 150 trees");

    // Zero is a valid limit: no trees come back, but truncated still shows that some matched. A
    // fractional limit is accepted as well, while a negative one throws std::range_error and not
    // ToolArgumentError.
    const Json none = call(query, {{"limit", 0}});
    EXPECT_EQ(none["count"], 0);
    EXPECT_EQ(none["truncated"], true);
    EXPECT_EQ(call(query, {{"limit", 200.9}})["count"], 150);
    EXPECT_THROW(call(query, {{"limit", -1}}), std::range_error);
}

TEST_F(OrchardQueryToolsTest, GrowthHistoryGivesTheWholeProfileOrNotFound) {
    // No species and blanks around the cultivar, so the display reference has to be built from the
    // trimmed cultivar name.
    TreeEntity tree = f.tree("old", std::nullopt, QStringLiteral(" 富士 "), QDateTime(QDate(2024, 3, 15), QTime(0, 0), Qt::UTC));
    tree.graftingInfo = QStringLiteral("嫁接在海棠上");
    tree.purchaseDate = QDateTime(QDate(2024, 2, 1), QTime(0, 0), Qt::UTC);
    tree.nurseryAgeYears = 1.5;
    tree.description = QStringLiteral("阳台东侧");
    TreeEntity gone = f.tree("gone", "s-apple", {}, daysAgo(10));
    f.putTrees({tree, gone});
    // Deleted softly after being stored, so the tool must report it just like an id that never
    // existed.
    runTask(f.db->softDeleteLocalTree("gone", QDateTime::currentDateTimeUtc()));

    const Json data = call(history, {{"tree_id", "old"}});
    EXPECT_EQ(data["found"], true);
    const Json &p = data["tree"];
    EXPECT_EQ(p["display_ref"], "富士（2024-03 栽种）");  // no species: the trimmed cultivar alone
    EXPECT_EQ(p["purchase_date"], "2024-02-01");
    EXPECT_EQ(p["nursery_age_years"], 1.5);
    EXPECT_EQ(p["grafting_info"], "嫁接在海棠上");
    // Free text is returned twice: unchanged in grafting_info, and here as an unknown kind with
    // the text under legacy.
    EXPECT_EQ(p["grafting"], (Json{{"kind", "unknown"}, {"legacy", "嫁接在海棠上"}}));
    EXPECT_TRUE(p["growth_stage_override"].is_null());
    // The stage is worked out from the current time on both sides, since a fixed text would go out
    // of date as the tree ages.
    EXPECT_EQ(p["resolved_growth_stage"], toStd(growthStageDbValue(tree.resolvedGrowthStage())));
    EXPECT_EQ(p["description"], "阳台东侧");
    EXPECT_EQ(history.buildToolResultCard(data, false)->summary, "Read tree profile");

    // An empty id is answered as not found, with the id repeated; only a call without the key
    // throws.
    for (const char *id : {"gone", "", "missing"}) {
        SCOPED_TRACE(id);
        const Json notFound = call(history, {{"tree_id", id}});
        EXPECT_EQ(notFound, (Json{{"found", false}, {"tree_id", id}}));
        EXPECT_EQ(history.buildToolResultCard(notFound, false)->summary, "Tree not found");
    }
    EXPECT_THROW(call(history, Json::object()), ToolArgumentError);
    EXPECT_EQ(history.renderToolUseMessage({{"tree_id", "old"}}, false), "tree: \"old\"");
}

TEST(OrchardToolFrame, DisplayReferenceTable) {
    OrchardLocalFixture f;
    const SpeciesEntity apple = SpeciesEntity::fromJson(OrchardLocalFixture::speciesRow("s", "apple", "苹果", true));
    // 23:00 on 31 March at UTC+8 is 15:00 UTC on the same day, so the reference shows 2024-03 in
    // either zone.
    const QDateTime march = QDateTime(QDate(2024, 3, 31), QTime(23, 0), Qt::OffsetFromUTC, 8 * 3600);
    struct Case {
        std::optional<QString> cultivar;
        bool withSpecies;
        const char *ref;
    };
    // A cultivar equal to the species after trimming is not repeated, so " 苹果 " gives one 苹果. With
    // a blank cultivar and no species the placeholder name is used.
    const Case cases[] = {
        {QStringLiteral("富士"), true, "富士苹果（2024-03 栽种）"},
        {QStringLiteral(" 苹果 "), true, "苹果（2024-03 栽种）"},
        {std::nullopt, true, "苹果（2024-03 栽种）"},
        {QStringLiteral("富士"), false, "富士（2024-03 栽种）"},
        {QStringLiteral("  "), false, "未命名植物（2024-03 栽种）"},
    };
    for (const auto &c : cases) {
        const TreeEntity t = f.tree("t", "s", c.cultivar, march);
        EXPECT_EQ(buildTreeDisplayRef(t, c.withSpecies ? std::optional(apple) : std::nullopt), QString::fromUtf8(c.ref));
    }
}

}  // namespace

}  // namespace TL_UNITY_ID
