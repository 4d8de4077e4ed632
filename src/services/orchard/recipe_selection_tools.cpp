/*
 * Implements the assistant tools that list, set and clear the recipe a tree follows for one kind.
 * A run function reads its required arguments before it touches a repository and throws
 * ToolArgumentError when one is unusable; refusals it expects, such as an unknown tree, come back
 * as an object with "ok" false. Listing and selecting describe a selection through
 * selectionToJson, so their rows have the same fields. Selecting and clearing read the active
 * selection before they write, because the reply names the recipe that was replaced or removed.
 * The spec constants at the end tie each tool's name to its functions.
 */
#include "services/orchard/recipe_selection_tools.h"

#include "services/orchard/recipe_tools.h"
#include "services/orchard/tree_tools.h"
#include "utils/json_fields.h"

namespace tl::orchard {
namespace {

// The callers have no try block around this, so a missing argument leaves the tool as an exception
// ("tree_id is required") and not as an "ok": false reply.
QString requiredArg(const Json &input, const char *key) {
    const std::optional<QString> text = nonEmptyArgument(input, key);
    if (!text) throw ToolArgumentError(QStringLiteral("%1 is required").arg(QLatin1String(key)));
    return *text;
}

Json kindProperty() { return Json{{"type", "string"}, {"enum", recipeKindEnum()}}; }

// With additionalProperties false a key that is not declared makes the input invalid, so an
// argument a run function reads has to be listed in the schema too.
Json objectSchema(Json properties, Json required) {
    return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}, {"additionalProperties", false}};
}

/// The recipe's title; none when it cannot be read, for whatever reason.
QCoro::Task<std::optional<QString>> recipeTitle(RecipeRepository &recipes, RecipeKind kind, QString id) {
    // Covers both the read and the parsing of the row, as co_await rethrows what the awaited task
    // threw. One unreadable recipe then costs its row the title and does not fail the whole
    // listing.
    try {
        const std::optional<AnyRecipe> recipe = co_await fetchRecipe(recipes, kind, id);
        if (recipe) co_return metaOf(*recipe).title;
    } catch (const std::exception &) {
    }
    co_return std::nullopt;
}

}  // namespace

// The selection is taken by value, so this coroutine keeps its own copy while it waits for the
// title; `recipes` is a reference and has to outlive the task. Both day figures are worked out
// from the same `now`, so they cannot disagree when a day boundary passes during the wait.
QCoro::Task<Json> selectionToJson(RecipeRepository &recipes, TreeRecipeSelection s, QDateTime now) {
    const std::optional<QString> title = co_await recipeTitle(recipes, s.recipeKind, s.recipeId);
    co_return Json{{"id", s.id},
                   {"tree_id", s.treeId},
                   {"kind", recipeKindDbValue(s.recipeKind)},
                   {"recipe_id", s.recipeId},
                   {"recipe_title", title},
                   {"selected_at", json_fields::isoUtc(s.selectedAt)},
                   {"days_selected", daysInUse(s.selectedAt, now)},
                   {"rating_unlocks_in_days", ratingUnlocksInDays(s.selectedAt, now)},
                   {"notes", s.notes}};
}

// ---- orchard_list_tree_selections ----------------------------------------------------------------

static QString listTreeSelectionsDescription() {
    return QStringLiteral(
        "List the recipes a tree currently has selected (at most one per kind: soil/feeding/pruning/repot). Each row includes the recipe "
        "title, when it was selected, how many days it has been in use, and how many days remain before rating is unlocked (DB enforces a "
        "≥3-day gate). Use before recommending changes — never assume nothing is selected.");
}

static Json listTreeSelectionsSchema() {
    // Braces around the single string make a one-element array, which "required" has to be;
    // parentheses would make a bare string.
    return objectSchema(Json{{"tree_id", {{"type", "string"}}}}, Json{"tree_id"});
}

// Without a tree_id the result is an optional holding an empty string, not nullopt.
static std::optional<QString> listTreeSelectionsUseMessage(const Json &input) {
    const auto tree = nonEmptyArgument(input, "tree_id");
    return tree ? QStringLiteral("tree: \"%1\"").arg(*tree) : QString();
}

static std::optional<ToolCardResult> listTreeSelectionsCard(const Json &data) {
    return foundCard(data, "selection", "selections");
}

