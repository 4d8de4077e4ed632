#pragma once
// Compaction from the session-memory notes: cheap, since the notes already summarise the
// conversation. Session memory is not kept yet, so this gives nothing and the caller falls back
// to the summarising compactor.
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

#include "services/compact/compact_hooks.h"
#include "services/compact/compaction_result.h"

namespace tl {

class HookDispatcher;

struct SessionMemoryCompactionOptions {
    std::optional<QString> transcriptPath;
    std::optional<qint64> autoCompactThreshold;
};

/// A compaction result whose summary is the session-memory notes, or none (never fails) when
/// there are no messages or no usable notes.
QCoro::Task<std::optional<CompactionResult>> trySessionMemoryCompaction(
    std::shared_ptr<HookDispatcher> hookDispatcher, HookRegistryRef hookRegistryRef, MessageList messages,
    std::optional<QString> projectId, QString sessionId, QString trigger, SessionMemoryCompactionOptions options = {});

}  // namespace tl
