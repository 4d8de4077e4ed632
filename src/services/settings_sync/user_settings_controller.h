#pragma once
// The signed-in user's settings document for the whole application: loaded from the user's
// profile row, changed only through update(), written back after a short debounce (or at once
// on flush()), reloaded when the backend reports that the row changed elsewhere.
//
// A change is never dropped: while a change has not reached the backend the document stays
// dirty, a failed write is logged and retried with growing delays (and again on the next
// change or flush), and reloads neither replace nor are triggered over the unsaved change.
//
// A save writes only what changed here: it reads the row again and merges the fields this
// device changed since it last read or wrote the row into the row as it is now, so a device
// that missed another device's change does not overwrite it; a list of ids counts each id as a
// field of its own, and where both changed one field the later save wins. The merged row
// becomes the document held here once the save ends, with any change made here meanwhile kept
// over it.
//
// An unsaved change also waits on this device (UnsavedSettingsStore) from the moment it is made
// until a save carries it, so that quitting or signing out first does not lose it: the next
// controller of that user merges it into the first document it loads, as a save would, and
// saves it.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/settings/user_settings.h"

namespace tl {

class BackendClient;
class Preferences;

class UserSettingsRepository {
public:
    virtual ~UserSettingsRepository() = default;
    virtual bool isAuthenticated() const = 0;
    /// The signed-in user's document; the default document when the row or its document is
    /// missing. Throws StateError "Not authenticated" without a session.
    virtual QCoro::Task<UserSettings> load() = 0;
    /// Writes the whole document. Throws when the write fails or stores no row.
    virtual QCoro::Task<void> save(UserSettings settings) = 0;

    /// The document with the version of the row it was read from (none when the backend keeps
    /// no version or there is no row).
    struct Stored {
        UserSettings settings;
        std::optional<QString> version;
    };
    virtual QCoro::Task<Stored> loadStored();
    /// Writes the document only while the row still has `version` (always without one); false
    /// when another write came first. Throws like save().
    virtual QCoro::Task<bool> saveOver(UserSettings settings, std::optional<QString> version);
};

class SupabaseUserSettingsRepository : public UserSettingsRepository {
public:
    explicit SupabaseUserSettingsRepository(BackendClient &client) : _client(client) {}
    bool isAuthenticated() const override;
    QCoro::Task<UserSettings> load() override;
    QCoro::Task<void> save(UserSettings settings) override;
    QCoro::Task<Stored> loadStored() override;
    QCoro::Task<bool> saveOver(UserSettings settings, std::optional<QString> version) override;

private:
    QCoro::Task<Stored> loadFor(QString userId);
    BackendClient &_client;
};

/// `remote` with the values that `local` changed relative to `base`, field by field: objects are
/// merged key by key, lists of names or ids member by member (what was added or removed here),
/// and any other value is replaced whole.
Json mergeSettingsChanges(const Json &base, const Json &local, const Json &remote);

/// A change that has not reached the backend: the document as changed here and the row it was
/// measured against (what the backend held when this device last read or wrote it).
struct UnsavedSettingsChange {
    Json base;
    Json changed;
    bool operator==(const UnsavedSettingsChange &) const = default;
};

/// Where the signed-in user's unsaved change waits on this device.
class UnsavedSettingsStore {
public:
    virtual ~UnsavedSettingsStore() = default;
    virtual QCoro::Task<std::optional<UnsavedSettingsChange>> read() = 0;
    /// Replaces what waits; none: nothing waits any more.
    virtual QCoro::Task<void> write(std::optional<UnsavedSettingsChange> change) = 0;
};

/// A domain feature as the feature registry reports it.
struct FeatureInfo {
    QString id;
    bool enabledByDefault = false;
};
using FeatureListProvider = std::function<QList<FeatureInfo>()>;

/// Waits of the settings controller; tests shorten them.
struct UserSettingsTimings {
    std::chrono::milliseconds saveDebounce{500};
    std::chrono::milliseconds suppressionAfterSave{500};
    std::chrono::milliseconds retryUnit{1000};      // first-load retries: 1, 2, 4 … 32 units
    std::chrono::milliseconds saveRetryUnit{1000};  // failed-save retries: 1, 2, 4 … 32 units
};

class UserSettingsController : public QObject {
    Q_OBJECT
public:
    enum class Status { loading, data, error };

    using Timings = UserSettingsTimings;

