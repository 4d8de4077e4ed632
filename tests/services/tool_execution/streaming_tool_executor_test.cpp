/*
 * Checks in which order streamed tool calls start and in which order their answers come back. Each
 * test adds calls to an executor; their tools record that they started and then wait at a gate
 * until the test releases them by id. The executor hands results to a callback that stores them,
 * so the lists of started calls and answered ids can be compared at chosen moments. The tool set
 * and the answer store are declared before the executor, since tools and callback point back to
 * them and they must be destroyed after it. A final drain waits until the added calls are
 * answered.
 */
#include "services/tool_execution/streaming_tool_executor.h"

#include <gtest/gtest.h>

#include <map>

#include "support/coro_test.h"
#include "support/fake_tool.h"
#include "utils/shell/one_shot_event.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::FakeTool;
using tl::test::runTask;
using tl::test::spinUntil;

namespace {

// Tools whose calls wait until the test releases them by call id, and that fail when the
// test says so.
struct GatedTools {
    // The same registry classifies a call before it is added and serves the executor, so both see
    // the same flags.
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    QStringList started;
    QStringList returned;  // calls whose tool has returned
    std::map<QString, std::shared_ptr<OneShotEvent>> gates;
    QSet<QString> failing;

    // The four tools cover the four combinations of safe and destructive.
    GatedTools() {
        add("Safe", true, false);
        add("Unsafe", false, false);
        add("Destroyer", false, true);
        add("SafeDestroyer", true, true);
    }

    void add(const QString &name, bool safe, bool destructive) {
        auto tool = std::make_shared<FakeTool>(name);
        tool->safe = safe;
        tool->destructive = destructive;
        // The lambda holds this, so the GatedTools object must stay in place and outlive any call
        // still waiting at a gate.
        tool->run = [this](Json input) -> QCoro::Task<ToolOutcome> {
            // Calls are made with "{}" as arguments, so this id isn't written by the test: it is
            // added to the input on the way to the tool.
            const QString id = jsonString(input, "_tool_use_id");
            started << id;
            co_await gate(id)->wait();
            // Recorded before the outcome is handed back. Seeing an id here means the tool is past
            // its gate, not that the executor has dealt with the result, so tests spin or drain
            // before they check answers.
            returned << id;
            // The failure is an ordinary outcome with ok set to false, not an exception.
            if (failing.contains(id))
                co_return ToolOutcome::fromData(Json{{"ok", false}, {"error", "Failed"}, {"message", id}});
            co_return ToolOutcome::fromData(Json{{"id", id}});
        };
        registry->registerTool(tool);
    }

    // Whichever side asks first creates the gate, so a test may release a call before its tool has
    // reached the wait. The map's operator[] inserts a null pointer for a new id, which is then
    // filled in.
    std::shared_ptr<OneShotEvent> gate(const QString &id) {
        auto &g = gates[id];
        if (!g) g = std::make_shared<OneShotEvent>();
        return g;
    }
    /// Lets the call's tool return.
    void release(const QString &id) {
        gate(id)->complete();
        EXPECT_TRUE(spinUntil([&] { return returned.contains(id); })) << id.toStdString();
    }
    /// Room for a start or an answer that must not come.
    static void pauseForWhatMustNotHappen() { tl::test::spin(50); }
};

// Entry i of ids and entry i of envelopes belong to the same answer, in the order the callback was
// called. The callback holds this, so the object must outlive the executor.
struct Answers {
    QStringList ids;
    std::vector<Json> envelopes;
    StreamingToolExecutor::ResultCallback callback() {
        return [this](const ToolCall &call, const DispatchResult &result) {
            ids << call.id;
            envelopes.push_back(result.data);
        };
    }
    QString error(int i) const { return jsonString(envelopes.at(i), "error"); }
};

ToolCall call(const QString &id, const QString &tool) { return ToolCall{id, tool, "{}"}; }

// Mirrors what a caller does: the flags are looked up from the arguments and the tool name, then
// passed along with the call.
void add(StreamingToolExecutor &executor, GatedTools &tools, const ToolCall &c) {
    const auto [safe, destructive] = tools.registry->classify(c.arguments, c.name);
    executor.addTool(c, safe, destructive);
}

}  // namespace

