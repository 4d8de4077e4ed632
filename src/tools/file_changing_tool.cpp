/*
 * Gives the file-changing tools their common handling of the path argument, and the writing tools
 * the steps that come before a write. Display and path lookup go through the virtual resolver(),
 * so each tool's own confinement applies. A refused path is reported in two ways:
 * resolveForValidation returns it as a value, while prepareWrite throws and also runs the seams in
 * a fixed order.
 */
#include "tools/file_changing_tool.h"

#include <QFileInfo>

#include "tools/file_tool_common.h"
#include "utils/file_history.h"

namespace tl {

std::optional<QString> FileChangingTool::renderToolUseMessage(const Json &input, bool verbose) const {
    return renderFilePathForDisplay(resolver(), input, verbose);
}

std::optional<QString> FileChangingTool::getToolUseSummary(const Json &input) const { return filePathArgument(input); }

std::optional<QString> FileChangingTool::getPath(const Json &input) const {
    return resolver().resolveSync(filePathArgument(input));
}

// Always gives a value: with the verb "Editing" and the path "src/a.cpp" the result is "Editing
// src/a.cpp", and without a path it is "Editing file".
std::optional<QString> FileChangingTool::activityDescription(const QString &verb, const Json &input) const {
    const auto summary = getToolUseSummary(input);
    return summary ? verb + QLatin1Char(' ') + *summary : verb + QStringLiteral(" file");
}

FileWritingTool::FileWritingTool(ReadFileStateProvider readFileStateProvider, CurrentUserIdProvider currentUserIdProvider,
                                 FileWriteSeams seams)
    : _readFileStateProvider(std::move(readFileStateProvider)),
      _currentUserIdProvider(std::move(currentUserIdProvider)),
      _seams(std::move(seams)) {}

// Built afresh on each call when the seams hold no resolver, so a changed user id takes effect on
// the next call. Without a provider the user id is a null QString.
ToolPathResolver FileWritingTool::resolver() const {
    if (_seams.resolver) return *_seams.resolver;
    return ToolPathResolver::confinedFor(_currentUserIdProvider ? _currentUserIdProvider() : QString());
}

QCoro::Task<FileWritingTool::PreparedWrite> FileWritingTool::prepareWrite(FileWriteSeams seams,
                                                                         ToolPathResolver pathResolver,
                                                                         std::optional<QString> filePath) {
    PreparedWrite prepared;
    try {
        prepared.target = pathResolver.resolveWrite(filePath);
    } catch (const SandboxViolation &violation) {
        throw ToolArgumentError(violation.message());
    }
    const QString &absolutePath = prepared.target.absolutePath;
    prepared.baseDir = resolverBaseDir(pathResolver);
    if (seams.conditionalSkillActivator) seams.conditionalSkillActivator(absolutePath, prepared.baseDir);
    if (seams.writePathGate && !seams.writePathGate(absolutePath))
        throw ToolArgumentError(writeOutsideScopeMessage(prepared.target.path));
    // The snapshot comes after the gate, so a refused path is not recorded, and before the caller
    // writes, so it can hold the old content. A file that does not exist yet is not tracked here.
    if (QFileInfo::exists(absolutePath) && seams.fileHistoryProvider) {
        if (FileHistoryState *history = seams.fileHistoryProvider()) {
            QCoro::Task<void> tracking = fileHistoryTrackEdit(*history, absolutePath);
            co_await std::move(tracking);
        }
    }
    co_return prepared;
}

// Does not ask writePathGate; the caller has to do that itself, as FileEditTool::validateInput
// does.
std::variant<SandboxedPath, ToolValidation> FileWritingTool::resolveForValidation(const Json &input) const {
    try {
        return resolver().resolveWrite(filePathArgument(input));
    } catch (const SandboxViolation &violation) {
        return ToolValidation::invalid(violation.message(), 103);
    }
}

}  // namespace tl
