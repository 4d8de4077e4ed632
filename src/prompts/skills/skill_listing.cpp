/*
 * Builds the reminder text that lists skills for the model, and keeps track of which names it has
 * already listed. A turn starts with noteTurn, which forgets names whose reminder has left the
 * conversation; buildInjection then picks the unlisted skills, formats them within characterBudget
 * and records the new reminder's uuid. The set of sent names may be shared with other holders,
 * while the map from uuid to names belongs to the injector. Calling noteTurn with messages that
 * lack a reminder just built would make its skills count as unlisted.
 */
#include "prompts/skills/skill_listing.h"

#include <cmath>

#include "utils/messages.h"

namespace tl {

namespace {

constexpr qint64 kDefaultListingBudget = 8000;
constexpr qsizetype kMaxEntryChars = 250;
constexpr qint64 kMinAllowance = 20;

QString listingEntryText(const PromptCommand &skill) {
    QString text = skill.description;
    if (skill.whenToUse && !skill.whenToUse->isEmpty()) text += QStringLiteral(" - ") + *skill.whenToUse;
    return text;
}

QString cutWithEllipsis(const QString &text, qsizetype limit) {
    // Sizes are UTF-16 units and the ellipsis counts towards the limit: at 250, a longer text
    // keeps 249 units plus the ellipsis.
    if (text.size() <= limit) return text;
    return text.left(std::max<qsizetype>(limit - 1, 0)) + QChar(0x2026);
}

QString listingFullLine(const PromptCommand &skill) {
    return QStringLiteral("- ") + skill.name + QStringLiteral(": ") + cutWithEllipsis(listingEntryText(skill), kMaxEntryChars);
}

}  // namespace

SkillListingInjector::SkillListingInjector(std::function<std::optional<qint64>()> contextWindowTokensProvider,
                                           std::shared_ptr<QSet<QString>> sentSkillNames)
    : _contextWindowTokensProvider(std::move(contextWindowTokensProvider)), _sent(std::move(sentSkillNames)) {
    // The other methods dereference the set without a check, so it has to exist from here on.
    if (!_sent) _sent = std::make_shared<QSet<QString>>();
}

std::optional<qint64> SkillListingInjector::contextWindowTokens() const {
    return _contextWindowTokensProvider ? _contextWindowTokensProvider() : std::nullopt;
}

void SkillListingInjector::noteTurn(const MessageList &messages) {
    if (!_listedIn.isEmpty()) {
        // Only the few messages that carried a listing are looked for: a long conversation is
        // walked once, without a set of all its ids.
        QSet<QString> present;
        for (const MessagePtr &m : messages) {
            if (_listedIn.contains(m->uuid)) present.insert(m->uuid);
            if (present.size() == _listedIn.size()) break;
        }
        bool dropped = false;
        for (auto it = _listedIn.begin(); it != _listedIn.end();) {
            if (present.contains(it.key())) {
                ++it;
            } else {
                // Taking the name out of the set is what makes the next buildInjection list the
                // skill again.
                for (const QString &name : it.value()) _sent->remove(name);
                it = _listedIn.erase(it);
                dropped = true;
            }
        }
        // A name listed again by a reminder that is still there stays listed.
        if (dropped)
            for (const QStringList &names : std::as_const(_listedIn))
                for (const QString &name : names) _sent->insert(name);
    }
}

qint64 SkillListingInjector::characterBudget() const {
    const std::optional<qint64> window = contextWindowTokens();
    if (!window) return kDefaultListingBudget;
    // One percent of the window at four characters a token: 200,000 tokens give 8,000 characters,
    // the same as the default for an unknown window.
    return qint64(std::floor(double(*window) * 4 * 0.01));
}

QString SkillListingInjector::format(const PromptCommandList &skills, qint64 budget) {
    if (skills.empty()) return QString();
    QStringList full;
    // Starts with the newlines that join the lines, one fewer than the skills.
    qint64 total = qint64(skills.size()) - 1;
    for (const PromptCommandPtr &skill : skills) {
        full << listingFullLine(*skill);
        total += full.back().size();
    }
    if (total <= budget) return full.join(u'\n');

    qint64 shippedCost = 0;
    qint64 nameCost = 0;
    qint64 others = 0;
    for (std::size_t i = 0; i < skills.size(); ++i) {
        if (skills[i]->loadedFrom == LoadedFrom::bundled) {
            shippedCost += full.at(qsizetype(i)).size() + 1;
        } else {
            // The 4 stands for the "- " before the name and the ": " after it.
            nameCost += skills[i]->name.size() + 4;
            ++others;
        }
    }
    if (others == 0) return full.join(u'\n');
    // With a budget of 1000, one shipped line of 299 (cost 300) and four others with 6-letter
    // names (cost 40), 1000 - 300 - 40 - 3 leaves 657, so 164 characters for each description. The
    // allowance stays below 250 here, since otherwise the full lines would have fitted. It can be
    // negative, which ends in bare names.
    const double spare = double(budget - shippedCost - nameCost - (others - 1));
    const qint64 allowance = qint64(std::floor(spare / double(others)));

    QStringList lines;
    for (std::size_t i = 0; i < skills.size(); ++i) {
        const PromptCommand &skill = *skills[i];
        if (skill.loadedFrom == LoadedFrom::bundled) {
            lines << full.at(qsizetype(i));
        } else if (allowance >= kMinAllowance) {
            lines << QStringLiteral("- ") + skill.name + QStringLiteral(": ") + cutWithEllipsis(listingEntryText(skill), allowance);
        } else {
            lines << QStringLiteral("- ") + skill.name;
        }
    }
    return lines.join(u'\n');
}

namespace {
// Must stay equal to the start of the text in buildInjection, or isSkillListingReminder no longer
// recognises the reminders.
const QString kSkillListingOpening = QStringLiteral("<system-reminder>\nThe following skills are available for use with the Skill tool:");
}

bool isSkillListingReminder(const Message &message) {
    const auto *user = message.as<UserMessage>();
    return user && user->isMeta && user->content.startsWith(kSkillListingOpening);
}

MessageList SkillListingInjector::buildInjection(const PromptCommandList &skills) {
    PromptCommandList kept;
    // Null entries are dropped here because format dereferences each pointer it is given.
    for (const PromptCommandPtr &skill : skills)
        if (skill && !_sent->contains(skill->name)) kept.push_back(skill);
    if (kept.empty()) return {};
    QStringList names;
    for (const PromptCommandPtr &skill : kept) {
        _sent->insert(skill->name);
        names << skill->name;
    }
    MessagePtr reminder =
        metaUserMessage(QStringLiteral("<system-reminder>\nThe following skills are available for use with the ") +
                        QStringLiteral("Skill") + QStringLiteral(" tool:\n\n") + format(kept, characterBudget()) +
                        QStringLiteral("\n</system-reminder>"));
    _listedIn.insert(reminder->uuid, names);
    return {reminder};
}

}  // namespace tl
