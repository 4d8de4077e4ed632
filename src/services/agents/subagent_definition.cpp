/*
 * Builds the table of built-in sub-agent definitions and answers the questions asked of such
 * tables: which type matches, which types are offered, and which model applies. For settings pages
 * it turns a loaded list into an active list, where a later definition replaces an earlier one of
 * the same type, and then into groups that show which source won. `activeAgentDefinitions`
 * produces the kind of `active` list that `resolveAgentOverrides` takes beside the full one.
 * Definitions are shared through pointers to const, so lists and registries refer to the same
 * records instead of copying them.
 */
#include "services/agents/subagent_definition.h"

#include <QHash>
#include <QSet>

#include <algorithm>

#include "feature_flags.h"
#include "services/agents/builtin_agent_prompts.h"

namespace tl {

// The names also form part of the duplicate key in `resolveAgentOverrides`, so each source needs a
// distinct one.
QString subagentSourceName(SubagentSource source) {
    switch (source) {
    case SubagentSource::builtIn: return QStringLiteral("builtIn");
    case SubagentSource::user: return QStringLiteral("user");
    case SubagentSource::project: return QStringLiteral("project");
    case SubagentSource::plugin: return QStringLiteral("plugin");
    case SubagentSource::policy: return QStringLiteral("policy");
    }
    // Reached only for a value outside the listed enumerators; the result is then a null string.
    return {};
}

// A linear scan in registry order. The constructor does not remove duplicates, so if a type occurs
// twice the earlier entry hides the later one.
SubagentDefinitionPtr SubagentRegistry::find(const QString &agentType) const {
    for (const auto &definition : _definitions)
        if (definition->agentType == agentType) return definition;
    return nullptr;
}

QStringList SubagentRegistry::spawnableTypes() const {
    QStringList types;
    for (const auto &definition : _definitions)
        if (!definition->whenToUse.isEmpty()) types << definition->agentType;
    return types;
}

// False for an unknown type as well as for an internal one such as session-memory, which `find`
// still returns.
bool SubagentRegistry::isSpawnable(const QString &agentType) const {
    const auto definition = find(agentType);
    return definition && !definition->whenToUse.isEmpty();
}

// A deny list: a tool missing from it is not blocked by it, so a new tool that changes data has to
// be added here to be withheld from Explore and Plan.
const QStringList &readOnlyAgentDisallowedTools() {
    // Built on the first call and then shared, which is why a reference can be returned.
    static const QStringList names = {
        QStringLiteral("Edit"), QStringLiteral("Write"), QStringLiteral("Delete"), QStringLiteral("g_schedule_create"),
        QStringLiteral("g_schedule_complete"), QStringLiteral("g_schedule_archive"), QStringLiteral("g_inventory_add"),
        QStringLiteral("g_inventory_update"), QStringLiteral("g_inventory_delete"), QStringLiteral("g_photo_delete"),
        QStringLiteral("g_photo_delete_all"), QStringLiteral("g_episode_save"), QStringLiteral("g_episode_delete"),
        QStringLiteral("orchard_delete_tree"), QStringLiteral("orchard_delete_all_trees"), QStringLiteral("orchard_register_tree"),
        QStringLiteral("orchard_update_tree_info"), QStringLiteral("orchard_bulk_register_trees"), QStringLiteral("orchard_log_care"),
        QStringLiteral("orchard_log_pest"), QStringLiteral("orchard_draft_recipe"), QStringLiteral("orchard_update_my_recipe"),
        QStringLiteral("orchard_delete_my_recipe"), QStringLiteral("orchard_publish_my_recipe"), QStringLiteral("orchard_revise_my_recipe"),
        QStringLiteral("orchard_draft_bundle"), QStringLiteral("orchard_update_my_bundle"), QStringLiteral("orchard_delete_my_bundle"),
        QStringLiteral("orchard_publish_my_bundle"), QStringLiteral("orchard_select_recipe"), QStringLiteral("orchard_unselect_recipe"),
        QStringLiteral("cooking_add_recipe"), QStringLiteral("cooking_delete_recipe"),
    };
    return names;
}

bool isVerificationAgentEnabled() { return isFeatureEnabled(QStringLiteral("verification_agent")); }
bool isForkSubagentEnabled() { return isFeatureEnabled(QStringLiteral("fork_subagent")); }

// The flag is read at this call; a registry built earlier keeps the set it was built with.
SubagentRegistry buildDefaultSubagentRegistry() { return buildBuiltInSubagents(isVerificationAgentEnabled()); }

// Each block fills a mutable record that becomes const once it is stored. Fields left unset keep
// the struct's defaults, including the `builtIn` source and 50 turns.
SubagentRegistry buildBuiltInSubagents(bool withVerification) {
    std::vector<SubagentDefinitionPtr> out;
    {
        auto d = std::make_shared<SubagentDefinition>();
        d->agentType = QStringLiteral("general-purpose");
        d->whenToUse = QStringLiteral(
            "General-purpose agent for researching complex questions, searching for records, and executing multi-step tasks. "
            "When you are searching for a keyword or record and are not confident that you will find the right match in the "
            "first few tries use this agent to perform the search for you.");
        // The prompt is stored as a function, so its text is produced when asked for, not while
        // the registry is built.
        d->getSystemPrompt = [] { return builtin_agent_prompts::generalPurpose(); };
        out.push_back(d);
    }
    {
        auto d = std::make_shared<SubagentDefinition>();
        d->agentType = QStringLiteral("session-memory");
        d->getSystemPrompt = [] { return builtin_agent_prompts::sessionMemory(); };
        // `whenToUse` stays empty here, which keeps this type out of `spawnableTypes`. The tools
        // are an allow list of two names.
        d->tools = QStringList{QStringLiteral("Read"), QStringLiteral("Edit")};
        out.push_back(d);
    }
    {
        auto d = std::make_shared<SubagentDefinition>();
        d->agentType = QStringLiteral("Explore");
        d->whenToUse = QStringLiteral(
            "Fast agent specialized for exploring codebases. Use this when you need to quickly find files by patterns "
            "(eg. \"src/components/**/*.tsx\"), search code for keywords (eg. \"API endpoints\"), or answer questions about "
            "the codebase (eg. \"how do API endpoints work?\"). When calling this agent, specify the desired thoroughness "
            "level: \"quick\" for basic searches, \"medium\" for moderate exploration, or \"very thorough\" for comprehensive "
            "analysis across multiple locations and naming conventions.");
        d->getSystemPrompt = [] { return builtin_agent_prompts::explore(); };
        d->disallowedTools = readOnlyAgentDisallowedTools();
        // `resolveModel` treats "inherit" like an unset model, but `agentModelDisplay` shows a
        // different text for each.
        d->model = QStringLiteral("inherit");
        out.push_back(d);
    }
    {
        auto d = std::make_shared<SubagentDefinition>();
        d->agentType = QStringLiteral("Plan");
        d->whenToUse = QStringLiteral(
            "Software architect agent for designing implementation plans. Use this when you need to plan the implementation "
            "strategy for a task. Returns step-by-step plans, identifies critical files, and considers architectural trade-offs.");
        d->getSystemPrompt = [] { return builtin_agent_prompts::plan(); };
        // The concatenation makes a new list of 34 names and leaves the shared static one
        // unchanged.
        d->disallowedTools = readOnlyAgentDisallowedTools() + QStringList{QStringLiteral("Agent")};
        d->model = QStringLiteral("inherit");
        out.push_back(d);
    }
    if (withVerification) {
        auto d = std::make_shared<SubagentDefinition>();
        d->agentType = QStringLiteral("verification");
        d->whenToUse = QStringLiteral(
            "Use this agent to verify that implementation work is correct before reporting completion. Invoke it after "
            "non-trivial changes (several files, backend or API changes, infrastructure changes). Pass the original task, "
            "the files changed and the approach taken. The agent runs builds, tests, linters, and checks to produce a "
            "PASS/FAIL/PARTIAL verdict with evidence.");
        d->getSystemPrompt = [] { return builtin_agent_prompts::verification(); };
        // Limited by an allow list instead of the deny list used for Explore and Plan, so tools
        // added later stay out unless named here.
        d->tools = QStringList{QStringLiteral("Bash"), QStringLiteral("Read"), QStringLiteral("Glob"), QStringLiteral("Grep"),
                               QStringLiteral("WebFetch")};
        d->model = QStringLiteral("inherit");
        // The only built-in definition that sets this; the others keep the default of false.
        d->background = true;
        out.push_back(d);
    }
    return SubagentRegistry(std::move(out));
}

// For example, a requested "" with a definition model of "Inherit" gives no value, while a
// requested "m1" is returned whatever the definition says.
std::optional<QString> resolveModel(const SubagentDefinition &definition, const std::optional<QString> &requested) {
    if (requested && !requested->isEmpty()) return requested;
    if (definition.model && !definition.model->isEmpty() && definition.model->compare(QStringLiteral("inherit"), Qt::CaseInsensitive) != 0)
        return definition.model;
    return std::nullopt;
}

std::vector<AgentDisplayGroup> resolveAgentOverrides(const std::vector<SubagentDefinitionPtr> &all,
                                                     const std::vector<SubagentDefinitionPtr> &active) {
    // Indexes the winners by type, so each loaded definition needs one lookup instead of a scan.
    QHash<QString, SubagentDefinitionPtr> activeByType;
    for (const auto &definition : active) activeByType.insert(definition->agentType, definition);
    std::vector<AgentDisplayGroup> groups = {
        {QStringLiteral("用户"), SubagentSource::user, {}},     {QStringLiteral("项目"), SubagentSource::project, {}},
        {QStringLiteral("托管"), SubagentSource::policy, {}},   {QStringLiteral("插件"), SubagentSource::plugin, {}},
        {QStringLiteral("内置"), SubagentSource::builtIn, {}},
    };
    QSet<QString> seen;
    for (const auto &definition : all) {
        // The source name comes last and contains no colon, so the key stays unambiguous even for
        // types that contain one, such as "pack:helper".
        const QString key = definition->agentType + u':' + subagentSourceName(definition->source);
        // The same type from the same source is listed once, using the first one loaded; the same
        // type from another source gets its own entry.
        if (seen.contains(key)) continue;
        seen.insert(key);
        AgentDisplayEntry entry{definition, std::nullopt};
        // `value` yields a null pointer for a type with no active definition, and the entry then
        // carries no override. With "Plan" loaded as built-in and user and the user one active,
        // only the built-in entry is marked, with `user`.
        if (const auto winner = activeByType.value(definition->agentType); winner && winner->source != definition->source)
            entry.overriddenBy = winner->source;
        // Matching uses the source, not the label, so labels can change freely. A source without a
        // group here would drop its entries.
        for (auto &group : groups)
            if (group.source == definition->source) group.entries.push_back(entry);
    }
    for (auto &group : groups) {
        // Sorting ignores case, and being stable it keeps load order for types that differ only in
        // case.
        std::stable_sort(group.entries.begin(), group.entries.end(), [](const AgentDisplayEntry &a, const AgentDisplayEntry &b) {
            return a.definition->agentType.toLower() < b.definition->agentType.toLower();
        });
    }
    return groups;
}

QString agentModelDisplay(const std::optional<QString> &model) {
    if (!model || model->isEmpty()) return QStringLiteral("继承（默认）");
    if (*model == QStringLiteral("inherit")) return QStringLiteral("继承");
    return *model;
}

// Gives a display text, not a path to open: `filePath` is not consulted.
QString agentFilePathDisplay(const SubagentDefinition &definition) {
    switch (definition.source) {
    case SubagentSource::builtIn: return QStringLiteral("内置");
    // Takes the part before the first colon: "pack:helper" shows "pack", and a type without a
    // colon is shown whole.
    case SubagentSource::plugin: return QStringLiteral("插件：") + definition.agentType.section(u':', 0, 0);
    default: break;
    }
    // User, project and policy definitions end up here. Without a `fileName`, the type "helper"
    // gives "agents/helper.md".
    return QStringLiteral("agents/") + definition.fileName.value_or(definition.agentType) + QStringLiteral(".md");
}

// Load order decides precedence. Loading Explore (built-in), Plan, Explore (user) gives Explore
// (user), Plan.
std::vector<SubagentDefinitionPtr> activeAgentDefinitions(const std::vector<SubagentDefinitionPtr> &all) {
    std::vector<SubagentDefinitionPtr> active;
    QHash<QString, std::size_t> position;
    for (const auto &definition : all) {
        auto it = position.find(definition->agentType);
        if (it == position.end()) {
            // The index is taken before the push, so it names the slot about to be filled. It
            // stays valid because the vector only grows at its end.
            position.insert(definition->agentType, active.size());
            active.push_back(definition);
        } else {
            active[*it] = definition;
        }
    }
    return active;
}

}  // namespace tl
