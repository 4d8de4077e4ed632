#pragma once
// The after-turn memory step of a conversation: a memory extractor (a nested agent on the
// conversation's model whose writes are confined to the memory folder), the episode extractor
// on the small fast model, and a consolidation attempt with its dream task, backend lock and
// digest. Set only when the conversation has a memory service and memory extraction is on.
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace tl {

struct AiServiceConfig;
class BackendClient;
struct ConversationInputs;
class ConsolidationGateway;
class GenericSyncService;
class LocalDatabase;
class SessionStore;
struct SmallFastChatClients;

/// The services of the signed-in user that the after-turn producers use; each may be missing,
/// and what needs a missing one is skipped. A conversation without them runs no producers.
struct AfterTurnMemoryServices {
    /// The backend client: the consolidation lock and analytics.
    BackendClient *client = nullptr;
    /// Replaces the backend lock (tests).
    std::shared_ptr<ConsolidationGateway> gateway;
    std::function<LocalDatabase *()> database;
    std::function<GenericSyncService *()> genericSync;
    std::shared_ptr<SessionStore> sessionStore;
    std::function<QCoro::Task<SmallFastChatClients>()> smallFastChatClients;
};

void composeAfterTurnMemory(const ConversationInputs &inputs, AiServiceConfig &config);

}  // namespace tl
