#include "tools/file_changing_tool.h"

namespace tl {

std::optional<QString> FileChangingTool::renderToolUseMessage(const Json &input, bool verbose) const {
    return renderFilePathForDisplay(resolver(), input, verbose);
}

std::optional<QString> FileChangingTool::getToolUseSummary(const Json &input) const { return filePathArgument(input); }

std::optional<QString> FileChangingTool::getPath(const Json &input) const {
    return resolver().resolveSync(filePathArgument(input));
}

std::optional<QString> FileChangingTool::activityDescription(const QString &verb, const Json &input) const {
    const auto summary = getToolUseSummary(input);
    return summary ? verb + QLatin1Char(' ') + *summary : verb + QStringLiteral(" file");
}

FileWritingTool::FileWritingTool(ReadFileStateProvider readFileStateProvider, CurrentUserIdProvider currentUserIdProvider,
                                 FileWriteSeams seams)
    : _readFileStateProvider(std::move(readFileStateProvider)),
      _currentUserIdProvider(std::move(currentUserIdProvider)),
      _seams(std::move(seams)) {}

ToolPathResolver FileWritingTool::resolver() const {
    if (_seams.resolver) return *_seams.resolver;
    return ToolPathResolver::confinedFor(_currentUserIdProvider ? _currentUserIdProvider() : QString());
}

}  // namespace tl
