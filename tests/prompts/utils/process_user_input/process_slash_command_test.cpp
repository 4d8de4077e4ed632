// The user's "/" input: parsing into name and arguments, lookup among the commands, and what
// local commands, prompt commands, forks, model-only skills, MCP prompts and unknown names
// leave in the conversation, with or without a model turn.
#include <gtest/gtest.h>

#include "prompts/skills/skill_invoke_context.h"
#include "services/compact/compaction_result.h"
#include "services/compact/context_usage.h"
#include "services/state/session_skill_state.h"
#include "support/coro_test.h"
#include "utils/errors.h"
#include "prompts/utils/process_user_input/local_command_result.h"
#include "prompts/utils/process_user_input/process_slash_command.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// Feeds typed text to parseSlashCommand and processSlashCommand and checks what comes back: the
// messages, whether the model gets a turn, the allowed tools and the recorded skill state. The
// helpers build local and prompt commands in memory, so nothing is loaded from disk for them.
// SlashRun supplies the session arguments and collects the usage callback, and textsOf flattens a
// result for comparison. A test keeps one SlashRun for all its inputs, so usage and skill state
// add up from run to run while the result is replaced.
std::shared_ptr<LocalCommand> localCommand(const QString &name,
                                           std::function<LocalCommandResult(const QString &args)> run) {
    auto c = std::make_shared<LocalCommand>();
    c->name = name;
    // A coroutine lambda reads its captures from the closure object, not from the coroutine frame,
    // so the closure has to live until the coroutine ends. The command keeps this closure in load,
    // and module.call gets its own copy of run, so it does not depend on load having finished or
    // not.
    c->load = [run]() -> QCoro::Task<LocalCommandModule> {
        LocalCommandModule module;
        module.call = [run](const QString &args, const CommandCallContext &) -> QCoro::Task<std::shared_ptr<const LocalCommandResult>> {
            // run is called inside the coroutine, so an exception it throws is kept by the task
            // and surfaces where the task is awaited. The "broken" command below relies on this.
            co_return std::make_shared<const LocalCommandResult>(run(args));
        };
        co_return module;
    };
    return c;
}

std::shared_ptr<PromptCommand> promptCommand(const QString &name, const QString &body) {
    auto c = std::make_shared<PromptCommand>();
    c->name = name;
    c->body = body;
    // These two fields make the command a skill from the user's settings. Tests change only the
    // fields they are about, such as context, userInvocable or isMcp.
    c->loadedFrom = LoadedFrom::skills;
    c->source = CommandSource::userSettings;
    return c;
}

// Holds what outlives a single input. context is open to the test, which can set or clear
// forkSkill between two runs.
struct SlashRun {
    QStringList usage;
    std::shared_ptr<SessionSkillState> skills = std::make_shared<SessionSkillState>();
    CommandCallContext context;
    // Runs the coroutine to its end and returns its result. The fixed values "p1", "notes" and
    // "u1" reappear in the context given to getPrompt, where the /greet case reads them back. The
    // usage callback captures this, so the SlashRun must outlive the call.
    SlashCommandResult operator()(const CommandList &commands, const QString &text, const QString &sessionId = {}) {
        return runTask(processSlashCommand(commands, context, text, QStringLiteral("p1"), sessionId, QStringLiteral("notes"),
                                           skills, {}, QStringLiteral("u1"),
                                           [this](const QString &name) { usage << name; }));
    }
};

// A message without content still adds an empty string, so comparing with a list checks the number
// of messages as well as their texts.
QStringList textsOf(const SlashCommandResult &r) {
    QStringList out;
    for (const MessagePtr &m : r.messages) out << m->content().value_or(QString());
    return out;
}

}  // namespace

