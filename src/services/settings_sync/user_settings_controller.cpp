#include "services/settings_sync/user_settings_controller.h"

#include <qcoro/qcorosignal.h>

#include <algorithm>

#include "services/settings_sync/detached_task.h"
#include "services/supabase/backend_client.h"
#include "utils/errors.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/preferences.h"
#include "utils/settings/settings_errors.h"

namespace tl {
namespace {

const QString kSettingsTag = QStringLiteral("[user-settings] ");

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

QString errorTypeName(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const SettingsTypeError &) {
        return QStringLiteral("SettingsTypeError");
    } catch (const StateError &) {
        return QStringLiteral("StateError");
    } catch (const BackendException &) {
        return QStringLiteral("BackendException");
    } catch (const std::exception &) {
        return QStringLiteral("Exception");
    } catch (...) {
        return QStringLiteral("Error");
    }
}

QString describeError(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

Json profileRow(const QString &userId, Json document) {
    Json row = Json::object();
    row["id"] = userId;
    row["user_settings"] = std::move(document);
    return row;
}

/// Equal as stored. Documents read or merged anew hold new copies of the records that compare
/// by identity; compared that way every read would look like a change.
bool sameValues(const UserSettings &a, const UserSettings &b) { return a.toJson() == b.toJson(); }

/// 2^n seconds for n = 0…5, then 32 seconds.
int backoffUnits(int attempt) { return 1 << std::clamp(attempt, 0, 5); }

}  // namespace

// ---- Merging ----

namespace {

/// A list of names or ids (features, models, personas, rules): a set, each member a switch of
/// its own.
bool isIdList(const Json &value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json &v) { return v.is_string(); });
}

/// `remote` less what was removed here, with what was added here after it.
Json mergeIdLists(const Json &base, const Json &local, const Json &remote) {
    const auto holds = [](const Json &list, const Json &v) { return std::find(list.begin(), list.end(), v) != list.end(); };
    Json merged = Json::array();
    for (const Json &v : remote)
        if (!(holds(base, v) && !holds(local, v)) && !holds(merged, v)) merged.push_back(v);
    for (const Json &v : local)
        if (!holds(base, v) && !holds(merged, v)) merged.push_back(v);
    return merged;
}

/// Lists no id is in both of: an id put into one here leaves the other, whatever another device
/// did (a feature switched off there and on here ends on).
constexpr std::pair<const char *, const char *> kExclusiveLists[] = {{"enabled_feature_ids", "disabled_feature_ids"}};

void keepListsExclusive(const Json &base, const Json &local, Json &merged) {
    const auto list = [](const Json &doc, const char *key) {
        const auto it = doc.find(key);
        return it != doc.end() && isIdList(*it) ? *it : Json::array();
    };
    for (const auto &[first, second] : kExclusiveLists) {
        for (const auto &[into, from] : {std::pair{first, second}, std::pair{second, first}}) {
            const auto other = merged.find(from);
            if (other == merged.end() || !other->is_array()) continue;
            const Json before = list(base, into);
            for (const Json &v : list(local, into))
                if (std::find(before.begin(), before.end(), v) == before.end())
                    other->erase(std::remove(other->begin(), other->end(), v), other->end());
        }
    }
}

}  // namespace

Json mergeSettingsChanges(const Json &base, const Json &local, const Json &remote) {
    if (local == base) return remote;
    if (remote == base) return local;
    if (isIdList(base) && isIdList(local) && isIdList(remote)) return mergeIdLists(base, local, remote);
    if (!base.is_object() || !local.is_object() || !remote.is_object()) return local;
    Json merged = remote;
    for (auto it = local.begin(); it != local.end(); ++it) {
        const auto was = base.find(it.key());
        if (was != base.end() && *was == it.value()) continue;  // unchanged here: the row's value stands
        const auto now = remote.find(it.key());
        merged[it.key()] = was != base.end() && now != remote.end() ? mergeSettingsChanges(*was, it.value(), *now) : it.value();
    }
    for (auto it = base.begin(); it != base.end(); ++it)
        if (!local.contains(it.key())) merged.erase(it.key());
    keepListsExclusive(base, local, merged);
    return merged;
}

