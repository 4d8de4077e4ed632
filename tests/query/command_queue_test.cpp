/*
 * Checks how CommandQueue orders, counts, logs and hands back queued commands. The tests fill a
 * queue through enqueue or enqueuePendingNotification, take commands out again by rank, by
 * predicate, by identity or as editable text, and compare what is left with the change counter and
 * the log lines. These traces differ on purpose: one bulk operation can raise the counter once yet
 * log a line per command. Each test has its own queue, but the debug log test also swaps the
 * global log sink and has to put it back.
 */
#include <gtest/gtest.h>

#include "query/command_queue.h"
#include "utils/log.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// A priority left out stays unset in the command, so a test can see which default the queue fills
// in.
QueuedCommand prompt(const QString &value, std::optional<QueuePriority> priority = std::nullopt) {
    QueuedCommand c;
    c.value = value;
    c.priority = priority;
    return c;
}

// Records each logged operation next to the queue under test. The callback keeps a pointer to this
// object, which holds because CommandQueue is a QObject and so the struct cannot be copied.
struct LoggedQueue {
    CommandQueue queue;
    QStringList log;
    LoggedQueue() {
        queue.setLogCallback([this](QueueOperation op, const std::optional<QString> &content) {
            // An operation without content gives the bare name, as in "QueueOperation.dequeue";
            // with content "A" it becomes "QueueOperation.enqueue A".
            log << toString(op) + (content ? " " + *content : QString());
        });
    }
};

QStringList values(const std::vector<QueuedCommandPtr> &list) {
    QStringList out;
    for (const auto &c : list) out << c->value;
    return out;
}

}  // namespace

TEST(CommandQueue, MostUrgentRankFirstAndQueueOrderWithinARank) {
    LoggedQueue q;
    q.queue.enqueue(prompt("A", QueuePriority::later));
    q.queue.enqueue(prompt("B"));
    q.queue.enqueue(prompt("C", QueuePriority::next));
    q.queue.enqueuePendingNotification(prompt("D"));
    q.queue.enqueue(prompt("E", QueuePriority::now));
    // B came without a priority and was given next on entry, while the notification D at index 3
    // was given later.
    EXPECT_EQ(q.queue.snapshot()[1]->priority, QueuePriority::next);
    EXPECT_EQ(q.queue.snapshot()[3]->priority, QueuePriority::later);
    // Called without an argument, this keeps the commands of rank next or more urgent, in queue
    // order. E is last here although it is the most urgent.
    EXPECT_EQ(values(q.queue.getCommandsByMaxPriority()), QStringList({"B", "C", "E"}));

    QStringList order;
    EXPECT_EQ(q.queue.peek()->value, "E");
    while (auto c = q.queue.dequeue()) order << c->value;
    // E has rank now, B and C share next, A and D share later; within a rank the earlier arrival
    // wins.
    EXPECT_EQ(order, QStringList({"E", "B", "C", "A", "D"}));
    EXPECT_FALSE(q.queue.isNotEmpty());
    EXPECT_EQ(q.queue.peek(), nullptr);
    // Five enqueues and five dequeues make 10. The last dequeue of the loop, which finds the queue
    // empty, neither counts nor logs.
    EXPECT_EQ(q.queue.changeCounter(), 10);
    EXPECT_EQ(q.log, QStringList({"QueueOperation.enqueue A", "QueueOperation.enqueue B", "QueueOperation.enqueue C",
                                  "QueueOperation.enqueue D", "QueueOperation.enqueue E", "QueueOperation.dequeue",
                                  "QueueOperation.dequeue", "QueueOperation.dequeue", "QueueOperation.dequeue",
                                  "QueueOperation.dequeue"}));
}

TEST(CommandQueue, CounterListenersAndBulkRemoval) {
    LoggedQueue q;
    QList<qint64> seen;
    // With no context object the lambda runs directly inside the emit, so seen fills up without an
    // event loop.
    QObject::connect(&q.queue, &CommandQueue::changed, [&](qint64 n) { seen << n; });
    q.queue.enqueue(prompt("a"));
    q.queue.enqueue(prompt("b"));
    q.queue.enqueue(prompt("/c"));

    const auto taken = q.queue.dequeueAllMatching([](const QueuedCommand &c) { return CommandQueue::isSlashCommand(c); });
    EXPECT_EQ(values(taken), QStringList({"/c"}));
    EXPECT_TRUE(q.queue.dequeueAllMatching([](const QueuedCommand &) { return false; }).empty());
    EXPECT_EQ(seen, (QList<qint64>{1, 2, 3, 4, 5}));  // counted even when nothing matched

    q.log.clear();
    // An empty removal is a no-op: no count and no log line, unlike a predicate that matches
    // nothing.
    q.queue.remove({});
    EXPECT_EQ(q.queue.changeCounter(), 5);
    EXPECT_TRUE(q.log.isEmpty());

    const auto foreign = std::make_shared<const QueuedCommand>(prompt("a"));  // equal value, other identity
    // Commands are matched by pointer. Index 1 is the queued b, so it goes, while the queued a
    // stays although foreign has the same value.
    q.queue.remove({q.queue.snapshot()[1], foreign});
    EXPECT_EQ(values(q.queue.snapshot()), QStringList({"a"}));
    EXPECT_EQ(q.queue.changeCounter(), 6);
    // One line per command passed in, even for the foreign one that was not in the queue, but a
    // single step of the counter.
    EXPECT_EQ(q.log, QStringList({"QueueOperation.remove", "QueueOperation.remove"}));
}

