/*
 * Packs session text for a backend body column as "\x" plus the hex of its gzip bytes, and reads
 * such values back. Decoding runs in stages: the JSON value becomes compressed bytes, those are
 * unzipped, and the result must be valid UTF-8. Reading accepts more forms than writing produces:
 * null, hex text, base64 text and an array of byte numbers. Empty text skips gzip in both
 * directions, so empty bytes mean an empty body and not a damaged one.
 */
#include "services/sync/data/session_body_codec.h"

#include <zlib.h>

#include "utils/errors.h"

namespace tl {

QByteArray gzipBytes(const QByteArray &bytes) {
    z_stream stream{};
    // 15 window bits + 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw StateError(QStringLiteral("gzip: cannot start the compressor"));
    QByteArray out;
    // deflateBound gives the worst-case size for this stream's settings, so it must follow
    // deflateInit2. With that much room a single Z_FINISH call can complete the stream.
    out.resize(qsizetype(deflateBound(&stream, uLong(bytes.size()))) + 32);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    const qsizetype produced = qsizetype(stream.total_out);
    deflateEnd(&stream);
    // Checked only after deflateEnd, so the compressor's memory is already released when this
    // throws.
    if (rc != Z_STREAM_END) throw StateError(QStringLiteral("gzip: compression failed"));
    out.resize(produced);
    return out;
}

std::optional<QByteArray> gunzipBytes(const QByteArray &bytes) {
    // The two gzip magic bytes are tested first, so empty or one-byte input gives no value without
    // starting zlib.
    if (bytes.size() < 2 || uchar(bytes[0]) != 0x1f || uchar(bytes[1]) != 0x8b) return std::nullopt;
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    QByteArray out;
    char buffer[64 * 1024];
    int rc = Z_OK;
    while (true) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        // Input that ends too early stops here as well: with nothing left to read, inflate reports
        // Z_BUF_ERROR, and the partial output is dropped below.
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
        if (rc == Z_STREAM_END) {
            if (stream.avail_in == 0) break;
            // A further gzip member follows (concatenated streams decode as one).
            if (inflateReset(&stream) != Z_OK) {
                rc = Z_DATA_ERROR;
                break;
            }
        }
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// Takes bare digits in either case, without the "\x" prefix. Empty text gives empty bytes.
QByteArray hexDecode(const QString &text) {
    if (text.size() % 2 != 0) throw ArgumentError(QStringLiteral("hex string has odd length"));
    // A whole transcript travels as hex: one pass over the digits, no parsing per byte.
    const auto digit = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        return -1;
    };
    QByteArray out(text.size() / 2, Qt::Uninitialized);
    const char16_t *in = reinterpret_cast<const char16_t *>(text.utf16());
    for (qsizetype i = 0; i < text.size(); i += 2) {
        const int high = digit(in[i]);
        const int low = digit(in[i + 1]);
        // The position reported is that of the pair's first digit, even when the second one is
        // bad.
        if (high < 0 || low < 0) throw ArgumentError(QStringLiteral("invalid hex digit at ") + QString::number(i));
        // The first digit is the high half: "1f" gives 1 << 4 | 15 = 31.
        out[i / 2] = char(high << 4 | low);
    }
    return out;
}

QString encodeSessionBody(const QString &text) {
    // A bare prefix decodes to zero bytes, which the reader turns back into empty text.
    if (text.isEmpty()) return QStringLiteral("\\x");
    return QStringLiteral("\\x") + QString::fromLatin1(gzipBytes(text.toUtf8()).toHex());
}

namespace {

/// The compressed bytes of a body value; none when the value cannot be read at all.
std::optional<QByteArray> sessionBodyBytes(const Json &value) {
    if (value.is_null()) return QByteArray();
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get<std::string>());
        if (text.startsWith(QLatin1String("\\x"))) {
            try {
                return hexDecode(text.mid(2));
            } catch (const ArgumentError &) {
                return std::nullopt;
            }
        }
        if (text.isEmpty()) return QByteArray();
        // Checked before toLatin1, which cannot represent every character and could hide a bad
        // one.
        for (const QChar c : text)
            if (c.unicode() > 127) return std::nullopt;
        // The strict option makes a stray character fail the decoding; by default Qt would skip
        // it.
        auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return std::nullopt;
        return *decoded;
    }
    if (value.is_array()) {
        QByteArray out;
        out.reserve(qsizetype(value.size()));
        for (const Json &b : value) {
            // A number such as 31.0 is refused too, since JSON holds it as a float.
            if (!b.is_number_integer()) return std::nullopt;
            const auto n = b.get<qint64>();
            if (n < 0 || n > 255) return std::nullopt;
            out.append(char(n));
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace

// No value means unreadable, while an empty string means the body is really empty.
std::optional<QString> tryDecodeSessionBody(const Json &value) {
    const std::optional<QByteArray> bytes = sessionBodyBytes(value);
    if (!bytes) return std::nullopt;
    if (bytes->isEmpty()) return QString();
    const std::optional<QByteArray> plain = gunzipBytes(*bytes);
    // fromUtf8 would quietly put replacement characters in place of bad bytes, so validity is
    // tested first.
    if (!plain || !QByteArrayView(*plain).isValidUtf8()) return std::nullopt;
    return QString::fromUtf8(*plain);
}

// Unreadable and empty bodies both come out as empty text here; callers that must tell them apart
// need one of the other two functions.
QString decodeSessionBody(const Json &value) { return tryDecodeSessionBody(value).value_or(QString()); }

bool isDecodableSessionBody(const Json &value) { return tryDecodeSessionBody(value).has_value(); }

}  // namespace tl
