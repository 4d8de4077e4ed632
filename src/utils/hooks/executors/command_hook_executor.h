#pragma once
// Runs one command hook: the command line in bash (or PowerShell when the hook asks for it),
// the event's input JSON on standard input, the answer read from the exit code and standard
// output. The child may ask the user questions through prompt lines and may detach itself.
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include "utils/hooks/executors/async_hook_registry.h"
#include "utils/hooks/executors/hook_child_process.h"
#include "utils/hooks/hook_executor.h"

namespace tl {

class CommandHookExecutor : public HookExecutor {
public:
    /// The project a conversation's hooks run for: their working folder and ZAZOVA_PROJECT_DIR.
    /// None (or empty): the current folder and an empty variable.
    using ProjectRootReader = std::function<std::optional<QString>(const QString &sessionId)>;

    explicit CommandHookExecutor(ProjectRootReader projectRoot = {}) : _projectRoot(std::move(projectRoot)) {}

    /// The instance without projects: hooks run in the current folder.
    static std::shared_ptr<CommandHookExecutor> shared();

    QCoro::Task<HookExecutionResult> run(HookConfigPtr config, HookInputPtr input, std::optional<int> index,
                                         HookPromptCallback requestPrompt, AbortSignalPtr signal) override;

    /// The line bash runs for a command: "bash " in front when its first word names a ".sh"
    /// script (and it does not already start with "bash "); the command unchanged otherwise.
    static QString bashCommandLine(const QString &command);

    /// The most text kept of each output stream of one hook; the rest is discarded.
    static constexpr qsizetype kMaxStreamChars = 4 * 1024 * 1024;
    /// The longest output line read for the detach marker and prompt requests; the rest of a
    /// longer line is dropped (such a line is neither).
    static constexpr qsizetype kMaxLineBytes = 64 * 1024;

private:
    /// A hook detached by its configuration: waits up to `timeout` for the child, then records
    /// its end (or kills the group and records it killed).
    static QCoro::Task<void> _drainDetachedRegistered(HookChildProcessPtr child, std::chrono::milliseconds timeout,
                                                      PendingAsyncHookPtr record);
    /// A hook detached by its first output line: the same wait with the line's time limit.
    static QCoro::Task<void> _guardDetached(HookChildProcessPtr child, std::chrono::milliseconds timeout,
                                            PendingAsyncHookPtr record);

    std::optional<QString> projectRoot(const QString &sessionId) const;

    ProjectRootReader _projectRoot;
};

}  // namespace tl
