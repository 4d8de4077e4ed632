#pragma once
// The signed-in user's view of the model catalogue: the available and enabled models, the small
// fast model, each conversation's model pick and the conversation's chat endpoint. Catalogue
// reads are cached until `refresh`; an endpoint is rebuilt only when the conversation's model
// or the user's overrides change, so a turn keeps the same clients otherwise.
#include <QHash>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "models/ai_model.h"
#include "services/api/chat_endpoint.h"
#include "utils/settings/model_params.h"
#include "utils/model/model_selection.h"
#include "utils/model/session_model.h"

namespace tl {

class AiSettingsSource;
class ModelCatalogRepository;
struct SmallFastChatClients;
class ProxySessionSource;

/// Where the catalogue comes from: the backend's repository, or a fixed list.
class ModelCatalogSource {
public:
    virtual ~ModelCatalogSource() = default;
    virtual QCoro::Task<std::vector<AiModel>> fetchAvailable() = 0;
    virtual QCoro::Task<std::optional<QString>> fetchDefaultSmallFastModelId() = 0;
};

class RepositoryCatalogSource : public ModelCatalogSource {
public:
    explicit RepositoryCatalogSource(std::shared_ptr<ModelCatalogRepository> repository) : _repository(std::move(repository)) {}
    QCoro::Task<std::vector<AiModel>> fetchAvailable() override;
    QCoro::Task<std::optional<QString>> fetchDefaultSmallFastModelId() override;

private:
    std::shared_ptr<ModelCatalogRepository> _repository;
};

class FixedCatalogSource : public ModelCatalogSource {
public:
    explicit FixedCatalogSource(std::vector<AiModel> models, std::optional<QString> defaultSmallFast = std::nullopt)
        : _models(std::move(models)), _default(std::move(defaultSmallFast)) {}
    // Copies: QCoro moves from a non-const lvalue given to co_return.
    QCoro::Task<std::vector<AiModel>> fetchAvailable() override { co_return std::vector<AiModel>(_models); }
    QCoro::Task<std::optional<QString>> fetchDefaultSmallFastModelId() override { co_return std::optional<QString>(_default); }
    /// What the next read returns (another device changed the catalogue).
    void setModels(std::vector<AiModel> models) { _models = std::move(models); }

private:
    std::vector<AiModel> _models;
    std::optional<QString> _default;
};

class ModelAccess {
public:
    using UserIdGetter = std::function<std::optional<QString>()>;

    /// `proxySession` and `backendUrl` serve the model proxy of built-in models.
    ModelAccess(std::shared_ptr<ModelCatalogSource> catalogue, AiSettingsSource *settings, UserIdGetter userId,
                std::shared_ptr<ProxySessionSource> proxySession, QString backendUrl);
    ~ModelAccess();

    QCoro::Task<std::vector<AiModel>> availableModels();
    QCoro::Task<std::vector<AiModel>> enabledModels();
    QCoro::Task<std::optional<QString>> defaultSmallFastModelId();
    /// Forgets the cached catalogue (a view asked for a refresh, a custom model was saved).
    void refresh();
    /// Called after the catalogue was forgotten and after a conversation's model was picked:
    /// what shows a resolved model resolves it again.
    void addChangeListener(std::function<void()> listener) { _changeListeners.push_back(std::move(listener)); }

    SmallFastModelController &smallFastModelController() { return _smallFast; }
    QCoro::Task<std::optional<AiModel>> smallFastModel();
    /// The client of the small fast model's chat sub-model (by its protocol); none when no
    /// usable small fast model is configured.
    QCoro::Task<SmallFastChatClients> smallFastChatClients();
    /// The proxy clients a built-in model's calls go through (none without a proxy session).
    ProxyFactory proxyFactoryFor(const QString &modelId) const;

    SessionModelIdController &sessionModelId(const QString &conversationId);
    void setTranscriptRecorder(SessionModelIdController::TranscriptRecorder recorder) { _recorder = std::move(recorder); }
    /// The pick, else the default for new conversations.
    QCoro::Task<std::optional<QString>> effectiveSessionModelId(QString conversationId);
    QCoro::Task<std::optional<QString>> newConversationDefaultModelId();
    /// Fails with the key error of a model whose key is missing.
    QCoro::Task<std::optional<AiModel>> sessionModel(QString conversationId);
    /// Resolves (and keeps) the conversation's endpoint; none without enabled models.
    QCoro::Task<ChatEndpointPtr> chatEndpoint(QString conversationId);
    /// The endpoint resolved last for the conversation (none before the first resolution, or
    /// when it failed).
    ChatEndpointPtr currentEndpoint(const QString &conversationId) const;
    /// The failure of the conversation's last resolution, if it failed.
    std::optional<QString> endpointError(const QString &conversationId) const;

    /// Picks a model for a conversation and resolves its endpoint for the next turn.
    QCoro::Task<void> select(QString conversationId, AiModel model);

private:
    struct EndpointEntry {
        std::optional<AiModel> model;
        std::optional<ModelOverrides> overrides;
        ChatEndpointPtr endpoint;
        std::optional<QString> error;
    };

    std::shared_ptr<ModelCatalogSource> _catalogue;
    AiSettingsSource *_settings;
    UserIdGetter _userId;
    std::shared_ptr<ProxySessionSource> _proxySession;
    QString _backendUrl;
    SmallFastModelController _smallFast;
    std::optional<std::vector<AiModel>> _available;
    std::optional<std::optional<QString>> _defaultSmallFast;
    std::map<QString, std::unique_ptr<SessionModelIdController>> _picks;
    QHash<QString, EndpointEntry> _endpoints;
    SessionModelIdController::TranscriptRecorder _recorder;
    std::vector<std::function<void()>> _changeListeners;

    void notifyChanged();
};

}  // namespace tl
