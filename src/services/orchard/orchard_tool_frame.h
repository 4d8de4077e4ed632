#pragma once
// What every orchard tool shares: the tree display reference the model uses to name a tree to
// the user, the "Found N trees" card line, dates and ages as results give them, and reading the
// database texts of stages and planting modes.
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "services/orchard/species_dictionary.h"
#include "services/orchard/tree_entity.h"
#include "tool.h"

namespace tl::orchard {

/// The first species in the list with that id; none when the id is unset or unknown.
std::optional<SpeciesEntity> findSpeciesInList(const QList<SpeciesEntity> &species, const std::optional<QString> &id);
/// "富士苹果（2024-03 栽种）": cultivar and species name, the plant month as stored.
QString buildTreeDisplayRef(const TreeEntity &tree, const std::optional<SpeciesEntity> &species);
/// Fetches the tree's species; any failure gives the reference without a species name.
QCoro::Task<QString> resolveTreeDisplayRef(TreeEntity tree, const SpeciesRepository &species);

/// The first ten characters of the ISO-8601 text (YYYY-MM-DD).
QString resultDate(const QDateTime &time);
/// Rounded to two decimals (formatted, then read back as a number).
double roundedAge(double years);
/// "Found 1 tree" / "Found 3 trees".
QString foundTreesLine(qint64 count);

/// A tool argument's text; none when the key is absent or holds no text.
std::optional<QString> textArgument(const Json &input, const char *key);
/// The same, with an empty text counted as absent (ids, names).
std::optional<QString> nonEmptyArgument(const Json &input, const char *key);
/// Whether the call carries "confirmed": true, which only the host sets after the user approved
/// the confirmation card (the pipeline drops the model's own).
bool isConfirmed(const Json &input);

/// The JSON schema enum of the growth stages' and planting modes' database texts.
Json growthStageEnum();
Json plantingModeEnum();

/// The base of orchard tools: data-only, English texts for the model, label "Orchard".
class OrchardTool : public DataOnlyAiTool {
public:
    QString userFacingName(const Json &) const override { return QStringLiteral("Orchard"); }
};

/// An orchard tool that acts only once the user approved its confirmation card: the card shows
/// however the call was allowed (bypass mode, a skill's or a command's grant, a hook), since
/// the tool refuses a call the card did not confirm and the model would be left waiting.
class ConfirmedOrchardTool : public OrchardTool {
public:
    bool requiresUserInteraction() const override { return true; }
};

}  // namespace tl::orchard