TEST(SlashCommandParsing, NamesArgumentsAndModes) {
    // Outer spaces are dropped and a single space ends the name; what follows is kept as typed, so
    // "/review  12" has the argument " 12". The suffix " (MCP)" belongs to the name although a
    // space precedes it. A path parses too, as the name "usr/bin/env"; only a slash with no name
    // directly after it, or no slash at all, gives nullopt.
    const struct {
        const char *text;
        std::optional<ParsedSlashCommand> parsed;
    } cases[] = {
        {"  /review 12  ", ParsedSlashCommand{"review", "12"}},
        {"/review  12", ParsedSlashCommand{"review", " 12"}},
        {"/github:list (MCP) a b", ParsedSlashCommand{"github:list (MCP)", "a b"}},
        {"/github:list (MCP)", ParsedSlashCommand{"github:list (MCP)", ""}},
        {"/usr/bin/env", ParsedSlashCommand{"usr/bin/env", ""}},
        {"/", std::nullopt},
        {"/ review", std::nullopt},
        {"review", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseSlashCommand(QString::fromUtf8(c.text)), c.parsed);
    }
    EXPECT_TRUE(looksLikeCommand(QStringLiteral("plugin:deploy-it_2")));
    // The empty string passes, so a true result does not prove that there is a name. Letters,
    // digits, ':', '-' and '_' pass as well, as the line above shows, while '/' and non-Latin
    // letters do not.
    EXPECT_TRUE(looksLikeCommand(QString()));
    EXPECT_FALSE(looksLikeCommand(QStringLiteral("usr/bin/env")));
    EXPECT_FALSE(looksLikeCommand(QStringLiteral("命令")));
    EXPECT_EQ(getModeFromInput(QStringLiteral("!ls")), PromptInputMode::bash);
    EXPECT_EQ(getModeFromInput(QStringLiteral(" !ls")), PromptInputMode::prompt) << "no trimming";
    EXPECT_EQ(toString(PromptInputMode::bash), QStringLiteral("PromptInputMode.bash"));
    // Only the leading mode character is removed; the rest of the line, spaces included, is the
    // value.
    EXPECT_EQ(getValueFromInput(QStringLiteral("!ls -l")), QStringLiteral("ls -l"));
}

TEST(SlashCommandProcessing, TextsThatAreNoCommandOrAnUnknownOne) {
    const CommandList commands{promptCommand(QStringLiteral("review"), QStringLiteral("Review."))};
    SlashRun run;

    // Text without a slash yields no messages but still asks for a turn: the caller is left to
    // send the text itself.
    SlashCommandResult r = run(commands, QStringLiteral("hello"));
    EXPECT_TRUE(r.messages.empty());
    EXPECT_TRUE(r.sendToModel);

    // Both inputs start with a slash once trimmed but have no name after it, so the user gets the
    // usage hint and the model is not called.
    for (const char *malformed : {"/", "  / review"}) {
        r = run(commands, QString::fromUtf8(malformed));
        EXPECT_EQ(textsOf(r), QStringList{"Commands are in the form `/command [args]`"}) << malformed;
        EXPECT_FALSE(r.sendToModel);
    }

    // The name "usr/bin/env" contains slashes, which looksLikeCommand refuses. That separates a
    // path from a mistyped command such as /deploy below, which is reported as unknown.
    r = run(commands, QStringLiteral("/usr/bin/env python"));
    EXPECT_TRUE(r.messages.empty()) << "a path goes to the model unchanged";
    EXPECT_TRUE(r.sendToModel);

    // The name looks like a command but is not in the list. The arguments "a b" are kept in a
    // second message shown only in the transcript; "/Review" below has no arguments and leaves
    // just the first message.
    r = run(commands, QStringLiteral("/deploy a b"));
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0]->content(), QStringLiteral("Unknown skill: deploy"));
    const auto *note = r.messages[1]->as<SystemMessage>();
    ASSERT_TRUE(note);
    EXPECT_EQ(note->subtype, SystemSubtype::informational);
    EXPECT_EQ(note->content, QStringLiteral("Args from unknown skill: a b"));
    EXPECT_TRUE(note->isVisibleInTranscriptOnly);
    EXPECT_FALSE(r.sendToModel);

    r = run(commands, QStringLiteral("/Review"));
    EXPECT_EQ(textsOf(r), QStringList{"Unknown skill: Review"}) << "lookup is case-sensitive";
    // Covers all the inputs of this test: usage is reported only for a command that was found.
    EXPECT_TRUE(run.usage.isEmpty());
}

