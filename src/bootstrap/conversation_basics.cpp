/*
 * Adds a tool to a registry, passing over null, disabled and already taken ones.
 */
#include "bootstrap/conversation_basics.h"

#include "tool.h"
#include "tool_registry.h"

namespace tl {

void safeRegister(ToolRegistry &registry, std::shared_ptr<AiTool> tool, const std::optional<CapabilityContext> &capability) {
    if (!tool) return;
    if (capability && !tool->isEnabled(*capability)) return;
    // A hit blocks the registration only when the found tool's own name is the same; a tool that
    // lookup finds in some other way does not.
    if (registry.lookup(tool->name()) && registry.lookup(tool->name())->name() == tool->name()) return;
    registry.registerTool(std::move(tool), capability);
}

}  // namespace tl
