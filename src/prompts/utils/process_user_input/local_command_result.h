#pragma once
// What a local slash command produced: plain text for the transcript, a compaction with its
// note, or the context-usage report with its Markdown.
#include <QString>

#include <memory>
#include <variant>

namespace tl {

struct CompactionResult;
struct ContextUsageData;

struct LocalCommandText {
    QString text;
};

struct LocalCommandCompact {
    std::shared_ptr<const CompactionResult> compaction;
    QString text;
};

struct LocalCommandContextUsage {
    std::shared_ptr<const ContextUsageData> usage;
    QString markdown;
};

struct LocalCommandResult {
    std::variant<LocalCommandText, LocalCommandCompact, LocalCommandContextUsage> value;
};

}  // namespace tl