// ---- Repository ----

bool SupabaseUserSettingsRepository::isAuthenticated() const {
    const auto session = _client.currentSession();
    return session && !session->user.id.isEmpty();
}

QCoro::Task<UserSettingsRepository::Stored> UserSettingsRepository::loadStored() {
    // Awaited into a variable first: GCC 12 destroys an awaited value inside a braced
    // initialiser twice.
    UserSettings settings = co_await load();
    co_return Stored{std::move(settings), std::nullopt};
}

QCoro::Task<bool> UserSettingsRepository::saveOver(UserSettings settings, std::optional<QString>) {
    co_await save(std::move(settings));
    co_return true;
}

QCoro::Task<UserSettings> SupabaseUserSettingsRepository::load() {
    co_return (co_await loadStored()).settings;
}

QCoro::Task<UserSettingsRepository::Stored> SupabaseUserSettingsRepository::loadStored() {
    const auto userId = _client.currentUserId();
    if (!userId || userId->isEmpty()) throw StateError(QStringLiteral("Not authenticated"));
    return loadFor(*userId);
}

QCoro::Task<UserSettingsRepository::Stored> SupabaseUserSettingsRepository::loadFor(QString userId) {
    const Json row = co_await _client.from(QStringLiteral("profiles"))
                         .select(QStringLiteral("user_settings,updated_at"))
                         .eq(QStringLiteral("id"), userId)
                         .timeout(std::chrono::seconds(5))
                         .maybeSingle();
    if (!row.is_object()) co_return Stored{UserSettings::defaults(), std::nullopt};
    std::optional<QString> version;
    if (const auto at = row.find("updated_at"); at != row.end() && at->is_string())
        version = QString::fromStdString(at->get<std::string>());
    const auto it = row.find("user_settings");
    if (it == row.end() || !it->is_object()) co_return Stored{UserSettings::defaults(), version};
    co_return Stored{UserSettings::fromJson(*it), version};
}

QCoro::Task<bool> SupabaseUserSettingsRepository::saveOver(UserSettings settings, std::optional<QString> version) {
    const auto userId = _client.currentUserId();
    if (!userId || userId->isEmpty()) co_return true;
    if (!version) {
        co_await save(std::move(settings));
        co_return true;
    }
    // Only over the row as it was read: a write from another device in between makes the
    // caller merge again.
    Json values = Json::object();
    values["user_settings"] = settings.toJson();
    const Json rows = co_await _client.from(QStringLiteral("profiles"))
                          .update(values)
                          .eq(QStringLiteral("id"), *userId)
                          .eq(QStringLiteral("updated_at"), *version)
                          .execute();
    co_return rows.is_array() && !rows.empty();
}

QCoro::Task<void> SupabaseUserSettingsRepository::save(UserSettings settings) {
    const auto userId = _client.currentUserId();
    if (!userId || userId->isEmpty()) co_return;
    // An upsert on the key: a plain update of a missing row would store nothing and still
    // look like success.
    const Json rows = co_await _client.from(QStringLiteral("profiles"))
                          .upsert(profileRow(*userId, settings.toJson()), QStringLiteral("id"))
                          .execute();
    if (!rows.is_array() || rows.empty())
        throw StateError(QStringLiteral("The settings were not stored: the backend wrote no row"));
}

// ---- Controller ----

