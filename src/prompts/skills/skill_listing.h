#pragma once
// The reminder that tells the model which skills it may call through the Skill tool: within a
// character budget tied to the model's context window, and each skill only once per
// conversation until the listing is reset (after a conditional skill was activated).
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "prompts/skills/skill_registry.h"
#include "types/message.h"

namespace tl {

/// Whether the message is a listing reminder this injector wrote.
bool isSkillListingReminder(const Message &message);

class SkillListingInjector {
public:
    /// The provider gives the current model's context window in tokens (none: unknown); the set
    /// is the session's set of listed names (none: one of the injector's own).
    explicit SkillListingInjector(std::function<std::optional<qint64>()> contextWindowTokensProvider = {},
                                  std::shared_ptr<QSet<QString>> sentSkillNames = nullptr);
    /// Compatibility: a shared set of listed names and no window provider.
    explicit SkillListingInjector(std::shared_ptr<QSet<QString>> sentSkillNames)
        : SkillListingInjector({}, std::move(sentSkillNames)) {}

    /// One meta reminder listing the skills not listed before (now recorded as listed), or
    /// nothing when there are none.
    MessageList buildInjection(const PromptCommandList &skills);
    /// The next injection lists every active skill again.
    void resetForReconnect() {
        _sent->clear();
        _listedIn.clear();
    }
    std::optional<qint64> contextWindowTokens() const;
    /// Told the messages before each turn: skills whose listing reminder is no longer among
    /// the messages (rewound, compacted away) count as not listed again.
    void noteTurn(const MessageList &messages);

    /// The listing text of these skills within `budget` characters.
    static QString format(const PromptCommandList &skills, qint64 budget);
    qint64 characterBudget() const;

private:
    std::function<std::optional<qint64>()> _contextWindowTokensProvider;
    std::shared_ptr<QSet<QString>> _sent;
    /// The uuid of each reminder this injector inserted, with the skills it listed.
    QHash<QString, QStringList> _listedIn;
};

}  // namespace tl
