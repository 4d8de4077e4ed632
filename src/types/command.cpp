#include "types/command.h"

#include <algorithm>

#include "utils/errors.h"
#include "utils/prompt_shell_errors.h"

namespace tl {

namespace {

BuiltInCommandCompleter &completer() {
    static BuiltInCommandCompleter instance;
    return instance;
}

struct BuiltIn {
    const char *name;
    bool prompt;
    const char *description;
};

constexpr BuiltIn kBuiltIns[] = {
    {"files", false, "List all files currently in context"},
    {"compact", false,
     "Clear conversation history but keep a summary in context. Optional: /compact [instructions for summarization]"},
    {"security-review", true, "Complete a security review of the pending changes on the current branch"},
    {"review", true, "Review a pull request"},
    {"init", true, "Initialize a new INSTRUCTIONS.md file with codebase documentation"},
    {"commit", true, "Create a git commit"},
    {"context", false, "Show current context usage"},
    {"cost", false, "Show the total cost and duration of the current session"},
    {"release-notes", false, "View release notes"},
    {"pr-comments", true, "Get comments from a GitHub pull request"},
    {"insights", false, "Generate a report analyzing your app sessions"},
    {"reload-plugins", false, "Reload plugins to apply updates"},
};

QStringList allowedToolsOf(const QString &name) {
    if (name == u"commit")
        return {QStringLiteral("Bash(git add:*)"), QStringLiteral("Bash(git status:*)"),
                QStringLiteral("Bash(git commit:*)")};
    if (name == u"security-review")
        return {QStringLiteral("Bash(git diff:*)"), QStringLiteral("Bash(git status:*)"),
                QStringLiteral("Bash(git log:*)"),  QStringLiteral("Bash(git show:*)"),
                QStringLiteral("Bash(git remote show:*)"), QStringLiteral("Read"),
                QStringLiteral("Glob"), QStringLiteral("Grep"), QStringLiteral("Agent")};
    return {};
}

}  // namespace

QString toString(CommandContext value) {
    return value == CommandContext::fork ? QStringLiteral("CommandContext.fork") : QStringLiteral("CommandContext.inline");
}

QString toString(LoadedFrom value) {
    static const char *const names[] = {"bundled", "commandsDeprecated", "managed", "mcp", "plugin", "skills"};
    return QStringLiteral("LoadedFrom.") + QString::fromLatin1(names[static_cast<int>(value)]);
}

QString toString(CommandSource value) {
    static const char *const names[] = {"builtin",        "bundled",         "localSettings", "mcp", "plugin",
                                        "policySettings", "projectSettings", "userSettings"};
    return QStringLiteral("CommandSource.") + QString::fromLatin1(names[static_cast<int>(value)]);
}

QString toString(FrontmatterShell value) {
    return value == FrontmatterShell::powershell ? QStringLiteral("FrontmatterShell.powershell")
                                                 : QStringLiteral("FrontmatterShell.bash");
}

CommandContext commandContextFromFrontmatter(const QString &value) {
    return value == u"fork" ? CommandContext::fork : CommandContext::inline_;
}

void setBuiltInCommandCompleter(BuiltInCommandCompleter fn) { completer() = std::move(fn); }

CommandList builtInCommands() {
    CommandList list;
    for (const auto &b : kBuiltIns) {
        std::shared_ptr<Command> command;
        if (b.prompt) {
            auto prompt = std::make_shared<PromptCommand>();
            prompt->allowedTools = allowedToolsOf(QString::fromLatin1(b.name));
            command = prompt;
        } else {
            command = std::make_shared<LocalCommand>();
        }
        command->name = QString::fromLatin1(b.name);
        command->description = QString::fromLatin1(b.description);
        command->source = CommandSource::builtin;
        if (command->name == u"compact")
            command->argumentHint = QStringLiteral("<optional custom summarization instructions>");
        if (completer()) completer()(*command);
        list.push_back(std::move(command));
    }
    return list;
}

QString getCommandName(const Command &command) {
    if (command.userFacingName) {
        if (auto shown = command.userFacingName()) return *shown;
    }
    return command.name;
}

CommandPtr findCommand(const QString &name, const CommandList &commands) {
    for (const auto &c : commands) {
        if (c && (c->name == name || getCommandName(*c) == name)) return c;
    }
    return nullptr;
}

CommandPtr getCommand(const QString &name, const CommandList &commands) {
    if (auto found = findCommand(name, commands)) return found;
    QStringList names;
    for (const auto &c : commands)
        if (c) names << getCommandName(*c);
    std::sort(names.begin(), names.end());
    throw ArgumentError(QStringLiteral("Command ") + name + QStringLiteral(" not found. Available commands: ") +
                        names.join(QStringLiteral(", ")));
}

bool hasCommand(const QString &name, const CommandList &commands) { return findCommand(name, commands) != nullptr; }

QString slashLoadingMetadata(const QString &name, const QString &arguments) {
    QString text = QStringLiteral("<command-message>") + name + QStringLiteral("</command-message>\n<command-name>/") +
                   name + QStringLiteral("</command-name>");
    if (!arguments.isEmpty()) text += QStringLiteral("\n<command-args>") + arguments + QStringLiteral("</command-args>");
    return text;
}

QString skillLoadingMetadata(const QString &name) {
    return QStringLiteral("<command-message>") + name + QStringLiteral("</command-message>\n<command-name>") + name +
           QStringLiteral("</command-name>\n<skill-format>true</skill-format>");
}

QString commandLoadingMetadata(const Command &command, const QString &arguments) {
    const bool skillSource = command.loadedFrom &&
                             (*command.loadedFrom == LoadedFrom::skills || *command.loadedFrom == LoadedFrom::plugin ||
                              *command.loadedFrom == LoadedFrom::mcp || *command.loadedFrom == LoadedFrom::bundled);
    if (!command.userInvocable && skillSource) return skillLoadingMetadata(command.name);
    return slashLoadingMetadata(command.name, arguments);
}

void denyPromptShell(const QString &) {
    throw PromptShellPermissionError(QStringLiteral("Shell execution is unavailable"));
}

}  // namespace tl
