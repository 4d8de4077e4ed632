/*
 * Gives fixed answers whatever the tool: a name comes back unchanged, a call's category is meta, a
 * count label is empty and the four memory predicates are false, which makes isMemoryTool false as
 * well.
 */
#include "durevud_chat/cc_tool_summary.h"

// Placeholder bodies: the vocabulary tables land with the tool cards.
namespace tl {

QString userFacingToolName(const QString &name) { return name; }
ToolCategory toolCategory(const QString &, const Json &) { return ToolCategory::meta; }
QString categoryToolLabel(int, ToolCategory, bool) { return {}; }
bool isMemoryWriteOrEdit(const QString &, const Json &) { return false; }
bool isMemoryRead(const QString &, const Json &) { return false; }
bool isMemorySearch(const QString &, const Json &) { return false; }
bool isMemoryDelete(const QString &, const Json &) { return false; }
bool isMemoryTool(const QString &name, const Json &arguments)
{
    // Stops at the first predicate that holds.
    return isMemoryWriteOrEdit(name, arguments) || isMemoryRead(name, arguments) || isMemorySearch(name, arguments)
        || isMemoryDelete(name, arguments);
}

}  // namespace tl
