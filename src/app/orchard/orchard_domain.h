#pragma once
// The orchard domain and its three features (plant library, daily care, disease diagnosis) as
// the shell registers them, and the builders of their tools over the signed-in user's orchard.
#include <vector>

#include "app/state/domain_providers.h"

namespace tl {

// `orchardViews` answers the signed-in user's orchard (none while signed out, or when unset).
DomainPtr makeOrchardDomain(OrchardViewsReader orchardViews);
/// Plant library, daily care, disease diagnosis, in this order.
std::vector<FeaturePtr> makeOrchardFeatures(OrchardViewsReader orchardViews);
/// Installs the orchard's tool builders; without a signed-in orchard they build no tools.
void installOrchardToolBuilders(DomainToolBuilders &builders, OrchardViewsReader orchardViews);

/// "N 棵" from the orchard's tree list, 0 while it loads, failed, or nobody is signed in.
QString plantLibrarySummary(orchard::OrchardViews *views);

}  // namespace tl
