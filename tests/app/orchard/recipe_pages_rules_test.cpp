// The recipe pages' pure rules: how the parser's JSON becomes a recipe (lenient where it may be,
// strict on a value of the wrong type), the browser's summaries, the card's tags, the tree
// card's previews and the detail page's rows.
#include <gtest/gtest.h>

#include "app/orchard/recipe_pages_hydration.h"
#include "app/orchard/recipe_pages_models.h"
#include "services/orchard/recipe_text.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;

namespace {

// Just the id and title are set, the rest keeps RecipeMeta's defaults. Two calls with the same id
// compare equal, which the first loop below relies on. The id passes through fromLatin1, so give
// it plain ASCII.
RecipeMeta meta(const char *id = "r1") {
    RecipeMeta m;
    m.id = QString::fromLatin1(id);
    m.title = QStringLiteral("配方");
    return m;
}

TEST(RecipeHydration, ReadsLenientlyWhereAllowedAndFailsOnAWrongType) {
    // Empty objects: empty lists, false flags, no numbers, and the formatter's empty text.
    for (RecipeKind kind : allRecipeKinds()) {
        // The same checks run for each kind, so the trace puts the kind's name into a failure
        // message.
        SCOPED_TRACE(recipeKindDbValue(kind).toStdString());
        const AnyRecipe r = recipeFromJson(kind, meta(), Json::object());
        EXPECT_EQ(recipeMetaOf(r), meta());
        // renderFromJson is given no meta, so the recipe it is compared with must have a blank id
        // and title as well.
        RecipeMeta placeholder = meta("");
        placeholder.title.clear();
        AnyRecipe empty = recipeFromJson(kind, placeholder, Json::object());
        EXPECT_EQ(renderFromJson(kind, Json::object()), formatRecipe(empty));
    }

    // The first component has no name and gets a placeholder; the unknown key "extra" is ignored
    // rather than refused.
    const SoilRecipe soil = soilFromJson(meta(), Json::parse(R"({"components":[{"ratio":50},{"name":"泥炭","ratio":0.4,"notes":"细","is_acidifier":true}],
        "ph_min":5,"drainage_level":3.9,"organic_friendly":true,"extra":1})"));
    ASSERT_EQ(soil.components.size(), 2);
    EXPECT_EQ(soil.components[0], (SoilComponent{QStringLiteral("未命名"), 50, std::nullopt, false}));  // ratio 50 is kept as given
    EXPECT_EQ(soil.components[1], (SoilComponent{QStringLiteral("泥炭"), 0.4, QStringLiteral("细"), true}));
    EXPECT_EQ(soil.phMin, 5.0);
    EXPECT_EQ(soil.drainageLevel, 3);  // a real taken as an integer is truncated
    EXPECT_TRUE(soil.organicFriendly);

    const FeedingRecipe feeding = feedingFromJson(meta(), Json::parse(R"({"phases":[{"npk":"20-10-10"},{"name":"花期","npk":[10,20],"freq_days":7}]})"));
    ASSERT_EQ(feeding.phases.size(), 2);
    EXPECT_EQ(feeding.phases[0].name, "阶段");
    // An npk given as text is no error: the phase falls back to three zeros. A list is kept at its
    // own length, so [10,20] stays two numbers and is not padded to three.
    EXPECT_EQ(feeding.phases[0].npk, (QList<qint64>{0, 0, 0}));
    EXPECT_EQ(feeding.phases[1].npk, (QList<qint64>{10, 20}));
    EXPECT_EQ(feeding.phases[1].freqDays, 7);

    const PruningRecipe pruning = pruningFromJson(meta(), Json::parse(R"({"seasons":[{"months":[12,1],"intensity":"Major","goals":"通风",
        "techniques":["短截",3,null]}],"max_intensity":"heavy","target_stage":"peak"})"));
    ASSERT_EQ(pruning.seasons.size(), 1);
    EXPECT_EQ(pruning.seasons[0].name, "季节");
    // An unknown intensity such as "Major" leaves the field unset instead of throwing.
    EXPECT_EQ(pruning.seasons[0].intensity, std::nullopt);  // names are case-sensitive
    // Goals given as plain text read as an empty list, whereas months given as text throw (see the
    // table below). Leniency is decided field by field.
    EXPECT_TRUE(pruning.seasons[0].goals.isEmpty());
    // Entries that are not strings are turned into their JSON text, so 3 becomes "3" and null
    // becomes "null".
    EXPECT_EQ(pruning.seasons[0].techniques, (QStringList{"短截", "3", "null"}));
    EXPECT_EQ(pruning.maxIntensity, PruneIntensity::heavy);
    EXPECT_EQ(pruning.targetStage, std::nullopt);  // never read from text

    const RepotRecipe repot = repotFromJson(meta(), Json::parse(R"({"triggers":[{}],"procedure_steps":[{"order":3,"action":"c"},{"order":1},{"order":2,"action":"b"}]})"));
    // A trigger without a type becomes "custom", with its value and note unset.
    EXPECT_EQ(repot.triggers, (QList<RepotTrigger>{RepotTrigger{QStringLiteral("custom"), std::nullopt, std::nullopt}}));
    QList<qint64> orders;
    for (const RepotStep &s : repot.procedureSteps) orders << s.order;
    EXPECT_EQ(orders, (QList<qint64>{3, 1, 2}));  // not sorted
    // A step without an action gets an empty string, not a placeholder like the missing names
    // above.
    EXPECT_EQ(repot.procedureSteps[1].action, "");

    // Each entry has one misplaced type: a top-level field, a list's own type, an element of a
    // list, or a field within an element. The last one is not an object at all.
    const struct {
        RecipeKind kind;
        const char *json;
    } wrong[] = {
        {RecipeKind::soil, R"({"ph_min":"5.5"})"},
        {RecipeKind::soil, R"({"ph_max":[6]})"},
        {RecipeKind::soil, R"({"organic_friendly":"yes"})"},
        {RecipeKind::soil, R"({"components":{"name":"x"}})"},
        {RecipeKind::soil, R"({"components":["泥炭"]})"},
        {RecipeKind::soil, R"({"components":[{"name":5}]})"},
        {RecipeKind::feeding, R"({"phases":[{"npk":[10,"x",1]}]})"},
        {RecipeKind::feeding, R"({"phases":[{"notes":1}]})"},
        {RecipeKind::pruning, R"({"seasons":[{"months":"3"}]})"},
        {RecipeKind::pruning, R"({"seasons":[{"months":["3"]}]})"},
        {RecipeKind::repot, R"({"procedure_steps":[{"action":2}]})"},
        {RecipeKind::repot, R"({"triggers":"root_bound"})"},
        {RecipeKind::repot, R"([])"},
    };
    for (const auto &c : wrong) {
        SCOPED_TRACE(c.json);
        EXPECT_ANY_THROW(recipeFromJson(c.kind, meta(), Json::parse(c.json)));
    }
}

