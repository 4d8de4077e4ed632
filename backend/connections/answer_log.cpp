#include "connections/answer_log.h"

#include <QAbstractEventDispatcher>

#include "utils/log.h"

namespace tl::backend {

AnswerLogWriter::~AnswerLogWriter() {
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
    _thread.join();
}

void AnswerLogWriter::hand(QByteArray &lines) {
    std::unique_lock lock(_mutex);
    _room.wait(lock, [this] { return _waiting.size() < kMaxWaitingBytes; });
    const bool wasEmpty = _waiting.isEmpty();
    const bool wasShort = _waiting.size() < kPromptBytes;
    if (!wasEmpty) _waiting += '\n';
    _waiting += lines;
    lines.clear();
    const bool wake = wasEmpty || (wasShort && _waiting.size() >= kPromptBytes);
    lock.unlock();
    // Otherwise the writer is gathering, or writing and looks for more before it sleeps.
    if (wake) _wake.notify_one();
}

void AnswerLogWriter::run() {
    std::unique_lock lock(_mutex);
    while (true) {
        _wake.wait(lock, [this] { return _stopping || !_waiting.isEmpty(); });
        // The lines of the next moments are gathered first: woken for every turn of every
        // loop, this thread took the processors' time from the loops on a busy machine.
        _wake.wait_for(lock, kGather, [this] { return _stopping || _waiting.size() >= kPromptBytes; });
        if (_waiting.isEmpty()) return;
        const QByteArray lines = std::exchange(_waiting, {});
        lock.unlock();
        _room.notify_all();
        logLine(QString::fromUtf8(lines));
        lock.lock();
    }
}

AnswerLog::AnswerLog(std::shared_ptr<AnswerLogWriter> writer) : _writer(std::move(writer)) {
    _due.setSingleShot(true);
    _due.setInterval(kLatestMs);
    connect(&_due, &QTimer::timeout, this, &AnswerLog::flush);
}

void AnswerLog::add(const QByteArray &method, const QString &path, int status) {
    if (!_watching) {
        // The loop's own dispatcher exists once its thread runs.
        if (auto *dispatcher = QAbstractEventDispatcher::instance(thread())) {
            connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &AnswerLog::flush);
            _watching = true;
        }
    }
    if (_lines.isEmpty()) {
        // A loop that never idles (the service's thread under steady load) would hold its
        // lines for as long as the load lasts: they go at most a second late.
        if (!_due.isActive()) _due.start();
    } else {
        _lines += '\n';
    }
    _lines += lineOf(method, path, status);
    if (!_watching || _lines.size() >= kFlushBytes) flush();
}

QByteArray AnswerLog::lineOf(const QByteArray &method, const QString &path, int status) {
    return "[backend] " + method + ' ' + path.toUtf8() + " -> " + QByteArray::number(status);
}

void AnswerLog::flush() {
    if (_lines.isEmpty()) return;
    _due.stop();
    if (_writer) return _writer->hand(_lines);
    logLine(QString::fromUtf8(_lines));
    _lines.clear();
}

}  // namespace tl::backend
