// When the after-turn memory extractor runs and over which messages: the cursor, the main
// agent's own memory writes, one run at a time with the latest request winning, the prompt it
// builds, and what it reports.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "../support/coro_test.h"
#include "../support/qt_gtest_printers.h"
#include "../support/test_helpers.h"
#include "memdir/application/memory_extractor.h"
#include "memdir/application/memory_providers.h"
#include "memdir/application/memory_service.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

MessagePtr userSays(const QString &text) { return std::make_shared<UserMessage>(text); }

// The text block "ok" comes before the call, so the message holds a text block as well as a tool
// use. Arguments that do not parse are kept under "_raw": "{not json" becomes {"_raw": "{not
// json"}, a Write call that has no file_path.
MessagePtr assistantCalls(const QString &tool, const QString &arguments) {
    ToolUseBlock use;
    use.toolCallId = QStringLiteral("c-") + tool;
    use.toolName = tool;
    const std::optional<Json> parsed = parseJson(arguments);
    use.arguments = parsed ? *parsed : Json{{"_raw", toStd(arguments)}};
    return std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{QStringLiteral("ok")}, use});
}

// Dumping through Json escapes quotes and backslashes in the path, so assistantCalls can parse the
// result back whatever the path contains.
QString pathArgs(const QString &path) { return fromStd(Json{{"file_path", toStd(path)}, {"content", "x"}}.dump()); }

// Lies outside the fixture's temporary folder and is never created here, so a match depends on the
// shape of the path and not on a file on disk.
const QString kNote = QStringLiteral("/data/user_u1/projects/p1/memory/tea.md");

class MemoryExtractorTest : public ::testing::Test {
protected:
    // The root is redirected before the providers and the service are built, so the paths they
    // work out fall inside the temporary folder.
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        providers = std::make_unique<MemoryProviders>(QStringLiteral("u1"), MemoryProviders::DeviceIdSource());
        service = providers->service(QStringLiteral("p1"));
    }
    // The root is static state shared with later tests. It is reset here, before the member
    // destructors remove the folder.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    // The runner stands in for the model run, so a test decides what a run does and sees the
    // request it receives. The middle prefix block is empty on purpose: the joined system prompt
    // must show no extra gap where it was.
    std::shared_ptr<MemoryExtractor> extractor(MemoryAgentRunner runner) {
        return std::make_shared<MemoryExtractor>(
            service, [] { return blocks({QStringLiteral("persona"), QString(), QStringLiteral("guidelines")}); }, std::move(runner));
    }
    // The list is taken by value so that it lives in the coroutine frame; a reference could
    // outlive the temporary list the caller passes.
    static QCoro::Task<QStringList> blocks(QStringList b) { co_return b; }
    // A finished task for runners that are plain lambdas and have nothing to wait for.
    static QCoro::Task<void> nothing() { co_return; }

    // Declared first and therefore destroyed last, so the folder outlives the providers and the
    // service that work in it.
    QTemporaryDir appData;
    std::unique_ptr<MemoryProviders> providers;
    std::shared_ptr<MemoryService> service;
};

}  // namespace

TEST(MemoryExtractorRanges, CountsAndMainAgentWritesFollowTheCursor) {
    const MessagePtr u1 = userSays("remember tea");
    const MessagePtr a1 = assistantCalls("Write", pathArgs(kNote));
    const MessagePtr u2 = userSays("and the code?");
    const MessagePtr a2 = assistantCalls("Edit", pathArgs("/data/user_u1/projects/p1/src/main.cpp"));
    // A Write whose path cannot be read. It still counts as a visible message, but it must not
    // count as a memory write.
    const MessagePtr bad = assistantCalls("Write", QStringLiteral("{not json"));
    const MessagePtr sys = std::make_shared<SystemMessage>(SystemSubtype::informational);
    const MessageList messages{u1, a1, u2, a2, bad, sys};
    // Of the six messages the system one is not counted, which gives 5 without a cursor and 3 (u2,
    // a2, bad) after a1. An unknown cursor also counts all 5, yet reports no memory write although
    // a1 is in the list, so a rewritten history leads to a run and not to a skip.
    const struct {
        const char *name;
        std::optional<QString> cursor;
        int count;
        bool wrote;
    } cases[] = {
        {"no cursor: everything", std::nullopt, 5, true},
        {"after the memory write", a1->uuid, 3, false},
        {"cursor gone (history rewritten)", QStringLiteral("missing"), 5, false},
        {"at the end", sys->uuid, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(countVisibleSince(messages, c.cursor), c.count);
        EXPECT_EQ(mainAgentWroteMemorySince(messages, c.cursor), c.wrote);
    }
}

TEST_F(MemoryExtractorTest, ARunForksTheConversationAndReportsWhatWasWritten) {
    QList<MemoryAgentRunRequest> runs;
    auto e = extractor([&runs](MemoryAgentRunRequest request) {
        runs << request;
        // Paths arrive in separate progress reports during one run. The extractor has to join them
        // in order and hand them over in a single list, as the check on saved shows.
        request.onProgress(QString(), 1, {QStringLiteral("/m/a.md")});
        request.onProgress(QString(), 1, {QStringLiteral("/m/refused.md")});
        return nothing();
    });
    const MessageList messages{userSays("I drink green tea"), std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{"noted"}})};
    QStringList saved;
    test::runTask(e->extract(messages, [&saved](const QStringList &paths) { saved = paths; }, QString()));

    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0].systemPrompt, QStringLiteral("persona\n\nguidelines"));  // none passed: the prefix blocks
    EXPECT_EQ(runs[0].maxTurns, 5);
    EXPECT_EQ(runs[0].history.size(), 2u);
    const QString prompt = runs[0].userPrompt;
    EXPECT_TRUE(prompt.startsWith(QStringLiteral("You are now acting as the memory extraction subagent. Analyze the most recent ~2 "
                                                 "messages above and use them to update your persistent memory systems.\n\n")));
    // The memory folder holds no notes yet, so the heading of the manifest must be left out too.
    EXPECT_FALSE(prompt.contains(QStringLiteral("## Existing memory files")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("\n\n## Types of memory")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("\n\n## What NOT to save in memory")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("\n\n## How to save memories")));
    EXPECT_EQ(saved, (QStringList{"/m/a.md", "/m/refused.md"}));
    EXPECT_EQ(e->cursor(), messages.back()->uuid);

    // With a note on disk and a prompt passed in: the manifest, and the shared system prompt.
    test::writeFile(service->memoryDirPath() + QStringLiteral("/tea.md"),
                    "---\ndescription: Green tea\ntype: user\napplies_to: all\n---\nGreen.\n");
    MessageList more = messages;
    more.push_back(userSays("thanks"));
    // Both results are cleared because the second extractor's callbacks write to the same
    // variables. Without this, saved would still hold the first run's paths and the isEmpty check
    // below would fail.
    saved.clear();
    runs.clear();
    // A new extractor starts without a cursor of its own, so it covers all three messages. Its
    // runner reports no progress, which is how a run that wrote nothing looks.
    auto quiet = extractor([&runs](MemoryAgentRunRequest request) {
        runs << request;
        return nothing();
    });
    test::runTask(quiet->extract(more, [&saved](const QStringList &paths) { saved = paths; }, QStringLiteral("main prompt")));
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0].systemPrompt, QStringLiteral("main prompt"));
    EXPECT_TRUE(runs[0].userPrompt.contains(QStringLiteral("\n\n## Existing memory files\n\n- [user] tea.md")));
    EXPECT_TRUE(saved.isEmpty());  // nothing written: no notice
    EXPECT_EQ(quiet->cursor(), more.back()->uuid);
}

