// The memory service against a real folder and the scripted model server as the small fast
// model: the per-turn attachment with its index blocks and picked notes, what the selector is
// told and how its answer is read, and the once-per-conversation budget.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "../support/coro_test.h"
#include "../support/scripted_model_server.h"
#include "../support/test_helpers.h"
#include "bootstrap/conversation_composition.h"
#include "bootstrap/memory_composition.h"
#include "memdir/application/memory_providers.h"
#include "memdir/application/memory_service.h"
#include "memdir/data/memory_local_data_source.h"
#include "memdir/prompts/memory_system_section.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_scope.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Builds two services over one real folder: shared has no selector, and service is derived from it
// with a selector that calls the scripted server. Notes are written to disk directly, so an index
// exists only after a rebuild.
class MemoryServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so no test works without a
        // folder or a server.
        ASSERT_TRUE(root.isValid());
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        // Called before and after each test, so that the state it clears does not pass from one
        // test to another in the same process.
        forgetMemoryDeviceState();
        ASSERT_TRUE(server.start());
        // Must match the folder the data source derives from u1 and p1 below, because note()
        // writes here without going through the service.
        dir = root.filePath(QStringLiteral("user_u1/projects/p1/memory"));
        AiSubModel chat;
        chat.protocol = AiModelProtocol::openaiCompat;
        // Read after server.start(), when the server is already listening.
        chat.baseUrl = server.baseUrl();
        chat.model = QStringLiteral("small-1");
        chat.apiKey = QStringLiteral("k");
        small.id = QStringLiteral("custom:small");
        small.children[QStringLiteral("chat")] = chat;

        ConversationInputs inputs;
        inputs.scope = createSessionScope();
        // Kept in the fixture because inputs is local to SetUp, while the tests run selections
        // after SetUp has returned.
        scope = inputs.scope;
        // A copy each time: "co_return member;" would move the fixture's model away.
        inputs.smallFastModel = [this]() -> QCoro::Task<std::optional<AiModel>> { co_return std::optional<AiModel>(small); };
        auto store = std::make_shared<MemoryLocalDataSource>(QStringLiteral("u1"), QStringLiteral("p1"));
        shared = std::make_shared<MemoryService>(QStringLiteral("p1"), store, nullptr, QStringLiteral("u1"));
        service = shared->withSelector(std::make_shared<MemorySelector>(memorySelectorCompletion(memoryInputsOf(inputs))));
    }
    void TearDown() override {
        forgetMemoryDeviceState();
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }

    // Writes a note and sets its modification time back by ageSeconds. The age shown in the
    // attachment and the order of the candidates follow from that time.
    void note(const QString &slug, const QString &text, qint64 ageSeconds = 60) {
        const QString path = test::writeFile(dir + QLatin1Char('/') + slug + QStringLiteral(".md"), text.toUtf8());
        QFile file(path);
        // setFileTime works on an open file. A failure here ends this helper but not the calling
        // test, which goes on with the note's original time.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-ageSeconds), QFileDevice::FileModificationTime);
    }
    // Queues one reply. It has to be called before the attach() that triggers the request.
    void answer(const QString &json) {
        test::ScriptedTurn turn;
        turn.textChunks = {json};
        server.enqueue(turn);
    }
    // Runs the coroutine to its end and returns the attachment. Nothing is committed here, so
    // repeated calls can pick the same notes until a test calls commitSurfaced.
    RelevantMemories attach(const QString &query, QStringList tools = {},
                            std::function<bool(MemoryScope, QString)> skip = {}) {
        return test::runTask(service->buildMemoryAttachment(tools, skip, nullptr, query));
    }
    // The index counts requests since the server started, not calls of attach(): an attach that
    // skips selection adds none.
    QString selectorUserPrompt(int request) const {
        const Json &messages = server.requests().at(request).json["messages"];
        return fromStd(messages.back()["content"].get<std::string>());
    }
    QString selectorSystemPrompt(int request) const {
        return fromStd(server.requests().at(request).json["messages"].front()["content"].get<std::string>());
    }

    QTemporaryDir root;
    QString dir;
    test::ScriptedModelServer server;
    AiModel small;
    std::shared_ptr<SessionScope> scope;
    std::shared_ptr<MemoryService> shared;
    std::shared_ptr<MemoryService> service;
};

