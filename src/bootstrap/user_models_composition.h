#pragma once
// The signed-in user's models: the keys of the custom models (in secure storage), the custom
// models and the credits' ledger on the backend, the catalogue, and the model access over them,
// which writes each conversation's model pick into its transcript.
#include <QString>

#include <memory>

namespace tl {

class AiSettingsSource;
class BackendClient;
class BillingLedgerRepository;
class CustomModelKeyStore;
class CustomModelRepository;
class ModelAccess;
class ModelCatalogSource;
class SessionStore;

struct UserModelsInputs {
    /// None: no backend; the catalogue is then the one given, or empty.
    BackendClient *client = nullptr;
    QString userId;
    AiSettingsSource *settings = nullptr;
    /// Default: the backend's catalogue with the user's custom models.
    std::shared_ptr<ModelCatalogSource> catalogue;
    /// The transcripts the model picks are recorded in.
    std::weak_ptr<SessionStore> sessions;
};

struct UserModels {
    std::shared_ptr<CustomModelKeyStore> keys;
    std::shared_ptr<CustomModelRepository> customModels;  // none without a backend
    std::unique_ptr<BillingLedgerRepository> ledger;      // none without a backend
    std::shared_ptr<ModelCatalogSource> catalogue;
    std::unique_ptr<ModelAccess> models;
};

UserModels composeUserModels(UserModelsInputs in);

}  // namespace tl