// Two ways a turn can end without a saved note, with opposite effects on the cursor: a skip moves
// it forward, a failure leaves it where it was.
TEST_F(MemoryExtractorTest, MainAgentWritesSkipTheRunAndFailuresKeepTheCursor) {
    int runs = 0;
    auto e = extractor([&runs](MemoryAgentRunRequest) {
        ++runs;
        return nothing();
    });
    const MessageList wrote{userSays("remember"), assistantCalls("Write", pathArgs(kNote))};
    bool notified = false;
    test::runTask(e->extract(wrote, [&notified](const QStringList &) { notified = true; }, QString()));
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(notified);
    // The cursor moves past the skipped messages, so the same Write does not suppress extraction
    // again on a later turn.
    EXPECT_EQ(e->cursor(), wrote.back()->uuid);

    // The unreachable co_return makes the lambda a coroutine. The exception is then stored in the
    // task and appears when the task is awaited, not at the call of the runner.
    auto failing = extractor([](MemoryAgentRunRequest) -> QCoro::Task<void> {
        throw StateError(QStringLiteral("model down"));
        co_return;
    });
    test::runTask(failing->extract({userSays("x")}, {}, QString()));
    EXPECT_FALSE(failing->cursor().has_value());  // the next turn covers these messages again
    EXPECT_FALSE(failing->inFlight());
}

TEST_F(MemoryExtractorTest, TurnsEndingDuringARunCollapseIntoOneMoreRunOverTheLatestMessages) {
    // The abort signal serves as a latch here: the first run waits on it until the test calls
    // abort().
    auto gate = makeAbortSignal();
    QList<MessageList> histories;
    // Captures of a coroutine lambda live in the closure and not in the coroutine frame, so the
    // closure must stay alive until the first run has resumed after the gate.
    auto e = extractor([&histories, gate](MemoryAgentRunRequest request) -> QCoro::Task<void> {
        histories << request.history;
        if (histories.size() == 1) {
            auto waiting = gate->onAborted();
            co_await std::move(waiting);
        }
    });
    const MessageList first{userSays("one")};
    const MessageList second{userSays("one"), userSays("two")};
    const MessageList third{userSays("one"), userSays("two"), userSays("three")};
    // The task starts at once and runs up to its first real wait, so the extractor is already in
    // flight when the call returns, before an event loop turns.
    auto running = e->extract(first, {}, QString());
    EXPECT_TRUE(e->inFlight());
    test::runTask(e->extract(second, {}, QString()));  // waits in the slot
    test::runTask(e->extract(third, {}, QString()));   // replaces it
    gate->abort();
    // This task covers the follow-up run as well: both histories are present as soon as it ends,
    // with no further call to extract.
    test::runTask(std::move(running));
    ASSERT_EQ(histories.size(), 2);
    // Three messages mean that the third request ran; the two-message request was dropped from the
    // slot without a run of its own.
    EXPECT_EQ(histories[1].size(), 3u);
    EXPECT_EQ(e->cursor(), third.back()->uuid);
    EXPECT_FALSE(e->inFlight());
}

}  // namespace TL_UNITY_ID
