#include "services/compact/compaction_result.h"

namespace tl {

MessageList CompactionResult::messagesInOrder() const {
    MessageList out;
    if (boundaryMarker) out.push_back(boundaryMarker);
    if (summaryMessage) out.push_back(summaryMessage);
    out.insert(out.end(), messagesToKeep.begin(), messagesToKeep.end());
    if (invokedSkillsMessage) out.push_back(invokedSkillsMessage);
    out.insert(out.end(), attachments.begin(), attachments.end());
    out.insert(out.end(), hookResults.begin(), hookResults.end());
    return out;
}

}  // namespace tl
