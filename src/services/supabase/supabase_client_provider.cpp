/*
 * Holds the process's one backend client and the steps that build, warm up and tear it down.
 * `initBackendClient` takes a hosted configuration or starts an embedded backend, and both ways
 * end in `initBackendClientFor`, which creates the client and the user id cache. The accessors
 * throw until then, and `shutdownBackend` empties the shared state so that the steps can run
 * again.
 */
#include "services/supabase/supabase_client_provider.h"

#include <QNetworkAccessManager>

#include "feature_flags.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/current_user_id_cache.h"
#include "services/supabase/embedded_backend.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/log.h"

namespace tl {
namespace {
// Members are destroyed in reverse order: the cache, which was given a pointer to the client, goes
// before the client, and the client before the backend.
struct BackendState {
    std::unique_ptr<EmbeddedBackend> embedded;
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<CurrentUserIdCache> userId;
    bool preconnected = false;
};
BackendState &backendState() {
    static BackendState s;
    return s;
}

// A backend configured from the template still carries its placeholder URL or key.
bool hasRealBackend(const QString &url, const QString &publishableKey) {
    return !url.contains(QStringLiteral("your-project")) && !publishableKey.contains(QStringLiteral("your-anon"));
}

// The client is looked up at each call, not captured, so the fetch follows a client built later;
// without one it ends in StateError.
QCoro::Task<Json> fetchFeatureFlags() {
    co_return co_await supabaseClientProvider()
        .from(QStringLiteral("feature_flags"))
        .select(QStringLiteral("key,value,target_platforms,rollout_percentage"))
        .eq(QStringLiteral("enabled"), true)
        .execute();
}
}  // namespace

QCoro::Task<void> initBackendClient() {
    auto &s = backendState();
    BackendConfig config;
    if (auto hosted = configuredHostedBackend()) {
        config = *hosted;
    } else {
        const QString dataDir = FsPaths::join(FileToolsSandbox::appDataRootPathSync(), QStringLiteral("backend"));
        s.embedded = std::make_unique<EmbeddedBackend>(EmbeddedBackend::locateExecutable(), dataDir);
        s.embedded->setStarterDictionary(true);
        s.embedded->setRestartWhenEnded(true);
        // The configuration comes from the started backend, so the client cannot be built before
        // this wait ends.
        config = co_await s.embedded->start();
    }
    co_await initBackendClientFor(std::move(config));
}

QCoro::Task<void> initBackendClientFor(BackendConfig config) {
    auto &s = backendState();
    const QString sessionFile = FsPaths::join(FileToolsSandbox::appDataRootPathSync(), QStringLiteral("auth_session.json"));
    s.client = std::make_unique<BackendClient>(config, sessionFile);
    s.userId = std::make_unique<CurrentUserIdCache>(s.client.get());
    // The client is already in place here, so `isBackendClientReady` is true while this still
    // runs.
    co_await s.client->initialize();
}

QCoro::Task<void> preconnectBackend() {
    auto &s = backendState();
    if (s.preconnected || !s.client) co_return;
    // Set before the request is awaited, so a second call meanwhile returns at once; a failed
    // attempt is not repeated either.
    s.preconnected = true;
    if (!hasRealBackend(s.client->config().url, s.client->config().publishableKey)) co_return;
    HttpRequestSpec spec;
    spec.method = "HEAD";
    spec.url = QUrl(s.client->config().url + QStringLiteral("/rest/v1/"));
    spec.timeout = std::chrono::seconds(10);
    const BackendHttpResult result = co_await s.client->sendRaw(std::move(spec));
    // A 401 or 404 counts too, since the server was reached; status 0 and 5xx just go unlogged.
    if (result.status >= 200 && result.status < 500) logLine(QStringLiteral("[init] api preconnect success"));
}

BackendClient &supabaseClientProvider() {
    if (!backendState().client) throw StateError(QStringLiteral("Backend client not initialised"));
    return *backendState().client;
}

bool isBackendClientReady() { return backendState().client != nullptr; }

CurrentUserIdCache &currentUserIdProvider() {
    if (!backendState().userId) throw StateError(QStringLiteral("Backend client not initialised"));
    return *backendState().userId;
}

void installFeatureFlagSource() { setFeatureFlagFetcher(fetchFeatureFlags); }

void shutdownBackend() {
    auto &s = backendState();
    // Users go before what they use: the cache, then the client it points to, then the backend.
    s.userId.reset();
    s.client.reset();
    if (s.embedded) s.embedded->stop();
    s.embedded.reset();
    // The next client this process builds (another composition of the window) is pre-connected too.
    s.preconnected = false;
}

}  // namespace tl
