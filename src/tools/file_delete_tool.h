#pragma once
// The tool the model calls as "Delete": forgets a saved memory by deleting one memory note file.
// It is no general file deleter: its path gate admits memory notes (and agent-memory files) only.
#include "tool.h"
#include "tools/file_delete_tool_core.h"
#include "tools/file_tool_seams.h"

namespace tl {

class FileDeleteTool : public DataOnlyAiTool {
public:
    /// An empty path gate admits what the main conversation may forget (isDeletableMemoryPath).
    FileDeleteTool(ToolPathResolver resolver, FilePathGate deletePathGate = {}, DeleteContentGate deleteContentGate = {},
                   FilePathHook postDeleteHook = {});

    QString name() const override;
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    bool isReadOnlyTool() const override { return false; }
    bool isReadOnly(const Json &) const override { return false; }
    bool isConcurrencySafe() const override { return false; }
    bool isDestructive() const override { return true; }

    QCoro::Task<ToolValidation> validateInput(const Json &input) override;

    QString userFacingName(const Json &input) const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<QString> getToolUseSummary(const Json &input) const override;
    std::optional<QString> getPath(const Json &input) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    ToolPathResolver _resolver;
    FilePathGate _deletePathGate;
    DeleteContentGate _deleteContentGate;
    FilePathHook _postDeleteHook;
};

}  // namespace tl
