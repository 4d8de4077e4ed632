/*
 * Checks the text layout of the four recipe kinds and the parser that turns free text into JSON
 * through a language model. Formatter results are compared as whole strings, so spacing, section
 * order, rounding and the marks for unset values are all pinned. The parser runs against a local
 * scripted server that returns a queued answer and records the request, which lets one test check
 * both what was sent and what came back.
 */
#include <gtest/gtest.h>

#include "services/api/llm_json_client.h"
#include "services/orchard/recipe_text.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// Joins with line breaks and adds none at the end, so a formatter that ends its text with one
// fails the comparison. An empty part gives a blank line.
QString lines(std::initializer_list<const char *> parts) {
    QStringList out;
    for (const char *p : parts) out << QString::fromUtf8(p);
    return out.join(u'\n');
}

}  // namespace

TEST(OrchardRecipeText, TemplatesAreTheFormattersOwnLayout) {
    EXPECT_EQ(emptyTemplateFor(RecipeKind::soil),
              lines({"【配料】", "  · 泥炭土：50%（酸化剂）", "  · 珍珠岩：30%", "  · 松针土：20%", "", "【参数】",
                     "  · 适宜 pH：4.5 - 5.5", "  · 排水等级：4 / 5（强排水）", "  · 有机友好：是"}));
    EXPECT_EQ(emptyTemplateFor(RecipeKind::feeding),
              lines({"【幼苗期】", "  · 配比 N-P-K：20-10-10", "  · 频率：每 7 天", "  · 单次剂量：2 g", "", "【花果期】",
                     "  · 配比 N-P-K：10-20-30", "  · 频率：每 7 天", "  · 单次剂量：3 g", "", "【整体】", "  · 叶面喷施：否",
                     "  · 有机友好：否", "  · 周期：365 天"}));
    EXPECT_EQ(emptyTemplateFor(RecipeKind::pruning),
              lines({"【冬剪】", "  · 月份：1 月、2 月", "  · 强度：重剪", "  · 目标：主干定形、去弱枝", "  · 技法：短截、疏剪", "",
                     "【夏剪】", "  · 月份：6 月、7 月", "  · 强度：小修", "  · 目标：疏枝通风", "  · 技法：摘心、抹芽", "", "【整体】",
                     "  · 最高强度：重剪"}));
    EXPECT_EQ(emptyTemplateFor(RecipeKind::repot),
              lines({"【参数】", "  · 换盆周期：24 个月", "  · 盆径：20 cm → 30 cm", "", "【触发条件】", "  · 根系满盆",
                     "  · 占盆比例：0.8", "", "【步骤】", "  1. 脱盆", "  2. 修根", "  3. 换新配土", "  4. 浇透定根水"}));
}

