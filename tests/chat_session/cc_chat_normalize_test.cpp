// Display rows of a transcript: pairing, avatars, the waiting row, iteration groups and turn ends.
#include <gtest/gtest.h>

#include <random>

#include "chat_session/cc_chat_normalize.h"
#include "chat_session/cc_tool_summary.h"
#include "types/chat_file_ref_text.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;

namespace {

/// Builds a conversation message by message with readable ids and a clock that advances 1 s a step.
struct Convo {
    // In conversation order. Tests also reach in directly to replace or erase entries, so the
    // helpers below keep no other record of what was added.
    MessageList messages;
    qint64 clockMs = 1'700'000'000'000;
    // Set it to 0 before the first message to give all messages one timestamp, so that no duration
    // can come from the gaps between them.
    qint64 stepMs = 1000;
    int next = 0;

    // Returns the concrete type it was given, so a caller can set further fields after the message
    // is in the list, as in prompt("q1")->isQueuedPrompt = true. The list shares the same object,
    // so a later normalisation sees the change.
    template <typename T>
    std::shared_ptr<T> add(std::shared_ptr<T> m, const QString &id) {
        // The counter moves only for messages without an id, so after prompt "p1" and answer "a1"
        // the first result is "m1".
        m->uuid = id.isEmpty() ? QStringLiteral("m%1").arg(++next) : id;
        // The message takes the time before the clock moves on. Adding to clockMs between two
        // calls therefore lengthens the gap that follows the earlier message.
        m->timestamp = Timestamp::fromMsecsSinceEpoch(clockMs);
        clockMs += stepMs;
        messages.push_back(m);
        return m;
    }
    std::shared_ptr<UserMessage> prompt(const QString &id, const QString &text = QStringLiteral("hi")) {
        return add(std::make_shared<UserMessage>(text), id);
    }
    std::shared_ptr<AssistantMessage> answer(const QString &id, std::vector<ContentBlock> blocks) {
        return add(std::make_shared<AssistantMessage>(std::move(blocks)), id);
    }
    // A tool result is a user message tied to its call by toolCallId. Its content starts as a
    // plain "ok"; tests about refusals and failures overwrite the content, and isError, through
    // the returned pointer.
    std::shared_ptr<UserMessage> result(const QString &callId) {
        auto m = add(std::make_shared<UserMessage>(QStringLiteral("ok")), QString());
        m->toolCallId = callId;
        return m;
    }
    std::shared_ptr<SystemMessage> system(SystemSubtype subtype = SystemSubtype::compactBoundary) {
        return add(std::make_shared<SystemMessage>(subtype), QString());
    }
};

ContentBlock think(const QString &text = QStringLiteral("hmm")) { return ThinkingBlock{text}; }
ContentBlock say(const QString &text = QStringLiteral("answer")) { return TextBlock{text}; }
// The id also becomes the file name, so calls with different ids touch different paths: "r1" gets
// /src/r1.cpp. A test that needs two calls on one path has to build its blocks itself.
ContentBlock call(const QString &name, const QString &id, bool running = false) {
    ToolUseBlock b;
    b.toolName = name;
    b.toolCallId = id;
    b.isRunning = running;
    b.arguments = Json::object({{"file_path", ("/src/" + id + ".cpp").toStdString()}});
    return b;
}

// Declared ahead because the two overloads call each other: a list describes its rows one by one,
// and a group row describes its children as a list.
QString describe(const NormalizedRow &row);
QString describe(const NormalizedRows &rows) {
    QStringList parts;
    for (const NormalizedRow &r : rows) parts << describe(r);
    // Rows are parted by spaces, which a group turns into commas for its children, so
    // "group(Read,Read) text" reads as two rows and not three.
    return parts.join(QLatin1Char(' '));
}
QString describe(const NormalizedRow &row) {
    QString s;
    // The order of the checks decides the name: the flags for synthetic rows come first, then the
    // block, then the message. A row that has both a block and a message is named by its block.
    if (row.isTurnAvatar) s = QStringLiteral("avatar");
    else if (row.isWaiting) s = QStringLiteral("waiting");
    else if (row.isIterationGroup) s = QStringLiteral("group(") + describe(row.groupChildren).replace(' ', ',') + ')';
    else if (row.block && row.block->as<ThinkingBlock>()) s = QStringLiteral("think");
    else if (row.block && row.block->as<TextBlock>()) s = QStringLiteral("text");
    else if (row.block && row.block->as<ToolUseBlock>()) s = row.block->as<ToolUseBlock>()->toolName;
    else if (row.message && row.message->as<UserMessage>()) s = row.bashOutput ? QStringLiteral("bash+out") : QStringLiteral("user");
    else if (row.message) s = QStringLiteral("system");
    else s = QStringLiteral("?");
    // The star can follow a row of any kind. "group(Read)*" is a turn that ends on a group.
    return row.isTurnEnd ? s + '*' : s;
}

}  // namespace

