/*
 * Implements the tools through which the model registers, updates and deletes trees, together with
 * the argument readers they share. Each tool is a spec at the end that ties a schema and
 * descriptive text to a run coroutine taking its dependencies and the JSON input by value. The run
 * functions validate first, then go through the tree repository, and answer with JSON. Expected
 * refusals such as an unknown tree or a missing confirmation come back as results with an error
 * code the model can act on, while malformed arguments throw. Registration also asks a classifier
 * for the species before it stores the tree, and writes the care and pest history afterwards
 * because those rows need the new tree's id.
 */
#include "services/orchard/tree_tools.h"

#include <QUuid>

#include "services/orchard/care_log_tools.h"
#include "utils/errors.h"

#include <stdexcept>

namespace tl::orchard {
namespace {

// Null counts as absent for the fields that cannot be cleared.
bool given(const Json &input, const char *key) { return input.contains(key) && !input[key].is_null(); }

// Throws where treeNotFound returns a result: a call without an id is malformed, while an id that
// matches nothing is an ordinary answer. Callers run it first, before they touch the repository.
QString requiredTreeId(const Json &input) {
    const std::optional<QString> id = textArgument(input, "tree_id");
    if (!id) throw ToolArgumentError(QStringLiteral("tree_id is required"));
    return *id;
}

// Also the answer for a tree that was deleted earlier, since getTreeById gives none for it. The id
// is echoed so the model can see which one failed.
Json treeNotFound(const QString &id) { return Json{{"ok", false}, {"error", "Tree not found"}, {"tree_id", id}}; }

// The input is trimmed and then compared exactly, case included. The tool's description and schema
// spell both phrases out again, so a change here has to be made there too.
const QString kDeleteAll = QStringLiteral("DELETE ALL");
const QString kDeleteAllZh = QStringLiteral("全部删除");

}  // namespace

// Shared by the update and the registration schema. The three property names are the keys
// encodeGraftingArgs reads, and registration writes extra descriptions under them, so all three
// places must agree on the names.
Json graftingSchema(const char *description) {
    return Json{{"type", "object"},
                {"description", description},
                {"properties",
                 {{"kind", {{"type", "string"}, {"enum", {"seedling", "grafted", "cutting", "unknown"}}}},
                  {"rootstock", {{"type", "string"}}},
                  {"scion", {{"type", "string"}}}}},
                {"required", {"kind"}}};
}

// Turns a tool argument into a time, or throws with the key and the text in the message.
// "2024-05-01" has 10 characters and becomes local midnight of that day; "2024-05-01T08:30:00Z"
// has 20, skips the date branch and keeps its time and its UTC zone.
QDateTime parseToolDate(const Json &value, const char *key) {
    const QString text = value.is_string() ? fromStd(value.get<std::string>()) : QString();
    // A date alone is midnight where the user is; Qt reads zone-less times as local time.
    // Qt reads the date part of a date-time as a date too: only a bare date is a day.
    const QDate date = text.size() == 10 ? QDate::fromString(text, Qt::ISODate) : QDate();
    // A 10-character text that is no real day, such as "2024-02-30", falls through to the
    // date-time parser, which rejects it as well.
    QDateTime time = date.isValid() ? QDateTime(date, QTime(0, 0)) : QDateTime::fromString(text, Qt::ISODateWithMs);
    // A value that is not a string was turned into empty text above and ends here too, so a number
    // is refused and not read as a timestamp.
    if (!time.isValid())
        throw std::invalid_argument(QStringLiteral("%1 is not an ISO-8601 date: \"%2\"").arg(QLatin1String(key), text).toStdString());
    return time;
}

// Never refuses: both a missing argument and text that plantingModeFromText does not know give
// pot. A caller that must keep a stored mode therefore has to check that the argument is present
// before calling, as the update does.
PlantingMode parsePlantingModeArg(const std::optional<QString> &text) {
    return text ? plantingModeFromText(*text).value_or(PlantingMode::pot) : PlantingMode::pot;
}

// None means "no override", so an empty string clears a stored one. Other text is tried as a
// database value first and then as the enum's own name; text that is neither throws, so a misspelt
// stage cannot silently clear the override.
std::optional<GrowthStage> parseGrowthStageArg(const std::optional<QString> &text) {
    if (!text || text->isEmpty()) return std::nullopt;
    if (auto stage = tryGrowthStageFromDbValue(text)) return stage;
    for (GrowthStage s : allGrowthStages())
        if (growthStageName(s) == *text) return s;
    throw ToolArgumentError(QStringLiteral("Unknown growth_stage: ") + *text);
}

// Null, other non-string values and blank text all give none, which clears the note on an update.
// "  leans left " is stored as "leans left".
std::optional<QString> normaliseDescription(const Json &value) {
    if (!value.is_string()) return std::nullopt;
    const QString text = fromStd(value.get<std::string>()).trimmed();
    return text.isEmpty() ? std::nullopt : std::optional(text);
}

// Builds the grafting column from either form of the argument. An object under "grafting" wins and
// grafting_info is then not looked at; otherwise the trimmed free text is stored as it is. With
// neither usable the result is none, which empties the column. For example kind "grafted",
// rootstock " sour orange " and scion "" encode as grafted on "sour orange" with no scion.
std::optional<QString> encodeGraftingArgs(const Json &arguments) {
    auto trimmedOrNone = [](const Json &obj, const char *key) -> std::optional<QString> {
        const std::optional<QString> text = textArgument(obj, key);
        if (!text || text->trimmed().isEmpty()) return std::nullopt;
        return text->trimmed();
    };
    // The contains test has to come first: indexing a const JSON object with a key it lacks is
    // undefined behaviour.
    if (arguments.contains("grafting") && arguments["grafting"].is_object()) {
        const Json &g = arguments["grafting"];
        // "unknown", a missing kind and any unlisted text match no branch below, so info.kind
        // keeps the default GraftingInfo gives it.
        const QString kind = textArgument(g, "kind").value_or(QString()).trimmed();
        GraftingInfo info;
        if (kind == QLatin1String("seedling")) info.kind = GraftingKind::seedling;
        else if (kind == QLatin1String("grafted")) info.kind = GraftingKind::grafted;
        else if (kind == QLatin1String("cutting")) info.kind = GraftingKind::cutting;
        info.rootstock = trimmedOrNone(g, "rootstock");
        info.scion = trimmedOrNone(g, "scion");
        return info.encodeToColumn();
    }
    return trimmedOrNone(arguments, "grafting_info");
}

// Finds the dictionary entry for a cultivar name within one species. Both sides are lowercased and
// the wanted name is trimmed too, so " FUJI " matches a canonical name "Fuji". The first match in
// list order wins. None is a normal outcome and not an error: the tree still has its cultivar
// name. The repository is taken by reference, so the caller must keep it alive until the task has
// finished.
QCoro::Task<std::optional<QString>> resolveCultivarId(std::optional<QString> name, const CultivarRepository &cultivars,
                                                     std::optional<QString> speciesId) {
    const QString wanted = name.value_or(QString()).trimmed().toLower();
    // Without a species there is no list to search, and a blank name must not match an entry whose
    // own name happens to be empty.
    if (!speciesId || wanted.isEmpty()) co_return std::nullopt;
    QList<CultivarEntity> list;
    try {
        list = co_await cultivars.listBySpecies(*speciesId);
    } catch (const std::exception &) {
        co_return std::nullopt;  // the tree keeps its cultivar as text
    }
    for (const CultivarEntity &c : list) {
        // Placeholder entries are passed over, so a name can never bind a tree to one of them.
        if (c.isUnspecified) continue;
        QStringList names{c.displayNameZh, c.canonicalName};
        if (c.displayNameEn) names << *c.displayNameEn;
        names << c.aliases;
        for (const QString &n : names)
            if (n.toLower() == wanted) co_return c.id;
    }
    co_return std::nullopt;
}

// Joins the two arguments into one phrase for the classifier without repeating the cultivar.
// "apple" with "Fuji" gives "Fuji apple"; "Fuji apple" with "Fuji" stays as it is. The containment
// test is case-sensitive. If one side is blank, the other is returned alone.
QString buildClassifierInput(const QString &wording, const std::optional<QString> &cultivar) {
    const QString w = wording.trimmed();
    const QString c = cultivar.value_or(QString()).trimmed();
    if (w.isEmpty()) return c;
    if (!c.isEmpty() && !w.contains(c)) return c + QLatin1Char(' ') + w;
    return w;
}

// Reads the arguments that can be malformed, which are the dates and the growth stage, so that
// they throw before the classifier is asked. The tree it returns is incomplete: id, owner, species
// and cultivar are filled in by completeMatchedTree.
TreeEntity readRegistrationDates(const Json &input, const QDateTime &now) {
    TreeEntity tree;
    // A missing or null plant_date means planted now, while a missing purchase date stays empty.
    tree.plantDate = given(input, "plant_date") ? parseToolDate(input["plant_date"], "plant_date") : now;
    if (given(input, "purchase_date")) tree.purchaseDate = parseToolDate(input["purchase_date"], "purchase_date");
    tree.plantingMode = parsePlantingModeArg(textArgument(input, "planting_mode"));
    tree.growthStageOverride = parseGrowthStageArg(textArgument(input, "growth_stage_override"));
    // Both times come from the same value, so a new tree starts with equal creation and update
    // times.
    tree.createdAt = tree.updatedAt = now;
    return tree;
}

// Fills in what depends on the classification. It dereferences found.species without a test, so it
// may only be called for a matched result; runRegisterNewTree returns early for the other two
// kinds. It stores nothing itself, and the finished tree goes to createTree.
QCoro::Task<TreeEntity> completeMatchedTree(TreeEntity tree, Json input, SpeciesClassification found, QString userId,
                                            const CultivarRepository &cultivars) {
    const std::optional<QString> cultivarArg = textArgument(input, "cultivar_name");
    tree.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    tree.userId = userId;
    tree.speciesId = found.species->id;
    // A non-blank name from the call wins over the part the classifier split off. With wording
    // "Fuji apple" and no cultivar_name, the classifier's cultivarPart is used.
    tree.cultivarName = cultivarArg && !cultivarArg->trimmed().isEmpty() ? cultivarArg : found.cultivarPart;
    // Has to follow the two assignments above, as the lookup needs both the species and the final
    // cultivar name.
    tree.cultivarId = co_await resolveCultivarId(tree.cultivarName, cultivars, tree.speciesId);
    // A value that is not a number is passed over without an error and the age stays unset.
    if (given(input, "nursery_age_years") && input["nursery_age_years"].is_number())
        tree.nurseryAgeYears = input["nursery_age_years"].get<double>();
    tree.graftingInfo = encodeGraftingArgs(input);
    tree.description = input.contains("description") ? normaliseDescription(input["description"]) : std::nullopt;
    if (const auto location = textArgument(input, "location")) tree.locationName = location->trimmed();
    co_return tree;
}

// Returned and not thrown, so the model reads the instruction to stop as the tool's answer. The
// noun completes the sentence: "deletion" gives "The user has not confirmed this deletion."
Json awaitingConfirmation(const QString &noun) {
    return Json{{"ok", false},
                {"error", "AwaitingUserConfirmation"},
                {"message", QStringLiteral("STOP. The user has not confirmed this %1. Wait for their reply via the confirmation card — do "
                                           "NOT call this tool again in the same turn.")
                                .arg(noun)}};
}

// ---- orchard_update_tree_info -------------------------------------------------------------------

static QString updateTreeInfoDescription() {
    return QStringLiteral(
        "Update a tree's identity / lifecycle fields (cultivar, planting mode, purchase/plant dates, nursery age, grafting "
        "info, growth stage override). For logging a care event like \"watered today\", use orchard_log_care instead. For "
        "changing soil recipe or fertilizer plan, direct the user to the Recipe layer.");
}

static Json updateTreeInfoSchema() {
    // The empty string is added to the allowed stages because an update can clear an override.
    // Registration uses the plain list, as a new tree has nothing to clear.
    Json stages = growthStageEnum();
    stages.push_back("");
    return Json{
        {"type", "object"},
        {"properties",
         {{"tree_id", {{"type", "string"}}},
          {"cultivar_name", {{"type", "string"}}},
          {"plant_date", {{"type", "string"}, {"format", "date"}}},
          {"purchase_date", {{"type", "string"}, {"format", "date"}}},
          {"nursery_age_years", {{"type", "number"}}},
          {"planting_mode", {{"type", "string"}, {"enum", plantingModeEnum()}}},
          {"grafting_info", {{"type", "string"}, {"description", "DEPRECATED free-form; prefer `grafting`."}}},
          {"grafting", graftingSchema("Structured grafting info; see orchard_register_tree.")},
          {"growth_stage_override",
           {{"type", "string"},
            {"enum", stages},
            {"description", "Set to a stage name to override automatic classification, or \"\" (empty string) to CLEAR a previous override."}}},
          {"description",
           {{"type", "string"},
            {"description",
             "Free-form per-tree note (state / history / quirks). Pass the new full text to overwrite, or \"\" (empty string) to "
             "CLEAR. Omit to leave unchanged."}}}}},
        {"required", {"tree_id"}},
        {"additionalProperties", false}};
}

// A missing id gives an empty text here and does not throw; runUpdateTreeInfo is what rejects the
// call.
static std::optional<QString> updateTreeInfoUseMessage(const Json &input) {
    return textArgument(input, "tree_id").value_or(QString());
}

// Changes a copy of the stored tree and saves the copy whole, so fields the call does not mention
// keep their values. The arguments follow two rules. Those that cannot be cleared are tested with
// given(), so null leaves them alone. Grafting, the stage override and the description are tested
// with contains(), so a key that is present with an empty value clears the field.
static QCoro::Task<Json> runUpdateTreeInfo(UpdateTreeInfoDeps deps, Json input) {
    const QString id = requiredTreeId(input);
    const std::optional<TreeEntity> stored = co_await deps.trees->getTreeById(id);
    if (!stored) co_return treeNotFound(id);

    // Every value is read before anything is saved, so a malformed argument writes nothing.
    TreeEntity tree = *stored;
    if (given(input, "cultivar_name")) tree.cultivarName = textArgument(input, "cultivar_name");
    if (given(input, "plant_date")) tree.plantDate = parseToolDate(input["plant_date"], "plant_date");
    if (given(input, "purchase_date")) tree.purchaseDate = parseToolDate(input["purchase_date"], "purchase_date");
    if (given(input, "nursery_age_years") && input["nursery_age_years"].is_number())
        tree.nurseryAgeYears = input["nursery_age_years"].get<double>();
    // The given() test matters here: without it, an update that does not mention the mode would
    // set the tree to pot.
    if (given(input, "planting_mode")) tree.plantingMode = parsePlantingModeArg(textArgument(input, "planting_mode"));
    // The column is replaced and not merged. Sending only kind "grafted" drops a rootstock stored
    // earlier, so a caller has to send every part it wants to keep.
    if (input.contains("grafting") || input.contains("grafting_info")) tree.graftingInfo = encodeGraftingArgs(input);
    if (input.contains("growth_stage_override")) tree.growthStageOverride = parseGrowthStageArg(textArgument(input, "growth_stage_override"));
    if (input.contains("description")) tree.description = normaliseDescription(input["description"]);

    // A renamed cultivar, or a named one never matched, is looked up in the dictionary again.
    const bool renamed = input.contains("cultivar_name") && tree.cultivarName != stored->cultivarName;
    // A tree holding "Fuji" without an id is looked up again on any update, even one that changes
    // another field, so it picks up an entry added to the dictionary later.
    const bool unresolved = !tree.cultivarName.value_or(QString()).trimmed().isEmpty() && !stored->cultivarId;
    // When a new name has no match the id becomes none, so the id of the former cultivar does not
    // stay attached to the new name.
    if (renamed || unresolved) tree.cultivarId = co_await resolveCultivarId(tree.cultivarName, *deps.cultivars, tree.speciesId);

    // The answer below is built from the tree updateTree returns, so age and stage reflect the
    // values just saved.
    const TreeEntity saved = co_await deps.trees->updateTree(tree);
    const QString ref = co_await resolveTreeDisplayRef(saved, *deps.species);
    // Names the keys that were sent, not the values that differ: sending planting_mode "pot" for a
    // potted tree still lists planting_mode. The tree id and the call's own id are not fields of
    // the tree and are left out.
    Json fields = Json::array();
    for (auto it = input.begin(); it != input.end(); ++it)
        if (it.key() != "tree_id" && it.key() != "_tool_use_id") fields.push_back(it.key());
    co_return Json{{"ok", true},
                   {"tree_id", id},
                   {"display_ref", ref},
                   {"updated_fields", std::move(fields)},
                   {"effective_age_years", roundedAge(saved.effectiveAgeYears())},
                   {"resolved_growth_stage", growthStageDbValue(saved.resolvedGrowthStage())}};
}

// ---- orchard_delete_tree ------------------------------------------------------------------------

static QString deleteTreeDescription() {
    return QStringLiteral(
        "Permanently delete a tree from the orchard. Its past care logs and pest reports are kept but no longer belong to a "
        "listed tree. The host pauses this call for an explicit user confirmation card — just invoke it directly with the "
        "tree_id; do NOT ask the user in text first.\n\nWARNING: DO NOT use this tool sequentially in a loop to delete "
        "multiple trees, as it will trigger multiple annoying UI confirmation cards. If you need to clear the entire "
        "orchard, use orchard_delete_all_trees instead.");
}

// "confirmed" is optional here although runDeleteTree refuses to work without it, because the host
// supplies the flag once the user has approved the card.
static Json deleteTreeSchema() {
    return Json{{"type", "object"},
                {"properties",
                 {{"tree_id", {{"type", "string"}}},
                  {"confirmed",
                   {{"type", "boolean"},
                    {"description",
                     "OPTIONAL defense-in-depth flag. The host already confirms with the user via a UI card; this exists only so a "
                     "misconfigured caller cannot bypass confirmation. Set to true if you have already received UI confirmation."}}}}},
                {"required", {"tree_id"}},
                {"additionalProperties", false}};
}

static std::optional<QString> deleteTreeUseMessage(const Json &input) {
    return textArgument(input, "tree_id").value_or(QString());
}

// Always the card: the model could write "confirmed": true itself, and only the user's answer
// may let a deletion through (the host adds the flag when it runs the approved call).
static PermissionDecision deleteTreePermission(const Json &) {
    return confirmationCard(QStringLiteral("删除整棵植物"), QStringLiteral("即将永久删除这棵植物,删除后无法恢复。"));
}

// Refuses an unconfirmed call before reading the tree, so such a call learns nothing about whether
// the id exists.
static QCoro::Task<Json> runDeleteTree(TreeDeletionDeps deps, Json input) {
    const QString id = requiredTreeId(input);
    if (!isConfirmed(input)) co_return awaitingConfirmation(QStringLiteral("deletion"));
    // Read before the deletion, because getTreeById gives none afterwards and the answer still
    // needs the tree's name, species and cultivar.
    const std::optional<TreeEntity> tree = co_await deps.trees->getTreeById(id);
    if (!tree) co_return treeNotFound(id);
    co_await deps.trees->deleteTree(id);
    const QString ref = co_await resolveTreeDisplayRef(*tree, *deps.species);
    co_return Json{{"deleted", true},
                   {"tree_id", id},
                   {"display_ref", ref},
                   {"species_id", tree->speciesId},
                   {"cultivar", tree->cultivarName}};
}

// ---- orchard_delete_all_trees -------------------------------------------------------------------

static QString deleteAllTreesDescription() {
    return QStringLiteral(
        "DESTRUCTIVE: permanently delete ALL trees of the current user (their past care logs and pest reports are kept). Use "
        "only when the user explicitly asks to clear / wipe / reset the entire orchard. The host pauses this call for an "
        "explicit user confirmation card. Pass acknowledgement exactly \"DELETE ALL\" or \"全部删除\" so a bypassing caller "
        "cannot wipe the orchard without the typing-test guard.");
}

// The phrase is required from the model while the flag is optional, as the host adds that one.
// runDeleteAllTrees demands both.
static Json deleteAllTreesSchema() {
    return Json{{"type", "object"},
                {"properties",
                 {{"confirmed", {{"type", "boolean"}, {"description", "OPTIONAL defense-in-depth flag. UI card already confirms."}}},
                  {"acknowledgement",
                   {{"type", "string"},
                    {"description", "Verbatim safety phrase — MUST be \"DELETE ALL\" or \"全部删除\". Any other value is rejected."}}}}},
                {"required", {"acknowledgement"}},
                {"additionalProperties", false}};
}

// Ignores its input, so neither a "confirmed" flag nor a correct phrase in the call avoids the
// card.
static PermissionDecision deleteAllTreesPermission(const Json &) {
    return confirmationCard(QStringLiteral("清空整个果园"), QStringLiteral("即将永久删除所有植物,操作不可恢复。"));
}

// Passes two gates, the confirmation flag and then the typed phrase, before it lists any tree.
// Trees are deleted one after another through the same deleteTree as a single deletion, so a run
// can end with some gone and some left; the answer names both groups.
static QCoro::Task<Json> runDeleteAllTrees(TreeDeletionDeps deps, Json input) {
    if (!isConfirmed(input)) co_return awaitingConfirmation(QStringLiteral("mass deletion"));
    // Surrounding blanks are forgiven but case is not: " DELETE ALL " passes and "delete all" is
    // rejected. A missing phrase becomes empty text and is rejected as well.
    const QString phrase = textArgument(input, "acknowledgement").value_or(QString()).trimmed();
    if (phrase != kDeleteAll && phrase != kDeleteAllZh)
        co_return Json{{"ok", false},
                       {"error", "InvalidAcknowledgement"},
                       {"message", QStringLiteral("acknowledgement must be exactly \"%1\" or \"%2\". Got: \"%3\". Ask the user to confirm "
                                                  "again and retry.")
                                       .arg(kDeleteAll, kDeleteAllZh, phrase)}};
    const QList<TreeEntity> trees = co_await deps.trees->getAllTrees();
    // An empty orchard counts as success, and the species list is then not loaded.
    if (trees.isEmpty()) co_return Json{{"ok", true}, {"deleted_count", 0}, {"message", "Orchard is already empty."}};
    // Without the dictionary the references name the trees without their species.
    const QList<SpeciesEntity> species = co_await listSpeciesOrEmpty(*deps.species);
    Json deleted = Json::array();
    Json failed = Json::array();
    for (const TreeEntity &tree : trees) {
        // Built before the deletion, as both the success and the failure entry use it. The species
        // come from the list loaded once above, which spares a lookup per tree.
        const QString ref = buildTreeDisplayRef(tree, findSpeciesInList(species, tree.speciesId));
        // The try sits inside the loop, so one tree that cannot be deleted does not stop the rest.
        // With three trees and one failure the answer has ok false, deleted_count 2 and
        // failed_count 1.
        try {
            co_await deps.trees->deleteTree(tree.id);
            deleted.push_back(Json{{"tree_id", tree.id}, {"display_ref", ref}, {"species_id", tree.speciesId}, {"cultivar", tree.cultivarName}});
        } catch (const std::exception &error) {
            failed.push_back(Json{{"tree_id", tree.id}, {"display_ref", ref}, {"species_id", tree.speciesId}, {"error", error.what()}});
        }
    }
    // Order matters in this list: braced initialisers are evaluated from left to right, so
    // deleted.size() is read before the array is moved away. Putting "deleted" ahead of its count
    // would break that.
    Json result{{"ok", failed.empty()}, {"deleted_count", deleted.size()}, {"failed_count", failed.size()}, {"deleted", std::move(deleted)}};
    if (!failed.empty()) result["failed"] = std::move(failed);
    co_return result;
}

// ---- orchard_register_tree ----------------------------------------------------------------------

namespace {

Json initialPestReportsSchema() {
    // Taken from the enum's own list, so a new outcome appears in the schema without a change
    // here.
    Json outcomes = Json::array();
    for (PestOutcome o : allPestOutcomes()) outcomes.push_back(dbValue(o));
    return Json{
        {"type", "array"},
        {"maxItems", 10},
        {"description",
         "Optional historical pest/disease incidents reported on this tree BEFORE registration (e.g. \"春天闹过一次蚜虫，已经治好了\"). "
         "Each item becomes a pest_reports row; the server tries to match `pest_name` against the public pest dictionary. "
         "Unmatched entries fall back to a `pest_treatment` care-log so the information is never silently dropped."},
        {"items",
         {{"type", "object"},
          {"properties",
           {{"pest_name",
             {{"type", "string"},
              {"description",
               "Free-form pest name. Matched case-insensitively against the dictionary's canonical_name / display_name_zh / "
               "display_name_en / aliases (e.g. \"蚜虫\" / \"aphid\" / \"Aphis gossypii\"). Prefer the most common Chinese name."}}},
            {"reported_at",
             {{"type", "string"},
              {"format", "date"},
              {"description", "When the incident occurred. Approximate dates are fine (\"今年春天\" → \"YYYY-03-15\"). Defaults to today."}}},
            {"severity",
             {{"type", "integer"},
              {"minimum", 1},
              {"maximum", 5},
              {"description", "1 = minor, 3 = typical default, 5 = severe. Omit when unclear — server defaults to 3."}}},
            {"affected_parts",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description", "Free-form list, e.g. [\"leaf\", \"stem\"] / [\"叶片\"]."}}},
            {"outcome",
             {{"type", "string"},
              {"enum", outcomes},
              {"description",
               "Defaults to \"ongoing\" for current incidents; use \"resolved\" when the user says \"已经治好了 / 处理完了\"."}}},
            {"notes", {{"type", "string"}}}}},
          {"required", {"pest_name"}}}}};
}

// The answer when the classifier names no species; nothing has been stored at this point. The
// phrase is the classifier input, so it can start with the cultivar name. It is joined with + and
// not through arg(), so a "%1" in the user's words stays plain text.
Json uncertainResult(const QString &phrase, const std::optional<QString> &guess) {
    Json result{{"ok", false}, {"error", "species_uncertain"}, {"user_input", phrase}};
    if (guess) result["classifier_species_guess"] = *guess;
    result["message"] = QStringLiteral("The classifier could not confidently identify \"") + phrase +
                        QStringLiteral("\" as any specific fruit-tree species. Ask the user one direct follow-up: \"你说的「") + phrase +
                        QStringLiteral("」具体是哪种水果？例如属于哪个种？\" Wait for their answer, then re-call orchard_register_tree with the "
                                       "clarified wording as `species_canonical_name`.");
    return result;
}

// Unlike the uncertain case, this tells the model not to retry, since rewording cannot add a
// species to the dictionary.
Json notInDictionaryResult(const QString &phrase, const std::optional<QString> &guess, const QString &reason) {
    Json result{{"ok", false}, {"error", "species_not_in_dictionary"}, {"user_input", phrase}};
    if (guess) result["classifier_species_guess"] = *guess;
    result["reason"] = reason;
    // Prefers the species the classifier recognised, so the user is told what is unsupported.
    // Without a guess the phrase itself is quoted.
    const QString name = guess.value_or(phrase);
    result["message"] = QStringLiteral("The classifier identified the user's plant as \"") + name +
                        QStringLiteral("\" but this species is not yet in our supported dictionary. Tell the user politely: \"「") + name +
                        QStringLiteral("」暂未收录到字典，所以暂时无法录入这棵树。可以稍后由管理员补录后再试。\" Do NOT silently fall back to a "
                                       "different species — that just produces wrong-bound trees. Do NOT retry the call with a different "
                                       "species name on the user's behalf.");
    return result;
}

// An item needs nothing but its action_type. "metrics" accepts any keys because they depend on the
// action, for example a pot diameter for repotting and a volume for watering.
Json initialCareLogsSchema() {
    Json item{{"type", "object"},
              {"properties",
               {{"action_type",
                 {{"type", "string"},
                  {"enum", careActionEnum()},
                  {"description", "snake_case DB enum. Most common for onboarding: \"repot\" (换盆) and \"prune\" (修剪)."}}},
                {"performed_at",
                 {{"type", "string"},
                  {"format", "date-time"},
                  {"description",
                   "ISO datetime or date. Prefer an approximate date over fabricating a precise time (e.g. user says \"去年7月\" → "
                   "\"YYYY-07-15\"). Defaults to now if omitted."}}},
                {"notes", {{"type", "string"}}},
                {"metrics",
                 {{"type", "object"},
                  {"additionalProperties", true},
                  {"description",
                   "Structured metrics. Conventions: repot → {\"pot_diameter_cm\": 15, \"pot_material\": \"terracotta\", "
                   "\"soil_mix\": {\"organic\":0.4,\"perlite\":0.3,\"soil\":0.3}}; prune → {\"intensity\": "
                   "\"major\"|\"heavy\"|\"light\"}; water → {\"water_ml\": 500}; fertilize → {\"fertilizer\": \"NPK 10-10-10\", "
                   "\"dose\": \"...\"}."}}}}},
              {"required", {"action_type"}}};
    return Json{{"type", "array"},
                {"maxItems", 20},
                {"items", std::move(item)},
                {"description",
                 "Optional historical care events performed BEFORE registration (e.g. the user says \"去年7月换过15cm盆，3个月前重剪过\"). "
                 "Each item becomes a care_logs row on the newly-created tree. Use sparingly — only for facts the user explicitly "
                 "stated."}};
}

}  // namespace

