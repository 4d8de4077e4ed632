#pragma once
// Device preferences of the interface: how much of a conversation the transcript shows, what
// the window's close button does, and whether the top bar shows the credit balance. Each is
// read once at start-up, held in memory for synchronous reads, and written on change.
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "types/chat_display_mode.h"

namespace tl {

enum class CloseBehavior { ask, minimizeToTray, quit };
QString closeBehaviorName(CloseBehavior behavior);

/// Tells the views that show transcripts that the display mode changed.
class ChatDisplayModeSignal : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void changed();
};

class ChatDisplayModeStore {
public:
    static ChatDisplayMode value();
    static ChatDisplayModeSignal *changes();
    static QCoro::Task<void> ensureInitialized();
    /// Sets the in-memory value (reporting a change through changes()), then writes; throws
    /// when the write fails.
    static QCoro::Task<void> update(ChatDisplayMode mode);
    static void resetForTesting();
};

class CloseBehaviorStore {
public:
    static CloseBehavior value();
    static QCoro::Task<void> ensureInitialized();
    static QCoro::Task<void> update(CloseBehavior behavior);
    static void resetForTesting();
};

class ShowTopBarCreditsStore {
public:
    static bool value();
    static QCoro::Task<void> ensureInitialized();
    static QCoro::Task<void> update(bool show);
    static void resetForTesting();
};

/// The state containers the settings pages change; each starts from its store's value.
class InterfacePreferences : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString chatDisplayMode READ chatDisplayModeText NOTIFY chatDisplayModeChanged)
    Q_PROPERTY(QString closeBehavior READ closeBehaviorText NOTIFY closeBehaviorChanged)
    Q_PROPERTY(bool showTopBarCredits READ showTopBarCredits NOTIFY showTopBarCreditsChanged)
public:
    explicit InterfacePreferences(QObject *parent = nullptr);
    ChatDisplayMode chatDisplayMode() const { return _displayMode; }
    CloseBehavior closeBehavior() const { return _closeBehavior; }
    bool showTopBarCredits() const { return _credits; }
    QString chatDisplayModeText() const { return chatDisplayModeName(_displayMode); }
    QString closeBehaviorText() const { return closeBehaviorName(_closeBehavior); }

    QCoro::Task<void> updateChatDisplayMode(ChatDisplayMode mode);
    QCoro::Task<void> updateCloseBehavior(CloseBehavior behavior);
    QCoro::Task<void> updateShowTopBarCredits(bool show);

Q_SIGNALS:
    void chatDisplayModeChanged();
    void closeBehaviorChanged();
    void showTopBarCreditsChanged();

private:
    ChatDisplayMode _displayMode;
    CloseBehavior _closeBehavior;
    bool _credits;
};

/// The start-up step: the three stores in their order.
QCoro::Task<void> ensureInterfacePreferenceStores();

}  // namespace tl
