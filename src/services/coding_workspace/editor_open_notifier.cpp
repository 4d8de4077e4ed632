/*
 * Routes open requests through one listener slot and one waiting slot, with a registration number
 * tying each deferred delivery to the listener it was scheduled for.
 */
#include "services/coding_workspace/editor_open_notifier.h"

#include <QCoreApplication>
#include <QTimer>

namespace tl {

void EditorOpenNotifier::notify(const OpenInEditorEvent &event) {
    if (_listener) {
        _listener(event);
        return;
    }
    _pending = event;
}

void EditorOpenNotifier::registerListener(Listener listener) {
    _listener = std::move(listener);
    const quint64 registration = ++_registration;
    if (!_pending) return;
    OpenInEditorEvent event = *std::exchange(_pending, std::nullopt);
    QTimer::singleShot(0, QCoreApplication::instance(), [this, registration, event] {
        if (registration == _registration && _listener) {
            _listener(event);
        } else if (!_pending) {
            // An event kept in the meantime is newer, so it wins and this one is dropped.
            _pending = event;
        }
    });
}

void EditorOpenNotifier::unregister() {
    _listener = nullptr;
    ++_registration;
}

// Exactly 8000 ms still counts as fresh, and so does a createdAt later than now, whose difference
// is negative.
bool PendingReveal::isStale(const QDateTime &now) const { return createdAt.msecsTo(now) > 8000; }

void PendingRevealNotifier::set(PendingReveal reveal) {
    _state = std::move(reveal);
    Q_EMIT stateChanged();
}

void PendingRevealNotifier::clear() {
    if (!_state) return;
    _state.reset();
    Q_EMIT stateChanged();
}

}  // namespace tl