// A and B share a slot because both are safe, C needs the executor to itself, and D is safe but
// waits behind C. Answers follow the order of adding, not of finishing.
TEST(StreamingToolExecutor, SafeCallsTogetherUnsafeAloneResultsInOrder) {
    GatedTools tools;
    Answers answers;
    StreamingToolExecutor executor(nullptr, answers.callback(), tools.registry);
    add(executor, tools, call("A", "Safe"));
    add(executor, tools, call("B", "Safe"));
    add(executor, tools, call("C", "Unsafe"));
    add(executor, tools, call("D", "Safe"));
    // Checked without spinning: a call that may run is started inside addTool.
    EXPECT_EQ(tools.started, (QStringList{"A", "B"}));

    tools.release("B");  // a later call finishing first waits for the earlier one
    GatedTools::pauseForWhatMustNotHappen();
    EXPECT_TRUE(answers.ids.isEmpty());
    EXPECT_EQ(tools.started, (QStringList{"A", "B"}));

    tools.release("A");
    // Answering A and B and starting C happen after the release returns, so both are waited for
    // before the exact lists are compared.
    ASSERT_TRUE(spinUntil([&] { return answers.ids.size() >= 2 && tools.started.size() >= 3; }));
    GatedTools::pauseForWhatMustNotHappen();
    EXPECT_EQ(answers.ids, (QStringList{"A", "B"}));
    EXPECT_EQ(tools.started, (QStringList{"A", "B", "C"}));  // D must not overtake C

    tools.release("C");
    ASSERT_TRUE(spinUntil([&] { return tools.started.size() >= 4; }));
    EXPECT_EQ(tools.started, (QStringList{"A", "B", "C", "D"}));
    tools.release("D");
    runTask(executor.drain());
    EXPECT_EQ(answers.ids, (QStringList{"A", "B", "C", "D"}));
    for (const auto &e : answers.envelopes) EXPECT_TRUE(envelopeOk(e));
    // A tool's plain data is wrapped under "data" with ok set to true.
    EXPECT_EQ(answers.envelopes[2], (Json{{"ok", true}, {"data", {{"id", "C"}}}}));
}

// Being safe doesn't let B join a running unsafe call; it starts once A has returned.
TEST(StreamingToolExecutor, UnsafeFirstRunsAlone) {
    GatedTools tools;
    Answers answers;
    StreamingToolExecutor executor(nullptr, answers.callback(), tools.registry);
    add(executor, tools, call("A", "Unsafe"));
    add(executor, tools, call("B", "Safe"));
    EXPECT_EQ(tools.started, QStringList{"A"});
    tools.release("A");
    ASSERT_TRUE(spinUntil([&] { return tools.started.size() >= 2; }));
    EXPECT_EQ(tools.started, (QStringList{"A", "B"}));
    tools.release("B");
    runTask(executor.drain());
    EXPECT_EQ(answers.ids, (QStringList{"A", "B"}));
}

// B has to be both safe and destructive: safe so that it runs beside A, destructive so that its
// failure aborts the queue.
TEST(StreamingToolExecutor, DestructiveFailureAbortsQueuedSiblings) {
    GatedTools tools;
    Answers answers;
    StreamingToolExecutor executor(nullptr, answers.callback(), tools.registry);
    tools.failing << "B";
    add(executor, tools, call("A", "Safe"));
    add(executor, tools, call("B", "SafeDestroyer"));
    add(executor, tools, call("C", "Unsafe"));
    add(executor, tools, call("D", "Safe"));
    EXPECT_EQ(tools.started, (QStringList{"A", "B"}));

    tools.release("B");  // fails while A still runs and C, D wait
    GatedTools::pauseForWhatMustNotHappen();
    // B's failure is known by now but is held back, because A was added earlier and has no answer
    // yet.
    EXPECT_TRUE(answers.ids.isEmpty());
    add(executor, tools, call("E", "Safe"));  // added afterwards: answered the same way
    // E is aborted as well, yet its answer still has to wait its turn behind A to D.
    EXPECT_TRUE(answers.ids.isEmpty());
    tools.release("A");  // an executing call finishes normally
    runTask(executor.drain());

    EXPECT_EQ(tools.started, (QStringList{"A", "B"}));
    EXPECT_EQ(answers.ids, (QStringList{"A", "B", "C", "D", "E"}));
    EXPECT_TRUE(envelopeOk(answers.envelopes[0]));
    EXPECT_EQ(answers.error(1), "Failed");
    // Compared as parsed JSON, so the line break between key and value in the literal makes no
    // difference.
    const Json aborted = Json::parse(R"({"ok": false, "error": "AbortedBySiblingFailure", "message":
        "A destructive sibling tool in this turn failed; queued sibling tools were aborted. Retry individually if needed."})");
    // Indexes 2 to 4 are C, D and E; none of them reached a tool.
    for (int i = 2; i < 5; ++i) EXPECT_EQ(answers.envelopes[i], aborted) << i;
}

