/*
 * Answers the file tools' small questions about a path or a text: when it changed, whether it is a
 * plain file, what its extension is, how many tokens or lines it amounts to. The whole-file reader
 * goes through the strict decoder, and both it and the atomic writer turn failures into StateError
 * with the path in the message. The two stat helpers instead report failure as no value or false,
 * so callers must choose what a missing file means. Nothing here changes shared state.
 */
#include "tools/file_tool_common.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cmath>
#include <sys/stat.h>

#include "utils/atomic_file.h"

namespace tl {

std::optional<qint64> fileModifiedMs(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    const qint64 seconds = st.st_mtim.tv_sec;
    const qint64 nanos = st.st_mtim.tv_nsec;
    // Floor towards minus infinity: nanoseconds are never negative, so this is exact.
    return seconds * 1000 + nanos / 1000000;
}

qint64 fileModifiedMsOrNow(const QString &path) {
    if (const auto ms = fileModifiedMs(path)) return *ms;
    return QDateTime::currentMSecsSinceEpoch();
}

bool isRegularFile(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
    return S_ISREG(st.st_mode);
}

std::optional<QString> decodeUtf8Strict(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    // Decoding doesn't stop at malformed bytes, it substitutes replacement characters, so the
    // error state has to be asked for afterwards.
    if (decoder.hasError()) return std::nullopt;
    return text;
}

QString readUtf8File(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw StateError(QStringLiteral("cannot read ") + path + QStringLiteral(": ") + file.errorString());
    }
    const QByteArray bytes = file.readAll();
    // A failed read can still return bytes, or none like an empty file, so the error is checked
    // before decoding.
    if (file.error() != QFileDevice::NoError) {
        throw StateError(QStringLiteral("cannot read ") + path + QStringLiteral(": ") + file.errorString());
    }
    auto text = decodeUtf8Strict(bytes);
    if (!text) throw StateError(QStringLiteral("file is not valid UTF-8 text: ") + path);
    return *text;
}

void writeUtf8FileAtomic(const QString &path, const QString &text) {
    QString error;
    if (!writeFileAtomic(path, text.toUtf8(), &error)) {
        throw StateError(QStringLiteral("cannot write ") + path + QStringLiteral(": ") + error);
    }
}

qint64 estimateTokens(qsizetype utf16Units, int charsPerToken) {
    // For example, 10 units at 4 per token give 2.5, which rounds to 3.
    return qint64(std::llround(double(utf16Units) / double(charsPerToken)));
}

QString fileExtensionLower(const QString &path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Covers both no dot (-1) and a leading dot (0); "a.tar.GZ" gives ".gz".
    if (dot <= 0) return {};
    return name.mid(dot).toLower();
}

int charsPerTokenFor(const QString &path) {
    const QString ext = fileExtensionLower(path);
    if (ext == QLatin1String(".json") || ext == QLatin1String(".jsonl") || ext == QLatin1String(".jsonc")) return 2;
    return 4;
}

// "a\r\nb\n" holds two line feeds, hence 3 pieces.
qint64 countLineBreakPieces(const QString &text) {
    // Splitting at "\n" and at "\r\n" gives the same number of pieces: one more than the
    // number of line feeds.
    return qint64(text.count(QLatin1Char('\n'))) + 1;
}

QString writeOutsideScopeMessage(const QString &displayPath) {
    return QStringLiteral("write rejected — path outside the permitted scope: ") + displayPath;
}

const QString &fileNotReadYetMessage() {
    static const QString text = QStringLiteral("File has not been read yet. Read it first before writing to it.");
    return text;
}

}  // namespace tl
