/*
 * Drives the query profiler with a hand-set microsecond clock, so the text of its report can be
 * compared exactly. The fixture turns on the ai_prompt_log flag, installs the clock and redirects
 * the log into a buffer; the tests then record checkpoints and read the report back. Flag
 * overrides, the current profile, the clock, the log sink and the buffer are shared by the whole
 * process, so they are reset around the tests. The time must be set before a profile starts or a
 * checkpoint is recorded, because that is the moment it is read.
 */
#include "support/test_helpers.h"
#include "utils/query_profiler.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "feature_flags.h"
#include "utils/log.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Tests that record checkpoints need this fixture; the plain formatMs test does without it.
class QueryProfilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetFeatureFlagsForTesting();
        setFeatureFlagOverrides(Json{{"ai_prompt_log", true}});
        // Sets the query number back as well, so the first profile in a test is reported as Query
        // #1.
        resetQueryProfileForTesting();
        _nowUs = 0;
        // The lambda holds a pointer to this fixture object, so it must be taken out again in
        // TearDown before the object is destroyed.
        setQueryProfileClockForTesting([this] { return _nowUs; });
        // The buffer outlives a single test. Entries left from an earlier one would break the
        // checks for exactly one captured message.
        tl::test::capturedLog().clear();
        setLogSink(tl::test::captureLog);
    }
    void TearDown() override {
        setLogSink(nullptr);
        setQueryProfileClockForTesting(nullptr);
        resetQueryProfileForTesting();
        resetFeatureFlagsForTesting();
    }
    // Moves the clock first, then records. The time is absolute, not a step: at(800000) after
    // at(300000) gives a delta of 500 ms.
    void at(qint64 us, const QString &name) {
        _nowUs = us;
        queryCheckpoint(name);
    }
    static QStringList reportLines() { return queryProfileReport().split(u'\n'); }
    // Gives the index of the first report line with this prefix, or -1 if there is none, so tests
    // can compare the order of rows.
    static qsizetype lineStarting(const QString &prefix) {
        const QStringList lines = reportLines();
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines.at(i).startsWith(prefix)) return i;
        return -1;
    }

    qint64 _nowUs = 0;
};
}  // namespace

// Rounding may carry into the whole part: 99.9996 becomes 100.000, while 0.0004 falls to 0.000.
TEST(QueryProfilerFormat, FormatsMillisecondsWithThreeDecimals) {
    const struct {
        double ms;
        const char *text;
    } cases[] = {
        {0, "0.000"}, {12.5, "12.500"}, {1234.5678, "1234.568"}, {0.0625, "0.063"},  // an exact tie rounds up
        {0.0004, "0.000"}, {99.9996, "100.000"},
    };
    for (const auto &c : cases) EXPECT_EQ(formatMs(c.ms), QString::fromLatin1(c.text)) << c.ms;
}

TEST_F(QueryProfilerTest, ReportsTimeToFirstTokenSplitAndPhases) {
    startQueryProfile();
    at(300000, "query_api_request_sent");
    at(800000, "query_first_chunk_received");

    const QString rule(80, u'='), dashes(80, u'-');
    // The bracketed time counts from the first mark and the one in parentheses from the mark
    // before it, so the first chunk shows 800.000 and 500.000. The split uses the same numbers:
    // 300 of 800 ms before the request is 37.5%, and the remaining 500 ms is 62.5%. The first line
    // is recorded by startQueryProfile() itself.
    const QString expected = QStringList{
        rule,
        "QUERY PROFILING REPORT - Query #1",
        rule,
        "",
        "[+     0.000ms] (+    0.000ms) query_user_input_received",
        "[+   300.000ms] (+  300.000ms) query_api_request_sent [SLOW]",
        "[+   800.000ms] (+  500.000ms) query_first_chunk_received [SLOW]",
        "",
        dashes,
        "Total TTFT: 800.000ms",
        "  - Pre-request overhead: 300.000ms (37.5%)",
        "  - Network latency: 500.000ms (62.5%)",
        "",
        "PHASE BREAKDOWN:",
        "  Network TTFB              500.000ms " + QString(50, QChar(0x2588)),
        "",
        "  Total pre-API overhead    300.000ms",
        rule,
    }.join(u'\n');
    EXPECT_EQ(queryProfileReport(), expected);

    // The report goes to the debug output as it is, without a tag.
    logQueryProfileReport();
    // The many-line report arrives as one message, not as one message per line.
    ASSERT_EQ(tl::test::capturedLog().size(), 1);
    EXPECT_EQ(tl::test::capturedLog().front(), expected);

    // A new profile numbers itself and starts over.
    _nowUs = 5000000;
    startQueryProfile();
    EXPECT_EQ(reportLines().at(1), "QUERY PROFILING REPORT - Query #2");
    EXPECT_EQ(reportLines().at(4), "[+     0.000ms] (+    0.000ms) query_user_input_received");
    // With no first chunk recorded the summary says "Total time" instead of "Total TTFT". It is
    // zero because the opening mark is also the last one.
    EXPECT_TRUE(reportLines().contains("Total time: 0.000ms"));
}

