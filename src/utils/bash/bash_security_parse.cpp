/*
 * Reduces a bash command line to a flat list of simple commands whose words are literal text or
 * contain a placeholder for a run-time value, and refuses with a reason when a construct cannot be
 * pinned down. Control runs from the length limit and the parser, through pattern checks on the
 * source text, to a recursive walk over the syntax tree. The walk appends finished commands to one
 * shared list and carries a map of variable values; subshells, pipeline stages and substitutions
 * get copies of that map, so their assignments stay inside. Node types are accepted by name and
 * the rest refused, and a refusal discards the partial list.
 */
#include "utils/bash/bash_security_parse.h"

#include "utils/bash/bash_ast.h"
#include "utils/ecma_regex.h"
#include "utils/text.h"

#include <QHash>

#include <utility>

namespace tl {

namespace bashsec {

// Tracks the quoting state character by character and replaces each { inside quotes with one
// space, so the length and all other characters stay the same. echo '{"a":1}' becomes echo '
// "a":1}' and the brace-with-quote check finds nothing to match, while the brace in {a,'b'} stands
// outside quotes and stays.
QString maskBracesInQuotedContexts(const QString& text) {
    if (!text.contains(QLatin1Char('{'))) return text;
    QString out;
    out.reserve(text.size());
    bool inSingle = false, inDouble = false;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (inSingle) {
            if (c == QLatin1Char('\'')) inSingle = false;
            out += c == QLatin1Char('{') ? QChar(' ') : c;
        } else if (inDouble) {
            if (c == QLatin1Char('\\') && i + 1 < n &&
                (text.at(i + 1) == QLatin1Char('"') || text.at(i + 1) == QLatin1Char('\\'))) {
                out += c;
                out += text.at(++i);
                continue;
            }
            if (c == QLatin1Char('"')) inDouble = false;
            out += c == QLatin1Char('{') ? QChar(' ') : c;
        } else {
            // Outside quotes a backslash shields the next character, so \' opens no string. The
            // single-quote branch has no such case, because a backslash means nothing there in
            // bash.
            if (c == QLatin1Char('\\') && i + 1 < n) {
                out += c;
                out += text.at(++i);
                continue;
            }
            if (c == QLatin1Char('\'')) inSingle = true;
            else if (c == QLatin1Char('"')) inDouble = true;
            out += c;
        }
    }
    return out;
}

bool needsShellEscape(const QString& word) {
    static const QString special = QStringLiteral("\"'\\ \t\n$`;|&<>(){}*?[]~#");
    for (const QChar c : word)
        if (special.contains(c)) return true;
    return false;
}

// Quotes the word when it is empty or holds a character the shell treats specially; an empty word
// must become '' or it would vanish from the joined text. An inner single quote closes the string,
// adds an escaped quote and opens the string again: it's becomes 'it'\''s'.
QString shellEscapeArg(const QString& word) {
    if (!word.isEmpty() && !needsShellEscape(word)) return word;
    QString inner = word;
    inner.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

// Looks for a placeholder at any position, so a word that is only partly unknown counts as unknown
// as well.
bool containsAnyPlaceholder(const QString& text) {
    return text.contains(QLatin1String(kCmdSubPlaceholder)) || text.contains(QLatin1String(kTrackedVarPlaceholder));
}

}  // namespace bashsec

// File-local; named so that a unity batch cannot mix it up with another file's helpers.
namespace secwalk {

using bashsec::containsAnyPlaceholder;
using Refusal = std::optional<BashParseTooComplex>;
// Variable name -> literal value or the tracked placeholder. Copies are independent snapshots.
using SecScope = QHash<QString, QString>;
using Commands = QList<BashSimpleCommand>;

const QString kCmdSub = QString::fromLatin1(kCmdSubPlaceholder);
const QString kTracked = QString::fromLatin1(kTrackedVarPlaceholder);

// Returned by the cat-heredoc recogniser when the body must not be taken as data; NUL never
// survives the character pre-checks, so no real body equals it.
const QString& dangerSentinel() {
    static const QString s = QChar(0) + QStringLiteral("DANGEROUS") + QChar(0);
    return s;
}

BashParseTooComplex refuse(const QString& reason, const QString& nodeType) { return {reason, nodeType}; }

// Picks the wording of a refusal from the node type: a syntax error, a construct from the list, or
// a type with no handler. The list changes only the message; the node is refused in all three
// cases.
BashParseTooComplex tooComplex(const TsNode& node) {
    static const QStringList contained = {
        "command_substitution", "process_substitution", "expansion",          "simple_expansion",
        "brace_expression",     "subshell",             "compound_statement", "for_statement",
        "while_statement",      "until_statement",      "if_statement",       "case_statement",
        "function_definition",  "test_command",         "ansi_c_string",      "translated_string",
        "herestring_redirect",  "heredoc_redirect"};
    if (node.type == QLatin1String("ERROR")) return refuse(QStringLiteral("Parse error"), node.type);
    if (contained.contains(node.type)) return refuse(QStringLiteral("Contains ") + node.type, node.type);
    return refuse(QStringLiteral("Unhandled node type: ") + node.type, node.type);
}

bool isType(const TsNode& n, const char* t) { return n.type == QLatin1String(t); }

// Matches a brace group with a comma or two dots and no blanks inside, such as {a,b} or {1..3}.
// Plain {} and {a} do not match, because bash leaves them as they are.
const EcmaRegex& braceExpansionRe() {
    static const EcmaRegex re(QStringLiteral("\\{[^{}\\s]*(,|\\.\\.)[^{}\\s]*\\}"));
    return re;
}
// Characters that make an unquoted value split into several words or act as a file pattern.
const EcmaRegex& bareVarUnsafeRe() {
    static const EcmaRegex re(QStringLiteral("[ \\t\\n*?[]"));
    return re;
}
// A leaf must match as a whole: a number in one of bash's notations, a run of operator characters,
// or the expansion's own brackets. 42, 0x1F and 16#ff match; a name such as x does not, which is
// how variables are kept out.
const EcmaRegex& arithLeafRe() {
    static const EcmaRegex re(QStringLiteral(
        "^(?:[0-9]+|0[xX][0-9a-fA-F]+|[0-9]+#[0-9a-zA-Z]+|[-+*/%^&|~!<>=?:(),]+|<<|>>|\\*\\*|&&|\\|\\||[<>=!]=|"
        "\\$\\(\\(|\\)\\))$"));
    return re;
}
const EcmaRegex& varNameRe() {
    static const EcmaRegex re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return re;
}
// Finds a line feed followed by optional blanks and a #, that is, a later line that starts like a
// comment.
const EcmaRegex& secNewlineHashRe() {
    static const EcmaRegex re(QStringLiteral("\\n[ \\t]*#"));
    return re;
}
const EcmaRegex& secProcEnvironRe() {
    static const EcmaRegex re(QStringLiteral("/proc/.*/environ"));
    return re;
}
const EcmaRegex& secSystemCallRe() {
    static const EcmaRegex re(QStringLiteral("\\bsystem\\s*\\("));
    return re;
}

// Removes the backslashes that escape a character `escapes` accepts; a backslash before a line
// feed is a line continuation, which bash removes together with the line feed. Every other
// backslash stays.
QString unescapeBackslashes(const QString& text, bool (*escapes)(QChar)) {
    if (!text.contains(QLatin1Char('\\'))) return text;
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        // A backslash at the very end has no partner and is kept. A handled pair moves i past its
        // second character, so in \\$ the second backslash is used up and does not go on to escape
        // the $.
        if (c == QLatin1Char('\\') && i + 1 < n) {
            const QChar next = text.at(i + 1);
            if (next == QLatin1Char('\n')) {
                ++i;
                continue;
            }
            if (escapes(next)) {
                out += next;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Outside quotes "\x" is x, except before a carriage return or a Unicode line break.
QString unescapeWord(const QString& text) {
    return unescapeBackslashes(text, [](QChar next) {
        return next != QLatin1Char('\r') && next.unicode() != 0x2028 && next.unicode() != 0x2029;
    });
}

// Inside double quotes a backslash escapes only $, `, " and \.
QString unescapeStringContent(const QString& text) {
    return unescapeBackslashes(text, [](QChar next) {
        return next == QLatin1Char('$') || next == QLatin1Char('`') || next == QLatin1Char('"') || next == QLatin1Char('\\');
    });
}

// Removes the quote at each end and unescapes nothing, since backslashes are literal in single
// quotes. Text too short to hold both quotes gives an empty string.
QString stripRawString(const QString& text) { return text.size() >= 2 ? text.mid(1, text.size() - 2) : QString(); }

// Value of a literal bash integer: decimal, octal with a leading 0, hexadecimal, or BASE#DIGITS.
std::optional<qint64> arithNumber(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    int base = 10;
    QString digits = text;
    const qsizetype hash = text.indexOf(QLatin1Char('#'));
    // At least one character must stand before the #; with a leading # the sign stays in the
    // digits and the loop below rejects it. 16#ff gives base 16 and digits ff, so 255.
    if (hash > 0) {
        bool ok = false;
        base = text.left(hash).toInt(&ok);
        if (!ok || base < 2 || base > 64) return std::nullopt;
        digits = text.mid(hash + 1);
    } else if (text.startsWith(QLatin1String("0x")) || text.startsWith(QLatin1String("0X"))) {
        base = 16;
        digits = text.mid(2);
    } else if (text.size() > 1 && text.startsWith(QLatin1Char('0'))) {
        // A lone 0 does not come here and stays decimal. 010 becomes digits 10 in base 8, value 8,
        // while 08 has no value because the digit 8 is not below the base.
        base = 8;
        digits = text.mid(1);
    }
    if (digits.isEmpty()) return std::nullopt;
    quint64 v = 0;
    for (const QChar ch : digits) {
        const char16_t c = ch.unicode();
        int d = -1;
        // Up to base 36 both letter cases mean 10 to 35. Above that, upper case takes 36 to 61,
        // and @ and _ are 62 and 63: 16#A is 10, but 64#A is 36.
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z') d = base <= 36 ? c - 'A' + 10 : c - 'A' + 36;
        else if (c == '@') d = 62;
        else if (c == '_') d = 63;
        if (d < 0 || d >= base) return std::nullopt;
        // Unsigned arithmetic wraps on overflow instead of being undefined, so
        // 18446744073709551615 comes out as -1 after the final cast.
        v = v * quint64(base) + quint64(d);
    }
    return qint64(v);
}

// Evaluates an arithmetic tree made only of literals, with bash's 64-bit wrap-around. Nothing
// when it holds anything else or bash would fail (division by zero, assignment ...).
std::optional<qint64> evalArith(const TsNode& n) {
    const auto wrap = [](quint64 v) { return qint64(v); };
    if (n.children.empty()) {
        if (n.type == QLatin1String("number")) return arithNumber(n.text);
        return std::nullopt;
    }
    const QString& k = n.type;
    // A number node with children contains something expanded, so its text is not a finished
    // literal.
    if (k == QLatin1String("number")) return std::nullopt;
    if (k == QLatin1String("arithmetic_expansion") || k == QLatin1String("parenthesized_expression")) {
        // Parts separated by commas are all evaluated and the last one gives the value: $((1,2))
        // is 2. With no operand at all, last stays empty and the result is nothing.
        std::optional<qint64> last;
        for (const auto& c : n.children) {
            if (c->children.empty() && c->type != QLatin1String("number")) {
                if (c->type == QLatin1String(",")) continue;
                if (c->type == QLatin1String("$((") || c->type == QLatin1String("))") || c->type == QLatin1String("(") ||
                    c->type == QLatin1String(")"))
                    continue;
                return std::nullopt;
            }
            last = evalArith(*c);
            if (!last) return std::nullopt;
        }
        return last;
    }
    // Only the prefix form gets a value. With a postfix operator children[1] is the operator
    // itself, a leaf that is not a number, so the result is nothing.
    if (k == QLatin1String("unary_expression") && n.children.size() == 2) {
        const auto v = evalArith(*n.children[1]);
        if (!v) return std::nullopt;
        const QString& op = n.children[0]->type;
        // Negating through unsigned arithmetic makes the smallest 64-bit value wrap onto itself;
        // signed negation of it would be undefined in C++.
        if (op == QLatin1String("-")) return wrap(0 - quint64(*v));
        if (op == QLatin1String("+")) return v;
        if (op == QLatin1String("~")) return ~*v;
        if (op == QLatin1String("!")) return qint64(*v == 0);
        return std::nullopt;
    }
    if (k == QLatin1String("ternary_expression") && n.children.size() == 5) {
        const auto c = evalArith(*n.children[0]);
        if (!c) return std::nullopt;
        const auto a = evalArith(*n.children[2]);
        const auto b = evalArith(*n.children[4]);
        // Both branches need a value although one is chosen, so 1 ? 2 : 1/0 gives nothing here and
        // arithWord falls back to the source text.
        if (!a || !b) return std::nullopt;
        return *c ? a : b;
    }
    if (k != QLatin1String("binary_expression") || n.children.size() != 3) return std::nullopt;
    const auto a = evalArith(*n.children[0]);
    const auto b = evalArith(*n.children[2]);
    if (!a || !b) return std::nullopt;
    const QString& op = n.children[1]->type;
    // The unsigned copies serve the operations that may overflow, where wrapping is wanted.
    // Division, comparisons and the right shift use the signed values, because the sign matters
    // there.
    const quint64 ua = quint64(*a), ub = quint64(*b);
    if (op == QLatin1String("+")) return wrap(ua + ub);
    if (op == QLatin1String("-")) return wrap(ua - ub);
    if (op == QLatin1String("*")) return wrap(ua * ub);
    if (op == QLatin1String("/") || op == QLatin1String("%")) {
        if (*b == 0) return std::nullopt;
        // The smallest 64-bit value divided by -1 does not fit and can trap, so -1 is handled
        // apart: the quotient is a wrapping negation and the remainder is 0.
        if (*b == -1) return op == QLatin1String("/") ? wrap(0 - ua) : 0;
        return op == QLatin1String("/") ? *a / *b : *a % *b;
    }
    if (op == QLatin1String("**")) {
        if (*b < 0) return std::nullopt;
        quint64 r = 1, base = ua;
        // For 3**5 the exponent bits are 101: r becomes 3, base goes through 9 to 81, and the last
        // bit makes r 243. An exponent of 0 skips the loop and leaves 1.
        for (quint64 e = ub; e; e >>= 1) {  // by squaring, wrapping like bash
            if (e & 1) r *= base;
            base *= base;
        }
        return wrap(r);
    }
    if (op == QLatin1String("<<") || op == QLatin1String(">>")) {
        // A shift count outside 0 to 63 is undefined in C++, so it gets no value. The right shift
        // works on the signed value and keeps the sign: -8 >> 1 is -4.
        if (*b < 0 || *b > 63) return std::nullopt;
        return op == QLatin1String("<<") ? wrap(ua << *b) : (*a >> *b);
    }
    if (op == QLatin1String("&")) return *a & *b;
    if (op == QLatin1String("|")) return *a | *b;
    if (op == QLatin1String("^")) return *a ^ *b;
    if (op == QLatin1String("<")) return qint64(*a < *b);
    if (op == QLatin1String(">")) return qint64(*a > *b);
    if (op == QLatin1String("<=")) return qint64(*a <= *b);
    if (op == QLatin1String(">=")) return qint64(*a >= *b);
    if (op == QLatin1String("==")) return qint64(*a == *b);
    if (op == QLatin1String("!=")) return qint64(*a != *b);
    if (op == QLatin1String("&&")) return qint64(*a && *b);
    if (op == QLatin1String("||")) return qint64(*a || *b);
    if (op == QLatin1String(",")) return b;
    return std::nullopt;
}

// The word bash makes of an accepted arithmetic expansion: its value, or the source text when
// the value cannot be worked out here.
QString arithWord(const TsNode& node) {
    if (const auto v = evalArith(node)) return QString::number(*v);
    return node.text;
}

// One parsed assignment. The value is the right-hand side alone; when append is set, joining it to
// the old value is left to applyVarToScope.
struct VarRecord {
    bool append = false;
    QString name;
    QString value;
};

void applyVarToScope(SecScope& scope, const VarRecord& rec) {
    QString value = rec.append ? scope.value(rec.name) + rec.value : rec.value;
    // A value that holds a placeholder anywhere is stored as the bare tracked placeholder, so
    // "pre$(x)" loses its pre. Scope entries are therefore either complete literals or exactly
    // kTracked, and the equality test in walkString relies on that.
    scope.insert(rec.name, containsAnyPlaceholder(value) ? kTracked : value);
}

// Outcome of a step that yields a value: ok is set on success, and fail has meaning only when ok
// is empty. Refusal works the other way round, since there a set optional is the failure. Hence
// the two idioms in the walker: if (!r.ok) return r.fail, and if (auto r = ...) return r.
template <typename T>
struct Res {
    std::optional<T> ok;
    BashParseTooComplex fail;
    static Res good(T v) { return Res{std::move(v), {}}; }
    static Res bad(BashParseTooComplex f) { return Res{std::nullopt, std::move(f)}; }
};
using StrRes = Res<QString>;

// Has no data members; its state is the out list and the scope handed from method to method. A
// method that takes the scope by reference can change what later statements see, while one that
// takes it by value or const cannot. After a refusal, out may already hold finished commands, so
// it must not be used then.
class SecurityWalker {
public:
    Refusal collectCommands(const TsNode& node, Commands& out, SecScope& scope);

private:
    Refusal collectSequence(const TsNode& node, Commands& out, SecScope& scope);
    Refusal collectConditional(const TsNode& node, Commands& out, SecScope& scope);
    Refusal collectFor(const TsNode& node, Commands& out, SecScope& scope);
    Refusal collectDeclaration(const TsNode& node, Commands& out, SecScope& scope);
    Refusal collectTest(const TsNode& node, Commands& out, SecScope& scope);
    Refusal collectUnset(const TsNode& node, Commands& out, SecScope& scope);
    Refusal collectChildren(const TsNode& node, Commands& out, SecScope scope, const QStringList& skip);
    Res<BashSimpleCommand> walkCommand(const TsNode& node, Commands& out, SecScope& scope);
    Refusal collectCommandSubstitution(const TsNode& node, Commands& out, const SecScope& scope);
    Refusal walkTestExpr(const TsNode& node, QStringList& argv, Commands& out, SecScope& scope);

    StrRes walkArgument(const TsNode& node, Commands& out, SecScope& scope);
    StrRes walkString(const TsNode& node, Commands& out, SecScope& scope);
    StrRes resolveSimpleExpansion(const TsNode& node, const SecScope& scope, bool insideQuotes);
    Res<VarRecord> walkVariableAssignment(const TsNode& node, Commands& out, SecScope& scope);
    Refusal walkArithmetic(const TsNode& node);

    Refusal walkRedirectedStatement(const TsNode& node, Commands& out, SecScope& scope);
    Res<BashRedirect> walkFileRedirect(const TsNode& node, Commands& out, SecScope& scope);
    Refusal walkHeredocRedirect(const TsNode& node);
    std::optional<QString> extractSafeCatHeredoc(const TsNode& node);
    Refusal walkHerestringRedirect(const TsNode& node, Commands& out, SecScope& scope);
};

// Dispatches on the node type and refuses whatever has no branch, so a new kind of syntax stays
// refused until a handler is added here.
Refusal SecurityWalker::collectCommands(const TsNode& node, Commands& out, SecScope& scope) {
    const QString& t = node.type;
    if (t == QLatin1String("command")) {
        // The command is appended after its words are walked, so commands from its substitutions
        // come first: echo "at $(date)" yields date, then echo.
        auto r = walkCommand(node, out, scope);
        if (!r.ok) return r.fail;
        out.append(*r.ok);
        return std::nullopt;
    }
    if (t == QLatin1String("redirected_statement")) return walkRedirectedStatement(node, out, scope);
    if (t == QLatin1String("comment")) return std::nullopt;
    if (t == QLatin1String("program") || t == QLatin1String("list") || t == QLatin1String("pipeline"))
        return collectSequence(node, out, scope);
    if (t == QLatin1String("negated_command")) {
        for (const auto& c : node.children)
            if (!isType(*c, "!")) return collectCommands(*c, out, scope);
        return std::nullopt;
    }
    if (t == QLatin1String("declaration_command")) return collectDeclaration(node, out, scope);
    // A bare assignment changes the scope and adds no command of its own, though commands inside a
    // substitution in its value are still collected.
    if (t == QLatin1String("variable_assignment")) {
        auto r = walkVariableAssignment(node, out, scope);
        if (!r.ok) return r.fail;
        applyVarToScope(scope, *r.ok);
        return std::nullopt;
    }
    if (t == QLatin1String("for_statement")) return collectFor(node, out, scope);
    if (t == QLatin1String("if_statement") || t == QLatin1String("while_statement"))
        return collectConditional(node, out, scope);
    // collectChildren takes the scope by value, which mirrors bash: what a subshell assigns is
    // gone when it ends.
    if (t == QLatin1String("subshell"))
        return collectChildren(node, out, scope, {QStringLiteral("("), QStringLiteral(")")});
    if (t == QLatin1String("test_command")) return collectTest(node, out, scope);
    if (t == QLatin1String("unset_command")) return collectUnset(node, out, scope);
    return tooComplex(node);
}

// Collects every child not named in `skip` with one private copy of the scope.
Refusal SecurityWalker::collectChildren(const TsNode& node, Commands& out, SecScope scope, const QStringList& skip) {
    for (const auto& c : node.children) {
        if (skip.contains(c->type)) continue;
        if (auto r = collectCommands(*c, out, scope)) return r;
    }
    return std::nullopt;
}

// Walks the statements of a program, list or pipeline in order and decides at each separator which
// scope the next one sees.
Refusal SecurityWalker::collectSequence(const TsNode& node, Commands& out, SecScope& scope) {
    const bool isPipeline = isType(node, "pipeline");
    // Filled only when the sequence has a branch point. It must be taken before the first
    // statement runs, because that statement may already write to the caller's scope.
    std::optional<SecScope> snapshot;
    if (!isPipeline) {
        for (const auto& c : node.children)
            if (isType(*c, "||") || isType(*c, "&")) {
                snapshot = scope;
                break;
            }
    }
    // The statements write into the caller's scope until the first branch point; after it
    // each runs on a private copy of the scope as it was before the sequence.
    SecScope local;
    SecScope* current = &scope;
    if (isPipeline) {
        // Pipeline stages run in subshells, so even the first one starts on a copy and nothing
        // assigned in a pipeline reaches the caller.
        local = scope;
        current = &local;
    }
    for (const auto& c : node.children) {
        const QString& k = c->type;
        if (k == QLatin1String("||") || k == QLatin1String("|") || k == QLatin1String("|&") || k == QLatin1String("&")) {
            // Each of these separators starts again from a fresh copy, so the next statement does
            // not see what the one before it assigned. In a pipeline there is no snapshot, and the
            // caller's scope, which the stages leave untouched, serves instead.
            local = snapshot ? *snapshot : scope;
            current = &local;
            continue;
        }
        // These separators keep the current scope, so in A=1 && echo $A the second statement
        // resolves $A to 1.
        if (k == QLatin1String("&&") || k == QLatin1String(";") || k == QLatin1String("\n")) continue;
        if (auto r = collectCommands(*c, out, *current)) return r;
    }
    return std::nullopt;
}

Refusal SecurityWalker::collectConditional(const TsNode& node, Commands& out, SecScope& scope) {
    static const QStringList skipped = {"if", "fi", "else", "elif", "while", "until", ";"};
    bool thenSeen = false;
    for (const auto& c : node.children) {
        const QString& k = c->type;
        if (skipped.contains(k)) continue;
        if (k == QLatin1String("then")) {
            thenSeen = true;
            continue;
        }
        if (k == QLatin1String("do_group")) {
            if (auto r = collectChildren(*c, out, scope, {"do", "done", ";"})) return r;
            continue;
        }
        if (k == QLatin1String("elif_clause") || k == QLatin1String("else_clause")) {
            if (auto r = collectChildren(*c, out, scope, {"elif", "else", "then", ";"})) return r;
            continue;
        }
        if (thenSeen) {
            SecScope body = scope;
            if (auto r = collectCommands(*c, out, body)) return r;
            continue;
        }
        // A condition runs in the enclosing scope; a `read` there may or may not assign.
        const qsizetype before = out.size();
        if (auto r = collectCommands(*c, out, scope)) return r;
        // Only the commands this condition has just added are searched. Those from substitutions
        // or pipeline stages inside it are included, because they land in the same list.
        for (qsizetype i = before; i < out.size(); ++i) {
            const QStringList argv = out.at(i).argv;
            if (argv.isEmpty() || argv.first() != QLatin1String("read")) continue;
            for (qsizetype j = 1; j < argv.size(); ++j) {
                const QString& w = argv.at(j);
                if (w.startsWith(QLatin1Char('-')) || !varNameRe().test(w)) continue;
                const auto it = scope.constFind(w);
                // The read might replace the literal or might not run, so neither the literal nor
                // a placeholder would describe the variable: X=1; if read X; then ... is refused.
                if (it != scope.constEnd() && !containsAnyPlaceholder(*it))
                    return refuse(QStringLiteral("'read ") + w +
                                      QStringLiteral("' in condition may not execute (||/pipeline/subshell); cannot "
                                                     "prove it overwrites tracked literal '") +
                                      *it + QLatin1Char('\''),
                                  QStringLiteral("if_statement"));
                // Without an earlier literal the name becomes tracked. After while read line, the
                // loop body can use $line inside a longer quoted string, but not unquoted.
                scope.insert(w, kTracked);
            }
        }
    }
    return std::nullopt;
}

// The list items are walked to check them and to collect commands from their substitutions. The
// resulting words are discarded, because the variable becomes tracked whatever the items are: for
// f in a b leaves f unknown rather than a or b.
Refusal SecurityWalker::collectFor(const TsNode& node, Commands& out, SecScope& scope) {
    QString var;
    const TsNode* body = nullptr;
    for (const auto& c : node.children) {
        const QString& k = c->type;
        if (k == QLatin1String("variable_name")) var = c->text;
        else if (k == QLatin1String("do_group")) body = c.get();
        else if (k == QLatin1String("for") || k == QLatin1String("in") || k == QLatin1String("select") ||
                 k == QLatin1String(";"))
            continue;
        else if (k == QLatin1String("command_substitution")) {
            // A bare $(...) is accepted here, unlike as a command argument, since its output is
            // not needed as a word.
            if (auto r = collectCommandSubstitution(*c, out, scope)) return r;
        } else {
            auto r = walkArgument(*c, out, scope);
            if (!r.ok) return r.fail;
        }
    }
    // Both the variable and the do_group are required; body would otherwise be null when it is
    // dereferenced below.
    if (var.isEmpty() || !body) return tooComplex(node);
    // The loop writes its variable into the scope without going through walkVariableAssignment, so
    // the rules for these two names would not apply. Both are refused outright instead.
    if (var == QLatin1String("PS4") || var == QLatin1String("IFS"))
        return refuse(var + QStringLiteral(" as loop variable bypasses assignment validation"),
                      QStringLiteral("for_statement"));
    // The entry goes into the caller's scope because bash keeps the loop variable after the loop.
    // It must be made before the body is walked, or uses of the variable there would not resolve.
    scope.insert(var, kTracked);
    return collectChildren(*body, out, scope, {"do", "done", ";"});
}

Refusal SecurityWalker::collectDeclaration(const TsNode& node, Commands& out, SecScope& scope) {
    // Matches a flag group that contains n, i, a or A, such as -n or -xi; -r and -x do not match.
    static const EcmaRegex flagRe(QStringLiteral("^-[a-zA-Z]*[niaA]"));
    // Looks for a [ before the first =, so a[0]=x matches and a=[x] does not.
    static const EcmaRegex subscriptRe(QStringLiteral("^[^=]*\\["));
    QStringList argv;
    for (const auto& c : node.children) {
        const QString& k = c->type;
        if (k == QLatin1String("export") || k == QLatin1String("local") || k == QLatin1String("readonly") ||
            k == QLatin1String("declare") || k == QLatin1String("typeset")) {
            argv << k;
        } else if (k == QLatin1String("variable_assignment")) {
            auto r = walkVariableAssignment(*c, out, scope);
            if (!r.ok) return r.fail;
            applyVarToScope(scope, *r.ok);
            // argv gets the name and the resolved value as one word, without the quotes of the
            // source. Placeholders inside the value stay in place here, whereas the scope entry
            // collapses to the tracked one.
            argv << r.ok->name + QLatin1Char('=') + r.ok->value;
        } else if (k == QLatin1String("variable_name")) {
            argv << c->text;
        } else if (k == QLatin1String("word") || k == QLatin1String("number") || k == QLatin1String("raw_string") ||
                   k == QLatin1String("string") || k == QLatin1String("concatenation")) {
            auto r = walkArgument(*c, out, scope);
            if (!r.ok) return r.fail;
            const QString& v = *r.ok;
            // The keyword has to be in argv already, which holds because it comes first in the
            // source. The tests read the value after quotes are removed, so '-n' is treated like
            // -n.
            if (!argv.isEmpty() && (argv.first() == QLatin1String("declare") || argv.first() == QLatin1String("typeset") ||
                                    argv.first() == QLatin1String("local"))) {
                if (flagRe.test(v))
                    return refuse(QStringLiteral("declare flag ") + v +
                                      QStringLiteral(" changes assignment semantics (nameref/integer/array)"),
                                  QStringLiteral("declaration_command"));
                if (!v.startsWith(QLatin1Char('-')) && subscriptRe.test(v))
                    return refuse(QStringLiteral("declare positional '") + v +
                                      QStringLiteral("' contains array subscript — bash evaluates $(cmd) in subscripts"),
                                  QStringLiteral("declaration_command"));
            }
            argv << v;
        } else {
            return tooComplex(*c);
        }
    }
    out.append(BashSimpleCommand{argv, {}, {}, node.text});
    return std::nullopt;
}

Refusal SecurityWalker::collectTest(const TsNode& node, Commands& out, SecScope& scope) {
    // Both bracket forms are reported under [[ and the closing bracket is dropped: [ -f x ]
    // becomes the words [[, -f and x.
    QStringList argv{QStringLiteral("[[")};
    for (const auto& c : node.children) {
        const QString& k = c->type;
        if (k == QLatin1String("[[") || k == QLatin1String("]]") || k == QLatin1String("[") || k == QLatin1String("]"))
            continue;
        if (auto r = walkTestExpr(*c, argv, out, scope)) return r;
    }
    out.append(BashSimpleCommand{argv, {}, {}, node.text});
    return std::nullopt;
}

// Flattens the expression tree into argv in source order by descending through the expression
// nodes to operators and operands: [[ -f a && -d b ]] adds -f, a, &&, -d and b.
Refusal SecurityWalker::walkTestExpr(const TsNode& node, QStringList& argv, Commands& out, SecScope& scope) {
    static const QStringList verbatim = {"test_operator", "!", "(", ")", "&&", "||", "==", "=", "!=",
                                         "<",             ">", "=~", "regex", "extglob_pattern"};
    const QString& k = node.type;
    if (k == QLatin1String("unary_expression") || k == QLatin1String("binary_expression") ||
        k == QLatin1String("negated_expression") || k == QLatin1String("parenthesized_expression")) {
        for (const auto& c : node.children)
            if (auto r = walkTestExpr(*c, argv, out, scope)) return r;
        return std::nullopt;
    }
    // Operators and patterns are copied as written, with no unescaping. Other operands go through
    // walkArgument, so an unquoted variable there needs a definite value.
    if (verbatim.contains(k)) {
        argv << node.text;
        return std::nullopt;
    }
    auto r = walkArgument(node, out, scope);
    if (!r.ok) return r.fail;
    argv << *r.ok;
    return std::nullopt;
}

Refusal SecurityWalker::collectUnset(const TsNode& node, Commands& out, SecScope& scope) {
    QStringList argv;
    for (const auto& c : node.children) {
        const QString& k = c->type;
        if (k == QLatin1String("unset")) {
            argv << c->text;
        } else if (k == QLatin1String("variable_name")) {
            argv << c->text;
            // The entry is removed so that a later $X is not replaced by the old literal. The name
            // then counts as unassigned, and resolveSimpleExpansion refuses it unless it is quoted
            // and on its list of well-known names.
            scope.remove(c->text);
        } else if (k == QLatin1String("word")) {
            auto r = walkArgument(*c, out, scope);
            if (!r.ok) return r.fail;
            argv << *r.ok;
        } else {
            return tooComplex(*c);
        }
    }
    out.append(BashSimpleCommand{argv, {}, {}, node.text});
    return std::nullopt;
}

// Builds one command from the child nodes in source order and leaves appending it to the caller. A
// child type without a branch is refused, so $(...) standing alone as an argument is refused,
// while one within a longer quoted string is handled by walkString.
Res<BashSimpleCommand> SecurityWalker::walkCommand(const TsNode& node, Commands& out, SecScope& scope) {
    using R = Res<BashSimpleCommand>;
    static const EcmaRegex varRefRe(QStringLiteral("\\$[A-Za-z_]"));
    BashSimpleCommand cmd;
    for (const auto& c : node.children) {
        const QString& k = c->type;
        if (k == QLatin1String("variable_assignment")) {
            auto r = walkVariableAssignment(*c, out, scope);
            if (!r.ok) return R::bad(r.fail);
            // Prefix assignments are recorded but kept out of the scope, since bash expands the
            // command's words before they take effect: in A=1 echo $A the $A does not see the 1.
            cmd.envVars.append(BashEnvVar{r.ok->value});
        } else if (k == QLatin1String("command_name")) {
            // The command name node wraps the real word, which may be a string or a concatenation.
            // Without children the node itself is passed on, and walkArgument refuses it for its
            // type.
            const TsNode& inner = c->children.empty() ? *c : *c->children.front();
            auto r = walkArgument(inner, out, scope);
            if (!r.ok) return R::bad(r.fail);
            cmd.argv << *r.ok;
        } else if (k == QLatin1String("word") || k == QLatin1String("number") || k == QLatin1String("raw_string") ||
                   k == QLatin1String("string") || k == QLatin1String("concatenation") ||
                   k == QLatin1String("arithmetic_expansion")) {
            auto r = walkArgument(*c, out, scope);
            if (!r.ok) return R::bad(r.fail);
            cmd.argv << *r.ok;
        } else if (k == QLatin1String("simple_expansion")) {
            auto r = resolveSimpleExpansion(*c, scope, false);
            if (!r.ok) return R::bad(r.fail);
            cmd.argv << *r.ok;
        } else if (k == QLatin1String("file_redirect")) {
            auto r = walkFileRedirect(*c, out, scope);
            if (!r.ok) return R::bad(r.fail);
            cmd.redirects.append(*r.ok);
        } else if (k == QLatin1String("herestring_redirect")) {
            if (auto r = walkHerestringRedirect(*c, out, scope)) return R::bad(*r);
        } else {
            return R::bad(tooComplex(*c));
        }
    }
    // Text with a $NAME reference or a line feed is rebuilt from the resolved words, quoted where
    // needed: with A=1, echo $A gets the text echo 1. The rebuilt text comes from argv alone, so
    // prefix assignments and redirects do not appear in it.
    if (varRefRe.test(node.text) || node.text.contains(QLatin1Char('\n'))) {
        QStringList quoted;
        for (const QString& w : cmd.argv) quoted << bashsec::shellEscapeArg(w);
        cmd.text = quoted.join(QLatin1Char(' '));
    } else {
        cmd.text = node.text;
    }
    return R::good(std::move(cmd));
}

// Walks the inside of $(...) or backticks as ordinary statements. The const scope is copied on the
// way into collectChildren, because bash runs a substitution in a subshell whose assignments are
// lost.
Refusal SecurityWalker::collectCommandSubstitution(const TsNode& node, Commands& out, const SecScope& scope) {
    return collectChildren(node, out, scope, {"$(", "`", ")"});
}

// Turns one word node into the text bash would pass on, with quotes and escapes removed, or
// refuses it. Command substitutions have no branch here; they are accepted inside a string,
// through walkString, or where a caller handles them before coming here.
StrRes SecurityWalker::walkArgument(const TsNode& node, Commands& out, SecScope& scope) {
    const QString& k = node.type;
    if (k == QLatin1String("word")) {
        if (braceExpansionRe().test(node.text))
            return StrRes::bad(refuse(QStringLiteral("Word contains brace expansion syntax"), QStringLiteral("word")));
        return StrRes::good(unescapeWord(node.text));
    }
    if (k == QLatin1String("number")) {
        // Children mean that something is expanded inside the number, as in 10#$x, so its text is
        // not the final word.
        if (!node.children.empty())
            return StrRes::bad(refuse(QStringLiteral("Number node contains expansion (NN# arithmetic base syntax)"),
                                      node.children.front()->type));
        return StrRes::good(node.text);
    }
    if (k == QLatin1String("raw_string")) return StrRes::good(stripRawString(node.text));
    if (k == QLatin1String("string")) return walkString(node, out, scope);
    if (k == QLatin1String("concatenation")) {
        // The whole text is tested before the parts, because a pattern such as {a,$x} is spread
        // over several nodes, none of which would match on its own.
        if (braceExpansionRe().test(node.text))
            return StrRes::bad(refuse(QStringLiteral("Brace expansion"), QStringLiteral("concatenation")));
        QString value;
        for (const auto& c : node.children) {
            auto r = walkArgument(*c, out, scope);
            if (!r.ok) return r;
            value += *r.ok;
        }
        return StrRes::good(value);
    }
    if (k == QLatin1String("arithmetic_expansion")) {
        if (auto r = walkArithmetic(node)) return StrRes::bad(*r);
        return StrRes::good(arithWord(node));
    }
    if (k == QLatin1String("simple_expansion")) return resolveSimpleExpansion(node, scope, false);
    return StrRes::bad(tooComplex(node));
}

// Joins the parts of a double-quoted string and notes whether literal text, a placeholder or both
// were seen. The flags decide at the end: with HOME not assigned earlier, "$HOME/x" passes as a
// placeholder followed by /x, but "$HOME" alone is refused because nothing of the word is known.
StrRes SecurityWalker::walkString(const TsNode& node, Commands& out, SecScope& scope) {
    QString value;
    bool literalSeen = false, placeholderSeen = false;
    std::optional<int> prevEnd;
    QByteArray utf8;  // the string's source, read only when a gap needs it
    for (const auto& cp : node.children) {
        const TsNode& c = *cp;
        const QString& k = c.type;
        const bool isQuote = k == QLatin1String("\"");
        // Text the parser left without a child (blanks between expansions) still belongs to
        // the word, exactly as written.
        if (prevEnd && c.startByte > *prevEnd && !isQuote) {
            // Node offsets count UTF-8 bytes while QString counts UTF-16 units, so the gap is cut
            // from the encoded text. With an é in front, which takes two bytes but one unit,
            // positions in the QString would be off by one.
            if (utf8.isEmpty()) utf8 = node.text.toUtf8();
            value += QString::fromUtf8(utf8.mid(*prevEnd - node.startByte, c.startByte - *prevEnd));
            literalSeen = true;
        }
        // Set before quotes are skipped, so the end of the opening quote counts as well: the blank
        // in " $A" is then seen as a gap.
        prevEnd = c.endByte;
        if (isQuote) continue;
        if (k == QLatin1String("string_content")) {
            value += unescapeStringContent(c.text);
            literalSeen = true;
        } else if (k == QLatin1String("$")) {
            value += QLatin1Char('$');
            literalSeen = true;
        } else if (k == QLatin1String("command_substitution")) {
            // There are three outcomes: nothing means an ordinary substitution, which is walked
            // for its commands; the sentinel refuses the string; anything else is the text that
            // cat would print.
            const auto body = extractSafeCatHeredoc(c);
            if (body && *body == dangerSentinel()) return StrRes::bad(tooComplex(c));
            if (body) {
                // Command substitution drops trailing line feeds, hence the chop. A body of one
                // line joins the word; a body of several lines is left out of value but still
                // counts as literal text, so a string made of it alone gives an empty word and no
                // refusal.
                QString rest = *body;
                while (rest.endsWith(QLatin1Char('\n'))) rest.chop(1);
                if (!rest.contains(QLatin1Char('\n'))) value += rest;
                literalSeen = true;
            } else {
                if (auto r = collectCommandSubstitution(c, out, scope)) return StrRes::bad(*r);
                value += kCmdSub;
                placeholderSeen = true;
            }
        } else if (k == QLatin1String("simple_expansion")) {
            auto r = resolveSimpleExpansion(c, scope, true);
            if (!r.ok) return r;
            value += *r.ok;
            // An exact comparison is enough, because resolveSimpleExpansion returns either the
            // bare tracked placeholder or a literal.
            if (*r.ok == kTracked) placeholderSeen = true;
            else literalSeen = true;
        } else if (k == QLatin1String("arithmetic_expansion")) {
            if (auto r = walkArithmetic(c)) return StrRes::bad(*r);
            value += arithWord(c);
            literalSeen = true;
        } else {
            return StrRes::bad(tooComplex(c));
        }
    }
    // The second half catches a string that is longer than its two quotes yet gave no recognised
    // part. The empty string "" has length 2 and passes as an empty word.
    if ((placeholderSeen && !literalSeen) || (!placeholderSeen && !literalSeen && node.text.size() > 2))
        return StrRes::bad(tooComplex(node));
    return StrRes::good(value);
}

// The scope is searched first, so a value assigned earlier in the command wins over the well-known
// list: after HOME=/x, "$HOME" is /x.
StrRes SecurityWalker::resolveSimpleExpansion(const TsNode& node, const SecScope& scope, bool insideQuotes) {
    static const QStringList wellKnown = {"HOME",   "PWD",    "OLDPWD",  "USER",  "LOGNAME",      "SHELL",   "PATH",
                                          "HOSTNAME", "UID",  "EUID",    "PPID",  "RANDOM",       "SECONDS", "LINENO",
                                          "TMPDIR", "BASH_VERSION", "BASHPID", "SHLVL", "HISTFILE", "IFS"};
    // $@ and $* are not listed and so are refused; "$@" can expand to several words even in
    // quotes.
    static const QStringList specials = {"?", "$", "!", "#", "0", "-"};
    static const EcmaRegex digitsRe(QStringLiteral("^[0-9]+$"));
    const TsNode* nameNode = nullptr;
    for (const auto& c : node.children)
        if (isType(*c, "variable_name") || isType(*c, "special_variable_name")) {
            nameNode = c.get();
            break;
        }
    if (!nameNode) return StrRes::bad(tooComplex(node));
    const QString& name = nameNode->text;
    const auto it = scope.constFind(name);
    // A name with no assignment in the scope is accepted only in quotes, where an unknown value
    // still makes exactly one word. Unquoted, it could split into several words or vanish.
    if (it == scope.constEnd()) {
        if (insideQuotes && (wellKnown.contains(name) || specials.contains(name) || digitsRe.test(name)))
            return StrRes::good(kTracked);
        return StrRes::bad(tooComplex(node));
    }
    if (containsAnyPlaceholder(*it)) {
        if (insideQuotes) return StrRes::good(kTracked);
        return StrRes::bad(tooComplex(node));
    }
    if (insideQuotes) return StrRes::good(*it);
    // Unquoted, a value would be split and globbed; only plain non-empty values are definite.
    if (!it->isEmpty() && !bareVarUnsafeRe().test(*it)) return StrRes::good(*it);
    return StrRes::bad(tooComplex(node));
}

// Reads name, operator and value from the children, then applies the rules for names and values.
// Storing the result is left to the caller, because a prefix assignment must not enter the scope.
// With no value node, as in A=, the value stays empty.
Res<VarRecord> SecurityWalker::walkVariableAssignment(const TsNode& node, Commands& out, SecScope& scope) {
    using R = Res<VarRecord>;
    static const EcmaRegex ps4RefRe(QStringLiteral("\\$\\{[A-Za-z_][A-Za-z0-9_]*\\}"));
    static const EcmaRegex ps4SafeRe(QStringLiteral("^[A-Za-z0-9 _+:./=[\\]-]*$"));
    VarRecord rec;
    bool hasName = false;
    for (const auto& c : node.children) {
        const QString& k = c->type;
        if (k == QLatin1String("variable_name")) {
            rec.name = c->text;
            hasName = true;
        } else if (k == QLatin1String("=") || k == QLatin1String("+=")) {
            rec.append = k == QLatin1String("+=");
        } else if (k == QLatin1String("command_substitution")) {
            // A substitution may be the whole value, as its output is only stored here.
            // applyVarToScope turns it into a tracked entry, and each later use of the variable is
            // judged on its own.
            if (auto r = collectCommandSubstitution(*c, out, scope)) return R::bad(*r);
            rec.value = kCmdSub;
        } else if (k == QLatin1String("simple_expansion")) {
            // Assignment values are neither split nor globbed, so an unquoted $B is resolved as if
            // it were quoted: A=$B works even when B holds blanks or is tracked.
            auto r = resolveSimpleExpansion(*c, scope, true);
            if (!r.ok) return R::bad(r.fail);
            rec.value = *r.ok;
        } else {
            auto r = walkArgument(*c, out, scope);
            if (!r.ok) return R::bad(r.fail);
            rec.value = *r.ok;
        }
    }
    const QString type = QStringLiteral("variable_assignment");
    if (!hasName) return R::bad(refuse(QStringLiteral("Variable assignment without name"), type));
    // A word such as 1A=x is run by bash as a command, so accepting it as an assignment would
    // leave that command out of the list.
    if (!varNameRe().test(rec.name))
        return R::bad(refuse(QStringLiteral("Invalid variable name (bash treats as command): ") + rec.name, type));
    if (rec.name == QLatin1String("IFS"))
        return R::bad(refuse(QStringLiteral("IFS assignment changes word-splitting — cannot model statically"), type));
    // bash expands PS4 each time it prints a trace line, so an expansion inside the value can run
    // later, apart from the assignment itself. The value must therefore be a full literal.
    if (rec.name == QLatin1String("PS4")) {
        if (rec.append)
            return R::bad(refuse(
                QStringLiteral("PS4 += cannot be statically verified — combine into a single PS4= assignment"), type));
        if (containsAnyPlaceholder(rec.value))
            return R::bad(refuse(QStringLiteral("PS4 value derived from cmdsub/variable — runtime unknowable"), type));
        // ${NAME} references are cut out first and the rest must fit the plain character set.
        // '+${LINENO}: ' leaves '+: ' and passes, while a $( keeps its $ and fails.
        if (!ps4SafeRe.test(ps4RefRe.replaceAll(rec.value, QString())))
            return R::bad(refuse(QStringLiteral("PS4 value outside safe charset — only ${VAR} refs and "
                                                "[A-Za-z0-9 _+:.=/[]-] allowed"),
                                 type));
    }
    // The value no longer shows whether the ~ was quoted, so A='~' is refused just like A=~/x.
    if (rec.value.contains(QLatin1Char('~')))
        return R::bad(refuse(QStringLiteral("Tilde in assignment value — bash may expand at assignment time"), type));
    return R::good(std::move(rec));
}

// Checks the shape only; arithWord works out the value afterwards. $((x+1)) is refused at x,
// because bash evaluates the content of x as an expression in turn, and an array subscript in it
// can hold a command substitution.
Refusal SecurityWalker::walkArithmetic(const TsNode& node) {
    for (const auto& c : node.children) {
        if (c->children.empty()) {
            if (!arithLeafRe().test(c->text))
                return refuse(QStringLiteral("Arithmetic expansion references variable or non-literal: ") + c->text,
                              QStringLiteral("arithmetic_expansion"));
            continue;
        }
        const QString& k = c->type;
        if (k == QLatin1String("binary_expression") || k == QLatin1String("unary_expression") ||
            k == QLatin1String("ternary_expression") || k == QLatin1String("parenthesized_expression")) {
            if (auto r = walkArithmetic(*c)) return r;
            continue;
        }
        return tooComplex(*c);
    }
    return std::nullopt;
}

// Redirects are walked before the body, so commands found in a target's substitution precede the
// body's own commands in out. Body types that are not listed, such as a subshell, are refused.
Refusal SecurityWalker::walkRedirectedStatement(const TsNode& node, Commands& out, SecScope& scope) {
    static const QStringList bodyKinds = {"command",         "pipeline",            "list",
                                          "negated_command", "declaration_command", "unset_command"};
    QList<BashRedirect> redirects;
    const TsNode* body = nullptr;
    for (const auto& c : node.children) {
        const QString& k = c->type;
        if (k == QLatin1String("file_redirect")) {
            auto r = walkFileRedirect(*c, out, scope);
            if (!r.ok) return r.fail;
            redirects.append(*r.ok);
        } else if (k == QLatin1String("heredoc_redirect")) {
            if (auto r = walkHeredocRedirect(*c)) return r;
        } else if (bodyKinds.contains(k)) {
            body = c.get();
        } else {
            return tooComplex(*c);
        }
    }
    // A redirect without a command, such as > file, still creates or empties the file. It is
    // reported as a command with an empty argv so that the target is not lost.
    if (!body) {
        out.append(BashSimpleCommand{{}, {}, redirects, node.text});
        return std::nullopt;
    }
    const qsizetype before = out.size();
    if (auto r = collectCommands(*body, out, scope)) return r;
    // The body can yield several commands, and the redirects go to the last one: in a | b > f they
    // belong to b.
    if (out.size() > before && !redirects.isEmpty()) out.last().redirects.append(redirects);
    return std::nullopt;
}

// Only the target survives: 2>&1 gives target 1, without descriptor or operator. A bare $VAR as
// target is refused even when its value is known, since no branch takes it.
Res<BashRedirect> SecurityWalker::walkFileRedirect(const TsNode& node, Commands& out, SecScope& scope) {
    using R = Res<BashRedirect>;
    static const QStringList ops = {">", ">>", "<", ">&", "<&", ">|", "&>", "&>>", "<<<"};
    bool hasOp = false;
    std::optional<QString> target;
    for (const auto& c : node.children) {
        const QString& k = c->type;
        if (k == QLatin1String("file_descriptor")) continue;
        if (ops.contains(k)) {
            hasOp = true;
        } else if (k == QLatin1String("word") || k == QLatin1String("number")) {
            if (!c->children.empty() || braceExpansionRe().test(c->text)) return R::bad(tooComplex(*c));
            target = unescapeWord(c->text);
        } else if (k == QLatin1String("raw_string")) {
            target = stripRawString(c->text);
        } else if (k == QLatin1String("string")) {
            auto r = walkString(*c, out, scope);
            if (!r.ok) return R::bad(r.fail);
            target = *r.ok;
        } else if (k == QLatin1String("concatenation")) {
            auto r = walkArgument(*c, out, scope);
            if (!r.ok) return R::bad(r.fail);
            target = *r.ok;
        } else {
            return R::bad(tooComplex(*c));
        }
    }
    if (!hasOp || !target) return R::bad(refuse(QStringLiteral("Unrecognized redirect shape"), node.type));
    return R::good(BashRedirect{*target});
}

// Accepts a heredoc only if its delimiter shows that bash takes the body literally: 'EOF', "EOF"
// or \EOF. A partly quoted form such as E'O'F is not recognised here and is refused. Nothing is
// recorded, because the body is only input for the command.
Refusal SecurityWalker::walkHeredocRedirect(const TsNode& node) {
    QString delimiter;
    bool hasDelimiter = false;
    const TsNode* body = nullptr;
    for (const auto& c : node.children) {
        const QString& k = c->type;
        if (k == QLatin1String("heredoc_start")) {
            delimiter = c->text;
            hasDelimiter = true;
        } else if (k == QLatin1String("heredoc_body")) {
            body = c.get();
        } else if (k == QLatin1String("<<") || k == QLatin1String("<<-") || k == QLatin1String("heredoc_end") ||
                   k == QLatin1String("file_descriptor")) {
            continue;
        } else {
            return tooComplex(*c);
        }
    }
    const auto wrapped = [&](QChar q) {
        return delimiter.size() >= 2 && delimiter.startsWith(q) && delimiter.endsWith(q);
    };
    const bool quoted = hasDelimiter && (wrapped(QLatin1Char('\'')) || wrapped(QLatin1Char('"')) ||
                                         delimiter.startsWith(QLatin1Char('\\')));
    if (!quoted)
        return refuse(QStringLiteral("Heredoc with unquoted delimiter undergoes shell expansion"),
                      QStringLiteral("heredoc_redirect"));
    // With a quoted delimiter the body is plain content. Another child type means the parser found
    // structure in it, which contradicts the delimiter, so the heredoc is refused.
    if (body)
        for (const auto& c : body->children)
            if (!isType(*c, "heredoc_content")) return tooComplex(*c);
    return std::nullopt;
}

// Recognises $(cat <<'EOF' ...), whose output is the heredoc body and is thus known without
// running it. An empty result is not a refusal: the caller then walks the substitution in the
// ordinary way and takes the verdict from there.
std::optional<QString> SecurityWalker::extractSafeCatHeredoc(const TsNode& node) {
    const TsNode* stmt = nullptr;
    int inner = 0;
    for (const auto& c : node.children) {
        if (isType(*c, "$(") || isType(*c, ")")) continue;
        ++inner;
        stmt = c.get();
    }
    // The count has to be tested first, because stmt is null when the substitution holds no
    // statement.
    if (inner != 1 || !isType(*stmt, "redirected_statement")) return std::nullopt;
    bool catSeen = false;
    std::optional<QString> body;
    for (const auto& c : stmt->children) {
        if (isType(*c, "command")) {
            // An argument would add a second child, and cat would then print that file or obey
            // that option, so its output would no longer be just the body.
            if (c->children.size() != 1 || !isType(*c->children.front(), "command_name") ||
                c->children.front()->text != QLatin1String("cat"))
                return std::nullopt;
            catSeen = true;
        } else if (isType(*c, "heredoc_redirect")) {
            // The reason is dropped here on purpose of the return type; the ordinary walk that
            // follows meets the same heredoc and refuses it with a reason.
            if (walkHeredocRedirect(*c)) return std::nullopt;
            for (const auto& h : c->children)
                if (isType(*h, "heredoc_body")) body = h->text;
        } else {
            return std::nullopt;
        }
    }
    if (!catSeen || !body) return std::nullopt;
    // The dot in the first pattern does not match a line feed, so /proc/ and /environ have to
    // stand on the same line.
    if (secProcEnvironRe().test(*body) || secSystemCallRe().test(*body)) return dangerSentinel();
    return body;
}

// The text is checked but not stored with the command; commands found in its substitutions still
// go into out.
Refusal SecurityWalker::walkHerestringRedirect(const TsNode& node, Commands& out, SecScope& scope) {
    for (const auto& c : node.children) {
        if (isType(*c, "<<<")) continue;
        auto r = walkArgument(*c, out, scope);
        if (!r.ok) return r.fail;
        if (secNewlineHashRe().test(*r.ok)) return tooComplex(*c);
    }
    return std::nullopt;
}

// Starts with an empty list and scope on each call, so no variable value carries over from one
// command line to the next. A refusal replaces the whole result.
BashSecurityParse walkProgram(const TsNode& root) {
    Commands out;
    SecScope scope;
    SecurityWalker walker;
    if (auto r = walker.collectCommands(root, out, scope)) return *r;
    return BashParseSimple{out};
}

}  // namespace secwalk

// The command must be the text that root was parsed from: the patterns read the text, the walk
// reads the tree, and nothing here compares the two.
BashSecurityParse parseBashForSecurityFromAst(const QString& command, const TsNode& root) {
    struct PreCheck {
        EcmaRegex re;
        const char* reason;
    };
    // The patterns run on the raw text, quoted parts included. Tab and line feed are left out of
    // the control ranges, while carriage return and NUL are in them. A backslash and line feed
    // right after a letter are refused, since bash would join both lines into one word; after a
    // blank they pass. =ls matches at the start of a word, A=b does not.
    static const PreCheck checks[] = {
        {EcmaRegex(QStringLiteral("[\\x00-\\x08\\x0B-\\x1F\\x7F]")), "Contains control characters"},
        {EcmaRegex(QStringLiteral("[\\u00a0\\u1680\\u2000-\\u200b\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff]")),
         "Contains Unicode whitespace"},
        {EcmaRegex(QStringLiteral("\\\\[ \\t]|[^ \\t\\n\\\\]\\\\\\n")), "Contains backslash-escaped whitespace"},
        {EcmaRegex(QStringLiteral("~\\[")), "Contains zsh ~[ dynamic directory syntax"},
        {EcmaRegex(QStringLiteral("(?:^|[\\s;&|])=[a-zA-Z_]")), "Contains zsh =cmd equals expansion"},
    };
    // The first match decides the reason, and nodeType stays empty because no tree node is
    // involved.
    for (const auto& c : checks)
        if (c.re.test(command)) return BashParseTooComplex{QString::fromUtf8(c.reason), std::nullopt};
    if (command.contains(QLatin1Char('{'))) {
        // Needs a quote after a { with no } in between, so {a} 'b' passes and {a,'b'} is refused.
        static const EcmaRegex braceWithQuoteRe(QStringLiteral("\\{[^}]*['\"]"));
        if (braceWithQuoteRe.test(bashsec::maskBracesInQuotedContexts(command)))
            return BashParseTooComplex{QStringLiteral("Contains brace with quote character (expansion obfuscation)"),
                                       std::nullopt};
    }
    // A command of blanks alone does nothing, so it counts as simple with an empty list and the
    // tree is not read.
    if (ecmaTrim(command).isEmpty()) return BashParseSimple{};
    return secwalk::walkProgram(root);
}

// The order decides the kind of answer: an empty command is simple, one over the limit is
// unavailable and is not parsed at all, and a failed parse is too complex. The length is counted
// in UTF-16 units, not bytes.
BashSecurityParse parseBashForSecurity(const QString& command) {
    if (command.isEmpty()) return BashParseSimple{};
    if (command.size() > kBashSecurityMaxLength) return BashParseUnavailable{};
    const auto root = parseBashSource(command);
    if (!root)
        return BashParseTooComplex{
            QStringLiteral("Parser aborted (timeout or resource limit) — possible adversarial input"),
            QStringLiteral("PARSE_ABORT")};
    return parseBashForSecurityFromAst(command, *root);
}

}  // namespace tl
