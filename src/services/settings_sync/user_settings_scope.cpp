/*
 * Keeps one controller at a time and forwards its state changes, so readers stay connected to the
 * scope while controllers come and go. Construction and each id change run rebuild(), which tears
 * down the old controller and its watch, then reads the id and builds the successor with that
 * user's unsaved store before watching the row. Both signals go out last, once the new controller
 * is in place.
 */
#include "services/settings_sync/user_settings_scope.h"

#include "services/settings_sync/user_settings_selectors.h"
#include "utils/editor_font.h"

#include "services/settings_sync/table_watch_registry.h"
#include "services/supabase/current_user_id_cache.h"

namespace tl {

namespace {
const QString kUserSettingsWatchKey = QStringLiteral("userSettings");
}

UserSettingsScope::UserSettingsScope(RepositoryFactory repositories, CurrentUserIdCache *userIds,
                                     TableWatchRegistry *watches, std::function<void()> onLoaded,
                                     FeatureListProvider features, UserSettingsController::Timings timings,
                                     UnsavedStoreFactory unsavedStores, QObject *parent)
    : QObject(parent), _repositories(std::move(repositories)), _userIds(userIds), _watches(watches),
      _onLoaded(std::move(onLoaded)), _features(std::move(features)), _timings(timings),
      _unsavedStores(std::move(unsavedStores)) {
    if (_userIds) connect(_userIds, &CurrentUserIdCache::changed, this, [this] { rebuild(); });
    rebuild();
}

UserSettingsScope::RepositoryFactory UserSettingsScope::supabaseRepositories(BackendClient &client) {
    // Captures the client by reference, so it must outlive the factory; each call makes a new
    // repository.
    return [&client] { return std::make_shared<SupabaseUserSettingsRepository>(client); };
}

UserSettingsScope::~UserSettingsScope() { teardown(); }

void UserSettingsScope::setSessionIdProvider(std::function<std::optional<QString>()> provider) {
    _sessionId = std::move(provider);
    if (_controller) _controller->setSessionIdProvider(_sessionId);
}

void UserSettingsScope::teardown() {
    if (_watching && _watches) _watches->unwatch(kUserSettingsWatchKey);
    _watching = false;
    if (_controller) {
        _controller->dispose();
        _controller->disconnect(this);
        // Deletion waits for the event loop, as a rebuild may start inside a signal from this very
        // controller; release() empties the pointer at once.
        _controller.release()->deleteLater();
    }
}

void UserSettingsScope::rebuild() {
    teardown();
    _userId = _userIds ? _userIds->value() : std::nullopt;
    // A controller awaiting deletion can outlive the scope, so its callback checks this pointer
    // first.
    QPointer<UserSettingsScope> self(this);
    auto onLoaded = [self] {
        if (self && self->_onLoaded) self->_onLoaded();
    };
    // An empty id counts as signed out: the controller is still built, but without unsaved store
    // or watch.
    const bool signedIn = _userId && !_userId->isEmpty();
    std::shared_ptr<UnsavedSettingsStore> unsaved = signedIn && _unsavedStores ? _unsavedStores(*_userId) : nullptr;
    _controller = std::make_unique<UserSettingsController>(_repositories(), onLoaded, _features, _timings, std::move(unsaved));
    _controller->setSessionIdProvider(_sessionId);
    connect(_controller.get(), &UserSettingsController::stateChanged, this, &UserSettingsScope::stateChanged);
    if (signedIn && _watches) {
        UserSettingsController *controller = _controller.get();
        QPointer<UserSettingsController> guard(controller);
        _watches->watch(kUserSettingsWatchKey, {SettingsRowWatch{QStringLiteral("profiles"), QStringLiteral("UPDATE"), QStringLiteral("id"), *_userId}},
                        [guard](const QString &) {
                            if (guard) guard->onRemoteChange();
                        });
        _watching = true;
    }
    emit controllerRebuilt();
    // Loading starts in the controller's constructor, before stateChanged is connected; this
    // covers a change missed there.
    emit stateChanged();
}

UserSettingsSelectors *UserSettingsScope::selectors() {
    if (!_selectors) _selectors = new UserSettingsSelectors(this, resolveEditorFontFamily, this);
    return _selectors;
}

}  // namespace tl
