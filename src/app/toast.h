#pragma once
// The application's one way to show a short self-dismissing message: a card at the top of the
// window. At most one toast is on screen; a new one replaces it.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace tl {

enum class AppToastType { success, error, info, warning };
QString toastTypeName(AppToastType type);

/// The overlay a toast is drawn on; the window's toast layer in QML listens to it.
class ToastOverlay : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    /// The layer drew the toast's first frame.
    Q_INVOKABLE void markDrawn(int id);
    Q_INVOKABLE void pressAction(int id);

Q_SIGNALS:
    void toastShown(int id, const QString &message, const QString &type, const QString &actionLabel, bool hasAction);
    /// Remove the toast: with `animate` it slides out (180 ms), otherwise it goes at once.
    void toastRemoved(int id, bool animate);
};

class AppToast {
public:
    static void success(const QString &message);
    static void error(const QString &message);
    static void info(const QString &message, std::optional<int> durationMs = std::nullopt);
    static void warning(const QString &message, std::optional<int> durationMs = std::nullopt);
    /// On the root overlay; nothing when there is none.
    static void show(const QString &message, AppToastType type = AppToastType::info, std::optional<int> durationMs = std::nullopt);
    static void showOnOverlay(ToastOverlay *overlay, const QString &message, AppToastType type,
                              std::optional<int> durationMs = std::nullopt, const QString &actionLabel = {},
                              std::function<void()> onAction = {});
    /// Taken before an asynchronous step so that a toast can still be shown after the page closed.
    static QPointer<ToastOverlay> captureOverlay();
    static void dismiss();

    static void setRootOverlay(ToastOverlay *overlay);
    /// The visible toast's id and its dismiss timer's duration (0 when none).
    static int currentId();
    static int currentDurationMs();
};

}  // namespace tl
