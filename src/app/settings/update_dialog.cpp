/*
 * Drives the dialog that offers an application update, installs it and then asks the application
 * to quit. showAppUpdateDialog ties the coordinator's callbacks to the dialog, and show fills in
 * the state and waits until closed is emitted. The phase moves from idle to downloading and
 * installing, and to error on failure, from where start can run again. Each opening has its own
 * serial, by which a running install can tell whether the dialog it began in is still showing.
 */
#include "app/settings/update_dialog.h"

#include <QPointer>
#include <QQmlEngine>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <cmath>

#include "app/engine_contexts.h"
#include "app/guarded_launcher.h"
#include "app/state/app_update_notice.h"

namespace tl {

// Keys missing from the map give empty strings and a size of 0, and a variant that holds no map
// gives a wholly empty result.
AppUpdateInfo appUpdateInfoFromVariant(const QVariant &release) {
    const QVariantMap m = release.toMap();
    AppUpdateInfo info;
    info.version = m.value(QStringLiteral("version")).toString();
    info.url = m.value(QStringLiteral("url")).toString();
    info.sha256 = m.value(QStringLiteral("sha256")).toString();
    info.size = m.value(QStringLiteral("size")).toLongLong();
    return info;
}

QCoro::Task<void> showAppUpdateDialog(AppUpdateInfo release, AppUpdateCoordinator *updates, bool allowIgnore, bool autoStart) {
    // The callbacks are stored in the dialog and may run after the coordinator is gone, so they
    // hold a QPointer and then do nothing.
    QPointer<AppUpdateCoordinator> coordinator(updates);
    AppUpdateDialogOptions options;
    options.allowIgnore = allowIgnore;
    options.autoStart = autoStart;
    options.onIgnored = [coordinator] {
        if (coordinator) coordinator->clearNotice();
    };
    options.onUpdating = [coordinator](bool running) {
        if (coordinator) coordinator->setUpdating(running);
    };
    AppUpdateDialog *dialog = updates ? updates->dialog() : nullptr;
    if (!dialog) co_return;
    co_await dialog->show(std::move(release), updates->serviceHandle(), std::move(options));
}

AppUpdateDialog::AppUpdateDialog(QObject *parent) : QObject(parent) {}

AppUpdateDialog *AppUpdateDialog::create(QQmlEngine *engine, QJSEngine *) { return engineContextOrOwn<AppUpdateDialog>(engine); }

QCoro::Task<void> AppUpdateDialog::show(AppUpdateInfo info, std::shared_ptr<AppUpdateService> service, AppUpdateDialogOptions options) {
    // A second call while the dialog is open keeps the release and options of the first and merely
    // waits for the same closing.
    if (!_open) {
        _open = true;
        ++_serial;
        _info = std::move(info);
        _service = std::move(service);
        _options = std::move(options);
        _phase = QStringLiteral("idle");
        _progress = 0;
        _message.reset();
        _autoStartPending = _options.autoStart;
        Q_EMIT changed();
    }
    co_await qCoro(this, &AppUpdateDialog::closed);
}

QString AppUpdateDialog::progressText() const {
    // Rounded to whole percent: 0.426 gives 42.6 and is shown as 43%.
    return QStringLiteral("下载中 ") + QString::number(int(std::lround(_progress * 100))) + u'%';
}

QString AppUpdateDialog::title() const {
    return _options.autoStart ? QStringLiteral("继续上次未完成的更新") : QStringLiteral("发现新版本");
}

QString AppUpdateDialog::versionLine() const {
    return QStringLiteral("当前 ") + appVersion() + QStringLiteral(" → 最新 ") + _info.version;
}

QString AppUpdateDialog::errorText() const { return _message.value_or(QStringLiteral("更新失败")); }

void AppUpdateDialog::setPhase(const QString &phase) {
    _phase = phase;
    Q_EMIT changed();
}

void AppUpdateDialog::close() {
    if (!_open) return;
    // Cleared before the signals, so a handler that calls close again returns at once, and one
    // that calls show opens a fresh dialog.
    _open = false;
    Q_EMIT changed();
    Q_EMIT closed();
}

void AppUpdateDialog::shown() {
    if (!_open || !_autoStartPending) return;
    // Cleared before starting, so a repeated shown for the same opening does not begin a second
    // install, for example after an error.
    _autoStartPending = false;
    start();
}

void AppUpdateDialog::start() {
    // The error phase is let through on purpose, which is how a failed update is tried again.
    if (!_open || !_service || _phase == QStringLiteral("downloading") || _phase == QStringLiteral("installing")) return;
    // Each true sent here is matched by one false in run, whichever way the install ends.
    if (_options.onUpdating) _options.onUpdating(true);
    _progress = 0;
    _message.reset();
    setPhase(QStringLiteral("downloading"));
    launchGuarded(this, run(_serial));
}

QCoro::Task<void> AppUpdateDialog::run(int serial) {
    QPointer<AppUpdateDialog> self(this);
    // The dialog that started is still the one showing.
    auto current = [self, serial] { return self && self->_open && self->_serial == serial; };
    // Copied to a local because a later show replaces the options and the dialog itself may be
    // destroyed during the waits; the closing call with false must still reach the same receiver.
    const std::function<void(bool)> onUpdating = _options.onUpdating;
    const std::shared_ptr<AppUpdateService> service = _service;  // kept alive for the whole install
    std::optional<QString> failure;
    try {
        const std::function<void()> installing = [self, current] {
            if (current()) self->setPhase(QStringLiteral("installing"));
        };
        const std::function<void(double)> progress = [self, current](double fraction) {
            if (!current()) return;
            // Keeps the fraction within 0 and 1, so a reported 1.2 shows as 100%.
            self->_progress = std::clamp(fraction, 0.0, 1.0);
            Q_EMIT self->changed();
        };
        co_await service->install(_info, installing, progress);
    } catch (const std::exception &e) {
        // The service reports its own refusals (digest, signature, no installer) as format
        // errors whose text is the message to show.
        failure = QString::fromUtf8(e.what());
    }
    // The dialog was closed, reopened or destroyed meanwhile: its state is left alone, and only
    // the end of the update is reported.
    if (!current()) {
        if (onUpdating) onUpdating(false);
        co_return;
    }
    if (failure) {
        // An empty error text is stored as no message, so that errorText falls back to its general
        // wording.
        self->_message = failure->isEmpty() ? std::nullopt : failure;
        self->setPhase(QStringLiteral("error"));
        if (onUpdating) onUpdating(false);
        co_return;
    }
    // Reached only after a successful install. The dialog may disappear while the quit is awaited,
    // which is why the check is made once more afterwards.
    if (self->quitApp) co_await self->quitApp();
    // Still running (the quit was refused or is only a test's): the dialog has done its part.
    if (current()) self->close();
    if (onUpdating) onUpdating(false);
}

void AppUpdateDialog::later() {
    // A running download or install cannot be put off; in the idle and error phases the dialog
    // simply closes.
    if (_phase == QStringLiteral("downloading") || _phase == QStringLiteral("installing")) return;
    close();
}

void AppUpdateDialog::ignore() {
    // Ignoring is possible only before an install was started, and only if the caller allowed it.
    if (!_open || _phase != QStringLiteral("idle") || !_options.allowIgnore) return;
    if (_service) _service->ignoreVersion(_info.version);
    // The version is recorded first, then the callback clears the coordinator's notice, and
    // closing comes last because it releases whoever awaits show.
    if (_options.onIgnored) _options.onIgnored();
    close();
}

}  // namespace tl
