#pragma once
// What the Write tool does below its tool interface: the validation steps with their codes,
// the read-before-write check against the ledger, the atomic write, and the diff shown when
// the user rejected a write.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "types/file_edit_diff.h"
#include "tools/file_edit_tool_core.h"
#include "tools/file_tool_common.h"
#include "utils/json.h"

namespace tl {

/// Files longer than this many UTF-16 code units are not diffed for a rejected write.
inline constexpr qsizetype kRejectionDiffMaxChars = 10485760;

/// A ledger entry is stale for a write whenever the file is newer than the entry, even with an
/// unchanged content.
bool isStaleForWrite(const RecordedRead &recorded, qint64 modifiedMs);

/// The input checks before the path is resolved (file_path, content, secrets).
std::optional<FileToolCheckFailure> validateWriteArguments(const Json &input, const SecretScanner &scanner);
/// Read-before-write: an existing file needs a ledger entry that is not older than the file.
std::optional<FileToolCheckFailure> checkWriteTarget(const QString &absolutePath,
                                                     const std::optional<RecordedRead> &recorded);

struct FileWriteOutcome {
    bool created = false;                 // "type" "create" when true, else "update"
    std::optional<QString> originalFile;  // none for a created file
    QString content;
    LedgerRecord record;
    Json structuredPatch = Json::array();  // empty for a creation
    qint64 linesAdded = 0;
    qint64 linesRemoved = 0;
};

/// Performs the write after the file's history backup: the ledger checks, the content gate and
/// the atomic write (creating missing folders). Throws FileToolRefusal with the tool's messages;
/// read and write failures throw StateError.
FileWriteOutcome applyFileWrite(const QString &absolutePath, const QString &content,
                                const std::optional<RecordedRead> &recorded, const WriteContentGate &contentGate);

/// {"type","filePath","content","originalFile","structuredPatch",["gitDiff"],"output"}.
Json writeResultMap(const FileWriteOutcome &outcome, const QString &displayPath, const std::optional<Json> &gitDiff);

/// The body of the rejected-write card: the content, cut to its first 10 lines unless verbose.
QString capRejectionPreview(const QString &content, bool verbose);
/// What the rejected write would have changed; never fails.
RejectionDiff computeRejectionDiff(const QString &path, const QString &content);
/// computeRejectionDiff off the event loop.
QCoro::Task<RejectionDiff> loadRejectionDiff(QString path, QString content);

}  // namespace tl
