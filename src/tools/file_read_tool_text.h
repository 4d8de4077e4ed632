#pragma once
// The Read tool's checks common to every kind of file and its reader of text files: numbered
// lines bounded by a size limit and a token budget, the notice for a re-read of an unchanged
// file, binary sniffing and the decoding of UTF-8 and GBK text.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

#include "tools/file_tool_common.h"
#include "tools/tool_path_resolver.h"
#include "utils/json.h"

namespace tl {

inline constexpr qint64 kReadMaxSizeBytes = 262144;
inline constexpr qint64 kReadMaxTokens = 25000;
inline constexpr qsizetype kReadBinarySniffBytes = 8192;

/// The text given instead of the content when the same range of an unchanged file is re-read.
extern const QString kFileUnchangedNotice;

enum class FileReadKind { text, image, notebook, pdf };

/// Device and descriptor paths whose reads never end ("/dev/zero", "/proc/<pid>/fd/0", ...).
bool isBlockedDevicePath(const QString &absolutePath);

/// The checks before a file is read, in order: not the resolver's base folder, not a blocked
/// device, an existing file (with the similar-file hint when it is missing), and not a device,
/// pipe or socket (whose reads never end). Throws FileToolRefusal.
void checkReadTarget(const ReadPathResolution &resolution);

/// The file name beside the missing file whose name without extension matches; none otherwise.
std::optional<QString> similarFileSuggestion(const QString &absolutePath);

/// Refuses a binary extension other than the images and ".pdf" (FileToolRefusal).
void checkReadableExtension(const QString &absolutePath);
/// Which reader takes the file, by its extension.
FileReadKind readKindFor(const QString &absolutePath);

/// Strict GBK; none when the bytes are not valid GBK.
std::optional<QString> decodeGbk(const QByteArray &bytes);
/// Strict UTF-8, else GBK; FileToolRefusal "file is not valid UTF-8 or GBK text" when neither.
QString decodeTextFileBytes(const QByteArray &bytes);
/// Lines split at "\n", "\r\n" and "\r", terminators removed; a final terminator starts no line.
QStringList splitTextLines(const QString &text);

/// A truncated integer argument of the tool input: none when absent or null.
std::optional<qint64> integerArgument(const Json &input, const char *key);

struct TextReadRequest {
    QString absolutePath;
    QString displayPath;
    std::optional<qint64> offset;  // as given (truncated); none means 1
    std::optional<qint64> limit;
};

struct TextReadOutcome {
    /// The result map: {"path","total_lines","start_line","lines_returned","content"}, the
    /// warning form, or the unchanged-file form.
    Json data;
    /// What to record in the read ledger; none for the unchanged-file answer.
    std::optional<LedgerRecord> record;
};

/// Reads a text file for the model. `recorded` is the ledger's entry for the file, if any.
/// Throws FileToolRefusal for every refusal; I/O failures throw StateError.
TextReadOutcome readTextFile(const TextReadRequest &request, const std::optional<RecordedRead> &recorded);

/// The text the model sees for a successful read's data map.
QString formatReadToolResult(const Json &data);
/// Whether a read returned fewer lines than the file has (takes "data" when the map holds one).
bool isReadResultTruncated(const Json &result);

}  // namespace tl
