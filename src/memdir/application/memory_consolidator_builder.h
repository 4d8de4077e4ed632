#pragma once
// Puts a consolidation run's collaborators together for one conversation's project: the
// project's memory service, the backend lock, the digest of recent sessions (filling the run's
// machine evidence that its write guard reads), the legacy note classification, the flags and
// settings of automatic consolidation, and the analytics logger.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "memdir/application/memory_consolidator.h"

namespace tl {

class MemoryService;
class SessionStore;
struct DreamEvidence;

struct MemoryConsolidatorContainer {
    /// The project's shared memory service (none: the project has no memory).
    std::function<std::shared_ptr<MemoryService>(const QString &projectId)> memoryService;
    /// The signed-in user (none while signed out).
    std::function<std::optional<QString>()> currentUserId;
    /// This installation's device id (may throw or give "").
    std::function<QCoro::Task<QString>()> deviceId;
    std::shared_ptr<ConsolidationGateway> gateway;
    std::shared_ptr<SessionStore> sessionStore;
    /// Sends one analytics event without waiting (default: dropped).
    std::function<void(const QString &event, Json properties)> logEvent;
};

struct MemoryConsolidatorRequest {
    QString conversationId;
    DreamTaskHooks taskHooks;
    std::shared_ptr<DreamEvidence> evidence;
    QString projectId;
    DreamAgentRunner agentRunner;
    /// Default: the transcripts of the project's sessions folder.
    std::function<QStringList(const QDateTime &since)> sessionLister;
    std::function<QCoro::Task<QStringList>()> systemPromptBuilder;
    std::function<ConsolidationUsage()> usageSnapshot;
};

/// None without a signed-in user, a memory service, or a project id that can name a folder.
QCoro::Task<std::shared_ptr<MemoryConsolidator>> buildMemoryConsolidator(MemoryConsolidatorContainer container,
                                                                         MemoryConsolidatorRequest request);

/// "app-" + the device id, or "app-" + the user id when it cannot be read.
QCoro::Task<QString> deviceIdFor(MemoryConsolidatorContainer container, QString userId);

}  // namespace tl
