/*
 * Implements the assistant's tools for searching, reading, drafting, editing, revising, deleting
 * and publishing recipes, along with the lookups and conversions the tree selection tools use as
 * well. A run function checks its arguments first and throws ToolArgumentError for a bad one; a
 * missing or already published recipe is answered with "ok" false and an error code. Most reads go
 * through fetchRecipe, which turns a stored row into the AnyRecipe variant, and most replies
 * through recipeSummary. Deleting and publishing need a "confirmed" flag before they look at the
 * store. The tools keep no state here, so each call reads the recipe afresh.
 */
#include "services/orchard/recipe_tools.h"

#include <QSet>

#include <algorithm>
#include <cmath>

#include "services/orchard/tree_tools.h"
#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {
namespace {

// Checks presence only. An id that matches nothing passes here and is answered later with
// RecipeNotFound.
QString requiredRecipeId(const Json &input) {
    const std::optional<QString> id = nonEmptyArgument(input, "recipe_id");
    if (!id) throw ToolArgumentError(QStringLiteral("recipe_id is required"));
    return *id;
}

// Without a description the key is left out altogether, as a null there would not be valid in a
// JSON schema.
Json property(const char *type, const char *description = nullptr) {
    Json p{{"type", type}};
    if (description) p["description"] = description;
    return p;
}

// The allowed values come from recipeKindEnum, so the schemas cannot drift from the kinds the code
// knows.
Json kindProperty(const char *description = nullptr) {
    Json p{{"type", "string"}, {"enum", recipeKindEnum()}};
    if (description) p["description"] = description;
    return p;
}

Json stringList() { return Json{{"type", "array"}, {"items", {{"type", "string"}}}}; }

// The default is an explicit empty array: a default-made Json is null, which "required" must not
// be.
Json objectSchema(Json properties, Json required = Json::array()) {
    return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}, {"additionalProperties", false}};
}

/// The kinds a search or a listing walks: all four, or the one named.
QList<RecipeKind> kindsArg(const Json &input) {
    // A null counts as left out. Any other value goes through parseRecipeKindArg, so a misspelt
    // kind raises an error and does not widen the search to all four. The contains() test has to
    // come first, since operator[] on a const object must not be used with a missing key.
    if (!input.contains("kind") || input["kind"].is_null()) return allRecipeKinds();
    return {parseRecipeKindArg(input)};
}

/// Newest "updated_at" first (texts compared as they stand).
void sortNewestFirst(Json &summaries) {
    // ISO times written in one layout sort as text in time order, so no parsing is needed. Equal
    // times keep the order in which the kinds were walked, and a summary without the key compares
    // as empty text and goes last.
    std::stable_sort(summaries.begin(), summaries.end(), [](const Json &a, const Json &b) {
        return a.value("updated_at", std::string()) > b.value("updated_at", std::string());
    });
}

QList<AnyRecipe> recipesOf(RecipeKind kind, const QList<Json> &rows) {
    QList<AnyRecipe> out;
    for (const Json &row : rows) out << recipeFromRow(kind, row);
    return out;
}

// Picks rowColumns() of the type the variant holds. The generic lambda has to compile for each
// alternative, so a new recipe type without that method is caught at build time.
Json withMetaColumns(const AnyRecipe &recipe) {
    return std::visit([](const auto &r) { return r.rowColumns(); }, recipe);
}

Json recipeNotFound(const QString &id) { return Json{{"ok", false}, {"error", "RecipeNotFound"}, {"recipe_id", id}}; }

// `code` says which step failed, such as "UpdateFailed"; the exception's own text goes along as
// the message.
Json failure(const char *code, const std::exception &error) {
    return Json{{"ok", false}, {"error", code}, {"message", QString::fromUtf8(error.what())}};
}

// value_or makes this an optional that holds an empty string when there is no id, so the result is
// never nullopt.
std::optional<QString> idOnlyLine(const Json &input) { return nonEmptyArgument(input, "recipe_id").value_or(QString()); }

}  // namespace

// ---- what the recipe tools share -------------------------------------------------------------------

RecipeKind parseRecipeKindArg(const Json &input) {
    // Missing or null is reported as required, everything else that is not a known kind as
    // unknown. Callers run this before any repository call.
    auto it = input.find("kind");
    if (it == input.end() || it->is_null()) throw ToolArgumentError(QStringLiteral("kind is required"));
    // A value that is not a string is written out as JSON, so the error can show it: 5 gives
    // "Unknown recipe kind: 5". Calling get<std::string>() on it would throw a type error instead.
    const QString text = it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump());
    const std::optional<RecipeKind> kind = tryRecipeKindFromDbValue(text);
    if (!kind) throw ToolArgumentError(QStringLiteral("Unknown recipe kind: ") + text);
    return *kind;
}

// Built from allRecipeKinds, so a kind added there appears in the schemas of all tools that take
// one.
Json recipeKindEnum() {
    Json values = Json::array();
    for (RecipeKind kind : allRecipeKinds()) values.push_back(recipeKindDbValue(kind));
    return values;
}

