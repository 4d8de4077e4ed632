#include "prompts/skills/skill_registry.h"

#include "utils/errors.h"
#include "utils/gitignore_matcher.h"

namespace tl {

namespace {

QString loadedFromName(const std::optional<LoadedFrom> &value) {
    if (!value) return QStringLiteral("null");
    const QString text = toString(*value);
    return text.mid(text.indexOf(u'.') + 1);
}

void requireLoadedFrom(const PromptCommandPtr &command, std::initializer_list<LoadedFrom> accepted, const char *message) {
    if (!command) throw ArgumentError(QStringLiteral("A skill registration needs a command"));
    for (LoadedFrom value : accepted)
        if (command->loadedFrom == value) return;
    throw ArgumentError(QString::fromUtf8(message) + loadedFromName(command->loadedFrom) + u')');
}

bool offeredOnDesktop(const Command &command) { return command.platforms.contains(QStringLiteral("desktop")); }

}  // namespace

TurnContext TurnContext::from(const MessageList &messages, CompositeMode compositeMode) {
    TurnContext turn;
    turn.compositeMode = compositeMode;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const auto *user = (*it)->as<UserMessage>();
        if (!user || user->isMeta || user->toolCallId) continue;
        turn.hasImage = user->photoRefs && !user->photoRefs->empty();
        break;
    }
    return turn;
}

bool ConditionalActivation::isActiveFor(const PromptCommand &command, const TurnContext &turn) {
    static const QString kModelMode = QStringLiteral("model_mode=");
    for (const QString &condition : command.activationConditions) {
        if (condition == u"has_image") {
            if (!turn.hasImage) return false;
        } else if (condition.startsWith(kModelMode)) {
            if (condition.mid(kModelMode.size()) != dbValue(turn.compositeMode)) return false;
        }
    }
    return true;
}

SkillRegistry::SkillRegistry(std::shared_ptr<QSet<QString>> activatedNames) : _activated(std::move(activatedNames)) {
    if (!_activated) _activated = std::make_shared<QSet<QString>>();
}

void SkillRegistry::put(CommandMap &map, PromptCommandPtr command) {
    for (auto &entry : map) {
        if (entry.first == command->name) {
            entry.second = std::move(command);
            return;
        }
    }
    map.emplace_back(command->name, std::move(command));
}

void SkillRegistry::putUserOrConditional(CommandMap &target, PromptCommandPtr command) {
    const bool conditional = command->paths && !command->paths->isEmpty() && !_activated->contains(command->name);
    put(conditional ? _conditional : target, std::move(command));
}

void SkillRegistry::registerBundled(PromptCommandPtr command) {
    requireLoadedFrom(command, {LoadedFrom::bundled}, "registerBundled requires loadedFrom=bundled (got ");
    put(_bundled, std::move(command));
}

void SkillRegistry::registerRemote(PromptCommandPtr command) {
    requireLoadedFrom(command, {LoadedFrom::mcp}, "registerRemote requires loadedFrom=mcp (got ");
    put(_remote, std::move(command));
}

void SkillRegistry::registerUser(PromptCommandPtr command) {
    requireLoadedFrom(command, {LoadedFrom::skills, LoadedFrom::commandsDeprecated},
                      "registerUser requires loadedFrom=skills/commandsDeprecated (got ");
    putUserOrConditional(_user, std::move(command));
}

void SkillRegistry::registerPlugin(PromptCommandPtr command) {
    requireLoadedFrom(command, {LoadedFrom::plugin}, "registerPlugin requires loadedFrom=plugin (got ");
    putUserOrConditional(_plugin, std::move(command));
}

void SkillRegistry::clearRemote() { _remote.clear(); }

void SkillRegistry::clearForRebuild() {
    _bundled.clear();
    _remote.clear();
    _user.clear();
    _plugin.clear();
    _conditional.clear();
    _dynamic.clear();
}

void SkillRegistry::add(Skill skill) {
    auto command = std::make_shared<PromptCommand>();
    command->name = skill.name;
    command->description = skill.description;
    command->hasUserSpecifiedDescription = !skill.description.isEmpty();
    command->loadedFrom = LoadedFrom::skills;
    command->source = CommandSource::userSettings;
    registerUser(std::move(command));
}

SkillRegistry::CommandMap SkillRegistry::_merged() const {
    CommandMap merged = _dynamic;
    for (const CommandMap *map : {&_bundled, &_remote, &_plugin, &_user})
        for (const auto &entry : *map) put(merged, entry.second);
    return merged;
}

PromptCommandList SkillRegistry::all() const {
    PromptCommandList out;
    for (const auto &entry : _merged())
        if (offeredOnDesktop(*entry.second)) out.push_back(entry.second);
    return out;
}

CommandList SkillRegistry::commands() const {
    CommandList out;
    for (const PromptCommandPtr &command : all()) out.push_back(command);
    return out;
}

PromptCommandPtr SkillRegistry::lookup(const QString &name) const {
    const CommandMap merged = _merged();
    PromptCommandPtr found;
    for (const auto &entry : merged) {
        if (entry.first == name) {
            found = entry.second;
            break;
        }
    }
    if (!found) {
        for (const auto &entry : merged) {
            if (!entry.second->userFacingName) continue;
            if (entry.second->userFacingName() == name) {
                found = entry.second;
                break;
            }
        }
    }
    return found && offeredOnDesktop(*found) ? found : nullptr;
}

PromptCommandList SkillRegistry::getActiveSkillsFor(const TurnContext &turn, const QStringList &domainIds) const {
    PromptCommandList out;
    for (const auto &entry : _merged()) {
        const PromptCommand &c = *entry.second;
        if (c.disableModelInvocation || c.isHidden || !offeredOnDesktop(c)) continue;
        const bool fromFiles = c.loadedFrom == LoadedFrom::bundled || c.loadedFrom == LoadedFrom::skills ||
                               c.loadedFrom == LoadedFrom::commandsDeprecated;
        const bool described = c.hasUserSpecifiedDescription || (c.whenToUse && !c.whenToUse->isEmpty());
        if (!fromFiles && !described) continue;
        if (!c.domains.isEmpty()) {
            bool shared = false;
            for (const QString &domain : c.domains) shared = shared || domainIds.contains(domain);
            if (!shared) continue;
        }
        if (!ConditionalActivation::isActiveFor(c, turn)) continue;
        out.push_back(entry.second);
    }
    return out;
}

QStringList SkillRegistry::activateConditionalSkillsForPaths(const QStringList &paths, const QString &cwd) {
    QStringList activated;
    if (_conditional.empty()) return activated;
    const CommandMap candidates = _conditional;
    for (const auto &entry : candidates) {
        const GitIgnoreMatcher matcher(entry.second->paths.value_or(QStringList()));
        for (const QString &path : paths) {
            const std::optional<QString> relative = GitIgnoreMatcher::relativeToCwd(path, cwd);
            if (!relative || !matcher.ignores(*relative)) continue;
            put(_dynamic, entry.second);
            std::erase_if(_conditional, [&](const auto &e) { return e.first == entry.first; });
            _activated->insert(entry.first);
            activated << entry.first;
            break;
        }
    }
    if (!activated.isEmpty()) {
        const auto listeners = _listeners;
        for (const auto &listener : listeners)
            if (listener) listener();
    }
    return activated;
}

}  // namespace tl
