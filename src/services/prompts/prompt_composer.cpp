/*
 * Assembles system prompts from personas, which hold fixed static sections and dynamic sections
 * computed from a context. A persona is looked up by id in a process-wide map, with a built-in
 * "general" one behind it; SectionEvaluator turns its dynamic sections into texts, and the
 * overrides are then laid over a copy of the resolved prompt. The final text puts static sections
 * before dynamic ones, a blank line between them.
 */
#include "services/prompts/prompt_composer.h"

namespace tl {

namespace {

PersonaPtr generalPersona() {
    static const PersonaPtr persona = [] {
        auto p = std::make_shared<Persona>();
        p->id = QStringLiteral("general");
        p->staticSections << QStringLiteral(
            "You are Tolvane, a desktop AI assistant working on the user's own computer. Answer in the user's "
            "language (usually Chinese). Use the tools you are given to read, search and change files and to run "
            "commands when that helps; explain briefly what you do, and stop when the task is done.");
        p->dynamicSections.push_back(DynamicSection{
            QStringLiteral("tools"), [](const PromptContext &context) -> std::optional<QString> {
                if (context.toolNames.isEmpty()) return std::nullopt;
                QStringList names(context.toolNames.begin(), context.toolNames.end());
                // Sorting makes the text the same for the same set of tools, whatever order
                // toolNames yields them in.
                names.sort();
                return QStringLiteral("Tools available in this conversation: ") + names.join(QStringLiteral(", ")) +
                       QStringLiteral(".");
            }});
        return PersonaPtr(p);
    }();
    return persona;
}

QHash<QString, PersonaPtr> &personas() {
    static QHash<QString, PersonaPtr> map;
    return map;
}

}  // namespace

QString ResolvedSystemPrompt::text() const {
    QStringList all = staticSections;
    all << dynamicSections;
    return all.join(QStringLiteral("\n\n"));
}

void PersonaRegistry::registerPersona(PersonaPtr persona) {
    // A null persona is ignored, so the map holds no null entries; registering an id again
    // replaces the earlier persona.
    if (persona) personas().insert(persona->id, std::move(persona));
}

PersonaPtr PersonaRegistry::get(const QString &personaId) {
    // The map is asked first, so a persona registered as "general" takes the place of the built-in
    // one.
    if (auto it = personas().constFind(personaId); it != personas().cend()) return *it;
    if (personaId == QStringLiteral("general")) return generalPersona();
    return nullptr;
}

PersonaPtr PromptComposer::getActivePersona(const QString &personaId) {
    PersonaPtr persona = PersonaRegistry::get(personaId);
    return persona ? persona : PersonaRegistry::get(QStringLiteral("general"));
}

ResolvedSystemPrompt buildEffectiveSystemPrompt(const ResolvedSystemPrompt &resolved,
                                                const SystemPromptOverrides &overrides) {
    ResolvedSystemPrompt out = resolved;
    // A custom prompt replaces the static sections only; the dynamic ones stay. Blank text counts
    // as no override, but accepted text goes in untrimmed.
    if (overrides.customPrompt && !overrides.customPrompt->trimmed().isEmpty()) {
        out.staticSections = QStringList{*overrides.customPrompt};
    }
    if (overrides.appendedPrompt && !overrides.appendedPrompt->trimmed().isEmpty()) {
        out.dynamicSections << *overrides.appendedPrompt;
    }
    return out;
}

QStringList SectionEvaluator::resolve(const std::vector<DynamicSection> &sections, const PromptContext &context) {
    QStringList texts;
    for (const DynamicSection &section : sections) {
        auto it = _memo.find(section.name);
        // Each section is computed once per name and its result kept, even when that is none, so a
        // later call with another context still gets the first text. Two sections sharing a name
        // would share one result.
        if (it == _memo.end()) it = _memo.insert(section.name, section.compute ? section.compute(context) : std::nullopt);
        if (*it && !(*it)->isEmpty()) texts << **it;
    }
    return texts;
}

}  // namespace tl