// The kind chosen by the caller decides how the row is read; the row itself is not asked. It has
// to be the kind the row was fetched under.
AnyRecipe recipeFromRow(RecipeKind kind, const Json &row) {
    switch (kind) {
    case RecipeKind::soil: return SoilRecipe::fromSupabaseRow(row);
    case RecipeKind::feeding: return FeedingRecipe::fromSupabaseRow(row);
    case RecipeKind::pruning: return PruningRecipe::fromSupabaseRow(row);
    case RecipeKind::repot: return RepotRecipe::fromSupabaseRow(row);
    }
    // Reached only with a value outside the enum.
    throw ArgumentError(QStringLiteral("unknown recipe kind"));
}

// Relies on the alternatives of AnyRecipe standing in the order of allRecipeKinds(): index 1 is
// the second kind. Reordering just one of the two still compiles but labels recipes with the wrong
// kind.
RecipeKind kindOf(const AnyRecipe &recipe) { return allRecipeKinds().at(int(recipe.index())); }

// The lambda's return type is spelled out because plain `auto` would return a copy, and the
// function would then hand out a reference to a dead object. The reference lasts as long as
// `recipe` does.
const RecipeMeta &metaOf(const AnyRecipe &recipe) {
    return std::visit([](const auto &r) -> const RecipeMeta & { return r.meta; }, recipe);
}

// Empty means that no row came back. Errors of the repository or of the row's conversion
// propagate, and callers that can do without the recipe catch them themselves. `recipes` has to
// outlive the task.
QCoro::Task<std::optional<AnyRecipe>> fetchRecipe(RecipeRepository &recipes, RecipeKind kind, QString id) {
    const std::optional<Json> row = co_await recipes.getRow(kind, id);
    if (!row) co_return std::nullopt;
    co_return recipeFromRow(kind, *row);
}

// Counts the main entries and adds one key figure when it is set. Three components with a lower pH
// bound of 4.5 give "3 种配料 · pH 4.5"; without the bound the line ends after the count.
QString recipeSummaryLine(const AnyRecipe &recipe) {
    const QString dot = QStringLiteral(" · ");
    if (const auto *soil = std::get_if<SoilRecipe>(&recipe)) {
        QString line = QString::number(soil->components.size()) + QStringLiteral(" 种配料");
        if (soil->phMin) line += dot + QStringLiteral("pH ") + QString::number(*soil->phMin, 'f', 1);
        return line;
    }
    if (const auto *feeding = std::get_if<FeedingRecipe>(&recipe)) {
        // Two phases over 365 days read "2 个阶段 · 365天".
        QString line = QString::number(feeding->phases.size()) + QStringLiteral(" 个阶段");
        if (feeding->totalCycleDays) line += dot + QString::number(*feeding->totalCycleDays) + QStringLiteral("天");
        return line;
    }
    if (const auto *pruning = std::get_if<PruningRecipe>(&recipe)) {
        QString line = QString::number(pruning->seasons.size()) + QStringLiteral(" 个季节");
        if (pruning->maxIntensity) line += dot + QStringLiteral("最高 ") + pruneIntensityDisplayName(*pruning->maxIntensity);
        return line;
    }
    // Only the repot type is left after the three tests above. With a fifth alternative in the
    // variant, std::get would throw here.
    const auto &repot = std::get<RepotRecipe>(recipe);
    QString line = QString::number(repot.procedureSteps.size()) + QStringLiteral(" 个步骤");
    if (repot.cycleMonths) line += dot + QStringLiteral("每 ") + QString::number(*repot.cycleMonths) + QStringLiteral(" 月");
    return line;
}

// The short form used in search results, listings and the replies of the editing tools. Optional
// values are written as null, so the keys are the same for every recipe; sortNewestFirst depends
// on "updated_at" being text here.
Json recipeSummary(const AnyRecipe &recipe) {
    const RecipeMeta &m = metaOf(recipe);
    return Json{{"id", m.id},
                {"kind", recipeKindDbValue(kindOf(recipe))},
                {"title", m.title},
                {"description", m.description ? Json(*m.description) : Json()},
                {"cover_emoji", m.coverEmoji},
                {"is_published", m.isPublished},
                {"is_verified", m.isVerified},
                {"applicable_species_ids", m.applicableSpeciesIds},
                {"applicable_cultivar_ids", m.applicableCultivarIds},
                {"region_codes", m.regionCodes},
                {"rating_avg", m.ratingAvg ? Json(*m.ratingAvg) : Json()},
                {"rating_count", m.ratingCount},
                {"adoption_count", m.adoptionCount},
                {"summary", recipeSummaryLine(recipe)},
                {"updated_at", json_fields::isoUtc(m.updatedAt)}};
}

// Loads the whole species list and matches in memory. A given id decides alone: if it is not in
// the list the result is empty, even when the name would have matched. An empty id counts as not
// given, and the name is tried.
QCoro::Task<std::optional<SpeciesEntity>> resolveSpecies(std::optional<QString> name, std::optional<QString> id,
                                                          const SpeciesRepository &species) {
    const QList<SpeciesEntity> all = co_await species.listAll();
    if (id && !id->isEmpty()) {
        for (const SpeciesEntity &s : all)
            if (s.id == *id) co_return s;
        co_return std::nullopt;
    }
    // Case and outer blanks of the wanted name do not matter: " Apple " is looked up as "apple".
    // The stored names are lowered but not trimmed, and they have to match in full.
    const QString key = name.value_or(QString()).trimmed().toLower();
    // Without this test an empty name could match a species that has an empty name field.
    if (key.isEmpty()) co_return std::nullopt;
    // Canonical, Chinese and English names and the aliases count alike. When two species share a
    // name, the one earlier in the list is taken.
    for (const SpeciesEntity &s : all) {
        QStringList names{s.canonicalName, s.displayNameZh};
        if (s.displayNameEn) names << *s.displayNameEn;
        names << s.aliases;
        for (const QString &n : names)
            if (n.toLower() == key) co_return s;
    }
    co_return std::nullopt;
}

