#pragma once
// The process-wide backend client and its start-up steps.
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

class BackendClient;
class CurrentUserIdCache;

/// The client set up at start-up. Throws StateError "Backend client not initialised" before.
BackendClient &supabaseClientProvider();
bool isBackendClientReady();
/// The signed-in user's id with the last-known rule.
CurrentUserIdCache &currentUserIdProvider();

/// Fills the start-up seams: the backend client (the hosted service from the preferences, else
/// the embedded one started on loopback), the pre-connection to the REST root and the
/// feature-flag source. Call before init().
void installBackendStartup();
/// Stops the embedded backend (application exit).
void shutdownBackend();

}  // namespace tl
