/*
 * Finds the files a command writes to in one pass over its tokens, from left to right. A first
 * scan marks the parentheses of redirected subshell groups. The main loop skips those marks,
 * counts open command substitutions and hands the target of each output operator outside them to
 * the walker, which records it, flags it or leaves it out. The text entry point has to remove
 * heredoc bodies before tokenizing, since the tokenizer would read a ">" inside a body as an
 * operator.
 */
#include "utils/bash/redirects.h"

#include <QSet>

#include <optional>

#include "utils/bash/heredoc.h"
#include "utils/ecma_regex.h"

namespace tl {
namespace {

// Keeps a reference to the token list, so the list must outlive the walker.
struct RedirectWalker {
    const ShellTokens &tokens;
    RedirectExtraction result;

    // Null outside the list, so the main loop can ask for i - 1 or i + 2 without checking the
    // ends.
    const ShellToken *at(qsizetype t) const { return t >= 0 && t < tokens.size() ? &tokens[t] : nullptr; }

    // Gives the text of plain words only. A glob comes back empty like an operator does, which is
    // why hasDangerousExpansion tests for a glob before it asks for the word.
    std::optional<QString> word(qsizetype t) const {
        const ShellToken *token = at(t);
        if (!token) return std::nullopt;
        if (const auto *w = std::get_if<ShellWord>(token)) return w->text;
        return std::nullopt;
    }

    static bool allDigits(const std::optional<QString> &s) {
        if (!s) return false;
        const QString trimmed = ecmaTrim(*s);
        if (trimmed.isEmpty()) return false;
        for (QChar c : trimmed)
            if (c < u'0' || c > u'9') return false;
        return true;
    }

    bool isOp(qsizetype t, const QString &text) const {
        const ShellToken *token = at(t);
        return token && isShellOp(*token, text);
    }

    // Quote removal has already happened, so '$x' in single quotes looks the same as a bare $x and
    // is not taken as simple.
    bool isSimpleTarget(qsizetype t) const {
        const auto w = word(t);
        if (!w || w->isEmpty()) return false;
        if (w->startsWith(u'!') || w->startsWith(u'=') || w->startsWith(u'~')) return false;
        for (QChar c : {u'$', u'`', u'*', u'?', u'[', u'{'})
            if (w->contains(c)) return false;
        return true;
    }

    bool hasDangerousExpansion(qsizetype t) const {
        const ShellToken *token = at(t);
        if (!token) return false;
        if (std::holds_alternative<ShellGlob>(*token)) return true;
        const auto w = word(t);
        if (!w || w->isEmpty()) return false;
        if (w->startsWith(u'!') || w->startsWith(u'=') || w->startsWith(u'~')) return true;
        for (QChar c : {u'$', u'%', u'`', u'*', u'?', u'[', u'{'})
            if (w->contains(c)) return true;
        return false;
    }

    // A target that is neither simple nor an expansion, such as an operator or the end of the
    // list, leaves the result unchanged.
    void examine(const QString &recordedOp, qsizetype t) {
        if (isSimpleTarget(t)) result.redirects.append(OutputRedirect{recordedOp, *word(t)});
        else if (hasDangerousExpansion(t)) result.hasDangerousTarget = true;
    }
};

bool isOutputRedirectOperator(const QString &op) {
    return op == u">" || op == u">>" || op == u">&" || op == u"&>" || op == u"&>>" || op == u">|";
}

// The record only tells appending from overwriting: "&>>" becomes ">>", while ">&", "&>" and ">|"
// become ">".
QString recordedRedirectOperator(const QString &op) { return (op == u">>" || op == u"&>>") ? QStringLiteral(">>") : QStringLiteral(">"); }

// Positions of the parentheses of a subshell group at the start of a command whose output is
// redirected; such a group's parentheses are not mistaken for a command substitution.
QSet<qsizetype> redirectedSubshellMarks(const ShellTokens &tokens) {
    struct Open {
        qsizetype index;
        bool isStart;
    };
    // An unmatched ")" finds the stack empty and an unmatched "(" stays on it, so neither gets a
    // mark.
    QList<Open> stack;
    QSet<qsizetype> marks;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        if (isShellOp(tokens[i], QStringLiteral("("))) {
            bool isStart = i == 0;
            if (!isStart) {
                const ShellToken &before = tokens[i - 1];
                isStart = isShellOp(before, QStringLiteral("&&")) || isShellOp(before, QStringLiteral("||")) ||
                          isShellOp(before, QStringLiteral(";")) || isShellOp(before, QStringLiteral("|"));
            }
            stack.append(Open{i, isStart});
        } else if (isShellOp(tokens[i], QStringLiteral(")")) && !stack.isEmpty()) {
            const Open open = stack.takeLast();
            if (open.isStart && i + 1 < tokens.size() &&
                (isShellOp(tokens[i + 1], QStringLiteral(">")) || isShellOp(tokens[i + 1], QStringLiteral(">>")))) {
                // In `(a; b) > out` the parentheses are tokens 0 and 4, and both positions are
                // marked.
                marks.insert(open.index);
                marks.insert(i);
            }
        }
    }
    return marks;
}

}  // namespace

RedirectExtraction extractOutputRedirectionsFromTokens(const ShellTokens &tokens) {
    RedirectWalker w{tokens, {}};
    const QSet<qsizetype> marks = redirectedSubshellMarks(tokens);
    int substitutions = 0;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const auto *opToken = std::get_if<ShellOp>(&tokens[i]);
        if (!opToken) continue;
        const QString &op = opToken->text;
        if ((op == u"(" || op == u")") && marks.contains(i)) continue;
        if (op == u"(") {
            // The tokenizer writes "$(" as a word ending in "$" followed by "(".
            if (const auto before = w.word(i - 1); before && before->endsWith(u'$')) ++substitutions;
            continue;
        }
        if (op == u")") {
            if (substitutions > 0) --substitutions;
            continue;
        }
        if (substitutions > 0) continue;  // redirections inside a command substitution are not collected
        if (!isOutputRedirectOperator(op)) continue;
        const QString recorded = recordedRedirectOperator(op);
        const auto next = w.word(i + 1);
        // In `> ! f` the "!" is a word of its own, so the target is two tokens after the operator.
        const bool bangOrPipeNext = (next && *next == u"!") || w.isOp(i + 1, QStringLiteral("|"));
        // `cmd 2> err` arrives as cmd, 2, ">" and err; the digits are the descriptor, and err is
        // recorded with ">".
        if (RedirectWalker::allDigits(w.word(i - 1)) && (op == u">" || op == u">>")) {
            if (bangOrPipeNext) w.examine(recorded, i + 2);
            else if (!RedirectWalker::allDigits(next)) w.examine(recorded, i + 1);
        } else if (op == u">&") {
            // `2>&1` stops here, while `>& log` goes on and records log with ">".
            if (RedirectWalker::allDigits(next)) continue;  // duplication onto a descriptor number
            w.examine(recorded, bangOrPipeNext ? i + 2 : i + 1);
        } else {
            w.examine(recorded, next && *next == u"!" ? i + 2 : i + 1);
        }
    }
    return w.result;
}

RedirectExtraction extractOutputRedirections(const QString &command) {
    try {
        return extractOutputRedirectionsFromTokens(tokenizeShell(preprocessShellCommand(command)));
    } catch (const ShellParseException &) {
        return RedirectExtraction{{}, true};
    }
}

}  // namespace tl
