#include "utils/abort_signal.h"

#include <qcoro/qcorosignal.h>

namespace tl {

void AbortSignal::abort() {
    if (_aborted) return;
    _aborted = true;
    Q_EMIT abortedChanged();
    // Copy first: a listener may register another listener, which then runs at once.
    auto listeners = std::move(_listeners);
    _listeners.clear();
    for (auto &listener : listeners) listener();
}

void AbortSignal::addAbortListener(Listener listener) {
    if (_aborted) {
        listener();
        return;
    }
    _listeners.push_back(std::move(listener));
}

QCoro::Task<void> AbortSignal::onAborted() {
    if (_aborted) co_return;
    co_await qCoro(this, &AbortSignal::abortedChanged);
}

}  // namespace tl
