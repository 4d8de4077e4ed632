#pragma once
// Moving a tool result that is too large for the model into a file: the model gets the file's
// path and a preview instead. Spilling never fails a call: any file-system error leaves the
// full text in place, with a note saying why. A spilled file is never overwritten and never
// shared between two calls.
#include <QString>

#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace tl {

struct ToolResultSpillDecision {
    bool spilled = false;
    /// Replaces the result: the spill message, or, when the spill failed, the full text with a
    /// note of the failure.
    std::optional<QString> message;
    bool operator==(const ToolResultSpillDecision &) const = default;
};

struct PersistedToolResult {
    QString filePath;
    qint64 fullLength = 0;  // characters (UTF-16 units) of the full text
    QString preview;
    bool hasMore = false;
    bool operator==(const PersistedToolResult &) const = default;
};

namespace ToolResultSpillLimits {
inline constexpr qsizetype previewSize = 2000;
inline constexpr qsizetype spillCeiling = 50000;
inline constexpr qsizetype shellOutputThreshold = 30000;
}  // namespace ToolResultSpillLimits

/// (hasMore, preview): the text itself when it has at most 2000 characters; else its first
/// 2000, ended before the last line break when that lies after position 1000.
std::pair<bool, QString> generatePreview(const QString &content);

/// Sizes of the spiller's message: "n bytes", "1.5KB", "2KB", "3.2MB", "1GB".
QString formatSpillSize(qint64 size);
/// Sizes of the shell-output message: "n B", "2.0 KB", "1.5 MB".
QString formatShellOutputSize(qint64 size);

/// "<persisted-output>\nOutput too large (SIZE). Full output saved to: PATH\n\nPreview (first
/// SIZE):\nPREVIEW" + "\n...\n" or "\n" + "</persisted-output>", sizes formatted by `sizeFormatter`.
QString buildPersistedOutputMessage(const QString &path, qint64 fullLength, const QString &preview, bool hasMore,
                                    QString (*sizeFormatter)(qint64));

/// Keeps every character in A–Z, a–z, 0–9, "_" and "-", turns each other one into "_".
QString sanitizeSpillFileNamePart(const QString &text);

class ToolResultSpiller {
public:
    /// Writes `content` to the project's tool-results folder when it is longer than
    /// min(max, 50000) characters (never for a negative max) and answers the message that
    /// replaces it. The file is named toolName-toolUseId.txt (sanitised); an empty or reused
    /// id still gets a file of its own.
    static QCoro::Task<ToolResultSpillDecision> maybeSpill(const QString &content, qint64 maxResultSizeChars,
                                                           const QString &projectId, const QString &toolUseId,
                                                           const QString &toolName, const QString &userId);
    /// The same decision, written into `folder` (the project's tool-results folder).
    static ToolResultSpillDecision maybeSpillInto(const QString &folder, const QString &content,
                                                  qint64 maxResultSizeChars, const QString &toolUseId,
                                                  const QString &toolName);
};

/// Writes `content` to directory/id.txt (parents created) and describes it; none on failure.
QCoro::Task<std::optional<PersistedToolResult>> persistToolResult(const QString &content, const QString &id,
                                                                  const QString &directory);
std::optional<PersistedToolResult> persistToolResultSync(const QString &content, const QString &id,
                                                         const QString &directory);
/// Output above 30000 characters is persisted and replaced by the shell-size message; any
/// other output, or a failed write, is returned unchanged.
QCoro::Task<QString> processBashStdout(const QString &stdoutText, const QString &id, const QString &directory);

}  // namespace tl
