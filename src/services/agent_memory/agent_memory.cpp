/*
 * Keeps file-based notes for each agent type. It maps type and scope to a folder, recognises paths
 * inside such folders, builds the memory section of an agent's prompt, and fills a user-scope
 * folder from a project's snapshot. The prompt joins fixed guidance with the folder's MEMORY.md,
 * cut to a size limit. For snapshots, checkAgentMemorySnapshot answers an action and a timestamp;
 * initializeFromSnapshot copies the files and records its stamp in .snapshot-synced.json, which
 * later checks compare with the snapshot's time. All state lives in these files, and the sandbox
 * supplies their locations.
 */
#include "services/agent_memory/agent_memory.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "tool.h"
#include "utils/file_tools_sandbox.h"
#include "utils/json.h"

namespace tl {
namespace {

// The resolved absolute form of a path that may not exist yet: the deepest existing ancestor
// with its links resolved, then the rest; none when the rest climbs out with "..".
std::optional<QString> agentMemoryResolved(const QString &path) {
    if (path.isEmpty()) return std::nullopt;
    // No lexical clean-up: "link/.." must lead where the file system takes it.
    QString existing = QDir::isAbsolutePath(path) ? path : QDir::currentPath() + QLatin1Char('/') + path;
    while (existing.size() > 1 && existing.endsWith(QLatin1Char('/'))) existing.chop(1);
    QStringList rest;
    // Walks up one segment at a time until something exists, and prepends what it strips so that
    // the remainder keeps its order. If /data/u1 is a link to /vol/u1 and "new" does not exist,
    // /data/u1/new/a.md becomes /vol/u1 plus "new" and "a.md".
    while (!QFileInfo::exists(existing)) {
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        // The file-system root does not count as an existing ancestor: for /nosuch/a.md the walk
        // reaches /nosuch, finds its slash at position 0 and gives up.
        if (slash <= 0) return std::nullopt;
        rest.prepend(existing.mid(slash + 1));
        existing = existing.left(slash);
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    // The canonical path is empty when the entry no longer exists, for instance because it was
    // removed after the loop found it.
    if (resolved.isEmpty()) return std::nullopt;
    for (const QString &part : rest) {
        // Below a folder that does not exist, the file system cannot say where ".." leads, so the
        // path is refused instead of being worked out from its text. Single dots and doubled
        // slashes are harmless and dropped: "new//./a.md" adds "new/a.md".
        if (part == u"..") return std::nullopt;
        if (part == u"." || part.isEmpty()) continue;
        resolved += QLatin1Char('/') + part;
    }
    return resolved;
}

// The segments of `path` below `root` (both resolved); none when it is not strictly inside.
std::optional<QStringList> agentMemorySegmentsUnder(const QString &path, const QString &root) {
    // The root goes through the same resolution as the path. Without it, a root reached through a
    // link would not be a prefix of any resolved path below it.
    const auto resolvedRoot = agentMemoryResolved(root);
    if (!resolvedRoot) return std::nullopt;
    // The closing slash makes the comparison stop at a segment border: the root /data/u1 must not
    // match /data/u10/a.md. It also excludes the root itself.
    const QString prefix = *resolvedRoot + QLatin1Char('/');
    if (!path.startsWith(prefix)) return std::nullopt;
    return path.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// The text ends in a line break on purpose: loadAgentMemoryPrompt puts the next section directly
// after this one, and the break added by its join then makes the blank line between them.
QString agentMemoryTypeGuide() {
    return QStringLiteral(
        "## Types of memory\n\n"
        "There are several discrete types of memory that you can store:\n\n"
        "- **user**: who the user is — their role, goals, knowledge and preferences. Save when you learn details that "
        "change how you should help them. Use them to tailor explanations and suggestions. Example: \"user is a data "
        "scientist new to this codebase\".\n"
        "- **feedback**: guidance the user gave about how to work — what to avoid and what to keep doing. Save when the "
        "user corrects you or confirms an approach worked. Use it so the user never has to repeat the same guidance. "
        "Example: \"do not mock the database in integration tests\".\n"
        "- **project**: facts about ongoing work, goals, incidents and decisions that are not visible in the code or its "
        "history. Save when you learn who is doing what, why, or by when. Use them to understand the context behind "
        "requests. Example: \"the release freeze starts on the 5th\".\n"
        "- **reference**: pointers to where information lives outside the project. Save when you learn about a resource "
        "and its purpose. Use them when the user refers to an external system. Example: \"bugs are tracked in the team "
        "board\".\n");
}

QString agentMemoryWhatNot() {
    return QStringLiteral(
        "## What NOT to save in memory\n\n"
        "- Code patterns, conventions, architecture, file paths or project structure — these can be read from the "
        "current state of the project.\n"
        "- Git history or who changed what — the history is the authoritative source.\n"
        "- Debugging solutions or fixes — the fix is in the code and its commit message.\n"
        "- Anything already documented in instruction files.\n"
        "- Ephemeral details of the current task: work in progress, temporary state, current conversation context.\n");
}

// The 200 lines named in this text are the limit that truncateEntrypointContent applies, and the
// four type names are those of agentMemoryTypeGuide; change them together.
QString agentMemoryHowToSave() {
    return QStringLiteral(
        "## How to save memories\n\n"
        "Saving a memory is a two-step process:\n\n"
        "**Step 1** — write the memory to its own file (e.g., `user_role.md`, `feedback_testing.md`) using this "
        "frontmatter format:\n\n"
        "```markdown\n---\nname: {{memory name}}\ndescription: {{one-line description — used to decide relevance in "
        "future conversations, so be specific}}\ntype: {{user, feedback, project, reference}}\n---\n\n{{memory content — "
        "for feedback/project types, structure as: rule/fact, then **Why:** and **How to apply:** lines}}\n```\n\n"
        "**Step 2** — add a pointer to that file in `MEMORY.md`. `MEMORY.md` is an index, not a memory — each entry "
        "should be one line, under ~150 characters: `- [Title](file.md) — one-line hook`. It has no frontmatter. Never "
        "write memory content directly into `MEMORY.md`.\n\n"
        "- `MEMORY.md` is always loaded into your conversation context — lines after 200 will be truncated, so keep the "
        "index concise\n"
        "- Keep the name, description, and type fields in memory files up-to-date with the content\n"
        "- Organize memory semantically by topic, not chronologically\n"
        "- Update or remove memories that turn out to be wrong or outdated\n"
        "- Do not write duplicate memories. First check if there is an existing memory you can update before writing a "
        "new one.\n");
}

QString agentMemoryWhenToAccess() {
    return QStringLiteral(
        "## When to access memories\n"
        "- When memories seem relevant, or the user references prior-conversation work.\n"
        "- You MUST access memory when the user explicitly asks you to check, recall, or remember.\n"
        "- If the user asks you to ignore memory, proceed as if the memory were empty.\n");
}

QString agentMemoryBeforeRecommending() {
    return QStringLiteral(
        "## Before recommending from memory\n\n"
        "A memory that names a specific function, file, or flag is a claim that it existed when the memory was written. "
        "It may have been renamed, removed, or never merged. Before recommending it, verify that it still exists; if the "
        "memory conflicts with what you observe now, trust what you observe and update or remove the stale memory.\n");
}

QString agentMemoryOtherPersistence() {
    return QStringLiteral(
        "## Memory and other forms of persistence\n"
        "Memory is one of several persistence mechanisms available to you. Use a plan rather than memory to align on an "
        "approach for the current task, and the task list rather than memory to track the steps of the current "
        "conversation. Save to memory only what will be useful in future conversations.\n");
}

// A missing or unreadable file reads like an empty one. The callers rely on this: without an index
// the prompt says that the memory is empty, and without a snapshot.json there is nothing to sync.
QString readTextOrEmpty(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(file.readAll());
}

}  // namespace

// A colon cannot be part of a file name on Windows, so "tools:reviewer" is stored under
// "tools-reviewer". parseAgentMemoryPath answers this folder name, not the agent type it came
// from.
QString sanitizeAgentTypeForPath(const QString &agentType) {
    QString out = agentType;
    out.replace(QLatin1Char(':'), QLatin1Char('-'));
    return out;
}

// User scope ignores `projectId`; the other two scopes refuse an empty one before a path is built,
// because the folder lies inside the project.
QString getAgentMemoryDir(const QString &agentType, AgentMemoryScope scope, const QString &projectId, const QString &userId) {
    const QString folder = sanitizeAgentTypeForPath(agentType);
    switch (scope) {
    case AgentMemoryScope::user: return FileToolsSandbox::agentMemoryUserPath(userId, folder);
    case AgentMemoryScope::project:
        if (projectId.isEmpty()) throw ToolArgumentError(QStringLiteral("projectId is required for project scope"));
        return FileToolsSandbox::agentMemoryProjectPath(userId, projectId, folder);
    case AgentMemoryScope::local:
        if (projectId.isEmpty()) throw ToolArgumentError(QStringLiteral("projectId is required for local scope"));
        return FileToolsSandbox::agentMemoryLocalPath(userId, projectId, folder);
    }
    return QString();
}

QString getSnapshotDirForAgent(const QString &userId, const QString &projectId, const QString &agentType) {
    return FileToolsSandbox::agentMemorySnapshotsPath(userId, projectId, sanitizeAgentTypeForPath(agentType));
}

std::optional<AgentMemoryPathInfo> parseAgentMemoryPath(const QString &path, const QString &userId) {
    // Without a user or a warmed sandbox there is no root to compare with, so the answer is none,
    // the same as for a path outside the memory folders.
    if (userId.isEmpty() || !FileToolsSandbox::isWarmed()) return std::nullopt;
    const auto resolved = agentMemoryResolved(path);
    if (!resolved) return std::nullopt;
    // The segment counts below require a file inside an agent's folder: agent-memory/reviewer/a.md
    // has three segments and matches, agent-memory/reviewer has two and does not. Deeper files
    // match too, but just their last segment is reported, so reviewer/notes/a.md gives "a.md". The
    // file itself need not exist.
    const auto segs = agentMemorySegmentsUnder(*resolved, FileToolsSandbox::userRootPath(userId));
    if (!segs) return std::nullopt;
    // <user root>/agent-memory/<agent>/.../<file>
    if (segs->size() >= 3 && segs->at(0) == u"agent-memory")
        return AgentMemoryPathInfo{AgentMemoryScope::user, segs->at(1), std::nullopt, segs->last()};
    // <user root>/projects/<project>/agent-memory[-local]/<agent>/.../<file>
    if (segs->size() >= 5 && segs->at(0) == u"projects") {
        // projects/p1/agent-memory/reviewer/a.md gives project "p1" and agent "reviewer". The
        // third segment is compared whole, which keeps the shared folder apart from the "-local"
        // one.
        if (segs->at(2) == u"agent-memory")
            return AgentMemoryPathInfo{AgentMemoryScope::project, segs->at(3), segs->at(1), segs->last()};
        if (segs->at(2) == u"agent-memory-local")
            return AgentMemoryPathInfo{AgentMemoryScope::local, segs->at(3), segs->at(1), segs->last()};
    }
    return std::nullopt;
}

bool isOwnAgentMemoryPath(const QString &path, const QString &userId) { return parseAgentMemoryPath(path, userId).has_value(); }

// Cuts the index by lines first and then by characters, since 200 long lines can still be too
// much. With 300 lines of 150 characters (45299 in all), the first 200 lines make 30199, still
// above 25000, so the second cut applies as well.
QString truncateEntrypointContent(const QString &text) {
    constexpr int maxLines = 200;
    constexpr int maxChars = 25000;
    const QString trimmed = text.trimmed();
    const QStringList lines = trimmed.split(QLatin1Char('\n'));
    const qsizetype lineCount = lines.size();
    const qsizetype charCount = trimmed.size();
    const bool tooManyLines = lineCount > maxLines;
    const bool tooLong = charCount > maxChars;
    if (!tooManyLines && !tooLong) return trimmed;
    QString kept = tooManyLines ? lines.mid(0, maxLines).join(QLatin1Char('\n')) : trimmed;
    if (kept.size() > maxChars) {
        // Searches backwards from position 25000 so that the text ends with a whole entry. In the
        // example above the break at 24914 is found and 165 full lines stay. If the first line
        // alone is longer than the limit, there is no break to find and the text is cut in
        // mid-line at 25000.
        const qsizetype cut = kept.lastIndexOf(QLatin1Char('\n'), maxChars);
        kept = kept.left(cut > 0 ? cut : maxChars);
    }
    QString reason;
    // The figures describe the whole trimmed index, not the part that was kept: 250 short lines
    // read "250 lines (limit: 200)". When both limits are passed, both counts are given without
    // limits.
    if (tooLong && !tooManyLines)
        reason = QStringLiteral("%1 bytes (limit: %2) — index entries are too long").arg(charCount).arg(maxChars);
    else if (tooManyLines && !tooLong)
        reason = QStringLiteral("%1 lines (limit: %2)").arg(lineCount).arg(maxLines);
    else
        reason = QStringLiteral("%1 lines and %2 bytes").arg(lineCount).arg(charCount);
    // The warning becomes part of the prompt, so the model learns that entries are missing and how
    // to shorten the file. It is added after the cut, so the result can be somewhat longer than
    // the limits.
    return kept + QStringLiteral("\n\n> WARNING: MEMORY.md is ") + reason +
           QStringLiteral(". Only part of it was loaded. Keep index entries to one line under ~200 chars; move detail into "
                          "topic files.");
}

QString loadAgentMemoryPrompt(const QString &agentType, AgentMemoryScope scope, const QString &projectId, const QString &userId) {
    const QString folder = getAgentMemoryDir(agentType, scope, projectId, userId);
    // The prompt tells the model that the folder exists and that it should not check or create it,
    // so the folder is made before the text is built. An existing folder is left as it is.
    QDir().mkpath(folder);
    QString scopeLine;
    switch (scope) {
    case AgentMemoryScope::user:
        scopeLine = QStringLiteral("- Since this memory is user-scope, keep learnings general since they apply across all projects");
        break;
    case AgentMemoryScope::project:
        scopeLine = QStringLiteral("- Since this memory is project-scope and shared with your team via version control, tailor "
                                   "your memories to this project");
        break;
    case AgentMemoryScope::local:
        scopeLine = QStringLiteral("- Since this memory is local-scope (not checked into version control), tailor your memories "
                                   "to this project and machine");
        break;
    }
    // The entries are joined with line breaks at the end, so each empty string stands for a blank
    // line.
    QStringList entries{
        QStringLiteral("# Persistent Agent Memory"),
        QString(),
        QStringLiteral("You have a persistent, file-based memory system at `") + folder +
            QStringLiteral("`. This directory already exists — write to it directly with the Write tool (do not run mkdir "
                           "or check for its existence)."),
        QString(),
        QStringLiteral("You should build up this memory system over time so that future conversations can have a complete "
                       "picture of who the user is, how they'd like to collaborate with you, what behaviors to avoid or "
                       "repeat, and the context behind the work the user gives you."),
        QString(),
        QStringLiteral("If the user explicitly asks you to remember something, save it immediately as whichever type fits "
                       "best. If they ask you to forget something, find and remove the relevant entry."),
        QString(),
        agentMemoryTypeGuide(),
        agentMemoryWhatNot(),
        QString(),
        agentMemoryHowToSave(),
        QString(),
        agentMemoryWhenToAccess(),
        QString(),
        agentMemoryBeforeRecommending(),
        QString(),
        agentMemoryOtherPersistence(),
        QString(),
        scopeLine,
        QString(),
    };
    // The index is read anew whenever a prompt is built, so notes saved since then appear in the
    // next prompt and not in one already handed out.
    const QString index = readTextOrEmpty(QDir(folder).filePath(QStringLiteral("MEMORY.md")));
    entries << QStringLiteral("## MEMORY.md") << QString();
    // An index of nothing but white space counts as empty. The heading stays in either case, so
    // the model sees where its entries will appear.
    if (index.trimmed().isEmpty())
        entries << QStringLiteral("Your MEMORY.md is currently empty. When you save new memories, they will appear here.");
    else
        entries << truncateEntrypointContent(index);
    return entries.join(QLatin1Char('\n'));
}

// Answers what to do about a project's snapshot, without changing any file: "none" with no time,
// or "initialize" or "prompt-update" with the snapshot's updatedAt. The memory compared is the
// agent's user-scope folder, although the snapshot belongs to a project.
std::pair<QString, std::optional<QString>> checkAgentMemorySnapshot(const QString &userId, const QString &projectId,
                                                                    const QString &agentType) {
    const std::pair<QString, std::optional<QString>> none{QStringLiteral("none"), std::nullopt};
    QString snapshotDir;
    // The sandbox may throw while it builds the path; a snapshot that cannot be located is treated
    // like one that does not exist.
    try {
        snapshotDir = getSnapshotDirForAgent(userId, projectId, agentType);
    } catch (const std::exception &) {
        return none;
    }
    const auto snapshot = parseJson(readTextOrEmpty(QDir(snapshotDir).filePath(QStringLiteral("snapshot.json"))));
    if (!snapshot || !snapshot->is_object()) return none;
    const QString updatedAt = jsonString(*snapshot, "updatedAt");
    // A snapshot without an updatedAt has nothing to compare or record, so it is ignored even when
    // it holds files.
    if (updatedAt.isEmpty()) return none;
    const QString memoryDir = getAgentMemoryDir(agentType, AgentMemoryScope::user, projectId, userId);
    // A folder that does not exist lists no files, so it also leads to "initialize". A single .md
    // file directly in it, MEMORY.md included, is enough to rule that out, which keeps existing
    // notes from being treated as a first fill.
    const QStringList notes = QDir(memoryDir).entryList({QStringLiteral("*.md")}, QDir::Files);
    // Decided before the marker is read: if the notes were deleted after an earlier sync, the
    // snapshot is offered again.
    if (notes.isEmpty()) return {QStringLiteral("initialize"), updatedAt};
    const auto marker = parseJson(readTextOrEmpty(QDir(memoryDir).filePath(QStringLiteral(".snapshot-synced.json"))));
    const QString syncedFrom = marker && marker->is_object() ? jsonString(*marker, "syncedFrom") : QString();
    const QDateTime synced = QDateTime::fromString(syncedFrom, Qt::ISODateWithMs);
    // Notes without a readable marker were not recorded as coming from a snapshot, so the update
    // is offered whatever the age of the notes.
    if (syncedFrom.isEmpty() || !synced.isValid()) return {QStringLiteral("prompt-update"), updatedAt};
    const QDateTime updated = QDateTime::fromString(updatedAt, Qt::ISODateWithMs);
    // Strictly later: synced from 10:00 and updated at 12:00 the same day gives "prompt-update",
    // while equal times give "none". Equal times are the normal state after initializeFromSnapshot
    // has stored the updatedAt it was given. An updatedAt that cannot be parsed gives "none" here.
    if (updated.isValid() && updated > synced) return {QStringLiteral("prompt-update"), updatedAt};
    return none;
}

// `stamp` should be the time that checkAgentMemorySnapshot answered, because the next check parses
// it from the marker and compares it with updatedAt.
QCoro::Task<void> initializeFromSnapshot(QString userId, QString projectId, QString agentType, QString stamp) {
    const QString memoryDir = getAgentMemoryDir(agentType, AgentMemoryScope::user, projectId, userId);
    const QString snapshotDir = getSnapshotDirForAgent(userId, projectId, agentType);
    QDir().mkpath(memoryDir);
    // Takes the files directly in the snapshot folder, hidden ones included, and does not descend
    // into subfolders.
    for (const QFileInfo &info : QDir(snapshotDir).entryInfoList(QDir::Files | QDir::Hidden)) {
        // snapshot.json describes the snapshot and is not a note. Links are skipped because
        // QFile::copy would follow them and bring in the contents of a file that may lie outside
        // the snapshot folder.
        if (info.fileName() == u"snapshot.json" || info.isSymLink()) continue;
        const QString target = QDir(memoryDir).filePath(info.fileName());
        // QFile::copy does not overwrite, so an existing file has to go first. A note with the
        // same name is thereby replaced, while notes under other names stay.
        QFile::remove(target);
        if (!QFile::copy(info.filePath(), target)) break;
    }
    // QSaveFile writes to a temporary file and puts it in place on commit, so a check reads either
    // the previous marker or the complete new one, not half of it.
    QSaveFile marker(QDir(memoryDir).filePath(QStringLiteral(".snapshot-synced.json")));
    if (marker.open(QIODevice::WriteOnly)) {
        marker.write(QByteArray::fromStdString(Json{{"syncedFrom", stamp}}.dump(2)));
        marker.commit();
    }
    co_return;
}

}  // namespace tl
