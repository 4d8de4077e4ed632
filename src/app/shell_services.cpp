/*
 * Adapters give the shell its account and settings state from two directions. BackendAuthSource
 * asks the client on each call and relays its event signal. ScopeUserSettingsSource reads the
 * scope's current document on each call and answers with defaults while there is none, whereas the
 * default source keeps plain values in memory. Readers take a value once and read it again when
 * its signal arrives.
 */
#include "app/shell_services.h"

#include "services/settings_sync/user_settings_scope.h"
#include "services/settings_sync/user_settings_selectors.h"

#include "services/supabase/backend_client.h"

namespace tl {

// The client is held as a bare pointer and not owned, so it must outlive this object.
BackendAuthSource::BackendAuthSource(BackendClient *client, QObject *parent) : AuthSource(parent), _client(client) {
    connect(client, &BackendClient::authStateChanged, this, [this] { Q_EMIT authStateChanged(); });
}

bool BackendAuthSource::signedIn() const { return _client->currentSession().has_value(); }
std::optional<QString> BackendAuthSource::userId() const { return _client->currentUserId(); }

void DefaultUserSettingsSource::loadFromServer() {
    // Nothing is fetched: the request is counted and the state ends as loaded, whatever
    // setLoadState had put there before.
    ++_loadRequests;
    if (_state != LoadState::loaded) setLoadState(LoadState::loaded);
}

void DefaultUserSettingsSource::setBreadcrumbsEnabled(bool enabled) {
    if (_breadcrumbs == enabled) return;
    _breadcrumbs = enabled;
    Q_EMIT breadcrumbsEnabledChanged();
}

void DefaultUserSettingsSource::setLoadState(LoadState state) {
    if (_state == state) return;
    _state = state;
    Q_EMIT loadStateChanged();
}

void DefaultUserSettingsSource::setEnabledFeatureIds(QStringList ids) {
    // The old list is not compared, so setting an equal list still emits.
    _features = std::move(ids);
    Q_EMIT enabledFeatureIdsChanged();
}

void DefaultUserSettingsSource::setEnabledPersonaIds(QStringList ids) {
    _personas = std::move(ids);
    Q_EMIT enabledPersonaIdsChanged();
}

ScopeUserSettingsSource::ScopeUserSettingsSource(UserSettingsScope *scope, QObject *parent)
    : UserSettingsSource(parent), _scope(scope) {
    // Recorded before connecting, so that a document already loaded at construction is not
    // announced as a change by the first signal.
    _loadState = loadState();
    // Either signal below may arrive with the mapped state unchanged; the comparison then keeps
    // loadStateChanged quiet.
    const auto followLoadState = [this] {
        const LoadState now = loadState();
        if (now == _loadState) return;
        _loadState = now;
        Q_EMIT loadStateChanged();
    };
    connect(scope, &UserSettingsScope::stateChanged, this, followLoadState);
    connect(scope, &UserSettingsScope::controllerRebuilt, this, followLoadState);
    UserSettingsSelectors *selectors = scope->selectors();
    connect(selectors, &UserSettingsSelectors::enabledFeatureIdsChanged, this, &UserSettingsSource::enabledFeatureIdsChanged);
    connect(selectors, &UserSettingsSelectors::enabledPersonaIdsChanged, this, &UserSettingsSource::enabledPersonaIdsChanged);
    connect(selectors, &UserSettingsSelectors::breadcrumbsEnabledChanged, this, &UserSettingsSource::breadcrumbsEnabledChanged);
}

UserSettingsSource::LoadState ScopeUserSettingsSource::loadState() const {
    UserSettingsController *controller = _scope->controller();
    if (!controller) return LoadState::loading;
    switch (controller->status()) {
    case UserSettingsController::Status::data: return LoadState::loaded;
    case UserSettingsController::Status::error: return LoadState::error;
    case UserSettingsController::Status::loading: break;
    }
    return LoadState::loading;
}

void ScopeUserSettingsSource::loadFromServer() {
    // Without a controller the request is dropped, not queued.
    if (UserSettingsController *controller = _scope->controller()) controller->loadFromServer(QStringLiteral("gate"));
}

QStringList ScopeUserSettingsSource::enabledFeatureIds() const {
    const UserSettingsPtr s = _scope->settings();
    return s ? s->enabledFeatureIds : QStringList();
}

QStringList ScopeUserSettingsSource::enabledPersonaIds() const {
    const UserSettingsPtr s = _scope->settings();
    // The fallback comes from a default-constructed UserSettings and so follows its defaults,
    // unlike the feature list, which falls back to empty.
    return s ? s->enabledPersonaIds : UserSettings().enabledPersonaIds;
}

std::optional<QString> ScopeUserSettingsSource::activePersonaId() const {
    const UserSettingsPtr s = _scope->settings();
    if (!s) return std::nullopt;
    return s->activePersonaId;
}

bool ScopeUserSettingsSource::breadcrumbsEnabled() const {
    const UserSettingsPtr s = _scope->settings();
    return s ? s->ui.breadcrumbsEnabled : true;
}

void ScopeUserSettingsSource::setBreadcrumbsEnabled(bool enabled) {
    UserSettingsController *controller = _scope->controller();
    // A change needs a document to start from; before one is held the call does nothing.
    if (!controller || !controller->settings()) return;
    controller->updateValue([enabled](const UserSettings &current) {
        // Copying the current document keeps its other fields as they are.
        UserSettings next = current;
        next.ui.breadcrumbsEnabled = enabled;
        return next;
    });
}

}  // namespace tl
