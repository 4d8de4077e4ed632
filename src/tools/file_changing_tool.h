#pragma once
// What the tools that change one file (Edit, Write, Delete) share: the "file_path" argument,
// how a call is shown and summarised, the path it touches, and that such a call never only
// reads and never runs beside another one.
#include <variant>

#include "tool.h"
#include "tools/file_tool_seams.h"

namespace tl {

class FileChangingTool : public DataOnlyAiTool {
public:
    bool isReadOnlyTool() const override { return false; }
    bool isReadOnly(const Json &) const override { return false; }
    bool isConcurrencySafe() const override { return false; }
    bool isDestructive() const override { return true; }

    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<QString> getToolUseSummary(const Json &input) const override;
    std::optional<QString> getPath(const Json &input) const override;

protected:
    /// Resolves and confines the call's paths.
    virtual ToolPathResolver resolver() const = 0;
    /// `verb` + " " + the path argument, or `verb` + " file" without one.
    std::optional<QString> activityDescription(const QString &verb, const Json &input) const;
};

/// Edit and Write: they record what they wrote in the read-file state and run the write seams.
class FileWritingTool : public FileChangingTool {
protected:
    /// The target of a write that passed the path checks, and the base folder of its paths.
    struct PreparedWrite {
        SandboxedPath target;
        QString baseDir;
    };
    /// Resolves the target, tells the skill activator, applies the path gate and snapshots an
    /// existing file for rewind. A refused path throws ToolArgumentError. Takes copies: the
    /// tool may be unregistered while the call runs.
    static QCoro::Task<PreparedWrite> prepareWrite(FileWriteSeams seams, ToolPathResolver pathResolver,
                                                   std::optional<QString> filePath);
    /// The target for input validation; a refused path gives the invalid result (code 103).
    std::variant<SandboxedPath, ToolValidation> resolveForValidation(const Json &input) const;

    FileWritingTool(ReadFileStateProvider readFileStateProvider, CurrentUserIdProvider currentUserIdProvider,
                    FileWriteSeams seams);
    /// The seams' resolver, else one confined to the current user's app data.
    ToolPathResolver resolver() const override;

    ReadFileStateProvider _readFileStateProvider;
    CurrentUserIdProvider _currentUserIdProvider;
    FileWriteSeams _seams;
};

}  // namespace tl
