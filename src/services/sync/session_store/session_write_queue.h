#pragma once
// The per-session write queue: one lock per session, handed from one write to the next in
// arrival order. A failed write releases it like a successful one, so it never blocks later
// writes; different sessions never wait for each other.
#include <QTimer>

#include <coroutine>
#include <deque>
#include <memory>

namespace tl {

struct SessionWriteLock {
    bool busy = false;
    std::deque<std::coroutine_handle<>> waiters;
};

/// `co_await SessionWriteAwaiter{lock}` waits for the session's earlier writes.
struct SessionWriteAwaiter {
    std::shared_ptr<SessionWriteLock> lock;
    bool await_ready() const noexcept {
        if (lock->busy) return false;
        lock->busy = true;
        return true;
    }
    void await_suspend(std::coroutine_handle<> handle) const { lock->waiters.push_back(handle); }
    void await_resume() const noexcept {}
};

/// Releases the lock when the write ends, however it ends.
class SessionWriteGuard {
public:
    explicit SessionWriteGuard(std::shared_ptr<SessionWriteLock> lock) : _lock(std::move(lock)) {}
    SessionWriteGuard(const SessionWriteGuard &) = delete;
    SessionWriteGuard &operator=(const SessionWriteGuard &) = delete;
    ~SessionWriteGuard() {
        if (_lock->waiters.empty()) {
            _lock->busy = false;
            return;
        }
        // Hand the lock straight to the next write, resumed from the event loop rather than
        // inside the finishing write's frame.
        std::coroutine_handle<> next = _lock->waiters.front();
        _lock->waiters.pop_front();
        QTimer::singleShot(0, [next] { next.resume(); });
    }

private:
    std::shared_ptr<SessionWriteLock> _lock;
};

}  // namespace tl
