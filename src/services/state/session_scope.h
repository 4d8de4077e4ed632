#pragma once
// The per-conversation state shared by every agent service built for one conversation: the
// prompt queue, the snipped messages, the snip reminder's anchor and the compaction failures.
#include <QSet>
#include <QString>

#include <memory>

namespace tl {

class CommandQueue;
class SnipNudgeState;
class AutoCompactTrackingState;

struct SessionScope {
    std::shared_ptr<CommandQueue> commandQueue;
    std::shared_ptr<QSet<QString>> snippedUuids;
    std::shared_ptr<SnipNudgeState> snipNudgeState;
    std::shared_ptr<AutoCompactTrackingState> autoCompactState;
};

}  // namespace tl
