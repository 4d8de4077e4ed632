#pragma once
// Replace in files for the coding workspace: ripgrep prints each file with every match
// replaced, and the file is written back only when that differs from its bytes. A file keeps
// its byte-order mark and its missing final line end; UTF-16 files are left alone.
#include <QMap>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/search/ripgrep_text_search.h"

namespace tl {

enum class ReplaceStatus { replaced, unchanged, skipped, failed };

struct ReplaceFileResult {
    QString path;
    ReplaceStatus status = ReplaceStatus::unchanged;
    std::optional<QString> message;
    bool operator==(const ReplaceFileResult &) const = default;
};

struct ReplaceReport {
    qint64 fileCount = 0;
    qint64 matchCount = 0;
    std::vector<std::pair<QString, QString>> skippedFiles;  // path → reason, in the order met
    std::vector<std::pair<QString, QString>> failedFiles;
    bool operator==(const ReplaceReport &) const = default;
};

/// The find results a results view shows; snapshots are told apart by their generation only.
struct FindResultsSnapshot {
    QString title;
    std::optional<QString> whereLine;
    std::vector<FileMatches> fileMatches;
    QString statusText;
    std::optional<QString> baseDir;
    qint64 generation = 0;
    bool operator==(const FindResultsSnapshot &other) const { return generation == other.generation; }
};

class RipgrepTextReplace {
public:
    explicit RipgrepTextReplace(QString rgPath) : _rgPath(std::move(rgPath)) {}
    /// Never fails: every problem becomes a `failed` result.
    QCoro::Task<ReplaceFileResult> replaceFile(QString path, QString pattern, QString replacement, bool isRegex,
                                               bool caseSensitive, bool wholeWord) const;

    /// The replacement in ripgrep's syntax ("$" doubled in literal mode; "\1" and "$12" as
    /// "${1}" and "${12}" in regex mode).
    static QString expandReplacement(const QString &replacement, bool isRegex);

private:
    static bool _sameBytes(const QByteArray &a, const QByteArray &b);

    QString _rgPath;
};

}  // namespace tl
