/*
 * Waits for the in-memory settings by polling, because a change of `loaded` sends no signal.
 */
#include "bootstrap/ai_settings_source.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

namespace tl {

QCoro::Task<bool> InMemoryAiSettings::waitUntilLoaded(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // A zero limit skips the loop and returns the flag as it stands.
    while (!loaded && std::chrono::steady_clock::now() < end) {
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(20);
        co_await tick;
    }
    co_return loaded;
}

}  // namespace tl
