/*
 * Turns raw terminal output into styled spans and spans into HTML. buildTerminalSpans folds
 * carriage returns, then gathers plain text in a buffer; at an escape it emits the buffer in the
 * style so far before the escape may alter the shared AnsiState. Only colour and style sequences
 * affect that state, and other escapes are dropped from the text. Formatting JSON lines and
 * recognising terminal messages by their opening tag are separate helpers that use neither spans
 * nor state.
 */
#include "chat_session/cc_terminal_output.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

#include "utils/json.h"

namespace tl {

namespace {

// Indices 0 to 7 are the normal colours and 8 to 15 the bright ones; applyTerminalSgr relies on
// this order when it adds 8.
constexpr QRgb kTerminalPalette[16] = {
    0xFF6E7781, 0xFFCF222E, 0xFF116329, 0xFF9A6700, 0xFF0969DA, 0xFF8250DF, 0xFF1B7C83, 0xFF6E7781,
    0xFF8C959F, 0xFFA40E26, 0xFF1A7F37, 0xFF7D4E00, 0xFF0550AE, 0xFF6639BA, 0xFF3192AA, 0xFF8C959F,
};
constexpr QRgb kTerminalLinkColor = 0xFF16A34A;
constexpr QRgb kInverseTextColor = 0xFFFFFFFF;
constexpr QRgb kInverseBackground = 0xFF4E5067;
constexpr qsizetype kJsonFormatLimit = 10000;

// Compiled once, on first use. A match runs up to whitespace, a quote, an angle bracket or a
// backslash, so a full stop directly after a URL becomes part of it.
const QRegularExpression &terminalUrlRe() {
    static const QRegularExpression re(QStringLiteral("https?://[^\\s\"'<>\\\\]+"));
    return re;
}
// The Unicode option makes \s match spaces beyond ASCII too, such as the no-break space.
const QRegularExpression &terminalWhitespaceRe() {
    static const QRegularExpression re(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

/// Reads one escape sequence starting at the ESC at `index`; returns where scanning resumes.
qsizetype consumeTerminalEscape(const QString &text, qsizetype index, AnsiState &state) {
    const qsizetype n = text.size();
    if (index + 1 >= n) return n;  // a lone ESC at the end is dropped
    const QChar next = text.at(index + 1);
    // These character set selections have three characters, such as ESC ( B; the minimum keeps the
    // result inside a text that ends early.
    if (next == u'(' || next == u')' || next == u'*' || next == u'+') return std::min(index + 3, n);
    if (next == u'[') {
        // Parameter bytes lie between 0x30 and 0x3F, which covers digits and the semicolon. The
        // first character outside that range ends the sequence, and only `m` has an effect.
        qsizetype i = index + 2;
        while (i < n && text.at(i).unicode() >= 0x30 && text.at(i).unicode() <= 0x3F) ++i;
        if (i >= n) return n;  // the text ends inside the parameters
        if (text.at(i) == u'm') {
            const QString run = text.mid(index + 2, i - index - 2);
            std::vector<int> codes;
            if (!run.isEmpty()) {
                // "1;;31" gives 1, 0, 31: an empty or unreadable piece counts as 0, which resets.
                // An empty run leaves `codes` empty, and applyTerminalSgr treats that as a reset
                // too.
                for (const QString &piece : run.split(QLatin1Char(';'))) {
                    bool ok = false;
                    const int value = piece.toInt(&ok, 10);
                    codes.push_back(ok ? value : 0);
                }
            }
            applyTerminalSgr(state, codes);
        }
        return i + 1;
    }
    // An operating system command runs to BEL or to ESC and a backslash, and its content is
    // dropped. Without a terminator the rest of the text goes with it.
    if (next == u']') {
        for (qsizetype i = index + 2; i < n; ++i) {
            if (text.at(i).unicode() == 0x07) return i + 1;
            if (text.at(i).unicode() == 0x1B && i + 1 < n && text.at(i + 1) == u'\\') return i + 2;
        }
        return n;
    }
    return index + 2;
}

// Splits a run at its URLs: text, URL, text gives three spans, and `from` marks where the previous
// match ended. URLs are sought within one run, so an escape in the middle of a URL cuts it.
void emitTerminalRun(std::vector<TerminalSpan> &spans, const QString &run, const AnsiState &state) {
    if (run.isEmpty()) return;
    const TerminalStyleOverrides style = state.toOverrides();
    qsizetype from = 0;
    auto it = terminalUrlRe().globalMatch(run);
    while (it.hasNext()) {
        const auto m = it.next();
        if (m.capturedStart() > from) spans.push_back({run.mid(from, m.capturedStart() - from), style, false});
        // A link gets its own colour and underline but keeps the background, bold and italic of
        // the surrounding text.
        TerminalStyleOverrides link = style;
        link.color = kTerminalLinkColor;
        link.underline = true;
        link.lineThrough = false;
        spans.push_back({m.captured(), link, true});
        from = m.capturedEnd();
    }
    if (from < run.size()) spans.push_back({run.mid(from), style, false});
}

QString terminalCssColor(QRgb rgb) { return QColor::fromRgb(rgb).name(QColor::HexRgb); }

}  // namespace

QRgb terminalPaletteColor(int index) { return kTerminalPalette[std::clamp(index, 0, 15)]; }

QRgb terminalColor256(int index) {
    if (index < 0) return kTerminalPalette[0];
    if (index < 16) return kTerminalPalette[index];
    if (index < 232) {
        // Indices 16 to 231 form a 6×6×6 colour cube. For 208, n is 192, the steps are 5, 2 and 0,
        // and the levels 255, 135 and 0.
        const int n = index - 16;
        const auto level = [](int step) { return step == 0 ? 0 : 55 + 40 * step; };
        return qRgb(level(n / 36), level((n / 6) % 6), level(n % 6));
    }
    // The mask takes off 2304, a multiple of 256: 232 gives 2312 and so 8, and 255 gives 2542 and
    // so 238.
    const int grey = (10 * index - 8) & 0xFF;
    return qRgb(grey, grey, grey);
}

TerminalStyleOverrides AnsiState::toOverrides() const {
    TerminalStyleOverrides o;
    o.color = foreground;
    o.background = background;
    // The swap happens here and not in the state, so code 27 brings the original colours back. A
    // colour that was not set has no counterpart to swap in, so a fixed one stands in.
    if (inverse) {
        o.color = background ? *background : kInverseTextColor;
        o.background = foreground ? *foreground : kInverseBackground;
    }
    o.bold = bold;
    o.italic = italic;
    o.underline = underline;
    o.lineThrough = strikethrough;
    return o;
}

void applyTerminalSgr(AnsiState &state, const std::vector<int> &codes) {
    if (codes.empty()) {
        state.reset();
        return;
    }
    const size_t n = codes.size();
    for (size_t i = 0; i < n; ++i) {
        const int code = codes[i];
        if (code == 38 || code == 48) {
            std::optional<QRgb> colour;
            // Steps over the colour's parameters so that they are not read as codes of their own:
            // in 38;5;208;1 the loop continues at 1, which sets bold.
            if (i + 2 < n && codes[i + 1] == 5) {
                colour = terminalColor256(codes[i + 2]);
                i += 2;
            } else if (i + 4 < n && codes[i + 1] == 2) {
                colour = qRgb(std::clamp(codes[i + 2], 0, 255), std::clamp(codes[i + 3], 0, 255), std::clamp(codes[i + 4], 0, 255));
                i += 4;
            }
            if (colour) (code == 38 ? state.foreground : state.background) = colour;
            continue;
        }
        switch (code) {
        case 0: state.reset(); break;
        case 1: state.bold = true; break;
        case 3: state.italic = true; break;
        case 4: state.underline = true; break;
        case 7: state.inverse = true; break;
        case 9: state.strikethrough = true; break;
        case 21:
        case 22: state.bold = false; break;
        case 23: state.italic = false; break;
        case 24: state.underline = false; break;
        case 27: state.inverse = false; break;
        case 29: state.strikethrough = false; break;
        case 39: state.foreground.reset(); break;
        case 49: state.background.reset(); break;
        default:
            // For example, 31 picks palette entry 1 and 91 picks entry 9.
            if (code >= 30 && code <= 37) state.foreground = kTerminalPalette[code - 30];
            else if (code >= 40 && code <= 47) state.background = kTerminalPalette[code - 40];
            else if (code >= 90 && code <= 97) state.foreground = kTerminalPalette[code - 90 + 8];
            else if (code >= 100 && code <= 107) state.background = kTerminalPalette[code - 100 + 8];
            break;  // 2 (dim) and everything else: no effect
        }
    }
}

// Later pieces overwrite the start of the line, as on a terminal: "100%", a carriage return and
// "ok" give "ok0%". An empty last piece changes nothing, so lines ending in CR LF keep their text.
QString resolveTerminalCarriageReturns(const QString &text) {
    if (!text.contains(QLatin1Char('\r'))) return text;
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (!line.contains(QLatin1Char('\r'))) continue;
        QString folded;
        for (const QString &piece : line.split(QLatin1Char('\r')))
            folded = piece.size() < folded.size() ? piece + folded.mid(piece.size()) : piece;
        line = folded;
    }
    return lines.join(QLatin1Char('\n'));
}

std::vector<TerminalSpan> buildTerminalSpans(const QString &raw) {
    std::vector<TerminalSpan> spans;
    AnsiState state;
    const QString text = resolveTerminalCarriageReturns(raw);
    QString buffer;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text.at(i).unicode() == 0x1B) {
            emitTerminalRun(spans, buffer, state);
            buffer.clear();
            // The returned index is always beyond `i`, so the loop moves on even for a cut-off
            // escape.
            i = consumeTerminalEscape(text, i, state);
            continue;
        }
        buffer.append(text.at(i));
        ++i;
    }
    emitTerminalRun(spans, buffer, state);
    return spans;
}

