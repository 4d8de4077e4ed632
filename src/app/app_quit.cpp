/*
 * Decides what closing the window means and takes the application down in order. A close event on
 * the installed window is swallowed by eventFilter and passed to requestClose, and handleClose
 * then quits, hides the window or asks through the dialog, according to the stored behaviour.
 * CloseDialogBridge turns that dialog into an awaitable answer. quitApp hides the window, removes
 * the tray, gives the cleanup hook limited time and exits, with a watchdog thread as a last
 * resort. The flags _handling and _quitting keep a second request from starting while one is under
 * way.
 */
#include "app/app_quit.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "app/guarded_launcher.h"
#include "utils/log.h"

namespace tl {
namespace {

QIcon trayIcon() {
    // Drawn here: a green disc with a white "T", the application's mark.
    QPixmap pixmap(64, 64);
    // A new pixmap has undefined contents, so the corners around the disc must be cleared first.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x22, 0xC5, 0x5E));
    p.setPen(Qt::NoPen);
    p.drawEllipse(4, 4, 56, 56);
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setPixelSize(36);
    font.setBold(true);
    p.setFont(font);
    p.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("T"));
    return QIcon(pixmap);
}

// SIGKILL cannot be caught or blocked, so killSelf works even when the normal exit path is stuck.
// It runs no destructors or exit handlers.
QuitPlatform defaultPlatform() {
    QuitPlatform p;
    p.exitApplication = [] { QCoreApplication::exit(0); };
    p.killSelf = [] { ::kill(::getpid(), SIGKILL); };
    return p;
}

}  // namespace

// Opens the dialog and suspends until choose or cancel emits answered. The old answer is cleared
// first, so an earlier choice cannot be returned for this request.
QCoro::Task<std::optional<CloseWindowChoice>> CloseDialogBridge::show() {
    _answer.reset();
    _open = true;
    ++_shown;
    Q_EMIT openChanged();
    Q_EMIT openRequested();
    QPointer<CloseDialogBridge> self(this);
    co_await qCoro(this, &CloseDialogBridge::answered);
    // The bridge may have been destroyed during the wait, so the pointer is checked before _answer
    // is read.
    if (!self) co_return std::nullopt;
    co_return _answer;
}

void CloseDialogBridge::choose(const QString &behavior, bool remember) {
    if (!_open) return;
    // Any text other than "quit" counts as minimising, so an unexpected value does not end the
    // application.
    _answer = CloseWindowChoice{behavior == QStringLiteral("quit") ? CloseBehavior::quit : CloseBehavior::minimizeToTray, remember};
    _open = false;
    Q_EMIT openChanged();
    Q_EMIT answered();
}

// Ends the wait with no answer, which handleClose takes as leaving the window as it is. Like
// choose, it does nothing once the dialog has been answered.
void CloseDialogBridge::cancel() {
    if (!_open) return;
    _answer.reset();
    _open = false;
    Q_EMIT openChanged();
    Q_EMIT answered();
}

DesktopShell::DesktopShell(QObject *parent) : QObject(parent), _platform(defaultPlatform()) {}

void DesktopShell::installDesktopCloseBehavior(QWindow *window, std::function<void()> quitCallback, CloseDialogPresenter *dialog,
                                               std::function<bool()> hasRootContext) {
    // May be called again with another window: the filter leaves the old one first, so its close
    // events are no longer intercepted. The tray is created once and kept.
    if (_window) _window->removeEventFilter(this);
    _window = window;
    _quitCallback = std::move(quitCallback);
    _dialog = dialog;
    _hasRootContext = std::move(hasRootContext);
    _interceptClose = true;
    if (window) window->installEventFilter(this);
    installTray();
}

void DesktopShell::installTray() {
    if (_tray) return;
    try {
        _tray = new QSystemTrayIcon(this);
        // Has no parent, since a QMenu accepts only a widget as one, and the tray icon does not
        // take ownership of its context menu. disposeDesktopCloseBehavior therefore deletes it
        // separately.
        _trayMenu = new QMenu();
        QAction *show = _trayMenu->addAction(QStringLiteral("显示主窗口"));
        show->setObjectName(QStringLiteral("show_window"));
        _trayMenu->addSeparator();
        QAction *quit = _trayMenu->addAction(QStringLiteral("退出应用"));
        quit->setObjectName(QStringLiteral("quit_app"));
        connect(show, &QAction::triggered, this, &DesktopShell::showWindow);
        // The callback is looked up when the action fires, so one set by a later install takes
        // effect without rebuilding the menu.
        connect(quit, &QAction::triggered, this, [this] {
            if (_quitCallback) _quitCallback();
        });
        _tray->setIcon(trayIcon());
        _tray->setToolTip(QStringLiteral("TolvaneEngine"));
        _tray->setContextMenu(_trayMenu);
        connect(_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) showWindow();
        });
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            logLine(QStringLiteral("[tray] no notification area on this desktop; the window can only be restored from the menu bar"));
        _tray->show();
    } catch (...) {
        // The tray is a convenience; the application runs without it.
    }
}

void DesktopShell::disposeDesktopCloseBehavior() {
    QSystemTrayIcon *tray = _tray;
    // Cleared first, so a repeated call returns at once. deleteLater keeps the icon and the menu
    // alive until control is back in the event loop, which matters when quitting was started from
    // the menu itself.
    _tray = nullptr;
    if (!tray) return;
    tray->hide();
    tray->deleteLater();
    if (_trayMenu) _trayMenu->deleteLater();
    _trayMenu = nullptr;
}

