#pragma once
// A one-shot signal: completes once and tells whoever waits. A foreground sub-agent's wait ends
// when its background signal completes (the run moves to the background).
#include <QObject>

#include <memory>

namespace tl {

class OneShotSignal : public QObject {
    Q_OBJECT
public:
    bool isCompleted() const { return _completed; }
    /// Completes the signal; nothing when it already has.
    void complete() {
        if (_completed) return;
        _completed = true;
        Q_EMIT completed();
    }

Q_SIGNALS:
    void completed();

private:
    bool _completed = false;
};

using OneShotSignalPtr = std::shared_ptr<OneShotSignal>;

}  // namespace tl
