/*
 * Looks up a named skill, expands it to prompt text and either puts that text into the
 * conversation or runs it in a subagent. The steps before a call (validateInput, checkPermissions,
 * isReadOnlyCall) and execute each normalize the name again and, apart from the MCP branch's own
 * handling, ask the registry afresh, so no lookup is stored between them. execute sends names
 * starting with "mcp__" to _executeMcp and the others to _executeRegistry. Many failures come back
 * as data with "ok" false, which buildToolResultCard shows as an error. The services struct is the
 * shared state, and a number of its members are optional and tested before use.
 */
#include "tools/skill_tool.h"

#include <QUuid>

#include <algorithm>

#include "prompts/skills/skill_prompt.h"
#include "services/state/session_skill_state.h"
#include "types/tool_names.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/model/model_selection.h"
#include "utils/subagent_tool_filter.h"

namespace tl {

namespace {

// A string is returned without quotes; other values are dumped as JSON, so a missing skill shows
// up in the error message as null.
QString skillToolJsonText(const Json &value) {
    if (value.is_string()) return fromStd(value.get<std::string>());
    return fromStd(value.dump());
}

// True when the command registers no hooks and lists no allowed tools; nothing else about it is
// examined. Both checkPermissions and isReadOnlyCall rely on this test, so a change here moves the
// confirmation and the read-only answer together.
bool skillHasOnlySafeProperties(const PromptCommand &command) {
    const bool noHooks = !command.hooks || command.hooks->empty();
    return noHooks && command.allowedTools.isEmpty();
}

/// Bare tool names mapped to their canonical names; rules with a pattern name no tool.
QStringList canonicalToolNames(const QStringList &entries) {
    QStringList out;
    // An entry for which the alias lookup finds no name is left out, so the result can be shorter
    // than the input, or empty.
    for (const QString &entry : entries)
        if (auto name = ToolNames::aliasToolNameToTl(entry.trimmed())) out << *name;
    return out;
}

// Reports a failure as a normal result for the model to read, rather than as an exception.
Json failure(const QString &error) { return Json{{"ok", false}, {"error", toStd(error)}}; }

}  // namespace

InvokeSkillTool::InvokeSkillTool(SkillToolServices services) : _services(std::move(services)) {}

QString InvokeSkillTool::description() const {
    return QStringLiteral(
        "Execute a skill within the main conversation\n"
        "\n"
        "When users ask you to perform tasks, check if any of the available skills match. When users refer to a "
        "\"slash command\" or \"/<something>\" (e.g., \"/commit\", \"/review-pr\"), they are referring to a skill. Use "
        "this tool to invoke it.\n"
        "\n"
        "How to invoke:\n"
        "- Use this tool with the skill name and optional arguments\n"
        "- Examples:\n"
        "  - `skill: \"pdf\"` - invoke the pdf skill\n"
        "  - `skill: \"commit\", args: \"-m 'Fix bug'\"` - invoke with arguments\n"
        "  - `skill: \"review-pr\", args: \"123\"` - invoke with arguments\n"
        "\n"
        "Important:\n"
        "- Available skills are listed in system-reminder messages in the conversation\n"
        "- Only invoke a skill that appears in that list; never guess a skill name\n"
        "- Never mention a skill without actually calling this tool\n"
        "- Do not invoke a skill that is already running\n"
        "- If the current turn already contains a <command-name> tag, the skill is already loaded: follow its "
        "instructions directly instead of calling this tool again");
}

Json InvokeSkillTool::parametersSchema() const {
    return Json{{"type", "object"},
                {"properties",
                 {{"skill",
                   {{"type", "string"},
                    {"description", "The skill name from the <system-reminder> listing. E.g., \"vision-analysis\", \"orchard-recording\"."}}},
                  {"args",
                   {{"type", "string"}, {"description", "Optional arguments for the skill. Typically the user's original question verbatim."}}}}},
                {"required", Json::array({"skill"})},
                {"additionalProperties", false}};
}

// Brings the spellings of a skill name to one form: " /commit " is trimmed, then loses its slash
// and becomes "commit". Just one slash is removed. A value that is not a string, or is blank,
// gives none, which the callers treat as no skill named.
std::optional<QString> InvokeSkillTool::_normalizeSkillName(const Json &value) {
    if (!value.is_string()) return std::nullopt;
    QString name = fromStd(value.get<std::string>()).trimmed();
    if (name.isEmpty()) return std::nullopt;
    if (name.startsWith(u'/')) name.remove(0, 1);
    return name;
}

QCoro::Task<ToolValidation> InvokeSkillTool::validateInput(const Json &input) {
    // A missing key becomes JSON null, which the normalizer refuses, so both cases share one error
    // path.
    const Json raw = input.is_object() && input.contains("skill") ? input.at("skill") : Json();
    const std::optional<QString> name = _normalizeSkillName(raw);
    if (!name) co_return ToolValidation::invalid(QStringLiteral("Invalid skill format: ") + skillToolJsonText(raw), 1);
    const std::shared_ptr<SkillRegistry> registry = _services.registry ? _services.registry() : nullptr;
    // Without a registry the command stays null, and the call is refused as an unknown skill.
    const PromptCommandPtr command = registry ? registry->lookup(*name) : nullptr;
    if (!command) co_return ToolValidation::invalid(QStringLiteral("Unknown skill: ") + *name, 2);
    // This is the step that keeps manual-only skills from the model; execute does not repeat it,
    // so validation has to come first.
    if (command->disableModelInvocation)
        co_return ToolValidation::invalid(QStringLiteral("Skill \"") + command->name +
                                              QStringLiteral("\" is configured for manual use only and cannot be invoked by the model."),
                                          4);
    co_return ToolValidation::valid();
}

// Decides whether the user is asked before the skill runs. A command that is found and has neither
// hooks nor allowed tools passes without a question; the rest, including a name the registry does
// not know, lead to a confirmation.
PermissionDecision InvokeSkillTool::checkPermissions(const Json &input) {
    const std::optional<QString> name = _normalizeSkillName(input.is_object() ? input.value("skill", Json()) : Json());
    // Nothing can run without a name: execute answers such a call with a failure, so there is
    // nothing to confirm.
    if (!name) return PermissionAllow{};
    const std::shared_ptr<SkillRegistry> registry = _services.registry ? _services.registry() : nullptr;
    const PromptCommandPtr command = registry ? registry->lookup(*name) : nullptr;
    if (command && skillHasOnlySafeProperties(*command)) return PermissionAllow{};
    PermissionAskConfirm ask;
    ask.title = QStringLiteral("Skill");
    ask.message = QStringLiteral("Execute skill: ") + *name;
    // What the skill would be allowed to do is part of what the user agrees to.
    if (command && !command->allowedTools.isEmpty())
        ask.message += QStringLiteral("\nAllowed tools for this conversation: ") + command->allowedTools.join(QStringLiteral(", "));
    if (command && command->hooks && !command->hooks->empty())
        ask.message += QStringLiteral("\nRegisters hooks for this conversation");
    ask.confirmLabel = QStringLiteral("确认");
    ask.cancelLabel = QStringLiteral("取消");
    ask.destructive = false;
    return ask;
}

// Uses the same test as checkPermissions, because hooks and granted tools change what later calls
// in the conversation may do. A missing name or an unknown command gives false, the more cautious
// answer.
bool InvokeSkillTool::isReadOnlyCall(const Json &input) const {
    const std::optional<QString> name = _normalizeSkillName(input.is_object() ? input.value("skill", Json()) : Json());
    if (!name) return false;
    const std::shared_ptr<SkillRegistry> registry = _services.registry ? _services.registry() : nullptr;
    const PromptCommandPtr command = registry ? registry->lookup(*name) : nullptr;
    return command && skillHasOnlySafeProperties(*command);
}

std::optional<QString> InvokeSkillTool::renderToolUseMessage(const Json &input, bool) const {
    // The fallback of null fails the string test, so a missing key and a value of the wrong type
    // both end in the empty string below. The name is shown as given, with its slash if it has
    // one.
    if (input.is_object() && input.value("skill", Json()).is_string()) {
        const QString skill = fromStd(input.at("skill").get<std::string>());
        if (!skill.isEmpty()) return skill;
    }
    return QString();
}

std::optional<QString> InvokeSkillTool::toAutoClassifierInput(const Json &input) const {
    if (input.is_object() && input.value("skill", Json()).is_string()) return fromStd(input.at("skill").get<std::string>());
    return QString();
}

// Tells the outcomes apart by the keys that execute writes. A failed fork has the status
// "forked-failed" and "ok" false, so it misses the first test and is caught by the second.
std::optional<ToolCardResult> InvokeSkillTool::buildToolResultCard(const Json &data, bool) const {
    ToolCardResult card;
    if (data.value("status", Json()) == "forked") {
        card.summary = QStringLiteral("Done (forked)");
        return card;
    }
    if (data.value("ok", Json()) == false) {
        card.summary = QStringLiteral("Skill error");
        card.isError = true;
        return card;
    }
    QString summary = QStringLiteral("Loaded skill");
    const Json tools = data.value("allowedTools", Json());
    // Inline registry results list their allowed tools, so three of them give "Loaded skill, 3
    // tools". MCP results have no such key and show the plain text.
    if (tools.is_array() && !tools.empty()) summary += QStringLiteral(", ") + QString::number(tools.size()) + QStringLiteral(" tools");
    card.summary = summary;
    return card;
}

// Routes a call by its name. The name test also guards the lines below it: a name is found only in
// an object, and reading "args" with value() needs one.
QCoro::Task<ToolOutcome> InvokeSkillTool::execute(Json input) {
    const std::optional<QString> name = _normalizeSkillName(input.is_object() ? input.value("skill", Json()) : Json());
    if (!name) co_return ToolOutcome::fromData(failure(QStringLiteral("Missing required field \"skill\"")));
    // Recorded before the lookup, so a name that turns out to be unknown is recorded as well.
    if (_services.recordUsage) _services.recordUsage(*name);
    const Json argsValue = input.value("args", Json());
    // Arguments of another type than string are treated as if none were given.
    const QString args = argsValue.is_string() ? fromStd(argsValue.get<std::string>()) : QString();
    if (name->startsWith(QStringLiteral("mcp__"))) {
        auto mcp = _executeMcp(*name, args);
        co_return co_await std::move(mcp);
    }
    auto local = _executeRegistry(*name, args);
    co_return co_await std::move(local);
}

// Runs a skill from the registry in a fixed order: build the context, expand the prompt, register
// hooks, then fork or load inline. The parameters are taken by value because the coroutine can be
// suspended and must own what it uses afterwards.
QCoro::Task<ToolOutcome> InvokeSkillTool::_executeRegistry(QString name, QString args) {
    const std::shared_ptr<SkillRegistry> registry = _services.registry ? _services.registry() : nullptr;
    const PromptCommandPtr command = registry ? registry->lookup(name) : nullptr;
    if (!command) {
        // The failure lists the names that do exist, sorted so that the order does not depend on
        // the registry, which lets the model correct itself.
        QStringList available;
        if (registry)
            for (const PromptCommandPtr &c : registry->all()) available << c->name;
        available.sort();
        Json data = failure(QStringLiteral("Command not found: ") + name);
        data["available"] = available;
        co_return ToolOutcome::fromData(std::move(data));
    }

    // Gathers what a prompt builder may need. A service that is not set leaves its field at the
    // default.
    SkillInvokeContext context;
    context.sessionId = _services.sessionId;
    if (_services.shellRunnerFactory) context.shellRunner = _services.shellRunnerFactory(command->shell, command->allowedTools);
    if (_services.messages) context.messages = _services.messages();
    if (_services.sessionMemory) {
        auto memory = _services.sessionMemory();
        context.sessionMemory = co_await std::move(memory);
    }
    if (_services.userId) context.userId = _services.userId();
    context.projectId = _services.projectId;

    QString prompt;
    // A command with its own builder receives the arguments and the context and decides how to use
    // them. Without a builder the stored body is used and the context plays no part. An exception
    // from the builder is not caught here and ends the call.
    if (command->getPrompt) {
        auto expansion = command->getPrompt(args, context);
        prompt = co_await std::move(expansion);
    } else {
        prompt = command->body;
        while (!prompt.isEmpty() && prompt.front().isSpace()) prompt.remove(0, 1);
        // The plain body has no place for arguments, so they follow it under a heading of their
        // own; with none, the heading is left out too.
        if (!args.isEmpty()) prompt += QStringLiteral("\n\n## User Request\n\n") + args;
    }

    // Placed after the expansion, so a prompt that fails to expand registers no hooks, and before
    // the fork decision, so both ways of running get them. Hooks are bound to a session, hence the
    // test for an id.
    if (!_services.sessionId.isEmpty() && command->hooks && !command->hooks->empty() && _services.registerSkillHooks)
        _services.registerSkillHooks(_services.sessionId, *command->hooks, command->skillRoot);

    const bool wantsFork = command->context == CommandContext::fork;
    LocalAgentRunnerPtr runner;
    if (wantsFork && isForkSubagentEnabled() && _services.subagentRunner) {
        try {
            // A runner that cannot be made is not an error: the pointer stays null and the skill
            // is loaded inline instead. This one only settles the choice, as runForkedSkill
            // obtains its own.
            runner = _services.subagentRunner();
        } catch (const std::exception &) {
            runner = nullptr;
        }
    }
    if (runner) {
        Json data;
        try {
            auto fork = runForkedSkill(command, prompt);
            const QString result = co_await std::move(fork);
            data = Json{{"ok", true}, {"commandName", toStd(name)}, {"status", "forked"}, {"result", toStd(result)},
                        {"allowedTools", command->allowedTools}};
        } catch (const std::exception &e) {
            // Once a fork has been tried, its failure is reported and the skill is not loaded
            // inline afterwards.
            data = Json{{"ok", false}, {"commandName", toStd(name)}, {"status", "forked-failed"}, {"error", toStd(exceptionText(e))}};
        }
        co_return ToolOutcome::fromData(std::move(data));
    }

    // From here on the skill is inline, since the forked case has returned. The tools are
    // therefore granted to this conversation, whereas a fork receives them through its run
    // options.
    if (_services.skillState) _services.skillState->addSkill(name, command->skillRoot.value_or(QString()), prompt);
    if (!command->allowedTools.isEmpty() && _services.alwaysAllowTools)
        _services.alwaysAllowTools(canonicalToolNames(command->allowedTools));
    logLine(QStringLiteral("[skill-extraMessages] ") + name + QStringLiteral(" inline: finalBody=") + QString::number(prompt.size()) +
            QStringLiteral(" chars"));
    ToolOutcome outcome;
    outcome.data = Json{{"ok", true},
                        {"commandName", toStd(name)},
                        {"status", wantsFork ? "inline-fork-fallback" : "inline"},
                        {"allowedTools", command->allowedTools}};
    ExtraMessage header;
    header.text = commandLoadingMetadata(*command, args);
    ExtraMessage body;
    body.text = prompt;
    // The order counts: the metadata that announces the skill comes before the prompt text it
    // belongs to.
    outcome.extraMessages = {header, body};
    co_return outcome;
}

// Runs an expanded prompt in a subagent and returns its final text. It throws when no runner is
// available or the run fails, and _executeRegistry turns that into a "forked-failed" result.
QCoro::Task<QString> InvokeSkillTool::runForkedSkill(PromptCommandPtr command, QString prompt) {
    LocalAgentRunnerPtr runner = _services.subagentRunner ? _services.subagentRunner() : nullptr;
    if (!runner) throw StateError(QStringLiteral("Fork mode is not available for this conversation."));
    const QString agentType = command->agent && !command->agent->isEmpty() ? *command->agent : QStringLiteral("general-purpose");
    std::optional<SubagentRegistry> agents = _services.subagentRegistry ? _services.subagentRegistry() : std::nullopt;
    SubagentDefinitionPtr definition;
    if (agents) {
        definition = agents->find(agentType);
        // An agent type that is not registered falls back to the general one. If that is missing
        // too, the definition stays null and the run gets an empty system prompt and an empty tool
        // list.
        if (!definition) definition = agents->find(QStringLiteral("general-purpose"));
    }
    const QString systemPrompt = definition ? definition->getSystemPrompt() : QString();
    QStringList tools;
    if (definition && runner->toolRegistry) {
        // Starts from the tools the runner has and narrows them by the lists in the agent's
        // definition.
        tools = filterToolNamesForSubagent(definition->disallowedTools, definition->tools, runner->toolRegistry->toolNames(), false,
                                           definition->source == SubagentSource::builtIn);
        tools.removeAll(QStringLiteral("Skill"));  // a forked skill cannot start skills
    }
    // The name becomes part of an agent id, so characters other than ASCII letters, digits, ".",
    // "_" and "-" are replaced: "review pr:2" gives "review_pr_2". The test against 128 is needed
    // because isLetterOrNumber also accepts letters of other scripts.
    QString safeName = command->name;
    for (QChar &c : safeName)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'.' && c != u'_' && c != u'-') c = u'_';
    // Eight characters of a random UUID keep two forks of the same skill apart.
    const QString agentId = QStringLiteral("s_fork_") + safeName + u'_' +
                            QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    LocalAgentRunOptions options;
    options.model = resolveSkillModelOverride(command->model);
    // Without an effort in the command the option is left at its default.
    if (command->effort) options.effort = parseEffortValue(*command->effort);
    // These grants belong to this run alone and are not added to the conversation.
    options.extraAlwaysAllowTools = canonicalToolNames(command->allowedTools);
    auto run = runner->run(agentId, tools, prompt, systemPrompt, options);
    const AgentToolResult result = co_await std::move(run);
    co_return result.text;
}

