/*
 * Follows diagnostics from a server's publication to the text shown for a project root. A JSON
 * publication is converted to files with diagnostics, registered as pending under a root, and then
 * collected by a check, which formats the pending entries and remembers them as delivered. Pending
 * and delivered entries are shared state outside the fixture, so it resets them before and after
 * each test. Other cases call the conversion and the formatter directly, for malformed input and
 * for the length limit.
 */
#include "services/lsp/lsp_diagnostics.h"

#include <gtest/gtest.h>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

Json diag(const char *message, int line, Json severity = 1, Json code = nullptr, Json source = nullptr) {
    Json d = Json{{"message", message},
                  {"range", Json{{"start", Json{{"line", line}, {"character", 2}}}, {"end", Json{{"line", line}, {"character", 5}}}}}};
    if (!severity.is_null()) d["severity"] = severity;
    if (!code.is_null()) d["code"] = code;
    if (!source.is_null()) d["source"] = source;
    return d;
}

void publish(const char *file, Json diagnostics, const char *root = "/proj") {
    auto files = formatDiagnosticsForAttachment(Json{{"uri", std::string("file:///proj/") + file}, {"diagnostics", diagnostics}});
    // A publication without diagnostics is not registered at all, so it cannot replace what is
    // already pending.
    if (!files.empty() && !files.front().diagnostics.empty())
        registerPendingLSPDiagnostic(std::move(files), QStringLiteral("srv"), QString::fromLatin1(root));
}

class LspDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override { resetLspDiagnosticsForTesting(); }
    void TearDown() override { resetLspDiagnosticsForTesting(); }
    static std::optional<QString> check(const char *root = "/proj") { return lspDiagnosticsAttachmentText(QString::fromLatin1(root)); }
};

TEST_F(LspDiagnosticsTest, ConversionKeepsWhatCanBeRead) {
    Json noEnd = diag("no end", 0);
    // A range without its end is unreadable, so this entry is dropped while its neighbours
    // survive.
    noEnd["range"].erase("end");
    const auto files = formatDiagnosticsForAttachment(
        Json{{"uri", "file:///proj/a.c"},
             {"diagnostics", Json::array({diag("plain", 0, nullptr), noEnd, diag("coded", 1, 2, 2304, "clang"), Json("junk")})}});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].file, QStringLiteral("/proj/a.c"));
    ASSERT_EQ(files[0].diagnostics.size(), 2u);
    EXPECT_EQ(files[0].diagnostics[0].severity, LspDiagnosticSeverity::error);  // no severity: error
    // The numeric code 2304 is converted to text.
    EXPECT_EQ(files[0].diagnostics[1].code, QStringLiteral("2304"));
    EXPECT_EQ(files[0].diagnostics[1].source, QStringLiteral("clang"));
    // Unlike the skipped entries above, a source of the wrong type makes the whole conversion
    // throw.
    EXPECT_THROW(formatDiagnosticsForAttachment(Json{{"uri", "file:///a"}, {"diagnostics", Json::array({diag("x", 0, 1, nullptr, 5)})}}),
                 std::exception);
    EXPECT_TRUE(formatDiagnosticsForAttachment(Json{{"uri", 3}}).empty());
}

TEST_F(LspDiagnosticsTest, ReportFormatOrderAndDeduplication) {
    publish("a.c", Json::array({diag("unused", 4, 2), diag("bad type", 2, 1, 2304, "clang"), diag("hinted", 0, 4), diag("noted", 1, 3),
                                diag("shadowed", 0, 2)}));  // a severity keeps the order reported, not the lines' order
    publish("a.c", Json::array({diag("bad type", 2, 1, 2304, "clang")}));  // again before the check
    // Errors come first, then warnings, information and hints. "bad type" was published twice but
    // appears once, and "unused" stays ahead of "shadowed" although its line is higher.
    EXPECT_EQ(*check(),
              QStringLiteral("a.c:\n"
                             "  \u2717 [Line 3:3] bad type [2304] (clang)\n"
                             "  \u26A0 [Line 5:3] unused\n"
                             "  \u26A0 [Line 1:3] shadowed\n"
                             "  \u2139 [Line 2:3] noted\n"
                             "  \u2022 [Line 1:3] hinted"));
    // The first check consumed everything pending.
    EXPECT_FALSE(check().has_value());
    // Published again: already delivered, so not reported until the file is written.
    publish("a.c", Json::array({diag("bad type", 2, 1, 2304, "clang")}));
    EXPECT_FALSE(check().has_value());
    publish("a.c", Json::array({diag("bad type", 2, 1, 2304, "clang")}));
    // Clearing after the publication still works, so the comparison with delivered entries takes
    // effect at the check and not when the entry is registered.
    clearDeliveredDiagnosticsForFile(QStringLiteral("file:///proj/a.c"));
    EXPECT_TRUE(check().has_value());
}

TEST_F(LspDiagnosticsTest, PerFileAndPerCheckCaps) {
    Json twelve = Json::array();
    // The line numbers differ, so none of the twelve is a duplicate of another.
    for (int i = 0; i < 12; ++i) twelve.push_back(diag("e", i));
    publish("big.c", twelve);
    // Ten is the cap for one file in one check. The two above it are not marked as delivered,
    // which is why the next publication yields 12 - 10 = 2.
    EXPECT_EQ(check()->count(QStringLiteral("\u2717")), 10);
    publish("big.c", twelve);  // the two cut off come through later
    EXPECT_EQ(check()->count(QStringLiteral("\u2717")), 2);

    resetLspDiagnosticsForTesting();
    Json ten = Json::array();
    for (int i = 0; i < 10; ++i) ten.push_back(diag("e", i));
    for (const char *f : {"f1.c", "f2.c", "f3.c", "f4.c"}) publish(f, ten);
    const QString text = *check();
    // Four files with ten each make 40, but a check stops at 30. The first three use that up and
    // f4.c is left out entirely.
    EXPECT_EQ(text.count(QStringLiteral("\u2717")), 30);
    EXPECT_FALSE(text.contains(QStringLiteral("f4.c")));
}

TEST_F(LspDiagnosticsTest, RootsAndClearingPublications) {
    // The same file is pending under two roots. Checking one root returns its own entry and leaves
    // the other's in place.
    publish("a.c", Json::array({diag("other root", 0)}), "/elsewhere");
    publish("a.c", Json::array({diag("mine", 0)}));
    publish("a.c", Json::array());  // a server clearing the file withdraws nothing
    EXPECT_TRUE(check()->contains(QStringLiteral("mine")));
    EXPECT_TRUE(check("/elsewhere")->contains(QStringLiteral("other root")));
}

TEST_F(LspDiagnosticsTest, LongReportIsCut) {
    LspDiagnosticFile file{QStringLiteral("/p/x.c"), {}};
    // Ten messages of 500 characters are 5000 before any prefix, well over the limit.
    for (int i = 0; i < 10; ++i) file.diagnostics.push_back(LspDiagnostic{QString(500, QLatin1Char('m')), LspDiagnosticSeverity::error, {}, {}, {}});
    const QString text = formatDiagnosticsSummary({file});
    // The truncation marker counts towards the 4000 characters and is not added on top.
    EXPECT_EQ(text.size(), 4000);
    EXPECT_TRUE(text.endsWith(QStringLiteral("\u2026[truncated]")));
    EXPECT_EQ(formatDiagnosticsSummary({LspDiagnosticFile{QStringLiteral("dir/"), {LspDiagnostic{QStringLiteral("m")}}}}),
              QStringLiteral("dir/:\n  \u2717 [Line 1:1] m"));
}

}  // namespace

}  // namespace TL_UNITY_ID
