/*
 * Decides whether a whole-file write may go ahead, carries it out and describes the outcome. The
 * argument and target checks return failures with codes for validation, while the applying
 * function repeats the ledger checks and throws, because the file can change between the two. Its
 * outcome holds the old and new text, the patch, the line counts and the record for the ledger,
 * from which the result map is built. The rejection helpers write nothing: they compare proposed
 * content with the file on a worker thread.
 */
#include "tools/file_tool_common.h"
#include "tools/file_write_tool_core.h"

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "utils/structured_patch.h"

namespace tl {

namespace {

const QString &modifiedSinceRead() {
    static const QString text = QStringLiteral(
        "File has been modified since read, either by the user or by a linter. Read it again before attempting to "
        "write it.");
    return text;
}

}  // namespace

// Equal times count as fresh: a file recorded at 5000 ms is accepted at 5000 and stale at 5001.
bool isStaleForWrite(const RecordedRead &recorded, qint64 modifiedMs) { return recorded.timestamp < modifiedMs; }

std::optional<FileToolCheckFailure> validateWriteArguments(const Json &input, const SecretScanner &scanner) {
    const auto filePath = jsonOptString(input, "file_path");
    if (!filePath || filePath->isEmpty()) return FileToolCheckFailure{QStringLiteral("file_path is required"), 100};
    const auto content = jsonOptString(input, "content");
    // Just absence is refused here; an empty text passes, so a file can be written empty.
    if (!content) return FileToolCheckFailure{QStringLiteral("content is required"), 101};
    if (scanner) {
        const QStringList labels = scanner(*content);
        if (!labels.isEmpty()) {
            // The message names the scanner's labels and not the matched text, so the credential
            // isn't repeated in the refusal.
            return FileToolCheckFailure{QStringLiteral("content appears to contain secret credentials (detected: ") +
                                            labels.join(QStringLiteral(", ")) +
                                            QStringLiteral("). Redact the values before writing."),
                                        0};
        }
    }
    return std::nullopt;
}

std::optional<FileToolCheckFailure> checkWriteTarget(const QString &absolutePath,
                                                     const std::optional<RecordedRead> &recorded) {
    // With no regular file at the path there is nothing to have read, so the ledger isn't
    // consulted.
    if (!isRegularFile(absolutePath)) return std::nullopt;
    if (!recorded) return FileToolCheckFailure{fileNotReadYetMessage(), 6};
    const auto modified = fileModifiedMs(absolutePath);
    // If the time can't be obtained, the staleness test is skipped and the target passes.
    if (modified && isStaleForWrite(*recorded, *modified)) return FileToolCheckFailure{modifiedSinceRead(), 7};
    return std::nullopt;
}

// The order matters: ledger checks, old text, content gate, then the write. Whatever throws before
// the write leaves the file as it was.
FileWriteOutcome applyFileWrite(const QString &absolutePath, const QString &content,
                                const std::optional<RecordedRead> &recorded, const WriteContentGate &contentGate) {
    FileWriteOutcome outcome;
    outcome.content = content;
    outcome.created = !isRegularFile(absolutePath);
    if (!outcome.created) {
        if (!recorded) throw FileToolRefusal(fileNotReadYetMessage());
        const auto modified = fileModifiedMs(absolutePath);
        if (modified && isStaleForWrite(*recorded, *modified)) throw FileToolRefusal(modifiedSinceRead());
        // The old text must be taken before it is replaced, since the gate and the patch both need
        // it. An existing file that isn't UTF-8 throws StateError here and is not overwritten.
        outcome.originalFile = readUtf8File(absolutePath);
    }
    if (contentGate) {
        // A value from the gate is the reason to refuse; no value lets the write proceed.
        if (const auto reason = contentGate(absolutePath, outcome.originalFile, content)) {
            throw FileToolRefusal(QStringLiteral("write rejected — ") + *reason);
        }
    }
    writeUtf8FileAtomic(absolutePath, content);
    // The time is read after the write so that the entry matches the new file. Offset and limit
    // stay empty because the record covers the whole text.
    outcome.record = LedgerRecord{content, fileModifiedMsOrNow(absolutePath), std::nullopt, std::nullopt};
    if (outcome.created) {
        // Counts pieces, so "a\nb" adds 2 and an empty new file adds 1.
        outcome.linesAdded = countLineBreakPieces(content);
    } else {
        outcome.structuredPatch = buildStructuredPatch(*outcome.originalFile, content);
        std::tie(outcome.linesAdded, outcome.linesRemoved) = countPatchChanges(outcome.structuredPatch);
    }
    return outcome;
}

Json writeResultMap(const FileWriteOutcome &outcome, const QString &displayPath, const std::optional<Json> &gitDiff) {
    Json map = Json::object();
    map["type"] = outcome.created ? "create" : "update";
    map["filePath"] = displayPath;
    map["content"] = outcome.content;
    // A created file carries an explicit null here, so the key is present in both cases.
    map["originalFile"] = outcome.originalFile ? Json(*outcome.originalFile) : Json(nullptr);
    map["structuredPatch"] = outcome.structuredPatch;
    if (gitDiff) map["gitDiff"] = *gitDiff;
    map["output"] = outcome.created
                        ? QStringLiteral("File created successfully at: ") + displayPath
                        : QStringLiteral("The file ") + displayPath + QStringLiteral(" has been updated successfully.");
    return map;
}

QString capRejectionPreview(const QString &content, bool verbose) {
    if (verbose) return content;
    const QStringList pieces = content.split(QLatin1Char('\n'));
    // Twelve lines are cut to the first ten; ten or fewer are returned whole.
    if (pieces.size() > 10) return pieces.mid(0, 10).join(QLatin1Char('\n'));
    return content;
}

RejectionDiff computeRejectionDiff(const QString &path, const QString &content) {
    try {
        if (!isRegularFile(path)) return RejectionDiffCreate{};
        const QString current = readUtf8File(path);
        // Above the size limit no patch is computed, and the answer is the same as for a file that
        // doesn't exist.
        if (current.size() > kRejectionDiffMaxChars) return RejectionDiffCreate{};
        return RejectionDiffUpdate{patchToDiffLines(buildStructuredPatch(current, content))};
    } catch (...) {
        // Any exception becomes an error value, so the awaiting card gets a result to show and not
        // a throw from the worker.
        return RejectionDiffError{};
    }
}

QCoro::Task<RejectionDiff> loadRejectionDiff(QString path, QString content) {
    // The future is a named local: GCC 12 destroys temporaries of a co_await expression twice.
    auto future = QtConcurrent::run([path, content] { return computeRejectionDiff(path, content); });
    RejectionDiff diff = co_await future;
    co_return diff;
}

}  // namespace tl
