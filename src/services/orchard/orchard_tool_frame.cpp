/*
 * Holds the helpers the orchard tools share: species lookups, display text for trees and result
 * cards, enum values for schemas, and argument reading. The species lookups that feed display text
 * turn a failed read into a missing name, so a tool can still answer without the dictionary.
 */
#include "services/orchard/orchard_tool_frame.h"

#include <cmath>

namespace tl::orchard {

QCoro::Task<QList<SpeciesEntity>> listSpeciesOrEmpty(const SpeciesRepository &species) {
    try {
        // The co_await inside the try is what makes the catch work: a failure surfaces when the
        // awaited task resumes here. `species` is a reference, so the repository must outlive this
        // task.
        co_return co_await species.listAll();
    } catch (const std::exception &) {
        co_return {};
    }
}

// Returns a copy, or nothing when the id is absent or unknown.
std::optional<SpeciesEntity> findSpeciesInList(const QList<SpeciesEntity> &species, const std::optional<QString> &id) {
    if (!id) return std::nullopt;
    for (const auto &s : species)
        if (s.id == *id) return s;
    return std::nullopt;
}

QString buildTreeDisplayRef(const TreeEntity &tree, const std::optional<SpeciesEntity> &species) {
    const QString speciesName = species ? species->displayNameZh.trimmed() : QString();
    const QString cultivar = tree.cultivarName.value_or(QString()).trimmed();
    QString label;
    // The cultivar goes before the species name, as in 富士 + 苹果 giving 富士苹果, unless both are the
    // same text, which is then written once.
    if (!speciesName.isEmpty()) label = !cultivar.isEmpty() && cultivar != speciesName ? cultivar + speciesName : speciesName;
    else label = !cultivar.isEmpty() ? cultivar : QStringLiteral("未命名植物");
    // The month as stored: no conversion to the local zone.
    return label + QStringLiteral("（") + tree.plantDate.toString(QStringLiteral("yyyy-MM")) + QStringLiteral(" 栽种）");
}

// The tree is taken by value so that it survives the suspension during the lookup.
QCoro::Task<QString> resolveTreeDisplayRef(TreeEntity tree, const SpeciesRepository &species) {
    std::optional<SpeciesEntity> found;
    if (tree.speciesId) {
        try {
            found = co_await species.getById(*tree.speciesId);
        } catch (const std::exception &) {
            // The reference is still useful without the species name.
        }
    }
    co_return buildTreeDisplayRef(tree, found);
}

// The first ten characters of ISO text are the date: 2021-03-05T08:00:00 gives 2021-03-05.
QString resultDate(const QDateTime &time) { return isoDateTimeText(time).left(10); }

// Rounds by way of decimal text, so 1.6667 becomes the double nearest 1.67 and JSON prints it as
// 1.67.
double roundedAge(double years) { return QString::number(years, 'f', 2).toDouble(); }

// Only a count of exactly 1 takes the singular, so zero reads "Found 0 cultivars".
QString foundLine(qint64 count, const char *singular, const char *plural) {
    return QStringLiteral("Found %1 %2").arg(count).arg(QLatin1String(count == 1 ? singular : plural));
}

std::optional<ToolCardResult> foundCard(const Json &data, const char *singular, const char *plural, const char *countKey) {
    const qint64 n = data.contains(countKey) && data[countKey].is_number() ? data[countKey].get<qint64>() : 0;
    ToolCardResult card;
    card.summary = foundLine(n, singular, plural);
    return card;
}

// Uses the same growthStageDbValue as the summary's counts, so schema values and result keys
// agree.
Json growthStageEnum() {
    Json values = Json::array();
    for (GrowthStage s : allGrowthStages()) values.push_back(growthStageDbValue(s));
    return values;
}

Json plantingModeEnum() {
    Json values = Json::array();
    for (PlantingMode m : allPlantingModes()) values.push_back(plantingModeText(m));
    return values;
}

// Keeps an absent argument (nullopt) apart from one given as an empty string.
std::optional<QString> textArgument(const Json &input, const char *key) {
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? std::optional(fromStd(it->get<std::string>())) : std::nullopt;
}

// Treats an empty string as absent, but doesn't trim, so a text of blanks still counts as given.
std::optional<QString> nonEmptyArgument(const Json &input, const char *key) {
    std::optional<QString> text = textArgument(input, key);
    return text && !text->isEmpty() ? text : std::nullopt;
}

// Only the JSON boolean true confirms; the string "true" and the number 1 do not.
bool isConfirmed(const Json &input) { return input.contains("confirmed") && input["confirmed"] == true; }

PermissionDecision confirmationCard(const QString &title, const QString &message, bool destructive) {
    PermissionAskConfirm ask;
    ask.title = title;
    ask.message = message;
    ask.destructive = destructive;
    return ask;
}

}  // namespace tl::orchard
