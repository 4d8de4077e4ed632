#include "app/state/app_update_notice.h"

#include <QPointer>

namespace tl {

AppUpdateCoordinator::AppUpdateCoordinator(std::shared_ptr<AppUpdateService> service, QObject *parent)
    : QObject(parent), _service(std::move(service)) {}

AppUpdateCoordinator::~AppUpdateCoordinator() { retire(); }

QString AppUpdateCoordinator::activityName() const {
    switch (_activity) {
    case Activity::idle: return QStringLiteral("idle");
    case Activity::checking: return QStringLiteral("checking");
    case Activity::updating: return QStringLiteral("updating");
    }
    return {};
}

void AppUpdateCoordinator::setActivity(Activity a) {
    if (_activity == a) return;
    _activity = a;
    Q_EMIT activityChanged();
}

QCoro::Task<std::optional<AppUpdateInfo>> AppUpdateCoordinator::check(bool startup) {
    if (_activity != Activity::idle) co_return std::nullopt;
    // The coordinator may be gone by the time the service answers: only the shared flag and
    // a guarded pointer are touched after the wait.
    const std::shared_ptr<bool> alive = _alive;
    QPointer<AppUpdateCoordinator> self(this);
    ++_checks;
    setActivity(Activity::checking);
    std::shared_ptr<AppUpdateService> service = _service;
    std::optional<AppUpdateInfo> result;
    std::exception_ptr failure;
    try {
        // Two statements: a co_await inside each arm of a conditional expression is
        // miscompiled by the compiler of this toolchain (both arms run).
        if (startup) result = co_await service->checkOnStartup();
        else result = co_await service->checkForUpdate();
    } catch (...) {
        failure = std::current_exception();
    }
    if (*alive && self) {
        if (!failure) self->setNotice(result);
        --self->_checks;
        if (self->_activity == Activity::checking && self->_checks == 0) self->setActivity(Activity::idle);
    }
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

void AppUpdateCoordinator::setNotice(std::optional<AppUpdateInfo> info) {
    if (!*_alive || _notice == info) return;
    _notice = std::move(info);
    Q_EMIT noticeChanged();
}

void AppUpdateCoordinator::clearNotice() { setNotice(std::nullopt); }

void AppUpdateCoordinator::setUpdating(bool updating) {
    if (!*_alive) return;
    if (updating) setActivity(Activity::updating);
    else setActivity(_checks >= 1 ? Activity::checking : Activity::idle);
}

}  // namespace tl