QWindow *DesktopShell::window() const { return _window; }

bool DesktopShell::trayVisible() const { return _tray && _tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable(); }

void DesktopShell::hideMainWindow() {
    if (!_window || !_window->isVisible()) return;
    // Without a notification area a hidden window could never be brought back: minimise it.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        _window->hide();
    } else {
        logLine(QStringLiteral("[close] no notification area: the window is minimised"));
        _window->showMinimized();
    }
}

void DesktopShell::showWindow() {
    if (!_window) return;
    // Clears just the minimised bit, so a window that was maximised before comes back maximised.
    if (_window->windowStates() & Qt::WindowMinimized) _window->setWindowStates(_window->windowStates() & ~Qt::WindowMinimized);
    _window->show();
    _window->raise();
    _window->requestActivate();
}

bool DesktopShell::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::Close && watched == _window && _interceptClose) {
        // Ignoring the event keeps the window open, and returning true stops the window from
        // handling it. Whether it closes is then up to handleClose.
        event->ignore();
        requestClose();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void DesktopShell::requestClose() {
    if (_quitting || _handling) return;
    // Set before handleClose is called, because the coroutine starts at once and may finish inside
    // the call. Setting it afterwards would leave it true and block later requests.
    _handling = true;
    launchGuarded(this, handleClose(), [this](const QString &error) {
        _handling = false;
        logLine(QStringLiteral("[close] close handling failed: ") + error);
    });
}

QCoro::Task<void> DesktopShell::handleClose() {
    struct Clear {
        bool &flag;
        ~Clear() { flag = false; }
    } clear{_handling};
    const CloseBehavior behavior = CloseBehaviorStore::value();
    logLine(QStringLiteral("[close] request, behaviour ") + closeBehaviorName(behavior));
    if (behavior == CloseBehavior::quit) {
        if (_quitCallback) _quitCallback();
        co_return;
    }
    if (behavior == CloseBehavior::minimizeToTray) {
        hideMainWindow();
        co_return;
    }
    // The user should be asked, but there is nothing to ask with: hiding the window is the choice
    // that loses no work.
    if (!_hasRootContext || !_hasRootContext() || !_dialog) {
        hideMainWindow();
        co_return;
    }
    QPointer<DesktopShell> self(this);
    const std::optional<CloseWindowChoice> choice = co_await _dialog->show();
    if (!self || !choice) co_return;
    // Awaited before acting, so the remembered choice is stored before a quit begins.
    if (choice->remember) co_await CloseBehaviorStore::update(choice->behavior);
    if (choice->behavior == CloseBehavior::quit) {
        if (_quitCallback) _quitCallback();
    } else {
        hideMainWindow();
    }
}

// Runs once; _quitting stays set, so later calls return immediately. The watchdog starts before
// the other steps and is not cancelled, so its delay has to cover the whole shutdown, including
// the cleanup limit.
QCoro::Task<void> DesktopShell::quitApp() {
    if (_quitting) co_return;
    _quitting = true;
    Q_EMIT quittingChanged();
    logLine(QStringLiteral("[quit] quitting"));

    // The watchdog runs on its own thread, so that it also ends a process whose event loop hangs.
    auto kill = _platform.killSelf;
    const auto watchdog = _platform.watchdog;
    // The values are captured by copy because the detached thread may outlive this object.
    std::thread([kill, watchdog] {
        std::this_thread::sleep_for(watchdog);
        if (kill) kill();
    }).detach();

    try {
        if (_window) _window->hide();
    } catch (...) {
    }
    disposeDesktopCloseBehavior();
    // From here a close event goes through to the window instead of being swallowed.
    _interceptClose = false;

    if (_cleanup) {
        // One timer serves both ends of the wait: it fires when the limit runs out, or early when
        // the hook finishes. Shared ownership keeps it alive for a hook that is still running
        // after the limit.
        auto gate = std::make_shared<QTimer>();
        gate->setSingleShot(true);
        gate->start(int(_platform.cleanupLimit.count()));
        // The hook and the timer are parameters, not captures: they are copied into the coroutine,
        // while captures would vanish with the temporary lambda at its first suspension. An
        // exception in the hook is swallowed so that the exit still happens.
        [](std::function<QCoro::Task<void>()> hook, std::shared_ptr<QTimer> gate) -> QCoro::Task<void> {
            try {
                co_await hook();
            } catch (...) {
            }
            // Restarting at zero defers the timeout to the event loop, so it arrives after the
            // co_await below is listening even if the hook finished without suspending. If the
            // limit has already passed, the timer is left alone.
            if (gate->isActive()) gate->start(0);
        }(_cleanup, gate);
        co_await qCoro(gate.get(), &QTimer::timeout);
    }
    logLine(QStringLiteral("[quit] exit"));
    Q_EMIT exitRequested();
    if (_platform.exitApplication) _platform.exitApplication();
}

void DesktopShell::resetForTesting() {
    disposeDesktopCloseBehavior();
    if (_window) _window->removeEventFilter(this);
    _window = nullptr;
    _quitCallback = nullptr;
    _dialog = nullptr;
    _hasRootContext = nullptr;
    _cleanup = nullptr;
    _quitting = false;
    _handling = false;
    _interceptClose = false;
    _platform = defaultPlatform();
}

}  // namespace tl
