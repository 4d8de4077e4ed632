#pragma once
// The texts that teach the model its long-term memory: the guidelines section of the system
// prompt, the how-to-save section it shares with memory extraction, and the search hint.
#include <QString>

namespace tl {

/// The eight guideline sections, each trimmed, joined by blank lines; `dir` is the memory folder.
QString buildMemoryGuidelines(const QString &dir);
/// The "## Types of memory" and "## What NOT to save in memory" sections of the guidelines.
QString memoryTypesSection();
QString memoryWhatNotToSaveSection();
/// "## How to save memories" with the frontmatter template and the scoping rules.
QString memoryHowToSaveSection(const QString &dir);
/// "## Searching past context": grep the memory folder, then the past conversations.
QString memorySearchingPastContextSection(const QString &dir);

/// The instruction of the relevance selector.
QString memorySelectorSystemPrompt();

}  // namespace tl
