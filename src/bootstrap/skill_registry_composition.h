#pragma once
// Each conversation's skill registry: the shipped skills, the user's and the project's skill
// and command files (unless managed settings keep skills to plugins), and the skills of
// connected MCP servers. Registries are rebuilt in place when the reload tick moves (a change
// in a watched skill folder, a plugin reload); conditional activations survive through the
// session's set. Also the Skill tool of a conversation and the tools a skill grants for the
// rest of one turn.
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "bootstrap/subagent_composition.h"
#include "plugin_system/loaded_plugins_provider.h"
#include "prompts/skills/skill_registry.h"

namespace tl {

class SessionMemory;
class SkillChangeDetector;
class SkillListingInjector;
class SkillRegistryComposer;
class ToolRegistry;
struct AiServiceConfig;

/// What the skills read of a conversation: the sub-agent side's inputs (a forked skill runs as a
/// sub-agent), and what the Skill tool and the registry read.
struct SkillCompositionInputs : SubagentCompositionInputs {
    /// The active project id at each call (unset: the conversation's project).
    std::function<QString()> activeProjectId;
    /// Counts a use of a skill for the suggestions' ranking (unset: not counted).
    std::function<void(const QString &name)> recordSkillUsage;
    /// The signed-in user's session notes (none: a skill sees none).
    std::shared_ptr<SessionMemory> sessionMemory;
    /// The signed-in user's skill registries and the tools their skills allowed (gone: each
    /// registry is built alone and grants are not kept).
    std::weak_ptr<SkillRegistryComposer> skills;
};

/// One per signed-in user (the scope owns it): its registries, grants and watched folders are
/// that user's.
class SkillRegistryComposer {
public:
    /// `plugins` yields the user's enabled plugins, whose commands and skills every registry
    /// holds (unset: none).
    explicit SkillRegistryComposer(UserPluginsReader plugins = {});
    ~SkillRegistryComposer();

    /// The conversation's registry, built on first use and shared while anyone holds it.
    std::shared_ptr<SkillRegistry> registryFor(const SkillCompositionInputs &inputs);
    /// Rebuilds every live registry from its sources.
    void bumpReloadTick();
    int reloadTick() const { return _tick; }
    /// The skills of the connected MCP servers; every live registry's MCP part follows.
    void setMcpSkills(PromptCommandList skills);
    /// Points the folder watcher at the user's and the active project's folders (none
    /// without a user, which stops every watch).
    void updateWatchRoots(const QString &userId, const QString &activeProjectId);
    SkillChangeDetector *changeDetector() const { return _detector.get(); }

    /// The tools the conversation's skills and "/" commands allowed: asked no more for the
    /// rest of the conversation.
    QSet<QString> alwaysAllowedTools(const QString &conversationId) const { return _alwaysAllowed.value(conversationId); }
    /// Adds the bare tool names among `entries` (any letter case) to the conversation's
    /// always-allowed tools; rules with a pattern name no tool and are left out.
    void allowTools(const QString &conversationId, const QStringList &entries);

    /// Fills the registry from its sources (after emptying it); `plugins` gives the user's
    /// enabled plugins (unset: none).
    static void build(SkillRegistry &registry, const QString &userId, const QString &projectId, const PromptCommandList &mcp,
                      const UserPluginsReader &plugins);

private:
    /// The user's skills and commands folders, then the project's when the project id is set.
    static QStringList _skillWatchRoots(const QString &userId, const QString &projectId);

    struct Tracked {
        std::weak_ptr<SkillRegistry> registry;
        QString userId;
        QString projectId;
    };
    UserPluginsReader _plugins;
    QHash<QString, Tracked> _registries;
    PromptCommandList _mcpSkills;
    std::unique_ptr<SkillChangeDetector> _detector;
    QStringList _roots;
    QHash<QString, QSet<QString>> _alwaysAllowed;
    int _tick = 0;
};

/// The conversation's registry from its composer; without one, a registry of its own sources
/// that nothing rebuilds.
std::shared_ptr<SkillRegistry> skillRegistryOf(const SkillCompositionInputs &inputs);

/// Registers the conversation's Skill tool.
void registerSkillTool(ToolRegistry &registry, std::weak_ptr<ToolRegistry> self, const SkillCompositionInputs &inputs,
                       IsolatedFileToolsBuilder fresh);

/// The agent service's skill registry and listing (reset when conditional skills activate).
void composeSkillInputs(const SkillCompositionInputs &inputs, AiServiceConfig &config);

/// Passes a file a tool touched to the conversation's conditional skills.
void activateConditionalSkills(const SkillCompositionInputs &inputs, const QString &absolutePath);

}  // namespace tl
