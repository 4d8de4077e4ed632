/*
 * Lets coroutines await the event without missing an earlier completion.
 */
#include "utils/shell/one_shot_event.h"

#include <qcoro/qcorosignal.h>

namespace tl {

QCoro::Task<void> OneShotEvent::wait() {
    if (_done) co_return;
    co_await qCoro(this, &OneShotEvent::completed);
}

}  // namespace tl