TEST(CommandQueue, EditabilityAndSlashDetection) {
    // The two answers are independent: a meta prompt is not editable yet still counts as a slash
    // command. Leading white space is skipped before the slash, including the wide space U+3000,
    // and a slash further on, as in "ls /", does not count.
    const struct {
        CommandMode mode;
        bool isMeta;
        const char *value;
        bool editable;
        bool slash;
    } cases[] = {
        {CommandMode::prompt, false, "  /compact now", true, true},
        {CommandMode::prompt, true, "/x", false, true},
        {CommandMode::bash, false, "ls /", true, false},
        {CommandMode::taskNotification, false, "<task-id>1</task-id>", false, false},
        {CommandMode::prompt, false, "\u3000/wide space", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        QueuedCommand command;
        command.mode = c.mode;
        command.isMeta = c.isMeta;
        command.value = QString::fromUtf8(c.value);
        EXPECT_EQ(CommandQueue::isEditable(command), c.editable);
        EXPECT_EQ(CommandQueue::isSlashCommand(command), c.slash);
    }
}

TEST(CommandQueue, PopAllEditableMergesTextReferencesAndCursor) {
    LoggedQueue q;
    QueuedCommand note;
    note.mode = CommandMode::taskNotification;
    note.value = "done";
    QueuedCommand meta = prompt("hidden");
    meta.isMeta = true;
    q.queue.enqueuePendingNotification(note);
    q.queue.enqueue(meta);
    EXPECT_FALSE(q.queue.hasEditableCommands());
    // With nothing editable there is no result, and the counter stays at the 2 from the two
    // enqueues; the draft "x" is not handed back.
    EXPECT_FALSE(q.queue.popAllEditable(0, "x").has_value());
    EXPECT_EQ(q.queue.changeCounter(), 2);

    auto withRefs = std::make_shared<UserMessage>(QStringLiteral("a"));
    withRefs->photoRefs = std::vector<ChatImageRef>{{0, "file:///1.png", {}}, {1, "file:///2.png", {}}};
    withRefs->fileRefs = std::vector<ChatFileRef>{{"/x.txt", 1, 2}};
    QueuedCommand first = prompt("a");
    first.message = withRefs;
    auto laterRefs = std::make_shared<UserMessage>(QStringLiteral("b"));
    laterRefs->photoRefs = std::vector<ChatImageRef>{{0, "file:///3.png", {}}};
    QueuedCommand second = prompt("b");
    second.mode = CommandMode::bash;
    second.message = laterRefs;
    q.queue.enqueue(first);
    q.queue.enqueue(second);
    EXPECT_TRUE(q.queue.hasEditableCommands());
    q.log.clear();

    auto popped = q.queue.popAllEditable(1, "c");
    ASSERT_TRUE(popped.has_value());
    EXPECT_EQ(popped->text, "a\nb\nc");
    // The popped text "a\nb" is 3 long, the line break before the draft adds 1 and the cursor
    // within the draft adds 1, which gives 5.
    EXPECT_EQ(popped->cursorOffset, 5);
    // References are gathered in queue order, two images from the first command and one from the
    // second.
    ASSERT_EQ(popped->imageRefs.size(), 3u);
    EXPECT_EQ(popped->imageRefs[2].sourceUrl, "file:///3.png");
    EXPECT_EQ(popped->fileRefs, (std::vector<ChatFileRef>{{"/x.txt", 1, 2}}));
    // Four enqueues and one pop: taking out both commands counts as a single change.
    EXPECT_EQ(q.queue.changeCounter(), 5);
    EXPECT_EQ(q.log, QStringList({"QueueOperation.popAll a", "QueueOperation.popAll b"}));
    // The notification and the meta prompt are passed over and keep their order.
    EXPECT_EQ(values(q.queue.snapshot()), QStringList({"done", "hidden"}));

    // Empty values are dropped from the text but still move the cursor by their line break.
    q.queue.enqueue(prompt(""));
    q.queue.enqueue(prompt("xy"));
    auto second2 = q.queue.popAllEditable(0, "");
    ASSERT_TRUE(second2.has_value());
    EXPECT_EQ(second2->text, "xy");
    EXPECT_EQ(second2->cursorOffset, 3);
}

TEST(CommandQueue, DebugLogLines) {
    // Static so that the sink lambda can use it without a capture; it is cleared because it would
    // outlive a repeated run.
    static QStringList lines;
    lines.clear();
    setLogSink([](const QString &line) { lines << line; });
    CommandQueue queue;
    queue.setLogCallback(CommandQueue::debugLogCallback());
    queue.enqueue(prompt("hello"));
    queue.enqueue(prompt(""));
    queue.dequeue();
    // Taken off before the check, so later tests do not write into lines.
    setLogSink(nullptr);
    // An empty value is logged like a missing one, with no space after the operation name.
    EXPECT_EQ(lines, QStringList({"[queue] QueueOperation.enqueue hello", "[queue] QueueOperation.enqueue",
                                  "[queue] QueueOperation.dequeue"}));
}

}  // namespace TL_UNITY_ID
