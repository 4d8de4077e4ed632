#pragma once
// "/insights" for a conversation: the report over all of the user's sessions, its model calls
// made on the chat sub-model of the conversation's model and counted in the conversation's
// costs, the page written to the application-support folder, and the Markdown answer.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "models/ai_model.h"
#include "services/api/chat_endpoint.h"

namespace tl {

class SessionCostAccumulator;
class SessionStore;

struct InsightsCommandInputs {
    std::shared_ptr<SessionStore> sessions;
    /// The conversation's model; none: no usable chat model.
    std::optional<AiModel> model;
    /// The proxy clients of a built-in model.
    ProxyFactory proxyFor;
    std::shared_ptr<SessionCostAccumulator> cost;
    /// Where the caches and the page go; empty: the platform's application-support folder.
    QString supportDir;
};

QCoro::Task<QString> runInsightsCommand(InsightsCommandInputs inputs);

class ModelAccess;

/// What the command reads of the signed-in scope.
struct InsightsScopeInputs {
    std::shared_ptr<SessionStore> sessions;
    /// The user's model pick; null once the scope is gone.
    std::function<ModelAccess *()> models;
};

/// The command for a conversation of the signed-in scope (its session store and model pick).
QCoro::Task<QString> runInsightsForConversation(InsightsScopeInputs scope, QString conversationId,
                                                std::shared_ptr<SessionCostAccumulator> cost);

}  // namespace tl
