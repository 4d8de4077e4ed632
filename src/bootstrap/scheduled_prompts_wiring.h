#pragma once
// Starts the signed-in user's scheduled prompts, firing each into the conversation that
// scheduled it (the current one when that is unknown), and drops them at sign-out.
#include <QString>

#include <functional>

namespace tl {

class DurevudChatProviders;

struct ScheduledPromptsInputs {
    QString userId;
    /// The user's conversations; null once the scope is gone (a prompt due then is dropped).
    std::function<DurevudChatProviders *()> chats;
};

void startScheduledPrompts(ScheduledPromptsInputs inputs);
void stopScheduledPrompts(const QString &userId);

}  // namespace tl
