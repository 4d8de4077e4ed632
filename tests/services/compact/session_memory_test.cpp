// Session notes: the template and update instructions, the condensing reminders, when an
// update is due, and the background update started by the PostSampling hook.
#include "services/session_memory/session_memory.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <qcoro/qcorotimer.h>

#include "services/compact/token_estimator.h"
#include "services/state/read_file_state.h"
#include "support/coro_test.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// The tests check the text functions directly, then the due check on a state they edit by hand,
// then the whole path from a sampled response to a background update. On that path the hook looks
// up the conversation, decides whether an update is due, prepares the notes file and calls the
// registered runner with the prompt and the path. Fake runners stand in for the model, and the
// tests read the outcome from the conversation's state and the file on disk. The helper pads at
// four characters per token after subtracting the cost of an empty entry.
MessagePtr userOfTokens(qint64 tokens) {
    // The transcript line adds its keys; pad the text so the entry is close to `tokens`.
    auto message = std::make_shared<UserMessage>();
    const qint64 overhead = TokenEstimator().roughTokenCountForEntry(*message);
    message->content = QString(qsizetype((tokens - overhead) * 4), 'x');
    return message;
}

// Zero tool calls gives an answer that ends the model's work, which the due check treats as a
// pause; a higher number means the model is still working.
MessagePtr assistant(int toolCalls, const QString &text = QStringLiteral("ok")) {
    std::vector<ContentBlock> blocks{TextBlock{text}};
    for (int i = 0; i < toolCalls; ++i) {
        ToolUseBlock use;
        use.toolCallId = QStringLiteral("c") + newMessageUuid().left(6);
        use.toolName = QStringLiteral("Read");
        blocks.emplace_back(use);
    }
    return std::make_shared<AssistantMessage>(std::move(blocks));
}

// Each test gets its own temporary data folder and its own notes table. The hook registry and the
// data root are global, so they are reset around each test.
class SessionNotesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_root.isValid());
        FileToolsSandbox::setAppDataRootForTesting(_root.path());
        // The registry is cleared before the test as well as after it, so a hook left by another
        // suite can't run here.
        globalHookRegistry().resetForTesting();
    }
    void TearDown() override {
        globalHookRegistry().resetForTesting();
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }
    // The user is fixed to u1. The project is captured by value because the callback is kept in
    // the table after this call has returned.
    void registerConversation(const QString &sessionId, const QString &project, SessionMemoryExtractionRunner runner) {
        memory->registerConversation(sessionId, {std::move(runner), [] { return QStringLiteral("u1"); }, [project] { return project; }});
    }
    // This calls the hook function directly, without the registry. The history holds the messages
    // before the answer and the answer is passed separately, the way the hook receives them after
    // a response.
    static HookExecutionResult sample(const std::shared_ptr<SessionMemory> &memory, const QString &sessionId,
                                      std::shared_ptr<MessageList> history, MessagePtr answer) {
        auto input = std::make_shared<PostSamplingInput>();
        input->sessionId = sessionId;
        input->history = history;
        input->assistantMessage = answer;
        input->readFileState = std::make_shared<ReadFileState>();
        return test::runTask(onPostSampling(memory, input));
    }

    QTemporaryDir _root;
    std::shared_ptr<SessionMemory> memory = std::make_shared<SessionMemory>();
};

}  // namespace

