/*
 * Turns a language model's JSON answer into a stored recipe of one of four kinds, either a new
 * draft or a rewrite of an existing unpublished one. Both paths resolve a usable model, build a
 * Chinese system and user prompt, await one JSON completion, convert the answer with the kind's
 * builder and hand the result to the repository. The prompts, the builders and the JSON shown for
 * a revision share one set of snake_case keys, so a key renamed in one place must be renamed in
 * the others. Conversion finishes before the repository's upsert is called, so an answer that
 * fails the type checks leaves the stored rows as they were.
 */
#include "services/orchard/recipe_ai_generator.h"

#include <QStringList>
#include <QUuid>

#include <cmath>

#include "services/api/llm_json_client.h"
#include "services/orchard/recipe_repository.h"
#include "utils/errors.h"

namespace tl::orchard {
namespace {

const QString kNoAuxiliaryModel = QStringLiteral("请先在设置中配置辅助模型");

// ---- reading the answer: a missing key or null takes the default, a value of another JSON type
// than the field needs fails the whole answer --------------------------------------------------

[[noreturn]] void wrongType(const char *key, const char *wanted) {
    // Only the field name goes into the message, also for a bad list element: a text inside
    // "months" reports that "months" is not a number, without its position or the object around
    // it.
    throw ArgumentError(QStringLiteral("The model's answer has \"%1\" that is not %2").arg(QLatin1String(key), QLatin1String(wanted)));
}

// Folds a missing key and an explicit null into nullptr, so the readers below need one test for
// both. The pointer refers into `object` and is valid only while that object lives unchanged.
const Json *valueOf(const Json &object, const char *key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A missing list gives an empty one, but a single element that is not an object fails the call
// rather than being skipped, so a recipe is not saved with some of its parts silently dropped. The
// elements are copied and do not depend on the answer afterwards.
QList<Json> objectList(const Json &object, const char *key) {
    QList<Json> out;
    const Json *v = valueOf(object, key);
    if (!v) return out;
    if (!v->is_array()) wrongType(key, "a list");
    for (const Json &element : *v) {
        if (!element.is_object()) wrongType(key, "a list of objects");
        out << element;
    }
    return out;
}

// Numbers are not converted to text: "notes": 5 fails, while "notes": "" gives a set, empty text
// rather than an unset one.
std::optional<QString> optText(const Json &object, const char *key) {
    const Json *v = valueOf(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) wrongType(key, "a text");
    return fromStd(v->get<std::string>());
}

// The fallback stands in for a missing or null value only; an empty text in the answer is kept as
// it is.
QString textOr(const Json &object, const char *key, const QString &fallback) { return optText(object, key).value_or(fallback); }

std::optional<double> optDecimal(const Json &object, const char *key) {
    const Json *v = valueOf(object, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) wrongType(key, "a number");
    return v->get<double>();
}

// Takes the value itself rather than an object and a key, because the elements of "npk" and
// "months" pass through here one by one. Decimals are accepted and cut toward zero, so 7.9 gives 7
// and 30.0 gives 30. A null element inside a list is not a number and fails, unlike a null field,
// which `optInteger` filters out first.
qint64 truncated(const Json &number, const char *key) {
    if (!number.is_number()) wrongType(key, "a number");
    return static_cast<qint64>(std::trunc(number.get<double>()));
}

std::optional<qint64> optInteger(const Json &object, const char *key) {
    const Json *v = valueOf(object, key);
    return v ? std::optional(truncated(*v, key)) : std::nullopt;
}

// Only JSON true and false count; 1 or "true" fails the answer instead of being read as a flag.
bool flagOr(const Json &object, const char *key, bool fallback) {
    const Json *v = valueOf(object, key);
    if (!v) return fallback;
    if (!v->is_boolean()) wrongType(key, "a boolean");
    return v->get<bool>();
}

/// Each element as its text (a number as its JSON text); not a list gives none.
QStringList _strList(const Json &object, const char *key) {
    QStringList out;
    const Json *v = valueOf(object, key);
    if (!v || !v->is_array()) return out;
    // Strings are unwrapped first because `dump` would keep their JSON quotes. For example ["剪刀",
    // 3] becomes the two texts 剪刀 and 3.
    for (const Json &element : *v) out << (element.is_string() ? fromStd(element.get<std::string>()) : fromStd(element.dump()));
    return out;
}

// ---- the bodies of the four kinds --------------------------------------------------------------

SoilRecipe _buildSoilDraft(RecipeMeta meta, const Json &a) {
    SoilRecipe r;
    r.meta = std::move(meta);
    // Ratios are stored as answered, neither clamped nor rescaled; a component without one gets 0.
    // The prompt is what asks for a sum of 1.0.
    for (const Json &c : objectList(a, "components"))
        r.components << SoilComponent{textOr(c, "name", QStringLiteral("未命名")), optDecimal(c, "ratio").value_or(0), optText(c, "notes"),
                                      flagOr(c, "is_acidifier", false)};
    r.phMin = optDecimal(a, "ph_min");
    r.phMax = optDecimal(a, "ph_max");
    r.drainageLevel = optInteger(a, "drainage_level");
    r.organicFriendly = flagOr(a, "organic_friendly", false);
    return r;
}

FeedingRecipe _buildFeedingDraft(RecipeMeta meta, const Json &a) {
    FeedingRecipe r;
    r.meta = std::move(meta);
    for (const Json &p : objectList(a, "phases")) {
        FeedingPhase phase;
        phase.name = textOr(p, "name", QStringLiteral("阶段"));
        const Json *npk = valueOf(p, "npk");
        // "npk" is read more leniently than the other lists: when it is missing or not a list, the
        // phase keeps the values it was constructed with. A list replaces those values entirely,
        // hence the clear before appending, so [20.5, 10, 10] gives 20, 10, 10 and an empty list
        // leaves none. An element that is not a number still fails the answer.
        if (npk && npk->is_array()) {
            phase.npk.clear();
            for (const Json &n : *npk) phase.npk << truncated(n, "npk");
        }
        phase.freqDays = optInteger(p, "freq_days");
        phase.doseG = optDecimal(p, "dose_g");
        phase.ecMs = optDecimal(p, "ec_ms");
        phase.notes = optText(p, "notes");
        r.phases << phase;
    }
    r.foliarSpray = flagOr(a, "foliar_spray", false);
    r.organicFriendly = flagOr(a, "organic_friendly", false);
    r.totalCycleDays = optInteger(a, "total_cycle_days");
    return r;
}

PruningRecipe _buildPruningDraft(RecipeMeta meta, const Json &a) {
    PruningRecipe r;
    r.meta = std::move(meta);
    for (const Json &s : objectList(a, "seasons")) {
        PruningSeason season;
        season.name = textOr(s, "name", QStringLiteral("季节"));
        // Unlike "npk", a "months" value that is present but not a list fails the answer.
        if (const Json *months = valueOf(s, "months")) {
            if (!months->is_array()) wrongType("months", "a list");
            for (const Json &m : *months) season.months << truncated(m, "months");
        }
        // The raw JSON value, or null when the key is missing, goes straight to the parser, so
        // this field and "max_intensity" below bypass the type checks of the helpers above.
        season.intensity = tryPruneIntensityFromDbValue(s.value("intensity", Json()));
        season.goals = _strList(s, "goals");
        season.techniques = _strList(s, "techniques");
        season.tools = _strList(s, "tools");
        season.notes = optText(s, "notes");
        r.seasons << season;
    }
    // The answer's "target_stage" is asked for but never taken.
    r.maxIntensity = tryPruneIntensityFromDbValue(a.value("max_intensity", Json()));
    return r;
}

RepotRecipe _buildRepotDraft(RecipeMeta meta, const Json &a) {
    RepotRecipe r;
    r.meta = std::move(meta);
    r.cycleMonths = optInteger(a, "cycle_months");
    r.fromPotDiameterCm = optDecimal(a, "from_pot_diameter_cm");
    r.toPotDiameterCm = optDecimal(a, "to_pot_diameter_cm");
    for (const Json &t : objectList(a, "triggers"))
        r.triggers << RepotTrigger{textOr(t, "type", QStringLiteral("custom")), optDecimal(t, "value"), optText(t, "notes")};
    // Steps stay in the order of the answer's list; "order" is stored but not used for sorting. A
    // step without it gets 0, and one without an action gets an empty text.
    for (const Json &s : objectList(a, "procedure_steps"))
        r.procedureSteps << RepotStep{optInteger(s, "order").value_or(0), textOr(s, "action", QString()), optText(s, "notes")};
    return r;
}

/// Saves the body built from the answer under `meta`; `stored` is the row revised (its target
/// stage and default soil recipe are not in the answer and stay). The saved recipe's id.
QCoro::Task<QString> _upsertWithMeta(RecipeRepository &recipes, RecipeKind kind, RecipeMeta meta, Json answer,
                                     std::optional<Json> stored = std::nullopt) {
    // Each case builds the typed recipe first and then awaits its upsert. The id returned is the
    // one in the recipe the repository gives back, not the one passed in. A new draft has no
    // `stored` row, so the two fields copied from it below keep their initial values.
    switch (kind) {
    case RecipeKind::soil: co_return (co_await recipes.upsertSoilRecipe(_buildSoilDraft(std::move(meta), answer))).meta.id;
    case RecipeKind::feeding: co_return (co_await recipes.upsertFeedingRecipe(_buildFeedingDraft(std::move(meta), answer))).meta.id;
    case RecipeKind::pruning: {
        PruningRecipe r = _buildPruningDraft(std::move(meta), answer);
        if (stored) r.targetStage = PruningRecipe::fromSupabaseRow(*stored).targetStage;
        co_return (co_await recipes.upsertPruningRecipe(std::move(r))).meta.id;
    }
    case RecipeKind::repot: {
        RepotRecipe r = _buildRepotDraft(std::move(meta), answer);
        if (stored) r.defaultSoilRecipeId = RepotRecipe::fromSupabaseRow(*stored).defaultSoilRecipeId;
        co_return (co_await recipes.upsertRepotRecipe(std::move(r))).meta.id;
    }
    }
    // Reached only if `kind` holds a value outside the four enumerators. A coroutine with a result
    // must not run off its end, so this path throws.
    throw ArgumentError(QStringLiteral("unknown recipe kind"));
}

// The leading space separates the suffix from the species name in front of it: for 柠檬 and a soil
// recipe the default title is "柠檬 配土草稿".
QString defaultTitleSuffix(RecipeKind kind) {
    switch (kind) {
    case RecipeKind::soil: return QStringLiteral(" 配土草稿");
    case RecipeKind::feeding: return QStringLiteral(" 肥水草稿");
    case RecipeKind::pruning: return QStringLiteral(" 修剪草稿");
    case RecipeKind::repot: return QStringLiteral(" 换盆草稿");
    }
    return {};
}

// A title of the wrong type is treated like a blank one and does not fail the answer, so both
// callers fall back to a title they already have. Trimming serves only the blank test; the text
// returned keeps its surrounding spaces.
std::optional<QString> nonBlankTitle(const Json &answer) {
    const Json title = answer.value("title", Json());
    if (!title.is_string()) return std::nullopt;
    const QString text = fromStd(title.get<std::string>());
    return text.trimmed().isEmpty() ? std::nullopt : std::optional(text);
}

// Builds the meta of a new draft. The recipe is tied to the one species and, when given, to the
// one cultivar and region; without them those lists are not touched. Publication is not set here
// either, so a draft has whatever state a new `RecipeMeta` starts with.
RecipeMeta _draftMeta(RecipeKind kind, const Json &answer, const SpeciesEntity &species, const std::optional<CultivarEntity> &cultivar,
                      const std::optional<QString> &region) {
    RecipeMeta meta;
    // The id is made here, before any save, in the plain form without braces.
    meta.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    meta.title = nonBlankTitle(answer).value_or(species.displayNameZh + defaultTitleSuffix(kind));
    const Json description = answer.value("description", Json());
    // A description that is not a text is ignored here, whereas a revision stores its JSON text.
    if (description.is_string()) meta.description = fromStd(description.get<std::string>());
    meta.coverEmoji = recipeKindEmoji(kind);
    meta.applicableSpeciesIds = {species.id};
    if (cultivar) meta.applicableCultivarIds = {cultivar->id};
    if (region) meta.regionCodes = {*region};
    // Both times come from one clock reading, so a fresh draft has equal creation and update
    // times.
    meta.createdAt = meta.updatedAt = QDateTime::currentDateTimeUtc();
    return meta;
}

// The keys named in these lines are the ones the builders above look up. A key changed only here
// would be answered by the model but not found by the builder, and an optional field would then
// take its default without any error.
QStringList baseDraftPrompt(RecipeKind kind) {
    switch (kind) {
    case RecipeKind::soil:
        return {QStringLiteral("你是一位中文果树栽培专家。根据品种给出一份配土方案的 JSON。"),
                QStringLiteral("字段："),
                QStringLiteral("- title: 方案名（15 字内）"),
                QStringLiteral("- description: 一句话简介（30 字内）"),
                QStringLiteral("- components: [{name, ratio(0-1), notes?, is_acidifier?}] — 3-6 种基质，比例和=1.0"),
                QStringLiteral("- ph_min, ph_max: 适宜 pH 区间（1 位小数）"),
                QStringLiteral("- drainage_level: 1(保水)-5(极排水)"),
                QStringLiteral("- organic_friendly: boolean"),
                QString(),
                QStringLiteral("严格要求："),
                QStringLiteral("1. 仅返回 JSON 对象，不要任何解释文字或 Markdown"),
                QStringLiteral("2. 使用 snake_case"),
                QStringLiteral("3. components 比例必须相加接近 1.0")};
    case RecipeKind::feeding:
        return {QStringLiteral("你是一位中文果树栽培专家。根据品种给出一份肥水方案 JSON。"),
                QStringLiteral("字段："),
                QStringLiteral("- title: 方案名"),
                QStringLiteral("- description"),
                QStringLiteral("- phases: [{name, npk:[N,P,K], freq_days, dose_g, ec_ms?, notes?}] — 2-4 个生长阶段"),
                QStringLiteral("- foliar_spray: 是否含叶面喷施"),
                QStringLiteral("- organic_friendly"),
                QStringLiteral("- total_cycle_days: 整个周期天数"),
                QString(),
                QStringLiteral("严格要求："),
                QStringLiteral("1. 仅返回 JSON，不要任何说明"),
                QStringLiteral("2. snake_case"),
                QStringLiteral("3. 每阶段 npk 三个整数（比如 20/10/10）")};
    case RecipeKind::pruning:
        return {QStringLiteral("你是一位中文果树栽培专家。根据品种给出一份修剪方案 JSON。"),
                QStringLiteral("字段："),
                QStringLiteral("- title"),
                QStringLiteral("- description"),
                QStringLiteral("- seasons: [{name, months:[int 1-12], intensity('light'/'heavy'/'major'), goals:[string], "
                               "techniques:[string], tools:[string], notes?}] — 2-4 个季节"),
                QStringLiteral("- target_stage: 'nursery'/'juvenile'/'first_fruit'/'peak'/'decline' 之一，或 null"),
                QStringLiteral("- max_intensity: 'light'/'heavy'/'major'"),
                QString(),
                QStringLiteral("严格要求："),
                QStringLiteral("1. 仅返回 JSON"),
                QStringLiteral("2. snake_case"),
                QStringLiteral("3. months 仅使用 1-12 的整数")};
    case RecipeKind::repot:
        return {QStringLiteral("你是一位中文果树栽培专家。根据品种给出一份换盆方案 JSON。"),
                QStringLiteral("字段："),
                QStringLiteral("- title"),
                QStringLiteral("- description"),
                QStringLiteral("- cycle_months: 期望换盆周期（月）"),
                QStringLiteral("- from_pot_diameter_cm, to_pot_diameter_cm"),
                QStringLiteral("- triggers: [{type('pot_full_ratio'/'root_bound'/'time_since_last'/'custom'), value?, notes?}]"),
                QStringLiteral("- procedure_steps: [{order, action, notes?}] — 按顺序 4-8 步"),
                QString(),
                QStringLiteral("严格要求："),
                QStringLiteral("1. 仅返回 JSON"),
                QStringLiteral("2. snake_case"),
                QStringLiteral("3. procedure_steps 按执行顺序编号")};
    }
    return {};
}

// Added to the system prompt only when the user stated requirements. It points to the section
// headed 用户要求, which `_userPrompt` writes, so the two wordings have to match.
const QStringList kRequirementsBlock{
    QStringLiteral("⚠️ 用户已在 user 消息中给出\"用户要求\"段落（必须严格遵守）："),
    QStringLiteral("- 用户列出的具体配方内容（基质比例、肥料品牌、阶段安排、修剪强度/季节、盆径等）必须**原样落到对应字段**"),
    QStringLiteral("- 不要用\"通用最佳实践\"覆盖用户给的数值"),
    QStringLiteral("- 用户没说的字段才用专家判断补全"),
    QStringLiteral("- 只有当用户的数值会显著伤害植物时，才在 description / notes 里**保留用户值并补一句温和提示**，而不是擅自替换"),
};

// Starts in mid-sentence on purpose: `_reviseSystemPromptFor` puts the opening words and the
// kind's label in front of 方案. The names CURRENT_JSON and USER_DIFF must match the headings
// written by `_reviseUserPrompt`.
const QStringList kReviseRest{
    QStringLiteral("方案。"),
    QString(),
    QStringLiteral("输入："),
    QStringLiteral("1. CURRENT_JSON：当前方案的完整 snake_case JSON"),
    QStringLiteral("2. USER_DIFF：用户用自然语言提出的修改意见（可能是增/删/改某些字段）"),
    QString(),
    QStringLiteral("任务："),
    QStringLiteral("- 把 USER_DIFF 应用到 CURRENT_JSON，输出**完整的新 JSON**（不是 patch、不是 diff）"),
    QStringLiteral("- 用户没提到的字段必须**原样保留**，不要\"顺便优化\""),
    QStringLiteral("- 只有当用户的修改使原值在物理或常识上无效（比如 ratio 之和不再为 1.0、月份超出 1-12）时，才**最小限度调整**邻近字段以维持一致性，"
                   "并在 description / notes 里**记录调整原因**"),
    QStringLiteral("- title 通常保留旧值，除非用户明确说\"改名为 …\""),
    QStringLiteral("- 字段名、枚举值、数据类型必须与 CURRENT_JSON 完全一致"),
    QString(),
    QStringLiteral("严格输出要求："),
    QStringLiteral("1. 仅返回 JSON 对象，不要任何解释文字或 Markdown 围栏"),
    QStringLiteral("2. 使用 snake_case"),
    QStringLiteral("3. 保留 CURRENT_JSON 的所有顶层字段，包含未被修改的"),
};

// Starting from an explicit array makes an empty list come out as [] and not as null.
Json integers(const QList<qint64> &values) {
    Json out = Json::array();
    for (qint64 v : values) out.push_back(v);
    return out;
}

/// Sets `key` only when the value is set.
template <typename T>
void putSet(Json &object, const char *key, const std::optional<T> &value) {
    if (value) object[key] = *value;
}

QCoro::Task<Json> completeJson(const AiModel &model, double temperature, qint64 maxTokens, QString system, QString user,
                               SessionCostAccumulator *cost) {
    LlmJsonClient client(model.chat(), temperature, maxTokens);
    JsonCompletionOptions options;
    options.cost = cost;
    options.temperature = temperature;
    options.maxTokens = maxTokens;
    // The completion is awaited here rather than returned as a task, because `client` lives in
    // this coroutine's frame and has to exist until the answer arrives. `model` is only a
    // reference, which holds because the callers keep theirs in their own suspended frame.
    auto completing = client.completeJson(std::move(system), std::move(user), options);
    co_return co_await std::move(completing);
}

}  // namespace

// Needs no model or repository, only the kind and the flag. The text ends with one newline; with
// the requirements block, whose lines each end in a newline already, the last one leaves an empty
// line at the end.
QString RecipeAiGenerator::systemPromptFor(RecipeKind kind, bool withRequirements) {
    QString prompt = baseDraftPrompt(kind).join(u'\n');
    if (withRequirements) {
        prompt += u'\n';
        for (const QString &line : kRequirementsBlock) prompt += line + u'\n';
    }
    return prompt + u'\n';
}

// Parts that are not given leave no trace, not even an empty label. With a cultivar and a region
// the text opens as "对象：species · cultivar", followed by a line "地区：region". Requirements go in
// unchanged, since `draft` has already trimmed them.
QString RecipeAiGenerator::_userPrompt(const std::optional<CultivarEntity> &cultivar, const std::optional<QString> &region,
                                       const SpeciesEntity &species, const std::optional<QString> &requirements) {
    QString prompt = QStringLiteral("对象：") + species.displayNameZh;
    if (cultivar) prompt += QStringLiteral(" · ") + cultivar->displayNameZh;
    if (region) prompt += QStringLiteral("\n地区：") + *region;
    if (requirements) prompt += QStringLiteral("\n\n用户要求（必须严格遵守，未说明的字段才补默认）：\n") + *requirements;
    return prompt + QStringLiteral("\n\n请返回上述 JSON。");
}

QString RecipeAiGenerator::_reviseSystemPromptFor(RecipeKind kind) {
    return QStringLiteral("你是一位中文果树栽培专家，正在帮用户**就地修改**一份已有的") + recipeKindLabel(kind) + kReviseRest.join(u'\n') + u'\n';
}

QString RecipeAiGenerator::_reviseUserPrompt(const Json &current, const QString &instructions) {
    // The JSON is indented by two spaces, and `dump` leaves Chinese characters readable instead of
    // escaping them.
    return QStringLiteral("CURRENT_JSON:\n") + fromStd(current.dump(2)) + QStringLiteral("\n\nUSER_DIFF:\n") + instructions +
           QStringLiteral("\n\n请返回修改后的完整 JSON。");
}

// Decodes the row into the typed recipe and writes it out again under the keys the builders read,
// so the model can return the same structure and have it converted back. The pruning target stage
// and the repot default soil recipe are left out, which is why `_upsertWithMeta` restores them
// from the stored row.
Json RecipeAiGenerator::_payloadToPromptJson(RecipeKind kind, const Json &row) {
    Json out = Json::object();
    auto notesOf = [](Json &object, const std::optional<QString> &notes) { putSet(object, "notes", notes); };
    auto common = [&out](const RecipeMeta &meta) {
        out["title"] = meta.title;
        putSet(out, "description", meta.description);
    };
    switch (kind) {
    case RecipeKind::soil: {
        const SoilRecipe r = SoilRecipe::fromSupabaseRow(row);
        common(r.meta);
        Json components = Json::array();
        for (const SoilComponent &c : r.components) {
            Json item{{"name", c.name}, {"ratio", c.ratio}};
            notesOf(item, c.notes);
            // Plain flags and lists are written even when false or empty; only optional values
            // such as the notes are omitted when unset. The other kinds follow the same rule.
            item["is_acidifier"] = c.isAcidifier;
            components.push_back(std::move(item));
        }
        out["components"] = std::move(components);
        putSet(out, "ph_min", r.phMin);
        putSet(out, "ph_max", r.phMax);
        putSet(out, "drainage_level", r.drainageLevel);
        out["organic_friendly"] = r.organicFriendly;
        break;
    }
    case RecipeKind::feeding: {
        const FeedingRecipe r = FeedingRecipe::fromSupabaseRow(row);
        common(r.meta);
        Json phases = Json::array();
        for (const FeedingPhase &p : r.phases) {
            Json item{{"name", p.name}, {"npk", integers(p.npk)}};
            putSet(item, "freq_days", p.freqDays);
            putSet(item, "dose_g", p.doseG);
            putSet(item, "ec_ms", p.ecMs);
            notesOf(item, p.notes);
            phases.push_back(std::move(item));
        }
        out["phases"] = std::move(phases);
        out["foliar_spray"] = r.foliarSpray;
        out["organic_friendly"] = r.organicFriendly;
        putSet(out, "total_cycle_days", r.totalCycleDays);
        break;
    }
    case RecipeKind::pruning: {
        const PruningRecipe r = PruningRecipe::fromSupabaseRow(row);
        common(r.meta);
        Json seasons = Json::array();
        for (const PruningSeason &s : r.seasons) {
            Json item{{"name", s.name}, {"months", integers(s.months)}};
            if (s.intensity) item["intensity"] = pruneIntensityName(*s.intensity);
            item["goals"] = s.goals;
            item["techniques"] = s.techniques;
            item["tools"] = s.tools;
            notesOf(item, s.notes);
            seasons.push_back(std::move(item));
        }
        out["seasons"] = std::move(seasons);
        if (r.maxIntensity) out["max_intensity"] = pruneIntensityName(*r.maxIntensity);
        break;
    }
    case RecipeKind::repot: {
        const RepotRecipe r = RepotRecipe::fromSupabaseRow(row);
        common(r.meta);
        putSet(out, "cycle_months", r.cycleMonths);
        putSet(out, "from_pot_diameter_cm", r.fromPotDiameterCm);
        putSet(out, "to_pot_diameter_cm", r.toPotDiameterCm);
        Json triggers = Json::array();
        for (const RepotTrigger &t : r.triggers) {
            Json item{{"type", t.type}};
            putSet(item, "value", t.value);
            notesOf(item, t.notes);
            triggers.push_back(std::move(item));
        }
        out["triggers"] = std::move(triggers);
        Json steps = Json::array();
        for (const RepotStep &s : r.procedureSteps) {
            Json item{{"order", s.order}, {"action", s.action}};
            notesOf(item, s.notes);
            steps.push_back(std::move(item));
        }
        out["procedure_steps"] = std::move(steps);
        break;
    }
    }
    return out;
}

// Uses the same builders as a save, but with an empty meta and without the repository, so an
// answer can be converted to columns with nothing written. Wrong types throw here just as they do
// in a save.
Json RecipeAiGenerator::_buildPayloadOnly(RecipeKind kind, const Json &answer) {
    switch (kind) {
    case RecipeKind::soil: return _buildSoilDraft({}, answer).rowColumns();
    case RecipeKind::feeding: return _buildFeedingDraft({}, answer).rowColumns();
    case RecipeKind::pruning: return _buildPruningDraft({}, answer).rowColumns();
    case RecipeKind::repot: return _buildRepotDraft({}, answer).rowColumns();
    }
    return Json::object();
}

QCoro::Task<std::optional<AiModel>> RecipeAiGenerator::_usableModel() const {
    std::optional<AiModel> model;
    // Calling an empty `std::function` would throw `std::bad_function_call`; the check turns a
    // generator without a model source into the same error as one without a configured model.
    if (_model) {
        auto resolving = _model();
        model = co_await std::move(resolving);
    }
    // One error covers no source, no model and a model that is not usable. After this line the
    // optional is set, so the callers dereference it without testing again.
    if (!model || !model->isUsable()) throw StateError(kNoAuxiliaryModel);
    co_return model;
}

QCoro::Task<QString> RecipeAiGenerator::draft(std::optional<CultivarEntity> cultivar, RecipeKind kind, SpeciesEntity species,
                                              std::optional<QString> region, std::optional<QString> userInstructions,
                                              SessionCostAccumulator *cost) const {
    // The model is settled before any prompt is built. The coroutine reads `_recipes` through
    // `this` after the model has answered, so the generator must outlive the returned task.
    auto resolving = _usableModel();
    const std::optional<AiModel> model = co_await std::move(resolving);
    // Instructions of spaces only count as none. The same optional decides both the extra block in
    // the system prompt and the section in the user prompt, so neither appears without the other.
    const std::optional<QString> requirements = userInstructions && !userInstructions->trimmed().isEmpty()
                                                    ? std::optional(userInstructions->trimmed()) : std::nullopt;
    // An empty region is treated as absent; otherwise the prompt would have a 地区 line with nothing
    // after it and the draft would carry an empty region code.
    if (region && region->isEmpty()) region.reset();
    auto asking = completeJson(*model, 0.3, 1200, systemPromptFor(kind, requirements.has_value()),
                               _userPrompt(cultivar, region, species, requirements), cost);
    const Json answer = co_await std::move(asking);
    RecipeMeta meta = _draftMeta(kind, answer, species, cultivar, region);
    auto saving = _upsertWithMeta(*_recipes, kind, std::move(meta), answer);
    co_return co_await std::move(saving);
}

QCoro::Task<ReviseRecipeOutcome> RecipeAiGenerator::revise(RecipeKind kind, QString recipeId, QString userInstructions,
                                                          SessionCostAccumulator *cost) const {
    const QString instructions = userInstructions.trimmed();
    // Thrown inside a coroutine, so the caller meets the error when it awaits the task. The test
    // uses the trimmed text, which is also what the model gets.
    if (instructions.isEmpty()) throw ArgumentError(QStringLiteral("userInstructions must be a non-empty diff"));
    auto fetching = _recipes->getRow(kind, recipeId);
    const std::optional<Json> stored = co_await std::move(fetching);
    if (!stored) co_return ReviseRecipeOutcome::notFound(recipeId);
    // The row is normalised before it is decoded. The decoded meta serves twice: for the published
    // check here and as the base of the revised meta below.
    const RecipeMeta old = RecipeMeta::fromJson(normaliseRecipeMetaRow(*stored));
    if (old.isPublished) co_return ReviseRecipeOutcome::published(recipeId);

    auto resolving = _usableModel();
    const std::optional<AiModel> model = co_await std::move(resolving);
    // The model sees the typed body of the stored recipe and not the raw row, so ids, times and
    // the publication state stay out of the prompt.
    auto asking = completeJson(*model, 0.2, 1500, _reviseSystemPromptFor(kind),
                               _reviseUserPrompt(_payloadToPromptJson(kind, *stored), instructions), cost);
    const Json answer = co_await std::move(asking);

    // Starting from the old meta keeps the id, creation time, species, cultivars and regions.
    // Title, description and update time are the only parts changed here.
    RecipeMeta meta = old;
    meta.title = nonBlankTitle(answer).value_or(old.title);
    const Json description = answer.value("description", Json());
    // A missing or null description keeps the old one, so only an empty text can blank it. A value
    // of another type is stored as its JSON text, for example 12 as "12".
    if (!description.is_null()) meta.description = description.is_string() ? fromStd(description.get<std::string>()) : fromStd(description.dump());
    meta.updatedAt = QDateTime::currentDateTimeUtc();
    // The body is built from the answer alone and not merged with the stored one: if the row had
    // "freq_days" 14 and the answer omits it, the phase ends up without a frequency. That is why
    // the prompt insists on the complete JSON. `stored` is passed for the two fields the model was
    // not shown.
    auto saving = _upsertWithMeta(*_recipes, kind, std::move(meta), answer, stored);
    co_return ReviseRecipeOutcome::success(co_await std::move(saving));
}

}  // namespace tl::orchard
