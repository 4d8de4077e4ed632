#pragma once
// How long-term memory joins a conversation: the write guard and change hooks of its file
// tools, the memory guidelines in its system prompt, the device line of its runtime context,
// and the memory attachment of each user turn with notes a small model picked.
#include <QString>
#include <QStringList>

#include <memory>

#include "memdir/application/memory_selector.h"
#include "tools/file_delete_tool_core.h"
#include "tools/file_tool_seams.h"

namespace tl {

struct AiServiceConfig;
struct ConversationInputs;
class MemoryService;

/// The memory parts of the file tools: the guard's gates and the post-write and post-delete hooks.
struct ConversationMemoryToolSeams {
    WriteContentGate writeContentGate;
    FilePathHook postWriteHook;
    FilePathHook postDeleteHook;
    DeleteContentGate deleteContentGate;
    FilePathGate deletePathGate;
};
ConversationMemoryToolSeams conversationMemoryToolSeams(const ConversationInputs &inputs);

/// The selection call on the application's small fast model (temperature 0.1, 256 output
/// tokens, 30 s), its cost charged to the conversation; fails when no small fast model is set.
MemorySelector::Completion memorySelectorCompletion(const ConversationInputs &inputs);

/// The leading system-prompt blocks a background memory run shares with the conversation: the
/// persona's static sections with the user's custom and appended prompts, then the memory
/// guidelines (`buildSharedCachePrefix`) or the memory system-prompt section with both indexes
/// (`buildConsolidatorPrefix`) as the last block when it is not empty.
QStringList buildSharedCachePrefix(const ConversationInputs &inputs);
QStringList buildConsolidatorPrefix(const ConversationInputs &inputs);

/// Sets the memory attachment builder of the service, marks memory available to the persona's
/// prompt, registers the guidelines section, and adds the device line to the runtime context.
/// Nothing about memory is set without a memory service.
void composeMemoryPromptInputs(const ConversationInputs &inputs, AiServiceConfig &config);

}  // namespace tl
