#pragma once
// Where MCP tool output that does not go to the model as text is kept: file names and
// extensions in the project's tool-results folder, the sketch of a JSON value's shape, and the
// instructions the model reads when an output was saved instead of shown.
#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

#include "utils/json.h"

namespace tl {

/// Which member of a tool result became the model's text.
enum class McpResultType { toolResult, structuredContent, contentArray };

/// A file written to the tool-results folder.
struct McpSavedFile {
    QString ext;
    QString filepath;  // absolute
    qint64 size = 0;   // bytes
    bool operator==(const McpSavedFile &) const = default;
};

/// Saves bytes (with an optional MIME type) under a base name; none when nothing was saved.
using McpContentSaver =
    std::function<std::optional<McpSavedFile>(const QByteArray &bytes, const std::optional<QString> &mimeType, const QString &baseName)>;

/// The extension for a MIME type ("bin" for absent, empty and unknown types); parameters after
/// ";" and letter case are ignored.
QString extensionForMimeType(const std::optional<QString> &mimeType);
/// Six characters of [a-z0-9], not cryptographically random.
QString randomSuffix();
/// A short sketch of a JSON value's shape: [{type: string, text: string}].
QString inferCompactSchema(const Json &value, int depth = 2);
QString getFormatDescription(McpResultType type, const std::optional<QString> &schema);
QString getLargeOutputInstructions(const QString &filepath, qint64 length, const QString &format);
/// "1023 bytes", "1.5KB", "2MB", "1.2GB".
QString formatFileSize(qint64 bytes);
/// "1,234,567".
QString withThousands(qint64 n);

/// Writes the bytes to the user's project tool-results folder as base name + "." + extension,
/// replacing a file of that name. Every failure is logged and answered with none.
std::optional<McpSavedFile> persistMcpBinaryContent(const QByteArray &bytes, const std::optional<QString> &mimeType,
                                                    const QString &baseName, const QString &projectId,
                                                    const QString &userId);
/// The saver that the conversation hands to its MCP tools.
McpContentSaver mcpContentSaverFor(QString projectId, QString userId);

}  // namespace tl
