/*
 * Reads trees, recent care logs and the species dictionary, then reduces them to counts and ages
 * in a single JSON result. One pass over the trees fills the three distributions, the age sum and
 * the oldest date; a second pass over the logs counts those inside the window. The card function
 * later takes its two numbers from that result by key.
 */
#include "services/orchard/orchard_summary_tool.h"

#include <cmath>

namespace tl::orchard {
namespace {

// Only the recent logs are counted, and only among the newest this many.
constexpr int kRecentLogsRead = 200;

// A label seen for the first time starts from 0. `counts` must already be a JSON object, because
// value() throws on a null one.
void countUnder(Json &counts, const QString &label) {
    const std::string key = toStd(label);
    counts[key] = counts.value(key, 0) + 1;
}

// `contains` has to come before the indexing, since operator[] on a const JSON object requires the
// key to exist. Fractions are cut toward zero: 7.9 gives 7.
qint64 numberOr(const Json &data, const char *key, qint64 fallback) {
    return data.is_object() && data.contains(key) && data[key].is_number() ? qint64(std::trunc(data[key].get<double>())) : fallback;
}

}  // namespace

static QString summarizeOrchardDescription() {
    return QStringLiteral(
        "Compute aggregate statistics across the user's entire orchard: total trees, distribution by variety, recent care "
        "activity. Use this instead of calling orchard_query_trees + orchard_query_care_logs separately when the user asks for "
        "an overview.");
}

static Json summarizeOrchardSchema() {
    return Json{{"type", "object"},
                {"properties",
                 {{"recent_days", {{"type", "integer"}, {"default", 7}, {"description", "Window (in days) for counting recent care actions."}}}}},
                {"additionalProperties", false}};
}

static std::optional<QString> summarizeOrchardUseMessage(const Json &input) {
    QString window = QStringLiteral("7");
    if (input.contains("recent_days")) {
        const Json &days = input["recent_days"];
        // A string is taken as it is because dump() would put quotes around it; a number such as
        // 14 is dumped and shows as "window: 14d".
        window = days.is_string() ? fromStd(days.get<std::string>()) : fromStd(days.dump());
    }
    return QStringLiteral("window: ") + window + QStringLiteral("d");
}

static std::optional<ToolCardResult> summarizeOrchardCard(const Json &data) {
    ToolCardResult card;
    card.summary = QStringLiteral("Summarised %1 trees, %2 recent actions")
                       .arg(numberOr(data, "total_trees", 0))
                       .arg(numberOr(data, "recent_actions_count", 0));
    return card;
}

static QCoro::Task<Json> runSummarizeOrchard(SummarizeOrchardDeps deps, Json input) {
    const qint64 window = numberOr(input, "recent_days", 7);
    // An exception from either of these two reads ends the call; only the species read below is
    // allowed to fail quietly.
    const QList<TreeEntity> trees = co_await deps.trees->getAllTrees();
    const QList<CareLogEntity> logs = co_await deps.careLogs->getRecentLogs(kRecentLogsRead);
    // Without the dictionary every bound species counts as unknown.
    const QList<SpeciesEntity> species = co_await listSpeciesOrEmpty(*deps.species);

    // Taken once, so that ages, growth stages and the log cutoff are all measured from the same
    // moment.
    const QDateTime now = QDateTime::currentDateTime();
    // Created as objects, which countUnder needs, and so that an empty orchard yields {} and not
    // null.
    Json bySpecies = Json::object(), byStage = Json::object(), byMode = Json::object();
    double ageSum = 0;
    std::optional<QDateTime> oldest;
    for (const TreeEntity &tree : trees) {
        QString label = QStringLiteral("未绑定");
        // findSpeciesInList returns nothing both for a tree without a species and for an id not in
        // the list, so the id is tested here first to keep the two labels apart.
        if (tree.speciesId) {
            const std::optional<SpeciesEntity> found = findSpeciesInList(species, tree.speciesId);
            label = found ? found->displayNameZh : QStringLiteral("未知种");
        }
        countUnder(bySpecies, label);
        countUnder(byStage, growthStageDbValue(tree.resolvedGrowthStage(now)));
        countUnder(byMode, plantingModeText(tree.plantingMode));
        ageSum += tree.effectiveAgeYears(now);
        if (!oldest || tree.plantDate < *oldest) oldest = tree.plantDate;
    }

    // The window is made of 24-hour spans back from now, not calendar days: 7 gives 604,800,000
    // ms. `window` stands first so that the whole product is computed in 64 bits; 30 days,
    // 2,592,000,000 ms, would not fit in 32.
    const QDateTime cutoff = now.addMSecs(-window * 24 * 3600 * 1000);
    Json byAction = Json::object();
    qint64 recent = 0;
    for (const CareLogEntity &log : logs) {
        // A log exactly at the cutoff is left out.
        if (log.performedAt <= cutoff) continue;
        ++recent;
        countUnder(byAction, careActionDbValue(log.actionType));
    }

    // An empty orchard reports an average of 0.0, avoiding a division by zero, and a null oldest
    // date. Ages 1, 2 and 2 average to 1.67.
    co_return Json{{"total_trees", trees.size()},
                   {"trees_by_species", std::move(bySpecies)},
                   {"trees_by_growth_stage", std::move(byStage)},
                   {"trees_by_planting_mode", std::move(byMode)},
                   {"avg_effective_age_years", trees.isEmpty() ? 0.0 : roundedAge(ageSum / trees.size())},
                   {"recent_window_days", window},
                   {"recent_actions_count", recent},
                   {"recent_actions_by_type", std::move(byAction)},
                   {"oldest_plant_date", oldest ? Json(resultDate(*oldest)) : Json(nullptr)}};
}

// ---- The tools as declared ----

const OrchardToolSpec<SummarizeOrchardDeps> kSummarizeOrchardSpec{
    .name = "orchard_summarize",
    .description = summarizeOrchardDescription,
    .schema = summarizeOrchardSchema,
    .run = runSummarizeOrchard,
    .readOnly = true,
    .useMessage = summarizeOrchardUseMessage,
    .resultCard = summarizeOrchardCard,
};

}  // namespace tl::orchard
