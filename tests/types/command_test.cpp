/*
 * Checks the built-in command list, the lookup functions over a command list, and the tagged text
 * announced when a command or skill loads. Commands are held through shared pointers to
 * polymorphic records, so the tests cast to PromptCommand to reach prompt-only fields. Lookup
 * works on the list it is handed, which lets a test append its own records to the built-in ones.
 * The completer hook is the one piece of state shared between calls, and it has to be set before
 * builtInCommands runs.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "types/command.h"
#include "utils/errors.h"
#include "utils/prompt_shell_errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

// The names are compared as a list, so adding, removing or reordering a built-in command means
// editing this expectation too.
TEST(BuiltInCommands, TwelveInOrderWithTheirRecords) {
    const CommandList commands = builtInCommands();
    const QStringList expected = {"files",   "compact", "security-review", "review",        "init",     "commit",
                                  "context", "cost",    "release-notes",   "pr-comments",   "insights", "reload-plugins"};
    QStringList names;
    for (const auto &c : commands) {
        names << c->name;
        SCOPED_TRACE(c->name.toStdString());
        EXPECT_EQ(c->source, CommandSource::builtin);
        EXPECT_TRUE(c->userInvocable);
        EXPECT_FALSE(c->isHidden);
        EXPECT_TRUE(c->aliases.isEmpty());
        EXPECT_EQ(c->platforms, QStringList({"desktop"}));
        EXPECT_FALSE(c->loadedFrom.has_value());
        EXPECT_FALSE(c->description.isEmpty());
    }
    EXPECT_EQ(names, expected);

    // Exactly these names may be prompt commands; the loop also fails if another command starts to
    // report isPrompt.
    const QSet<QString> prompts = {"security-review", "review", "init", "commit", "pr-comments"};
    for (const auto &c : commands) EXPECT_EQ(c->isPrompt(), prompts.contains(c->name)) << c->name.toStdString();

    // The raw pointer stays valid after the temporary returned by findCommand is gone, because
    // commands still shares ownership of the record.
    const auto *commit = dynamic_cast<const PromptCommand *>(findCommand("commit", commands).get());
    ASSERT_NE(commit, nullptr);
    EXPECT_EQ(commit->allowedTools, QStringList({"Bash(git add:*)", "Bash(git status:*)", "Bash(git commit:*)"}));
    EXPECT_EQ(commit->context, CommandContext::inline_);
    EXPECT_EQ(dynamic_cast<const PromptCommand *>(findCommand("security-review", commands).get())->allowedTools.size(), 9);
    EXPECT_TRUE(dynamic_cast<const PromptCommand *>(findCommand("review", commands).get())->allowedTools.isEmpty());
    EXPECT_EQ(findCommand("compact", commands)->argumentHint, QStringLiteral("<optional custom summarization instructions>"));
    EXPECT_EQ(findCommand("cost", commands)->description, "Show the total cost and duration of the current session");

    // Each call builds new records.
    EXPECT_NE(builtInCommands()[0], commands[0]);
}

TEST(BuiltInCommands, DefinitionsCompleteTheRecords) {
    // The hook runs while builtInCommands builds its list and may change each record in place. The
    // cast is needed because the hook is also handed commands that are not prompts and have no
    // body.
    setBuiltInCommandCompleter([](Command &command) {
        if (auto *prompt = dynamic_cast<PromptCommand *>(&command)) prompt->body = "body of " + command.name;
    });
    const auto commands = builtInCommands();
    // The hook is cleared as soon as the list exists, so later tests get uncompleted records. The
    // records already built keep their body, which is why the check below still holds.
    setBuiltInCommandCompleter({});
    EXPECT_EQ(dynamic_cast<const PromptCommand *>(findCommand("init", commands).get())->body, "body of init");
}

// A command is found by its own name or by its user-facing name, here both "plugin:deploy" and
// "deploy". The alias "z" finds nothing, even though a command declares it.
TEST(CommandLookup, ByNameOrDisplayNameNeverByAlias) {
    auto renamed = std::make_shared<PromptCommand>();
    renamed->name = "plugin:deploy";
    renamed->userFacingName = [] { return std::optional<QString>("deploy"); };
    auto aliased = std::make_shared<LocalCommand>();
    aliased->name = "zeta";
    aliased->aliases = {"z"};
    auto silentName = std::make_shared<LocalCommand>();
    silentName->name = "alpha";
    // A callback that returns no value must fall back to the plain name, so this command is
    // displayed and found as "alpha".
    silentName->userFacingName = [] { return std::optional<QString>(); };
    CommandList commands = builtInCommands();
    commands.insert(commands.end(), {renamed, aliased, silentName});

    EXPECT_EQ(findCommand("commit", commands)->name, "commit");
    EXPECT_EQ(findCommand("deploy", commands), renamed);
    EXPECT_EQ(findCommand("plugin:deploy", commands), renamed);
    EXPECT_EQ(findCommand("z", commands), nullptr);
    EXPECT_TRUE(hasCommand("alpha", commands));
    EXPECT_FALSE(hasCommand("nope", commands));
    EXPECT_EQ(getCommandName(*renamed), "deploy");
    EXPECT_EQ(getCommandName(*silentName), "alpha");

    try {
        // The error lists display names in sorted order: the list passed in reads deploy, zeta,
        // alpha and the message reads alpha, deploy, zeta. Aliases are not mentioned.
        getCommand("nope", {renamed, aliased, silentName});
        FAIL() << "no error";
    } catch (const ArgumentError &e) {
        EXPECT_EQ(e.message(), "Command nope not found. Available commands: alpha, deploy, zeta");
    }
}

// The slash form puts a slash before the name and adds the arguments tag only when the arguments
// are not empty. The skill form has no slash and adds a skill-format tag instead.
TEST(CommandMetadata, SlashAndSkillForms) {
    EXPECT_EQ(slashLoadingMetadata("compact", ""),
              "<command-message>compact</command-message>\n<command-name>/compact</command-name>");
    EXPECT_EQ(slashLoadingMetadata("review", "42"),
              "<command-message>review</command-message>\n<command-name>/review</command-name>\n<command-args>42</command-args>");
    EXPECT_EQ(skillLoadingMetadata("pdf"),
              "<command-message>pdf</command-message>\n<command-name>pdf</command-name>\n<skill-format>true</skill-format>");

    const struct {
        bool userInvocable;
        std::optional<LoadedFrom> from;
        bool skillForm;
    } cases[] = {
        {false, LoadedFrom::skills, true},   {false, LoadedFrom::plugin, true},
        {false, LoadedFrom::mcp, true},      {false, LoadedFrom::bundled, true},
        {false, LoadedFrom::managed, false}, {false, LoadedFrom::commandsDeprecated, false},
        {false, std::nullopt, false},        {true, LoadedFrom::skills, false},
    };
    // The skill form needs both conditions: not invocable by the user, and loaded from skills,
    // plugin, mcp or bundled. It drops the arguments, so "x" shows up only in the slash form.
    for (const auto &c : cases) {
        PromptCommand command;
        command.name = "pdf";
        command.userInvocable = c.userInvocable;
        command.loadedFrom = c.from;
        SCOPED_TRACE(c.from ? toString(*c.from).toStdString() : "none");
        EXPECT_EQ(commandLoadingMetadata(command, "x"), c.skillForm ? skillLoadingMetadata("pdf") : slashLoadingMetadata("pdf", "x"));
    }
}

TEST(CommandMetadata, EnumerationTextsAndShellRefusal) {
    EXPECT_EQ(toString(LoadedFrom::commandsDeprecated), "LoadedFrom.commandsDeprecated");
    EXPECT_EQ(toString(CommandSource::policySettings), "CommandSource.policySettings");
    // The enumerator ends in an underscore because inline is a C++ keyword; the text form must
    // come out without it.
    EXPECT_EQ(toString(CommandContext::inline_), "CommandContext.inline");
    EXPECT_EQ(toString(FrontmatterShell::powershell), "FrontmatterShell.powershell");
    EXPECT_EQ(commandContextFromFrontmatter("fork"), CommandContext::fork);
    // Matching is case-sensitive, and text that is not recognised falls back to inline_ instead of
    // failing.
    EXPECT_EQ(commandContextFromFrontmatter("Fork"), CommandContext::inline_);
    try {
        denyPromptShell("git status");
        FAIL() << "no error";
    } catch (const PromptShellPermissionError &e) {
        EXPECT_EQ(e.message(), "Shell execution is unavailable");
    }
}

}  // namespace TL_UNITY_ID
