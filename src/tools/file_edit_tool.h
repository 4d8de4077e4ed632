#pragma once
// The tool the model calls as "Edit": replaces an exact piece of a text file (tolerating straight
// versus curly quotes), or creates a file from an empty old text. A file must have been read
// and be unchanged since.
#include "tool.h"
#include "tools/file_tool_seams.h"

namespace tl {

class FileEditTool : public DataOnlyAiTool {
public:
    FileEditTool(ReadFileStateProvider readFileStateProvider, CurrentUserIdProvider currentUserIdProvider,
                 FileWriteSeams seams = FileWriteSeams());

    QString name() const override;
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    bool isReadOnlyTool() const override { return false; }
    bool isReadOnly(const Json &) const override { return false; }
    bool isConcurrencySafe() const override { return false; }
    bool isDestructive() const override { return true; }

    QCoro::Task<ToolValidation> validateInput(const Json &input) override;

    QString formatToolResult(const Json &data) const override;
    QString userFacingName(const Json &input) const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<QString> getActivityDescription(const Json &input) const override;
    std::optional<QString> getToolUseSummary(const Json &input) const override;
    std::optional<QString> getPath(const Json &input) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json &envelope, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    ToolPathResolver resolver() const;

    ReadFileStateProvider _readFileStateProvider;
    CurrentUserIdProvider _currentUserIdProvider;
    FileWriteSeams _seams;
};

}  // namespace tl
