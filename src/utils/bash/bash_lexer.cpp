/*
 * Turns shell source into tokens on demand, while a cursor keeps the UTF-16 index and the UTF-8
 * byte offset in step. nextToken answers from a one-entry memory when the same position is read
 * again in the same mode, and otherwise calls scanToken, which skips blanks and picks the token by
 * its first character. The helpers for blanks, lookahead and advancing work on the same cursor, so
 * a parser can mix whole tokens with reading by character. Both the remembered token and the byte
 * index depend on the source text staying unchanged.
 */
#include "utils/bash/bash_lexer.h"

#include <algorithm>

namespace tl {

bool isDigit(int c) { return c >= '0' && c <= '9'; }

bool isIdentStart(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool isIdentChar(int c) { return isIdentStart(c) || isDigit(c); }

// Leaves out the backslash, braces, quotes, "$" and "#", as well as everything beyond ASCII.
// scanToken adds braces and escaped pairs itself; a non-ASCII letter becomes a one-character word
// token.
bool isWordChar(int c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
    switch (c) {
        case '_': case '/': case '.': case '-': case '+': case ':': case '@': case '%':
        case ',': case '~': case '^': case '?': case '*': case '!': case '=': case '[':
        case ']':
            return true;
        default:
            return false;
    }
}

bool isWordStart(int c) { return isWordChar(c) || c == '\\'; }

Lexer::Lexer(const QString& source) : src(source), length(int(source.size())) {}

bool Lexer::lookingAt(const char* s) const {
    for (int i = 0; s[i]; ++i) {
        if (pos + i >= length || src.at(pos + i).unicode() != char16_t(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

bool Lexer::lookingAt(const char* s, int n) const {
    if (pos + n > length) return false;
    for (int i = 0; i < n; ++i) {
        if (src.at(pos + i).unicode() != char16_t(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// The first unit decides the UTF-8 width: "é" moves pos by 1 and bytePos by 2, an emoji stored as
// a surrogate pair moves them by 2 and 4. Moving pos by hand would break the match between the two
// offsets.
void Lexer::advance() {
    const char16_t u = src.at(pos).unicode();
    if (u <= 0x7F) {
        pos += 1;
        bytePos += 1;
    } else if (u <= 0x7FF) {
        pos += 1;
        bytePos += 2;
    } else if (u >= 0xD800 && u <= 0xDBFF) {
        pos += 2;
        bytePos += 4;
        // A high surrogate at the very end counts as a whole pair; keep pos inside the text.
        if (pos > length) pos = length;
    } else {
        pos += 1;
        bytePos += 3;
    }
}

void Lexer::skipBlanks() {
    while (pos < length) {
        const int c = peek();
        if (c == ' ' || c == '\t' || c == '\r') {
            advance();
        } else if (c == '\\') {
            // A backslash before a line feed joins two lines, so the pair counts as blank, whereas
            // a bare line feed stops the loop and becomes a token. With a carriage return in
            // between, three characters have to go.
            const int n = peek(1);
            if (n == '\n' || n == ' ' || n == '\t') {
                advance();
                advance();
            } else if (n == '\r' && peek(2) == '\n') {
                advance();
                advance();
                advance();
            } else {
                return;
            }
        } else {
            return;
        }
    }
}

const std::vector<uint32_t>& Lexer::byteAt() {
    if (byteIndexBuilt_) return byteIndex_;
    byteIndex_.assign(size_t(length) + 1, 0);
    uint32_t b = 0;
    int i = 0;
    while (i < length) {
        const char16_t u = src.at(i).unicode();
        byteIndex_[size_t(i)] = b;
        if (u <= 0x7F) {
            b += 1;
            i += 1;
        } else if (u <= 0x7FF) {
            b += 2;
            i += 1;
        } else if (u >= 0xD800 && u <= 0xDBFF) {
            // The second half of a pair gets an offset in the middle of the four bytes, which
            // keeps the entries ascending for the binary search in restoreLexToByte. For "aé", an
            // emoji and "b" the entries are 0, 1, 3, 5, 7 and, for the end, 8.
            if (i + 1 < length) byteIndex_[size_t(i) + 1] = b + 2;
            b += 4;
            i += 2;
        } else {
            b += 3;
            i += 1;
        }
    }
    byteIndex_[size_t(length)] = b;
    byteIndexBuilt_ = true;
    return byteIndex_;
}

void Lexer::restoreLexToByte(int byteOffset) {
    // In pure ASCII the code unit index equals the byte offset, so the index need not be built.
    if (asciiOnly) {
        pos = std::clamp(byteOffset, 0, length);
        bytePos = byteOffset;
        return;
    }
    const auto& idx = byteAt();
    // first index below length whose entry is not below the offset
    auto it = std::lower_bound(idx.begin(), idx.begin() + length, uint32_t(std::max(0, byteOffset)));
    pos = int(it - idx.begin());
    bytePos = byteOffset;
}

namespace {

// An entry of the table must stand before every entry that is a prefix of it: ";;&" before ";;",
// "<<-" before "<<". The first match wins, so the reverse order would cut the longer operator
// short.
struct OpSpec {
    const char* text;
    int length;
    TokenType type;
};

// Longest operators first; the order is the order of trial.
const OpSpec kOps[] = {
    {"&&", 2, TokenType::op},   {"||", 2, TokenType::op},   {"|&", 2, TokenType::op},
    {";;&", 3, TokenType::op},  {";;", 2, TokenType::op},   {";&", 2, TokenType::op},
    {">>", 2, TokenType::op},   {">&-", 3, TokenType::op},  {">&", 2, TokenType::op},
    {">|", 2, TokenType::op},   {"&>>", 3, TokenType::op},  {"&>", 2, TokenType::op},
    {"<<<", 3, TokenType::op},  {"<<-", 3, TokenType::op},  {"<<", 2, TokenType::op},
    {"<&-", 3, TokenType::op},  {"<&", 2, TokenType::op},   {"<(", 2, TokenType::ltParen},
    {">(", 2, TokenType::gtParen}, {"((", 2, TokenType::op}, {"))", 2, TokenType::op},
};

// Every operator above begins with one of these; other characters skip the table.
bool startsOperator(int c) {
    // An operator added to kOps with a new first character needs a case here as well, or the table
    // is never consulted for it.
    switch (c) {
        case '&': case '|': case ';': case '>': case '<': case '(': case ')':
            return true;
        default:
            return false;
    }
}

// Accepts an optional minus and at least one digit: "-12" is a number, "-" and "1a" are not.
bool isNumberText(QStringView s) {
    int i = 0;
    if (i < s.size() && s.at(i) == u'-') ++i;
    if (i >= s.size()) return false;
    for (; i < s.size(); ++i) {
        if (!isDigit(s.at(i).unicode())) return false;
    }
    return true;
}

}  // namespace

Token Lexer::nextToken(LexMode mode) {
    // The mode is compared too, because the same text can give different tokens: "[" is an
    // operator in cmd mode and part of a word in arg mode. The key is the position before any
    // blanks, and both offsets are set as a fresh scan would leave them.
    if (pos == last_.pos && mode == last_.mode) {
        pos = last_.endPos;
        bytePos = last_.endBytePos;
        return last_.token;
    }
    const int from = pos;
    const Token t = scanToken(mode);
    last_ = LastToken{from, mode, t, pos, bytePos};
    return t;
}

Token Lexer::scanToken(LexMode mode) {
    skipBlanks();
    Token t;
    t.startByte = bytePos;
    const int start = pos;
    auto finish = [&](TokenType type) {
        t.type = type;
        t.value = QStringView(src).mid(start, pos - start);
        t.endByte = bytePos;
        return t;
    };
    auto take = [&](int n, TokenType type) {
        for (int i = 0; i < n && pos < length; ++i) advance();
        return finish(type);
    };
    // The end gives an empty eof token without moving the cursor, so reading on repeats it.
    if (pos >= length) {
        t.type = TokenType::eof;
        t.endByte = bytePos;
        return t;
    }
    const int c0 = peek(), c1 = peek(1);
    if (c0 == '\n') return take(1, TokenType::newline);
    if (c0 == '#') {
        while (pos < length && peek() != '\n') advance();
        return finish(TokenType::comment);
    }
    if (startsOperator(c0)) {
        for (const auto& o : kOps) {
            if (o.text[0] == c0 && lookingAt(o.text, o.length)) return take(o.length, o.type);
        }
        return take(1, TokenType::op);
    }
    // These characters are operators only where a command may start. "{" also needs a blank or
    // line feed after it, so "{a,b}" stays a word, and "!" needs a blank.
    if (mode == LexMode::cmd) {
        if (lookingAt("[[")) return take(2, TokenType::op);
        if (c0 == '[') return take(1, TokenType::op);
        if (c0 == '{' && (c1 == ' ' || c1 == '\t' || c1 == '\n')) return take(1, TokenType::op);
        if (c0 == '}') return take(1, TokenType::op);
        if (c0 == '!' && (c1 == ' ' || c1 == '\t')) return take(1, TokenType::op);
    }
    if (c0 == '"') return take(1, TokenType::dquote);
    if (c0 == '\'') {
        advance();
        while (pos < length && peek() != '\'') advance();
        if (pos < length) advance();
        return finish(TokenType::squote);
    }
    if (c0 == '$') {
        // The longer opener comes first, or "$((" would be read as "$(" and a separate "(".
        if (lookingAt("$((")) return take(3, TokenType::dollarDparen);
        if (c1 == '(') return take(2, TokenType::dollarParen);
        if (c1 == '{') return take(2, TokenType::dollarBrace);
        if (c1 == '\'') {
            advance();
            advance();
            while (pos < length && peek() != '\'') {
                // An escaped quote does not end the string, so $'a\'b' is one token. An unclosed
                // string runs to the end of the source.
                if (peek() == '\\' && pos + 1 < length) advance();
                advance();
            }
            if (pos < length) advance();
            return finish(TokenType::ansiC);
        }
        return take(1, TokenType::dollar);
    }
    if (c0 == '`') return take(1, TokenType::backtick);
    if (isDigit(c0)) {
        int i = pos;
        while (i < length && isDigit(src.at(i).unicode())) ++i;
        // Digits that touch a redirection sign are typed word, not number: "2>" gives the word "2"
        // and then the operator.
        if (i < length && (src.at(i) == u'>' || src.at(i) == u'<')) {
            return take(i - pos, TokenType::word);
        }
    }
    if (isWordStart(c0) || c0 == '{' || c0 == '}') {
        while (pos < length) {
            const int c = peek();
            if (c == '\\') {
                if (pos + 1 >= length) break;
                advance();
                advance();
            } else if (isWordChar(c) || c == '{' || c == '}') {
                advance();
            } else {
                break;
            }
        }
        // A lone backslash at the end of the source leaves the loop without progress; taking it
        // here keeps a caller that reads until eof from looping forever.
        if (pos == start) return take(1, TokenType::word);
        return finish(isNumberText(QStringView(src).mid(start, pos - start)) ? TokenType::number : TokenType::word);
    }
    // Any other single character (a surrogate pair moves by one character but the value
    // keeps only its first unit).
    advance();
    t.type = TokenType::word;
    t.value = QStringView(src).mid(start, 1);
    t.endByte = bytePos;
    return t;
}

}  // namespace tl