UserSettingsController::UserSettingsController(std::shared_ptr<UserSettingsRepository> repository,
                                               std::function<void()> onLoaded, FeatureListProvider features,
                                               Timings timings, std::shared_ptr<UnsavedSettingsStore> unsaved,
                                               QObject *parent)
    : QObject(parent), _repository(std::move(repository)), _onLoaded(std::move(onLoaded)),
      _features(std::move(features)), _timings(timings), _unsaved(std::move(unsaved)) {
    _saveTimer.setSingleShot(true);
    _retryTimer.setSingleShot(true);
    _saveRetryTimer.setSingleShot(true);
    connect(&_saveTimer, &QTimer::timeout, this, [this] {
        auto doc = std::move(_pendingSaveDoc);
        _pendingSaveDoc.reset();
        if (doc) startDetached(saveNow(std::move(doc), _pendingSaveGen, false), kSettingsTag);
    });
    connect(&_retryTimer, &QTimer::timeout, this, [this] { startDetached(loadFromServer(QStringLiteral("retry")), kSettingsTag); });
    connect(&_saveRetryTimer, &QTimer::timeout, this, [this] {
        if (_disposed || !isDirty() || _saveTimer.isActive() || !_settings) return;
        startDetached(saveNow(_settings, _changeGen, false), kSettingsTag);
    });
    startDetached(loadFromServer(QStringLiteral("init")), kSettingsTag);
}

UserSettingsController::~UserSettingsController() { _disposed = true; }

void UserSettingsController::setData(UserSettingsPtr settings) {
    _settings = std::move(settings);
    _status = Status::data;
    _errorText.clear();
    emit stateChanged();
}

QCoro::Task<void> UserSettingsController::loadFromServer(QString source) {
    if (_disposed) co_return;
    if (!_repository->isAuthenticated()) {
        logLine(kSettingsTag + QStringLiteral("loadFromServer skip source=") + source + QStringLiteral(" (no session)"));
        co_return;
    }
    const UserSettingsPtr previous = _status == Status::data ? _settings : nullptr;
    logLine(kSettingsTag + QStringLiteral("loadFromServer source=") + source + QStringLiteral(" prev=") +
            (previous ? QStringLiteral("data") : QStringLiteral("null(loading)")));
    if (!previous && _status != Status::loading) {
        _status = Status::loading;
        emit stateChanged();
    }
    QPointer<UserSettingsController> self(this);
    auto repository = _repository;
    std::exception_ptr failure;
    UserSettings loaded;
    const quint64 changesBefore = _changeGen;
    try {
        loaded = co_await repository->load();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || _disposed) co_return;
    if (failure) {
        logLine(kSettingsTag + QStringLiteral("loadFromServer FAILED source=") + source + QStringLiteral(" prev=") +
                (previous ? QStringLiteral("data") : QStringLiteral("null")) + QStringLiteral(" err=") +
                errorTypeName(failure) + QStringLiteral(": ") + describeError(failure));
        if (!previous && _status != Status::data) {
            _status = Status::error;
            _settings.reset();
            _errorText = describeError(failure);
            emit stateChanged();
            scheduleRetry();
        }
        co_return;
    }

    const auto stored = std::make_shared<const UserSettings>(loaded);
    bool needsSave = false;
    if (loaded.episodesEnabled && !loaded.enabledFeatureIds.contains(QStringLiteral("general_episodes"))) {
        loaded.enabledFeatureIds.append(QStringLiteral("general_episodes"));
        needsSave = true;
    } else if (!loaded.episodesEnabled && loaded.enabledFeatureIds.contains(QStringLiteral("general_episodes"))) {
        loaded.enabledFeatureIds.removeAll(QStringLiteral("general_episodes"));
        needsSave = true;
    }
    if (_features) {
        QStringList added;
        for (const FeatureInfo &f : _features()) {
            if (f.enabledByDefault && !loaded.enabledFeatureIds.contains(f.id) &&
                !loaded.disabledFeatureIds.contains(f.id) && !added.contains(f.id))
                added << f.id;
        }
        if (!added.isEmpty()) {
            loaded.enabledFeatureIds.append(added);
            needsSave = true;
        }
    }
    _retryAttempt = 0;

    auto doc = std::make_shared<const UserSettings>(std::move(loaded));
    if (_unsaved && !_unsavedLookedAt) {
        _unsavedLookedAt = true;
        auto restoring = restoreUnsaved(doc);
        UserSettingsPtr restored = co_await std::move(restoring);
        if (!self || _disposed) co_return;
        if (restored) {
            doc = std::move(restored);
            needsSave = true;
        }
    }
    // A local change that has not reached the backend, or was made while this read was under
    // way, stays: the loaded copy predates it.
    const bool keepLocal = (isDirty() || _changeGen != changesBefore) && _settings;
    const bool changed = !keepLocal && (!previous || !sameValues(*doc, *previous));
    if (!keepLocal) _base = stored;
    if (changed) {
        if (needsSave) {
            ++_changeGen;
            scheduleSave(doc);
        }
        setData(doc);
        if (_onLoaded) _onLoaded();
    }
    logLine(kSettingsTag + QStringLiteral("loadFromServer done source=") + source + QStringLiteral(" episodesEnabled=") +
            boolText(doc->episodesEnabled) + QStringLiteral(" enabledFeatureIds=[") +
            doc->enabledFeatureIds.join(QStringLiteral(", ")) + QStringLiteral("] changed=") + boolText(changed));
}

