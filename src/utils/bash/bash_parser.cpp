/*
 * Builds a syntax tree from bash source by recursive descent. parseBashSource sets up a
 * ParseState, and parseProgram works down through statement lists, and-or lists, pipelines and
 * commands to words. All of these routines share one lexer cursor: they read a token ahead and put
 * it back with saveLex and restoreLex when it belongs to someone else. A null node or an empty
 * list means that nothing was recognised, and most missing closers or keywords are tolerated.
 * Nodes are made by mk, which charges the budget; running out throws, and the whole parse yields
 * null.
 */
#include "utils/bash/bash_parse_state.h"

#include <cstring>

#include <QElapsedTimer>

#include <algorithm>

namespace tl {

// The range is half open and counted in UTF-8 bytes, not characters: the word "ls" at the start of
// the source prints as TsNode(word, 0..2).
QString TsNode::toString() const {
    return QStringLiteral("TsNode(%1, %2..%3)").arg(type).arg(startByte).arg(endByte);
}

// Works out the UTF-8 size from the UTF-16 units without encoding anything. For example "a" counts
// 1, "é" 2, "€" 3 and an emoji, which takes two units, 4.
int byteLengthUtf8(const QString& s) {
    int n = 0;
    const int len = int(s.size());
    for (int i = 0; i < len; ++i) {
        const char16_t u = s.at(i).unicode();
        if (u <= 0x7F) {
            n += 1;
        } else if (u <= 0x7FF) {
            n += 2;
        } else if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate stands for its whole pair: the four bytes are counted here and the
            // low half is stepped over, or it would add three more.
            n += 4;
            ++i;
        } else {
            n += 3;
        }
    }
    return n;
}

namespace {

// The source as a string that owns its buffer, so that node texts can share it: a literal or
// raw-data string has no buffer of its own to share.
QString owningCopy(const QString& source) {
    // A null d means the string has no reference-counted buffer behind it. sharedMid relies on
    // that count to keep the characters alive, so such a source is copied once here.
    if (source.data_ptr().d) return source;
    return QString(source.constData(), source.size());
}

}  // namespace

// A non-ASCII character takes more UTF-8 bytes than UTF-16 units (2 or 3 against 1, 4 against 2),
// so equal totals prove that the source is pure ASCII. Byte offsets are then string indices as
// well, which sliceBytes and mk use as a shortcut. The lexer gets the same flag and must agree
// with it.
ParseState::ParseState(const QString& source, std::function<qint64()> elapsed)
    : lexer(source), src(owningCopy(source)), elapsedMs(std::move(elapsed)) {
    srcBytes = byteLengthUtf8(source);
    asciiOnly = srcBytes == source.size();
    lexer.asciiOnly = asciiOnly;
}

// Hands out memory by moving an offset through the newest block. _used starts at kBlock, so the
// first request for a node finds no room and makes the first block. What is left of a block when
// the next one starts stays unused.
void* NodeArena::take(std::size_t bytes) {
    constexpr std::size_t align = alignof(std::max_align_t);
    // Rounds up to a multiple of the strictest ordinary alignment, so the next piece starts
    // aligned too: with an alignment of 16, 40 bytes become 48 and 48 stay 48.
    bytes = (bytes + align - 1) & ~(align - 1);
    if (_used + bytes > kBlock) {
        // A request larger than kBlock gets a block of its own size. _used then ends above kBlock,
        // so the request after it opens a fresh block. Growing _blocks moves only the pointers, so
        // memory already handed out stays where it is.
        _blocks.emplace_back(new std::byte[std::max(kBlock, bytes)]);  // left uninitialised: nodes are built in it
        _used = 0;
    }
    void* at = _blocks.back().get() + _used;
    _used += bytes;
    return at;
}

