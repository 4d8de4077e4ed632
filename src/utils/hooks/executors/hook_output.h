#pragma once
// The hook output protocol: the JSON object a command hook prints or an HTTP endpoint answers,
// by which a hook blocks, approves or denies, stops the turn, adds context and so on.
#include <QString>

#include "utils/hooks/hook_event.h"
#include "utils/hooks/hook_result.h"
#include "utils/json.h"

namespace tl {

/// Reads one output object for `event`. `command` (the command line or URL) is recorded as the
/// blocking command when the result blocks. Throws HookFormatError for a value that is not
/// allowed and HookTypeError for a key of another JSON type; nothing is partly applied.
HookExecutionResult parseSyncHookJsonOutput(const QString &command, HookEvent event, const QString &hookName,
                                            const Json &object);

}  // namespace tl
