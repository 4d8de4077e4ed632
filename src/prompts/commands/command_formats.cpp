/*
 * Turns usage, cost and release-note data into the text that the built-in commands show. Small
 * number formatters do the rounding and grouping, and the report builders join their results into
 * Markdown tables or aligned plain lines. The functions keep no state between calls. Release notes
 * that cannot be read or have an unexpected shape become one fixed sentence instead of an error.
 */
#include "prompts/commands/command_formats.h"

#include <QFile>

#include <cmath>

#include "services/compact/context_usage.h"
#include "services/state/session_cost_accumulator.h"
#include "utils/json.h"
#include "utils/json_parse.h"

namespace tl {

namespace {

// A window of zero or less gives "0.0" rather than a division by zero; 50,000 of 200,000 gives
// "25.0". The caller adds the percent sign.
QString fmtPercentOf(qint64 part, qint64 whole) {
    const double percent = whole < 1 ? 0.0 : double(part) / double(whole) * 100.0;
    return QString::number(percent, 'f', 1);
}

QString fmtPlural(qint64 n, const char *word) {
    return QString::number(n) + u' ' + QString::fromLatin1(word) + (n == 1 ? QString() : QStringLiteral("s"));
}

QString fmtCostPrecise(double usd) { return QString::number(usd, 'f', usd > 0.5 ? 2 : 4); }

// Appends one three-column table for any row type that has a tokens member; first and second pick
// the other two cells. An empty list adds nothing, not even the heading.
template <typename Row, typename First, typename Second>
void fmtSection(QString &out, const std::vector<Row> &rows, const char *heading, const char *header,
                const char *separator, First first, Second second) {
    if (rows.empty()) return;
    out += QString::fromLatin1(heading) + QStringLiteral("\n\n") + QString::fromLatin1(header) + u'\n' +
           QString::fromLatin1(separator) + u'\n';
    for (const Row &row : rows)
        out += QStringLiteral("| ") + first(row) + QStringLiteral(" | ") + second(row) + QStringLiteral(" | ") +
               formatTokens(row.tokens) + QStringLiteral(" |\n");
    out += u'\n';
}

}  // namespace

// Takes milliseconds. Below a minute the seconds are cut off, so 59,999 reads "59s"; from a minute
// on they are rounded.
QString formatDuration(double ms) {
    if (ms < 60000) {
        if (ms == 0) return QStringLiteral("0s");
        if (ms < 1) return QString::number(ms / 1000.0, 'f', 1) + u's';
        return QString::number(qint64(std::floor(ms / 1000.0))) + u's';
    }
    qint64 days = qint64(std::floor(ms / 86400000.0));
    double rest = ms - double(days) * 86400000.0;
    qint64 hours = qint64(std::floor(rest / 3600000.0));
    rest -= double(hours) * 3600000.0;
    qint64 minutes = qint64(std::floor(rest / 60000.0));
    rest -= double(minutes) * 60000.0;
    qint64 seconds = qint64(std::llround(rest / 1000.0));
    // Rounding can produce 60 seconds, which must carry upwards: 119,600 ms splits into 1 minute
    // and 59.6 seconds and reads "2m 0s". The order from seconds to days lets one carry trigger
    // the next, so 86,399,600 ms reads "1d 0h 0m".
    if (seconds == 60) {
        seconds = 0;
        ++minutes;
    }
    if (minutes == 60) {
        minutes = 0;
        ++hours;
    }
    if (hours == 24) {
        hours = 0;
        ++days;
    }
    // From one day on the seconds are dropped, while zero units below the largest stay: an hour
    // reads "1h 0m 0s".
    if (days > 0) return QStringLiteral("%1d %2h %3m").arg(days).arg(hours).arg(minutes);
    if (hours > 0) return QStringLiteral("%1h %2m %3s").arg(hours).arg(minutes).arg(seconds);
    if (minutes > 0) return QStringLiteral("%1m %2s").arg(minutes).arg(seconds);
    return QStringLiteral("%1s").arg(seconds);
}

QString formatTokens(qint64 n) {
    const bool negative = n < 0;
    // The sign is taken off first so that it is not counted as a digit when the commas are placed.
    QString digits = QString::number(negative ? -n : n);
    // Works from the right, so an insertion does not shift the positions still to come. Stopping
    // at 0 avoids a leading comma: "123456" gets one at 3 and becomes "123,456".
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, u',');
    return negative ? u'-' + digits : digits;
}

