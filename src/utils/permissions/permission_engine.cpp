/*
 * Decides whether a tool call runs, is refused or needs the user's answer. _decideInner walks a
 * fixed chain of checks and returns at the first one that settles the call, so the order of the
 * steps is itself the policy. decide wraps that chain and may turn an ask into a denial or an
 * automatic verdict, depending on the mode. checkRuleBasedPermissions runs the objecting steps
 * without the default grants and returns none when nothing objects. The steps share one CallFacts
 * value per pass, while the auto mode's denial counters can outlive a call.
 */
#include "utils/permissions/permission_engine.h"

#include <QDateTime>
#include <QUrl>

#include "feature_flags.h"
#include "utils/bash/shell_tokens.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/permissions/auto_mode_classifier.h"
#include "utils/permissions/bash_allow_matching.h"
#include "utils/permissions/bash_ast_gate.h"
#include "utils/permissions/bash_classifier.h"
#include "utils/permissions/bash_command_helpers.h"
#include "utils/permissions/bash_mode_validation.h"
#include "utils/permissions/bash_path_validation.h"
#include "utils/permissions/bash_read_only_validation.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/bundled_default_rules.h"
#include "utils/permissions/dangerous_paths.h"
#include "utils/permissions/permission_rule_parser.h"
#include "utils/permissions/web_fetch_url.h"
#include "utils/powershell/ps_permission_decision.h"

namespace tl {

namespace {

const QString kBash = QStringLiteral("Bash");

QString contentSuffix(const std::optional<QString> &content) {
    return content ? QStringLiteral(":") + *content : QString();
}

PermissionOutcome allowOutcome(const QString &reason) { return outcomeOf(PermissionAllow{}, reason); }

/// The values every step reads, computed once per call.
struct CallFacts {
    std::shared_ptr<const PermissionTool> tool;
    Json input;
    // The text that rules are compared with, as ruleContentFor derives it: a path, a stripped
    // command, a "domain:" entry or a skill name. None when the call offers nothing to compare.
    std::optional<QString> ruleContent;
    std::optional<QString> path;
    // False for an empty path as well as a missing one, so the steps that dereference path test
    // this flag first.
    bool hasPath = false;
    // Empty when the call has no string argument "command"; the bash steps are skipped in that
    // case.
    QString command;
    std::optional<QStringList> candidates;       // what deny and ask rules are matched against
    std::optional<QStringList> allowCandidates;  // what allow rules are matched against
    bool isBash = false;

