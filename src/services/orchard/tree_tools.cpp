#include "services/orchard/tree_tools.h"

#include <stdexcept>

namespace tl::orchard {
namespace {

std::optional<QString> textArg(const Json &input, const char *key) {
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? std::optional(fromStd(it->get<std::string>())) : std::nullopt;
}

// Null counts as absent for the fields that cannot be cleared.
bool given(const Json &input, const char *key) { return input.contains(key) && !input[key].is_null(); }

bool confirmed(const Json &input) { return input.contains("confirmed") && input["confirmed"] == true; }

QString requiredTreeId(const Json &input) {
    const std::optional<QString> id = textArg(input, "tree_id");
    if (!id) throw ToolArgumentError(QStringLiteral("tree_id is required"));
    return *id;
}

Json treeNotFound(const QString &id) { return Json{{"ok", false}, {"error", "Tree not found"}, {"tree_id", id}}; }

template <typename T>
Json opt(const std::optional<T> &v) {
    return v ? Json(*v) : Json(nullptr);
}

// Always the card: the model could write "confirmed": true itself, and only the user's answer
// may let a deletion through (the host adds the flag when it runs the approved call).
PermissionDecision deletionCard(const QString &title, const QString &message) {
    PermissionAskConfirm ask;
    ask.title = title;
    ask.message = message;
    return ask;
}

Json graftingSchema(const char *description) {
    return Json{{"type", "object"},
                {"description", description},
                {"properties",
                 {{"kind", {{"type", "string"}, {"enum", {"seedling", "grafted", "cutting", "unknown"}}}},
                  {"rootstock", {{"type", "string"}}},
                  {"scion", {{"type", "string"}}}}},
                {"required", {"kind"}}};
}

const QString kDeleteAll = QStringLiteral("DELETE ALL");
const QString kDeleteAllZh = QStringLiteral("全部删除");

}  // namespace

QDateTime parseToolDate(const Json &value, const char *key) {
    const QString text = value.is_string() ? fromStd(value.get<std::string>()) : QString();
    // A date alone is midnight where the user is; Qt reads zone-less times as local time.
    const QDate date = QDate::fromString(text, Qt::ISODate);
    QDateTime time = date.isValid() ? QDateTime(date, QTime(0, 0)) : QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        throw std::invalid_argument(QStringLiteral("%1 is not an ISO-8601 date: \"%2\"").arg(QLatin1String(key), text).toStdString());
    return time;
}

PlantingMode parsePlantingModeArg(const std::optional<QString> &text) {
    return text ? plantingModeFromText(*text).value_or(PlantingMode::pot) : PlantingMode::pot;
}

std::optional<GrowthStage> parseGrowthStageArg(const std::optional<QString> &text) {
    if (!text || text->isEmpty()) return std::nullopt;
    if (auto stage = tryGrowthStageFromDbValue(text)) return stage;
    for (GrowthStage s : allGrowthStages())
        if (growthStageName(s) == *text) return s;
    throw ToolArgumentError(QStringLiteral("Unknown growth_stage: ") + *text);
}

std::optional<QString> normaliseDescription(const Json &value) {
    if (!value.is_string()) return std::nullopt;
    const QString text = fromStd(value.get<std::string>()).trimmed();
    return text.isEmpty() ? std::nullopt : std::optional(text);
}

std::optional<QString> encodeGraftingArgs(const Json &arguments) {
    auto trimmedOrNone = [](const Json &obj, const char *key) -> std::optional<QString> {
        const std::optional<QString> text = textArg(obj, key);
        if (!text || text->trimmed().isEmpty()) return std::nullopt;
        return text->trimmed();
    };
    if (arguments.contains("grafting") && arguments["grafting"].is_object()) {
        const Json &g = arguments["grafting"];
        const QString kind = textArg(g, "kind").value_or(QString()).trimmed();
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

QCoro::Task<std::optional<QString>> resolveCultivarId(std::optional<QString> name, const CultivarRepository &cultivars,
                                                     std::optional<QString> speciesId) {
    const QString wanted = name.value_or(QString()).trimmed().toLower();
    if (!speciesId || wanted.isEmpty()) co_return std::nullopt;
    QList<CultivarEntity> list;
    try {
        list = co_await cultivars.listBySpecies(*speciesId);
    } catch (const std::exception &) {
        co_return std::nullopt;  // the tree keeps its cultivar as text
    }
    for (const CultivarEntity &c : list) {
        if (c.isUnspecified) continue;
        QStringList names{c.displayNameZh, c.canonicalName};
        if (c.displayNameEn) names << *c.displayNameEn;
        names << c.aliases;
        for (const QString &n : names)
            if (n.toLower() == wanted) co_return c.id;
    }
    co_return std::nullopt;
}

Json awaitingConfirmation(const QString &noun) {
    return Json{{"ok", false},
                {"error", "AwaitingUserConfirmation"},
                {"message", QStringLiteral("STOP. The user has not confirmed this %1. Wait for their reply via the confirmation card — do "
                                           "NOT call this tool again in the same turn.")
                                .arg(noun)}};
}

// ---- orchard_update_tree_info -------------------------------------------------------------------

QString UpdateTreeInfoTool::description() const {
    return QStringLiteral(
        "Update a tree's identity / lifecycle fields (cultivar, planting mode, purchase/plant dates, nursery age, grafting "
        "info, growth stage override). For logging a care event like \"watered today\", use orchard_log_care instead. For "
        "changing soil recipe or fertilizer plan, direct the user to the Recipe layer.");
}

Json UpdateTreeInfoTool::parametersSchema() const {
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

std::optional<QString> UpdateTreeInfoTool::renderToolUseMessage(const Json &input, bool) const {
    return textArg(input, "tree_id").value_or(QString());
}

QCoro::Task<Json> UpdateTreeInfoTool::executeData(Json input) {
    const QString id = requiredTreeId(input);
    const std::optional<TreeEntity> stored = co_await _trees->getTreeById(id);
    if (!stored) co_return treeNotFound(id);

    // Every value is read before anything is saved, so a malformed argument writes nothing.
    TreeEntity tree = *stored;
    if (given(input, "cultivar_name")) tree.cultivarName = textArg(input, "cultivar_name");
    if (given(input, "plant_date")) tree.plantDate = parseToolDate(input["plant_date"], "plant_date");
    if (given(input, "purchase_date")) tree.purchaseDate = parseToolDate(input["purchase_date"], "purchase_date");
    if (given(input, "nursery_age_years") && input["nursery_age_years"].is_number())
        tree.nurseryAgeYears = input["nursery_age_years"].get<double>();
    if (given(input, "planting_mode")) tree.plantingMode = parsePlantingModeArg(textArg(input, "planting_mode"));
    if (input.contains("grafting") || input.contains("grafting_info")) tree.graftingInfo = encodeGraftingArgs(input);
    if (input.contains("growth_stage_override")) tree.growthStageOverride = parseGrowthStageArg(textArg(input, "growth_stage_override"));
    if (input.contains("description")) tree.description = normaliseDescription(input["description"]);

    // A renamed cultivar, or a named one never matched, is looked up in the dictionary again.
    const bool renamed = input.contains("cultivar_name") && tree.cultivarName != stored->cultivarName;
    const bool unresolved = !tree.cultivarName.value_or(QString()).trimmed().isEmpty() && !stored->cultivarId;
    if (renamed || unresolved) tree.cultivarId = co_await resolveCultivarId(tree.cultivarName, *_cultivars, tree.speciesId);

    const TreeEntity saved = co_await _trees->updateTree(tree);
    const QString ref = co_await resolveTreeDisplayRef(saved, *_species);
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

QString DeleteTreeTool::description() const {
    return QStringLiteral(
        "Permanently delete a tree from the orchard. Its past care logs and pest reports are kept but no longer belong to a "
        "listed tree. The host pauses this call for an explicit user confirmation card — just invoke it directly with the "
        "tree_id; do NOT ask the user in text first.\n\nWARNING: DO NOT use this tool sequentially in a loop to delete "
        "multiple trees, as it will trigger multiple annoying UI confirmation cards. If you need to clear the entire "
        "orchard, use orchard_delete_all_trees instead.");
}

Json DeleteTreeTool::parametersSchema() const {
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

std::optional<QString> DeleteTreeTool::renderToolUseMessage(const Json &input, bool) const {
    return textArg(input, "tree_id").value_or(QString());
}

PermissionDecision DeleteTreeTool::checkPermissions(const Json &) {
    return deletionCard(QStringLiteral("删除整棵植物"), QStringLiteral("即将永久删除这棵植物,删除后无法恢复。"));
}

QCoro::Task<Json> DeleteTreeTool::executeData(Json input) {
    const QString id = requiredTreeId(input);
    if (!confirmed(input)) co_return awaitingConfirmation(QStringLiteral("deletion"));
    const std::optional<TreeEntity> tree = co_await _trees->getTreeById(id);
    if (!tree) co_return treeNotFound(id);
    co_await _trees->deleteTree(id);
    const QString ref = co_await resolveTreeDisplayRef(*tree, *_species);
    co_return Json{{"deleted", true},
                   {"tree_id", id},
                   {"display_ref", ref},
                   {"species_id", opt(tree->speciesId)},
                   {"cultivar", opt(tree->cultivarName)}};
}

// ---- orchard_delete_all_trees -------------------------------------------------------------------

QString DeleteAllTreesTool::description() const {
    return QStringLiteral(
        "DESTRUCTIVE: permanently delete ALL trees of the current user (their past care logs and pest reports are kept). Use "
        "only when the user explicitly asks to clear / wipe / reset the entire orchard. The host pauses this call for an "
        "explicit user confirmation card. Pass acknowledgement exactly \"DELETE ALL\" or \"全部删除\" so a bypassing caller "
        "cannot wipe the orchard without the typing-test guard.");
}

Json DeleteAllTreesTool::parametersSchema() const {
    return Json{{"type", "object"},
                {"properties",
                 {{"confirmed", {{"type", "boolean"}, {"description", "OPTIONAL defense-in-depth flag. UI card already confirms."}}},
                  {"acknowledgement",
                   {{"type", "string"},
                    {"description", "Verbatim safety phrase — MUST be \"DELETE ALL\" or \"全部删除\". Any other value is rejected."}}}}},
                {"required", {"acknowledgement"}},
                {"additionalProperties", false}};
}

PermissionDecision DeleteAllTreesTool::checkPermissions(const Json &) {
    return deletionCard(QStringLiteral("清空整个果园"), QStringLiteral("即将永久删除所有植物,操作不可恢复。"));
}

QCoro::Task<Json> DeleteAllTreesTool::executeData(Json input) {
    if (!confirmed(input)) co_return awaitingConfirmation(QStringLiteral("mass deletion"));
    const QString phrase = textArg(input, "acknowledgement").value_or(QString()).trimmed();
    if (phrase != kDeleteAll && phrase != kDeleteAllZh)
        co_return Json{{"ok", false},
                       {"error", "InvalidAcknowledgement"},
                       {"message", QStringLiteral("acknowledgement must be exactly \"%1\" or \"%2\". Got: \"%3\". Ask the user to confirm "
                                                  "again and retry.")
                                       .arg(kDeleteAll, kDeleteAllZh, phrase)}};
    const QList<TreeEntity> trees = co_await _trees->getAllTrees();
    if (trees.isEmpty()) co_return Json{{"ok", true}, {"deleted_count", 0}, {"message", "Orchard is already empty."}};
    QList<SpeciesEntity> species;
    try {
        species = co_await _species->listAll();
    } catch (const std::exception &) {
        // The references then name the trees without their species.
    }
    Json deleted = Json::array();
    Json failed = Json::array();
    for (const TreeEntity &tree : trees) {
        const QString ref = buildTreeDisplayRef(tree, findSpeciesInList(species, tree.speciesId));
        try {
            co_await _trees->deleteTree(tree.id);
            deleted.push_back(Json{{"tree_id", tree.id}, {"display_ref", ref}, {"species_id", opt(tree.speciesId)}, {"cultivar", opt(tree.cultivarName)}});
        } catch (const std::exception &error) {
            failed.push_back(Json{{"tree_id", tree.id}, {"display_ref", ref}, {"species_id", opt(tree.speciesId)}, {"error", error.what()}});
        }
    }
    Json result{{"ok", failed.empty()}, {"deleted_count", deleted.size()}, {"failed_count", failed.size()}, {"deleted", std::move(deleted)}};
    if (!failed.empty()) result["failed"] = std::move(failed);
    co_return result;
}

}  // namespace tl::orchard