static QString registerNewTreeDescription() {
    return QStringLiteral(
        "Register a new fruit tree into the user's orchard. Capture the tree's IDENTITY — species (via species_canonical_name), "
        "cultivar, when it was acquired/planted, pot vs ground, grafting info, optional explicit growth stage. Do NOT ask for or "
        "estimate height, trunk diameter, or pot dimensions — the user fills those later. When the user volunteers historical events "
        "(换盆 / 修剪 / 病虫害) in the same message, pass them via `initial_care_logs` and `initial_pest_reports` so they are "
        "recorded in one round-trip.");
}

// Only the user's wording for the plant is required, as the other fields have a default or may
// stay empty. Unlike the update schema it offers a location and the two history lists.
static Json registerNewTreeSchema() {
    Json grafting = graftingSchema(
        "Structured grafting info. Set this when the user tells you about the plant's propagation method. Omit entirely when "
        "unknown.");
    // These lines write into the object graftingSchema returned. On a non-const JSON object,
    // operator[] creates a missing key, so a path that no longer matches would add a stray
    // property and raise no error.
    grafting["properties"]["kind"]["description"] = "seedling=实生苗 (grown from seed, no graft); grafted=嫁接苗; cutting=扦插苗; unknown=用户未说明.";
    grafting["properties"]["rootstock"]["description"] =
        "砧木 variety name. ONLY meaningful when kind=grafted. Examples: \"八棱海棠\" (apple), \"酸橙\" (citrus), \"毛叶枣\" (jujube).";
    grafting["properties"]["scion"]["description"] =
        "接穗 cultivar name. ONLY meaningful when kind=grafted. Examples: \"富士\" / \"奥尼尔\" / \"阳光玫瑰\".";
    Json schema{
        {"type", "object"},
        {"properties",
         {{"species_canonical_name",
           {{"type", "string"},
            {"description",
             "The user's RAW WORDING for the plant — pass exactly what they said this turn (\"百香果\", \"台湾大青枣\", \"钦蜜九号百香果\", "
             "\"牛奶木瓜枣\"). The server runs an independent classifier LLM pass (no chat history) to identify the species + cultivar "
             "from this wording, then verifies the species is in our supported dictionary.\n\nPossible outcomes:\n  * Classifier "
             "matches a known species → tree is written with that species_id.\n  * `{error:\"species_uncertain\"}` → classifier could "
             "not identify the plant. Ask the user one direct follow-up and re-call.\n  * `{error:\"species_not_in_dictionary\"}` → "
             "the plant is real but our app does not yet support it. Tell the user politely; do NOT silently retry with a different "
             "species name.\n\nYou may also pass a dictionary canonical_name directly (\"apple\", \"blueberry\", \"passionfruit\") when "
             "the user gave the species name in English — the classifier handles both. Required."}}},
          {"cultivar_name",
           {{"type", "string"},
            {"description",
             "Specific SUB-variety / cultivar name, e.g. \"Fuji\", \"富士\", \"Thompson Seedless\", \"香水柠檬\", \"奥尼尔\", \"阳光玫瑰\". "
             "Prefer filling this whenever the user names a sub-type. STRICT: NEVER put the species name itself here (apple / 苹果 / "
             "blueberry / 蓝莓 / grape / 葡萄 are WRONG values — if the user only says the species, OMIT this field)."}}},
          {"plant_date",
           {{"type", "string"},
            {"format", "date"},
            {"description",
             "ISO date (YYYY-MM-DD) when the tree was planted into THIS orchard (pot or ground). Default to today if the user just "
             "adds it. If the user says \"3 years old\", use nursery_age_years instead and leave this at today."}}},
          {"purchase_date", {{"type", "string"}, {"format", "date"}, {"description", "ISO date when the user bought/received the plant. Optional."}}},
          {"nursery_age_years", {{"type", "number"}, {"description", "Age of the tree AT PURCHASE, in years."}}},
          {"planting_mode", {{"type", "string"}, {"enum", plantingModeEnum()}, {"description", "Pot (\"pot\") vs ground (\"ground\")."}}},
          {"grafting_info",
           {{"type", "string"},
            {"description",
             "DEPRECATED free-form grafting note (kept for backward compat). Prefer the structured `grafting` object below — if both "
             "are present, `grafting` wins."}}},
          {"grafting", std::move(grafting)},
          {"growth_stage_override",
           {{"type", "string"}, {"enum", growthStageEnum()}, {"description", "Set ONLY when the user explicitly declares a stage."}}},
          {"location", {{"type", "string"}, {"description", "Free-form location label, e.g. \"south balcony\"."}}},
          {"description",
           {{"type", "string"},
            {"description",
             "Optional free-form note about THIS individual plant — state, history, quirks, anything the user wants both themselves "
             "and you (the AI) to remember. Examples: \"三棵实生苗里最弱的一棵\", \"容易日灼，夏天放东向阳台\", \"2024 年得过红蜘蛛\". "
             "Leave out cultivar-level common knowledge (那些走品种字典) — this field is per-tree."}}},
          {"initial_care_logs", initialCareLogsSchema()},
          {"initial_pest_reports", initialPestReportsSchema()}}},
        {"required", {"species_canonical_name"}},
        {"additionalProperties", false}};
    return schema;
}

