#pragma once
// The hidden reminders a turn adds for the model (the memory index, the skill listing): tests of
// what the user sees and what the turn wrote leave them out.
#include <algorithm>

#include "prompts/skills/skill_listing.h"
#include "types/message.h"

namespace tl::test {

inline bool isTurnReminder(const MessagePtr &m) {
    if (!m->isMeta) return false;
    return isSkillListingReminder(*m) || m->content().value_or(QString()).contains(QStringLiteral("## Current memory index"));
}

inline MessageList withoutTurnReminders(MessageList list) {
    std::erase_if(list, isTurnReminder);
    return list;
}

}  // namespace tl::test
