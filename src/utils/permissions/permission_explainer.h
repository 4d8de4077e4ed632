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

}  // namespace tl
