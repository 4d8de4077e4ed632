#pragma once
// Splits a byte stream from a child process or a socket into lines (LF, CR LF or CR, also when
// a CR LF pair is cut between two chunks) with a maximum line length, so that a peer that
// never ends its line cannot make us buffer without limit.
#include <QByteArray>
#include <QList>

#include "utils/errors.h"

namespace tl {

/// A line passed the splitter's maximum length (the `failOnLongLine` kind).
class LineTooLongError : public TlError {
public:
    using TlError::TlError;
};

class LineSplitter {
public:
    /// What happens to a line longer than the maximum.
    enum class Overflow {
        Fail,      // feed() throws LineTooLongError: the stream is no longer usable
        DropRest,  // the line is cut at the maximum; the rest up to its end is dropped and counted
    };

    LineSplitter(qsizetype maxLineBytes, Overflow overflow) : _maxLineBytes(maxLineBytes), _overflow(overflow) {}

    /// The complete lines in `chunk` (without their line ends).
    QList<QByteArray> feed(const QByteArray &chunk);
    /// The last line when the stream ended without a line end (nothing when it was empty).
    QList<QByteArray> finish();

    qsizetype maxLineBytes() const { return _maxLineBytes; }
    /// Bytes dropped from overlong lines so far (DropRest).
    qint64 droppedBytes() const { return _droppedBytes; }

private:
    void endLine(QList<QByteArray> &lines);

    qsizetype _maxLineBytes;
    Overflow _overflow;
    QByteArray _pending;
    bool _lastWasCr = false;
    qint64 _droppedBytes = 0;
};

}  // namespace tl
