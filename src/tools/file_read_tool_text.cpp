/*
 * Decides which files may be read and by which reader, and reads plain text files as numbered
 * lines. The target and extension checks and readKindFor work on the path, while readTextFile
 * opens the file, decodes it, cuts out the requested lines and builds the ledger record. An
 * earlier record with the same range and modification time lets it answer with a short notice
 * instead. The last two functions interpret the JSON that a read produced: one as text for the
 * model, the other to tell whether lines were left out.
 */
#include "tools/file_read_tool_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <iconv.h>
#include <sys/stat.h>

#include "utils/file_tools_sandbox.h"
#include "utils/text.h"

namespace tl {

const QString kFileUnchangedNotice = QStringLiteral(
    "File unchanged since last read. The content from the earlier Read tool_result in this conversation is still "
    "current — refer to that instead of re-reading.");

namespace {

// Starts with a closing bracket because both refusals that use it end with an open one before the
// limit.
QString sizeRefusalTail() {
    return QStringLiteral(
        "). Use offset and limit parameters to read specific portions of the file, or search for specific content "
        "instead of reading the whole file.");
}

// Expects the extension in lower case with its dot, as fileExtensionLower is used here.
bool isImageExtension(const QString &ext) {
    return ext == QLatin1String(".png") || ext == QLatin1String(".jpg") || ext == QLatin1String(".jpeg") ||
           ext == QLatin1String(".gif") || ext == QLatin1String(".webp");
}

}  // namespace

bool isBlockedDevicePath(const QString &absolutePath) {
    static const QStringList kBlocked = {
        QStringLiteral("/dev/zero"),   QStringLiteral("/dev/random"), QStringLiteral("/dev/urandom"),
        QStringLiteral("/dev/full"),   QStringLiteral("/dev/stdin"),  QStringLiteral("/dev/tty"),
        QStringLiteral("/dev/console"), QStringLiteral("/dev/stdout"), QStringLiteral("/dev/stderr"),
        QStringLiteral("/dev/fd/0"),   QStringLiteral("/dev/fd/1"),   QStringLiteral("/dev/fd/2"),
    };
    // Compares the path as written. A symbolic link to such a device does not match here but is
    // caught by the file type check in checkReadTarget.
    if (kBlocked.contains(absolutePath)) return true;
    if (!absolutePath.startsWith(QLatin1String("/proc/"))) return false;
    // These are the standard streams of any process. The slash keeps descriptor 10 from matching
    // "/fd/0". The name test is needed because a stream redirected from a regular file would pass
    // the file type check.
    return absolutePath.endsWith(QLatin1String("/fd/0")) || absolutePath.endsWith(QLatin1String("/fd/1")) ||
           absolutePath.endsWith(QLatin1String("/fd/2"));
}

static QString blockedMessage(const QString &absolutePath) {
    return QStringLiteral("reading ") + absolutePath +
           QStringLiteral(" is disabled — it never returns (/dev/zero, /dev/tty, /proc/self/fd/0 and friends).");
}

void checkReadTarget(const ReadPathResolution &resolution) {
    if (resolution.isBase) throw FileToolRefusal(QStringLiteral("path must point to a file, not the root directory"));
    const QString &absolute = resolution.absolutePath;
    if (isBlockedDevicePath(absolute)) throw FileToolRefusal(blockedMessage(absolute));
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted and a dangling link
    // counts as missing.
    const bool exists = ::stat(QFile::encodeName(absolute).constData(), &st) == 0;
    // A directory gets the same answer as a missing file, including the hint about a similar name.
    if (!exists || S_ISDIR(st.st_mode)) {
        QString message = QStringLiteral("file does not exist: ") + resolution.path;
        if (const auto suggestion = similarFileSuggestion(absolute)) {
            message += QStringLiteral(". Did you mean ") + *suggestion + QStringLiteral("?");
        }
        throw FileToolRefusal(message);
    }
    // A character device, pipe or socket would block the read (or never end) like the
    // devices listed above.
    if (!S_ISREG(st.st_mode)) throw FileToolRefusal(blockedMessage(absolute));
}

std::optional<QString> similarFileSuggestion(const QString &absolutePath) {
    const QFileInfo requested(absolutePath);
    const QDir folder = requested.absoluteDir();
    if (!folder.exists()) return std::nullopt;
    const auto stem = [](const QString &name) {
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        // Only the last extension is cut, so "a.tar.gz" gives "a.tar". A leading dot is part of
        // the name, so ".env" stays whole.
        return dot <= 0 ? name : name.left(dot);
    };
    const QString wanted = stem(requested.fileName());
    const QFileInfoList entries =
        folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    // Finds a file of the same name with another extension, such as config.yaml for config.json.
    // The listing is unsorted, so with several candidates the first one listed wins.
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink() || !entry.isFile()) continue;
        if (stem(entry.fileName()) != wanted) continue;
        if (entry.absoluteFilePath() == requested.absoluteFilePath()) continue;
        return entry.fileName();
    }
    return std::nullopt;
}

