#pragma once
// Personas: system-prompt profiles. Each one names the fixed texts that open the system prompt,
// the computed sections that follow them, the domains it brings into the conversation and how
// it is shown to the user.
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tl {

/// The facts of one model call that the computed sections depend on.
struct PromptContext {
    std::optional<QString> language;
    QSet<QString> toolNames;
    std::optional<QString> platform;
    bool memoryEnabled = false;
    /// The guidelines of the conversation's own memory service (none: no guidelines section).
    std::function<QString()> memoryGuidelines;
    bool skillsAvailable = false;

    bool hasSkills() const { return skillsAvailable && toolNames.contains(QStringLiteral("Skill")); }
    bool hasAgentTool() const { return toolNames.contains(QStringLiteral("Agent")); }
    bool hasAskUserChoiceTool() const { return toolNames.contains(QStringLiteral("AskUserQuestion")); }
    bool hasPlanModeTool() const {
        return toolNames.contains(QStringLiteral("EnterPlanMode")) && toolNames.contains(QStringLiteral("ExitPlanMode"));
    }
};

/// A computed section: `id` is its memo key; a `compute` that gives nothing or "" leaves it out.
struct PromptSection {
    QString id;
    std::function<std::optional<QString>()> compute;
};

class Persona {
public:
    virtual ~Persona() = default;

    QString id;
    /// Chinese name for the persona menu, the avatar and the settings page.
    QString displayName;
    /// Material Design icon name ("smart_toy" …) and whether the outlined style is meant.
    QString icon;
    bool iconOutlined = false;
    QStringList domainIds;
    bool alwaysEnabled = false;
    bool includesDevEnvironment = false;

    /// The fixed texts that open the system prompt, in order.
    virtual QStringList staticSections() const = 0;
    /// The computed sections for this call, a new list every time.
    virtual std::vector<PromptSection> dynamicSections(const PromptContext &context) const;
};
using PersonaPtr = std::shared_ptr<const Persona>;

/// The process-wide personas in registration order. The five built-in personas are registered
/// on first use, in the order general, pomology, cooking, dev, office.
class PersonaRegistry {
public:
    /// Stores the persona under its id; an id registered again keeps its position.
    static void registerPersona(PersonaPtr persona);
    static PersonaPtr get(const QString &personaId);
    static std::vector<PersonaPtr> all();
};

/// Registers general, pomology, cooking, dev and office, in that order (done by the registry
/// itself on first use).
void registerBuiltInPersonas();

namespace PromptComposer {
/// The persona of that id, or the general persona when the id is not registered.
PersonaPtr getActivePersona(const QString &personaId);
/// "# Environment" with the model and today's local date, closing a sub-agent's prompt.
QString subagentEnvironmentBlock(const QString &model);
/// `parts`, then the notes for sub-agents, then the environment block.
QStringList enhanceWithEnvDetails(const QStringList &parts, const QString &model);
}  // namespace PromptComposer

/// Whether a persona counts as enabled for the user's list.
bool isPersonaEnabled(const Persona &persona, const QStringList &enabledPersonaIds);

}  // namespace tl
