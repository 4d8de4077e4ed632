#pragma once
// Takes here-document bodies out of a command line before token-based analysis, so that their
// lines are not read as commands, and joins backslash-newline continuations. Plain text work,
// no syntax tree; the result is only analysed, never run. Every doubtful case leaves the text
// as it was, so a body stays visible to the later checks.
#include <QString>

namespace tl {

struct HeredocExtraction {
    /// The command with heredoc bodies replaced by placeholders; the input when none was.
    QString processedCommand;
    bool operator==(const HeredocExtraction &) const = default;
};

/// Each replaced heredoc (operator line's newline, body and closing line) becomes the placeholder
/// " __HEREDOC_<n>_<salt>" right after its operator.
HeredocExtraction extractHeredocs(const QString &command);
/// An odd run of backslashes before a newline loses its last backslash and the newline.
QString joinLineContinuations(const QString &text);
/// Heredocs first, then line continuations.
QString preprocessShellCommand(const QString &command);

}  // namespace tl
