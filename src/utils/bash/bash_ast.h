#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <memory_resource>
#include <vector>

namespace tl {

struct TsNode;
using TsNodePtr = std::shared_ptr<TsNode>;

// One node of the concrete bash syntax tree. Named nodes carry their grammar name as
// `type`; anonymous leaves (operators, keywords, brackets) carry their own source text.
// Offsets are UTF-8 byte offsets into the parsed source. A parsed node's child list lives in
// the memory of its parse, which stays as long as any node of that parse does.
struct TsNode {
    TsNode() = default;
    explicit TsNode(std::pmr::memory_resource* childMemory) : children(childMemory) {}

    QString type;
    QString text;
    int startByte = 0;
    int endByte = 0;
    std::pmr::vector<TsNodePtr> children;

    QString toString() const;
};

// UTF-8 length of a UTF-16 string, counting a high surrogate as the 4 bytes of its pair
// and any other unit above 0x7FF (a lone low surrogate too) as 3.
int byteLengthUtf8(const QString& s);

// Parses one bash command line or script. Never throws; returns null when the node or
// time budget runs out or anything goes wrong inside the parse.
std::shared_ptr<const TsNode> parseBashSource(const QString& source);

// Same, with the millisecond stopwatch supplied by the caller (tests drive the time limit).
std::shared_ptr<const TsNode> parseBashSource(const QString& source,
                                              const std::function<qint64()>& elapsedMs);

// The stopwatch that parseBashSource(source) reads in place of the wall clock, so that a test
// can run a parse past its time budget wherever the parse is called from; an empty function
// gives the wall clock back. Set it only while no parse runs on another thread.
void setBashParseClockForTesting(std::function<qint64()> elapsedMs);

}  // namespace tl
