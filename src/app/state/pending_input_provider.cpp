/*
 * Keeps short-lived values until the interface picks them up, and signals when they change. Input
 * is stored per conversation, while the composer text and the command view are single slots that
 * ignore an unchanged value.
 */
#include "app/state/pending_input_provider.h"

namespace tl {

std::optional<QString> PendingInputProvider::pendingInput(const QString &conversationId) const {
    auto it = _inputs.constFind(conversationId);
    if (it == _inputs.constEnd()) return std::nullopt;
    return *it;
}

void PendingInputProvider::setPendingInput(const QString &conversationId, std::optional<QString> text) {
    if (text) _inputs.insert(conversationId, *text);
    else if (!_inputs.remove(conversationId)) return;
    Q_EMIT pendingInputChanged(conversationId);
}

void PendingInputProvider::dropConversation(const QString &conversationId) { _inputs.remove(conversationId); }

void PendingInputProvider::setPendingComposerAppend(std::optional<QString> text) {
    if (_append == text) return;
    _append = std::move(text);
    Q_EMIT pendingComposerAppendChanged();
}

std::optional<QString> PendingInputProvider::takePendingComposerAppend() {
    if (!_append || _append->isEmpty()) return std::nullopt;
    std::optional<QString> taken = std::move(_append);
    // Emptied before the signal, so a slot that tries to take again gets nothing.
    _append.reset();
    Q_EMIT pendingComposerAppendChanged();
    return taken;
}

void PendingInputProvider::setLocalCommandView(QObject *view) {
    if (_view == view) return;
    _view = view;
    Q_EMIT localCommandViewChanged();
}

}  // namespace tl
