#pragma once
// The body of a cc_chat_sessions row: the transcript gzip-compressed and sent as the text form
// of a binary column ("\x" followed by two lower-case hex digits per byte).
#include <QByteArray>
#include <QString>

#include "utils/json.h"

namespace tl {

/// Gzip stream (deflate level 6, standard header) of the bytes. Throws StateError.
QByteArray gzipBytes(const QByteArray &bytes);
/// The decompressed bytes of one or more gzip members; none when the data is not gzip or is
/// cut short.
std::optional<QByteArray> gunzipBytes(const QByteArray &bytes);

/// "\x" + hex of the gzip of the text's UTF-8; "\x" alone for the empty text.
QString encodeSessionBody(const QString &text);
/// The transcript text of a body value: "\x" hex, other text as base64, or a list of byte
/// values; "" for null, an empty or undecodable value.
QString decodeSessionBody(const Json &value);
/// Whether the value decodes (an empty body counts as decodable).
bool isDecodableSessionBody(const Json &value);
/// The transcript text of a body value, or none when it does not decode (one decoding for
/// both questions above).
std::optional<QString> tryDecodeSessionBody(const Json &value);
/// Bytes of a hex text. Throws ArgumentError "hex string has odd length" or for a bad digit.
QByteArray hexDecode(const QString &text);

}  // namespace tl