void checkReadableExtension(const QString &absolutePath) {
    const QString ext = fileExtensionLower(absolutePath);
    // Images and PDF documents are exempt because they have readers of their own.
    if (FileToolsSandbox::hasBinaryExtension(absolutePath) && !isImageExtension(ext) && ext != QLatin1String(".pdf")) {
        throw FileToolRefusal(QStringLiteral("This tool cannot read binary files. The file appears to be a binary ") +
                              ext + QStringLiteral(" file. Please use appropriate tools for binary file analysis."));
    }
}

FileReadKind readKindFor(const QString &absolutePath) {
    const QString ext = fileExtensionLower(absolutePath);
    if (isImageExtension(ext)) return FileReadKind::image;
    if (ext == QLatin1String(".ipynb")) return FileReadKind::notebook;
    if (ext == QLatin1String(".pdf")) return FileReadKind::pdf;
    // Anything else, including a name without an extension, is read as text.
    return FileReadKind::text;
}

std::optional<QString> decodeGbk(const QByteArray &bytes) {
    // Naming the byte order keeps iconv from writing a byte order mark, and the units can then be
    // taken over as QChar on a little-endian machine.
    iconv_t cd = iconv_open("UTF-16LE", "GBK");
    if (cd == iconv_t(-1)) return std::nullopt;
    // The worst case is pure ASCII, where each input byte becomes one unit of 2 bytes.
    QByteArray out(bytes.size() * 2 + 16, Qt::Uninitialized);
    // iconv wants a non-const pointer for its input but does not change the bytes.
    char *in = const_cast<char *>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    char *outPtr = out.data();
    size_t outLeft = size_t(out.size());
    bool ok = true;
    // Empty input skips the loop and gives an empty text, not a failure.
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == size_t(-1)) {
            // Every GBK character takes at most 2 bytes and yields one UTF-16 unit, so the
            // buffer never runs out; any error is malformed or truncated input.
            ok = false;
            break;
        }
    }
    iconv_close(cd);
    if (!ok) return std::nullopt;
    // `outLeft` is what iconv left unused. For one ASCII byte and one two-byte character, the
    // buffer has 3 * 2 + 16 = 22 bytes, 18 remain, and 4 / 2 = 2 units are returned.
    const qsizetype written = out.size() - qsizetype(outLeft);
    return QString(reinterpret_cast<const QChar *>(out.constData()), written / 2);
}

QString decodeTextFileBytes(const QByteArray &bytes) {
    // UTF-8 must be tried first because many UTF-8 sequences are also valid GBK: the bytes C3 A9
    // would silently become a Chinese character instead of "é".
    if (auto text = decodeUtf8Strict(bytes)) return *text;
    if (auto text = decodeGbk(bytes)) return *text;
    throw FileToolRefusal(QStringLiteral("file is not valid UTF-8 or GBK text"));
}

QStringList splitTextLines(const QString &text) {
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            lines.append(text.mid(start, i - start));
            // Skips the second half of a CRLF pair, which would otherwise add an empty line.
            if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n')) ++i;
            start = i + 1;
        }
    }
    // A final line break opens no further line: "a\r\nb\n" gives "a" and "b", and an empty text
    // gives no lines.
    if (start < n) lines.append(text.mid(start));
    return lines;
}

std::optional<qint64> integerArgument(const Json &input, const char *key) {
    if (!input.is_object()) return std::nullopt;
    const auto it = input.find(key);
    if (it == input.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer()) return it->get<qint64>();
    // A fraction is cut towards zero, so 2.9 becomes 2. A number written as a string is treated as
    // absent.
    if (it->is_number()) return qint64(std::trunc(it->get<double>()));
    return std::nullopt;
}

