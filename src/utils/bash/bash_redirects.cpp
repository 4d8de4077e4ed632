// Redirects, heredoc bodies, assignments, declarations and unset of the bash parser.
#include "utils/bash/bash_parse_state.h"

namespace tl::bashparse {

namespace {

// Tells whether the next character can begin a redirect target, without consuming anything. End of
// input, a line feed, separators, parentheses and a closing brace cannot. tryParseRedirect asks
// before each target, so a bare operator ends up with no target child.
bool isRedirectLiteralStart(ParseState& st) {
    const Lexer& lx = st.lexer;
    const int c = lx.peek();
    switch (c) {
        case -1: case '\n': case '|': case '&': case ';': case '(': case ')': case '}':
            return false;
        // An angle bracket begins a target only as process substitution, such as "<(cmd)";
        // otherwise it is the operator of the next redirect.
        case '<': case '>':
            return lx.peek(1) == '(';
        // A closing bracket is ordinary word text unless the parse state marks it as the closer of
        // a test.
        case ']':
            return !st.testCloserBracket;
        default:
            break;
    }
    if (isDigit(c)) {
        int i = 0;
        while (isDigit(lx.peek(i))) ++i;
        // Digits that touch an angle bracket are the descriptor of the next redirect. In "> out
        // 2>err" the scan at "2" stops with i = 1 on ">", so "2" is not taken as a second target;
        // in "> 12" it is followed by no bracket and is a target.
        if (lx.peek(i) == '<' || lx.peek(i) == '>') return false;
    }
    return true;
}

bool isHeredocDelimChar(int c) {
    switch (c) {
        case -1: case ' ': case '\t': case '\n': case '<': case '>': case '|': case '&': case ';': case '(':
        case ')': case '\'': case '"': case '`': case '\\':
            return false;
        default:
            return true;
    }
}

// An ERROR leaf over the rest of the line (the line feed excluded); null when it is empty.
TsNodePtr restOfLineError(ParseState& st) {
    Lexer& lx = st.lexer;
    const int s = lx.bytePos;
    while (!lx.atEnd() && lx.peek() != '\n') lx.advance();
    if (lx.bytePos == s) return nullptr;
    return mk(st, QStringLiteral("ERROR"), s, lx.bytePos);
}

// Builds the heredoc_redirect node for the operator line only. The lexer must stand just after the
// operator. The delimiter is queued in pendingHeredocs, and scanPendingBodies later fills in the
// byte ranges of the body. Whatever follows the delimiter on the line, such as file redirects, a
// pipeline or extra words, becomes a child of this node.
TsNodePtr parseHeredocStart(ParseState& st, TsNodePtr fd, const Token& opTok) {
    Lexer& lx = st.lexer;
    const int start = fd ? fd->startByte : opTok.startByte;
    Nodes ch;
    if (fd) ch.push_back(fd);
    ch.push_back(leaf(st, opTok));
    lx.skipBlanks();
    const int delimStart = lx.bytePos;
    HeredocPending entry;
    entry.stripTabs = opTok.value == QLatin1String("<<-");
    const int c = lx.peek();
    if (c == '\'' || c == '"') {
        lx.advance();
        // Delimiter text is cut with pos, which indexes the QString, while node ranges use
        // bytePos. The two differ once the source holds non-ASCII characters, so they must not be
        // mixed.
        const int from = lx.pos;
        while (!lx.atEnd() && lx.peek() != c) lx.advance();
        entry.delimiter = lx.src.mid(from, lx.pos - from);
        if (!lx.atEnd()) lx.advance();
        entry.quoted = true;
    } else if (c == '\\') {
        lx.advance();
        const int from = lx.pos;
        // The character right after the backslash is taken whatever it is, except a line feed;
        // after that only identifier characters extend the delimiter. So "\EOF" gives "EOF" and
        // marks it quoted.
        if (!lx.atEnd() && lx.peek() != '\n') lx.advance();
        while (isIdentChar(lx.peek())) lx.advance();
        entry.delimiter = lx.src.mid(from, lx.pos - from);
        entry.quoted = true;
    } else {
        const int from = lx.pos;
        while (isHeredocDelimChar(lx.peek())) lx.advance();
        entry.delimiter = lx.src.mid(from, lx.pos - from);
    }
    ch.push_back(mk(st, QStringLiteral("heredoc_start"), delimStart, lx.bytePos));
    lx.pendingHeredocs.push_back(entry);

    // Moves the children out, so it may run only once; each call is therefore part of a return.
    auto done = [&](int end) { return mk(st, QStringLiteral("heredoc_redirect"), start, end, std::move(ch)); };
    for (;;) {
        lx.skipBlanks();
        const int k = lx.peek();
        // Blanks were skipped just before, so trailing blanks fall inside the node, while the line
        // feed stays unread for the body scan.
        if (k == '\n' || k == -1) return done(lx.bytePos);
        if (k == '>' || k == '<' || isDigit(k)) {
            const qint64 s = lx.saveLex();
            TsNodePtr r = tryParseRedirect(st, false);
            if (r && r->type == QLatin1String("file_redirect")) {
                ch.push_back(r);
                continue;
            }
            // A digit may be a plain word, as in "<<EOF 5", so the position goes back and the
            // branches below get a look at the same character.
            lx.restoreLex(s);
        }
        // The first bar is consumed without a leaf; only bars between commands get one. For "<<EOF
        // | a | b" the pipeline node holds a, the bar and b, and starts at a. A single command is
        // wrapped in a pipeline too.
        if (k == '|' && lx.peek(1) != '|') {
            lx.advance();
            Nodes cmds;
            for (;;) {
                TsNodePtr cmd = parseCommand(st);
                if (!cmd) break;
                cmds.push_back(cmd);
                lx.skipBlanks();
                if (lx.peek() == '|' && lx.peek(1) != '|') {
                    cmds.push_back(takeLeaf(st, QStringLiteral("|"), 1));
                } else {
                    break;
                }
            }
            if (!cmds.empty()) {
                const int a = cmds.front()->startByte, b = cmds.back()->endByte;
                ch.push_back(mk(st, QStringLiteral("pipeline"), a, b, std::move(cmds)));
            }
            continue;
        }
        // The operator leaves no node of its own; the command after it becomes a direct child of
        // the heredoc redirect.
        if ((k == '&' && lx.peek(1) == '&') || (k == '|' && lx.peek(1) == '|')) {
            lx.advance();
            lx.advance();
            lx.skipBlanks();
            if (TsNodePtr cmd = parseCommand(st)) ch.push_back(cmd);
            continue;
        }
        if (k == '&' || k == ';' || k == '(' || k == ')') {
            // Cannot be null here: k is a real character other than a line feed, so the error leaf
            // covers at least that one.
            TsNodePtr err = restOfLineError(st);
            ch.push_back(err);
            return done(err->endByte);
        }
        if (TsNodePtr w = parseWord(st)) {
            ch.push_back(w);
            continue;
        }
        if (TsNodePtr err = restOfLineError(st)) {
            ch.push_back(err);
            return done(err->endByte);
        }
        return done(lx.bytePos);
    }
}

}  // namespace

// Parses one redirect, with an optional descriptor before it. When the next token is no redirect
// operator it returns null and puts the lexer back to where it stood, before the blanks. With
// greedy set, a file operator collects targets for as long as they parse, so "> a b" yields both;
// otherwise it stops after one.
TsNodePtr tryParseRedirect(ParseState& st, bool greedy) {
    Lexer& lx = st.lexer;
    const qint64 saved = lx.saveLex();
    lx.skipBlanks();
    TsNodePtr fd;
    if (isDigit(lx.peek())) {
        int i = 0;
        while (isDigit(lx.peek(i))) ++i;
        // The digits must touch the operator. "2>err" gives a descriptor leaf for "2", whereas in
        // "2 > err" the digit is left to be read as a token that is no operator, and the call
        // returns null.
        if (lx.peek(i) == '>' || lx.peek(i) == '<') fd = takeLeaf(st, QStringLiteral("file_descriptor"), i);
    }
    const Token t = lx.nextToken(LexMode::arg);
    if (t.type != TokenType::op) {
        lx.restoreLex(saved);
        return nullptr;
    }
    const QStringView v = t.value;
    const int start = fd ? fd->startByte : t.startByte;
    Nodes ch;
    if (fd) ch.push_back(fd);
    if (v == QLatin1String("<<<")) {
        ch.push_back(leaf(st, t));
        lx.skipBlanks();
        if (TsNodePtr w = parseWord(st)) ch.push_back(w);
        // The node ends at its last child, so without a word it ends at the operator and excludes
        // the blanks already skipped.
        const int end = ch.back()->endByte;
        return mk(st, QStringLiteral("herestring_redirect"), start, end, std::move(ch));
    }
    // The closing forms are complete by themselves, so a target is optional. If none parses, the
    // lexer returns to the point after the blanks.
    if (v == QLatin1String("<&-") || v == QLatin1String(">&-")) {
        ch.push_back(leaf(st, t));
        lx.skipBlanks();
        const qint64 afterBlanks = lx.saveLex();
        TsNodePtr target = isRedirectLiteralStart(st) ? parseWord(st) : nullptr;
        if (target) ch.push_back(target);
        else lx.restoreLex(afterBlanks);
        const int end = ch.back()->endByte;
        return mk(st, QStringLiteral("file_redirect"), start, end, std::move(ch));
    }
    static const char* kFileOps[] = {">", ">>", ">&", ">|", "&>", "&>>", "<", "<&"};
    for (const char* o : kFileOps) {
        if (v != QLatin1String(o)) continue;
        ch.push_back(leaf(st, t));
        int targets = 0;
        for (;;) {
            lx.skipBlanks();
            if (!isRedirectLiteralStart(st)) break;
            if (!greedy && targets >= 1) break;
            // isRedirectLiteralStart has already refused an angle bracket without a parenthesis,
            // so one seen here belongs to a process substitution.
            TsNodePtr target = ((lx.peek() == '<' || lx.peek() == '>') && lx.peek(1) == '(') ? parseProcessSub(st)
                                                                                             : parseWord(st);
            if (!target) break;
            ch.push_back(target);
            ++targets;
        }
        const int end = ch.back()->endByte;
        return mk(st, QStringLiteral("file_redirect"), start, end, std::move(ch));
    }
    if (v == QLatin1String("<<") || v == QLatin1String("<<-")) return parseHeredocStart(st, fd, t);
    lx.restoreLex(saved);
    return nullptr;
}

// Gathers the redirects that follow an already parsed node. With none it returns the node itself;
// otherwise it wraps both in a redirected_statement reaching from the node to the last redirect.
// The node must not be null once a redirect is found, since its start byte is read.
TsNodePtr maybeRedirect(ParseState& st, TsNodePtr node, bool allowHerestring) {
    Lexer& lx = st.lexer;
    Nodes redirects;
    for (;;) {
        lx.skipBlanks();
        const qint64 s = lx.saveLex();
        TsNodePtr r = tryParseRedirect(st, false);
        if (!r) break;
        if (!allowHerestring && r->type == QLatin1String("herestring_redirect")) {
            // Rewinds so the here-string stays unread for the caller; redirects collected before
            // it are kept.
            lx.restoreLex(s);
            break;
        }
        redirects.push_back(r);
    }
    if (redirects.empty()) return node;
    Nodes ch{node};
    append(ch, redirects);
    const int end = ch.back()->endByte;
    return mk(st, QStringLiteral("redirected_statement"), node->startByte, end, std::move(ch));
}

// Finds the body and end marker of a queued heredoc and stores them as byte offsets. The lexer
// must be at the start of the first body line. For "<<-EOF" with the body "hi", a line feed, a tab
// and "EOF", counted from byte 0, bodyEnd is 3, endStart 4 and endEnd 7.
void scanPendingBodies(ParseState& st) {
    Lexer& lx = st.lexer;
    for (auto& e : lx.pendingHeredocs) {
        e.bodyStart = lx.bytePos;
        while (!lx.atEnd()) {
            const int lineStart = lx.bytePos;
            const qint64 lineSaved = lx.saveLex();
            if (e.stripTabs) {
                while (lx.peek() == '\t') lx.advance();
            }
            const int d = int(e.delimiter.size());
            // The length check keeps the comparison inside the source. An empty delimiter has d =
            // 0 and therefore matches the first empty line.
            const bool startsWith = lx.pos + d <= lx.length && QStringView(lx.src).mid(lx.pos, d) == e.delimiter;
            const int after = startsWith ? lx.peek(d) : 0;
            // The marker must fill the line: "EOF2" or "EOF" with a trailing space is still body
            // text. A carriage return is accepted so that CRLF input ends its heredoc.
            if (startsWith && (after == -1 || after == '\n' || after == '\r')) {
                // The body stops at the start of the line, so tabs stripped before the marker
                // belong to neither the body nor the marker.
                e.bodyEnd = lineStart;
                e.endStart = lx.bytePos;
                for (int i = 0; i < d && !lx.atEnd(); ++i) lx.advance();
                e.endEnd = lx.bytePos;
                if (lx.peek() == '\n') lx.advance();
                return;
            }
            lx.restoreLex(lineSaved);
            while (!lx.atEnd() && lx.peek() != '\n') lx.advance();
            if (!lx.atEnd()) lx.advance();
        }
        // No marker before the end of input: the body takes everything left and the marker range
        // is empty.
        e.bodyEnd = e.endStart = e.endEnd = lx.bytePos;
    }
}

// Entry for a lexer still on the operator line: it drops the rest of that line, then scans. Code
// that is already at a line start must call scanPendingBodies instead, or the first body line is
// lost.
void scanHeredocBodies(ParseState& st) {
    Lexer& lx = st.lexer;
    while (!lx.atEnd() && lx.peek() != '\n') lx.advance();
    if (!lx.atEnd()) lx.advance();
    scanPendingBodies(st);
}

// Splits the byte range from start up to end into expansions and the text between them, then
// restores the lexer, so it can run at any point of the parse. A body without expansions gives an
// empty list. Text before the first expansion gets no node: "a $x b" plus a line feed gives a
// simple_expansion at 2 to 4 and heredoc_content at 4 to 7.
Nodes parseHeredocBodyContent(ParseState& st, int start, int end) {
    Lexer& lx = st.lexer;
    const qint64 saved = lx.saveLex();
    lx.restoreLexToByte(start);
    Nodes out;
    int pending = start;
    bool seen = false;
    while (lx.bytePos < end && !lx.atEnd()) {
        const int c = lx.peek();
        if (c == '\\') {
            const int n = lx.peek(1);
            lx.advance();
            // Steps over the escaped character too, so "\$x" does not start an expansion. Before
            // other characters the backslash is plain text.
            if ((n == '$' || n == '`' || n == '\\') && !lx.atEnd()) lx.advance();
            continue;
        }
        if (c == '$' || c == '`') {
            const int before = lx.bytePos;
            TsNodePtr r = c == '$' ? parseDollarLike(st) : parseBacktick(st);
            // Other results, or null, leave pending where it was, so their bytes stay part of the
            // surrounding content.
            if (r && (r->type == QLatin1String("simple_expansion") || r->type == QLatin1String("expansion") ||
                      r->type == QLatin1String("command_substitution") ||
                      r->type == QLatin1String("arithmetic_expansion"))) {
                // The start check avoids an empty content node between adjacent expansions such as
                // "$a$b".
                if (seen && r->startByte > pending) out.push_back(mk(st, QStringLiteral("heredoc_content"), pending, before));
                out.push_back(r);
                pending = lx.bytePos;
                // The line feed that ends an expansion's line belongs to no content node.
                if (lx.peek() == '\n' && pending < end) pending += 1;
                seen = true;
            }
            continue;
        }
        lx.advance();
    }
    if (seen) out.push_back(mk(st, QStringLiteral("heredoc_content"), pending, end));
    lx.restoreLex(saved);
    return out;
}

// ------------------------------------------------------------------ assignments

namespace {

// Classifies the index by its text alone, without running the lexer. Digits give a number, "$i" or
// a special parameter gives a simple_expansion with two children, and the rest, such as "i+1" or
// "${i}", becomes one word.
TsNodePtr parseSubscriptIndex(ParseState& st, int start, int end) {
    const QString text = sliceBytes(st, start, end);
    if (isDigitsText(text)) return mk(st, QStringLiteral("number"), start, end);
    if (text.size() >= 2 && text.at(0) == u'$' && isIdentStart(text.at(1).unicode())) {
        bool ident = true;
        // Starts at 2 because position 1 was checked above. "$i+1" fails at the plus sign and
        // falls through to a word.
        for (int i = 2; i < text.size(); ++i) ident = ident && isIdentChar(text.at(i).unicode());
        if (ident) {
            TsNodePtr d = mk(st, QStringLiteral("$"), start, start + 1);
            TsNodePtr v = mk(st, QStringLiteral("variable_name"), start + 1, end);
            return mk(st, QStringLiteral("simple_expansion"), start, end, {d, v});
        }
    }
    if (text.size() == 2 && text.at(0) == u'$' && isSpecialParam(text.at(1).unicode())) {
        TsNodePtr d = mk(st, QStringLiteral("$"), start, start + 1);
        TsNodePtr v = mk(st, QStringLiteral("special_variable_name"), start + 1, end);
        return mk(st, QStringLiteral("simple_expansion"), start, end, {d, v});
    }
    return mk(st, QStringLiteral("word"), start, end);
}

// Angle brackets count as ends so that declare and unset operand loops leave redirects unread.
bool endsOperandList(int c) {
    switch (c) {
        case -1: case '\n': case ';': case '&': case '|': case ')': case '<': case '>':
            return true;
        default:
            return false;
    }
}

}  // namespace

// Accepts a name, an optional subscript, then "=" or "+=", and an optional value. Anything else
// returns null with the lexer back before the blanks, which lets parseDeclaration try it first and
// fall back to other readings.
TsNodePtr tryParseAssignment(ParseState& st) {
    Lexer& lx = st.lexer;
    const qint64 saved = lx.saveLex();
    lx.skipBlanks();
    if (!isIdentStart(lx.peek())) {
        lx.restoreLex(saved);
        return nullptr;
    }
    const int nameStart = lx.bytePos;
    while (isIdentChar(lx.peek())) lx.advance();
    const int nameEnd = lx.bytePos;
    int openByte = -1, closeByte = -1;
    if (lx.peek() == '[') {
        openByte = lx.bytePos;
        // Counting depth keeps nested brackets together: in "a[b[1]]=x" the first closer brings
        // depth from 2 to 1, and only the second ends the subscript.
        int depth = 0;
        while (!lx.atEnd()) {
            const int c = lx.peek();
            if (c == '[') depth += 1;
            else if (c == ']') depth -= 1;
            if (c == ']' && depth == 0) {
                closeByte = lx.bytePos;
                lx.advance();
                break;
            }
            lx.advance();
        }
    }
    QString opText;
    // A doubled equals sign is a comparison, so "a==b" is not an assignment.
    if (lx.peek() == '=' && lx.peek(1) != '=') opText = QStringLiteral("=");
    else if (lx.peek() == '+' && lx.peek(1) == '=') opText = QStringLiteral("+=");
    if (opText.isEmpty() || (openByte >= 0 && closeByte < 0)) {
        lx.restoreLex(saved);
        return nullptr;
    }
    TsNodePtr name = mk(st, QStringLiteral("variable_name"), nameStart, nameEnd);
    if (openByte >= 0) {
        TsNodePtr o = mk(st, QStringLiteral("["), openByte, openByte + 1);
        TsNodePtr idx = parseSubscriptIndex(st, openByte + 1, closeByte);
        TsNodePtr c = mk(st, QStringLiteral("]"), closeByte, closeByte + 1);
        name = mk(st, QStringLiteral("subscript"), nameStart, closeByte + 1, {name, o, idx, c});
    }
    TsNodePtr op = takeLeaf(st, opText, int(opText.size()));
    Nodes ch{name, op};
    const int c = lx.peek();
    if (c == '(') {
        const Token ot = lx.nextToken(LexMode::cmd);
        TsNodePtr o = leaf(st, QStringLiteral("("), ot);
        Nodes arr{o};
        for (;;) {
            lx.skipBlanks();
            if (lx.peek() == ')') break;
            TsNodePtr w = parseWord(st);
            if (!w) break;
            arr.push_back(w);
        }
        const Token ct = lx.nextToken(LexMode::cmd);
        TsNodePtr cl = isOp(ct, ")") ? leaf(st, QStringLiteral(")"), ct) : emptyLeaf(st, QStringLiteral(")"), o->endByte);
        arr.push_back(cl);
        ch.push_back(mk(st, QStringLiteral("array"), o->startByte, cl->endByte, std::move(arr)));
    } else if (!(c == -1 || c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == ')' ||
                 c == '}')) {
        if (TsNodePtr w = parseWord(st)) ch.push_back(w);
    }
    const int end = ch.back()->endByte;
    return mk(st, QStringLiteral("variable_assignment"), nameStart, end, std::move(ch));
}

// Digits right before ">" or "<" are the descriptor of a redirect, not an operand.
bool atDescriptorRedirect(const Lexer& lx) {
    int i = 0;
    while (isDigit(lx.peek(i))) ++i;
    return i > 0 && (lx.peek(i) == '>' || lx.peek(i) == '<');
}

// Parses the operands after a declaration keyword. In "declare -x FOO=1 bar" the children after
// the keyword are a word, a variable_assignment and a variable_name. Redirects and separators are
// left unread.
TsNodePtr parseDeclaration(ParseState& st, const Token& kw) {
    Lexer& lx = st.lexer;
    Nodes ch{leaf(st, kw)};
    for (;;) {
        lx.skipBlanks();
        const int c = lx.peek();
        if (endsOperandList(c) || atDescriptorRedirect(lx)) break;
        // Must come before the plain token read below, which would not split name, operator and
        // value. A failed try restores the lexer, so c still describes the next character.
        if (TsNodePtr a = tryParseAssignment(st)) {
            ch.push_back(a);
            continue;
        }
        if (c == '"' || c == '\'' || c == '$') {
            TsNodePtr w = parseWord(st);
            if (!w) break;
            ch.push_back(w);
            continue;
        }
        const qint64 s = lx.saveLex();
        const Token t = lx.nextToken(LexMode::arg);
        if (t.type != TokenType::word && t.type != TokenType::number) {
            // Puts back a token that is no operand, so the caller sees it again.
            lx.restoreLex(s);
            break;
        }
        const int first = t.value.isEmpty() ? -1 : int(t.value.at(0).unicode());
        QString type = QStringLiteral("word");
        if (first != '-' && isIdentStart(first)) type = QStringLiteral("variable_name");
        ch.push_back(leaf(st, type, t));
    }
    const int end = ch.back()->endByte;
    const int start = ch.front()->startByte;
    return mk(st, QStringLiteral("declaration_command"), start, end, std::move(ch));
}

// Plain words become variable names while options stay words: "unset -v FOO" gives a word and a
// variable_name. Operands that parse to another node type, such as expansions, are kept unchanged.
TsNodePtr parseUnset(ParseState& st, const Token& kw) {
    Lexer& lx = st.lexer;
    Nodes ch{leaf(st, QStringLiteral("unset"), kw)};
    for (;;) {
        lx.skipBlanks();
        if (endsOperandList(lx.peek()) || atDescriptorRedirect(lx)) break;
        TsNodePtr w = parseWord(st);
        if (!w) break;
        if (w->type == QLatin1String("word") && !w->text.startsWith(u'-')) {
            w = mk(st, QStringLiteral("variable_name"), w->startByte, w->endByte);
        }
        ch.push_back(w);
    }
    const int end = ch.back()->endByte;
    const int start = ch.front()->startByte;
    return mk(st, QStringLiteral("unset_command"), start, end, std::move(ch));
}

}  // namespace tl::bashparse