TEST_F(QueryProfilerTest, PhaseBarsAndOffsetsFromTheLastRecording) {
    _nowUs = 1000000;  // offsets are measured from the first mark, not from the clock's zero
    startQueryProfile();
    at(1000000, "query_setup_start");
    // 2234500 - 1000000 us is 1234.5 ms.
    at(2234500, "query_setup_end");  // 1234.5 ms: the bar stops at 50
    at(2234500, "query_tool_schema_build_start");
    at(2234900, "query_tool_schema_build_end");  // 0.4 ms: one character
    at(2234900, "query_autocompact_start");
    at(2234900, "query_autocompact_end");  // nothing: no bar at all
    at(2300000, "query_tool_execution_start");  // without an end: no row
    // A checkpoint recorded twice keeps its newest offset.
    at(2400000, "query_context_loading_start");
    at(2500000, "query_context_loading_end");
    // The second start at 2600000 replaces the one at 2400000, while the end stays at 2500000. The
    // row therefore reads -100.000 ms and has no bar.
    at(2600000, "query_context_loading_start");

    const QStringList lines = reportLines();
    const QString bar(QChar(0x2588));
    // The trailing space separates the time from the bar and stays even when the bar is empty, so
    // the expected text must keep it.
    EXPECT_TRUE(lines.contains("  Autocompact                 0.000ms ")) << queryProfileReport().toStdString();
    EXPECT_TRUE(lines.contains("  Query setup              1234.500ms " + bar.repeated(50)));
    EXPECT_TRUE(lines.contains("  Tool schemas                0.400ms " + bar));
    EXPECT_TRUE(lines.contains("  Context loading          -100.000ms "));
    EXPECT_FALSE(queryProfileReport().contains("Tool execution"));
    EXPECT_FALSE(queryProfileReport().contains("Network TTFB"));
    EXPECT_FALSE(queryProfileReport().contains("Total pre-API overhead"));
    // No first chunk: the total is the offset of the last mark.
    EXPECT_TRUE(lines.contains("Total time: 1600.000ms"));
    // Phases come in table order, not recording order.
    EXPECT_LT(lineStarting("  Context loading"), lineStarting("  Autocompact"));
    // The exact rows were looked up above, so a -1 for a missing row cannot pass unnoticed as a
    // smaller index.
    EXPECT_LT(lineStarting("  Autocompact"), lineStarting("  Query setup"));
}

TEST_F(QueryProfilerTest, SlowWarningsByDeltaAndName) {
    // The limits are exclusive: a delta of 100000 us gets no mark and 100001 gets [SLOW], and the
    // step to [VERY SLOW] lies just above 1000000. Below those, certain names get their own label
    // once the delta passes 50000 us.
    const struct {
        const char *name;
        qint64 deltaUs;
        const char *warning;
    } cases[] = {
        {"query_setup_end", 100000, ""},
        {"query_setup_end", 100001, " [SLOW]"},
        {"query_setup_end", 1000000, " [SLOW]"},
        {"query_setup_end", 1000001, " [VERY SLOW]"},
        {"query_git_status_end", 50000, ""},
        {"query_git_status_end", 50001, " [git status]"},
        {"query_tool_schema_build_end", 60000, " [tool schemas]"},
        {"query_client_creation_end", 60000, " [client creation]"},
        {"query_client_creation_end", 200000, " [SLOW]"},  // the delta rules come first
        {"query_user_input_received", 2000000, ""},        // never flagged
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(c.deltaUs);
        _nowUs = 0;
        startQueryProfile();
        at(c.deltaUs, c.name);
        const QStringList lines = reportLines();
        const QString markLine = lines.at(5);
        EXPECT_TRUE(markLine.endsWith(QString::fromLatin1(c.name) + QString::fromLatin1(c.warning)))
            << markLine.toStdString();
    }
}

TEST_F(QueryProfilerTest, DoesNothingWhileTheFlagIsOff) {
    // The flag is still on here from SetUp, but no profile has been started. In that state the
    // placeholder text is logged too, whereas with the flag off nothing is logged at all.
    EXPECT_EQ(queryProfileReport(), "No query profiling checkpoints recorded");
    logQueryProfileReport();
    ASSERT_EQ(tl::test::capturedLog().size(), 1);
    EXPECT_EQ(tl::test::capturedLog().front(), "No query profiling checkpoints recorded");
    tl::test::capturedLog().clear();

    setFeatureFlagOverrides(Json{{"ai_prompt_log", false}});
    startQueryProfile();
    at(1000, "query_setup_start");
    EXPECT_EQ(queryProfileReport(), "No query profiling checkpoints recorded");
    logQueryProfileReport();
    EXPECT_TRUE(tl::test::capturedLog().isEmpty());

    // A profile started while on is left as it was when the flag goes off.
    setFeatureFlagOverrides(Json{{"ai_prompt_log", true}});
    startQueryProfile();
    // An empty override set leaves the flag off, so the checkpoint and the second start below have
    // no effect.
    setFeatureFlagOverrides(Json{});
    at(2000, "query_setup_end");
    startQueryProfile();
    EXPECT_FALSE(queryProfileReport().contains("query_setup_end"));
    // Still number 1, because neither of the starts made with the flag off used up a number. The
    // report can be read with the flag off; logging it is what stops.
    EXPECT_TRUE(queryProfileReport().contains("Query #1"));
    logQueryProfileReport();
    EXPECT_TRUE(tl::test::capturedLog().isEmpty());
}

}  // namespace TL_UNITY_ID
