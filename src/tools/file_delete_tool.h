#pragma once
// The tool the model calls as "Delete": forgets a saved memory by deleting one memory note file.
// It is no general file deleter: its path gate admits memory notes (and agent-memory files) only.
#include "tools/file_changing_tool.h"
#include "tools/file_delete_tool_core.h"

namespace tl {

class FileDeleteTool : public FileChangingTool {
public:
    /// An empty path gate admits what the main conversation may forget (isDeletableMemoryPath).
    FileDeleteTool(ToolPathResolver resolver, FilePathGate deletePathGate = {}, DeleteContentGate deleteContentGate = {},
                   FilePathHook postDeleteHook = {});

    QString name() const override;
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;

    QCoro::Task<ToolValidation> validateInput(const Json &input) override;

    QString userFacingName(const Json &input) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;
    ToolPathResolver resolver() const override { return _resolver; }

private:
    ToolPathResolver _resolver;
    FilePathGate _deletePathGate;
    DeleteContentGate _deleteContentGate;
    FilePathHook _postDeleteHook;
};

}  // namespace tl
