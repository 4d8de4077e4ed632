/*
 * Turns the tagged text of a terminal message into the segments its card draws.
 * terminalMessageCard hides caveats first, then looks for a typed command, and passes the paired
 * output, or the content itself when there is neither command nor pairing, to parseTerminalOutput.
 * That splits stdout, stderr and the cwd-reset warning, and empty parts leave no segment.
 */
#include "chat_session/cc_bash_message.h"

#include <QRegularExpression>

#include "tool.h"
#include "utils/xml.h"

namespace tl {

namespace {

/// The warning must be the last line of stderr, with nothing after it.
const QRegularExpression &terminalCwdResetRe() {
    // \z holds the match to the very end and the dot takes no newline, so the warning has to fill
    // the last line; the newline before it is part of the match and goes with it when the text is
    // removed.
    static const QRegularExpression re(QStringLiteral("(?:^|\\n)(Shell cwd was reset to .+)\\z"));
    return re;
}

}  // namespace

TerminalOutputParts parseTerminalOutput(const QString &text) {
    TerminalOutputParts parts;
    parts.stdoutText = xml::extractTag(text, QStringLiteral("local-command-stdout"))
                           .value_or(xml::extractTag(text, QStringLiteral("bash-stdout")).value_or(QString()));
    parts.stderrText = xml::extractTag(text, QStringLiteral("local-command-stderr"))
                           .value_or(xml::extractTag(text, QStringLiteral("bash-stderr")).value_or(QString()));
    if (parts.stdoutText.startsWith(QLatin1String("<persisted-output>")))
        if (auto persisted = xml::extractTag(parts.stdoutText, QStringLiteral("persisted-output")))
            parts.stdoutText = *persisted;
    const auto match = terminalCwdResetRe().match(parts.stderrText);
    if (match.hasMatch()) {
        parts.cwdResetWarning = match.captured(1);
        QString rest = parts.stderrText;
        rest.remove(terminalCwdResetRe());
        parts.stderrText = rest.trimmed();
    }
    return parts;
}

// Written out here because the header only declares ResultSegment, and comparing the segments
// needs its full type.
bool TerminalMessageCard::operator==(const TerminalMessageCard &o) const {
    return hidden == o.hidden && titleBar == o.titleBar && command == o.command && segments == o.segments;
}

TerminalMessageCard terminalMessageCard(const QString &content, const std::optional<QString> &pairedOutput) {
    TerminalMessageCard card;
    if (content.startsWith(QLatin1String("<local-command-caveat>"))) {
        card.hidden = true;
        return card;
    }
    const auto input = xml::extractTag(content, QStringLiteral("bash-input"));
    std::optional<TerminalOutputParts> output;
    if (!input) {
        output = parseTerminalOutput(pairedOutput ? *pairedOutput : content);
    } else {
        card.titleBar = true;
        card.command = *input;
        // A command without paired output gives a card with its title bar and no segments.
        if (pairedOutput) output = parseTerminalOutput(*pairedOutput);
    }
    if (output) {
        if (!output->stdoutText.isEmpty()) card.segments.push_back({output->stdoutText, ResultSegmentKind::stdout_});
        if (!output->stderrText.isEmpty()) card.segments.push_back({output->stderrText, ResultSegmentKind::stderr_});
        if (output->cwdResetWarning) card.segments.push_back({*output->cwdResetWarning, ResultSegmentKind::warning});
    }
    return card;
}

}  // namespace tl