// Titles are awaited one after another, so the rows keep the order of listForTree, at the price of
// one recipe read per selection. A tree with nothing selected gives count 0 and an empty array.
static QCoro::Task<Json> runListTreeSelections(TreeSelectionsDeps deps, Json input) {
    const QString treeId = requiredArg(input, "tree_id");
    Json rows = Json::array();
    for (const TreeRecipeSelection &s : co_await deps.selections->listForTree(treeId)) {
        Json row = co_await selectionToJson(*deps.recipes, s);
        rows.push_back(std::move(row));
    }
    // Taken before `rows` is moved into the reply, since the moved-from array no longer holds the
    // elements.
    const qint64 count = qint64(rows.size());
    co_return Json{{"tree_id", treeId}, {"count", count}, {"selections", std::move(rows)}};
}

// ---- orchard_select_recipe -----------------------------------------------------------------------

static QString selectRecipeDescription() {
    return QStringLiteral(
        "Make a tree start using (or switch to) a published Recipe for one kind (soil/feeding/pruning/repot). At most one recipe is active "
        "per (tree, kind); selecting a new one replaces the old one. The `selected_at` timestamp resets — meaning the ≥3-day rating gate "
        "restarts on every switch. Prefer calling `orchard_search_recipes` / `orchard_get_recipe` first so you can name the recipe to the "
        "user before committing. The recipe must be published (or be the user's own draft); RLS rejects selecting recipes you cannot "
        "read.");
}

static Json selectRecipeSchema() {
    return objectSchema(Json{{"tree_id", {{"type", "string"}}},
                             {"kind", kindProperty()},
                             {"recipe_id", {{"type", "string"}}},
                             {"notes", {{"type", "string"},
                                        {"description", "Optional free-form note attached to the selection row (e.g. \"试一周看新芽\")"}}}},
                        Json{"tree_id", "kind", "recipe_id"});
}

// Joins what is present, recipe first: "r1, tree: t1", or just "tree: t1" without a recipe_id.
static std::optional<QString> selectRecipeUseMessage(const Json &input) {
    QStringList parts;
    if (const auto recipe = nonEmptyArgument(input, "recipe_id")) parts << *recipe;
    if (const auto tree = nonEmptyArgument(input, "tree_id")) parts << QStringLiteral("tree: ") + *tree;
    return parts.join(QStringLiteral(", "));
}

// Checks go from cheap to costly: arguments, then the tree, then the recipe, and only then the
// write. An error thrown by the reads before the try block propagates, while one thrown inside it
// is reported as SelectFailed.
static QCoro::Task<Json> runSelectRecipe(SelectRecipeDeps deps, Json input) {
    const QString treeId = requiredArg(input, "tree_id");
    const QString recipeId = requiredArg(input, "recipe_id");
    const RecipeKind kind = parseRecipeKindArg(input);
    if (!co_await deps.trees->getTreeById(treeId)) co_return Json{{"ok", false}, {"error", "TreeNotFound"}, {"tree_id", treeId}};
    // Any recipe the user can read: published ones and the user's own drafts.
    const std::optional<AnyRecipe> recipe = co_await fetchRecipe(*deps.recipes, kind, recipeId);
    if (!recipe) co_return Json{{"ok", false}, {"error", "RecipeNotFound"}, {"recipe_id", recipeId}};
    // Has to be read before select(), which replaces the active row; `action` and
    // previous_recipe_id both depend on the old one.
    const std::optional<TreeRecipeSelection> before = co_await deps.selections->getActive(kind, treeId);
    auto notesIt = input.find("notes");
    // Notes of another type than string count as not given. An empty string is still passed on as
    // a note.
    const std::optional<QString> notes =
        notesIt != input.end() && notesIt->is_string() ? std::optional(fromStd(notesIt->get<std::string>())) : std::nullopt;
    try {
        const QString selectionId = co_await deps.selections->select(kind, recipeId, treeId, notes);
        const std::optional<TreeRecipeSelection> after = co_await deps.selections->getActive(kind, treeId);
        // With r1 active, selecting r1 again is "reaffirmed" and selecting r2 is "switched"; with
        // nothing active it is "selected".
        const char *action = !before ? "selected" : before->recipeId == recipeId ? "reaffirmed" : "switched";
        // Stays JSON null when the read-back finds no active row.
        Json selection;
        if (after) selection = co_await selectionToJson(*deps.recipes, *after);
        co_return Json{{"ok", true},
                       {"action", action},
                       {"previous_recipe_id", before ? Json(before->recipeId) : Json()},
                       {"selection_id", selectionId},
                       {"selection", std::move(selection)},
                       {"recipe_title", metaOf(*recipe).title},
                       {"tree_id", treeId},
                       {"kind", recipeKindDbValue(kind)}};
    } catch (const std::exception &error) {
        co_return Json{{"ok", false}, {"error", "SelectFailed"}, {"message", QString::fromUtf8(error.what())}};
    }
}

// ---- orchard_unselect_recipe ---------------------------------------------------------------------

