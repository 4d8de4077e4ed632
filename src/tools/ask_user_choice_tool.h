#pragma once
// The tool the model calls as "AskUserQuestion": one to four multiple-choice questions put to
// the user in the middle of a turn. Its permission check turns the questions into a choice ask,
// which ends the turn and shows the question card; when the user submits the card, the host
// runs the call again with the answers in its input, and the execution hands them to the model.
#include "tool.h"

namespace tl {

struct ChoiceOption {
    QString label;
    QString description;
    Json toJson() const;
    /// Accepts the schema's keys and older spellings; absent values read as "".
    static ChoiceOption fromJson(const Json &json);
};

struct ChoiceQuestion {
    QString question;
    QString header;
    std::vector<ChoiceOption> options;
    bool multiSelect = false;
    Json toJson() const;
    /// Reads one question; only map options with a label are kept.
    static ChoiceQuestion fromJson(const Json &json);
};

class AskUserChoiceTool : public DataOnlyAiTool {
public:
    static constexpr const char *kName = "AskUserQuestion";

    QString name() const override { return QString::fromLatin1(kName); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json &) const override { return QString(); }
    std::optional<QString> renderToolUseMessage(const Json &, bool) const override { return QString(); }
    bool isActive(const SessionToolContext &context) const override { return !context.headless; }
    bool isReadOnlyTool() const override { return true; }
    bool isConcurrencySafe() const override { return false; }
    bool requiresUserInteraction() const override { return true; }
    PermissionDecision checkPermissions(const Json &input) override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;
};

}  // namespace tl
