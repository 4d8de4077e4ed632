#pragma once
// The argument text a skill or prompt command is invoked with, put into its body: "$ARGUMENTS",
// "$ARGUMENTS[n]", "$n" and named arguments. Inside the shell snippets of a body the same
// references are filled in quoted form, so that an argument is always literal text of the word
// it stands in and can never add commands, redirections or expansions of its own.
#include <QString>
#include <QStringList>

#include <optional>

namespace tl {

/// The argument words come from parseArguments (prompts/commands/command_suggestions.h).

/// Fills the references of `body` with the argument words; appends "\n\nARGUMENTS: " + args
/// when the body has no reference and `args` is not empty. Values are inserted literally.
QString substituteArguments(const QString &body, const QString &args, const QStringList &argumentNames = {});

/// The references filled, without the appended "ARGUMENTS:" line.
QString substituteArgumentReferences(const QString &body, const QString &args, const QStringList &argumentNames = {});

enum class SnippetShell { bash, powershell };

/// The same references filled inside one shell snippet: each value is quoted for the quoting
/// context its reference stands in (unquoted, single or double quotes, ANSI-C quotes, a
/// here-document), so it stays literal text of that one word. Throws
/// PromptShellCommandError for a value with a line break inside a here-document.
QString substituteArgumentsInSnippet(const QString &snippet, const QString &args, const QStringList &argumentNames,
                                     SnippetShell shell = SnippetShell::bash);

}  // namespace tl
