#pragma once
// "!" commands typed by the user and shell snippets of prompts run here, outside the model's
// tool calls: in the conversation's remembered directory, with a fixed 120 s limit, live
// progress, and hand-over to a background task when the user asks for it.
#include <QString>

#include "utils/abort_signal.h"
#include "utils/prompt_shell_execution.h"
#include "utils/shell/background_shell_run.h"
#include "utils/shell/exec_shell.h"

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

class ShellCwdStore;
class ShellProvider;

struct ShellModeRunResult {
    QString cwd;  // where the run started
    QString stdoutText;
    QString stderrText;
    int exitCode = 0;
    qint64 durationMs = 0;
    bool isError = false;
    bool timedOut = false;
    bool interrupted = false;
    std::optional<QString> backgroundTaskId;
    std::optional<QString> outputFile;
};

class ShellModeExecutor {
public:
    virtual ~ShellModeExecutor() = default;
    virtual QCoro::Task<ShellModeRunResult> runShellMode(QString command, ShellProgressCallback onProgress = {},
                                                         AbortSignalPtr signal = {}) = 0;
};

/// The bash provider of one owner (a tool object or a conversation): resolved once, kept.
class BashProviderCache {
public:
    /// Readies the git manager, finds bash and builds the provider. Throws StateError with the
    /// discovery's message.
    QCoro::Task<std::shared_ptr<ShellProvider>> get();

private:
    std::shared_ptr<ShellProvider> _provider;
};

/// The PowerShell provider: forgotten when PowerShell disappears, replaced when its path changes.
class PowerShellProviderCache {
public:
    QCoro::Task<std::shared_ptr<ShellProvider>> get();

private:
    std::shared_ptr<ShellProvider> _provider;
    QString _path;
};

/// What a shell-mode run needs of its conversation.
struct ShellModeContext {
    /// The project's root folder; none makes a run fail with StateError.
    std::function<std::optional<QString>()> rootPath;
    std::optional<QString> sessionId;
    /// Takes over runs moved to the background (into the conversation's tasks); without it
    /// such a run fails with StateError.
    BackgroundShellAdopter adoptBackgroundRun;
    /// The conversation's remembered directory.
    std::shared_ptr<ShellCwdStore> cwdStore;
    /// Dispatches the CwdChanged hooks outside the turn (old, new directory); not awaited.
    std::function<void(const QString &sessionId, const QString &oldCwd, const QString &newCwd)> onCwdChanged;
    /// The time limit of each run; none: the fixed 120 s (tests shorten it).
    std::optional<std::chrono::milliseconds> timeout;
};

enum class ShellModeShell { Bash, PowerShell };

/// The foreground run id of a conversation's shell-mode runs ("bash-mode" without a session).
QString shellModeRunId(const std::optional<QString> &sessionId);

class ShellModeRunner : public ShellModeExecutor {
public:
    ShellModeRunner(ShellModeShell shell, ShellModeContext context);
    QCoro::Task<ShellModeRunResult> runShellMode(QString command, ShellProgressCallback onProgress = {},
                                                 AbortSignalPtr signal = {}) override;
    /// The limit of every shell-mode run.
    static constexpr std::chrono::seconds kTimeout{120};

private:
    ShellModeShell _shell;
    ShellModeContext _context;
    BashProviderCache _bash;
    PowerShellProviderCache _powershell;
};

/// The short label of a command: its first word, at most 40 characters, "shell" when empty.
QString shortCommandLabel(const QString &command);

/// The runner of prompt snippets: asks `permission` for the command, runs it in shell mode,
/// and turns an error, time-out or interruption into PromptShellError.
using PromptShellPermissionCheck = std::function<QCoro::Task<bool>(QString command)>;
PromptShellRunner buildPromptShellRunner(std::shared_ptr<ShellModeExecutor> executor, PromptShellPermissionCheck permission);

}  // namespace tl