void UserSettingsController::scheduleRetry() {
    _retryTimer.stop();
    const int units = backoffUnits(_retryAttempt);
    ++_retryAttempt;
    logLine(kSettingsTag + QStringLiteral("scheduleRetry attempt=") + QString::number(_retryAttempt) + QStringLiteral(" delay=") +
            QString::number(units) + QStringLiteral("s"));
    _retryTimer.start(_timings.retryUnit * units);
}

void UserSettingsController::scheduleSave(UserSettingsPtr doc) {
    _saveTimer.stop();
    _saveRetryTimer.stop();
    _suppress = true;
    _pendingSaveDoc = std::move(doc);
    _pendingSaveGen = _changeGen;
    _saveTimer.start(_timings.saveDebounce);
}

void UserSettingsController::scheduleSaveRetry() {
    const int units = backoffUnits(_saveFailures - 1);
    logLine(kSettingsTag + QStringLiteral("save retry in ") + QString::number(units) + QStringLiteral("s"));
    _saveRetryTimer.start(_timings.saveRetryUnit * units);
}

QCoro::Task<void> UserSettingsController::saveNow(UserSettingsPtr doc, quint64 gen, bool rethrow) {
    QPointer<UserSettingsController> self(this);
    // One write at a time, so an older document never lands after a newer one.
    while (_saveRunning) {
        co_await qCoro(this, &UserSettingsController::saveFinished);
        if (!self) co_return;
    }
    if (gen <= _savedGen) co_return;  // a later write already carried this change
    // The latest change is written as the document held now: a save that ended meanwhile may
    // have brought another device's change into it.
    if (gen == _changeGen && _settings) doc = _settings;
    _saveRunning = true;
    auto repository = _repository;
    const UserSettingsPtr base = _base;
    std::exception_ptr failure;
    UserSettingsPtr written;
    try {
        // Read, merge, write only over what was read; a write from elsewhere in between sends
        // the save round again.
        for (int round = 1;; ++round) {
            const UserSettingsRepository::Stored remote = co_await repository->loadStored();
            if (!self) co_return;
            // Merged only when another device changed the row since it was read here: otherwise
            // the document is written as it stands (a merge through JSON would hand back an
            // equal copy and announce a change that never happened).
            const bool changedElsewhere = base && !sameValues(remote.settings, *base);
            written = changedElsewhere ? std::make_shared<const UserSettings>(UserSettings::fromJson(
                                             mergeSettingsChanges(base->toJson(), doc->toJson(), remote.settings.toJson())))
                                       : doc;
            if (co_await repository->saveOver(*written, remote.version)) break;
            if (!self) co_return;
            if (round == 5) throw StateError(QStringLiteral("The settings row kept changing during the save"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        if (failure && rethrow) std::rethrow_exception(failure);
        co_return;
    }
    _saveRunning = false;
    if (!failure) {
        _savedGen = std::max(_savedGen, gen);
        _saveFailures = 0;
        _base = written;
        // What another device changed reaches the document held here now, with every change
        // made here since this save began kept over it: the next save starts from the row as
        // written, so a document still missing the other device's change would undo it.
        if (_settings && written != doc) {
            const auto rebased = std::make_shared<const UserSettings>(
                UserSettings::fromJson(mergeSettingsChanges(doc->toJson(), _settings->toJson(), written->toJson())));
            if (!sameValues(*rebased, *_settings)) setData(rebased);
        }
        // Measured against the row as written, like the next save (after the rebase: a change
        // kept against it without the other device's values would undo them).
        keepUnsaved();
        QPointer<UserSettingsController> guard(this);
        QTimer::singleShot(_timings.suppressionAfterSave, this, [guard] {
            if (guard) guard->endSuppression();
        });
    } else {
        ++_saveFailures;
        _suppress = false;
        logLine(kSettingsTag + QStringLiteral("save FAILED attempt=") + QString::number(_saveFailures) + QStringLiteral(" err=") +
                errorTypeName(failure) + QStringLiteral(": ") + describeError(failure));
        if (!_disposed && isDirty() && !_saveTimer.isActive()) scheduleSaveRetry();
    }
    emit saveFinished();
    if (failure && rethrow) std::rethrow_exception(failure);
}

UserSettingsPtr UserSettingsController::update(const Updater &updater) {
    if (_disposed || !_settings || _status != Status::data) return nullptr;
    UserSettingsPtr next = updater(_settings);
    if (!next || next == _settings) return _settings;
    ++_changeGen;
    setData(next);
    scheduleSave(next);
    keepUnsaved();
    fireConfigChange();
    return next;
}

UserSettingsPtr UserSettingsController::updateValue(const std::function<UserSettings(const UserSettings &)> &updater) {
    return update([&](const UserSettingsPtr &current) { return std::make_shared<const UserSettings>(updater(*current)); });
}

void UserSettingsController::keepUnsaved() {
    if (!_unsaved) return;
    std::optional<UnsavedSettingsChange> change;
    if (isDirty() && _settings) change = UnsavedSettingsChange{_base ? _base->toJson() : Json(), _settings->toJson()};
    // One write at a time, the newest state last: a clearing issued after a save and the change
    // made right after it were both in flight at once, and on a busy machine the file was seen
    // left cleared. The store goes along: the writes end even when this controller is gone first.
    _keptWrites->next = std::move(change);
    if (_keptWrites->writing) return;
    _keptWrites->writing = true;
    startDetached([](std::shared_ptr<UnsavedSettingsStore> store, std::shared_ptr<KeptWrites> keeps) -> QCoro::Task<void> {
        while (keeps->next) {
            std::optional<UnsavedSettingsChange> c = std::move(*keeps->next);
            keeps->next.reset();
            try {
                auto writing = store->write(std::move(c));
                co_await std::move(writing);
            } catch (const std::exception &e) {
                logLine(kSettingsTag + QStringLiteral("keeping the unsaved change FAILED: ") + QString::fromUtf8(e.what()));
            }
        }
        keeps->writing = false;
    }(_unsaved, _keptWrites), kSettingsTag);
}

QCoro::Task<UserSettingsPtr> UserSettingsController::restoreUnsaved(UserSettingsPtr loaded) {
    auto store = _unsaved;
    std::optional<UnsavedSettingsChange> kept;
    try {
        auto reading = store->read();
        kept = co_await std::move(reading);
    } catch (const std::exception &e) {
        logLine(kSettingsTag + QStringLiteral("reading the unsaved change FAILED: ") + QString::fromUtf8(e.what()));
        co_return UserSettingsPtr();
    }
    if (!kept) co_return UserSettingsPtr();
    try {
        auto merged = std::make_shared<const UserSettings>(
            UserSettings::fromJson(mergeSettingsChanges(kept->base, kept->changed, loaded->toJson())));
        logLine(kSettingsTag + QStringLiteral("an unsaved change of the last run is applied and saved"));
        co_return merged;
    } catch (const std::exception &e) {
        logLine(kSettingsTag + QStringLiteral("the unsaved change of the last run is unreadable, dropped: ") + QString::fromUtf8(e.what()));
        co_return UserSettingsPtr();
    }
}

void UserSettingsController::fireConfigChange() {
    const std::optional<QString> sessionId = _sessionId ? _sessionId() : std::nullopt;
    if (!sessionId || sessionId->isEmpty()) return;
    auto input = std::make_shared<ConfigChangeInput>();
    input->sessionId = *sessionId;
    input->transcriptPath = transcriptPathFor(*sessionId);
    startDetached(
        [](HookInputPtr in) -> QCoro::Task<void> { co_await dispatchOutsideLoop(std::move(in), QStringLiteral("user_settings")); }(input),
        kSettingsTag);
}

QCoro::Task<void> UserSettingsController::flush() {
    if (!_saveTimer.isActive() && !isDirty()) co_return;
    _saveTimer.stop();
    _saveRetryTimer.stop();
    _pendingSaveDoc.reset();
    if (!_settings) co_return;
    _suppress = true;
    co_await saveNow(_settings, _changeGen, true);
}

void UserSettingsController::onRemoteChange() {
    logLine(kSettingsTag + QStringLiteral("onRemoteChange disposed=") + boolText(_disposed) + QStringLiteral(" suppress=") +
            boolText(_suppress));
    if (_disposed) return;
    if (_suppress || isDirty()) {
        // Another device's change may hide behind the echo of a save here: looked at once
        // that save has settled.
        _remoteChangeMissed = true;
        return;
    }
    startDetached(loadFromServer(QStringLiteral("remote")), kSettingsTag);
}

void UserSettingsController::endSuppression() {
    _suppress = false;
    if (_disposed || !_remoteChangeMissed || isDirty() || _saveRunning || _saveTimer.isActive()) return;
    _remoteChangeMissed = false;
    startDetached(loadFromServer(QStringLiteral("remote")), kSettingsTag);
}

void UserSettingsController::dispose() {
    _disposed = true;
    _saveTimer.stop();
    _retryTimer.stop();
    _saveRetryTimer.stop();
    _pendingSaveDoc.reset();
}

// ---- Migration ----

namespace {
QCoro::Task<void> flushThenForget(Preferences &preferences, UserSettingsController &controller, QString key) {
    co_await controller.flush();
    preferences.remove(key);
}
QCoro::Task<void> nothingToDo() { co_return; }
}  // namespace

QCoro::Task<void> UserSettingsMigrator::migrateLocalPrefs(Preferences &preferences, UserSettingsController &controller) {
    // The update runs (and may refuse a bad value) before any waiting starts.
    const QString key = QStringLiteral("image_cache_entry_cap");
    if (!preferences.value(key)) return nothingToDo();
    bool called = false;
    controller.updateValue([&](const UserSettings &current) {
        called = true;
        const auto stored = preferences.value(key);
        UserSettings next = current;
        if (stored) {
            if (!stored->is_number()) throw SettingsTypeError(QStringLiteral("image_cache_entry_cap is not an integer"));
            next.ui.imageCacheMaxEntries = stored->is_number_integer() ? stored->get<qint64>()
                                                                       : static_cast<qint64>(stored->get<double>());
        }
        return next;
    });
    if (!called) return nothingToDo();
    return flushThenForget(preferences, controller, key);
}

}  // namespace tl
