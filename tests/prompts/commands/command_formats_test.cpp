// The texts of the built-in local commands: durations, token counts, costs, the /context
// Markdown report, the /cost report and the release notes.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "prompts/commands/command_formats.h"
#include "services/compact/context_usage.h"
#include "services/state/session_cost_accumulator.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(CommandFormats, DurationsNumbersAndCosts) {
    // Under a minute the seconds are cut, so 59999 ms is "59s", and a value under one millisecond
    // keeps a decimal. From a minute on they are rounded and carried: 119500 ms is 1m 59.5s and
    // becomes "2m 0s", and 3599500 ms carries through to "1h 0m 0s". From a day on the seconds are
    // dropped: 93784000 ms is 1d 2h 3m 4s and prints "1d 2h 3m".
    const struct {
        double ms;
        const char *text;
    } durations[] = {{0, "0s"},          {0.4, "0.0s"},          {400, "0s"},          {59999, "59s"},
                     {60000, "1m 0s"},   {119500, "2m 0s"},      {3599500, "1h 0m 0s"},  {3723000, "1h 2m 3s"},
                     {86400000, "1d 0h 0m"}, {93784000, "1d 2h 3m"}};
    for (const auto &c : durations) EXPECT_EQ(formatDuration(c.ms), QString::fromLatin1(c.text)) << c.ms;

    // Each count is printed in two ways, with grouped digits and shortened to one decimal with a
    // unit. Rounding can move a count to the next unit: 999999 would round to 1000.0k and is
    // printed as "1.0m". Counts below 1000 have no unit and no decimal.
    const struct {
        qint64 n;
        const char *tokens;
        const char *compact;
    } counts[] = {{0, "0", "0"},           {999, "999", "999"},          {1000, "1,000", "1.0k"},
                  {1234, "1,234", "1.2k"}, {12345, "12,345", "12.3k"},   {999999, "999,999", "1.0m"},
                  {2500000, "2,500,000", "2.5m"}, {7300000000, "7,300,000,000", "7.3b"},
                  {4000000000000, "4,000,000,000,000", "4.0t"}};
    for (const auto &c : counts) {
        EXPECT_EQ(formatTokens(c.n), QString::fromLatin1(c.tokens)) << c.n;
        EXPECT_EQ(formatCompactCount(c.n), QString::fromLatin1(c.compact)) << c.n;
    }

    // Exactly 0.5 still gets four decimals; the short form with two begins above it, as 0.51
    // shows.
    EXPECT_EQ(formatCost(0.5), QStringLiteral("$0.5000"));
    EXPECT_EQ(formatCost(0.51), QStringLiteral("$0.51"));
    EXPECT_EQ(formatCost(0), QStringLiteral("$0.0000"));
    EXPECT_EQ(formatCost(12.345), QStringLiteral("$12.35"));
}

TEST(CommandFormats, ContextReportOrdersCategoriesAndListsNonEmptySections) {
    ContextUsageData usage;
    usage.modelName = QStringLiteral("glm-4.6");
    usage.contextWindow = 200000;
    usage.totalTokens = 12345;
    // The used categories, 3000 + 9345, make up the 12345 total; with the buffer and the free
    // space the sum is the full 200000 window. Rows with 0 tokens are left out, and free space is
    // printed before the buffer although it is listed after it here.
    usage.categories = {{"System prompt", 3000}, {"System tools", 9345}, {"MCP tools", 0},   {"Custom agents", 0},
                        {"Memory files", 0},     {"Skills", 0},          {"Messages", 0},    {"Autocompact buffer", 33000},
                        {"Free space", 154655}};
    // The detail sections come from these lists and not from the categories, so files and skills
    // are shown although their category counts above are 0. Lists left empty give no heading.
    usage.memoryFiles = {{QStringLiteral("Project"), QStringLiteral("/p/INSTRUCTIONS.md"), 1200}};
    usage.skills = {{QStringLiteral("pdf"), QStringLiteral("bundled"), 80}};
    // Percentages are shares of the window and not of the used tokens: 9345 / 200000 is 4.67%,
    // printed as 4.7%.
    EXPECT_EQ(formatContextAsMarkdown(usage), QStringLiteral(
        "## Context Usage\n\n"
        "**Model:** glm-4.6\n"
        "**Tokens:** 12,345 / 200,000 (6.2%)\n\n"
        "### Estimated usage by category\n\n"
        "| Category | Tokens | Percentage |\n"
        "|----------|--------|------------|\n"
        "| System prompt | 3,000 | 1.5% |\n"
        "| System tools | 9,345 | 4.7% |\n"
        "| Free space | 154,655 | 77.3% |\n"
        "| Autocompact buffer | 33,000 | 16.5% |\n\n"
        "### Memory Files\n\n"
        "| Type | Path | Tokens |\n"
        "|------|------|--------|\n"
        "| Project | /p/INSTRUCTIONS.md | 1,200 |\n\n"
        "### Skills\n\n"
        "| Skill | Source | Tokens |\n"
        "|-------|--------|--------|\n"
        "| pdf | bundled | 80 |"));

    ContextUsageData empty;
    empty.modelName = QStringLiteral("m");
    // The buffer has 5 tokens, yet it does not count as used, so the table is still left out.
    empty.categories = {{"Free space", 0}, {"Autocompact buffer", 5}};
    EXPECT_EQ(formatContextAsMarkdown(empty), QStringLiteral("## Context Usage\n\n**Model:** m\n**Tokens:** 0 / 0 (0.0%)"))
        << "a zero window gives 0.0%, and without used categories there is no table";
}

