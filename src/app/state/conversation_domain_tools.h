#pragma once
// The seam between the domains and a conversation's tool registry: the tools of the domains of
// the active persona (own, enabled features', capability tools), the key that rebuilds the
// registry when the persona, the enabled features or the episodes switch change, and the
// success hook that moves the change counters and tells the persona's domains.
#include <functional>

#include "bootstrap/domain_tools_input.h"

namespace tl {

class DomainChangeCounters;
class SignedInScope;

/// What the domains offer a conversation of the signed-in user; a call that changed the user's
/// inventory or recipes moves `counters` (none: nothing counts).
std::function<DomainToolsInput(SignedInScope &)> conversationDomainTools(DomainChangeCounters *counters = nullptr);

/// Makes the domains' capability tools work over the stores of the scope `currentScope` answers
/// (none signed in: no capability tools).
void installCapabilityTools(std::function<SignedInScope *()> currentScope);

}  // namespace tl
