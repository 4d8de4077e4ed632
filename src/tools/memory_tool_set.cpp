/*
 * Assembles a restricted set of file, search and shell tools for working on memory notes, and
 * builds the hooks that pass file changes on to the memory index and the sync. A write or delete
 * is first judged by a path gate and a content gate; the hook then sorts the changed path into
 * memory note, project instruction file or agent-memory file and runs the matching step. The path
 * helpers compare locations as resolved on disk, and the user id is looked up again each time a
 * gate or hook runs.
 */
#include "tools/memory_tool_set.h"

#include <QDir>
#include <QFileInfo>

#include "memdir/application/memory_service.h"
#include "memdir/application/memory_write_guard.h"
#include "memdir/data/memory_paths.h"
#include "services/search/file_search_service.h"
#include "services/state/read_file_state.h"
#include "tool_registry.h"
#include "tools/bash_tool.h"
#include "tools/file_delete_tool.h"
#include "tools/file_edit_tool.h"
#include "tools/file_read_tool.h"
#include "tools/file_write_tool.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"
#include "utils/file_tools_sandbox.h"
#include "utils/host_platform.h"

namespace tl {

namespace {

// A missing provider and one that throws both count as "no user". The path helpers below answer an
// empty id with none or false, so without a user they match nothing.
QString currentUserOrEmpty(const CurrentUserIdProvider &userId) {
    if (!userId) return QString();
    try {
        return userId();
    } catch (const std::exception &) {
        return QString();
    }
}

// The path relative to the project's app-data folder when the path lies inside it (resolved on
// disk); none otherwise.
std::optional<QString> relativeToProjectDir(const QString &path, const QString &userId, const QString &projectId) {
    // The folder lookup below is synchronous and depends on the sandbox being warmed; before that
    // the path is treated as lying outside.
    if (userId.isEmpty() || !FileToolsSandbox::isWarmed()) return std::nullopt;
    const std::optional<QString> dir = FileToolsSandbox::projectDirPathSync(userId, memoryProjectIdOrSandbox(projectId));
    if (!dir || !QFileInfo(*dir).isDir()) return std::nullopt;
    // Both sides are resolved on disk before comparing, so a symbolic link or ".." in the path
    // cannot make it look inside or outside wrongly. An empty canonical path means the folder does
    // not exist.
    const QString root = QFileInfo(*dir).canonicalFilePath();
    const QString resolved = canonicalFilePathForWrite(path);
    const Qt::CaseSensitivity cs = HostPlatform::foldsPathCase() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    // The added slash keeps sibling folders apart: "/d/p1" must not match "/d/p10/a.md". Case is
    // ignored where the platform's paths ignore it.
    if (root.isEmpty() || !resolved.startsWith(root + QLatin1Char('/'), cs)) return std::nullopt;
    // Skips the root and its slash: "/d/p1/sub/a.md" below "/d/p1" gives "sub/a.md".
    return resolved.mid(root.size() + 1);
}

/// The owner and the relative path of a file in the folder of a project of that id another
/// user shares with the user ("shared_projects/<owner>/<project>/…").
std::optional<std::pair<QString, QString>> relativeToSharedProjectDir(const QString &path, const QString &userId,
                                                                      const QString &projectId) {
    // Unlike the function above, an empty project id is refused, because the id is needed to pick
    // the right folder below the owner.
    if (userId.isEmpty() || projectId.isEmpty() || !FileToolsSandbox::isWarmed()) return std::nullopt;
    const std::optional<QString> dir = FileToolsSandbox::sharedProjectsRootPathSync(userId);
    if (!dir || !QFileInfo(*dir).isDir()) return std::nullopt;
    const QString root = QFileInfo(*dir).canonicalFilePath();
    const QString resolved = canonicalFilePathForWrite(path);
    const Qt::CaseSensitivity cs = HostPlatform::foldsPathCase() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (root.isEmpty() || !resolved.startsWith(root + QLatin1Char('/'), cs)) return std::nullopt;
    const QStringList parts = resolved.mid(root.size() + 1).split(QLatin1Char('/'));
    // At least owner, project and one file part are required. For the project "p1",
    // "u2/p1/sub/a.md" gives the owner "u2" and the path "sub/a.md", while "u2/p1" alone or
    // another project gives none.
    if (parts.size() < 3 || parts[1] != projectId) return std::nullopt;
    return std::make_pair(parts[0], parts.mid(2).join(QLatin1Char('/')));
}

bool isWithinUserRoot(const QString &path, const QString &userId) {
    if (userId.isEmpty() || !FileToolsSandbox::isWarmed()) return false;
    const QString root = QFileInfo(FileToolsSandbox::userRootPath(userId)).canonicalFilePath();
    if (root.isEmpty()) return false;
    const Qt::CaseSensitivity cs = HostPlatform::foldsPathCase() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    // The user's root folder itself does not count as inside; only paths below it do.
    return canonicalFilePathForWrite(path).startsWith(root + QLatin1Char('/'), cs);
}

// The agent-memory file a path names, when it lies directly in its agent's folder: the sync
// carries a file by its bare name, so a file in a subfolder would travel as another file (and
// its deletion would remove that other file on the user's other devices).
std::optional<AgentMemoryPathInfo> syncedAgentMemoryFile(const QString &path, const QString &userId) {
    std::optional<AgentMemoryPathInfo> info = parseAgentMemoryPath(path, userId);
    if (!info) return std::nullopt;
    try {
        const QString dir = getAgentMemoryDir(info->agentType, info->scope, info->projectId.value_or(QString()), userId);
        // Compares the file's parent folder with the agent's own folder, both resolved, so a file
        // one level deeper fails the test. An exception while finding the folder also means that
        // the file is not synced.
        if (QFileInfo(canonicalFilePathForWrite(path)).absolutePath() != QFileInfo(dir).canonicalFilePath()) return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return info;
}

/// What the model and the user are told when the upload found the file changed elsewhere.
QString conflictNote(const QString &file, const std::optional<QString> &copy) {
    // No copy means that there was no conflict; the empty text then tells the caller that there is
    // nothing to report.
    if (!copy) return QString();
    return conflictCopyNotice(file, *copy);
}

// Serves both writes and deletes; `deleted` only selects which step is run. The path is tried as
// memory note, project file, shared project file and agent-memory file in that order, and the
// first three return as soon as they match.
FilePathHook buildChangeHook(MemoryWriteHookServices services, CurrentUserIdProvider userIdSource, QString projectId, bool deleted) {
    return [services, userIdSource, projectId, deleted](QString path) -> QCoro::Task<QString> {
        // Held by the frame: the hook object may be gone before the steps finish.
        const MemoryWriteHookServices held = services;
        // Asked on each run, so a hook built earlier follows a later change of user.
        const QString userId = currentUserOrEmpty(userIdSource);
        const QString project = projectId;
        // Memory notes are handled by the memory service alone: the return below keeps them from
        // also being sent as project or agent files.
        if (held.memoryService && isWithinProjectMemoryDir(path, userId, project)) {
            if (deleted) {
                auto step = held.memoryService->onMemoryNoteDeleted(path);
                co_await std::move(step);
            } else {
                auto step = held.memoryService->onMemoryNoteWritten(path);
                co_await std::move(step);
            }
            co_return QString();
        }
        // A reference into `held`, which lives in the coroutine frame, so it stays valid while the
        // step is awaited. An unset step skips the whole project part.
        const auto &projectStep = deleted ? held.deleteProjectFile : held.pushProjectFile;
        if (projectStep) {
            const std::optional<QString> relative = relativeToProjectDir(path, userId, project);
            // Being inside the project folder is not enough: only instruction files are sent, and
            // other project files fall through to the checks below.
            if (relative && isProjectInstructionPath(*relative)) {
                // A conversation without a project writes in the sandbox's folder, whose files
                // sync under the sandbox's id.
                auto step = projectStep(*relative, memoryProjectIdOrSandbox(project), QString());
                co_return conflictNote(*relative, co_await std::move(step));
            }
            // A member's change in a shared project goes to the owner's files.
            const auto shared = relativeToSharedProjectDir(path, userId, project);
            if (shared && isProjectInstructionPath(shared->second)) {
                auto step = projectStep(shared->second, project, shared->first);
                co_return conflictNote(shared->second, co_await std::move(step));
            }
        }
        // Reached when no project step claimed the path. The result of this step is not turned
        // into a note, so agent-memory changes report no conflict.
        const auto &agentStep = deleted ? held.deleteAgentMemoryFile : held.pushAgentMemoryFile;
        if (agentStep) {
            if (const std::optional<AgentMemoryPathInfo> file = syncedAgentMemoryFile(path, userId)) {
                auto step = agentStep(*file);
                co_await std::move(step);
            }
        }
        co_return QString();
    };
}

}  // namespace

FilePathHook buildMemoryWriteHook(MemoryWriteHookServices services, CurrentUserIdProvider userId, QString projectId) {
    return buildChangeHook(std::move(services), std::move(userId), std::move(projectId), false);
}

FilePathHook buildMemoryDeleteHook(MemoryWriteHookServices services, CurrentUserIdProvider userId, QString projectId) {
    return buildChangeHook(std::move(services), std::move(userId), std::move(projectId), true);
}

// Captures the provider, not the user id, so each check is made for whoever is the user at that
// moment.
FilePathGate memoryNotePathGate(CurrentUserIdProvider userId, QString projectId) {
    return [userId, projectId](const QString &absolutePath) {
        return isOwnMemoryNotePath(absolutePath, currentUserOrEmpty(userId), projectId);
    };
}

// Wider than memoryNotePathGate: it also allows deleting agent-memory files, provided that they
// lie below the user's own root folder. An agent-memory file elsewhere on disk is refused.
FilePathGate conversationDeletePathGate(CurrentUserIdProvider userId, QString projectId) {
    return [userId, projectId](const QString &absolutePath) {
        const QString user = currentUserOrEmpty(userId);
        if (isOwnMemoryNotePath(absolutePath, user, projectId)) return true;
        return isAgentMemoryPath(absolutePath, user) && isWithinUserRoot(absolutePath, user);
    };
}

std::shared_ptr<ToolRegistry> buildMemoryToolSet(const MemoryToolSetInputs &in) {
    auto registry = std::make_shared<ToolRegistry>();
    // The read, write and edit tools must share one state object, so that what the read tool
    // records about a file is there for the other two. A state passed in extends this sharing to
    // the caller.
    const std::shared_ptr<ReadFileState> state = in.readFileState ? in.readFileState : std::make_shared<ReadFileState>();
    ReadFileStateProvider readState = [state] { return state; };
    // The default resolver fixes the user id at the time the set is built, whereas the gates and
    // hooks below ask for it on each call.
    const ToolPathResolver resolver = in.resolver ? *in.resolver : ToolPathResolver(currentUserOrEmpty(in.userId), in.projectId, true, in.projectPaths);
    const std::shared_ptr<const MemoryWriteGuard> guard = in.guard ? in.guard : std::make_shared<MemoryWriteGuard>();

    registry->registerTool(std::make_shared<FileReadTool>(readState, in.userId, ConditionalSkillActivator(), resolver));
    // One set of seams serves the write and the edit tool, so both obey the same path gate and
    // content gate; only the hook is built anew for the second.
    FileWriteSeams seams;
    seams.resolver = resolver;
    seams.writePathGate = memoryNotePathGate(in.userId, in.projectId);
    seams.writeContentGate = guard->gateWrite();
    seams.postWriteHook = buildMemoryWriteHook(in.services, in.userId, in.projectId);
    registry->registerTool(std::make_shared<FileWriteTool>(readState, in.userId, seams));
    seams.postWriteHook = buildMemoryWriteHook(in.services, in.userId, in.projectId);
    registry->registerTool(std::make_shared<FileEditTool>(readState, in.userId, seams));
    // Deletion uses the narrower note gate, not conversationDeletePathGate, so this tool set
    // cannot remove agent-memory files through that wider rule.
    registry->registerTool(std::make_shared<FileDeleteTool>(resolver, memoryNotePathGate(in.userId, in.projectId), guard->gateDelete(),
                                                            buildMemoryDeleteHook(in.services, in.userId, in.projectId)));
    // Capturing `in` by reference is fine only because the lambda is called before this function
    // returns; it must not be stored in a tool. Without a supplied factory, each search tool gets
    // its own engine.
    const auto searchEngine = [&in]() -> SearchEnginePtr {
        return in.searchEngine ? in.searchEngine() : std::make_shared<FileSearchService>();
    };
    registry->registerTool(std::make_shared<GlobTool>(searchEngine(), resolver, in.userId));
    registry->registerTool(std::make_shared<GrepTool>(searchEngine(), resolver, in.userId));
    BashToolOptions bash;
    // The shell would otherwise be a way around the path and content gates, which apply only to
    // the file tools, so it is registered in read-only mode.
    bash.readOnlyMode = true;
    // Without a project root source the shell tool still gets a callable function, one that
    // answers with none.
    auto root = in.projectRoot ? in.projectRoot : std::function<std::optional<QString>()>([] { return std::optional<QString>(); });
    registry->registerTool(std::make_shared<BashTool>(root, in.userId, bash));
    return registry;
}

}  // namespace tl
