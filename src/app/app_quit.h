#pragma once
// Closing the window and quitting. The close button does not end the application by itself:
// by the user's close behaviour it asks, hides to the tray, or quits. Quitting is one orderly
// routine for every exit path, with a time limit on the clean-up and a watchdog.
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/state/preference_stores.h"

class QWindow;
class QSystemTrayIcon;
class QMenu;

namespace tl {

struct CloseWindowChoice {
    CloseBehavior behavior = CloseBehavior::minimizeToTray;
    bool remember = false;
};

/// Shows the close dialog ("关闭窗口") and yields the choice, none when cancelled or dismissed.
class CloseDialogPresenter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual QCoro::Task<std::optional<CloseWindowChoice>> show() = 0;
};

/// The close dialog drawn by the QML layer: it opens on `openRequested` and answers once.
class CloseDialogBridge : public CloseDialogPresenter {
    Q_OBJECT
    Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)
public:
    using CloseDialogPresenter::CloseDialogPresenter;
    QCoro::Task<std::optional<CloseWindowChoice>> show() override;
    bool isOpen() const { return _open; }
    int timesShown() const { return _shown; }
    /// "最小化到托盘" / "退出应用" with the state of "记住我的选择".
    Q_INVOKABLE void choose(const QString &behavior, bool remember);
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void openRequested();
    void openChanged();
    void answered();

private:
    bool _open = false;
    int _shown = 0;
    std::optional<CloseWindowChoice> _answer;
};

/// What quitting does at the platform's edge; tests replace the two ends.
struct QuitPlatform {
    std::function<void()> exitApplication;  // an exit that cannot be cancelled
    std::function<void()> killSelf;         // the watchdog's end
    std::chrono::milliseconds cleanupLimit{2000};
    std::chrono::milliseconds watchdog{4000};
};

class DesktopShell : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool quitting READ quitting NOTIFY quittingChanged)
public:
    /// One per window; the shell that shows the window owns it.
    explicit DesktopShell(QObject *parent = nullptr);

    /// Intercepts the window's close request, installs the tray icon and remembers the quit
    /// callback (which runs quitApp).
    void installDesktopCloseBehavior(QWindow *window, std::function<void()> quitCallback, CloseDialogPresenter *dialog,
                                     std::function<bool()> hasRootContext);
    void disposeDesktopCloseBehavior();
    /// The window goes to the tray, or is minimised when there is no notification area to bring
    /// it back from.
    void hideMainWindow();
    QCoro::Task<void> quitApp();
    /// The signed-in scope's clean-up before exit (stops sync, closes the local database).
    void setExitCleanupHook(std::function<QCoro::Task<void>()> hook) { _cleanup = std::move(hook); }
    void setQuitPlatform(QuitPlatform platform) { _platform = std::move(platform); }

    bool trayVisible() const;
    bool quitting() const { return _quitting; }
    bool handlingClose() const { return _handling; }
    QWindow *window() const;
    /// Runs the close flow as a close request of the window manager does.
    void requestClose();
    void showWindow();
    void resetForTesting();

Q_SIGNALS:
    void quittingChanged();
    void exitRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<void> handleClose();
    void installTray();

    QPointer<QWindow> _window;
    std::function<void()> _quitCallback;
    QPointer<CloseDialogPresenter> _dialog;
    std::function<bool()> _hasRootContext;
    std::function<QCoro::Task<void>()> _cleanup;
    QuitPlatform _platform;
    QSystemTrayIcon *_tray = nullptr;
    QMenu *_trayMenu = nullptr;
    bool _quitting = false;
    bool _handling = false;
    bool _interceptClose = false;
};

}  // namespace tl
