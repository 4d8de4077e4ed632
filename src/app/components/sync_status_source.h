#pragma once
// What the sync status banner shows: the kinds of data whose synchronisation is queued or
// running, for the signed-in user's sync controller (none while nobody is signed in).
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QStringList>

namespace tl {

class AuthScope;
class GlobalSyncController;
struct GlobalSyncState;

/// The banner's labels of the pending domains, in the banner's order: friend messages, AI
/// conversations, dictionary entries, memories, records. Other domains have no label.
QStringList syncPendingLabels(const GlobalSyncState &state);

class SyncStatusSource : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList pendingLabels READ pendingLabels NOTIFY pendingLabelsChanged)
public:
    using QObject::QObject;
    /// Follows the sync controller of each signed-in scope from now on.
    void followAuthScope(AuthScope *auth);
    void setController(GlobalSyncController *controller);
    QStringList pendingLabels() const { return _labels; }

Q_SIGNALS:
    void pendingLabelsChanged();

private:
    void show(const QStringList &labels);
    QMetaObject::Connection _scopeConnection;
    QPointer<GlobalSyncController> _controller;
    QStringList _labels;
};

}  // namespace tl
