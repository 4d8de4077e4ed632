/*
 * Builds the results document line by line: formatFindResults hands its header, path, hit and
 * status lines to a DocumentWriter, and the line number it gets back places that line's
 * decorations. Lines and columns in the output are 1-based, and hit positions are shifted right by
 * the width of the line-number prefix. Nothing is kept between calls. Two further functions put a
 * search's options and its outcome into words.
 */
#include "services/coding_workspace/find_results_format.h"

#include <QDir>

namespace tl {

namespace {

QString kindName(FindDecorationKind kind) {
    switch (kind) {
    case FindDecorationKind::summary: return QStringLiteral("summary");
    case FindDecorationKind::file: return QStringLiteral("file");
    case FindDecorationKind::lineNumber: return QStringLiteral("lineNumber");
    case FindDecorationKind::context: return QStringLiteral("context");
    case FindDecorationKind::gap: return QStringLiteral("gap");
    case FindDecorationKind::match: return QStringLiteral("match");
    }
    return {};
}

QString columnText(const std::optional<int> &column) { return column ? QString::number(*column) : QStringLiteral("null"); }

// Strips the root only at a folder boundary: with root /work/app, /work/app/lib/a.cpp shows as
// lib/a.cpp, while /work/app2/a.cpp stays whole.
QString shownPath(const std::optional<QString> &root, const QString &path) {
    if (!root || root->isEmpty()) return path;
    const QString base = QDir::cleanPath(*root);
    const QString prefix = base.endsWith(u'/') ? base : base + u'/';
    return path.startsWith(prefix) ? path.mid(prefix.size()) : path;
}

// `one` is the whole phrase with its number, `many` only the noun: 1 gives "1 match", 3 gives "3
// matches".
QString counted(qint64 n, const char *one, const char *many) {
    return n == 1 ? QString::fromLatin1(one) : QString::number(n) + u' ' + QString::fromLatin1(many);
}

/// Appends lines and keeps the targets and decorations in step with them.
struct DocumentWriter {
    FormattedResults out;
    int lineCount = 0;

    // Returns the 1-based number of the new line. The break goes before every line but the first,
    // so the text has no trailing newline, and the test uses the count because the first line may
    // be empty. `text` must be a single line, or targets and line numbers drift apart.
    int add(const QString &text, std::optional<ResultTarget> target = std::nullopt) {
        if (lineCount > 0) out.text += u'\n';
        out.text += text;
        out.targets.push_back(std::move(target));
        return ++lineCount;
    }
    void decorate(FindDecorationKind kind, int line, std::optional<int> start = std::nullopt, std::optional<int> end = std::nullopt) {
        out.decorations.push_back(FindDecoration{kind, line, start, end});
    }
};

}  // namespace

QString ResultTarget::toString() const {
    return QStringLiteral("ResultTarget(") + path + u':' + QString::number(line) + u':' + QString::number(column) + u')';
}

QString FindDecoration::toString() const {
    return QStringLiteral("FindDecoration(%1, %2, %3, %4)").arg(kindName(kind)).arg(line).arg(columnText(startColumn), columnText(endColumn));
}

FormattedResults formatFindResults(const std::optional<QString> &displayRoot, const std::vector<FileMatches> &files,
                                   const QString &statusText, const QString &headerLine,
                                   const std::optional<QString> &whereLine) {
    DocumentWriter w;
    w.decorate(FindDecorationKind::summary, w.add(headerLine));
    if (whereLine && !whereLine->isEmpty()) w.decorate(FindDecorationKind::summary, w.add(*whereLine));
    for (const FileMatches &file : files) {
        w.add(QString());
        w.decorate(FindDecorationKind::file, w.add(shownPath(displayRoot, file.path) + u':', ResultTarget{file.path, 1, 1}));
        std::optional<qint64> previous;
        for (const ResultLine &line : file.lines) {
            // A jump in line numbers gets a separator: 10 followed by 14 does, 10 followed by 11
            // does not. `previous` starts empty for each file, so no gap precedes its first line.
            if (previous && line.lineNumber > *previous + 1) w.decorate(FindDecorationKind::gap, w.add(QStringLiteral("    ...")));
            previous = line.lineNumber;
            const QString prefix = QString::number(line.lineNumber).rightJustified(5, u' ') +
                                   (line.isMatch ? QStringLiteral(": ") : QStringLiteral("  "));
            const int textColumn = int(prefix.size()) + 1;
            // This column points into the source file, so it leaves out the prefix; lines without
            // ranges go to column 1.
            const int column = line.ranges.empty() ? 1 : int(line.ranges.front().startColumn) + 1;
            const int n = w.add(prefix + line.text, ResultTarget{file.path, int(line.lineNumber), column});
            w.decorate(FindDecorationKind::lineNumber, n, 1, textColumn);
            if (!line.isMatch) w.decorate(FindDecorationKind::context, n);
            for (const ResultRange &range : line.ranges)
                if (range.startColumn < range.endColumn)
                    w.decorate(FindDecorationKind::match, n, int(range.startColumn) + textColumn, int(range.endColumn) + textColumn);
        }
    }
    if (!statusText.isEmpty()) {
        w.add(QString());
        w.decorate(FindDecorationKind::summary, w.add(statusText));
    }
    // `out` is a member of a local, which a plain return would copy.
    return std::move(w.out);
}

QString describeFindFlags(bool caseSensitive, bool isRegex, bool wholeWord) {
    QStringList on;
    if (isRegex) on << QStringLiteral("regex");
    if (caseSensitive) on << QStringLiteral("case sensitive");
    if (wholeWord) on << QStringLiteral("whole word");
    return on.isEmpty() ? QString() : QStringLiteral(" (") + on.join(QStringLiteral(", ")) + u')';
}

QString describeSummary(const TextSearchSummary &summary) {
    if (summary.errorMessage) return *summary.errorMessage;
    QString text = summary.matchCount > 0
                       ? counted(summary.matchCount, "1 match", "matches") + QStringLiteral(" across ") +
                             counted(summary.fileCount, "1 file", "files")
                       : QStringLiteral("No matches");
    // The limit note takes precedence when the search was also cancelled.
    if (summary.limitHit) text += QStringLiteral(" (stopped at ") + QString::number(summary.matchCount) + QStringLiteral(", refine the search)");
    else if (summary.cancelled) text += QStringLiteral(" (cancelled)");
    return text;
}

}  // namespace tl