static QString unselectRecipeDescription() {
    return QStringLiteral(
        "Clear (cancel) the recipe currently selected for a tree + kind. No-op if nothing is selected. Re-selecting the same recipe later "
        "starts a fresh `selected_at` — meaning the ≥3-day rating gate will restart, so warn the user if they have been running this "
        "recipe for a while. The host pauses this call for an explicit user confirmation card.");
}

static Json unselectRecipeSchema() {
    return objectSchema(Json{{"tree_id", {{"type", "string"}}},
                             {"kind", kindProperty()},
                             {"confirmed", {{"type", "boolean"}, {"description", "OPTIONAL defense-in-depth flag. UI card already confirms."}}}},
                        Json{"tree_id", "kind"});
}

static std::optional<QString> unselectRecipeUseMessage(const Json &input) {
    QStringList parts;
    if (const auto kind = nonEmptyArgument(input, "kind")) parts << *kind;
    if (const auto tree = nonEmptyArgument(input, "tree_id")) parts << QStringLiteral("tree: ") + *tree;
    return parts.join(QStringLiteral(", "));
}

// Always the card: only the user's answer may let the loss of the rating wait through (the host
// adds "confirmed" when it runs the approved call).
static PermissionDecision unselectRecipePermission(const Json &) {
    return confirmationCard(QStringLiteral("取消选用配方"),
                            QStringLiteral("取消选用后会丢失已累积的评分窗口进度;若稍后再次选用同一份配方,3 天评分门槛会重新开始计算。"), false);
}

// Arguments are checked before the confirmation, so a call with an unknown kind fails as such
// instead of asking the user about it.
static QCoro::Task<Json> runUnselectRecipe(TreeSelectionsDeps deps, Json input) {
    const QString treeId = requiredArg(input, "tree_id");
    const RecipeKind kind = parseRecipeKindArg(input);
    // Compares with the JSON boolean itself: a missing flag, null, 1 or the text "true" all count
    // as unconfirmed. Nothing has been read or changed at this point.
    if (input.value("confirmed", Json()) != Json(true)) co_return awaitingConfirmation(QStringLiteral("cancellation"));
    // The row supplies the recipe id for the reply, which cannot be had once it is cleared.
    // Finding none is a success with action "noop", so a repeated call does no harm.
    const std::optional<TreeRecipeSelection> current = co_await deps.selections->getActive(kind, treeId);
    if (!current)
        co_return Json{{"ok", true}, {"action", "noop"}, {"tree_id", treeId}, {"kind", recipeKindDbValue(kind)},
                       {"message", "Nothing was selected for this kind."}};
    try {
        co_await deps.selections->unselect(kind, treeId);
    } catch (const std::exception &error) {
        co_return Json{{"ok", false}, {"error", "UnselectFailed"}, {"message", QString::fromUtf8(error.what())}};
    }
    // The selection is already cleared here, so a title that cannot be read becomes null and does
    // not turn the reply into a failure.
    const std::optional<QString> title = co_await recipeTitle(*deps.recipes, kind, current->recipeId);
    co_return Json{{"ok", true},
                   {"action", "unselected"},
                   {"previous_recipe_id", current->recipeId},
                   {"previous_recipe_title", title},
                   {"tree_id", treeId},
                   {"kind", recipeKindDbValue(kind)}};
}

// ---- The tools as declared ----

const OrchardToolSpec<TreeSelectionsDeps> kListTreeSelectionsSpec{
    .name = "orchard_list_tree_selections",
    .description = listTreeSelectionsDescription,
    .schema = listTreeSelectionsSchema,
    .run = runListTreeSelections,
    .readOnly = true,
    .useMessage = listTreeSelectionsUseMessage,
    .resultCard = listTreeSelectionsCard,
};

// The header's extern declaration gives this constant external linkage, which it needs as a
// template argument of SelectRecipeTool. Designated initializers have to follow the member order
// of OrchardToolSpec.
const OrchardToolSpec<SelectRecipeDeps> kSelectRecipeSpec{
    .name = "orchard_select_recipe",
    .description = selectRecipeDescription,
    .schema = selectRecipeSchema,
    .run = runSelectRecipe,
    .useMessage = selectRecipeUseMessage,
};

// `confirmed` and `permission` belong with the flag test in runUnselectRecipe, which still refuses
// a call that arrives without the flag.
const OrchardToolSpec<TreeSelectionsDeps> kUnselectRecipeSpec{
    .name = "orchard_unselect_recipe",
    .description = unselectRecipeDescription,
    .schema = unselectRecipeSchema,
    .run = runUnselectRecipe,
    .confirmed = true,
    .useMessage = unselectRecipeUseMessage,
    .permission = unselectRecipePermission,
};

}  // namespace tl::orchard
