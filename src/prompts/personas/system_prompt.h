#pragma once
// The effective system prompt: persona texts, the memoised computed sections and the user's
// overrides.
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "prompts/personas/persona.h"

namespace tl {

/// The static part (fixed for a conversation) and the dynamic part (computed sections and the
/// appended user text).
struct ResolvedSystemPrompt {
    QStringList staticSections;
    QStringList dynamicSections;
    bool operator==(const ResolvedSystemPrompt &) const = default;
    /// Static then dynamic texts joined by a blank line.
    QString text() const;
};

/// From the settings "custom_system_prompt" and "append_system_prompt"; "" counts as absent.
struct SystemPromptOverrides {
    std::optional<QString> customSystemPrompt;
    std::optional<QString> appendSystemPrompt;
};

/// The conversation's memo of computed section texts, by section id.
class SectionEvaluator {
public:
    /// Computes each section at most once between invalidations; a stored nothing counts too.
    QStringList resolve(const std::vector<PromptSection> &sections);
    void invalidate() { _memo.clear(); }
    int size() const { return int(_memo.size()); }

private:
    QHash<QString, std::optional<QString>> _memo;
};

/// A custom prompt replaces the persona texts and every computed section; the appended prompt
/// closes the dynamic part.
ResolvedSystemPrompt buildEffectiveSystemPrompt(const ResolvedSystemPrompt &resolved,
                                                const SystemPromptOverrides &overrides);

/// The memo key of one call: a change of any part means the memoised sections are stale.
QString systemPromptMemoKey(const QString &personaId, const PromptContext &context, bool forkSubagent);

/// The reply language named by the system locale ("中文", "English" …), or none.
std::optional<QString> getSystemLocaleLanguage();
/// The same for a given language code (for tests and for callers with their own locale).
std::optional<QString> languageNameForCode(const QString &code);

}  // namespace tl
