/*
 * Turns file bytes into text and back, and works out which encoding the bytes are in. Detection
 * runs a chain of tests in which the first answer wins: byte order mark, zero-byte pattern, strict
 * UTF-8, a statistical test for UTF-16LE, then trial decoding with four code pages. The resulting
 * charset name then selects the branch in decodeFileText and encodeFileText, which have to agree
 * on the names. UTF-8 goes through Qt, UTF-16 is handled by hand, and other names go through the
 * Iconv wrapper with UTF-16LE as the text side.
 */
#include "services/coding_workspace/file_encoding.h"

#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <optional>

namespace tl {

namespace {

// U+FFFD is what decoders put in place of bytes they cannot read, so finding it in decoded text is
// a sign of a wrong encoding.
const char16_t kReplacement = 0xFFFD;

// ---- iconv ----

/// The iconv name of a code-page name: the four that detection produces (and their usual
/// spellings), else the name itself for iconv to look up among the platform's encodings.
QByteArray iconvName(const QString &charset) {
    const QString name = charset.toLower();
    if (name == u"gbk") return "GBK";
    if (name == u"shift-jis" || name == u"shift_jis" || name == u"sjis") return "SHIFT_JIS";
    if (name == u"euc-jp") return "EUC-JP";
    if (name == u"euc-kr") return "EUC-KR";
    return charset.toLatin1();
}

// Owns one iconv descriptor for its lifetime. Copying is deleted because two owners would close
// the same descriptor twice. Test valid() before convert(): an unknown encoding name leaves no
// usable descriptor.
class Iconv {
public:
    Iconv(const QByteArray &to, const QByteArray &from) : _cd(iconv_open(to.constData(), from.constData())) {}
    ~Iconv() {
        if (valid()) iconv_close(_cd);
    }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;
    bool valid() const { return _cd != iconv_t(-1); }

