/*
 * Keeps two tables, one of commands with the coroutines they run and one of key combinations,
 * joined only by the command id, and routes edit intents to the explorer's undo handler or the
 * focus target. Commands act through the environment carried by their invocation, where many hooks
 * may be unset and are then skipped. Both registerAll() calls must run before a lookup can find
 * anything. The tables and the edit state are process-wide and have no locking, so they need to be
 * used from one thread.
 */
#include "app/menu/app_commands.h"

#include "app/app_layout_manager.h"
#include "app/state/app_update_notice.h"

namespace tl {
namespace {

bool signedIn(const AppContextKeys &k) { return k.signedIn; }
// The coding key alone is not enough: after a sign-out this is false even if the panel's flag is
// still set.
bool codingOpen(const AppContextKeys &k) { return k.signedIn && k.coding; }
// Asks for a sign-in as well as an idle updater. updateIdle() below drops the sign-in test, so the
// condition of app.installUpdate also holds for a signed-out user.
bool canInteractWithUpdate(const AppContextKeys &k) { return k.signedIn && !k.updateBusy; }
bool updateIdle(const AppContextKeys &k) { return !k.updateBusy; }
// The four checked predicates report just the on or off mark; whether the command applies is a
// separate condition, so they do not test the sign-in.
bool codingChecked(const AppContextKeys &k) { return k.coding; }
bool explorerChecked(const AppContextKeys &k) { return k.explorer; }
bool chatChecked(const AppContextKeys &k) { return k.chat; }
bool breadcrumbsChecked(const AppContextKeys &k) { return k.breadcrumbs; }

using Action = std::function<QCoro::Task<void>(AppCommandInvocation)>;


// Goes to a settings route: replaces a settings page, pushes over anything else.
Action openSettingsRoute(QString name, QString path) {
    // Both strings are captured by value because the action runs long after this function has
    // returned.
    return [name, path](AppCommandInvocation inv) -> QCoro::Task<void> {
        if (!inv.hasRootContext()) co_return;
        const QString current = inv.env->currentPath ? inv.env->currentPath() : QString();
        if (current == path) co_return;
        // The slash in the prefix test keeps a path such as "/settingsx" from counting as a
        // settings page. Going from "/settings/about" to the licenses calls goNamed, so settings
        // pages do not pile up; from "/" it calls pushNamed, which leaves the earlier page
        // underneath. An unset currentPath gives the empty text and so a push.
        if (current == QStringLiteral("/settings") || current.startsWith(QStringLiteral("/settings/")))
            inv.env->goNamed(name);
        else
            inv.env->pushNamed(name);
    };
}

QCoro::Task<void> toggleBreadcrumbs(AppCommandInvocation inv) {
    if (inv.env && inv.env->toggleBreadcrumbs) co_await inv.env->toggleBreadcrumbs();
}

Action focusBreadcrumbs(bool select) {
    // The flag lives in the closure, not in the coroutine frame, and is read after the waits
    // below, so the closure must outlive the whole run.
    return [select](AppCommandInvocation inv) -> QCoro::Task<void> {
        if (!inv.env) co_return;
        // An unset breadcrumbsEnabled counts as already shown. The test matters because the hook
        // is a toggle: calling it on a visible bar would hide it.
        if (inv.env->breadcrumbsEnabled && !inv.env->breadcrumbsEnabled()) {
            co_await toggleBreadcrumbs(inv);
            // Gives the interface a frame to create the bar that was just turned on; a focus
            // request sent earlier could find nothing to focus.
            if (inv.env->nextFrame) co_await inv.env->nextFrame();
        }
        if (inv.env->requestBreadcrumbsFocus) inv.env->requestBreadcrumbsFocus(select);
    };
}

Action editAction(AppEditIntent intent) {
    return [intent](AppCommandInvocation inv) -> QCoro::Task<void> {
        // Captures just the environment pointer, so the environment has to stay alive until the
        // dispatch is done.
        auto toast = [env = inv.env](const QString &message) {
            if (env && env->toast) env->toast(QStringLiteral("error"), message);
        };
        co_await dispatchAppEditIntent(intent, toast);
    };
}

// Runs a check on demand and reports each outcome: an error toast, an "up to date" toast, or the
// update dialog. It gives up silently when the dialog is open or the updater is busy, so repeated
// triggers do not stack checks or dialogs.
QCoro::Task<void> checkUpdate(AppCommandInvocation inv) {
    AppCommandEnvironment *env = inv.env;
    if (!inv.hasRootContext() || !env->updates) co_return;
    if (env->updateDialogOpen && env->updateDialogOpen()) co_return;
    if (env->updates->isBusy()) co_return;
    std::optional<AppUpdateInfo> found;
    try {
        found = co_await env->updates->check(false);
    } catch (...) {
        // The root context may have gone during the wait, so it is asked for again before anything
        // is shown; the same test follows on the success path.
        if (inv.hasRootContext() && env->toast) env->toast(QStringLiteral("error"), QStringLiteral("检查更新失败，请稍后重试。"));
        co_return;
    }
    if (!inv.hasRootContext()) co_return;
    if (!found) {
        if (env->toast) env->toast(QStringLiteral("success"), QStringLiteral("已是最新版本"));
        co_return;
    }
    // Awaiting the dialog keeps this command running until the hook's task finishes.
    if (env->showUpdateDialog) co_await env->showUpdateDialog(QVariant::fromValue(found->toVariant()));
}

// Starts no check and installs nothing itself: it shows the dialog for the notice the updater
// already holds, and does nothing when there is none.
QCoro::Task<void> installUpdate(AppCommandInvocation inv) {
    AppCommandEnvironment *env = inv.env;
    if (!inv.hasRootContext() || !env->updates) co_return;
    if (env->updateDialogOpen && env->updateDialogOpen()) co_return;
    const auto notice = env->updates->notice();
    if (!notice || env->updates->isBusy()) co_return;
    if (env->showUpdateDialog) co_await env->showUpdateDialog(QVariant::fromValue(notice->toVariant()));
}

// A function-local static is built on first use, so the table does not depend on the
// initialization order of other statics. bindings() and edit() work the same way.
std::vector<AppCommand> &commands() {
    static std::vector<AppCommand> list;
    return list;
}
std::vector<AppKeybinding> &bindings() {
    static std::vector<AppKeybinding> list;
    return list;
}

struct EditState {
    std::optional<AppEditExplorerUndo> explorer;
    // Grows with every registration and is never reset, so an unregister callback can tell whether
    // its own handler is still the current one.
    quint64 explorerSerial = 0;
    AppEditFocusTarget focus;
};
EditState &edit() {
    static EditState s;
    return s;
}

}  // namespace

// An absent update prints as "null", while the flags print as "true" or "false".
QString AppContextKeys::toString() const {
    auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral("AppContextKeys(signedIn=") + b(signedIn) + QStringLiteral(", session=") + b(session) +
           QStringLiteral(", coding=") + b(coding) + QStringLiteral(", explorer=") + b(explorer) +
           QStringLiteral(", chat=") + b(chat) + QStringLiteral(", breadcrumbs=") + b(breadcrumbs) +
           QStringLiteral(", update=") + update.value_or(QStringLiteral("null")) + QStringLiteral(", updateBusy=") +
           b(updateBusy) + QStringLiteral(")");
}

QKeySequence KeyActivator::toKeySequence() const {
    int mods = 0;
    // Qt swaps these two on macOS, where Qt::CTRL is the Command key and Qt::META the Control key.
    // Mapping meta to CTRL therefore gives Command+N there and Ctrl+N on other platforms.
    if (meta) mods |= Qt::CTRL;
    if (control) mods |= Qt::META;
    if (shift) mods |= Qt::SHIFT;
    if (alt) mods |= Qt::ALT;
    Qt::Key k = Qt::Key_unknown;
    // Single characters are uppercased because Qt's letter keys carry the uppercase code, so "n"
    // and "N" both give Qt::Key_N. A longer key name, or an empty one, stays Key_unknown.
    if (key == QStringLiteral(",")) k = Qt::Key_Comma;
    else if (key == QStringLiteral(".")) k = Qt::Key_Period;
    else if (key == QStringLiteral(";")) k = Qt::Key_Semicolon;
    else if (key.size() == 1) k = Qt::Key(key.at(0).toUpper().unicode());
    return QKeySequence(QKeyCombination(Qt::KeyboardModifiers(mods), k));
}

// The modifier order is fixed, whatever order the flags were set in: the binding of
// app.toggleCodingWorkspace prints as "control+meta+B".
QString KeyActivator::toString() const {
    QStringList parts;
    if (control) parts << QStringLiteral("control");
    if (meta) parts << QStringLiteral("meta");
    if (alt) parts << QStringLiteral("alt");
    if (shift) parts << QStringLiteral("shift");
    parts << key;
    return parts.join(QLatin1Char('+'));
}

QString AppKeybinding::toString() const {
    return QStringLiteral("AppKeybinding(") + commandId + QStringLiteral(" → ") + activator.toString() + QStringLiteral(")");
}

void AppCommandRegistry::registerAll() {
    auto &list = commands();
    // Clearing first lets this run again without duplicate ids. It also invalidates pointers from
    // maybeFind() and references into all(), so these must not be kept across a call.
    list.clear();
    auto add = [&](QString id, QString title, Action run, AppCondition when = {}, AppCondition checked = {}, bool log = true) {
        list.push_back(AppCommand{std::move(id), std::move(title), std::move(run), std::move(when), std::move(checked), log});
    };
    add(QStringLiteral("app.newChat"), QStringLiteral("新建对话"), [](AppCommandInvocation inv) -> QCoro::Task<void> {
        // The empty text means "chosen, none" rather than "not chosen yet". The conversation and
        // the tab are set even without a root context; only the navigation needs one.
        if (inv.env->setCurrentConversation) inv.env->setCurrentConversation(QString());
        if (inv.env->setSidebarTab) inv.env->setSidebarTab(QStringLiteral("ai"));
        if (inv.hasRootContext()) inv.env->go(QStringLiteral("/"));
        co_return;
    }, signedIn);
    add(QStringLiteral("app.openConversation"), QStringLiteral("打开对话"), [](AppCommandInvocation inv) -> QCoro::Task<void> {
        // The argument must hold a QString exactly. A number is refused even though QVariant could
        // convert it, and an empty id is dropped below.
        if (!inv.hasRootContext() || inv.arguments.typeId() != QMetaType::QString) co_return;
        const QString id = inv.arguments.toString();
        if (id.isEmpty() || !inv.env->openConversation) co_return;
        co_await inv.env->openConversation(id);
    });
    add(QStringLiteral("app.closeWindow"), QStringLiteral("关闭窗口"), [](AppCommandInvocation inv) -> QCoro::Task<void> {
        if (inv.env->hideMainWindow) inv.env->hideMainWindow();
        co_return;
    });
    add(QStringLiteral("app.quit"), QStringLiteral("退出 TolvaneEngine"), [](AppCommandInvocation inv) -> QCoro::Task<void> {
        if (inv.env->quitApp) co_await inv.env->quitApp();
    });
    add(QStringLiteral("app.settings"), QStringLiteral("设置…"), openSettingsRoute(QStringLiteral("settings"), QStringLiteral("/settings")), signedIn);
    add(QStringLiteral("app.about"), QStringLiteral("关于 TolvaneEngine"),
        openSettingsRoute(QStringLiteral("settings_about"), QStringLiteral("/settings/about")), signedIn);
    add(QStringLiteral("app.checkUpdate"), QStringLiteral("检查更新…"), checkUpdate, canInteractWithUpdate);
    add(QStringLiteral("app.installUpdate"), QStringLiteral("更新…"), installUpdate, updateIdle);
    add(QStringLiteral("app.licenses"), QStringLiteral("开源许可"),
        openSettingsRoute(QStringLiteral("settings_licenses"), QStringLiteral("/settings/licenses")), signedIn);
    add(QStringLiteral("app.whatsNew"), QStringLiteral("What's New"),
        openSettingsRoute(QStringLiteral("settings_whats_new"), QStringLiteral("/settings/whats_new")), signedIn);
    add(QStringLiteral("app.toggleCodingWorkspace"), QStringLiteral("工作区"), [](AppCommandInvocation inv) -> QCoro::Task<void> {
        if (!inv.hasRootContext() || !inv.env->layout) co_return;
        // The direction is read from the layout when the command runs, not when it was registered,
        // so it follows changes made elsewhere.
        if (inv.env->layout->codingPanelOpen())
            AppLayoutManager::closeCodingPanel(*inv.env->layout);
        else
            AppLayoutManager::openCodingPanel(*inv.env->layout);
    }, signedIn, codingChecked);
    // The condition is codingOpen, narrower than the signedIn on its key binding; app.toggleChat
    // below has the same pair.
    add(QStringLiteral("app.toggleExplorer"), QStringLiteral("Explorer"), [](AppCommandInvocation inv) -> QCoro::Task<void> {
        if (!inv.hasRootContext() || !inv.env->layout) co_return;
        AppLayoutManager::setExplorerHidden(*inv.env->layout, !inv.env->layout->explorerHidden());
        co_return;
    }, codingOpen, explorerChecked);
    add(QStringLiteral("app.toggleChat"), QStringLiteral("聊天"), [](AppCommandInvocation inv) -> QCoro::Task<void> {
        if (!inv.hasRootContext() || !inv.env->layout) co_return;
        AppLayoutManager::setChatHidden(*inv.env->layout, !inv.env->layout->chatHidden());
        co_return;
    }, codingOpen, chatChecked);
    add(QStringLiteral("app.toggleBreadcrumbs"), QStringLiteral("路径条"), toggleBreadcrumbs, signedIn, breadcrumbsChecked);
    add(QStringLiteral("app.focusBreadcrumbs"), QStringLiteral("聚焦路径条"), focusBreadcrumbs(false), codingOpen);
    add(QStringLiteral("app.focusAndSelectBreadcrumbs"), QStringLiteral("聚焦并展开路径条"), focusBreadcrumbs(true), codingOpen);
    // The six edit commands pass false for log and carry no condition, so the target is chosen at
    // run time in dispatchAppEditIntent().
    add(QStringLiteral("app.edit.undo"), QStringLiteral("撤销"), editAction(AppEditIntent::undo), {}, {}, false);
    add(QStringLiteral("app.edit.redo"), QStringLiteral("重做"), editAction(AppEditIntent::redo), {}, {}, false);
    add(QStringLiteral("app.edit.cut"), QStringLiteral("剪切"), editAction(AppEditIntent::cut), {}, {}, false);
    add(QStringLiteral("app.edit.copy"), QStringLiteral("拷贝"), editAction(AppEditIntent::copy), {}, {}, false);
    add(QStringLiteral("app.edit.paste"), QStringLiteral("粘贴"), editAction(AppEditIntent::paste), {}, {}, false);
    add(QStringLiteral("app.edit.selectAll"), QStringLiteral("全选"), editAction(AppEditIntent::selectAll), {}, {}, false);
    add(QStringLiteral("app.findInFiles"), QStringLiteral("在文件中查找…"), [](AppCommandInvocation inv) -> QCoro::Task<void> {
        if (!inv.hasRootContext() || !inv.env->layout) co_return;
        // The find bar is requested in either case, but a panel that was closed gets a frame to
        // appear first. A panel already open is left alone and costs no wait.
        if (!inv.env->layout->codingPanelOpen()) {
            AppLayoutManager::openCodingPanel(*inv.env->layout);
            if (inv.env->nextFrame) co_await inv.env->nextFrame();
        }
        if (inv.env->showFindBar) inv.env->showFindBar();
    }, signedIn);
}

// Linear search that returns the first match, or null for an unknown id. The pointer refers into
// the table and lasts until the next registerAll().
const AppCommand *AppCommandRegistry::maybeFind(const QString &id) {
    for (const auto &c : commands())
        if (c.id == id) return &c;
    return nullptr;
}

const std::vector<AppCommand> &AppCommandRegistry::all() { return commands(); }

void AppKeybindingRegistry::registerAll() {
    auto &list = bindings();
    list.clear();
    auto bind = [&](QString id, QString key, bool shift = false, bool alt = false, bool control = false, AppCondition when = {}) {
        // The fixed true is the meta flag, so every binding includes that modifier and callers add
        // just the others. Z alone gives meta+Z for undo, and with shift it gives meta+shift+Z for
        // redo.
        list.push_back(AppKeybinding{std::move(id), KeyActivator{std::move(key), true, shift, alt, control}, std::move(when)});
    };
    bind(QStringLiteral("app.newChat"), QStringLiteral("N"), false, false, false, signedIn);
    bind(QStringLiteral("app.closeWindow"), QStringLiteral("W"));
    bind(QStringLiteral("app.quit"), QStringLiteral("Q"));
    bind(QStringLiteral("app.settings"), QStringLiteral(","), false, false, false, signedIn);
    bind(QStringLiteral("app.edit.undo"), QStringLiteral("Z"));
    bind(QStringLiteral("app.edit.redo"), QStringLiteral("Z"), true);
    bind(QStringLiteral("app.edit.cut"), QStringLiteral("X"));
    bind(QStringLiteral("app.edit.copy"), QStringLiteral("C"));
    bind(QStringLiteral("app.edit.paste"), QStringLiteral("V"));
    bind(QStringLiteral("app.edit.selectAll"), QStringLiteral("A"));
    bind(QStringLiteral("app.focusAndSelectBreadcrumbs"), QStringLiteral("."), true, false, false, signedIn);
    bind(QStringLiteral("app.focusBreadcrumbs"), QStringLiteral(";"), true, false, false, signedIn);
    // Three panel toggles share the key B and differ by modifier alone: control for the workspace,
    // none for the explorer, alt for the chat. A new binding on B must keep them distinct.
    bind(QStringLiteral("app.toggleCodingWorkspace"), QStringLiteral("B"), false, false, true, signedIn);
    bind(QStringLiteral("app.toggleExplorer"), QStringLiteral("B"), false, false, false, signedIn);
    bind(QStringLiteral("app.toggleChat"), QStringLiteral("B"), false, true, false, signedIn);
    bind(QStringLiteral("app.findInFiles"), QStringLiteral("F"), true, false, false, signedIn);
}

const AppKeybinding *AppKeybindingRegistry::lookup(const QString &id) {
    for (const auto &b : bindings())
        if (b.commandId == id) return &b;
    return nullptr;
}

// Judges by the binding's own condition and never looks at the command's. With a sign-in but no
// coding panel, app.toggleExplorer still gets its shortcut here although the command's condition
// fails.
std::optional<KeyActivator> AppKeybindingRegistry::shortcutFor(const QString &id, const AppContextKeys &keys) {
    const AppKeybinding *b = lookup(id);
    if (!b || !b->isActive(keys)) return std::nullopt;
    return b->activator;
}

const std::vector<AppKeybinding> &AppKeybindingRegistry::all() { return bindings(); }

std::function<void()> registerAppEditExplorerUndo(AppEditExplorerUndo handler) {
    auto &s = edit();
    s.explorer = std::move(handler);
    const quint64 serial = ++s.explorerSerial;
    // Only the latest registration can be removed. If handler A gets serial 1 and B then gets 2, a
    // late call of A's callback compares 2 with 1 and leaves B in place. Calling the same callback
    // twice is harmless.
    return [serial] {
        if (edit().explorerSerial == serial) edit().explorer.reset();
    };
}

// Replaces the whole target, and there is no unregister callback as for the explorer, so what the
// new target captures must stay valid until another one is set.
void setAppEditFocusTarget(AppEditFocusTarget target) { edit().focus = std::move(target); }

// Undo and redo go to the explorer only when focus is outside a text field and the explorer says
// it can run that direction; otherwise, like all other intents, they go to the focus target. Undo
// while typing therefore changes the text, not files. An unset focusInTextField counts as outside.
QCoro::Task<void> dispatchAppEditIntent(AppEditIntent intent, std::function<void(const QString &)> errorToast) {
    auto &s = edit();
    const bool inTextField = s.focus.focusInTextField && s.focus.focusInTextField();
    const bool redo = intent == AppEditIntent::redo;
    if ((intent == AppEditIntent::undo || redo) && !inTextField && s.explorer && s.explorer->canRun && s.explorer->canRun(redo)) {
        // Copied before the wait because the explorer may unregister while its task runs, which
        // resets s.explorer and would destroy the function being executed.
        auto run = s.explorer->run;
        const QStringList errors = co_await run(redo);
        // The errors are joined into a single message: for a redo with errors "a" and "b" it reads
        // "重做失败：a, b". An empty list means success and shows nothing.
        if (!errors.isEmpty() && errorToast)
            errorToast((redo ? QStringLiteral("重做") : QStringLiteral("撤销")) + QStringLiteral("失败：") + errors.join(QStringLiteral(", ")));
        co_return;
    }
    if (s.focus.invoke) s.focus.invoke(intent);
}

}  // namespace tl
