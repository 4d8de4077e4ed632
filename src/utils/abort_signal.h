#pragma once
// One-shot cancellation shared by every long-running operation. Everything runs on the event
// loop thread: listeners run synchronously inside abort(), awaiters of waitAborted() resume in
// a later step of the loop.
#include <QObject>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <vector>

namespace tl {

class AbortSignal : public QObject {
    Q_OBJECT
public:
    using Listener = std::function<void()>;

    AbortSignal() = default;
    /// Raises the signal. Safe to call any number of times; only the first call acts.
    void abort();
    /// Registers a listener; when already aborted it runs at once and is not kept.
    void addAbortListener(Listener listener);
    bool aborted() const { return _aborted; }
    /// Completes once the signal is aborted (at once when it already is). Never completes for a
    /// signal that is never aborted, so race it against the operation's own outcome.
    QCoro::Task<void> onAborted();

Q_SIGNALS:
    void abortedChanged();

private:
    bool _aborted = false;
    std::vector<Listener> _listeners;
};

using AbortSignalPtr = std::shared_ptr<AbortSignal>;
inline AbortSignalPtr makeAbortSignal() { return std::make_shared<AbortSignal>(); }

/// The handle by which a chat session cancels the turn that is running.
class TurnCancelToken {
public:
    TurnCancelToken() : _signal(makeAbortSignal()) {}
    void cancel() { _signal->abort(); }
    bool isCancelled() const { return _signal->aborted(); }
    const AbortSignalPtr &signal() const { return _signal; }

private:
    AbortSignalPtr _signal;
};

}  // namespace tl
