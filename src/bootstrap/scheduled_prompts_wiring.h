#pragma once
// Starts the signed-in user's scheduled prompts, firing each into the conversation that
// scheduled it (the current one when that is unknown), and drops them at sign-out.
namespace tl {

class SignedInScope;

void startScheduledPrompts(SignedInScope &scope);
void stopScheduledPrompts(SignedInScope &scope);

}  // namespace tl
