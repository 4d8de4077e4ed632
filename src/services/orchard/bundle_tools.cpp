/*
 * Builds the callbacks and specs behind five bundle tools: each spec ties a name, description and
 * JSON schema to a coroutine that takes its dependencies and the call's JSON input and answers
 * with JSON. Bad arguments are thrown as ToolArgumentError, while a missing bundle, a published
 * one or a failed write comes back as an answer with `ok` false. Update, delete and publish read
 * the bundle before they write, because its published state decides whether they may go on. Delete
 * and publish also test the confirmation flag twice, in the permission callback and again in the
 * run itself. Bundles shown to the model go through bundleSummary, so drafting, listing and
 * updating answer in one shape.
 */
#include "services/orchard/bundle_tools.h"

#include <algorithm>

#include "services/orchard/recipe_tools.h"

namespace tl::orchard {
namespace {

// Throws instead of returning a failure answer: without an id there is no bundle to report on. The
// three run functions that work on one bundle call this first, so a missing id is reported even
// when the confirmation is missing too.
QString requiredBundleId(const Json &input) {
    const std::optional<QString> id = nonEmptyArgument(input, "bundle_id");
    if (!id) throw ToolArgumentError(QStringLiteral("bundle_id is required"));
    return *id;
}

// The id is echoed so that the model can tell which of several calls missed.
Json notFound(const QString &id) { return Json{{"ok", false}, {"error", "BundleNotFound"}, {"bundle_id", id}}; }

// `code` is the fixed identifier the model can branch on; `message` is free text, which for a
// caught exception is simply its what().
Json failure(const char *code, const QString &message) { return Json{{"ok", false}, {"error", code}, {"message", message}}; }

QString errorText(const std::exception &error) { return QString::fromUtf8(error.what()); }

/// `kinds` as given: its known database values once each in order of first appearance; all four
/// when it is missing, not a list or empty.
QList<RecipeKind> kindsArg(const Json &input) {
    // A missing, non-list or empty value counts as no choice and selects every kind, so it never
    // reaches the error below.
    auto it = input.find("kinds");
    if (it == input.end() || !it->is_array() || it->empty()) return allRecipeKinds();
    QList<RecipeKind> kinds;
    for (const Json &element : *it) {
        // Non-string elements are skipped, not rejected, so one bad entry does not spoil a list
        // that also names a valid kind.
        if (!element.is_string()) continue;
        const std::optional<RecipeKind> kind = tryRecipeKindFromDbValue(fromStd(element.get<std::string>()));
        // Duplicates are dropped here so that a kind is asked of the generator once: a list naming
        // A, an unknown word, B and A again gives A, B.
        if (kind && !kinds.contains(*kind)) kinds << *kind;
    }
    // A list that was given but holds nothing usable is an error. Falling back to all kinds here
    // would draft recipes the user did not ask for.
    if (kinds.isEmpty()) throw ToolArgumentError(QStringLiteral("No valid `kinds` entries after parsing."));
    return kinds;
}

// Used for the schema's enum as well as for answers, so the values the model may send are spelled
// like the values it reads back.
Json kindValues(const QList<RecipeKind> &kinds) {
    Json out = Json::array();
    for (RecipeKind kind : kinds) out.push_back(recipeKindDbValue(kind));
    return out;
}

Json confirmedSchema() {
    return Json{{"type", "boolean"}, {"description", "OPTIONAL defense-in-depth flag. UI card already confirms."}};
}

// Shared by the delete and publish tools. Since additional properties are refused, `confirmed` has
// to be listed here, or the retry with confirmed=true that both tools ask for would break the
// schema.
Json bundleIdSchema() {
    return Json{{"type", "object"},
                {"properties", {{"bundle_id", {{"type", "string"}}}, {"confirmed", confirmedSchema()}}},
                {"required", {"bundle_id"}},
                {"additionalProperties", false}};
}

// Asks for the card unless the input already carries the confirmation. `destructive` is handed on
// to the card: deletion passes true, publication false.
PermissionDecision cardUnlessConfirmed(const Json &input, const QString &title, const QString &message, bool destructive) {
    if (isConfirmed(input)) return PermissionAllow{};
    return confirmationCard(title, message, destructive);
}

}  // namespace

Json bundleSummary(const ProtocolBundleEntity &b) {
    QList<RecipeKind> contained;
    // Walks the fixed list of kinds, so `contained_kinds` follows the order of allRecipeKinds()
    // and holds just the kinds whose recipe slot is filled.
    for (RecipeKind kind : allRecipeKinds())
        if (b.recipeId(kind)) contained << kind;
    // An absent average becomes JSON null rather than 0, which keeps an unrated bundle apart from
    // a badly rated one. The key stays present either way.
    return Json{{"id", b.id},
                {"title", b.title},
                {"description", b.description},
                {"cover_emoji", b.coverEmoji},
                {"is_published", b.isPublished},
                {"is_verified", b.isVerified},
                {"contained_kinds", kindValues(contained)},
                {"soil_recipe_id", b.soilRecipeId},
                {"feeding_recipe_id", b.feedingRecipeId},
                {"pruning_recipe_id", b.pruningRecipeId},
                {"repot_recipe_id", b.repotRecipeId},
                {"applicable_species_ids", b.applicableSpeciesIds},
                {"applicable_cultivar_ids", b.applicableCultivarIds},
                {"region_codes", b.regionCodes},
                {"rating_avg", b.ratingAvg ? Json(*b.ratingAvg) : Json()},
                {"rating_count", b.ratingCount},
                {"adoption_count", b.adoptionCount},
                {"updated_at", isoDateTimeText(b.updatedAt)}};
}

// ---- orchard_draft_bundle -----------------------------------------------------------------------

static QString draftProtocolBundleDescription() {
    return QStringLiteral(
        "Let the AI draft a complete Protocol Bundle (the combination of up to 4 recipes — soil/feeding/pruning/repot) for a "
        "species + optional cultivar. Each inner recipe and the bundle itself are saved as UNPUBLISHED private drafts. Use when "
        "the user asks for a full \"栽培方案\"/\"栽培 Bundle\"/\"种植套餐\".");
}

// No property is marked as required, because either `species_id` or `species_canonical_name` will
// do. The schema leaves that rule to runDraftProtocolBundle, which throws when no species can be
// resolved.
static Json draftProtocolBundleSchema() {
    return Json{{"type", "object"},
                {"properties",
                 {{"species_id", {{"type", "string"}, {"description", "UUID of the species. Pass `species_canonical_name` instead if unknown."}}},
                  {"species_canonical_name",
                   {{"type", "string"},
                    {"description",
                     "Species dictionary canonical_name (e.g. \"apple\" / \"grape\" / \"pitaya\"), used only when species_id is not "
                     "supplied."}}},
                  {"cultivar_id", {{"type", "string"}}},
                  {"region", {{"type", "string"}}},
                  {"kinds",
                   {{"type", "array"},
                    {"items", {{"type", "string"}, {"enum", kindValues(allRecipeKinds())}}},
                    {"description",
                     "Which kinds to include. Defaults to all four. Use a subset when the user only wants part of a bundle (e.g. "
                     "just soil + feeding)."}}}}},
                {"additionalProperties", false}};
}

// Shows the species name as the model gave it. A call that passes just `species_id` yields an
// empty text, since no lookup is made here.
static std::optional<QString> draftProtocolBundleUseMessage(const Json &input) {
    return textArgument(input, "species_canonical_name").value_or(QString());
}

// Dependencies and input are taken by value so that they live in the coroutine frame. References
// to the caller's objects could dangle once the first co_await suspends.
static QCoro::Task<Json> runDraftProtocolBundle(DraftProtocolBundleDeps deps, Json input) {
    const std::optional<SpeciesEntity> species =
        co_await resolveSpecies(textArgument(input, "species_canonical_name"), nonEmptyArgument(input, "species_id"), *deps.species);
    // Species, cultivar and kinds are all settled before the generator runs, so a bad argument
    // ends the call before any draft is made.
    if (!species) throw ToolArgumentError(QStringLiteral("Could not resolve species. Pass species_id or species_canonical_name."));
    const std::optional<CultivarEntity> cultivar = co_await resolveCultivar(*deps.cultivars, nonEmptyArgument(input, "cultivar_id"));
    const QList<RecipeKind> kinds = kindsArg(input);
    // The generator's failures (no auxiliary model, every kind failed, the bundle not saved)
    // reach the frame as the call's error.
    const BundleAiDraftResult result =
        co_await deps.generator->draft(*species, cultivar, textArgument(input, "region"), kinds, deps.sessionCost ? deps.sessionCost() : nullptr);
    QList<RecipeKind> generated;
    // Taken from the recipes that were really drafted, not from the requested `kinds`, so the
    // answer does not claim a kind that failed.
    for (const auto &[kind, id] : result.draftedRecipeIds) generated << kind;
    Json answer{{"ok", true}, {"bundle", bundleSummary(result.bundle)}, {"generated_kinds", kindValues(generated)}};
    // A partial failure still answers with `ok` true. With three recipes drafted and one failed,
    // `generated_kinds` has three entries, `partial_failures` maps the fourth kind to its error,
    // and the message counts 3.
    if (result.isPartialFailure()) {
        Json failures = Json::object();
        for (const auto &[kind, error] : result.failures) failures[toStd(recipeKindDbValue(kind))] = error;
        answer["partial_failures"] = std::move(failures);
    }
    answer["message"] = QStringLiteral("Bundle + %1 recipe draft(s) saved as private. Open the bundle editor to preview / tweak, then "
                                       "publish when ready.")
                            .arg(generated.size());
    co_return answer;
}

// ---- orchard_list_my_bundles --------------------------------------------------------------------

static QString listMyBundlesDescription() {
    return QStringLiteral(
        "List Protocol Bundles authored by the current user — BOTH unpublished drafts and already-published community "
        "contributions. Use when the user says \"我的 Bundle\"/\"我创建的栽培方案\".");
}

static Json listMyBundlesSchema() {
    return Json{{"type", "object"},
                {"properties",
                 {{"drafts_only", {{"type", "boolean"}, {"description", "When true, only return unpublished drafts. Defaults to false."}}}}},
                {"additionalProperties", false}};
}

// `bundles` is also the key under which runListMyBundles stores its array, so the two have to be
// renamed together.
static std::optional<ToolCardResult> listMyBundlesCard(const Json &data) {
    return foundCard(data, "bundle", "bundles");
}

static QCoro::Task<Json> runListMyBundles(MyBundlesDeps deps, Json input) {
    // The contains() test comes first because operator[] on a non-const object would insert the
    // missing key. Only the JSON boolean true switches the filter on; the string "true" does not.
    const bool draftsOnly = input.contains("drafts_only") && input["drafts_only"] == true;
    QList<ProtocolBundleEntity> mine = co_await deps.bundles->myBundles();
    if (draftsOnly) mine.removeIf([](const ProtocolBundleEntity &b) { return b.isPublished; });
    // Newest change first. The stable sort keeps the repository's order among bundles with the
    // same update time.
    std::stable_sort(mine.begin(), mine.end(), [](const auto &a, const auto &b) { return a.updatedAt > b.updatedAt; });
    Json bundles = Json::array();
    for (const ProtocolBundleEntity &b : mine) bundles.push_back(bundleSummary(b));
    // The count is taken after the filter, so it matches the length of `bundles` and not the
    // number of bundles the user has.
    co_return Json{{"count", mine.size()}, {"bundles", std::move(bundles)}};
}

// ---- orchard_update_my_bundle -------------------------------------------------------------------

static QString updateMyBundleDescription() {
    return QStringLiteral(
        "Update meta-level fields (title / description / cover_emoji / applicable species+cultivar+region / is_anonymous) on one "
        "of your OWN unpublished Protocol Bundles. Does NOT support changing the 4 inner recipe slots — use the Bundle editor UI "
        "or re-run `orchard_draft_bundle` for that.");
}

// Only `bundle_id` is required, so a call names just the fields it wants to change. The recipe
// slots are left out on purpose of this tool's contract, as its description tells the model.
static Json updateMyBundleSchema() {
    const Json text{{"type", "string"}};
    const Json texts{{"type", "array"}, {"items", text}};
    return Json{{"type", "object"},
                {"properties",
                 {{"bundle_id", text},
                  {"title", text},
                  {"description", text},
                  {"cover_emoji", text},
                  {"applicable_species_ids", texts},
                  {"applicable_cultivar_ids", texts},
                  {"region_codes", texts},
                  {"is_anonymous", {{"type", "boolean"}}}}},
                {"required", {"bundle_id"}},
                {"additionalProperties", false}};
}

static std::optional<QString> updateMyBundleUseMessage(const Json &input) {
    return nonEmptyArgument(input, "bundle_id").value_or(QString());
}

// Reads the bundle, edits a copy and stores the whole entity, so fields the input does not mention
// are written back with the values just read.
static QCoro::Task<Json> runUpdateMyBundle(MyBundlesDeps deps, Json input) {
    const QString id = requiredBundleId(input);
    const std::optional<ProtocolBundleEntity> old = co_await deps.bundles->getById(id);
    if (!old) co_return notFound(id);
    // This has to come before the edit and the upsert: it is what keeps a published bundle
    // unchanged by this tool.
    if (old->isPublished) co_return failure("PublishedBundlesAreImmutable", QStringLiteral("This bundle is already published and cannot be edited."));

    ProtocolBundleEntity changed = *old;
    applyMetaEdits(input, changed);
    try {
        // The answer is built from what upsert returns, not from `changed`, so it shows the bundle
        // as the repository reports it after the write.
        const ProtocolBundleEntity stored = co_await deps.bundles->upsert(changed);
        // `updated_fields` is worked out from the input alone, not by comparing the old bundle
        // with the stored one.
        co_return Json{{"ok", true}, {"bundle", bundleSummary(stored)}, {"updated_fields", givenMetaFields(input)}};
    } catch (const std::exception &error) {
        // Only the write is covered by this try block. An exception from getById above leaves the
        // coroutine and is the tool frame's to handle.
        co_return failure("UpdateFailed", errorText(error));
    }
}

// ---- orchard_delete_my_bundle -------------------------------------------------------------------

static QString deleteMyBundleDescription() {
    return QStringLiteral(
        "Permanently delete one of your OWN unpublished Protocol Bundles. The host pauses this call for an explicit user "
        "confirmation card. Published bundles cannot be deleted.");
}

static Json deleteMyBundleSchema() { return bundleIdSchema(); }

static std::optional<QString> deleteMyBundleUseMessage(const Json &input) {
    return nonEmptyArgument(input, "bundle_id").value_or(QString());
}

// The text on the card tells the user that the deletion is permanent and that the recipe drafts
// the bundle refers to are kept.
static PermissionDecision deleteMyBundlePermission(const Json &input) {
    return cardUnlessConfirmed(input, QStringLiteral("删除草稿栽培方案"),
                            QStringLiteral("即将永久删除这份私有栽培方案草稿,其中引用的配方草稿会保留。"), true);
}

static QCoro::Task<Json> runDeleteMyBundle(MyBundlesDeps deps, Json input) {
    const QString id = requiredBundleId(input);
    // Repeats the check of deleteMyBundlePermission at the point of deletion, so that running the
    // tool without the flag deletes nothing. It stands before the lookup, so an unconfirmed call
    // does not read the bundle either.
    if (!isConfirmed(input))
        co_return failure("UnconfirmedDeletion",
                          QStringLiteral("Deletion requires explicit user confirmation. Ask the user first, then retry with confirmed=true."));
    // Read first for two reasons: the published state must be known before deleting, and the title
    // in the final answer comes from this copy, as the stored bundle is gone by then.
    const std::optional<ProtocolBundleEntity> bundle = co_await deps.bundles->getById(id);
    if (!bundle) co_return notFound(id);
    if (bundle->isPublished)
        co_return failure("PublishedBundlesAreImmutable", QStringLiteral("This bundle is already published and cannot be deleted."));
    try {
        co_await deps.bundles->deleteBundle(id);
    } catch (const std::exception &error) {
        co_return failure("DeleteFailed", errorText(error));
    }
    co_return Json{{"ok", true}, {"deleted", true}, {"bundle_id", id}, {"title", bundle->title}};
}

// ---- orchard_publish_my_bundle ------------------------------------------------------------------

static QString publishMyBundleDescription() {
    return QStringLiteral(
        "Publish one of your UNPUBLISHED Protocol Bundles to the community. ONE-WAY operation — once published, you can no longer "
        "edit or delete it. The host pauses this call for an explicit user confirmation card.");
}

static Json publishMyBundleSchema() { return bundleIdSchema(); }

static std::optional<QString> publishMyBundleUseMessage(const Json &input) {
    return nonEmptyArgument(input, "bundle_id").value_or(QString());
}

// The card warns that publishing cannot be undone and that users who adopt the bundle receive
// copies of its recipes.
static PermissionDecision publishMyBundlePermission(const Json &input) {
    return cardUnlessConfirmed(input, QStringLiteral("发布栽培方案到社区"),
                            QStringLiteral("发布是不可逆操作:发布后无法再编辑或删除这份栽培方案,采用它的用户会得到其中配方的副本。"), false);
}

static QCoro::Task<Json> runPublishMyBundle(MyBundlesDeps deps, Json input) {
    const QString id = requiredBundleId(input);
    // The same second check as for deletion. It matters here because this file offers no way back
    // from a published bundle.
    if (!isConfirmed(input))
        co_return failure("UnconfirmedPublication",
                          QStringLiteral("Publication is one-way. Ask the user to confirm explicitly, then retry with confirmed=true."));
    const std::optional<ProtocolBundleEntity> bundle = co_await deps.bundles->getById(id);
    if (!bundle) co_return notFound(id);
    // Publishing twice is reported under its own code instead of being treated as a success, so
    // the model can tell that this call changed nothing.
    if (bundle->isPublished) co_return failure("AlreadyPublished", QStringLiteral("This bundle is already published."));
    try {
        co_await deps.bundles->publish(id);
    } catch (const std::exception &error) {
        co_return failure("PublishFailed", errorText(error));
    }
    co_return Json{{"ok", true}, {"bundle_id", id}, {"message", "Bundle published to the community."}};
}

// The draft tool is the sole user of the generator, species, cultivars and cost function, so these
// are moved into it. `bundles` is copied, because four tools share the one repository.
std::vector<AiToolPtr> buildBundleTools(std::shared_ptr<const ProtocolBundleAiGenerator> generator,
                                        std::shared_ptr<ProtocolBundleRepository> bundles,
                                        std::shared_ptr<const SpeciesRepository> species,
                                        std::shared_ptr<const CultivarRepository> cultivars,
                                        std::function<SessionCostAccumulator *()> sessionCost) {
    return {std::make_shared<DraftProtocolBundleTool>(std::move(generator), std::move(species), std::move(cultivars), std::move(sessionCost)),
            std::make_shared<ListMyBundlesTool>(bundles), std::make_shared<UpdateMyBundleTool>(bundles),
            std::make_shared<DeleteMyBundleTool>(bundles), std::make_shared<PublishMyBundleTool>(bundles)};
}

// ---- The tools as declared ----

const OrchardToolSpec<DraftProtocolBundleDeps> kDraftProtocolBundleSpec{
    .name = "orchard_draft_bundle",
    .description = draftProtocolBundleDescription,
    .schema = draftProtocolBundleSchema,
    .run = runDraftProtocolBundle,
    .useMessage = draftProtocolBundleUseMessage,
};

// A const object at namespace scope is normally local to its file. The extern declarations in the
// header give these specs external linkage, which they need to serve as template arguments of the
// tool types there. Designated initializers must also keep the order in which OrchardToolSpec
// declares its fields.
const OrchardToolSpec<MyBundlesDeps> kListMyBundlesSpec{
    .name = "orchard_list_my_bundles",
    .description = listMyBundlesDescription,
    .schema = listMyBundlesSchema,
    .run = runListMyBundles,
    .readOnly = true,
    .resultCard = listMyBundlesCard,
};

const OrchardToolSpec<MyBundlesDeps> kUpdateMyBundleSpec{
    .name = "orchard_update_my_bundle",
    .description = updateMyBundleDescription,
    .schema = updateMyBundleSchema,
    .run = runUpdateMyBundle,
    .useMessage = updateMyBundleUseMessage,
};

// Deletion and publication are the two specs with a permission callback. Dropping it would leave
// just the check inside the run function, which refuses the call but shows no card.
const OrchardToolSpec<MyBundlesDeps> kDeleteMyBundleSpec{
    .name = "orchard_delete_my_bundle",
    .description = deleteMyBundleDescription,
    .schema = deleteMyBundleSchema,
    .run = runDeleteMyBundle,
    .confirmed = true,
    .useMessage = deleteMyBundleUseMessage,
    .permission = deleteMyBundlePermission,
};

const OrchardToolSpec<MyBundlesDeps> kPublishMyBundleSpec{
    .name = "orchard_publish_my_bundle",
    .description = publishMyBundleDescription,
    .schema = publishMyBundleSchema,
    .run = runPublishMyBundle,
    .confirmed = true,
    .useMessage = publishMyBundleUseMessage,
    .permission = publishMyBundlePermission,
};

}  // namespace tl::orchard
