/*
 * Shortens, trims and cleans strings and formats byte counts, with no state between calls. Where a
 * cut would split a surrogate pair, the result comes out one unit shorter than the limit.
 */
#include "utils/text.h"

namespace tl {

QString cutUtf16(const QString &text, qsizetype maxUnits) {
    if (maxUnits <= 0) return {};
    if (text.size() <= maxUnits) return text;
    qsizetype n = maxUnits;
    // Reading at(n) is in range because the text is longer than maxUnits here. A limit of 2 on "a"
    // plus an emoji (three units) would keep half the emoji, so only "a" is returned.
    if (text.at(n - 1).isHighSurrogate() && text.at(n).isLowSurrogate()) --n;
    return text.left(n);
}

QString ellipsize(const QString &text, qsizetype maxUnits) {
    if (text.size() <= maxUnits) return text;
    // One unit is reserved for the ellipsis, so a limit of 5 turns "abcdefg" into "abcd…".
    return cutUtf16(text, maxUnits - 1) + QStringLiteral("…");
}

QString tailUtf16(const QString &text, qsizetype maxUnits) {
    if (maxUnits <= 0) return {};
    if (text.size() <= maxUnits) return text;
    qsizetype start = text.size() - maxUnits;
    if (text.at(start).isLowSurrogate() && start > 0 && text.at(start - 1).isHighSurrogate()) ++start;
    return text.mid(start);
}

QString formatByteSize(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1024 * 1024) return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

bool isEcmaWhitespace(QChar c) {
    const char16_t u = c.unicode();
    switch (u) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        return u >= 0x2000 && u <= 0x200A;
    }
}

QString ecmaTrim(const QString &text) {
    qsizetype start = 0, end = text.size();
    while (start < end && isEcmaWhitespace(text.at(start))) ++start;
    while (end > start && isEcmaWhitespace(text.at(end - 1))) --end;
    return text.mid(start, end - start);
}

QString plainLine(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.category()) {
        // Dropped without a blank, so a word with an invisible character inside it closes up
        // again.
        case QChar::Other_Format: break;
        case QChar::Other_Control:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph: out += u' '; break;
        default: out += c;
        }
    }
    // Collapses the blanks made above, so "a\r\nb" ends as "a b", and strips both ends.
    return out.simplified();
}

}  // namespace tl
