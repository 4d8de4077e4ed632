#pragma once
// The composer's default chat and clipboard: the ChatSession singleton's current conversation
// and the system clipboard.
#include <memory>

namespace tl {

class CommandBarModel;
class ComposerHost;
class ComposerClipboard;

/// A host that follows ChatSession and forwards its chip and hand-back signals to the model.
std::unique_ptr<ComposerHost> makeChatSessionComposerHost(CommandBarModel *model);
std::unique_ptr<ComposerClipboard> makeSystemComposerClipboard();

}  // namespace tl
