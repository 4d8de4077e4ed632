#include "utils/bash/heredoc.h"

#include <chrono>

#include "utils/ecma_regex.h"

namespace tl {
namespace {

// Only read and bumped on the event-loop thread; placeholders need not be unique across threads.
quint64 g_heredocCallCounter = 0;

const EcmaRegex &heredocOperatorPattern() {
    static const EcmaRegex re(QStringLiteral("<<(-)?[ \\t]*([\"'])([\\w\\\\]+)\\2|<<(-)?[ \\t]*([\\w\\\\]+)"));
    return re;
}

// Tracks quoting, comments and backslash runs over the text before a candidate operator. It only
// moves forwards, so bodies already replaced still count.
class HeredocQuoteScanner {
public:
    explicit HeredocQuoteScanner(const QString &text) : _text(text) {}

    void advanceTo(qsizetype to) {
        for (; _pos < to && _pos < _text.size(); ++_pos) step(_text.at(_pos));
    }
    bool insideQuotesOrComment() const { return _inSingle || _inDouble || _inComment; }
    bool afterOddBackslashes() const { return _backslashRun % 2 == 1; }

private:
    void step(QChar c) {
        if (c == u'\n') _inComment = false;
        if (_inSingle) {
            if (c == u'\'') _inSingle = false;
            return;
        }
        if (_inDouble) {
            if (_escapedInDouble) _escapedInDouble = false;
            else if (c == u'\\') _escapedInDouble = true;
            else if (c == u'"') _inDouble = false;
            return;
        }
        if (c == u'\\') {
            ++_backslashRun;
            return;
        }
        const bool escaped = _backslashRun % 2 == 1;
        _backslashRun = 0;
        if (escaped) return;
        if (c == u'\'') _inSingle = true;
        else if (c == u'"') _inDouble = true;
        else if (c == u'#') _inComment = true;
    }

    const QString &_text;
    qsizetype _pos = 0;
    bool _inSingle = false, _inDouble = false, _inComment = false, _escapedInDouble = false;
    int _backslashRun = 0;
};

bool endsHeredocOperatorWord(QChar c) {
    switch (c.unicode()) {
    case u' ': case u'\t': case u'\n': case u'|': case u'&': case u';': case u'(': case u')': case u'<': case u'>':
        return true;
    default:
        return false;
    }
}

// The first newline at or after `from` that stands outside quotes; -1 when there is none.
qsizetype heredocOperatorLineEnd(const QString &text, qsizetype from) {
    bool inSingle = false, inDouble = false;
    for (qsizetype i = from; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (inSingle) {
            if (c == u'\'') inSingle = false;
        } else if (inDouble) {
            if (c == u'\\') ++i;
            else if (c == u'"') inDouble = false;
        } else if (c == u'\'') {
            inSingle = true;
        } else if (c == u'"') {
            inDouble = true;
        } else if (c == u'\n') {
            return i;
        }
    }
    return -1;
}

// The end of the closing line (its newline, or the end of the text); -1 when no line closes.
qsizetype heredocClosingLineEnd(const QString &text, qsizetype bodyStart, const QString &delimiter, bool stripTabs) {
    qsizetype lineStart = bodyStart;
    while (lineStart <= text.size()) {
        qsizetype lineEnd = text.indexOf(u'\n', lineStart);
        if (lineEnd < 0) lineEnd = text.size();
        QStringView line = QStringView(text).mid(lineStart, lineEnd - lineStart);
        if (stripTabs)
            while (line.startsWith(u'\t')) line = line.mid(1);
        if (line == delimiter) return lineEnd;
        if (lineEnd >= text.size()) break;
        lineStart = lineEnd + 1;
    }
    return -1;
}

QString makeHeredocSalt() {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return QString::number(micros) + u'_' + QString::number(g_heredocCallCounter++);
}

}  // namespace

HeredocExtraction extractHeredocs(const QString &command) {
    const qsizetype firstOp = command.indexOf(QStringLiteral("<<"));
    if (firstOp < 0) return {command};
    static const EcmaRegex dollarQuote(QStringLiteral("\\$(?:'|\")"));
    if (dollarQuote.test(command)) return {command};
    if (firstOp > 0) {
        const QString before = command.left(firstOp);
        static const EcmaRegex open(QStringLiteral("\\(\\("));
        static const EcmaRegex close(QStringLiteral("\\)\\)"));
        const auto count = [&](const EcmaRegex &re) {
            qsizetype k = 0;
            for (auto it = re.globalMatch(before); it.hasNext(); it.next()) ++k;
            return k;
        };
        // A backquote or an open "((" makes the "<<" possibly a shift or part of a substitution.
        if (before.contains(u'`') || count(open) > count(close)) return {command};
    }

    const QString salt = makeHeredocSalt();
    HeredocQuoteScanner scanner(command);
    QString out;
    qsizetype copyPos = 0;
    int replaced = 0;
    for (auto it = heredocOperatorPattern().globalMatch(command); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const qsizetype start = m.capturedStart();
        const qsizetype end = m.capturedEnd();
        // Inside a body already replaced, or on the line of one: leave the earlier replacement.
        if (start < copyPos) continue;
        scanner.advanceTo(start);
        if (scanner.insideQuotesOrComment() || scanner.afterOddBackslashes()) continue;
        if (start > 0 && command.at(start - 1) == u'<') continue;  // here-string "<<<"
        const bool quotedForm = m.capturedStart(3) >= 0;
        const QString delimiter = quotedForm ? m.captured(3) : m.captured(5);
        const bool stripTabs = quotedForm ? m.capturedStart(1) >= 0 : m.capturedStart(4) >= 0;
        if (end < command.size() && !endsHeredocOperatorWord(command.at(end))) continue;
        const qsizetype lineEnd = heredocOperatorLineEnd(command, end);
        if (lineEnd < 0) continue;
        const qsizetype closeEnd = heredocClosingLineEnd(command, lineEnd + 1, delimiter, stripTabs);
        if (closeEnd < 0) continue;
        out += QStringView(command).mid(copyPos, end - copyPos);
        out += QStringLiteral(" __HEREDOC_") + QString::number(replaced) + u'_' + salt;
        out += QStringView(command).mid(end, lineEnd - end);
        ++replaced;
        copyPos = closeEnd;
    }
    if (replaced == 0) return {command};
    out += QStringView(command).mid(copyPos);
    return {out};
}

QString joinLineContinuations(const QString &text) {
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        if (text.at(i) != u'\\') {
            out += text.at(i++);
            continue;
        }
        qsizetype j = i;
        while (j < n && text.at(j) == u'\\') ++j;
        const qsizetype run = j - i;
        if (j < n && text.at(j) == u'\n' && run % 2 == 1) {
            out += QString(run - 1, u'\\');
            i = j + 1;
        } else {
            out += QStringView(text).mid(i, j - i);
            i = j;
        }
    }
    return out;
}

QString preprocessShellCommand(const QString &command) {
    return joinLineContinuations(extractHeredocs(command).processedCommand);
}

}  // namespace tl
