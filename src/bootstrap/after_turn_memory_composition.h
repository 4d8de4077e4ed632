#pragma once
// The after-turn memory step of a conversation: a memory extractor (a nested agent on the
// conversation's model whose writes are confined to the memory folder), the episode extractor
// on the small fast model, and a consolidation attempt with its dream task, backend lock and
// digest. Set only when the conversation has a memory service and memory extraction is on.
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "bootstrap/memory_composition.h"

namespace tl {

struct AiServiceConfig;
class BackendClient;
class ConsolidationGateway;
class GenericSyncService;
class LocalDatabase;
class ProjectPathStore;
class SearchEngine;
class SessionStore;
struct UserSettings;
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

/// What the after-turn producers read of a conversation: memory's inputs, and what the nested
/// memory runs' file tools and the episode switch read.
struct AfterTurnMemoryInputs : MemoryCompositionInputs {
    /// What the producers use (none: no producers run after the conversation's turns).
    std::shared_ptr<const AfterTurnMemoryServices> afterTurnMemory;
    /// Each project's folders on this device (none: no project has one).
    const ProjectPathStore *projectPaths = nullptr;
    /// A new engine for each search tool (unset: the built-in search).
    std::function<std::shared_ptr<SearchEngine>()> searchEngine;
    /// The settings document (unset: settings not loaded).
    std::function<std::shared_ptr<const UserSettings>()> settingsReader;
};

void composeAfterTurnMemory(const AfterTurnMemoryInputs &inputs, AiServiceConfig &config);

}  // namespace tl