QString formatCost(double usd) { return u'$' + fmtCostPrecise(usd); }

QString formatCompactCount(qint64 n) {
    if (n < 1000) return QString::number(n);
    static const char suffixes[] = {'k', 'm', 'b', 't'};
    // Rounded to tenths in integers (half away from zero); a rounding that reaches the next
    // thousand moves up a suffix, as 999,999 reads "1.0m".
    int level = 0;
    qint64 divisor = 1000;
    // Level stops at 3, the last suffix, so larger numbers just grow in front of "t".
    while (level < 3 && n >= divisor * 1000) {
        divisor *= 1000;
        ++level;
    }
    // Adding half the divisor rounds: 1,250 gives (12,500 + 500) / 1,000 = 13, shown as "1.3k".
    qint64 tenths = (n * 10 + divisor / 2) / divisor;
    if (tenths >= 10000 && level < 3) {
        divisor *= 1000;
        ++level;
        tenths = (n * 10 + divisor / 2) / divisor;
    }
    return QString::number(tenths / 10) + u'.' + QString::number(tenths % 10) + QChar::fromLatin1(suffixes[level]);
}

// Percentages are shares of the context window, not of the tokens used. Trailing whitespace is cut
// at the end, since each table leaves a blank line behind it.
QString formatContextAsMarkdown(const ContextUsageData &usage) {
    QString out = QStringLiteral("## Context Usage\n\n**Model:** ") + usage.modelName + QStringLiteral("\n**Tokens:** ") +
                  formatTokens(usage.totalTokens) + QStringLiteral(" / ") + formatTokens(usage.contextWindow) +
                  QStringLiteral(" (") + fmtPercentOf(usage.totalTokens, usage.contextWindow) + QStringLiteral("%)\n\n");

    const QString freeSpace = QStringLiteral("Free space");
    const QString buffer = QStringLiteral("Autocompact buffer");
    bool anyUsed = false;
    for (const ContextCategory &c : usage.categories)
        if (c.name != freeSpace && c.name != buffer && c.tokens > 0) anyUsed = true;
    // Free space and the buffer do not count as use, so without another non-empty category the
    // whole table is left out, those two included.
    if (anyUsed) {
        out += QStringLiteral("### Estimated usage by category\n\n| Category | Tokens | Percentage |\n"
                              "|----------|--------|------------|\n");
        auto row = [&](const ContextCategory &c) {
            out += QStringLiteral("| ") + c.name + QStringLiteral(" | ") + formatTokens(c.tokens) + QStringLiteral(" | ") +
                   fmtPercentOf(c.tokens, usage.contextWindow) + QStringLiteral("% |\n");
        };
        for (const ContextCategory &c : usage.categories)
            if (c.name != freeSpace && c.name != buffer && c.tokens > 0) row(c);
        // These two rows come last and in this order, wherever they stand in the input.
        for (const QString &last : {freeSpace, buffer})
            for (const ContextCategory &c : usage.categories)
                if (c.name == last && c.tokens > 0) row(c);
        out += u'\n';
    }

    fmtSection(out, usage.mcpTools, "### MCP Tools", "| Tool | Server | Tokens |", "|------|--------|--------|",
               [](const McpToolUsage &r) { return r.name; }, [](const McpToolUsage &r) { return r.serverName; });
    fmtSection(out, usage.agents, "### Custom Agents", "| Agent Type | Source | Tokens |",
               "|------------|--------|--------|", [](const AgentUsage &r) { return r.agentType; },
               [](const AgentUsage &r) { return r.source; });
    fmtSection(out, usage.memoryFiles, "### Memory Files", "| Type | Path | Tokens |", "|------|------|--------|",
               [](const MemoryFileUsage &r) { return r.type; }, [](const MemoryFileUsage &r) { return r.path; });
    fmtSection(out, usage.skills, "### Skills", "| Skill | Source | Tokens |", "|-------|--------|--------|",
               [](const SkillUsage &r) { return r.name; }, [](const SkillUsage &r) { return r.source; });

    while (!out.isEmpty() && out.back().isSpace()) out.chop(1);
    return out;
}

