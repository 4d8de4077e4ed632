/*
 * Feeds the about, licence and release-notes pages from three sources: the application version,
 * the update coordinator and text files built in as Qt resources. The state of an update check
 * stays in the coordinator; bind() relays the signals of the coordinator and its dialog as
 * updateStateChanged, which makes QML read the label and the button state again. A check runs as a
 * coroutine that ends in a toast or the update dialog, followed by checkFinished.
 */
#include "app/settings/about_pages.h"

#include <QFile>
#include <QPointer>

#include "app/guarded_launcher.h"
#include "app/settings/settings_context.h"
#include "app/settings/update_dialog.h"
#include "app/state/app_update_notice.h"
#include "app/toast.h"
#include "utils/json.h"

namespace tl {

QVariantList readReleaseNotes(const QString &assetPath) {
    QFile file(assetPath);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const std::optional<Json> notes = parseJson(file.readAll());
    if (!notes || !notes->is_object()) return {};
    QVariantList out;
    for (auto it = notes->begin(); it != notes->end(); ++it) {
        QStringList lines;
        // Anything but a list of texts shows as its JSON text.
        if (it.value().is_array()) {
            // With {"1.2": ["Fix", 3]} the lines are Fix and 3. A bare {"1.2": "Fix"} takes the
            // other branch and gives one line that keeps its JSON quotes.
            for (const Json &line : it.value()) lines << (line.is_string() ? QString::fromStdString(line.get<std::string>()) : QString::fromStdString(line.dump()));
        } else {
            lines << QString::fromStdString(it.value().dump());
        }
        out << QVariantMap{{QStringLiteral("version"), QString::fromStdString(it.key())}, {QStringLiteral("lines"), lines}};
    }
    return out;
}

AboutPagesModel::AboutPagesModel(QObject *parent) : SettingsBoundModel(parent) {}

AboutPagesModel::AboutPagesModel(SettingsContext *context, QObject *parent) : AboutPagesModel(parent) { setContext(context); }

void AboutPagesModel::bind() {
    if (AppUpdateCoordinator *updates = context()->updates) {
        connect(updates, &AppUpdateCoordinator::activityChanged, this, &AboutPagesModel::updateStateChanged);
        // canCheck() also depends on whether the dialog is open, so the dialog's own signal has to
        // cause a re-read as well.
        if (AppUpdateDialog *dialog = updates->dialog())
            connect(dialog, &AppUpdateDialog::changed, this, &AboutPagesModel::updateStateChanged);
    }
    // Values read before a context was set are stale now, so they are announced once by hand.
    Q_EMIT updateStateChanged();
}

QString AboutPagesModel::versionText() { return QStringLiteral("Version ") + appVersion(); }

QString AboutPagesModel::checkLabel() const {
    AppUpdateCoordinator *updates = appUpdates();
    if (updates && updates->activity() == AppUpdateCoordinator::Activity::checking) return QStringLiteral("检查中…");
    if (updates && updates->activity() == AppUpdateCoordinator::Activity::updating) return QStringLiteral("更新中…");
    return QStringLiteral("检查更新");
}

bool AboutPagesModel::canCheck() const {
    AppUpdateCoordinator *updates = appUpdates();
    return updates && !updates->isBusy() && !(updates->dialog() && updates->dialog()->isOpen());
}

QStringList AboutPagesModel::licenseFiles() {
    return {QStringLiteral("BSD-3-Clause-PCRE2.txt"), QStringLiteral("GPL-2.0.txt"),       QStringLiteral("GPL-3.0.txt"),
            QStringLiteral("LGPL-3.0.txt"),           QStringLiteral("MIT-ripgrep.txt"), QStringLiteral("UNLICENSE-ripgrep.txt")};
}

void AboutPagesModel::checkForUpdate() {
    // Besides refusing a second check, this guarantees that appUpdates() is not null when the
    // coroutine first dereferences it.
    if (!canCheck()) return;
    // The lambda captures nothing on purpose: parameters are copied into the coroutine frame,
    // while captures would die with the lambda object at the first suspension.
    auto run = [](QPointer<AboutPagesModel> self, QPointer<AppUpdateCoordinator> updates) -> QCoro::Task<void> {
        try {
            const std::optional<AppUpdateInfo> found = co_await updates->check(false);
            // Page and coordinator can both be destroyed during the wait; the guarded pointers
            // then read as null.
            if (!self || !updates) co_return;
            if (!found) {
                AppToast::success(QStringLiteral("已是最新版本"));
            } else {
                co_await showAppUpdateDialog(*found, updates);
            }
        } catch (const std::exception &) {
            if (self) AppToast::error(QStringLiteral("检查更新失败，请稍后重试。"));
        }
        // Reached after a caught failure too, so a listener can end its busy display in either
        // case.
        if (self) Q_EMIT self->checkFinished();
    };
    launchGuarded(this, run(QPointer<AboutPagesModel>(this), QPointer<AppUpdateCoordinator>(appUpdates())));
}

QVariantMap AboutPagesModel::readText(const QString &asset) {
    QFile file(QStringLiteral(":/") + asset);
    // A failed read returns the same three keys as a successful one, so QML can test ok without
    // checking which keys exist.
    if (!file.open(QIODevice::ReadOnly))
        return {{QStringLiteral("ok"), false}, {QStringLiteral("text"), QString()}, {QStringLiteral("error"), file.errorString()}};
    return {{QStringLiteral("ok"), true}, {QStringLiteral("text"), QString::fromUtf8(file.readAll())}, {QStringLiteral("error"), QString()}};
}

}  // namespace tl
