// The twelve built-in commands run through slash processing: the local commands' output, the
// prompt commands' expansions, and /commit filling its git snippets in a scratch repository
// with real bash, where snippets outside the command's tool rules need the permission check.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "bootstrap/slash_command_composition.h"
#include "prompts/commands/built_in_commands.h"
#include "services/state/session_cost_accumulator.h"
#include "support/coro_test.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/shell/shell_mode_runner.h"
#include "utils/shell/shell_test_support.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;

namespace {

// The definitions are installed before the list is read. runSlash comes through here on each call,
// so no test relies on an earlier one having done the installation.
CommandList desktopBuiltIns() {
    installBuiltInCommandDefinitions();
    return builtInCommands();
}

// Runs one slash input to its end on a fresh list of built-ins, with runTask turning the coroutine
// into a plain call. A test that passes no factory hands processSlashCommand an empty one, which
// is enough for commands without shell snippets.
SlashCommandResult runSlash(const QString &text, CommandCallContext context = {}, ShellRunnerFactory factory = {}) {
    return test::runTask(processSlashCommand(desktopBuiltIns(), std::move(context), text, QStringLiteral("p1"),
                                             QString(), QString(), nullptr, std::move(factory), QStringLiteral("u1")),
                         90s);
}

// Reads the last message, where a prompt command puts its expansion. No messages, or a last
// message without content, gives an empty string, so a test fails on its comparison instead of
// calling back() on an empty list.
QString lastText(const SlashCommandResult &r) { return r.messages.empty() ? QString() : r.messages.back()->content().value_or(QString()); }

// True means that git ended within 30 seconds with exit code 0. A git that cannot be started also
// gives false, because waitForFinished then fails and the exit code is not read.
bool git(const QString &dir, const QStringList &args) {
    QProcess p;
    p.setWorkingDirectory(dir);
    // The -c options must stand before the subcommand. They supply an identity for this one call,
    // so the commit works on a machine with no git user configured.
    p.start(QStringLiteral("git"), QStringList{"-c", "user.name=Test", "-c", "user.email=test@example.com"} + args);
    return p.waitForFinished(30000) && p.exitCode() == 0;
}

}  // namespace

TEST(BuiltInCommands, LocalCommandsPrintIntoTheTranscript) {
    // Nothing is set in this context yet, so the first commands show their fallback texts. The
    // same object gains callbacks further down, and each call gets its own copy of the state at
    // that point.
    CommandCallContext context;
    EXPECT_EQ(lastText(runSlash(QStringLiteral("/files"), context)),
              QStringLiteral("<local-command-stdout>No files in context</local-command-stdout>"));
    // The paths are printed one per line in the order the callback returns them.
    context.readFilePaths = [] { return QStringList{"/p/a.cpp", "/p/b.h"}; };
    EXPECT_EQ(lastText(runSlash(QStringLiteral("/files"), context)),
              QStringLiteral("<local-command-stdout>Files in context:\n/p/a.cpp\n/p/b.h</local-command-stdout>"));

    EXPECT_EQ(lastText(runSlash(QStringLiteral("/context"), context)),
              QStringLiteral("<local-command-stdout>Context usage unavailable.</local-command-stdout>"));
    // With no compaction available the text comes back in the stderr tag, whereas the /context
    // fallback above uses the stdout tag.
    EXPECT_EQ(lastText(runSlash(QStringLiteral("/compact"), context)),
              QStringLiteral("<local-command-stderr>Compaction is not available for this conversation.</local-command-stderr>"));

    context.costAccumulator = std::make_shared<SessionCostAccumulator>();
    // Three added and one removed cover both word forms in one line of the report: "3 lines" but
    // "1 line".
    context.costAccumulator->addToTotalLinesChanged(3, 1);
    const SlashCommandResult cost = runSlash(QStringLiteral("/cost"), context);
    // A local command finishes with its own output, so no model turn follows.
    EXPECT_FALSE(cost.sendToModel);
    // The report also holds a wall clock duration that differs between runs, so the test compares
    // fixed pieces of it and not the whole text.
    EXPECT_TRUE(lastText(cost).startsWith(QStringLiteral("<local-command-stdout>Total cost:            $0.0000\n")));
    EXPECT_TRUE(lastText(cost).contains(QStringLiteral("Total code changes:    3 lines added, 1 line removed\n")));

    EXPECT_TRUE(lastText(runSlash(QStringLiteral("/release-notes"))).startsWith(QStringLiteral("<local-command-stdout>Version ")));

    // The string the coroutine returns is printed unchanged inside the tag; the non-ASCII text
    // would show a wrong encoding on the way.
    context.reloadPlugins = []() -> QCoro::Task<QString> { co_return QStringLiteral("插件已重载"); };
    EXPECT_EQ(lastText(runSlash(QStringLiteral("/reload-plugins"), context)),
              QStringLiteral("<local-command-stdout>插件已重载</local-command-stdout>"));
}

