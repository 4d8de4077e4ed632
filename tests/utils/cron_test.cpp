/*
 * Checks cron parsing, the search for the next run and the English description of an expression.
 * Expected times are built from local wall-clock time, so the tests hold in whatever zone the
 * machine uses. Series of runs are made by feeding each result back as the next start. Hand-picked
 * dates cover the edges, and a Node process running cron-parser supplies larger tables for
 * comparison.
 */
#include "support/test_paths.h"
#include <gtest/gtest.h>
#include "support/peer_required.h"

#include <QDateTime>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "utils/cron.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Months and days count from 1. The result depends on the machine's zone, so compare it with other
// local times and not with fixed numbers.
qint64 localMs(int y, int mo, int d, int h, int mi, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime).toMSecsSinceEpoch();
}

// Relies on nextCronRunMs giving a time strictly after its start; otherwise the first run would
// repeat. When no further run exists the list stays shorter than count, which makes a comparison
// with a full list fail.
std::vector<qint64> nextRuns(const QString &expression, qint64 start, int count) {
    std::vector<qint64> out;
    qint64 at = start;
    for (int i = 0; i < count; ++i) {
        auto next = nextCronRunMs(expression, at);
        if (!next) break;
        out.push_back(*next);
        at = *next;
    }
    return out;
}

}  // namespace

// A step needs a star or a range before it, so 5/10 is refused, as are a step of zero, a reversed
// range and day names. Weekdays go up to 7. The twenty-digit number exceeds 64 bits and must be
// rejected, not wrapped into range.
TEST(CronExpressions, ParsesTheGrammarAndRejectsTheRest) {
    const struct {
        const char *text;
        bool valid;
    } cases[] = {
        {"*/5 * * * *", true},     {"0 9 * * 1-5", true},    {"  0  9 * * 1-5  ", true}, {"0-30/10 * * * *", true},
        {"1,2,3 * * * *", true},   {"0 0 * * 7", true},      {"0 0 * * 5-7", true},      {"*/0 * * * *", false},
        {"5-3 * * * *", false},    {"60 * * * *", false},    {"0 24 * * *", false},      {"* * * *", false},
        {"* * * * * *", false},    {"0 9 * * MON", false},   {"5/10 * * * *", false},    {"0 0 L * *", false},
        {"? * * * *", false},      {"-1 * * * *", false},    {"0 0 0 * *", false},       {"0 0 * 13 *", false},
        {"99999999999999999999 * * * *", false},             {"0 0 * * 8", false},       {"1,,2 * * * *", false},
        {"\xd9\xa3 * * * *", false},  // a non-ASCII digit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Decoding as UTF-8 turns the two bytes of the last case into one character, which a
        // Unicode-aware digit test would accept.
        EXPECT_EQ(parseCronExpression(QString::fromUtf8(c.text)).has_value(), c.valid);
    }
    const auto dow = parseCronExpression(QStringLiteral("0 0 * * 5-7"));
    ASSERT_TRUE(dow);
    // The 7 is folded to 0 and the values are sorted, so Friday to Sunday reads 0, 5, 6.
    EXPECT_EQ(dow->dayOfWeek, (std::vector<int>{0, 5, 6}));
    const auto stepped = parseCronExpression(QStringLiteral("0-30/10,5 * * * *"));
    ASSERT_TRUE(stepped);
    // The range gives 0, 10, 20, 30, and the single 5 is merged in its sorted place.
    EXPECT_EQ(stepped->minute, (std::vector<int>{0, 5, 10, 20, 30}));
}

TEST(CronExpressions, NextRunEdges) {
    // Never the minute of the start itself.
    EXPECT_EQ(nextCronRunMs(QStringLiteral("* * * * *"), localMs(2025, 3, 1, 10, 0, 30)), localMs(2025, 3, 1, 10, 1));
    // Both day fields restricted: either matches. A full day-of-month range counts as "*".
    EXPECT_EQ(nextRuns(QStringLiteral("0 0 13 * 5"), localMs(2025, 6, 1, 0, 0), 3),
              (std::vector<qint64>{localMs(2025, 6, 6, 0, 0), localMs(2025, 6, 13, 0, 0), localMs(2025, 6, 20, 0, 0)}));
    // 1 June 2025 is a Sunday, so the first Friday is the 6th and the second the 13th. Were 1-31
    // taken as a restriction, each day would match and the first run would be 2 June.
    EXPECT_EQ(nextRuns(QStringLiteral("0 0 1-31 * 5"), localMs(2025, 6, 1, 0, 0), 2),
              (std::vector<qint64>{localMs(2025, 6, 6, 0, 0), localMs(2025, 6, 20 - 7, 0, 0)}));
    // Day of week 7 is Sunday.
    EXPECT_EQ(nextCronRunMs(QStringLiteral("0 18 * * 7"), localMs(2025, 6, 2, 0, 0)), localMs(2025, 6, 8, 18, 0));
    // February has no 31st, so the search has to give up at some point. It then returns nullopt,
    // just as it does for text that does not parse.
    EXPECT_FALSE(nextCronRunMs(QStringLiteral("0 0 31 2 *"), localMs(2025, 1, 1, 0, 0)).has_value());
    // The search must look ahead nearly three years to reach the next leap day.
    EXPECT_EQ(nextCronRunMs(QStringLiteral("0 0 29 2 *"), localMs(2025, 3, 1, 0, 0)), localMs(2028, 2, 29, 0, 0));
    EXPECT_FALSE(nextCronRunMs(QStringLiteral("bad"), localMs(2025, 1, 1, 0, 0)).has_value());
}

