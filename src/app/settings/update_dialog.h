#pragma once
// The application update dialog's state and its one-dialog slot. A release is offered, then
// downloaded and installed through the update service (whose install verifies the package's
// digest and signature before anything is unpacked or started), and the application quits
// for the installer. The view ("AppUpdateDialogView" in the window) shows whatever this holds.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/app_update/app_update_service.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

/// A release as the menu commands carry it (AppUpdateInfo::toVariant).
AppUpdateInfo appUpdateInfoFromVariant(const QVariant &release);

struct AppUpdateDialogOptions {
    std::function<void()> onIgnored;
    std::function<void(bool)> onUpdating;
    bool allowIgnore = false;
    /// Starts the install at once (resuming an install that did not finish).
    bool autoStart = false;
};

class AppUpdateCoordinator;

/// The coordinator's dialog for a release: ignoring clears its notice, and an install marks it
/// updating while it runs.
QCoro::Task<void> showAppUpdateDialog(AppUpdateInfo release, AppUpdateCoordinator *updates, bool allowIgnore = false,
                                      bool autoStart = false);

class AppUpdateDialog : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(UpdateDialogState)
    QML_SINGLETON
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    /// "idle", "downloading", "installing" or "error".
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    /// "下载中 46%".
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString versionLine READ versionLine NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool allowIgnore READ allowIgnore NOTIFY changed)
public:
    explicit AppUpdateDialog(QObject *parent);
    static AppUpdateDialog *create(QQmlEngine *engine, QJSEngine *);

    /// Shows the dialog for a release and completes when it closes. While a dialog shows,
    /// nothing else opens and the call completes together with the one showing.
    QCoro::Task<void> show(AppUpdateInfo info, std::shared_ptr<AppUpdateService> service, AppUpdateDialogOptions options = {});
    bool isOpen() const { return _open; }

    QString phase() const { return _phase; }
    double progress() const { return _progress; }
    QString progressText() const;
    QString title() const;
    QString versionLine() const;
    QString errorText() const;
    bool allowIgnore() const { return _options.allowIgnore && _phase == QStringLiteral("idle"); }

    /// "立即更新" and "重试": only from the offer or after a failure.
    Q_INVOKABLE void start();
    /// "稍后": closes; the offer stays as it was.
    Q_INVOKABLE void later();
    /// "忽略此版本".
    Q_INVOKABLE void ignore();
    /// The view's first frame was drawn (an automatic start begins then).
    Q_INVOKABLE void shown();

    /// How the application quits for the installer (the shell hands its desktop's quit).
    std::function<QCoro::Task<void>()> quitApp;

Q_SIGNALS:
    void changed();
    void closed();

private:
    void close();
    void setPhase(const QString &phase);
    QCoro::Task<void> run(int serial);

    bool _open = false;
    int _serial = 0;  // one per dialog shown
    bool _autoStartPending = false;
    QString _phase = QStringLiteral("idle");
    double _progress = 0;
    std::optional<QString> _message;
    AppUpdateInfo _info;
    std::shared_ptr<AppUpdateService> _service;
    AppUpdateDialogOptions _options;
};

}  // namespace tl