// Joins whichever of the two names are present: "apple" and "Fuji" give "apple, Fuji", and "apple"
// alone has no comma. With neither, the text is empty.
static std::optional<QString> registerNewTreeUseMessage(const Json &input) {
    QStringList parts;
    for (const char *key : {"species_canonical_name", "cultivar_name"})
        if (const auto text = textArgument(input, key); text && !text->isEmpty()) parts << *text;
    return parts.join(QStringLiteral(", "));
}

// Runs in a fixed order: check wording and session, read the dates, classify, complete and store
// the tree, then write its history. Up to createTree a failure or an early return leaves no tree
// behind; after it, the tree stays whatever happens to the history items.
static QCoro::Task<Json> runRegisterNewTree(RegisterNewTreeDeps deps, Json input) {
    const std::optional<QString> wording = textArgument(input, "species_canonical_name");
    if (!wording || wording->trimmed().isEmpty()) throw ToolArgumentError(QStringLiteral("species_canonical_name is required"));
    const std::optional<QString> userId = deps.currentUserId ? deps.currentUserId() : std::nullopt;
    if (!userId) throw std::runtime_error("Not signed in: trees belong to a signed-in user.");
    // One reading of the clock serves as default plant date, creation time and update time, so the
    // three cannot drift apart while the classifier runs.
    const QDateTime now = QDateTime::currentDateTimeUtc();

    // Everything the model wrote is read before the classifier runs and before anything is stored.
    const TreeEntity identity = readRegistrationDates(input, now);

    const QString phrase = buildClassifierInput(*wording, textArgument(input, "cultivar_name"));
    // The accumulator is optional: with no provider the classifier is handed a null pointer.
    SessionCostAccumulator *cost = deps.sessionCost ? deps.sessionCost() : nullptr;
    const SpeciesClassification found = co_await deps.classifier->classify(phrase, cost);
    // This return and the next are what make found.species usable below, since the remaining kind
    // is a match.
    if (found.kind == SpeciesClassificationKind::uncertain) co_return uncertainResult(phrase, found.classifierSpeciesGuess);
    if (found.kind == SpeciesClassificationKind::notInDictionary)
        co_return notInDictionaryResult(phrase, found.classifierSpeciesGuess, found.reason.value_or(QStringLiteral("not in dictionary")));

    // Refers into found, which lives in this coroutine until it ends. completeMatchedTree receives
    // its own copy, so the reference stays valid across that await.
    const SpeciesEntity &species = *found.species;
    const TreeEntity tree = co_await completeMatchedTree(identity, input, found, *userId, *deps.cultivars);
    const TreeEntity stored = co_await deps.trees->createTree(tree);
    const QString ref = co_await resolveTreeDisplayRef(stored, *deps.species);
    Json result{{"tree_id", stored.id},
                {"display_ref", ref},
                {"species_id", species.id},
                {"species_canonical_name", species.canonicalName},
                {"cultivar", stored.cultivarName},
                {"plant_date", resultDate(stored.plantDate)},
                {"planting_mode", plantingModeText(stored.plantingMode)}};
    // Optional values get a key only when they are set, while the effective age and the resolved
    // stage are computed for every tree.
    if (stored.nurseryAgeYears) result["nursery_age_years"] = *stored.nurseryAgeYears;
    if (stored.growthStageOverride) result["growth_stage_override"] = growthStageDbValue(*stored.growthStageOverride);
    result["effective_age_years"] = roundedAge(stored.effectiveAgeYears());
    result["resolved_growth_stage"] = growthStageDbValue(stored.resolvedGrowthStage());
    // Earlier care and pest incidents the user mentioned: each item is written or listed as
    // failed on its own, and none of them undoes the tree.
    auto careLogs = deps.careLogs;
    auto pests = deps.pests;
    const QString treeId = stored.id, owner = *userId;
    // value() supplies a null JSON when the list was not sent. An empty optional from
    // persistEachItem then leaves the key out of the answer.
    auto writingLogs = persistEachItem(input.value("initial_care_logs", Json()), [careLogs, treeId, owner](Json item) -> QCoro::Task<Json> {
        // Tested inside the item writer and not up front, so a missing repository matters only
        // when there is an item to write, and it fails that item and not the registration.
        if (!careLogs) throw StateError(QStringLiteral("careLogRepositoryProvider read before sign-in."));
        co_return co_await persistInitialCareLog(*careLogs, std::move(item), treeId, owner);
    });
    // Awaited before the pest items are started, so the care logs are finished by the time a pest
    // incident may add one of its own.
    if (std::optional<Json> logs = co_await std::move(writingLogs)) result["initial_care_logs"] = std::move(*logs);
    auto writingReports =
        persistEachItem(input.value("initial_pest_reports", Json()), [careLogs, pests, treeId, owner](Json item) -> QCoro::Task<Json> {
            if (!pests) throw StateError(QStringLiteral("pestRepositoryProvider read before sign-in."));
            if (!careLogs) throw StateError(QStringLiteral("careLogRepositoryProvider read before sign-in."));
            // Tree and owner are set after the item has been parsed, so they come from this
            // registration whatever the item contains. Both repositories are needed because a pest
            // the dictionary does not know is kept as a care log.
            PestIncident incident = pestIncidentFromArguments(item);
            incident.treeId = treeId;
            incident.userId = owner;
            co_return co_await persistPestIncident(*pests, *careLogs, std::move(incident));
        });
    if (std::optional<Json> reports = co_await std::move(writingReports)) result["initial_pest_reports"] = std::move(*reports);
    // Reports on the tree alone: it reads the same when history items failed, and those are found
    // in the two initial_ lists.
    result["message"] = "Tree registered successfully.";
    co_return result;
}

