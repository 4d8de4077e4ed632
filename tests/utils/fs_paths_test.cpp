/*
 * Checks the path functions of FsPaths: lexical clean-up, containment, expansion against a base
 * folder, display forms and symlink resolution. The rules for case and separators depend on the
 * platform kind held by HostPlatform; tests run under Linux rules unless a WindowsRules object is
 * alive. Most checks work on strings alone, while the realpath test builds a real folder and link
 * in a temporary directory. The tilde test changes environment variables of the whole process and
 * puts HOME back at its end.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "utils/errors.h"
#include "utils/fs_paths.h"
#include "utils/host_platform.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
// Switches the platform kind for one scope. The destructor resets it even when a test returns
// early, so later tests see the host's own rules again.
struct WindowsRules {
    WindowsRules() { HostPlatform::overrideKindForTesting(HostPlatform::Kind::Windows); }
    ~WindowsRules() { HostPlatform::resetKindForTesting(); }
};
}  // namespace

TEST(FsPaths, CanonicalFormsUnderLinuxRulesKeepCase) {
    EXPECT_EQ(FsPaths::canon("/work/Proj/../Proj/./A.txt"), "/work/Proj/A.txt");
    // Surrounding spaces are trimmed before doubled and trailing slashes go, so "  /a//b/ "
    // becomes /a/b.
    EXPECT_EQ(FsPaths::canon("  /a//b/ "), "/a/b");
    // Case is significant on Linux: /work/Proj is not inside /work/proj.
    EXPECT_FALSE(FsPaths::isWithin("/work/proj", "/work/Proj/x"));
    EXPECT_TRUE(FsPaths::isWithin("/work/proj", "/work/proj/x"));
    // A folder counts as within itself, with or without a trailing slash.
    EXPECT_TRUE(FsPaths::isWithin("/work/proj", "/work/proj/"));
    // Containment has to end at a segment boundary: /work/ab starts with the text /work/a but is a
    // sibling.
    EXPECT_FALSE(FsPaths::isWithin("/work/a", "/work/ab"));
    // The root already ends in a slash, so adding another before comparing would look for "//" and
    // miss /etc.
    EXPECT_TRUE(FsPaths::isWithin("/", "/etc"));
    // a backslash is a file-name character on Linux, not a separator
    EXPECT_EQ(FsPaths::canon("/a\\b"), "/a\\b");
}

TEST(FsPaths, NormalizeUnderLinuxRules) {
    // A relative path keeps the ".." segments it can't cancel, while an absolute one drops them at
    // the root. In "../a/../../b" the a cancels against the next "..", two ".." remain and the
    // result is "../../b"; "/.." stays "/". A name such as "..b" or "..." is not a parent step.
    const struct {
        const char *path, *normal;
    } cases[] = {
        // already normal: given back as they are
        {"/", "/"}, {"/a/b", "/a/b"}, {"a", "a"}, {".hidden/x", ".hidden/x"}, {"/..b/...", "/..b/..."}, {"/a\\b", "/a\\b"},
        // empty, "." and ".." segments resolved
        {"", "."}, {".", "."}, {"..", ".."}, {"./a", "a"}, {"a/", "a"}, {"/a/", "/a"}, {"//a//b", "/a/b"},
        {"/a/./b/../c", "/a/c"}, {"a/..", "."}, {"../a/../../b", "../../b"}, {"/..", "/"}, {"/a/.", "/a"},
    };
    for (const auto &c : cases) EXPECT_EQ(FsPaths::normalize(QString::fromUtf8(c.path)), QString::fromUtf8(c.normal)) << c.path;
}

TEST(FsPaths, WindowsRulesFoldCaseAndSeparators) {
    WindowsRules windows;
    // Canonical Windows paths are lower case with forward slashes, a form for comparing;
    // expandPath below keeps the case and uses backslashes.
    EXPECT_EQ(FsPaths::canon("C:\\Users\\Me\\..\\Me\\A.txt"), "c:/users/me/a.txt");
    EXPECT_TRUE(FsPaths::isWithin("C:\\A", "c:/a/B"));
    EXPECT_FALSE(FsPaths::isWithin("c:/a", "c:/ab"));
    // Under Windows rules a leading one-letter folder is read as a drive, so /d/work/x becomes
    // D:\work\x and the base is not used.
    EXPECT_EQ(FsPaths::expandPath("/d/work/x", "C:\\base"), "D:\\work\\x");
    EXPECT_EQ(FsPaths::expandPath("sub\\f.txt", "C:\\base"), "C:\\base\\sub\\f.txt");
    EXPECT_EQ(FsPaths::relativizeForDisplay("C:\\work\\app\\src\\main.txt", "C:\\work\\app"), "src/main.txt");
    // A path outside the folder stays absolute, but its separators still turn into forward
    // slashes.
    EXPECT_EQ(FsPaths::relativizeForDisplay("D:\\other\\f.txt", "C:\\work\\app"), "D:/other/f.txt");
}

TEST(FsPaths, SuspiciousWindowsPatterns) {
    // A colon is suspicious in "file.txt:stream" but not right after a drive letter. A segment
    // made of three dots is suspicious, while "..b" is an ordinary name.
    const struct { const char *path; bool suspicious; } cases[] = {
        {"file.txt:stream", true}, {"PROGRA~1", true}, {"\\\\?\\C:\\x", true}, {"//./pipe", true},
        {"name.", true},           {"name ", true},    {"x.con", true},        {"a/.../b", true},
        {"C:\\Users\\me\\file.txt", false}, {"a/..b/c", false}, {"normal/name.txt", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FsPaths::hasSuspiciousWindowsPattern(QString::fromUtf8(c.path)), c.suspicious);
    }
}

TEST(FsPaths, ExpandPathAndDisplay) {
    const QString home = QDir::homePath();
    // An empty or blank path means the base itself, and the base is normalized too: /base/x/..
    // gives /base.
    EXPECT_EQ(FsPaths::expandPath("", "/base/x/.."), "/base");
    EXPECT_EQ(FsPaths::expandPath("  ", "/base"), "/base");
    EXPECT_EQ(FsPaths::expandPath("a/../b", "/base"), "/base/b");
    EXPECT_EQ(FsPaths::expandPath("/abs//p/", "/base"), "/abs/p");
    EXPECT_EQ(FsPaths::expandPath("~/notes.txt", "/base"), home + "/notes.txt");
    // On Linux "/c/x" is an ordinary path, not a drive letter.
    EXPECT_EQ(FsPaths::expandPath("/c/x", "/base"), "/c/x");
    // A NUL character is refused in either argument, the path or the base.
    EXPECT_THROW(FsPaths::expandPath(QStringLiteral("a") + QChar(0), "/base"), ArgumentError);
    EXPECT_THROW(FsPaths::expandPath("a", QStringLiteral("/b") + QChar(0)), ArgumentError);

    const QStringList roots{"/proj", "/extra"};
    EXPECT_EQ(FsPaths::getDisplayPath("/proj/src/a.cpp", roots), "src/a.cpp");
    // The root itself displays as an empty string here, whereas relativizeForDisplay gives "." for
    // the same case.
    EXPECT_EQ(FsPaths::getDisplayPath("/proj", roots), "");
    EXPECT_EQ(FsPaths::getDisplayPath("/extra/b", roots), "b");
    // The home folder is shortened to "~" for a path under none of the roots.
    EXPECT_EQ(FsPaths::getDisplayPath(home + "/docs/f.md", roots), "~/docs/f.md");
    EXPECT_EQ(FsPaths::getDisplayPath("/elsewhere/f", roots), "/elsewhere/f");
    EXPECT_EQ(FsPaths::relativizeForDisplay("/proj", "/proj"), ".");
    EXPECT_EQ(FsPaths::relativizeForDisplay("/other/x", "/proj"), "/other/x");
}

TEST(FsPaths, ExpandTildeWithoutHome) {
    // QDir::homePath in other tests depends on HOME, so its value is kept here and put back at the
    // end.
    const QByteArray home = qgetenv("HOME");
    qunsetenv("HOME");
    qunsetenv("USERPROFILE");
    // With neither variable set there is nothing to expand to, and the tilde stays as typed.
    EXPECT_EQ(FsPaths::expandTilde("~/x"), "~/x");
    qputenv("USERPROFILE", "/users/fallback");
    EXPECT_EQ(FsPaths::expandTilde("~/x"), "/users/fallback/x");
    qunsetenv("USERPROFILE");
    qputenv("HOME", home);
}

TEST(FsPaths, RealpathResolvesSymlinksAndMissingTails) {
    QTemporaryDir dir;
    const QString real = dir.filePath("real");
    QDir().mkpath(real);
    const QString link = dir.filePath("link");
    ASSERT_TRUE(QFile::link(real, link));
    // The temporary folder may itself be reached through a link, so the expected values start from
    // the canonical path and not from the string in real.
    const QString canonicalReal = QFileInfo(real).canonicalFilePath();

    EXPECT_EQ(FsPaths::realpathBestEffort(link), canonicalReal);
    // the last two components do not exist: the resolved ancestor plus those two
    EXPECT_EQ(FsPaths::realpathBestEffort(link + "/new/file.txt"), canonicalReal + "/new/file.txt");
    // a trailing separator keeps the missing folder it ends
    EXPECT_EQ(FsPaths::realpathBestEffort(link + "/./new/"), canonicalReal + "/new");
    // canonForms gives the lexical form first, then the real one
    const QStringList forms = FsPaths::canonForms(link + "/f");
    ASSERT_EQ(forms.size(), 2);
    EXPECT_EQ(forms[0], FsPaths::canon(link + "/f"));
    EXPECT_EQ(forms[1], canonicalReal + "/f");
    // a link pointing outside a root is not within it by its real form
    EXPECT_TRUE(FsPaths::isWithin(dir.path(), link + "/f"));
    // The link resolves to the folder "real", a sibling of "sub", so the resolved path falls
    // outside that root.
    EXPECT_FALSE(FsPaths::isWithin(dir.path() + "/sub", *FsPaths::realpathBestEffort(link)));
}

}  // namespace TL_UNITY_ID