// A runs alone and fails, but since its tool isn't destructive B still starts and succeeds.
TEST(StreamingToolExecutor, NonDestructiveFailureKeepsSiblings) {
    GatedTools tools;
    Answers answers;
    StreamingToolExecutor executor(nullptr, answers.callback(), tools.registry);
    tools.failing << "A";
    add(executor, tools, call("A", "Unsafe"));
    add(executor, tools, call("B", "Safe"));
    tools.release("A");
    // B may not have started yet; its gate is then already complete when the tool gets there, and
    // release spins until it has returned.
    tools.release("B");
    runTask(executor.drain());
    EXPECT_EQ(tools.started, (QStringList{"A", "B"}));
    EXPECT_EQ(answers.error(0), "Failed");
    EXPECT_TRUE(envelopeOk(answers.envelopes[1]));
}

// Drain must finish although the gates of A and B are still closed, so the running calls are
// answered without waiting for their tools.
TEST(StreamingToolExecutor, UserAbortAnswersEveryCall) {
    GatedTools tools;
    Answers answers;
    auto turn = makeAbortSignal();
    StreamingToolExecutor executor(turn, answers.callback(), tools.registry);
    add(executor, tools, call("A", "Safe"));
    add(executor, tools, call("B", "Safe"));
    add(executor, tools, call("C", "Unsafe"));
    EXPECT_EQ(tools.started, (QStringList{"A", "B"}));

    turn->abort();
    runTask(executor.drain());
    EXPECT_EQ(answers.ids, (QStringList{"A", "B", "C"}));
    const Json interrupted =
        Json::parse(R"({"ok": false, "error": "Interrupted", "message": "[Request interrupted by user for tool use]"})");
    // Running and queued calls get the same envelope.
    for (const auto &e : answers.envelopes) EXPECT_EQ(e, interrupted);
    EXPECT_EQ(tools.started, (QStringList{"A", "B"}));  // C never ran

    // The abandoned calls finishing later change nothing.
    tools.release("A");
    // The gates are opened while the executor still exists, to show that a late result doesn't add
    // a second answer for the same id.
    tools.release("B");
    GatedTools::pauseForWhatMustNotHappen();
    EXPECT_EQ(answers.ids.size(), 3);
}

TEST(StreamingToolExecutor, DrainWhenAllAnswered) {
    GatedTools tools;
    Answers answers;
    StreamingToolExecutor executor(nullptr, answers.callback(), tools.registry);
    // With nothing added, drain must return at once instead of waiting for a first answer; the
    // short limit turns a hang into a failure.
    runTask(executor.drain(), std::chrono::milliseconds(500));

    StreamingToolExecutor second(nullptr, answers.callback(), tools.registry);
    // The name is in no registry entry, so no gate is involved and drain can finish without a
    // release.
    add(second, tools, call("X", "Nope"));  // an unknown tool is answered at once
    runTask(second.drain(), std::chrono::milliseconds(500));
    // The first executor shares this answer store but had no calls, so X is the sole entry.
    ASSERT_EQ(answers.ids, QStringList{"X"});
    EXPECT_EQ(answers.error(0), "Tool not found: Nope");
}

}  // namespace TL_UNITY_ID