// The expected text when neither scope has a built index, including the final newline. Notes may
// still lie on disk.
const QString kEmptyIndexes = QStringLiteral(
    "## Current memory index\n\n<memory-index source=\"user\">\n(no memories yet)\n</memory-index>\n\n"
    "<memory-index source=\"community\">\n(no memories yet)\n</memory-index>\n");

}  // namespace

TEST_F(MemoryServiceTest, SelectionThroughTheSmallModelFillsTheAttachment) {
    // 172860 seconds is one minute past two full days, so the age reads "2 days ago" with some
    // margin on either side.
    note("tea", "---\ndescription: Prefers green tea\ntype: user\napplies_to: all\n---\n\nGreen, no sugar.\n", 2 * 86400 + 60);
    note("shell", "---\ndescription: Shell habits\ntype: feedback\napplies_to: linux\n---\nUse set -e.\n", 3600);
    // Has no type, so its line in the selector prompt starts with the file name and no bracketed
    // tag.
    note("other", "---\ndescription: Unrelated\n---\nx\n", 7200);
    test::writeFile(root.filePath("community_memory/shared.md"), "---\ndescription: Team wiki\ntype: reference\n---\nwiki\n");
    // The user index alone is rebuilt. The community block therefore still says "(no memories
    // yet)" below, although shared.md is offered to the selector: candidates come from the files
    // and not from the index.
    shared->source()->rebuildIndex(MemoryScope::user);

    // A mixed answer: "TEA.md" matches tea despite its case, ghost.md does not exist, " tea.md "
    // is a duplicate once trimmed, and 7 is not a string. What remains is tea and shell, in the
    // order of the answer.
    answer(QStringLiteral("{\"selected_filenames\": [\"TEA.md\", \"ghost.md\", \" tea.md \", 7, \"shell.md\"]}"));
    const RelevantMemories built = attach(QStringLiteral("  what tea should I buy?  "), {QStringLiteral("Read")});

    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(selectorSystemPrompt(0).startsWith(memorySelectorSystemPrompt()));
    const QString prompt = selectorUserPrompt(0);
    // The query arrives trimmed. Among the user's notes the newer comes first: shell is one hour
    // old and other is two, so the order is not alphabetical.
    EXPECT_TRUE(prompt.startsWith(QStringLiteral("User query:\nwhat tea should I buy?\n\nAvailable memories:\n- [feedback] shell.md (")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("Z) {applies_to: linux}: Shell habits\n- other.md (")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("- [reference] shared.md (")));
    EXPECT_TRUE(prompt.endsWith(QStringLiteral("\n\nRecently used tools: Read\n")));
    // A missing field reads as 0 and fails the comparison, so this also checks that the limit is
    // sent at all.
    EXPECT_EQ(server.requests().at(0).json.value("max_tokens", 0), 256);

    ASSERT_EQ(built.picked.size(), 2);
    EXPECT_EQ(built.picked.at(0), (MemoryRef{MemoryScope::user, QStringLiteral("tea")}));
    EXPECT_EQ(built.picked.at(1), (MemoryRef{MemoryScope::user, QStringLiteral("shell")}));
    // The two-day-old note carries a reminder with its age before the heading; the note from today
    // below has none.
    const QString teaRendering = QStringLiteral(
        "<system-reminder>This memory is 2 days old. Memories are point-in-time observations, not live state \u2014 claims "
        "about specific facts (numbers, dates, named entities) may be outdated. Verify against current data before asserting "
        "as fact.</system-reminder>\n## Memory: tea [user] (2 days ago)\n\nGreen, no sugar.\n");
    const QString shellRendering = QStringLiteral("## Memory: shell [feedback] (today)\n\nUse set -e.\n");
    // The total is the length of the two renderings in UTF-16 units, so the long dash counts as
    // one. The index blocks, the introduction and the newline after each rendering are not
    // included.
    EXPECT_EQ(built.bytes, teaRendering.size() + shellRendering.size());
    EXPECT_TRUE(built.text.startsWith(QStringLiteral("## Current memory index\n\n<memory-index source=\"user\">\n# Memory Index")));
    EXPECT_TRUE(built.text.contains(QStringLiteral("</memory-index>\n\n<memory-index source=\"community\">\n(no memories yet)\n</memory-index>\n"
                                                   "\n## Relevant memories for this turn\n\nThe following memories were selected")));
    EXPECT_TRUE(built.text.endsWith(QStringLiteral("(memories are point-in-time observations).\n\n") + teaRendering + u'\n' +
                                    shellRendering + u'\n'));

    // Nothing counts as shown until the attachment is committed; then it is not offered again.
    EXPECT_TRUE(service->surfaced().isEmpty());
    // The caller passes back both the picks and their size: the picks keep these notes out of
    // later selections, and the size is charged to the conversation's budget.
    service->commitSurfaced(built.picked, built.bytes);
    answer(QStringLiteral("{\"selected_filenames\": []}"));
    const RelevantMemories again = attach(QStringLiteral("more about tea"));
    // A second request is still made, because notes that were not shown remain as candidates; tea
    // is no longer among them.
    EXPECT_FALSE(selectorUserPrompt(1).contains(QStringLiteral("tea.md")));
    EXPECT_TRUE(again.picked.isEmpty());
    // Without picks the whole section is left out, heading included.
    EXPECT_FALSE(again.text.contains(QStringLiteral("## Relevant memories")));
}

