#pragma once
// Find in files for the coding workspace: the "Where" field turned into search targets and
// globs, one ripgrep run per target with JSON output, matching lines grouped per file and
// streamed while the search runs, and a summary at the end.
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

class QProcess;

namespace tl {

struct TextSearchTarget {
    QString path;
    bool isFile = false;
    bool operator==(const TextSearchTarget &) const = default;
    /// "TextSearchTarget(" + "file" or "dir" + ": " + path + ")".
    QString toString() const;
};

struct FindScope {
    std::vector<TextSearchTarget> targets;
    QStringList includeGlobs;
    QStringList excludeGlobs;
    bool isEmpty() const { return targets.empty(); }
    bool operator==(const FindScope &) const = default;
};

struct TextSearchQuery {
    QString pattern;
    std::vector<TextSearchTarget> targets;
    bool isRegex = false;
    bool caseSensitive = false;
    bool wholeWord = false;
    int contextLines = 0;
    QStringList includeGlobs;
    QStringList excludeGlobs;
    qint64 maxResults = 20000;
};

struct ResultRange {
    qint64 startColumn = 0;
    qint64 endColumn = 0;
    bool operator==(const ResultRange &) const = default;
    /// "[" + start + "," + end + ")".
    QString toString() const;
};

struct ResultLine {
    qint64 lineNumber = 0;
    QString text;
    bool isMatch = false;
    std::vector<ResultRange> ranges;
    bool operator==(const ResultLine &) const = default;
};

struct FileMatches {
    QString path;
    std::vector<ResultLine> lines;
    qint64 matchCount = 0;
    bool operator==(const FileMatches &) const = default;
};

struct TextSearchSummary {
    qint64 fileCount = 0;
    qint64 matchCount = 0;
    bool limitHit = false;
    bool cancelled = false;
    std::optional<QString> errorMessage;
    bool operator==(const TextSearchSummary &) const = default;
};

FindScope parseFindWhere(const QString &where, const std::optional<QString> &currentFile, const QStringList &openFiles,
                         const QStringList &projectRoots);
QString toRgGlob(const QString &token);

/// The handle of one running search: its results as they come, its summary, and cancel.
class TextSearchSession : public QObject {
    Q_OBJECT
public:
    void cancel();
    bool isFinished() const { return _finished; }
    /// The summary once finished; waits for the end otherwise.
    QCoro::Task<TextSearchSummary> done();

signals:
    void result(const tl::FileMatches &matches);
    void finished();

public:
    // The run's state, written by the search while it runs.
    bool _cancelled = false;
    bool _limitHit = false;
    bool _finished = false;
    QProcess *_process = nullptr;
    TextSearchSummary _summary;
};

class RipgrepTextSearch {
public:
    explicit RipgrepTextSearch(QString rgPath) : _rgPath(std::move(rgPath)) {}
    /// Returns at once; the search begins on the next turn of the event loop, so that the
    /// caller can connect to the session first.
    std::shared_ptr<TextSearchSession> start(TextSearchQuery query) const;

    static QStringList buildArgs(const TextSearchQuery &query, bool applyGlobs);
    static std::optional<ResultLine> parseLine(const Json &data, bool isMatch);
    static QString summarizeError(const QString &text);

private:
    QString _rgPath;
};

}  // namespace tl
