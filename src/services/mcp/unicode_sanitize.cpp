/*
 * Removes invisible, direction-changing and private-use characters from text and from whole JSON
 * values. One predicate decides for both string forms, of which one walks UTF-16 units and the
 * other UTF-8 bytes. The JSON walk applies the byte form to keys and string values.
 */
#include "services/mcp/unicode_sanitize.h"

namespace tl {

// Includes the zero-width joiner U+200D, so emoji joined by it fall apart into their parts.
bool isDangerousCodePoint(char32_t cp) {
    return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
           cp == 0xFEFF || (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xE0000 && cp <= 0xE007F);
}

QString sanitizeUnicodeString(const QString &text) {
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        // Code points above U+FFFF take two units and have to be judged as a pair. A lone
        // surrogate is in none of the ranges and is kept.
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            const char32_t cp = QChar::surrogateToUcs4(c, text.at(i + 1));
            if (!isDangerousCodePoint(cp)) {
                out.append(c);
                out.append(text.at(i + 1));
            }
            ++i;
            continue;
        }
        if (!isDangerousCodePoint(c.unicode())) out.append(c);
    }
    return out;
}

std::string sanitizeUnicodeString(const std::string &utf8) {
    // Walks the bytes so that everything else, a leading byte order mark's neighbours and
    // malformed bytes included, stays exactly as it was.
    std::string out;
    out.reserve(utf8.size());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        size_t length = 1;
        char32_t cp = lead;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
        } else if (lead >= 0xE0) {
            length = 3;
            cp = lead & 0x0F;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            length = 2;
            cp = lead & 0x1F;
        }
        bool wellFormed = length > 1 && i + length <= n;
        // Each following byte adds six bits: E2 80 8B goes from 0x2 over 0x80 to 0x200B, which is
        // dropped.
        for (size_t k = 1; wellFormed && k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) wellFormed = false;
            else cp = (cp << 6) | (next & 0x3F);
        }
        // Moving on by one byte after a broken sequence lets a valid character that starts right
        // behind it still be recognised.
        if (!wellFormed) length = 1;
        if (!(wellFormed && isDangerousCodePoint(cp))) out.append(utf8, i, length);
        i += length;
    }
    return out;
}

Json sanitizeUnicodeDeep(const Json &value) {
    if (value.is_string()) return sanitizeUnicodeString(value.get_ref<const std::string &>());
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto &element : value) out.push_back(sanitizeUnicodeDeep(element));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        // Keys that differ just in removed characters become one member, and the value visited
        // last replaces the earlier one.
        for (auto it = value.begin(); it != value.end(); ++it) out[sanitizeUnicodeString(it.key())] = sanitizeUnicodeDeep(it.value());
        return out;
    }
    return value;
}

}  // namespace tl
