// Words, quoting, dollar expansions and substitutions of the bash parser.
#include "utils/bash/bash_parse_state.h"

namespace tl::bashparse {

namespace {

// End of input arrives as -1 and ends a word like a blank does. "<" and ">" are missing on purpose
// of parseWord's own test, since "<(" and ">(" continue a word.
bool isWordBreaker(int c) {
    switch (c) {
        case -1: case ' ': case '\t': case '\n': case '\r': case '|': case '&': case ';': case '(': case ')':
            return true;
        default:
            return false;
    }
}

// Adds the characters that start a different kind of piece. A bare run ends there but the word may
// go on: "a$b" is the bare run "a" followed by an expansion.
bool isBareStopper(int c) {
    if (isWordBreaker(c)) return true;
    switch (c) {
        case '<': case '>': case '"': case '\'': case '$': case '`': case '{': case '}': case '[': case ']':
            return true;
        default:
            return false;
    }
}

bool isBraceAtom(int c) { return isIdentChar(c); }

bool isAsciiLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The empty string gives false, so callers that drop blank-only text treat it apart from having no
// text.
bool isBlankOnly(const QString& s) {  // "^[ \t]+$"
    if (s.isEmpty()) return false;
    for (QChar c : s) {
        if (c != u' ' && c != u'\t') return false;
    }
    return true;
}

// "^-?(0x)?[0-9]+#$": the base prefix of a number such as 16# or 0x10#.
bool isNumberBasePrefix(const QString& s) {
    int i = 0;
    if (i < s.size() && s.at(i) == u'-') ++i;
    if (s.mid(i, 2) == QLatin1String("0x")) i += 2;
    const int digitsStart = i;
    while (i < s.size() && isDigit(s.at(i).unicode())) ++i;
    if (i == digitsStart) return false;
    // The "#" has to be the last character: for "16#" the digits end at index 2, which is size
    // minus one, while "16#f" fails. If the digits run to the end, the first comparison is already
    // false and at(i) is not reached.
    return i == s.size() - 1 && s.at(i) == u'#';
}

// Gives null for no pieces and hands back a lone piece unwrapped, so a concatenation built here
// has at least two children.
TsNodePtr concatOrSingle(ParseState& st, Nodes pieces) {
    if (pieces.empty()) return nullptr;
    if (pieces.size() == 1) return pieces.front();
    // Both offsets are read before the list is moved into the new node.
    const int a = pieces.front()->startByte, b = pieces.back()->endByte;
    return mk(st, QStringLiteral("concatenation"), a, b, std::move(pieces));
}

TsNodePtr numberOrWordLeaf(ParseState& st, int a, int b) {
    const QString text = sliceBytes(st, a, b);
    return mk(st, isNumberText(text) ? QStringLiteral("number") : QStringLiteral("word"), a, b);
}

// Tries to read a range such as "{1..3}" with the cursor on "{". On any mismatch the saved lexer
// state is restored and null returned, so the caller can read the same brace another way.
TsNodePtr tryParseBraceExpr(ParseState& st) {
    Lexer& lx = st.lexer;
    const qint64 saved = lx.saveLex();
    auto fail = [&]() -> TsNodePtr {
        lx.restoreLex(saved);
        return nullptr;
    };
    const int open = lx.bytePos;
    lx.advance();
    const int aStart = lx.bytePos;
    while (isBraceAtom(lx.peek())) lx.advance();
    const int aEnd = lx.bytePos;
    if (aEnd == aStart || !lx.lookingAt("..")) return fail();
    lx.advance();
    lx.advance();
    const int bStart = lx.bytePos;
    while (isBraceAtom(lx.peek())) lx.advance();
    const int bEnd = lx.bytePos;
    // The closing brace must follow the second end directly, so a range with a step, "{1..9..2}",
    // is not accepted here.
    if (bEnd == bStart || lx.peek() != '}') return fail();
    const QString a = sliceBytes(st, aStart, aEnd), b = sliceBytes(st, bStart, bEnd);
    const bool numA = isDigitsText(a), numB = isDigitsText(b);
    // Both ends must be digits, or both a single non-digit character. "{1..10}" and "{a..e}" pass;
    // "{1..e}" and "{ab..cd}" do not.
    const bool ok = (numA && numB) || (!numA && !numB && a.size() == 1 && b.size() == 1);
    if (!ok) return fail();
    lx.advance();
    const int close = lx.bytePos;
    auto part = [&](const QString& t, int s, int e) {
        return mk(st, isDigitsText(t) ? QStringLiteral("number") : QStringLiteral("word"), s, e);
    };
    // The five parts adjoin, each starting where the one before it ends, so together they cover
    // the whole expression.
    Nodes ch{mk(st, QStringLiteral("{"), open, aStart), part(a, aStart, aEnd), mk(st, QStringLiteral(".."), aEnd, bStart),
             part(b, bStart, bEnd), mk(st, QStringLiteral("}"), bEnd, close)};
    return mk(st, QStringLiteral("brace_expression"), open, close, std::move(ch));
}

bool isBraceLikeStop(int c) {
    switch (c) {
        case -1: case '}': case '\n': case ';': case '|': case '&': case ' ': case '\t': case '<': case '>':
        case '(': case ')':
            return true;
        default:
            return false;
    }
}

// Reads a brace group that is not a range as a flat list of pieces, which parseWord adds to its
// own. "{a,b}" gives the words "{", "a,b" and "}".
Nodes tryParseBraceLikeCat(ParseState& st) {
    Lexer& lx = st.lexer;
    if (lx.peek() != '{') return {};
    Nodes out{takeLeaf(st, QStringLiteral("word"), 1)};
    while (!isBraceLikeStop(lx.peek())) {
        const int c = lx.peek();
        if (c == '{' && !st.noBraceExpression) {
            // A nested range is a brace expression of its own: "x{{1..2}}y".
            if (TsNodePtr b = tryParseBraceExpr(st)) {
                out.push_back(b);
                continue;
            }
        }
        // These characters must be taken singly here. The run below stops at them, so without this
        // branch it would consume nothing and the loop would not advance.
        if (c == '[' || c == ']' || c == '{') {
            out.push_back(takeLeaf(st, QStringLiteral("word"), 1));
            continue;
        }
        const int s = lx.bytePos;
        while (!isBraceLikeStop(lx.peek()) && lx.peek() != '[' && lx.peek() != ']' && lx.peek() != '{') lx.advance();
        out.push_back(numberOrWordLeaf(st, s, lx.bytePos));
    }
    // The closing brace is taken only if the group stopped at one. At a blank or separator the
    // pieces read so far are returned as they are.
    if (lx.peek() == '}') out.push_back(takeLeaf(st, QStringLiteral("word"), 1));
    return out;
}

}  // namespace

// Returns null when nothing could be consumed, which parseWord takes as the end of the word.
TsNodePtr parseBareWord(ParseState& st) {
    Lexer& lx = st.lexer;
    const int s = lx.bytePos;
    while (lx.pos < lx.length) {
        const int c = lx.peek();
        if (c == '\\') {
            const int n = lx.peek(1);
            // A backslash at the end of input or before a line break is not part of the word; it
            // is left unread under the cursor.
            if (n == -1 || n == '\n' || (n == '\r' && lx.peek(2) == '\n')) break;
            lx.advance();
            lx.advance();
            continue;
        }
        if (isBareStopper(c)) break;
        lx.advance();
    }
    if (lx.bytePos == s) return nullptr;
    return numberOrWordLeaf(st, s, lx.bytePos);
}

// Collects adjoining pieces until a character that ends the word. The first character of each
// piece selects the parser, and each pass must either consume something or break, or the loop
// would not end. The result is null if no piece was found, the piece itself if there was one, and
// otherwise a concatenation.
TsNodePtr parseWord(ParseState& st) {
    DepthGuard guard(st);
    Lexer& lx = st.lexer;
    lx.skipBlanks();
    Nodes pieces;
    for (;;) {
        const int c = lx.peek();
        if (isWordBreaker(c)) break;
        if (c == '<' || c == '>') {
            // Without the parenthesis this is a redirect operator, which ends the word.
            if (lx.peek(1) != '(') break;
            pieces.push_back(parseProcessSub(st));
            continue;
        }
        if (c == '"') {
            pieces.push_back(parseDoubleQuoted(st));
            continue;
        }
        if (c == '\'') {
            const Token t = lx.nextToken(LexMode::arg);
            pieces.push_back(leaf(st, QStringLiteral("raw_string"), t));
            continue;
        }
        if (c == '$') {
            const int n = lx.peek(1);
            if (n == '\'') {
                const Token t = lx.nextToken(LexMode::arg);
                pieces.push_back(leaf(st, QStringLiteral("ansi_c_string"), t));
            } else if (n == '"') {
                // For $"..." the dollar becomes a leaf of its own and the string follows as a
                // separate piece.
                pieces.push_back(takeLeaf(st, QStringLiteral("$"), 1));
                pieces.push_back(parseDoubleQuoted(st));
            } else if (n == '`') {
                lx.advance();
            } else {
                pieces.push_back(parseDollarLike(st));
            }
            continue;
        }
        if (c == '`') {
            // Inside a backtick substitution the next backtick closes it, so the word ends here
            // and parseBacktick reads the closing mark.
            if (st.backtickDepth > 0) break;
            // An empty pair of backticks yields null although it has been consumed, so it adds no
            // piece and the word continues behind it.
            if (TsNodePtr n = parseBacktick(st)) pieces.push_back(n);
            continue;
        }
        if (c == '{') {
            if (TsNodePtr b = st.noBraceExpression ? nullptr : tryParseBraceExpr(st)) {
                pieces.push_back(b);
                continue;
            }
            const int n = lx.peek(1);
            // A brace followed by a blank, a separator, ")" or the end of input has no group to
            // read and becomes a one-character word.
            if (n == ';' || n == '|' || n == '&' || n == '\n' || n == ')' || n == ' ' || n == '\t' || n == -1) {
                pieces.push_back(takeLeaf(st, QStringLiteral("word"), 1));
            } else {
                append(pieces, tryParseBraceLikeCat(st));
            }
            continue;
        }
        // parseBareWord stops at these characters, so they have to be taken here; otherwise it
        // would return null and the word would be cut short.
        if (c == '}' || c == '[' || c == ']') {
            pieces.push_back(takeLeaf(st, QStringLiteral("word"), 1));
            continue;
        }
        TsNodePtr bare = parseBareWord(st);
        if (!bare) break;
        // A number base followed by an expansion is one number: "16#${x}" is read as the bare run
        // "16#" and an expansion, then joined into a single node spanning both, with the expansion
        // as its child.
        if (bare->type == QLatin1String("word") && isNumberBasePrefix(bare->text) && lx.peek() == '$' &&
            (lx.peek(1) == '{' || lx.peek(1) == '(')) {
            TsNodePtr exp = parseDollarLike(st);
            pieces.push_back(mk(st, QStringLiteral("number"), bare->startByte, exp->endByte, {exp}));
            continue;
        }
        pieces.push_back(bare);
    }
    return concatOrSingle(st, std::move(pieces));
}

// Expects the cursor on the opening quote, which it takes unchecked. The children are the quotes,
// the expansions and the text between them. They need not cover the whole string, because line
// feeds and blank-only runs get no node.
TsNodePtr parseDoubleQuoted(ParseState& st) {
    DepthGuard guard(st);
    Lexer& lx = st.lexer;
    const QString dq = QStringLiteral("\"");
    TsNodePtr open = takeLeaf(st, dq, 1);
    Nodes ch{open};
    // Start of the text not yet turned into a node. Each branch that adds another child must flush
    // first and then move this mark past that child, or text would be lost or covered twice.
    int pending = lx.bytePos;
    auto flushContent = [&] {
        if (lx.bytePos > pending) {
            const QString text = sliceBytes(st, pending, lx.bytePos);
            // In a string holding "$a $b" the blank between the two expansions gets no node; only
            // the offsets of its neighbours show it.
            if (!isBlankOnly(text)) ch.push_back(mk(st, QStringLiteral("string_content"), pending, lx.bytePos));
        }
    };
    while (lx.pos < lx.length && lx.peek() != '"') {
        const int c = lx.peek();
        // The escaped character goes with its backslash, so an escaped quote does not end the
        // string and an escaped dollar starts no expansion. A backslash that is the last character
        // of the input is read as plain text.
        if (c == '\\' && lx.pos + 1 < lx.length) {
            lx.advance();
            lx.advance();
        } else if (c == '\n') {
            // Content is split at line feeds: "a", a line feed and "b" give two content nodes,
            // with the line feed in neither.
            flushContent();
            lx.advance();
            pending = lx.bytePos;
        } else if (c == '$') {
            const int n = lx.peek(1);
            if (n == '(' || n == '{' || isIdentStart(n) || isDigit(n) || isSpecialParam(n)) {
                flushContent();
                ch.push_back(parseDollarLike(st));
                pending = lx.bytePos;
            } else if (n == '"' || n == -1) {
                lx.advance();
            } else {
                flushContent();
                ch.push_back(takeLeaf(st, QStringLiteral("$"), 1));
                pending = lx.bytePos;
            }
        } else if (c == '`') {
            flushContent();
            if (TsNodePtr b = parseBacktick(st)) ch.push_back(b);
            pending = lx.bytePos;
        } else {
            lx.advance();
        }
    }
    flushContent();
    // At the end of input without a quote an empty closing leaf is placed at the cursor, so the
    // node still has both an opening and a closing child.
    TsNodePtr close = lx.peek() == '"' ? takeLeaf(st, dq, 1) : emptyLeaf(st, dq, lx.bytePos);
    ch.push_back(close);
    return mk(st, QStringLiteral("string"), open->startByte, close->endByte, std::move(ch));
}

// ------------------------------------------------------------------ dollar forms

namespace {

void skipNewlineChars(Lexer& lx) {
    while (lx.peek() == '\n') lx.advance();
}

// Steps over "${" or "$(" and the balanced group that follows.
void skipBalancedGroup(Lexer& lx) {
    // Only the kind of bracket that opened the group is counted. For "$(a(b))" the depth goes 1,
    // 2, 1, 0 and the cursor ends behind the last parenthesis; an unclosed group runs to the end
    // of input.
    const int open = lx.peek(1);
    const int close = open == '{' ? '}' : ')';
    lx.advance();
    lx.advance();
    int depth = 1;
    while (lx.pos < lx.length && depth > 0) {
        const int c = lx.peek();
        if (c == open) depth += 1;
        else if (c == close) depth -= 1;
        lx.advance();
    }
}

// If the closer is not at the cursor, an empty leaf is returned and nothing is consumed. Callers
// therefore always get a last child whose end can serve as the end of their node.
TsNodePtr closingLeaf(ParseState& st, const char* text) {
    const QString t = QLatin1String(text);
    if (st.lexer.lookingAt(text)) return takeLeaf(st, t, int(t.size()));
    return emptyLeaf(st, t, st.lexer.bytePos);
}

// Reads the pattern after "#", "##", "%" or "%%". Quoted parts become nodes of their own and the
// stretches between them regex nodes: the pattern "x".c gives a string and then the regex ".c".
Nodes parseExpansionRegexSegmented(ParseState& st) {
    Lexer& lx = st.lexer;
    Nodes out;
    int seg = lx.bytePos;
    auto emitSeg = [&] {
        // The length test avoids empty nodes when two quoted parts touch or the pattern begins
        // with one.
        if (lx.bytePos > seg) out.push_back(mk(st, QStringLiteral("regex"), seg, lx.bytePos));
    };
    while (lx.pos < lx.length && lx.peek() != '}' && lx.peek() != '\n') {
        const int c = lx.peek();
        if (c == '\\' && lx.pos + 1 < lx.length) {
            lx.advance();
            lx.advance();
        } else if (c == '"') {
            emitSeg();
            out.push_back(parseDoubleQuoted(st));
            seg = lx.bytePos;
        } else if (c == '\'') {
            emitSeg();
            const int s = lx.bytePos;
            lx.advance();
            while (lx.pos < lx.length && lx.peek() != '\'') lx.advance();
            if (lx.pos < lx.length) lx.advance();
            out.push_back(mk(st, QStringLiteral("raw_string"), s, lx.bytePos));
            seg = lx.bytePos;
        } else if (c == '$' && (lx.peek(1) == '{' || lx.peek(1) == '(')) {
            // The group is stepped over as a unit and stays in the regex text. In "${a%${b}}" the
            // first "}" would otherwise end the pattern too early.
            skipBalancedGroup(lx);
        } else {
            lx.advance();
        }
    }
    emitSeg();
    // The scan stops at a line feed. Skipping it here lets parseDollarLike find a "}" that stands
    // on the next line.
    skipNewlineChars(lx);
    return out;
}

// regex yields one undivided node, while the other two split the text at quotes and expansions.
// word differs from replword only in reading a leading "(" as an array.
enum class RestMode { word, regex, replword };

// Scans a quoted run starting at the quote under the cursor, a backslash inside taking the
// next character with it.
void skipQuoted(Lexer& lx) {
    const int q = lx.peek();
    lx.advance();
    while (lx.pos < lx.length && lx.peek() != q) {
        if (lx.peek() == '\\' && lx.pos + 1 < lx.length) lx.advance();
        lx.advance();
    }
    if (lx.pos < lx.length) lx.advance();
}

// Reads an operand inside "${...}" up to the "}" that ends it, without consuming that brace. With
// stopAtSlash it also ends at a "/", which parts the pattern from the replacement in "${a/x/y}".
// Null means the operand was empty.
TsNodePtr parseExpansionRest(ParseState& st, RestMode mode, bool stopAtSlash) {
    Lexer& lx = st.lexer;
    // A default such as "${a:-(x y)}" becomes an array node whose words are split at blanks alone.
    if (mode == RestMode::word && lx.peek() == '(') {
        const int s = lx.bytePos;
        Nodes ch{takeLeaf(st, QStringLiteral("("), 1)};
        for (;;) {
            if (lx.atEnd()) break;
            lx.skipBlanks();
            const int c = lx.peek();
            if (c == ')' || c == '}' || c == '\n' || c == -1) break;
            const int ws = lx.bytePos;
            while (!lx.atEnd()) {
                const int d = lx.peek();
                if (d == ')' || d == '}' || d == ' ' || d == '\t' || d == '\n') break;
                lx.advance();
            }
            ch.push_back(mk(st, QStringLiteral("word"), ws, lx.bytePos));
        }
        if (lx.peek() == ')') ch.push_back(takeLeaf(st, QStringLiteral(")"), 1));
        skipNewlineChars(lx);
        return mk(st, QStringLiteral("array"), s, lx.bytePos, std::move(ch));
    }
    // Counts plain braces opened inside the operand. In "b{c}d}" the first "}" brings the depth
    // back to 0 and the second one ends the operand. A line feed ends it at any depth.
    int depth = 0;
    auto stopsHere = [&](int c) {
        if (c == '\n') return true;
        if (depth == 0 && (c == '}' || (stopAtSlash && c == '/'))) return true;
        return false;
    };
    if (mode == RestMode::regex) {
        const int s = lx.bytePos;
        while (lx.pos < lx.length && !stopsHere(lx.peek())) {
            const int c = lx.peek();
            if (c == '\\' && lx.pos + 1 < lx.length) {
                lx.advance();
                lx.advance();
            } else if (c == '"' || c == '\'') {
                skipQuoted(lx);
            } else if (c == '$' && (lx.peek(1) == '{' || lx.peek(1) == '(')) {
                skipBalancedGroup(lx);
            } else {
                if (c == '{') depth += 1;
                else if (c == '}' && depth > 0) depth -= 1;
                lx.advance();
            }
        }
        // The end is noted before the line feeds are skipped, so they do not become part of the
        // regex node.
        const int e = lx.bytePos;
        skipNewlineChars(lx);
        if (e == s) return nullptr;
        return mk(st, QStringLiteral("regex"), s, e);
    }
    Nodes pieces;
    int run = lx.bytePos;
    auto emitRun = [&] {
        if (lx.bytePos > run) pieces.push_back(mk(st, QStringLiteral("word"), run, lx.bytePos));
    };
    // Goes with emitRun: the text before a nested piece is emitted first, then the piece is added
    // and the next run starts behind it. The restart is needed even for null, which parseBacktick
    // returns for an empty pair it has consumed.
    auto add = [&](const TsNodePtr& n) {
        if (n) pieces.push_back(n);
        run = lx.bytePos;
    };
    while (lx.pos < lx.length && !stopsHere(lx.peek())) {
        const int c = lx.peek();
        const int n = lx.peek(1);
        if (c == '\\' && lx.pos + 1 < lx.length) {
            lx.advance();
            lx.advance();
        } else if (c == '$' && (n == '{' || n == '(' || n == '[')) {
            emitRun();
            add(parseDollarLike(st));
        } else if (c == '$' && n == '\'') {
            emitRun();
            const int s = lx.bytePos;
            lx.advance();
            lx.advance();
            while (lx.pos < lx.length && lx.peek() != '\'') {
                // A backslash takes the next character with it, so an escaped single quote does
                // not end this kind of string.
                if (lx.peek() == '\\' && lx.pos + 1 < lx.length) lx.advance();
                lx.advance();
            }
            if (lx.pos < lx.length) lx.advance();
            add(mk(st, QStringLiteral("ansi_c_string"), s, lx.bytePos));
        } else if (c == '$' && (isAsciiLetter(n) || n == '_' || isDigit(n) || isSpecialParam(n))) {
            emitRun();
            add(parseDollarLike(st));
        } else if (c == '"') {
            emitRun();
            add(parseDoubleQuoted(st));
        } else if (c == '\'') {
            emitRun();
            const int s = lx.bytePos;
            lx.advance();
            while (lx.pos < lx.length && lx.peek() != '\'') lx.advance();
            if (lx.pos < lx.length) lx.advance();
            add(mk(st, QStringLiteral("raw_string"), s, lx.bytePos));
        } else if ((c == '<' || c == '>') && n == '(') {
            emitRun();
            add(parseProcessSub(st));
        } else if (c == '`') {
            emitRun();
            add(parseBacktick(st));
        } else {
            if (c == '{') depth += 1;
            else if (c == '}' && depth > 0) depth -= 1;
            lx.advance();
        }
    }
    emitRun();
    skipNewlineChars(lx);
    // A leading blank-only word is dropped when something follows: "${a:- $b}" keeps only the
    // expansion. If the blank is the whole operand, as in "${a:- }", it stays.
    if (pieces.size() >= 2 && pieces.front()->type == QLatin1String("word") && isBlankOnly(pieces.front()->text)) {
        pieces.erase(pieces.begin());
    }
    return concatOrSingle(st, std::move(pieces));
}

// "@" and "*" count as whole-array marks only directly before "]". A "((" opens a compound node
// with its own closer, and everything else is read as arithmetic up to "]". The bracket itself is
// left to the caller.
TsNodePtr parseSubscriptIndexInline(ParseState& st) {
    Lexer& lx = st.lexer;
    lx.skipBlanks();
    if ((lx.peek() == '@' || lx.peek() == '*') && lx.peek(1) == ']') return takeLeaf(st, QStringLiteral("word"), 1);
    if (lx.lookingAt("((")) {
        TsNodePtr o = takeLeaf(st, QStringLiteral("(("), 2);
        Nodes ch{o};
        if (TsNodePtr e = parseArithTernary(st, "))", ArithMode::varMode)) ch.push_back(e);
        lx.skipBlanks();
        TsNodePtr c = closingLeaf(st, "))");
        ch.push_back(c);
        return mk(st, QStringLiteral("compound_statement"), o->startByte, c->endByte, std::move(ch));
    }
    return parseArithTernary(st, "]", ArithMode::wordMode);
}

// Offset or length of a substring expansion.
TsNodePtr parseSubstringPart(ParseState& st, const char* stop) {
    Lexer& lx = st.lexer;
    // A minus with a digit behind it is read as one number leaf. This serves "${a: -3}"; without
    // the blank, "${a:-3}" is a default value and does not get here.
    if (lx.peek() == '-' && isDigit(lx.peek(1))) {
        const int s = lx.bytePos;
        lx.advance();
        while (isDigit(lx.peek())) lx.advance();
        return mk(st, QStringLiteral("number"), s, lx.bytePos);
    }
    return parseArithTernary(st, stop, ArithMode::varMode);
}

// Reads what stands between "${" and "}" in a fixed order: prefix mark, name, subscript, then
// operator with operand. The nodes come back as a flat list, and the closing brace is left for
// parseDollarLike. Each early return leaves the cursor where that brace is expected.
Nodes parseExpansionBody(ParseState& st) {
    Lexer& lx = st.lexer;
    Nodes out;
    lx.skipBlanks();
    // "${#!}" is consumed without giving any child nodes.
    if (lx.lookingAt("#!}")) {
        lx.advance();
        lx.advance();
        return out;
    }
    if (lx.lookingAt("!#")) {
        // Only looks ahead until the "}" is confirmed: for "!#}" i stays 2, for "!##}" it becomes
        // 3. If no brace is found there, nothing has been consumed and the normal steps below
        // apply.
        int i = 2;
        if (lx.peek(i) == '#') ++i;
        if (lx.peek(i) == ' ') ++i;
        if (lx.peek(i) == '}') {
            for (int k = 0; k < i; ++k) lx.advance();
            return out;
        }
    }
    if (lx.peek() == '#') out.push_back(takeLeaf(st, QStringLiteral("#"), 1));
    {
        const int c = lx.peek(), n = lx.peek(1);
        // The mark is a prefix only when a name or digit follows, as in "${!ref}". In "${!}" it is
        // left for the name step below.
        if ((c == '!' || c == '=' || c == '~') && (isIdentStart(n) || isDigit(n))) {
            out.push_back(takeLeaf(st, QString(QChar(c)), 1));
        }
    }
    lx.skipBlanks();
    if (isIdentStart(lx.peek())) {
        const int s = lx.bytePos;
        while (isIdentChar(lx.peek())) lx.advance();
        out.push_back(mk(st, QStringLiteral("variable_name"), s, lx.bytePos));
    } else if (isDigit(lx.peek())) {
        const int s = lx.bytePos;
        while (isDigit(lx.peek())) lx.advance();
        out.push_back(mk(st, QStringLiteral("variable_name"), s, lx.bytePos));
    } else if (isSpecialParam(lx.peek())) {
        out.push_back(takeLeaf(st, QStringLiteral("special_variable_name"), 1));
    }
    if (lx.peek() == '[') {
        TsNodePtr o = takeLeaf(st, QStringLiteral("["), 1);
        TsNodePtr idx = parseSubscriptIndexInline(st);
        lx.skipBlanks();
        TsNodePtr c = closingLeaf(st, "]");
        if (!out.empty()) {
            TsNodePtr base = out.back();
            Nodes ch{base, o};
            if (idx) ch.push_back(idx);
            ch.push_back(c);
            // The last node is replaced by a subscript that contains it, so a prefix stays a
            // sibling: "${#a[@]}" gives "#" and then the subscript of a.
            out.back() = mk(st, QStringLiteral("subscript"), base->startByte, c->endByte, std::move(ch));
        }
    }
    lx.skipBlanks();
    const int c = lx.peek();
    const int n = lx.peek(1);
    // Covers the prefix listings "${!pre*}" and "${!pre@}", where the mark is the last thing
    // before the brace.
    if ((c == '*' || c == '@') && n == '}') {
        out.push_back(takeLeaf(st, QString(QChar(c)), 1));
        return out;
    }
    if (c == '@' && isIdentStart(n)) {
        // For a transformation such as "${a@Q}" only the "@" gets a leaf; the letters behind it
        // are stepped over.
        out.push_back(takeLeaf(st, QStringLiteral("@"), 1));
        while (isIdentChar(lx.peek())) lx.advance();
        return out;
    }
    if (c == ':') {
        if (n == '\n' || n == '}') {
            lx.advance();
            skipNewlineChars(lx);
            return out;
        }
        // A colon followed by one of these four characters is a two-character operator handled
        // below. Otherwise it starts a substring: "${a:1:2}" adds the offset 1 and the length 2,
        // and the colons get no leaf.
        if (n != '-' && n != '=' && n != '?' && n != '+') {
            lx.advance();
            lx.skipBlanks();
            if (TsNodePtr off = parseSubstringPart(st, ":}")) out.push_back(off);
            lx.skipBlanks();
            if (lx.peek() == ':') {
                lx.advance();
                lx.skipBlanks();
                if (TsNodePtr len = parseSubstringPart(st, "}")) out.push_back(len);
            }
            return out;
        }
    }
    switch (c) {
        case ':': case '#': case '%': case '/': case '^': case ',': case '-': case '=': case '?': case '+':
            break;
        // Any other character is left unread, and the caller then closes the expansion with an
        // empty leaf unless it is the "}".
        default:
            return out;
    }
    int opLen = 1;
    // A colon that gets this far is followed by "-", "=", "?" or "+", so the operator is two long.
    // The pattern and case operators are two long when doubled. A doubled "-" is not: "${a--1}"
    // has the operator "-" and the default "-1".
    if (c == ':') opLen = 2;
    else if ((c == '#' || c == '%' || c == '/' || c == '^' || c == ',') && n == c) opLen = 2;
    TsNodePtr op = takeLeaf(st, lx.src.mid(lx.pos, opLen), opLen);
    out.push_back(op);
    const QString o = op->type;
    if (o == QLatin1String("/") || o == QLatin1String("//")) {
        // An anchor directly after the operator, as in "${a/#x/y}", gets its own leaf and is not
        // part of the pattern.
        if (lx.peek() == '#' || lx.peek() == '%') out.push_back(takeLeaf(st, QString(QChar(lx.peek())), 1));
        if (lx.peek() == '"') out.push_back(parseDoubleQuoted(st));
        if (TsNodePtr r = parseExpansionRest(st, RestMode::regex, true)) out.push_back(r);
        // "${a/x}" has no replacement part and ends here; "${a/x/}" goes on, keeps the second
        // slash as a leaf and adds nothing for the empty replacement.
        if (lx.peek() != '/') return out;
        out.push_back(takeLeaf(st, QStringLiteral("/"), 1));
        TsNodePtr rep = parseExpansionRest(st, RestMode::replword, false);
        if (!rep) return out;
        // A command substitution followed by exactly one more piece is added as two children:
        // "${a/x/$(b)c}" gets the substitution and "c" directly. Other concatenations stay
        // wrapped.
        if (rep->type == QLatin1String("concatenation") && rep->children.size() == 2 &&
            rep->children.front()->type == QLatin1String("command_substitution")) {
            append(out, rep->children);
        } else {
            out.push_back(rep);
        }
        return out;
    }
    if (o == QLatin1String("#") || o == QLatin1String("##") || o == QLatin1String("%") || o == QLatin1String("%%")) {
        append(out, parseExpansionRegexSegmented(st));
        return out;
    }
    if (o == QLatin1String("^") || o == QLatin1String("^^") || o == QLatin1String(",") || o == QLatin1String(",,")) {
        if (TsNodePtr r = parseExpansionRest(st, RestMode::regex, false)) out.push_back(r);
        return out;
    }
    if (TsNodePtr w = parseExpansionRest(st, RestMode::word, false)) out.push_back(w);
    return out;
}

}  // namespace

// Reads whatever a dollar introduces, with the cursor on it. The longer openers are tested first,
// since "$((" also begins with "$(". At least the dollar is consumed in every case, which keeps
// the loops of the callers moving.
TsNodePtr parseDollarLike(ParseState& st) {
    DepthGuard guard(st);
    Lexer& lx = st.lexer;
    const int b = lx.bytePos;
    if (lx.lookingAt("$((")) {
        Nodes ch{takeLeaf(st, QStringLiteral("$(("), 3)};
        append(ch, parseArithCommaList(st, "))", ArithMode::varMode));
        lx.skipBlanks();
        TsNodePtr c = closingLeaf(st, "))");
        ch.push_back(c);
        return mk(st, QStringLiteral("arithmetic_expansion"), b, c->endByte, std::move(ch));
    }
    if (lx.lookingAt("$[")) {
        Nodes ch{takeLeaf(st, QStringLiteral("$["), 2)};
        append(ch, parseArithCommaList(st, "]", ArithMode::varMode));
        lx.skipBlanks();
        TsNodePtr c = closingLeaf(st, "]");
        ch.push_back(c);
        return mk(st, QStringLiteral("arithmetic_expansion"), b, c->endByte, std::move(ch));
    }
    if (lx.lookingAt("$(")) {
        TsNodePtr o = takeLeaf(st, QStringLiteral("$("), 2);
        Nodes stmts = parseStatements(st, ")");
        lx.skipBlanks();
        TsNodePtr c = closingLeaf(st, ")");
        if (stmts.size() == 1 && stmts.front()->type == QLatin1String("redirected_statement") &&
            stmts.front()->children.size() == 1 &&
            stmts.front()->children.front()->type == QLatin1String("file_redirect")) {
            stmts = {stmts.front()->children.front()};
        }
        Nodes ch{o};
        append(ch, stmts);
        ch.push_back(c);
        return mk(st, QStringLiteral("command_substitution"), b, c->endByte, std::move(ch));
    }
    if (lx.lookingAt("${")) {
        Nodes ch{takeLeaf(st, QStringLiteral("${"), 2)};
        append(ch, parseExpansionBody(st));
        TsNodePtr c = closingLeaf(st, "}");
        ch.push_back(c);
        return mk(st, QStringLiteral("expansion"), b, c->endByte, std::move(ch));
    }
    TsNodePtr dollar = takeLeaf(st, QStringLiteral("$"), 1);
    const int c = lx.peek();
    TsNodePtr name;
    // "$_" is the special parameter only if no further name character follows; "$_x" is the
    // variable _x.
    if (c == '_' && !isIdentChar(lx.peek(1))) {
        name = takeLeaf(st, QStringLiteral("special_variable_name"), 1);
    } else if (isIdentStart(c)) {
        const int s = lx.bytePos;
        while (isIdentChar(lx.peek())) lx.advance();
        name = mk(st, QStringLiteral("variable_name"), s, lx.bytePos);
    } else if (isDigit(c)) {
        // Takes a single digit, so "$10" is "$1" followed by the text "0".
        name = takeLeaf(st, QStringLiteral("variable_name"), 1);
    } else if (isSpecialParam(c)) {
        name = takeLeaf(st, QStringLiteral("special_variable_name"), 1);
    } else {
        // No name follows, so the plain dollar leaf is the result.
        return dollar;
    }
    return mk(st, QStringLiteral("simple_expansion"), b, name->endByte, {dollar, name});
}

// Reads statements up to the closing backtick, with the cursor on the opening one. Returns null if
// there are none, although the backticks have been consumed by then.
TsNodePtr parseBacktick(ParseState& st) {
    DepthGuard guard(st);
    Lexer& lx = st.lexer;
    const QString bt = QStringLiteral("`");
    TsNodePtr open = takeLeaf(st, bt, 1);
    // While this is above zero, parseWord ends at a backtick instead of opening a nested
    // substitution. Every way out of the loop is a break, so the matching decrement below it is
    // reached.
    st.backtickDepth += 1;
    Nodes stmts;
    for (;;) {
        lx.skipBlanks();
        if (lx.peek() == '`' || lx.atEnd()) break;
        const qint64 s = lx.saveLex();
        // Reads one token only to see what comes next. A line feed stays consumed; for anything
        // else the state is put back, so that parseAndOr starts at the beginning of the statement.
        const Token t = lx.nextToken(LexMode::cmd);
        if (t.type == TokenType::eof || t.type == TokenType::backtick) {
            lx.restoreLex(s);
            break;
        }
        if (t.type == TokenType::newline) continue;
        lx.restoreLex(s);
        TsNodePtr n = parseAndOr(st);
        // Without a statement there was no progress, and another round could repeat forever.
        if (!n) break;
        stmts.push_back(n);
        lx.skipBlanks();
        if (lx.peek() == '`') break;
        const qint64 s2 = lx.saveLex();
        const Token sep = lx.nextToken(LexMode::cmd);
        // ";" and "&" are kept as leaves between the statements, a line feed is dropped, and any
        // other token is given back for the next round.
        if (isOp(sep, ";") || isOp(sep, "&")) stmts.push_back(leaf(st, sep));
        else if (sep.type != TokenType::newline) lx.restoreLex(s2);
    }
    st.backtickDepth -= 1;
    // The closing mark is taken before the test for an empty body, so an empty pair is left behind
    // the cursor even when null is returned.
    TsNodePtr close = lx.peek() == '`' ? takeLeaf(st, bt, 1) : emptyLeaf(st, bt, lx.bytePos);
    if (stmts.empty()) return nullptr;
    Nodes ch{open};
    append(ch, stmts);
    ch.push_back(close);
    return mk(st, QStringLiteral("command_substitution"), open->startByte, close->endByte, std::move(ch));
}

// Returns null without consuming anything unless the cursor is on "<(" or ">(". The opener's own
// text becomes the type of the first leaf, which keeps the direction visible in the tree.
TsNodePtr parseProcessSub(ParseState& st) {
    Lexer& lx = st.lexer;
    if (!((lx.peek() == '<' || lx.peek() == '>') && lx.peek(1) == '(')) return nullptr;
    TsNodePtr o = takeLeaf(st, lx.src.mid(lx.pos, 2), 2);
    Nodes ch{o};
    append(ch, parseStatements(st, ")"));
    lx.skipBlanks();
    TsNodePtr c = closingLeaf(st, ")");
    ch.push_back(c);
    return mk(st, QStringLiteral("process_substitution"), o->startByte, c->endByte, std::move(ch));
}

}  // namespace tl::bashparse
