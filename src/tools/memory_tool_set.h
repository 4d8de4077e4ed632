#pragma once
// The file tools that keep memory in step: the hooks run after a file tool wrote or deleted a
// file (a memory note goes to the memory service, an instruction file and an agent-memory file
// to their sync), the path gates that hold background memory runs to the user's own notes, and
// the tool set those runs get.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/agent_memory/agent_memory.h"
#include "tools/file_delete_tool_core.h"
#include "tools/file_tool_seams.h"
#include "tools/tool_path_resolver.h"
#include "utils/project/instruction_paths.h"

namespace tl {

class MemoryService;
class MemoryWriteGuard;
class ReadFileState;
class SearchEngine;
class ToolRegistry;

/// What the hooks hand a change to; each member may be missing, and a missing one is skipped.
struct MemoryWriteHookServices {
    std::shared_ptr<MemoryService> memoryService;
    /// (path relative to the project's folder, project id, owner id: empty for the user's own
    /// project, the owner's for the folder of a project shared with the user).
    ProjectFileStep pushProjectFile;
    ProjectFileStep deleteProjectFile;
    /// An agent-memory file's upload or removal (the file as the path names it).
    std::function<QCoro::Task<void>(AgentMemoryPathInfo file)> pushAgentMemoryFile;
    std::function<QCoro::Task<void>(AgentMemoryPathInfo file)> deleteAgentMemoryFile;
};

FilePathHook buildMemoryWriteHook(MemoryWriteHookServices services, CurrentUserIdProvider userId, QString projectId);
FilePathHook buildMemoryDeleteHook(MemoryWriteHookServices services, CurrentUserIdProvider userId, QString projectId);

/// Admits only notes directly inside the current user's own memory folder of the project, as
/// the file system resolves the path (links and ".." followed).
FilePathGate memoryNotePathGate(CurrentUserIdProvider userId, QString projectId);
/// The main conversation's Delete gate: the user's own memory notes, or agent-memory files in
/// the user's own folders.
FilePathGate conversationDeletePathGate(CurrentUserIdProvider userId, QString projectId);

struct MemoryToolSetInputs {
    CurrentUserIdProvider userId;
    QString projectId;
    /// none: the user's own, on a desktop host, over `projectPaths`.
    std::optional<ToolPathResolver> resolver;
    const ProjectPathStore *projectPaths = nullptr;
    std::shared_ptr<ReadFileState> readFileState;  // the run's own
    std::shared_ptr<const MemoryWriteGuard> guard;
    MemoryWriteHookServices services;
    /// The conversation's project root for the read-only shell.
    std::function<std::optional<QString>()> projectRoot;
    /// A new engine for each search tool (unset: the built-in search).
    std::function<std::shared_ptr<SearchEngine>()> searchEngine;
};

/// Read, Write, Edit, Delete (gated to memory notes and vetted by the guard), Glob, Grep and a
/// read-only Bash, for the background memory runs.
std::shared_ptr<ToolRegistry> buildMemoryToolSet(const MemoryToolSetInputs &inputs);

}  // namespace tl