    /// Starts loading at once (source "init"). Without `unsaved` an unsaved change lives only as
    /// long as the controller.
    UserSettingsController(std::shared_ptr<UserSettingsRepository> repository, std::function<void()> onLoaded = {},
                           FeatureListProvider features = {}, Timings timings = Timings(),
                           std::shared_ptr<UnsavedSettingsStore> unsaved = nullptr, QObject *parent = nullptr);
    ~UserSettingsController() override;

    Status status() const { return _status; }
    /// The document held, or null while loading or failed.
    UserSettingsPtr settings() const { return _settings; }
    QString errorText() const { return _errorText; }
    bool isDisposed() const { return _disposed; }
    bool isSuppressing() const { return _suppress; }
    /// A change has not yet been written to the backend.
    bool isDirty() const { return _changeGen > _savedGen; }
    int retryAttempt() const { return _retryAttempt; }

    /// Never fails; failures are logged and, for a first load, retried.
    QCoro::Task<void> loadFromServer(QString source = QStringLiteral("unknown"));

    using Updater = std::function<UserSettingsPtr(const UserSettingsPtr &)>;
    /// Applies the updater to the held document. Returning the very same pointer changes
    /// nothing. Returns the document now held, or null when nothing was loaded or disposed.
    UserSettingsPtr update(const Updater &updater);
    /// The same with a value updater, whose result always counts as a change.
    UserSettingsPtr updateValue(const std::function<UserSettings(const UserSettings &)> &updater);

    /// Writes a pending or failed change at once; throws when that write fails.
    QCoro::Task<void> flush();
    /// The backend reported a change of the user's row.
    void onRemoteChange();
    void dispose();
    /// The conversation in front, named in the ConfigChange hooks; without one no hook runs.
    void setSessionIdProvider(std::function<std::optional<QString>()> provider) { _sessionId = std::move(provider); }

Q_SIGNALS:
    void stateChanged();
    /// A write to the backend ended (either way).
    void saveFinished();

private:
    void setData(UserSettingsPtr settings);
    void scheduleSave(UserSettingsPtr doc);
    void scheduleRetry();
    void scheduleSaveRetry();
    QCoro::Task<void> saveNow(UserSettingsPtr doc, quint64 gen, bool rethrow);
    void fireConfigChange();
    /// Hands the unsaved change (none once every change is saved) to the unsaved store.
    void keepUnsaved();
    /// The change a previous controller left unsaved, merged into the loaded document; none when
    /// none waits or it cannot be read.
    QCoro::Task<UserSettingsPtr> restoreUnsaved(UserSettingsPtr loaded);
    /// The echo of a save has passed: a remote change skipped meanwhile is read now.
    void endSuppression();

    std::shared_ptr<UserSettingsRepository> _repository;
    std::function<void()> _onLoaded;
    FeatureListProvider _features;
    Timings _timings;
    std::shared_ptr<UnsavedSettingsStore> _unsaved;
    /// The kept change's writes, one at a time: the next waits for the last to end, and only the
    /// newest state waiting is written.
    struct KeptWrites {
        bool writing = false;
        std::optional<std::optional<UnsavedSettingsChange>> next;
    };
    std::shared_ptr<KeptWrites> _keptWrites = std::make_shared<KeptWrites>();
    /// The unsaved store was looked at (by the first load that succeeded).
    bool _unsavedLookedAt = false;
    std::function<std::optional<QString>()> _sessionId;
    Status _status = Status::loading;
    UserSettingsPtr _settings;
    /// The document as the backend held it when this device last read or wrote it: what the
    /// local changes are measured against.
    UserSettingsPtr _base;
    QString _errorText;
    QTimer _saveTimer;
    UserSettingsPtr _pendingSaveDoc;
    quint64 _pendingSaveGen = 0;
    QTimer _retryTimer;
    QTimer _saveRetryTimer;
    int _retryAttempt = 0;
    int _saveFailures = 0;
    bool _disposed = false;
    bool _suppress = false;
    bool _saveRunning = false;
    /// A remote change arrived while a save here was pending or settling: the row is read
    /// again once the save has settled.
    bool _remoteChangeMissed = false;
    quint64 _changeGen = 0;
    quint64 _savedGen = 0;
};

/// Moves the legacy local image-cache preference into the document.
class UserSettingsMigrator {
public:
    static QCoro::Task<void> migrateLocalPrefs(Preferences &preferences, UserSettingsController &controller);
};

}  // namespace tl
