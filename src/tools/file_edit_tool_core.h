#pragma once
// What the Edit tool does below its tool interface: the validation steps with their codes, the
// tolerant match that edits the file's own form of the text (curly or straight quotes, "\r\n" or
// "\n" line breaks), the staleness check against the read ledger, and the edit itself, written atomically.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "tools/file_tool_common.h"
#include "utils/json.h"

namespace tl {

/// Larger files are refused before they are read.
inline constexpr qint64 kEditMaxFileBytes = 1073741824;

/// Gives the distinct labels of the credentials found in a text, in the scanner's order.
using SecretScanner = std::function<QStringList(const QString &text)>;
/// (absolute path, old content or none, new content) → a reason to refuse, or none.
using WriteContentGate =
    std::function<std::optional<QString>(const QString &absolutePath, const std::optional<QString> &oldContent,
                                         const QString &newContent)>;

qsizetype countOccurrences(const QString &content, const QString &sub);

/// The ledger entry is stale for an edit when the file is newer than the entry and its content
/// differs from what was recorded; a touched but unchanged file is not stale.
bool isStaleForEdit(const RecordedRead &recorded, qint64 modifiedMs, const QString &currentContent);

/// The input checks before the path is resolved (file_path, old_string, new_string, no change,
/// notebook, secrets). `scanner` may be empty.
std::optional<FileToolCheckFailure> validateEditArguments(const Json &input, const SecretScanner &scanner);
/// The checks of the resolved file against the ledger (read first, not stale, creation over a
/// non-blank file, missing file). Reads the file only when it must compare content.
std::optional<FileToolCheckFailure> checkEditTarget(const QString &absolutePath, bool oldStringEmpty,
                                                    const std::optional<RecordedRead> &recorded);

struct EditRequest {
    QString absolutePath;
    QString displayPath;
    QString oldString;
    QString newString;
    bool replaceAll = false;
};

/// The text and the replacement found in `content`: throws FileToolRefusal when the text is
/// missing, found more than once without replaceAll, or the edit changes nothing.
struct EditApplication {
    QString actualOldString;  // the file's own form of old_string
    QString updatedContent;
};
EditApplication applyEditToContent(const QString &content, const QString &oldString, const QString &newString,
                                   bool replaceAll);

struct FileEditOutcome {
    bool createdFile = false;             // the file did not exist before
    QString actualOldString;              // empty for a creation
    std::optional<QString> originalFile;  // none when the file did not exist
    QString updatedContent;
    LedgerRecord record;                  // what the ledger records for the path
    Json structuredPatch = Json::array();
    qint64 linesAdded = 0;
    qint64 linesRemoved = 0;
};

/// Performs the edit on disk after the file's history backup: the size cap, the ledger checks,
/// the match, the content gate and the atomic write. Throws FileToolRefusal with the tool's
/// messages; read and write failures throw StateError. The caller then runs the post-write hook,
/// the language-server notice, the cost totals and the git diff.
FileEditOutcome applyFileEdit(const EditRequest &request, const std::optional<RecordedRead> &recorded,
                              const WriteContentGate &contentGate);

/// The result map {"filePath","oldString","newString","originalFile","structuredPatch",
/// ["gitDiff"],"replaceAll","output"}; `gitDiff` is the diff's JSON when there is one.
Json editResultMap(const FileEditOutcome &outcome, const EditRequest &request, const std::optional<Json> &gitDiff);

}  // namespace tl
