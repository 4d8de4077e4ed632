#pragma once
// A one-shot completion carrying an int, awaitable from a coroutine. The first fire() wins;
// the awaiting coroutine resumes in a later step of the event loop, never inside fire(), so a
// signal handler that fires it is not re-entered by the resumed code.
#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <memory>
#include <optional>

namespace tl {

class HookLatch {
public:
    void fire(int value) {
        if (_value) return;
        _value = value;
        if (auto waiter = std::exchange(_waiter, {})) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        }
    }
    bool fired() const { return _value.has_value(); }
    std::optional<int> value() const { return _value; }

    bool await_ready() const noexcept { return _value.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { _waiter = handle; }
    int await_resume() const { return *_value; }

private:
    std::optional<int> _value;
    std::coroutine_handle<> _waiter;
};

using HookLatchPtr = std::shared_ptr<HookLatch>;
inline HookLatchPtr makeHookLatch() { return std::make_shared<HookLatch>(); }

}  // namespace tl
