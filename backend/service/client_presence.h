#pragma once
// Whether the client of a request is still there to take its answer. The HTTP server marks it
// gone when the request's connection ends before the answer was written; a function that waits on
// the network (a model's plain answer) watches it, so that it ends its own upstream request rather
// than run it to the end for nobody. It travels with the request through the service's queue.
#include <QObject>

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tl::backend {

class ClientPresence {
public:
    /// The client has gone; from any thread. Each watcher is called on its context's thread.
    void markGone() {
        const std::lock_guard guard(_lock);
        if (std::exchange(_gone, true)) return;
        for (auto &[context, onGone] : std::exchange(_watchers, {}))
            QMetaObject::invokeMethod(context, std::move(onGone), Qt::QueuedConnection);
    }
    bool gone() const {
        const std::lock_guard guard(_lock);
        return _gone;
    }
    /// Calls `onGone` on `context`'s thread once the client has gone (soon, when it has already).
    /// `context` calls `unwatch` before it goes: a call on its way to it then goes with it.
    void watch(QObject *context, std::function<void()> onGone) {
        const std::lock_guard guard(_lock);
        if (_gone) QMetaObject::invokeMethod(context, std::move(onGone), Qt::QueuedConnection);
        else _watchers.emplace_back(context, std::move(onGone));
    }
    void unwatch(QObject *context) {
        const std::lock_guard guard(_lock);
        std::erase_if(_watchers, [context](const auto &watcher) { return watcher.first == context; });
    }

private:
    mutable std::mutex _lock;
    bool _gone = false;
    std::vector<std::pair<QObject *, std::function<void()>>> _watchers;
};

}  // namespace tl::backend
