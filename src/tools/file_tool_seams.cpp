/*
 * Connects the file tools to the ledger, hooks, language servers, cost totals and git, and reads
 * their JSON arguments leniently. A tool looks up the ledger entry before writing, records the new
 * one after it, and then awaits the follow-up steps, whose note is merged into the result map and
 * later shown on the card. Absent ledgers and unset callbacks are skipped, so a tool works without
 * them.
 */
#include "tools/file_tool_seams.h"

#include "services/state/session_cost_accumulator.h"
#include "tool.h"
#include "tools/git_diff.h"
#include "utils/fs_paths.h"

namespace tl {

std::optional<RecordedRead> recordedReadFor(const ReadFileStatePtr &state, const QString &absolutePath) {
    if (!state) return std::nullopt;
    const auto entry = state->get(absolutePath);
    if (!entry) return std::nullopt;
    // The ledger's partial mark becomes the flag, so such an entry is not answered as unchanged.
    return RecordedRead{entry->content, entry->timestamp, entry->partial, entry->offset, entry->limit};
}

void recordInLedger(const ReadFileStatePtr &state, const QString &absolutePath, const LedgerRecord &record) {
    if (!state) return;
    state->set(absolutePath, record.content, false, record.timestamp, record.offset, record.limit);
}

QCoro::Task<FinishedFileWrite> finishFileWrite(FileWriteSeams seams, QString baseDir, QString absolutePath,
                                               QString content, qint64 linesAdded, qint64 linesRemoved) {
    FinishedFileWrite finished;
    if (seams.postWriteHook) {
        // The task is held in a named local and moved into the await, so no temporary task lives
        // inside the co_await expression.
        QCoro::Task<QString> hook = seams.postWriteHook(absolutePath);
        finished.note = co_await std::move(hook);
    }
    if (seams.notifyLspFileEdited) {
        // The language servers are told on a best-effort basis; their trouble never fails a write.
        try {
            seams.notifyLspFileEdited(baseDir, absolutePath, content);
        } catch (const std::exception &) {
        }
    }
    if (seams.costProvider) {
        // The provider may be set and still return null, so both are tested.
        if (SessionCostAccumulator *cost = seams.costProvider()) cost->addToTotalLinesChanged(linesAdded, linesRemoved);
    }
    QCoro::Task<std::optional<ToolUseDiff>> fetching = fetchSingleFileGitDiff(absolutePath);
    const std::optional<ToolUseDiff> diff = co_await std::move(fetching);
    if (diff) finished.gitDiff = diff->toJson();
    co_return finished;
}

// The note is stored twice: in "output" for the model, and under "note" for the card builder to
// find.
void addFileWriteNote(Json &result, const QString &note) {
    if (note.isEmpty()) return;
    result["note"] = note;
    result["output"] = textArgument(result, "output") + QStringLiteral("\n\n") + note;
}

ToolCardResult withFileWriteNote(ToolCardResult card, const Json &result) {
    // A note replaces whatever body the card had; without one the card passes through unchanged.
    if (const QString note = textArgument(result, "note"); !note.isEmpty()) card.body = note;
    return card;
}

std::optional<QString> filePathArgument(const Json &input) {
    const auto it = input.find("file_path");
    if (it == input.end() || !it->is_string()) return std::nullopt;
    return it->get<QString>();
}

QString textArgument(const Json &input, const char *key) {
    const auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return QString();
    return it->get<QString>();
}

QString resolverBaseDir(const ToolPathResolver &resolver) {
    try {
        // Resolving an empty path is done just for the base folder that comes with the answer.
        return resolver.resolveRead(QString()).baseDir;
    } catch (const std::exception &) {
        return QString();
    }
}

QString renderFilePathForDisplay(const ToolPathResolver &resolver, const Json &input, bool verbose) {
    const QString path = filePathArgument(input).value_or(QString());
    // An empty path returns early, so a missing argument is shown as empty text and not run
    // through the shortening.
    if (verbose || path.isEmpty()) return path;
    return FsPaths::getDisplayPath(path, resolver.displaySearchDirs());
}

}  // namespace tl
