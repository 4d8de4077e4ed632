#pragma once
// Slash commands and skills: the command record, the built-in commands, lookup by name, and
// the metadata texts that announce a command to the model.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "types/message.h"
#include "utils/json.h"

namespace tl {

class SessionCostAccumulator;
struct CompactionResult;     // what a compaction produced
struct ContextUsageData;     // the context-window breakdown
struct LocalCommandResult;   // what a local command produced
struct PluginInfo;           // the plugin a command came from
struct SkillInvokeContext;   // what a prompt expansion is given

enum class CommandContext { inline_, fork };
enum class LoadedFrom { bundled, commandsDeprecated, managed, mcp, plugin, skills };
enum class CommandSource { builtin, bundled, localSettings, mcp, plugin, policySettings, projectSettings, userSettings };
enum class FrontmatterShell { bash, powershell };

/// "CommandContext.inline", "LoadedFrom.skills", ...: the enumeration, a point, the value.
QString toString(CommandContext value);
QString toString(LoadedFrom value);
QString toString(CommandSource value);
QString toString(FrontmatterShell value);
/// The frontmatter value "fork" gives `fork`, anything else `inline`.
CommandContext commandContextFromFrontmatter(const QString &value);

class PromptCommand;

/// What a local command is given; the chat session fills it for each call.
struct CommandCallContext {
    MessageList messages;
    std::function<QStringList()> readFilePaths;
    std::function<QCoro::Task<std::shared_ptr<const CompactionResult>>(const QString &instructions)> compact;
    std::function<QCoro::Task<QString>(const PromptCommand &command, const QString &arguments)> forkSkill;
    std::function<QCoro::Task<QString>()> generateInsights;
    std::shared_ptr<SessionCostAccumulator> costAccumulator;
    std::function<QCoro::Task<std::shared_ptr<const ContextUsageData>>()> analyzeContextUsage;
    std::function<QCoro::Task<QString>()> reloadPlugins;
};

struct LocalCommandModule {
    std::function<QCoro::Task<std::shared_ptr<const LocalCommandResult>>(const QString &arguments,
                                                                          const CommandCallContext &context)>
        call;
};

/// A slash command or skill, invoked as "/" + name.
class Command {
public:
    virtual ~Command() = default;

    QString name;
    QString description;
    bool hasUserSpecifiedDescription = false;
    std::optional<QString> whenToUse;
    std::optional<QString> argumentHint;
    bool userInvocable = true;
    bool disableModelInvocation = false;
    std::optional<LoadedFrom> loadedFrom;
    CommandSource source = CommandSource::builtin;
    QStringList aliases;
    bool isHidden = false;
    bool isMcp = false;
    QStringList platforms{QStringLiteral("desktop")};
    /// The name shown to the user; none (or a function giving none) means `name`.
    std::function<std::optional<QString>()> userFacingName;

    virtual bool isPrompt() const = 0;

protected:
    Command() = default;
    Command(const Command &) = default;
    Command &operator=(const Command &) = default;
};

/// A command whose body becomes a prompt for the model.
class PromptCommand final : public Command {
public:
    QString body;
    CommandContext context = CommandContext::inline_;
    QStringList allowedTools;
    std::optional<QString> model;  // the frontmatter value "inherit" gives none
    QStringList argumentNames;
    std::shared_ptr<const PluginInfo> pluginInfo;
    std::optional<Json> hooks;  // hook event → matcher groups, as the command file gives them
    std::optional<QString> skillRoot;
    std::optional<QString> agent;
    std::optional<Json> effort;  // a level name or a token count, as given
    std::optional<FrontmatterShell> shell;
    std::optional<QStringList> paths;
    std::optional<QString> resourceUri;
    std::function<QCoro::Task<QString>(const QString &arguments, const SkillInvokeContext &context)> getPrompt;
    QStringList activationConditions;
    QStringList domains;

    bool isPrompt() const override { return true; }
};

/// A command that runs inside the program.
class LocalCommand final : public Command {
public:
    std::function<QCoro::Task<LocalCommandModule>()> load;

    bool isPrompt() const override { return false; }
};

using CommandPtr = std::shared_ptr<const Command>;
using CommandList = std::vector<CommandPtr>;

/// The command definitions fill in what the records alone do not carry: prompt bodies and
/// expansions, local-command loaders. Called on each new built-in command.
using BuiltInCommandCompleter = std::function<void(Command &command)>;
void setBuiltInCommandCompleter(BuiltInCommandCompleter completer);

/// A new list of the twelve built-in commands, in their fixed order.
CommandList builtInCommands();

/// The display-name function's result when it gives one, else the name.
QString getCommandName(const Command &command);
/// The first command whose name or display name equals `name` (aliases are not consulted).
CommandPtr findCommand(const QString &name, const CommandList &commands);
/// As findCommand; throws ArgumentError "Command <name> not found. Available commands: ..."
/// listing every display name, sorted, when there is none.
CommandPtr getCommand(const QString &name, const CommandList &commands);
bool hasCommand(const QString &name, const CommandList &commands);

/// "<command-message>name</command-message>\n<command-name>/name</command-name>", then
/// "\n<command-args>arguments</command-args>" when there are arguments.
QString slashLoadingMetadata(const QString &name, const QString &arguments);
/// The skill form: no slash before the name, and "<skill-format>true</skill-format>".
QString skillLoadingMetadata(const QString &name);
/// The skill form for skills the user cannot invoke (loaded from skills, plugins, MCP or
/// bundled), the slash form otherwise.
QString commandLoadingMetadata(const Command &command, const QString &arguments);

/// The shell runner for prompts whose embedded commands must not run: always throws
/// PromptShellPermissionError "Shell execution is unavailable".
[[noreturn]] void denyPromptShell(const QString &command);

}  // namespace tl
