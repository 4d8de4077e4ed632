/*
 * Checks the preconditions for a consolidation run and then fills a config from an app-wide
 * container and a per-run request. A missing service, user or usable project folder ends in a null
 * pointer, so callers must test the result. Flags that are off do not stop the build: they travel
 * in the config as its enabled value. The closures stored in the config hold their own copies of
 * what they need, because they run after this coroutine has finished.
 */
#include "memdir/application/memory_consolidator_builder.h"

#include "feature_flags.h"
#include "memdir/application/legacy_note_classifier.h"
#include "memdir/application/memory_service.h"
#include "memdir/application/memory_write_guard.h"
#include "services/sync/session_store/session_paths.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/log.h"

namespace tl {

namespace {

// Project ids reach us from transcripts and backend rows; only a plain id may name a folder.
bool consolidationFolderIsSafe(const QString &userId, const QString &projectId, const QString &folder) {
    // Containment alone would accept an id whose folder resolves elsewhere under the same user's
    // root, so the id is tested first.
    if (!SessionPaths::isValidProjectId(projectId)) return false;
    const QString root = FsPaths::normalize(FileToolsSandbox::userRootPath(userId));
    return FsPaths::isWithin(root, FsPaths::normalize(folder));
}

// The service and folder are taken by value, so the coroutine keeps them alive across its
// suspension.
QCoro::Task<void> classifyLegacyNotesOf(std::shared_ptr<MemoryService> service, QString memoryDir) {
    auto classifying = classifyLegacyNotes(memoryDir, [service](QString path) { return service->onMemoryNoteWritten(path); });
    co_await std::move(classifying);
}

}  // namespace

// A missing reader, a std::exception and an empty id all reach the last line; a device id of abc
// gives app-abc.
QCoro::Task<QString> deviceIdFor(MemoryConsolidatorContainer container, QString userId) {
    try {
        if (container.deviceId) {
            auto reading = container.deviceId();
            const QString deviceId = co_await std::move(reading);
            if (!deviceId.isEmpty()) co_return QStringLiteral("app-") + deviceId;
        }
    } catch (const std::exception &) {
        // Falls back to the user id below.
    }
    co_return QStringLiteral("app-") + userId;
}

QCoro::Task<std::shared_ptr<MemoryConsolidator>> buildMemoryConsolidator(MemoryConsolidatorContainer container,
                                                                         MemoryConsolidatorRequest request) {
    const std::shared_ptr<MemoryService> service = container.memoryService ? container.memoryService(request.projectId) : nullptr;
    const std::optional<QString> userId = container.currentUserId ? container.currentUserId() : std::nullopt;
    // An empty user id counts as signed out, which also keeps the fallback holder id from being a
    // bare prefix.
    if (!service || !userId || userId->isEmpty()) co_return std::shared_ptr<MemoryConsolidator>();

    const AutoDreamConfig settings = getAutoDreamConfig();
    const bool enabled = isAutoDreamEnabled() && isAutoMemoryEnabled();
    auto holding = deviceIdFor(container, *userId);
    const QString holderId = co_await std::move(holding);

    QString memoryDir;
    QString sessionsDir;
    // A std::exception from either path call becomes a log line and a null result instead of
    // reaching the caller.
    try {
        memoryDir = FileToolsSandbox::projectMemoryPath(*userId, request.projectId);
        sessionsDir = FileToolsSandbox::projectSessionsPath(*userId, request.projectId);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[memory] no consolidation: ") + QString::fromUtf8(e.what()));
        co_return std::shared_ptr<MemoryConsolidator>();
    }
    if (!consolidationFolderIsSafe(*userId, request.projectId, memoryDir) ||
        !consolidationFolderIsSafe(*userId, request.projectId, sessionsDir)) {
        logLine(QStringLiteral("[memory] no consolidation: the project id cannot name a folder"));
        co_return std::shared_ptr<MemoryConsolidator>();
    }

    MemoryConsolidatorConfig config;
    config.systemPromptBuilder = request.systemPromptBuilder;
    config.agentRunner = request.agentRunner;
    config.sessionLister = request.sessionLister;
    config.usageSnapshot = request.usageSnapshot;
    config.taskHooks = request.taskHooks;
    config.currentConversationId = request.conversationId;
    config.gateway = container.gateway;
    config.lockHolderId = holderId;
    config.memoryDir = memoryDir;
    config.sessionsDir = sessionsDir;
    config.digestBuilder = makeDreamDigestBuilder(container.sessionStore, request.evidence, sessionsDir);
    // Every classified note is re-indexed and uploaded like any other change.
    std::shared_ptr<MemoryService> held = service;
    // This lambda is not itself a coroutine: it copies its captures into the parameters of one, so
    // the task does not depend on the lambda staying alive.
    config.legacyClassifier = [held, memoryDir]() { return classifyLegacyNotesOf(held, memoryDir); };
    config.minHours = settings.minHours;
    config.minSessions = settings.minSessions;
    // An unset limit stays unset rather than turning into 0.
    config.maxTurns = settings.maxTurns ? std::optional<int>(int(*settings.maxTurns)) : std::nullopt;
    config.lockLifetimeMinutes = 60;
    config.scanThrottleMinutes = 10;
    config.failureBackoffMinutes = 60;
    config.enabled = enabled;
    auto logEvent = container.logEvent;
    config.analytics = [logEvent](const QString &event, Json properties) {
        if (!logEvent) return;
        // Adding a key needs an object, so any other kind of value is replaced by an empty one.
        // For example {"hours": 30} is sent with mobile added, while a list is sent as just
        // {"mobile": false}.
        Json copy = properties.is_object() ? properties : Json::object();
        copy["mobile"] = false;
        logEvent(event, std::move(copy));
    };
    co_return std::make_shared<MemoryConsolidator>(std::move(config));
}

}  // namespace tl
