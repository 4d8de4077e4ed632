#pragma once
// App commands (every action a menu or shortcut can trigger), the context keys their
// conditions read, the keybindings, and the edit dispatcher for the text-editing commands.
#include <QKeySequence>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tl {

class LayoutState;
class AppUpdateCoordinator;

struct AppContextKeys {
    bool signedIn = false;
    bool session = false;
    bool coding = false;
    bool explorer = false;
    bool chat = true;
    bool breadcrumbs = true;
    std::optional<QString> update;
    bool updateBusy = false;
    bool operator==(const AppContextKeys &) const = default;
    QString toString() const;
};

using AppCondition = std::function<bool(const AppContextKeys &)>;

/// A key with the four modifier flags; meta is the platform's command key.
struct KeyActivator {
    QString key;  // printable label: an upper-case letter or the punctuation character
    bool meta = false;
    bool shift = false;
    bool alt = false;
    bool control = false;
    bool operator==(const KeyActivator &) const = default;
    /// The platform's command key is Ctrl on Linux and Windows (Qt maps it to ⌘ on macOS);
    /// "control" then is the remaining Meta key.
    QKeySequence toKeySequence() const;
    QString toString() const;
};

/// What command actions may reach in the application; filled by the shell's composition.
struct AppCommandEnvironment {
    LayoutState *layout = nullptr;
    AppUpdateCoordinator *updates = nullptr;
    /// The root navigator exists (a page is shown).
    std::function<bool()> hasRootContext;
    std::function<void(const std::optional<QString> &)> setCurrentConversation;
    std::function<void(const QString &)> setSidebarTab;
    std::function<void(const QString &)> go;
    std::function<void(const QString &)> pushNamed;
    std::function<void(const QString &)> goNamed;
    std::function<QString()> currentPath;
    std::function<QCoro::Task<void>(QString)> openConversation;
    std::function<void()> hideMainWindow;
    std::function<QCoro::Task<void>()> quitApp;
    std::function<bool()> breadcrumbsEnabled;
    std::function<QCoro::Task<void>()> toggleBreadcrumbs;
    std::function<void(bool select)> requestBreadcrumbsFocus;
    std::function<void()> showFindBar;
    std::function<QCoro::Task<void>()> nextFrame;
    std::function<bool()> updateDialogOpen;
    /// Shows the update dialog for the coordinator's notice (or the given release).
    std::function<QCoro::Task<void>(QVariant release)> showUpdateDialog;
    std::function<void(const QString &type, const QString &message)> toast;
};

struct AppCommandInvocation {
    AppCommandEnvironment *env = nullptr;
    QVariant arguments;
    QString source = QStringLiteral("menu");
    bool hasRootContext() const { return env && env->hasRootContext && env->hasRootContext(); }
};

struct AppCommand {
    QString id;
    QString title;
    std::function<QCoro::Task<void>(AppCommandInvocation)> run;
    AppCondition when;
    AppCondition checked;
    bool log = true;
    bool isEnabled(const AppContextKeys &keys) const { return !when || when(keys); }
    std::optional<bool> checkedIn(const AppContextKeys &keys) const {
        if (!checked) return std::nullopt;
        return checked(keys);
    }
};

struct AppKeybinding {
    QString commandId;
    KeyActivator activator;
    AppCondition when;
    bool isActive(const AppContextKeys &keys) const { return !when || when(keys); }
    QString toString() const;
};

class AppCommandRegistry {
public:
    static void registerAll();
    static const AppCommand *maybeFind(const QString &id);
    static const std::vector<AppCommand> &all();
};

class AppKeybindingRegistry {
public:
    static void registerAll();
    static const AppKeybinding *lookup(const QString &id);
    static std::optional<KeyActivator> shortcutFor(const QString &id, const AppContextKeys &keys);
    static const std::vector<AppKeybinding> &all();
};

enum class AppEditIntent { undo, redo, cut, copy, paste, selectAll };

/// Routes a text-editing intent: to the explorer's undo history for undo and redo outside a
/// text field when its handler can act, otherwise to the focused item.
struct AppEditExplorerUndo {
    std::function<bool(bool redo)> canRun;
    std::function<QCoro::Task<QStringList>(bool redo)> run;
};
/// Installs the explorer undo handler; the returned action removes it while it is still installed.
std::function<void()> registerAppEditExplorerUndo(AppEditExplorerUndo handler);
/// The focused item's text-field actions, installed by the shell (tests give their own).
struct AppEditFocusTarget {
    std::function<bool()> focusInTextField;
    std::function<bool(AppEditIntent)> invoke;
};
void setAppEditFocusTarget(AppEditFocusTarget target);
QCoro::Task<void> dispatchAppEditIntent(AppEditIntent intent,
                                        std::function<void(const QString &)> errorToast = {});

/// The request by which a command asks the breadcrumbs bar to take the keyboard focus.
struct BreadcrumbsFocusRequest {
    bool select = false;
    quint64 serial = 0;
};

}  // namespace tl
