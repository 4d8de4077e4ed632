#pragma once
// Wrapping text in XML-like tags inside user-message content, and finding it again.
#include <QString>

#include <optional>

namespace tl::xml {

/// Escapes "&", "<" and ">" (in that order); quotes are left alone.
QString escapeXml(const QString &text);

/// The text between the first "<tag>" and the first "</tag>" after it, unchanged; none when
/// the text does not begin with "<" (leading white space counts) or either tag is missing.
/// The tag must match exactly: no attributes, same letter case.
std::optional<QString> extractTag(const QString &text, const QString &tag);

/// What the user typed for a user message's content: "!" + the command of a bash-mode message;
/// the command name and its trimmed arguments for a slash command; otherwise the trimmed content.
QString typedTextOf(const QString &content);

}  // namespace tl::xml
