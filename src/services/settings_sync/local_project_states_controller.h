#pragma once
// What each project is on this device (folder, extra working directories, last use, cloud
// binding, local-only metadata, instructions base), kept as an ordered map in memory and in
// one JSON file per user, and the id of the active project, kept in the local preferences.
#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/settings/project_meta.h"
#include "utils/settings/user_settings.h"

namespace tl {

class Preferences;
class ProjectPathStore;

class LocalProjectStatesController : public QObject {
    Q_OBJECT
public:
    /// `paths` (none: nobody reads the folders outside the states) is replaced on every change.
    explicit LocalProjectStatesController(ProjectPathStore *paths = nullptr, QObject *parent = nullptr);
    /// A change still waiting for its write is written now.
    ~LocalProjectStatesController() override;

    /// The states in map order (a replaced state keeps its position, a new id goes last).
    const OrderedMap<LocalProjectState> &states() const { return _states; }
    std::optional<LocalProjectState> state(const QString &projectId) const;
    bool contains(const QString &projectId) const { return state(projectId).has_value(); }
    std::optional<QString> userId() const { return _userId; }
    bool isLoaded() const { return _loaded; }

    /// Binds the store to a user and loads that user's file (once per user).
    QCoro::Task<void> setUserId(QString uid);
    void updateProject(const QString &projectId, const LocalProjectState &state);
    void removeProject(const QString &projectId);

    /// `<user folder>/project_local_state.json` of the bound user ("anon" before one is bound).
    QString filePath() const;
    /// Writes the map now (normally done on the next turn of the event loop after a change).
    void writeNow();

Q_SIGNALS:
    void statesChanged();

private:
    void loadFromDisk();
    void publish(OrderedMap<LocalProjectState> next);
    void syncPathStore() const;
    void scheduleWrite();

    ProjectPathStore *_paths;
    OrderedMap<LocalProjectState> _states;
    std::optional<QString> _userId;
    bool _loaded = false;
    bool _writeScheduled = false;
};

class ActiveProjectIdController : public QObject {
    Q_OBJECT
public:
    /// Starts from "default-sandbox" and reads the stored id.
    explicit ActiveProjectIdController(Preferences &preferences, QObject *parent = nullptr);
    /// The id the device stores ("default-sandbox" when none is stored): what a new controller
    /// starts from.
    static QString storedValue(Preferences &preferences);
    QString value() const { return _value; }
    /// Waits until the stored id has been read; never fails.
    QCoro::Task<void> ensureLoaded();
    /// Makes the id active at once, then stores it.
    QCoro::Task<void> set(QString projectId);

    static inline const QString kPreferenceKey = QStringLiteral("active_project_id_v1");

Q_SIGNALS:
    void valueChanged(const QString &projectId);

private:
    Preferences &_preferences;
    QString _value = kDefaultSandboxId;
};

}  // namespace tl
