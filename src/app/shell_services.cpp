#include "app/shell_services.h"

#include "services/settings_sync/user_settings_scope.h"

#include "services/supabase/backend_client.h"

namespace tl {

BackendAuthSource::BackendAuthSource(BackendClient *client, QObject *parent) : AuthSource(parent), _client(client) {
    connect(client, &BackendClient::authStateChanged, this, [this] { Q_EMIT authStateChanged(); });
}

bool BackendAuthSource::signedIn() const { return _client->currentSession().has_value(); }
std::optional<QString> BackendAuthSource::userId() const { return _client->currentUserId(); }

void DefaultUserSettingsSource::loadFromServer() {
    ++_loadRequests;
    if (_state != LoadState::loaded) setLoadState(LoadState::loaded);
}

void DefaultUserSettingsSource::setBreadcrumbsEnabled(bool enabled) {
    if (_breadcrumbs == enabled) return;
    _breadcrumbs = enabled;
    Q_EMIT changed();
}

void DefaultUserSettingsSource::setLoadState(LoadState state) {
    if (_state == state) return;
    _state = state;
    Q_EMIT changed();
}

void DefaultUserSettingsSource::setEnabledFeatureIds(QStringList ids) {
    _features = std::move(ids);
    Q_EMIT changed();
}

void DefaultUserSettingsSource::setEnabledPersonaIds(QStringList ids) {
    _personas = std::move(ids);
    Q_EMIT changed();
}

ScopeUserSettingsSource::ScopeUserSettingsSource(UserSettingsScope *scope, QObject *parent)
    : UserSettingsSource(parent), _scope(scope) {
    connect(scope, &UserSettingsScope::stateChanged, this, &UserSettingsSource::changed);
    connect(scope, &UserSettingsScope::controllerRebuilt, this, &UserSettingsSource::changed);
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
    if (UserSettingsController *controller = _scope->controller()) controller->loadFromServer(QStringLiteral("gate"));
}

QStringList ScopeUserSettingsSource::enabledFeatureIds() const {
    const UserSettingsPtr s = _scope->settings();
    return s ? s->enabledFeatureIds : QStringList();
}

QStringList ScopeUserSettingsSource::enabledPersonaIds() const {
    const UserSettingsPtr s = _scope->settings();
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
    if (!controller || !controller->settings()) return;
    controller->updateValue([enabled](const UserSettings &current) {
        UserSettings next = current;
        next.ui.breadcrumbsEnabled = enabled;
        return next;
    });
}

}  // namespace tl
