// Arithmetic and test-command expressions of the bash parser.
#include "utils/bash/bash_parse_state.h"

#include <cstring>

namespace tl::bashparse {

// ------------------------------------------------------------------ arithmetic

namespace {

// Inside brackets ("$(( ))", "(( ))", "( )", "[ ]", a C-style for header) line feeds are
// blanks like any other.
void skipArithSpace(Lexer& lx, const char* stop) {
    // The stops listed here are the bracketed ones. For a stop that falls through to the last line
    // of isArithStop the line feed stays in place, and that function then reports it as the end of
    // the expression.
    const bool bracketed = std::strcmp(stop, "))") == 0 || std::strcmp(stop, ")") == 0 ||
                           std::strcmp(stop, "]") == 0 || std::strcmp(stop, ";") == 0 || std::strcmp(stop, ":") == 0;
    lx.skipBlanks();
    // skipBlanks halts at each line feed, so the two steps alternate until neither applies; empty
    // lines and the indentation after them are passed in one call.
    while (bracketed && lx.peek() == '\n') {
        lx.advance();
        lx.skipBlanks();
    }
}

// Only looks, so the caller still has to consume the closer. For "))" both characters must be
// there, which leaves a single ")" to the group that opened it. End of input is a stop only for
// the unbracketed case on the last line; in the bracketed cases parsing still ends there, because
// neither an operand nor an operator can start at -1.
bool isArithStop(const Lexer& lx, const char* stop) {
    const int c = lx.peek();
    if (std::strcmp(stop, "))") == 0) return c == ')' && lx.peek(1) == ')';
    if (std::strcmp(stop, ":}") == 0) return c == ':' || c == '}';
    if (std::strlen(stop) == 1 && std::strchr(")];:}", stop[0])) return c == stop[0];
    return c == -1 || c == '\n';
}

// A higher prec binds tighter, and right marks operators that group from the right. len must equal
// the length of text, since it is the number of characters taken from the source.
struct ArithOp {
    const char* text;
    int len;
    int prec;
    bool right;
};

// The tables are split by length because scanArithOp must try longer operators first: "<<=" would
// otherwise be read as "<<" followed by "=", and "==" as two assignments.
const ArithOp kLen3[] = {{"<<=", 3, 2, true}, {">>=", 3, 2, true}};
const ArithOp kLen2[] = {{"**", 2, 14, true}, {"<<", 2, 11, false}, {">>", 2, 11, false}, {"==", 2, 9, false},
                         {"!=", 2, 9, false}, {"<=", 2, 10, false}, {">=", 2, 10, false}, {"&&", 2, 5, false},
                         {"||", 2, 4, false}, {"+=", 2, 2, true},   {"-=", 2, 2, true},   {"*=", 2, 2, true},
                         {"/=", 2, 2, true},  {"%=", 2, 2, true},   {"&=", 2, 2, true},   {"^=", 2, 2, true},
                         {"|=", 2, 2, true}};
const ArithOp kLen1[] = {{"*", 1, 13, false}, {"/", 1, 13, false}, {"%", 1, 13, false}, {"<", 1, 10, false},
                         {">", 1, 10, false}, {"&", 1, 8, false},  {"|", 1, 6, false},  {"^", 1, 7, false},
                         {"=", 1, 2, true}};

// Returns the operator at the cursor without moving it, or null. The pointer refers to static
// storage, so it stays valid while the operands are parsed.
const ArithOp* scanArithOp(const Lexer& lx) {
    for (const auto& o : kLen3) {
        if (lx.lookingAt(o.text)) return &o;
    }
    for (const auto& o : kLen2) {
        if (lx.lookingAt(o.text)) return &o;
    }
    // Plus and minus are kept out of kLen1 because they need a look at the next character. In "a
    // ++b" the first "+" is followed by another, so no binary operator is found and the loop in
    // parseArithBinary ends. "+=" and "-=" have already been matched by the two-character table.
    static const ArithOp plus{"+", 1, 12, false}, minus{"-", 1, 12, false};
    if (lx.peek() == '+' && lx.peek(1) != '+') return &plus;
    if (lx.peek() == '-' && lx.peek(1) != '-') return &minus;
    for (const auto& o : kLen1) {
        if (lx.lookingAt(o.text)) return &o;
    }
    return nullptr;
}

TsNodePtr parseArithBinary(ParseState& st, const char* stop, int minPrec, ArithMode mode);
TsNodePtr parseArithUnary(ParseState& st, const char* stop, ArithMode mode);

// Reads one operand: a group, a quoted string, a "$" form, a number or a name. Null means that the
// stop was reached or that no operand starts here; apart from blanks nothing has been consumed
// then.
TsNodePtr parseArithPrimary(ParseState& st, const char* stop, ArithMode mode) {
    DepthGuard guard(st);
    Lexer& lx = st.lexer;
    skipArithSpace(lx, stop);
    if (isArithStop(lx, stop)) return nullptr;
    const int c = lx.peek();
    if (c == '(') {
        TsNodePtr o = takeLeaf(st, QStringLiteral("("), 1);
        Nodes ch{o};
        // The inside of the group gets ")" as its own stop, whatever the outer one is, so line
        // feeds count as blanks there and commas may separate several expressions.
        append(ch, parseArithCommaList(st, ")", mode));
        skipArithSpace(lx, stop);
        // With the closer missing, an empty leaf at the current offset takes its place, so the
        // node still ends with a ")" child and has an end offset.
        TsNodePtr cl = lx.peek() == ')' ? takeLeaf(st, QStringLiteral(")"), 1) : emptyLeaf(st, QStringLiteral(")"), lx.bytePos);
        ch.push_back(cl);
        return mk(st, QStringLiteral("parenthesized_expression"), o->startByte, cl->endByte, std::move(ch));
    }
    if (c == '"') return parseDoubleQuoted(st);
    if (c == '$') return parseDollarLike(st);
    if (isDigit(c)) {
        const int s = lx.bytePos;
        const int p0 = lx.pos;
        while (isDigit(lx.peek())) lx.advance();
        // The hexadecimal form needs exactly one digit, a zero, before the "x": "0x1F" is taken
        // whole, while in "10x" the number ends after "10". The other branch reads the base form,
        // so "16#ff" is one number too.
        if (lx.pos - p0 == 1 && lx.src.at(p0) == u'0' && (lx.peek() == 'x' || lx.peek() == 'X')) {
            lx.advance();
            while (isDigit(lx.peek()) || (lx.peek() >= 'a' && lx.peek() <= 'f') || (lx.peek() >= 'A' && lx.peek() <= 'F')) {
                lx.advance();
            }
        } else if (lx.peek() == '#') {
            lx.advance();
            while (isIdentChar(lx.peek())) lx.advance();
            while (lx.peek() == '@') {
                lx.advance();
                while (isIdentChar(lx.peek())) lx.advance();
            }
        }
        return mk(st, QStringLiteral("number"), s, lx.bytePos);
    }
    if (isIdentStart(c)) {
        const int s = lx.bytePos;
        while (isIdentChar(lx.peek())) lx.advance();
        // Read before assignMode skips blanks, because afterwards the cursor may already stand on
        // a later character.
        const int after = lx.peek();
        const int identEnd = lx.bytePos;  // the name never takes the blanks after it
        if (mode == ArithMode::assignMode) {
            skipArithSpace(lx, stop);
            // The second test keeps comparisons out: "i = 0" becomes a variable_assignment, while
            // "i == 0" falls through and leaves "==" to parseArithBinary. Compound forms such as
            // "i += 1" also go that way and end up as binary expressions.
            if (lx.peek() == '=' && lx.peek(1) != '=') {
                TsNodePtr name = mk(st, QStringLiteral("variable_name"), s, identEnd);
                TsNodePtr eq = takeLeaf(st, QStringLiteral("="), 1);
                Nodes ch{name, eq};
                if (TsNodePtr v = parseArithTernary(st, stop, mode)) ch.push_back(v);
                // The last child is the value, or the "=" when no value follows, so the node's end
                // is right in both cases.
                const int end = ch.back()->endByte;
                return mk(st, QStringLiteral("variable_assignment"), s, end, std::move(ch));
            }
        }
        // The bracket has to touch the name: for "a [" the saved character is a blank, and the
        // name is returned alone.
        if (after == '[' && lx.peek() == '[') {
            TsNodePtr name = mk(st, QStringLiteral("variable_name"), s, lx.bytePos);
            TsNodePtr o = takeLeaf(st, QStringLiteral("["), 1);
            Nodes ch{name, o};
            // The index has its own stop "]" and is read in varMode whatever the outer mode, so a
            // bare name inside the brackets is a variable_name even where the outer expression
            // yields word nodes.
            TsNodePtr idx = parseArithTernary(st, "]", ArithMode::varMode);
            if (!idx && lx.peek() == '$') idx = parseDollarLike(st);
            if (idx) ch.push_back(idx);
            skipArithSpace(lx, stop);
            TsNodePtr cl = lx.peek() == ']' ? takeLeaf(st, QStringLiteral("]"), 1) : emptyLeaf(st, QStringLiteral("]"), lx.bytePos);
            ch.push_back(cl);
            return mk(st, QStringLiteral("subscript"), s, cl->endByte, std::move(ch));
        }
        return mk(st, mode == ArithMode::varMode ? QStringLiteral("variable_name") : QStringLiteral("word"), s, identEnd);
    }
    return nullptr;
}

// Takes at most one "++" or "--" after the operand. The operator text also serves as the leaf's
// type, as it does for the other operators here.
TsNodePtr parseArithPostfix(ParseState& st, const char* stop, ArithMode mode) {
    Lexer& lx = st.lexer;
    TsNodePtr p = parseArithPrimary(st, stop, mode);
    if (!p) return nullptr;
    if (lx.lookingAt("++") || lx.lookingAt("--")) {
        TsNodePtr op = takeLeaf(st, lx.src.mid(lx.pos, 2), 2);
        return mk(st, QStringLiteral("postfix_expression"), p->startByte, op->endByte, {p, op});
    }
    return p;
}

// Prefix operators are read by recursion, so "!-x" nests as !(-x). parseArithBinary takes its
// operands from here, which makes a prefix bind tighter than any binary operator: "-x ** 2" groups
// as (-x) ** 2.
TsNodePtr parseArithUnary(ParseState& st, const char* stop, ArithMode mode) {
    DepthGuard guard(st);
    Lexer& lx = st.lexer;
    skipArithSpace(lx, stop);
    if (isArithStop(lx, stop)) return nullptr;
    TsNodePtr op;
    // Tested before the single signs, or "--x" would become two nested minus operators.
    if (lx.lookingAt("++") || lx.lookingAt("--")) {
        op = takeLeaf(st, lx.src.mid(lx.pos, 2), 2);
    } else {
        const int c = lx.peek();
        if (c == '-' || c == '+' || c == '!' || c == '~') {
            // Outside varMode a minus directly before a digit belongs to the literal: "-5" is one
            // number node. In varMode the same text is a unary_expression holding "-" and 5.
            if (c == '-' && isDigit(lx.peek(1)) && mode != ArithMode::varMode) {
                const int s = lx.bytePos;
                lx.advance();
                while (isDigit(lx.peek())) lx.advance();
                return mk(st, QStringLiteral("number"), s, lx.bytePos);
            }
            op = takeLeaf(st, QString(QChar(c)), 1);
        }
    }
    if (!op) return parseArithPostfix(st, stop, mode);
    TsNodePtr operand = parseArithUnary(st, stop, mode);
    // An operator with nothing to apply to is returned as a bare leaf, so its text is kept in the
    // tree.
    if (!operand) return op;
    return mk(st, QStringLiteral("unary_expression"), op->startByte, operand->endByte, {op, operand});
}

// Precedence climbing: operators weaker than minPrec are left for the caller. In "1+2*3" the "+"
// (12) reads its right side with minimum 13, which accepts "*" (13) and gives 1+(2*3). In "1-2-3"
// the second "-" (12) is below 13, so the inner call returns 2 and the loop builds (1-2)-3.
TsNodePtr parseArithBinary(ParseState& st, const char* stop, int minPrec, ArithMode mode) {
    DepthGuard guard(st);
    Lexer& lx = st.lexer;
    TsNodePtr left = parseArithUnary(st, stop, mode);
    if (!left) return nullptr;
    for (;;) {
        skipArithSpace(lx, stop);
        // A comma is no operator at this level; it is left for parseArithCommaList.
        if (isArithStop(lx, stop) || lx.peek() == ',') break;
        const ArithOp* o = scanArithOp(lx);
        if (!o || o->prec < minPrec) break;
        TsNodePtr op = takeLeaf(st, QLatin1String(o->text), o->len);
        // A right-grouping operator passes its own level instead of one above it, so "a = b = c"
        // becomes a = (b = c) and "2**3**2" becomes 2**(3**2).
        TsNodePtr right = parseArithBinary(st, stop, o->right ? o->prec : o->prec + 1, mode);
        if (!right) break;
        left = mk(st, QStringLiteral("binary_expression"), left->startByte, right->endByte, {left, op, right});
    }
    return left;
}

}  // namespace

// Entry for one complete expression without top-level commas. Without a "?" the condition itself
// is returned and no ternary node is made. The last branch calls this function again, so "a ? 1 :
// b ? 2 : 3" groups as a ? 1 : (b ? 2 : 3).
TsNodePtr parseArithTernary(ParseState& st, const char* stop, ArithMode mode) {
    DepthGuard guard(st);
    Lexer& lx = st.lexer;
    TsNodePtr cond = parseArithBinary(st, stop, 0, mode);
    if (!cond) return nullptr;
    skipArithSpace(lx, stop);
    if (lx.peek() != '?') return cond;
    Nodes ch{cond, takeLeaf(st, QStringLiteral("?"), 1)};
    // The middle part stops at ":" instead of the outer stop. As ":" counts as bracketed in
    // skipArithSpace, line feeds before the colon are skipped whatever surrounds the ternary.
    if (TsNodePtr then = parseArithBinary(st, ":", 0, mode)) ch.push_back(then);
    skipArithSpace(lx, stop);
    ch.push_back(lx.peek() == ':' ? takeLeaf(st, QStringLiteral(":"), 1) : emptyLeaf(st, QStringLiteral(":"), lx.bytePos));
    if (TsNodePtr els = parseArithTernary(st, stop, mode)) ch.push_back(els);
    const int end = ch.back()->endByte;
    return mk(st, QStringLiteral("ternary_expression"), cond->startByte, end, std::move(ch));
}

// Returns the expressions only; commas get no node. An empty slot adds nothing, so an empty
// section of a for header gives an empty list, and "i=0, j=1" gives two entries.
Nodes parseArithCommaList(ParseState& st, const char* stop, ArithMode mode) {
    Lexer& lx = st.lexer;
    Nodes out;
    for (;;) {
        if (TsNodePtr e = parseArithTernary(st, stop, mode)) out.push_back(e);
        skipArithSpace(lx, stop);
        if (lx.peek() != ',') return out;
        if (isArithStop(lx, stop)) return out;
        lx.advance();
    }
}

// ------------------------------------------------------------------ test expressions

namespace {

bool isDoubleBracketStop(const char* stop) { return std::strcmp(stop, "]]") == 0; }

// The two characters found after blanks and tabs, without moving the cursor.
QString lookPastBlanks(const Lexer& lx) {
    int i = 0;
    while (lx.peek(i) == ' ' || lx.peek(i) == '\t') ++i;
    const int a = lx.pos + i;
    return lx.src.mid(a, 2);
}

// Patterns and regular expressions may contain blanks, so a blank ends one only when "]]", "&&" or
// "||" comes next. The check does not move the cursor, which lets the caller stop before the
// blanks and keep them out of the node.
bool pastBlanksEndsOperand(const Lexer& lx) {
    const QString two = lookPastBlanks(lx);
    return two == QLatin1String("]]") || two == QLatin1String("&&") || two == QLatin1String("||");
}

// The cursor must be on the "-" of an operator word: the first character is taken unchecked, then
// the identifier characters after it.
TsNodePtr testOperatorLeaf(ParseState& st) {
    Lexer& lx = st.lexer;
    const int s = lx.bytePos;
    lx.advance();
    while (isIdentChar(lx.peek())) lx.advance();
    return mk(st, QStringLiteral("test_operator"), s, lx.bytePos);
}

TsNodePtr parseTestPrimary(ParseState& st, const char* stop) {
    Lexer& lx = st.lexer;
    lx.skipBlanks();
    // Inside "[[ ]]" a single "]" does not close the test, so both characters are required there;
    // otherwise one is enough.
    if (isDoubleBracketStop(stop) ? lx.lookingAt("]]") : lx.peek() == ']') return nullptr;
    return parseWord(st);
}

TsNodePtr parseTestOperatorChain(ParseState& st, const char* stop);

TsNodePtr parseTestNegatablePrimary(ParseState& st, const char* stop) {
    DepthGuard guard(st);
    Lexer& lx = st.lexer;
    lx.skipBlanks();
    // Recursion allows repeated negation. A "!" with no operand after it comes back as a plain
    // leaf.
    if (lx.peek() == '!') {
        TsNodePtr bang = takeLeaf(st, QStringLiteral("!"), 1);
        TsNodePtr operand = parseTestNegatablePrimary(st, stop);
        if (!operand) return bang;
        return mk(st, QStringLiteral("unary_expression"), bang->startByte, operand->endByte, {bang, operand});
    }
    // A letter or underscore must follow the dash, so "-f" is an operator while "-5" goes on to
    // parseTestPrimary as an operand.
    if (lx.peek() == '-' && isIdentStart(lx.peek(1))) {
        TsNodePtr op = testOperatorLeaf(st);
        lx.skipBlanks();
        // A unary test operator binds to the right: its operand is the whole chain of
        // "-op" binaries after it ("-f a -o -d b" tests a -o (-d b)).
        TsNodePtr operand = parseTestOperatorChain(st, stop);
        if (!operand) return op;
        return mk(st, QStringLiteral("unary_expression"), op->startByte, operand->endByte, {op, operand});
    }
    return parseTestPrimary(st, stop);
}

// Scans the right side as raw text up to its end and makes a single node of it, because characters
// such as "(" and "|" have no shell meaning there. Returns null when nothing but blanks was found.
TsNodePtr parseTestRegexRhs(ParseState& st) {
    Lexer& lx = st.lexer;
    lx.skipBlanks();
    const int s = lx.bytePos;
    // Open groups and bracket sets are counted so that their contents cannot end the operand. In
    // "[[:alpha:]]" the count is 2 when the final "]]" is reached, so these two characters belong
    // to the regex. Surplus closers leave the counts at zero.
    int paren = 0, bracket = 0;
    while (!lx.atEnd()) {
        const int c = lx.peek();
        if (c == '\\' && lx.pos + 1 < lx.length) {
            lx.advance();
            lx.advance();
            continue;
        }
        if (c == '\n') break;
        if (paren == 0 && bracket == 0) {
            if (lx.lookingAt("]]")) break;
            if ((c == ' ' || c == '\t') && pastBlanksEndsOperand(lx)) break;
        }
        if (c == '(') paren += 1;
        else if (c == ')') { if (paren > 0) paren -= 1; }
        else if (c == '[') bracket += 1;
        else if (c == ']') { if (bracket > 0) bracket -= 1; }
        lx.advance();
    }
    if (lx.bytePos == s) return nullptr;
    return mk(st, QStringLiteral("regex"), s, lx.bytePos);
}

// Splits the right side of "==" or "!=" into pieces: runs of plain pattern text, "$" forms and
// quoted strings, in source order. For a$b"c"* that is the text a, the expansion, the string and
// the text *.
Nodes parseTestExtglobRhs(ParseState& st) {
    Lexer& lx = st.lexer;
    lx.skipBlanks();
    Nodes out;
    int seg = lx.bytePos;
    int depth = 0;
    // Closes the plain run from seg to the cursor; an empty run adds no node. It must be called
    // before a "$" form or a string is parsed, since the run ends where the cursor stands, and seg
    // has to be moved behind that piece afterwards. A run of digits alone is typed number.
    auto flushSeg = [&] {
        if (lx.bytePos > seg) {
            const QString text = sliceBytes(st, seg, lx.bytePos);
            out.push_back(mk(st, isDigitsText(text) ? QStringLiteral("number") : QStringLiteral("extglob_pattern"), seg,
                             lx.bytePos));
        }
    };
    while (!lx.atEnd()) {
        const int c = lx.peek();
        const int n = lx.peek(1);
        if (c == '\\' && lx.pos + 1 < lx.length) {
            lx.advance();
            lx.advance();
            continue;
        }
        if (c == '\n') break;
        // Inside parentheses neither blanks nor "]]" end the pattern, so "@(a b|c)" stays whole. A
        // line feed ends it at every depth.
        if (depth == 0) {
            if (lx.lookingAt("]]")) break;
            if (c == ' ' || c == '\t') {
                if (pastBlanksEndsOperand(lx)) break;
                lx.advance();
                continue;
            }
        }
        if (c == '$' && (n == '(' || n == '{' || isIdentStart(n) || n == '?' || n == '$' || n == '@' || n == '*' ||
                         n == '#' || n == '-' || n == '!')) {
            flushSeg();
            out.push_back(parseDollarLike(st));
            seg = lx.bytePos;
            continue;
        }
        if (c == '"') {
            flushSeg();
            out.push_back(parseDoubleQuoted(st));
            seg = lx.bytePos;
            continue;
        }
        if (c == '\'') {
            flushSeg();
            // The lexer returns a single-quoted string as one token including both quotes, so no
            // separate scan is needed.
            const Token t = lx.nextToken(LexMode::arg);
            out.push_back(leaf(st, QStringLiteral("raw_string"), t));
            seg = lx.bytePos;
            continue;
        }
        if (c == '(') depth += 1;
        else if (c == ')' && depth > 0) depth -= 1;
        lx.advance();
    }
    flushSeg();
    return out;
}

TsNodePtr readTestOperator(ParseState& st) {
    Lexer& lx = st.lexer;
    if (lx.lookingAt("==") || lx.lookingAt("!=") || lx.lookingAt("=~")) return takeLeaf(st, lx.src.mid(lx.pos, 2), 2);
    const int c = lx.peek(), n = lx.peek(1);
    if (c == '=' && n != '=' && n != '~') return takeLeaf(st, QStringLiteral("="), 1);
    // A doubled "<" or ">" is not a test operator, so null is returned and the left operand stands
    // alone.
    if (c == '<' && n != '<') return takeLeaf(st, QStringLiteral("<"), 1);
    if (c == '>' && n != '>') return takeLeaf(st, QStringLiteral(">"), 1);
    if (c == '-' && isIdentStart(n)) return testOperatorLeaf(st);
    return nullptr;
}

// Binaries whose operator is a "-op" word ("-a", "-o", "-lt" ...) chain to the left at one
// level: "$x -lt 10 -a $y" is ($x -lt 10) -a $y.
TsNodePtr continueTestOperatorChain(ParseState& st, const char* stop, TsNodePtr left) {
    Lexer& lx = st.lexer;
    for (;;) {
        lx.skipBlanks();
        if (!(lx.peek() == '-' && isIdentStart(lx.peek(1)))) return left;
        // Saved in front of the operator: if no operand follows, the cursor goes back there and
        // the "-op" word stays unread for the caller.
        const qint64 s = lx.saveLex();
        TsNodePtr op = testOperatorLeaf(st);
        lx.skipBlanks();
        TsNodePtr right = parseTestNegatablePrimary(st, stop);
        if (!right) {
            lx.restoreLex(s);
            return left;
        }
        left = mk(st, QStringLiteral("binary_expression"), left->startByte, right->endByte, {left, op, right});
    }
}

TsNodePtr parseTestOperatorChain(ParseState& st, const char* stop) {
    TsNodePtr left = parseTestNegatablePrimary(st, stop);
    if (!left) return nullptr;
    return continueTestOperatorChain(st, stop, left);
}

TsNodePtr parseTestBinaryOnce(ParseState& st, const char* stop);

TsNodePtr parseTestBinary(ParseState& st, const char* stop) {
    TsNodePtr expr = parseTestBinaryOnce(st, stop);
    // Only a finished binary may be extended by "-a" or "-o" here. In "$a = b -a $c" the
    // comparison is built first and then becomes the left side of "-a".
    if (!expr || expr->type != QLatin1String("binary_expression")) return expr;
    return continueTestOperatorChain(st, stop, expr);
}

TsNodePtr parseTestBinaryOnce(ParseState& st, const char* stop) {
    Lexer& lx = st.lexer;
    lx.skipBlanks();
    TsNodePtr left = parseTestOperatorChain(st, stop);
    if (!left) return nullptr;
    lx.skipBlanks();
    TsNodePtr op = readTestOperator(st);
    if (!op) return left;
    lx.skipBlanks();
    const bool dbl = isDoubleBracketStop(stop);
    // The leaf's type is the operator's own text, except for "-op" words, which are typed
    // test_operator and so reach the last branch. Together with the kind of bracket it selects how
    // the right side is read.
    const QString& o = op->type;
    TsNodePtr right;
    if (dbl && o == QLatin1String("=~")) {
        lx.skipBlanks();
        const int c = lx.peek();
        if (c == '"' || c == '\'') {
            // A quoted right side is tried as a plain string first. It is kept only if the operand
            // ends after it: "a b" before "]]" is a string node, but for "a"+ the cursor goes back
            // and parseTestRegexRhs reads the whole text as one regex.
            const qint64 s = lx.saveLex();
            TsNodePtr str = c == '"' ? parseDoubleQuoted(st) : leaf(st, QStringLiteral("raw_string"), lx.nextToken(LexMode::arg));
            const QString two = lookPastBlanks(lx);
            const int after = [&] {
                int i = 0;
                while (lx.peek(i) == ' ' || lx.peek(i) == '\t') ++i;
                return lx.peek(i);
            }();
            if (two == QLatin1String("]]") || two == QLatin1String("&&") || two == QLatin1String("||") ||
                after == '\n' || after == -1) {
                right = str;
            } else {
                lx.restoreLex(s);
            }
        }
        if (!right) right = parseTestRegexRhs(st);
    } else if (dbl && o == QLatin1String("=")) {
        // In "[[ ]]" a single "=" gets its right side as one regex node, unlike "==", whose right
        // side is split into pieces.
        right = parseTestRegexRhs(st);
    } else if (dbl && (o == QLatin1String("==") || o == QLatin1String("!="))) {
        Nodes pat = parseTestExtglobRhs(st);
        if (pat.empty()) return left;
        // The pieces are added directly after the operator, so this node can have more than three
        // children: $x == a$b* has five.
        Nodes ch{left, op};
        append(ch, pat);
        const int end = ch.back()->endByte;
        return mk(st, QStringLiteral("binary_expression"), left->startByte, end, std::move(ch));
    } else {
        right = parseTestPrimary(st, stop);
    }
    if (!right) return left;
    return mk(st, QStringLiteral("binary_expression"), left->startByte, right->endByte, {left, op, right});
}

TsNodePtr parseTestUnary(ParseState& st, const char* stop) {
    DepthGuard guard(st);
    Lexer& lx = st.lexer;
    lx.skipBlanks();
    if (lx.peek() == '(') {
        TsNodePtr o = takeLeaf(st, QStringLiteral("("), 1);
        Nodes ch{o};
        // The outer stop is passed on, so in "[[ ( a ]]" the "]]" still ends the unclosed group,
        // and an empty leaf stands for the missing ")".
        if (TsNodePtr inner = parseTestOr(st, stop)) ch.push_back(inner);
        lx.skipBlanks();
        TsNodePtr cl = lx.peek() == ')' ? takeLeaf(st, QStringLiteral(")"), 1) : emptyLeaf(st, QStringLiteral(")"), lx.bytePos);
        ch.push_back(cl);
        return mk(st, QStringLiteral("parenthesized_expression"), o->startByte, cl->endByte, std::move(ch));
    }
    return parseTestBinary(st, stop);
}

// Operands of "&&" come from parseTestUnary, and parseTestOr takes its operands from here, so "a
// || b && c" groups as a || (b && c). Equal operators fold to the left.
TsNodePtr parseTestAnd(ParseState& st, const char* stop) {
    Lexer& lx = st.lexer;
    TsNodePtr left = parseTestUnary(st, stop);
    if (!left) return nullptr;
    for (;;) {
        lx.skipBlanks();
        if (!lx.lookingAt("&&")) return left;
        TsNodePtr op = takeLeaf(st, QStringLiteral("&&"), 2);
        TsNodePtr right = parseTestUnary(st, stop);
        if (!right) return left;
        left = mk(st, QStringLiteral("binary_expression"), left->startByte, right->endByte, {left, op, right});
    }
}

}  // namespace

// Entry for a whole test expression, also used for the inside of parentheses. The closing bracket
// is not consumed, and null means that no operand was found.
TsNodePtr parseTestOr(ParseState& st, const char* stop) {
    Lexer& lx = st.lexer;
    TsNodePtr left = parseTestAnd(st, stop);
    if (!left) return nullptr;
    for (;;) {
        lx.skipBlanks();
        // Saved before "||" is taken, so that an operator without a right operand is handed back
        // unread.
        const qint64 s = lx.saveLex();
        if (!lx.lookingAt("||")) return left;
        TsNodePtr op = takeLeaf(st, QStringLiteral("||"), 2);
        TsNodePtr right = parseTestAnd(st, stop);
        if (!right) {
            lx.restoreLex(s);
            return left;
        }
        left = mk(st, QStringLiteral("binary_expression"), left->startByte, right->endByte, {left, op, right});
    }
}

}  // namespace tl::bashparse
