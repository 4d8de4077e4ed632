/*
 * Turns a species or cultivar into a stored care profile by way of one chat model. Control runs
 * through generate: it resolves repository and model, claims a slot for the target, then
 * alternates request and readAnswer until one answer is usable. The outcome goes back to the
 * repository, as a seeded aggregate or as a failed mark. The prompt builders, the hash and the
 * reader hold no state; the only state is the three sources given at construction.
 */
#include "services/orchard/species_ai_generator.h"

#include <QCryptographicHash>

#include "services/api/llm_json_client.h"
#include "utils/errors.h"

namespace tl::orchard {
namespace {

// A low temperature keeps repeated answers for the same plant close to each other.
constexpr double kTemperature = 0.2;
constexpr qint64 kMaxTokens = 768;
// Limit of rounds in one generate call; a failed request and an unreadable answer each use up one.
constexpr int kAttempts = 3;

// Callers check for a string first, since get<std::string> throws on any other kind. Surrounding
// blanks are accepted, so " 6.5 " gives 6.5, while "6-8" or an empty text throws and thereby
// rejects the entire answer.
double parsedReal(const Json &value, const char *key) {
    bool ok = false;
    const double d = fromStd(value.get<std::string>()).trimmed().toDouble(&ok);
    if (!ok) throw ArgumentError(QStringLiteral("%1 is not a number").arg(QLatin1String(key)));
    return d;
}

/// A number, or a text holding one; other kinds give none, a text that is no number fails.
std::optional<double> answerNumber(const Json &answer, const char *key) {
    // The key must be known to exist before the lookup below, because operator[] on a const object
    // has no defined result for a missing key.
    if (!answer.contains(key)) return std::nullopt;
    const Json &v = answer[key];
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return parsedReal(v, key);
    // A null ends here, which is what the prompt asks for when the model cannot judge a field.
    return std::nullopt;
}

}  // namespace

// The key names in this text are the ones readAnswer looks up. A key renamed on one side only
// would leave its field unset without any error.
QString SpeciesAiGenerator::systemPrompt() {
    const QStringList lines{
        QStringLiteral("你是一位中文果树栽培专家。根据给定品种，输出一份简洁的栽培常识 JSON。"),
        QStringLiteral("字段含义："),
        QStringLiteral("- sunlight_hours_min/max: 每日直射光照小时数范围（小数）"),
        QStringLiteral("- light_intensity_stars: 光照强度偏好 1.0-5.0 允许半星"),
        QStringLiteral("- watering_stars: 浇水量偏好 1.0-5.0"),
        QStringLiteral("- care_tips: 一句话（20-60 字）的关键管理要点"),
        QStringLiteral("- stage_thresholds: 按顺序 4 个年龄分界点 [→juvenile(幼树期), →first_fruit(初果期), →peak(盛果期), "
                       "→decline(衰老期)]，单位为年。例如蓝莓 [0.5, 2, 4, 12]，葡萄 [0.5, 1.5, 3, 10]，草莓（短命）[0.2, 0.5, 1, 2.5]。"
                       "木本/藤本必填；草本（草莓等）可把\"幼树期\"段写得很短（如 0.2-0.5）以示跳过"),
        QString(),
        QStringLiteral("严格要求："),
        QStringLiteral("1. 仅返回 JSON 对象，不要任何解释、Markdown 或前缀后缀文字"),
        QStringLiteral("2. 字段名完全按照上面的 snake_case 拼写"),
        QStringLiteral("3. 所有数值保留 1 位小数"),
        QStringLiteral("4. 无法判断的字段可留空但仍保留键（如 \"care_tips\": null）"),
    };
    return lines.join(u'\n') + u'\n';
}

// With a cultivar, the name line grows to "蓝莓 · 奥尼尔 (region)". Chill hours 200 and 400 with months
// 5 and 6 add the line "已知信息：需冷量 200-400h，成熟期 5/6 月". A species alone gives just the name and the
// closing request.
QString SpeciesAiGenerator::userPrompt(const SpeciesEntity &species, const std::optional<CultivarEntity> &cultivar) {
    QString name = species.displayNameZh;
    QStringList facts;
    if (cultivar) {
        name += QStringLiteral(" · ") + cultivar->displayNameZh;
        if (cultivar->originRegion) name += QStringLiteral(" (") + *cultivar->originRegion + u')';
        // The range is stated only when both bounds are known; one bound alone adds no fact.
        if (cultivar->chillHoursMin && cultivar->chillHoursMax)
            facts << QStringLiteral("需冷量 %1-%2h").arg(*cultivar->chillHoursMin).arg(*cultivar->chillHoursMax);
        if (!cultivar->ripeningMonth.isEmpty()) {
            QStringList months;
            for (int m : cultivar->ripeningMonth) months << QString::number(m);
            facts << QStringLiteral("成熟期 ") + months.join(u'/') + QStringLiteral(" 月");
        }
    }
    QString prompt = QStringLiteral("对象：") + name;
    if (!facts.isEmpty()) prompt += QStringLiteral("\n已知信息：") + facts.join(QStringLiteral("，"));
    return prompt + QStringLiteral("\n返回上述 JSON。");
}

// Only canonical names enter the text, so a changed display name, region or month list keeps the
// hash.
QString SpeciesAiGenerator::promptHash(const SpeciesEntity &species, const std::optional<CultivarEntity> &cultivar) {
    const QString text = species.canonicalName + u':' + (cultivar ? cultivar->canonicalName : QStringLiteral("-"));
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// An answer is taken as a whole or not at all: the first value that cannot be read throws, and
// generate then asks again. Missing keys just leave their field unset.
AiAggregatePayload SpeciesAiGenerator::readAnswer(const Json &answer, const QString &model) {
    if (!answer.is_object()) throw ArgumentError(QStringLiteral("the answer is not a JSON object"));
    AiAggregatePayload p;
    p.sunlightHoursMin = answerNumber(answer, "sunlight_hours_min");
    p.sunlightHoursMax = answerNumber(answer, "sunlight_hours_max");
    p.lightIntensityStars = answerNumber(answer, "light_intensity_stars");
    p.wateringStars = answerNumber(answer, "watering_stars");
    if (answer.contains("care_tips") && !answer["care_tips"].is_null()) {
        // Stricter than the number fields: a number or list here throws, where answerNumber would
        // return none for a list.
        if (!answer["care_tips"].is_string()) throw ArgumentError(QStringLiteral("care_tips is not a text"));
        p.careTips = fromStd(answer["care_tips"].get<std::string>());
    }
    if (answer.contains("stage_thresholds") && answer["stage_thresholds"].is_array()) {
        QList<double> thresholds;
        for (const Json &e : answer["stage_thresholds"]) {
            if (e.is_number()) thresholds << e.get<double>();
            else if (e.is_string()) thresholds << parsedReal(e, "stage_thresholds");
        }
        // An empty list leaves the field unset, the same as a missing key.
        if (!thresholds.isEmpty()) p.stageThresholds = thresholds;
    }
    p.model = model;
    return p;
}

// Both entities are taken by value because the coroutine suspends several times, and references
// could outlive the caller's objects.
QCoro::Task<bool> SpeciesAiGenerator::generate(SpeciesEntity species, std::optional<CultivarEntity> cultivar) const {
    // Fetched first, so that a missing sign-in throws before any model is resolved. The shared
    // pointer keeps the repository alive across the awaits.
    const std::shared_ptr<SpeciesProfileRepository> repository = _repository();
    std::optional<AiModel> model;
    if (_model) model = co_await _model();
    if (!model || !model->isUsable()) co_return false;

    // Exactly one of the two targets is set, and every repository call below must address that
    // same target.
    const std::optional<QString> speciesTarget = cultivar ? std::nullopt : std::optional<QString>(species.id);
    const std::optional<QString> cultivarTarget = cultivar ? std::optional<QString>(cultivar->id) : std::nullopt;
    const QString hash = promptHash(species, cultivar);
    const AiSubModel chat = model->chat();
    auto slot = repository->requestAiGeneration(speciesTarget, cultivarTarget, chat.model, hash);
    // The slot has to be granted before the model is called. Past this line both returns settle
    // it, one with the failed mark and one with a seeded aggregate.
    if (!co_await std::move(slot)) co_return false;

    LlmJsonClient client(chat, kTemperature, kMaxTokens);
    JsonCompletionOptions options;
    options.cost = _cost ? _cost() : nullptr;
    options.retries = 1;
    options.temperature = kTemperature;
    options.maxTokens = kMaxTokens;
    const QString system = systemPrompt();
    const QString user = userPrompt(species, cultivar);
    std::optional<AiAggregatePayload> payload;
    // Stops at the first payload. Reading happens inside the try as well, so a malformed answer
    // counts like a failed request.
    for (int attempt = 0; attempt < kAttempts && !payload; ++attempt) {
        try {
            auto call = client.completeJson(system, user, options);
            payload = readAnswer(co_await std::move(call), chat.model);
        } catch (const std::exception &) {
            // An unusable answer: the next attempt asks again.
        }
    }
    // Repository errors here and in the seeding below lie outside the try, so they reach the
    // caller instead of causing another request.
    if (!payload) {
        auto mark = repository->markAiFailed(speciesTarget, cultivarTarget);
        co_await std::move(mark);
        co_return false;
    }
    if (cultivar) {
        auto seed = repository->seedAiCultivarAggregate(cultivar->id, *payload, hash);
        co_await std::move(seed);
    } else {
        auto seed = repository->seedAiSpeciesAggregate(species.id, *payload, hash);
        co_await std::move(seed);
    }
    co_return true;
}

}  // namespace tl::orchard