TEST(CommandFormats, CostReport) {
    SessionCostAccumulator fresh;
    const QString none = formatCostReport(fresh);
    // The wall duration depends on when the test runs, so the report is checked up to that value
    // and again from the line after it.
    EXPECT_TRUE(none.startsWith(QStringLiteral("Total cost:            $0.0000\nTotal duration (API):  0s\n"
                                               "Total duration (wall): ")));
    EXPECT_TRUE(none.endsWith(QStringLiteral("\nTotal code changes:    0 lines added, 0 lines removed\n"
                                             "Usage:                 0 input, 0 output, 0 cache read, 0 cache write")))
        << none.toStdString();

    SessionCostAccumulator cost;
    // 125000 ms is 125 seconds, printed as "2m 5s".
    cost.addApiDuration(125000);
    cost.addToTotalLinesChanged(1, 2);
    // The values are positional: input, output, cache read, cache write, web searches and cost, as
    // the expected lines below show.
    ModelUsage later{1234, 999, 1000, 0, 0, 0.51};
    ModelUsage first{12, 3400000, 0, 5, 2, 0.25};
    // This model is added first although its name sorts last, so alphabetical order would fail the
    // check.
    cost.addToTotalCostState(later, QStringLiteral("zeta-model"), 0.51);
    cost.addToTotalCostState(first, QStringLiteral("a-very-long-model-name-indeed"), 0.25);
    const QString text = formatCostReport(cost);
    // The total of 0.76 is above the 0.5 limit and has two decimals, while the 0.25 of the second
    // model alone is printed with four.
    EXPECT_TRUE(text.startsWith(QStringLiteral("Total cost:            $0.76\nTotal duration (API):  2m 5s\n")));
    // Short names are padded on the left, and the web search count appears just for the model that
    // has one.
    EXPECT_TRUE(text.endsWith(QStringLiteral(
        "Total code changes:    1 line added, 2 lines removed\n"
        "Usage by model:\n"
        "          zeta-model:1.2k input, 999 output, 1.0k cache read, 0 cache write ($0.51)\n"
        "a-very-long-model-name-indeed:12 input, 3.4m output, 0 cache read, 5 cache write, 2 web search ($0.2500)")))
        << "models in the order of first use; long names are not cut\n" << text.toStdString();
}

TEST(CommandFormats, ReleaseNotes) {
    // Versions are separated by a blank line, and nothing follows the last note, not even a line
    // break.
    EXPECT_EQ(formatReleaseNotes(R"({"1.2.0": ["Faster start", "New theme"], "1.1.0": ["Fixes"]})"),
              QStringLiteral("Version 1.2.0:\n· Faster start\n· New theme\n\nVersion 1.1.0:\n· Fixes"));
    // An empty object, text that is not JSON, a root that is not an object and a version whose
    // notes are not a list all end in the same fallback text.
    for (const char *bad : {"{}", "not json", "[]", R"({"1.0": "text"})"})
        EXPECT_EQ(formatReleaseNotes(bad), QStringLiteral("No release notes available.")) << bad;
    QTemporaryDir dir;
    // A file that cannot be found leads to the fallback as well, not to an error.
    EXPECT_EQ(releaseNotesText(dir.filePath(QStringLiteral("missing.json"))), QStringLiteral("No release notes available."));
    EXPECT_TRUE(releaseNotesText().startsWith(QStringLiteral("Version "))) << "the packaged notes are readable";
}

}  // namespace TL_UNITY_ID
