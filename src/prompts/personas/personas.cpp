// The five built-in personas.
#include "constants/persona_prompts.h"
#include "prompts/personas/persona.h"

namespace tl {

namespace {

namespace personaTexts = persona_prompts;

// The five closing texts in their fixed order. A persona that uses them puts its own opening, the
// system text and its task text in front, which gives eight static sections. Reordering here
// changes the prompt of each persona that appends this list.
QStringList sharedTail() {
    return {personaTexts::executingActionsWithCare(), personaTexts::usingYourTools(), personaTexts::toneAndStyle(),
            personaTexts::communicatingWithTheUser(), personaTexts::stateStaleness()};
}

// Takes the list by value and appends to it, so the scratchpad section comes last, after the token
// budget section when that one is present.
std::vector<PromptSection> withScratchpad(std::vector<PromptSection> sections) {
    sections.push_back({QStringLiteral("scratchpad"), []() -> std::optional<QString> { return personaTexts::scratchpad(); }});
    return sections;
}

}  // namespace

// The fallback persona: PromptComposer::getActivePersona looks up the id "general" when the
// requested id is unknown, so the id set here and the one used there must stay equal.
class GeneralPersona final : public Persona {
public:
    GeneralPersona() {
        id = QStringLiteral("general");
        displayName = QStringLiteral("通用");
        icon = QStringLiteral("smart_toy");
        iconOutlined = true;
        domainIds = {QStringLiteral("general")};
        // Makes isPersonaEnabled return true even when the user's list does not contain "general".
        alwaysEnabled = true;
    }
    QStringList staticSections() const override {
        return QStringList{personaTexts::openingGeneral(), personaTexts::system(), personaTexts::doingTasksGeneral()} + sharedTail();
    }
};

class PomologyPersona final : public Persona {
public:
    PomologyPersona() {
        id = QStringLiteral("pomology");
        displayName = QStringLiteral("果树专家");
        icon = QStringLiteral("yard");
        iconOutlined = true;
        domainIds = {QStringLiteral("orchard")};
    }
    // Written out instead of using sharedTail(), because two extra texts fall at other places: the
    // memory exclusions come before the shared texts, and the skills text stands between the last
    // two of them. A text added to sharedTail() therefore does not appear here and has to be added
    // separately.
    QStringList staticSections() const override {
        return {personaTexts::openingPomology(),
                personaTexts::system(),
                personaTexts::doingTasksPomology(),
                personaTexts::memoryExclusionsOrchard(),
                personaTexts::executingActionsWithCare(),
                personaTexts::usingYourTools(),
                personaTexts::toneAndStyle(),
                personaTexts::communicatingWithTheUser(),
                personaTexts::skillsPomology(),
                personaTexts::stateStaleness()};
    }
};

class CookingPersona final : public Persona {
public:
    CookingPersona() {
        id = QStringLiteral("cooking");
        displayName = QStringLiteral("烹饪专家");
        icon = QStringLiteral("restaurant");
        iconOutlined = true;
        domainIds = {QStringLiteral("cooking")};
    }
    QStringList staticSections() const override {
        return QStringList{personaTexts::openingCooking(), personaTexts::system(), personaTexts::doingTasksCooking()} + sharedTail();
    }
};

// Brings two domains and adds the scratchpad to the base sections; the static texts follow the
// same pattern as for the general persona.
class DevPersona final : public Persona {
public:
    DevPersona() {
        id = QStringLiteral("dev");
        displayName = QStringLiteral("开发专家");
        icon = QStringLiteral("code");
        // The workbench brings the language-server and tool-search tools; the general domain
        // keeps the everyday capabilities available while coding.
        domainIds = {QStringLiteral("general"), QStringLiteral("workbench")};
        includesDevEnvironment = true;
    }
    QStringList staticSections() const override {
        return QStringList{personaTexts::openingDev(), personaTexts::system(), personaTexts::doingTasksDev()} + sharedTail();
    }
    std::vector<PromptSection> dynamicSections(const PromptContext &context) const override {
        // The qualified call runs the base version; an unqualified one would dispatch back to this
        // override and recurse without end.
        return withScratchpad(Persona::dynamicSections(context));
    }
};

// Has the same domains, environment flag and scratchpad section as the dev persona, and differs in
// its opening and task texts and in how it is displayed.
class OfficePersona final : public Persona {
public:
    OfficePersona() {
        id = QStringLiteral("office");
        displayName = QStringLiteral("办公专家");
        icon = QStringLiteral("work_outline");
        domainIds = {QStringLiteral("general"), QStringLiteral("workbench")};
        includesDevEnvironment = true;
    }
    QStringList staticSections() const override {
        return QStringList{personaTexts::openingOffice(), personaTexts::system(), personaTexts::doingTasksOffice()} + sharedTail();
    }
    std::vector<PromptSection> dynamicSections(const PromptContext &context) const override {
        return withScratchpad(Persona::dynamicSections(context));
    }
};

// Runs inside the seeding step of the persona table. The order of these calls is the order that
// PersonaRegistry::all() returns. Calling it again would add no duplicates: each id is found and
// its entry replaced in place, which would also overwrite a custom persona registered under a
// built-in id.
void registerBuiltInPersonas() {
    PersonaRegistry::registerPersona(std::make_shared<GeneralPersona>());
    PersonaRegistry::registerPersona(std::make_shared<PomologyPersona>());
    PersonaRegistry::registerPersona(std::make_shared<CookingPersona>());
    PersonaRegistry::registerPersona(std::make_shared<DevPersona>());
    PersonaRegistry::registerPersona(std::make_shared<OfficePersona>());
}

}  // namespace tl
