#pragma once
// The tool the model calls as "Edit": replaces an exact piece of a text file (tolerating straight
// versus curly quotes), or creates a file from an empty old text. A file must have been read
// and be unchanged since.
#include "tools/file_changing_tool.h"

namespace tl {

class FileEditTool : public FileWritingTool {
public:
    FileEditTool(ReadFileStateProvider readFileStateProvider, CurrentUserIdProvider currentUserIdProvider,
                 FileWriteSeams seams = FileWriteSeams());

    QString name() const override;
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;

    QCoro::Task<ToolValidation> validateInput(const Json &input) override;

    QString formatToolResult(const Json &data) const override;
    QString userFacingName(const Json &input) const override;
    std::optional<QString> getActivityDescription(const Json &input) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json &envelope, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;
};

}  // namespace tl
