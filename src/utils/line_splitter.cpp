/*
 * Cuts incoming chunks at line ends, keeping the unfinished line in `_pending` between calls to
 * feed(). finish() hands out that remainder once the stream has ended. `_lastWasCr` also outlives
 * a call, so a CR LF pair split over two chunks still ends one line.
 */
#include "utils/line_splitter.h"

namespace tl {

void LineSplitter::endLine(QList<QByteArray> &lines) {
    lines.push_back(_pending);
    _pending.clear();
}

QList<QByteArray> LineSplitter::feed(const QByteArray &chunk) {
    QList<QByteArray> lines;
    const char *data = chunk.constData();
    const qsizetype size = chunk.size();
    qsizetype i = 0;
    while (i < size) {
        // This LF belongs to the CR before it, whose line is already out; without the skip an
        // extra empty line would follow.
        if (_lastWasCr && data[i] == '\n') {
            _lastWasCr = false;
            ++i;
            continue;
        }
        _lastWasCr = false;
        // The run of bytes up to the next line end is taken whole.
        qsizetype end = i;
        while (end < size && data[end] != '\n' && data[end] != '\r') ++end;
        const qsizetype run = end - i;
        // Never negative, as `_pending` is not filled past the maximum. With a maximum of 4, "ab"
        // pending and a run of "cdefg", DropRest keeps "abcd" and counts 3 dropped bytes.
        const qsizetype room = _maxLineBytes - _pending.size();
        if (run <= room) {
            _pending.append(data + i, run);
        } else if (_overflow == Overflow::Fail) {
            const qsizetype length = _pending.size() + run;
            _pending.clear();
            throw LineTooLongError(QStringLiteral("a line longer than %1 bytes (%2 bytes so far without a line end)")
                                       .arg(_maxLineBytes)
                                       .arg(length));
        } else {
            _pending.append(data + i, room);
            _droppedBytes += run - room;
        }
        i = end;
        if (i < size) {
            _lastWasCr = data[i] == '\r';
            endLine(lines);
            ++i;
        }
    }
    return lines;
}

QList<QByteArray> LineSplitter::finish() {
    QList<QByteArray> lines;
    if (!_pending.isEmpty()) endLine(lines);
    _pending.clear();
    return lines;
}

}  // namespace tl
