#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/tasks/task_view_logic.h"
#include "tasks/dream/dream_task.h"
#include "tasks/local_agent/agent_tool_result.h"
#include "tasks/local_shell/local_shell_task.h"
#include "support/fake_tool.h"
#include "tool_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// `createdMinute` counts from 10:00 on a fixed day, so 5 means 10:05 and larger numbers mean later
// creation. Tests give rising minutes to make list order and creation order the same.
TodoEntry todo(const QString &id, TodoStatus status, int createdMinute, QStringList blockedBy = {}) {
    TodoEntry e;
    e.id = id;
    e.subject = QStringLiteral("task ") + id;
    e.status = status;
    e.blockedBy = blockedBy;
    e.createdAt = QDateTime(QDate(2026, 1, 1), QTime(10, 0)).addSecs(createdMinute * 60);
    return e;
}

QStringList idsOf(const std::vector<TodoEntry> &list) {
    QStringList ids;
    for (const TodoEntry &e : list) ids << e.id;
    return ids;
}

// The file is closed when `f` goes out of scope, so the bytes are on disk before the caller reads
// them. A failed assertion here leaves this helper only; the calling test goes on.
void writeBytes(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

}  // namespace

// Below a minute the fraction is dropped, so 999 ms stays "0s"; from a minute up the seconds are
// rounded. 119600 ms is 1 min 59.6 s, which becomes 60 s and then "2m 0s". With days present the
// seconds are left out, and a negative value keeps its sign and a decimal.
TEST(TaskViewFormat, DurationsRoundAndCarry) {
    const struct { qint64 ms; const char *text; } cases[] = {
        {0, "0s"},
        {999, "0s"},
        {59999, "59s"},
        {60000, "1m 0s"},
        {60000 + 59600, "2m 0s"},          // the seconds round up and carry into the minutes
        {3600000 - 1, "1h 0m 0s"},         // and on into the hours
        {86400000 + 3600000 + 60000 + 1000, "1d 1h 1m"},
        {-500, "-0.5s"},
        {3 * 3600000 + 5 * 60000 + 7000, "3h 5m 7s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(formatTaskDuration(c.ms), QString::fromUtf8(c.text));
    }
}

TEST(TaskViewFormat, OutputTailReadsTheEndOfTheFileOnly) {
    QTemporaryDir dir;
    const QString big = dir.filePath(QStringLiteral("big.out"));
    QByteArray bytes;
    for (int i = 0; bytes.size() < 20000; ++i) bytes += "line " + QByteArray::number(i) + " of the build output\n";
    // The loop stops at the first whole line that reaches 20000 bytes; cutting back gives an exact
    // size to compare with.
    bytes.truncate(20000);
    writeBytes(big, bytes);
    const OutputTail tail = readOutputTail(big);
    EXPECT_EQ(tail.size, 20000);
    // The text is plain ASCII, so 8192 characters are also the last 8192 bytes of the file.
    EXPECT_EQ(tail.text.size(), 8192);
    EXPECT_TRUE(bytes.endsWith(tail.text.toUtf8()));
    const QStringList lines = lastOutputLines(tail.text);
    EXPECT_EQ(lines.size(), 10);
    // 20000 / 1024 is 19.53, shown as 19.5 KB. The size is named because only part of the file was
    // read; the small file below gets a note without it.
    EXPECT_EQ(outputTailNote(int(lines.size()), tail), QStringLiteral("Showing 10 lines of 19.5 KB"));

    const QString small = dir.filePath(QStringLiteral("small.out"));
    writeBytes(small, "one\ntwo\nthree\n\n\n");
    const OutputTail whole = readOutputTail(small);
    // The empty lines at the end of the file are not counted as output, so six lines shrink to
    // three.
    EXPECT_EQ(lastOutputLines(whole.text), (QStringList{"one", "two", "three"}));
    EXPECT_EQ(outputTailNote(3, whole), QStringLiteral("Showing 3 lines"));
    EXPECT_EQ(outputTailNote(1, whole), QStringLiteral("Showing 1 line"));

    // A cut inside a character is harmless; a missing file reads as nothing.
    const QString cut = dir.filePath(QStringLiteral("cut.out"));
    // "é" takes two bytes in UTF-8, so the file has 8193 bytes and the 8192-byte tail begins at
    // the second of them. That lone byte decodes to U+FFFD, and the rest still reads normally.
    writeBytes(cut, QStringLiteral("é").toUtf8() + QByteArray(8191, 'a'));
    EXPECT_TRUE(readOutputTail(cut).text.startsWith(QChar(0xFFFD)));
    const OutputTail missing = readOutputTail(dir.filePath(QStringLiteral("none.out")));
    EXPECT_TRUE(missing.text.isEmpty());
    EXPECT_EQ(missing.size, 0);
}

TEST(BackgroundTaskOrder, RunningFirstThenLatestStart) {
    auto make = [](const char *id, TaskStatus status, int minute) {
        auto t = std::make_shared<LocalShellTaskState>("c", "d", QString::fromLatin1(id), QString(), std::nullopt);
        t->status = status;
        t->startTime = QDateTime(QDate(2026, 1, 1), QTime(10, minute));
        return TaskStatePtr(t);
    };
    // "c" started last, at 10:10, but is only pending, so status outranks start time. Between the
    // two running ones 10:05 comes before 10:00.
    const auto sorted = sortBackgroundTasks({make("a", TaskStatus::Running, 0), make("b", TaskStatus::Running, 5),
                                             make("c", TaskStatus::Pending, 10)});
    QStringList ids;
    for (const auto &t : sorted) ids << t->id;
    EXPECT_EQ(ids, (QStringList{"b", "a", "c"}));
}

TEST(TodoPriority, TenOrFewerKeepCreationOrder) {
    std::vector<TodoEntry> list;
    // Entries 0, 3, 6 and 9 are completed and lie between pending ones, so a sort by status would
    // show at once in the comparison.
    for (int i = 0; i < 10; ++i) list.push_back(todo(QString::number(i), i % 3 == 0 ? TodoStatus::completed : TodoStatus::pending, i));
    const TodoPriority p = prioritizeTodos(list, {}, QDateTime::currentDateTimeUtc());
    EXPECT_EQ(idsOf(p.visible), idsOf(list));
    EXPECT_TRUE(p.overflow.isEmpty());
}

TEST(TodoPriority, ElevenEntriesPutWhatMattersFirst) {
    const QDateTime now(QDate(2026, 1, 1), QTime(12, 0));
    std::vector<TodoEntry> list = {
        todo("old1", TodoStatus::completed, 0), todo("old2", TodoStatus::completed, 1), todo("old3", TodoStatus::completed, 2),
        todo("p1", TodoStatus::pending, 3, {"a1"}),  // blocked by an entry in progress
        todo("a1", TodoStatus::inProgress, 4), todo("p2", TodoStatus::pending, 5), todo("fresh", TodoStatus::completed, 6),
        todo("a2", TodoStatus::inProgress, 7), todo("p3", TodoStatus::pending, 8), todo("p4", TodoStatus::pending, 9),
        todo("p5", TodoStatus::pending, 10, {"old1"}),  // its blocker completed: not blocked
    };
    // Five seconds is inside the thirty-second window, so "fresh" goes to the front. At 31 seconds
    // "old2" is outside it and ranks like "old1", which has no stamp at all.
    QHash<QString, QDateTime> stamps{{"fresh", now.addSecs(-5)}, {"old2", now.addSecs(-31)}};
    const TodoPriority p = prioritizeTodos(list, stamps, now);
    // The groups in turn: fresh completion, in progress, pending and free, pending and blocked,
    // stale completions, each in creation order. Ten fit, so "old3" is the one summed up.
    EXPECT_EQ(idsOf(p.visible), (QStringList{"fresh", "a1", "a2", "p2", "p3", "p4", "p5", "p1", "old1", "old2"}));
    EXPECT_EQ(p.overflow, QStringLiteral(" … +1 completed"));
    // Index 10 is "p5", whose blocker "old1" is completed; index 3 is "p1", whose blocker "a1" is
    // still in progress.
    EXPECT_TRUE(openBlockers(list[10], list).isEmpty());
    EXPECT_EQ(openBlockers(list[3], list), QStringList{"a1"});

    // Thirty seconds after its completion the fresh entry joins the stale ones.
    const TodoPriority later = prioritizeTodos(list, stamps, now.addSecs(30));
    EXPECT_EQ(later.visible.front().id, QStringLiteral("a1"));
    // Seven entries are not completed, which leaves three of the ten places for four stale
    // completions, so the count stays at one.
    EXPECT_EQ(later.overflow, QStringLiteral(" … +1 completed"));
}

TEST(TodoPriority, PillAndSummaryTexts) {
    std::vector<TodoEntry> list = {todo("1", TodoStatus::inProgress, 0), todo("2", TodoStatus::pending, 1), todo("3", TodoStatus::completed, 2)};
    EXPECT_EQ(todoPillLabel(list), QStringLiteral("3 tasks · 1 running"));
    EXPECT_EQ(todoSummary(list), QStringLiteral("3 tasks · 1 done · 1 in progress · 1 open"));
    // With no entry in progress the pill drops its "running" part instead of showing a zero.
    list[0].status = TodoStatus::pending;
    EXPECT_EQ(todoPillLabel(list), QStringLiteral("3 tasks"));
    EXPECT_EQ(todoPillLabel({list[0]}), QStringLiteral("1 tasks"));  // the plural is fixed
}

TEST(SubagentCard, StatusAndStatsFromResultData) {
    // A null `data` means the tool has returned nothing yet, and a null `stats` means no label at
    // all. Durations round here, unlike `formatTaskDuration` below a minute: 1500 ms is "2s" and
    // 499 ms is "0s". Tokens switch to thousands at 1000. Statuses such as "pending" pass through
    // unchanged and only their label becomes "Running".
    const struct { const char *data; const char *status; const char *label; const char *stats; } cases[] = {
        {nullptr, "running", "Running", nullptr},
        {R"({"status":"completed","tool_uses":1,"total_tokens":12345,"duration_ms":1500})", "completed", "Done", "1 tool use · 12.3k tokens · 2s"},
        {R"({"status":"completed"})", "completed", "Done", nullptr},
        {R"({"status":"completed","tool_uses":7,"total_tokens":999,"duration_ms":499})", "completed", "Done", "7 tool uses · 999 tokens · 0s"},
        {R"({"status":"completed","total_tokens":1000})", "completed", "Done", "1.0k tokens"},
        {R"({"ok":false,"error":"Interrupted"})", "killed", "Stopped", nullptr},
        {R"({"ok":false,"error":"AbortedBySiblingFailure"})", "killed", "Stopped", nullptr},
        {R"({"ok":false,"error":"PermissionDenied"})", "failed", "Failed", nullptr},
        {R"({"ok":false,"error":"UserCancelled"})", "failed", "Failed", nullptr},  // "cancel" is case-sensitive
        {R"({"ok":true})", "running", "Running", nullptr},
        {R"({"status":"pending"})", "pending", "Running", nullptr},
        {R"({"status":"async_launched","agentId":"a12345678"})", "async_launched", "Running", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data ? c.data : "none");
        const std::optional<Json> data = c.data ? std::optional<Json>(Json::parse(c.data)) : std::nullopt;
        EXPECT_EQ(subagentStatus(data), QString::fromUtf8(c.status));
        EXPECT_EQ(subagentStatusLabel(subagentStatus(data)), QString::fromUtf8(c.label));
        EXPECT_EQ(subagentStatsLabel(data), c.stats ? std::optional<QString>(QString::fromUtf8(c.stats)) : std::nullopt);
    }
}

namespace {
// Throws for whatever input it gets, to reach the path where an activity cannot be named by its
// tool.
class ThrowingNameTool : public test::FakeTool {
public:
    using FakeTool::FakeTool;
    QString userFacingName(const Json &) const override { throw std::runtime_error("bad input"); }
};
}  // namespace

TEST(AgentDetails, SummaryPromptAndActivities) {
    // A running agent shows no status word, and zero tokens or tools are left out. A negative
    // time, as in the killed case below, is shown as "0s" rather than with a sign.
    EXPECT_EQ(agentSummaryLine(TaskStatus::Running, 65000, 0, 0), QStringLiteral("1m 5s"));
    EXPECT_EQ(agentSummaryLine(TaskStatus::Completed, 3000, 420, 1), QStringLiteral("Completed · 3s · 420 tokens · 1 tool"));
    EXPECT_EQ(agentSummaryLine(TaskStatus::Killed, -20, 0, 2), QStringLiteral("Stopped · 0s · 2 tools"));
    EXPECT_EQ(clipAgentPrompt(QString(300, 'x')), QString(300, 'x'));
    // The limit is 300 characters, but a longer prompt is cut to 297 plus the ellipsis, so the
    // clipped text is 298 long.
    EXPECT_EQ(clipAgentPrompt(QString(301, 'x')), QString(297, 'x') + QStringLiteral("…"));

    ToolRegistry registry;
    auto read_ = std::make_shared<test::FakeTool>(QStringLiteral("FileRead"));
    read_->facingName = QStringLiteral("Read");
    read_->rendering = QStringLiteral("/a.txt");
    registry.registerTool(read_);
    auto bare = std::make_shared<test::FakeTool>(QStringLiteral("Bare"));
    bare->facingName = QStringLiteral("Bare tool");
    registry.registerTool(bare);
    registry.registerTool(std::make_shared<ThrowingNameTool>(QStringLiteral("Broken")));
    const ToolActivity read{QStringLiteral("FileRead"), Json{{"file_path", "/a.txt"}}};
    // The rendering of the input goes in brackets after the facing name. Without a registry,
    // without a matching tool, or when the name throws, the raw tool name is used; a tool with no
    // rendering gets no brackets.
    EXPECT_EQ(renderAgentActivity(read, &registry), QStringLiteral("Read(/a.txt)"));
    EXPECT_EQ(renderAgentActivity(read, nullptr), QStringLiteral("FileRead"));
    EXPECT_EQ(renderAgentActivity({QStringLiteral("Nope"), Json::object()}, &registry), QStringLiteral("Nope"));
    EXPECT_EQ(renderAgentActivity({QStringLiteral("Bare"), Json::object()}, &registry), QStringLiteral("Bare tool"));
    EXPECT_EQ(renderAgentActivity({QStringLiteral("Broken"), Json::object()}, &registry), QStringLiteral("Broken"));
}

TEST(DreamDetails, KeptTurnsAndHeader) {
    DreamTaskState dream(QStringLiteral("d12345678"));
    dream.status = TaskStatus::Running;
    dream.sessionsReviewing = 1;
    EXPECT_EQ(dreamDetailLines(dream).header, QStringLiteral("Reviewing 1 session"));
    EXPECT_EQ(dreamDetailLines(dream).emptyText, QStringLiteral("Starting…"));
    dream.sessionsReviewing = 3;
    dream.filesTouched = QStringList{"a.md", "b.md"};
    dream.turns.push_back({QString(), 0});  // neither text nor tools: not kept
    // Turns 1 to 8 have text; the ninth has only four tool uses and is therefore shown as a count.
    // Of these nine the last six are listed and three are hidden.
    for (int i = 1; i <= 9; ++i) dream.turns.push_back({i == 9 ? QString() : QStringLiteral("turn %1").arg(i), i == 9 ? 4 : 0});
    DreamDetailLines lines = dreamDetailLines(dream);
    EXPECT_EQ(lines.header, QStringLiteral("Reviewing 3 sessions · 2 files touched"));
    EXPECT_EQ(lines.hiddenNote, QStringLiteral("(3 earlier turns)"));
    EXPECT_EQ(lines.turns, (QStringList{"turn 4", "turn 5", "turn 6", "turn 7", "turn 8", "(4 tool uses)"}));
    // Eight elements remain, the empty one and turns 1 to 7. Six of the seven kept are shown, so
    // one is hidden and the note turns singular.
    dream.turns.resize(8);  // seven kept
    EXPECT_EQ(dreamDetailLines(dream).hiddenNote, QStringLiteral("(1 earlier turn)"));
    dream.turns.clear();
    dream.status = TaskStatus::Completed;
    EXPECT_EQ(dreamDetailLines(dream).emptyText, QStringLiteral("(no text output)"));
}

TEST(SidechainFile, CountsNonEmptyLinesAndSkipsBrokenOnes) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a1.jsonl"));
    UserMessage prompt(QStringLiteral("look at the logs"));
    AssistantMessage call({ToolUseBlock{QStringLiteral("c1"), QStringLiteral("Read"), Json{{"file_path", "/x"}}}});
    AssistantMessage answer({TextBlock{QStringLiteral("All good.")}});
    // Six lines are written, of which the blank and the empty one are not counted. "not json" and
    // "[1,2]" count as lines but give no message, hence four lines and two messages.
    writeBytes(path, (prompt.toJsonLine() + "\n   \n\nnot json\n[1,2]\n" + call.toJsonLine() + "\n").toUtf8());
    SidechainRead read = readSidechainFile(path);
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.lineCount, 4);
    ASSERT_EQ(read.messages.size(), 2u);
    EXPECT_FALSE(inferSubagentCompleted(read.messages));  // the last reply calls a tool

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write((answer.toJsonLine() + "\n").toUtf8());
    // Closing flushes the buffered line; without it the read below could miss the answer.
    f.close();
    read = readSidechainFile(path);
    EXPECT_EQ(read.lineCount, 5);
    EXPECT_TRUE(inferSubagentCompleted(read.messages));

    EXPECT_FALSE(readSidechainFile(dir.filePath(QStringLiteral("missing.jsonl"))).ok);
    EXPECT_FALSE(readSidechainFile(QString()).ok);
    const QString bad = dir.filePath(QStringLiteral("bad.jsonl"));
    // Neither byte can occur in UTF-8. Such a file fails as a whole, while a line that is merely
    // not a message is skipped.
    writeBytes(bad, QByteArray("\xff\xfe\n"));
    EXPECT_FALSE(readSidechainFile(bad).ok);  // malformed UTF-8 is a read error
}

}  // namespace TL_UNITY_ID