// Returns the indented form only if it differs from the input in nothing but whitespace. When
// parsing and writing change more, for instance by losing a duplicate key, the line is returned as
// it came.
QString tryFormatTerminalJsonLine(const QString &line) {
    const QString trimmed = line.trimmed();
    if (trimmed.size() <= 1 || (trimmed.at(0) != u'{' && trimmed.at(0) != u'[')) return line;
    const auto decoded = parseJson(line);
    if (!decoded) return line;
    const QString encoded = fromStd(decoded->dump(2, ' ', false, nlohmann::detail::error_handler_t::replace));
    QString original = line;
    // The writer does not escape slashes, so without this step a line containing \/ would never
    // compare equal.
    original.replace(QStringLiteral("\\/"), QStringLiteral("/"));
    original.remove(terminalWhitespaceRe());
    QString compact = encoded;
    compact.remove(terminalWhitespaceRe());
    return original == compact ? encoded : line;
}

QString formatTerminalContent(const QString &text) {
    // A text of exactly 10000 UTF-16 units is still formatted; a longer one is returned unchanged.
    if (text.size() > kJsonFormatLimit) return text;
    QStringList lines = text.split(QLatin1Char('\n'));
    // Each line is parsed alone, so JSON already spread over several lines stays as it is, while
    // one compact line may become many.
    for (QString &line : lines) line = tryFormatTerminalJsonLine(line);
    return lines.join(QLatin1Char('\n'));
}