// Labels are padded to 23 characters so that the values line up.
QString formatCostReport(const SessionCostAccumulator &cost) {
    QStringList lines;
    lines << QStringLiteral("Total cost:            ") + formatCost(cost.totalCostUSD);
    lines << QStringLiteral("Total duration (API):  ") + formatDuration(cost.totalAPIDuration);
    lines << QStringLiteral("Total duration (wall): ") + formatDuration(cost.totalDurationMs());
    lines << QStringLiteral("Total code changes:    ") + fmtPlural(cost.totalLinesAdded, "line") +
                 QStringLiteral(" added, ") + fmtPlural(cost.totalLinesRemoved, "line") + QStringLiteral(" removed");
    const auto order = cost.modelOrder();
    if (order.isEmpty()) {
        lines << QStringLiteral("Usage:                 0 input, 0 output, 0 cache read, 0 cache write");
    } else {
        QString block = QStringLiteral("Usage by model:");
        for (const QString &model : order) {
            const std::optional<ModelUsage> u = cost.usageForModel(model);
            if (!u) continue;
            // The name and its colon are padded on the left to 21 characters; a longer name is
            // kept whole and pushes its figures to the right.
            block += u'\n' + (model + u':').rightJustified(21, u' ') + formatCompactCount(u->inputTokens) +
                     QStringLiteral(" input, ") + formatCompactCount(u->outputTokens) + QStringLiteral(" output, ") +
                     formatCompactCount(u->cacheReadTokens) + QStringLiteral(" cache read, ") +
                     formatCompactCount(u->cacheCreationTokens) + QStringLiteral(" cache write");
            if (u->webSearchRequests > 0)
                block += QStringLiteral(", ") + formatCompactCount(u->webSearchRequests) + QStringLiteral(" web search");
            block += QStringLiteral(" ($") + fmtCostPrecise(u->costUSD) + u')';
        }
        lines << block;
    }
    return lines.join(u'\n');
}

QString formatReleaseNotes(const QByteArray &json) {
    const QString none = QStringLiteral("No release notes available.");
    Json doc;
    try {
        doc = parseJsonOrThrow(json);
    } catch (const std::exception &) {
        return none;
    }
    if (!doc.is_object() || doc.empty()) return none;
    QStringList versions;
    for (const auto &[version, notes] : doc.items()) {
        // One version whose notes are not an array discards the whole text, including versions
        // already formatted. An empty array is accepted and leaves just the version heading.
        if (!notes.is_array()) return none;
        QStringList lines{QStringLiteral("Version ") + QString::fromStdString(version) + u':'};
        for (const Json &note : notes)
            lines << QStringLiteral("· ") + (note.is_string() ? QString::fromStdString(note.get<std::string>())
                                                                : QString::fromStdString(note.dump()));
        versions << lines.join(u'\n');
    }
    return versions.join(QStringLiteral("\n\n"));
}

// A file that cannot be opened gives the same sentence as unusable content, so callers need no
// separate error path.
QString releaseNotesText(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("No release notes available.");
    return formatReleaseNotes(file.readAll());
}

}  // namespace tl
