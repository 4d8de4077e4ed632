/*
 * Works out the facts of a turn from its messages and builds the reminder that introduces skills
 * to the model. The set of names already sent is shared through a pointer, so injectors given the
 * same set do not repeat each other's skills.
 */
#include "services/prompts/skill_listing.h"

#include "utils/messages.h"

namespace tl {

TurnContext TurnContext::from(const MessageList &messages, CompositeMode mode) {
    TurnContext turn;
    turn.mode = mode;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        // Going backwards, meta messages and those carrying a tool call id are passed over; the
        // first user message left decides alone, even if an older one has photos.
        if (const auto *user = (*it)->as<UserMessage>(); user && !user->isMeta && !user->toolCallId) {
            turn.newestUserMessageHasPhotos = user->photoRefs && !user->photoRefs->empty();
            break;
        }
    }
    return turn;
}

std::vector<Skill> SkillRegistry::getActiveSkillsFor(const TurnContext &, const QStringList &) const {
    return _skills;
}

MessageList SkillListingInjector::buildInjection(const std::vector<Skill> &skills) {
    QStringList lines;
    for (const Skill &skill : skills) {
        if (_sent->contains(skill.name)) continue;
        // Recording the name at once also drops a second skill of the same name within this call.
        _sent->insert(skill.name);
        lines << (skill.description.isEmpty() ? QStringLiteral("- ") + skill.name
                                              : QStringLiteral("- ") + skill.name + QStringLiteral(": ") + skill.description);
    }
    if (lines.isEmpty()) return {};
    return {metaUserMessage(QStringLiteral("<system-reminder>\nThe following skills are available for use with the ") +
                            QStringLiteral("Skill") + QStringLiteral(" tool:\n\n") + lines.join(QLatin1Char('\n')) +
                            QStringLiteral("\n</system-reminder>"))};
}

}  // namespace tl
