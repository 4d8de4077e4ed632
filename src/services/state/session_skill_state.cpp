/*
 * Records invoked skills in a small ordered list. Live invocations and those rebuilt from messages
 * go through the same put, so both follow the same replacement rule.
 */
#include "services/state/session_skill_state.h"

namespace tl {

void SessionSkillState::put(const QString &commandName, const QString &skillRoot, const QString &content) {
    const QString key = keyFor(commandName);
    InvokedSkillInfo info{commandName, skillRoot, content, _now ? _now() : QDateTime::currentDateTime()};
    // A linear search keeps insertion order: invoking A, B, then A again leaves A first, with its
    // new content and time.
    for (auto &entry : _skills) {
        if (entry.first == key) {
            entry.second = std::move(info);
            return;
        }
    }
    _skills.emplace_back(key, std::move(info));
}

void SessionSkillState::addSkill(const QString &commandName, const QString &skillRoot, const QString &content) {
    put(commandName, skillRoot, content);
}

void SessionSkillState::restoreInvokedSkillsFromMessages(const MessageList &messages, SessionSkillState &state) {
    for (const MessagePtr &message : messages) {
        const auto *user = message ? message->as<UserMessage>() : nullptr;
        if (!user || !user->invokedSkills) continue;
        // Restored entries get the time of the restore, not that of the message.
        for (const InvokedSkill &skill : *user->invokedSkills) state.put(skill.name, skill.path, skill.content);
    }
}

}  // namespace tl