namespace {

/// The argument map of an MCP prompt from blank-separated words and the declared names.
// ---- MCP ------------------------------------------------------------------------------------

Json _zipPromptArgs(const QStringList &names, const QString &text) {
    // Splitting at single blanks yields empty pieces where blanks repeat, and these are dropped so
    // that they do not use up a name.
    QStringList words;
    for (const QString &word : text.split(u' '))
        if (!word.isEmpty()) words << word;
    // With no declared names the text is passed on whole and unsplit under "args".
    if (names.isEmpty()) return Json{{"args", toStd(text)}};
    Json out = Json::object();
    // Pairs by position and stops at the shorter list. Names "id" and "level" with the text "7
    // high" give id "7" and level "high"; with the text "7" alone, "level" is left out. The values
    // stay strings.
    for (qsizetype i = 0; i < std::min(names.size(), words.size()); ++i) out[toStd(names.at(i))] = toStd(words.at(i));
    return out;
}

// Finds the text for one content block by trying the richest source first: its own text, then the
// text of an embedded resource, then a placeholder chosen by type. An empty text does not end the
// search. A block that yields nothing gives an empty string, which callers skip.
QString promptBlockText(const Json &block, const std::optional<QString> &placeholder) {
    const Json text = block.value("text", Json());
    if (!text.is_null()) {
        const QString value = skillToolJsonText(text);
        if (!value.isEmpty()) return value;
    }
    const Json resource = block.value("resource", Json());
    if (resource.is_object()) {
        const QString value = jsonString(resource, "text");
        if (!value.isEmpty()) {
            const QString uri = jsonString(resource, "uri");
            // The address is put in front of the text, so the model can tell where the content
            // came from.
            return uri.isEmpty() ? value : QStringLiteral("[Resource at ") + uri + QStringLiteral("] ") + value;
        }
    }
    const QString type = jsonString(block, "type");
    if (type == u"image") return placeholder.value_or(QStringLiteral("[image content omitted]"));
    if (type == u"audio") return QStringLiteral("[audio content omitted]");
    if (type == u"resource_link") {
        const QString name = jsonString(block, "name");
        // Trimming removes the blank left at the end when the link has no uri.
        return (QStringLiteral("[Resource link: ") + (name.isEmpty() ? QStringLiteral("resource") : name) + QStringLiteral("] ") +
                jsonString(block, "uri"))
            .trimmed();
    }
    return QString();
}

/// The text of an MCP prompt message's content.
QString _extractPromptMessageText(const Json &content, const std::optional<QString> &imagePlaceholder) {
    // Content may be a plain string, a single block or an array of blocks. Other shapes give an
    // empty string.
    if (content.is_string()) return fromStd(content.get<std::string>());
    if (content.is_object()) return promptBlockText(content, imagePlaceholder);
    if (!content.is_array()) return QString();
    QStringList texts;
    for (const Json &block : content) {
        // Array items that are not objects are skipped, because promptBlockText reads its argument
        // by key.
        if (!block.is_object()) continue;
        const QString text = promptBlockText(block, imagePlaceholder);
        if (!text.isEmpty()) texts << text;
    }
    return texts.join(u'\n');
}

}  // namespace

