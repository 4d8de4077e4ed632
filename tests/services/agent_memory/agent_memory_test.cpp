/*
 * Agent memory lives in folders below a user's root, and these tests check which paths count as
 * such memory, how the prompt text is built from MEMORY.md, and how a project snapshot fills a
 * user's memory. The fixture points the sandbox at a temporary root, so the paths under test and
 * the files written resolve to the same place. The snapshot test depends on its order: each check
 * reads the state that the steps before it left on disk.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "services/agent_memory/agent_memory.h"
#include "support/coro_test.h"
#include "tool.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

struct AgentMemoryTest : ::testing::Test {
    void SetUp() override { FileToolsSandbox::setAppDataRootForTesting(root.path()); }
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting({}); }
    QString userRoot(const char *uid = "u1") const { return FileToolsSandbox::userRootPath(QString::fromLatin1(uid)); }
    // Creates missing parent folders first. The file is closed when f goes out of scope, so the
    // bytes are on disk for the next call. A failed ASSERT leaves only this helper, not the test
    // that called it.
    void write(const QString &path, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QTemporaryDir root;
};

}  // namespace

TEST_F(AgentMemoryTest, PathsCountOnlyInsideTheUsersOwnFolders) {
    QTemporaryDir elsewhere;
    QDir().mkpath(userRoot() + "/projects/P1");
    // A link inside the user's agent memory that leads out of it.
    QDir().mkpath(userRoot() + "/agent-memory");
    // The link makes escape/a.md look like an ordinary agent file by its text; only resolving the
    // link shows that it lies outside the user's root.
    ASSERT_TRUE(QFile::link(elsewhere.path(), userRoot() + "/agent-memory/escape"));
    const struct {
        QString path;
        std::optional<AgentMemoryPathInfo> info;
    } cases[] = {
        {userRoot() + "/projects/P1/agent-memory-local/reviewer/notes.md",
         AgentMemoryPathInfo{AgentMemoryScope::local, "reviewer", QString("P1"), "notes.md"}},
        {userRoot() + "/projects/P1/agent-memory/reviewer/sub/a.md",
         AgentMemoryPathInfo{AgentMemoryScope::project, "reviewer", QString("P1"), "a.md"}},
        {userRoot() + "/agent-memory/plug-rev/MEMORY.md", AgentMemoryPathInfo{AgentMemoryScope::user, "plug-rev", std::nullopt, "MEMORY.md"}},
        {userRoot() + "/agent-memory/reviewer", std::nullopt},  // no file below the agent folder
        {userRoot("u2") + "/agent-memory/reviewer/a.md", std::nullopt},  // another user's
        {elsewhere.path() + "/projects/P1/agent-memory/reviewer/a.md", std::nullopt},  // the shape, elsewhere
        {"agent-memory/reviewer/a.md", std::nullopt},
        {userRoot() + "/agent-memory/reviewer/../../todos/x.md", std::nullopt},
        {userRoot() + "/agent-memory/escape/a.md", std::nullopt},
        {userRoot() + "/agent-memory/escape/../reviewer/a.md", std::nullopt},  // ".." of the link's target
        {userRoot() + "/agent-memory/./reviewer/a.md", AgentMemoryPathInfo{AgentMemoryScope::user, "reviewer", std::nullopt, "a.md"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // The same user id u1 is passed for each path, which is why the u2 path yields nothing
        // despite its correct shape.
        EXPECT_EQ(parseAgentMemoryPath(c.path, "u1"), c.info);
    }
    // Without a user id no path counts as one's own, even one that has the right form.
    EXPECT_FALSE(isOwnAgentMemoryPath(userRoot() + "/agent-memory/reviewer/a.md", QString()));
    EXPECT_EQ(sanitizeAgentTypeForPath("plugin:reviewer"), "plugin-reviewer");
    // Local memory belongs to a project, so asking for it without a project id is an argument
    // error and not a fallback to another folder.
    EXPECT_THROW(getAgentMemoryDir("r", AgentMemoryScope::local, QString(), "u1"), ToolArgumentError);
}

TEST_F(AgentMemoryTest, PromptCarriesTheIndexTruncated) {
    // Loading also creates the agent's folder, as the next check shows, so the path named in the
    // prompt exists before anything is saved. The colon of the agent type becomes a hyphen in the
    // folder name.
    const QString prompt = loadAgentMemoryPrompt("plugin:rev", AgentMemoryScope::user, QString(), "u1");
    const QString folder = userRoot() + "/agent-memory/plugin-rev";
    EXPECT_TRUE(QDir(folder).exists());
    EXPECT_TRUE(prompt.startsWith("# Persistent Agent Memory\n\nYou have a persistent, file-based memory system at `" + folder + "`."));
    EXPECT_TRUE(prompt.contains("keep learnings general since they apply across all projects"));
    EXPECT_TRUE(prompt.endsWith("## MEMORY.md\n\nYour MEMORY.md is currently empty. When you save new memories, they will appear here."));

    QString lines;
    for (int i = 0; i < 250; ++i) lines += QString("- line %1 padding padding\n").arg(i, 3, 10, QChar('0'));
    const QString cut = truncateEntrypointContent(lines.left(8000));
    EXPECT_EQ(cut.split('\n').mid(0, 200).size(), 200);
    EXPECT_TRUE(cut.endsWith("> WARNING: MEMORY.md is 250 lines (limit: 200). Only part of it was loaded. Keep index entries "
                             "to one line under ~200 chars; move detail into topic files.")) << cut.right(200).toStdString();
    // One line of 30000 characters passes the line limit but not the byte limit. It has no break
    // to stop at, so it is cut at exactly 25000, and the warning names the other cause.
    const QString longLine = truncateEntrypointContent(QString(30000, 'x'));
    EXPECT_TRUE(longLine.startsWith(QString(25000, 'x') + "\n\n> WARNING: MEMORY.md is 30000 bytes (limit: 25000) — index entries are too long."));
    EXPECT_EQ(truncateEntrypointContent("  short  "), "short");
}

// The action moves from "none" without a snapshot to "initialize", back to "none" once the memory
// has been seeded, and to "prompt-update" when the snapshot carries a newer stamp. A later
// snapshot is thus announced and not copied over existing memory unasked.
TEST_F(AgentMemoryTest, SnapshotSeedsUserMemoryOnce) {
    const QString snap = FileToolsSandbox::agentMemorySnapshotsPath("u1", "P1", "rev");
    EXPECT_EQ(checkAgentMemorySnapshot("u1", "P1", "rev").first, "none");
    write(snap + "/snapshot.json", R"({"updatedAt": "2025-03-01T10:00:00.000Z"})");
    write(snap + "/a.md", "alpha");
    auto [action, stamp] = checkAgentMemorySnapshot("u1", "P1", "rev");
    EXPECT_EQ(action, "initialize");
    ASSERT_TRUE(stamp);
    // The stamp from the check is handed on, so that the next check can tell this snapshot from a
    // newer one.
    test::runTask(initializeFromSnapshot("u1", "P1", "rev", *stamp));
    const QString memory = userRoot() + "/agent-memory/rev";
    EXPECT_TRUE(QFile::exists(memory + "/a.md"));
    // snapshot.json describes the snapshot and must not turn up among the agent's memories.
    EXPECT_FALSE(QFile::exists(memory + "/snapshot.json"));
    EXPECT_EQ(checkAgentMemorySnapshot("u1", "P1", "rev").first, "none");
    write(snap + "/snapshot.json", R"({"updatedAt": "2025-04-01T10:00:00.000Z"})");
    EXPECT_EQ(checkAgentMemorySnapshot("u1", "P1", "rev").first, "prompt-update");
}

}  // namespace TL_UNITY_ID