TEST(SessionNotesTexts, TemplateHasTheTenSectionsInOrder) {
    // The order of this table is part of the check, since the blocks are joined as listed and
    // compared with the template as one string.
    const std::pair<const char *, const char *> sections[] = {
        {"# Session Title", "_A short and distinctive 5-10 word descriptive title for the session. Super info dense, no filler_"},
        {"# Current State", "_What is actively being worked on right now? Pending tasks not yet completed. Immediate next steps._"},
        {"# Task specification", "_What did the user ask to build? Any design decisions or other explanatory context_"},
        {"# Files and Functions", "_What are the important files? In short, what do they contain and why are they relevant?_"},
        {"# Workflow", "_What bash commands are usually run and in what order? How to interpret their output if not obvious?_"},
        {"# Errors & Corrections", "_Errors encountered and how they were fixed. What did the user correct? What approaches failed and should not be tried again?_"},
        {"# Codebase and System Documentation", "_What are the important system components? How do they work/fit together?_"},
        {"# Learnings", "_What has worked well? What has not? What to avoid? Do not duplicate items from other sections_"},
        {"# Key results", "_If the user asked a specific output such as an answer to a question, a table, or other document, repeat the exact result here_"},
        {"# Worklog", "_Step by step, what was attempted, done? Very terse summary for each step_"},
    };
    QStringList blocks;
    for (const auto &[header, description] : sections) blocks << QString::fromUtf8(header) + "\n" + QString::fromUtf8(description);
    // Sections are separated by one empty line and the template ends in a single line break.
    EXPECT_EQ(loadSessionMemoryTemplate(), blocks.join("\n\n") + "\n");
    // An untouched template has no section with content, so no reminders.
    EXPECT_EQ(analyzeSectionSizes(loadSessionMemoryTemplate()).size(), 10u);
}

TEST(SessionNotesTexts, UpdatePromptFillsBothPlaceholdersAndKeepsUnknownOnes) {
    // Replacement is a single pass: the value of b is itself {{a}} and stays as it is. Notes that
    // contain such text are therefore not expanded again. The name with spaces inside the braces
    // doesn't match and is kept.
    EXPECT_EQ(substituteVariables("{{a}} and {{b}} and {{a}} {{ c }}", {{"a", "1"}, {"b", "{{a}}"}}), "1 and {{a}} and 1 {{ c }}");
    const QString prompt = buildSessionMemoryUpdatePrompt(QStringLiteral("NOTES"), QStringLiteral("/n/s_memory.md"));
    EXPECT_TRUE(prompt.startsWith("IMPORTANT: This message and these instructions are NOT part of the actual user conversation."));
    // The two places are the sentence that introduces the current contents and the file_path line
    // of the editing rules.
    EXPECT_EQ(prompt.count("/n/s_memory.md"), 2);
    EXPECT_FALSE(prompt.contains("{{"));
    EXPECT_TRUE(prompt.contains("The file /n/s_memory.md has already been read for you. Here are its current contents:\n"
                                "<current_notes_content>\nNOTES\n</current_notes_content>"));
    EXPECT_TRUE(prompt.contains("Your ONLY task is to use the Edit tool to update the notes file, then stop. You can make "
                                "multiple edits (update every section as needed) - make all Edit tool calls in parallel "
                                "in a single message. Do not call any other tools."));
    EXPECT_TRUE(prompt.contains("CRITICAL RULES FOR EDITING:"));
    EXPECT_TRUE(prompt.contains("Use the Edit tool with file_path: /n/s_memory.md"));
    // A heading that is absent gives -1. The rules heading was found above, so its position is at
    // least 0, and the two comparisons below also fail if either later heading is gone.
    const qsizetype rules = prompt.indexOf("CRITICAL RULES FOR EDITING:");
    const qsizetype reminder = prompt.indexOf("STRUCTURE PRESERVATION REMINDER:");
    const qsizetype remember = prompt.indexOf("REMEMBER:");
    EXPECT_LT(rules, reminder);
    EXPECT_LT(reminder, remember);
    EXPECT_TRUE(prompt.endsWith("section headers or italic _section descriptions_."));  // small notes: no reminder
}

