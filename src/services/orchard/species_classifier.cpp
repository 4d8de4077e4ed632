/*
 * Classifies a free-form plant name by having a model normalise it and then matching the model's
 * names against the known species. classify resolves the model and the species list, builds both
 * prompts, sends one request and turns the answer into matched, notInDictionary or uncertain. The
 * same species list feeds the prompt and lookupExact, so a model that follows the prompt answers
 * with a name the lookup can find.
 */
#include "services/orchard/species_classifier.h"

#include "services/api/llm_json_client.h"
#include "utils/errors.h"

namespace tl::orchard {
namespace {

const QString kNoAuxiliaryModel = QStringLiteral("请先在设置中配置辅助模型");

// A text value trimmed; absent for a missing key or null; any other kind fails the call.
std::optional<QString> answerText(const Json &answer, const char *key) {
    if (!answer.contains(key) || answer[key].is_null()) return std::nullopt;
    if (!answer[key].is_string()) throw ArgumentError(QStringLiteral("%1 must be a text").arg(QLatin1String(key)));
    // A blank text stays present as an empty one, distinct from an absent key, so code that needs
    // a real name must also test isEmpty.
    return fromStd(answer[key].get<std::string>()).trimmed();
}

// Case and blanks do not matter: "High " gives high. A missing value or any other word, such as
// "certain", falls to unknown, which classify reports as uncertain.
SpeciesClassifierConfidence parseConfidence(const std::optional<QString> &text) {
    const QString c = text.value_or(QString()).trimmed().toLower();
    if (c == u"high") return SpeciesClassifierConfidence::high;
    if (c == u"medium") return SpeciesClassifierConfidence::medium;
    if (c == u"low") return SpeciesClassifierConfidence::low;
    return SpeciesClassifierConfidence::unknown;
}

}  // namespace

// Each species becomes one line such as "  - blueberry → 蓝莓 / Blueberry". Aliases are left out of
// the prompt, though lookupExact still accepts them in the answer.
QString SpeciesClassifier::buildSystemPrompt(const QList<SpeciesEntity> &species) {
    QString p = QStringLiteral(
        "You are a botanical-name classifier for a fruit-tree management app.\n"
        "Given ONE free-form plant name from a Chinese-speaking user, decide:\n"
        "  1. Which SPECIES it belongs to (Chinese name + Latin name + English name if available).\n"
        "  2. Whether the input also contains a CULTIVAR / sub-variety code (e.g. \"钦蜜九号\", \"阳光玫瑰\", \"Fuji\"). If so, separate it out.\n"
        "  3. Your confidence: high / medium / low / unknown.\n"
        "Use ICNCP / 中国农科院 standard taxonomy. Do NOT guess — if you truly don't recognise the name, return confidence=\"unknown\".\n"
        "When the input is just a species name with no cultivar suffix (\"百香果\", \"苹果\"), return cultivar_part=\"\".\n"
        "When the input is a composite (\"钦蜜九号百香果\", \"台湾大青枣\"), split: species_zh=\"百香果\"/\"台湾青枣\", cultivar_part=\"钦蜜九号\"/\"\".\n"
        "\n"
        "Our app supports the following species (canonical_name → 中文 / English):\n");
    for (const SpeciesEntity &s : species) {
        p += QStringLiteral("  - ") + s.canonicalName + QStringLiteral(" → ") + s.displayNameZh;
        // The separator is added together with the name, so a species without an English name
        // leaves no dangling slash.
        if (s.displayNameEn && !s.displayNameEn->isEmpty()) p += QStringLiteral(" / ") + *s.displayNameEn;
        p += u'\n';
    }
    p += QStringLiteral(
        "\n"
        "PREFER answering with one of the above species when the input plausibly refers to it (use the Chinese display name as species_zh). "
        "If the user clearly named a fruit NOT in this list, still answer with the correct taxonomy — the server will tell them it's not yet supported.\n");
    return p;
}

// These keys are the ones classify reads. If "confidence" were renamed here only, it would read as
// absent and each result would become uncertain.
QString SpeciesClassifier::buildUserPrompt(const QString &phrase) {
    return QStringLiteral("User said: \"") + phrase +
           QStringLiteral("\"\n"
                          "\n"
                          "Return a JSON object with these keys (no extra keys, no markdown):\n"
                          "{\n"
                          "  \"species_zh\": \"中文种名 (e.g. 百香果)\",\n"
                          "  \"species_latin\": \"Latin binomial (e.g. Passiflora edulis)\",\n"
                          "  \"species_en\": \"English common name (e.g. Passionfruit)\",\n"
                          "  \"cultivar_part\": \"cultivar / sub-variety extracted from the input, or empty string\",\n"
                          "  \"confidence\": \"high | medium | low | unknown\"\n"
                          "}");
}

// Only case is folded, so the name must arrive trimmed. All names of one species are tried before
// the next species, which means an alias of an earlier entry wins over a canonical name of a later
// one.
std::optional<SpeciesEntity> SpeciesClassifier::lookupExact(const QList<SpeciesEntity> &species, const QString &name) {
    const QString wanted = name.toLower();
    for (const SpeciesEntity &s : species) {
        if (s.canonicalName.toLower() == wanted || s.displayNameZh.toLower() == wanted) return s;
        if (s.displayNameEn && s.displayNameEn->toLower() == wanted) return s;
        for (const QString &alias : s.aliases)
            if (alias.toLower() == wanted) return s;
    }
    return std::nullopt;
}

// The phrase is copied because the coroutine suspends; `cost` is a plain pointer and has to stay
// valid until the task has finished.
QCoro::Task<SpeciesClassification> SpeciesClassifier::classify(QString plantPhrase, SessionCostAccumulator *cost) const {
    const QString phrase = plantPhrase.trimmed();
    // Checked before either source is asked, so a blank phrase causes no request.
    if (phrase.isEmpty()) throw ArgumentError(QStringLiteral("plantPhrase must not be empty"));
    std::optional<AiModel> model;
    if (_model) model = co_await _model();
    if (!model || !model->isUsable()) throw StateError(kNoAuxiliaryModel);
    QList<SpeciesEntity> species;
    // Without a species source the list stays empty, and a confident answer can then only end as
    // notInDictionary.
    if (_species) species = co_await _species();

    LlmJsonClient client(model->chat(), 0.1, 1024);
    JsonCompletionOptions options;
    options.cost = cost;
    options.retries = 1;
    options.temperature = 0.1;
    options.maxTokens = 1024;
    // There is no retry loop and no catch here: a failed request or an unusable answer goes to the
    // caller as an exception.
    const Json answer = co_await client.completeJson(buildSystemPrompt(species), buildUserPrompt(phrase), options);

    const auto zh = answerText(answer, "species_zh");
    const auto latin = answerText(answer, "species_latin");
    const auto en = answerText(answer, "species_en");
    const auto cultivarPart = answerText(answer, "cultivar_part");
    const SpeciesClassifierConfidence confidence = parseConfidence(answerText(answer, "confidence"));
    // The name to report is picked in the order Chinese, Latin, English; the lookup below uses a
    // different order.
    const std::optional<QString> guess = zh ? zh : latin ? latin : en;

    SpeciesClassification result;
    // Set before the confidence check so that an uncertain result still tells what the model
    // thought.
    result.classifierSpeciesGuess = guess;
    // Low confidence ends the call even if the name is in the dictionary: "苹果" with "low" is
    // uncertain, never matched.
    if (confidence == SpeciesClassifierConfidence::low || confidence == SpeciesClassifierConfidence::unknown) {
        result.kind = SpeciesClassificationKind::uncertain;
        co_return result;
    }
    // Latin comes last because a species has no Latin field of its own; such a name can match only
    // where an entry's names or aliases hold it.
    for (const auto &name : {zh, en, latin}) {
        if (!name || name->isEmpty()) continue;
        if (auto found = lookupExact(species, *name)) {
            result.kind = SpeciesClassificationKind::matched;
            result.species = std::move(found);
            // The prompt asks for an empty text when there is no cultivar; that is turned into an
            // unset value here.
            if (cultivarPart && !cultivarPart->isEmpty()) result.cultivarPart = cultivarPart;
            co_return result;
        }
    }
    result.kind = SpeciesClassificationKind::notInDictionary;
    // When the answer held no name at all, the user's phrase stands in, so the dereference in the
    // reason below always has a value.
    result.classifierSpeciesGuess = guess ? guess : std::optional<QString>(phrase);
    result.reason = QStringLiteral("species \"") + *result.classifierSpeciesGuess +
                    QStringLiteral("\" not found in dictionary (canonical_name / display_name_zh / display_name_en / aliases)");
    co_return result;
}

}  // namespace tl::orchard