namespace bashparse {

// Charges one node. The count includes nodes of attempts that were later rewound, so backtracking
// uses up budget as well. Node 50000 still passes and node 50001 throws.
void checkBudget(ParseState& st) {
    st.nodeCount += 1;
    if (st.nodeCount > kMaxNodes) {
        st.aborted = true;
        throw BudgetAbort{};
    }
    // Reads the clock on every 128th node only, to keep the check cheap. A parse of fewer than 128
    // nodes is therefore never timed here.
    if ((st.nodeCount & 127) == 0 && st.elapsedMs() > kMaxMillis) {
        st.aborted = true;
        throw BudgetAbort{};
    }
}

namespace {

// What src.mid(pos, n) holds, sharing src's buffer instead of copying it: a tree's texts are
// then neither copied nor freed one by one, and a text kept after its tree (a node's, or a
// copy of it) keeps the buffer alive as any shared string does. Such a text is not followed by
// a '\0' (size() ends it, as for a string made with fromRawData); changing it detaches it.
QString sharedMid(const QString& src, qsizetype pos, qsizetype n) {
    const QStringView part = QStringView(src).mid(pos, n);
    // Null and empty are kept apart, as QString::mid does: a position past the end gives a null
    // string, while a zero-length slice inside the source gives an empty one that is not null.
    if (part.isNull()) return {};
    if (part.isEmpty()) return QString(0, QChar());
    if (part.size() == src.size()) return src;
    // Copying the data pointer adds a reference to the whole buffer; the copy's start and length
    // are then narrowed to the slice. This needs src to own its buffer, which owningCopy has seen
    // to.
    QString::DataPointer shared(src.data_ptr());
    shared.ptr = const_cast<char16_t*>(part.utf16());
    shared.size = part.size();
    return QString(std::move(shared));
}

}  // namespace

// Returns the source text between two byte offsets. For ASCII the offsets index the string
// directly; otherwise they are first turned into UTF-16 positions. A range that covers the whole
// source shares src as it is.
QString sliceBytes(ParseState& st, int a, int b) {
    if (a <= 0 && b >= st.srcBytes) return st.src;
    if (st.asciiOnly) return sharedMid(st.src, a, b - a);
    const auto& idx = st.lexer.byteAt();
    const auto first = idx.begin();
    const auto last = idx.end();
    // byteAt() is searched as a sorted table of the byte offset at which each unit starts. In "é
    // x" the units start at 0, 2 and 3, so bytes 2 to 4 give i at index 1 and j at index 3, which
    // is " x". The second search starts from i, so the length cannot come out negative.
    auto i = std::lower_bound(first, last, uint32_t(std::max(0, a)));
    auto j = std::lower_bound(i, last, uint32_t(std::max(0, b)));
    return sharedMid(st.src, int(i - first), int(j - i));
}

// The one place where nodes are made; leaf, takeLeaf and emptyLeaf end up here. It charges the
// budget before it allocates, so a refused node costs no memory. A zero-width node is given no
// text. The offsets are bytes, and the children are expected in their final order.
TsNodePtr mk(ParseState& st, const QString& type, int start, int end, Nodes children) {
    checkBudget(st);
    // A node that would end before it starts means the parse lost its footing (an
    // expansion ran past the end of a heredoc body); the whole parse is given up.
    if (end < start) throw BudgetAbort{};
    // allocate_shared puts the node and its control block into one piece of arena memory. The node
    // is handed the arena too, for its child list.
    auto n = std::allocate_shared<TsNode>(NodeAllocator<TsNode>(st.arena.get()), st.arena.get());
    n->type = type;
    n->startByte = start;
    n->endByte = end;
    // Sharing a text that is already at hand saves copying it: a node that only wraps its one
    // child has the child's text, and an anonymous leaf has its type's.
    if (start == end) {
    } else if (children.size() == 1 && children.front()->startByte == start && children.front()->endByte == end) {
        n->text = children.front()->text;
    } else if (st.asciiOnly && type.size() == end - start && QStringView(st.src).mid(start, end - start) == type) {
        // Needs ASCII because start is used as a string index and the type's length is compared
        // with a byte count. A ";" leaf at bytes 5 to 6 matches its type and shares that string
        // instead of slicing the source.
        n->text = type;
    } else {
        n->text = sliceBytes(st, start, end);
    }
    // Filling the list from a known range sizes it in one step. That matters here, since memory a
    // growing list leaves behind is not reused by the arena. The move iterators hand the pointers
    // over without touching their reference counts.
    n->children.assign(std::make_move_iterator(children.begin()), std::make_move_iterator(children.end()));
    return n;
}

TsNodePtr leaf(ParseState& st, const QString& type, const Token& tok) {
    return mk(st, type, tok.startByte, tok.endByte);
}

// Text outside the table, such as an unusual operator, is still accepted and copied. For text in
// the table the leaf's type and its text end up sharing one constant, through the type comparison
// in mk.
QString anonymousType(QStringView text) {
    // The operators, brackets and keywords that anonymous leaves are made of, so that making
    // one shares a constant string rather than copying its text.
    static const QString kTexts[] = {
        QStringLiteral(";"), QStringLiteral("&"), QStringLiteral("&&"), QStringLiteral("||"),
        QStringLiteral("|"), QStringLiteral("|&"), QStringLiteral(";;"), QStringLiteral(";&"),
        QStringLiteral(";;&"), QStringLiteral("("), QStringLiteral(")"), QStringLiteral("(("),
        QStringLiteral("))"), QStringLiteral("{"), QStringLiteral("}"), QStringLiteral("["),
        QStringLiteral("]"), QStringLiteral("[["), QStringLiteral("]]"), QStringLiteral("!"),
        QStringLiteral(">"), QStringLiteral(">>"), QStringLiteral("<"), QStringLiteral("<<"),
        QStringLiteral("<<-"), QStringLiteral("<<<"), QStringLiteral(">&"), QStringLiteral("<&"),
        QStringLiteral(">&-"), QStringLiteral("<&-"), QStringLiteral(">|"), QStringLiteral("&>"),
        QStringLiteral("&>>"), QStringLiteral("if"), QStringLiteral("then"), QStringLiteral("elif"),
        QStringLiteral("else"), QStringLiteral("fi"), QStringLiteral("for"), QStringLiteral("select"),
        QStringLiteral("in"), QStringLiteral("do"), QStringLiteral("done"), QStringLiteral("while"),
        QStringLiteral("until"), QStringLiteral("case"), QStringLiteral("esac"), QStringLiteral("function"),
        QStringLiteral("export"), QStringLiteral("declare"), QStringLiteral("typeset"), QStringLiteral("readonly"),
        QStringLiteral("local"), QStringLiteral("unset"), QStringLiteral("unsetenv"), QStringLiteral("="),
        QStringLiteral("$"), QStringLiteral("${"), QStringLiteral("$("), QStringLiteral("$(("),
        QStringLiteral("`"), QStringLiteral("\""), QStringLiteral("<("), QStringLiteral(">("),
    };
    // The length is compared first, so most entries are rejected without looking at their
    // characters. The table is built once, on the first call.
    for (const QString& t : kTexts) {
        if (t.size() == text.size() && t == text) return t;
    }
    return text.toString();
}

TsNodePtr leaf(ParseState& st, const Token& tok) {
    return mk(st, anonymousType(tok.value), tok.startByte, tok.endByte);
}

// Steps by characters rather than tokens, so it can take half of what the lexer would read as one
// operator, such as the first ")" of "))". The width comes from bytePos and not from nChars, and
// the leaf is shorter than asked when the input ends first.
TsNodePtr takeLeaf(ParseState& st, const QString& type, int nChars) {
    const int s = st.lexer.bytePos;
    for (int i = 0; i < nChars && !st.lexer.atEnd(); ++i) st.lexer.advance();
    return mk(st, type, s, st.lexer.bytePos);
}

// Checks the token type as well as the text, so a word that happens to have the same spelling does
// not count as an operator.
bool isOp(const Token& t, const char* text) { return t.type == TokenType::op && equalsAscii(t.value, text); }

// Takes an int because it is meant for what the lexer's peek returns, where -1 stands for the end
// of input; that value falls through to false.
bool isSpecialParam(int c) {
    switch (c) {
        case '?': case '$': case '@': case '*': case '#': case '-': case '!': case '_':
            return true;
        default:
            return false;
    }
}

bool isDigitsText(const QString& s) {
    if (s.isEmpty()) return false;
    for (QChar c : s) {
        if (!isDigit(c.unicode())) return false;
    }
    return true;
}

// One leading minus is allowed, and digits must follow: "-5" and "5" pass, while "-", "--5", "+5"
// and the empty string do not.
bool isNumberText(const QString& s) {
    return s.startsWith(u'-') ? isDigitsText(s.mid(1)) : isDigitsText(s);
}

namespace {

bool isWordTok(const Token& t, const char* text) {
    return t.type == TokenType::word && equalsAscii(t.value, text);
}

bool isAnyWord(const Token& t, std::initializer_list<const char*> words) {
    if (t.type != TokenType::word) return false;
    for (const char* w : words) {
        if (equalsAscii(t.value, w)) return true;
    }
    return false;
}

bool isAnyOp(const Token& t, std::initializer_list<const char*> ops) {
    if (t.type != TokenType::op) return false;
    for (const char* o : ops) {
        if (equalsAscii(t.value, o)) return true;
    }
    return false;
}

// Words that cannot be a command's name: parseSimpleCommand stops in front of them. "in" is left
// out, so it can still name a command. As the list is initialised directly from braces at
// namespace scope, the array behind it lives as long as the program.
const std::initializer_list<const char*> kReservedExceptIn = {
    "if", "then", "elif", "else", "fi", "while", "until", "for", "do", "done",
    "case", "esac", "function", "select"};

TsNodePtr commentLeaf(ParseState& st, const Token& t) { return leaf(st, QStringLiteral("comment"), t); }

// Takes every pending heredoc body at the current position (the start of the line after
// the operators' line).
void consumePendingBodies(ParseState& st) {
    // These are the bodies that parseSimpleCommand did not claim for a node. The loop drops the
    // front entry in each round, so it ends whatever the scan finds. Skipping this would let the
    // body's lines be read as commands.
    while (!st.lexer.pendingHeredocs.empty()) {
        scanPendingBodies(st);
        st.lexer.pendingHeredocs.erase(st.lexer.pendingHeredocs.begin());
    }
}

// Tells whether a command came back wrapped in redirects, so that the caller can move them
// outwards. The wrapper holds the command first and the redirects after it; a lone redirect such
// as "> f" has one child and does not count. Null is accepted and gives false.
bool isRedirectedWithBody(const TsNodePtr& n) {
    return n && n->type == QLatin1String("redirected_statement") && n->children.size() >= 2;
}

}  // namespace

// Stops at the first token that is not a newline and puts it back. A comment stops it as well, so
// comments after the newlines are left for the caller.
void skipNewlines(ParseState& st) {
    for (;;) {
        const qint64 s = st.lexer.saveLex();
        const Token t = st.lexer.nextToken(LexMode::cmd);
        if (t.type != TokenType::newline) {
            st.lexer.restoreLex(s);
            return;
        }
    }
}

// Repeats parseStatements until the input ends, because that routine also returns at a stray
// closer or keyword. Such a token becomes an ERROR leaf and parsing goes on behind it, so "fi; ls"
// still yields a node for ls.
TsNodePtr parseProgram(ParseState& st) {
    Lexer& lx = st.lexer;
    skipNewlines(st);
    lx.skipBlanks();
    const int start = lx.bytePos;
    Nodes children;
    while (lx.pos < lx.length) {
        const int before = lx.pos;
        const qint64 s = lx.saveLex();
        const Token t = lx.nextToken(LexMode::cmd);
        if (t.type == TokenType::eof) break;
        if (t.type == TokenType::newline) continue;
        if (t.type == TokenType::comment) {
            children.push_back(commentLeaf(st, t));
            continue;
        }
        lx.restoreLex(s);
        Nodes stmts = parseStatements(st);
        if (!stmts.empty()) {
            append(children, stmts);
            continue;
        }
        // No statement was parsed, so the next token is one that stops parseStatements or that no
        // command can start with. It is consumed here, which keeps the loop moving.
        const Token stop = lx.nextToken(LexMode::cmd);
        if (stop.type == TokenType::eof) break;
        // A ";;" that follows other nodes is dropped without an ERROR leaf; as the very first
        // thing in the source it does get one.
        if (isOp(stop, ";;") && !children.empty()) continue;
        children.push_back(leaf(st, QStringLiteral("ERROR"), stop));
        if (lx.pos == before) break;  // defensive: every pass must consume something
    }
    // With no statements the program is a zero-width node behind the leading blanks. Otherwise it
    // runs to the end of the source, trailing newlines included: "ls" plus a newline gives 0..3.
    if (children.empty()) return mk(st, QStringLiteral("program"), start, start);
    return mk(st, QStringLiteral("program"), start, st.srcBytes, std::move(children));
}

// Collects statements, their separators and comments as one flat list: "a; b &" gives a, ";", b
// and "&". The token that ends the list is put back, so the caller has to consume it. An empty
// result is normal, for example for "()".
Nodes parseStatements(ParseState& st, const char* closer) {
    DepthGuard guard(st);
    Lexer& lx = st.lexer;
    Nodes out;
    for (;;) {
        lx.skipBlanks();
        qint64 s = lx.saveLex();
        Token t = lx.nextToken(LexMode::cmd);
        if (t.type == TokenType::eof) {
            lx.restoreLex(s);
            return out;
        }
        if (t.type == TokenType::newline) {
            // A newline is where pending heredoc bodies begin, so they have to be passed over
            // before the next line is read as a command.
            consumePendingBodies(st);
            continue;
        }
        if (t.type == TokenType::comment) {
            out.push_back(commentLeaf(st, t));
            continue;
        }
        // The words here end a list only where a command could start, so "echo done" is not cut
        // short: there "done" is read as an argument. A backtick ends the list only inside a
        // backtick substitution; elsewhere it may open a command.
        const bool stop = (closer && isOp(t, closer)) ||
                          isAnyOp(t, {")", "}", ";;", ";&", ";;&", "))", "]]", "]"}) ||
                          (t.type == TokenType::backtick && st.backtickDepth > 0) ||
                          isAnyWord(t, {"then", "elif", "else", "fi", "do", "done", "esac"});
        if (stop) {
            lx.restoreLex(s);
            return out;
        }
        lx.restoreLex(s);
        TsNodePtr stmt = parseAndOr(st);
        // What follows cannot start a command. The list so far is returned, and the caller decides
        // what to do with the token.
        if (!stmt) return out;
        out.push_back(stmt);
        lx.skipBlanks();
        s = lx.saveLex();
        t = lx.nextToken(LexMode::cmd);
        if (isOp(t, ";") || isOp(t, "&")) {
            out.push_back(leaf(st, t));
        } else if (t.type == TokenType::newline) {
            consumePendingBodies(st);
        } else {
            lx.restoreLex(s);
        }
    }
}

// Builds the list to the left, with equal rank for both operators: "a && b || c" becomes
// list(list(a, &&, b), ||, c). Newlines are allowed after an operator but not before it.
TsNodePtr parseAndOr(ParseState& st) {
    Lexer& lx = st.lexer;
    TsNodePtr left = parsePipeline(st);
    if (!left) return nullptr;
    for (;;) {
        const qint64 s = lx.saveLex();
        const Token t = lx.nextToken(LexMode::cmd);
        if (!isOp(t, "&&") && !isOp(t, "||")) {
            lx.restoreLex(s);
            return left;
        }
        TsNodePtr op = leaf(st, t);
        skipNewlines(st);
        TsNodePtr right = parsePipeline(st);
        // An operator with nothing behind it is kept: "a &&" gives a list that ends with the
        // operator leaf.
        if (!right) return mk(st, QStringLiteral("list"), left->startByte, op->endByte, {left, op});
        // The redirect of the right-hand command is moved out to wrap the whole list: "a && b > f"
        // becomes redirected_statement(list(a, &&, b), > f). A redirect on the first command stays
        // on that command.
        if (isRedirectedWithBody(right)) {
            const TsNodePtr& body = right->children.front();
            TsNodePtr inner = mk(st, QStringLiteral("list"), left->startByte, body->endByte, {left, op, body});
            Nodes ch{inner};
            ch.insert(ch.end(), right->children.begin() + 1, right->children.end());
            const int end = ch.back()->endByte;
            left = mk(st, QStringLiteral("redirected_statement"), left->startByte, end, std::move(ch));
        } else {
            left = mk(st, QStringLiteral("list"), left->startByte, right->endByte, {left, op, right});
        }
    }
}

// Unlike the and-or list, a pipeline is flat: "a | b | c" is one node with five children. A single
// command is returned without a wrapper.
TsNodePtr parsePipeline(ParseState& st) {
    Lexer& lx = st.lexer;
    TsNodePtr first = parseCommand(st);
    if (!first) return nullptr;
    Nodes items{first};
    for (;;) {
        const qint64 s = lx.saveLex();
        const Token t = lx.nextToken(LexMode::cmd);
        if (!isOp(t, "|") && !isOp(t, "|&")) {
            lx.restoreLex(s);
            break;
        }
        TsNodePtr op = leaf(st, t);
        skipNewlines(st);
        TsNodePtr next = parseCommand(st);
        if (!next) {
            // The trailing "|" is kept as the last child, so an unfinished "a |" still gives a
            // pipeline.
            items.push_back(op);
            break;
        }
        // Moves the command's redirects out over the pipeline read so far, which then counts as a
        // single item. "a | b > f | c" first becomes redirected_statement(pipeline(a, |, b), > f),
        // and that node is the first item of the outer pipeline, before "|" and c.
        if (isRedirectedWithBody(next) && !items.empty()) {
            const TsNodePtr& body = next->children.front();
            Nodes pch = items;
            pch.push_back(op);
            pch.push_back(body);
            const int pstart = items.front()->startByte;
            TsNodePtr p = mk(st, QStringLiteral("pipeline"), pstart, body->endByte, std::move(pch));
            Nodes rch{p};
            rch.insert(rch.end(), next->children.begin() + 1, next->children.end());
            const int end = rch.back()->endByte;
            items = {mk(st, QStringLiteral("redirected_statement"), pstart, end, std::move(rch))};
        } else {
            items.push_back(op);
            items.push_back(next);
        }
    }
    if (items.size() == 1) return items.front();
    // The offsets are read into locals first: items is moved in the call below, and the order in
    // which arguments are evaluated is not fixed.
    const int s0 = items.front()->startByte, e0 = items.back()->endByte;
    return mk(st, QStringLiteral("pipeline"), s0, e0, std::move(items));
}

namespace {

// "(" statements ")" with a zero-width closer at the end of the opener when it is missing.
TsNodePtr parseBracketedStatements(ParseState& st, const Token& open, const QString& type,
                                   const char* closerText) {
    TsNodePtr o = open.value == QLatin1String("((") ? leaf(st, QStringLiteral("("), open) : leaf(st, open);
    Nodes ch{o};
    append(ch, parseStatements(st, closerText));
    const qint64 beforeCloser = st.lexer.saveLex();
    const Token c = st.lexer.nextToken(LexMode::cmd);
    TsNodePtr cl;
    if (isOp(c, closerText)) {
        cl = leaf(st, c);
    } else if (isOp(c, "))") && std::strcmp(closerText, ")") == 0) {
        // "(a; (b))": the lexer read the closers of both subshells as one "))" token.
        st.lexer.restoreLex(beforeCloser);
        // Only one character is taken, so the second ")" is still there for the enclosing
        // subshell. The blanks go first because the saved position may lie before them.
        st.lexer.skipBlanks();
        cl = takeLeaf(st, QStringLiteral(")"), 1);
    } else {
        cl = emptyLeaf(st, QLatin1String(closerText), o->endByte);
    }
    ch.push_back(cl);
    return mk(st, type, o->startByte, cl->endByte, std::move(ch));
}

}  // namespace

// Picks the routine from the first token. Keywords are recognised only in this position, so "echo
// if" reaches parseSimpleCommand and "if" stays an argument. Null means that no command starts
// here. The guard counts nesting, since subshells, braces and "!" all lead back to this function.
TsNodePtr parseCommand(ParseState& st) {
    DepthGuard guard(st);
    Lexer& lx = st.lexer;
    lx.skipBlanks();
    const qint64 s = lx.saveLex();
    const Token t = lx.nextToken(LexMode::cmd);
    if (t.type == TokenType::eof) {
        lx.restoreLex(s);
        return nullptr;
    }
    if (isOp(t, "!")) {
        TsNodePtr bang = leaf(st, QStringLiteral("!"), t);
        // Recursion lets "!" repeat and stand in front of any kind of command. A "!" with nothing
        // behind it is put back and reported as no command.
        TsNodePtr inner = parseCommand(st);
        if (!inner) {
            lx.restoreLex(s);
            return nullptr;
        }
        // Negation binds tighter than the redirect: "! a > f" becomes
        // redirected_statement(negated_command(!, a), > f).
        if (isRedirectedWithBody(inner)) {
            const TsNodePtr& body = inner->children.front();
            TsNodePtr neg = mk(st, QStringLiteral("negated_command"), bang->startByte, body->endByte, {bang, body});
            Nodes ch{neg};
            ch.insert(ch.end(), inner->children.begin() + 1, inner->children.end());
            const int end = ch.back()->endByte;
            return mk(st, QStringLiteral("redirected_statement"), bang->startByte, end, std::move(ch));
        }
        return mk(st, QStringLiteral("negated_command"), bang->startByte, inner->endByte, {bang, inner});
    }
    if (isOp(t, "(")) {
        return maybeRedirect(st, parseBracketedStatements(st, t, QStringLiteral("subshell"), ")"), false);
    }
    if (isOp(t, "((")) {
        TsNodePtr o = leaf(st, QStringLiteral("(("), t);
        Nodes ch{o};
        append(ch, parseArithCommaList(st, "))", ArithMode::varMode));
        const Token c = lx.nextToken(LexMode::cmd);
        TsNodePtr cl = c.value == QLatin1String("))") ? leaf(st, QStringLiteral("))"), c)
                                                      : emptyLeaf(st, QStringLiteral("))"), o->endByte);
        ch.push_back(cl);
        return mk(st, QStringLiteral("compound_statement"), o->startByte, cl->endByte, std::move(ch));
    }
    if (isOp(t, "{")) {
        return maybeRedirect(st, parseBracketedStatements(st, t, QStringLiteral("compound_statement"), "}"), false);
    }
    if (isOp(t, "[") || isOp(t, "[[")) {
        const bool single = t.value == QLatin1String("[");
        const char* closer = single ? "]" : "]]";
        TsNodePtr open = leaf(st, t);
        const qint64 afterOpen = lx.saveLex();
        TsNodePtr expr = parseTestOr(st, closer);
        lx.skipBlanks();
        // The test grammar did not reach "]", so the content is tried again as a command with
        // testCloserBracket set, which makes parseSimpleCommand stop its arguments at "]". That
        // result is kept only if it carries a redirect. Otherwise the test is parsed once more
        // from the same place, so that the cursor and the expression match again.
        if (single && lx.peek() != ']') {
            lx.restoreLex(afterOpen);
            const bool prev = st.testCloserBracket;
            st.testCloserBracket = true;
            expr = parseCommand(st);
            // The earlier value is put back, not simply false, because this test may itself lie
            // inside another one.
            st.testCloserBracket = prev;
            if (!expr || expr->type != QLatin1String("redirected_statement")) {
                lx.restoreLex(afterOpen);
                expr = parseTestOr(st, closer);
            }
            lx.skipBlanks();
        }
        const Token c = lx.nextToken(LexMode::arg);
        TsNodePtr cl = c.value == QLatin1String(closer) ? leaf(st, c)
                                                        : emptyLeaf(st, QLatin1String(closer), open->endByte);
        Nodes ch{open};
        if (expr) ch.push_back(expr);
        ch.push_back(cl);
        return mk(st, QStringLiteral("test_command"), open->startByte, cl->endByte, std::move(ch));
    }
    // Tokens that are not plain words, such as a redirect operator, are put back whole;
    // parseSimpleCommand sorts out what they begin.
    if (t.type != TokenType::word) {
        lx.restoreLex(s);
        return parseSimpleCommand(st);
    }
    const QStringView w = t.value;
    if (w == QLatin1String("if")) return maybeRedirect(st, parseIf(st, t), true);
    if (w == QLatin1String("while") || w == QLatin1String("until")) return maybeRedirect(st, parseWhile(st, t), true);
    if (w == QLatin1String("for") || w == QLatin1String("select")) return maybeRedirect(st, parseFor(st, t), true);
    if (w == QLatin1String("case")) return maybeRedirect(st, parseCase(st, t), true);
    // Has no maybeRedirect around it: the body is read by parseCommand, which already takes the
    // redirects behind it.
    if (w == QLatin1String("function")) return parseFunction(st, t);
    if (w == QLatin1String("export") || w == QLatin1String("declare") || w == QLatin1String("typeset") ||
        w == QLatin1String("readonly") || w == QLatin1String("local")) {
        return maybeRedirect(st, parseDeclaration(st, t), false);
    }
    if (w == QLatin1String("unset") || w == QLatin1String("unsetenv")) return maybeRedirect(st, parseUnset(st, t), false);
    lx.restoreLex(s);
    return parseSimpleCommand(st);
}

namespace {

// The name-and-brackets function form: word "(" ")" body.
TsNodePtr tryFunctionDefinition(ParseState& st, const TsNodePtr& name) {
    Lexer& lx = st.lexer;
    const qint64 s = lx.saveLex();
    lx.skipBlanks();
    // Blanks may stand before the brackets but not between them: "f () { a; }" is a definition, "f
    // ( )" is not.
    if (lx.peek() != '(' || lx.peek(1) != ')') {
        lx.restoreLex(s);
        return nullptr;
    }
    const Token o = lx.nextToken(LexMode::cmd);
    const Token c = lx.nextToken(LexMode::cmd);
    TsNodePtr ol = leaf(st, QStringLiteral("("), o);
    TsNodePtr cl = leaf(st, QStringLiteral(")"), c);
    lx.skipBlanks();
    skipNewlines(st);
    TsNodePtr body = parseCommand(st);
    // The cursor is left behind the brackets here. That works because parseSimpleCommand goes back
    // to its own saved position whenever this returns null.
    if (!body) return nullptr;
    Nodes ch{name, ol, cl};
    // With a braced body the redirects become children of the definition, beside the body: "f() {
    // a; } > log" has f, "(", ")", the compound statement and the redirect. Other bodies, such as
    // a subshell, keep their redirected_statement wrapper.
    if (isRedirectedWithBody(body) && body->children.front()->type == QLatin1String("compound_statement")) {
        append(ch, body->children);
    } else {
        ch.push_back(body);
    }
    const int end = ch.back()->endByte;
    return mk(st, QStringLiteral("function_definition"), name->startByte, end, std::move(ch));
}

}  // namespace

// Reads leading assignments and redirects, then the name, then the arguments and later redirects,
// and at last a heredoc body if there is one. The result is a command, a redirected_statement
// around it, a function definition, or a smaller node when no name follows. Null means that
// nothing was found.
TsNodePtr parseSimpleCommand(ParseState& st) {
    Lexer& lx = st.lexer;
    const int cmdStart = lx.bytePos;
    Nodes assigns, prefix;
    // Assignments and redirects may be mixed in the source but go into separate lists, so in the
    // tree the assignments come first.
    for (;;) {
        lx.skipBlanks();
        if (TsNodePtr a = tryParseAssignment(st)) {
            assigns.push_back(a);
            continue;
        }
        if (TsNodePtr r = tryParseRedirect(st, false)) {
            prefix.push_back(r);
            continue;
        }
        break;
    }
    lx.skipBlanks();
    qint64 s = lx.saveLex();
    const Token t = lx.nextToken(LexMode::cmd);
    // Tells whether no command name follows. The three bracket operators are exempt because a word
    // may begin with them here.
    const bool ends = t.type == TokenType::eof || t.type == TokenType::newline || t.type == TokenType::comment ||
                      (t.type == TokenType::op && !isAnyOp(t, {"{", "[", "[["})) ||
                      isAnyWord(t, kReservedExceptIn);
    if (ends) {
        lx.restoreLex(s);
        // Without a name the shape depends on what was read: "A=1" is the assignment itself, "> f"
        // a redirected_statement, "A=1 B=2" a variable_assignments node, and "A=1 > f" a command
        // that has no command_name.
        if (assigns.size() == 1 && prefix.empty()) return assigns.front();
        if (assigns.empty() && !prefix.empty()) {
            const int a = prefix.front()->startByte, b = prefix.back()->endByte;
            return mk(st, QStringLiteral("redirected_statement"), a, b, std::move(prefix));
        }
        if (assigns.size() >= 2 && prefix.empty()) {
            const int a = assigns.front()->startByte, b = assigns.back()->endByte;
            return mk(st, QStringLiteral("variable_assignments"), a, b, std::move(assigns));
        }
        if (assigns.empty() && prefix.empty()) return nullptr;
        Nodes ch = assigns;
        append(ch, prefix);
        const int end = ch.back()->endByte;
        return mk(st, QStringLiteral("command"), cmdStart, end, std::move(ch));
    }
    lx.restoreLex(s);
    s = lx.saveLex();
    // A trial read: only a plain word can name a function. If no definition follows, the cursor
    // goes back and the same word is parsed again as the command's name, so its nodes are charged
    // twice.
    if (TsNodePtr w = parseWord(st)) {
        if (w->type == QLatin1String("word")) {
            if (TsNodePtr fn = tryFunctionDefinition(st, w)) return fn;
        }
    }
    lx.restoreLex(s);
    TsNodePtr name = parseWord(st);
    if (!name) return assigns.size() == 1 ? assigns.front() : nullptr;
    TsNodePtr cmdName = mk(st, QStringLiteral("command_name"), name->startByte, name->endByte, {name});

    Nodes args, trailing;
    TsNodePtr heredoc;
    for (;;) {
        lx.skipBlanks();
        if (TsNodePtr r = tryParseRedirect(st, true)) {
            // The three kinds of redirect are placed differently. A heredoc is set aside until its
            // body is found, a herestring stays among the command's arguments, and the others end
            // up beside the command in a redirected_statement.
            if (r->type == QLatin1String("heredoc_redirect")) heredoc = r;
            else if (r->type == QLatin1String("herestring_redirect")) args.push_back(r);
            else trailing.push_back(r);
            continue;
        }
        // After a trailing redirect only further redirects are accepted. A word that the redirect
        // did not take itself is left unread.
        if (!trailing.empty()) break;
        // Leaves the "]" for parseCommand, which is parsing the inside of a single-bracket test as
        // a command.
        if (st.testCloserBracket && lx.peek() == ']') break;
        const qint64 s2 = lx.saveLex();
        const Token a = lx.nextToken(LexMode::arg);
        if (a.type == TokenType::eof || a.type == TokenType::newline || a.type == TokenType::comment ||
            isAnyOp(a, {"|", "|&", "&&", "||", ";", ";;", ";&", ";;&", "&", ")", "}", "))"})) {
            // The separator or closer is put back, since the enclosing pipeline, list or group has
            // to see it.
            lx.restoreLex(s2);
            break;
        }
        lx.restoreLex(s2);
        TsNodePtr w = parseWord(st);
        if (!w) {
            if (lx.peek() == '(') {
                const Token o = lx.nextToken(LexMode::cmd);
                args.push_back(parseBracketedStatements(st, o, QStringLiteral("subshell"), ")"));
                continue;
            }
            break;
        }
        if (w->type == QLatin1String("word") && w->text == QLatin1String("=")) {
            // A lone "=" as an argument, as in "a = b", is wrapped in an ERROR node; the words
            // around it stay ordinary arguments.
            args.push_back(mk(st, QStringLiteral("ERROR"), w->startByte, w->endByte, {w}));
        } else if ((w->type == QLatin1String("word") || w->type == QLatin1String("concatenation")) &&
                   lx.peek() == '(' && lx.bytePos == w->endByte) {
            // A word with "(" directly behind it, as in "echo foo(bar)", is marked as an ERROR.
            // The bracket itself is left for the next round of the loop.
            args.push_back(mk(st, QStringLiteral("ERROR"), w->startByte, w->endByte, {w}));
        } else {
            args.push_back(w);
        }
    }
    Nodes cch = assigns;
    append(cch, prefix);
    cch.push_back(cmdName);
    append(cch, args);
    const int cs = cch.front()->startByte, ce = cch.back()->endByte;
    TsNodePtr command = mk(st, QStringLiteral("command"), cs, ce, std::move(cch));
    // Without a heredoc the command stands alone, or is wrapped once with its trailing redirects:
    // "ls -l > f" becomes redirected_statement(command, > f).
    if (!heredoc) {
        if (trailing.empty()) return command;
        Nodes ch{command};
        append(ch, trailing);
        const int end = ch.back()->endByte;
        return mk(st, QStringLiteral("redirected_statement"), command->startByte, end, std::move(ch));
    }
    scanHeredocBodies(st);
    if (!lx.pendingHeredocs.empty()) {
        // Taken as a copy, because the next line erases the entry it comes from. Erasing it also
        // keeps consumePendingBodies from handling this heredoc again.
        const HeredocPending e = lx.pendingHeredocs.front();
        lx.pendingHeredocs.erase(lx.pendingHeredocs.begin());
        if (heredoc->children.size() >= 2) {
            Nodes bodyCh;
            // With a quoted delimiter the body is literal text and gets no children; otherwise the
            // expansions in it are parsed.
            if (!e.quoted) bodyCh = parseHeredocBodyContent(st, e.bodyStart, e.bodyEnd);
            heredoc->children.push_back(mk(st, QStringLiteral("heredoc_body"), e.bodyStart, e.bodyEnd, std::move(bodyCh)));
            heredoc->children.push_back(mk(st, QStringLiteral("heredoc_end"), e.endStart, e.endEnd));
            // The redirect node was made before its body was found, so its end and its text still
            // cover the operator part only. The end has to be set first, because the new text is
            // cut with it.
            heredoc->endByte = e.endEnd;
            heredoc->text = sliceBytes(st, heredoc->startByte, heredoc->endByte);
        }
    }
    Nodes ch{command};
    append(ch, prefix);
    ch.push_back(heredoc);
    append(ch, trailing);
    return mk(st, QStringLiteral("redirected_statement"), command->startByte, heredoc->endByte, std::move(ch));
}

// ---------------------------------------------------------------- compound commands

namespace {

// Takes the keyword if it is next and otherwise adds nothing, so unfinished input such as "if a;
// then b" still gives a node. Newlines that were skipped on the way are not given back.
void consumeKeyword(ParseState& st, const char* kw, Nodes& into) {
    skipNewlines(st);
    const qint64 s = st.lexer.saveLex();
    const Token t = st.lexer.nextToken(LexMode::cmd);
    if (isWordTok(t, kw)) into.push_back(leaf(st, t));
    else st.lexer.restoreLex(s);
}

// Makes a node that spans from its first child to its last. The list must not be empty; the
// callers put the opening keyword or bracket in first.
TsNodePtr finish(ParseState& st, const char* type, Nodes ch) {
    const int a = ch.front()->startByte, b = ch.back()->endByte;
    return mk(st, QLatin1String(type), a, b, std::move(ch));
}

// Returns null when no "do" follows, and the cursor then stands behind any newlines. A missing
// "done" is tolerated.
TsNodePtr parseDoGroup(ParseState& st) {
    skipNewlines(st);
    const qint64 s = st.lexer.saveLex();
    const Token t = st.lexer.nextToken(LexMode::cmd);
    if (!isWordTok(t, "do")) {
        st.lexer.restoreLex(s);
        return nullptr;
    }
    Nodes ch{leaf(st, QStringLiteral("do"), t)};
    append(ch, parseStatements(st));
    consumeKeyword(st, "done", ch);
    return finish(st, "do_group", std::move(ch));
}

}  // namespace

// Conditions and branches are flat children between the keywords: "if a; then b; fi" gives if, a,
// ";", then, b, ";" and fi. This works because parseStatements stops in front of "then", "elif",
// "else" and "fi" without consuming them.
TsNodePtr parseIf(ParseState& st, const Token& kw) {
    Lexer& lx = st.lexer;
    Nodes ch{leaf(st, QStringLiteral("if"), kw)};
    append(ch, parseStatements(st));
    consumeKeyword(st, "then", ch);
    append(ch, parseStatements(st));
    for (;;) {
        const qint64 s = lx.saveLex();
        const Token t = lx.nextToken(LexMode::cmd);
        if (isWordTok(t, "elif")) {
            Nodes c{leaf(st, QStringLiteral("elif"), t)};
            append(c, parseStatements(st));
            consumeKeyword(st, "then", c);
            append(c, parseStatements(st));
            // Each further branch is a node of its own, holding its keyword, condition and
            // statements, while the first branch's parts stay directly under the if_statement.
            ch.push_back(finish(st, "elif_clause", std::move(c)));
        } else if (isWordTok(t, "else")) {
            Nodes c{leaf(st, QStringLiteral("else"), t)};
            append(c, parseStatements(st));
            ch.push_back(finish(st, "else_clause", std::move(c)));
        } else {
            lx.restoreLex(s);
            break;
        }
    }
    consumeKeyword(st, "fi", ch);
    return finish(st, "if_statement", std::move(ch));
}

// Serves "while" and "until" alike: both give a while_statement, and the type of the first child
// tells which it was.
TsNodePtr parseWhile(ParseState& st, const Token& kw) {
    Nodes ch{leaf(st, kw)};
    append(ch, parseStatements(st));
    if (TsNodePtr dg = parseDoGroup(st)) ch.push_back(dg);
    return finish(st, "while_statement", std::move(ch));
}

TsNodePtr parseFor(ParseState& st, const Token& kw) {
    Lexer& lx = st.lexer;
    Nodes ch{leaf(st, kw)};
    lx.skipBlanks();
    // The arithmetic header belongs to "for" only; after "select" the "((" is not treated
    // specially.
    if (kw.value == QLatin1String("for") && lx.lookingAt("((")) {
        ch.push_back(takeLeaf(st, QStringLiteral("(("), 2));
        for (int i = 0; i < 3; ++i) {
            lx.skipBlanks();
            // The first two parts end at ";" and the third at "))". Any of them may be empty, so
            // "for ((;;))" gives just the brackets and the two semicolons.
            append(ch, parseArithCommaList(st, i < 2 ? ";" : "))", ArithMode::assignMode));
            if (i < 2 && lx.peek() == ';') ch.push_back(takeLeaf(st, QStringLiteral(";"), 1));
        }
        lx.skipBlanks();
        if (lx.lookingAt("))")) ch.push_back(takeLeaf(st, QStringLiteral("))"), 2));
        const qint64 s = lx.saveLex();
        const Token t = lx.nextToken(LexMode::cmd);
        if (isOp(t, ";")) ch.push_back(leaf(st, QStringLiteral(";"), t));
        else if (t.type != TokenType::newline) lx.restoreLex(s);
        if (TsNodePtr dg = parseDoGroup(st)) {
            ch.push_back(dg);
        } else {
            // Without a do group the loop may have a braced body, as in "for ((;;)) { a; }". With
            // neither, the node ends after the header.
            skipNewlines(st);
            lx.skipBlanks();
            if (lx.peek() == '{') {
                TsNodePtr o = takeLeaf(st, QStringLiteral("{"), 1);
                Nodes b{o};
                append(b, parseStatements(st, "}"));
                // parseStatements has passed the blanks and put the closer back, so the cursor
                // stands right on a "}" if there is one. Otherwise a zero-width closer marks the
                // place.
                if (lx.peek() == '}') b.push_back(takeLeaf(st, QStringLiteral("}"), 1));
                else b.push_back(emptyLeaf(st, QStringLiteral("}"), lx.bytePos));
                ch.push_back(finish(st, "compound_statement", std::move(b)));
            }
        }
        return finish(st, "c_style_for_statement", std::move(ch));
    }
    const Token v = lx.nextToken(LexMode::arg);
    ch.push_back(leaf(st, QStringLiteral("variable_name"), v));
    lx.skipBlanks();
    qint64 s = lx.saveLex();
    Token t = lx.nextToken(LexMode::arg);
    // "in" is optional: in "for x; do a; done" the token read here is put back and then taken as
    // the separator below.
    if (isWordTok(t, "in")) {
        ch.push_back(leaf(st, QStringLiteral("in"), t));
        for (;;) {
            lx.skipBlanks();
            const int c = lx.peek();
            if (c == ';' || c == '\n' || c == -1) break;
            TsNodePtr w = parseWord(st);
            if (!w) break;
            ch.push_back(w);
        }
    } else {
        lx.restoreLex(s);
    }
    s = lx.saveLex();
    t = lx.nextToken(LexMode::cmd);
    if (isOp(t, ";")) ch.push_back(leaf(st, QStringLiteral(";"), t));
    else if (t.type != TokenType::newline) lx.restoreLex(s);
    if (TsNodePtr dg = parseDoGroup(st)) ch.push_back(dg);
    return finish(st, "for_statement", std::move(ch));
}

namespace {

bool matchesOptionLike(const QString& text) {  // "^[-+?*@!][a-zA-Z]"
    if (text.size() < 2) return false;
    const char16_t a = text.at(0).unicode(), b = text.at(1).unicode();
    const bool first = a == '-' || a == '+' || a == '?' || a == '*' || a == '@' || a == '!';
    const bool second = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    return first && second;
}

bool hasGlobChar(const QString& text) { return text.contains(u'*') || text.contains(u'?'); }

bool isExtglobText(const QString& text) {  // "[*?+@!]\("
    for (int i = 0; i + 1 < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if ((c == '*' || c == '?' || c == '+' || c == '@' || c == '!') && text.at(i + 1) == u'(') return true;
    }
    return false;
}

bool endsPatternLoop(int c) { return c == ')' || c == '|' || c == ' ' || c == '\t' || c == '\n'; }

// Splits a pattern that contains quotes into pieces. For "a"*.txt the result is the quoted string
// followed by an extglob_pattern for *.txt; an unquoted run without * or ? becomes a word.
Nodes parseCasePatternSegmented(ParseState& st) {
    Lexer& lx = st.lexer;
    Nodes out;
    int segStart = lx.bytePos;
    // Turns the unquoted run from segStart to the cursor into a node, or does nothing if the run
    // is empty. It has to run before the cursor enters a quote, and segStart has to be reset
    // behind the quote, or the quoted text would be covered twice.
    auto flushSeg = [&] {
        if (lx.bytePos > segStart) {
            const QString text = sliceBytes(st, segStart, lx.bytePos);
            out.push_back(mk(st, hasGlobChar(text) ? QStringLiteral("extglob_pattern") : QStringLiteral("word"),
                             segStart, lx.bytePos));
        }
    };
    while (lx.pos < lx.length) {
        const int c = lx.peek();
        if (c == '\\' && lx.pos + 1 < lx.length) {
            lx.advance();
            lx.advance();
        } else if (c == '"') {
            flushSeg();
            out.push_back(parseDoubleQuoted(st));
            segStart = lx.bytePos;
        } else if (c == '\'') {
            flushSeg();
            const Token t = lx.nextToken(LexMode::arg);
            out.push_back(leaf(st, QStringLiteral("raw_string"), t));
            segStart = lx.bytePos;
        } else if (endsPatternLoop(c)) {
            break;
        } else {
            lx.advance();
        }
    }
    flushSeg();
    return out;
}

// Scans ahead to the end of one alternative and notes what it contains, then chooses. Quotes
// without an extglob group go to the segmented parser; text with an extglob group, or with neither
// "$" nor an opening bracket or brace, becomes one leaf; the rest is rewound and read by
// parseWord. An empty list means there is no pattern here.
Nodes parseCasePattern(ParseState& st) {
    Lexer& lx = st.lexer;
    lx.skipBlanks();
    const qint64 saved = lx.saveLex();
    const int startByte = lx.bytePos;
    int depth = 0;
    bool quote = false, dollar = false, bracket = false;
    while (lx.pos < lx.length) {
        const int c = lx.peek();
        if (c == '\\' && lx.pos + 1 < lx.length) {
            lx.advance();
            lx.advance();
            continue;
        }
        if (c == '"' || c == '\'') {
            lx.advance();
            while (lx.pos < lx.length && lx.peek() != c) {
                if (lx.peek() == '\\' && lx.pos + 1 < lx.length) lx.advance();
                lx.advance();
            }
            if (lx.pos < lx.length) lx.advance();
            quote = true;
            continue;
        }
        // Inside round brackets "|", blanks and ")" do not end the pattern, so "@(a|b)" stays
        // whole. A newline still does, which limits how far an unclosed group can reach.
        if (c == '(') {
            depth += 1;
        } else if (depth == 0) {
            if (endsPatternLoop(c)) break;
            if (c == '$') dollar = true;
            if (c == '[' || c == '{') bracket = true;
        } else {
            if (c == ')') depth -= 1;
            else if (c == '\n') break;
        }
        lx.advance();
    }
    if (lx.bytePos == startByte) return {};
    const QString text = sliceBytes(st, startByte, lx.bytePos);
    const bool extglob = isExtglobText(text);
    if (quote && !extglob) {
        lx.restoreLex(saved);
        return parseCasePatternSegmented(st);
    }
    if (extglob || (!dollar && !bracket)) {
        // So "*.txt" and "-h" become extglob_pattern and "foo" a word. parseCaseItem may turn an
        // option-like one back into a word later.
        const bool glob = extglob || hasGlobChar(text) || matchesOptionLike(text);
        return {mk(st, glob ? QStringLiteral("extglob_pattern") : QStringLiteral("word"), startByte, lx.bytePos)};
    }
    lx.restoreLex(saved);
    const bool prevNoBrace = st.noBraceExpression;
    st.noBraceExpression = true;
    TsNodePtr w = parseWord(st);
    st.noBraceExpression = prevNoBrace;
    if (w) return {w};
    return {};
}

void skipBackslashNewline(Lexer& lx) {
    if (lx.peek() == '\\' && lx.peek(1) == '\n') {
        lx.advance();
        lx.advance();
    }
}

TsNodePtr parseCaseItem(ParseState& st) {
    Lexer& lx = st.lexer;
    lx.skipBlanks();
    const int start = lx.bytePos;
    Nodes ch;
    if (lx.peek() == '(') ch.push_back(takeLeaf(st, QStringLiteral("("), 1));
    bool first = true;
    for (;;) {
        lx.skipBlanks();
        if (lx.peek() == ')' || lx.atEnd()) break;
        Nodes nodes = parseCasePattern(st);
        if (nodes.empty()) break;
        // The pieces of the first alternative go straight into the item. A later alternative made
        // of several pieces is wrapped in a concatenation, and its glob pieces are relabelled as
        // words.
        if (first || nodes.size() == 1) {
            append(ch, nodes);
        } else {
            for (auto& n : nodes) {
                if (n->type == QLatin1String("extglob_pattern")) n = mk(st, QStringLiteral("word"), n->startByte, n->endByte);
            }
            const int a = nodes.front()->startByte, b = nodes.back()->endByte;
            ch.push_back(mk(st, QStringLiteral("concatenation"), a, b, std::move(nodes)));
        }
        lx.skipBlanks();
        if (lx.peek() == '\\' && lx.peek(1) == '\n') {
            // A line may be continued with a backslash on either side of the "|"; both are skipped
            // without leaving a node.
            skipBackslashNewline(lx);
            lx.skipBlanks();
        }
        if (lx.peek() != '|') break;
        ch.push_back(takeLeaf(st, QStringLiteral("|"), 1));
        skipBackslashNewline(lx);
        first = false;
    }
    if (lx.peek() == ')') ch.push_back(takeLeaf(st, QStringLiteral(")"), 1));
    Nodes stmts = parseStatements(st);
    append(ch, stmts);
    const qint64 s = lx.saveLex();
    const Token t = lx.nextToken(LexMode::cmd);
    if (isOp(t, ";;") || isOp(t, ";&") || isOp(t, ";;&")) ch.push_back(leaf(st, t));
    else lx.restoreLex(s);
    if (ch.empty()) return nullptr;
    // In an item without statements an option-like pattern is a plain word: "-h) ;;" gives a word,
    // "-h) a ;;" an extglob_pattern. It can be decided only now, after the statements have been
    // read.
    if (stmts.empty()) {
        for (auto& n : ch) {
            if (n->type == QLatin1String("extglob_pattern") && matchesOptionLike(n->text) && !hasGlobChar(n->text) &&
                !n->text.contains(u'(')) {
                n = mk(st, QStringLiteral("word"), n->startByte, n->endByte);
            }
        }
    }
    const int end = ch.back()->endByte;
    return mk(st, QStringLiteral("case_item"), start, end, std::move(ch));
}

}  // namespace

// Reads the subject word, "in" and then items up to "esac". When "esac" is missing, the statement
// ends with its last item.
TsNodePtr parseCase(ParseState& st, const Token& kw) {
    Lexer& lx = st.lexer;
    Nodes ch{leaf(st, QStringLiteral("case"), kw)};
    lx.skipBlanks();
    if (TsNodePtr w = parseWord(st)) ch.push_back(w);
    lx.skipBlanks();
    consumeKeyword(st, "in", ch);
    skipNewlines(st);
    for (;;) {
        lx.skipBlanks();
        skipNewlines(st);
        const qint64 s = lx.saveLex();
        const Token t = lx.nextToken(LexMode::arg);
        if (isWordTok(t, "esac")) {
            ch.push_back(leaf(st, QStringLiteral("esac"), t));
            break;
        }
        if (t.type == TokenType::eof) break;
        lx.restoreLex(s);
        const int before = lx.pos;
        TsNodePtr item = parseCaseItem(st);
        if (!item) break;
        ch.push_back(item);
        if (lx.pos == before) break;  // defensive: an item always consumes input
    }
    return finish(st, "case_statement", std::move(ch));
}

// The keyword form: the brackets after the name are optional, and the next argument token is taken
// as the name. Without a body the definition still gets a node that ends at the name or the
// brackets.
TsNodePtr parseFunction(ParseState& st, const Token& kw) {
    Lexer& lx = st.lexer;
    Nodes ch{leaf(st, QStringLiteral("function"), kw)};
    lx.skipBlanks();
    const Token name = lx.nextToken(LexMode::arg);
    ch.push_back(leaf(st, QStringLiteral("word"), name));
    lx.skipBlanks();
    if (lx.peek() == '(' && lx.peek(1) == ')') {
        const Token o = lx.nextToken(LexMode::cmd);
        const Token c = lx.nextToken(LexMode::cmd);
        ch.push_back(leaf(st, QStringLiteral("("), o));
        ch.push_back(leaf(st, QStringLiteral(")"), c));
    }
    lx.skipBlanks();
    skipNewlines(st);
    TsNodePtr body = parseCommand(st);
    if (isRedirectedWithBody(body) && body->children.front()->type == QLatin1String("compound_statement")) {
        append(ch, body->children);
    } else if (body) {
        ch.push_back(body);
    }
    return finish(st, "function_definition", std::move(ch));
}

}  // namespace bashparse

