#pragma once
// The fixed vocabulary the transcript uses for tool calls: a user-facing verb per tool, a
// category per call, English count labels per category, and the predicates that tell
// operations on memory files apart from ordinary file operations. Pure and synchronous.
#include <QString>

#include "utils/json.h"

namespace tl {

enum class ToolCategory { search, read, list, lsp, bash, write, memoryWrite, memoryRead, memorySearch, memoryDelete, meta };

/// The past-tense verb shown for a tool name, or the name itself when the tool has none.
QString userFacingToolName(const QString &name);
/// The category of one call, from the tool's name and its arguments.
ToolCategory toolCategory(const QString &name, const Json &arguments);
/// "Read 3 files", "Searching 1 pattern"…: the count label of a category, present tense while in progress.
QString categoryToolLabel(int count, ToolCategory category, bool inProgress);

bool isMemoryWriteOrEdit(const QString &name, const Json &arguments);
bool isMemoryRead(const QString &name, const Json &arguments);
bool isMemorySearch(const QString &name, const Json &arguments);
bool isMemoryDelete(const QString &name, const Json &arguments);
/// Any of the four memory categories.
bool isMemoryTool(const QString &name, const Json &arguments);

}  // namespace tl
