#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <vector>

namespace tl {

enum class TokenType {
    word,
    number,
    squote,
    dquote,
    ansiC,
    dollar,
    dollarParen,
    dollarBrace,
    dollarDparen,
    backtick,
    ltParen,
    gtParen,
    op,
    newline,
    comment,
    eof
};

enum class LexMode { cmd, arg };

// A token's value views the lexer's source, which outlives every token of the parse.
struct Token {
    TokenType type = TokenType::eof;
    QStringView value;
    int startByte = 0;
    int endByte = 0;
};

// A heredoc whose operator has been read and whose body has not yet been taken.
struct HeredocPending {
    QString delimiter;
    bool stripTabs = false;
    bool quoted = false;
    int bodyStart = 0;
    int bodyEnd = 0;
    int endStart = 0;
    int endEnd = 0;
};

// Character cursor over the source with the UTF-16 index and the UTF-8 byte offset kept in
// step. Reads never fail: past the end every read yields an eof token.
class Lexer {
public:
    explicit Lexer(const QString& source);

    // The parser looks ahead by reading a token and going back to before it, then reads the
    // same token again: the last token read is remembered by where it started and its mode.
    Token nextToken(LexMode mode);
    void skipBlanks();
    // Moves past one character (a surrogate pair as one). Callers check for the end first.
    void advance();
    // The code unit at pos + offset, or -1 past the end.
    int peek(int offset = 0) const {
        const int i = pos + offset;
        return (i >= 0 && i < length) ? int(src.at(i).unicode()) : -1;
    }
    // True when the source at pos starts with the ASCII text s.
    bool lookingAt(const char* s) const;
    bool lookingAt(const char* s, int length) const;
    bool atEnd() const { return pos >= length; }

    // A saved position packs both offsets in one integer.
    qint64 saveLex() const { return (qint64(bytePos) << 32) | quint32(pos); }
    void restoreLex(qint64 saved) {
        pos = int(saved & 0xffffffff);
        bytePos = int(saved >> 32);
    }
    // Moves to the code unit that starts at the given UTF-8 offset.
    void restoreLexToByte(int byteOffset);
    // Byte offset of every code unit, built once on first need (length + 1 entries).
    const std::vector<uint32_t>& byteAt();

    QString src;
    int length = 0;
    int pos = 0;
    int bytePos = 0;
    std::vector<HeredocPending> pendingHeredocs;

    // Set when every code unit of the source is one UTF-8 byte: offsets then need no index.
    bool asciiOnly = false;

private:
    Token scanToken(LexMode mode);

    std::vector<uint32_t> byteIndex_;
    bool byteIndexBuilt_ = false;
    struct LastToken {
        int pos = -1;
        LexMode mode = LexMode::cmd;
        Token token;
        int endPos = 0;
        int endBytePos = 0;
    } last_;
};

// Whether the text is the NUL-terminated ASCII string s.
inline bool equalsAscii(QStringView text, const char* s) {
    qsizetype i = 0;
    for (; s[i]; ++i) {
        if (i >= text.size() || text[i].unicode() != char16_t(static_cast<unsigned char>(s[i]))) return false;
    }
    return i == text.size();
}

// Character classes; -1 (past the end) belongs to none.
bool isWordChar(int c);
bool isWordStart(int c);
bool isIdentStart(int c);
bool isIdentChar(int c);
bool isDigit(int c);

}  // namespace tl
