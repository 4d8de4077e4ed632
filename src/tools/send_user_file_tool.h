#pragma once
// The tool the model calls as "SendUserFile": hands finished files to the user as one delivery
// message with the images and files attached. The delivery is for the user only; the model
// learns the outcome from the tool result.
#include "tool.h"

#include "tools/tool_path_resolver.h"

namespace tl {

class SendUserFileTool : public AiTool {
public:
    explicit SendUserFileTool(ToolPathResolver resolver);

    QString name() const override { return QStringLiteral("SendUserFile"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override {
        return QStringLiteral("deliver files (screenshots, reports, artifacts) to the user");
    }
    QString userFacingName(const Json &) const override { return QStringLiteral("Send file to user"); }
    bool isReadOnlyTool() const override { return true; }
    bool isConcurrencySafe() const override { return true; }

    QCoro::Task<ToolValidation> validateInput(const Json &input) override;
    QCoro::Task<ToolOutcome> execute(Json input) override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

private:
    ToolPathResolver _resolver;
};

}  // namespace tl
