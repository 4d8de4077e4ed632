#pragma once
// Pieces shared by the file tools (Read, Edit, Write, Delete): the refusal they raise, the read
// ledger entry as plain values, file modification times in the ledger's unit, strict UTF-8
// decoding and the token estimate of file content.
#include <QByteArray>
#include <QString>

#include <optional>

#include "utils/errors.h"

namespace tl {

/// A refusal of a file tool: the tool passes the message to the model as an argument error
/// (or, with a code, as a failed validation).
class FileToolRefusal : public TlError {
public:
    explicit FileToolRefusal(const QString &message, std::optional<int> code = std::nullopt)
        : TlError(message), _code(code) {}
    const std::optional<int> &code() const { return _code; }

private:
    std::optional<int> _code;
};

/// A failed check of a validation step: the message for the model and its error code.
struct FileToolCheckFailure {
    QString message;
    int code = 0;
    bool operator==(const FileToolCheckFailure &) const = default;
};

/// What the conversation's read ledger holds for one file, as plain values.
struct RecordedRead {
    QString content;
    qint64 timestamp = 0;  // modification time in epoch milliseconds when recorded
    bool flag = false;     // an entry with the flag set is never answered as unchanged
    std::optional<qint64> offset;
    std::optional<qint64> limit;
    bool operator==(const RecordedRead &) const = default;
};

/// What a tool asks the ledger to record (the flag is always false).
struct LedgerRecord {
    QString content;
    qint64 timestamp = 0;
    std::optional<qint64> offset;
    std::optional<qint64> limit;
    bool operator==(const LedgerRecord &) const = default;
};

inline constexpr int kFileToolCodeRequired = 100;

/// The file's modification time in whole milliseconds since the epoch (floored); none when the
/// path cannot be stat'ed. Follows symbolic links.
std::optional<qint64> fileModifiedMs(const QString &path);
/// fileModifiedMs, or the current time when the file cannot be stat'ed.
qint64 fileModifiedMsOrNow(const QString &path);
/// True when a regular file (after following links) exists at the path.
bool isRegularFile(const QString &path);

/// Strict UTF-8: none when the bytes are not well-formed. A leading byte-order mark is kept as
/// U+FEFF so that writing the text back keeps it.
std::optional<QString> decodeUtf8Strict(const QByteArray &bytes);
/// Reads the whole file as strict UTF-8 text. Throws StateError naming the file when it cannot
/// be read or is not UTF-8.
QString readUtf8File(const QString &path);
/// Writes the text as UTF-8 through a temporary file that replaces the target, so a reader
/// never sees half a file; creates missing parent folders. Throws StateError on failure.
void writeUtf8FileAtomic(const QString &path, const QString &text);

/// The extension of the file name, lower-cased, with its dot; empty when the name has no dot
/// after its first character (".bashrc" has none).
QString fileExtensionLower(const QString &path);

/// round(units ÷ charsPerToken), halves away from zero.
qint64 estimateTokens(qsizetype utf16Units, int charsPerToken);
/// 2 for the extensions json, jsonl and jsonc (lower-cased, of the path), else 4.
int charsPerTokenFor(const QString &path);

/// The number of pieces the text splits into at each line break (a line feed, optionally after
/// a carriage return); the empty text is one piece, a final break adds one.
qint64 countLineBreakPieces(const QString &text);

/// "write rejected — path outside the permitted scope: " + display path.
QString writeOutsideScopeMessage(const QString &displayPath);
/// The refusal of a write or edit to a file the conversation has not read.
const QString &fileNotReadYetMessage();

}  // namespace tl
