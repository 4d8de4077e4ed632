#pragma once
// The inputs of the system prompt: personas with their static and dynamic sections, the
// facts the sections depend on, the user's overrides, and the memo of computed sections.
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tl {

/// What the prompt sections of one request depend on.
struct PromptContext {
    std::optional<QString> language;
    QSet<QString> toolNames;
    std::optional<QString> platform;
    bool memoryAvailable = false;
    bool skillsAvailable = false;
};

/// A section computed per request (and memoised until invalidated); none leaves it out.
struct DynamicSection {
    QString name;
    std::function<std::optional<QString>(const PromptContext &)> compute;
};

struct Persona {
    QString id;
    QStringList domainIds;
    bool wantsDevEnvironmentFacts = false;
    QStringList staticSections;
    std::vector<DynamicSection> dynamicSections;
};
using PersonaPtr = std::shared_ptr<const Persona>;

struct ResolvedSystemPrompt {
    QStringList staticSections;
    QStringList dynamicSections;
    bool operator==(const ResolvedSystemPrompt &) const = default;
    /// Static then dynamic sections joined by a blank line.
    QString text() const;
};

/// The custom system prompt (replaces the persona's static sections) and the appended one.
struct SystemPromptOverrides {
    std::optional<QString> customPrompt;
    std::optional<QString> appendedPrompt;
};

/// The process-wide personas; "general" is always there.
class PersonaRegistry {
public:
    static void registerPersona(PersonaPtr persona);
    static PersonaPtr get(const QString &personaId);
};

namespace PromptComposer {
/// The persona of that id, or the general persona when the id is not registered.
PersonaPtr getActivePersona(const QString &personaId);
}  // namespace PromptComposer

ResolvedSystemPrompt buildEffectiveSystemPrompt(const ResolvedSystemPrompt &resolved,
                                                const SystemPromptOverrides &overrides);

/// Memoised dynamic section texts, by section name.
class SectionEvaluator {
public:
    QStringList resolve(const std::vector<DynamicSection> &sections, const PromptContext &context);
    void invalidate() { _memo.clear(); }

private:
    QHash<QString, std::optional<QString>> _memo;
};

}  // namespace tl
