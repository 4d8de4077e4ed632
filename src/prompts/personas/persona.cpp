/*
 * Keeps the process-wide list of personas and builds the computed sections that follow a persona's
 * fixed texts. The list fills itself with the built-in personas on first access, so a lookup or a
 * registration from outside finds them already in place. Order in the list is registration order,
 * and entries are replaced but never removed. The composer functions sit on top: they choose a
 * persona with a fallback and append the closing blocks to a sub-agent's prompt.
 */
#include "prompts/personas/persona.h"

#include <QDateTime>
#include <QList>

#include "constants/persona_prompts.h"
#include "feature_flags.h"
#include "prompts/personas/prompt_sections.h"

namespace tl {

namespace {

struct PersonaTable {
    QList<PersonaPtr> ordered;
};

// True only while the built-ins are registering; registerPersona reads it to choose how it reaches
// the table.
bool personasSeeding = false;

PersonaTable &rawPersonaTable() {
    static PersonaTable table;
    return table;
}

// The table with the built-in personas registered on first use.
PersonaTable &personaTable() {
    // The initializer of a function-local static must not be entered again while it runs.
    // Registering the built-ins calls registerPersona, which would come back here through
    // personaTable(), so the flag sends those calls to rawPersonaTable().
    static const bool seeded = [] {
        personasSeeding = true;
        registerBuiltInPersonas();
        personasSeeding = false;
        return true;
    }();
    (void)seeded;
    return rawPersonaTable();
}

}  // namespace

std::vector<PromptSection> Persona::dynamicSections(const PromptContext &context) const {
    std::vector<PromptSection> sections;
    // The lambdas capture the context by value, so a section can still be computed after the
    // caller's context is gone.
    sections.push_back({QStringLiteral("session_guidance"), [context] { return buildSessionGuidance(context); }});
    if (context.memoryEnabled && context.memoryGuidelines) {
        sections.push_back({QStringLiteral("memory_guidelines"),
                            [builder = context.memoryGuidelines]() -> std::optional<QString> { return builder(); }});
    }
    sections.push_back({QStringLiteral("language"), [context] { return buildLanguageSection(context); }});
    sections.push_back({QStringLiteral("mcp_platform"), [context] { return buildMcpPlatform(context); }});
    sections.push_back({QStringLiteral("summarize_tool_results"),
                        []() -> std::optional<QString> { return persona_prompts::summarizeToolResults(); }});
    sections.push_back({QStringLiteral("frc"), []() -> std::optional<QString> { return persona_prompts::contextPruning(); }});
    // The flag is read when the list is built, not when the section is computed.
    if (isTokenBudgetEnabled())
        sections.push_back(
            {QStringLiteral("token_budget"), []() -> std::optional<QString> { return persona_prompts::tokenBudget(); }});
    return sections;
}

void PersonaRegistry::registerPersona(PersonaPtr persona) {
    if (!persona) return;
    // The built-ins register through here while the table is being seeded.
    QList<PersonaPtr> &ordered = personasSeeding ? rawPersonaTable().ordered : personaTable().ordered;
    // Replacing the pointer in place keeps the position; callers that hold the old persona keep it
    // alive through their own shared pointer.
    for (PersonaPtr &existing : ordered) {
        if (existing->id == persona->id) {
            existing = std::move(persona);
            return;
        }
    }
    ordered.append(std::move(persona));
}

PersonaPtr PersonaRegistry::get(const QString &personaId) {
    for (const PersonaPtr &persona : personaTable().ordered)
        if (persona->id == personaId) return persona;
    return nullptr;
}

std::vector<PersonaPtr> PersonaRegistry::all() {
    const QList<PersonaPtr> &ordered = personaTable().ordered;
    return std::vector<PersonaPtr>(ordered.begin(), ordered.end());
}

bool isPersonaEnabled(const Persona &persona, const QStringList &enabledPersonaIds) {
    return persona.alwaysEnabled || enabledPersonaIds.contains(persona.id);
}

PersonaPtr PromptComposer::getActivePersona(const QString &personaId) {
    // "general" is a built-in and nothing removes entries, so the fallback finds a persona for an
    // unknown or empty id.
    if (PersonaPtr persona = PersonaRegistry::get(personaId)) return persona;
    return PersonaRegistry::get(QStringLiteral("general"));
}

QString PromptComposer::subagentEnvironmentBlock(const QString &model) {
    // The first ten characters of the ISO text are the date: "2025-03-09T14:05:00" becomes
    // "2025-03-09".
    return QStringLiteral("# Environment\n- Model: ") + model + QStringLiteral("\n- Today's date: ") +
           QDateTime::currentDateTime().toString(Qt::ISODate).left(10);
}

QStringList PromptComposer::enhanceWithEnvDetails(const QStringList &parts, const QString &model) {
    QStringList out = parts;
    out << persona_prompts::subagentNotes() << subagentEnvironmentBlock(model);
    return out;
}

}  // namespace tl
