#pragma once
// File-level reading and writing of transcripts: whole-line appends, a line reader that
// tolerates broken lines and a last line cut short by a crash, and file stamps for caches.
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "types/log_option.h"
#include "types/timestamp.h"
#include "utils/errors.h"

namespace tl {

class Message;
using MessagePtr = std::shared_ptr<const Message>;
using MessageList = std::vector<MessagePtr>;

struct FileStamp {
    bool exists = false;
    qint64 size = 0;
    qint64 mtimeUs = 0;  // modification time, microseconds since the Unix epoch
    // Status change time (Unix): it moves with every write and with a modification time set
    // back, so a rewrite that keeps the size and the modification time still tells.
    qint64 ctimeUs = 0;
    bool operator==(const FileStamp &) const = default;
    // The times in UTC (whole milliseconds). Taken from the stat, not from QFileInfo, whose times
    // are converted to local time under a lock the whole process shares.
    QDateTime modifiedUtc() const { return QDateTime::fromMSecsSinceEpoch(mtimeUs / 1000, Qt::UTC); }
    QDateTime changedUtc() const { return QDateTime::fromMSecsSinceEpoch(ctimeUs / 1000, Qt::UTC); }
};
FileStamp fileStamp(const QString &path);

struct LineSummaryFields;

struct ParsedLine {
    MessagePtr message;
    bool hasParentKey = false;  // the line held "parent_uuid" (any value, null included)
};

/// The message of one transcript line, read in one pass: the line is parsed once and the fields
/// are taken straight from the parsed text, without a Json document in between. Nothing when the
/// line is not a JSON object or breaks the line format. The same message as Message::fromJson of
/// the decoded object: a repeated key reads as its last value, and a text the fast parser refuses
/// (an integer past 64 bits, for example) is read through parseJson.
/// With `summary`, what the session's summary takes from the line is read from the same parse.
std::optional<ParsedLine> readTranscriptLine(std::string_view line, std::optional<LineSummaryFields> *summary = nullptr);

/// What a session's summary takes from one line: its kind, its time, and the texts of the line
/// object and of its "payload" object that the summary reads for that kind (none where the key
/// is absent or holds another kind), and whether "is_meta" is true.
struct LineSummaryFields {
    /// "type": a user or system line; any other text, another kind or none is `other`.
    enum class Type { other, user, system };
    Type type = Type::other;
    /// "timestamp" read as a time; none when absent, of another kind or no time.
    std::optional<Timestamp> timestamp;
    std::optional<QString> subtype;  // system lines
    std::optional<QString> content;
    bool isMeta = false;
    std::optional<QString> personaId;        // user lines
    std::optional<QString> parentSessionId;  // payload texts of system lines
    std::optional<QString> sourceDeviceId;
    std::optional<QString> projectId;
    std::optional<QString> modelId;
};
/// Reads those fields straight from the parsed line (a repeated key reads as its last value, as
/// in a decoded Json); none when the line is not a JSON object.
std::optional<LineSummaryFields> readLineSummaryFields(std::string_view line);

/// A session's summary as its transcript's lines give it, folded line by line in file order, so
/// that appended lines can be added to it without reading the transcript again.
struct TranscriptSummary {
    qint64 lines = 0;  // non-empty lines
    std::optional<Timestamp> created;
    std::optional<QString> firstPrompt, aiTitle, userTitle, originDevice;
    std::optional<QString> personaId, forkedFrom, projectId, modelId;

    /// One non-empty line: its fields, none when it is not a JSON object.
    void add(const std::optional<LineSummaryFields> &line);
    /// The line count, creation time, origin device and the fields the lines name (the title is the
    /// caller's, from the titles and the first prompt).
    void applyTo(LogOption &meta) const;
};

/// Splits transcript bytes into messages. Blank lines and lines that are not a message are
/// skipped; a last line without its line end that does not read (a write cut short) is skipped
/// with a log line, or, when `incompleteTail` is given, reported there for the caller to log
/// (off the event-loop thread). Throws StateError when the complete lines are not valid UTF-8.
/// With `summary`, the lines' summary is folded from the same parses; it is left unset when the
/// bytes end inside a line (which the next append drops).
std::vector<ParsedLine> parseTranscriptBytes(const QByteArray &bytes, const QString &sessionId,
                                             bool *incompleteTail = nullptr,
                                             std::optional<TranscriptSummary> *summary = nullptr);
/// Reads and parses a transcript file; a missing file gives nothing.
std::vector<ParsedLine> readTranscriptFile(const QString &path, const QString &sessionId, bool *incompleteTail = nullptr,
                                           std::optional<TranscriptSummary> *summary = nullptr);
/// Logs that a session's unfinished last line was skipped.
void logIncompleteTail(const QString &sessionId);

/// The conversation chain of parsed lines (parents, preserved-segment relink, chain from the
/// leaf, orphaned parallel tool results put back).
MessageList buildChainFromLines(const std::vector<ParsedLine> &lines);

/// A transcript file that could not be written: "Cannot write <path>: <reason>", with the reason
/// alone (for the user, who needs no path) and whether the disk is full.
class TranscriptWriteError : public StateError {
public:
    TranscriptWriteError(const QString &path, QString reason, bool diskFull)
        : StateError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + reason),
          _reason(std::move(reason)), _diskFull(diskFull) {}
    const QString &reason() const { return _reason; }
    bool diskFull() const { return _diskFull; }

private:
    QString _reason;
    bool _diskFull;
};

/// Appends complete lines in one write. When the file ends inside a line (an earlier write cut
/// short by a crash), that unfinished line is dropped first, so the file holds whole lines
/// only. The file then carries the modification time `mtime`. Throws TranscriptWriteError when
/// the file cannot be opened or written, StateError when it cannot be read.
void appendWholeLines(const QString &path, const QByteArray &lines, const QDateTime &mtime);

/// When writeWholeFile's new content reaches the disk: before it returns (`now`), or when the
/// caller flushes it with syncFilesToDisk (`later`: content another place still holds, written
/// by the thousand, whose flushes then overlap; its way to the disk starts as it is written).
enum class FileFlush { now, later };

/// Replaces a file's content; a reader (and a crash of the program) finds the old content or
/// the new, never part of it. Flushed `now`, a power cut leaves the old or the new as well;
/// flushed `later`, it may leave neither until syncFilesToDisk has run. With `mtime`, the new
/// content carries that modification time from the moment it takes the name. Throws StateError.
void writeWholeFile(const QString &path, const QByteArray &bytes, const std::optional<QDateTime> &mtime = std::nullopt,
                    FileFlush flush = FileFlush::now);

/// Flushes the files' content to the disk, several at once; a file no longer there is passed
/// over. Throws StateError naming the first that fails.
void syncFilesToDisk(const QStringList &paths);

}  // namespace tl