    // Asks the tool about this particular input, so one tool can be read-only for one call and
    // writing for another.
    bool readOnly() const { return tool->isReadOnlyCall(input); }
    QString rw() const { return readOnly() ? QStringLiteral("read") : QStringLiteral("write"); }
};

std::optional<QString> stringArg(const Json &input, const char *key) {
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    return fromStd(it->get<std::string>());
}

// Once the key "path" exists it decides, even if its value is not a string; "file_path" is
// consulted only without it. The raw text is needed because it can differ from what the tool's
// getPath returns.
std::optional<QString> rawPathArg(const Json &input) {
    if (input.contains("path")) return stringArg(input, "path");
    return stringArg(input, "file_path");
}

CallFacts factsOf(std::shared_ptr<const PermissionTool> tool, Json input, const QString &toolName) {
    CallFacts f;
    // Both parameters are moved from here, so everything below must read f.tool and f.input.
    f.tool = std::move(tool);
    f.input = std::move(input);
    f.ruleContent = ruleContentFor(*f.tool, f.input);
    f.path = f.tool->getPath(f.input);
    f.hasPath = f.path && !f.path->isEmpty();
    f.command = stringArg(f.input, "command").value_or(QString());
    f.isBash = toolName == kBash;
    // For other tools both candidate lists stay unset, not empty. alwaysAllowed uses that
    // difference to choose between matching a command and matching the plain rule content.
    if (f.isBash) {
        f.candidates = bashRuleCandidates(f.command);
        f.allowCandidates = bashRuleCandidates(f.command, BashRuleUse::allow);
    }
    return f;
}

// Passing false for classifierApprovable keeps decide from handing this ask to the auto mode, so
// it stays a question for the user or becomes a denial.
PermissionOutcome engineAsk(const CallFacts &f, const QString &message, const QString &reason,
                            bool classifierApprovable = true) {
    return askOutcome(f.tool->buildPermissionTitle(f.input), llmDescription(f.tool->name(), f.input), message, reason,
                      classifierApprovable);
}

/// An ask with the bash labels ("Run", "Cancel").
PermissionOutcome bashAsk(const CallFacts &f, const QString &message, const QString &reason) {
    PermissionAskConfirm ask;
    ask.title = f.tool->buildPermissionTitle(f.input);
    ask.toolDescription = llmDescription(f.tool->name(), f.input);
    ask.message = message;
    ask.confirmLabel = PermissionTexts::bashRunLabel();
    ask.cancelLabel = PermissionTexts::bashCancelLabel();
    // Set for each ask built here, without testing whether the command merely reads.
    ask.destructive = true;
    return outcomeOf(ask, reason);
}

std::optional<PermissionOutcome> uncOutcome(const CallFacts &f) {
    if (!f.hasPath) return std::nullopt;
    const QString &path = *f.path;
    const std::optional<QString> raw = rawPathArg(f.input);
    // One UNC spelling is enough, be it the argument as written or the path the tool derived from
    // it.
    if (!(raw && FsPaths::isUnc(*raw)) && !FsPaths::isUnc(path)) return std::nullopt;
    return engineAsk(f, QStringLiteral("AI wants to ") + f.rw() + QStringLiteral(" a UNC network path (") + path +
                            QStringLiteral(")."),
                     QStringLiteral("UNC path requires approval (") + path + QStringLiteral(")"));
}

/// The suspicious-pattern ask (never settled by the classifier), then the sensitive-write ask.
std::optional<PermissionOutcome> pathSafetyOutcome(const CallFacts &f) {
    if (!f.hasPath) return std::nullopt;
    const QString &path = *f.path;
    const std::optional<QString> raw = rawPathArg(f.input);
    // The raw argument is tested too, since a suspicious spelling may no longer be visible in the
    // derived path. This applies to reads as well as writes.
    if (FsPaths::hasSuspiciousWindowsPattern(path) || (raw && FsPaths::hasSuspiciousWindowsPattern(*raw))) {
        return engineAsk(f,
                         QStringLiteral("AI wants to ") + f.rw() +
                             QStringLiteral(" a path with a suspicious Windows pattern (") + path +
                             QStringLiteral(") — manual approval required."),
                         QStringLiteral("suspicious windows path pattern (") + path + QStringLiteral(")"), false);
    }
    // The sensitive list restricts writes alone, so a read is finished here.
    if (f.readOnly()) return std::nullopt;
    // Testing each form catches a link whose own name is harmless but whose target is sensitive.
    for (const QString &form : FsPaths::canonForms(path)) {
        if (matchesSensitiveWritePath(form)) {
            return engineAsk(f, QStringLiteral("AI wants to write to a sensitive location (") + path + QStringLiteral(")."),
                             QStringLiteral("sensitive path (dangerous list): ") + path);
        }
    }
    return std::nullopt;
}

// One lookup serves two steps: callers test the result for deny early and for ask near the end, so
// that grants in between can outrank an ask rule but not a deny rule. An allow result satisfies
// neither test and has no effect.
std::optional<PermissionRuleMatch> denyAskLookup(const TlPermissionContext &context, const QString &toolName,
                                                 const CallFacts &f) {
    // A path is matched in all its canonical forms and a bash command in its candidate spellings.
    // Other calls have neither and depend on ruleContent alone.
    const std::optional<QStringList> forms = f.hasPath ? std::optional<QStringList>(FsPaths::canonForms(*f.path))
                                                       : f.candidates;
    return context.rules.match(f.ruleContent, toolName, forms, f.hasPath);
}

PermissionOutcome ruleDeny(const PermissionRuleMatch &match, const QString &toolName,
                           const std::optional<QString> &content) {
    PermissionDeny deny;
    deny.message = QStringLiteral("A ") + match.layer + QStringLiteral(" permission rule denies ") + toolName +
                   (content ? QStringLiteral(" (") + *content + QStringLiteral(")") : QString()) + QStringLiteral(".");
    deny.suggestion = PermissionTexts::ruleDenySuggestion();
    return outcomeOf(deny, QStringLiteral("deny rule (") + match.layer + QStringLiteral(") matched ") + toolName +
                               contentSuffix(content));
}

PermissionOutcome ruleAsk(const CallFacts &f, const PermissionRuleMatch &match, const QString &toolName) {
    return engineAsk(f,
                     QStringLiteral("A ") + match.layer + QStringLiteral(" rule routes ") + toolName +
                         QStringLiteral(" to ask (") + f.ruleContent.value_or(QStringLiteral("no content")) +
                         QStringLiteral("). Approve once or always?"),
                     QStringLiteral("ask rule (") + match.layer + QStringLiteral(") matched ") + toolName +
                         contentSuffix(f.ruleContent));
}

/// The syntax-tree gate's verdict as an outcome; none lets the steps go on.
std::optional<PermissionOutcome> gateOutcome(const CallFacts &f, const TlPermissionContext &context) {
    // The gate receives the rules itself, so its verdict does not depend on the separate deny and
    // ask lookup.
    const BashAstGateResult gate = checkBashAstGate(f.command, context.rules);
    const auto *terminal = std::get_if<BashAstGateTerminal>(&gate);
    if (!terminal) return std::nullopt;
    // Empty when the gate's verdict comes from no rule. The ask at the end tests source itself to
    // tell a rule's ask from the gate's own finding.
    const QString layer = terminal->source.value_or(QString());
    // An allow ends the chain just as a denial does: the callers return it at once, so the
    // operator and path checks that follow do not run for a command with an exact allow rule.
    if (terminal->behavior == QLatin1String("allow"))
        return allowOutcome(QStringLiteral("exact allow rule (") + layer + QStringLiteral(") blessed command"));
    if (terminal->behavior == QLatin1String("deny")) {
        PermissionDeny deny;
        deny.message = QStringLiteral("A ") + layer + QStringLiteral(" permission rule denies this command.");
        deny.suggestion = PermissionTexts::ruleDenySuggestion();
        return outcomeOf(deny, QStringLiteral("deny rule (") + layer + QStringLiteral(") matched bash command (ast gate)"));
    }
    return bashAsk(f, terminal->message,
                   terminal->source ? QStringLiteral("ask rule (") + layer + QStringLiteral(") matched bash command (ast gate)")
                                    : QStringLiteral("bash security gate: ") + terminal->message);
}

std::optional<PermissionOutcome> operatorOutcome(const CallFacts &f, const QString &cwd) {
    const std::optional<QString> review = checkBashOperators(f.command, cwd);
    if (!review) return std::nullopt;
    return engineAsk(f, QStringLiteral("AI wants to run a compound command that needs review (") + *review +
                            QStringLiteral(")."),
                     QStringLiteral("bash operator gate: ") + *review);
}

std::optional<PermissionOutcome> bashPathOutcome(const CallFacts &f, const TlPermissionContext &context,
                                                 const QString &cwd) {
    const BashPathResult result = checkPathConstraints(f.command, cwd, context);
    // Passthrough means that the path check has no objection, not that it grants the command; the
    // chain goes on.
    if (result.verdict == BashPathVerdict::passthrough) return std::nullopt;
    if (result.verdict == BashPathVerdict::deny)
        return outcomeOf(PermissionDeny{result.message, std::nullopt}, QStringLiteral("bash path validation deny"));
    PermissionOutcome outcome = bashAsk(f, result.message, QStringLiteral("bash path validation ask"));
    PermissionExplanation explanation;
    // The risk level is read from the wording: a message that starts with "Dangerous rm" is high,
    // others are medium. Changing that text where the path check writes it also changes the level
    // shown here.
    explanation.level = result.message.startsWith(QLatin1String("Dangerous rm")) ? RiskLevel::high : RiskLevel::medium;
    explanation.suggestions = result.suggestions;
    outcome.explanation = explanation;
    return outcome;
}

/// Always-allowed entries (a skill's allowed tools). For bash every segment of a chain must be
/// covered by some entry, so an entry for one command never carries another one along.
bool alwaysAllowed(const TlPermissionContext &context, const QString &toolName, const CallFacts &f) {
    if (context.alwaysAllowTools.isEmpty()) return false;
    QList<PermissionRule> entries;
    for (const QString &text : context.alwaysAllowTools) entries.append(permissionRuleValueFromString(text));
    const auto anyEntry = [&](const std::optional<QString> &content, bool pathContent) {
        for (const PermissionRule &rule : entries)
            if (permissionRuleMatches(rule, content, toolName, pathContent)) return true;
        return false;
    };
    // Without bash candidates the call is compared as a whole, as a path when it has one and as
    // plain content otherwise.
    if (!f.allowCandidates) return anyEntry(f.ruleContent, f.hasPath);
    const std::optional<QStringList> segments = bashSegmentTexts(f.command);
    // Text that cannot be split into segments is covered by no entry.
    if (!segments) return false;
    // For "git status && npm test" an entry must cover "git status" and an entry must cover "npm
    // test"; one missing entry refuses the whole chain. The candidates of the full text are not
    // used here, because they could match on a single part.
    if (segments->size() >= 2) {
        for (const QString &segment : *segments)
            if (!anyEntry(segment, false)) return false;
        return true;
    }
    // A single command needs just one of its candidate spellings to match an entry.
    for (const QString &candidate : *f.allowCandidates)
        if (anyEntry(candidate, false)) return true;
    return false;
}

/// The safe list's verdict, held to the files the command names. The list reads text, and a line
/// feed separates commands without being an operator it refuses, so every command of the text
/// must be on the list on its own. Its git entries match any arguments (git log --output=FILE
/// writes, git branch -D deletes), so git commands must also pass the read-only flag tables.
bool safeListAllows(const QString &command, const QString &cwd, const TlPermissionContext &context) {
    // The whole text must pass first; the segments are then tested on their own.
    if (command.isEmpty() || classifyBashCommand(command) != BashClassifierVerdict::allow) return false;
    QStringList segments;
    try {
        segments = splitCompoundCommandQuoted(command);
    } catch (const ShellParseException &) {
        return false;
    }
    // Without this test a text with no segments would get through the loop with nothing checked.
    if (segments.isEmpty()) return false;
    for (const QString &segment : segments) {
        if (classifyBashCommand(segment) != BashClassifierVerdict::allow) return false;
        if (isNormalizedGitCommand(segment) && !isCommandReadOnly(segment)) return false;
    }
    return bashCommandPathsPass(command, cwd, context);
}

// The slash added to the root keeps "/data/user_1" from claiming "/data/user_10/x", and it also
// means that the root itself is not inside. relative is written only when the result is true.
bool insideUserRoot(const QString &form, const QStringList &rootForms, QString *relative) {
    for (const QString &root : rootForms) {
        if (form.startsWith(root + QLatin1Char('/'))) {
            *relative = form.mid(root.size() + 1);
            return true;
        }
    }
    return false;
}

// Classifies a path relative to the user root by its folder names alone, without touching the
// disk. "projects/p/memory/note.md" is a memory note, "agent-memory/a.md" and
// "projects/p/agent-memory-local/a.md" are agent memory, and the rest is none.
UserMemoryWriteKind memoryShape(const QString &relative) {
    const QStringList segs = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const auto isAgentFolder = [](const QString &s) {
        return s == QLatin1String("agent-memory") || s == QLatin1String("agent-memory-local");
    };
    // Exactly four segments are required, so a note in a subfolder of "memory" does not count. The
    // name is lowered first, which excludes the index file in each spelling of its case.
    if (segs.size() == 4 && segs.at(0) == QLatin1String("projects") && segs.at(2) == QLatin1String("memory")) {
        const QString name = segs.at(3).toLower();
        if (name.endsWith(QLatin1String(".md")) && name != QLatin1String("memory.md")) return UserMemoryWriteKind::memoryNote;
    }
    // Directly below the user root only "agent-memory" counts; the "-local" folder is recognised
    // inside a project alone.
    if (segs.size() >= 2 && segs.at(0) == QLatin1String("agent-memory")) return UserMemoryWriteKind::agentMemory;
    if (segs.size() >= 4 && segs.at(0) == QLatin1String("projects") && isAgentFolder(segs.at(2)))
        return UserMemoryWriteKind::agentMemory;
    return UserMemoryWriteKind::none;
}

}  // namespace

// A non-empty path wins over the tool-specific forms below. Input that yields nothing usable falls
// through to none, so it is matched without content and not with an empty string.
std::optional<QString> ruleContentFor(const PermissionTool &tool, const Json &input) {
    if (auto path = tool.getPath(input); path && !path->isEmpty()) return path;
    const QString name = tool.name();
    if (name == kBash) {
        if (auto command = stringArg(input, "command")) {
            // Rules see the command without its safe wrappers. If stripping leaves nothing, the
            // command has no rule content.
            const QString stripped = stripSafeWrappers(*command);
            if (!stripped.isEmpty()) return stripped;
        }
    }
    if (name == QLatin1String("WebFetch")) {
        if (auto url = stringArg(input, "url")) {
            const QUrl parsed = normalizedWebFetchUrl(*url);
            // Only the host enters the rule text, so a domain rule covers each page of that host,
            // whatever its path or query.
            if (parsed.isValid() && !parsed.host().isEmpty()) return QStringLiteral("domain:") + parsed.host();
        }
    }
    if (name == QLatin1String("Skill")) {
        if (auto skill = stringArg(input, "skill")) {
            QString trimmed = skill->trimmed();
            if (!trimmed.isEmpty()) {
                // "/commit" and "commit" both give "commit", so one rule covers both ways of
                // naming a skill. Just one slash is removed.
                if (trimmed.startsWith(QLatin1Char('/'))) trimmed.remove(0, 1);
                return trimmed;
            }
        }
    }
    return std::nullopt;
}

// The first known directory wins: the shell's own, the project root, the application data root,
// the first working directory and finally "/". With a project root of "/work/app" and no shell
// directory, a command's relative paths are judged below "/work/app".
QString effectiveShellCwd(const TlPermissionContext &context) {
    if (!context.shellCwd.isEmpty()) return context.shellCwd;
    if (!context.projectRoot.isEmpty()) return context.projectRoot;
    // The data root is asked for only once the sandbox is warmed; before that this candidate is
    // passed over.
    if (FileToolsSandbox::isWarmed()) {
        const QString root = FileToolsSandbox::appDataRootPathSync();
        if (!root.isEmpty()) return root;
    }
    if (!context.workingDirs.roots().isEmpty()) return context.workingDirs.roots().first();
    return QStringLiteral("/");
}

// Tells whether a write goes to the user's own notes or agent memory, which _decideInner allows
// without a question. Each doubt gives none, which grants nothing and leaves the write to the
// later checks.
UserMemoryWriteKind userMemoryWriteKind(const QString &path, const std::optional<QString> &userId) {
    if (!userId || userId->isEmpty() || path.isEmpty() || !FileToolsSandbox::isWarmed()) return UserMemoryWriteKind::none;
    // A separator in the id could make the user root name a different folder, so such an id never
    // gets a memory grant.
    if (userId->contains(QLatin1Char('/')) || userId->contains(QLatin1Char('\\'))) return UserMemoryWriteKind::none;
    const QStringList rootForms = FsPaths::canonForms(FileToolsSandbox::userRootPath(*userId));
    std::optional<UserMemoryWriteKind> kind;
    // Each form must lie below the root and have the same shape. A link inside the memory folder
    // that points elsewhere has a form outside the root, so the write loses the grant.
    for (const QString &form : FsPaths::canonForms(path)) {
        QString relative;
        if (!insideUserRoot(form, rootForms, &relative)) return UserMemoryWriteKind::none;
        const UserMemoryWriteKind shape = memoryShape(relative);
        if (shape == UserMemoryWriteKind::none || (kind && *kind != shape)) return UserMemoryWriteKind::none;
        kind = shape;
    }
    return kind.value_or(UserMemoryWriteKind::none);
}

namespace {
/// The first steps of a decision and of the check after a hook allow, in order: UNC paths, the
/// syntax-tree gate of a shell command, a matching deny rule, the PowerShell analysis.
QCoro::Task<std::optional<PermissionOutcome>> permEngineFirstObjections(const TlPermissionContext &context, const CallFacts &f,
                                                                        const QString &toolName,
                                                                        const std::optional<PermissionRuleMatch> &hit,
                                                                        const PowerShellPermissionCheck &powershellCheck) {
    // The context, the facts and the match are references held across a suspension, so a caller
    // must keep them alive until it has awaited this task. Both callers do so in their own
    // coroutine frames.
    if (auto unc = uncOutcome(f)) co_return unc;
    if (f.isBash && !f.command.isEmpty()) {
        if (auto gate = gateOutcome(f, context)) co_return gate;
    }
    // This follows the gate, so for bash an exact allow found there is returned before this match
    // is looked at.
    if (hit && hit->behavior == QLatin1String("deny")) co_return ruleDeny(*hit, toolName, f.ruleContent);
    if (toolName == QLatin1String("PowerShell") && powershellCheck) {
        auto checking = powershellCheck(f.command, context);
        // The analysis runs only for a command that no deny rule has already settled; an empty
        // result means that it has no objection.
        std::optional<PermissionOutcome> ps = co_await std::move(checking);
        if (ps) co_return ps;
    }
    co_return std::nullopt;
}
}  // namespace

// An empty check is replaced by powershellToolHasPermission, so leaving the argument out does not
// switch the PowerShell analysis off.
PermissionEngine::PermissionEngine(std::shared_ptr<const PermissionToolCatalog> registry,
                                   PowerShellPermissionCheck powershellCheck)
    : _registry(std::move(registry)),
      _powershellCheck(powershellCheck ? std::move(powershellCheck) : PowerShellPermissionCheck(powershellToolHasPermission)) {}

QCoro::Task<PermissionOutcome> PermissionEngine::_decideInner(TlPermissionContext context, DecodedToolArguments arguments,
                                                              QString toolName) const {
    const auto tool = _registry ? _registry->permissionTool(toolName) : nullptr;
    // A missing registry ends here as well. An unknown tool and undecodable arguments are both let
    // through, so that dispatch reports the error and the user is not asked about a call that
    // cannot run.
    if (!tool) co_return allowOutcome(QStringLiteral("unknown tool (") + toolName + QStringLiteral(") — dispatch will error"));
    if (!arguments.input) co_return allowOutcome(QStringLiteral("invalid JSON args — dispatch will surface"));

    // This stands before the bypass test so that a tool which must talk to the user still asks in
    // that mode. If its own check does not ask, the call goes through the normal chain.
    if (tool->requiresUserInteraction()) {
        PermissionDecision own = _registry->checkPermissions(arguments, toolName);
        if (isAsk(own)) co_return outcomeOf(own, QStringLiteral("tool requires user interaction (bypass-immune)"));
    }
    // The mode alone is not enough: the platform must be a desktop one and the bypass feature must
    // be enabled, otherwise the chain goes on as usual. When all three hold, neither rules nor
    // path checks are consulted.
    if (context.mode == PermissionMode::bypassPermissions && isDesktopPlatform(context.capability.platform) &&
        isBypassPermissionsEnabled()) {
        co_return allowOutcome(QStringLiteral("bypassPermissions mode"));
    }

    const CallFacts f = factsOf(tool, *arguments.input, toolName);
    const QString path = f.path.value_or(QString());
    const std::optional<PermissionRuleMatch> hit = denyAskLookup(context, toolName, f);
    auto objecting = permEngineFirstObjections(context, f, toolName, hit, _powershellCheck);
    const std::optional<PermissionOutcome> objection = co_await std::move(objecting);
    if (objection) co_return *objection;


    // These grants come after the deny rules but before the path safety step, so a deny rule still
    // blocks such a write, while a data folder that lies under a sensitive folder does not cause a
    // question.
    if (!f.readOnly() && f.hasPath) {
        const UserMemoryWriteKind memory = userMemoryWriteKind(path, context.userId);
        if (memory == UserMemoryWriteKind::memoryNote)
            co_return allowOutcome(QStringLiteral("memory note (") + path + QStringLiteral(")"));
        if (memory == UserMemoryWriteKind::agentMemory)
            co_return allowOutcome(QStringLiteral("agent memory (") + path + QStringLiteral(")"));
        if (context.internalWritableRoots.contains(path))
            co_return allowOutcome(QStringLiteral("internal writable root (") + path + QStringLiteral(")"));
    }
    if (auto unsafePath = pathSafetyOutcome(f)) co_return *unsafePath;
    // An empty shell directory never skips the bash checks: they run in a fallback directory.
    const QString cwd = effectiveShellCwd(context);
    if (f.isBash && !f.command.isEmpty()) {
        // Operators are reviewed before the read-only shortcut, so a compound command that needs
        // review cannot be allowed by it.
        if (auto operators = operatorOutcome(f, cwd)) co_return *operators;
        const ReadOnlyResult readOnly =
            checkReadOnlyWithPathChecks(f.command, commandHasAnyCdFromString(f.command, cwd), cwd, context);
        // Both parts are needed: a command recognised as read-only whose paths were not checked
        // goes on to the path check below.
        if (readOnly.verdict == ReadOnlyVerdict::allow && readOnly.pathsChecked)
            co_return allowOutcome(QStringLiteral("read-only command (allowlist)"));
        if (auto paths = bashPathOutcome(f, context, cwd)) co_return *paths;
    }
    // At this point the entries outrank the tool's own ask and an ask rule, but not a deny rule or
    // one of the safety checks above.
    if (alwaysAllowed(context, toolName, f)) co_return allowOutcome(QStringLiteral("always-allow (skill allowed-tools)"));

    PermissionDecision own = _registry->checkPermissions(arguments, toolName);
    if (isAsk(own)) co_return outcomeOf(own, QStringLiteral("tool.checkPermissions returned ask"));
    // Tested ahead of acceptEdits and the allow rules, so an ask rule still asks where one of them
    // would have granted the call.
    if (hit && hit->behavior == QLatin1String("ask")) co_return ruleAsk(f, *hit, toolName);

    // A tool with a path needs that path inside a working directory. A bash command is judged by
    // its text, and an answer of none counts as no.
    if (context.mode == PermissionMode::acceptEdits && !f.readOnly()) {
        if (f.hasPath && context.workingDirs.contains(path))
            co_return allowOutcome(QStringLiteral("acceptEdits mode + path inside working dir (") + path + QStringLiteral(")"));
        if (f.isBash && checkPermissionModeForBash(f.command, context.mode).value_or(false))
            co_return allowOutcome(QStringLiteral("acceptEdits mode + bash filesystem subcommand"));
    }
    if (!f.isBash) {
        const auto allow = context.rules.match(f.ruleContent, toolName, std::nullopt, f.hasPath);
        if (allow && allow->behavior == QLatin1String("allow")) {
            co_return allowOutcome(QStringLiteral("allow rule (") + allow->layer + QStringLiteral(") matched ") + toolName +
                                   contentSuffix(f.ruleContent));
        }
    } else {
        if (auto allow = bashAllowMatch(context, toolName, f.command, f.ruleContent, f.allowCandidates, cwd)) co_return *allow;
        // Reached only when no allow rule matched the command.
        if (safeListAllows(f.command, cwd, context))
            co_return allowOutcome(QStringLiteral("default: bash classifier safe-list"));
    }
    if (toolName == QLatin1String("WebFetch")) {
        // A fetch carries what the model puts into its address to that host: only the documentation
        // sites run unasked; any other host is the user's to allow.
        const QUrl url = normalizedWebFetchUrl(stringArg(*arguments.input, "url").value_or(QString()));
        // A missing or malformed address fails the validity test and leads to the question below.
        if (url.isValid() && isBundledDocumentationSite(url.host(), url.path()))
            co_return allowOutcome(QStringLiteral("preapproved documentation site (") + url.host() + QStringLiteral(")"));
        // An address without a host is shown in full, so the question still tells what was
        // requested. This branch returns in each case, so a fetch never reaches the read-only
        // default.
        const QString host = url.host().isEmpty() ? url.toString() : url.host();
        co_return engineAsk(f, QStringLiteral("AI wants to fetch a page from ") + host + QStringLiteral("."),
                            QStringLiteral("web fetch to a host no allow rule covers (") + host + QStringLiteral(")"));
    }
    // A writing call that no earlier step granted always asks; below this point only read-only
    // calls remain.
    if (!f.readOnly()) {
        co_return engineAsk(f, QStringLiteral("This action needs your confirmation."),
                            QStringLiteral("default: destructive call needs confirmation"));
    }
    // A read-only call without a path is not asked about, nor is one on a mobile or web platform.
    if (isDesktopPlatform(context.capability.platform) && f.hasPath && !context.workingDirs.contains(path)) {
        co_return engineAsk(f, QStringLiteral("AI wants to read outside the working directories (") + path +
                                   QStringLiteral(")."),
                            QStringLiteral("read outside working dir (") + path + QStringLiteral(")"));
    }
    co_return allowOutcome(QStringLiteral("default: read-only tool"));
}

QCoro::Task<PermissionOutcome> PermissionEngine::decide(TlPermissionContext context, DecodedToolArguments arguments,
                                                        QString toolName, AbortSignalPtr signal) const {
    // The context and the name are copied, not moved, because the steps after the wait still use
    // them.
    auto inner = _decideInner(context, arguments, toolName);
    PermissionOutcome outcome = co_await std::move(inner);
    // An allow that never reached the classifier counts as a success too.
    if (context.mode == PermissionMode::autoMode && isAllow(outcome.decision) && context.autoModeDenials)
        context.autoModeDenials->recordSuccess();
    if (!isAsk(outcome.decision)) co_return outcome;
    // This comes before the auto mode, so under dontAsk the classifier is never consulted.
    if (context.mode == PermissionMode::dontAsk) {
        co_return outcomeOf(PermissionDeny{dontAskRejectMessage(toolName), std::nullopt},
                            QStringLiteral("dontAsk mode: ask → deny (") + toolName + QStringLiteral(")"));
    }
    // Plan mode uses the classifier only while the auto mode is armed. An ask marked as not
    // approvable skips this step and goes on to the prompt.
    if (outcome.classifierApprovable && (context.mode == PermissionMode::autoMode ||
                                         (context.mode == PermissionMode::plan && context.autoModeArmed))) {
        auto applying = _applyAutoMode(context, arguments.text, signal, toolName);
        std::optional<PermissionOutcome> settled = co_await std::move(applying);
        // None means that the auto mode could not settle the call, so the ask stands and the
        // prompt rules below apply.
        if (settled) co_return *settled;
    }
    const auto tool = _registry ? _registry->permissionTool(toolName) : nullptr;
    // Where no prompt can be shown an ask becomes a denial, except for a tool that requires the
    // user: its ask is passed on.
    if (context.shouldAvoidPermissionPrompts && !(tool && tool->requiresUserInteraction())) {
        co_return outcomeOf(
            PermissionDeny{PermissionTexts::backgroundAgentDenyMessage(), PermissionTexts::backgroundAgentDenySuggestion()},
            QStringLiteral("shouldAvoidPermissionPrompts: ask auto-denied"));
    }
    co_return outcome;
}

QCoro::Task<PermissionOutcome> PermissionEngine::decide(TlPermissionContext context, QString argumentsJson,
                                                        QString toolName, AbortSignalPtr signal) const {
    return decide(std::move(context), decodeToolArguments(argumentsJson), std::move(toolName), std::move(signal));
}

// Tries to settle an ask without the user, cheapest means first: the same chain in acceptEdits
// mode, the tool allowlist, a tool that declares nothing to judge, and then the classifier. None
// hands the call back to decide as an ask; no failure in here turns into a grant.
QCoro::Task<std::optional<PermissionOutcome>> PermissionEngine::_applyAutoMode(TlPermissionContext context,
                                                                              QString argumentsJson,
                                                                              AbortSignalPtr signal,
                                                                              QString toolName) const {
    const auto tool = _registry ? _registry->permissionTool(toolName) : nullptr;
    if (!tool || tool->requiresUserInteraction() || toolName == QLatin1String("PowerShell")) co_return std::nullopt;
    // The counters are optional, so a call without them skips the bookkeeping.
    const auto success = [&context] {
        if (context.autoModeDenials) context.autoModeDenials->recordSuccess();
    };

    std::optional<PermissionOutcome> relaxed;
    try {
        // Only the mode is changed, so deny rules and safety checks apply again. An edit inside a
        // working directory that asked in auto mode is allowed by this pass without a classifier
        // call.
        auto recheck = _decideInner(context.copyWith(PermissionMode::acceptEdits), decodeToolArguments(argumentsJson),
                                    toolName);
        relaxed = co_await std::move(recheck);
    } catch (...) {
        // A failed recheck counts as no answer, and the next means is tried.
        relaxed.reset();
    }
    if (relaxed && isAllow(relaxed->decision)) {
        success();
        co_return allowOutcome(QStringLiteral("auto: would be allowed in acceptEdits mode"));
    }
    if (isAutoModeAllowlistedTool(toolName)) {
        success();
        co_return allowOutcome(QStringLiteral("auto: safe tool allowlist (") + toolName + QStringLiteral(")"));
    }

    Json input = Json::object();
    // None and empty differ here. None means that the arguments were blank or unreadable or that
    // the tool threw, and the classifier still judges the raw text; an empty string means that the
    // tool sees nothing to judge, and the call is allowed.
    std::optional<QString> classifierInput;
    const DecodedToolArguments decoded = decodeToolArguments(argumentsJson);
    if (!argumentsJson.trimmed().isEmpty() && decoded.input) {
        input = *decoded.input;
        try {
            classifierInput = tool->toAutoClassifierInput(input);
        } catch (...) {
            classifierInput.reset();
        }
    }
    if (classifierInput && classifierInput->isEmpty()) {
        success();
        co_return allowOutcome(QStringLiteral("auto: tool declares no classifier-relevant input (") + toolName +
                               QStringLiteral(")"));
    }
    // Without a classifier the question goes back to the user.
    if (!context.autoModeClassifier) co_return std::nullopt;

    const auto checking = [&context](bool on) {
        if (context.onAutoModeChecking) context.onAutoModeChecking(on);
    };
    AutoModeClassifierResult result;
    // Each path out of the classification must report false again, the exception path included, or
    // a listener would go on believing that a check is running.
    checking(true);
    try {
        auto judging = context.autoModeClassifier->classify(classifierInput, argumentsJson, signal, toolName);
        result = co_await std::move(judging);
    } catch (...) {
        checking(false);
        co_return std::nullopt;
    }
    checking(false);

    // A question can replace the verdict when a user is there. Without prompts the run is aborted
    // by an exception, which decide does not catch and so passes to its own caller.
    if (result.transcriptTooLong) {
        if (context.shouldAvoidPermissionPrompts)
            throw AutoModeHeadlessAbort(
                QStringLiteral("Agent aborted: auto mode classifier transcript exceeded context window in headless mode"));
        co_return std::nullopt;
    }
    // An unavailable classifier leads to a question, never to an allow.
    if (result.unavailable) co_return std::nullopt;
    const QString stage = autoModeClassifierStageName(result.stage);
    if (!result.shouldBlock) {
        success();
        co_return allowOutcome(QStringLiteral("auto mode classifier allowed (") + stage + QStringLiteral(" stage: ") +
                               result.reason + QStringLiteral(")"));
    }
    // Without shared counters a temporary object takes the denial, and it is gone after this call,
    // so denials do not add up across calls.
    auto denials = context.autoModeDenials ? context.autoModeDenials : std::make_shared<AutoModeDenials>();
    denials->recordDenial();
    // The denial just recorded is included. With 2 in a row and 19 in all the call is still
    // denied; the third in a row or the twentieth in all goes to the user instead.
    if (denials->consecutive() < 3 && denials->total() < 20) {
        QString displayName;
        try {
            // A tool that fails to name itself must not change the verdict, so the plain tool name
            // stands in.
            displayName = tool->userFacingName(input);
        } catch (...) {
            displayName = toolName;
        }
        if (context.onAutoModeDenial)
            context.onAutoModeDenial(AutoModeDenial{toolName, displayName, result.reason, QDateTime::currentDateTime()});
        co_return outcomeOf(PermissionDeny{autoModeRejectMessage(result.reason), std::nullopt},
                            QStringLiteral("auto mode classifier (") + stage + QStringLiteral(" stage): ") + result.reason);
    }
    // At the limit a run without prompts has nobody to ask, so it ends here.
    if (context.shouldAvoidPermissionPrompts)
        throw AutoModeHeadlessAbort(QStringLiteral("Agent aborted: too many classifier denials in headless mode"));
    // Only the limit on the total resets the counters here: with 3 in a row and 7 in all the user
    // is asked and the counts stay as they are.
    if (denials->total() >= 20) denials->resetAfterPrompt();
    co_return std::nullopt;
}

QCoro::Task<std::optional<PermissionOutcome>> PermissionEngine::checkRuleBasedPermissions(
    TlPermissionContext context, QString argumentsJson, QString toolName) const {
    return checkRuleBasedPermissions(std::move(context), decodeToolArguments(argumentsJson), std::move(toolName));
}

QCoro::Task<std::optional<PermissionOutcome>> PermissionEngine::checkRuleBasedPermissions(
    TlPermissionContext context, DecodedToolArguments arguments, QString toolName) const {
    const auto tool = _registry ? _registry->permissionTool(toolName) : nullptr;
    // None here means that there is nothing to object to, so the error is left to whoever runs the
    // call.
    if (!tool || !arguments.input) co_return std::nullopt;
    const CallFacts f = factsOf(tool, *arguments.input, toolName);
    const QString path = f.path.value_or(QString());
    const std::optional<PermissionRuleMatch> hit = denyAskLookup(context, toolName, f);
    auto objecting = permEngineFirstObjections(context, f, toolName, hit, _powershellCheck);
    const std::optional<PermissionOutcome> objection = co_await std::move(objecting);
    // This can also be an allow, because gateOutcome passes an exact allow rule on as an outcome.
    if (objection) co_return *objection;
    // The grants for memory and internal writable roots are not part of this chain, so such writes
    // meet the safety check here.
    if (auto unsafePath = pathSafetyOutcome(f)) co_return *unsafePath;
    if (f.isBash && !f.command.isEmpty()) {
        const QString cwd = effectiveShellCwd(context);
        if (auto operators = operatorOutcome(f, cwd)) co_return *operators;
        // There is no read-only shortcut here, so a command that passes the operator check has its
        // paths checked even if it just reads.
        if (auto paths = bashPathOutcome(f, context, cwd)) co_return *paths;
    }
    PermissionDecision own = _registry->checkPermissions(arguments, toolName);
    if (isAsk(own)) co_return outcomeOf(own, QStringLiteral("tool.checkPermissions returned ask"));
    if (hit && hit->behavior == QLatin1String("ask")) co_return ruleAsk(f, *hit, toolName);
    // None says that no step objected; it does not say that a rule allows the call.
    co_return std::nullopt;
}

}  // namespace tl
