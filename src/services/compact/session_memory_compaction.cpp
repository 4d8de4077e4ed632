#include "services/compact/session_memory_compaction.h"

#include "utils/hooks/hook_registry.h"

namespace tl {

QCoro::Task<std::optional<CompactionResult>> trySessionMemoryCompaction(std::shared_ptr<HookDispatcher>,
                                                                        HookRegistryRef, MessageList,
                                                                        std::optional<QString>, QString, QString,
                                                                        SessionMemoryCompactionOptions) {
    co_return std::nullopt;
}

}  // namespace tl
