/*
 * Answers what species and cultivars the dictionary holds, as JSON rows built from the full lists
 * the repositories return. Both run functions read a list, narrow it with passesFilter, cap it by
 * limitArg and fill the rows through putNames. The cultivar run first has to resolve the caller's
 * text to a species, because cultivars are read by species id. The specs at the end tie each run
 * function to its schema, use message and card. The cards read the `returned` count the run
 * functions write, so that key must stay the same on both sides.
 */
#include "services/orchard/dictionary_tools.h"

#include <algorithm>
#include <cmath>

namespace tl::orchard {
namespace {

// A missing key, a null and a value of another type all give an empty string, so callers need only
// one isEmpty() test.
QString textArg(const Json &input, const char *key) {
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
}

// Accepts any JSON number and cuts it toward zero, so 2.9 becomes 2. A numeric string such as "20"
// is not a number here and gives the fallback. Zero and negative values are kept, and the row
// loops then stop before their first row.
qint64 limitArg(const Json &input, qint64 fallback) {
    auto it = input.find("limit");
    return it != input.end() && it->is_number() ? static_cast<qint64>(std::trunc(it->get<double>())) : fallback;
}

// The names a text filter and a species lookup compare, lower-cased.
QStringList lowerNames(const QString &canonical, const QString &zh, const std::optional<QString> &en) {
    QStringList names{canonical.toLower(), zh.toLower()};
    if (en) names << en->toLower();
    return names;
}

// Expects `query` and `names` in lower case already, since only the aliases are folded here. The
// match is by substring: "berry" passes a row named "blueberry". An empty query passes every row,
// which is how a call without a filter lists everything.
bool passesFilter(const QStringList &names, const QStringList &aliases, const QString &query) {
    if (query.isEmpty()) return true;
    for (const QString &n : names)
        if (n.contains(query)) return true;
    for (const QString &a : aliases)
        if (a.toLower().contains(query)) return true;
    return false;
}

// Gives lower-cased copies so that QStringList::contains, which compares whole elements, can test
// an alias for equality regardless of case.
QStringList lowered(const QStringList &list) {
    QStringList out;
    for (const QString &s : list) out << s.toLower();
    return out;
}

// A row's names: the English name only when there is one, the aliases only when there are any.
void putNames(Json &row, const QString &canonical, const QString &zh, const std::optional<QString> &en, const QStringList &aliases) {
    row["canonical_name"] = canonical;
    row["display_name_zh"] = zh;
    if (en) row["display_name_en"] = *en;
    if (!aliases.isEmpty()) row["aliases"] = aliases;
}

}  // namespace

// ---- orchard_list_species ----------------------------------------------------------------------

static QString listSupportedSpeciesDescription() {
    return QStringLiteral(
        "List the entire `species` dictionary (the supported plant species a user can pick from when registering a tree). "
        "Use this to answer questions like \"你支持哪些果树 / 蔬菜?\" / \"what species do you support?\" / \"有没有 XX?\". "
        "Optionally filter with a free-form query string. Returns the canonical_name (used as the API key by "
        "`orchard_register_tree.species_canonical_name`) plus the Chinese / English display names. Read-only, never asks.");
}

// Nothing is listed as required, so an empty input object is a valid call and asks for the
// unfiltered list up to the default limit.
static Json listSupportedSpeciesSchema() {
    return Json{{"type", "object"},
                {"properties",
                 {{"query",
                   {{"type", "string"},
                    {"description",
                     "Optional free-form text. When provided, only species whose canonical_name / display_name_zh / "
                     "display_name_en / aliases case-insensitively contain the substring are returned. Use this when the user "
                     "asked about a specific plant (\"有没有火龙果？\" → query=\"火龙果\") to keep the reply tight; OMIT for a full "
                     "catalogue dump."}}},
                  {"limit",
                   {{"type", "integer"},
                    {"default", 200},
                    {"description",
                     "Max rows to return. The dictionary is ~110 species today so the default is generous; lower it (e.g. 20) "
                     "when echoing a curated list to a casual question."}}}}}};
}

// Without a query this returns an optional that holds an empty string, not an empty optional,
// because both branches of the conditional are QString.
static std::optional<QString> listSupportedSpeciesUseMessage(const Json &input) {
    const QString query = textArg(input, "query");
    return query.isEmpty() ? QString() : QStringLiteral("q: \"%1\"").arg(query);
}

static std::optional<ToolCardResult> listSupportedSpeciesCard(const Json &data) {
    return foundCard(data, "species", "species", "returned");
}

// The dependencies and the input are taken by value because the coroutine may suspend at co_await;
// the copies live in its frame and keep the repository alive until it resumes.
static QCoro::Task<Json> runListSupportedSpecies(ListSupportedSpeciesDeps deps, Json input) {
    const QList<SpeciesEntity> all = co_await deps.species->listAll();
    const QString query = textArg(input, "query").trimmed().toLower();
    // The fallback repeats the default stated in the schema, so the two have to change together.
    const qint64 limit = limitArg(input, 200);
    Json rows = Json::array();
    for (const SpeciesEntity &s : all) {
        // The cap is tested before the filter and counts accepted rows only, so skipped species
        // don't use it up. With 5 species, 3 matches and a limit of 2, the result reports 5 in the
        // dictionary and 2 returned.
        if (qint64(rows.size()) >= limit) break;
        if (!passesFilter(lowerNames(s.canonicalName, s.displayNameZh, s.displayNameEn), s.aliases, query)) continue;
        Json row = Json::object();
        putNames(row, s.canonicalName, s.displayNameZh, s.displayNameEn, s.aliases);
        row["is_verified"] = s.isVerified;
        rows.push_back(std::move(row));
    }
    // `rows.size()` has to be read here, before `rows` is moved into the result below.
    Json result{{"total_in_dictionary", all.size()}, {"returned", rows.size()}};
    // The echoed query is the trimmed, lower-cased text that was compared, not the caller's
    // spelling.
    if (!query.isEmpty()) result["query"] = query;
    result["species"] = std::move(rows);
    result["note"] =
        "Pass a row's `canonical_name` as `species_canonical_name` to `orchard_register_tree`, `orchard_query_trees`, "
        "`orchard_search_recipes`, etc.";
    co_return result;
}

// ---- orchard_list_cultivars --------------------------------------------------------------------

static QString listSupportedCultivarsDescription() {
    return QStringLiteral(
        "List the curated cultivars (栽培品种) registered under a given species. Use to answer \"蓝莓有哪些品种 / 你支持哪些苹果品种?\". "
        "Required: species identity (`species_canonical_name`). The result puts the unspecified/通用 fallback row first, then "
        "verified cultivars, then user-contributed. Read-only, never asks.");
}

// Unlike the species list, this schema has a required field and refuses additional properties. The
// run function still checks the species itself, since a blank string satisfies the schema.
static Json listSupportedCultivarsSchema() {
    return Json{{"type", "object"},
                {"properties",
                 {{"species_canonical_name",
                   {{"type", "string"},
                    {"description",
                     "Species dictionary canonical_name (e.g. \"blueberry\", \"apple\", \"pitaya\"). Resolved against "
                     "canonical_name / display_name_zh / display_name_en / aliases like every other tool. Required."}}},
                  {"query",
                   {{"type", "string"},
                    {"description",
                     "Optional free-form text. When provided, only cultivars whose canonical_name / display_name_zh / "
                     "display_name_en / aliases case-insensitively contain the substring are returned."}}},
                  {"limit",
                   {{"type", "integer"},
                    {"default", 50},
                    {"description",
                     "Max rows. Cultivar lists per species top out around 30; default 50 covers everything, lower it for "
                     "casual replies."}}}}},
                {"required", Json::array({"species_canonical_name"})},
                {"additionalProperties", false}};
}

// Joins only the parts that are present: apple with the query fuji gives `species: "apple", q:
// "fuji"`, and neither gives an empty string.
static std::optional<QString> listSupportedCultivarsUseMessage(const Json &input) {
    QStringList parts;
    if (const QString s = textArg(input, "species_canonical_name"); !s.isEmpty()) parts << QStringLiteral("species: \"%1\"").arg(s);
    if (const QString q = textArg(input, "query"); !q.isEmpty()) parts << QStringLiteral("q: \"%1\"").arg(q);
    return parts.join(QStringLiteral(", "));
}

// The result for an unmatched species has no `returned` key; foundCard takes that as 0, so the
// card reads "Found 0 cultivars".
static std::optional<ToolCardResult> listSupportedCultivarsCard(const Json &data) {
    return foundCard(data, "cultivar", "cultivars", "returned");
}

static QCoro::Task<Json> runListSupportedCultivars(ListSupportedCultivarsDeps deps, Json input) {
    // `wanted` keeps the caller's letter case for the not-found reply, while `key` below is the
    // folded form used for comparing.
    const QString wanted = textArg(input, "species_canonical_name").trimmed();
    // A missing, non-string or blank species ends the call with an exception, before any
    // repository is read.
    if (wanted.isEmpty()) throw ToolArgumentError(QStringLiteral("species_canonical_name is required"));
    const QString key = wanted.toLower();
    const QList<SpeciesEntity> all = co_await deps.species->listAll();
    // An exact name or alias first; only then a fragment of a name (aliases not searched).
    std::optional<SpeciesEntity> species;
    // Here `contains` is called on string lists, so it means equality with a whole name or alias.
    // Finishing this pass before trying fragments matters: for the key "apple", a "pineapple"
    // listed earlier would otherwise win over the species really called "apple".
    for (const SpeciesEntity &s : all)
        if (lowerNames(s.canonicalName, s.displayNameZh, s.displayNameEn).contains(key) || lowered(s.aliases).contains(key)) {
            species = s;
            break;
        }
    if (!species)
        for (const SpeciesEntity &s : all) {
            const QStringList names = lowerNames(s.canonicalName, s.displayNameZh, s.displayNameEn);
            // This `contains` is called on a single string and finds fragments. The first species
            // in list order wins, even when several names hold the key.
            if (std::any_of(names.begin(), names.end(), [&](const QString &n) { return n.contains(key); })) {
                species = s;
                break;
            }
        }
    // An unknown species is an ordinary result with `found` false, not an exception, so the caller
    // gets a message naming the tool that lists valid species.
    if (!species)
        co_return Json{{"found", false},
                       {"species_canonical_name", wanted},
                       {"message", QStringLiteral("No species in the dictionary matches \"%1\". Call `orchard_list_species` to see the full catalogue.")
                                       .arg(wanted)}};

    // `species` is certain to be set from here on. Rows keep the order listBySpecies gives;
    // nothing below sorts them, so the order promised in the tool description depends on the
    // repository.
    const QList<CultivarEntity> cultivars = co_await deps.cultivars->listBySpecies(species->id);
    const QString query = textArg(input, "query").trimmed().toLower();
    const qint64 limit = limitArg(input, 50);
    Json rows = Json::array();
    for (const CultivarEntity &c : cultivars) {
        if (qint64(rows.size()) >= limit) break;
        if (!passesFilter(lowerNames(c.canonicalName, c.displayNameZh, c.displayNameEn), c.aliases, query)) continue;
        Json row = Json::object();
        putNames(row, c.canonicalName, c.displayNameZh, c.displayNameEn, c.aliases);
        row["is_unspecified"] = c.isUnspecified;
        row["is_verified"] = c.isVerified;
        rows.push_back(std::move(row));
    }
    Json speciesRow = Json::object();
    // The empty alias list makes putNames leave out `aliases`, so the matched species is
    // identified by its names alone.
    putNames(speciesRow, species->canonicalName, species->displayNameZh, species->displayNameEn, {});
    // `total_in_dictionary` counts the cultivars of this species before filter and limit, not
    // those of the whole dictionary.
    Json result{{"found", true}, {"species", std::move(speciesRow)}, {"total_in_dictionary", cultivars.size()}, {"returned", rows.size()}};
    if (!query.isEmpty()) result["query"] = query;
    result["cultivars"] = std::move(rows);
    result["note"] =
        "When the user picks one, pass its `display_name_zh` (or any alias the user used) as `cultivar_name` to "
        "`orchard_register_tree`. The `is_unspecified=true` row means \"no specific cultivar\" and should be omitted from "
        "user-facing lists.";
    co_return result;
}

// ---- The tools as declared ----

const OrchardToolSpec<ListSupportedSpeciesDeps> kListSupportedSpeciesSpec{
    .name = "orchard_list_species",
    .description = listSupportedSpeciesDescription,
    .schema = listSupportedSpeciesSchema,
    .run = runListSupportedSpecies,
    .readOnly = true,
    .useMessage = listSupportedSpeciesUseMessage,
    .resultCard = listSupportedSpeciesCard,
};

// The header's extern declaration gives this const object external linkage, which a
// namespace-scope const would otherwise lack; the header relies on it to name the spec as a
// template argument of DeclaredOrchardTool.
const OrchardToolSpec<ListSupportedCultivarsDeps> kListSupportedCultivarsSpec{
    .name = "orchard_list_cultivars",
    .description = listSupportedCultivarsDescription,
    .schema = listSupportedCultivarsSchema,
    .run = runListSupportedCultivars,
    .readOnly = true,
    .useMessage = listSupportedCultivarsUseMessage,
    .resultCard = listSupportedCultivarsCard,
};

}  // namespace tl::orchard