TEST_F(MemoryServiceTest, ShortQueriesAndBadAnswersGiveNoPicks) {
    // Seven notes, two more than one turn may pick. Each is a second older than the one before, so
    // their order is fixed.
    for (int i = 0; i < 7; ++i) note(QStringLiteral("n%1").arg(i), QStringLiteral("---\ndescription: note %1\n---\nbody %1\n").arg(i), 60 + i);

    // Three characters are too few for a selection. The index is empty despite seven notes on
    // disk, because nothing has rebuilt it.
    EXPECT_EQ(attach(QStringLiteral("abc")).text, QStringLiteral(
        "## Current memory index\n\n<memory-index source=\"user\">\n(no memories yet)\n</memory-index>\n\n"
        "<memory-index source=\"community\">\n(no memories yet)\n</memory-index>\n"));
    attach(QStringLiteral("   "));
    EXPECT_TRUE(server.requests().isEmpty());

    // Four code points (emoji are two UTF-16 units each) are enough for a selection.
    answer(QStringLiteral("{\"selected_filenames\": \"n1.md\"}"));
    // The answer holds a string where a list is expected. The request was made, but a value of the
    // wrong shape gives no picks and no second attempt.
    EXPECT_TRUE(attach(QStringLiteral("\U0001F375\U0001F375\U0001F375\U0001F375")).picked.isEmpty());
    EXPECT_EQ(server.requests().size(), 1);

    answer(QStringLiteral("{\"selected_filenames\": [\"n0.md\",\"n1.md\",\"n2.md\",\"n3.md\",\"n4.md\",\"n5.md\",\"n6.md\"]}"));
    const RelevantMemories five = attach(QStringLiteral("all the notes"));
    // The answer names seven existing notes and the first five are kept in its order, so the last
    // one is n4.
    ASSERT_EQ(five.picked.size(), 5);
    EXPECT_EQ(five.picked.last().slug, "n4");

    // A failed call is no picks, never an error.
    test::ScriptedTurn failing;
    failing.httpStatus = 500;
    failing.errorBody = "{\"error\":{\"message\":\"down\"}}";
    // Several failures are queued so that a retry by the client meets another 500 and not an empty
    // queue.
    for (int i = 0; i < 4; ++i) server.enqueue(failing);
    EXPECT_TRUE(attach(QStringLiteral("still works")).picked.isEmpty());
}

