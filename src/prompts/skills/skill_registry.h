#pragma once
// The skills and prompt commands of one conversation, kept apart by where they came from:
// which exist (`all`), which command a name means (`lookup`) and which the model is told about
// in a turn (`getActiveSkillsFor`). Skills with a path condition stay hidden until a file tool
// touches a matching file; activations belong to the session and survive rebuilds.
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "models/ai_model.h"
#include "types/command.h"
#include "types/message.h"

namespace tl {

using PromptCommandPtr = std::shared_ptr<const PromptCommand>;
using PromptCommandList = std::vector<PromptCommandPtr>;

/// The facts of the current turn that activation conditions test.
struct TurnContext {
    bool hasImage = false;  // the latest genuine user message carries images
    CompositeMode compositeMode = CompositeMode::single;
    static TurnContext from(const MessageList &messages, CompositeMode compositeMode);
};

class ConditionalActivation {
public:
    /// True when every condition holds: "has_image", "model_mode=<single|multi>"; any other
    /// condition never blocks.
    static bool isActiveFor(const PromptCommand &command, const TurnContext &turn);
};

/// A name and description, for callers that only need a plain skill.
struct Skill {
    QString name;
    QString description;
};

class SkillRegistry {
public:
    /// `activatedNames` is the session's set of activated conditional skills.
    explicit SkillRegistry(std::shared_ptr<QSet<QString>> activatedNames = std::make_shared<QSet<QString>>());

    /// Each accepts only its own `loadedFrom` and throws ArgumentError otherwise.
    void registerBundled(PromptCommandPtr command);
    void registerRemote(PromptCommandPtr command);
    void registerUser(PromptCommandPtr command);
    void registerPlugin(PromptCommandPtr command);
    /// Empties the MCP part before a new list is registered.
    void clearRemote();
    /// Empties every map except the activated ones (a rebuild); listeners stay.
    void clearForRebuild();
    /// Registers a plain user skill with that name and description.
    void add(Skill skill);

    /// The merged view's commands offered on "desktop", in merged order.
    PromptCommandList all() const;
    /// The same as generic commands, to follow the built-in commands in one list.
    CommandList commands() const;
    /// The command of that name (or display name) offered on "desktop", else null.
    PromptCommandPtr lookup(const QString &name) const;
    /// The skills the model is told about in this turn, for the persona's domains.
    PromptCommandList getActiveSkillsFor(const TurnContext &turn, const QStringList &domainIds) const;
    /// Activates the conditional skills whose paths match one of `paths` (relative to `cwd`);
    /// returns their names and tells every listener once when there were any.
    QStringList activateConditionalSkillsForPaths(const QStringList &paths, const QString &cwd);
    void addListener(std::function<void()> listener) { _listeners.push_back(std::move(listener)); }

    const std::shared_ptr<QSet<QString>> &activatedNames() const { return _activated; }

private:
    using CommandMap = std::vector<std::pair<QString, PromptCommandPtr>>;
    static void put(CommandMap &map, PromptCommandPtr command);
    void putUserOrConditional(CommandMap &target, PromptCommandPtr command);
    CommandMap _merged() const;

    CommandMap _bundled;
    CommandMap _remote;
    CommandMap _user;
    CommandMap _plugin;
    CommandMap _conditional;
    CommandMap _dynamic;
    std::shared_ptr<QSet<QString>> _activated;
    std::vector<std::function<void()>> _listeners;
};

}  // namespace tl
