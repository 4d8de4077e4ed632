#include "app/shell_services.h"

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

}  // namespace tl