TEST(SlashCommandProcessing, LocalCommandsLeaveTaggedOutputAndNoTurn) {
    auto compaction = std::make_shared<CompactionResult>();
    compaction->boundaryMessage = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    compaction->summaryMessage = std::make_shared<UserMessage>(QStringLiteral("summary"));
    // With one preserved message, /squash must give 1 boundary + 1 summary + 1 preserved + 1
    // output = 4 messages.
    compaction->preservedMessages = {std::make_shared<UserMessage>(QStringLiteral("kept"))};
    auto usage = std::make_shared<ContextUsageData>();
    const CommandList commands{
        localCommand(QStringLiteral("echo"), [](const QString &a) { return LocalCommandResult{LocalCommandText{"said " + a}}; }),
        localCommand(QStringLiteral("broken"), [](const QString &) -> LocalCommandResult {
            // The lambda only throws, so its return type is spelled out. Deduction would give
            // void, which does not convert to the std::function that localCommand takes.
            throw StateError(QStringLiteral("Compaction is not available for this conversation."));
        }),
        localCommand(QStringLiteral("squash"), [compaction](const QString &) {
            return LocalCommandResult{LocalCommandCompact{compaction, QStringLiteral("Compacted")}};
        }),
        localCommand(QStringLiteral("usage"), [usage](const QString &) {
            return LocalCommandResult{LocalCommandContextUsage{usage, QStringLiteral("## Context Usage")}};
        }),
    };
    SlashRun run;

    // The first space ends the name and the second stays in the arguments, so "said " + " two
    // words" gives two spaces in the output.
    SlashCommandResult r = run(commands, QStringLiteral("/echo  two words"));
    EXPECT_EQ(textsOf(r), QStringList{"<local-command-stdout>said  two words</local-command-stdout>"});
    EXPECT_FALSE(r.sendToModel);
    EXPECT_FALSE(r.messages[0]->as<UserMessage>()->renderAsMarkdown);

    r = run(commands, QStringLiteral("/broken"));
    // The exception does not leave processSlashCommand: its message becomes the command's error
    // output.
    EXPECT_EQ(textsOf(r), QStringList{"<local-command-stderr>Compaction is not available for this conversation."
                                      "</local-command-stderr>"});
    EXPECT_FALSE(r.sendToModel);

    r = run(commands, QStringLiteral("/squash"));
    ASSERT_EQ(r.messages.size(), 4u);
    // Compares pointers, so the very message objects of the compaction result must enter the
    // conversation, in the order boundary, summary, preserved messages, output.
    EXPECT_EQ(r.messages[0], compaction->boundaryMessage);
    EXPECT_EQ(r.messages[1], compaction->summaryMessage);
    EXPECT_EQ(r.messages[2]->content(), QStringLiteral("kept"));
    // The compaction text stands on its own line between the tags, unlike the text of /echo, which
    // touches them.
    EXPECT_EQ(r.messages[3]->content(), QStringLiteral("<local-command-stdout>\nCompacted\n</local-command-stdout>"));

    r = run(commands, QStringLiteral("/usage"));
    ASSERT_EQ(r.messages.size(), 1u);
    const auto *card = r.messages[0]->as<UserMessage>();
    EXPECT_EQ(card->content, QStringLiteral("<local-command-stdout>## Context Usage</local-command-stdout>"));
    EXPECT_TRUE(card->renderAsMarkdown);
    // Also a pointer comparison: the message refers to the same usage data the command returned,
    // beside the text form.
    EXPECT_EQ(card->contextUsageData, usage);
    EXPECT_TRUE(r.allowedTools.isEmpty());
    EXPECT_TRUE(run.usage.isEmpty()) << "local commands are not counted as skill uses";
}

TEST(SlashCommandProcessing, PromptCommandsExpandIntoMetaMessagesAndATurn) {
    // The body starts with a line break and spaces, so the expected "Make a plan." also checks
    // that it is trimmed.
    auto plain = promptCommand(QStringLiteral("plan"), QStringLiteral("\n  Make a plan."));
    plain->allowedTools = {QStringLiteral("Read"), QStringLiteral("Bash(git log:*)")};
    plain->skillRoot = QStringLiteral("/skills/plan");
    auto expanding = promptCommand(QStringLiteral("greet"), QString());
    QString seenSession;
    // Used in place of the body, which is empty here. The '|' separators keep the four values
    // apart, so a missing or swapped one shows in the comparison. seenSession is captured by
    // reference and is declared ahead of every run.
    expanding->getPrompt = [&seenSession](const QString &args, const SkillInvokeContext &ctx) -> QCoro::Task<QString> {
        seenSession = ctx.sessionId + u'|' + ctx.sessionMemory + u'|' + ctx.userId.value_or(QString()) + u'|' +
                      ctx.projectId.value_or(QString());
        co_return QStringLiteral("Greet ") + args;
    };
    auto shellFailure = promptCommand(QStringLiteral("status"), QString());
    shellFailure->getPrompt = [](const QString &, const SkillInvokeContext &) -> QCoro::Task<QString> {
        throw PromptShellCommandError(QStringLiteral("Shell command failed for pattern \"!`git status`\": fatal"));
        // Never reached, but the keyword makes the lambda a coroutine. Without it the exception
        // would be thrown by the call itself instead of by awaiting the task.
        co_return QString();
    };
    const CommandList commands{plain, expanding, shellFailure};
    SlashRun run;

    SlashCommandResult r = run(commands, QStringLiteral("/plan the release"), QStringLiteral("s1"));
    // The first message names the command in tags and the second is the expanded prompt. Arguments
    // are appended under a "User Request" heading because the command has a plain body.
    EXPECT_EQ(textsOf(r), (QStringList{"<command-message>plan</command-message>\n<command-name>/plan</command-name>\n"
                                       "<command-args>the release</command-args>",
                                       "Make a plan.\n\n## User Request\n\nthe release"}));
    for (const MessagePtr &m : r.messages) EXPECT_TRUE(m->isMeta);
    EXPECT_TRUE(r.sendToModel);
    EXPECT_EQ(r.allowedTools, plain->allowedTools);
    const InvokedSkillMap invoked = run.skills->getInvokedSkillsForAgent();
    ASSERT_EQ(invoked.size(), 1u);
    EXPECT_EQ(invoked[0].second.skillRoot, QStringLiteral("/skills/plan"));
    // The recorded content is the expanded prompt with the user's request, not the raw body.
    EXPECT_EQ(invoked[0].second.content, QStringLiteral("Make a plan.\n\n## User Request\n\nthe release"));

    r = run(commands, QStringLiteral("/plan"));
    EXPECT_EQ(textsOf(r), (QStringList{"<command-message>plan</command-message>\n<command-name>/plan</command-name>",
                                       "Make a plan."}))
        << "no arguments: no args line, no user request section";

    // getPrompt has already received the arguments, so no "User Request" section is added to its
    // text.
    r = run(commands, QStringLiteral("/greet Ann"), QStringLiteral("s1"));
    EXPECT_EQ(r.messages.back()->content(), QStringLiteral("Greet Ann"));
    EXPECT_EQ(seenSession, QStringLiteral("s1|notes|u1|p1"));

    // A failing shell command in the prompt leaves only the error text: no command tags and no
    // turn.
    r = run(commands, QStringLiteral("/status"));
    EXPECT_EQ(textsOf(r), QStringList{"Shell command failed for pattern \"!`git status`\": fatal"});
    EXPECT_FALSE(r.sendToModel);
    // /plan ran twice and /status failed, yet each is listed once per run, in the order typed.
    EXPECT_EQ(run.usage, (QStringList{"plan", "plan", "greet", "status"})) << "each typed use is counted";
}