TEST_F(MemoryServiceTest, SkippedLongAndBudgetedNotes) {
    note("read", "---\ndescription: Already read\n---\nseen\n");
    // The body is 904 characters over the limit of 4096, and the age is one minute past a full
    // day, which reads "yesterday".
    note("long", QStringLiteral("---\ndescription: Long one\n---\n") + QString(5000, u'z'), 86400 + 60);

    answer(QStringLiteral("{\"selected_filenames\": [\"read.md\", \"long.md\"]}"));
    // The predicate leaves out a note by its slug even though the selector's answer names it.
    const RelevantMemories built =
        attach(QStringLiteral("show me things"), {}, [](MemoryScope, QString slug) { return slug == u"read"; });
    ASSERT_EQ(built.picked.size(), 1);
    EXPECT_EQ(built.picked.at(0).slug, "long");
    EXPECT_FALSE(built.text.contains(QStringLiteral("## Memory: read")));
    // The limit applies to the body without the frontmatter: exactly 4096 characters of it remain,
    // followed by a notice with the full path for reading the rest.
    EXPECT_TRUE(built.text.contains(QStringLiteral("## Memory: long (yesterday)\n\n") + QString(4096, u'z') +
                                    QStringLiteral("\n\n> This memory file was truncated (4096 byte limit). Use the Read tool to "
                                                   "view the complete file at: ") +
                                    dir + QStringLiteral("/long.md\n")));
    // A note from yesterday gets no reminder, while the two-day-old one in the first test does.
    EXPECT_FALSE(built.text.contains(QStringLiteral("<system-reminder>")));

    // Past the conversation's budget no further notes are selected; the indexes still come.
    service->commitSurfaced({}, kMemorySurfacedBudgetChars);
    // Requests are counted before the call because no answer is queued: the point is that the
    // server is not asked at all.
    const int before = int(server.requests().size());
    const RelevantMemories none = attach(QStringLiteral("show me more things"));
    EXPECT_EQ(int(server.requests().size()), before);
    EXPECT_TRUE(none.text.startsWith(QStringLiteral("## Current memory index")));
}

TEST_F(MemoryServiceTest, TextsForThePromptAndNoteChanges) {
    // The service without a selector returns the index blocks alone, even for a query long enough
    // to start a selection.
    EXPECT_EQ(test::runTask(shared->buildMemoryAttachment({}, {}, nullptr, QStringLiteral("no selector here"))).text, kEmptyIndexes);
    const QString guidelines = shared->buildGuidelinesSection();
    EXPECT_TRUE(guidelines.startsWith(QStringLiteral("# Memory System\n\n")));
    EXPECT_TRUE(guidelines.contains(QStringLiteral("Memory files live under your per-user memory dir: `") + dir + u'`'));
    EXPECT_TRUE(guidelines.contains(QStringLiteral("\n\n## Searching past context\n\nWhen looking for past context:\n1. Search your "
                                                   "memory directory for topic files (if the auto-injected memories feel "
                                                   "incomplete):\n   Grep with pattern=\"<search term>\" and path=\"") +
                                    dir + QStringLiteral("\" (glob=\"*.md\").")));
    EXPECT_TRUE(guidelines.endsWith(QStringLiteral("rather than broad keywords.")));
    for (const char *heading : {"## Types of memory\n\n<types>", "## What NOT to save in memory", "## How to save memories",
                                "## When to access memories", "## Before recommending from memory",
                                "## Memory and other forms of persistence"})
        EXPECT_TRUE(guidelines.contains(QString::fromUtf8(heading))) << heading;
    // The system prompt section is the guidelines and the index blocks, joined by one blank line.
    EXPECT_EQ(shared->buildSystemPromptSection(), guidelines + QStringLiteral("\n\n") + kEmptyIndexes);
    // Without a project or a user the folder falls back to the relative "memory", the same form
    // that the path test accepts when no user is given.
    EXPECT_EQ(MemoryService(QString(), shared->source(), nullptr, std::nullopt).memoryDirPath(), "memory");

    // A note written by the tools rebuilds the index; forgetting deletes it and rebuilds again.
    note("fresh", "---\ndescription: Just written\napplies_to: all\n---\nx\n");
    // note() writes straight to disk, so it is this notification that brings the note into
    // MEMORY.md.
    test::runTask(shared->onMemoryNoteWritten(dir + QStringLiteral("/fresh.md")));
    QFile index(dir + QStringLiteral("/MEMORY.md"));
    ASSERT_TRUE(index.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(index.readAll()).contains(QStringLiteral("- [fresh](fresh.md) \u2014 Just written")));
    // Closed so that the same QFile can be opened again after the rebuild; open() fails on a file
    // that is still open.
    index.close();
    // The call removes the note file itself as well as its index line; the test does not delete
    // anything.
    test::runTask(shared->onMemoryNoteDeleted(dir + QStringLiteral("/fresh.md")));
    EXPECT_FALSE(QFile::exists(dir + QStringLiteral("/fresh.md")));
    // The index file must still exist after its last note is gone, since opening it for reading
    // would otherwise fail.
    ASSERT_TRUE(index.open(QIODevice::ReadOnly));
    EXPECT_FALSE(QString::fromUtf8(index.readAll()).contains(QStringLiteral("fresh")));
}

}  // namespace TL_UNITY_ID
