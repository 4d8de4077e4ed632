#pragma once
// What every orchard tool shares: the one tool class each is declared with, the tree display
// reference the model uses to name a tree to the user, the "Found N trees" card of a listing,
// the confirmation card, dates and ages as results give them, reading the arguments, and the
// database texts of stages and planting modes.
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "services/orchard/species_dictionary.h"
#include "services/orchard/tree_entity.h"
#include "tool.h"

namespace tl::orchard {

/// The dictionary's species; an empty list when it cannot be read, for the tools that only name
/// or count trees by it.
QCoro::Task<QList<SpeciesEntity>> listSpeciesOrEmpty(const SpeciesRepository &species);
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
QString foundLine(qint64 count, const char *singular, const char *plural);
/// The card "Found N <noun>" of a listing whose result holds N under `countKey` (0 when that is no number).
std::optional<ToolCardResult> foundCard(const Json &data, const char *singular, const char *plural, const char *countKey = "count");

/// A tool argument's text; none when the key is absent or holds no text.
std::optional<QString> textArgument(const Json &input, const char *key);
/// The same, with an empty text counted as absent (ids, names).
std::optional<QString> nonEmptyArgument(const Json &input, const char *key);
/// Whether the call carries "confirmed": true, which only the host sets after the user approved
/// the confirmation card (the pipeline drops the model's own).
bool isConfirmed(const Json &input);

/// The host's confirmation card ("确认" / "取消") with that title and message.
PermissionDecision confirmationCard(const QString &title, const QString &message, bool destructive = true);

/// The JSON schema enum of the growth stages' and planting modes' database texts.
Json growthStageEnum();
Json plantingModeEnum();

/// An orchard tool declared as data: its name and what the model reads of it (description,
/// schema), whether it only reads or acts only once the user approved its confirmation card,
/// and the functions that word a call, show its result, decide its permission and run it on the
/// tool's collaborators `Deps`. The texts are English, for the model; the label is "Orchard".
template <typename Deps>
struct OrchardToolSpec {
    const char *name;
    QString (*description)();
    Json (*schema)();
    QCoro::Task<Json> (*run)(Deps deps, Json input);
    bool readOnly = false;
    /// The card shows however the call was allowed (bypass mode, a skill's or a command's grant,
    /// a hook), since the tool refuses a call the card did not confirm and the model would be
    /// left waiting.
    bool confirmed = false;
    const char *label = "Orchard";
    std::optional<QString> (*useMessage)(const Json &input) = nullptr;       // none: no line
    std::optional<ToolCardResult> (*resultCard)(const Json &data) = nullptr;  // none: no card
    PermissionDecision (*permission)(const Json &input) = nullptr;           // none: the default
};

/// The one tool class every orchard tool is: `Spec` says what it is, the constructor's
/// arguments make its collaborators.
template <typename Deps, const OrchardToolSpec<Deps> &Spec>
class DeclaredOrchardTool : public DataOnlyAiTool {
public:
    using Collaborators = Deps;
    template <typename... Args>
    explicit DeclaredOrchardTool(Args &&...args) : _deps{std::forward<Args>(args)...} {}

    QString name() const override { return QString::fromUtf8(Spec.name); }
    QString description() const override { return Spec.description(); }
    Json parametersSchema() const override { return Spec.schema(); }
    bool isReadOnlyTool() const override { return Spec.readOnly; }
    bool requiresUserInteraction() const override { return Spec.confirmed; }
    QString userFacingName(const Json &) const override { return QString::fromUtf8(Spec.label); }
    std::optional<QString> renderToolUseMessage(const Json &input, bool) const override {
        return Spec.useMessage ? Spec.useMessage(input) : std::nullopt;
    }
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool) const override {
        return Spec.resultCard ? Spec.resultCard(data) : std::nullopt;
    }
    PermissionDecision checkPermissions(const Json &input) override {
        return Spec.permission ? Spec.permission(input) : DataOnlyAiTool::checkPermissions(input);
    }

protected:
    QCoro::Task<Json> executeData(Json input) override { return Spec.run(_deps, std::move(input)); }

private:
    Deps _deps;
};

}  // namespace tl::orchard
