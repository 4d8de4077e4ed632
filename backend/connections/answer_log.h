#pragma once
// The lines of the answers given ("[backend] GET /path -> 200"): gathered per loop and written
// on a thread of their own.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tl::backend {

/// Writes the answers' lines on a thread of its own. Written by the loops themselves, a write
/// to the log (standard error, a file on a busy disk) took up to tens of milliseconds now and
/// then, and every loop and the service's thread, which share the stream's lock, stood still
/// with it while their connections' requests waited unread. A writer that falls far behind
/// holds up whoever hands it more, so that the lines waiting stay bounded. What is handed over
/// is written before it ends.
class AnswerLogWriter {
public:
    AnswerLogWriter() : _thread([this] { run(); }) {}
    ~AnswerLogWriter();
    AnswerLogWriter(const AnswerLogWriter &) = delete;
    AnswerLogWriter &operator=(const AnswerLogWriter &) = delete;

    /// Takes `lines` (one or more, without the last line's end) to be written.
    void hand(QByteArray &lines);

private:
    static constexpr qsizetype kMaxWaitingBytes = 4 * 1024 * 1024;
    /// How long the writer gathers lines before it writes them, unless this many have come.
    static constexpr std::chrono::milliseconds kGather{10};
    static constexpr qsizetype kPromptBytes = 256 * 1024;

    void run();

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _room;
    QByteArray _waiting;
    bool _stopping = false;
    std::thread _thread;  // last: starts once the rest is set up
};

/// The lines of the answers a loop gives, handed to the writer together once the loop has
/// nothing more to do for the moment (before its event loop waits) rather than one each: under
/// load, one write per answer to a log shared by every loop took more time than some reads. The
/// lines are the ones written for every other answer, in their order.
class AnswerLog : public QObject {
public:
    /// Without a writer, the lines are written on the loop's own thread.
    explicit AnswerLog(std::shared_ptr<AnswerLogWriter> writer);
    ~AnswerLog() override { flush(); }
    const std::shared_ptr<AnswerLogWriter> &writer() const { return _writer; }
    void add(const QByteArray &method, const QString &path, int status);
    static QByteArray lineOf(const QByteArray &method, const QString &path, int status);
    void flush();

private:
    static constexpr qsizetype kFlushBytes = 16 * 1024;
    static constexpr int kLatestMs = 1000;
    std::shared_ptr<AnswerLogWriter> _writer;
    QByteArray _lines;
    QTimer _due;
    bool _watching = false;
};

}  // namespace tl::backend
