#pragma once
// The terminal messages of the transcript: a "!" command typed by the user (bash mode) or a
// local command, with its output in tagged elements, turned into what a terminal card shows.
#include <QString>

#include <optional>
#include <vector>

namespace tl {

struct ResultSegment;

/// The output of a terminal message, with a trailing cwd-reset warning split off stderr.
struct TerminalOutputParts {
    QString stdoutText;
    QString stderrText;
    std::optional<QString> cwdResetWarning;
    bool operator==(const TerminalOutputParts &) const = default;
};

/// Reads the stdout/stderr elements of a terminal message (a stored-to-disk stdout shows its
/// "persisted-output" text).
TerminalOutputParts parseTerminalOutput(const QString &text);

/// What the terminal card of a terminal message shows.
struct TerminalMessageCard {
    bool hidden = false;               // a note for the model: nothing is drawn
    bool titleBar = false;             // with a command: title bar and the bang icon
    QString command;
    std::vector<ResultSegment> segments;
    bool operator==(const TerminalMessageCard &) const;
};

/// The card of a message's content and the output text paired with it (optional).
TerminalMessageCard terminalMessageCard(const QString &content, const std::optional<QString> &pairedOutput);

}  // namespace tl
