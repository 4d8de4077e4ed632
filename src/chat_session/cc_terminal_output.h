#pragma once
// Terminal output in the transcript: carriage-return overwrites, ANSI SGR colours and
// attributes (every other escape sequence is swallowed), web addresses as links, and compact
// JSON lines pretty-printed. The result is a list of styled spans that the view merges with its
// base style; `terminalSpansToHtml` gives the rich text the QML text view shows.
#include <QColor>
#include <QString>

#include <optional>
#include <vector>

namespace tl {

/// What an escape sequence changes of the base style; unset fields keep the base.
struct TerminalStyleOverrides {
    std::optional<QRgb> color;
    std::optional<QRgb> background{};
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool lineThrough = false;
    bool operator==(const TerminalStyleOverrides &) const = default;
};

struct TerminalSpan {
    QString text;
    TerminalStyleOverrides style;
    bool isLink = false;  // the text is a web address; a tap opens it
    bool operator==(const TerminalSpan &) const = default;
};

/// The current graphic rendition while a text is scanned.
struct AnsiState {
    std::optional<QRgb> foreground;
    std::optional<QRgb> background;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikethrough = false;
    bool inverse = false;
    void reset() { *this = AnsiState{}; }
    TerminalStyleOverrides toOverrides() const;
    bool operator==(const AnsiState &) const = default;
};

/// The 16 colours of codes 30–37/40–47 (0–7) and 90–97/100–107 (8–15).
QRgb terminalPaletteColor(int index);
/// A colour of the 256-colour table.
QRgb terminalColor256(int index);
/// Applies one list of SGR parameters to the state.
void applyTerminalSgr(AnsiState &state, const std::vector<int> &codes);

/// Folds "\r" overwrites line by line (escape sequences count as characters).
QString resolveTerminalCarriageReturns(const QString &text);
/// The styled spans of one raw output text.
std::vector<TerminalSpan> buildTerminalSpans(const QString &text);
/// Pretty-prints compact JSON lines; texts over 10000 code units come back unchanged.
QString formatTerminalContent(const QString &text);
/// One line re-laid-out as indented JSON when that changes nothing but white space.
QString tryFormatTerminalJsonLine(const QString &line);

/// The spans as one rich-text paragraph that keeps line breaks and runs of spaces.
QString terminalSpansToHtml(const std::vector<TerminalSpan> &spans);

/// Whether a user message's content is a terminal message (bash input/output or local-command tags).
bool isTerminalMessage(const QString &content);

}  // namespace tl
