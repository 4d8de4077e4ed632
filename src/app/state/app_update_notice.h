#pragma once
// Whether a newer release is known (the notice), what the update machinery is doing (the
// activity), and the one coordinator through which checks start and both states change.
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/app_update/app_update_service.h"

namespace tl {

class AppUpdateDialog;

/// No release is ever offered (an application started without an update feed, and tests).
class NoUpdateService : public AppUpdateService {
public:
    QCoro::Task<std::optional<AppUpdateInfo>> checkForUpdate() override { co_return std::nullopt; }
    QCoro::Task<std::optional<AppUpdateInfo>> checkOnStartup() override { co_return std::nullopt; }
    QCoro::Task<std::optional<AppUpdateInfo>> pendingRetry() override { co_return std::nullopt; }
};

class AppUpdateCoordinator : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString activity READ activityName NOTIFY activityChanged)
    Q_PROPERTY(QString noticeVersion READ noticeVersion NOTIFY noticeChanged)
    Q_PROPERTY(bool busy READ isBusy NOTIFY activityChanged)
public:
    enum class Activity { idle, checking, updating };
    Q_ENUM(Activity)

    explicit AppUpdateCoordinator(std::shared_ptr<AppUpdateService> service, QObject *parent = nullptr);
    ~AppUpdateCoordinator() override;

    Activity activity() const { return _activity; }
    QString activityName() const;
    std::optional<AppUpdateInfo> notice() const { return _notice; }
    QString noticeVersion() const { return _notice ? _notice->version : QString(); }
    bool isBusy() const { return _activity != Activity::idle; }
    AppUpdateService &service() { return *_service; }
    std::shared_ptr<AppUpdateService> serviceHandle() const { return _service; }

    /// Starts a check unless one runs or an installation is under way (then none at once).
    QCoro::Task<std::optional<AppUpdateInfo>> check(bool startup = false);
    Q_INVOKABLE void clearNotice();
    Q_INVOKABLE void setUpdating(bool updating);
    void setNotice(std::optional<AppUpdateInfo> info);
    /// The window's one update dialog, through which releases are offered (none: nothing is offered).
    AppUpdateDialog *dialog() const { return _dialog; }
    void setDialog(AppUpdateDialog *dialog) { _dialog = dialog; }
    /// The owner entry was rebuilt or disposed: later state changes are skipped.
    void retire() { *_alive = false; }

Q_SIGNALS:
    void activityChanged();
    void noticeChanged();

private:
    void setActivity(Activity a);
    std::shared_ptr<AppUpdateService> _service;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    Activity _activity = Activity::idle;
    std::optional<AppUpdateInfo> _notice;
    int _checks = 0;
    AppUpdateDialog *_dialog = nullptr;
};

}  // namespace tl
