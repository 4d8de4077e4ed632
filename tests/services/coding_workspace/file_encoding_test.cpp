// Reading and writing the encodings of files the code editor opens. Fixtures in the legacy code
// pages and in UTF-16 come from the iconv program, so the codecs are checked against an
// independent encoder rather than against themselves.
#include <gtest/gtest.h>

#include <QProcess>

#include "services/coding_workspace/file_encoding.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

/// `text` encoded by the iconv program as `charset`.
QByteArray iconvBytes(const QString &text, const char *charset) {
    QProcess p;
    p.start(QStringLiteral("iconv"), {QStringLiteral("-f"), QStringLiteral("UTF-8"), QStringLiteral("-t"), QString::fromLatin1(charset)});
    p.write(text.toUtf8());
    p.closeWriteChannel();
    p.waitForFinished(10000);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput();
}

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

}  // namespace

// Each fixture is detected as the encoding it was written in, decodes to its text and is written
// back byte for byte; UTF-16 without a mark is the one exception and gains a mark.
TEST(FileEncodingTest, DetectsDecodesAndWritesBackIconvFixtures) {
    const QString code = QStringLiteral("// 注释 ✓ émigré\nint main() { return 0; }\n");
    const QString ascii = QStringLiteral("int main() { return 0; }\n");
    const QString gbk = QStringLiteral("// 中文注释：编码测试\nint x = 1;\n");
    // Half-width katakana before a line end: GBK cannot read it, so Shift-JIS gets its turn.
    const QString sjis = QStringLiteral("// テスト ﾃｽﾄ\nconst a = 1;\n");
    // "◯" has no GBK or Shift-JIS reading of its EUC-JP bytes; "ㆄ" none of its EUC-KR bytes.
    const QString eucJp = QStringLiteral("// 日本語のテキスト ◯\n");
    const QString eucKr = QStringLiteral("// 한국어 텍스트 ㆄ\n");
    const QByteArray bom8 = hex("EFBBBF");
    const struct {
        const char *name;
        QByteArray bytes;
        QString charset;
        QString text;
        QByteArray written;  // empty: the same bytes
    } cases[] = {
        {"utf-8", code.toUtf8(), "utf8", code, {}},
        {"utf-8 with mark", bom8 + code.toUtf8(), "utf8bom", code, {}},
        {"utf-16le with mark", iconvBytes(code, "UTF-16LE").prepend(hex("FFFE")), "utf16le", code, {}},
        {"utf-16be with mark", iconvBytes(code, "UTF-16BE").prepend(hex("FEFF")), "utf16be", code, {}},
        {"utf-16le without mark", iconvBytes(code, "UTF-16LE"), "utf16le", code, iconvBytes(code, "UTF-16LE").prepend(hex("FFFE"))},
        // Without a mark big-endian is recognised only by the zero bytes of ASCII text.
        {"utf-16be without mark", iconvBytes(ascii, "UTF-16BE"), "utf16be", ascii, iconvBytes(ascii, "UTF-16BE").prepend(hex("FEFF"))},
        {"gbk", iconvBytes(gbk, "GBK"), "gbk", gbk, {}},
        {"shift-jis", iconvBytes(sjis, "SHIFT_JIS"), "shift-jis", sjis, {}},
        {"euc-jp", iconvBytes(eucJp, "EUC-JP"), "euc-jp", eucJp, {}},
        {"euc-kr", iconvBytes(eucKr, "EUC-KR"), "euc-kr", eucKr, {}},
        {"empty", {}, "utf8", {}, {}},
        {"a mark inside utf-8 with mark stays text", bom8 + bom8 + "a", "utf8bom", QStringLiteral("\uFEFFa"), {}},
        {"utf-16 odd byte dropped", hex("FFFE410042"), "utf16le", QStringLiteral("A"), hex("FFFE4100")},
        {"single zero byte", hex("00"), "utf16be", {}, hex("FEFF")},
        {"ascii utf-16le", hex("41004200"), "utf16le", QStringLiteral("AB"), hex("FFFE41004200")},
        {"ascii utf-16be", hex("00410042"), "utf16be", QStringLiteral("AB"), hex("FEFF00410042")},
        {"zero bytes in both positions are utf-8", hex("410000420A"), "utf8", QString::fromUtf8("A\0\0B\n", 5), {}},
        {"FF FE 00 00 is utf-16le", hex("FFFE0000"), "utf16le", QString(QChar(0)), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const FileEncodingDetection d = detectFileEncoding(c.bytes);
        EXPECT_EQ(d.encoding.charset, c.charset);
        EXPECT_FALSE(d.looksBinary);
        const QString text = decodeFileText(c.bytes, d.encoding);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(encodeFileText(text, d.encoding).toHex(), (c.written.isEmpty() ? c.bytes : c.written).toHex());
    }
}

TEST(FileEncodingTest, OrderOfGuessesAndBinaryVerdict) {
    // Not UTF-8, no zero-byte pattern, but readable as UTF-16LE ("A中B" and one more unit): the
    // UTF-16LE guess comes before the code pages.
    const QByteArray utf16Ish = hex("41002D4E4200FF00");
    EXPECT_EQ(detectFileEncoding(utf16Ish).encoding.charset, "utf16le");

    // Every code page reads it, but as control characters: binary, read as "utf8".
    QByteArray garbage;
    for (int i = 1; i < 20; ++i) garbage += char(i);
    garbage += hex("B0A1");
    EXPECT_EQ(detectFileEncoding(garbage), (FileEncodingDetection{FileEncoding::utf8(), true}));

    // A PNG header and its zero bytes fit nothing.
    const QByteArray png = hex("89504E470D0A1A0A0000000D49484452000000100000001008060000001FF3FF61");
    EXPECT_TRUE(detectFileEncoding(png).looksBinary);

    // Short inputs: one to three bytes never reach the UTF-16LE guess.
    EXPECT_EQ(detectFileEncoding("a").encoding.charset, "utf8");
    EXPECT_EQ(detectFileEncoding(hex("EFBBBF")).encoding.charset, "utf8bom");
    EXPECT_EQ(decodeFileText(hex("EFBBBF"), FileEncoding::utf8bom()), QString());
}

TEST(FileEncodingTest, DecodingFailuresAndUnknownNames) {
    // A mark followed by malformed UTF-8: detected by its mark, and its decoding fails.
    const QByteArray broken = hex("EFBBBF41FF42");
    EXPECT_EQ(detectFileEncoding(broken).encoding.charset, "utf8bom");
    EXPECT_THROW(decodeFileText(broken, FileEncoding::utf8bom()), FileEncodingError);

    // Lenient UTF-8: a forced-open binary file reads with replacement characters.
    EXPECT_EQ(decodeFileText(hex("41FF42"), FileEncoding::utf8()), QStringLiteral("A\uFFFDB"));

    // Bytes that are not GBK under the "gbk" name fall back to lenient UTF-8.
    EXPECT_EQ(decodeFileText(hex("41FF42"), FileEncoding::other("GBK")), QStringLiteral("A\uFFFDB"));
    // Names are looked up case-insensitively, then among the platform's encodings.
    EXPECT_EQ(decodeFileText(iconvBytes(QStringLiteral("中文"), "GBK"), FileEncoding::other("GbK")), QStringLiteral("中文"));
    EXPECT_EQ(decodeFileText(hex("E9"), FileEncoding::other("latin1")), QStringLiteral("é"));
    EXPECT_EQ(encodeFileText(QStringLiteral("é"), FileEncoding::other("latin1")), hex("E9"));
    // An unknown name reads and writes UTF-8.
    EXPECT_EQ(decodeFileText(QByteArray("h\xC3\xA9"), FileEncoding::other("no-such-codec")), QStringLiteral("hé"));
    EXPECT_EQ(encodeFileText(QStringLiteral("hé"), FileEncoding::other("no-such-codec")), QByteArray("h\xC3\xA9"));
}

// A character the file's code page has no bytes for fails the write with its code point,
// instead of turning into "?" on disk.
TEST(FileEncodingTest, TextTheCodePageCannotHoldIsRefused) {
    try {
        encodeFileText(QStringLiteral("中文 😀"), FileEncoding::other("gbk"));
        FAIL() << "no error";
    } catch (const FileEncodingError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("The character U+1F600 cannot be written in the file's encoding (gbk)"));
    }
    EXPECT_THROW(encodeFileText(QStringLiteral("한국어"), FileEncoding::other("shift-jis")), FileEncodingError);
    EXPECT_EQ(encodeFileText(QStringLiteral("中文"), FileEncoding::other("gbk")), iconvBytes(QStringLiteral("中文"), "GBK"));
}

TEST(FileEncodingTest, EqualityAndHashFollowTheCharset) {
    EXPECT_EQ(FileEncoding::other("utf8"), FileEncoding::utf8());
    EXPECT_NE(FileEncoding::utf8(), FileEncoding::utf8bom());
    EXPECT_EQ(qHash(FileEncoding::other("gbk")), qHash(QStringLiteral("gbk")));
}

}  // namespace TL_UNITY_ID
