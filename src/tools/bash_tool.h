#pragma once
// The "Bash" tool: runs one shell command in the project's root folder, in the foreground with
// a time-out or as a background task, and reports output, exit code and what the code means.
#include "tasks/task_registry.h"
#include "tool.h"
#include "utils/abort_signal.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tl {

class ShellProvider;
class BashProviderCache;

/// The project's root folder, or none when the project has no local folder.
using ProjectRootCallback = std::function<std::optional<QString>()>;
/// The signed-in user's id; throws StateError when nobody is signed in.
using UserIdCallback = std::function<QString()>;
using TasksProviderCallback = std::function<TaskRegistryPtr()>;

struct BashToolOptions {
    /// Only read-only commands may run.
    bool readOnlyMode = false;
    std::optional<QString> sessionId;
    /// Where background runs are registered; none: one process-wide registry.
    TasksProviderCallback tasksProvider;
    /// The folders a file path is shown relative to on the call's card (unset: none).
    std::function<QStringList()> displaySearchDirs;
};

/// What the shell tools share: a "command" argument checked the same way and handed to the
/// auto-mode classifier as it is; a call never counts as read-only for permissions and never
/// runs beside another one.
class ShellCommandTool : public DataOnlyAiTool {
public:
    bool isReadOnlyTool() const override { return false; }
    bool isReadOnlyCall(const Json &) const override { return false; }
    bool isConcurrencySafe() const override { return false; }
    bool isDestructive() const override { return true; }
    QCoro::Task<ToolValidation> validateInput(const Json &input) override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;
};

class BashTool final : public ShellCommandTool {
public:
    BashTool(ProjectRootCallback rootPath, UserIdCallback userId, BashToolOptions options = BashToolOptions());
    ~BashTool() override;

    static constexpr int kDefaultTimeoutSeconds = 120;

    QString name() const override { return QStringLiteral("Bash"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    bool isEnabled(const CapabilityContext &cap) const override;
    /// The read-only test of the read-only mode; nothing but that mode asks it.
    bool isReadOnly(const Json &input) const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    TaskRegistryPtr tasks() const;
    QCoro::Task<Json> runForeground(QString command, QString rootPath, int timeoutSeconds, std::optional<QString> toolUseId,
                                    std::optional<QString> label, AbortSignalPtr signal);

    ProjectRootCallback _rootPath;
    UserIdCallback _userId;
    BashToolOptions _options;
    std::unique_ptr<BashProviderCache> _provider;
};

/// Shared by the shell tools: blank command → 100, time-out outside 1..600 → 101.
ToolValidation validateShellToolInput(const Json &input);
/// Two lines and 160 characters at most, "…" marking a cut.
QString truncateShellCommandTitle(const QString &command);
/// "5s" below a minute, "2m 5s" from a minute.
QString formatShellTimeoutDuration(int seconds);

}  // namespace tl