// Each case compares the whole row list as one string, so an extra, missing or misplaced row fails
// as surely as a wrong one. A new rule for rows is best added as a case here, in the notation of
// describe.
TEST(NormalizeMessages, RowShapesByCase) {
    struct Case {
        const char *name;
        std::function<void(Convo &)> build;
        bool busy;
        ChatDisplayMode mode;
        const char *rows;
    };
    const Case cases[] = {
        {"thinking and read-only calls fold into one group before the text",
         [](Convo &c) {
             c.prompt("p1");
             c.answer("a1", {think(), call("Read", "r1"), call("Grep", "g1")});
             // Results draw no rows of their own and do not break the run, so the thinking of a2
             // joins the steps of a1 in one group of four.
             c.result("r1"), c.result("g1");
             c.answer("a2", {think(), say()});
         },
         false, ChatDisplayMode::normal, "user avatar group(think,Read,Grep,think) text*"},
        {"a lone thinking step is not grouped",
         [](Convo &c) {
             c.prompt("p1");
             c.answer("a1", {think(), say()});
         },
         false, ChatDisplayMode::normal, "user avatar think text*"},
        {"a system line after a lone thinking step comes first",
         [](Convo &c) {
             c.prompt("p1");
             c.answer("a1", {think()});
             // The thinking step came first in the messages, yet its row follows the system line.
             // The avatar still stands ahead of both.
             c.system(SystemSubtype::informational);
             c.answer("a2", {say()});
         },
         false, ChatDisplayMode::normal, "user avatar system think text*"},
        {"a write between reads splits the run",
         [](Convo &c) {
             c.prompt("p1");
             // Read calls are grouped even when there is just one, unlike a lone thinking step.
             // The second group is the turn's last row, so it carries the end mark.
             c.answer("a1", {call("Read", "r1"), call("Write", "w1"), call("Read", "r2")});
         },
         false, ChatDisplayMode::normal, "user avatar group(Read) Write group(Read)*"},
        {"a task-list call stands after the group without splitting it",
         [](Convo &c) {
             c.prompt("p1");
             // The group takes in r2 although TaskUpdate stands between the two reads, and the
             // TaskUpdate row moves behind it. The text then follows both.
             c.answer("a1", {call("Read", "r1"), call("TaskUpdate", "t1"), call("Read", "r2"), say()});
         },
         false, ChatDisplayMode::normal, "user avatar group(Read,Read) TaskUpdate text*"},
        {"quiet mode shows only the answers' text",
         [](Convo &c) {
             c.prompt("p1");
             c.answer("a1", {think(), call("Read", "r1"), say()});
         },
         false, ChatDisplayMode::quiet, "user avatar text*"},
        {"quiet mode waits until the first text",
         [](Convo &c) {
             c.prompt("p1");
             // Both steps are hidden in quiet mode, so without the waiting row a busy turn would
             // show nothing under its avatar.
             c.answer("a1", {think(), call("Read", "r1")});
         },
         true, ChatDisplayMode::quiet, "user avatar waiting"},
        {"a busy turn with a thinking block shows no waiting row and no end",
         [](Convo &c) {
             c.prompt("p1");
             // The thinking row already shows that the turn is at work, so no waiting row is
             // added. The end mark is missing because the turn is still running.
             c.answer("a1", {think()});
         },
         true, ChatDisplayMode::normal, "user avatar think"},
        {"a busy turn with nothing yet waits",
         [](Convo &c) {
             c.prompt("p1");
             c.answer("a1", {say()});
             // Busy applies to the last turn alone: the first one is over once p2 arrives and
             // keeps its end mark, while p2 gets an avatar and a waiting row.
             c.prompt("p2");
         },
         true, ChatDisplayMode::normal, "user avatar text* user avatar waiting"},
        {"a running turn opens with its avatar in every mode while its answer streams",
         [](Convo &c) { c.prompt("p1"); },
         true, ChatDisplayMode::verbose, "user avatar waiting"},
        {"a prompt queued while the turn runs does not wait for an answer of its own",
         [](Convo &c) {
             c.prompt("p1");
             c.answer("a1", {say()});
             // A queued prompt opens no turn, so it gets neither avatar nor waiting row. The text
             // before it does carry the end mark, although the conversation is busy.
             c.prompt("q1")->isQueuedPrompt = true;
         },
         true, ChatDisplayMode::normal, "user avatar text* user"},
        {"an idle conversation whose last prompt has no answer shows no avatar for it",
         [](Convo &c) {
             c.prompt("p1");
             c.answer("a1", {say()});
             // The same messages as in the busy case above, but now no answer is on its way, so p2
             // gets neither avatar nor waiting row.
             c.prompt("p2");
         },
         false, ChatDisplayMode::normal, "user avatar text* user"},
        {"verbose mode shows transcript-only messages without groups or ends",
         [](Convo &c) {
             c.prompt("p1");
             c.system(SystemSubtype::informational)->isVisibleInTranscriptOnly = true;
             // Verbose mode lists each step as its own row and sets no end mark on the text. The
             // avatar stands directly before the first answer row, behind the system line.
             c.answer("a1", {think(), call("Read", "r1"), say()});
         },
         false, ChatDisplayMode::verbose, "user system avatar think Read text"},
        {"transcript-only messages stay hidden outside verbose mode",
         [](Convo &c) {
             c.prompt("p1");
             // A hidden prompt must not open a turn either, otherwise a1 would stand under a
             // second avatar.
             c.prompt("p2")->isVisibleInTranscriptOnly = true;
             c.system(SystemSubtype::informational)->isVisibleInTranscriptOnly = true;
             c.answer("a1", {say()});
         },
         false, ChatDisplayMode::normal, "user avatar text*"},
        {"a shell command takes its output past a meta message",
         [](Convo &c) {
             c.prompt("b1", "<bash-input>ls</bash-input>");
             // The meta message draws no row and does not stop the search for output, so b1 and b2
             // become a single row with bashOutput set.
             c.prompt("meta")->isMeta = true;
             c.prompt("b2", "<bash-stdout>a.txt</bash-stdout><bash-stderr></bash-stderr>");
         },
         false, ChatDisplayMode::normal, "bash+out"},
        {"a shell command followed by a prompt has no pair",
         [](Convo &c) {
             c.prompt("b1", "<bash-input>ls</bash-input>");
             // An ordinary prompt ends the search, so the command keeps an empty bashOutput and is
             // described as a plain user row.
             c.prompt("p2", "next");
         },
         false, ChatDisplayMode::normal, "user user"},
        {"the last row before a compact boundary ends its turn",
         [](Convo &c) {
             c.prompt("p1");
             c.answer("a1", {say()});
             // The boundary closes the first turn before p2 arrives. Its own row lies between the
             // turns and belongs to neither avatar.
             c.system(SystemSubtype::compactBoundary);
             c.prompt("p2");
             c.answer("a2", {say()});
         },
         false, ChatDisplayMode::normal, "user avatar text* system user avatar text*"},
        {"a queued prompt joins the running turn",
         [](Convo &c) {
             c.prompt("p1");
             c.answer("a1", {say()});
             c.prompt("q1")->isQueuedPrompt = true;
             // The answer after the queued prompt gets no avatar of its own, since it still
             // belongs to the turn of p1. Both texts carry an end mark, one on each side of the
             // queued prompt.
             c.answer("a2", {say()});
         },
         false, ChatDisplayMode::normal, "user avatar text* user text*"},
        {"two thinking steps alone form a group",
         [](Convo &c) {
             c.prompt("p1");
             c.answer("a1", {think(), think(), say()});
         },
         false, ChatDisplayMode::normal, "user avatar group(think,think) text*"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Convo convo;
        c.build(convo);
        EXPECT_EQ(describe(normalizeMessages(c.busy, convo.messages, c.mode)), QString::fromLatin1(c.rows));
    }
}

// Pins the row keys. A block's key is its message id and its index in that message, so the four
// blocks of a1 give "a1:0" to "a1:3". The avatar's key comes from the prompt instead, which is why
// it can exist before any answer does.
TEST(NormalizeMessages, KeysPairingAndPersona) {
    Convo c;
    auto p = c.prompt("p1");
    // Set on the prompt but read from the avatar row, which takes its persona from the prompt that
    // opened the turn.
    p->personaId = QStringLiteral("dev");
    c.answer("a1", {think(), call("Write", "w1"), call("Write", "w2"), say()});
    auto first = c.result("w1");
    auto second = c.result("w1");  // a later result for the same call wins
    const NormalizedRows rows = normalizeMessages(false, c.messages, ChatDisplayMode::normal);
    // The checks below index rows by position, so a wrong shape has to stop the test here. Rows 3
    // and 4 are the calls w1 and w2, and row 5 is the text.
    ASSERT_EQ(describe(rows), "user avatar think Write Write text*");
    EXPECT_EQ(rows[1].key, "p1:turn-avatar");
    EXPECT_EQ(rows[1].personaId, std::optional<QString>("dev"));
    EXPECT_EQ(rows[2].key, "a1:0");
    // Thinking steps are numbered from 1. The live durations passed to normalizeMessages use these
    // numbers as keys.
    EXPECT_EQ(rows[2].thinkingOrdinal, 1);
    EXPECT_EQ(rows[3].key, "a1:1");
    ASSERT_TRUE(rows[3].toolResult);
    // The result's key is built from the message that won, so it tells which of the two results
    // was paired.
    EXPECT_EQ(rows[3].toolResult->key, second->uuid + ":result");
    EXPECT_EQ(rows[3].toolResult->message, second);
    EXPECT_FALSE(rows[4].toolResult) << "a call without a result keeps its row";
    EXPECT_EQ(rows[5].key, "a1:3");

    Convo g;
    g.prompt("p1");
    g.answer("a1", {call("Read", "r1", true), call("Read", "r2")});
    const NormalizedRows grouped = normalizeMessages(true, g.messages, ChatDisplayMode::normal);
    ASSERT_EQ(describe(grouped), "user avatar group(Read,Read)");
    // A group's key is "group-" followed by the key of its first step, here block 0 of a1.
    EXPECT_EQ(grouped[2].key, "group-a1:0");
    EXPECT_TRUE(grouped[2].groupRunning);

    // The avatar a running turn opens with is the row its answer keeps once it arrives.
    Convo live;
    live.prompt("p1")->personaId = QStringLiteral("dev");
    const NormalizedRows streaming = normalizeMessages(true, live.messages, ChatDisplayMode::normal);
    live.answer("a1", {say()});
    const NormalizedRows answered = normalizeMessages(true, live.messages, ChatDisplayMode::normal);
    ASSERT_EQ(describe(streaming), "user avatar waiting");
    // No star on the text: the turn is still busy, so the answer may grow.
    ASSERT_EQ(describe(answered), "user avatar text");
    EXPECT_TRUE(streaming[1] == answered[1]);
    EXPECT_EQ(streaming[1].personaId, std::optional<QString>("dev"));
}

// The row that ends a turn carries figures for the whole turn. Its text joins the turn's text
// blocks with a blank line, skipping the Write call between them, and the duration and budget come
// from the last answer, a2.
TEST(NormalizeMessages, TurnEndCarriesTextDurationAndBudget) {
    Convo c;
    c.prompt("p1");
    c.answer("a1", {say("first part"), call("Write", "w1")});
    c.result("w1");
    auto last = c.answer("a2", {say("second part")});
    last->turnDurationMs = 4200;
    last->budgetTokens = 1200;
    last->budgetLimit = 5000;
    c.prompt("p2");
    // The second turn records no figures, so its optionals must stay empty and must not inherit
    // those of the first turn.
    c.answer("a3", {say("no figures")});

    const NormalizedRows rows = normalizeMessages(false, c.messages, ChatDisplayMode::normal);
    ASSERT_EQ(describe(rows), "user avatar text Write text* user avatar text*");
    const NormalizedRow &end = rows[4];
    EXPECT_EQ(end.turnText, std::optional<QString>("first part\n\nsecond part"));
    EXPECT_EQ(end.turnDuration, std::optional<std::chrono::milliseconds>(4200ms));
    EXPECT_EQ(end.budgetTokens, 1200);
    EXPECT_EQ(end.budgetLimit, 5000);
    EXPECT_EQ(end.budgetNudges, 0) << "absent nudges read as 0 when tokens and limit are set";
    EXPECT_EQ(rows[7].turnText, std::optional<QString>("no figures"));
    EXPECT_FALSE(rows[7].turnDuration);
    EXPECT_FALSE(rows[7].budgetTokens);

    // In quiet mode a turn whose last step drew no row still ends with the whole turn's text.
    Convo q;
    q.prompt("p1");
    q.answer("a1", {say("shown")});
    auto tail = q.answer("a2", {think()});
    // The thinking step is hidden, yet its message is the last of the turn. The 900 ms recorded on
    // it must therefore reach the visible text row.
    tail->turnDurationMs = 900;
    const NormalizedRows quiet = normalizeMessages(false, q.messages, ChatDisplayMode::quiet);
    ASSERT_EQ(describe(quiet), "user avatar text*");
    EXPECT_EQ(quiet[2].turnText, std::optional<QString>("shown"));
    EXPECT_EQ(quiet[2].turnDuration, std::optional<std::chrono::milliseconds>(900ms));
}

// The times of a group's thinking steps are added up and then rounded to the nearest second, with
// 1 s as the least shown: 700 + 700 = 1400 ms gives 1s, 1300 + 1300 = 2600 ms gives 3s, and 200 +
// 100 = 300 ms gives 1s. A total of 0 shows no time at all.
TEST(NormalizeMessages, GroupDurationsAndSummary) {
    struct Case {
        const char *name;
        std::vector<qint64> stepMs;  // one thinking step per assistant message, timed by the message
        const char *summary;
    };
    const Case cases[] = {
        {"1400 ms shows one second", {700, 700}, "Thought for 1s"},
        {"2600 ms rounds to three", {1300, 1300}, "Thought for 3s"},
        {"below a second still shows one", {200, 100}, "Thought for 1s"},
        {"no recorded duration reads Thinking", {0, 0}, "Thinking"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Convo convo;
        convo.stepMs = 0;  // every message in the same instant: only recorded durations count
        convo.prompt("p1");
        int n = 0;
        for (qint64 ms : c.stepMs) {
            auto a = convo.answer(QStringLiteral("a%1").arg(++n), {think()});
            // A zero leaves the field unset instead of recording 0. The step then falls back on
            // the gap to the next message, which is 0 here because the clock stands still.
            if (ms > 0) a->iterationDurationMs = ms;
        }
        convo.answer("final", {say()});
        const NormalizedRows rows = normalizeMessages(false, convo.messages, ChatDisplayMode::normal);
        ASSERT_EQ(describe(rows), "user avatar group(think,think) text*");
        EXPECT_EQ(rows[2].groupSummary(), QString::fromLatin1(c.summary));
        EXPECT_EQ(rows[3].groupSummary(), "") << "only groups have a summary";
    }

    // Without a recorded duration a step lasts until the next message.
    Convo gap;
    gap.prompt("p1");
    gap.answer("a1", {think(), think()});
    // a1 is stamped 1000 ms after the prompt and the clock then stands at 2000 ms. With 1600 more,
    // a2 lands at 3600 ms, which is 2600 ms after a1. Both thinking steps of a1 count that gap,
    // giving 5200 ms, shown as 5s.
    gap.clockMs += 1600;  // the next message comes 2.6 s later
    gap.answer("a2", {say()});
    const NormalizedRows rows = normalizeMessages(false, gap.messages, ChatDisplayMode::normal);
    ASSERT_EQ(describe(rows), "user avatar group(think,think) text*");
    EXPECT_EQ(rows[2].groupDuration, std::optional<std::chrono::milliseconds>(5200ms)) << "each step of the message counts";
    EXPECT_TRUE(rows[2].groupSummary().startsWith("Thought for 5s"));
}

// Live durations are looked up by thinking number, and the numbers start again at 1 in each turn.
// Turn p1 also has steps 1 and 2, so the map would overwrite its times if it were not limited to
// the running turn.
TEST(NormalizeMessages, LiveDurationsApplyToTheRunningTurnOnly) {
    Convo c;
    c.prompt("p1");
    // The recorded time counts once for each thinking step of the message, so this group lasts
    // 2000 ms.
    c.answer("a1", {think(), think()})->iterationDurationMs = 1000;
    c.answer("a2", {say()});
    c.prompt("p2");
    // Nothing is recorded here, so the total of 5000 ms can come only from the live entries, 4000
    // for step 1 and 1000 for step 2.
    c.answer("b1", {think(), think()});
    const IterationDurations live = {{1, 4000ms}, {2, 1000ms}};
    const NormalizedRows rows = normalizeMessages(true, c.messages, ChatDisplayMode::normal, live);
    ASSERT_EQ(describe(rows), "user avatar group(think,think) text* user avatar group(think,think)");
    EXPECT_EQ(rows[2].groupDuration, std::optional<std::chrono::milliseconds>(2000ms)) << "a finished turn keeps its own times";
    EXPECT_EQ(rows[6].groupDuration, std::optional<std::chrono::milliseconds>(5000ms));
    EXPECT_EQ(rows[6].groupSummary(), "Thought for 5s");
}

// Equality must look through the pointers at the content. Otherwise each new copy of a streamed
// message would make all its rows count as changed.
TEST(NormalizeMessages, RowEqualityComparesContentNotCopies) {
    Convo c;
    c.prompt("p1");
    c.answer("a1", {call("Write", "w1"), say()});
    c.result("w1");
    const NormalizedRows a = normalizeMessages(false, c.messages, ChatDisplayMode::normal);
    const NormalizedRows b = normalizeMessages(false, c.messages, ChatDisplayMode::normal);
    EXPECT_EQ(a, b) << "a fresh pass over the same messages gives equal rows";
    // Copies the list but shares the messages. Putting a new object into slot 1 of the copy leaves
    // c as it was, whereas editing that message in place would change both.
    Convo longer = c;
    auto streamed = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{call("Write", "w1"), say("answer, continued")});
    // With the same id the keys stay "a1:0" and "a1:1", so the text row can differ only by its
    // content.
    streamed->uuid = "a1";
    longer.messages[1] = streamed;
    const NormalizedRows grown = normalizeMessages(false, longer.messages, ChatDisplayMode::normal);
    // Equal sizes are needed before the rows are compared by index: row 2 is the Write call and
    // row 3 the text.
    ASSERT_EQ(grown.size(), a.size());
    EXPECT_EQ(grown[2], a[2]) << "the unchanged tool row stays equal";
    EXPECT_NE(grown[3], a[3]) << "the streamed text row changed";
}

TEST(ChatFileRefText, SuffixAndFileName) {
    // An end equal to or before the start is dropped, so 9 to 5 gives ":9". Without a start there
    // is no suffix, even when an end is set.
    const struct { std::optional<int> start, end; const char *suffix; } ranges[] = {
        {5, 5, ":5"}, {5, std::nullopt, ":5"}, {5, 9, ":5-9"}, {9, 5, ":9"}, {std::nullopt, 7, ""},
    };
    for (const auto &r : ranges) EXPECT_EQ(fileRefLineRangeSuffix(ChatFileRef{"a.cpp", r.start, r.end}), r.suffix);
    // Backslashes and forward slashes both part the path, whatever platform the test runs on. A
    // name without either comes back whole.
    EXPECT_EQ(fileRefFileName(ChatFileRef{"C:\\work\\src\\main.cpp"}), "main.cpp");
    EXPECT_EQ(fileRefFileName(ChatFileRef{"/home/u/notes.md"}), "notes.md");
    EXPECT_EQ(fileRefFileName(ChatFileRef{"README"}), "README");

    // The payload form a user message carries.
    EXPECT_EQ(ChatFileRef{"/a.cpp"}.toPayloadJson().dump(), R"({"path":"/a.cpp"})");
    // The text is compared, so the order of the fields counts as well. The extra parentheses keep
    // the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((ChatFileRef{"/a.cpp", 3, 9}.toPayloadJson().dump()), R"({"path":"/a.cpp","start_line":3,"end_line":9})");
    // A missing path gives an empty one, while a path of the wrong type throws.
    EXPECT_EQ(ChatFileRef::fromPayloadJson(Json::object()).path, "");
    // A fractional line number is cut, not rounded: 12.9 becomes 12.
    EXPECT_EQ(ChatFileRef::fromPayloadJson(Json{{"path", "/b"}, {"start_line", 12.9}}).startLine, 12);
    EXPECT_ANY_THROW(ChatFileRef::fromPayloadJson(Json{{"path", 5}}));
}

// Three reads of two files count as two reads.
TEST(NormalizeMessages, GroupSummaryCountsReadsByDistinctPath) {
    // Takes the path as its own argument because call() derives it from the id, and this test
    // needs two calls with different ids on the same file.
    auto readOf = [](const QString &id, const char *path, bool running = false) {
        ToolUseBlock b;
        b.toolName = QStringLiteral("Read");
        b.toolCallId = id;
        b.arguments = Json{{"file_path", path}};
        b.isRunning = running;
        return ContentBlock(b);
    };
    Convo c;
    c.stepMs = 0;
    c.prompt("p1");
    // The reads add nothing to the thinking time: the 2600 ms count once, for the single thinking
    // step, and round to 3s. The paths a, b, a give two distinct files.
    c.answer("a1", {think(), readOf("r1", "/src/a.cpp"), readOf("r2", "/src/b.cpp"), readOf("r3", "/src/a.cpp")})
        ->iterationDurationMs = 2600;
    c.answer("a2", {say()});
    NormalizedRows rows = normalizeMessages(false, c.messages, ChatDisplayMode::normal);
    ASSERT_EQ(describe(rows), "user avatar group(think,Read,Read,Read) text*");
    EXPECT_EQ(rows[2].groupSummary(), "Thought for 3s, read 2 files");

    // While a call of the group runs, the label is in the present tense.
    Convo live;
    live.prompt("p1");
    // The group holds no thinking step, so its summary starts with the call and has no "Thought
    // for" part.
    live.answer("a1", {readOf("r1", "/src/a.cpp", true)});
    rows = normalizeMessages(true, live.messages, ChatDisplayMode::normal);
    ASSERT_EQ(describe(rows), "user avatar group(Read)");
    EXPECT_EQ(rows[2].groupSummary(), "Reading 1 file");
}

// The call the permission ask on show is about stands on a card of its own, named as its card
// names it ("Fetch (…)", not "Searching for 1 pattern"); once answered it joins its group again.
// A call still waiting is in progress, and a refused one never ran.
TEST(NormalizeMessages, TheCallOfTheAskOnShowStandsOnItsOwn) {
    ToolUseBlock fetch;
    fetch.toolName = QStringLiteral("WebFetch");
    fetch.toolCallId = QStringLiteral("f1");
    fetch.arguments = Json{{"url", "https://docs.example.invalid/guide"}};
    ToolUseBlock bash;
    bash.toolName = QStringLiteral("Bash");
    // The same id as the fetch, so the asked id and the result in the table below fit either tool.
    bash.toolCallId = QStringLiteral("f1");
    bash.arguments = Json{{"command", "make"}};
    const struct {
        const char *state;
        bool busy;
        bool running;
        // Matched by call id. "f2" names no call in this conversation, so f1 stays in the group
        // and waits; an empty string means that no ask is on show.
        const char *asked;   // the call whose ask is on show
        const char *result;  // the call's result content; none yet when null
        // The star follows the busy flag: the idle cases end their turn, the running one does not.
        const char *rows;    // with %1 for the tool
        bool groupRunning;
    } cases[] = {
        {"its ask is on show", false, false, "f1", nullptr, "user avatar group(Read) %1*", false},
        {"another call's ask is on show", false, false, "f2", nullptr, "user avatar group(Read,%1)*", true},
        {"allowed, it runs inside its group", true, true, "", nullptr, "user avatar group(Read,%1)", true},
        {"refused, it never ran", false, false, "", R"({"ok":false,"error":"PermissionDenied","message":"refused"})",
         "user avatar group(Read,%1)*", false},
    };
    for (const ToolUseBlock &asked : {fetch, bash}) {
        for (const auto &k : cases) {
            SCOPED_TRACE(asked.toolName.toStdString() + ": " + k.state);
            // A copy, so the running flag of one case does not carry over into the next.
            ToolUseBlock block = asked;
            block.isRunning = k.running;
            Convo c;
            c.prompt("p1");
            // The read before the tested call makes sure that row 2 is a group in each case, even
            // when the tested call stands outside it.
            c.answer("a1", {call("Read", "r1"), ContentBlock(block)});
            // With the read answered, a running group can only be due to the tested call.
            c.result("r1");
            // A null result leaves the call open, which is different from a result with empty
            // content.
            if (k.result) c.result("f1")->content = QString::fromUtf8(k.result);
            // The empty braces pass no live durations; they are there to reach the last parameter,
            // the id of the asked call.
            const NormalizedRows rows = normalizeMessages(k.busy, c.messages, ChatDisplayMode::normal, {}, QString::fromUtf8(k.asked));
            EXPECT_EQ(describe(rows), QString::fromUtf8(k.rows).arg(asked.toolName));
            // Guards the reads of rows[2] below, since a mismatch in the line above does not stop
            // the test.
            ASSERT_GE(rows.size(), 3u);
            EXPECT_EQ(rows[2].groupRunning, k.groupRunning);
            // The group counts the call as in progress while it waits or runs, and a refused one not at all.
            const QString label = categoryToolLabel(1, toolCategory(asked.toolName, asked.arguments), true);
            // Holds in both directions: a waiting or running call must appear in the summary, and
            // a refused call, or one standing on its own card, must not.
            EXPECT_EQ(rows[2].groupSummary().contains(label), k.groupRunning) << rows[2].groupSummary().toStdString();
        }
    }

    // A refused call alone in its group says so.
    Convo refused;
    refused.prompt("p1");
    refused.answer("a1", {ContentBlock(bash)});
    refused.result("f1")->content = QStringLiteral(R"({"ok":false,"error":"PermissionDenied","message":"refused"})");
    const NormalizedRows rows = normalizeMessages(false, refused.messages, ChatDisplayMode::normal);
    ASSERT_EQ(describe(rows), "user avatar group(Bash)*");
    EXPECT_EQ(rows[2].groupSummary(), "Interrupted · What should the app do instead?");

    // A call whose result is missing in an earlier reply of its turn is not waiting for anything.
    Convo c;
    c.prompt("p1");
    c.answer("a1", {ContentBlock(bash)});
    c.answer("a2", {ContentBlock(bash)});
    c.result("f1")->content = QStringLiteral(R"({"ok":true,"data":{}})");
    c.answer("a3", {say()});
    for (const NormalizedRow &row : normalizeMessages(false, c.messages, ChatDisplayMode::normal))
        if (row.isIterationGroup) { EXPECT_FALSE(row.groupRunning) << row.groupSummary().toStdString(); }
}

// A failed call is not folded into its group's count ("searched for 1 pattern" of a fetch that
// never fetched): it stands as its own card, between the calls grouped before and after it.
TEST(NormalizeMessages, AFailedCallStandsOutOfItsGroup) {
    ToolUseBlock fetch;
    fetch.toolName = QStringLiteral("WebFetch");
    fetch.toolCallId = QStringLiteral("f1");
    fetch.arguments = Json{{"url", "https://docs.example.invalid/guide"}};
    // Failure is read from isError, so a plain text such as "connection refused" splits the group
    // as well. A refusal comes with isError false and stays inside, like a success.
    const struct {
        const char *content;
        bool isError;
        const char *rows;
    } cases[] = {
        {R"({"ok":false,"error":"FetchFailed","message":"Host not found"})", true, "user avatar group(Read) WebFetch group(Read) text*"},
        {"connection refused", true, "user avatar group(Read) WebFetch group(Read) text*"},
        {R"({"ok":true,"data":{"code":200,"bytes":10}})", false, "user avatar group(Read,WebFetch,Read) text*"},
        {R"({"ok":false,"error":"PermissionDenied","message":"refused"})", false, "user avatar group(Read,WebFetch,Read) text*"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        Convo convo;
        convo.prompt("p1");
        convo.answer("a1", {call("Read", "r1"), ContentBlock(fetch), call("Read", "r2")});
        // All three calls get a result, so none is waiting and the rows depend on the outcome of
        // f1 alone.
        convo.result("r1");
        auto result = convo.result("f1");
        result->content = QString::fromUtf8(c.content);
        result->isError = c.isError;
        convo.result("r2");
        convo.answer("a2", {say()});
        EXPECT_EQ(describe(normalizeMessages(false, convo.messages, ChatDisplayMode::normal)), c.rows);
    }
}

namespace {

/// Random conversations edited the ways a session edits them: messages appended, the last one
/// streamed (replaced by a longer copy), tool results arriving, rewinds, early messages replaced
/// (compaction, a load), the busy flag and live durations changing.
struct RandomConvo : Convo {
    // All choices are drawn from this one generator, so the seed and step named in a failure lead
    // back to the same conversation in the same build. An added or removed pick changes everything
    // after it.
    explicit RandomConvo(unsigned seed) : random(seed) {}
    std::mt19937 random;
    // Ids in the order the calls were made. Rewinds do not shorten this list, so a later result
    // may name a call that is no longer in the conversation.
    QStringList calls;
    int n = 0;

    // The count must be above 0, because the remainder by zero is undefined. Callers check for
    // empty lists first.
    int pick(int count) { return int(random() % unsigned(count)); }
    // Messages and calls draw from the same counter, so their ids never collide.
    QString fresh() { return QStringLiteral("x%1").arg(++n); }

    // Of the four picks, one gives thinking, one gives text and the other two give a tool call.
    ContentBlock randomBlock() {
        static const char *const tools[] = {"Read", "Grep", "Write", "TaskUpdate", "Bash", "Agent"};
        switch (pick(4)) {
        case 0: return think();
        case 1: return say(QStringLiteral("text %1").arg(pick(100)));
        default: {
            const QString id = fresh();
            calls << id;
            return call(QString::fromLatin1(tools[pick(6)]), id, pick(3) == 0);
        }
        }
    }
    std::shared_ptr<Message> randomMessage() {
        // Out of 14: 0 to 2 make a prompt, 3 to 8 an answer, 9 to 12 a result and 13 a compact
        // boundary. While no call has been made there is nothing to answer, so 9 to 12 give a
        // boundary too.
        const int kind = pick(14);
        if (kind < 3) {
            auto p = std::make_shared<UserMessage>(QStringLiteral("prompt"));
            if (pick(6) == 0) p->isQueuedPrompt = true;
            if (pick(8) == 0) p->isMeta = true;
            if (pick(8) == 0) p->isVisibleInTranscriptOnly = true;
            if (pick(6) == 0) p->content = QStringLiteral("<bash-input>ls</bash-input>");
            // May overwrite the command set just above, so a message is either a shell command or
            // its output, never both.
            if (pick(6) == 0) p->content = QStringLiteral("<bash-stdout>a b</bash-stdout>");
            return p;
        }
        if (kind < 9) {
            std::vector<ContentBlock> blocks;
            // The count is drawn once, in the loop's initialiser, giving one to three blocks.
            // Drawing it in the condition would pick a new limit on each pass.
            for (int b = 0, count = 1 + pick(3); b < count; ++b) blocks.push_back(randomBlock());
            auto a = std::make_shared<AssistantMessage>(std::move(blocks));
            if (pick(3) == 0) a->iterationDurationMs = 500 + pick(3000);
            if (pick(3) == 0) a->turnDurationMs = 9000;
            if (pick(4) == 0) {
                a->budgetTokens = 100;
                a->budgetLimit = 1000;
            }
            return a;
        }
        if (kind < 13 && !calls.isEmpty()) {
            // Mostly a recent call's result; now and then one far back or for no call at all.
            auto r = std::make_shared<UserMessage>(QStringLiteral("ok"));
            // Counts back from the newest call. Nine times in ten it is 0, 1 or 2, capped at the
            // oldest call: with a single call the cap is 0.
            const int back = pick(10) == 0 ? pick(int(calls.size())) : std::min(int(calls.size()) - 1, pick(3));
            r->toolCallId = pick(20) == 0 ? QStringLiteral("nowhere") : calls[calls.size() - 1 - back];
            return r;
        }
        return std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    }
    // randomMessage leaves the id and the time unset, so a message has to pass through here before
    // it joins the list. The caller picks the id: a fresh one for a new message, an existing one
    // for a replacement. The clock moves on by 1 to 2000 ms.
    void stamp(const std::shared_ptr<Message> &m, const QString &id) {
        m->uuid = id;
        m->timestamp = Timestamp::fromMsecsSinceEpoch(clockMs);
        clockMs += 1 + pick(2000);
    }
};

}  // namespace

// The whole normalisation is the reference and the incremental one has to match it after each
// step. Because the same normalizer lives through all 150 edits, a wrong state left behind by one
// edit can still show up in a later step.
TEST(IncrementalNormalizer, MatchesAWholeNormalisationAfterEveryEdit) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        RandomConvo c(seed);
        IncrementalNormalizer incremental;
        bool busy = false;
        IterationDurations live;
        ChatDisplayMode mode = ChatDisplayMode::normal;
        for (int step = 0; step < 150; ++step) {
            SCOPED_TRACE(step);
            // Out of 20: 0 to 8 append, 9 to 12 stream, 13 rewinds, 14 replaces, 15 and 16 flip
            // busy, 17 and 18 change a live duration, and 19 changes the mode. An empty list
            // always appends, since the edits to messages need one to work on.
            const int edit = c.pick(20);
            if (edit < 9 || c.messages.empty()) {
                auto m = c.randomMessage();
                c.stamp(m, c.fresh());
                c.messages.push_back(m);
            } else if (edit < 13) {
                // The last message streams: a new object under the same id with one more block.
                const auto *a = c.messages.back()->as<AssistantMessage>();
                // When the last message is not an answer, the new one starts without blocks, so a
                // prompt or a result turns into an answer under the same id.
                std::vector<ContentBlock> blocks = a ? a->contentBlocks : std::vector<ContentBlock>{};
                blocks.push_back(c.randomBlock());
                auto grown = std::make_shared<AssistantMessage>(std::move(blocks));
                c.stamp(grown, c.messages.back()->uuid);
                c.messages.back() = grown;
            } else if (edit < 14) {
                // The new size is at most one below the old, so a rewind drops at least one
                // message and can empty the list.
                c.messages.resize(size_t(c.pick(int(c.messages.size()))));
            } else if (edit < 15) {
                auto m = c.randomMessage();
                const size_t at = size_t(c.pick(int(c.messages.size())));
                // The replacement keeps the id but gets the current time, which can be later than
                // the messages after it. Gaps between timestamps may therefore be negative here.
                c.stamp(m, c.messages[at]->uuid);
                c.messages[at] = m;
            } else if (edit < 17) {
                busy = !busy;
            } else if (edit < 19) {
                // Keys 1 to 3 are thinking numbers. Some may belong to no step of the running
                // turn.
                live[1 + c.pick(3)] = std::chrono::milliseconds(c.pick(5000));
            } else {
                mode = ChatDisplayMode(c.pick(3));
            }
            // Must be a copy taken before the update, because the update changes the rows that the
            // last check compares with.
            const NormalizedRows before = incremental.rows();
            // The return value is the index of the first row that may have changed; the rows
            // before it are promised to be the same as before.
            const size_t from = incremental.update(busy, c.messages, mode, live);
            const NormalizedRows whole = normalizeMessages(busy, c.messages, mode, live);
            // The short form is compared first because its failure message is readable. The full
            // comparison after it also covers what describe leaves out, such as keys and
            // durations.
            ASSERT_EQ(describe(incremental.rows()), describe(whole));
            ASSERT_TRUE(incremental.rows() == whole);
            // Keeps the loop below within the old rows. Equality is allowed: it means that all the
            // old rows stayed.
            ASSERT_LE(from, before.size());
            // Checks only that the kept rows are truly unchanged. Returning 0 each time would pass
            // as well, so the next test checks that the index is not needlessly low.
            for (size_t i = 0; i < from; ++i) ASSERT_TRUE(before[i] == incremental.rows()[i]) << "row " << i;
        }
    }
}

