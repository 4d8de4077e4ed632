#pragma once
// The process-wide backend client and its start-up steps.
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/supabase/backend_types.h"

namespace tl {

class BackendClient;
class CurrentUserIdCache;

/// The client set up at start-up. Throws StateError "Backend client not initialised" before.
BackendClient &supabaseClientProvider();
bool isBackendClientReady();
/// The signed-in user's id with the last-known rule.
CurrentUserIdCache &currentUserIdProvider();

// Start-up steps, filled into the start-up's seams by main().
/// Sets up the client: the hosted service from the preferences, else the embedded one started
/// on loopback.
QCoro::Task<void> initBackendClient();
/// Sets up the client for a given backend (a test's own).
QCoro::Task<void> initBackendClientFor(BackendConfig config);
/// A HEAD request to the REST root with a 10 s limit, once; skipped for a template backend.
QCoro::Task<void> preconnectBackend();
/// Makes the feature flags load from the backend's table.
void installFeatureFlagSource();
/// Stops the embedded backend (application exit).
void shutdownBackend();

}  // namespace tl