    /// Converts all of `in`; on a sequence that cannot be converted answers none and sets
    /// `failedAt` to its byte offset.
    std::optional<QByteArray> convert(QByteArrayView in, qsizetype *failedAt = nullptr) {
        // A first guess at the size, not a limit: 100 input bytes get 216 bytes of room, and the
        // loop doubles that whenever iconv reports E2BIG.
        QByteArray out(in.size() * 2 + 16, Qt::Uninitialized);
        char *inPtr = const_cast<char *>(in.data());
        size_t inLeft = size_t(in.size());
        size_t used = 0;
        for (;;) {
            // Worked out afresh on each turn from the offset `used`, because the resize below may
            // move the buffer and leave an old pointer dangling.
            char *outPtr = out.data() + used;
            size_t outLeft = size_t(out.size()) - used;
            const size_t r = iconv(_cd, inLeft ? &inPtr : nullptr, &inLeft, &outPtr, &outLeft);
            used = size_t(outPtr - out.data());
            if (r != size_t(-1) && inLeft == 0) break;
            // iconv has already advanced inPtr, inLeft and outPtr past what it converted, so the
            // next turn carries on from there and repeats nothing.
            if (r == size_t(-1) && errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            if (r == size_t(-1)) {  // EILSEQ, or EINVAL for a sequence cut off at the end
                // iconv stops at the start of the offending sequence: with 10 bytes in and 4 left,
                // the offset is 6.
                if (failedAt) *failedAt = in.size() - qsizetype(inLeft);
                return std::nullopt;
            }
        }
        out.truncate(qsizetype(used));
        return out;
    }

private:
    iconv_t _cd;
};

QString fromUtf16LeBytes(const QByteArray &bytes) {
    QString text(bytes.size() / 2, Qt::Uninitialized);
    std::memcpy(text.data(), bytes.constData(), size_t(text.size()) * 2);  // x86 and ARM are little-endian
    return text;
}

/// Strict decoding with a code page; none when the bytes are not text in it.
std::optional<QString> decodeWithCodePage(const QByteArray &bytes, const QByteArray &codec) {
    Iconv cd("UTF-16LE", codec);
    // An unknown codec throws, whereas bytes that do not fit a known codec answer none. Callers
    // can thus tell a missing converter from a wrong guess.
    if (!cd.valid()) throw FileEncodingError(QStringLiteral("Unknown encoding: ") + QString::fromLatin1(codec));
    const auto utf16 = cd.convert(bytes);
    if (!utf16) return std::nullopt;
    return fromUtf16LeBytes(*utf16);
}

// Opens and closes a converter just to ask, so that decodeFileText and encodeFileText can fall
// back to UTF-8 where decodeWithCodePage would throw.
bool codePageKnown(const QByteArray &codec) { return Iconv("UTF-16LE", codec).valid(); }

// ---- UTF-8 and UTF-16 ----

std::optional<QString> strictUtf8(QByteArrayView bytes) {
    // The initial mark stays in the text: only "utf8bom" removes one, and only one.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // The decoder call yields a proxy, and the conversion to QString does the work, so hasError()
    // has to be asked after this line. Stateless makes a sequence cut off at the end count as an
    // error too.
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// Never fails: bytes that are not UTF-8 come out as U+FFFD, so encoding this text again does not
// restore them.
QString lenientUtf8(QByteArrayView bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder(bytes);
}

QString _decodeUtf16(const QByteArray &bytes, bool littleEndian) {
    qsizetype start = 0;
    // Only the mark of the requested byte order is skipped. The opposite mark stays in as an
    // ordinary unit.
    if (bytes.size() >= 2) {
        const auto b0 = uchar(bytes[0]), b1 = uchar(bytes[1]);
        if (littleEndian ? (b0 == 0xFF && b1 == 0xFE) : (b0 == 0xFE && b1 == 0xFF)) start = 2;
    }
    const qsizetype units = (bytes.size() - start) / 2;  // a trailing odd byte is dropped
    QString text(units, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    const auto *in = reinterpret_cast<const uchar *>(bytes.constData()) + start;
    for (qsizetype i = 0; i < units; ++i) {
        const uchar lo = littleEndian ? in[2 * i] : in[2 * i + 1];
        const uchar hi = littleEndian ? in[2 * i + 1] : in[2 * i];
        // Bytes 41 00 give 0x0041 in little-endian order and 0x4100 in big-endian order.
        out[i] = char16_t(lo | (hi << 8));
    }
    return text;
}

// The mark is always written first, then two bytes per code unit, so "AB" becomes 6 bytes.
// Surrogates pass through as they are.
QByteArray _encodeUtf16(const QString &text, bool littleEndian) {
    QByteArray out(2 + text.size() * 2, Qt::Uninitialized);
    auto *p = reinterpret_cast<uchar *>(out.data());
    *p++ = littleEndian ? 0xFF : 0xFE;
    *p++ = littleEndian ? 0xFE : 0xFF;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        *p++ = uchar(littleEndian ? (u & 0xFF) : (u >> 8));
        *p++ = uchar(littleEndian ? (u >> 8) : (u & 0xFF));
    }
    return out;
}

// ---- detection steps ----

std::optional<FileEncoding> _detectBom(const QByteArray &b) {
    // Reads without a bounds check, so each size test below has to stand before the reads it
    // covers.
    const auto at = [&](int i) { return uchar(b[i]); };
    if (b.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) return FileEncoding::utf16be();
    if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) return FileEncoding::utf16le();
    if (b.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return FileEncoding::utf8bom();
    return std::nullopt;
}

/// UTF-16 without a mark shows as zero bytes in every odd (little-endian) or every even
/// (big-endian) position of ASCII text.
std::optional<FileEncoding> _detectUtf16OrBinary(const QByteArray &b) {
    // Only the first 512 bytes are examined. `le` and `be` start true and are struck out by the
    // first byte that contradicts them: 41 00 42 00 clears `be` at index 0 and leaves `le`.
    const qsizetype n = qMin<qsizetype>(b.size(), 512);
    bool zeroSeen = false, le = true, be = true;
    for (qsizetype i = 0; i < n; ++i) {
        const bool zero = b[i] == 0;
        const bool odd = i % 2 == 1;
        if (zero) zeroSeen = true;
        if ((odd && !zero) || (!odd && zero)) le = false;
        if ((odd && zero) || (!odd && !zero)) be = false;
        if (zero && !le && !be) break;
    }
    // Without a zero byte the pattern says nothing, which includes empty input.
    if (!zeroSeen) return std::nullopt;
    if (le) return FileEncoding::utf16le();
    if (be) return FileEncoding::utf16be();
    return std::nullopt;
}

bool _isValidUtf8(const QByteArray &b) { return strictUtf8(b).has_value(); }

// Catches UTF-16LE text with few or no zero bytes, such as Chinese or Japanese, which the
// zero-byte pattern misses. Counts kana and CJK ideographs (k), printable ASCII (a) and unreadable
// units (r).
bool _looksLikeUtf16Le(const QByteArray &b) {
    if (b.size() < 4) return false;
    // Units that are not text (lone surrogates, a trailing odd byte) count as replacements.
    const QString raw = _decodeUtf16(b, true);
    if (raw.isEmpty()) return false;
    // An odd last byte has no unit in `raw`, so it is added both to the total and to the
    // unreadable count.
    const qsizetype n = raw.size() + (b.size() % 2);
    qsizetype r = b.size() % 2, k = 0, a = 0;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char16_t u = raw[i].unicode();
        const bool high = QChar::isHighSurrogate(u), low = QChar::isLowSurrogate(u);
        if (high && i + 1 < raw.size() && QChar::isLowSurrogate(raw[i + 1].unicode())) {
            ++i;  // a pair: one character, neither readable by these counts nor a replacement
            continue;
        }
        if (u == kReplacement || high || low) ++r;
        else if ((u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3040 && u <= 0x30FF)) ++k;
        else if (u >= 0x20 && u <= 0x7E) ++a;
    }
    // In whole numbers: at least 60 % readable and under 5 % unreadable. With n = 10 that takes 6
    // readable units and no unreadable one, since 20 * 1 < 10 fails; one is tolerated from n = 21
    // on.
    return 5 * (a + k) >= 3 * n && 20 * r < n;
}

bool _isBinaryGarbage(const QString &decoded) {
    if (decoded.isEmpty()) return false;
    qsizetype controls = 0;
    for (const QChar c : decoded) {
        const char16_t u = c.unicode();
        if (u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D) ++controls;
    }
    // More than a tenth must be control characters other than tab, line feed and carriage return:
    // 1 in 10 passes as text, 2 in 10 does not.
    return controls * 10 > decoded.size();
}

std::optional<FileEncoding> _guessEncoding(const QByteArray &b) {
    // The order matters, because the same bytes can be valid in several of these code pages and
    // the first that fits is taken.
    for (const char *name : {"gbk", "shift-jis", "euc-jp", "euc-kr"}) {
        const QString charset = QString::fromLatin1(name);
        const auto text = decodeWithCodePage(b, iconvName(charset));
        if (!text || text->contains(QChar(kReplacement)) || _isBinaryGarbage(*text)) continue;
        return FileEncoding::other(charset);
    }
    return std::nullopt;
}

}  // namespace

FileEncodingDetection detectFileEncoding(const QByteArray &bytes) {
    // The zero-byte test has to precede the UTF-8 test: a zero byte is valid UTF-8, so 41 00 would
    // otherwise pass as UTF-8. Empty input falls through to the UTF-8 test and is reported as
    // "utf8", not binary.
    if (const auto e = _detectBom(bytes)) return {*e, false};
    if (const auto e = _detectUtf16OrBinary(bytes)) return {*e, false};
    if (_isValidUtf8(bytes)) return {FileEncoding::utf8(), false};
    if (_looksLikeUtf16Le(bytes)) return {FileEncoding::utf16le(), false};
    if (const auto e = _guessEncoding(bytes)) return {*e, false};
    return {FileEncoding::utf8(), true};
}

QString decodeFileText(const QByteArray &bytes, const FileEncoding &encoding) {
    const QString &cs = encoding.charset;
    if (cs == u"utf8bom") {
        // Three bytes are cut off without being compared with the mark, so this charset is meant
        // for content that detection found to start with one.
        const auto text = strictUtf8(bytes.size() > 2 ? QByteArrayView(bytes).sliced(3) : QByteArrayView(bytes));
        if (!text) throw FileEncodingError(QStringLiteral("The file is not valid UTF-8 text"));
        return *text;
    }
    if (cs == u"utf16le" || cs == u"utf16be") return _decodeUtf16(bytes, cs == u"utf16le");
    if (cs == u"utf8") return lenientUtf8(bytes);
    const QByteArray codec = iconvName(cs);
    if (!codePageKnown(codec)) return lenientUtf8(bytes);
    const auto text = decodeWithCodePage(bytes, codec);
    return text ? *text : lenientUtf8(bytes);
}

QByteArray encodeFileText(const QString &text, const FileEncoding &encoding) {
    const QString &cs = encoding.charset;
    if (cs == u"utf8bom") return QByteArrayLiteral("\xEF\xBB\xBF") + text.toUtf8();
    if (cs == u"utf16le" || cs == u"utf16be") return _encodeUtf16(text, cs == u"utf16le");
    const QByteArray codec = iconvName(cs);
    if (cs == u"utf8" || !codePageKnown(codec)) return text.toUtf8();
    // Naming the byte order makes iconv take the input as plain units, with no mark expected at
    // the front.
    Iconv cd(codec, "UTF-16LE");
    const QByteArray utf16(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    qsizetype failedAt = -1;
    if (const auto bytes = cd.convert(utf16, &failedAt)) return *bytes;
    // Two bytes per code unit: a failure at byte 6 is unit 3 of the text.
    const qsizetype unit = failedAt / 2;
    char32_t character = unit < text.size() ? text[unit].unicode() : 0;
    // Joins a surrogate pair so that the message names the real character: D83D DE00 is shown as
    // U+1F600. Short values are padded to four digits, E9 to 00E9.
    if (QChar::isHighSurrogate(character) && unit + 1 < text.size() && text[unit + 1].isLowSurrogate())
        character = QChar::surrogateToUcs4(text[unit], text[unit + 1]);
    throw FileEncodingError(QStringLiteral("The character U+%1 cannot be written in the file's encoding (%2)")
                                .arg(QString::number(uint(character), 16).toUpper().rightJustified(4, u'0'), cs));
}

}  // namespace tl
