/*
 * Turns catalogue entries, user settings and per-conversation picks into models and chat clients.
 * A turn's request runs from `chatEndpoint` through `sessionModel` and `enabledModels` down to
 * `availableModels`, which reads the catalogue once and caches it. `refresh` drops only the
 * catalogue caches; picks and endpoints stay, and an endpoint is checked against the current model
 * and overrides on its next request. The coroutines use `this` after suspending, so the object
 * must outlive the ones it started.
 */
#include "bootstrap/model_access.h"

#include "bootstrap/ai_settings_source.h"
#include "chat_session/cc_conversation_titler.h"
#include "services/api/cc_message_packer.h"
#include "services/api/edge_function_llm_client.h"
#include "services/api/model_catalog_repository.h"

namespace tl {

QCoro::Task<std::vector<AiModel>> RepositoryCatalogSource::fetchAvailable() {
    auto read = _repository->fetchAvailable();
    co_return co_await std::move(read);
}

QCoro::Task<std::optional<QString>> RepositoryCatalogSource::fetchDefaultSmallFastModelId() {
    auto read = _repository->fetchDefaultSmallFastModelId();
    co_return co_await std::move(read);
}

// `settings` is not owned and must outlive this object; it may be null here, and the methods below
// then use no enabled ids and no overrides. `catalogue` is used unchecked and must be set.
ModelAccess::ModelAccess(std::shared_ptr<ModelCatalogSource> catalogue, AiSettingsSource *settings, UserIdGetter userId,
                         std::shared_ptr<ProxySessionSource> proxySession, QString backendUrl)
    : _catalogue(std::move(catalogue)),
      _settings(settings),
      _userId(std::move(userId)),
      _proxySession(std::move(proxySession)),
      _backendUrl(std::move(backendUrl)),
      _smallFast(settings) {}

ModelAccess::~ModelAccess() = default;

QCoro::Task<std::vector<AiModel>> ModelAccess::availableModels() {
    // Tests whether a read has succeeded, not whether it found models: an empty list is cached
    // too. A read that throws leaves the cache unset, so the next call tries again.
    if (!_available) {
        auto read = _catalogue->fetchAvailable();
        _available = co_await std::move(read);
    }
    // A copy: QCoro moves from a non-const lvalue given to co_return.
    co_return std::vector<AiModel>(*_available);
}

QCoro::Task<std::vector<AiModel>> ModelAccess::enabledModels() {
    auto read = availableModels();
    const std::vector<AiModel> available = co_await std::move(read);
    // Filtered on every call, so a change of the enabled ids takes effect without `refresh`. The
    // `tl::` is needed because the member of the same name hides the free function.
    co_return tl::enabledModels(available, _settings ? _settings->enabledModelIds() : QStringList());
}

QCoro::Task<std::optional<QString>> ModelAccess::defaultSmallFastModelId() {
    // The outer optional says whether the catalogue was read, the inner one whether it names a
    // default. A catalogue without a default is therefore remembered and not read again.
    if (!_defaultSmallFast) {
        auto read = _catalogue->fetchDefaultSmallFastModelId();
        _defaultSmallFast = co_await std::move(read);
    }
    co_return std::optional<QString>(*_defaultSmallFast);
}

void ModelAccess::refresh() {
    // Both caches are dropped before the listeners run, since a listener that resolves a model
    // right away would otherwise get the old catalogue.
    _available.reset();
    _defaultSmallFast.reset();
    notifyChanged();
}

void ModelAccess::notifyChanged() {
    // A listener may add another one.
    const std::vector<std::function<void()>> listeners = _changeListeners;
    // The loop runs over a copy because adding a listener may reallocate the member vector. One
    // added during the loop is first called at the next change.
    for (const auto &listener : listeners) listener();
}

QCoro::Task<std::optional<AiModel>> ModelAccess::smallFastModel() {
    auto read = availableModels();
    std::vector<AiModel> available = co_await std::move(read);
    auto resolve = resolveSmallFastModel(std::move(available), _smallFast.smallFastModelId(),
                                         [this]() { return defaultSmallFastModelId(); });
    co_return co_await std::move(resolve);
}

// The factory owns copies of the id, session and address and does not refer to this object.
// Without a proxy session it is empty, which callers can test for.
ProxyFactory ModelAccess::proxyFactoryFor(const QString &modelId) const {
    auto proxySession = _proxySession;
    if (!proxySession) return ProxyFactory();
    const QString backendUrl = _backendUrl;
    return [modelId, proxySession, backendUrl](const QString &authStyle) {
        return std::make_shared<EdgeFunctionLlmClient>(modelId, authStyle, proxySession, backendUrl);
    };
}

// A failed catalogue read reaches the caller, as it happens outside the `try`. A missing model or
// an endpoint that cannot be built gives empty clients instead.
QCoro::Task<SmallFastChatClients> ModelAccess::smallFastChatClients() {
    auto read = smallFastModel();
    const std::optional<AiModel> model = co_await std::move(read);
    if (!model) co_return SmallFastChatClients{};
    const QString modelId = model->id;
    auto proxySession = _proxySession;
    const QString backendUrl = _backendUrl;
    ProxyFactory proxyFor = [modelId, proxySession, backendUrl](const QString &authStyle) {
        return std::make_shared<EdgeFunctionLlmClient>(modelId, authStyle, proxySession, backendUrl);
    };
    ChatEndpointPtr endpoint;
    try {
        endpoint = buildChatEndpoint(*model, std::make_shared<DefaultMessagePacker>(model->mode == CompositeMode::single),
                                     proxySession ? proxyFor : ProxyFactory(),
                                     _settings ? _settings->modelOverrides() : std::nullopt);
    } catch (const std::exception &) {
        co_return SmallFastChatClients{};
    }
    if (!endpoint) co_return SmallFastChatClients{};
    co_return SmallFastChatClients{endpoint->varavavavClient, endpoint->openAiClient};
}

// Creates the controller on first use. The reference stays valid while this object lives: the map
// holds pointers, and no entry is erased.
SessionModelIdController &ModelAccess::sessionModelId(const QString &conversationId) {
    auto &slot = _picks[conversationId];
    if (!slot) {
        auto recorder = [this](QString id, QString modelId) -> QCoro::Task<void> {
            // Looked up when a pick is recorded, not when the controller is made, so
            // `setTranscriptRecorder` may be called later. Until then picks are not written to the
            // transcript.
            if (!_recorder) co_return;
            auto record = _recorder(std::move(id), std::move(modelId));
            co_await std::move(record);
        };
        slot = std::make_unique<SessionModelIdController>(conversationId, _userId, recorder);
    }
    return *slot;
}

QCoro::Task<std::optional<QString>> ModelAccess::newConversationDefaultModelId() {
    std::optional<QString> catalogueDefault;
    try {
        auto read = defaultSmallFastModelId();
        catalogueDefault = co_await std::move(read);
    } catch (...) {
        // A failed read leaves no catalogue default; the first enabled model is used then.
    }
    co_return tl::newConversationDefaultModelId(_userId ? _userId() : std::nullopt, _smallFast.smallFastModelId(),
                                                catalogueDefault);
}

QCoro::Task<std::optional<QString>> ModelAccess::effectiveSessionModelId(QString conversationId) {
    // A pick is returned as it stands, without reading the catalogue or checking that the model is
    // still enabled; `sessionModel` does match it against the enabled models.
    if (const auto &pick = sessionModelId(conversationId).state()) co_return pick;
    auto read = newConversationDefaultModelId();
    co_return co_await std::move(read);
}

QCoro::Task<std::optional<AiModel>> ModelAccess::sessionModel(QString conversationId) {
    auto readEnabled = enabledModels();
    const std::vector<AiModel> enabled = co_await std::move(readEnabled);
    // Without enabled models there is no session model, even if the conversation has a pick.
    if (enabled.empty()) co_return std::nullopt;
    auto readDefault = newConversationDefaultModelId();
    const std::optional<QString> fallback = co_await std::move(readDefault);
    // Read after both suspensions, so a pick made while the catalogue was loading still counts.
    const std::optional<QString> pick = sessionModelId(conversationId).state();
    // With pick "b" and default "a" the arguments are "b" and "a"; without a pick both are "a".
    co_return pickSessionModel(enabled, pick ? pick : fallback, fallback);
}

// Every outcome updates the entry that `currentEndpoint` and `endpointError` read: a failure
// stores its message and no endpoint, having no model removes the entry, and success stores the
// endpoint with the model and overrides it was built from.
QCoro::Task<ChatEndpointPtr> ModelAccess::chatEndpoint(QString conversationId) {
    std::optional<AiModel> model;
    try {
        auto read = sessionModel(conversationId);
        model = co_await std::move(read);
    } catch (const std::exception &e) {
        // Replaces an earlier endpoint, so `currentEndpoint` does not go on returning clients of a
        // model that no longer resolves.
        _endpoints[conversationId] = EndpointEntry{std::nullopt, std::nullopt, nullptr, QString::fromUtf8(e.what())};
        throw;
    }
    if (!model) {
        _endpoints.remove(conversationId);
        co_return ChatEndpointPtr();
    }
    // An endpoint is reused only if both model and overrides equal the stored ones: a second turn
    // with nothing changed gets the same pointer, a changed override builds a new one. An entry
    // left by a failure has no endpoint, so each call tries again.
    const std::optional<ModelOverrides> overrides = _settings ? _settings->modelOverrides() : std::nullopt;
    // No reference into the hash is kept across this coroutine's statements.
    if (const auto it = _endpoints.constFind(conversationId);
        it != _endpoints.constEnd() && it->endpoint && it->model == model && it->overrides == overrides)
        co_return it->endpoint;
    const QString modelId = model->id;
    auto proxySession = _proxySession;
    const QString backendUrl = _backendUrl;
    ProxyFactory proxyFor = [modelId, proxySession, backendUrl](const QString &authStyle) {
        return std::make_shared<EdgeFunctionLlmClient>(modelId, authStyle, proxySession, backendUrl);
    };
    // Photos are read only from the user's own chat-images folder and the backend's storage.
    auto packer = DefaultMessagePacker::forModel(model, ChatImageSources::forUser(_userId ? _userId() : std::nullopt, backendUrl));
    ChatEndpointPtr endpoint;
    try {
        endpoint = buildChatEndpoint(*model, packer, proxySession ? proxyFor : ProxyFactory(), overrides);
    } catch (const std::exception &e) {
        _endpoints.insert(conversationId, EndpointEntry{model, overrides, nullptr, QString::fromUtf8(e.what())});
        throw;
    }
    _endpoints.insert(conversationId, EndpointEntry{model, overrides, endpoint, std::nullopt});
    co_return endpoint;
}

// Null means either that nothing was resolved or that the last attempt failed; `endpointError`
// tells the two apart.
ChatEndpointPtr ModelAccess::currentEndpoint(const QString &conversationId) const {
    const auto it = _endpoints.constFind(conversationId);
    return it == _endpoints.constEnd() ? nullptr : it->endpoint;
}

std::optional<QString> ModelAccess::endpointError(const QString &conversationId) const {
    const auto it = _endpoints.constFind(conversationId);
    return it == _endpoints.constEnd() ? std::nullopt : it->error;
}

// The pick is made first, because `chatEndpoint` reads it. Listeners run before the new endpoint
// exists, so `currentEndpoint` can still return the previous one to them. If the resolution
// throws, the pick remains and the error reaches the caller.
QCoro::Task<void> ModelAccess::select(QString conversationId, AiModel model) {
    auto pick = sessionModelId(conversationId).select(model);
    co_await std::move(pick);
    notifyChanged();
    auto resolve = chatEndpoint(conversationId);
    co_await std::move(resolve);
}

}  // namespace tl
