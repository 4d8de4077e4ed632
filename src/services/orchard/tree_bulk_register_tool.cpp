/*
 * Registers a list of trees for the signed-in user in one tool call, classifying the species of
 * each item before anything is stored for it. The schema and description tell the model what to
 * send; the run function checks the list again, works through it in order and sorts items into
 * created, failed and pending. Problems with the call as a whole throw before the first tree is
 * written, while a problem with one item is recorded and the loop goes on. Trees created before a
 * later item fails therefore remain.
 */
#include "services/orchard/tree_bulk_register_tool.h"

#include "services/orchard/tree_tools.h"
#include "utils/errors.h"

namespace tl::orchard {
namespace {

// ToolArgumentError carries its message as text of its own, so it is asked first; any other
// exception falls back to what(), read as UTF-8.
QString errorText(const std::exception &error) {
    if (const auto *argument = dynamic_cast<const ToolArgumentError *>(&error)) return argument->text();
    return QString::fromUtf8(error.what());
}

}  // namespace

// The result keys named here, `pending_choices`, `failed` and `created`, are the ones
// runBulkRegisterTrees writes, so a renamed key must change in both places.
static QString bulkRegisterTreesDescription() {
    return QStringLiteral(
        "Register MULTIPLE trees in a single call. Use when the user lists several plants at once. Each item mirrors "
        "`orchard_register_tree` args (identity only — no height/trunk/pot_*). Prefer this over many parallel "
        "`orchard_register_tree` calls. Each item runs the same classifier-based species identification as "
        "`orchard_register_tree`; items the classifier cannot identify (or that resolve to a species not yet in our dictionary) "
        "end up in the result's top-level `pending_choices` array (NOT `failed`) and are skipped — clarify them with the user, "
        "then re-call this tool with ONLY those clarified items (do NOT re-send anything already in `created`).");
}

static Json bulkRegisterTreesSchema() {
    // Only the species wording is required of an item. The planting mode and growth stage choices
    // come from shared functions, so they need no second list here.
    const Json item{
        {"type", "object"},
        {"properties",
         {{"species_canonical_name",
           {{"type", "string"},
            {"description",
             "User's raw wording for the plant (Chinese / English / dictionary canonical_name all work). Each item runs the same "
             "classifier-based identification as orchard_register_tree. Items the classifier can't identify, or that resolve to a "
             "species not in our dictionary, end up in the top-level `pending_choices` array (with a `kind` field) — clarify with "
             "the user, then re-call only those items. Required."}}},
          {"cultivar_name", {{"type", "string"}}},
          {"plant_date", {{"type", "string"}, {"format", "date"}}},
          {"purchase_date", {{"type", "string"}, {"format", "date"}}},
          {"nursery_age_years", {{"type", "number"}}},
          {"planting_mode", {{"type", "string"}, {"enum", plantingModeEnum()}}},
          {"grafting_info", {{"type", "string"}, {"description", "DEPRECATED free-form; prefer `grafting`."}}},
          {"grafting", graftingSchema("Structured grafting info; see orchard_register_tree.")},
          {"growth_stage_override", {{"type", "string"}, {"enum", growthStageEnum()}}},
          {"location", {{"type", "string"}}},
          {"description",
           {{"type", "string"},
            {"description", "Optional free-form per-tree note (state / history / quirks). Same semantics as orchard_register_tree."}}}}},
        {"required", {"species_canonical_name"}}};
    // The array bounds are repeated as checks in runBulkRegisterTrees, so the run does not depend
    // on the sender having obeyed the schema. The description spells out 50 in words, so a change
    // to kBulkRegisterMaxBatch must be made there too.
    return Json{{"type", "object"},
                {"properties",
                 {{"trees",
                   {{"type", "array"},
                    {"minItems", 1},
                    {"maxItems", kBulkRegisterMaxBatch},
                    {"items", item},
                    {"description", "Array of tree definitions. Max 50 per call to keep failures recoverable."}}}}},
                {"required", {"trees"}},
                {"additionalProperties", false}};
}

// Shows the number of items, such as "3 trees", and an empty text when the list is missing, empty
// or not an array. It reads the raw input, so it must cope with arguments the run would reject.
static std::optional<QString> bulkRegisterTreesUseMessage(const Json &input) {
    const auto it = input.find("trees");
    if (it == input.end() || !it->is_array() || it->empty()) return QString();
    return QString::number(it->size()) + QStringLiteral(" trees");
}

// Takes the dependencies and input by value, so that they live in the coroutine across its many
// suspensions.
static QCoro::Task<Json> runBulkRegisterTrees(BulkRegisterTreesDeps deps, Json input) {
    const auto list = input.find("trees");
    if (list == input.end() || !list->is_array() || list->empty())
        throw ToolArgumentError(QStringLiteral("trees must be a non-empty array"));
    const Json items = *list;
    // Exactly the maximum is accepted; one more rejects the whole call with nothing written,
    // instead of registering a part of the list.
    if (items.size() > size_t(kBulkRegisterMaxBatch))
        throw ToolArgumentError(QStringLiteral("trees exceeds max batch size of %1 (got %2)").arg(kBulkRegisterMaxBatch).arg(items.size()));
    // Read once, so that all trees of the call get the same owner. A missing callback counts as
    // not signed in.
    const std::optional<QString> userId = deps.currentUserId ? deps.currentUserId() : std::nullopt;
    if (!userId) throw StateError(QStringLiteral("Not signed in: trees belong to a signed-in user."));
    // One time for the whole call: trees without a plant date share it, and their creation time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Only the display references need the dictionary; without it they name the trees without their species.
    const QList<SpeciesEntity> species = co_await listSpeciesOrEmpty(*deps.species);

    Json created = Json::array();
    Json failed = Json::array();
    Json pending = Json::array();
    // One item at a time: each is classified and written before the next is asked about.
    for (size_t i = 0; i < items.size(); ++i) {
        // Such an entry is reported by index alone, without the "input" echo that other failures
        // carry.
        if (!items[i].is_object()) {
            failed.push_back(Json{{"index", i}, {"error", "item is not an object"}});
            continue;
        }
        const Json item = items[i];
        try {
            const std::optional<QString> wording = textArgument(item, "species_canonical_name");
            if (!wording || wording->trimmed().isEmpty()) throw ToolArgumentError(QStringLiteral("species_canonical_name is required"));
            // Comes before the classifier, so an item whose dates are rejected here costs no
            // classification.
            const TreeEntity identity = readRegistrationDates(item, now);
            const QString phrase = buildClassifierInput(*wording, textArgument(item, "cultivar_name"));
            // Asked for again with each item; without a source the classifier gets a null account.
            SessionCostAccumulator *cost = deps.sessionCost ? deps.sessionCost() : nullptr;
            const SpeciesClassification found = co_await deps.classifier->classify(phrase, cost);
            // Anything but a match goes to pending and stores nothing. Of the remaining kinds only
            // uncertain keeps its own label; the others are reported as
            // "species_not_in_dictionary".
            if (found.kind != SpeciesClassificationKind::matched) {
                const bool uncertain = found.kind == SpeciesClassificationKind::uncertain;
                // `user_input` is the phrase the classifier was given, built from the species
                // wording and the cultivar name, not the raw field.
                Json entry{{"index", i}, {"kind", uncertain ? "species_uncertain" : "species_not_in_dictionary"}, {"user_input", phrase}};
                if (found.classifierSpeciesGuess) entry["classifier_species_guess"] = *found.classifierSpeciesGuess;
                // An uncertain result carries no reason; the other label always has one, with a
                // default text when the classifier gave none.
                if (!uncertain) entry["reason"] = found.reason.value_or(QStringLiteral("not in dictionary"));
                pending.push_back(std::move(entry));
                continue;
            }
            const TreeEntity tree = co_await completeMatchedTree(identity, item, found, *userId, *deps.cultivars);
            const TreeEntity stored = co_await deps.trees->createTree(tree);
            // Built from the tree the repository returned, not the one sent to it, so the reply
            // describes what was stored. The index is the zero-based position in this call's
            // array: an item pending at index 4 may come back at index 0 in the next call.
            created.push_back(Json{{"index", i},
                                   {"tree_id", stored.id},
                                   {"display_ref", buildTreeDisplayRef(stored, findSpeciesInList(species, stored.speciesId))},
                                   {"species_id", found.species->id},
                                   {"species_canonical_name", found.species->canonicalName},
                                   {"cultivar", stored.cultivarName},
                                   {"planting_mode", plantingModeText(stored.plantingMode)},
                                   {"resolved_growth_stage", growthStageDbValue(stored.resolvedGrowthStage())}});
        } catch (const std::exception &error) {
            // Catches a failure of any step for this item, including the classifier and the write,
            // and keeps the input beside the error so that the item can be corrected and sent
            // again.
            failed.push_back(Json{{"index", i}, {"input", item}, {"error", errorText(error)}});
        }
    }

    // The braced list is evaluated left to right, so created.size() is read before the array is
    // moved away; the moves of failed and pending must also stay below. With 5 items, 3 created, 1
    // failed and 1 pending, `ok` is false although three trees exist.
    Json result{{"ok", failed.empty() && pending.empty()},
                {"requested_count", items.size()},
                {"created_count", created.size()},
                {"failed_count", failed.size()},
                {"pending_count", pending.size()},
                {"created", std::move(created)}};
    // The failed and pending arrays appear only when they hold something; their counts are present
    // either way.
    if (!failed.empty()) result["failed"] = std::move(failed);
    if (!pending.empty()) {
        result["pending_choices"] = std::move(pending);
        // Repeats the instruction to send only clarified items, because the loop does not compare
        // its items with those of an earlier call.
        result["pending_message"] =
            "Some items could not be identified by the classifier (`kind=\"species_uncertain\"`) or named a fruit not yet in our "
            "supported dictionary (`kind=\"species_not_in_dictionary\"`). For each pending item, ask the user the right follow-up "
            "based on its `kind`, then re-call orchard_bulk_register_trees with ONLY those clarified items (use the user's "
            "clarified wording as `species_canonical_name`).";
    }
    co_return result;
}

// ---- The tools as declared ----

const OrchardToolSpec<BulkRegisterTreesDeps> kBulkRegisterTreesSpec{
    .name = "orchard_bulk_register_trees",
    .description = bulkRegisterTreesDescription,
    .schema = bulkRegisterTreesSchema,
    .run = runBulkRegisterTrees,
    .useMessage = bulkRegisterTreesUseMessage,
};

}  // namespace tl::orchard
