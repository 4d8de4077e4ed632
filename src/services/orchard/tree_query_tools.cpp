/*
 * Answers two read-only questions for the model: which trees match a set of filters, and what one
 * tree's full profile is. Each tool is a group of free functions tied together by a spec:
 * description, input schema, a line for the call, the coroutine that does the work and a card for
 * its result. The coroutines load rows through the repositories, work out stage and age at the
 * moment of the query and return JSON. The card functions read that JSON, so its keys must stay in
 * step on both sides.
 */
#include "services/orchard/tree_query_tools.h"

#include <cmath>
#include <stdexcept>

namespace tl::orchard {
namespace {

// A missing key, a null and a value of another kind all come back as an empty string, which the
// filters below treat as not given.
QString textArg(const Json &input, const char *key) {
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
}

// Expects wanted to be trimmed and lower-cased already, since only the stored names are lowered
// here. Whole names are compared, so "app" does not match "apple".
bool matchesAnyName(const SpeciesEntity &s, const QString &wanted) {
    QStringList names{s.canonicalName, s.displayNameZh};
    if (s.displayNameEn) names << *s.displayNameEn;
    names << s.aliases;
    for (const QString &n : names)
        if (n.toLower() == wanted) return true;
    return false;
}

Json treeSummary(const TreeEntity &tree, const std::optional<SpeciesEntity> &species) {
    // Stage and age are computed for the current time, so they can change between two queries
    // although the stored row has not.
    return Json{{"id", tree.id},
                {"display_ref", buildTreeDisplayRef(tree, species)},
                {"species_id", tree.speciesId ? Json(*tree.speciesId) : Json(nullptr)},
                {"cultivar", tree.cultivarName ? Json(*tree.cultivarName) : Json(nullptr)},
                {"plant_date", resultDate(tree.plantDate)},
                {"planting_mode", plantingModeText(tree.plantingMode)},
                {"growth_stage", growthStageDbValue(tree.resolvedGrowthStage())},
                {"effective_age_years", roundedAge(tree.effectiveAgeYears())}};
}

Json graftingJson(const std::optional<QString> &column) {
    auto info = GraftingInfo::decodeFromColumn(column);
    // A column such as {"kind":"unknown"} decodes to a record that says nothing, and is reported
    // as null.
    if (!info || info->isEmpty()) return nullptr;
    Json json{{"kind", graftingKindName(info->kind)}};
    if (info->rootstock) json["rootstock"] = *info->rootstock;
    if (info->scion) json["scion"] = *info->scion;
    // Free text is passed on to the model: a column reading "on M9" gives
    // {"kind":"unknown","legacy":"on M9"}.
    if (info->legacy) json["legacy"] = *info->legacy;
    return json;
}

}  // namespace

// ---- orchard_query_trees -----------------------------------------------------------------------

static QString queryTreesDescription() {
    // The model relies on the field names quoted here, so they must match the keys runQueryTrees
    // returns.
    return QStringLiteral(
        "Search/list trees in the orchard. Use this to resolve a tree_id before logging care actions, or to answer user "
        "questions about their trees. Filter by species_canonical_name, cultivar substring, planting mode, and growth "
        "stage. The response includes `total_matched` (full match count) and `truncated` (true when `returned < "
        "total_matched`) — always trust `total_matched` over `trees.length` when reporting counts to the user, and raise "
        "`limit` (or use `orchard_summarize`) if you need every row.");
}

static Json queryTreesSchema() {
    // The limit's default is only announced here; runQueryTrees applies its own 100 when the key
    // is missing, so the two must be changed together.
    return Json{
        {"type", "object"},
        {"properties",
         {{"species_canonical_name",
           {{"type", "string"},
            {"description",
             "Filter by species dictionary canonical_name (e.g. \"apple\" / \"blueberry\" / \"pitaya\"). Matched against "
             "canonical_name / display_name_zh / display_name_en / aliases (case-insensitive)."}}},
          {"cultivar_contains",
           {{"type", "string"}, {"description", "Case-insensitive substring match on cultivar_name, e.g. \"fuji\" / \"香水\"."}}},
          {"planting_mode", {{"type", "string"}, {"enum", plantingModeEnum()}}},
          {"growth_stage",
           {{"type", "string"},
            {"enum", growthStageEnum()},
            {"description", "Filter by the RESOLVED growth stage (override if present, else age-derived)."}}},
          {"limit",
           {{"type", "integer"},
            {"default", 100},
            {"description", "Max rows to return. Default 100 covers typical orchards; raise if the response indicates truncation."}}}}},
        {"required", Json::array()},
        {"additionalProperties", false}};
}

static std::optional<QString> queryTreesUseMessage(const Json &input) {
    // Pairs the short label shown to the user with the input key. A call for potted apples reads
    // as species: "apple", mode: "pot".
    const std::pair<const char *, const char *> filters[] = {
        {"species", "species_canonical_name"}, {"cultivar", "cultivar_contains"}, {"mode", "planting_mode"}, {"stage", "growth_stage"}};
    QStringList parts;
    for (const auto &[label, key] : filters) {
        const QString value = textArg(input, key);
        if (!value.isEmpty()) parts << QStringLiteral("%1: \"%2\"").arg(QLatin1String(label), value);
    }
    return parts.join(QStringLiteral(", "));
}

static std::optional<ToolCardResult> queryTreesCard(const Json &data) {
    qint64 n = 0;
    // The full match count comes first because count covers only the rows returned: with 140
    // matches and a limit of 100, the card must say 140. With neither key, n stays 0.
    if (data.contains("total_matched") && data["total_matched"].is_number()) n = data["total_matched"].get<qint64>();
    else if (data.contains("count") && data["count"].is_number()) n = data["count"].get<qint64>();
    ToolCardResult card;
    card.summary = foundLine(n, "tree", "trees");
    return card;
}

// Both parameters are taken by value because the coroutine suspends; a reference to a caller's
// temporary could dangle by the time it resumes.
static QCoro::Task<Json> runQueryTrees(TreeQueryDeps deps, Json input) {
    const QList<TreeEntity> trees = co_await deps.trees->getAllTrees();
    const QString speciesText = textArg(input, "species_canonical_name").trimmed().toLower();
    const QString cultivarText = textArg(input, "cultivar_contains").toLower().trimmed();
    const QString mode = textArg(input, "planting_mode");
    const QString stage = textArg(input, "growth_stage");
    qint64 limit = 100;
    // A fraction is cut, so 20.7 becomes 20; a limit that is not a number leaves 100 in place.
    if (input.contains("limit") && input["limit"].is_number()) limit = static_cast<qint64>(std::trunc(input["limit"].get<double>()));
    // Zero is allowed and returns no rows, yet still reports the full counts.
    if (limit < 0) throw std::range_error("limit must not be negative");

    // Without the dictionary the trees still list, named without their species.
    const QList<SpeciesEntity> species = co_await listSpeciesOrEmpty(*deps.species);
    std::optional<QString> speciesFilter;
    if (!speciesText.isEmpty()) {
        // The first dictionary entry carrying the name wins, and its id becomes the filter because
        // trees refer to their species by id.
        for (const auto &s : species)
            if (matchesAnyName(s, speciesText)) {
                speciesFilter = s.id;
                break;
            }
    }

    // Every match is collected before the limit applies, because total_matched needs the full
    // count.
    QList<TreeEntity> matched;
    for (const TreeEntity &tree : trees) {
        // Both sides are optionals, so a tree without a species also differs from a set filter and
        // is dropped.
        if (speciesFilter && tree.speciesId != speciesFilter) continue;
        // A tree without a cultivar name is searched as an empty string, which contains no
        // non-empty text, so it is dropped too.
        if (!cultivarText.isEmpty() && !tree.cultivarName.value_or(QString()).toLower().contains(cultivarText)) continue;
        if (!mode.isEmpty() && plantingModeText(tree.plantingMode) != mode) continue;
        // Compared as database text, so the input is "first_fruit", not "firstFruit". An
        // overridden stage and one derived from age match alike.
        if (!stage.isEmpty() && growthStageDbValue(tree.resolvedGrowthStage()) != stage) continue;
        matched << tree;
    }
    Json rows = Json::array();
    for (qsizetype i = 0; i < matched.size() && i < limit; ++i)
        rows.push_back(treeSummary(matched[i], findSpeciesInList(species, matched[i].speciesId)));
    // Counted before rows is moved into the result. With 140 matches and a limit of 100 this is
    // 100, and truncated is true.
    const qint64 returned = qint64(rows.size());
    co_return Json{{"count", returned},
                   {"total_matched", qint64(matched.size())},
                   {"orchard_total", qint64(trees.size())},
                   {"truncated", returned < matched.size()},
                   {"trees", std::move(rows)}};
}

// ---- orchard_query_growth_history ---------------------------------------------------------------

static QString queryGrowthHistoryDescription() {
    return QStringLiteral(
        "Fetch the full profile of a specific tree by ID: identity (species_id, cultivar, planting mode, grafting), "
        "timing (plant/purchase dates, effective age, growth stage), and any recorded growth metrics. Use when the user "
        "asks about a specific tree's status.");
}

static Json queryGrowthHistorySchema() {
    return Json{{"type", "object"},
                {"properties", {{"tree_id", {{"type", "string"}, {"description", "UUID of the tree."}}}}},
                {"required", {"tree_id"}},
                {"additionalProperties", false}};
}

static std::optional<QString> queryGrowthHistoryUseMessage(const Json &input) {
    const QString id = textArg(input, "tree_id");
    return id.isEmpty() ? QString() : QStringLiteral("tree: \"%1\"").arg(id);
}

static std::optional<ToolCardResult> queryGrowthHistoryCard(const Json &data) {
    ToolCardResult card;
    // Only an explicit false means not found; data without the key is shown as a profile that was
    // read.
    const bool found = !(data.contains("found") && data["found"] == false);
    card.summary = found ? QStringLiteral("Read tree profile") : QStringLiteral("Tree not found");
    return card;
}

static QCoro::Task<Json> runQueryGrowthHistory(TreeQueryDeps deps, Json input) {
    // Stops before the repository is asked; an empty string still counts as a string and goes on
    // to the lookup.
    if (!input.contains("tree_id") || !input["tree_id"].is_string()) throw ToolArgumentError(QStringLiteral("tree_id is required"));
    const QString id = fromStd(input["tree_id"].get<std::string>());
    const std::optional<TreeEntity> tree = co_await deps.trees->getTreeById(id);
    // An unknown id is an ordinary answer rather than an error, and the id is echoed so the model
    // can tell which lookup failed.
    if (!tree) co_return Json{{"found", false}, {"tree_id", id}};
    const QString ref = co_await resolveTreeDisplayRef(*tree, *deps.species);
    // The grafting column appears twice: grafting_info is the stored text, grafting its decoded
    // reading. Unset values stay visible as null.
    Json profile{{"id", tree->id},
                 {"display_ref", ref},
                 {"species_id", tree->speciesId},
                 {"cultivar", tree->cultivarName},
                 {"plant_date", resultDate(tree->plantDate)},
                 {"purchase_date", tree->purchaseDate ? Json(resultDate(*tree->purchaseDate)) : Json(nullptr)},
                 {"nursery_age_years", tree->nurseryAgeYears},
                 {"effective_age_years", roundedAge(tree->effectiveAgeYears())},
                 {"planting_mode", plantingModeText(tree->plantingMode)},
                 {"grafting_info", tree->graftingInfo},
                 {"grafting", graftingJson(tree->graftingInfo)},
                 {"growth_stage_override",
                  tree->growthStageOverride ? Json(growthStageDbValue(*tree->growthStageOverride)) : Json(nullptr)},
                 {"resolved_growth_stage", growthStageDbValue(tree->resolvedGrowthStage())}};
    // Unlike the keys above, this one is left out entirely when there is no text.
    if (tree->description && !tree->description->isEmpty()) profile["description"] = *tree->description;
    co_return Json{{"found", true}, {"tree", std::move(profile)}};
}

// ---- The tools as declared ----

const OrchardToolSpec<TreeQueryDeps> kQueryTreesSpec{
    .name = "orchard_query_trees",
    .description = queryTreesDescription,
    .schema = queryTreesSchema,
    .run = runQueryTrees,
    .readOnly = true,
    .useMessage = queryTreesUseMessage,
    .resultCard = queryTreesCard,
};

// Designated initializers must follow the member order of OrchardToolSpec, so a new entry has to
// go in its declared place.
const OrchardToolSpec<TreeQueryDeps> kQueryGrowthHistorySpec{
    .name = "orchard_query_growth_history",
    .description = queryGrowthHistoryDescription,
    .schema = queryGrowthHistorySchema,
    .run = runQueryGrowthHistory,
    .readOnly = true,
    .label = "OrchardQuery",
    .useMessage = queryGrowthHistoryUseMessage,
    .resultCard = queryGrowthHistoryCard,
};

}  // namespace tl::orchard
