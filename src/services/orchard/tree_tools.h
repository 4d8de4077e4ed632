#pragma once
// The tools that change or remove existing trees, and the argument readers that every tree
// writing tool shares (registration reads its arguments the same way).
#include <memory>

#include "services/orchard/orchard_tool_frame.h"
#include "services/orchard/pest_tools.h"
#include "services/orchard/species_classifier.h"
#include "services/orchard/tree_repository.h"

namespace tl::orchard {

/// The schema of the structured "grafting" argument (kind, rootstock, scion), with that description.
Json graftingSchema(const char *description);
/// An ISO-8601 date or date-time; a date alone is local midnight, a time without zone local
/// time. Text that does not parse throws (the call fails before anything is written).
QDateTime parseToolDate(const Json &value, const char *key);
/// The mode named exactly; anything else (or nothing) is pot.
PlantingMode parsePlantingModeArg(const std::optional<QString> &text);
/// None for none or ""; a database text (older names included) or an enumeration name gives
/// the stage; anything else throws ToolArgumentError "Unknown growth_stage: <text>".
std::optional<GrowthStage> parseGrowthStageArg(const std::optional<QString> &text);
/// The trimmed text when the value is a non-blank text, else none.
std::optional<QString> normaliseDescription(const Json &value);
/// The grafting column text: a "grafting" object wins over the free "grafting_info" text.
std::optional<QString> encodeGraftingArgs(const Json &arguments);
/// The species' first cultivar (its "unspecified" row skipped) whose Chinese, canonical or
/// English name or an alias equals the name, ignoring case; none without a species, for a blank
/// name, when nothing matches, or when the cultivars cannot be listed.
QCoro::Task<std::optional<QString>> resolveCultivarId(std::optional<QString> name, const CultivarRepository &cultivars,
                                                     std::optional<QString> speciesId);
/// What the classifier is asked: the wording, with the cultivar name put in front when the
/// wording does not already hold it ("富士 苹果").
QString buildClassifierInput(const QString &wording, const std::optional<QString> &cultivar);
/// A new tree's plant and purchase dates, planting mode and stage override from a registration's
/// arguments (the plant date defaulting to `now`, also its creation time). Unreadable dates and
/// stages throw, before anything is asked or written.
TreeEntity readRegistrationDates(const Json &input, const QDateTime &now);
/// The rest of a registered tree once the classifier matched: new id, owner, species, cultivar
/// (the given name, else the classifier's part, looked up in the dictionary), nursery age,
/// grafting, note and place.
QCoro::Task<TreeEntity> completeMatchedTree(TreeEntity tree, Json input, SpeciesClassification found, QString userId,
                                            const CultivarRepository &cultivars);
/// The answer of a card-confirmed tool run without "confirmed": true.
Json awaitingConfirmation(const QString &noun);

struct UpdateTreeInfoDeps {
    std::shared_ptr<const TreeRepository> trees;
    std::shared_ptr<const SpeciesRepository> species;
    std::shared_ptr<const CultivarRepository> cultivars;
};
extern const OrchardToolSpec<UpdateTreeInfoDeps> kUpdateTreeInfoSpec;
using UpdateTreeInfoTool = DeclaredOrchardTool<UpdateTreeInfoDeps, kUpdateTreeInfoSpec>;

struct TreeDeletionDeps {
    std::shared_ptr<const TreeRepository> trees;
    std::shared_ptr<const SpeciesRepository> species;
};
extern const OrchardToolSpec<TreeDeletionDeps> kDeleteTreeSpec;
using DeleteTreeTool = DeclaredOrchardTool<TreeDeletionDeps, kDeleteTreeSpec>;

extern const OrchardToolSpec<TreeDeletionDeps> kDeleteAllTreesSpec;
using DeleteAllTreesTool = DeclaredOrchardTool<TreeDeletionDeps, kDeleteAllTreesSpec>;

/// Registers one plant from the user's wording: only a confident dictionary match writes a tree.
struct RegisterNewTreeDeps {
    std::shared_ptr<const TreeRepository> trees;
    std::shared_ptr<const SpeciesRepository> species;
    std::shared_ptr<const CultivarRepository> cultivars;
    std::shared_ptr<const SpeciesClassifier> classifier;
    std::function<std::optional<QString>()> currentUserId;
    /// The conversation's cost accumulator, charged with the classifier's model call.
    std::function<SessionCostAccumulator *()> sessionCost;
    /// Where the new tree's earlier care and the pests missing from the dictionary are
    /// written, and where its initial pest reports go (none: such items are listed as failed).
    std::shared_ptr<const CareLogRepository> careLogs;
    std::shared_ptr<const PestRepository> pests;
};
extern const OrchardToolSpec<RegisterNewTreeDeps> kRegisterNewTreeSpec;
using RegisterNewTreeTool = DeclaredOrchardTool<RegisterNewTreeDeps, kRegisterNewTreeSpec>;

}  // namespace tl::orchard
