#pragma once
// What becomes of the content blocks an MCP server answers with: the lines the model reads
// (images saved as chat images, other base64 payloads saved as files), the copy kept in a
// tool's data without long base64 payloads, the normal form and summary of resource contents,
// and the display text, title and token estimate of the transcript card.
#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

#include "services/mcp/mcp_output_storage.h"
#include "types/chat_image_ref.h"
#include "utils/errors.h"
#include "utils/json.h"

namespace tl {

/// A block whose base64 payload does not decode, or whose "type"/"text" is of the wrong kind.
class McpContentError : public TlError {
public:
    using TlError::TlError;
};

/// The four image types attached to the conversation as images.
bool isAttachableMcpImageMime(const QString &mimeType);

struct McpTransformedBlocks {
    std::vector<Json> blocks;  // {"type": "text", "text": line}, one per line
    std::vector<ChatImageRef> photoRefs;
    QString text;  // the lines joined with "\n"
};

/// The lines the model reads for a tool result's content. Throws McpContentError for a base64
/// payload that does not decode.
McpTransformedBlocks transformMcpResultBlocks(const std::vector<Json> &blocks, const McpContentSaver &saver,
                                              const QString &serverName);

struct McpPersistedImage {
    QString mime;
    std::optional<ChatImageRef> ref;
    qint64 size = 0;
};
/// Saves an image (re-encoded as JPEG when that works) as a chat image.
McpPersistedImage persistMcpImageForRef(const QByteArray &bytes, const std::optional<QString> &mimeType,
                                        const QString &serverName, const McpContentSaver &saver);

/// A copy in which "data" and "blob" texts above 128 characters (also inside "resource") are
/// replaced by "<base64 omitted: N chars>".
Json stripMcpBinaryPayload(const Json &block);
Json normalizeMcpContentBlock(const Json &block);
Json normalizeMcpContent(const std::vector<Json> &blocks);
QString summarizeMcpContent(const std::vector<Json> &blocks, int maxChars = 8000);

QString formatMcpDisplayText(const std::vector<Json> &blocks);
QString formatMcpTextBlock(const QString &text);
std::optional<QString> mcpUnwrapExtrasSummary(const std::vector<Json> &blocks);
qint64 estimateMcpContentTokens(const std::vector<Json> &blocks);
/// (channel, message link) of a message a Slack tool reports as sent.
std::optional<std::pair<QString, QString>> tryMcpSlackSendCompact(const std::vector<Json> &blocks);

using McpJsonEntries = std::vector<std::pair<QString, Json>>;
/// The entries of a small JSON object given as text, else none.
std::optional<McpJsonEntries> parseJsonEntries(const QString &text, int maxChars, int maxEntries);
std::optional<McpJsonEntries> tryFlattenJson(const QString &text);
struct McpUnwrappedPayload {
    QString payload;
    std::vector<std::pair<QString, QString>> extras;
};
std::optional<McpUnwrappedPayload> tryUnwrapTextPayload(const QString &text);
QString tryFormatJsonContent(const QString &text);

/// The object elements of a JSON list (empty for anything else).
std::vector<Json> mcpObjectElements(const Json &list);

}  // namespace tl
