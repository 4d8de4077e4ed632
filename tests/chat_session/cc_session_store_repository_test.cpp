// The conversation repository over the session store: creating, listing, paging, renaming,
// pinning and deleting conversations, and which writes mark a session for upload.
#include <gtest/gtest.h>

#include "chat_session/cc_session_store_repository.h"
#include "services/sync/session_store/session_store.h"
#include "support/coro_test.h"
#include "support/test_helpers.h"
#include "services/sync/session_test_support.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// The repository's callback adds ids to dirty, so a test can see which calls mark a session for
// upload. Both store and dirty are declared before repo, whose initialiser uses them.
class ChatRepositoryTest : public ::testing::Test {
protected:
    test::SessionFixture fixture;
    std::shared_ptr<SessionStore> store{fixture.store()};
    QStringList dirty;
    SessionStoreDurevudChatRepository repo{store, [this](const QString &id) { dirty << id; }, "user-1"};
};

}  // namespace

TEST_F(ChatRepositoryTest, CreateFilesTheSessionAndReturnsADefaultTitledEntry) {
    const ConversationEntity sandbox = runTask(repo.create(std::nullopt, "user-1"));
    EXPECT_EQ(sandbox.title, QString("新对话"));
    EXPECT_EQ(sandbox.projectId, std::nullopt) << "the argument unchanged";
    EXPECT_FALSE(sandbox.pinned);
    EXPECT_EQ(sandbox.lastMessageAt, sandbox.createdAt);
    // Without a project the session is filed under "default-sandbox" and its file has no lines
    // yet. With project "p1" the file starts with a single project_id line.
    EXPECT_TRUE(fixture.lines(fixture.file("default-sandbox", sandbox.id)).empty()) << "no project line";

    const ConversationEntity inProject = runTask(repo.create(QString("p1"), "user-1"));
    const auto lines = fixture.lines(fixture.file("p1", inProject.id));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["subtype"], "project_id");
    // Creating marks the session in both cases, in the order of the calls.
    EXPECT_EQ(dirty, QStringList({sandbox.id, inProject.id}));

    Json j;
    to_json(j, inProject);
    QStringList keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys << QString::fromStdString(it.key());
    // The expected keys are not in alphabetical order, so this holds only while Json keeps
    // insertion order and to_json writes the fields in this sequence.
    EXPECT_EQ(keys, QStringList({"id", "user_id", "title", "pinned", "last_message_at", "created_at", "updated_at",
                                 "project_id"}));
    EXPECT_EQ(j["project_id"], "p1");
    EXPECT_TRUE(QString::fromStdString(j["created_at"].get<std::string>()).endsWith('Z'));
}

TEST_F(ChatRepositoryTest, ListMessagesKeepsTheNewestWithinTheLimit) {
    const QString id = runTask(repo.create(std::nullopt, "user-1")).id;
    MessageList messages;
    for (int i = 0; i < 5; ++i) messages.push_back(test::userMsg(QString::number(i), i));
    runTask(repo.appendMessages(id, messages));
    // Of "0" to "4" a limit of 3 drops the two oldest, and what remains is still listed oldest
    // first.
    EXPECT_EQ(test::contentsOf(runTask(repo.listMessages(id, 3))), QStringList({"2", "3", "4"}));
    EXPECT_EQ(runTask(repo.listMessages(id, 5)).size(), 5u);
    EXPECT_EQ(runTask(repo.listMessages(id, 99)).size(), 5u);
    // A limit of 0 means no messages, not unlimited, and an unknown id gives an empty list instead
    // of an error.
    EXPECT_TRUE(runTask(repo.listMessages(id, 0)).empty());
    EXPECT_TRUE(runTask(repo.listMessages("missing", 50)).empty());

    // Cleared first because creating the session has already put its id in the list.
    dirty.clear();
    runTask(repo.appendMessages(id, {}));
    EXPECT_TRUE(dirty.isEmpty()) << "an empty append neither writes nor marks";
}

TEST_F(ChatRepositoryTest, RenamePinAndDeleteShowInTheList) {
    const QString id = runTask(repo.create(std::nullopt, "user-1")).id;
    runTask(repo.appendMessages(id, {test::userMsg("hello")}));
    // Asks the repository again on each call, so every check sees the latest write.
    auto listed = [&] { return runTask(repo.listForUser()); };
    ASSERT_EQ(listed().size(), 1u);
    // Before any rename the listed title comes from the message text, not from the default title.
    EXPECT_EQ(listed()[0].title, QString("hello"));

    runTask(repo.rename(id, "First"));
    runTask(repo.rename(id, "Second"));
    EXPECT_EQ(listed()[0].title, QString("Second"));
    int titleLines = 0;
    for (const Json &line : fixture.lines(fixture.file("default-sandbox", id)))
        if (line.value("subtype", std::string()) == "user_title") ++titleLines;
    // A rename appends a line and leaves the earlier one in place; the list shows the last.
    EXPECT_EQ(titleLines, 2);

    dirty.clear();
    runTask(repo.setPinned(id, true));
    EXPECT_TRUE(listed()[0].pinned);
    EXPECT_TRUE(dirty.isEmpty()) << "pins are not synced";
    // A second repository over the same store, with no upload callback. It sees the conversation
    // but not the pin, which the first one holds itself.
    SessionStoreDurevudChatRepository rebuilt(store, {}, "user-1");
    EXPECT_FALSE(runTask(rebuilt.listForUser())[0].pinned) << "pins last as long as the repository";

    runTask(repo.deleteConversation(id));
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(QFile::exists(fixture.file("default-sandbox", id))) << "the transcript stays beside its tombstone";
    // The list was cleared before pinning, which adds nothing, so this one id comes from the
    // delete.
    EXPECT_EQ(dirty, QStringList{id});

    EXPECT_EQ(test::refusalOf<StateError>([] { SessionStoreDurevudChatRepository::build(nullptr, nullptr, QString("u")); }),
              "durevudChatRepositoryProvider read before sign-in (no SessionStore).");
}

}  // namespace TL_UNITY_ID
