#pragma once
// The tool the model calls as "Read": one file per call, read as numbered text lines, PDF page
// text, a flattened notebook or an image handed over in a follow-up message. Every read is
// recorded in the conversation's read ledger, which the writing tools check.
#include "tool.h"
#include "tools/file_tool_seams.h"

namespace tl {

class FileReadTool : public AiTool {
public:
    FileReadTool(ReadFileStateProvider readFileStateProvider, CurrentUserIdProvider currentUserIdProvider,
                 ConditionalSkillActivator conditionalSkillActivator = {},
                 std::optional<ToolPathResolver> resolver = std::nullopt);

    QString name() const override;
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    ToolDisplayKind displayKind() const override { return ToolDisplayKind::read; }
    qint64 maxResultSizeChars() const override { return -1; }
    bool isReadOnlyTool() const override { return true; }

    QCoro::Task<ToolOutcome> execute(Json input) override;

    QString formatToolResult(const Json &data) const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<QString> getActivityDescription(const Json &input) const override;
    std::optional<QString> getToolUseSummary(const Json &input) const override;
    std::optional<QString> getPath(const Json &input) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json &envelope, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;
    bool isResultTruncated(const Json &data) const override;

    /// Whether the path is the output file of a background agent task of the current user.
    bool isAgentOutputFile(const QString &path) const;

private:
    ToolPathResolver resolver() const;

    ReadFileStateProvider _readFileStateProvider;
    CurrentUserIdProvider _currentUserIdProvider;
    ConditionalSkillActivator _conditionalSkillActivator;
    std::optional<ToolPathResolver> _resolver;
};

}  // namespace tl
