#pragma once
// Scopes memory notes written before notes named the machines they hold on, where the text
// leaves no doubt: a note that names one operating system's features gets that OS, a note that
// names nothing machine-specific gets "all", and everything else is left for the consolidation
// agent.
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

/// The operating systems whose features the text names.
QSet<QString> detectOsHints(const QString &text);
/// "all", "macos", "windows" or "linux" to add to a note without applies_to; none otherwise.
std::optional<QString> scopeForLegacyNote(const QString &text);
/// The text with "applies_to: <scope>" as the last frontmatter line, line ends kept; none when
/// the frontmatter is not closed.
std::optional<QString> insertAppliesTo(const QString &text, const QString &scope);

/// Adds applies_to to each unscoped note of the folder that the text decides; awaits
/// `onWritten` after each change. Returns the paths changed. A file that fails is skipped; a
/// failure to list the folder throws.
QCoro::Task<QStringList> classifyLegacyNotes(QString memoryDir, std::function<QCoro::Task<void>(QString path)> onWritten);

}  // namespace tl