TEST(SessionNotesTexts, RemindersForOversizedSectionsAndNotes) {
    QString notes = loadSessionMemoryTemplate();
    // The description has 74 characters; with its line break and 8926 padding characters that
    // makes 9001, or 2250 tokens at four characters each.
    notes.replace("_Step by step, what was attempted, done? Very terse summary for each step_\n",
                  "_Step by step, what was attempted, done? Very terse summary for each step_\n" + QString(8926, 'w') + "\n");
    const auto sizes = analyzeSectionSizes(notes);
    const auto worklog = std::find_if(sizes.begin(), sizes.end(), [](const auto &s) { return s.first == "# Worklog"; });
    ASSERT_NE(worklog, sizes.end());
    EXPECT_EQ(worklog->second, 2250);
    // The total stays far below 12000, so just the section limit is exceeded and the milder
    // wording is expected.
    const qint64 total = TokenEstimator().roughTokenCountForString(notes);
    EXPECT_EQ(generateSectionReminders(sizes, total),
              "\n\nIMPORTANT: The following sections exceed the per-section limit and MUST be condensed:\n"
              "- \"# Worklog\" is ~2250 tokens (limit: 2000)");

    // The sections are passed as 2100, 9000 and 100 tokens. The reminder lists 9000 before 2100,
    // so it sorts by size, and it leaves out the one below the limit.
    EXPECT_EQ(generateSectionReminders({{"# Learnings", 2100}, {"# Worklog", 9000}, {"# Workflow", 100}}, 13000),
              "\n\nCRITICAL: The session memory file is currently ~13000 tokens, which exceeds the maximum of 12000 "
              "tokens. You MUST condense the file to fit within this budget. Aggressively shorten oversized sections by "
              "removing less important details, merging related items, and summarizing older entries. Prioritize "
              "keeping \"Current State\" and \"Errors & Corrections\" accurate and detailed."
              "\n\nOversized sections to condense:\n"
              "- \"# Worklog\" is ~9000 tokens (limit: 2000)\n"
              "- \"# Learnings\" is ~2100 tokens (limit: 2000)");
    // Both limits are exclusive: exactly 2000 for a section and exactly 12000 for the file give no
    // reminder.
    EXPECT_EQ(generateSectionReminders({{"# Worklog", 2000}}, 12000), "");
}

TEST_F(SessionNotesTest, AnUpdateIsDueAfterEnoughGrowthAndAtAPause) {
    SessionMemoryState state;
    // One token below the first threshold nothing is due, and the check leaves the state
    // uninitialised.
    MessageList messages = {userOfTokens(9999)};
    EXPECT_FALSE(shouldExtractMemory(state, messages));
    EXPECT_FALSE(state.notesInitialized);
    messages = {userOfTokens(10000)};
    EXPECT_TRUE(shouldExtractMemory(state, messages));
    // The check also writes to the state: the last message becomes the trigger from which later
    // tool calls are counted.
    EXPECT_EQ(state.lastExtractionMessageId, messages.back()->uuid);
    // No update runs in this test, so the size at the last update is set by hand. Without it,
    // later growth would not be measured from this point.
    state.tokensAtLastExtraction = TokenEstimator().roughTokenCountForMany(messages);

    // 6000 more tokens, one tool call since the trigger, the model still working: not yet.
    messages.push_back(userOfTokens(6000));
    // The growth is sufficient, but one tool call is too few and the response that makes it is no
    // pause.
    messages.push_back(assistant(1));
    EXPECT_FALSE(shouldExtractMemory(state, messages));
    // The next response answers without tool calls: now.
    messages.push_back(assistant(0));
    EXPECT_TRUE(shouldExtractMemory(state, messages));

    // Three tool calls since the trigger are enough even mid-work.
    state.tokensAtLastExtraction = TokenEstimator().roughTokenCountForMany(messages);
    messages.push_back(userOfTokens(6000));
    // This response is still mid-work, so it is the count of three calls that makes the update
    // due.
    messages.push_back(assistant(3));
    EXPECT_TRUE(shouldExtractMemory(state, messages));

    // An id that is not in the list counts as no calls. Without an id the whole list is counted: 1
    // + 0 + 3 = 4.
    EXPECT_EQ(countToolCallsSince(messages, QStringLiteral("no such id")), 0);
    EXPECT_EQ(countToolCallsSince(messages, std::nullopt), 4);
}

