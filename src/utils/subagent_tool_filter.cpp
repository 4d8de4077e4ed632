/*
 * Narrows a list of tool names in one pass: a name is dropped by the first test that rejects it
 * and otherwise appended, so the result keeps the input order. The two name sets are built on
 * first use and shared by later calls.
 */
#include "utils/subagent_tool_filter.h"

#include <QSet>

namespace tl {

namespace {

const QSet<QString> &alwaysDenied() {
    static const QSet<QString> names{QStringLiteral("Agent"), QStringLiteral("TaskOutput"), QStringLiteral("TaskStop"),
                                     QStringLiteral("AskUserQuestion")};
    return names;
}

const QSet<QString> &backgroundSet() {
    static const QSet<QString> names{
        "Grep", "Glob", "Read", "WebFetch", "Write", "Edit", "Bash", "Skill",
        "orchard_query_trees", "orchard_query_growth_history", "orchard_query_care_logs", "orchard_list_species",
        "orchard_list_cultivars", "orchard_search_recipes", "orchard_get_recipe", "orchard_list_my_recipes",
        "orchard_list_tree_selections", "orchard_list_my_bundles", "g_inventory_query", "orchard_summarize",
        "orchard_register_tree", "orchard_bulk_register_trees", "orchard_update_tree_info", "orchard_log_care",
        "orchard_log_pest", "orchard_draft_recipe", "orchard_update_my_recipe", "orchard_revise_my_recipe",
        "orchard_select_recipe", "orchard_unselect_recipe", "orchard_draft_bundle", "orchard_update_my_bundle",
        "g_inventory_add", "g_inventory_update"};
    return names;
}

}  // namespace

QStringList filterToolNamesForSubagent(const QStringList &disallowedTools, const std::optional<QStringList> &tools,
                                       const QStringList &availableNames, bool isAsync, bool /*isBuiltIn*/) {
    // No list and exactly ["*"] both mean no restriction. An empty list does restrict, and "*"
    // beside other names is a literal entry: ["*", "Read"] admits "Read" but not "Grep".
    const bool allowListApplies = tools && *tools != QStringList{QStringLiteral("*")};
    QStringList out;
    for (const QString &name : availableNames) {
        if (name.startsWith(QLatin1String("mcp__"))) {
            out << name;
            continue;
        }
        if (alwaysDenied().contains(name)) continue;
        // A tool whose name is not in the background set is withheld from asynchronous agents,
        // even when the allow list names it.
        if (isAsync && !backgroundSet().contains(name)) continue;
        if (allowListApplies && !tools->contains(name)) continue;
        if (disallowedTools.contains(name)) continue;
        out << name;
    }
    return out;
}

}  // namespace tl
