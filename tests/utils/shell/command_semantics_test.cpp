// Tests of src/tools/ logic live here: tests/tools/ holds test executables.
#include <gtest/gtest.h>

#include "utils/shell/command_semantics.h"
#include "utils/shell/powershell_command_semantics.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
// Stands for a row without an explanation. Together with text() it gives the tables' last column
// the same type as the field it is compared with.
const std::optional<QString> none = std::nullopt;
std::optional<QString> text(const char *t) { return QString::fromUtf8(t); }
}  // namespace

// The last command of a pipeline or sequence decides what the exit code means. So "cat x | grep -v
// y" with code 1 is a grep without matches, while "grep x f | wc -l" with code 1 is an error of
// wc.
TEST(CommandSemantics, BashTable) {
    // Names are matched as written, so /usr/bin/grep and [[ get the default rule, where any code
    // but 0 is an error. Separators inside quotes do not split: in echo "x | grep" | sort the last
    // command is sort. For grep and diff, code 1 is an answer and higher codes are errors.
    const struct { const char *command; int code; bool isError; std::optional<QString> meaning; } cases[] = {
        {"grep foo file", 1, false, text("No matches found")},
        {"grep foo file", 2, true, text("Command failed with exit code 2")},
        {"grep foo file", 0, false, none},
        {"cat x | grep -v y", 1, false, text("No matches found")},
        {"grep x f | wc -l", 1, true, text("Command failed with exit code 1")},
        {"/usr/bin/grep x f", 1, true, text("Command failed with exit code 1")},
        {"rg pattern", 1, false, text("No matches found")},
        {"find . -name x", 1, false, text("Some directories were inaccessible")},
        {"diff a b", 1, false, text("Files differ")},
        {"diff a b", 3, true, text("Command failed with exit code 3")},
        {"test -f x", 1, false, text("Condition is false")},
        {"[ -f x ]", 1, false, text("Condition is false")},
        {"[[ -f x ]]", 1, true, text("Command failed with exit code 1")},
        {"make", 1, true, text("Command failed with exit code 1")},
        {"make", -1, true, text("Command failed with exit code -1")},
        {"make", 0, false, none},
        {"cd /x && grep y z", 1, false, text("No matches found")},
        {"echo 'a;b' ; grep q", 1, false, text("No matches found")},
        {"echo \"x | grep\" | sort", 1, true, text("Command failed with exit code 1")},
        {"(cd d; grep q) || true", 0, false, none},
        {"cmd 2>&1 | grep -q ok", 1, false, text("No matches found")},
        {"", 1, true, text("Command failed with exit code 1")},
        // a quote left open cannot be split: the command ran, so the default rule applies
        {"grep 'unterminated", 1, true, text("Command failed with exit code 1")},
        {"echo \"open", 0, false, none},
    };
    for (const auto &c : cases) {
        // The same command appears with several codes, so the trace needs both to identify a row.
        SCOPED_TRACE(std::string(c.command) + " / " + std::to_string(c.code));
        const auto r = interpretCommandResult(QString::fromUtf8(c.command), c.code);
        EXPECT_EQ(r.isError, c.isError);
        EXPECT_EQ(r.returnCodeInterpretation, c.meaning);
    }
}

TEST(CommandSemantics, PowerShellTable) {
    // Robocopy reports success through codes below 8. Code 3 reads like 1 because both have the
    // lowest bit set, the one for copied files; 2 lacks it. Unlike in the Bash table, the folder,
    // the .EXE ending and the case of the name are ignored. The empty piece after the semicolon in
    // "rg x; " is skipped, so rg still decides.
    const struct { const char *command; int code; bool isError; std::optional<QString> meaning; } cases[] = {
        {"robocopy a b", 0, false, text("No files copied (already in sync)")},
        {"robocopy a b", 1, false, text("Files copied successfully")},
        {"robocopy a b", 2, false, text("Robocopy completed (no errors)")},
        {"robocopy a b", 3, false, text("Files copied successfully")},
        {"robocopy a b", 8, true, text("Command failed with exit code 8")},
        {"& \"C:\\Windows\\System32\\ROBOCOPY.EXE\" a b", 1, false, text("Files copied successfully")},
        {"Get-Content x | findstr foo", 1, false, text("No matches found")},
        {"rg x; ", 1, false, text("No matches found")},
        {"Write-Output 'a;grep'", 1, false, text("No matches found")},  // quotes are not respected
        {"Get-Item x", 1, true, text("Command failed with exit code 1")},
        {"Get-Item x", 0, false, none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " / " + std::to_string(c.code));
        const auto r = interpretPowerShellCommandResult(QString::fromUtf8(c.command), c.code);
        EXPECT_EQ(r.isError, c.isError);
        EXPECT_EQ(r.returnCodeInterpretation, c.meaning);
    }
}

// The cap applies to the kept text alone. The notice is added after it, so a clipped result can be
// longer than the cap.
TEST(ShellOutputClip, CutsPastTheCapWithTheNotice) {
    // Output of exactly the cap's length must come back unchanged; one more character is enough to
    // bring in the notice.
    const QString exact(kShellOutputCap, u'a');
    EXPECT_EQ(clipShellOutput(exact), exact);
    const QString over = exact + QStringLiteral("b");
    EXPECT_EQ(clipShellOutput(over), exact + QStringLiteral("\n[truncated 1 bytes]"));
    // With a cap of 4, "abcdef" keeps "abcd" and reports the other 2. The text is plain ASCII, so
    // characters and bytes come to the same count here.
    EXPECT_EQ(clipShellOutput(QStringLiteral("abcdef"), 4), QStringLiteral("abcd\n[truncated 2 bytes]"));
}

}  // namespace TL_UNITY_ID
