#pragma once
// What the twelve built-in slash commands do: the local commands' functions and the prompt
// commands' bodies and expansions, installed on the shared command records.
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "types/command.h"

namespace tl {

struct LocalCommandResult;

/// Installs the definitions for every built-in command record made from now on; idempotent.
void installBuiltInCommandDefinitions();

/// The function of a built-in local command ("files", "compact", "context", "cost",
/// "release-notes", "insights", "reload-plugins"); none for any other name.
LocalCommandModule builtInLocalCommandModule(const QString &name);

}  // namespace tl
