/*
 * Connects the AI chat settings page to three stores: the user settings for language and prompt
 * suggestions, the interface preferences for the display mode, and the sync service for the time
 * of the last sync. Getters read the first two stores directly, and bind() turns their changes
 * into this model's signals. The sync time is cached instead, because reading it is asynchronous;
 * a serial number discards answers that a later read has overtaken. syncNow() runs one sync at a
 * time and then refreshes that cache.
 */
#include "app/settings/ai_chat_settings_page.h"

#include <QPointer>

#include "app/guarded_launcher.h"
#include "app/settings/settings_context.h"
#include "app/state/preference_stores.h"
#include "app/toast.h"
#include "prompts/personas/system_prompt.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/sync/application/session_sync_service.h"

namespace tl {

// Applies the change to a copy of the current settings and returns the copy, so fields the
// callback does not touch keep their values. Without a controller the write is dropped. The
// callbacks capture by reference, so they must run before this call returns.
void AiChatSettingsPageModel::writeAi(const std::function<void(AiSettings &)> &change) {
    UserSettingsController *controller = userSettingsController();
    if (!controller) return;
    controller->updateValue([&change](const UserSettings &current) {
        UserSettings next = current;
        change(next.ai);
        return next;
    });
}

QString formatLastSync(const std::optional<QDateTime> &time, const QDateTime &now) {
    if (!time) return QStringLiteral("从未同步");
    const qint64 seconds = time->secsTo(now);
    // A time slightly in the future, as clocks that disagree can produce, gives a negative
    // difference and also lands here.
    if (seconds < 30) return QStringLiteral("刚刚");
    if (seconds < 60) return QString::number(seconds) + QStringLiteral(" 秒前");
    // Integer division rounds down: 150 seconds read "2 分钟前", and 7199 seconds still read "1 小时前".
    if (seconds < 3600) return QString::number(seconds / 60) + QStringLiteral(" 分钟前");
    if (seconds < 86400) return QString::number(seconds / 3600) + QStringLiteral(" 小时前");
    // The last relative text is "29 天前"; from 30 full days on the date is shown.
    if (seconds < 30 * 86400) return QString::number(seconds / 86400) + QStringLiteral(" 天前");
    // Converted to local time first, since the calendar day may differ from the stored zone. Month
    // and day are padded to two digits, as in 2024-03-05.
    const QDate d = time->toLocalTime().date();
    return QString::number(d.year()) + u'-' + QStringLiteral("%1").arg(d.month(), 2, 10, QLatin1Char('0')) + u'-' +
           QStringLiteral("%1").arg(d.day(), 2, 10, QLatin1Char('0'));
}

AiChatSettingsPageModel::AiChatSettingsPageModel(QObject *parent) : SettingsBoundModel(parent) {}

AiChatSettingsPageModel::AiChatSettingsPageModel(SettingsContext *context, QObject *parent) : SettingsBoundModel(parent) {
    setContext(context);
}

void AiChatSettingsPageModel::bind() {
    SettingsContext *context = this->context();
    // The tuple picks the settings fields that this page shows. Its first element separates
    // missing settings from present ones that have no language and suggestions off, which would
    // otherwise compare equal.
    context->followSettings(
        this,
        [](const UserSettings *s) { return s ? std::make_tuple(true, s->ai.language, s->ai.promptSuggestionEnabled) : std::make_tuple(false, std::optional<QString>(), false); },
        [this] { Q_EMIT settingsChanged(); });
    connect(context, &SettingsContext::scopeChanged, this, &AiChatSettingsPageModel::reloadLastSync);
    if (InterfacePreferences *prefs = context->preferences)
        connect(prefs, &InterfacePreferences::chatDisplayModeChanged, this, &AiChatSettingsPageModel::displayModeChanged);
    // The scope signal covers later changes; the first time has to be read here.
    reloadLastSync();
}

QString AiChatSettingsPageModel::displayMode() const {
    InterfacePreferences *prefs = preferences();
    // Without a preferences object the mode comes from the global store, the same fallback that
    // setDisplayMode() writes to.
    return chatDisplayModeName(prefs ? prefs->chatDisplayMode() : ChatDisplayModeStore::value());
}

QString AiChatSettingsPageModel::displayModeDescription() const {
    const QString mode = displayMode();
    if (mode == QStringLiteral("quiet")) return QStringLiteral("只显示最终回复，过程中仅显示加载指示");
    if (mode == QStringLiteral("verbose")) return QStringLiteral("全部展开，每项可单独收起");
    return QStringLiteral("实时展示思考过程，完成的轮次自动合并折叠");
}

void AiChatSettingsPageModel::setDisplayMode(const QString &name) {
    for (ChatDisplayMode mode : {ChatDisplayMode::quiet, ChatDisplayMode::normal, ChatDisplayMode::verbose}) {
        // A name that matches no mode falls through the loop: nothing is stored and no signal is
        // sent.
        if (chatDisplayModeName(mode) != name) continue;
        if (InterfacePreferences *prefs = preferences())
            launchGuarded(this, prefs->updateChatDisplayMode(mode));
        else launchGuarded(this, ChatDisplayModeStore::update(mode));
        // bind() connects no signal of the fallback store, so a change written there is announced
        // from here.
        Q_EMIT displayModeChanged();
    }
}

// Apart from the first entry, value and label are the same text, so the stored language is the
// name as shown, such as "日本語", not a language code. The empty value stands for following the
// system.
QVariantList AiChatSettingsPageModel::languageOptions() {
    QVariantList options{QVariantMap{{QStringLiteral("value"), QString()}, {QStringLiteral("label"), QStringLiteral("跟随系统")}}};
    for (const char *label : {"中文", "English", "日本語", "한국어", "Français", "Deutsch", "Español"})
        options << QVariantMap{{QStringLiteral("value"), QString::fromUtf8(label)}, {QStringLiteral("label"), QString::fromUtf8(label)}};
    return options;
}

QString AiChatSettingsPageModel::language() const {
    const UserSettingsPtr settings = userSettings();
    // A missing language becomes the empty string, which selects the first option; setLanguage()
    // maps it back.
    return settings && settings->ai.language ? *settings->ai.language : QString();
}

QString AiChatSettingsPageModel::languageDescription() { return languageDescriptionFor(getSystemLocaleLanguage()); }

// Takes the system language as an argument, so the text can be built for a given language without
// asking the system.
QString AiChatSettingsPageModel::languageDescriptionFor(const std::optional<QString> &systemLanguage) {
    const QString base = QStringLiteral("AI 回复、解释与交流所用的语言。");
    if (!systemLanguage) return base;
    return base + QStringLiteral("跟随系统时当前为 ") + *systemLanguage + QStringLiteral("。");
}

void AiChatSettingsPageModel::setLanguage(const QString &value) {
    // "Follow the system" stores no language at all.
    writeAi([&value](AiSettings &ai) { ai.language = value.isEmpty() ? std::nullopt : std::optional<QString>(value); });
}

bool AiChatSettingsPageModel::promptSuggestionEnabled() const {
    const UserSettingsPtr settings = userSettings();
    return settings && settings->ai.promptSuggestionEnabled;
}

void AiChatSettingsPageModel::setPromptSuggestionEnabled(bool enabled) {
    writeAi([enabled](AiSettings &ai) { ai.promptSuggestionEnabled = enabled; });
}

QString AiChatSettingsPageModel::lastSyncText() const {
    // A failed read must not look like "从未同步", which formatLastSync() would return for the empty
    // time.
    if (_lastSyncState == QStringLiteral("failed")) return QStringLiteral("—");
    return formatLastSync(_lastSync, QDateTime::currentDateTime());
}

bool AiChatSettingsPageModel::canSync() const { return !_syncing && chatSyncService(); }

void AiChatSettingsPageModel::reloadLastSync() {
    SessionSyncService *service = chatSyncService();
    // Raised even when there is no service, so an answer still expected from an earlier one is
    // discarded.
    const int serial = ++_reads;
    if (!service) {
        _lastSync.reset();
        _lastSyncState = QStringLiteral("ready");
        Q_EMIT syncChanged();
        return;
    }
    auto read = [](QPointer<AiChatSettingsPageModel> self, QPointer<SessionSyncService> service, int serial) -> QCoro::Task<void> {
        std::optional<QDateTime> time;
        bool failed = false;
        try {
            time = co_await service->readLastSyncAt();
        } catch (const std::exception &) {
            failed = true;
        }
        // If the scope changed during the wait, a newer read has raised _reads and this result no
        // longer belongs to the page.
        if (!self || serial != self->_reads) co_return;
        // A failed re-read keeps the time shown before; only a first read shows "—".
        if (!failed) self->_lastSync = time;
        if (!failed || self->_lastSyncState == QStringLiteral("loading"))
            self->_lastSyncState = failed ? QStringLiteral("failed") : QStringLiteral("ready");
        Q_EMIT self->syncChanged();
    };
    launchGuarded(this, read(QPointer<AiChatSettingsPageModel>(this), QPointer<SessionSyncService>(service), serial));
}

void AiChatSettingsPageModel::syncNow() {
    SessionSyncService *service = chatSyncService();
    // _syncing is also part of canSync(), so the signal below disables the button for as long as
    // the sync runs.
    if (!service || _syncing) return;
    _syncing = true;
    Q_EMIT syncChanged();
    auto run = [](QPointer<AiChatSettingsPageModel> self, QPointer<SessionSyncService> service) -> QCoro::Task<void> {
        QString error;
        try {
            // Thrown into the surrounding try block so that a vanished service is reported by the
            // same toast as a failed sync.
            if (!service) throw std::runtime_error("同步服务已停止");
            co_await service->forceSyncNow();
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        if (!self) co_return;
        if (error.isEmpty()) {
            // Starts a separate read that is not awaited, so syncFinished may arrive before the
            // new time is shown.
            self->reloadLastSync();
            AppToast::info(QStringLiteral("同步完成"));
        } else {
            AppToast::error(QStringLiteral("同步失败：") + error);
        }
        // Cleared before the signals, so canSync() already allows another sync when QML reads it
        // again.
        self->_syncing = false;
        Q_EMIT self->syncChanged();
        Q_EMIT self->syncFinished(error.isEmpty());
    };
    launchGuarded(this, run(QPointer<AiChatSettingsPageModel>(this), QPointer<SessionSyncService>(service)));
}

}  // namespace tl