TextReadOutcome readTextFile(const TextReadRequest &request, const std::optional<RecordedRead> &recorded) {
    const qint64 offset = request.offset.value_or(1);
    if (offset < 1) throw FileToolRefusal(QStringLiteral("offset must be >= 1"));
    if (request.limit && *request.limit < 1) throw FileToolRefusal(QStringLiteral("limit must be >= 1"));
    const QString &path = request.absolutePath;

    // Entries written by Edit and Write carry no offset, so a read after a write is never
    // answered as unchanged.
    if (recorded && !recorded->flag && recorded->offset == offset && recorded->limit == request.limit) {
        const auto modified = fileModifiedMs(path);
        if (modified && *modified == recorded->timestamp) {
            Json data = Json::object();
            data["path"] = request.displayPath;
            data["kind"] = "file_unchanged";
            data["deduplicated"] = true;
            data["content"] = kFileUnchangedNotice;
            // No new record is returned with the notice.
            return {data, std::nullopt};
        }
    }

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw StateError(QStringLiteral("cannot read ") + path + QStringLiteral(": ") + file.errorString());
    }
    const QByteArray head = file.read(kReadBinarySniffBytes);
    // Only the first kReadBinarySniffBytes bytes are searched for a zero byte, before the rest of
    // the file is loaded.
    if (head.contains('\0')) throw FileToolRefusal(QStringLiteral("file appears to be binary"));
    // readAll continues where the first read stopped, so the two parts make up the whole file. It
    // cannot report a failure itself, hence the check of error() below.
    const QByteArray bytes = head + file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw StateError(QStringLiteral("cannot read ") + path + QStringLiteral(": ") + file.errorString());
    }
    file.close();

    // The whole file is decoded and split even for a small range, since the total line count and
    // the ledger text need it.
    const QStringList lines = splitTextLines(decodeTextFileBytes(bytes));
    const qint64 total = lines.size();
    // An explicit limit lifts the size cap so that large files can be read in slices; an offset
    // alone does not. The token check below still bounds the slice.
    if (!request.limit && bytes.size() > kReadMaxSizeBytes) {
        throw FileToolRefusal(QStringLiteral("File content (") + formatByteSize(bytes.size()) +
                              QStringLiteral(") exceeds maximum allowed size (") + formatByteSize(kReadMaxSizeBytes) +
                              sizeRefusalTail());
    }
    const qint64 timestamp = fileModifiedMsOrNow(path);

    Json data = Json::object();
    data["path"] = request.displayPath;
    data["total_lines"] = total;
    data["start_line"] = offset;
    // With 10 lines, offset 10 returns the last line and offset 11 gets the warning. An empty file
    // lands here even with offset 1.
    if (offset - 1 >= total) {
        data["content"] = "";
        data["warning"] = total == 0 ? QStringLiteral("file exists but is empty")
                                     : QStringLiteral("offset (") + QString::number(offset) +
                                           QStringLiteral(") is beyond file end (") + QString::number(total) +
                                           QStringLiteral(" lines)");
        return {data, LedgerRecord{QString(), timestamp, offset, request.limit}};
    }

    // offset - 1 < total here, so capping the limit at total keeps the sum from overflowing.
    const qint64 end = request.limit ? std::min(offset - 1 + std::min(*request.limit, total), total) : total;
    const QStringList selected = lines.mid(offset - 1, end - (offset - 1));
    // The estimate covers the lines themselves, without the number prefixes added below.
    const qint64 tokens = estimateTokens(selected.join(QLatin1Char('\n')).size(), charsPerTokenFor(path));
    if (tokens > kReadMaxTokens) {
        throw FileToolRefusal(QStringLiteral("File content (") + QString::number(tokens) +
                              QStringLiteral(" tokens) exceeds maximum allowed tokens (") +
                              QString::number(kReadMaxTokens) + sizeRefusalTail());
    }
    QString content;
    qint64 number = offset;
    for (const QString &line : selected) {
        // Numbers are positions in the whole file, so a slice from offset 5 starts with 5.
        content += QString::number(number++) + QLatin1Char('\t') + line + QLatin1Char('\n');
    }
    data["lines_returned"] = qint64(selected.size());
    data["content"] = content;
    // The ledger gets the entire text even when only a slice was returned. Line ends are unified
    // and the final one is dropped: "a\r\nb\n" is kept as "a\nb".
    return {data, LedgerRecord{lines.join(QLatin1Char('\n')), timestamp, offset, request.limit}};
}

QString formatReadToolResult(const Json &data) {
    const QString content = jsonString(data, "content");
    // Text takes precedence, so the notice about an unchanged file passes through here. Even a
    // blank selected line has its number, which means empty content comes from the warning branch
    // of readTextFile.
    if (!content.isEmpty()) return content;
    const qint64 total = jsonInt(data, "total_lines", 0);
    if (total == 0) {
        return QStringLiteral("<system-reminder>Warning: the file exists but the contents are empty.</system-reminder>");
    }
    return QStringLiteral("<system-reminder>Warning: the file exists but is shorter than the provided offset (") +
           QString::number(jsonInt(data, "start_line", 1)) + QStringLiteral("). The file has ") +
           QString::number(total) + QStringLiteral(" lines.</system-reminder>");
}

bool isReadResultTruncated(const Json &result) {
    const Json *map = &result;
    // Accepts both the bare data object and a result that wraps it under "data".
    if (result.is_object() && result.contains("data") && result["data"].is_object()) map = &result["data"];
    if (!map->is_object()) return false;
    const auto returned = map->find("lines_returned");
    const auto total = map->find("total_lines");
    if (returned == map->end() || total == map->end()) return false;
    if (!returned->is_number_integer() || !total->is_number_integer()) return false;
    return returned->get<qint64>() < total->get<qint64>();
}

}  // namespace tl