TEST(BuiltInCommands, PromptCommandsExpandWithTheirArguments) {
    SlashCommandResult r = runSlash(QStringLiteral("/review 42"));
    EXPECT_TRUE(r.sendToModel);
    EXPECT_TRUE(lastText(r).startsWith(QStringLiteral("You are an expert code reviewer. Follow these steps:")));
    EXPECT_TRUE(lastText(r).endsWith(QStringLiteral("\nPR number: 42\n")));
    // The template keeps its last line when no argument is given, so the label is followed by an
    // empty value.
    EXPECT_TRUE(lastText(runSlash(QStringLiteral("/review"))).endsWith(QStringLiteral("\nPR number: \n")));

    EXPECT_TRUE(lastText(runSlash(QStringLiteral("/pr-comments"))).endsWith(QStringLiteral("Use jq to parse the JSON responses from the GitHub API.")));
    // Here the argument adds a paragraph of its own, and without one the prompt ends at its last
    // fixed sentence, with no empty label as in /review.
    EXPECT_TRUE(lastText(runSlash(QStringLiteral("/pr-comments only bots"))).endsWith(QStringLiteral("\n\nAdditional user input: only bots")));

    r = runSlash(QStringLiteral("/init focus on the tests"));
    EXPECT_TRUE(lastText(r).startsWith(QStringLiteral("Set up a minimal INSTRUCTIONS.md")));
    EXPECT_TRUE(lastText(r).endsWith(QStringLiteral("\n\n## User Request\n\nfocus on the tests")));
    // The first message records the command as typed, with its name and arguments in tags, while
    // the last one carries the expanded prompt.
    EXPECT_EQ(r.messages.front()->content(),
              QStringLiteral("<command-message>init</command-message>\n<command-name>/init</command-name>\n"
                             "<command-args>focus on the tests</command-args>"));
}

