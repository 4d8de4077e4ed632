/*
 * Turns the content blocks of an MCP answer into text lines and image references for the model, a
 * copy without long payloads, a normal form, a summary, and display text with a token estimate.
 * The functions share no mutable state: each takes the blocks, branches on "type" where it
 * matters, and returns a new value. Decoded bytes go to the caller's saver, and a save that yields
 * nothing becomes a text line, whereas base64 that does not decode throws. On the display side
 * parseJsonEntries sets the limits within which a JSON text is unwrapped or flattened; other text
 * is indented line by line at most.
 */
#include "services/mcp/mcp_result_content.h"

#include <QRegularExpression>
#include <QUrl>

#include "utils/image_upload_compression.h"

namespace tl {

namespace {

/// The text form of a member: a text as itself, a number or boolean by its JSON text, another
/// value by its JSON encoding; the empty text when absent or null.
QString contentTextForm(const Json &object, const char *key) {
    // A value that is no object reads as having no members, so a block of the wrong kind ends up
    // with an empty type instead of an exception.
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    // Strings are taken before dump(), which would put them in quotes and escape them. The number
    // 5 gives "5" and a nested object gives its compact JSON.
    if (it->is_string()) return fromStd(it->get<std::string>());
    return fromStd(it->dump());
}

// Unlike contentTextForm this keeps a null, as the text "null", so that a flattened object still
// shows the entry.
QString contentValueText(const Json &value) {
    if (value.is_string()) return fromStd(value.get<std::string>());
    return fromStd(value.dump());
}

// Stricter than contentTextForm: a number or object under the key counts as absent and is not
// turned into text. An empty string is still a value, so callers that need content test isEmpty()
// as well.
std::optional<QString> contentOptText(const Json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return fromStd(it->get<std::string>());
}

QByteArray contentDecodeBase64(const QString &data) {
    // Without the abort option Qt skips characters outside the base64 alphabet and decodes the
    // rest, and a damaged payload would be saved as if it were whole.
    const auto decoded = QByteArray::fromBase64Encoding(data.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw McpContentError(QStringLiteral("Invalid base64 data in MCP content block"));
    return *decoded;
}

// Only the end is trimmed, because blanks at the start may be the indentation of the first line.
QString contentTrimEnd(QString text) {
    while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
    return text;
}

QString contentCollapseWhitespace(const QString &text) {
    // Compiled on the first call and reused. A run such as blank, newline, blank becomes one
    // blank, which keeps a value on one line; a run at either end shrinks to a blank and does not
    // vanish.
    static const QRegularExpression runs(QStringLiteral("\\s+"));
    return QString(text).replace(runs, QStringLiteral(" "));
}

/// The "type" of a block as a text; throws when it is present with another JSON kind.
std::optional<QString> contentStrictType(const Json &block) {
    const auto it = block.find("type");
    // Absent and null are the same here, and the caller picks the meaning:
    // normalizeMcpContentBlock takes it as "unknown", estimateMcpContentTokens counts nothing.
    if (it == block.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw McpContentError(QStringLiteral("content block \"type\" must be a string"));
    return fromStd(it->get<std::string>());
}

/// A saved payload's line, or the line saying it could not be saved.
QString contentSavePayload(const QByteArray &bytes, const std::optional<QString> &mime, const QString &prefix,
                           const QString &serverName, const McpContentSaver &saver) {
    // Calling an empty std::function throws, hence the test. Having no saver therefore reads like
    // a save that failed.
    const std::optional<McpSavedFile> saved = saver ? saver(bytes, mime, _blobPersistId(serverName)) : std::nullopt;
    const QString type = mime && !mime->isEmpty() ? *mime : QStringLiteral("unknown type");
    if (saved)
        return prefix + QStringLiteral("Binary content (") + type + QStringLiteral(", ") + formatFileSize(saved->size) +
               QStringLiteral(") saved to ") + saved->filepath;
    return prefix + QStringLiteral("Binary content (") + (mime ? *mime : QStringLiteral("unknown type")) +
           QStringLiteral(", ") + QString::number(bytes.size()) +
           QStringLiteral(" bytes) could not be saved to disk: write failed");
}

}  // namespace

// The comparison is exact, including case and parameters. A resource with another spelling is
// saved as a plain file by transformMcpResultBlocks and not attached.
bool isAttachableMcpImageMime(const QString &mimeType) {
    return mimeType == QStringLiteral("image/jpeg") || mimeType == QStringLiteral("image/png") ||
           mimeType == QStringLiteral("image/gif") || mimeType == QStringLiteral("image/webp");
}

// Elements of other kinds are dropped without an error and the order of the rest is kept, which
// gives the functions taking a vector of blocks objects only.
std::vector<Json> mcpObjectElements(const Json &list) {
    std::vector<Json> out;
    if (!list.is_array()) return out;
    for (const Json &e : list)
        if (e.is_object()) out.push_back(e);
    return out;
}

// Re-encodes first and saves second, so the MIME type handed to the saver fits the bytes. Without
// a saver, or when it returns nothing, `ref` stays empty, but `mime` and `size` are filled in all
// the same because the caller words its failure line from them.
McpPersistedImage persistMcpImageForRef(const QByteArray &bytes, const std::optional<QString> &mimeType,
                                        const QString &serverName, const McpContentSaver &saver) {
    QByteArray data = bytes;
    // PNG is assumed only when the server names no type; a successful re-encoding overwrites it
    // below.
    QString mime = mimeType.value_or(QStringLiteral("image/png"));
    try {
        const QByteArray jpeg = compressToJpeg(data);
        // An empty result counts like an exception: the original bytes and type are kept together.
        if (!jpeg.isEmpty()) {
            data = jpeg;
            mime = QStringLiteral("image/jpeg");
        }
    } catch (const std::exception &) {
        // Not an error: the image is kept as it came.
    }
    McpPersistedImage out;
    out.mime = mime;
    out.size = data.size();
    const std::optional<McpSavedFile> saved = saver ? saver(data, mime, _blobPersistId(serverName)) : std::nullopt;
    if (saved) {
        ChatImageRef ref;
        ref.index = 0;
        ref.sourceUrl = QUrl::fromLocalFile(saved->filepath).toString();
        out.ref = ref;
        // The size the saver reports replaces the byte count set above, which remains only for the
        // failed case.
        out.size = saved->size;
    }
    return out;
}

McpTransformedBlocks transformMcpResultBlocks(const std::vector<Json> &blocks, const McpContentSaver &saver,
                                              const QString &serverName) {
    // Blocks are handled in order, and one of an unknown type or without content adds no line. An
    // exception from the base64 decoding leaves the whole function, so the lines gathered until
    // then are not returned.
    QStringList lines;
    McpTransformedBlocks out;
    // The image itself travels in photoRefs while the placeholder marks its place in the text.
    // When saving fails the line says so, which keeps the model from expecting an image that never
    // follows.
    auto attachImage = [&](const QByteArray &bytes, const std::optional<QString> &mime, const QString &placeholder) {
        const McpPersistedImage r = persistMcpImageForRef(bytes, mime, serverName, saver);
        if (r.ref) {
            out.photoRefs.push_back(*r.ref);
            lines << placeholder;
        } else {
            lines << QStringLiteral("Binary content (") + r.mime + QStringLiteral(", ") + QString::number(r.size) +
                         QStringLiteral(" bytes) could not be saved to disk: write failed");
        }
    };
    for (const Json &block : blocks) {
        const QString type = contentTextForm(block, "type");
        if (type == QStringLiteral("text")) {
            const QString text = contentTextForm(block, "text");
            if (!text.isEmpty()) lines << text;
        } else if (type == QStringLiteral("image")) {
            const std::optional<QString> data = contentOptText(block, "data");
            // Empty text decodes without an error to zero bytes, so without this test an empty
            // file would be saved.
            if (!data || data->isEmpty()) continue;
            attachImage(contentDecodeBase64(*data), contentOptText(block, "mimeType"),
                        QStringLiteral("<image from MCP server \"") + serverName +
                            QStringLiteral("\" attached as a follow-up user message>"));
        } else if (type == QStringLiteral("audio")) {
            const std::optional<QString> data = contentOptText(block, "data");
            if (!data || data->isEmpty()) continue;
            lines << contentSavePayload(contentDecodeBase64(*data), contentOptText(block, "mimeType"),
                                        QStringLiteral("[Audio from ") + serverName + QStringLiteral("] "), serverName, saver);
        } else if (type == QStringLiteral("resource_link")) {
            QString line = QStringLiteral("[Resource link: ") + contentTextForm(block, "name") + QStringLiteral("] ") +
                           contentTextForm(block, "uri");
            const std::optional<QString> description = contentOptText(block, "description");
            if (description && !description->isEmpty()) line += QStringLiteral(" (") + *description + u')';
            lines << line;
        } else if (type == QStringLiteral("resource")) {
            const auto it = block.find("resource");
            if (it == block.end() || !it->is_object()) continue;
            const Json &r = *it;
            const QString uri = contentTextForm(r, "uri");
            const QString prefix = QStringLiteral("[Resource from ") + serverName + QStringLiteral(" at ") + uri + QStringLiteral("] ");
            // A "text" member wins over "blob", even when it is empty; the line then consists of
            // the prefix alone.
            if (const std::optional<QString> text = contentOptText(r, "text")) {
                lines << prefix + *text;
                continue;
            }
            const std::optional<QString> blob = contentOptText(r, "blob");
            if (!blob || blob->isEmpty()) continue;
            const QByteArray bytes = contentDecodeBase64(*blob);
            const std::optional<QString> mime = contentOptText(r, "mimeType");
            // A resource without a MIME type goes to a file, whereas an "image" block without one
            // is treated as PNG by persistMcpImageForRef.
            if (mime && isAttachableMcpImageMime(*mime)) {
                // The prefix needs a line of its own because attachImage appends a separate one,
                // so an image resource gives two lines. In the other branch the prefix is part of
                // the payload's line.
                lines << prefix;
                attachImage(bytes, mime,
                            QStringLiteral("<image from MCP resource ") + uri + QStringLiteral(" attached as a follow-up user message>"));
            } else {
                lines << contentSavePayload(bytes, mime, prefix, serverName, saver);
            }
        }
    }
    // The blocks and the joined text come from the same list and so cannot differ. A text with
    // line breaks inside remains one block.
    for (const QString &line : lines) out.blocks.push_back(Json{{"type", "text"}, {"text", toStd(line)}});
    out.text = lines.join(u'\n');
    return out;
}

Json stripMcpBinaryPayload(const Json &block) {
    // The work is done on a copy, so the caller's block keeps its payload.
    Json copy = block;
    if (!copy.is_object()) return copy;
    for (const char *key : {"data", "blob"}) {
        const auto it = copy.find(key);
        if (it == copy.end() || !it->is_string()) continue;
        const QString text = fromStd(it->get<std::string>());
        // A text of 128 characters stays, one of 129 becomes "<base64 omitted: 129 chars>". The
        // count is that of the encoded text, not of the decoded bytes. The replacement is itself
        // shorter than the limit, so a second pass changes nothing.
        if (text.size() > 128) *it = toStd(QStringLiteral("<base64 omitted: %1 chars>").arg(text.size()));
    }
    if (const auto it = copy.find("resource"); it != copy.end() && it->is_object()) *it = stripMcpBinaryPayload(*it);
    return copy;
}

Json normalizeMcpContentBlock(const Json &block) {
    // Blanks and case are ignored here, so " Image " is handled as "image", while
    // transformMcpResultBlocks compares the type as it stands.
    const QString type = contentStrictType(block).value_or(QStringLiteral("unknown")).trimmed().toLower();
    Json out = Json::object();
    // Absent and null members leave the key out, so a reader of the normal form has one case to
    // test instead of two. Values keep their JSON kind.
    auto copyIf = [&](const char *from, const char *to) {
        const auto it = block.find(from);
        if (it != block.end() && !it->is_null()) out[to] = *it;
    };
    out["type"] = toStd(type);
    if (type == QStringLiteral("text")) {
        // Unlike the copied members, "text" is set even when the block has none, and then it is
        // empty.
        out["text"] = toStd(contentTextForm(block, "text"));
    } else if (type == QStringLiteral("image")) {
        copyIf("mimeType", "mime_type");
        copyIf("data", "data_base64");
        copyIf("url", "url");
        copyIf("alt", "alt");
    } else if (type == QStringLiteral("audio")) {
        copyIf("mimeType", "mime_type");
        copyIf("data", "data_base64");
        copyIf("url", "url");
    } else if (type == QStringLiteral("resource_link")) {
        copyIf("uri", "uri");
        copyIf("name", "name");
        copyIf("mimeType", "mime_type");
        copyIf("description", "description");
    } else if (type == QStringLiteral("resource")) {
        // The members are read from the block itself, the flat form of resource contents, and not
        // from a nested "resource" object as in transformMcpResultBlocks.
        copyIf("uri", "uri");
        copyIf("mimeType", "mime_type");
        copyIf("text", "text");
        copyIf("blob", "blob_base64");
    }
    // The whole block is kept, base64 included. For an unknown type it is the only member beside
    // "type".
    out["raw"] = block;
    return out;
}

Json normalizeMcpContent(const std::vector<Json> &blocks) {
    Json out = Json::array();
    for (const Json &b : blocks) out.push_back(normalizeMcpContentBlock(b));
    return out;
}

QString summarizeMcpContent(const std::vector<Json> &blocks, int maxChars) {
    QString out;
    for (const Json &block : blocks) {
        // Tested before each block, so the block that crosses the limit is still added whole and
        // the cut is made once at the end.
        if (out.size() >= maxChars) break;
        const QString type = contentTextForm(block, "type");
        if (type == QStringLiteral("text")) {
            const QString text = contentTextForm(block, "text");
            if (!text.isEmpty()) out += text + u'\n';
        } else if (type == QStringLiteral("resource_link")) {
            const auto name = block.find("name");
            out += QStringLiteral("[resource] ") +
                   (name == block.end() || name->is_null() ? QStringLiteral("(unnamed resource)") : contentValueText(*name));
            const QString uri = contentTextForm(block, "uri");
            if (!uri.isEmpty()) out += QStringLiteral(" <") + uri + u'>';
            out += u'\n';
        } else if (type == QStringLiteral("resource")) {
            const auto uri = block.find("uri");
            out += QStringLiteral("[resource] ") +
                   (uri == block.end() || uri->is_null() ? QStringLiteral("(resource)") : contentValueText(*uri)) + u'\n';
            const QString text = contentTextForm(block, "text");
            if (!text.isEmpty()) out += text + u'\n';
        } else if (type == QStringLiteral("image")) {
            out += QStringLiteral("[image block]\n");
        } else if (type == QStringLiteral("audio")) {
            out += QStringLiteral("[audio block]\n");
        } else {
            out += u'[' + (type.isEmpty() ? QStringLiteral("unknown") : type) + QStringLiteral(" block]\n");
        }
    }
    out = out.trimmed();
    // The marker comes on top of the limit: with maxChars 8000 the result can have 8015
    // characters.
    if (out.size() > maxChars) out = out.left(maxChars) + QStringLiteral("\n...(truncated)");
    return out;
}

std::optional<McpJsonEntries> parseJsonEntries(const QString &text, int maxChars, int maxEntries) {
    const QString trimmed = text.trimmed();
    // The cheap tests come first, so prose and overlong text are never parsed. The length is
    // measured without the blanks at both ends.
    if (trimmed.isEmpty() || trimmed.size() > maxChars || !trimmed.startsWith(u'{')) return std::nullopt;
    // Text that does not parse becomes a JSON null, which the object test below turns away like an
    // array or a number.
    const Json parsed = parseJson(trimmed).value_or(Json());
    if (!parsed.is_object()) return std::nullopt;
    // An empty object gives none, so a caller that gets entries has at least one.
    if (parsed.empty() || int(parsed.size()) > maxEntries) return std::nullopt;
    McpJsonEntries entries;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) entries.emplace_back(fromStd(it.key()), it.value());
    return entries;
}

// All or nothing: a single nested value that is too long rejects the object, and
// formatMcpTextBlock then falls back to indented JSON.
std::optional<McpJsonEntries> tryFlattenJson(const QString &text) {
    auto entries = parseJsonEntries(text, 5000, 12);
    if (!entries) return std::nullopt;
    McpJsonEntries out;
    for (auto &[key, value] : *entries) {
        if (value.is_string() || value.is_null() || value.is_number() || value.is_boolean()) {
            // Each value is stored as a JSON string, scalars and nested values alike.
            // formatMcpTextBlock relies on this, since get<std::string>() throws for any other
            // kind.
            out.emplace_back(key, Json(toStd(contentValueText(value))));
        } else {
            const std::string encoded = value.dump();
            // Measured in UTF-16 units and not in the bytes of `encoded`: 100 letters "é" take 200
            // bytes but count as 100.
            if (QString::fromStdString(encoded).size() > 120) return std::nullopt;
            out.emplace_back(key, Json(encoded));
        }
    }
    return out;
}

// Looks for an object that wraps exactly one long text. With {"result": a text of 300 characters,
// "ok": true} the text becomes the payload and "ok: true" an extra.
std::optional<McpUnwrappedPayload> tryUnwrapTextPayload(const QString &text) {
    const auto entries = parseJsonEntries(text, 200000, 4);
    if (!entries) return std::nullopt;
    McpUnwrappedPayload out;
    bool found = false;
    for (const auto &[key, value] : *entries) {
        if (value.is_string()) {
            const QString s = contentTrimEnd(fromStd(value.get<std::string>()));
            // With a line break 51 characters are enough, without one it takes 201. A single line
            // of 120 characters is an extra, and one of 180 is neither, so it rejects the object
            // below.
            const bool isLong = s.size() > 200 || (s.contains(u'\n') && s.size() > 50);
            if (isLong) {
                // With two long texts neither is clearly the body, so the object is left to the
                // other formats.
                if (found) return std::nullopt;
                found = true;
                out.payload = s;
            } else if (s.size() > 150) {
                return std::nullopt;
            } else {
                out.extras.emplace_back(key, contentCollapseWhitespace(s));
            }
        } else if (value.is_null() || value.is_number() || value.is_boolean()) {
            out.extras.emplace_back(key, contentValueText(value));
        } else {
            // Nested values have no place among the extras; giving up here avoids dropping one
            // silently.
            return std::nullopt;
        }
    }
    if (!found) return std::nullopt;
    return out;
}

QString tryFormatJsonContent(const QString &text) {
    // Beyond this length the text is returned as it is, which spares one parse attempt per line.
    if (text.size() > 100000) return text;
    QStringList lines = text.split(u'\n');
    for (QString &line : lines) {
        // Each line is parsed by itself, so output with one JSON document per line is indented
        // document by document, and lines that do not parse stay unchanged.
        if (const std::optional<Json> parsed = parseJson(line)) line = fromStd(parsed->dump(2));
    }
    return lines.join(u'\n');
}

QString formatMcpTextBlock(const QString &text) {
    QString body = text;
    // Unwrapping must be tried before flattening: both accept small objects, and flattening would
    // squeeze a long text with its line breaks behind a key. The extras are left out here;
    // mcpUnwrapExtrasSummary gives them.
    if (const auto unwrapped = tryUnwrapTextPayload(text)) {
        body = unwrapped->payload;
    } else if (const auto flat = tryFlattenJson(text)) {
        // The longest key sets the column. With the keys "id" and "title" the lines begin "id   :
        // " and "title: ".
        int width = 0;
        for (const auto &entry : *flat) width = std::max(width, int(entry.first.size()));
        QStringList lines;
        for (const auto &[key, value] : *flat)
            lines << key.leftJustified(width, u' ') + QStringLiteral(": ") + fromStd(value.get<std::string>());
        return lines.join(u'\n');
    }
    // An unwrapped payload can be JSON in turn, so it takes this step too.
    return tryFormatJsonContent(body);
}

QString formatMcpDisplayText(const std::vector<Json> &blocks) {
    QString out;
    for (const Json &block : blocks) {
        if (contentTextForm(block, "type") == QStringLiteral("image")) {
            out += QStringLiteral("[Image]\n");
            continue;
        }
        // Other block types show only a "text" member of their own; an audio block without one
        // adds nothing.
        const QString text = contentTextForm(block, "text");
        if (!text.isEmpty()) out += formatMcpTextBlock(text) + u'\n';
    }
    return contentTrimEnd(out);
}

std::optional<QString> mcpUnwrapExtrasSummary(const std::vector<Json> &blocks) {
    // Extras are given for a lone text block only. Using the same tryUnwrapTextPayload as the
    // display text keeps the two in agreement on what is payload and what is extra.
    if (blocks.size() != 1 || contentTextForm(blocks.front(), "type") != QStringLiteral("text")) return std::nullopt;
    const auto unwrapped = tryUnwrapTextPayload(contentTextForm(blocks.front(), "text"));
    if (!unwrapped || unwrapped->extras.empty()) return std::nullopt;
    QStringList parts;
    for (const auto &[key, value] : unwrapped->extras) parts << key + QStringLiteral(": ") + value;
    return parts.join(QStringLiteral(" · "));
}

// A rough figure: a quarter of the UTF-16 length for text and a flat amount per image, whatever
// its size. The division is made per block and rounds down, so 10 characters count 2 and 3 count
// 0. Other types add nothing.
qint64 estimateMcpContentTokens(const std::vector<Json> &blocks) {
    qint64 total = 0;
    for (const Json &block : blocks) {
        const std::optional<QString> type = contentStrictType(block);
        if (type == QStringLiteral("text")) {
            const auto it = block.find("text");
            if (it == block.end() || it->is_null()) continue;
            if (!it->is_string()) throw McpContentError(QStringLiteral("content block \"text\" must be a string"));
            total += fromStd(it->get<std::string>()).size() / 4;
        } else if (type == QStringLiteral("image")) {
            total += 1600;
        }
    }
    return total;
}

std::optional<std::pair<QString, QString>> tryMcpSlackSendCompact(const std::vector<Json> &blocks) {
    QString text;
    for (const Json &block : blocks) {
        if (contentTextForm(block, "type") == QStringLiteral("text")) {
            text = contentTextForm(block, "text");
            break;
        }
    }
    // A quick search for the quoted key spares the parse for nearly all other answers. With no
    // text block `text` is empty and the function ends here as well.
    if (!text.contains(QStringLiteral("\"message_link\""))) return std::nullopt;
    const auto entries = parseJsonEntries(text, 2000, 6);
    if (!entries) return std::nullopt;
    std::optional<QString> link;
    for (const auto &[key, value] : *entries) {
        if (key == QStringLiteral("message_link") && value.is_string()) {
            link = fromStd(value.get<std::string>());
            break;
        }
    }
    if (!link) return std::nullopt;
    // The workspace's web domain of the messaging service whose "sent" answers are shortened.
    static const QRegularExpression pattern(
        QStringLiteral("\\Ahttps://[a-z0-9-]+\\.slack\\.com/archives/([A-Z0-9]*)/p[0-9]+\\z"));
    // The pattern is anchored at both ends, so a link with a query or anything else after the
    // digits does not match.
    const QRegularExpressionMatch match = pattern.match(*link);
    if (!match.hasMatch()) return std::nullopt;
    QString channel = match.captured(1);
    // The pattern allows an empty channel part, for which a fixed name stands in. A captured
    // "C012AB" becomes "#C012AB".
    if (channel.isEmpty()) channel = QStringLiteral("slack");
    if (!channel.startsWith(u'#')) channel.prepend(u'#');
    return std::make_pair(channel, *link);
}

}  // namespace tl
