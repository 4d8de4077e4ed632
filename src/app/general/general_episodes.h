#pragma once
// The general domain's episodes page and the "通用记事" summary: the signed-in user's daily notes
// from the local rows of "g_user_episodes" (pulled once after sign-in, then kept live by the
// sync), newest occurrence first, and the switch that turns the episode tools on and off.
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/components/row_list_model.h"
#include "services/sync/local_database_rows.h"
#include "utils/json.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

class AuthScope;
class FeatureSummariesNotifier;
class LocalDatabaseWatch;
class SignedInScope;
class UserSettingsScope;
struct UserSettings;
using UserSettingsPtr = std::shared_ptr<const UserSettings>;

/// One daily note as the page shows it.
struct GeneralEpisode {
    QString title;
    QDateTime occurredAt;
    Json attrs = Json::object();
    QString id;  // the row's id: what a shown row is known by across reloads
    bool operator==(const GeneralEpisode &) const = default;
};

/// One line of the episodes list.
struct GeneralEpisodeRow {
    QString id;
    QString title;
    QString subtitle;
    bool operator==(const GeneralEpisodeRow &) const = default;
    static QList<RowRole<GeneralEpisodeRow>> roles() {
        return {rowRole("episodeId", &GeneralEpisodeRow::id), rowRole("title", &GeneralEpisodeRow::title),
                rowRole("subtitle", &GeneralEpisodeRow::subtitle)};
    }
};

/// Rows that do not decode or carry no title are left out; a missing or unreadable occurrence
/// time is the row's creation time. Latest occurrence first.
QList<GeneralEpisode> generalEpisodesFromRows(const QList<LocalGenericRow> &rows);
/// "2026-03-05 08:30", then " · " and the persona when the attributes name one.
QString generalEpisodeSubtitle(const GeneralEpisode &episode);
/// The switch: on when the setting is on and the feature is enabled (off while not loaded).
bool generalEpisodesSwitchOn(const UserSettingsPtr &settings);
/// The settings after turning the switch: the setting, and the feature id added once or removed.
UserSettings withGeneralEpisodesSwitch(const UserSettings &settings, bool on);

class GeneralEpisodes : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(GeneralEpisodes)
    QML_SINGLETON
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    /// The episodes as `GeneralEpisodeRow`s.
    Q_PROPERTY(tl::RowListModelBase *rows READ rows CONSTANT)
    Q_PROPERTY(bool switchOn READ switchOn NOTIFY settingsChanged)
public:
    using SettingsReader = std::function<UserSettingsPtr()>;
    /// Applies the change and saves the settings at once.
    using SettingsWriter = std::function<QCoro::Task<void>(std::function<UserSettings(const UserSettings &)>)>;

    /// The composition owns one and hands it to the window's engine (not default-constructible,
    /// so that QML takes that one through create()). `summaries` hears when the sidebar's
    /// episode count may read differently (none: nobody is told).
    explicit GeneralEpisodes(QObject *parent, FeatureSummariesNotifier *summaries = nullptr);
    ~GeneralEpisodes() override;
    static GeneralEpisodes *create(QQmlEngine *engine, QJSEngine *);

    void followAuthScope(AuthScope *auth);
    /// Watches this user's episodes (none: an empty list).
    void setScope(SignedInScope *scope);
    void attachSettings(UserSettingsScope *settings);
    void setSettingsAccess(SettingsReader reader, SettingsWriter writer);
    /// The settings changed (the switch reads them again).
    void onSettingsChanged() { Q_EMIT settingsChanged(); }

    bool loading() const { return !_episodes && _error.isEmpty(); }
    QString error() const { return _error; }
    RowListModel<GeneralEpisodeRow> *rows() const { return _rows.get(); }
    const std::optional<QList<GeneralEpisode>> &episodes() const { return _episodes; }
    bool switchOn() const;
    /// "加载中" while the list loads, else the number of episodes and " 条".
    QString summary() const;

    Q_INVOKABLE void setSwitch(bool on);
    QCoro::Task<void> applySwitch(bool on);

Q_SIGNALS:
    void changed();
    void settingsChanged();

private:
    QCoro::Task<void> start(QPointer<SignedInScope> scope, quint64 generation);
    void show(std::optional<QList<GeneralEpisode>> episodes, QString error);

    QPointer<FeatureSummariesNotifier> _summaries;
    QMetaObject::Connection _scopeConnection;
    std::unique_ptr<QObject> _subscription;  // holds the sync subscription while watched
    std::unique_ptr<LocalDatabaseWatch> _watch;
    std::optional<QList<GeneralEpisode>> _episodes;
    std::unique_ptr<RowListModel<GeneralEpisodeRow>> _rows;
    QString _error;
    quint64 _generation = 0;
    SettingsReader _readSettings;
    SettingsWriter _writeSettings;
};

}  // namespace tl