TEST(BuiltInCommands, CommitFillsItsGitSnippetsInAScratchRepository) {
    test::ShellTempScope temp;
    QTemporaryDir repo;
    // The temporary folder may be reached through a symbolic link; the canonical form gives git
    // and the shell one and the same path.
    const QString root = QFileInfo(repo.path()).canonicalFilePath();
    // Naming the branch here makes the "Current branch" line predictable whatever default branch
    // name the machine's git is set to.
    ASSERT_TRUE(git(root, {"init", "-q", "-b", "trunk"}));
    QFile file(root + QStringLiteral("/notes.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("first line\n");
    // Closing writes the buffered text out, so that git add reads the full file.
    file.close();
    ASSERT_TRUE(git(root, {"add", "notes.txt"}));
    ASSERT_TRUE(git(root, {"commit", "-q", "-m", "Add the notes file"}));
    // The second line is added after the commit and never staged, which gives "git diff HEAD" a
    // "+second line" to print.
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("second line\n");
    file.close();

    ShellModeContext shellContext;
    shellContext.rootPath = [root] { return std::optional<QString>(root); };
    shellContext.sessionId = QStringLiteral("s-commit");
    shellContext.cwdStore = std::make_shared<ShellCwdStore>();
    // The callback below reads this flag through a reference, so setting it to true later changes
    // the answers while the factory stays the same.
    bool engineAllows = false;
    QStringList askedEngine;
    // Called with the shell and the tool rules of the command being expanded. It captures the
    // test's locals by reference, so they have to outlive each run.
    ShellRunnerFactory factory = [&](FrontmatterShell shell, const QStringList &allowed) {
        EXPECT_EQ(shell, FrontmatterShell::bash);
        auto executor = std::make_shared<ShellModeRunner>(ShellModeShell::Bash, shellContext);
        // Stands in for the permission engine: it notes each question as tool and snippet, for
        // example "Bash:git diff HEAD", before giving the current answer.
        auto decide = [&](QString tool, QString snippet) -> QCoro::Task<bool> {
            askedEngine << tool + u':' + snippet;
            co_return engineAllows;
        };
        // The rules and the callback are captured by value because the runner is used after the
        // factory has returned, when its parameters and locals are gone.
        return buildPromptShellRunner(executor, [allowed, decide](QString command) {
            return slashSnippetAllowed(allowed, QStringLiteral("Bash"), command, decide);
        });
    };

    // "git status" is one of the command's own rules; the diff, branch and log snippets are not,
    // and a refusal stops the expansion with no model turn.
    SlashCommandResult refused = runSlash(QStringLiteral("/commit"), {}, factory);
    // A refused command leaves just the error message, without the message that normally records
    // the command.
    ASSERT_EQ(refused.messages.size(), 1u);
    EXPECT_FALSE(refused.sendToModel);
    // The check stops at "git " so that it does not depend on which of the refused snippets is
    // reported.
    EXPECT_TRUE(lastText(refused).startsWith(QStringLiteral("Shell command permission check failed for pattern \"!`git ")));
    EXPECT_TRUE(lastText(refused).endsWith(QStringLiteral("`\": Permission denied")));
    EXPECT_FALSE(askedEngine.contains(QStringLiteral("Bash:git status"))) << "a matching rule needs no engine";
    EXPECT_TRUE(askedEngine.contains(QStringLiteral("Bash:git diff HEAD")));

    engineAllows = true;
    const SlashCommandResult expanded = runSlash(QStringLiteral("/commit"), {}, factory);
    ASSERT_TRUE(expanded.sendToModel) << lastText(expanded).toStdString();
    const QString prompt = lastText(expanded);
    EXPECT_TRUE(prompt.contains(QStringLiteral("- Current branch: trunk\n"))) << prompt.toStdString();
    // This snippet passes by the command's own rule, so it is filled in without a question to the
    // engine.
    EXPECT_TRUE(prompt.contains(QStringLiteral("- Current git status: On branch trunk")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("+second line")));
    // The subject is matched from the space before it to the end of its line, whatever the log
    // prints in front.
    EXPECT_TRUE(prompt.contains(QStringLiteral(" Add the notes file\n")));
    EXPECT_FALSE(prompt.contains(QStringLiteral("!`"))) << "every snippet was replaced";
    // The command's tool rules come back with the result. They list add, status and commit, which
    // is why the other git snippets needed the engine's consent.
    EXPECT_EQ(expanded.allowedTools,
              (QStringList{"Bash(git add:*)", "Bash(git status:*)", "Bash(git commit:*)"}));

    // Nothing in the repository has changed since the previous run, so the snippets print the same
    // text again and any difference could come only from the arguments.
    const SlashCommandResult withArgs = runSlash(QStringLiteral("/commit and push it"), {}, factory);
    EXPECT_EQ(lastText(withArgs), prompt) << "the arguments are ignored";
}

}  // namespace TL_UNITY_ID
