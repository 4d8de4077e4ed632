#pragma once
// Runs a coroutine to its end on a nested event loop and hands back its result or its exception,
// for the places that must block on one: the program's start and end, and tests.
// QCoro::waitFor is no substitute: its loop is quit only after a successful await, so a task
// that throws leaves it waiting for ever.
#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace tl {

/// With a `limit`, a task still running when it passes throws std::runtime_error(`limitMessage`).
template <typename T>
T waitForTask(QCoro::Task<T> task, std::optional<std::chrono::milliseconds> limit = std::nullopt,
              const char *limitMessage = "the task did not finish within its time limit") {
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
        if (limit) QTimer::singleShot(*limit, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!done) throw std::runtime_error(limitMessage);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tl
