/*
 * Turns tool-call arguments and raw counters into the short strings the transcript's cards show.
 * Nothing is stored between calls: each result depends on the arguments alone, apart from tilde
 * expansion in file paths. Arguments of the wrong shape count as missing and give an empty or
 * shorter text rather than an error. The MCP label builds on the ratio and elapsed helpers here,
 * falling back from one to the next as less is known.
 */
#include "chat_session/cc_chat_row_shared.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

#include "utils/fs_paths.h"
#include "utils/shell/shell_progress.h"

namespace tl {

namespace {

// Only JSON integers count: 10.0 or "10" reads as absent, just like a missing key.
std::optional<qint64> rowSharedIntArg(const Json &arguments, const char *key) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<qint64>();
}

}  // namespace

QString resolveFileArg(const Json &arguments) {
    if (!arguments.is_object()) return {};
    // A null "file_path" lets "path" stand in, but one of another wrong type, such as a number,
    // gives the empty text without trying "path".
    const char *key = arguments.contains("file_path") && !arguments.at("file_path").is_null() ? "file_path" : "path";
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return {};
    const QString trimmed = fromStd(it->get<std::string>()).trimmed();
    if (trimmed.isEmpty()) return {};
    return FsPaths::expandTilde(trimmed);
}

QString fileBaseName(const QString &path) {
    QString posix = path;
    posix.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const qsizetype slash = posix.lastIndexOf(QLatin1Char('/'));
    // "C:\a\b.txt" gives "b.txt"; a path ending in a slash gives the empty text.
    return slash < 0 ? posix : posix.mid(slash + 1);
}

QString filePathTooltip(const QString &path, const QString &label) {
    if (label.isEmpty()) return path;
    const bool absolute = label.startsWith(QLatin1Char('/')) || label.startsWith(QLatin1Char('\\'))
        || (label.size() >= 2 && label.at(1) == u':');
    // Labels that start at a root, a drive, "~" or ".." get the full path instead.
    if (!absolute && !label.startsWith(QLatin1Char('~')) && !label.startsWith(QLatin1String(".."))) return label;
    return path.isEmpty() ? label : path;
}

QString readToolSuffix(const Json &arguments) {
    if (arguments.is_object() && arguments.contains("pages") && arguments.at("pages").is_string()) {
        const QString pages = fromStd(arguments.at("pages").get<std::string>());
        // Pages win over offset and limit; an empty pages text falls through to them.
        if (!pages.isEmpty()) return QStringLiteral("· pages ") + pages;
    }
    const auto offset = rowSharedIntArg(arguments, "offset");
    const auto limit = rowSharedIntArg(arguments, "limit");
    if (!offset && !limit) return {};
    const qint64 start = offset.value_or(1);
    // The end is inclusive: offset 10 with limit 5 gives "L10-14". A limit of 0 counts as none.
    if (limit && *limit != 0) return QStringLiteral("L%1-%2").arg(start).arg(start + *limit - 1);
    if (start != 1) return QStringLiteral("L%1-").arg(start);
    return {};
}

QString diffGutter(std::optional<qint64> lineNumber) {
    // Numbers above 9999 are not cut, so their gutter grows wider than five characters.
    const QString number = lineNumber ? QString::number(*lineNumber).rightJustified(4, QLatin1Char(' ')) : QStringLiteral("    ");
    return number + QLatin1Char(' ');
}

QString formatMcpElapsed(qint64 seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return QString::number(seconds) + QLatin1Char('s');
    // Minutes are the largest unit: 3700 gives "61m 40s".
    return QStringLiteral("%1m %2s").arg(seconds / 60).arg(seconds % 60);
}

std::optional<double> mcpProgressRatio(std::optional<double> progress, std::optional<double> total) {
    // Written as a negation so that a NaN total is turned away too.
    if (!progress || !total || !(*total > 0)) return std::nullopt;
    return std::clamp(*progress / *total, 0.0, 1.0);
}

QString mcpProgressLabel(bool cancelRequested, bool hasEntry, std::optional<double> progress,
                         std::optional<double> total, std::optional<qint64> elapsedSeconds) {
    if (cancelRequested) return QStringLiteral("正在取消…");
    if (const auto ratio = mcpProgressRatio(progress, total))
        return QString::number(static_cast<qint64>(std::round(*ratio * 100))) + QLatin1Char('%');
    // Without a usable total, elapsed time stands in until a progress value arrives.
    if (!hasEntry || !progress) return elapsedSeconds ? formatMcpElapsed(*elapsedSeconds) : QString();
    const double value = *progress;
    // The finite test and the 1e15 bound keep the cast within qint64; 2.5 stays "2.5".
    const QString number = (std::isfinite(value) && value == std::floor(value) && std::abs(value) < 1e15)
        ? QString::number(static_cast<qint64>(value))
        : QString::number(value, 'g', 15);
    return QStringLiteral("Processing… ") + number;
}

QString formatContextTokens(qint64 tokens) {
    // One decimal, a tie going up: work in tenths of a thousand with integer arithmetic.
    const qint64 tenths = tokens >= 0 ? (tokens + 50) / 100 : -((-tokens + 49) / 100);
    QString text = QString::number(tenths / 10);
    if (tenths % 10 != 0) text += QLatin1Char('.') + QString::number(std::abs(tenths % 10));
    else if (tenths < 0 && tenths / 10 == 0) text = QStringLiteral("0");
    return text + QLatin1Char('k');
}

QString shellProgressFooterText(const ShellProgress &progress) {
    QStringList parts;
    if (progress.elapsedSeconds > 0) parts << QString::number(progress.elapsedSeconds) + QLatin1Char('s');
    // Both counts stay even at zero: "0 lines · 0 bytes".
    parts << QString::number(progress.lineCount) + QStringLiteral(" lines");
    parts << QString::number(progress.byteCount) + QStringLiteral(" bytes");
    return parts.join(QStringLiteral(" · "));
}

}  // namespace tl
