#pragma once
// A one-shot completion carrying an int, awaitable from a coroutine (`co_await latch->wait()`).
// The first fire() wins; the awaiting coroutine resumes in a later step of the event loop,
// never inside fire(), so a signal handler that fires it is not re-entered by the resumed code.
#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <limits>
#include <memory>
#include <optional>

namespace tl {

class HookLatch {
public:
    HookLatch() = default;
    HookLatch(const HookLatch &) = delete;
    HookLatch &operator=(const HookLatch &) = delete;

    void fire(int value) {
        if (_value) return;
        _value = value;
        if (auto waiter = std::exchange(_waiter, {})) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        }
    }
    bool fired() const { return _value.has_value(); }
    std::optional<int> value() const { return _value; }

    // The awaiter only points at the latch, so copies made by the compiler are harmless.
    struct Awaiter {
        HookLatch *latch;
        bool await_ready() const noexcept { return latch->_value.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept { latch->_waiter = handle; }
        int await_resume() const { return *latch->_value; }
    };
    Awaiter wait() { return Awaiter{this}; }

private:
    std::optional<int> _value;
    std::coroutine_handle<> _waiter;
};

/// A time limit as a timer can take it: negative limits end at once, huge ones are capped
/// (a timer refuses both and would otherwise never fire).
inline std::chrono::milliseconds hookTimerLimit(std::chrono::milliseconds limit) {
    return std::clamp(limit, std::chrono::milliseconds(0), std::chrono::milliseconds(std::numeric_limits<int>::max()));
}

using HookLatchPtr = std::shared_ptr<HookLatch>;
inline HookLatchPtr makeHookLatch() { return std::make_shared<HookLatch>(); }

}  // namespace tl
