#pragma once
// An event that happens at most once and can be awaited by any number of coroutines, before
// or after it happened.
#include <QObject>

#include <qcoro/qcorotask.h>

namespace tl {

class OneShotEvent : public QObject {
    Q_OBJECT
public:
    OneShotEvent() = default;
    /// Completes the event; later calls do nothing. Returns whether this call completed it.
    bool complete() {
        if (_done) return false;
        _done = true;
        Q_EMIT completed();
        return true;
    }
    bool isCompleted() const { return _done; }
    QCoro::Task<void> wait();

Q_SIGNALS:
    void completed();

private:
    bool _done = false;
};

}  // namespace tl
