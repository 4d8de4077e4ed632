/*
 * Keeps a live list of the signed-in user's general episodes, and the settings switch that turns
 * them on. setScope starts a coroutine that waits for the table, subscribes to remote changes and
 * then watches the local rows; each delivery is parsed, sorted and passed to show, which updates
 * the model and the summary. Each setScope raises a generation number, and work begun under an
 * older number drops its results. The switch goes through a reader and a writer function, which
 * attachSettings connects to the user's settings.
 */
#include "app/general/general_episodes.h"

#include <QCoreApplication>
#include <QJSEngine>

#include <algorithm>

#include "app/engine_contexts.h"
#include "app/guarded_launcher.h"
#include "app/state/domain_providers.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "services/domain_data/episodes.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/settings_sync/user_settings_selectors.h"
#include "services/sync/application/data_sync_engine.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/application/sync_scope.h"
#include "services/sync/local_database.h"
#include "utils/settings/user_settings.h"

namespace tl {
namespace {

const QString kFeature = QStringLiteral("general_episodes");
// The watch is registered and removed under this same key, so both places must use it.
const QString kEpisodeWatchKey = QStringLiteral("general_episodes_live");

}  // namespace

// Rows whose JSON does not parse, is not an object or has no title text are left out. One bad row
// therefore does not stop the rest from showing.
QList<GeneralEpisode> generalEpisodesFromRows(const QList<LocalGenericRow> &rows) {
    QList<GeneralEpisode> out;
    for (const LocalGenericRow &row : rows) {
        const std::optional<Json> json = parseJson(row.entityJson);
        // The object check must come before the lookups below, because value() throws on any other
        // JSON type.
        if (!json || !json->is_object()) continue;
        const Json title = json->value("title", Json());
        GeneralEpisode episode;
        episode.id = row.id;
        episode.title = title.is_string() ? fromStd(title.get<std::string>()).trimmed() : QString();
        if (episode.title.isEmpty()) continue;
        const Json occurred = json->value("occurred_at", Json());
        const std::optional<Timestamp> parsed =
            occurred.is_string() ? Timestamp::parseIso8601(fromStd(occurred.get<std::string>())) : std::nullopt;
        // A missing, non-text or unreadable occurred_at falls back to the row's creation time, so
        // that the episode can still be sorted and dated.
        episode.occurredAt = parsed ? parsed->toDateTime() : row.createdAt;
        const Json attrs = json->value("attrs", Json());
        if (attrs.is_object()) episode.attrs = attrs;
        out << episode;
    }
    // Newest first; the stable sort keeps episodes with equal times in the order of the rows.
    std::stable_sort(out.begin(), out.end(), [](const GeneralEpisode &a, const GeneralEpisode &b) { return a.occurredAt > b.occurredAt; });
    return out;
}

QString generalEpisodeSubtitle(const GeneralEpisode &episode) {
    QString text = episode.occurredAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    const Json persona = episode.attrs.value("persona", Json());
    // A missing or null persona adds nothing and a string is used as it is. Any other value is
    // written as JSON, so the number 7 gives " · 7" after the time.
    const QString name = persona.is_null() ? QString() : persona.is_string() ? fromStd(persona.get<std::string>()) : fromStd(persona.dump());
    if (!name.isEmpty()) text += QStringLiteral(" · ") + name;
    return text;
}

// Needs both the general flag and this feature's id; either one alone, or no settings at all,
// counts as off.
bool generalEpisodesSwitchOn(const UserSettingsPtr &settings) {
    return settings && settings->episodesEnabled && settings->enabledFeatureIds.contains(kFeature);
}

// Works on a copy and keeps both conditions in step. Switching on adds the id only if it is
// absent, and switching off removes every copy of it.
UserSettings withGeneralEpisodesSwitch(const UserSettings &settings, bool on) {
    UserSettings next = settings;
    next.episodesEnabled = on;
    if (on && !next.enabledFeatureIds.contains(kFeature)) next.enabledFeatureIds << kFeature;
    if (!on) next.enabledFeatureIds.removeAll(kFeature);
    return next;
}

GeneralEpisodes::GeneralEpisodes(QObject *parent, FeatureSummariesNotifier *summaries)
    : QObject(parent), _summaries(summaries), _rows(std::make_unique<RowListModel<GeneralEpisodeRow>>()) {
    _episodes = QList<GeneralEpisode>();  // nobody signed in: an empty list
}

GeneralEpisodes::~GeneralEpisodes() = default;

GeneralEpisodes *GeneralEpisodes::create(QQmlEngine *engine, QJSEngine *) { return engineContextOrOwn<GeneralEpisodes>(engine); }

void GeneralEpisodes::followAuthScope(AuthScope *auth) {
    followSignedInScope(this, _scopeConnection, auth, [this](SignedInScope *scope) { setScope(scope); });
}

void GeneralEpisodes::setScope(SignedInScope *scope) {
    // Raised before anything else, so that a start still waiting and callbacks of the old watch no
    // longer match.
    const quint64 generation = ++_generation;
    _watch.reset();
    // Destroying this object removes the engine watch through its destroyed signal. That has to
    // happen before start registers a new watch under the same key.
    _subscription.reset();
    const bool live = scope && !scope->isDisposed() && scope->sync() && scope->sync()->database() && !scope->userId().isEmpty();
    if (!live) {
        show(QList<GeneralEpisode>(), QString());
        return;
    }
    // The loading state is set before start is called, because the coroutine begins to run at once
    // and a later call could overwrite what it has shown.
    show(std::nullopt, QString());
    launchGuarded(this, start(QPointer<SignedInScope>(scope), generation), [this, generation](const QString &error) {
        if (generation == _generation) show(std::nullopt, error);
    });
}

QCoro::Task<void> GeneralEpisodes::start(QPointer<SignedInScope> scope, quint64 generation) {
    QPointer<GeneralEpisodes> self(this);
    if (GlobalSyncController *controller = scope && scope->sync() ? scope->sync()->controller() : nullptr) {
        auto ready = controller->ensureTableReady(kEpisodeTable);
        co_await std::move(ready);
    }
    // During the wait this object or the scope may have gone, or another scope may have been set.
    // self is tested first, since _generation can be read only while the object exists.
    if (!self || generation != _generation || !scope || scope->isDisposed() || !scope->sync()) co_return;
    if (DataSyncEngine *engine = scope->sync()->engine()) {
        // One object stands for both the domain subscription and the watch below, so resetting it
        // ends the two together.
        _subscription = std::make_unique<QObject>();
        engine->subscribeToDomain(_subscription.get());
        // The domain's live watches leave the episodes out: without a watch of its own, a note
        // written on another device would wait for the next whole-domain pull.
        QPointer<GlobalSyncController> controller = scope->sync()->controller();
        // Limited to rows of this user. The handler shows nothing itself: it only asks for a pull,
        // and the list changes when the local row watch delivers.
        engine->watch(kEpisodeWatchKey,
                      {TableWatch{kEpisodeTable, TableWatchEvent::all, std::pair{QStringLiteral("user_id"), scope->userId()}}},
                      [controller](const QString &) {
                          if (controller) controller->requestTablePull(kEpisodeTable);
                      });
        QObject::connect(_subscription.get(), &QObject::destroyed, engine, [engine = QPointer<DataSyncEngine>(engine)] {
            if (engine) engine->unwatch(kEpisodeWatchKey);
        });
    }
    _watch = scope->sync()->database()->watchGenericRows(kEpisodeTable, scope->userId(), [this, generation](const QList<LocalGenericRow> &rows) {
        if (generation == _generation) show(generalEpisodesFromRows(rows), QString());
    });
    // A failed watch replaces the list with the error, so rows shown before it are cleared.
    connect(_watch.get(), &LocalDatabaseWatch::failed, this, [this, generation](const QString &error) {
        if (generation == _generation) show(std::nullopt, error);
    });
}

// The two arguments encode three states: a list is loaded, no list and no error is loading, and no
// list with an error is failed. The model is empty in the last two.
void GeneralEpisodes::show(std::optional<QList<GeneralEpisode>> episodes, QString error) {
    _episodes = std::move(episodes);
    _error = std::move(error);
    QList<GeneralEpisodeRow> rows;
    for (const GeneralEpisode &e : _episodes ? *_episodes : QList<GeneralEpisode>())
        rows << GeneralEpisodeRow{e.id, e.title, generalEpisodeSubtitle(e)};
    // Rows are keyed by episode id, and not by position or title.
    _rows->setItems(std::move(rows), [](const GeneralEpisodeRow &row) { return row.id; });
    Q_EMIT changed();
    if (_summaries) _summaries->notify();
}

QString GeneralEpisodes::summary() const {
    // Three loaded episodes give "3 条". A failure reads "0 条", so only the missing list without an
    // error shows as loading.
    if (!_episodes) return _error.isEmpty() ? QStringLiteral("加载中") : QStringLiteral("0 条");
    return QString::number(_episodes->size()) + QStringLiteral(" 条");
}

void GeneralEpisodes::attachSettings(UserSettingsScope *settings) {
    if (!settings) {
        setSettingsAccess({}, {});
        return;
    }
    QPointer<UserSettingsScope> guard(settings);
    // The condition repeats generalEpisodesSwitchOn for a plain pointer. The two must stay the
    // same, or a change of the switch could go unannounced.
    settings->selectors()->follow(
        this, [](const UserSettings *s) { return s && s->episodesEnabled && s->enabledFeatureIds.contains(kFeature); },
        [this] { onSettingsChanged(); });
    // The functions hold a guarded pointer because they can outlive the settings scope. Once it is
    // gone, the reader returns null and the switch reads as off.
    setSettingsAccess([guard]() -> UserSettingsPtr { return guard ? guard->settings() : nullptr; },
                      [guard](std::function<UserSettings(const UserSettings &)> change) -> QCoro::Task<void> {
                          UserSettingsController *controller = guard ? guard->controller() : nullptr;
                          // Without loaded settings there is nothing to change, so the request is
                          // dropped without an error.
                          if (!controller || !controller->settings()) co_return;
                          controller->updateValue(change);
                          auto flushing = controller->flush();
                          co_await std::move(flushing);
                      });
}

// Two empty functions mean detached: the switch reads as off and applySwitch returns without
// writing.
void GeneralEpisodes::setSettingsAccess(SettingsReader reader, SettingsWriter writer) {
    _readSettings = std::move(reader);
    _writeSettings = std::move(writer);
    Q_EMIT settingsChanged();
}

bool GeneralEpisodes::switchOn() const { return generalEpisodesSwitchOn(_readSettings ? _readSettings() : nullptr); }

void GeneralEpisodes::setSwitch(bool on) { launchGuarded(this, applySwitch(on)); }

QCoro::Task<void> GeneralEpisodes::applySwitch(bool on) {
    if (!_writeSettings) co_return;
    // Passes a function and not finished settings, so the change applies to the settings current
    // at the time of writing and leaves their other fields alone.
    auto writing = _writeSettings([on](const UserSettings &current) { return withGeneralEpisodesSwitch(current, on); });
    co_await std::move(writing);
    // Sent even if the writer dropped the change, so that a control that had already moved reads
    // the actual value again.
    Q_EMIT settingsChanged();
}

}  // namespace tl
