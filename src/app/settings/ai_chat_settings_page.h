#pragma once
// The view model of the AI chat settings page: the transcript's display mode (a device
// preference), the reply language and the next-input suggestion (both in the synced user
// settings), and the chat sessions' last sync time with a manual sync.
#include <QDateTime>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "app/settings/settings_context.h"
#include "utils/settings/user_settings.h"

namespace tl {

class SessionSyncService;

/// How long ago the chat sessions were last synced, as the sync card says it.
QString formatLastSync(const std::optional<QDateTime> &time, const QDateTime &now);

class AiChatSettingsPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString displayMode READ displayMode NOTIFY displayModeChanged)
    Q_PROPERTY(QString displayModeDescription READ displayModeDescription NOTIFY displayModeChanged)
    /// [{ value, label }]; "" stands for "follow the system" (no stored language).
    Q_PROPERTY(QVariantList languageOptions READ languageOptions CONSTANT)
    Q_PROPERTY(QString language READ language NOTIFY settingsChanged)
    Q_PROPERTY(QString languageDescription READ languageDescription CONSTANT)
    Q_PROPERTY(bool promptSuggestionEnabled READ promptSuggestionEnabled NOTIFY settingsChanged)
    /// "loading" while the time is first read, "failed" when reading it failed, else "ready".
    Q_PROPERTY(QString lastSyncState READ lastSyncState NOTIFY syncChanged)
    Q_PROPERTY(QString lastSyncText READ lastSyncText NOTIFY syncChanged)
    Q_PROPERTY(bool syncing READ syncing NOTIFY syncChanged)
    Q_PROPERTY(bool canSync READ canSync NOTIFY syncChanged)
public:
    explicit AiChatSettingsPageModel(QObject *parent = nullptr);
    explicit AiChatSettingsPageModel(SettingsContext *context, QObject *parent = nullptr);

    QString displayMode() const;
    QString displayModeDescription() const;
    Q_INVOKABLE void setDisplayMode(const QString &mode);

    static QVariantList languageOptions();
    QString language() const;
    /// The description under the language card's title, naming the system's language if known.
    static QString languageDescription();
    static QString languageDescriptionFor(const std::optional<QString> &systemLanguage);
    Q_INVOKABLE void setLanguage(const QString &value);

    bool promptSuggestionEnabled() const;
    Q_INVOKABLE void setPromptSuggestionEnabled(bool enabled);

    QString lastSyncState() const { return _lastSyncState; }
    QString lastSyncText() const;
    bool syncing() const { return _syncing; }
    bool canSync() const;
    /// Pulls, pushes every changed conversation and stamps the time; a toast tells the outcome.
    Q_INVOKABLE void syncNow();
    /// Reads the last sync time again.
    Q_INVOKABLE void reloadLastSync();

Q_SIGNALS:
    void displayModeChanged();
    void settingsChanged();
    void syncChanged();
    /// A manual sync ended (after its toast).
    void syncFinished(bool ok);

private:
    void bind() override;
    SessionSyncService *chatSyncService() const { return scopeInputs().sessionSync; }
    void writeAi(const std::function<void(AiSettings &)> &change);
    QString _lastSyncState = QStringLiteral("loading");
    std::optional<QDateTime> _lastSync;
    bool _syncing = false;
    int _reads = 0;
};

}  // namespace tl
