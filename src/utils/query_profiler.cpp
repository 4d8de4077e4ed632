/*
 * Collects named time marks in one static ProfilerState and turns them into a text report.
 * startQueryProfile restarts the clock and clears the marks, and queryCheckpoint then appends to
 * them through record. The report measures times from the first mark and keeps an offset per name,
 * from which phaseSummary works out the phases. Marks are stored as whole microseconds and become
 * milliseconds only when reported.
 */
#include "utils/query_profiler.h"

#include <QElapsedTimer>
#include <QHash>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "feature_flags.h"
#include "utils/log.h"

namespace tl {
namespace {

struct Mark {
    qint64 elapsedUs = 0;
    QString name;
};

struct ProfilerState {
    QElapsedTimer clock;  // invalid (stopped) until the first profile starts
    std::function<qint64()> testClock;
    std::vector<Mark> marks;
    int queryNumber = 0;
    std::optional<qint64> firstChunkUs;
};

ProfilerState &profilerState() {
    static ProfilerState s;
    return s;
}

const QString kFirstChunk = QStringLiteral("query_first_chunk_received");
const QString kRequestSent = QStringLiteral("query_api_request_sent");

struct Phase {
    const char *label;
    const char *start;
    const char *end;
};

// The names must equal those passed to queryCheckpoint, since a phase is found by exact text. The
// rows are printed in this order.
const Phase kPhases[] = {
    {"Context loading", "query_context_loading_start", "query_context_loading_end"},
    {"Autocompact", "query_autocompact_start", "query_autocompact_end"},
    {"Query setup", "query_setup_start", "query_setup_end"},
    {"Tool schemas", "query_tool_schema_build_start", "query_tool_schema_build_end"},
    {"Message normalization", "query_message_normalization_start", "query_message_normalization_end"},
    {"Client creation", "query_client_creation_start", "query_client_creation_end"},
    {"Network TTFB", "query_api_request_sent", "query_first_chunk_received"},
    {"Tool execution", "query_tool_execution_start", "query_tool_execution_end"},
};

// A test clock takes precedence over the stopwatch. Without one, the time is 0 until a profile has
// started, as an invalid QElapsedTimer has no meaningful reading.
qint64 clockUs() {
    if (profilerState().testClock) return profilerState().testClock();
    const QElapsedTimer &clock = profilerState().clock;
    return clock.isValid() ? clock.nsecsElapsed() / 1000 : 0;
}

void record(const QString &name, qint64 elapsedUs) {
    auto &s = profilerState();
    s.marks.push_back({elapsedUs, name});
    if (name == kFirstChunk && !s.firstChunkUs) s.firstChunkUs = elapsedUs;
}

/// Fixed-point text with `decimals` places, a tie rounding away from zero. The exact decimal
/// expansion of the double decides, so 0.25 gives "0.3" where printf would give "0.2".
QString toFixed(double value, int decimals) {
    // Infinity and NaN have no decimal point, which the digit handling below relies on.
    if (!std::isfinite(value)) return QString::number(value);
    char buf[512];
    // The 60 extra places keep printf's own rounding far from the digit that decides. The buffer
    // holds even the largest double, with 309 digits before the point, at the few decimals used
    // here.
    std::snprintf(buf, sizeof buf, "%.*f", decimals + 60, std::fabs(value));
    QString exact = QString::fromLatin1(buf);
    const qsizetype point = exact.indexOf(u'.');
    const qsizetype keep = point + 1 + decimals;
    // For 0.25 and one decimal, the kept text is "0.2" and the next digit is 5, so it becomes
    // "0.3".
    const bool roundUp = exact.at(keep) >= u'5';
    QString digits = exact.left(keep);
    if (roundUp) {
        // Add one unit in the last kept place, carrying through the digits.
        qsizetype i = digits.size() - 1;
        for (; i >= 0; --i) {
            if (digits.at(i) == u'.') continue;
            if (digits.at(i) == u'9') {
                digits[i] = u'0';
                continue;
            }
            digits[i] = QChar(digits.at(i).unicode() + 1);
            break;
        }
        // The carry ran past the first digit: 9.9996 to three decimals is cut to "9.999", turns
        // into "0.000" and needs the leading 1 to read "10.000".
        if (i < 0) digits.prepend(u'1');
    }
    if (decimals == 0) digits.chop(1);  // the bare "."
    // A value that rounds to zero loses its sign, so -0.0004 prints as "0.000".
    const bool zero = std::all_of(digits.begin(), digits.end(), [](QChar c) { return c == u'0' || c == u'.'; });
    return (value < 0 && !zero) ? u'-' + digits : digits;
}

// The first matching test wins, so the general limits hide the specific labels: a git_status step
// of 70 ms gets " [git status]", one of 150 ms gets " [SLOW]". The limits are exclusive, so
// exactly 100 ms is not yet slow.
QString slowWarning(const QString &name, double deltaMs) {
    if (name == u"query_user_input_received") return {};
    if (deltaMs > 1000) return QStringLiteral(" [VERY SLOW]");
    if (deltaMs > 100) return QStringLiteral(" [SLOW]");
    if (name.contains(u"git_status") && deltaMs > 50) return QStringLiteral(" [git status]");
    if (name.contains(u"tool_schema") && deltaMs > 50) return QStringLiteral(" [tool schemas]");
    if (name.contains(u"client_creation") && deltaMs > 50) return QStringLiteral(" [client creation]");
    return {};
}

QString phaseSummary(const QHash<QString, double> &offsets) {
    QStringList lines{QString(), QStringLiteral("PHASE BREAKDOWN:")};
    for (const Phase &phase : kPhases) {
        const auto start = offsets.constFind(QString::fromLatin1(phase.start));
        const auto end = offsets.constFind(QString::fromLatin1(phase.end));
        // A phase with only one of its two marks is left out rather than shown as zero.
        if (start == offsets.constEnd() || end == offsets.constEnd()) continue;
        const double duration = *end - *start;
        // One block stands for each 10 ms begun, up to 50 blocks: 42 ms draws 5. Clamping before
        // the conversion to int also turns a negative duration, from marks recorded out of order,
        // into an empty bar.
        const int bar = int(std::clamp(std::ceil(duration / 10), 0.0, 50.0));
        lines << QStringLiteral("  ") + QString::fromLatin1(phase.label).leftJustified(22) + u' ' +
                     toFixed(duration, 3).rightJustified(10) + QStringLiteral("ms ") + QString(bar, QChar(0x2588));
    }
    const auto sent = offsets.constFind(kRequestSent);
    // Offsets count from the first mark, so the offset of the request mark is itself the time
    // spent before the request.
    if (sent != offsets.constEnd()) {
        lines << QString();
        lines << QStringLiteral("  Total pre-API overhead ") + formatMs(*sent).rightJustified(10) + QStringLiteral("ms");
    }
    return lines.join(u'\n');
}

}  // namespace

QString formatMs(double ms) { return toFixed(ms, 3); }

void startQueryProfile() {
    if (!isAiPromptLogEnabled()) return;
    auto &s = profilerState();
    // The clock must restart before the first mark is recorded, or that mark would carry the
    // previous profile's time.
    s.clock.start();
    s.marks.clear();
    s.firstChunkUs.reset();
    s.queryNumber += 1;
    record(QStringLiteral("query_user_input_received"), clockUs());
}

void queryCheckpoint(const QString &name) {
    if (!isAiPromptLogEnabled()) return;
    record(name, clockUs());
}

QString queryProfileReport() {
    const auto &s = profilerState();
    if (s.marks.empty()) return QStringLiteral("No query profiling checkpoints recorded");

    const QString doubleRule(80, u'=');
    QStringList lines{doubleRule, QStringLiteral("QUERY PROFILING REPORT - Query #") + QString::number(s.queryNumber),
                      doubleRule, QString()};

    // With marks at 200 and 12700 microseconds, the offsets are 0 and 12.5 ms. Subtracting as
    // integers keeps the difference exact before the division.
    const qint64 baseUs = s.marks.front().elapsedUs;
    QHash<QString, double> offsets;  // a name recorded several times keeps its last offset
    double previous = 0;
    bool first = true;
    for (const Mark &mark : s.marks) {
        const double offset = double(mark.elapsedUs - baseUs) / 1000;
        const double delta = first ? 0 : offset - previous;
        lines << QStringLiteral("[+") + formatMs(offset).rightJustified(10) + QStringLiteral("ms] (+") +
                     formatMs(delta).rightJustified(9) + QStringLiteral("ms) ") + mark.name +
                     slowWarning(mark.name, delta);
        offsets.insert(mark.name, offset);
        previous = offset;
        first = false;
    }
    lines << QString() << QString(80, u'-');

    const double ttft = offsets.value(kFirstChunk, 0);
    const double preRequest = offsets.value(kRequestSent, 0);
    // Without a first chunk the offset defaults to 0, which selects the total time and avoids
    // dividing by zero. With the request at 30 ms and the chunk at 120 ms, the shares are 25.0%
    // and 75.0%; without a request mark, the whole time counts as network.
    if (ttft > 0) {
        const double network = ttft - preRequest;
        lines << QStringLiteral("Total TTFT: ") + formatMs(ttft) + QStringLiteral("ms");
        lines << QStringLiteral("  - Pre-request overhead: ") + formatMs(preRequest) + QStringLiteral("ms (") +
                     toFixed(preRequest / ttft * 100, 1) + QStringLiteral("%)");
        lines << QStringLiteral("  - Network latency: ") + formatMs(network) + QStringLiteral("ms (") +
                     toFixed(network / ttft * 100, 1) + QStringLiteral("%)");
    } else {
        lines << QStringLiteral("Total time: ") + formatMs(previous) + QStringLiteral("ms");
    }
    lines << phaseSummary(offsets);
    lines << doubleRule;
    return lines.join(u'\n');
}

void setQueryProfileClockForTesting(std::function<qint64()> elapsedUs) { profilerState().testClock = std::move(elapsedUs); }

// The test clock stays installed; only setQueryProfileClockForTesting(nullptr) removes it.
void resetQueryProfileForTesting() {
    auto &s = profilerState();
    s.clock.invalidate();
    s.marks.clear();
    s.queryNumber = 0;
    s.firstChunkUs.reset();
}

void logQueryProfileReport() {
    if (!isAiPromptLogEnabled()) return;
    logLine(queryProfileReport());
}

}  // namespace tl
