#pragma once
// The fixed vocabulary the transcript uses for tool calls: a user-facing verb per tool, a
// category per call, English count labels per category, and the predicates that tell
// operations on memory files apart from ordinary file operations. Also the resolution of a
// call's card: its header (title and subtitle) and its result record. Pure and synchronous.
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl {

class ToolRegistry;
struct ToolCardResult;

enum class ToolCategory { search, read, list, lsp, bash, write, memoryWrite, memoryRead, memorySearch, memoryDelete, meta };

/// The past-tense verb shown for a tool name, or the name itself when the tool has none.
QString userFacingToolName(const QString &name);
/// The category of one call, from the tool's name and its arguments.
ToolCategory toolCategory(const QString &name, const Json &arguments);
/// "read 3 files", "Searching 1 pattern"…: the count label of a category, present tense while in progress.
QString categoryToolLabel(int count, ToolCategory category, bool inProgress);

bool isMemoryWriteOrEdit(const QString &name, const Json &arguments);
bool isMemoryRead(const QString &name, const Json &arguments);
bool isMemorySearch(const QString &name, const Json &arguments);
bool isMemoryDelete(const QString &name, const Json &arguments);
/// Any of the four memory categories.
bool isMemoryTool(const QString &name, const Json &arguments);

/// Whether a path lies in a memory folder: a "memory" segment that is the first segment or
/// follows "projects" and one further segment (backslashes read as "/").
bool isInMemoryDir(const QString &path);

/// The title line of a tool card; an empty subtitle is stored as absent.
struct ToolCardHeader {
    QString title;
    std::optional<QString> subtitle;
    bool operator==(const ToolCardHeader &) const = default;
};

/// The card header of a call, or none when the tool hides it. `registry` may be null.
std::optional<ToolCardHeader> resolveToolCardHeader(const ToolRegistry *registry, const QString &name,
                                                    const Json &arguments, bool verbose = false);
/// The card result of a result envelope or a bare result object; none while the call still
/// waits for the user, or when no card can be built.
std::optional<ToolCardResult> resolveToolCardResult(const ToolRegistry *registry, const QString &name,
                                                    const Json &result, const Json &arguments, bool verbose);
/// The card result from the tool-result message's parts; none when no result has arrived.
std::optional<ToolCardResult> tryResolveToolResult(const ToolRegistry *registry, const QString &name,
                                                   const std::optional<QString> &content, const Json &arguments,
                                                   bool isError, const std::optional<Json> &toolUseResult,
                                                   bool verbose);

}  // namespace tl
