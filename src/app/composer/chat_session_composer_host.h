#pragma once
// The composer's default chat and clipboard: the ChatSession singleton's current conversation
// and the system clipboard.
#include <memory>

namespace tl {

class CommandBarModel;
class ComposerHost;
class ComposerClipboard;

/// A host that follows the ChatSession of the model's engine and forwards its chip and hand-back
/// signals to the model (a model C++ made has none: an empty chat).
std::unique_ptr<ComposerHost> makeChatSessionComposerHost(CommandBarModel *model);
std::unique_ptr<ComposerClipboard> makeSystemComposerClipboard();

}  // namespace tl
