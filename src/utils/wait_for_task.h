#pragma once
// Runs a coroutine to its end on a nested event loop and hands back its result or its exception.
// QCoro::waitFor never returns when the task throws: its loop is quit only after a successful
// await.
#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace tl {

/// With a `timeout`, a task still running when it passes throws std::runtime_error(`timeoutMessage`).
template <typename T>
T waitForTask(QCoro::Task<T> task, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
              const char *timeoutMessage = "the task did not finish within its time limit") {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    auto driver = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result = true;
            } else {
                result.emplace(co_await std::move(task));
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = driver();
    if (!done) {
        if (timeout) QTimer::singleShot(*timeout, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!done) throw std::runtime_error(timeoutMessage);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tl
