#pragma once
// Turns the exit code of a finished command into whether it counts as an error and a short
// explanation: grep's 1 is "No matches found", not a failure.
#include <QString>

#include <optional>

namespace tl {

struct CommandInterpretation {
    bool isError = false;
    std::optional<QString> returnCodeInterpretation;

    static CommandInterpretation error(const QString &text) { return {true, text}; }
    static CommandInterpretation info(const QString &text) { return {false, text}; }
    static const CommandInterpretation &success();
    bool operator==(const CommandInterpretation &) const = default;
};

/// The bash interpretation: the base command of the last segment picks the rule. A command
/// whose quoting cannot be split (an unterminated quote) takes the default rule.
CommandInterpretation interpretCommandResult(const QString &command, int exitCode, const QString &stdoutText = QString(),
                                             const QString &stderrText = QString());

/// Output cap of the shell tools, per stream, in UTF-16 code units.
inline constexpr qsizetype kShellOutputCap = 204800;
/// A text of at most `cap` units unchanged; a longer one cut with "\n[truncated N bytes]".
QString clipShellOutput(const QString &text, qsizetype cap = kShellOutputCap);

}  // namespace tl
