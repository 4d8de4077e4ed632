/*
 * Checks a store of read files keyed by path: which spellings reach the same entry, what order the
 * keys come back in, and how a clone relates to its parent. Path comparison depends on the host
 * platform kind, which one test switches to Windows for its own duration.
 */
#include "services/state/read_file_state.h"

#include <QDir>

#include <gtest/gtest.h>

#include "utils/host_platform.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(ReadFileState, SpellingsOfOneFileShareAnEntry) {
    ReadFileState state;
    state.set("/work/proj/a.txt", "hello", false, 1000);
    const QString home = HostPlatform::homeDir();
    // Stored under the full home path and looked up below as "~/notes.md", so the tilde has to
    // expand to the same key. The last two arguments come back as offset 10 and limit 20.
    state.set(home + "/notes.md", "n", false, 5, 10, 20);
    const struct {
        QString path;
        bool found;
    } cases[] = {
        {"/work/proj/a.txt", true},
        {"  /work/proj/a.txt  ", true},
        {"/work/proj/./a.txt", true},
        {"/work/other/../proj/a.txt", true},
        {"/work//proj/a.txt", true},
        {"/work/Proj/a.txt", false},  // Linux paths are case-sensitive
        {"/work/proj/A.txt", false},
        {"~/notes.md", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(state.get(c.path).has_value(), c.found);
    }
    const auto notes = state.get("~/notes.md");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->offset, 10);
    EXPECT_EQ(notes->limit, 20);
    EXPECT_EQ(state.keys(), (QStringList{"/work/proj/a.txt", home + "/notes.md"}));

    // Replacing keeps the place; removing gives the entry back.
    state.set("/work/proj/./a.txt", "again", false, 2000);
    EXPECT_EQ(state.keys().first(), "/work/proj/a.txt");
    EXPECT_EQ(state.length(), 2);
    const auto removed = state.remove("/work/other/../proj/a.txt");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->content, "again");
    EXPECT_EQ(removed->timestamp, 2000);
    // The entry went with the first removal, so a second one, even under the plain spelling,
    // returns nothing.
    EXPECT_FALSE(state.remove("/work/proj/a.txt"));
    EXPECT_EQ(state.length(), 1);
}

TEST(ReadFileState, WindowsRulesFoldCase) {
    HostPlatform::overrideKindForTesting(HostPlatform::Kind::Windows);
    ReadFileState state;
    state.set("C:\\Work\\A.txt", "x", false, 1);
    EXPECT_TRUE(state.get("c:/work/a.txt"));
    // The override is static and outlives this test, so it has to be undone before tests that
    // expect case-sensitive paths.
    HostPlatform::resetKindForTesting();
}

TEST(ReadFileState, CloneIsIndependent) {
    ReadFileState parent;
    parent.set("/a", "1", false, 1);
    auto child = parent.clone();
    child->set("/b", "2", false, 2);
    child->remove("/a");
    EXPECT_TRUE(parent.get("/a"));
    EXPECT_FALSE(parent.get("/b"));
    // Edits on the child show up only there: it gained "/b" and lost "/a", while the parent still
    // lists just "/a".
    EXPECT_EQ(parent.keys(), QStringList{"/a"});
    EXPECT_EQ(child->keys(), QStringList{"/b"});
}

}  // namespace TL_UNITY_ID
