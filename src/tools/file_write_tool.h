#pragma once
// The tool the model calls as "Write": creates a file or replaces its whole content. An existing
// file must have been read and be untouched since.
#include "tools/file_changing_tool.h"

namespace tl {

class FileWriteTool : public FileWritingTool {
public:
    FileWriteTool(ReadFileStateProvider readFileStateProvider, CurrentUserIdProvider currentUserIdProvider,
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
    std::optional<ToolCardResult> buildToolUseRejectedMessage(const Json &input, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;
};

}  // namespace tl
