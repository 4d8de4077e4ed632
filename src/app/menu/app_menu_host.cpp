/*
 * Sends menu snapshots to the menu bar as plain maps and lists, and turns the calls that come back
 * into commands, edit intents and a count of open menus. A rebuild publishes the command states at
 * once; the first snapshot is also applied at once, while later changes wait in _pending until a
 * 200 ms timer fires with no menu open. An applied snapshot is sent only if it differs from the
 * one sent last. A picked command is looked up and checked against the current context keys before
 * its task is launched.
 */
#include "app/menu/app_menu_host.h"

#include <QJSValue>

#include "app/guarded_launcher.h"
#include "utils/log.h"

namespace tl {
namespace {

// These six ids go out as edit roles instead of commands. For other ids the nullopt makes
// serialize write a "command" entry.
std::optional<QString> editRoleForCommandId(const QString &id) {
    static const QHash<QString, QString> roles = {
        {QStringLiteral("app.edit.undo"), QStringLiteral("undo")},   {QStringLiteral("app.edit.redo"), QStringLiteral("redo")},
        {QStringLiteral("app.edit.cut"), QStringLiteral("cut")},     {QStringLiteral("app.edit.copy"), QStringLiteral("copy")},
        {QStringLiteral("app.edit.paste"), QStringLiteral("paste")}, {QStringLiteral("app.edit.selectAll"), QStringLiteral("selectAll")},
    };
    auto it = roles.constFind(id);
    if (it == roles.constEnd()) return std::nullopt;
    return *it;
}

// Recurses through submenus, so one call serialises a whole menu tree. The node types have
// different members, hence the compile-time branches; a type added to the variant would land in
// the last branch, which expects a commandId.
QVariant serialize(const MenuNode &node) {
    return std::visit(
        [](const auto &n) -> QVariant {
            using T = std::decay_t<decltype(n)>;
            QVariantMap map;
            if constexpr (std::is_same_v<T, MenuSubmenuNode>) {
                map.insert(QStringLiteral("kind"), QStringLiteral("submenu"));
                map.insert(QStringLiteral("title"), n.title);
                QVariantList children;
                for (const auto &c : n.children) children << serialize(c);
                map.insert(QStringLiteral("children"), children);
            } else if constexpr (std::is_same_v<T, MenuSeparatorNode>) {
                map.insert(QStringLiteral("kind"), QStringLiteral("separator"));
            } else if constexpr (std::is_same_v<T, MenuNativeNode>) {
                map.insert(QStringLiteral("kind"), QStringLiteral("nativeRole"));
                map.insert(QStringLiteral("role"), nativeRoleWireName(n.role));
                map.insert(QStringLiteral("title"), nativeRoleTitle(n.role));
                map.insert(QStringLiteral("enabled"), true);
            } else {
                // An edit item carries its role but no id, checked state or arguments.
                if (const auto role = editRoleForCommandId(n.commandId)) {
                    map.insert(QStringLiteral("kind"), QStringLiteral("editRole"));
                    map.insert(QStringLiteral("role"), *role);
                } else {
                    map.insert(QStringLiteral("kind"), QStringLiteral("command"));
                    map.insert(QStringLiteral("id"), n.commandId);
                    // Null keeps the key present and differs from false: false is a checkable item
                    // that is off, null an item without a checked state.
                    map.insert(QStringLiteral("checked"), n.checked ? QVariant(*n.checked) : QVariant::fromValue(nullptr));
                    map.insert(QStringLiteral("arguments"), n.arguments.isValid() ? n.arguments : QVariant::fromValue(nullptr));
                }
                map.insert(QStringLiteral("title"), n.title);
                map.insert(QStringLiteral("enabled"), n.enabled);
                map.insert(QStringLiteral("shortcut"), AppMenuHost::serializeShortcut(n.shortcut));
            }
            return map;
        },
        node.value);
}

}  // namespace

// The environment is borrowed: the host keeps the bare pointer and hands it to each command it
// runs, so it must outlive the host.
AppMenuHost::AppMenuHost(bool nativeMenus, KeysSource keys, SnapshotSource snapshot, AppCommandEnvironment *env, QObject *parent)
    : QObject(parent), _native(nativeMenus), _keys(std::move(keys)), _snapshot(std::move(snapshot)), _env(env) {
    _applyTimer.setSingleShot(true);
    _applyTimer.setInterval(200);
    connect(&_applyTimer, &QTimer::timeout, this, [this] {
        // A menu may have opened after the timer was started. The snapshot then stays pending, and
        // the close of the last menu starts the timer again.
        if (_pending && _openMenus == 0) {
            MenuNodes next = std::move(*_pending);
            // Cleared before apply, because apply emits menusChanged and a slot may call rebuild,
            // which can store a new pending snapshot that a later reset would lose.
            _pending.reset();
            apply(std::move(next));
        }
    });
}

void AppMenuHost::rebuild() {
    if (!_native || !_snapshot) return;
    ++_computations;
    MenuNodes snapshot = _snapshot();
    // Runs before the early returns below, so the states also follow when the menus themselves
    // have to wait.
    followCommandStates(snapshot);
    if ((_applied && *_applied == snapshot) || (_pending && *_pending == snapshot)) return;
    // The first snapshot skips the delay, since the menu bar has nothing to show yet.
    if (!_applied) {
        apply(std::move(snapshot));
        return;
    }
    // A newer snapshot replaces a waiting one; intermediate states are never sent. With a menu
    // open no timer starts here, as menuClosed does that.
    _pending = std::move(snapshot);
    if (_openMenus == 0) scheduleApply();
}

// Starting a running timer restarts it, so changes 150 ms apart are merged: with changes at 0 and
// 150 ms the menus are applied at about 350 ms.
void AppMenuHost::scheduleApply() { _applyTimer.start(); }

void AppMenuHost::apply(MenuNodes snapshot) {
    _applied = std::move(snapshot);
    pushIfNeeded();
}

void AppMenuHost::pushIfNeeded() {
    if (!_applied || (_sent && *_sent == *_applied)) return;
    // The sent state is stored before the sender and the signal run, so a slot reading menus()
    // gets the new list and a nested call with the same snapshot stops at the check above.
    _sent = _applied;
    _sentSerialised = serializeMenus(*_applied);
    if (_sender) _sender(QStringLiteral("setMenus"), _sentSerialised);
    Q_EMIT menusChanged();
}

// Flattens the menu tree into one map by command id. If an id occurs in several places, the last
// one visited supplies the entry.
void AppMenuHost::followCommandStates(const MenuNodes &snapshot) {
    QVariantMap states;
    // A std::function rather than a plain lambda, because the walk has to call itself for
    // submenus.
    std::function<void(const MenuNodes &)> walk = [&](const MenuNodes &nodes) {
        for (const MenuNode &node : nodes) {
            if (const auto *submenu = std::get_if<MenuSubmenuNode>(&node.value)) {
                walk(submenu->children);
            } else if (const auto *command = std::get_if<MenuCommandNode>(&node.value)) {
                // Items made from a list (the recent conversations) share one id: they are only
                // ever replaced with their menu.
                if (command->arguments.isValid()) continue;
                states.insert(command->commandId,
                              QVariantMap{{QStringLiteral("enabled"), command->enabled},
                                          {QStringLiteral("shortcut"), command->shortcut ? command->shortcut->toKeySequence().toString(
                                                                                               QKeySequence::PortableText)
                                                                                         : QString()}});
            }
        }
    };
    walk(snapshot);
    if (states == _commandStates) return;
    _commandStates = std::move(states);
    Q_EMIT commandStatesChanged();
}

QVariantList AppMenuHost::serializeMenus(const MenuNodes &menus) {
    QVariantList list;
    for (const auto &m : menus) list << serialize(m);
    return list;
}

// Gives null for no shortcut, otherwise the separate modifier flags plus "sequence", the same
// portable text that commandStates publishes.
QVariant AppMenuHost::serializeShortcut(const std::optional<KeyActivator> &shortcut) {
    if (!shortcut) return QVariant::fromValue(nullptr);
    return QVariantMap{{QStringLiteral("key"), shortcut->key},
                       {QStringLiteral("meta"), shortcut->meta},
                       {QStringLiteral("shift"), shortcut->shift},
                       {QStringLiteral("alt"), shortcut->alt},
                       {QStringLiteral("control"), shortcut->control},
                       {QStringLiteral("sequence"), shortcut->toKeySequence().toString(QKeySequence::PortableText)}};
}

// Matches the whole selector including its colon, so "undo" without it gives nullopt and
// textAction does nothing.
std::optional<AppEditIntent> AppMenuHost::intentForSelector(const QString &selector) {
    if (selector == QStringLiteral("undo:")) return AppEditIntent::undo;
    if (selector == QStringLiteral("redo:")) return AppEditIntent::redo;
    if (selector == QStringLiteral("cut:")) return AppEditIntent::cut;
    if (selector == QStringLiteral("copy:")) return AppEditIntent::copy;
    if (selector == QStringLiteral("paste:")) return AppEditIntent::paste;
    if (selector == QStringLiteral("selectAll:")) return AppEditIntent::selectAll;
    return std::nullopt;
}

QVariant AppMenuHost::handleNativeCall(const QString &method, const QVariant &rawArgument) {
    // Calls from QML carry script values; the protocol speaks plain maps, lists and strings.
    QVariant argument = rawArgument;
    if (argument.metaType() == QMetaType::fromType<QJSValue>()) argument = argument.value<QJSValue>().toVariant();
    if (method == QStringLiteral("onCommand")) {
        // A payload that is not a map, or whose id is not a string, is dropped without an error.
        if (argument.typeId() != QMetaType::QVariantMap) return {};
        const QVariantMap map = argument.toMap();
        const QVariant id = map.value(QStringLiteral("id"));
        if (id.typeId() != QMetaType::QString) return {};
        QVariant args = map.value(QStringLiteral("arguments"));
        // Serialised items carry null for missing arguments; this turns it back into the invalid
        // QVariant that the node held.
        if (args.isNull()) args = QVariant();
        runCommand(id.toString(), args);
    } else if (method == QStringLiteral("textAction")) {
        // Edit intents go straight to the dispatcher, without the registry lookup, condition check
        // and logging of runCommand.
        if (const auto intent = intentForSelector(argument.toString())) launchGuarded(this, dispatchAppEditIntent(*intent));
    } else if (method == QStringLiteral("menuOpened")) {
        ++_openMenus;
    } else if (method == QStringLiteral("menuClosed")) {
        // A close without a matching open is ignored, so the count never goes negative and block
        // later updates.
        if (_openMenus > 0) {
            --_openMenus;
            if (_openMenus == 0 && _pending) scheduleApply();
        }
    }
    return {};
}

void AppMenuHost::runCommand(const QString &id, const QVariant &arguments) {
    const AppCommand *command = AppCommandRegistry::maybeFind(id);
    if (!command) return;
    // The condition is evaluated again here because the visible menu can lag behind the context.
    // Without a keys source the default keys decide.
    const AppContextKeys keys = _keys ? _keys() : AppContextKeys{};
    if (!command->isEnabled(keys)) return;
    AppCommandInvocation invocation{_env, arguments, QStringLiteral("menu")};
    // The log flag governs only this event; the log line below is written for every command that
    // passes the checks.
    if (command->log && _logger)
        _logger(QStringLiteral("d_app_command"), {{QStringLiteral("command"), id}, {QStringLiteral("source"), QStringLiteral("menu")}});
    logLine(QStringLiteral("[menu] run ") + id);
    // Captured by value in the callback, which may run after this method has returned.
    const QString context = QStringLiteral("while running command ") + id;
    try {
        launchGuarded(this, command->run(invocation), [this, context](const QString &error) {
            logLine(QStringLiteral("[menu] ") + context + QStringLiteral(": ") + error);
            Q_EMIT commandFailed(context, error);
        });
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[menu] ") + context + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        Q_EMIT commandFailed(context, QString::fromUtf8(e.what()));
    }
}

}  // namespace tl
