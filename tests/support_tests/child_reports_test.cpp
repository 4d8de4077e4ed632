// A child program's sanitizer reports and unclean end fail the test that started it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QStringList>

#include "support/child_reports.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::expectCleanChild;
using tl::test::sanitizerReports;

TEST(ChildReports, SanitizerReportsAreQuotedFromTheirFirstLineToTheirSummary) {
    // The report sits between an ordinary log line and ABORTING, so the quote must drop both: it
    // starts at the ERROR line and stops right after the SUMMARY line, without that line's
    // newline.
    const QByteArray asan = "[backend] listening\n"
                            "==41==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\n"
                            "    #0 0x55 in tl::Router::route backend/router.cpp:88\n"
                            "SUMMARY: AddressSanitizer: heap-use-after-free backend/router.cpp:88\n"
                            "==41==ABORTING\n";
    // With no SUMMARY line to stop at, the quote runs to the end of the output and keeps the final
    // newline, as the expected text below shows.
    const QByteArray ubsan = "backend/rows.cpp:12:7: runtime error: signed integer overflow\n"
                             "    #0 0x11 in tl::sum backend/rows.cpp:12\n";
    struct Case {
        const char *name;
        QByteArray errorOutput;
        QString expected;
    } cases[] = {
        {"clean output", "[backend] listening\n[backend] stopping\n", QString()},
        {"address sanitizer", asan,
         "==41==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\n"
         "    #0 0x55 in tl::Router::route backend/router.cpp:88\n"
         "SUMMARY: AddressSanitizer: heap-use-after-free backend/router.cpp:88"},
        {"undefined behaviour, no summary", ubsan,
         "backend/rows.cpp:12:7: runtime error: signed integer overflow\n    #0 0x11 in tl::sum backend/rows.cpp:12\n"},
        {"a summary alone", "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior a.cpp:3:1\n",
         "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior a.cpp:3:1"},
    };
    for (const Case &c : cases) EXPECT_EQ(sanitizerReports(c.errorOutput), c.expected) << c.name;

    // A long report is cut at 40 lines; the next report is quoted too.
    QByteArray longReport = "==7==ERROR: AddressSanitizer: stack-buffer-overflow\n";
    // One header and 60 frames make 61 lines with no summary, enough to pass the limit of 40.
    for (int i = 0; i < 60; ++i) longReport += "    #" + QByteArray::number(i) + " frame\n";
    const QStringList quoted = sanitizerReports(longReport + ubsan).split(u'\n');
    // The 3 are the two lines of the second report plus the empty piece that split() yields after
    // its final newline. Index 40 is therefore the first line of that second report.
    EXPECT_EQ(quoted.size(), 40 + 3);
    EXPECT_TRUE(quoted[40].contains(QStringLiteral("runtime error"))) << quoted[40].toStdString();
}

TEST(ChildReports, AFindingOrAnUncleanEndFailsTheTestNamingTheChild) {
    // EXPECT_NONFATAL_FAILURE catches the failure raised inside and passes only if its message
    // contains the given text, so the expected failure does not fail this test.
    EXPECT_NONFATAL_FAILURE(expectCleanChild(QStringLiteral("tolvane-backend --port 0"),
                                             "==9==ERROR: AddressSanitizer: heap-use-after-free\n"),
                            "the child program tolvane-backend --port 0 reported:\n==9==ERROR: AddressSanitizer");
    // The output holds no sanitizer report here. The third argument alone causes the failure, and
    // the message then quotes the last lines instead.
    EXPECT_NONFATAL_FAILURE(expectCleanChild(QStringLiteral("tolvane-backend"), "[backend] saving rows\n",
                                             QStringLiteral("ended with exit code 3")),
                            "tolvane-backend ended with exit code 3; its last lines on standard error:\n[backend] saving rows");
    expectCleanChild(QStringLiteral("tolvane-backend"), "[backend] stopping\n");  // no failure
}

}  // namespace TL_UNITY_ID
