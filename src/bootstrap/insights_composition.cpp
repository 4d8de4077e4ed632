#include "bootstrap/insights_composition.h"

#include <QDateTime>
#include <QDir>
#include <QSaveFile>
#include <QStandardPaths>

#include "bootstrap/model_access.h"
#include "services/api/edge_function_llm_client.h"
#include "services/api/llm_json_client.h"
#include "services/insights/insights_service.h"
#include "services/state/session_cost_accumulator.h"
#include "services/sync/session_store/session_store.h"
#include "types/message.h"
#include "utils/errors.h"

namespace tl {

namespace {

bool insightsChatUsable(const AiModel &model) {
    const AiSubModel &chat = model.chat();
    if (model.source == AiModelSource::builtin) return !chat.baseUrl.isEmpty() && !chat.model.isEmpty();
    return chat.isUsable();
}

}  // namespace

QCoro::Task<QString> runInsightsCommand(InsightsCommandInputs in) {
    if (!in.model || !insightsChatUsable(*in.model))
        co_return QStringLiteral("Insights requires an active chat model (Settings → Models).");
    if (!in.sessions) throw StateError(QStringLiteral("Insights are not available for this conversation."));
    const AiSubModel chat = in.model->chat();
    std::shared_ptr<EdgeFunctionLlmClient> proxy;
    if (in.model->source == AiModelSource::builtin && in.proxyFor) proxy = in.proxyFor(EdgeFunctionLlmClient::authStyleFor(chat.protocol));
    auto client = std::make_shared<LlmJsonClient>(chat, 0.3, 4096, proxy);
    std::shared_ptr<SessionCostAccumulator> cost = in.cost;
    InsightsCompletion completion = [client, cost](InsightsCall call) -> QCoro::Task<Json> {
        const std::shared_ptr<LlmJsonClient> keep = client;
        const std::shared_ptr<SessionCostAccumulator> charged = cost;
        JsonCompletionOptions options;
        options.cost = charged.get();
        options.retries = call.retries;
        options.maxTokens = call.maxTokens;
        auto completing = keep->completeJson(QString(), call.userPrompt, options);
        co_return co_await std::move(completing);
    };
    std::shared_ptr<SessionStore> store = in.sessions;
    InsightsSources sources;
    sources.listSessions = [store]() { return store->listSessions(); };
    sources.loadSession = [store](QString id) { return store->loadSession(std::move(id)); };
    const QString support =
        in.supportDir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) : in.supportDir;
    InsightsService service(std::move(sources), std::move(completion), support);
    auto run = service.generate();
    const InsightsReport report = co_await std::move(run);
    if (!report.made) co_return insightsCommandAnswer(report, QString());

    if (!QDir().mkpath(support)) throw StateError(QStringLiteral("cannot create ") + support);
    const QString path = support + QStringLiteral("/insights-") + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".html");
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(report.html.toUtf8()) < 0 || !out.commit())
        throw StateError(QStringLiteral("cannot write ") + path);
    co_return insightsCommandAnswer(report, path);
}

QCoro::Task<QString> runInsightsForConversation(InsightsScopeInputs scope, QString conversationId,
                                                std::shared_ptr<SessionCostAccumulator> cost) {
    const QString noModel = QStringLiteral("Insights requires an active chat model (Settings → Models).");
    ModelAccess *models = scope.models ? scope.models() : nullptr;
    if (!models) co_return noModel;
    InsightsCommandInputs inputs;
    inputs.sessions = scope.sessions;
    inputs.cost = std::move(cost);
    try {
        auto resolve = models->sessionModel(conversationId);
        inputs.model = co_await std::move(resolve);
    } catch (const std::exception &) {
        // A model whose key is missing is no usable chat model.
    }
    // The user may have signed out while the model was resolved.
    models = scope.models();
    if (!models) co_return noModel;
    if (inputs.model) inputs.proxyFor = models->proxyFactoryFor(inputs.model->id);
    auto run = runInsightsCommand(std::move(inputs));
    co_return co_await std::move(run);
}

}  // namespace tl
