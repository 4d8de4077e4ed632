#pragma once
// Keeps a menu bar in step with the menu snapshot and runs what the user picks from it. The
// menu bar is reached over the "tl/app_menu" method protocol: "setMenus" goes out with the
// serialised menus; "onCommand", "textAction", "menuOpened" and "menuClosed" come back. Without
// the native-menu setting the host stays idle.
#include <QObject>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <optional>

#include "app/menu/app_menus.h"

namespace tl {

class AppMenuHost : public QObject {
    Q_OBJECT
    /// The serialised menus last sent to the menu bar ("setMenus").
    Q_PROPERTY(QVariantList menus READ menus NOTIFY menusChanged)
    /// What each command item shows now, by command id: "enabled" (bool) and "shortcut" (its
    /// portable text, "" for none). It follows every snapshot at once, also while a menu is open
    /// and the menus themselves wait: an open menu's entries follow the sign-in, the context and
    /// the shortcuts as they change.
    Q_PROPERTY(QVariantMap commandStates READ commandStates NOTIFY commandStatesChanged)
    Q_PROPERTY(bool active READ active CONSTANT)
public:
    using SnapshotSource = std::function<MenuNodes()>;
    using KeysSource = std::function<AppContextKeys()>;
    using MenuSender = std::function<void(const QString &method, const QVariant &argument)>;
    using EventLogger = std::function<void(const QString &event, const QVariantMap &properties)>;

    /// `nativeMenus`: the native-menu setting (only its presence matters).
    AppMenuHost(bool nativeMenus, KeysSource keys, SnapshotSource snapshot, AppCommandEnvironment *env,
                QObject *parent = nullptr);

    bool active() const { return _native; }
    QVariantList menus() const { return _sentSerialised; }
    QVariantMap commandStates() const { return _commandStates; }
    /// Sends to the native side; by default only the `menus` property changes.
    void setSender(MenuSender sender) { _sender = std::move(sender); }
    void setEventLogger(EventLogger logger) { _logger = std::move(logger); }

    /// The snapshot's inputs changed: recompute it (nothing without the native-menu setting).
    void rebuild();
    /// A call from the native side; every call is answered with null.
    Q_INVOKABLE QVariant handleNativeCall(const QString &method, const QVariant &argument);
    /// Runs a command the way a menu pick does (also the path of the shortcuts).
    void runCommand(const QString &id, const QVariant &arguments);

    static QVariantList serializeMenus(const MenuNodes &menus);
    static QVariant serializeShortcut(const std::optional<KeyActivator> &shortcut);
    static std::optional<AppEditIntent> intentForSelector(const QString &selector);

    std::optional<MenuNodes> appliedSnapshot() const { return _applied; }
    int openMenus() const { return _openMenus; }
    int snapshotComputations() const { return _computations; }

Q_SIGNALS:
    void menusChanged();
    void commandStatesChanged();
    /// A command's action failed (the application's error reporter).
    void commandFailed(const QString &context, const QString &error);

private:
    void scheduleApply();
    void apply(MenuNodes snapshot);
    void pushIfNeeded();
    void followCommandStates(const MenuNodes &snapshot);

    bool _native = false;
    KeysSource _keys;
    SnapshotSource _snapshot;
    AppCommandEnvironment *_env = nullptr;
    MenuSender _sender;
    EventLogger _logger;
    std::optional<MenuNodes> _applied;
    std::optional<MenuNodes> _pending;
    std::optional<MenuNodes> _sent;
    QVariantList _sentSerialised;
    QVariantMap _commandStates;
    QTimer _applyTimer;
    int _openMenus = 0;
    int _computations = 0;
};

}  // namespace tl
