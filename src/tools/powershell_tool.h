#pragma once
// The "PowerShell" tool: the PowerShell twin of the Bash tool, offered only when switched on
// and a PowerShell is installed.
#include "tools/bash_tool.h"

#include <memory>

namespace tl {

class PowerShellProviderCache;

class PowerShellTool final : public ShellCommandTool {
public:
    PowerShellTool(ProjectRootCallback rootPath, UserIdCallback userId, TasksProviderCallback tasks,
                   std::optional<QString> sessionId = std::nullopt, int defaultTimeoutSeconds = 60);
    ~PowerShellTool() override;

    QString name() const override { return QStringLiteral("PowerShell"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    /// Switched on by TL_USE_POWERSHELL_TOOL and a PowerShell executable found at start.
    bool isEnabled(const CapabilityContext &cap) const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

    /// Looks for a PowerShell once (asynchronously) and remembers whether one exists; the
    /// composition awaits this before asking isEnabled.
    QCoro::Task<void> detectPowerShell();

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    ProjectRootCallback _rootPath;
    UserIdCallback _userId;
    TasksProviderCallback _tasks;
    std::optional<QString> _sessionId;
    int _defaultTimeoutSeconds;
    std::unique_ptr<PowerShellProviderCache> _provider;
    bool _found = false;
};

}  // namespace tl
