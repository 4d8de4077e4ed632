#pragma once
// The prompt and agent hook executors of the signed-in user: prompt hooks ask the configured
// (else the small fast) model, agent hooks run a verifying sub-agent with the conversation's
// tools on the small fast model.
#include "utils/hooks/hook_providers.h"

namespace tl {

class SignedInScope;

/// The executors; `owner` must outlive the dispatcher they are given to.
HookExtraExecutors subagentHookExecutors(SignedInScope &owner);

}  // namespace tl
