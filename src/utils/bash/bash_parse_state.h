#pragma once

// Internal to the bash parser: the per-parse state and the routines the parser files share.

#include "utils/bash/bash_ast.h"
#include "utils/bash/bash_lexer.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>
#include <optional>

namespace tl {

// The memory of one parse's nodes, taken in large blocks and given back at once when the last
// node goes (a node kept after the tree keeps its parse's blocks): a tree of many thousand
// nodes is neither built nor freed one small block at a time. It counts its parse and every
// node made in it, and deletes itself when the count reaches zero; only its parse takes
// memory from it.
class NodeArena : public std::pmr::memory_resource {
public:
    // A new arena, counting the one reference of the parse that makes it.
    static NodeArena* create() { return new NodeArena; }
    NodeArena(const NodeArena&) = delete;
    NodeArena& operator=(const NodeArena&) = delete;

    void* take(std::size_t bytes);
    void acquire() noexcept { _refs.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        if (_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    NodeArena() = default;
    ~NodeArena() override = default;
    // The nodes' child lists: given back with the rest, never one by one.
    void* do_allocate(std::size_t bytes, std::size_t) override { return take(bytes); }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    static constexpr std::size_t kBlock = 32 * 1024;
    std::atomic<int> _refs{1};
    std::vector<std::unique_ptr<std::byte[]>> _blocks;
    std::size_t _used = kBlock;
};

// The allocator of a parse's nodes. Each node's control block is allocated once and given back
// once, and holds the arena for as long as it lives; copies of the allocator hold nothing, so
// making and dropping a node costs one count each way.
template <typename T>
struct NodeAllocator {
    using value_type = T;
    explicit NodeAllocator(NodeArena* a) : arena(a) {}
    template <typename U>
    NodeAllocator(const NodeAllocator<U>& other) : arena(other.arena) {}
    T* allocate(std::size_t n) {
        void* at = arena->take(n * sizeof(T));
        arena->acquire();
        return static_cast<T*>(at);
    }
    void deallocate(T*, std::size_t) noexcept { arena->release(); }
    template <typename U>
    bool operator==(const NodeAllocator<U>& other) const { return arena == other.arena; }
    NodeArena* arena;
};

// The parse's own reference to its arena.
class ParseArena {
public:
    ParseArena() = default;
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;
    ~ParseArena() { _arena->release(); }
    NodeArena* get() const { return _arena; }

private:
    NodeArena* const _arena = NodeArena::create();
};

struct ParseState {
    ParseState(const QString& source, std::function<qint64()> elapsed);

    ParseArena arena;

    Lexer lexer;
    QString src;
    int srcBytes = 0;
    bool asciiOnly = true;
    int nodeCount = 0;
    std::function<qint64()> elapsedMs;  // the stopwatch, started before the state is built
    bool aborted = false;
    int backtickDepth = 0;
    bool testCloserBracket = false;  // "]" while a single-bracket test is parsed as a command
    bool noBraceExpression = false;  // case patterns: "{1..3}" is plain words there
    int depth = 0;                   // nesting of the recursive routines (see DepthGuard)
};

namespace bashparse {

using Nodes = std::vector<TsNodePtr>;

constexpr int kMaxNodes = 50000;
constexpr qint64 kMaxMillis = 50;

// Thrown (one shared instance) when the budget runs out; only parseBashSource catches it.
struct BudgetAbort {};

void checkBudget(ParseState& st);

// Deeply nested input ("((((...", "$($($(...") would otherwise recurse until the stack runs
// out long before the node budget is spent; past this depth the parse is given up like a
// budget abort.
constexpr int kMaxDepth = 400;
struct DepthGuard {
    explicit DepthGuard(ParseState& s) : st(s) {
        if (++st.depth > kMaxDepth) {
            st.aborted = true;
            throw BudgetAbort{};
        }
    }
    ~DepthGuard() { --st.depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    ParseState& st;
};
QString sliceBytes(ParseState& st, int a, int b);
TsNodePtr mk(ParseState& st, const QString& type, int start, int end, Nodes children = {});
TsNodePtr leaf(ParseState& st, const QString& type, const Token& tok);
// An anonymous leaf: the token's own text is its type.
TsNodePtr leaf(ParseState& st, const Token& tok);
// The type of an anonymous leaf of the given text.
QString anonymousType(QStringView text);
// A leaf over the next n characters at the cursor.
TsNodePtr takeLeaf(ParseState& st, const QString& type, int nChars);
// A zero-width leaf at the given byte offset.
inline TsNodePtr emptyLeaf(ParseState& st, const QString& type, int at) { return mk(st, type, at, at); }
// Appends a list of nodes: one being built, or a made node's children.
template <typename From>
void append(Nodes& to, const From& from) { to.insert(to.end(), from.begin(), from.end()); }
bool isOp(const Token& t, const char* text);

enum class ArithMode { varMode, assignMode, wordMode };

inline QString toString(ArithMode m) {
    switch (m) {
        case ArithMode::varMode: return QStringLiteral("ArithMode.varMode");
        case ArithMode::assignMode: return QStringLiteral("ArithMode.assignMode");
        case ArithMode::wordMode: return QStringLiteral("ArithMode.wordMode");
    }
    return {};
}

// statements and commands
TsNodePtr parseProgram(ParseState& st);
Nodes parseStatements(ParseState& st, const char* closer = nullptr);
TsNodePtr parseAndOr(ParseState& st);
TsNodePtr parsePipeline(ParseState& st);
TsNodePtr parseCommand(ParseState& st);
TsNodePtr parseSimpleCommand(ParseState& st);
void skipNewlines(ParseState& st);

// compound commands
TsNodePtr parseIf(ParseState& st, const Token& kw);
TsNodePtr parseWhile(ParseState& st, const Token& kw);
TsNodePtr parseFor(ParseState& st, const Token& kw);
TsNodePtr parseCase(ParseState& st, const Token& kw);
TsNodePtr parseFunction(ParseState& st, const Token& kw);

// words and expansions
TsNodePtr parseWord(ParseState& st);
TsNodePtr parseBareWord(ParseState& st);
TsNodePtr parseDoubleQuoted(ParseState& st);
TsNodePtr parseDollarLike(ParseState& st);
TsNodePtr parseBacktick(ParseState& st);
TsNodePtr parseProcessSub(ParseState& st);

// redirects, heredocs, assignments, declarations
TsNodePtr tryParseRedirect(ParseState& st, bool greedy = false);
TsNodePtr maybeRedirect(ParseState& st, TsNodePtr node, bool allowHerestring = false);
void scanHeredocBodies(ParseState& st);
void scanPendingBodies(ParseState& st);
Nodes parseHeredocBodyContent(ParseState& st, int start, int end);
TsNodePtr tryParseAssignment(ParseState& st);
TsNodePtr parseDeclaration(ParseState& st, const Token& kw);
TsNodePtr parseUnset(ParseState& st, const Token& kw);

// arithmetic and test expressions
Nodes parseArithCommaList(ParseState& st, const char* stop, ArithMode mode);
TsNodePtr parseArithTernary(ParseState& st, const char* stop, ArithMode mode);
TsNodePtr parseTestOr(ParseState& st, const char* stop);

bool isSpecialParam(int c);
bool isNumberText(const QString& s);  // "^-?\d+$"
bool isDigitsText(const QString& s);  // "^\d+$"

}  // namespace bashparse
}  // namespace tl
