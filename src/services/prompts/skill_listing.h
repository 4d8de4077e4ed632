#pragma once
// The skills a turn may use and the reminder that lists the ones not yet listed in the
// session. Skills themselves are loaded elsewhere; an empty registry lists nothing.
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "models/ai_model.h"
#include "types/message.h"

namespace tl {

struct Skill {
    QString name;
    QString description;
};

/// The facts of a turn that decide which skills are active.
struct TurnContext {
    bool newestUserMessageHasPhotos = false;
    CompositeMode mode = CompositeMode::single;
    static TurnContext from(const MessageList &messages, CompositeMode mode);
};

class SkillRegistry {
public:
    void add(Skill skill) { _skills.push_back(std::move(skill)); }
    const std::vector<Skill> &all() const { return _skills; }
    std::vector<Skill> getActiveSkillsFor(const TurnContext &turn, const QStringList &domainIds) const;

private:
    std::vector<Skill> _skills;
};

class SkillListingInjector {
public:
    explicit SkillListingInjector(std::shared_ptr<QSet<QString>> sentSkillNames = std::make_shared<QSet<QString>>())
        : _sent(std::move(sentSkillNames)) {}
    /// One meta reminder listing the skills not listed before in the session (recorded as
    /// listed now), or nothing when there are none.
    MessageList buildInjection(const std::vector<Skill> &skills);
    void resetForReconnect() { _sent->clear(); }

private:
    std::shared_ptr<QSet<QString>> _sent;
};

}  // namespace tl
