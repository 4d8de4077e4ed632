#pragma once
// Command hooks of a test run in its temporary folder, as a signed-in user's run in the
// conversation's project: never in the current folder.
#include <QString>

#include <memory>
#include <optional>

#include "utils/hooks/executors/command_hook_executor.h"
#include "utils/hooks/hook_providers.h"

namespace tl::test {

/// Every conversation's project is `root`.
inline CommandHookExecutor::ProjectRootReader projectAt(const QString &root) {
    return [root](const QString &) { return std::optional<QString>(root); };
}

/// The executors of a dispatcher whose command hooks run in `root`.
inline HookExtraExecutors commandHooksIn(const QString &root) {
    HookExtraExecutors extra;
    extra.command = std::make_shared<CommandHookExecutor>(projectAt(root));
    return extra;
}

}  // namespace tl::test
