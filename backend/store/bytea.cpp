/*
 * Turns the text form of binary values into bytes and back. Input that starts with "\x" is read as
 * pairs of hex digits and other input as the escape form, while answers use the hex form alone.
 */
#include "store/bytea.h"

namespace tl::backend {

namespace {
int hexValue(QChar c) {
    if (c >= u'0' && c <= u'9') return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f') return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c.unicode() - u'A' + 10;
    return -1;
}
bool isOctal(QChar c) { return c >= u'0' && c <= u'7'; }
}  // namespace

std::optional<QByteArray> byteaFromInput(const QString &text) {
    if (text.startsWith(QLatin1String("\\x"))) {
        QByteArray out;
        // The first digit of a pair, or -1 between pairs: for "4a" it holds 4 until "a" completes
        // the byte 4 * 16 + 10 = 74.
        int high = -1;
        for (qsizetype i = 2; i < text.size(); ++i) {
            const QChar c = text[i];
            if (high < 0 && c.isSpace()) continue;  // white space between byte pairs is allowed
            const int v = hexValue(c);
            if (v < 0) return std::nullopt;
            if (high < 0) {
                high = v;
            } else {
                out.append(char(high * 16 + v));
                high = -1;
            }
        }
        if (high >= 0) return std::nullopt;  // an odd number of digits
        return out;
    }
    // The escape form is read over UTF-8 bytes, so a character outside ASCII is stored as its
    // encoded bytes.
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c != '\\') {
            out.append(c);
            continue;
        }
        if (i + 1 < utf8.size() && utf8[i + 1] == '\\') {
            out.append('\\');
            ++i;
        } else if (i + 3 < utf8.size() && isOctal(QChar(utf8[i + 1])) && isOctal(QChar(utf8[i + 2])) &&
                   isOctal(QChar(utf8[i + 3]))) {
            // Three bits per digit: "\101" gives 64 + 0 + 1 = 65, the letter "A".
            out.append(char(((utf8[i + 1] - '0') << 6) | ((utf8[i + 2] - '0') << 3) | (utf8[i + 3] - '0')));
            i += 3;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

QString byteaText(const QByteArray &bytes) { return QStringLiteral("\\x") + QString::fromLatin1(bytes.toHex()); }

}  // namespace tl::backend