TEST(SlashCommandProcessing, ForksModelOnlySkillsMcpPromptsAndOrder) {
    auto forked = promptCommand(QStringLiteral("research"), QStringLiteral("Dig."));
    forked->context = CommandContext::fork;
    auto modelOnly = promptCommand(QStringLiteral("internal"), QStringLiteral("x"));
    modelOnly->userInvocable = false;
    auto mcp = promptCommand(QStringLiteral("github:list (MCP)"), QStringLiteral("x"));
    mcp->isMcp = true;
    auto builtInCommit = localCommand(QStringLiteral("commit"), [](const QString &) {
        return LocalCommandResult{LocalCommandText{QStringLiteral("built-in")}};
    });
    // The name "commit" appears twice, the local command first and the skill last, for the order
    // check at the end.
    const CommandList commands{builtInCommit, forked, modelOnly, mcp, promptCommand(QStringLiteral("commit"), "skill")};
    SlashRun run;
    QString forkedWith;
    // Stands in for the forked agent: it records which command and prompt it was given and returns
    // a fixed answer.
    run.context.forkSkill = [&forkedWith](const PromptCommand &c, const QString &prompt) -> QCoro::Task<QString> {
        forkedWith = c.name + u':' + prompt;
        co_return QStringLiteral("found it");
    };

    SlashCommandResult r = run(commands, QStringLiteral("/research"));
    // The fork's answer comes back as command output on its own line, so the conversation itself
    // needs no turn.
    EXPECT_EQ(textsOf(r), QStringList{"<local-command-stdout>\nfound it\n</local-command-stdout>"});
    EXPECT_FALSE(r.sendToModel);
    EXPECT_EQ(forkedWith, QStringLiteral("research:Dig."));
    EXPECT_TRUE(run.skills->getInvokedSkillsForAgent().empty()) << "a fork records no skill state";

    // The command is found by name but has userInvocable off, so the user is told to ask the model
    // instead of reading "Unknown skill".
    r = run(commands, QStringLiteral("/internal"));
    EXPECT_EQ(textsOf(r), QStringList{"This skill can only be invoked by the model, not directly by users. Ask the "
                                      "model to use the \"internal\" skill for you."});

    // The parser keeps " (MCP)" in the name, which is what lets the lookup match this command;
    // "repo" is the argument.
    r = run(commands, QStringLiteral("/github:list (MCP) repo"));
    EXPECT_EQ(textsOf(r), QStringList{"This is an MCP prompt from an external server and can only be run by the model. "
                                      "Ask the model to use it, or just describe what you need."});
    EXPECT_FALSE(r.sendToModel);

    r = run(commands, QStringLiteral("/commit"));
    EXPECT_EQ(textsOf(r), QStringList{"<local-command-stdout>built-in</local-command-stdout>"})
        << "the first command of the list wins";

    run.context.forkSkill = nullptr;
    // Unlike the StateError of a local command, which became error output, this one leaves
    // processSlashCommand, so a caller has to catch it.
    EXPECT_THROW(run(commands, QStringLiteral("/research")), StateError) << "the caller sends the text to the model";
}

}  // namespace TL_UNITY_ID
