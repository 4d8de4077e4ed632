#pragma once
// The values computed from the settings layers (user < project < local < managed): the
// effective settings of a project, the project permission block (project < local) and the
// hooks of a conversation collected by source.
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"
#include "utils/settings/user_settings.h"

namespace tl {

class SettingsStore;
class TableWatchRegistry;
class UserSettingsScope;

/// The user's document with the project, local and managed layers merged over it. No user
/// document: the defaults; no user id: the user's document alone; an empty project id: the
/// user's document under the managed layer. Read failures and a merged document that no
/// longer reads as settings throw.
QCoro::Task<UserSettings> computeEffectiveSettings(SettingsStore &store, UserSettingsPtr userSettings,
                                                   std::optional<QString> userId, QString projectId, Json managed);

/// The project layer's permissions under the local layer's; the default block without a user
/// or project or when neither layer has one.
QCoro::Task<PermissionsSettings> computeProjectPermissions(SettingsStore &store, std::optional<QString> userId,
                                                           QString projectId);

/// The hooks of a conversation per event, in the order user, project, local, managed. The
/// managed switches win: "disable_all_hooks" silences everything, "allow_managed_hooks_only"
/// (or a plugin-only restriction of hooks) keeps the managed hooks alone; an all-hooks-off
/// switch of the other layers keeps only the managed ones. `managed` none reads the files.
QCoro::Task<HooksSettings> loadHooksBySource(SettingsStore &store, UserSettings settings, QString userId,
                                             QString projectId, std::optional<Json> managed);

/// The effective settings and project permissions of one project, recomputed when the user's
/// document or id changes and when the project's layer rows change in the backend.
class ProjectSettingsHolder : public QObject {
    Q_OBJECT
public:
    ProjectSettingsHolder(QString projectId, UserSettingsScope *scope, std::shared_ptr<SettingsStore> store,
                          TableWatchRegistry *watches, Json managed, QObject *parent = nullptr);
    ~ProjectSettingsHolder() override;

    QString projectId() const { return _projectId; }
    /// None until the first computation ends or after one failed (see errorText()).
    std::optional<UserSettings> effective() const { return _effective; }
    std::optional<PermissionsSettings> permissions() const { return _permissions; }
    QString errorText() const { return _error; }
    /// Forces a recomputation (after writing a layer).
    void recompute();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> run(quint64 generation);
    QString _projectId;
    UserSettingsScope *_scope;
    std::shared_ptr<SettingsStore> _store;
    TableWatchRegistry *_watches;
    Json _managed;
    std::optional<UserSettings> _effective;
    std::optional<PermissionsSettings> _permissions;
    QString _error;
    quint64 _generation = 0;
    bool _watching = false;
};

}  // namespace tl
