/*
 * Checks how paths given to the file tools are anchored, normalised, shown and refused. Most tests
 * build a real folder tree with symbolic links and compare the exact path or violation text; the
 * Windows rules are checked on plain strings under an overridden platform. The app-data root is
 * static state in the sandbox class, so it is set before a resolver is used and cleared at the end
 * of each test. The project store is shared by pointer, and changing it between calls changes what
 * an existing resolver answers.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tools/tool_path_resolver.h"
#include "utils/file_tools_sandbox.h"
#include "utils/host_platform.h"
#include "utils/settings/project_path_store.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// A temporary app-data root with two users' folders, a project folder outside the root, and a
// few symbolic links that lead elsewhere.
class ToolPathResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // The temporary folder may itself lie behind a link on some systems. Expected paths are
        // compared as text, so they are built from the link-free form.
        top = QDir(tmp.path()).canonicalPath();
        root = top + "/tl_files";
        project = top + "/work/app";
        outside = top + "/elsewhere";
        // Bob's folder has to exist, since the links below point at it and the tests depend on
        // following them.
        for (const QString &dir : {root + "/user_alice", root + "/user_bob/projects/p1", root + "/community_memory",
                                   project + "/src", outside})
            ASSERT_TRUE(QDir().mkpath(dir));
        // The first two links lead into Bob's folder, one from the project and one from Alice's
        // own folder, and test the account check. The third leads out of the app-data root and
        // tests confinement.
        ASSERT_TRUE(QFile::link(root + "/user_bob", project + "/bob_link"));
        ASSERT_TRUE(QFile::link(root + "/user_bob", root + "/user_alice/bob_link"));
        ASSERT_TRUE(QFile::link(outside, root + "/user_alice/out_link"));
        FileToolsSandbox::setAppDataRootForTesting(root);
        // Maps the project id to a main root plus one extra folder. The extra folder isn't created
        // on disk; it appears just in the list of search folders.
        paths.writeAll({{"p1", {project, {top + "/extra"}}}});
    }
    // Clears the static root, so that a later test doesn't inherit a path into a deleted folder.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    // Runs one resolution and reports either the result or the violation text.
    template <typename Fn>
    static QString outcome(Fn &&fn) {
        try {
            return fn();
        } catch (const SandboxViolation &v) {
            return v.toString();
        }
    }

    QTemporaryDir tmp;
    QString top, root, project, outside;
    ProjectPathStore paths;
};

// One row of a resolution table. A row fills either the absolute path or the violation; for a
// violation, the display text and the base flag are never compared, because the resolver throws
// before those checks.
struct Case {
    const char *name;
    QString input;
    QString absolute;  // empty when a violation is expected
    QString display;
    bool isBase;
    QString violation;
};

}  // namespace

TEST_F(ToolPathResolverTest, ReadOnDesktopAnchorsAtProjectRootAndRefusesOtherUsers) {
    // Alice works in project p1 with the desktop flag set. The resolver keeps the store's address,
    // so the store has to outlive it.
    const ToolPathResolver resolver("alice", QString("p1"), true, &paths);
    const QString home = QDir::homePath();
    // On desktop, leaving the project is allowed: "../other/x.txt" from work/app gives
    // work/other/x.txt. Such paths are displayed in full, since no project-relative form fits.
    // What is refused is another user's folder, whether reached directly, through dot-dot or
    // through a link.
    const Case cases[] = {
        {"relative", "src/main.txt", project + "/src/main.txt", "src/main.txt", false, {}},
        {"trimmed", "  src/main.txt \t", project + "/src/main.txt", "src/main.txt", false, {}},
        {"project root itself", project, project, ".", true, {}},
        {"dot", ".", project, ".", true, {}},
        {"empty", "", project, "", true, {}},
        {"blank", "   ", project, "", true, {}},
        {"parent escapes the project", "../other/x.txt", top + "/work/other/x.txt", top + "/work/other/x.txt", false, {}},
        {"absolute elsewhere", outside + "/a.txt", outside + "/a.txt", outside + "/a.txt", false, {}},
        {"home", "~/notes.txt", home + "/notes.txt", home + "/notes.txt", false, {}},
        {"own user folder", root + "/user_alice/a.txt", root + "/user_alice/a.txt", root + "/user_alice/a.txt", false, {}},
        {"community memory", root + "/community_memory/m.md", root + "/community_memory/m.md",
         root + "/community_memory/m.md", false, {}},
        {"other user", root + "/user_bob/secret.txt", {}, {}, false,
         "SandboxViolation: path resolves into another account's data tree: " + root + "/user_bob/secret.txt"},
        {"dot-dot into other user", root + "/user_alice/../user_bob/projects/p1/x", {}, {}, false,
         "SandboxViolation: path resolves into another account's data tree: " + root + "/user_bob/projects/p1/x"},
        {"link from the project into other user", "bob_link/projects/p1/notes.md", {}, {}, false,
         "SandboxViolation: path resolves into another account's data tree: " + project + "/bob_link/projects/p1/notes.md"},
        {"link inside own folder into other user", root + "/user_alice/bob_link", {}, {}, false,
         "SandboxViolation: path resolves into another account's data tree: " + root + "/user_alice/bob_link"},
        {"null byte", QString("src/a") + QChar(0) + "b", {}, {}, false, "SandboxViolation: path contains null byte"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString got = outcome([&] {
            // The base folder stays the project root even for results outside it, and the base
            // flag is true just for the root itself.
            const auto r = resolver.resolveRead(c.input);
            EXPECT_EQ(r.baseDir, project);
            EXPECT_EQ(r.isBase, c.isBase);
            // An empty or blank input keeps an empty display text, whereas "." and the full root
            // path are shown as ".".
            EXPECT_EQ(r.path, c.display);
            return r.absolutePath;
        });
        EXPECT_EQ(got, c.violation.isEmpty() ? c.absolute : c.violation);
    }
    // An absent path means the project root, like an empty one.
    EXPECT_EQ(resolver.resolveRead(std::nullopt).absolutePath, project);
}

TEST_F(ToolPathResolverTest, WriteOnDesktopMatchesReadExceptForEmptyPathAndRawNul) {
    const ToolPathResolver resolver("alice", QString("p1"), true, &paths);
    // Writes differ from reads in the display of an empty path, which is "." here and empty there.
    // The last row puts a null character after a space: it must be refused, not taken for a blank
    // path that means the base.
    const Case cases[] = {
        {"relative", "src/new.txt", project + "/src/new.txt", "src/new.txt", false, {}},
        {"empty is the base", "", project, ".", true, {}},
        {"blank is the base", "  ", project, ".", true, {}},
        {"outside the root is allowed", outside + "/w.txt", outside + "/w.txt", outside + "/w.txt", false, {}},
        {"other user", root + "/user_bob/x", {}, {}, false,
         "SandboxViolation: path resolves into another account's data tree: " + root + "/user_bob/x"},
        {"link into other user", "bob_link/new.txt", {}, {}, false,
         "SandboxViolation: path resolves into another account's data tree: " + project + "/bob_link/new.txt"},
        {"nul even in blank text", QString(" ") + QChar(0), {}, {}, false, "SandboxViolation: path contains null byte"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString got = outcome([&] {
            // Here too a violation skips the two expectations that follow and leaves the lambda as
            // an exception, which the helper turns into text.
            const auto r = resolver.resolveWrite(c.input);
            EXPECT_EQ(r.isBase, c.isBase);
            EXPECT_EQ(r.path, c.display);
            return r.absolutePath;
        });
        EXPECT_EQ(got, c.violation.isEmpty() ? c.absolute : c.violation);
    }
}

TEST_F(ToolPathResolverTest, ConfinedResolverKeepsReadsAndWritesInsideTheAppDataRoot) {
    // Built from the user alone, with no project, so relative paths start at the app-data root.
    const auto resolver = ToolPathResolver::confinedFor("alice");
    const QString readPrefix = "SandboxViolation: path must be relative to the app data dir, got absolute: ";
    const QString writePrefix =
        "SandboxViolation: write rejected — mobile builds confine writes to the app data dir; use a relative path "
        "instead of: ";
    // Reads and writes are refused in the same cases but with different wording. The message ends
    // in the input as typed, except that the home shortcut is expanded first and the account
    // violation quotes the full resolved path.
    const struct {
        const char *name;
        QString input;
        QString absolute;
        QString readViolation, writeViolation;
    } cases[] = {
        {"relative lands in the root", "user_alice/notes/a.txt", root + "/user_alice/notes/a.txt", {}, {}},
        {"absolute inside the root", root + "/user_alice/b.txt", root + "/user_alice/b.txt", {}, {}},
        {"absolute outside", "/etc/hosts", {}, readPrefix + "/etc/hosts", writePrefix + "/etc/hosts"},
        {"dot-dot out of the root", "../escape.txt", {}, readPrefix + "../escape.txt", writePrefix + "../escape.txt"},
        {"home", "~/x.txt", {}, readPrefix + QDir::homePath() + "/x.txt", writePrefix + QDir::homePath() + "/x.txt"},
        {"link pointing out of the root", "user_alice/out_link/secret.txt", {},
         readPrefix + "user_alice/out_link/secret.txt", writePrefix + "user_alice/out_link/secret.txt"},
        {"other user wins over confinement", "user_bob/x", {},
         "SandboxViolation: path resolves into another account's data tree: " + root + "/user_bob/x",
         "SandboxViolation: path resolves into another account's data tree: " + root + "/user_bob/x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same input goes through both operations. The link row is lexically inside the root
        // and fails only once the link is followed, so a plain prefix comparison wouldn't satisfy
        // it.
        EXPECT_EQ(outcome([&] { return resolver.resolveRead(c.input).absolutePath; }),
                  c.readViolation.isEmpty() ? c.absolute : c.readViolation);
        EXPECT_EQ(outcome([&] { return resolver.resolveWrite(c.input).absolutePath; }),
                  c.writeViolation.isEmpty() ? c.absolute : c.writeViolation);
    }
    // An empty write path gives the root itself, shown as "." and flagged as the base. No project
    // root is involved.
    const auto base = resolver.resolveWrite(QString());
    EXPECT_EQ(base, (SandboxedPath{root, ".", true}));
    EXPECT_FALSE(resolver.hasProjectRoot());
}

TEST_F(ToolPathResolverTest, ProjectRootIsReadAfreshAndMissingRootAnchorsAtAppData) {
    const ToolPathResolver resolver("alice", QString("p1"), true, &paths);
    EXPECT_TRUE(resolver.hasProjectRoot());
    // The order is part of the expectation: project root, extra folder, the user's own folder for
    // the project, then the user's folder.
    EXPECT_EQ(resolver.displaySearchDirs(),
              (QStringList{project, top + "/extra", root + "/user_alice/projects/p1", root + "/user_alice"}));

    // Keeps the entry but blanks its root. The same resolver object notices at once, so it can't
    // be caching the root, and it falls back to the app-data root: "a.txt" becomes tl_files/a.txt.
    paths.writeAll({{"p1", {QString(), {}}}});
    EXPECT_FALSE(resolver.hasProjectRoot());
    EXPECT_EQ(resolver.resolveRead(QString("a.txt")).absolutePath, root + "/a.txt");
    EXPECT_EQ(resolver.resolveRead(QString("a.txt")).path, "a.txt");

    // Removing the entry altogether has the same effect as a blank root.
    paths.remove("p1");
    EXPECT_EQ(resolver.resolveSync(QString("b.txt")), root + "/b.txt");
}

// Covers the variant that gives an answer for inputs the checked methods refuse. A path from it
// says nothing about whether access is allowed; that decision lies with resolveRead and
// resolveWrite.
TEST_F(ToolPathResolverTest, ResolveSyncNeverThrows) {
    const ToolPathResolver resolver("alice", QString("p1"), true, &paths);
    const QString withNul = QString("x") + QChar(0);
    EXPECT_EQ(resolver.resolveSync(std::nullopt), project);
    EXPECT_EQ(resolver.resolveSync(QString(" ")), project);
    // Text with a null character comes back unchanged, where the checked methods throw.
    EXPECT_EQ(resolver.resolveSync(withNul), withNul);
    // Dot-dot segments are still folded: src/../a.txt under the project becomes a.txt in its root.
    EXPECT_EQ(resolver.resolveSync(QString("src/../a.txt")), project + "/a.txt");
    // Another user's path is returned as it is, without the account violation.
    EXPECT_EQ(resolver.resolveSync(root + "/user_bob/x"), root + "/user_bob/x");

    // Without a root at all, the checks raise the state error and resolveSync still answers.
    FileToolsSandbox::setAppDataRootForTesting(QString());
    const ToolPathResolver bare("alice", std::nullopt, true, &paths);
    EXPECT_THROW(bare.resolveRead(QString("a.txt")), StateError);
    EXPECT_THROW(bare.resolveWrite(QString("a.txt")), StateError);
    // With neither a project nor a root there is nothing to anchor to, so absolute and relative
    // inputs are both handed back as given.
    EXPECT_EQ(bare.resolveSync(QString("/abs/a.txt")), "/abs/a.txt");
    EXPECT_EQ(bare.resolveSync(QString("rel/a.txt")), "rel/a.txt");
}

// Runs the Windows path rules on whatever system hosts the test. These folders are never created,
// so the cases rest on string handling, and the override and the root must both be set before
// resolving.
TEST(ToolPathResolverWindowsRules, DrivesBackslashesAndDisplayPaths) {
    HostPlatform::overrideKindForTesting(HostPlatform::Kind::Windows);
    FileToolsSandbox::setAppDataRootForTesting("C:\\Users\\u\\Documents\\tl_files");
    ProjectPathStore paths;
    paths.writeAll({{"p1", {"C:\\work\\app", {}}}});
    const ToolPathResolver resolver("alice", QString("p1"), true, &paths);
    // Absolute results use backslashes and display paths use forward slashes. "c:/work/app/" must
    // be recognised as the root despite its lower-case drive letter, other slashes and trailing
    // slash, and it comes back in the root's own spelling.
    const struct {
        QString input, absolute, display;
        bool isBase;
    } cases[] = {
        {"src\\main.txt", "C:\\work\\app\\src\\main.txt", "src/main.txt", false},
        {"src/main.txt", "C:\\work\\app\\src\\main.txt", "src/main.txt", false},
        {"C:\\work\\app", "C:\\work\\app", ".", true},
        {"c:/work/app/", "C:\\work\\app", ".", true},
        {"D:\\other\\f.txt", "D:\\other\\f.txt", "D:/other/f.txt", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        const auto r = resolver.resolveRead(c.input);
        EXPECT_EQ(r.absolutePath.toStdString(), c.absolute.toStdString());
        EXPECT_EQ(r.path.toStdString(), c.display.toStdString());
        EXPECT_EQ(r.isBase, c.isBase);
    }
    // The account check has to recognise another user's folder in backslash form as well.
    EXPECT_THROW(resolver.resolveWrite(QString("C:\\Users\\u\\Documents\\tl_files\\user_bob\\x")), SandboxViolation);
    // This test has no fixture, so it undoes both static settings itself; a platform left
    // overridden would change the path rules for later tests.
    HostPlatform::resetKindForTesting();
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

TEST(ToolPathResolverLinkedRoot, LinkIntoAnotherUserIsFoundWhenTheRootItselfIsALink) {
    // The app-data root lives in a linked Documents folder; a project link points at the real
    // folder of another user, which is not lexically below the root.
    QTemporaryDir tmp;
    // The folder names below are joined to a link-free base, so that the one link above the root
    // is the one made here.
    const QString top = QDir(tmp.path()).canonicalPath();
    ASSERT_TRUE(QDir().mkpath(top + "/real_docs/tl_files/user_bob"));
    ASSERT_TRUE(QDir().mkpath(top + "/work"));
    ASSERT_TRUE(QFile::link(top + "/real_docs", top + "/Documents"));
    ASSERT_TRUE(QFile::link(top + "/real_docs/tl_files/user_bob", top + "/work/bob"));
    // The root is configured through the link, as Documents/tl_files, while the project link leads
    // to real_docs/tl_files/user_bob. The two share no prefix as text, so the account check
    // succeeds only if the root is resolved too.
    FileToolsSandbox::setAppDataRootForTesting(top + "/Documents/tl_files");
    ProjectPathStore paths;
    paths.writeAll({{"p1", {top + "/work", {}}}});

    const ToolPathResolver resolver("alice", QString("p1"), true, &paths);
    EXPECT_THROW(resolver.resolveRead(QString("bob/secret.txt")), SandboxViolation);
    EXPECT_THROW(resolver.resolveWrite(QString("bob/new.txt")), SandboxViolation);
    // An ordinary file beside the link still resolves, which shows that the refusals above concern
    // the link's target and not the whole project.
    EXPECT_EQ(resolver.resolveRead(QString("own.txt")).absolutePath, top + "/work/own.txt");

    FileToolsSandbox::setAppDataRootForTesting(QString());
}

}  // namespace TL_UNITY_ID