QString terminalSpansToHtml(const std::vector<TerminalSpan> &spans) {
    QString html = QStringLiteral("<span style=\"white-space: pre-wrap;\">");
    for (const TerminalSpan &span : spans) {
        QString css;
        const TerminalStyleOverrides &s = span.style;
        if (s.color) css += QStringLiteral("color:%1;").arg(terminalCssColor(*s.color));
        if (s.background) css += QStringLiteral("background-color:%1;").arg(terminalCssColor(*s.background));
        if (s.bold) css += QStringLiteral("font-weight:700;");
        if (s.italic) css += QStringLiteral("font-style:italic;");
        // Both decorations go into one property, because a second text-decoration would override
        // the first.
        if (s.underline || s.lineThrough) {
            QStringList deco;
            if (s.underline) deco << QStringLiteral("underline");
            if (s.lineThrough) deco << QStringLiteral("line-through");
            css += QStringLiteral("text-decoration:%1;").arg(deco.join(QLatin1Char(' ')));
        } else if (span.isLink) {
            // Suppresses the underline a link has by default. Links from emitTerminalRun are
            // always underlined and do not get here.
            css += QStringLiteral("text-decoration:none;");
        }
        // Escaping comes first; the other way round, the inserted line break tags would be escaped
        // as well.
        QString body = span.text.toHtmlEscaped();
        body.replace(QLatin1Char('\n'), QStringLiteral("<br/>"));
        if (span.isLink) {
            QString href = span.text;
            href.replace(QLatin1Char('"'), QStringLiteral("%22"));
            // The overload with several arguments fills all places in one pass, so a "%2" inside
            // the URL or the text is not taken for a placeholder.
            html += QStringLiteral("<a href=\"%1\" style=\"%2\">%3</a>").arg(href.toHtmlEscaped(), css, body);
        } else if (css.isEmpty()) {
            html += body;
        } else {
            html += QStringLiteral("<span style=\"%1\">%2</span>").arg(css, body);
        }
    }
    html += QStringLiteral("</span>");
    return html;
}

// The tag has to be at the very start: content with a leading space or line break does not count.
bool isTerminalMessage(const QString &content) {
    if (!content.startsWith(QLatin1Char('<'))) return false;
    static const char *const tags[] = {"<bash-input>",           "<bash-stdout>",          "<bash-stderr>",
                                       "<local-command-stdout>", "<local-command-stderr>", "<local-command-caveat>"};
    for (const char *tag : tags)
        if (content.startsWith(QLatin1String(tag))) return true;
    return false;
}

}  // namespace tl
