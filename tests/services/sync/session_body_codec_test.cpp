// The body of a synced session: gzip in the text form of a binary column, and the other forms
// a reader accepts.
#include <gtest/gtest.h>

#include "services/sync/data/session_body_codec.h"
#include "support/qt_gtest_printers.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

// Round-trips a session body through the codec, then runs the reader over a table of stored
// shapes. The writer gives lower-case hex behind a \x prefix, while the reader also takes
// upper-case hex, base64 and a list of numbers built from the same gzip bytes. Bad input reads as
// empty text, so the table checks decodability separately.
TEST(SessionBodyCodec, EncodesGzipAsHexAndDecodesEveryAcceptedForm) {
    EXPECT_EQ(encodeSessionBody(QString()), QStringLiteral("\\x"));
    const QString text = QStringLiteral("{\"type\":\"user\",\"content\":\"你好\"}\n");
    const QString encoded = encodeSessionBody(text);
    EXPECT_TRUE(encoded.startsWith(QStringLiteral("\\x1f8b08"))) << encoded.toStdString();  // gzip, deflate
    EXPECT_EQ(encoded, encoded.toLower());
    EXPECT_EQ(decodeSessionBody(Json(encoded.toStdString())), text);

    const QByteArray gz = gzipBytes(text.toUtf8());
    Json list = Json::array();
    // Plain char may be signed, so the cast keeps values in 0 to 255: the second gzip byte, 0x8b,
    // must go in as 139, not -117.
    for (char c : gz) list.push_back(int(uchar(c)));
    const struct {
        const char *name;
        Json value;
        QString expected;
        // Separates an empty body from a failed read, as both give empty text: true for the bare
        // prefix, false for odd hex.
        bool decodable;
    } cases[] = {
        {"upper-case hex", Json(("\\x" + gz.toHex().toUpper()).toStdString()), text, true},
        {"base64", Json(gz.toBase64().toStdString()), text, true},
        {"list of byte values", list, text, true},
        {"bare prefix", Json("\\x"), QString(), true},
        {"null", Json(), QString(), true},
        {"empty text", Json(""), QString(), true},
        {"odd hex", Json("\\x1f8"), QString(), false},
        {"not hex", Json("\\xzz"), QString(), false},
        {"broken base64", Json("!!!"), QString(), false},
        {"not gzip", Json(("\\x" + QByteArray("plain").toHex()).toStdString()), QString(), false},
        {"cut-short gzip", Json(("\\x" + gz.left(gz.size() - 4).toHex()).toStdString()), QString(), false},
        {"a number", Json(42), QString(), false},
        {"bytes out of range", Json::array({31, 300}), QString(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeSessionBody(c.value), c.expected);
        EXPECT_EQ(isDecodableSessionBody(c.value), c.decodable);
    }
    // The hex helper throws on three digits, where the reader returned empty text for its odd-hex
    // row.
    try {
        hexDecode(QStringLiteral("abc"));
        FAIL();
    } catch (const ArgumentError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("hex string has odd length"));
    }
}

}  // namespace TL_UNITY_ID
