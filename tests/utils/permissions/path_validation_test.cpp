/*
 * Checks how validatePath() turns a path as typed into a resolved path plus a verdict, and checks
 * the helpers that deal with glob bases, parent directories, directory lists and removal targets.
 * The fixture builds a real directory tree, because links and existing folders affect the outcome,
 * and hands each test a context with one working directory and one internal writable root. Tests
 * copy that context before changing its mode or rules. The Windows test switches the platform kind
 * for the whole process and has to switch it back before it ends.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "utils/host_platform.h"
#include "utils/permissions/path_validation.h"
#include "utils/permissions/tl_permission_context.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {


// base/work            the working directory (with .git/config and a link "out" to base/outside)
// base/data/user_1/projects/p/scratchpad   the internal writable root
// base/outside/secret  a file outside every root
class PathValidationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // Links in the temporary directory's own path are resolved up front, so the only link
        // between a test path and its target is the one made below.
        base = QDir(tmp.path()).canonicalPath();
        QDir d(base);
        ASSERT_TRUE(d.mkpath("work/.git") && d.mkpath("work/src") && d.mkpath("outside") &&
                    d.mkpath("data/user_1/projects/p/scratchpad"));
        // These files have to exist: the directory test tells a file from a folder by looking at
        // the disk.
        for (const char *f : {"work/.git/config", "work/src/a.txt", "outside/secret"}) {
            QFile file(p(f));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        // QFile::link takes the target first and the link name second, so work/out leads to
        // outside.
        ASSERT_TRUE(QFile::link(p("outside"), p("work/out")));
        ctx.workingDirs = WorkingDirSet({p("work")});
        ctx.internalWritableRoots = WorkingDirSet({p("data/user_1/projects/p/scratchpad")});
        home = HostPlatform::homeDir();
    }
    QString p(const QString &rel) const { return base + "/" + rel; }
    // Starts from an empty set, so the result holds exactly one rule and a verdict can be traced
    // back to it.
    static PermissionRuleSet allow(const QString &tool, const QString &content) {
        return PermissionRuleSet().appendAllow(PermissionRule{tool, content});
    }
    static PermissionRuleSet deny(const QString &tool, const QString &content) {
        return PermissionRuleSet().appendDeny(PermissionRule{tool, content});
    }

    // Google Test builds a new fixture object for each test, so each gets its own tree, which
    // QTemporaryDir deletes when the fixture is destroyed.
    QTemporaryDir tmp;
    QString base, home;
    TlPermissionContext ctx;
};

const QString kSensitiveLocationTail = QStringLiteral(" is protected by the dangerous-paths list) — review carefully before approving.");

}  // namespace

// These forms are refused before the path is joined to the working directory: the resolved field
// holds the text as typed, less any surrounding quotes. So "//srv/x" in quotes comes back without
// them and is still seen as a network path. Glob characters are refused here for write and create
// only; the next test shows a glob being read.
TEST_F(PathValidationTest, RefusesSyntaxThatCannotBeValidatedStatically) {
    const struct {
        QString path;
        FileOperationType op;
        QString resolved;
        QString message;
    } cases[] = {
        {"~bob/x", FileOperationType::read, "~bob/x", "Tilde expansion variants (~user, ~+, ~-) in paths require manual approval"},
        {"~+/x", FileOperationType::write, "~+/x", "Tilde expansion variants (~user, ~+, ~-) in paths require manual approval"},
        {"$HOME/x", FileOperationType::read, "$HOME/x", "Shell expansion syntax in paths requires manual approval"},
        {"%TEMP%\\x", FileOperationType::read, "%TEMP%\\x", "Shell expansion syntax in paths requires manual approval"},
        {"=ls", FileOperationType::read, "=ls", "Shell expansion syntax in paths requires manual approval"},
        {"//srv/share/x", FileOperationType::read, "//srv/share/x", "UNC network paths require manual approval"},
        {"\\\\srv\\share\\x", FileOperationType::read, "\\\\srv\\share\\x", "UNC network paths require manual approval"},
        {"\"//srv/x\"", FileOperationType::read, "//srv/x", "UNC network paths require manual approval"},
        {"*.log", FileOperationType::write, "*.log",
         "Glob patterns are not allowed in write operations. Please specify an exact file path."},
        {"src/{a,b}.txt", FileOperationType::create, "src/{a,b}.txt",
         "Glob patterns are not allowed in write operations. Please specify an exact file path."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(validatePath(c.path, p("work"), ctx, c.op), (PathValidation{false, c.resolved, c.message, BlockReasonKind::other}));
    }
}

// The rows fix which check wins when several apply. A deny rule beats the internal writable root,
// and a sensitive location stops a write even in acceptEdits, while a plain read of the same file
// passes. A result of false with no message and no reason means that nothing blocked the path but
// nothing allowed it either. For the glob row, "*.log" has the base ".", which resolves to the
// working directory, and that directory is what gets judged.
TEST_F(PathValidationTest, JudgesPathsInOrder) {
    const QString scratchFile = p("data/user_1/projects/p/scratchpad/notes.md");
    const struct {
        const char *what;
        QString path;
        FileOperationType op;
        PermissionMode mode;
        PermissionRuleSet userRules;
        PathValidation expected;
    } cases[] = {
        {"read inside", "src/a.txt", FileOperationType::read, PermissionMode::defaultMode, {}, {true, p("work/src/a.txt"), {}, {}}},
        {"quoted relative read", "'src/a.txt'", FileOperationType::read, PermissionMode::defaultMode, {}, {true, p("work/src/a.txt"), {}, {}}},
        {"glob read judged by its base", "*.log", FileOperationType::read, PermissionMode::defaultMode, {}, {true, p("work"), {}, {}}},
        {"write inside, default mode", "src/new.txt", FileOperationType::write, PermissionMode::defaultMode, {},
         {false, p("work/src/new.txt"), {}, {}}},
        {"write inside, acceptEdits", "src/new.txt", FileOperationType::write, PermissionMode::acceptEdits, {},
         {true, p("work/src/new.txt"), {}, {}}},
        {"write inside, Edit allow rule", "src/new.txt", FileOperationType::create, PermissionMode::defaultMode,
         allow("Edit", p("work/**")), {true, p("work/src/new.txt"), {}, {}}},
        {"scratchpad write in default mode", scratchFile, FileOperationType::write, PermissionMode::defaultMode, {},
         {true, scratchFile, {}, {}}},
        {"deny rule beats the scratchpad", scratchFile, FileOperationType::write, PermissionMode::defaultMode,
         deny("Edit", p("data/**")),
         {false, scratchFile, "write to '" + scratchFile + "' was blocked by a user deny rule.", BlockReasonKind::rule}},
        {"sensitive write even in acceptEdits", ".git/config", FileOperationType::write, PermissionMode::acceptEdits, {},
         {false, p("work/.git/config"), "Sensitive location (" + p("work/.git/config") + kSensitiveLocationTail,
          BlockReasonKind::safetyCheck}},
        {"read of the same file", ".git/config", FileOperationType::read, PermissionMode::defaultMode, {},
         {true, p("work/.git/config"), {}, {}}},
        {"suspicious trailing dot", "src/a.txt.", FileOperationType::write, PermissionMode::acceptEdits, {},
         {false, p("work/src/a.txt."),
          "Path contains a suspicious Windows pattern (ADS, 8.3 short name, long-path prefix, or trailing "
          "dot/space) — this combination is commonly used to bypass protections.",
          BlockReasonKind::safetyCheck}},
        {"read outside", "../outside/secret", FileOperationType::read, PermissionMode::defaultMode, {},
         {false, p("outside/secret"), {}, {}}},
        {"read outside with a Read allow rule", "../outside/secret", FileOperationType::read, PermissionMode::defaultMode,
         allow("Read", p("outside/**")), {true, p("outside/secret"), {}, {}}},
        {"an Edit rule does not allow reads", "../outside/secret", FileOperationType::read, PermissionMode::defaultMode,
         allow("Edit", p("outside/**")), {false, p("outside/secret"), {}, {}}},
        {"letter case matters on Linux", p("WORK/src/a.txt"), FileOperationType::read, PermissionMode::defaultMode, {},
         {false, p("WORK/src/a.txt"), {}, {}}},
        {"home expanded", "\"~/notes.txt\"", FileOperationType::read, PermissionMode::defaultMode, {},
         {false, home + "/notes.txt", {}, {}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each row keeps the mode and rules of one case from leaking into the
        // next.
        TlPermissionContext context = ctx;
        context.mode = c.mode;
        context.rules.user = c.userRules;
        EXPECT_EQ(validatePath(c.path, p("work"), context, c.op), c.expected);
    }
}

TEST_F(PathValidationTest, ALinkInsideAWorkingDirectoryPointingOutsideCountsAsOutside) {
    // Two forms of the path matter here: base/work/out/secret as written and base/outside/secret
    // once the link is followed. The result reports the written form.
    const QString viaLink = p("work/out/secret");
    // Reads through the link are not inside the working directory.
    EXPECT_EQ(validatePath("out/secret", p("work"), ctx, FileOperationType::read), (PathValidation{false, viaLink, {}, {}}));
    // A rule for the working directory alone does not reach through the link either.
    TlPermissionContext context = ctx;
    // This rule covers the written form only, so the resolved form is still left without an allow.
    context.rules.session = allow("Read", p("work/**"));
    EXPECT_FALSE(validatePath("out/secret", p("work"), context, FileOperationType::read).allowed);
    // Rules covering both the written and the resolved form do.
    context.rules.session = context.rules.session.appendAllow(PermissionRule{"Read", p("outside/**")});
    EXPECT_TRUE(validatePath("out/secret", p("work"), context, FileOperationType::read).allowed);
    // A deny rule on the target catches the link.
    context.rules.bundled = deny("Read", p("outside/**"));
    // One matching form is enough for a deny, whereas an allow needs both. The allow rules from
    // the previous step are still in place and do not help, and the message names the link path
    // rather than its target.
    EXPECT_EQ(validatePath("out/secret", p("work"), context, FileOperationType::read),
              (PathValidation{false, viaLink, "read to '" + viaLink + "' was blocked by a bundled deny rule.",
                              BlockReasonKind::rule}));
}

// An existing directory is returned as it is; for a file or a missing path the result is the
// parent, whether or not that parent exists.
TEST_F(PathValidationTest, DirectoryOfAPath) {
    EXPECT_EQ(getDirectoryForPath(p("work/src")), p("work/src"));
    EXPECT_EQ(getDirectoryForPath(p("work/src/a.txt")), p("work/src"));
    EXPECT_EQ(getDirectoryForPath(p("work/missing/x")), p("work/missing"));
    EXPECT_EQ(getDirectoryForPath("//srv/share/x"), "/srv/share");  // never probed
}

// The base is what stands before the last separator ahead of the first glob character. In "a/b?/c"
// the first such character is the question mark, and the separator before it follows "a", so the
// base is "a". With no separator the base is ".", a separator at the very start gives the root,
// and a path without glob characters is returned unchanged.
TEST(PathHelpers, GlobBaseDirectory) {
    const struct {
        QString path;
        QString base;
    } cases[] = {
        {"src/**/*.ts", "src"}, {"*.log", "."},     {"/*.txt", "/"}, {"C:\\logs\\app*.txt", "C:\\logs"},
        {"a/b/c.txt", "a/b/c.txt"}, {"a/b?/c", "a"}, {"x/{a,b}", "x"},
    };
    for (const auto &c : cases) EXPECT_EQ(getGlobBaseDirectory(c.path), c.base) << c.path.toStdString();
}

TEST(PathHelpers, DirectoryListNamesFiveThenCounts) {
    EXPECT_EQ(formatDirectoryList({}), "");
    EXPECT_EQ(formatDirectoryList({"a"}), "'a'");
    EXPECT_EQ(formatDirectoryList({"a", "b", "c", "d", "e"}), "'a', 'b', 'c', 'd', 'e'");
    // Only the first five names are printed: six entries leave 1 more, eight leave 3.
    EXPECT_EQ(formatDirectoryList({"a", "b", "c", "d", "e", "f"}), "'a', 'b', 'c', 'd', 'e', and 1 more");
    EXPECT_EQ(formatDirectoryList({"a", "b", "c", "d", "e", "f", "g", "h"}), "'a', 'b', 'c', 'd', 'e', and 3 more");
}

TEST(PathHelpers, EnumNames) {
    EXPECT_EQ(fileOperationTypeDebugText(FileOperationType::create), "FileOperationType.create");
    EXPECT_EQ(fileOperationTypeName(FileOperationType::write), "write");
    EXPECT_EQ(blockReasonKindDebugText(BlockReasonKind::safetyCheck), "BlockReasonKind.safetyCheck");
}

// Roots, drive roots, their direct children, the home directory and anything ending in a bare "*"
// count as dangerous. Depth decides the rest: /usr does, /usr/local does not. The Windows
// spellings must be recognised here without a platform override.
TEST(PathHelpers, DangerousRemovalTargets) {
    QTemporaryDir tmp;
    const QString base = QDir(tmp.path()).canonicalPath();
    const QString home = HostPlatform::homeDir();
    ASSERT_TRUE(QDir(base).mkpath("proj/build"));
    // These links let the table reach the home directory and the root under harmless-looking
    // names. The row homelink/sub shows that something below the home directory is not protected
    // in the same way.
    ASSERT_TRUE(QFile::link(home, base + "/homelink"));
    ASSERT_TRUE(QFile::link("/", base + "/rootlink"));
    QString homeBackslashed = home;
    homeBackslashed.replace(u'/', u'\\');

    const struct {
        QString path;
        bool dangerous;
    } cases[] = {
        {"/", true},
        {"//", true},
        {"\\", true},
        {"C:", true},
        {"C:/", true},
        {"C:\\", true},
        {"*", true},
        {"build/*", true},
        {base + "/proj/*", true},
        {"/usr", true},
        {"/etc/", true},
        {"C:\\Windows", true},
        {home, true},
        {home + "/", true},
        {homeBackslashed, true},
        {"C:\\Windows\\System32", false},
        {"/usr/local", false},
        {base + "/proj/build", false},
        {base + "/proj", false},
        // reaching a protected directory through ".." or a link
        {"/usr/..", true},
        {home + "/sub/..", true},
        {base + "/homelink/", true},
        {base + "/rootlink", true},
        {base + "/homelink/sub", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(isDangerousRemovalPath(c.path), c.dangerous);
    }
}

TEST(PathValidationWindows, DriveLettersBackslashesAndLetterCase) {
    // The override is static state shared by the whole process. Results are therefore gathered
    // into locals and the kind is reset before any expectation runs, so that a failing check
    // cannot leave later tests on the wrong platform.
    HostPlatform::overrideKindForTesting(HostPlatform::Kind::Windows);
    TlPermissionContext ctx;
    ctx.workingDirs = WorkingDirSet({"C:\\work"});
    // The rule is written with forward slashes and has to match a path typed with backslashes.
    ctx.rules.user = PermissionRuleSet().appendDeny(PermissionRule{"Edit", "C:/w/**"});
    const PathValidation denied = validatePath("C:\\w\\a.txt", "C:\\work", ctx, FileOperationType::write);
    // Several steps show in this one result: the drive letter becomes upper case, slashes become
    // backslashes and "src/.." is folded away. WORK keeps its typed case, yet still counts as
    // inside C:\work because letter case is ignored when comparing.
    const PathValidation inside = validatePath("c:/WORK/src/../x.txt", "C:\\work", ctx, FileOperationType::read);
    const PathValidation relative = validatePath("sub\\y.txt", "C:\\work", ctx, FileOperationType::read);
    // On Windows a colon after a file name addresses an alternate data stream of that file, so
    // this is not an ordinary write to x.txt.
    const PathValidation stream = validatePath("x.txt:secret", "C:\\work", ctx, FileOperationType::write);
    const bool driveChild = isDangerousRemovalPath("c:\\windows\\");
    HostPlatform::resetKindForTesting();

    EXPECT_EQ(denied, (PathValidation{false, "C:\\w\\a.txt", "write to 'C:\\w\\a.txt' was blocked by a user deny rule.",
                                      BlockReasonKind::rule}));
    EXPECT_EQ(inside, (PathValidation{true, "C:\\WORK\\x.txt", {}, {}}));
    EXPECT_EQ(relative, (PathValidation{true, "C:\\work\\sub\\y.txt", {}, {}}));
    EXPECT_EQ(stream.blockReason, BlockReasonKind::safetyCheck);
    EXPECT_TRUE(driveChild);
}

}  // namespace TL_UNITY_ID
