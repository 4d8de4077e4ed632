#pragma once
// Holds the user settings controller of the signed-in user: rebuilt whenever the user id
// changes (the old one disposed, its pending save dropped, its watch removed), with a realtime
// watch of the user's profile row that reloads the document when it changes elsewhere. A
// change the old controller had not saved waits in that user's unsaved store for the user's
// next controller.
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "services/settings_sync/user_settings_controller.h"

namespace tl {

class UserSettingsSelectors;

class BackendClient;
class CurrentUserIdCache;
class TableWatchRegistry;

class UserSettingsScope : public QObject {
    Q_OBJECT
public:
    using RepositoryFactory = std::function<std::shared_ptr<UserSettingsRepository>()>;
    /// The unsaved store of a user (none: unsaved changes live only as long as the controller).
    using UnsavedStoreFactory = std::function<std::shared_ptr<UnsavedSettingsStore>(const QString &userId)>;

    /// `watches` may be null (no remote reloads). `onLoaded` runs after every load that
    /// changed the document (the composition starts the sandbox repair and layout restore).
    UserSettingsScope(RepositoryFactory repositories, CurrentUserIdCache *userIds, TableWatchRegistry *watches,
                      std::function<void()> onLoaded = {}, FeatureListProvider features = {},
                      UserSettingsController::Timings timings = UserSettingsController::Timings(),
                      UnsavedStoreFactory unsavedStores = {}, QObject *parent = nullptr);
    /// The usual set-up: the Supabase repository over the client.
    static RepositoryFactory supabaseRepositories(BackendClient &client);
    ~UserSettingsScope() override;

    UserSettingsController *controller() const { return _controller.get(); }
    /// The loaded document, or null while loading or failed.
    UserSettingsPtr settings() const { return _controller ? _controller->settings() : nullptr; }
    std::optional<QString> userId() const { return _userId; }
    /// The realtime watches of the user's rows (null: no remote reloads).
    TableWatchRegistry *watches() const { return _watches; }

    /// The conversation in front, handed to every controller for its ConfigChange hooks.
    void setSessionIdProvider(std::function<std::optional<QString>()> provider);
    /// Rebuilds the controller (the user id or the client changed).
    void rebuild();

    /// One value each of the document, with its default while none is loaded, telling its readers
    /// only when that value changed (made on first use, lives as long as the scope).
    UserSettingsSelectors *selectors();

Q_SIGNALS:
    /// The controller's state changed (or a new controller replaced the old one).
    void stateChanged();
    void controllerRebuilt();

private:
    void teardown();

    RepositoryFactory _repositories;
    QPointer<CurrentUserIdCache> _userIds;
    TableWatchRegistry *_watches;
    std::function<void()> _onLoaded;
    FeatureListProvider _features;
    UserSettingsController::Timings _timings;
    UnsavedStoreFactory _unsavedStores;
    std::function<std::optional<QString>()> _sessionId;
    std::unique_ptr<UserSettingsController> _controller;
    std::optional<QString> _userId;
    bool _watching = false;
    UserSettingsSelectors *_selectors = nullptr;
};

}  // namespace tl