// Runs a skill that an MCP server provides, either by reading a resource or by fetching a prompt.
// The first happens when the registry knows the command and it has a resource address; in the
// other cases the name is taken as a prompt of that server.
QCoro::Task<ToolOutcome> InvokeSkillTool::_executeMcp(QString name, QString args) {
    // Drops the five characters of "mcp__". The first "__" after that ends the server part, so
    // "mcp__docs__find__all" gives server "docs" and item "find__all".
    const QString rest = name.mid(5);
    const qsizetype split = rest.indexOf(QStringLiteral("__"));
    if (split < 0) co_return ToolOutcome::fromData(failure(QStringLiteral("Invalid MCP skill name format: ") + name));
    const QString serverPart = rest.left(split);
    const QString itemPart = rest.mid(split + 2);
    // The server part of the name is only a key; the lookup gives the server name used in the
    // requests.
    const std::optional<QString> server = _services.mcpServerFor ? _services.mcpServerFor(serverPart) : std::nullopt;
    if (!server) co_return ToolOutcome::fromData(failure(QStringLiteral("MCP server not connected or client not found: ") + serverPart));

    const std::shared_ptr<SkillRegistry> registry = _services.registry ? _services.registry() : nullptr;
    // A command that is not registered is no error here: the prompt route works without it and
    // merely lacks the argument names.
    const PromptCommandPtr command = registry ? registry->lookup(name) : nullptr;
    ToolOutcome outcome;
    ExtraMessage header;
    header.text = skillLoadingMetadata(name);
    if (command && command->resourceUri) {
        try {
            auto read = _services.mcpReadResource(*server, *command->resourceUri);
            const Json result = co_await std::move(read);
            QStringList texts;
            for (const Json &item : result.value("contents", Json::array()))
                if (item.is_object() && item.contains("text")) {
                    const QString text = skillToolJsonText(item.at("text"));
                    if (!text.isEmpty()) texts << text;
                }
            ExtraMessage body;
            body.text = texts.isEmpty() ? QStringLiteral("MCP skill returned no content.") : texts.join(QStringLiteral("\n\n"));
            outcome.data = Json{{"ok", true}, {"commandName", toStd(name)}, {"status", "inline"}};
            outcome.extraMessages = {header, body};
        } catch (const std::exception &e) {
            // Replaces the outcome as a whole, so a failed read brings no loading header into the
            // conversation.
            outcome = ToolOutcome::fromData(Json{{"ok", false}, {"commandName", toStd(name)},
                                                 {"error", toStd(QStringLiteral("Failed to read MCP skill resource: ") + exceptionText(e))}});
        }
        co_return outcome;
    }

    // Stays absent when no arguments were given, which the request can tell from an empty map.
    std::optional<Json> arguments;
    if (!args.isEmpty()) {
        const std::optional<Json> decoded = parseJson(args);
        // A JSON object is used as it is and keeps the types of its values. Anything else, even
        // valid JSON such as a number or an array, is treated as words to be matched with the
        // declared names.
        arguments = decoded && decoded->is_object() ? *decoded : _zipPromptArgs(command ? command->argumentNames : QStringList(), args);
    }
    try {
        auto get = _services.mcpGetPrompt(*server, itemPart, arguments);
        const Json result = co_await std::move(get);
        outcome.extraMessages = {header};
        for (const Json &message : result.value("messages", Json::array())) {
            if (!message.is_object()) continue;
            const QString text = _extractPromptMessageText(message.value("content", Json()), std::nullopt);
            if (text.isEmpty()) continue;
            ExtraMessage extra;
            // Just these two roles are passed on; a missing or different role becomes "user".
            extra.role = jsonString(message, "role") == u"assistant" ? QStringLiteral("assistant") : QStringLiteral("user");
            extra.text = text;
            outcome.extraMessages.push_back(extra);
        }
        // A size of one means that only the header is there, because each message came out empty.
        // The call still counts as successful and says so in words.
        if (outcome.extraMessages.size() == 1) {
            ExtraMessage empty;
            empty.text = QStringLiteral("MCP prompt execution returned no content.");
            outcome.extraMessages.push_back(empty);
        }
        outcome.data = Json{{"ok", true}, {"commandName", toStd(name)}, {"status", "inline"}};
    } catch (const std::exception &e) {
        // Assigning a new outcome also discards messages already collected when the exception
        // comes halfway through the list.
        outcome = ToolOutcome::fromData(Json{{"ok", false}, {"commandName", toStd(name)},
                                             {"error", toStd(QStringLiteral("Failed to execute dynamic MCP prompt: ") + exceptionText(e))}});
    }
    co_return outcome;
}

}  // namespace tl
