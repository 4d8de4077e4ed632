#pragma once
// The orchard domain and its three features (plant library, daily care, disease diagnosis) as
// the shell registers them, and the builders of their tools over the signed-in user's orchard.
#include <vector>

#include "app/state/domain_providers.h"

namespace tl {

class UserSettingsSource;

DomainPtr makeOrchardDomain();
/// Plant library, daily care, disease diagnosis, in this order.
std::vector<FeaturePtr> makeOrchardFeatures();
/// Installs the orchard's tool builders; without a signed-in orchard they build no tools.
void installOrchardToolBuilders(DomainToolBuilders &builders);

/// Tells the orchard's daily list which schedule domains the user's personas enable, now and
/// whenever the settings change.
void followScheduleDomains(UserSettingsSource *settings, QObject *owner);

/// "N 棵" from the current tree list, 0 while it loads or failed.
QString plantLibrarySummary();

}  // namespace tl