TEST(OrchardRecipeText, EmptyAndPartialRecordsUseTheMarksAndNeverEndWithALineBreak) {
    SoilRecipe soil;
    // Unset values are treated differently: the pH line stays with a mark, while the drainage line
    // is dropped.
    EXPECT_EQ(formatSoilRecipe(soil), lines({"【配料】（暂无）", "", "【参数】", "  · 适宜 pH：（未指定）", "  · 有机友好：否"}));
    // With only the lower bound set, the range prints one decimal and a question mark for the open
    // end.
    soil.phMin = 6;
    soil.drainageLevel = 3;
    // Shares are fractions shown as whole percents: 0.125 is 12.5%, which rounds to 13%. A note
    // follows after two slashes.
    soil.components = {SoilComponent{QStringLiteral("赤玉土"), 0.125, QStringLiteral("小粒"), false},
                       SoilComponent{QStringLiteral("腐叶土"), 0.3, std::nullopt, false}};
    EXPECT_EQ(formatSoilRecipe(soil), lines({"【配料】", "  · 赤玉土：13%  // 小粒", "  · 腐叶土：30%", "", "【参数】",
                                             "  · 适宜 pH：6.0 - ?", "  · 排水等级：3 / 5", "  · 有机友好：否"}));

    FeedingRecipe feeding;
    EXPECT_EQ(formatFeedingRecipe(feeding), lines({"【施肥阶段】（暂无）", "【整体】", "  · 叶面喷施：否", "  · 有机友好：否"}));
    // An unnamed phase gets a general heading, and a nutrient ratio with one number is filled up
    // with zeros to 15-0-0. The unset interval gives no line.
    feeding.phases = {FeedingPhase{QString(), {15}, std::nullopt, 2.5, 1.0, QStringLiteral("稀释")}};
    // The leading 0 is a real value and stays in the ratio. The dose 2.25 is shown with one
    // decimal, rounded up to 2.3.
    feeding.phases << FeedingPhase{QStringLiteral("膨果"), {0, 10, 20}, 5, 2.25, std::nullopt, std::nullopt};
    EXPECT_EQ(formatFeedingRecipe(feeding),
              lines({"【阶段】", "  · 配比 N-P-K：15-0-0", "  · 单次剂量：2.5 g", "  · 目标 EC：1.0 mS/cm", "  · 备注：稀释", "",
                     "【膨果】", "  · 配比 N-P-K：0-10-20", "  · 频率：每 5 天", "  · 单次剂量：2.3 g", "", "【整体】",
                     "  · 叶面喷施：否", "  · 有机友好：否"}));

    PruningRecipe pruning;
    // Empty lists and the unset strength leave no line within the season, but the overall strength
    // keeps its line with a mark.
    pruning.seasons = {PruningSeason{QString(), {11, 12}, std::nullopt, {}, {}, {QStringLiteral("剪刀")}, std::nullopt}};
    pruning.targetStage = GrowthStage::firstFruit;
    EXPECT_EQ(formatPruningRecipe(pruning), lines({"【季节】", "  · 月份：11 月、12 月", "  · 工具：剪刀", "", "【整体】",
                                                   "  · 最高强度：（未指定）", "  · 目标生长阶段：初果期"}));

    RepotRecipe repot;
    // One known diameter is enough to print the line, with a question mark for the other; the
    // empty record at the end of this test shows no such line.
    repot.toPotDiameterCm = 30;
    repot.triggers = {RepotTrigger{QStringLiteral("root_bound"), std::nullopt, std::nullopt},
                      RepotTrigger{QStringLiteral("custom"), 3, QStringLiteral("叶片发黄")}};
    // Given in the order 3, 1, 2 and printed as 1, 2, 3: the step number decides, not the position
    // in the list.
    repot.procedureSteps = {RepotStep{3, QStringLiteral("浇水"), std::nullopt}, RepotStep{1, QStringLiteral("脱盆"), QStringLiteral("轻拍盆壁")},
                            RepotStep{2, QStringLiteral("修根"), std::nullopt}};
    EXPECT_EQ(formatRepotRecipe(repot), lines({"【参数】", "  · 换盆周期：（未指定）", "  · 盆径：? cm → 30 cm", "", "【触发条件】",
                                               "  · 根系满盆", "  · 自定义：3  // 叶片发黄", "", "【步骤】", "  1. 脱盆  // 轻拍盆壁",
                                               "  2. 修根", "  3. 浇水"}));
    // An empty trigger section disappears entirely, while the steps keep their heading and a mark.
    EXPECT_EQ(formatRepotRecipe(RepotRecipe{}), lines({"【参数】", "  · 换盆周期：（未指定）", "", "【步骤】", "  （暂无）"}));
}

TEST(OrchardRecipeText, ParserSendsTheKindsPromptAndReturnsTheModelsObjectAsItIs) {
    // The model comes from a callback; when it yields none, parse must throw a message that tells
    // the user what to set up.
    RecipeTextParser noModel([]() -> QCoro::Task<std::optional<AiModel>> { co_return std::nullopt; });
    try {
        runTask(noModel.parse(RecipeKind::soil, QStringLiteral("泥炭五成")));
        ADD_FAILURE() << "parsed without a model";
    } catch (const std::exception &e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("请先在设置中配置辅助模型"));
    }

    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    ScriptedTurn answer;
    // The answer is wrapped in a code fence, which the parser has to remove. The extra key belongs
    // to no recipe field and must survive, since parse returns the object without fitting it to a
    // record.
    answer.textChunks = {QStringLiteral("```json\n{\"components\":[{\"name\":\"泥炭\",\"ratio\":0.5}],\"extra\":1}\n```")};
    server.enqueue(answer);
    const AiModel model = scriptedCustomModel(server.baseUrl());
    RecipeTextParser parser([model]() -> QCoro::Task<std::optional<AiModel>> { co_return model; });
    const Json parsed = runTask(parser.parse(RecipeKind::soil, QStringLiteral("泥炭五成")));
    EXPECT_EQ(parsed, (Json{{"components", Json::array({Json{{"name", "泥炭"}, {"ratio", 0.5}}})}, {"extra", 1}}));

    // Stops the test here if nothing was sent, as back() on an empty list is not allowed.
    ASSERT_FALSE(server.requests().isEmpty());
    const QString request = fromStd(server.requests().back().json.dump());
    // The search runs over dumped JSON, where a line break is written as a backslash and n, hence
    // the doubled backslashes.
    EXPECT_TRUE(request.contains(QStringLiteral("原文如下，请按系统消息约定输出 JSON：\\n\\n泥炭五成\\n"))) << request.toStdString();
    EXPECT_TRUE(request.contains(QStringLiteral("你是配土方案解析器。"))) << request.toStdString();
    // The fallback of 0.0 differs from the expected value, so a request without a temperature
    // fails as well.
    EXPECT_EQ(server.requests().back().json.value("temperature", 0.0), 0.1);
    EXPECT_TRUE(RecipeTextParser::systemPrompt(RecipeKind::repot).endsWith(QStringLiteral("不要原样塞中文\n")));
}

}  // namespace TL_UNITY_ID