// Each of the 200 turns gives four rows, user, avatar, group and text, so total is 800. The
// returned indexes show how much was normalised again.
TEST(IncrementalNormalizer, AStreamedAnswerRenormalisesOnlyItsTurn) {
    Convo c;
    for (int i = 0; i < 200; ++i) {
        c.prompt(QStringLiteral("p%1").arg(i));
        c.answer(QStringLiteral("a%1").arg(i), {think(), call("Read", QStringLiteral("r%1").arg(i))});
        c.result(QStringLiteral("r%1").arg(i));
        c.answer(QStringLiteral("t%1").arg(i), {say()});
    }
    IncrementalNormalizer incremental;
    EXPECT_EQ(incremental.update(false, c.messages, ChatDisplayMode::normal), 0u) << "a first load normalises whole";
    const size_t total = incremental.rows().size();
    EXPECT_EQ(incremental.update(false, c.messages, ChatDisplayMode::normal), total) << "nothing changed";

    c.prompt("next");
    const size_t promptFrom = incremental.update(true, c.messages, ChatDisplayMode::normal);
    // Row 796 is where the last finished turn begins. The new prompt may touch that turn, but none
    // of those before it.
    EXPECT_GE(promptFrom, total - 4) << "a new prompt re-reads only the turn before it";
    c.answer("s", {say("par")});
    // Taken as the reference for the next update: a longer text in the same answer must start
    // again at the same row.
    const size_t lastTurn = incremental.update(true, c.messages, ChatDisplayMode::normal);
    // A new object under the id "s", the way the random edits stream an answer, rather than a
    // change to the message already in the list.
    auto longer = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{say("partial answer")});
    longer->uuid = "s";
    c.messages.back() = longer;
    EXPECT_EQ(incremental.update(true, c.messages, ChatDisplayMode::normal), lastTurn);
    // The key of a user row is its message id alone, so this shows that the update began exactly
    // at the prompt of the running turn.
    EXPECT_EQ(incremental.rows()[lastTurn].key, "next") << "the streamed update starts at its own prompt";

    c.messages.erase(c.messages.begin());  // a compaction or a load changes the start
    // With the first prompt gone, the messages no longer match from the start, so no row may be
    // kept and the index goes back to 0.
    EXPECT_EQ(incremental.update(false, c.messages, ChatDisplayMode::normal), 0u);
    EXPECT_TRUE(incremental.rows() == normalizeMessages(false, c.messages, ChatDisplayMode::normal));
}

}  // namespace TL_UNITY_ID