// Known shapes become English; others come back unchanged, whether valid like "0 9 1 * *" or a
// field short like "0 9 * *". Hours turn to the 12-hour clock: 0 gives 12 AM, 12 gives 12 PM and
// 21 gives 9 PM. A step of 1 reads like a plain star.
TEST(CronExpressions, HumanText) {
    const struct {
        const char *cron;
        const char *text;
    } cases[] = {
        {"*/15 * * * *", "Every 15 minutes"},     {"*/1 * * * *", "Every minute"},
        {"0 * * * *", "Every hour"},              {"5 * * * *", "Every hour at :05"},
        {"30 */2 * * *", "Every 2 hours at :30"}, {"0 */1 * * *", "Every hour"},
        {"0 9 * * 1-5", "Weekdays at 9:00 AM"},   {"0 0 * * *", "Every day at 12:00 AM"},
        {"30 12 * * *", "Every day at 12:30 PM"}, {"0 18 * * 7", "Every Sunday at 6:00 PM"},
        {"0 9 1 * *", "0 9 1 * *"},               {"0 9 * * MON", "0 9 * * MON"},
        {"0 9 * *", "0 9 * *"},                   {"1-5 9 * * *", "1-5 9 * * *"},
        {"15 21 * * 3", "Every Wednesday at 9:15 PM"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cron);
        EXPECT_EQ(cronToHuman(QString::fromLatin1(c.cron)), QString::fromLatin1(c.text));
    }
}

// The next-run tables of an independent parser, computed in the same local time zone. A full
// day-of-month range ("1-31") is left out: here it counts as "*", so that only the weekday
// decides, where that parser reads it as a restriction that every day meets.
TEST(CronExpressions, NextRunTablesAgreeWithCronParser) {
    const QString dir = tl::test::sourceDir() + QStringLiteral("/tests/utils/cron_parser");
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    // Looking for node and the package first keeps an incomplete setup apart from a real
    // disagreement between the parsers.
    if (node.isEmpty() || !QFileInfo::exists(dir + QStringLiteral("/node_modules/cron-parser")))
        TL_PEER_MISSING() << "cron-parser is not installed (run scripts/install-deps.sh to fetch tests/utils/cron_parser)";
    const QStringList expressions = {
        QStringLiteral("* * * * *"),       QStringLiteral("*/7 * * * *"),       QStringLiteral("5 * * * *"),
        QStringLiteral("30 */2 * * *"),    QStringLiteral("0 9 * * 1-5"),       QStringLiteral("15 10,22 * * *"),
        QStringLiteral("0 0 13 * 5"),      QStringLiteral("0 0 1 */3 *"),       QStringLiteral("59 23 31 * *"),
        QStringLiteral("0 12 * * 0"),      QStringLiteral("0 12 * * 7"),        QStringLiteral("0-10/5 1-3 * * *"),
        QStringLiteral("0 0 29 2 *"),      QStringLiteral("20 4 1,15 * 3"),
        QStringLiteral("*/20 8-17 * 1-6 1-5"), QStringLiteral("45 6 * 12 6"),  QStringLiteral("0 0 30 1-12/2 *"),
    };
    // The starts lie where carrying is hardest: inside a minute, in the last second of February
    // and two minutes before a year ends.
    const std::vector<qint64> starts = {localMs(2025, 1, 1, 0, 0, 30), localMs(2025, 2, 28, 23, 59, 59),
                                        localMs(2025, 6, 15, 12, 34, 56), localMs(2026, 12, 31, 23, 58)};
    // The count has to equal the 6 given to nextRuns below, as whole lists are compared. For 29
    // February six runs reach from 2028 to 2048.
    Json request{{"expressions", expressions}, {"starts", starts}, {"count", 6}};
    QProcess proc;
    proc.setWorkingDirectory(dir);
    // QProcess passes the JSON as one argument without a shell, so its quotes need no escaping.
    proc.start(node, {dir + QStringLiteral("/next_runs.mjs"), QString::fromStdString(request.dump())});
    ASSERT_TRUE(proc.waitForFinished(60000));
    ASSERT_EQ(proc.exitCode(), 0) << proc.readAllStandardError().toStdString();
    const auto reference = parseJson(proc.readAllStandardOutput());
    ASSERT_TRUE(reference && reference->is_object());
    for (const QString &expression : expressions) {
        const Json &table = (*reference)[expression.toStdString()];
        ASSERT_TRUE(table.is_object()) << "cron-parser rejected " << expression.toStdString();
        for (qint64 start : starts) {
            SCOPED_TRACE(QStringLiteral("%1 from %2").arg(expression).arg(start).toStdString());
            // JSON keys are strings, so each start is looked up by the decimal text of its
            // milliseconds.
            const auto expected = table[std::to_string(start)].get<std::vector<qint64>>();
            EXPECT_EQ(nextRuns(expression, start, 6), expected);
        }
    }
}

}  // namespace TL_UNITY_ID
