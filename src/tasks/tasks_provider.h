#pragma once
// One task registry per conversation, created on first use and kept until the conversation is
// disposed; disposing stops what still runs.
#include <QString>

#include "tasks/task_registry.h"

namespace tl {

/// The conversation's registry (its session id is the conversation id).
TaskRegistryPtr tasksFor(const QString &conversationId);
/// Whether the conversation has a registry and one of its tasks still runs (none is created).
bool hasRunningTasksFor(const QString &conversationId);
/// Stops every running task of the conversation (failures swallowed), then disposes and forgets
/// its registry. Nothing when it has none.
void disposeTasksFor(const QString &conversationId);

}  // namespace tl