// Gives the whole tree or null, never a partial one. The returned root outlives the ParseState:
// its control block holds a reference to the arena, so the nodes stay valid after st is gone.
std::shared_ptr<const TsNode> parseBashSource(const QString& source, const std::function<qint64()>& elapsedMs) {
    try {
        ParseState st(source, elapsedMs);
        TsNodePtr root = bashparse::parseProgram(st);
        if (st.aborted) return nullptr;
        return root;
    } catch (...) {
        // Catches everything, not only the budget and depth aborts, so an allocation failure
        // during the parse also comes out as null.
        return nullptr;
    }
}

namespace {
// Kept inside a function so that it is constructed on first use, and returned by reference so that
// the setter can replace it. No lock guards it, so it must not be set while another thread is
// parsing.
std::function<qint64()>& testClock() {
    static std::function<qint64()> clock;
    return clock;
}
}  // namespace

// The clock replaces the real timer for all later calls of the one-argument parseBashSource;
// passing an empty function brings the timer back.
void setBashParseClockForTesting(std::function<qint64()> elapsedMs) { testClock() = std::move(elapsedMs); }

std::shared_ptr<const TsNode> parseBashSource(const QString& source) {
    if (const auto& clock = testClock()) return parseBashSource(source, clock);
    QElapsedTimer timer;
    timer.start();
    // Capturing the timer by reference is enough, because the parse and its copies of the function
    // end before this call returns.
    return parseBashSource(source, [&timer] { return timer.elapsed(); });
}

}  // namespace tl
