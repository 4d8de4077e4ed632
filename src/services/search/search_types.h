#pragma once
// The search engine behind the Glob and Grep tools: one interface, two implementations (ripgrep
// as a child process, and a built-in walker), their result records, and the paging and
// rendering of grep results that both share.
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "utils/abort_signal.h"
#include "utils/errors.h"

namespace tl {

enum class GrepOutputMode { filesWithMatches, content, count };

/// "GrepOutputMode." + the member's name.
QString grepOutputModeText(GrepOutputMode mode);
/// The wire name: "files_with_matches", "content" or "count".
QString grepOutputModeWireName(GrepOutputMode mode);
/// "content", "count", "files_with_matches" or none; anything else throws GrepError.
GrepOutputMode parseGrepOutputMode(const std::optional<QString> &text);

/// A failed search; its text is "GrepError: " + message.
class GrepError : public std::runtime_error {
public:
    explicit GrepError(const QString &message)
        : std::runtime_error((QStringLiteral("GrepError: ") + message).toStdString()), _message(message) {}
    const QString &message() const { return _message; }
    QString text() const { return QStringLiteral("GrepError: ") + _message; }

private:
    QString _message;
};

struct GlobResult {
    QStringList files;  // display paths
    bool truncated = false;
    bool operator==(const GlobResult &) const = default;
};

struct GrepResult {
    GrepOutputMode mode = GrepOutputMode::filesWithMatches;
    std::optional<QString> content;
    QStringList filenames;
    qint64 numFiles = 0;
    std::optional<qint64> numLines{};
    std::optional<qint64> numMatches{};
    std::optional<qint64> appliedLimit{};
    std::optional<qint64> appliedOffset{};
    bool operator==(const GrepResult &) const = default;
};

struct GlobRequest {
    QString cwd;
    QStringList excludeGlobs;
    int limit = 100;
    QString pattern;
    QString path;
    AbortSignalPtr signal;
};

struct GrepRequest {
    QString cwd;
    bool caseInsensitive = false;
    int contextAfter = 0;
    int contextBefore = 0;
    QStringList excludeGlobs;
    std::optional<QString> glob;
    std::optional<qint64> headLimit;
    bool multiline = false;
    qint64 offset = 0;
    GrepOutputMode outputMode = GrepOutputMode::filesWithMatches;
    QString pattern;
    QString path;
    bool showLineNumbers = true;
    AbortSignalPtr signal;
    std::optional<std::chrono::milliseconds> modifiedWithin;
    std::optional<QString> type;
};

class SearchEngine {
public:
    virtual ~SearchEngine() = default;
    virtual QCoro::Task<GlobResult> glob(GlobRequest request) = 0;
    virtual QCoro::Task<GrepResult> grep(GrepRequest request) = 0;
    /// Whether this engine runs ripgrep (the Grep tool's schema depends on it).
    virtual bool usesRipgrep() const { return false; }
};

using SearchEnginePtr = std::shared_ptr<SearchEngine>;

inline constexpr qint64 kDefaultHeadLimit = 250;
inline constexpr int kGlobResultCap = 100;

template <typename T>
struct PagedResult {
    QList<T> items;
    std::optional<qint64> appliedLimit;
};

/// Skips `offset` items, then takes a page of `headLimit` (250 when absent; 0: everything).
/// The applied limit is set only when the page left items out. Negative values are an
/// argument error.
template <typename T>
PagedResult<T> applyHeadLimit(const QList<T> &items, std::optional<qint64> headLimit, qint64 offset) {
    if (offset < 0) throw ArgumentError(QStringLiteral("offset must not be negative"));
    if (headLimit && *headLimit < 0) throw ArgumentError(QStringLiteral("head_limit must not be negative"));
    PagedResult<T> out;
    const qint64 size = items.size();
    const qint64 start = std::min(offset, size);
    if (headLimit && *headLimit == 0) {
        out.items = items.mid(start);
        return out;
    }
    const qint64 limit = headLimit.value_or(kDefaultHeadLimit);
    out.items = items.mid(start, std::min(limit, size - start));
    if (size - start > limit) out.appliedLimit = limit;
    return out;
}

/// "limit: N" and "offset: M" (when above 0), joined by ", ".
QString limitInfoString(std::optional<qint64> limit, std::optional<qint64> offset);
/// The Grep tool's text for the model.
QString formatGrepResult(const GrepResult &result);

}  // namespace tl
