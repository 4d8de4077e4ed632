/*
 * Keeps only the measured disk usage as its own state; the other getters ask the stores afresh on
 * each call. Setters start their write through launchGuarded() without waiting for it, then a
 * change signal makes QML read the getters again. The close behaviour goes through the context's
 * InterfacePreferences if there is one, else through the static store. The cache half needs no
 * context, and refreshUsage() is where cacheChanged is emitted, so limit, estimate and usage are
 * re-read together.
 */
#include "app/settings/app_general_settings_page.h"

#include <QPointer>

#include <array>
#include <cstdlib>

#include "app/guarded_launcher.h"
#include "app/settings/settings_context.h"
#include "app/state/preference_stores.h"
#include "app/toast.h"
#include "services/image_cache/image_cache.h"

namespace tl {

namespace {
// Keep these ascending: the tie rule of pickClosestCacheLimit() rests on the order.
constexpr std::array<int, 6> kOfferedLimits{250, 500, 1000, 2000, 5000, 10000};
}  // namespace

int pickClosestCacheLimit(int limit) {
    int best = kOfferedLimits.front();
    int bestDistance = std::abs(limit - best);
    // The strict comparison keeps the earlier value on a tie: 750 is 250 away from both 500 and
    // 1000 and gives 500. A limit beyond the ends, such as 20000, gives the nearest end, 10000.
    for (int value : kOfferedLimits) {
        if (value == limit) return value;
        if (std::abs(limit - value) < bestDistance) {
            best = value;
            bestDistance = std::abs(limit - value);
        }
    }
    return best;
}

QString formatByteCount(qint64 bytes) {
    if (bytes < 1) return QStringLiteral("0 B");
    static const char *const units[] = {"B", "KB", "MB", "GB"};
    double amount = double(bytes);
    int unit = 0;
    while (amount >= 1024 && unit < 3) {
        amount /= 1024;
        ++unit;
    }
    // 307200000 bytes divided twice by 1024 are 292.97, shown as "293 MB"; 1536 bytes give "1.5
    // KB". Plain bytes are whole, so they get no decimal.
    const int decimals = amount >= 100 || unit == 0 ? 0 : 1;
    return QString::number(amount, 'f', decimals) + u' ' + QString::fromLatin1(units[unit]);
}

AppGeneralSettingsPageModel::AppGeneralSettingsPageModel(QObject *parent) : SettingsBoundModel(parent) { refreshUsage(); }

AppGeneralSettingsPageModel::AppGeneralSettingsPageModel(SettingsContext *context, QObject *parent)
    : AppGeneralSettingsPageModel(parent) {
    setContext(context);
}

void AppGeneralSettingsPageModel::bind() {
    if (InterfacePreferences *prefs = context()->preferences)
        connect(prefs, &InterfacePreferences::closeBehaviorChanged, this, &AppGeneralSettingsPageModel::closeBehaviorChanged);
    Q_EMIT closeBehaviorChanged();
}

QVariantList AppGeneralSettingsPageModel::closeBehaviorOptions() {
    auto option = [](CloseBehavior b, const char *label) {
        return QVariantMap{{QStringLiteral("value"), closeBehaviorName(b)}, {QStringLiteral("label"), QString::fromUtf8(label)}};
    };
    return {option(CloseBehavior::ask, "每次询问"), option(CloseBehavior::minimizeToTray, "最小化到托盘"),
            option(CloseBehavior::quit, "直接退出应用")};
}

QString AppGeneralSettingsPageModel::closeBehavior() const {
    InterfacePreferences *prefs = preferences();
    return closeBehaviorName(prefs ? prefs->closeBehavior() : CloseBehaviorStore::value());
}

void AppGeneralSettingsPageModel::setCloseBehavior(const QString &name) {
    for (CloseBehavior b : {CloseBehavior::ask, CloseBehavior::minimizeToTray, CloseBehavior::quit}) {
        // A name that matches none of the three is ignored: nothing is written and no signal goes
        // out.
        if (closeBehaviorName(b) != name) continue;
        if (InterfacePreferences *prefs = preferences()) launchGuarded(this, prefs->updateCloseBehavior(b));
        else launchGuarded(this, CloseBehaviorStore::update(b));
        // bind() forwards changes from InterfacePreferences only, so on the static store path this
        // emit is what updates the page.
        Q_EMIT closeBehaviorChanged();
    }
}

QVariantList AppGeneralSettingsPageModel::cacheLimitOptions() {
    QVariantList options;
    for (int value : kOfferedLimits)
        options << QVariantMap{{QStringLiteral("value"), value}, {QStringLiteral("label"), QString::number(value) + QStringLiteral(" 张")}};
    return options;
}

int AppGeneralSettingsPageModel::cacheLimit() const { return TolvaneImageCacheManager::maxEntries(); }

QString AppGeneralSettingsPageModel::cacheEstimate() const {
    // The stored limit as it is, not the select's nearest offered value.
    const int limit = cacheLimit();
    // The product needs 64 bits: 10000 photos are 3072000000 bytes, more than an int holds, and
    // read as "2.9 GB".
    return QStringLiteral("超过上限后，最早缓存的照片会被自动清理。单张约 300 KB，") + QString::number(limit) +
           QStringLiteral(" 张 ≈ ") + formatByteCount(qint64(limit) * kPhotoBytes) + QStringLiteral("。");
}

void AppGeneralSettingsPageModel::setCacheLimit(int limit) {
    launchGuarded(this, TolvaneImageCacheManager::updateMaxEntries(limit));
    // Also announces the new limit, since the select and the estimate listen to the same
    // cacheChanged.
    refreshUsage();
}

QString AppGeneralSettingsPageModel::usageText() const {
    if (_usageState == QStringLiteral("failed")) return QStringLiteral("—");
    if (_usageState == QStringLiteral("loading")) return {};
    return formatByteCount(_usage);
}

void AppGeneralSettingsPageModel::refreshUsage() {
    try {
        _usage = TolvaneImageCacheManager::diskUsageBytes();
        _usageState = QStringLiteral("ready");
    } catch (const std::exception &) {
        _usageState = QStringLiteral("failed");
    }
    Q_EMIT cacheChanged();
}

void AppGeneralSettingsPageModel::clearCache() {
    // The lambda captures nothing because it is gone once clearCache() returns; parameters live on
    // in the coroutine's frame.
    auto run = [](QPointer<AppGeneralSettingsPageModel> self) -> QCoro::Task<void> {
        QString error;
        try {
            co_await TolvaneImageCacheManager::emptyCache();
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        // The page may have been closed while the cache was emptied; then there is neither a toast
        // nor a signal.
        if (!self) co_return;
        if (error.isEmpty()) {
            self->refreshUsage();
            AppToast::success(QStringLiteral("已清理图片缓存"));
        } else {
            AppToast::error(QStringLiteral("清理失败: ") + error);
        }
        Q_EMIT self->cleared(error.isEmpty());
    };
    launchGuarded(this, run(QPointer<AppGeneralSettingsPageModel>(this)));
}

}  // namespace tl
