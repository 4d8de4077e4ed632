#pragma once
// How long-term memory joins a conversation: the write guard and change hooks of its file
// tools, the memory guidelines in its system prompt, the device line of its runtime context,
// and the memory attachment of each user turn with notes a small model picked.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "bootstrap/conversation_basics.h"
#include "memdir/application/memory_selector.h"
#include "models/ai_model.h"
#include "services/agent_memory/agent_memory.h"
#include "utils/project/instruction_paths.h"
#include "tools/file_delete_tool_core.h"
#include "tools/file_tool_seams.h"

namespace tl {

struct AiServiceConfig;
class AiSettingsSource;
class MemoryService;

/// What memory reads of a conversation.
struct MemoryCompositionInputs : ConversationBasics {
    /// The project's long-term memory (none: memory is off for the conversation).
    std::shared_ptr<MemoryService> memoryService;
    /// Persona and system-prompt overrides (none: the defaults).
    AiSettingsSource *settings = nullptr;
    /// The application's small fast model, which picks the notes of a turn (unset: none).
    std::function<QCoro::Task<std::optional<AiModel>>()> smallFastModel;
    /// Upload an instruction file of the project, or its removal, after a file tool wrote or
    /// deleted it (unset: the change stays on this device).
    ProjectFileStep pushProjectFile;
    ProjectFileStep deleteProjectFile;
    /// Upload a sub-agent's memory file, or its removal (unset: the change stays on this device).
    std::function<QCoro::Task<void>(AgentMemoryPathInfo file)> pushAgentMemoryFile;
    std::function<QCoro::Task<void>(AgentMemoryPathInfo file)> deleteAgentMemoryFile;
};

/// The memory parts of the file tools: the guard's gates and the post-write and post-delete hooks.
struct ConversationMemoryToolSeams {
    WriteContentGate writeContentGate;
    FilePathHook postWriteHook;
    FilePathHook postDeleteHook;
    DeleteContentGate deleteContentGate;
    FilePathGate deletePathGate;
};
ConversationMemoryToolSeams conversationMemoryToolSeams(const MemoryCompositionInputs &inputs);

/// The selection call on the application's small fast model (temperature 0.1, 256 output
/// tokens, 30 s), its cost charged to the conversation; fails when no small fast model is set.
MemorySelector::Completion memorySelectorCompletion(const MemoryCompositionInputs &inputs);

/// The leading system-prompt blocks a background memory run shares with the conversation: the
/// persona's static sections with the user's custom and appended prompts, then the memory
/// guidelines (`buildSharedCachePrefix`) or the memory system-prompt section with both indexes
/// (`buildConsolidatorPrefix`) as the last block when it is not empty.
QStringList buildSharedCachePrefix(const MemoryCompositionInputs &inputs);
QStringList buildConsolidatorPrefix(const MemoryCompositionInputs &inputs);

/// Sets the memory attachment builder of the service, marks memory available to the persona's
/// prompt, registers the guidelines section, and adds the device line to the runtime context.
/// Nothing about memory is set without a memory service.
void composeMemoryPromptInputs(const MemoryCompositionInputs &inputs, AiServiceConfig &config);

}  // namespace tl
