/*
 * Assembles a user's model services from the inputs and returns them in one struct. The key store
 * comes first because the repositories are built on it. With a backend client the custom models,
 * the ledger, the proxy session and, if none was given, the catalogue follow; ModelAccess is built
 * last over whatever exists.
 */
#include "bootstrap/user_models_composition.h"

#include "bootstrap/model_access.h"
#include "services/api/backend_proxy_session.h"
#include "services/api/custom_model_key_store.h"
#include "services/api/model_catalog_repository.h"
#include "services/billing/credits.h"
#include "services/supabase/backend_client.h"
#include "services/sync/session_store/session_store.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/log.h"

namespace tl {

UserModels composeUserModels(UserModelsInputs in) {
    const QString userId = in.userId;
    const auto userGetter = [userId]() -> std::optional<QString> { return userId; };
    UserModels out;
    out.keys = std::make_shared<CustomModelKeyStore>(
        FsPaths::join(FileToolsSandbox::userRootPath(userId), QStringLiteral("custom_model_keys.json")));
    out.catalogue = std::move(in.catalogue);
    std::shared_ptr<ProxySessionSource> proxySession;
    QString backendUrl;
    if (BackendClient *client = in.client) {
        out.customModels = std::make_shared<CustomModelRepository>(client, out.keys, userGetter);
        out.ledger = std::make_unique<BillingLedgerRepository>(client);
        // Both lambdas hold the raw client pointer, so the client must outlive the models that
        // keep this session.
        proxySession = makeBackendProxySession([client] { return client->currentSession(); },
                                               [client] { return client->refreshSession(); });
        backendUrl = client->config().url;
        if (!out.catalogue)
            out.catalogue = std::make_shared<RepositoryCatalogSource>(
                std::make_shared<ModelCatalogRepository>(client, out.keys, userGetter));
    }
    // Without a backend or a given catalogue an empty one stands in, so ModelAccess receives a
    // source in every case.
    if (!out.catalogue) out.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{});
    out.models = std::make_unique<ModelAccess>(
        out.catalogue, in.settings, userGetter, proxySession, backendUrl);
    // A conversation's model pick is written into its transcript, so that it is its model again
    // when it is reopened.
    out.models->setTranscriptRecorder([sessions = in.sessions](QString conversationId, QString modelId) -> QCoro::Task<void> {
        // The store is held weakly between picks and strongly during the write, so it cannot
        // vanish while the write is suspended. A failed write is logged and does not reach the
        // caller.
        const std::shared_ptr<SessionStore> store = sessions.lock();
        if (!store) co_return;
        try {
            auto record = store->setModelId(conversationId, modelId);
            co_await std::move(record);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[chat] recording the model of ") + conversationId + QStringLiteral(" failed: ") +
                    QString::fromUtf8(e.what()));
        }
    });
    return out;
}

}  // namespace tl
