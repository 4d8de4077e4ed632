#include "services/sync/session_store/session_transcript_io.h"

#include <QByteArrayView>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <numeric>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include "types/message.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/json_parse.h"

namespace tl {

FileStamp fileStamp(const QString &path) {
    FileStamp stamp;
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return stamp;
    stamp.size = qint64(st.st_size);
    stamp.mtimeUs = qint64(st.st_mtim.tv_sec) * 1'000'000 + qint64(st.st_mtim.tv_nsec) / 1000;
#else
    const QFileInfo info(path);
    if (!info.isFile()) return stamp;
    stamp.size = info.size();
    stamp.mtimeUs = info.lastModified().toMSecsSinceEpoch() * 1000;
#endif
    stamp.exists = true;
    return stamp;
}

namespace {

std::optional<ParsedLine> parseTranscriptLine(QByteArrayView line) {
    Json object = parseJson(std::string_view(line.data(), line.size())).value_or(Json());
    if (!object.is_object()) return std::nullopt;
    try {
        ParsedLine parsed;
        parsed.hasParentKey = object.contains("parent_uuid");
        parsed.message = Message::fromJson(object);
        if (!parsed.message) return std::nullopt;
        return parsed;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

}  // namespace

void logIncompleteTail(const QString &sessionId) {
    logLine(QStringLiteral("[SessionStore] skipped the incomplete last line of session ") + sessionId);
}

std::vector<ParsedLine> parseTranscriptBytes(const QByteArray &bytes, const QString &sessionId, bool *incompleteTail) {
    std::vector<ParsedLine> out;
    // What follows the last line end is a line still being written or cut short by a crash.
    const qsizetype lastEnd = bytes.lastIndexOf('\n');
    const QByteArrayView complete(bytes.constData(), lastEnd + 1);
    const QByteArrayView tail(bytes.constData() + lastEnd + 1, bytes.size() - lastEnd - 1);
    if (!complete.isValidUtf8())
        throw StateError(QStringLiteral("Transcript of session ") + sessionId + QStringLiteral(" is not valid UTF-8"));

    // Lines decode independently: a long transcript is cut at line ends into slices that decode
    // on several threads, their messages then joined in order.
    constexpr qsizetype kSliceBytes = 1 << 20;
    std::vector<QByteArrayView> slices;
    for (qsizetype start = 0; start < complete.size();) {
        qsizetype end = std::min(complete.size(), start + kSliceBytes);
        if (end < complete.size()) end = complete.indexOf('\n', end - 1) + 1;
        slices.push_back(complete.sliced(start, end - start));
        start = end;
    }
    std::vector<std::vector<ParsedLine>> decoded(slices.size());
    const auto decodeSlice = [&](size_t i) {
        const QByteArrayView slice = slices[i];
        qsizetype start = 0;
        while (start < slice.size()) {
            qsizetype end = slice.indexOf('\n', start);
            if (end < 0) end = slice.size();
            const QByteArrayView line = slice.sliced(start, end - start).trimmed();
            start = end + 1;
            if (line.isEmpty()) continue;
            if (auto parsed = parseTranscriptLine(line)) decoded[i].push_back(std::move(*parsed));
        }
    };
    if (slices.size() == 1) {
        decodeSlice(0);
    } else {
        std::vector<size_t> order(slices.size());
        std::iota(order.begin(), order.end(), size_t(0));
        QtConcurrent::blockingMap(order, decodeSlice);
    }
    for (std::vector<ParsedLine> &part : decoded)
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    const QByteArrayView last = tail.trimmed();
    if (!last.isEmpty()) {
        std::optional<ParsedLine> parsed;
        if (last.isValidUtf8()) parsed = parseTranscriptLine(last);
        if (parsed) out.push_back(std::move(*parsed));
        else if (incompleteTail) *incompleteTail = true;
        else logIncompleteTail(sessionId);
    }
    return out;
}

std::vector<ParsedLine> readTranscriptFile(const QString &path, const QString &sessionId, bool *incompleteTail) {
    QFile file(path);
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Cannot read ") + path);
    return parseTranscriptBytes(file.readAll(), sessionId, incompleteTail);
}

void appendWholeLines(const QString &path, const QByteArray &lines) {
    QFile file(path);
    // Unbuffered: a failed write is known at once, with nothing left in a buffer to write later.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        throw StateError(QStringLiteral("Cannot open ") + path + QStringLiteral(": ") + fileErrorText(file));
    qint64 end = file.size();
    char last = '\n';
    if (end > 0 && (!file.seek(end - 1) || !file.getChar(&last)))
        throw StateError(QStringLiteral("Cannot read ") + path + QStringLiteral(": ") + file.errorString());
    if (last != '\n') {
        // A file that does not end with a line end holds a line whose write never finished
        // (nobody was told it succeeded): drop it, so the file keeps only whole lines.
        const qint64 window = std::min<qint64>(end, 1 << 20);
        qint64 keep = -1;
        for (qint64 from = end; from > 0 && keep < 0;) {
            const qint64 start = std::max<qint64>(0, from - window);
            file.seek(start);
            const QByteArray chunk = file.read(from - start);
            const qsizetype at = chunk.lastIndexOf('\n');
            if (at >= 0) keep = start + at + 1;
            else if (start == 0) keep = 0;
            from = start;
        }
        if (keep < end) {
            logLine(QStringLiteral("[SessionStore] dropped an incomplete last line of ") + path);
            if (!file.resize(keep)) throw StateError(QStringLiteral("Cannot repair ") + path);
            end = keep;
        }
    }
    file.seek(end);
    if (!writeAllBytes(file, lines)) {
        const QString error = fileErrorText(file);
        // What did reach the disk is cut off again: the file keeps its whole lines only.
        if (!file.resize(end)) logLine(QStringLiteral("[SessionStore] cannot cut a failed append off ") + path);
        file.close();
        throw StateError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + error);
    }
    file.close();
}

void writeWholeFile(const QString &path, const QByteArray &bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !writeAllBytes(file, bytes) || !file.commit())
        throw StateError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + fileErrorText(file));
}

}  // namespace tl
