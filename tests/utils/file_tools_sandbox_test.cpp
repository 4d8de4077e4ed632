/*
 * Pins the folder layout that FileToolsSandbox derives from one app-data root, the check that
 * tells one user's tree from another's, the binary-extension test and the tool-name aliases. The
 * root is shared state: a test sets it with setAppDataRootForTesting or warmAppDataRoot, and the
 * path functions then read it. The fixture clears it after each test, so a test that needs a root
 * must set its own first.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "types/tool_names.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

class FileToolsSandboxTest : public ::testing::Test {
protected:
    // Clearing the root brings back the unwarmed state, in which userRootPath throws, so no root
    // leaks into the next test.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting({}); }
};

TEST_F(FileToolsSandboxTest, RootMustBeWarmedFirst) {
    FileToolsSandbox::setAppDataRootForTesting({});
    try {
        FileToolsSandbox::userRootPath("u1");
        FAIL() << "expected a state error";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(),
                  "FileToolsSandbox: app-data root not warmed — bootstrap must warmAppDataRoot() before the main UI");
    }
    // The ownership check throws as well instead of answering false, because without a root it
    // can't tell whose tree a path lies in.
    EXPECT_THROW(FileToolsSandbox::isOtherUserTree("/x", "u1"), StateError);

    // Warming uses the real home folder, not a temporary one, so Documents/tl_files exists there
    // after this test.
    const QString root = test::runTask(FileToolsSandbox::warmAppDataRoot());
    EXPECT_EQ(root, QDir::homePath() + "/Documents/tl_files");
    EXPECT_TRUE(QFileInfo(root).isDir());
    EXPECT_EQ(FileToolsSandbox::appDataRootPathSync(), root);
}

TEST_F(FileToolsSandboxTest, LayoutPaths) {
    FileToolsSandbox::setAppDataRootForTesting("/data/tl_files");
    EXPECT_EQ(FileToolsSandbox::localDbPath("u1"), "/data/tl_files/user_u1/local.db");
    EXPECT_EQ(FileToolsSandbox::toolResultsPath("u1", "p1"), "/data/tl_files/user_u1/projects/p1/scratchpad/_tool_results");
    EXPECT_EQ(FileToolsSandbox::planFilePath("u1", "p1", "plan"), "/data/tl_files/user_u1/projects/p1/scratchpad/plans/plan.md");
    EXPECT_EQ(FileToolsSandbox::agentMemoryProjectPath("u1", "p1", "rev"), "/data/tl_files/user_u1/projects/p1/agent-memory/rev");
    // An empty argument selects a shared sandbox folder directly under the root.
    EXPECT_EQ(FileToolsSandbox::sandboxPath(""), "/data/tl_files/sandbox");
    EXPECT_EQ(FileToolsSandbox::promptLogsPath("u1"), "/data/tl_files/tl_prompt_logs/user_u1");
    // An empty user id drops the whole user segment, so the path goes on with projects/p1 and no
    // bare "user_" folder appears.
    EXPECT_EQ(FileToolsSandbox::workspaceStateDirPath("", "p1", "k"), "/data/tl_files/projects/p1/k");
    EXPECT_EQ(FileToolsSandbox::scratchRootRelative("u1", "p1"), "user_u1/projects/p1/scratchpad");
    EXPECT_EQ(FileToolsSandbox::userOwnedRoots("u1", "p1"),
              QStringList({"user_u1/projects/p1/sessions", "user_u1/projects/p1/memory", "user_u1/projects/p1/scratchpad"}));
    // Missing ids are answered in two ways: projectDirPathSync returns something that tests false,
    // while projectSessionsPath throws.
    EXPECT_FALSE(FileToolsSandbox::projectDirPathSync("", "p1"));
    EXPECT_FALSE(FileToolsSandbox::projectDirPathSync("u1", ""));
    EXPECT_THROW(FileToolsSandbox::projectSessionsPath("u1", ""), StateError);
    // The order matters: the project folder without its trailing slash, then the extra roots with
    // empty ones dropped, then the project's data folder ahead of the user folder that contains
    // it.
    EXPECT_EQ(FileToolsSandbox::displaySearchRoots({"/extra", ""}, "p1", "u1", "/proj/"),
              QStringList({"/proj", "/extra", "/data/tl_files/user_u1/projects/p1", "/data/tl_files/user_u1"}));
}

TEST_F(FileToolsSandboxTest, OtherUserTrees) {
    FileToolsSandbox::setAppDataRootForTesting("/data/tl_files");
    // user_me2 begins with the text user_me, so whole folder names must be compared, not prefixes.
    // The ".." case starts in the user's own folder and ends in user_you, so segments must be
    // resolved before the comparison.
    const struct { const char *path; bool other; } cases[] = {
        {"/data/tl_files", false},
        {"/data/tl_files/user_me/x.txt", false},
        {"/data/tl_files/community_memory/a.md", false},
        {"/data/tl_files/user_you/x.txt", true},
        {"/data/tl_files/user_me2/x.txt", true},
        {"/data/tl_files/user_me/../user_you/x", true},
        {"/elsewhere/user_you/x", false},
        // Linux paths are case-sensitive: USER_you is not a user folder at all
        {"/data/tl_files/USER_you/x", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileToolsSandbox::isOtherUserTree(QString::fromUtf8(c.path), "me"), c.other);
    }
}

TEST_F(FileToolsSandboxTest, ScratchpadAndWorkspaceMigration) {
    QTemporaryDir dir;
    FileToolsSandbox::setAppDataRootForTesting(dir.path());
    FileToolsSandbox::ensureProjectScratchpad("", "p");  // no user: nothing happens
    // This is the folder that would appear if an empty id were simply pasted after "user_".
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("user_/projects")));
    FileToolsSandbox::ensureProjectScratchpad("u", "p");
    for (const char *sub : {"_tool_results", "_session_memory", "plans"})
        EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("user_u/projects/p/scratchpad/") + sub)).isDir()) << sub;

    const QString stateDir = FileToolsSandbox::workspaceStateDirPath("u", "p", "k");
    QDir().mkpath(stateDir);
    QFile old(stateDir + "/state.db");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("x");
    old.close();
    // Asking for the path has a side effect: an existing state.db becomes workspace_state.db. The
    // old file therefore has to be written and closed before this call.
    EXPECT_EQ(FileToolsSandbox::workspaceStateDbPath("u", "p", "k"), stateDir + "/workspace_state.db");
    EXPECT_TRUE(QFileInfo::exists(stateDir + "/workspace_state.db"));
    EXPECT_FALSE(QFileInfo::exists(stateDir + "/state.db"));
}

TEST(FileToolsSandboxQueries, BinaryExtensions) {
    EXPECT_TRUE(FileToolsSandbox::hasBinaryExtension("a/b/Photo.PNG"));
    // Only the last extension counts, so x.tar.gz is judged by gz.
    EXPECT_TRUE(FileToolsSandbox::hasBinaryExtension("x.tar.gz"));
    EXPECT_TRUE(FileToolsSandbox::hasBinaryExtension("bun.lockb"));
    EXPECT_FALSE(FileToolsSandbox::hasBinaryExtension("Makefile"));
    EXPECT_FALSE(FileToolsSandbox::hasBinaryExtension("notes.md"));
    // The only dot is the first character, which makes this a hidden file's name and not an
    // extension.
    EXPECT_FALSE(FileToolsSandbox::hasBinaryExtension(".png"));
}

TEST(ToolNames, Aliases) {
    // A null canonical name means that no alias is expected. Case is ignored but spaces and
    // underscores are not: "webfetch" gives WebFetch, "web_fetch" gives nothing.
    const struct { const char *name; const char *canonical; } cases[] = {
        {"BASH", "Bash"}, {"Bash", "Bash"}, {"bash", "Bash"}, {"Lsp", "LSP"}, {"webfetch", "WebFetch"},
        {"cronlist", "CronList"}, {" bash", nullptr}, {"web_fetch", nullptr}, {"switch_project_tool", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ToolNames::aliasToolNameToTl(QString::fromUtf8(c.name));
        if (c.canonical) EXPECT_EQ(got, QString::fromUtf8(c.canonical));
        else EXPECT_FALSE(got.has_value());
    }
    // Unknown names are dropped without an error: three go in, two come out.
    EXPECT_EQ(ToolNames::canonicalToolSet({"read", "GREP", "mystery"}), QSet<QString>({"Read", "Grep"}));
}

}  // namespace TL_UNITY_ID
