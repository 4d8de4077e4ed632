/*
 * Keeps the set of conversations being checked and emits changed() only when set() really flips
 * one.
 */
#include "services/state/auto_mode_checking.h"

namespace tl {

void AutoModeCheckingState::set(const QString &conversationId, bool checking) {
    if (isChecking(conversationId) == checking) return;
    if (checking) _checking.insert(conversationId);
    else _checking.remove(conversationId);
    Q_EMIT changed(conversationId);
}

}  // namespace tl
