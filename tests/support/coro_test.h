#pragma once
// Runs a coroutine to completion on the test's event loop, with a time limit.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>

#include "utils/wait_for_task.h"

namespace tl::test {

// The instrumented build runs several times slower; a wait that only bounds a failure there
// gets the same headroom it has in the normal build. The limits below are given in the normal
// build's time, a test's own as well as the defaults, and stretched by this factor.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowBuildFactor = 3;
#else
inline constexpr int kSlowBuildFactor = 1;
#endif

template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return tl::waitForTask(std::move(task), timeout * kSlowBuildFactor, "coroutine did not finish within the test's time limit");
}

/// Spins the event loop for `ms` milliseconds (lets timers and sockets make progress).
inline void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

/// Spins until `predicate` holds or `timeoutMs` passes; returns whether it held.
template <typename Pred>
bool spinUntil(Pred predicate, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!predicate()) {
        if (timer.elapsed() > qint64(timeoutMs) * kSlowBuildFactor) return false;
        spin(5);
    }
    return true;
}

}  // namespace tl::test