TEST(RecipePageTexts, SummariesPreviewsTagsAndRows) {
    SoilRecipe soil;
    soil.meta = meta();
    // The pine needles have a ratio of 0.0 and still count in the subtitle's 3. They are removed
    // again before the preview is checked.
    soil.components = {{QStringLiteral("园土"), 0.6, std::nullopt, false}, {QStringLiteral("珍珠岩"), 0.4, std::nullopt, false},
                       {QStringLiteral("松针"), 0.0, std::nullopt, false}};
    RepotRecipe repot;
    repot.cycleMonths = 12;
    repot.procedureSteps = {{1, QStringLiteral("a"), {}}, {2, QStringLiteral("b"), {}}, {3, QStringLiteral("c"), {}}, {4, QStringLiteral("d"), {}}};
    PruningRecipe pruning;
    pruning.maxIntensity = PruneIntensity::major;
    pruning.seasons = {{QStringLiteral("冬剪"), {12, 1}, PruneIntensity::heavy, {}, {}, {}, {}}, {QStringLiteral("夏剪"), {}, {}, {}, {}, {}, {}}};
    FeedingRecipe feeding;
    feeding.totalCycleDays = 90;
    feeding.phases = {{QStringLiteral("幼苗"), {20, 10, 10}, 7, {}, {}, {}}, {QStringLiteral("花果"), {}, {}, {}, {}, {}}};

    EXPECT_EQ(recipeSubtitle(soil), "3 种配料");
    EXPECT_EQ(recipeSubtitle(repot), "4 个步骤 · 每 12 月");
    // The subtitle shows the intensity by its Chinese label, while the preview further down prints
    // a season's intensity by its plain name, "heavy".
    EXPECT_EQ(recipeSubtitle(pruning), "2 个季节 · 最高 大剪");
    EXPECT_EQ(recipeSubtitle(feeding), "2 个阶段 · 90天");

    soil.components.removeLast();
    soil.phMin = 5.5;
    soil.phMax = 6.5;
    // The subtitle gives the lower pH alone; the preview gives the whole range, 5.5-6.5.
    EXPECT_EQ(recipeSubtitle(soil), "2 种配料 · pH 5.5");
    EXPECT_EQ(recipePreview(soil), "园土 60% · 珍珠岩 40%  ·  pH 5.5-6.5");
    EXPECT_EQ(recipePreview(repot), "每 12 个月");
    EXPECT_EQ(recipePreview(RepotRecipe{}), "(按需换盆)");
    // A season without months or intensity is reduced to its name.
    EXPECT_EQ(recipePreview(pruning), "冬剪12,1月 · heavy · 夏剪");
    // The second phase has neither npk nor interval, so nothing follows its colon and space.
    EXPECT_EQ(recipePreview(feeding), "幼苗: 20-10-10 每 7天\n花果: ");
    EXPECT_EQ(recipePreview(SoilRecipe{}), "(未填组分)");

    // Tags: kind always; then official, then draft or (own and published) "我".
    auto tags = [](const QVariantMap &item) {
        QStringList out;
        for (const QVariant &t : item.value("tags").toList()) out << t.toMap().value("text").toString();
        return out;
    };
    // The card works on a copy, so its changes leave the recipe used for the rows below as it is.
    SoilRecipe card = soil;
    card.meta.authorId = QStringLiteral("me");
    card.meta.isVerified = true;
    card.meta.isPublished = true;
    card.meta.coverEmoji.clear();
    // The second argument is the viewer's id. It equals the author here, which together with being
    // published gives the "我" tag. The blank cover falls back to the kind's emoji.
    QVariantMap item = recipeCardItem(card, QStringLiteral("me"));
    EXPECT_EQ(tags(item), (QStringList{"官方", "我"}));
    EXPECT_EQ(item.value("cover"), recipeKindEmoji(RecipeKind::soil));
    EXPECT_FALSE(item.value("rated").toBool());
    // Once unpublished, the draft tag takes the place of "我", although the viewer is still the
    // author. An average of 4 is shown with one decimal, and the untouched count reads "(0)".
    card.meta.isPublished = false;
    card.meta.ratingAvg = 4;
    card.meta.coverEmoji = QStringLiteral("🫐");
    item = recipeCardItem(card, QStringLiteral("me"));
    EXPECT_EQ(tags(item), (QStringList{"官方", "草稿"}));
    EXPECT_EQ(item.value("ratingText"), "4.0");
    EXPECT_EQ(item.value("ratingCount"), "(0)");
    EXPECT_EQ(item.value("cover"), "🫐");

    // The detail rows: pH of equal ends is one value; a lone from-diameter gives no pot row.
    soil.components.clear();
    soil.phMin = soil.phMax = 6.0;
    const QVariantList soilRows = recipeBodyRows(soil);
    // Four rows are left even without components: the divider comes first and the pH row second,
    // which the index 1 below depends on.
    ASSERT_EQ(soilRows.size(), 4);
    EXPECT_EQ(soilRows[0].toMap().value("type"), "divider");
    EXPECT_EQ(soilRows[1].toMap().value("value"), "6.0");
    // With the lower end missing, the upper end stands alone: 7 reads "7.0".
    soil.phMin.reset();
    soil.phMax = 7;
    EXPECT_EQ(recipeBodyRows(soil)[1].toMap().value("value"), "7.0");
    RepotRecipe onlyFrom;
    onlyFrom.fromPotDiameterCm = 20;
    // The row joins the trigger's type, its value with one decimal in brackets, and its note after
    // a dash.
    onlyFrom.triggers = {{QStringLiteral("root_bound"), 6, QStringLiteral("看根")}};
    QStringList texts;
    // A row may carry a label, a text or neither. A missing key adds an empty string, so each row
    // gives one string to search.
    for (const QVariant &r : recipeBodyRows(onlyFrom)) texts << r.toMap().value("label").toString() + r.toMap().value("text").toString();
    EXPECT_FALSE(texts.contains("盆径"));
    EXPECT_TRUE(texts.contains("· root_bound (6.0) — 看根")) << texts.join('|').toStdString();
    FeedingRecipe twoNpk;
    // The chip needs a full npk: the two numbers that hydration would keep are shown as a dash.
    twoNpk.phases = {{QStringLiteral("p"), {1, 2}, {}, {}, {}, {}}};
    EXPECT_EQ(recipeBodyRows(twoNpk)[0].toMap().value("chips").toList()[0].toMap().value("text"), "NPK —");
}

}  // namespace

}  // namespace TL_UNITY_ID