TEST_F(SessionNotesTest, PostSamplingStartsOneUpdatePerConversationAndRecordsItsCoverage) {

    // What the runner was given is copied at the moment of the call, including whether the notes
    // file was already in the read state, because later steps could change it.
    struct Call {
        QString sessionId;
        QString prompt;
        QString path;
        bool notesRecordedAsRead = false;
    };
    // The runners capture these variables by reference, so they are declared before the
    // registrations and must live until the updates have ended.
    std::vector<Call> calls;
    bool releaseA = false;
    registerConversation("conv-a", "p1", [&](QString sessionId, QString prompt, QString path, std::shared_ptr<ReadFileState> state,
                                             MessageList) -> QCoro::Task<void> {
        // The call is recorded before the first wait, so a started update is visible while it is
        // still held back.
        calls.push_back({sessionId, prompt, path, state && state->get(path).has_value()});
        while (!releaseA) co_await QCoro::sleepFor(std::chrono::milliseconds(10));  // a worker still at work
        // Append keeps the template that was written before the runner started, and the marker
        // line lands at the end.
        QFile file(path);
        file.open(QIODevice::Append);
        file.write("\nnotes of A\n");
    });
    registerConversation("conv-b", "p2", [&](QString sessionId, QString prompt, QString path, std::shared_ptr<ReadFileState> state,
                                             MessageList) -> QCoro::Task<void> {
        calls.push_back({sessionId, prompt, path, state && state->get(path).has_value()});
        co_return;
    });

    // The local name hides the fixture's static function, hence the qualified call inside; it also
    // checks that the hook reports success even when it starts nothing.
    auto sample = [this](const QString &sessionId, std::shared_ptr<MessageList> history, MessagePtr answer) {
        EXPECT_EQ(SessionNotesTest::sample(memory, sessionId, history, answer).outcome, HookOutcome::success);
    };
    auto pending = [this] { return memory->state("conv-a").extractionInProgress; };
    // The history is shared, so the message pushed later reaches the same list that the first
    // trigger was given.
    auto historyA = std::make_shared<MessageList>(MessageList{userOfTokens(12000)});
    const MessagePtr answerA = assistant(0, "done");
    sample("conv-a", historyA, answerA);
    // The hook has already returned although the runner is still waiting, which shows that the
    // response is not held up by the update.
    EXPECT_TRUE(pending());
    EXPECT_TRUE(memory->state("conv-a").extractionStartedAt);
    // A second trigger of A while its update runs starts nothing and is not queued.
    historyA->push_back(userOfTokens(6000));
    sample("conv-a", historyA, assistant(0));
    // Another conversation is not held up by A's update.
    sample("conv-b", std::make_shared<MessageList>(MessageList{userOfTokens(11000)}), assistant(0));
    // Three triggers gave two calls: one for A, whose second trigger was dropped, and one for B.
    ASSERT_EQ(calls.size(), 2u);

    releaseA = true;
    // The runner sleeps on a timer, so events must be processed for it to resume. The five second
    // limit turns a stuck update into a failure instead of a hang.
    QElapsedTimer waited;
    waited.start();
    while (pending() && waited.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(pending());

    // The count is checked again once A has finished, because a queued second trigger would have
    // started by now.
    ASSERT_EQ(calls.size(), 2u);
    const Call &a = calls[0];
    EXPECT_EQ(a.sessionId, "conv-a");
    EXPECT_EQ(a.path, QDir(FileToolsSandbox::sessionMemoryPath("u1", "p1")).filePath("conv-a_memory.md"));
    // The hook records the notes as read before it calls the runner, in the read state that it
    // hands over.
    EXPECT_TRUE(a.notesRecordedAsRead);
    EXPECT_TRUE(a.prompt.contains("<current_notes_content>\n" + loadSessionMemoryTemplate() + "\n</current_notes_content>"));
    EXPECT_EQ(calls[1].path, QDir(FileToolsSandbox::sessionMemoryPath("u1", "p2")).filePath("conv-b_memory.md"));

    const SessionMemoryState &stateA = memory->state("conv-a");
    // The coverage ends at the answer that triggered the update, not at the message pushed while
    // it ran; otherwise that message would count as summarised without being in the notes.
    EXPECT_EQ(stateA.lastSummarizedMessageId, answerA->uuid);
    EXPECT_GT(stateA.tokensAtLastExtraction, 12000);
    // The start time is cleared together with the running flag.
    EXPECT_FALSE(stateA.extractionStartedAt);
    EXPECT_TRUE(getSessionMemoryContent(*memory, "conv-a", QStringLiteral("p1"))->endsWith("notes of A\n"));
    // B's runner wrote nothing, so its file still holds the template that was put there before the
    // runner was called.
    EXPECT_EQ(getSessionMemoryContent(*memory, "conv-b", QStringLiteral("p2")), loadSessionMemoryTemplate());
    EXPECT_FALSE(getSessionMemoryContent(*memory, "conv-c", QStringLiteral("p1")));
}

TEST_F(SessionNotesTest, ConversationIdsThatLeaveTheNotesFolderAreRefused) {
    // The conversation is registered, so the refusal below is due to its id and not to an unknown
    // session.
    registerConversation("../escape", "p1", {});
    // This is the path that plain joining of the folder and the id would give.
    const QString outside = QDir::cleanPath(FileToolsSandbox::sessionMemoryPath("u1", "p1") + "/../escape_memory.md");
    QDir().mkpath(QFileInfo(outside).absolutePath());
    QFile file(outside);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not notes");
    // Closing writes the text out, so a readable file really exists at that place and the empty
    // result can't come from a file that isn't there.
    file.close();
    EXPECT_FALSE(getSessionMemoryContent(*memory, "../escape", QStringLiteral("p1")));
    EXPECT_THROW(setupSessionMemoryFile(*memory, "../escape", nullptr), StateError);
    // This id would stay below the notes folder but in a subfolder, and it is refused with the
    // same error.
    EXPECT_THROW(setupSessionMemoryFile(*memory, "a/b", nullptr), StateError);
}

// Each signed-in user's scope owns its table and registers the hook over it: the hook serves
// the newest table, never mixes two users' conversations, and does nothing once that table is
// gone (signed out) while an update already running keeps its table to the end.
TEST_F(SessionNotesTest, TheHookServesTheNewestTableAndNothingOnceItIsGone) {
    int ran = 0;
    const auto worker = [&](QString, QString, QString, std::shared_ptr<ReadFileState>, MessageList) -> QCoro::Task<void> {
        ++ran;
        co_return;
    };
    // Both tables know a conversation named conv but belong to different users, so the folder of
    // the written file shows which table was used.
    auto earlier = std::make_shared<SessionMemory>();
    earlier->registerConversation("conv", {worker, [] { return QStringLiteral("u0"); }, [] { return QStringLiteral("p"); }});
    initSessionMemory(earlier);
    registerConversation("conv", "p", worker);
    initSessionMemory(memory);
    const InternalHookList &hooks = globalHookRegistry().internalHooks(HookEvent::postSampling);
    // The second initialisation replaced the first entry. With two entries one response would
    // start two updates.
    ASSERT_EQ(std::count_if(hooks.begin(), hooks.end(), [](const auto &h) { return h.name == "session_memory"; }), 1);
    // The hook is called through the registry, as found by its name, so the registration is tested
    // along with the function.
    const auto fire = [&] {
        auto input = std::make_shared<PostSamplingInput>();
        input->sessionId = QStringLiteral("conv");
        input->history = std::make_shared<MessageList>(MessageList{userOfTokens(12000)});
        input->assistantMessage = assistant(0);
        for (const InternalHookEntry &hook : globalHookRegistry().internalHooks(HookEvent::postSampling)) {
            if (hook.name == "session_memory") {
                EXPECT_EQ(test::runTask(hook.callback(input)).outcome, HookOutcome::success);
            }
        }
    };

    fire();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(memory->state("conv").lastSummarizedMessageId);
    // The earlier table is still alive here and holds the same conversation id, yet its state was
    // not touched.
    EXPECT_FALSE(earlier->state("conv").notesInitialized);
    EXPECT_TRUE(QFileInfo::exists(QDir(FileToolsSandbox::sessionMemoryPath("u1", "p")).filePath("conv_memory.md")));
    EXPECT_FALSE(QFileInfo::exists(QDir(FileToolsSandbox::sessionMemoryPath("u0", "p")).filePath("conv_memory.md")));

    const std::weak_ptr<SessionMemory> gone = memory;
    // The fixture gives up its own reference. The expired check then proves that the registered
    // hook holds no owning reference, without which the table would outlive a sign-out.
    memory.reset();
    ASSERT_TRUE(gone.expired());
    fire();
    // The hook still reported success, but with its table gone it had no runner to call.
    EXPECT_EQ(ran, 1);
}

}  // namespace TL_UNITY_ID
