#pragma once
// How the bytes of a file the code editor opens are read as text and written back: the encoding
// is detected once at load and used again at save, so that saving never changes a file's
// encoding behind the user's back. The legacy East Asian code pages go through iconv.
#include <QByteArray>
#include <QHashFunctions>
#include <QString>

#include "utils/errors.h"

namespace tl {

struct FileEncoding {
    /// "utf8", "utf8bom", "utf16le", "utf16be", or the name of a legacy code page.
    QString charset;

    static FileEncoding utf8() { return {QStringLiteral("utf8")}; }
    static FileEncoding utf8bom() { return {QStringLiteral("utf8bom")}; }
    static FileEncoding utf16le() { return {QStringLiteral("utf16le")}; }
    static FileEncoding utf16be() { return {QStringLiteral("utf16be")}; }
    static FileEncoding other(const QString &name) { return {name}; }

    bool operator==(const FileEncoding &) const = default;
};

inline size_t qHash(const FileEncoding &e, size_t seed = 0) { return qHash(e.charset, seed); }

struct FileEncodingDetection {
    FileEncoding encoding = FileEncoding::utf8();
    /// No encoding fitted; `encoding` is then "utf8".
    bool looksBinary = false;
    bool operator==(const FileEncodingDetection &) const = default;
};

/// Bytes that cannot be turned into text, or text that cannot be turned into the file's bytes.
/// The message is shown to the user as it is.
class FileEncodingError : public TlError {
public:
    using TlError::TlError;
};

/// Decides how the whole content of a file is to be read.
FileEncodingDetection detectFileEncoding(const QByteArray &bytes);
/// The text of `bytes`; throws `FileEncodingError` only for "utf8bom" content that is not UTF-8.
QString decodeFileText(const QByteArray &bytes, const FileEncoding &encoding);
/// The bytes of `text` in `encoding`. Throws `FileEncodingError` when a legacy code page cannot
/// represent a character of the text: writing a substitute would lose it without a word.
QByteArray encodeFileText(const QString &text, const FileEncoding &encoding);

}  // namespace tl