// ---- The tools as declared ----

const OrchardToolSpec<UpdateTreeInfoDeps> kUpdateTreeInfoSpec{
    .name = "orchard_update_tree_info",
    .description = updateTreeInfoDescription,
    .schema = updateTreeInfoSchema,
    .run = runUpdateTreeInfo,
    .useMessage = updateTreeInfoUseMessage,
};

// Sets both guards: the permission callback asks for the card, and runDeleteTree checks the flag
// again for itself. The tool names are repeated in texts above, such as the pointer to
// orchard_delete_all_trees in this tool's description, so a renamed tool needs those texts changed
// too.
const OrchardToolSpec<TreeDeletionDeps> kDeleteTreeSpec{
    .name = "orchard_delete_tree",
    .description = deleteTreeDescription,
    .schema = deleteTreeSchema,
    .run = runDeleteTree,
    .confirmed = true,
    .useMessage = deleteTreeUseMessage,
    .permission = deleteTreePermission,
};

// Has no useMessage, as the call concerns no single tree whose id could be shown.
const OrchardToolSpec<TreeDeletionDeps> kDeleteAllTreesSpec{
    .name = "orchard_delete_all_trees",
    .description = deleteAllTreesDescription,
    .schema = deleteAllTreesSchema,
    .run = runDeleteAllTrees,
    .confirmed = true,
    .permission = deleteAllTreesPermission,
};

// Sets no permission callback, so unlike the deletions it asks for no card of its own. Fields in
// these specs must keep the order in which the struct declares them, as C++ requires of designated
// initialisers.
const OrchardToolSpec<RegisterNewTreeDeps> kRegisterNewTreeSpec{
    .name = "orchard_register_tree",
    .description = registerNewTreeDescription,
    .schema = registerNewTreeSchema,
    .run = runRegisterNewTree,
    .useMessage = registerNewTreeUseMessage,
};

}  // namespace tl::orchard
