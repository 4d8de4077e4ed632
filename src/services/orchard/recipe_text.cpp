/*
 * Writes recipes as sectioned Chinese text and has a language model turn such text back into JSON.
 * The formatters collect lines built with the same few helpers (heading, item, notesPart) and end
 * in finish, so a change to a helper changes the layout of all four kinds. emptyTemplateFor feeds
 * sample recipes through those formatters, which keeps the starting text in step with the layout.
 * RecipeTextParser::parse joins the kind's system prompt with the user's text and hands back the
 * model's answer; it shares no state with the formatters, only their vocabulary.
 */
#include "services/orchard/recipe_text.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

#include "services/api/llm_json_client.h"

namespace tl::orchard {
namespace {

// kMissing stands in for a single value that is not set, kNone for a list without entries.
const QString kMissing = QStringLiteral("（未指定）");
const QString kNone = QStringLiteral("（暂无）");

QString yesNo(bool value) { return value ? QStringLiteral("是") : QStringLiteral("否"); }

// Gives lines such as "  · 有机友好：是". Callers append marks and notes after the value, so nothing may
// be added at the end here.
QString item(const QString &label, const QString &value) { return QStringLiteral("  · ") + label + QStringLiteral("：") + value; }

// Puts a note behind its entry on the same line, as in "  // 过筛". An absent note and an empty one
// both add nothing.
QString notesPart(const std::optional<QString> &notes) {
    return notes && !notes->isEmpty() ? QStringLiteral("  // ") + *notes : QString();
}

/// Whole values as whole numbers, others with one decimal, halves away from zero (2.25 → 2.3).
QString fmtNum(double value) {
    // The whole-number test looks at the value before rounding: 20 prints "20", but 20.04 rounds
    // to 20 and prints "20.0". The cast needs a value that fits in qint64.
    if (value == std::trunc(value)) return QString::number(qint64(value));
    return QString::number(std::round(value * 10) / 10, 'f', 1);
}

/// pH and EC: always one decimal ("6.0").
QString oneDecimal(double value) { return QString::number(std::round(value * 10) / 10, 'f', 1); }

// Rounding comes before the cast because products fall just short: 0.29 * 100 is 28.999…, which a
// bare cast would cut to 28. A ratio of 0.125 prints as "13%".
QString percent(double ratio) { return QString::number(qint64(std::round(ratio * 100))) + u'%'; }

QString joined(const QStringList &parts) { return parts.join(QStringLiteral("、")); }

/// Lines joined by line feeds, with no trailing white space at the end of the whole text.
QString finish(const QStringList &lines) {
    // The formatters add an empty line after a section without knowing whether another follows;
    // the loop below takes off what is left over at the end.
    QString text = lines.join(u'\n');
    while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
    return text;
}

QString heading(const QString &title) { return QStringLiteral("【") + title + QStringLiteral("】"); }

QString drainageSuffix(qint64 level) {
    // Level 3 gets no suffix. The limits agree with the hints in the soil prompt, where 保水 stands
    // for about 1-2 and 强排水 for about 4-5, so the text reads back to a similar level.
    if (level <= 2) return QStringLiteral("（保水）");
    if (level >= 4) return QStringLiteral("（强排水）");
    return {};
}

// The formatters do not print the meta data, so the title set here does not show up in the
// template text.
RecipeMeta exampleMeta(RecipeKind kind) {
    RecipeMeta meta;
    meta.title = recipeKindLabel(kind);
    return meta;
}

}  // namespace

// Without a default case the compiler can warn when a new stage has no label. A value outside the
// enum gives an empty string.
QString growthStageLabel(GrowthStage stage) {
    switch (stage) {
    case GrowthStage::nursery: return QStringLiteral("育苗期");
    case GrowthStage::juvenile: return QStringLiteral("幼树期");
    case GrowthStage::firstFruit: return QStringLiteral("初果期");
    case GrowthStage::peak: return QStringLiteral("盛果期");
    case GrowthStage::decline: return QStringLiteral("衰老期");
    }
    return {};
}

// The strings tested are the `type` values the repot prompt allows, with "custom" falling through
// to the last line. A new type has to be added in both places.
QString repotTriggerLabel(const QString &type) {
    if (type == QLatin1String("pot_full_ratio")) return QStringLiteral("占盆比例");
    if (type == QLatin1String("root_bound")) return QStringLiteral("根系满盆");
    if (type == QLatin1String("time_since_last")) return QStringLiteral("到周期");
    return QStringLiteral("自定义");
}

// Writes the components section, an empty line, then the parameters section. The pH line and the
// organic line are always there; the drainage line appears when a level is set.
QString formatSoilRecipe(const SoilRecipe &recipe) {
    QStringList lines;
    if (recipe.components.isEmpty()) {
        // `+` binds tighter than `<<`, so the placeholder lands on the heading's own line.
        lines << heading(QStringLiteral("配料")) + kNone;
    } else {
        lines << heading(QStringLiteral("配料"));
        // The order within a line is share, acidifier mark, note: "  · 泥炭土：50%（酸化剂）".
        for (const SoilComponent &c : recipe.components)
            lines << item(c.name, percent(c.ratio)) + (c.isAcidifier ? QStringLiteral("（酸化剂）") : QString()) + notesPart(c.notes);
    }
    lines << QString() << heading(QStringLiteral("参数"));
    const auto bound = [](const std::optional<double> &v) { return v ? oneDecimal(*v) : QStringLiteral("?"); };
    // With one bound known the other shows as a question mark, "4.5 - ?"; the placeholder is for
    // neither known.
    lines << item(QStringLiteral("适宜 pH"), !recipe.phMin && !recipe.phMax ? kMissing : bound(recipe.phMin) + QStringLiteral(" - ") + bound(recipe.phMax));
    if (recipe.drainageLevel)
        lines << item(QStringLiteral("排水等级"), QString::number(*recipe.drainageLevel) + QStringLiteral(" / 5") + drainageSuffix(*recipe.drainageLevel));
    lines << item(QStringLiteral("有机友好"), yesNo(recipe.organicFriendly));
    return finish(lines);
}

// One section per phase, each followed by an empty line, then the section for the whole recipe.
// Fields that are not set are left out, but a stored 0 is printed, as the tests ask for presence
// and not for a value.
QString formatFeedingRecipe(const FeedingRecipe &recipe) {
    QStringList lines;
    for (const FeedingPhase &p : recipe.phases) {
        // A phase without a name gets a general heading, so its lines do not run on under the
        // previous phase.
        lines << heading(p.name.isEmpty() ? QStringLiteral("阶段") : p.name);
        QStringList npk;
        // value(i, 0) fills in for a short list and the loop ignores extra entries: {20, 10} gives
        // "20-10-0". Indexing directly would fail on a short list.
        for (int i = 0; i < 3; ++i) npk << QString::number(p.npk.value(i, 0));
        lines << item(QStringLiteral("配比 N-P-K"), npk.join(u'-'));
        if (p.freqDays) lines << item(QStringLiteral("频率"), QStringLiteral("每 %1 天").arg(*p.freqDays));
        if (p.doseG) lines << item(QStringLiteral("单次剂量"), fmtNum(*p.doseG) + QStringLiteral(" g"));
        if (p.ecMs) lines << item(QStringLiteral("目标 EC"), oneDecimal(*p.ecMs) + QStringLiteral(" mS/cm"));
        if (p.notes && !p.notes->isEmpty()) lines << item(QStringLiteral("备注"), *p.notes);
        lines << QString();
    }
    if (recipe.phases.isEmpty()) lines << heading(QStringLiteral("施肥阶段")) + kNone;
    lines << heading(QStringLiteral("整体")) << item(QStringLiteral("叶面喷施"), yesNo(recipe.foliarSpray))
          << item(QStringLiteral("有机友好"), yesNo(recipe.organicFriendly));
    if (recipe.totalCycleDays) lines << item(QStringLiteral("周期"), QString::number(*recipe.totalCycleDays) + QStringLiteral(" 天"));
    return finish(lines);
}

// Built like the feeding text, with one section per season. Empty lists are skipped, so no label
// stands without a value.
QString formatPruningRecipe(const PruningRecipe &recipe) {
    QStringList lines;
    for (const PruningSeason &s : recipe.seasons) {
        lines << heading(s.name.isEmpty() ? QStringLiteral("季节") : s.name);
        if (!s.months.isEmpty()) {
            QStringList months;
            // Months 1 and 2 become "1 月、2 月", in the order stored.
            for (qint64 m : s.months) months << QString::number(m) + QStringLiteral(" 月");
            lines << item(QStringLiteral("月份"), joined(months));
        }
        if (s.intensity) lines << item(QStringLiteral("强度"), pruneIntensityDisplayName(*s.intensity));
        if (!s.goals.isEmpty()) lines << item(QStringLiteral("目标"), joined(s.goals));
        if (!s.techniques.isEmpty()) lines << item(QStringLiteral("技法"), joined(s.techniques));
        if (!s.tools.isEmpty()) lines << item(QStringLiteral("工具"), joined(s.tools));
        if (s.notes && !s.notes->isEmpty()) lines << item(QStringLiteral("备注"), *s.notes);
        lines << QString();
    }
    if (recipe.seasons.isEmpty()) lines << heading(QStringLiteral("修剪季节")) + kNone;
    // The overall intensity is shown even when unset, as a placeholder the user can fill in; the
    // target stage is dropped when unset.
    lines << heading(QStringLiteral("整体"))
          << item(QStringLiteral("最高强度"), recipe.maxIntensity ? pruneIntensityDisplayName(*recipe.maxIntensity) : kMissing);
    if (recipe.targetStage) lines << item(QStringLiteral("目标生长阶段"), growthStageLabel(*recipe.targetStage));
    return finish(lines);
}

// The parameters and steps sections are always written, the triggers section only when there are
// triggers.
QString formatRepotRecipe(const RepotRecipe &recipe) {
    QStringList lines{heading(QStringLiteral("参数"))};
    lines << item(QStringLiteral("换盆周期"), recipe.cycleMonths ? QString::number(*recipe.cycleMonths) + QStringLiteral(" 个月") : kMissing);
    // One known diameter is enough for the line: "? cm → 30 cm".
    if (recipe.fromPotDiameterCm || recipe.toPotDiameterCm) {
        const auto cm = [](const std::optional<double> &v) { return v ? fmtNum(*v) : QStringLiteral("?"); };
        lines << item(QStringLiteral("盆径"), cm(recipe.fromPotDiameterCm) + QStringLiteral(" cm → ") + cm(recipe.toPotDiameterCm) + QStringLiteral(" cm"));
    }
    lines << QString();
    if (!recipe.triggers.isEmpty()) {
        lines << heading(QStringLiteral("触发条件"));
        // A trigger without a value is just its label, "  · 根系满盆". A value is printed as the plain
        // number, so a ratio of 0.8 reads "0.8" and not "80%".
        for (const RepotTrigger &t : recipe.triggers)
            lines << QStringLiteral("  · ") + repotTriggerLabel(t.type) + (t.value ? QStringLiteral("：") + fmtNum(*t.value) : QString()) + notesPart(t.notes);
        lines << QString();
    }
    lines << heading(QStringLiteral("步骤"));
    // Sorts pointers because the recipe is const and the steps need not be copied. They point into
    // recipe.procedureSteps, which stays untouched until the function returns.
    QList<const RepotStep *> steps;
    for (const RepotStep &s : recipe.procedureSteps) steps << &s;
    // Stable, so steps with the same `order` stay as they were stored.
    std::stable_sort(steps.begin(), steps.end(), [](const RepotStep *a, const RepotStep *b) { return a->order < b->order; });
    // Prints the stored number, not the position: orders 1 and 3 stay "1." and "3.". The action is
    // appended after arg(), so a "%1" in it is left alone.
    for (const RepotStep *s : steps) lines << QStringLiteral("  %1. ").arg(s->order) + s->action + notesPart(s->notes);
    if (steps.isEmpty()) lines << QStringLiteral("  ") + kNone;
    return finish(lines);
}

QString emptyTemplateFor(RecipeKind kind) {
    switch (kind) {
    case RecipeKind::soil: {
        // The values are given by position, so a member added to or moved in SoilRecipe or
        // SoilComponent has to be followed here. The shares add up to 1, and level 4 prints as "4
        // / 5（强排水）".
        SoilRecipe r{exampleMeta(kind),
                     {SoilComponent{QStringLiteral("泥炭土"), 0.5, std::nullopt, true},
                      SoilComponent{QStringLiteral("珍珠岩"), 0.3, std::nullopt, false},
                      SoilComponent{QStringLiteral("松针土"), 0.2, std::nullopt, false}},
                     4.5, 5.5, 4, true};
        return formatSoilRecipe(r);
    }
    case RecipeKind::feeding: {
        // The last two values of each phase are its EC and its note; both are unset, so the
        // template has no line for them. The first phase reads "20-10-10", "每 7 天" and "2 g".
        FeedingRecipe r{exampleMeta(kind),
                        {FeedingPhase{QStringLiteral("幼苗期"), {20, 10, 10}, 7, 2.0, std::nullopt, std::nullopt},
                         FeedingPhase{QStringLiteral("花果期"), {10, 20, 30}, 7, 3.0, std::nullopt, std::nullopt}},
                        false, false, 365};
        return formatFeedingRecipe(r);
    }
    case RecipeKind::pruning: {
        // The empty tool lists and the unset target stage leave their lines out of the template.
        PruningRecipe r{exampleMeta(kind),
                        {PruningSeason{QStringLiteral("冬剪"), {1, 2}, PruneIntensity::heavy,
                                       {QStringLiteral("主干定形"), QStringLiteral("去弱枝")},
                                       {QStringLiteral("短截"), QStringLiteral("疏剪")}, {}, std::nullopt},
                         PruningSeason{QStringLiteral("夏剪"), {6, 7}, PruneIntensity::light, {QStringLiteral("疏枝通风")},
                                       {QStringLiteral("摘心"), QStringLiteral("抹芽")}, {}, std::nullopt}},
                        std::nullopt, PruneIntensity::heavy};
        return formatPruningRecipe(r);
    }
    case RecipeKind::repot: {
        // Prints "24 个月" and "20 cm → 30 cm". The unset value after the diameters fills a member
        // that formatRepotRecipe does not print.
        RepotRecipe r{exampleMeta(kind), 24, 20.0, 30.0, std::nullopt,
                      {RepotTrigger{QStringLiteral("root_bound"), std::nullopt, std::nullopt},
                       RepotTrigger{QStringLiteral("pot_full_ratio"), 0.8, std::nullopt}},
                      {RepotStep{1, QStringLiteral("脱盆"), std::nullopt}, RepotStep{2, QStringLiteral("修根"), std::nullopt},
                       RepotStep{3, QStringLiteral("换新配土"), std::nullopt}, RepotStep{4, QStringLiteral("浇透定根水"), std::nullopt}}};
        return formatRepotRecipe(r);
    }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Parsing

QString RecipeTextParser::systemPrompt(RecipeKind kind) {
    // The field names in these prompts are the keys of the JSON that parse returns, so renaming
    // one here changes what its callers receive.
    QStringList lines;
    switch (kind) {
    case RecipeKind::soil:
        lines = {QStringLiteral("你是配土方案解析器。把用户写的中文配土方案转成 JSON。"),
                 QString(),
                 QStringLiteral("输出 JSON 字段（snake_case）："),
                 QStringLiteral("- components: [{name, ratio(0-1), notes?, is_acidifier?}]"),
                 QStringLiteral("  - 比例可以从 \"50%\" / \"0.5\" / \"五成\" 推断；总和应接近 1.0"),
                 QStringLiteral("  - notes 只在用户写了备注时出"),
                 QStringLiteral("  - is_acidifier 仅当用户明确标注/语义暗示是酸化剂时为 true"),
                 QStringLiteral("- ph_min, ph_max: 1 位小数；用户没写就 null"),
                 QStringLiteral("- drainage_level: 1-5 整数；从描述推断（\"强排水\"≈4-5，\"保水\"≈1-2）；没线索就 null"),
                 QStringLiteral("- organic_friendly: boolean；没线索默认 false"),
                 QString(),
                 QStringLiteral("严格要求："),
                 QStringLiteral("1. 仅返回 JSON 对象，不要 Markdown 代码块或解释文字"),
                 QStringLiteral("2. 不要捏造用户没说的成分；用户写啥你转啥"),
                 QStringLiteral("3. components 名字保留中文原文")};
        break;
    case RecipeKind::feeding:
        // The prompt asks for [0,0,0] when the user gives no ratio, which formatFeedingRecipe
        // would show as "0-0-0".
        lines = {QStringLiteral("你是肥水方案解析器。把用户写的中文施肥方案转成 JSON。"),
                 QString(),
                 QStringLiteral("输出 JSON 字段（snake_case）："),
                 QStringLiteral("- phases: [{name, npk:[N,P,K], freq_days?, dose_g?, ec_ms?, notes?}]"),
                 QStringLiteral("  - npk 三个整数（如 \"20-10-10\" → [20,10,10]）；用户没写就 [0,0,0]"),
                 QStringLiteral("  - freq_days：从 \"每周\"=\"7\"、\"每月\"=\"30\"、\"每 5 天\"=\"5\" 解析"),
                 QStringLiteral("  - dose_g：克数；用户写 \"2克\"=\"2\""),
                 QStringLiteral("- foliar_spray: boolean"),
                 QStringLiteral("- organic_friendly: boolean"),
                 QStringLiteral("- total_cycle_days: 整体周期；没说就 null"),
                 QString(),
                 QStringLiteral("严格要求："),
                 QStringLiteral("1. 仅返回 JSON 对象"),
                 QStringLiteral("2. 阶段名保留用户原文（\"幼苗期\"/\"花果期\"/\"开花期\"等）"),
                 QStringLiteral("3. 不要捏造没出现的阶段")};
        break;
    case RecipeKind::pruning:
        lines = {QStringLiteral("你是修剪方案解析器。把用户写的中文修剪方案转成 JSON。"),
                 QString(),
                 QStringLiteral("输出 JSON 字段（snake_case）："),
                 QStringLiteral("- seasons: [{name, months:[int 1-12], intensity, goals:[string], techniques:[string], tools:[string], notes?}]"),
                 QStringLiteral("  - intensity ∈ {\"light\"(小修)/\"heavy\"(重剪)/\"major\"(大剪)}；没说就 null"),
                 QStringLiteral("  - months 是 1-12 的整数列表"),
                 QStringLiteral("- max_intensity ∈ {\"light\",\"heavy\",\"major\"} 或 null"),
                 QStringLiteral("- target_stage ∈ {\"nursery\",\"juvenile\",\"first_fruit\",\"peak\",\"decline\"} 或 null"),
                 QString(),
                 QStringLiteral("严格要求："),
                 QStringLiteral("1. 仅返回 JSON 对象"),
                 QStringLiteral("2. 季节名保留中文原文（\"冬剪\"/\"夏剪\"/\"花后\"等）"),
                 QStringLiteral("3. goals/techniques/tools 是字符串数组，不要拼成单个长句")};
        break;
    case RecipeKind::repot:
        // The Chinese words beside the trigger types are the labels repotTriggerLabel prints,
        // which lets edited text be mapped back to the same types.
        lines = {QStringLiteral("你是换盆方案解析器。把用户写的中文换盆方案转成 JSON。"),
                 QString(),
                 QStringLiteral("输出 JSON 字段（snake_case）："),
                 QStringLiteral("- cycle_months: 月数；没说就 null"),
                 QStringLiteral("- from_pot_diameter_cm, to_pot_diameter_cm: 数字；没说就 null"),
                 QStringLiteral("- triggers: [{type, value?, notes?}]"),
                 QStringLiteral("  - type ∈ {\"pot_full_ratio\"(占盆比例)/\"root_bound\"(根系满盆)/\"time_since_last\"(到周期)/\"custom\"}"),
                 QStringLiteral("  - value：仅 pot_full_ratio / time_since_last 用得上"),
                 QStringLiteral("- procedure_steps: [{order(1-based), action, notes?}]"),
                 QString(),
                 QStringLiteral("严格要求："),
                 QStringLiteral("1. 仅返回 JSON 对象"),
                 QStringLiteral("2. procedure_steps 按用户给的执行顺序编号"),
                 QStringLiteral("3. 触发条件中文表述映射到固定的 type 枚举，不要原样塞中文")};
        break;
    }
    return lines.join(u'\n') + u'\n';
}

// `text` is taken by value, so it lasts while the model is being looked up. `cost` may be null;
// otherwise it has to stay valid until the task is done.
QCoro::Task<Json> RecipeTextParser::parse(RecipeKind kind, QString text, SessionCostAccumulator *cost) {
    std::optional<AiModel> model;
    // Calling an empty std::function would throw bad_function_call. Skipping it leaves `model`
    // unset, and the test below then reports the missing setup in words the user can act on.
    if (_model) {
        auto resolving = _model();
        model = co_await std::move(resolving);
    }
    if (!model || !model->isUsable()) throw JsonCompletionError(QStringLiteral("请先在设置中配置辅助模型"));
    // A low temperature keeps the answer close to the source text. The token limit bounds the
    // length of the reply, so a much larger JSON layout would need a higher one.
    constexpr double kTemperature = 0.1;
    constexpr qint64 kMaxTokens = 1500;
    // Lives in this coroutine's frame and so outlasts the completion awaited at the end.
    LlmJsonClient client(model->chat(), kTemperature, kMaxTokens);
    JsonCompletionOptions options;
    options.cost = cost;
    options.temperature = kTemperature;
    options.maxTokens = kMaxTokens;
    // Joined with `+` and not with arg(), so percent signs and digits in the user's text stay as
    // typed.
    const QString user = QStringLiteral("原文如下，请按系统消息约定输出 JSON：\n\n") + text + u'\n';
    auto completing = client.completeJson(systemPrompt(kind), user, options);
    co_return co_await std::move(completing);
}

}  // namespace tl::orchard