// A cultivar only narrows a draft, so an id that fails to load is treated as none and the drafting
// goes on for the species as a whole.
QCoro::Task<std::optional<CultivarEntity>> resolveCultivar(const CultivarRepository &cultivars, std::optional<QString> id) {
    if (!id) co_return std::nullopt;
    try {
        co_return co_await cultivars.getById(*id);
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

// Entries that are not strings are dropped: ["a", 1, "b"] gives a and b. Iterating a bare JSON
// string visits the string itself, so "a" gives a list of one, and null gives an empty list.
QStringList textElements(const Json &list) {
    QStringList out;
    for (const Json &e : list)
        if (e.is_string()) out << fromStd(e.get<std::string>());
    return out;
}

// Tells the caller which editable fields the input named, leaving out keys such as kind and
// recipe_id: an input with kind, recipe_id and title gives ["title"]. A field counts as soon as
// its key is there, whether or not its value differs from the stored one.
Json givenMetaFields(const Json &input) {
    static const char *const kFields[] = {"title", "description", "cover_emoji", "applicable_species_ids", "applicable_cultivar_ids",
                                          "region_codes", "is_anonymous"};
    Json fields = Json::array();
    for (auto it = input.begin(); it != input.end(); ++it)
        if (std::any_of(std::begin(kFields), std::end(kFields), [&](const char *f) { return it.key() == f; })) fields.push_back(it.key());
    return fields;
}

// ---- orchard_search_recipes ----------------------------------------------------------------------

static QString searchRecipesDescription() {
    return QStringLiteral(
        "Search the community library of published recipes. Filter by any combination of kind / species (id or canonical name) / "
        "cultivar_id / region. All filters are optional: with no filters you get the most recent community recipes across all kinds. "
        "Returns compact summaries (id, title, kind, rating, summary line). Call `orchard_get_recipe` on a specific id to read the full "
        "payload (components / phases / seasons / procedure_steps).");
}

static Json searchRecipesSchema() {
    // No list of required keys is passed, so an empty object is a valid search.
    return objectSchema(Json{
        {"kind", kindProperty("Optional — restrict to one category. Omit to search all four.")},
        {"species_id", property("string", "Optional species UUID filter. Prefer this when you already have the id from `orchard_query_trees`.")},
        {"species_canonical_name",
         property("string", "Optional species canonical_name filter (e.g. \"apple\"). Server looks up the dictionary row. Ignored if "
                            "species_id is passed.")},
        {"cultivar_id", property("string", "Optional cultivar UUID filter.")},
        {"region", property("string", "Optional free-form region code filter.")},
        {"limit", property("integer", "Cap per kind (default 30, max 100). When multiple kinds are searched the returned list may be up to "
                                      "4x this.")}});
}

// Shows the species by name and leaves out a bare species_id, which would tell the user little.
static std::optional<QString> searchRecipesUseMessage(const Json &input) {
    QStringList parts;
    if (const auto species = nonEmptyArgument(input, "species_canonical_name")) parts << QStringLiteral("species: \"%1\"").arg(*species);
    if (const auto kind = nonEmptyArgument(input, "kind")) parts << QStringLiteral("kind: \"%1\"").arg(*kind);
    return parts.join(QStringLiteral(", "));
}

static std::optional<ToolCardResult> searchRecipesCard(const Json &data) {
    return foundCard(data, "recipe", "recipes");
}

// Settles the species first, then queries one kind after the other with the same filter and merges
// the summaries. Since kindsArg runs before anything else, a bad kind costs no query.
static QCoro::Task<Json> runSearchRecipes(SearchRecipesDeps deps, Json input) {
    const QList<RecipeKind> kinds = kindsArg(input);
    std::optional<QString> speciesId = nonEmptyArgument(input, "species_id");
    // The name lookup loads the species list, so it is skipped when an id was given.
    if (!speciesId) {
        if (const auto name = nonEmptyArgument(input, "species_canonical_name")) {
            const std::optional<SpeciesEntity> found = co_await resolveSpecies(name, std::nullopt, *deps.species);
            if (found) speciesId = found->id;
        }
    }
    int limit = 30;
    // Cuts off decimals and clamps while the value is still a double, because casting a double
    // beyond the range of int is undefined. So 2.9 becomes 2, 0 becomes 1 and 1e12 becomes 100; a
    // limit that is not a number leaves the default of 30.
    if (auto it = input.find("limit"); it != input.end() && it->is_number())
        limit = int(std::clamp<double>(std::trunc(it->get<double>()), 1, 100));
    // The limit applies to each kind's query, so four kinds at 30 can return 120 recipes.
    RecipeListFilter filter{speciesId, textArgument(input, "cultivar_id"), textArgument(input, "region"), limit};

    Json summaries = Json::array();
    Json kindValues = Json::array();
    for (RecipeKind kind : kinds) {
        kindValues.push_back(recipeKindDbValue(kind));
        const QList<Json> rows = co_await deps.recipes->listRows(kind, filter);
        for (const AnyRecipe &recipe : recipesOf(kind, rows)) summaries.push_back(recipeSummary(recipe));
    }
    // Each kind's rows were added as a block, so the merged list needs its own sort to bring the
    // newest of all kinds to the front.
    sortNewestFirst(summaries);
    // Reports the filters the queries really used. A species given by name appears as the id it
    // was resolved to.
    Json filters = Json::object();
    if (filter.speciesId) filters["species_id"] = *filter.speciesId;
    if (filter.cultivarId) filters["cultivar_id"] = *filter.cultivarId;
    if (filter.region) filters["region"] = *filter.region;
    // Read before the array is moved into the reply.
    const qint64 count = qint64(summaries.size());
    co_return Json{{"count", count}, {"kinds", std::move(kindValues)}, {"filters", std::move(filters)}, {"recipes", std::move(summaries)}};
}

// ---- orchard_get_recipe --------------------------------------------------------------------------

static QString getRecipeDescription() {
    return QStringLiteral(
        "Fetch the FULL payload of a specific recipe by id (kind must match). The result is the complete structure with the kind-specific "
        "fields: soil → components + pH; feeding → phases (N-P-K ratios, EC, frequency); pruning → seasons (intensity, techniques, "
        "targets); repot → cycle + pot diameters + procedure_steps. RLS allows reading any published recipe plus your own drafts.");
}

static Json getRecipeSchema() {
    return objectSchema(Json{{"kind", kindProperty()}, {"recipe_id", property("string")}}, Json{"kind", "recipe_id"});
}

static std::optional<QString> getRecipeUseMessage(const Json &input) {
    const auto id = nonEmptyArgument(input, "recipe_id");
    return id ? QStringLiteral("id: \"%1\"").arg(*id) : QString();
}

// A reply with "ok" false has no summary, and a recipe can have an empty title; in both cases the
// card reads "Read recipe".
static std::optional<ToolCardResult> getRecipeCard(const Json &data) {
    const Json summary = data.value("summary", Json());
    const Json title = summary.is_object() ? summary.value("title", Json()) : Json();
    ToolCardResult card;
    card.summary = QStringLiteral("Read ") + (title.is_string() && !title.get<std::string>().empty() ? fromStd(title.get<std::string>())
                                                                                                       : QStringLiteral("recipe"));
    return card;
}

// The reply holds the recipe twice: "summary" in the short form, from which getRecipeCard takes
// the title, and "payload" as the full structure of its kind.
static QCoro::Task<Json> runGetRecipe(RecipeStoreDeps deps, Json input) {
    const RecipeKind kind = parseRecipeKindArg(input);
    const QString id = requiredRecipeId(input);
    const std::optional<AnyRecipe> recipe = co_await fetchRecipe(*deps.recipes, kind, id);
    if (!recipe) co_return recipeNotFound(id);
    co_return Json{{"ok", true},
                   {"kind", recipeKindDbValue(kind)},
                   {"summary", recipeSummary(*recipe)},
                   {"payload", std::visit([](const auto &r) { return r.toJson(); }, *recipe)}};
}

// ---- orchard_list_my_recipes ---------------------------------------------------------------------

static QString listMyRecipesDescription() {
    return QStringLiteral(
        "List recipes authored by the current user (BOTH unpublished drafts and already-published community contributions). Filter by "
        "`kind` when the user cares only about one category. Use when the user says \"我的配方\"/\"我创建了哪些方案\".");
}

static Json listMyRecipesSchema() {
    return objectSchema(Json{{"kind", kindProperty("Filter to one kind. Omit to return all four kinds merged.")},
                             {"drafts_only", property("boolean", "When true, only return unpublished drafts. Defaults to false — both "
                                                                 "drafts and published rows are returned.")}});
}

static std::optional<ToolCardResult> listMyRecipesCard(const Json &data) {
    return foundCard(data, "recipe", "recipes");
}

// Takes drafts and published recipes from two separate queries per kind, then sorts the merged
// list. Without a signed-in user it throws before any query is made.
static QCoro::Task<Json> runListMyRecipes(ListMyRecipesDeps deps, Json input) {
    const QList<RecipeKind> kinds = kindsArg(input);
    // Only the JSON value true turns this on; a missing flag, null or the text "true" keeps the
    // published recipes in.
    const bool draftsOnly = input.value("drafts_only", Json()) == Json(true);
    // The source of the user id may be an empty function, which counts as nobody being signed in.
    const std::optional<QString> user = deps.currentUserId ? deps.currentUserId() : std::nullopt;
    if (!user) throw StateError(QStringLiteral("No authenticated user — cannot execute AI tools."));
    Json summaries = Json::array();
    for (RecipeKind kind : kinds) {
        // Remembers the ids of this kind's drafts, so a recipe that turns up in both queries, for
        // instance one published between them, is listed once.
        QSet<QString> drafts;
        const QList<Json> draftRows = co_await deps.recipes->myDraftRows(kind);
        for (const AnyRecipe &recipe : recipesOf(kind, draftRows)) {
            drafts.insert(metaOf(recipe).id);
            summaries.push_back(recipeSummary(recipe));
        }
        // The drafts have been added by now; leaving here saves the second query.
        if (draftsOnly) continue;
        // The filter names no author, so the rows come from the whole community and the authorId
        // test below keeps the user's own.
        RecipeListFilter everything;
        everything.limit = 500;
        const QList<Json> publishedRows = co_await deps.recipes->listRows(kind, everything);
        for (const AnyRecipe &recipe : recipesOf(kind, publishedRows)) {
            const RecipeMeta &m = metaOf(recipe);
            if (m.authorId == *user && !drafts.contains(m.id)) summaries.push_back(recipeSummary(recipe));
        }
    }
    sortNewestFirst(summaries);
    const qint64 count = qint64(summaries.size());
    co_return Json{{"count", count}, {"recipes", std::move(summaries)}};
}

// ---- orchard_draft_recipe ------------------------------------------------------------------------

static QString draftRecipeDescription() {
    return QStringLiteral(
        "Have the AI draft a single recipe of the given kind (soil / feeding / pruning / repot) for a species, optionally narrowed to a "
        "cultivar and a region. The draft is saved as an UNPUBLISHED private draft owned by the user — the user can preview / edit / "
        "publish it later. Use for requests like \"帮我起草一份 Fuji 苹果的配土方案\" or \"AI 写一个 葡萄肥水配方\". ⚠️ IMPORTANT: when the user "
        "spells out specific recipe content (component ratios like \"50% 泥炭 + 30% 珍珠岩\", fertilizer brands, NPK numbers, pruning "
        "intensity / season limits, pot diameters, cycle months, etc.), you MUST forward those requirements VERBATIM in "
        "`user_instructions` so the generator honors them. Skipping this arg means the AI will fall back to generic best-practice values "
        "and ignore the user — exactly what users complain about.");
}

static Json draftRecipeSchema() {
    // Only the kind is required, because the species may come as an id or as a name. The schema
    // does not express that choice; runDraftRecipe enforces it.
    return objectSchema(
        Json{{"kind", kindProperty("Recipe category: soil/feeding/pruning/repot.")},
             {"species_id", property("string", "UUID of the species (from `orchard_query_growth_history` or `orchard_query_trees`). If "
                                               "unknown, pass `species_canonical_name` instead.")},
             {"species_canonical_name",
              property("string", "Species dictionary canonical_name (e.g. \"apple\" / \"grape\" / \"pitaya\"). Used only when species_id is "
                                 "not available — the server will look up the matching dictionary row.")},
             {"cultivar_id", property("string", "Optional cultivar UUID to narrow the draft (e.g. \"Fuji\" instead of generic apple).")},
             {"region", property("string", "Free-form region code (e.g. \"华南\"/\"北京\"). Optional.")},
             {"user_instructions",
              property("string",
                       "VERBATIM constraints / specifications the user typed in chat (component ratios, fertilizer brands, NPK numbers, "
                       "pruning intensity / months, pot diameters, cycle months, organic-only, foliar spray on/off, …). Forward the raw "
                       "user phrasing — do NOT rewrite or summarize. The generator is instructed to lock these values into the JSON and "
                       "only fill omitted fields with expert defaults. OMIT only when the user gave no specifics (e.g. just \"帮我起草一份苹果 "
                       "配土方案\").")}},
        Json{"kind"});
}

static std::optional<QString> draftRecipeUseMessage(const Json &input) {
    QStringList parts;
    if (const auto kind = nonEmptyArgument(input, "kind")) parts << *kind;
    if (const auto species = nonEmptyArgument(input, "species_canonical_name")) parts << *species;
    return parts.join(QStringLiteral(", "));
}

// Resolves the species and cultivar, lets the generator write and store the draft, then reads the
// stored row back for the summary. An error from the generator propagates to the caller.
static QCoro::Task<Json> runDraftRecipe(DraftRecipeDeps deps, Json input) {
    const RecipeKind kind = parseRecipeKindArg(input);
    const std::optional<SpeciesEntity> species =
        co_await resolveSpecies(textArgument(input, "species_canonical_name"), textArgument(input, "species_id"), *deps.species);
    // Covers both a call that names no species and one whose id or name is unknown.
    if (!species) throw ToolArgumentError(QStringLiteral("Could not resolve species. Pass a valid species_id or species_canonical_name."));
    const std::optional<CultivarEntity> cultivar = co_await resolveCultivar(*deps.cultivars, nonEmptyArgument(input, "cultivar_id"));
    // An empty sessionCost function means that nobody collects the cost, and the generator gets a
    // null pointer.
    auto drafting = deps.generator->draft(cultivar, kind, *species, textArgument(input, "region"), textArgument(input, "user_instructions"),
                                        deps.sessionCost ? deps.sessionCost() : nullptr);
    const QString id = co_await std::move(drafting);
    const std::optional<AnyRecipe> saved = co_await fetchRecipe(*deps.recipes, kind, id);
    // The generator has already returned an id, so a read that finds no row still counts as
    // success. The reply then carries the bare id and kind where "recipe" would hold a summary.
    if (!saved)
        co_return Json{{"ok", true},
                       {"recipe_id", id},
                       {"kind", recipeKindDbValue(kind)},
                       {"is_published", false},
                       {"message", "Draft created. Open it in the Recipe editor to preview / publish."}};
    co_return Json{{"ok", true},
                   {"recipe", recipeSummary(*saved)},
                   {"message", "Draft saved as private recipe. Review it in the editor; when ready, ask me to \"发布/分享\" it to the community."}};
}

// ---- orchard_update_my_recipe --------------------------------------------------------------------

static QString updateMyRecipeDescription() {
    return QStringLiteral(
        "Update meta-level fields (title / description / cover_emoji / applicable species+cultivar+region, is_anonymous) on one of your "
        "OWN unpublished recipe drafts. For published rows the server RLS will reject the update — in that case ask the user to clone "
        "into a new draft first. Does NOT support editing the kind-specific payload (components / phases / seasons / triggers) — use the "
        "Recipe editor UI for those, or re-run `orchard_draft_recipe`.");
}

static Json updateMyRecipeSchema() {
    // Only the two keys that find the recipe are required; the rest are the fields that may be
    // changed. They should stay in line with the list in givenMetaFields, or a change would be
    // missing from "updated_fields".
    return objectSchema(Json{{"kind", kindProperty()},
                             {"recipe_id", property("string")},
                             {"title", property("string")},
                             {"description", property("string")},
                             {"cover_emoji", property("string")},
                             {"applicable_species_ids", stringList()},
                             {"applicable_cultivar_ids", stringList()},
                             {"region_codes", stringList()},
                             {"is_anonymous", property("boolean")}},
                        Json{"kind", "recipe_id"});
}

static std::optional<QString> updateMyRecipeUseMessage(const Json &input) { return idOnlyLine(input); }

// Reads the recipe, edits its meta data in memory and writes the row back. The checks for a
// missing and for a published recipe come before the edit, so those replies leave the store
// untouched.
static QCoro::Task<Json> runUpdateMyRecipe(RecipeStoreDeps deps, Json input) {
    const RecipeKind kind = parseRecipeKindArg(input);
    const QString id = requiredRecipeId(input);
    const std::optional<AnyRecipe> recipe = co_await fetchRecipe(*deps.recipes, kind, id);
    if (!recipe) co_return recipeNotFound(id);
    // Answering here gives the model a reason and a next step it can pass on, where a rejected
    // write would only give an error text.
    if (metaOf(*recipe).isPublished)
        co_return Json{{"ok", false},
                       {"error", "PublishedRecipesAreImmutable"},
                       {"message", "This recipe is already published to the community and cannot be edited. Ask the user to clone it "
                                   "into a new draft first."}};

    // A copy, since metaOf gives a const reference into `recipe`, which still supplies the body
    // columns for the write below.
    RecipeMeta meta = metaOf(*recipe);
    applyMetaEdits(input, meta);
    try {
        // The summary is made from the row that upsertRow returns and not from the edited copy, so
        // it shows what was stored.
        const Json stored = co_await deps.recipes->upsertRow(kind, meta, withMetaColumns(*recipe));
        co_return Json{{"ok", true}, {"recipe", recipeSummary(recipeFromRow(kind, stored))}, {"updated_fields", givenMetaFields(input)}};
    } catch (const std::exception &error) {
        co_return failure("UpdateFailed", error);
    }
}

// ---- orchard_revise_my_recipe --------------------------------------------------------------------

static QString reviseMyRecipeDescription() {
    return QStringLiteral(
        "Modify the body of one of your OWN unpublished recipe drafts based on a natural-language diff. Use this when the user says "
        "\"改一下\" / \"把 X 改成 Y\" / \"再加一点 Z\" about an existing draft (theirs or one AI generated for them earlier). The current JSON "
        "is loaded, the AI applies the `user_instructions` diff, and the result is written back under the SAME recipe_id — no new draft "
        "is created. Fields the user did not mention are preserved verbatim. Published recipes are immutable; for those, ask the user to "
        "clone via `orchard_draft_recipe`. Prefer this over re-calling `orchard_draft_recipe` whenever you have a concrete recipe_id and "
        "the user wants iterative tweaks.");
}

static Json reviseMyRecipeSchema() {
    return objectSchema(Json{{"kind", kindProperty()},
                             {"recipe_id", property("string")},
                             {"user_instructions",
                              property("string", "VERBATIM natural-language diff from the user — what they want changed (e.g. \"珍珠岩改成 "
                                                 "10%, 火山岩 40%\", \"去掉 冬季修剪\", \"把氮肥换成有机液肥\"). Forward the user's phrasing "
                                                 "as-is; the server LLM will apply the diff while keeping all other fields untouched.")}},
                        Json{"kind", "recipe_id", "user_instructions"});
}

static std::optional<QString> reviseMyRecipeUseMessage(const Json &input) { return idOnlyLine(input); }

// Leaves loading, checking and saving to the generator and turns its outcome into a reply. That is
// why no fetch and no test for a published recipe come first, as they do in runUpdateMyRecipe.
static QCoro::Task<Json> runReviseMyRecipe(ReviseMyRecipeDeps deps, Json input) {
    const RecipeKind kind = parseRecipeKindArg(input);
    const QString id = requiredRecipeId(input);
    const std::optional<QString> instructions = textArgument(input, "user_instructions");
    // Blank instructions are refused, as there would be nothing to change. Trimming serves the
    // test only; the generator receives the text as the user wrote it.
    if (!instructions || instructions->trimmed().isEmpty()) throw ToolArgumentError(QStringLiteral("user_instructions is required"));
    auto revising = deps.generator->revise(kind, id, *instructions, deps.sessionCost ? deps.sessionCost() : nullptr);
    const ReviseRecipeOutcome outcome = co_await std::move(revising);
    // The two refusals are handled before outcome.recipeId is used, since it is needed only after
    // a successful revision.
    if (outcome.status == ReviseRecipeStatus::published)
        co_return Json{{"ok", false},
                       {"error", "PublishedRecipesAreImmutable"},
                       {"message", "This recipe is already published to the community and cannot be modified. Suggest the user clone it via "
                                   "`orchard_draft_recipe` to start a new draft."}};
    if (outcome.status == ReviseRecipeStatus::notFound)
        co_return Json{{"ok", false}, {"error", "RecipeNotFound"}, {"recipe_id", id}, {"kind", recipeKindDbValue(kind)}};
    const std::optional<AnyRecipe> revised = co_await fetchRecipe(*deps.recipes, kind, outcome.recipeId);
    // If the revised recipe cannot be found again, "recipe" shrinks to its id and kind, so the
    // caller can still refer to it.
    co_return Json{{"ok", true},
                   {"recipe", revised ? recipeSummary(*revised) : Json{{"id", outcome.recipeId}, {"kind", recipeKindDbValue(kind)}}},
                   {"message", "Recipe revised in-place. The same recipe_id now reflects the user's requested changes."}};
}

// ---- orchard_delete_my_recipe --------------------------------------------------------------------

static QString deleteMyRecipeDescription() {
    return QStringLiteral(
        "Permanently delete one of your OWN unpublished recipe drafts. The host pauses this call for an explicit user confirmation card. "
        "Published recipes cannot be deleted — the server RLS will reject the request.");
}

static Json deleteMyRecipeSchema() {
    // The flag has to be declared although callers need not send it, because objectSchema forbids
    // undeclared keys and the host adds this one to the approved call.
    return objectSchema(Json{{"kind", kindProperty()},
                             {"recipe_id", property("string")},
                             {"confirmed", property("boolean", "OPTIONAL defense-in-depth flag. UI card already confirms.")}},
                        Json{"kind", "recipe_id"});
}

static std::optional<QString> deleteMyRecipeUseMessage(const Json &input) { return idOnlyLine(input); }

// Always the card: the model could write "confirmed": true itself, and only the user's answer may
// let a deletion or a publication through (the host adds the flag when it runs the approved call).
static PermissionDecision deleteMyRecipePermission(const Json &) {
    return confirmationCard(QStringLiteral("删除草稿配方"),
                            QStringLiteral("即将永久删除这份私有草稿。已选用过它的植物会自动取消选用,已收藏的用户记录会随之清除。"), true);
}

// The order is arguments, confirmation, existence, published state, deletion. An unconfirmed call
// therefore ends before the store is read.
static QCoro::Task<Json> runDeleteMyRecipe(RecipeStoreDeps deps, Json input) {
    const RecipeKind kind = parseRecipeKindArg(input);
    const QString id = requiredRecipeId(input);
    if (!isConfirmed(input)) co_return awaitingConfirmation(QStringLiteral("deletion"));
    // Loaded before the deletion for two reasons: the published state has to be known, and the
    // reply names the title, which cannot be read once the row is gone.
    const std::optional<AnyRecipe> recipe = co_await fetchRecipe(*deps.recipes, kind, id);
    if (!recipe) co_return recipeNotFound(id);
    if (metaOf(*recipe).isPublished)
        co_return Json{{"ok", false}, {"error", "PublishedRecipesAreImmutable"}, {"message", "This recipe is already published and cannot be deleted."}};
    try {
        // Only the deletion itself is in the try block, so DeleteFailed stands for that step
        // alone; errors of the read above propagate.
        co_await deps.recipes->deleteRecipe(kind, id);
    } catch (const std::exception &error) {
        co_return failure("DeleteFailed", error);
    }
    co_return Json{{"ok", true}, {"deleted", true}, {"recipe_id", id}, {"kind", recipeKindDbValue(kind)}, {"title", metaOf(*recipe).title}};
}

// ---- orchard_publish_my_recipe -------------------------------------------------------------------

static QString publishMyRecipeDescription() {
    return QStringLiteral(
        "Publish one of your UNPUBLISHED recipe drafts to the community. This is a ONE-WAY operation — once published, you can no longer "
        "edit or delete the row (you would need to clone it first). The host pauses this call for an explicit user confirmation card.");
}

static Json publishMyRecipeSchema() {
    return objectSchema(Json{{"kind", kindProperty()},
                             {"recipe_id", property("string")},
                             {"confirmed", property("boolean", "OPTIONAL defense-in-depth flag. UI card already confirms.")}},
                        Json{"kind", "recipe_id"});
}

static std::optional<QString> publishMyRecipeUseMessage(const Json &input) { return idOnlyLine(input); }

// The input is not looked at, so a "confirmed" flag that came with the call cannot skip the card.
static PermissionDecision publishMyRecipePermission(const Json &) {
    return confirmationCard(QStringLiteral("发布配方到社区"),
                            QStringLiteral("发布是不可逆操作:发布后无法再编辑或删除这份配方,若要修改需先克隆为新草稿。"), false);
}

// Runs the same checks in the same order as runDeleteMyRecipe, with publication as the last step.
static QCoro::Task<Json> runPublishMyRecipe(RecipeStoreDeps deps, Json input) {
    const RecipeKind kind = parseRecipeKindArg(input);
    const QString id = requiredRecipeId(input);
    if (!isConfirmed(input)) co_return awaitingConfirmation(QStringLiteral("publication"));
    const std::optional<AnyRecipe> recipe = co_await fetchRecipe(*deps.recipes, kind, id);
    if (!recipe) co_return recipeNotFound(id);
    // Publishing twice is not treated as a success: the second call gets "ok" false with
    // AlreadyPublished, and publishRecipe is not called again.
    if (metaOf(*recipe).isPublished)
        co_return Json{{"ok", false}, {"error", "AlreadyPublished"}, {"message", "This recipe is already published."}};
    try {
        co_await deps.recipes->publishRecipe(kind, id);
    } catch (const std::exception &error) {
        co_return failure("PublishFailed", error);
    }
    // The recipe is not read again, so the reply confirms the step by id and kind and carries no
    // summary.
    co_return Json{{"ok", true}, {"recipe_id", id}, {"kind", recipeKindDbValue(kind)}, {"message", "Recipe published to the community."}};
}

// Makes one instance of each recipe tool from a common set of collaborators, so what one tool
// stores the others can read. Arguments go by position and have to match the tool's deps:
// DraftRecipeTool, for example, takes the generator first and the recipes fourth. The tree
// selection tools are not part of this list.
std::vector<AiToolPtr> buildPlantLibraryRecipeTools(const PlantLibraryRecipeCollaborators &c) {
    return {std::make_shared<SearchRecipesTool>(c.recipes, c.species),
            std::make_shared<GetRecipeTool>(c.recipes),
            std::make_shared<DraftRecipeTool>(DraftRecipeTool::Collaborators{c.generator, c.species, c.cultivars, c.recipes, c.sessionCost}),
            std::make_shared<ListMyRecipesTool>(c.recipes, c.currentUserId),
            std::make_shared<UpdateMyRecipeTool>(c.recipes),
            std::make_shared<ReviseMyRecipeTool>(c.generator, c.recipes, c.sessionCost),
            std::make_shared<DeleteMyRecipeTool>(c.recipes),
            std::make_shared<PublishMyRecipeTool>(c.recipes)};
}

// ---- The tools as declared ----

const OrchardToolSpec<SearchRecipesDeps> kSearchRecipesSpec{
    .name = "orchard_search_recipes",
    .description = searchRecipesDescription,
    .schema = searchRecipesSchema,
    .run = runSearchRecipes,
    .readOnly = true,
    .useMessage = searchRecipesUseMessage,
    .resultCard = searchRecipesCard,
};

// readOnly is set for searching, reading and listing, whose run functions write nothing. Tools
// that change recipes leave it at the default, and a new tool has to be sorted the same way.
const OrchardToolSpec<RecipeStoreDeps> kGetRecipeSpec{
    .name = "orchard_get_recipe",
    .description = getRecipeDescription,
    .schema = getRecipeSchema,
    .run = runGetRecipe,
    .readOnly = true,
    .useMessage = getRecipeUseMessage,
    .resultCard = getRecipeCard,
};

// Has no useMessage, as its arguments are just an optional kind and a flag.
const OrchardToolSpec<ListMyRecipesDeps> kListMyRecipesSpec{
    .name = "orchard_list_my_recipes",
    .description = listMyRecipesDescription,
    .schema = listMyRecipesSchema,
    .run = runListMyRecipes,
    .readOnly = true,
    .resultCard = listMyRecipesCard,
};

// Stores a new recipe but asks for no confirmation: the result is an unpublished draft, which the
// user can still delete.
const OrchardToolSpec<DraftRecipeDeps> kDraftRecipeSpec{
    .name = "orchard_draft_recipe",
    .description = draftRecipeDescription,
    .schema = draftRecipeSchema,
    .run = runDraftRecipe,
    .useMessage = draftRecipeUseMessage,
};

// Changes the stored draft without a card. The published check in runUpdateMyRecipe is what limits
// it to drafts.
const OrchardToolSpec<RecipeStoreDeps> kUpdateMyRecipeSpec{
    .name = "orchard_update_my_recipe",
    .description = updateMyRecipeDescription,
    .schema = updateMyRecipeSchema,
    .run = runUpdateMyRecipe,
    .useMessage = updateMyRecipeUseMessage,
};

const OrchardToolSpec<ReviseMyRecipeDeps> kReviseMyRecipeSpec{
    .name = "orchard_revise_my_recipe",
    .description = reviseMyRecipeDescription,
    .schema = reviseMyRecipeSchema,
    .run = runReviseMyRecipe,
    .useMessage = reviseMyRecipeUseMessage,
};

// The card from `permission` and the isConfirmed test in runDeleteMyRecipe work as a pair:
// dropping the first would leave the call waiting for a flag, dropping the second would let it run
// without one.
const OrchardToolSpec<RecipeStoreDeps> kDeleteMyRecipeSpec{
    .name = "orchard_delete_my_recipe",
    .description = deleteMyRecipeDescription,
    .schema = deleteMyRecipeSchema,
    .run = runDeleteMyRecipe,
    .confirmed = true,
    .useMessage = deleteMyRecipeUseMessage,
    .permission = deleteMyRecipePermission,
};

// Uses the same pairing as the deletion, because a published recipe is refused by the update,
// revise and delete tools from then on.
const OrchardToolSpec<RecipeStoreDeps> kPublishMyRecipeSpec{
    .name = "orchard_publish_my_recipe",
    .description = publishMyRecipeDescription,
    .schema = publishMyRecipeSchema,
    .run = runPublishMyRecipe,
    .confirmed = true,
    .useMessage = publishMyRecipeUseMessage,
    .permission = publishMyRecipePermission,
};

}  // namespace tl::orchard
