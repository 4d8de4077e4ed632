/*
 * Polls a transcript file and turns its messages into chat rows. start() sets the status and
 * launches the first read; each read passes through a future watcher to finishRead(), which
 * applies the messages, may move the status to completed and stops the poll timer. Rows are
 * rebuilt from the stored messages, so a change of display mode needs no new read.
 */
#include "app/tasks/subagent_transcript_model.h"

#include <QFutureWatcher>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace tl {

namespace {

// Empty unless setReaderForTesting has filled it; readSidechain() takes an empty function as the
// cue to use the worker thread.
SubagentTranscriptModel::Reader &sidechainReader() {
    static SubagentTranscriptModel::Reader reader;
    return reader;
}

ChatDisplayMode transcriptDisplayModeOf(const QString &name) {
    if (name == QLatin1String("quiet")) return ChatDisplayMode::quiet;
    if (name == QLatin1String("verbose")) return ChatDisplayMode::verbose;
    return ChatDisplayMode::normal;
}

}  // namespace

void SubagentTranscriptModel::setReaderForTesting(Reader reader) { sidechainReader() = std::move(reader); }

SubagentTranscriptModel::SubagentTranscriptModel(QObject *parent)
    : QObject(parent), _rows(new ChatRowListModel(this)), _poll(new QTimer(this)) {
    _poll->setInterval(800);
    connect(_poll, &QTimer::timeout, this, &SubagentTranscriptModel::readSidechain);
}

// The poll timer and the read watchers are children: closing the page stops them, and a read
// still running on its worker is simply not applied.
SubagentTranscriptModel::~SubagentTranscriptModel() = default;

void SubagentTranscriptModel::setPath(const QString &path) {
    if (path == _path) return;
    _path = path;
    Q_EMIT pathChanged();
}

void SubagentTranscriptModel::setInitialStatus(const QString &status) {
    if (status == _initialStatus) return;
    _initialStatus = status;
    Q_EMIT pathChanged();
}

void SubagentTranscriptModel::setDisplayMode(const QString &mode) {
    if (mode == _displayMode) return;
    _displayMode = mode;
    Q_EMIT displayModeChanged();
    refreshRows();
}

bool SubagentTranscriptModel::polling() const { return _poll->isActive(); }

void SubagentTranscriptModel::start() {
    if (_started) return;
    _started = true;
    _status = _initialStatus;
    Q_EMIT statusChanged();
    // Read now, because the timer's first tick comes only 800 ms later.
    readSidechain();
    if (running() && !_poll->isActive()) _poll->start();
}

void SubagentTranscriptModel::readSidechain() {
    const quint64 serial = ++_readSerial;
    const QString path = _path;
    QFuture<SidechainRead> future = sidechainReader() ? sidechainReader()(path)
                                                      : QtConcurrent::run([path] { return readSidechainFile(path); });
    auto *watcher = new QFutureWatcher<SidechainRead>(this);
    connect(watcher, &QFutureWatcher<SidechainRead>::finished, this, [this, watcher, serial] {
        watcher->deleteLater();
        // result() needs a future that holds one, so a cancelled or empty future is passed on as a
        // default SidechainRead.
        if (watcher->future().isCanceled() || watcher->future().resultCount() == 0) {
            finishRead(serial, SidechainRead{});
            return;
        }
        finishRead(serial, watcher->future().result());
    });
    watcher->setFuture(future);
}

void SubagentTranscriptModel::finishRead(quint64 serial, const SidechainRead &read) {
    // A read that started before the newest one already applied would show older content.
    if (serial <= _appliedSerial) return;
    // Failed reads count too. If read 5 finishes before read 4, this becomes 5 and read 4 is
    // dropped on arrival.
    _appliedSerial = serial;
    if (!read.ok) {
        // Missing file, empty path or a read error: the messages on screen stay.
        if (_loading) {
            _loading = false;
            Q_EMIT loadingChanged();
        }
        return;
    }
    // An unchanged line count is taken as unchanged content, which spares the rows a rebuild on
    // each poll. The _loading test lets a first read of 0 lines through, since _lastLineCount also
    // starts at 0.
    if (read.lineCount != _lastLineCount || _loading) {
        _lastLineCount = read.lineCount;
        _messages = read.messages;
        const bool wasLoading = _loading;
        _loading = false;
        // Settled before refreshRows(), which passes running() on to the rows.
        if (running() && inferSubagentCompleted(_messages)) {
            _status = QStringLiteral("completed");
            Q_EMIT statusChanged();
        }
        refreshRows();
        Q_EMIT messagesChanged();
        if (wasLoading) Q_EMIT loadingChanged();
    }
    // Failed reads return before this, so an active poll goes on and a file that appears later is
    // still picked up.
    if (!running()) _poll->stop();
}

void SubagentTranscriptModel::refreshRows() { _rows->setMessages(running(), _messages, transcriptDisplayModeOf(_displayMode)); }

}  // namespace tl
