/*
 * Maps conversation ids to shared registries in one process-wide hash; disposal takes the entry
 * out first, so a later tasksFor makes a fresh registry while unfinished kills still hold the old
 * one.
 */
#include "tasks/tasks_provider.h"

#include <QHash>

namespace tl {

namespace {
QHash<QString, TaskRegistryPtr> &conversationRegistries() {
    static QHash<QString, TaskRegistryPtr> registries;
    return registries;
}

// Both parameters are taken by value, so they outlive the caller when a kill suspends.
QCoro::Task<void> stopQuietly(QString taskId, TaskRegistryPtr registry) {
    try {
        auto stopping = stopTask(taskId, registry);
        co_await std::move(stopping);
    } catch (...) {
    }
}
}  // namespace

TaskRegistryPtr tasksFor(const QString &conversationId) {
    auto &all = conversationRegistries();
    auto it = all.find(conversationId);
    if (it != all.end()) return *it;
    auto registry = std::make_shared<TaskRegistry>(conversationId);
    all.insert(conversationId, registry);
    return registry;
}

bool hasRunningTasksFor(const QString &conversationId) {
    const TaskRegistryPtr registry = conversationRegistries().value(conversationId);
    return registry && registry->hasRunningTask();
}

void disposeTasksFor(const QString &conversationId) {
    const TaskRegistryPtr registry = conversationRegistries().take(conversationId);
    if (!registry) return;
    for (const TaskStatePtr &task : registry->snapshot()) {
        // The synchronous part of each kill (abort, mark killed) happens before this returns.
        if (task->status == TaskStatus::Running) stopQuietly(task->id, registry);
    }
    // Disposal comes last: a disposed registry reads empty, and stopTask would find no task to
    // kill.
    registry->dispose();
}

}  // namespace tl
