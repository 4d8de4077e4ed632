#pragma once
// The explanation shown with a permission question that carries none of its own: how risky the
// call is, why it is asked, how to avoid the question next time, and ready-made permission
// updates the question card offers as one-click answers. Chinese by default, English by locale.
#include <QString>

#include <optional>

#include "types/permission_decision.h"
#include "utils/json.h"

namespace tl {

class PermissionTool;
struct TlPermissionContext;

/// Keys of the explainer's message table.
enum class _MsgKey {
    dangerousPath,
    dangerousPathSuggestion,
    unknownDomain,
    unknownDomainSuggestion,
    outsideReadDir,
    outsideReadDirSuggestion,
    outsideWorkingDir,
    outsideWorkingDirSuggestion,
    bashCommand,
    bashCommandSuggestion,
};

/// `input` is the call's argument map; `locale` a language tag (none: Chinese). Never fails.
PermissionExplanation explainAsk(const Json &input, const TlPermissionContext &context, const PermissionTool &tool,
                                 const std::optional<QString> &locale = std::nullopt);

/// The text of `key` in "zh" or "en" with "{host}", "{path}" and "{tool}" filled in.
QString _t(const QString &language, _MsgKey key, const std::optional<QString> &host = std::nullopt,
           const std::optional<QString> &path = std::nullopt, const std::optional<QString> &tool = std::nullopt);
QList<PermissionUpdate> _writeSuggestions(const TlPermissionContext &context, const QString &path);
QList<PermissionUpdate> _readOutsideSuggestions(const PermissionTool &tool, const QString &path);
std::optional<QString> _hostOf(const QString &url);
bool _isPathDangerous(const QString &path);

}  // namespace tl
