/*
 * Supplies the behaviour of the built-in slash commands and attaches it to command records through
 * a completer callback. Local commands are found by name in one lookup function, run as coroutines
 * over the callbacks in CommandCallContext, and hand back a shared, immutable LocalCommandResult.
 * Prompt commands instead get a stored body and, apart from init, a getPrompt function that
 * produces the text for one invocation. The completer has to be installed before the records it
 * should fill in are made.
 */
#include "prompts/commands/built_in_commands.h"

#include "prompts/commands/built_in_prompts.h"
#include "prompts/commands/command_formats.h"
#include "prompts/skills/skill_invoke_context.h"
#include "services/compact/compaction_result.h"
#include "services/compact/context_usage.h"
#include "services/state/session_cost_accumulator.h"
#include "utils/errors.h"
#include "prompts/utils/process_user_input/local_command_result.h"
#include "utils/prompt_shell_execution.h"

namespace tl {

namespace {

using LocalResultPtr = std::shared_ptr<const LocalCommandResult>;

LocalResultPtr builtinText(QString text) {
    return std::make_shared<const LocalCommandResult>(LocalCommandResult{LocalCommandText{std::move(text)}});
}

QCoro::Task<LocalResultPtr> builtinFiles(QString, CommandCallContext context) {
    // A context without this callback gives the same answer as one that has read no files.
    const QStringList paths = context.readFilePaths ? context.readFilePaths() : QStringList();
    if (paths.isEmpty()) co_return builtinText(QStringLiteral("No files in context"));
    co_return builtinText(QStringLiteral("Files in context:\n") + paths.join(u'\n'));
}

QCoro::Task<LocalResultPtr> builtinCompact(QString args, CommandCallContext context) {
    // Thrown inside a coroutine, so the StateError is stored in the task and reaches the caller
    // when it awaits, not at the call itself.
    if (!context.compact) throw StateError(QStringLiteral("Compaction is not available for this conversation."));
    auto run = context.compact(args);
    std::shared_ptr<const CompactionResult> result = co_await std::move(run);
    QString text = QStringLiteral("Compacted");
    // Both a null result and an absent or empty hook text are tolerated and leave plain
    // "Compacted"; a hook text "done" gives "Compacted", a line break and "done".
    if (result && result->hookDisplayText && !result->hookDisplayText->isEmpty())
        text += u'\n' + *result->hookDisplayText;
    co_return std::make_shared<const LocalCommandResult>(LocalCommandResult{LocalCommandCompact{result, text}});
}

QCoro::Task<LocalResultPtr> builtinContext(QString, CommandCallContext context) {
    std::shared_ptr<const ContextUsageData> usage;
    if (context.analyzeContextUsage) {
        auto run = context.analyzeContextUsage();
        usage = co_await std::move(run);
    }
    // Reached both when no analysis callback is set and when the analysis returned null, so the
    // dereference below needs this check.
    if (!usage) co_return builtinText(QStringLiteral("Context usage unavailable."));
    const QString markdown = formatContextAsMarkdown(*usage);
    co_return std::make_shared<const LocalCommandResult>(LocalCommandResult{LocalCommandContextUsage{usage, markdown}});
}

QCoro::Task<LocalResultPtr> builtinCost(QString, CommandCallContext context) {
    // A conversation without a scope has spent nothing yet.
    const std::shared_ptr<SessionCostAccumulator> cost =
        context.costAccumulator ? context.costAccumulator : std::make_shared<SessionCostAccumulator>();
    co_return builtinText(formatCostReport(*cost));
}

QCoro::Task<LocalResultPtr> builtinReleaseNotes(QString, CommandCallContext) { co_return builtinText(releaseNotesText()); }

QCoro::Task<LocalResultPtr> builtinInsights(QString, CommandCallContext context) {
    if (!context.generateInsights) throw StateError(QStringLiteral("Insights are not available for this conversation."));
    auto run = context.generateInsights();
    co_return builtinText(co_await std::move(run));
}

QCoro::Task<LocalResultPtr> builtinReloadPlugins(QString, CommandCallContext context) {
    if (!context.reloadPlugins) throw StateError(QStringLiteral("Plugins cannot be reloaded in this conversation."));
    auto run = context.reloadPlugins();
    co_return builtinText(co_await std::move(run));
}

using BuiltinLocalFn = QCoro::Task<LocalResultPtr> (*)(QString, CommandCallContext);

// The single table of local commands: both the completer and builtInLocalCommandModule go through
// it, so a new local command needs one line here. The match is exact and case-sensitive, and
// nullptr means "not a local built-in".
BuiltinLocalFn builtinLocalFn(const QString &name) {
    if (name == u"files") return &builtinFiles;
    if (name == u"compact") return &builtinCompact;
    if (name == u"context") return &builtinContext;
    if (name == u"cost") return &builtinCost;
    if (name == u"release-notes") return &builtinReleaseNotes;
    if (name == u"insights") return &builtinInsights;
    if (name == u"reload-plugins") return &builtinReloadPlugins;
    return nullptr;
}

// Parameters are taken by value because a coroutine keeps its own copies of them across
// suspension, whereas the getPrompt lambda holds the context only by reference.
QCoro::Task<QString> builtinExpandSnippets(QString body, SkillInvokeContext context) {
    auto run = executeShellCommandsInPrompt(std::move(body), context.shellRunner);
    co_return co_await std::move(run);
}

QCoro::Task<QString> builtinReadyText(QString text) { co_return text; }

// Tells the two record kinds apart by dynamic_cast. A record of another kind or with an unlisted
// name is left as it came.
void builtinComplete(Command &command) {
    if (auto *local = dynamic_cast<LocalCommand *>(&command)) {
        const QString name = local->name;
        if (!builtinLocalFn(name)) return;
        // The name is captured by value, so the loader does not depend on the record. The lambda
        // is itself a coroutine and reads its capture through the closure; QCoro tasks start at
        // once and nothing is awaited before that read, which an added co_await would change.
        local->load = [name]() -> QCoro::Task<LocalCommandModule> { co_return builtInLocalCommandModule(name); };
        return;
    }
    auto *prompt = dynamic_cast<PromptCommand *>(&command);
    if (!prompt) return;
    const QString name = prompt->name;
    if (name == u"commit" || name == u"security-review") {
        const QString body = name == u"commit" ? builtin_prompts::commitBody() : builtin_prompts::securityReviewBody();
        // The stored body keeps the snippets unexpanded; they are run anew at each getPrompt call.
        prompt->body = body;
        // The arguments are ignored: the prompt is the body with its git snippets filled in.
        prompt->getPrompt = [body](const QString &, const SkillInvokeContext &context) {
            return builtinExpandSnippets(body, context);
        };
    } else if (name == u"review") {
        // The stored body is the prompt for empty arguments, ending in a bare "PR number: " label.
        prompt->body = builtin_prompts::reviewPrompt(QString());
        prompt->getPrompt = [](const QString &args, const SkillInvokeContext &) {
            return builtinReadyText(builtin_prompts::reviewPrompt(args));
        };
    } else if (name == u"pr-comments") {
        const QString body = builtin_prompts::prCommentsBody();
        prompt->body = body;
        prompt->getPrompt = [body](const QString &args, const SkillInvokeContext &) {
            return builtinReadyText(args.isEmpty() ? body : body + QStringLiteral("\n\nAdditional user input: ") + args);
        };
    } else if (name == u"init") {
        // No expansion: the body and, with arguments, a "## User Request" section.
        prompt->body = builtin_prompts::initBody();
    }
}

}  // namespace

// For an unknown name the module comes back with its call left unset, so test it before calling.
LocalCommandModule builtInLocalCommandModule(const QString &name) {
    LocalCommandModule module;
    if (BuiltinLocalFn fn = builtinLocalFn(name))
        module.call = [fn](const QString &args, const CommandCallContext &context) { return fn(args, context); };
    return module;
}

void installBuiltInCommandDefinitions() { setBuiltInCommandCompleter(&builtinComplete); }

}  // namespace tl
