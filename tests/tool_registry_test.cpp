/*
 * Follows a tool call from its argument text, through decoding, schema issues and the tool's own
 * check, to the envelope that dispatch returns. Fake tools supply the behaviour: a test sets their
 * members, registers them and has runTask drive the resulting coroutine to its end. Registry and
 * test share each tool by pointer, so a member changed after registration takes effect on the next
 * call. The later tests cover what surrounds a call: callbacks, abort signals, name lookup,
 * visibility filters, classification and permission decisions.
 */
#include "tool_registry.h"

#include <QUuid>

#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "support/fake_tool.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::FakeTool;
using tl::test::runTask;

namespace {

Json parse(const char *text) { return Json::parse(text); }

std::shared_ptr<FakeTool> fake(const QString &name) { return std::make_shared<FakeTool>(name); }

// The data is taken by value so that the coroutine frame owns it and does not depend on the
// caller's temporary.
QCoro::Task<ToolOutcome> returning(Json data) { co_return ToolOutcome::fromData(std::move(data)); }

}  // namespace

TEST(SchemaIssues, Texts) {
    // Each property isolates one rule: mode has an enum but no type, pair has a lower bound but no
    // upper one, and anything names an unknown type, which accepts every value tried here. The
    // nested x is an integer while the outer x is a string, so mixing up the two levels would
    // show. The outer x is required, so every input carries it unless x itself is being tested.
    const Json schema = parse(R"({
        "type": "object",
        "properties": {
            "x": {"type": "string"},
            "a": {"type": "object", "required": ["x"], "properties": {
                "x": {"type": "integer"},
                "list": {"type": "array", "items": {"type": "object", "required": ["id"]}}}},
            "mode": {"enum": ["fast", "slow"]},
            "tags": {"type": "array", "minItems": 1, "maxItems": 2, "items": {"type": "string"}},
            "pair": {"type": "array", "minItems": 2},
            "maybe": {"type": ["string", "null"]},
            "anything": {"type": "whatever"}
        },
        "required": ["x"],
        "additionalProperties": false
    })");
    const struct {
        const char *input;
        // The order is part of the expectation. In the last case the unexpected parameter is
        // reported before the wrong type of x.
        QStringList issues;
    } cases[] = {
        {R"({"x": "ok"})", {}},
        {R"({})", {"The required parameter `x` is missing"}},
        {R"({"x": "ok", "a": {}})", {"The required parameter `a.x` is missing"}},
        {R"({"x": "ok", "a": {"x": 1, "list": [{}]}})", {"The required parameter `a.list[0].id` is missing"}},
        {R"({"x": 5})", {"The parameter `x` type is expected as `string` but provided as `integer`"}},
        {R"({"x": "ok", "a": {"x": 1.5}})", {"The parameter `a.x` type is expected as `integer` but provided as `number`"}},
        {R"({"x": "ok", "maybe": 3})", {"The parameter `maybe` type is expected as `string | null` but provided as `integer`"}},
        {R"({"x": "ok", "maybe": null, "anything": [1]})", {}},
        {R"({"x": "ok", "mode": "medium"})", {"The parameter `mode` must be one of `fast`, `slow` (provided `medium`)"}},
        {R"({"x": "ok", "extra": 1, "more": 2})",
         {"An unexpected parameter `extra` was provided", "An unexpected parameter `more` was provided"}},
        {R"({"x": "ok", "tags": []})", {"The parameter `tags` must contain at least 1 item"}},
        {R"({"x": "ok", "pair": [1]})", {"The parameter `pair` must contain at least 2 items"}},
        {R"({"x": "ok", "tags": ["a", "b", "c"]})", {"The parameter `tags` must contain at most 2 items"}},
        {R"({"x": "ok", "tags": ["a", 7]})",
         {"The parameter `tags[1]` type is expected as `string` but provided as `integer`"}},
        {R"({"extra": true, "x": false})",
         {"An unexpected parameter `extra` was provided",
          "The parameter `x` type is expected as `string` but provided as `boolean`"}},
    };
    // Paths grow as the check descends: a, then its list, then element 0, then the missing id give
    // `a.list[0].id`. Indexes start at zero, so the 7 in ["a", 7] is `tags[1]`. A whole number is
    // named integer and 1.5 number, which is why 1.5 fails where an integer is wanted.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(collectSchemaIssues(parse(c.input), schema), c.issues);
    }
}

TEST(SchemaIssues, TopLevelValuesAndLists) {
    // The root has no path to print, so type issues call it `value` and length issues call it
    // `array`.
    EXPECT_EQ(collectSchemaIssues(Json(5), parse(R"({"type": "object"})")),
              QStringList{"The parameter `value` type is expected as `object` but provided as `integer`"});
    // The schema has no type here, yet the length rule still applies to the list.
    EXPECT_EQ(collectSchemaIssues(Json::array(), parse(R"({"minItems": 1})")),
              QStringList{"The parameter `array` must contain at least 1 item"});
    // A path that starts with an index gets no leading dot.
    EXPECT_EQ(collectSchemaIssues(parse(R"([{}])"), parse(R"({"items": {"required": ["x"]}})")),
              QStringList{"The required parameter `[0].x` is missing"});
    EXPECT_EQ(collectSchemaIssues(Json(nullptr), parse(R"({"type": "string"})")),
              QStringList{"The parameter `value` type is expected as `string` but provided as `null`"});
}

// Empty or blank text is accepted as a call without arguments. Valid JSON is still refused when it
// is not an object, as with [1] and 7.
TEST(ToolArguments, Decoding) {
    const struct {
        const char *text;
        bool ok;
    } cases[] = {{"", true}, {"   \n", true}, {R"({"a": 1})", true}, {"[1]", false}, {"{bad", false}, {"7", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = decodeToolArguments(QString::fromUtf8(c.text));
        EXPECT_EQ(decoded.input.has_value(), c.ok);
        // Input and error exclude each other: exactly one of them is filled in.
        EXPECT_EQ(decoded.error.isEmpty(), c.ok);
    }
    EXPECT_EQ(*decodeToolArguments("  ").input, Json::object());
}

TEST(ToolArguments, AValueTakenAsItIsMatchesItsDecodedText) {
    // A hook's rewritten input is not parsed again; it must read exactly as its text would.
    for (const Json &value : {Json{{"a", 1}, {"b", {1, 2}}}, Json::array({1}), Json(7), Json("x")}) {
        SCOPED_TRACE(value.dump());
        const DecodedToolArguments taken = toolArgumentsFromValue(value);
        const DecodedToolArguments parsed = decodeToolArguments(QString::fromStdString(value.dump()));
        EXPECT_EQ(taken.input, parsed.input);
        EXPECT_EQ(taken.error, parsed.error);
        EXPECT_EQ(taken.text, parsed.text);
    }
}

TEST(ToolRegistry, ValidationResults) {
    ToolRegistry registry;
    auto tool = fake("Echo");
    tool->schema = parse(R"({"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"],
                             "additionalProperties": false})");
    // The sign of n picks the outcome: negative gives a message with code 7, zero a refusal
    // without a message, and positive passes. A missing n also reads as 0 here, but the schema
    // check runs first and reports it before this function matters.
    tool->validate = [](const Json &input) {
        if (input.value("n", 0) < 0) return ToolValidation::invalid(QString("n must not be negative"), 7);
        if (input.value("n", 0) == 0) return ToolValidation::invalid(std::nullopt);
        return ToolValidation::valid();
    };
    registry.registerTool(tool);

    // An empty result means there is nothing to report. That covers valid input, and also text
    // that does not decode and a tool that is not registered; dispatch answers those last two with
    // envelopes of its own.
    EXPECT_FALSE(runTask(registry.validateInputAsResult(R"({"n": 3})", "Echo")));
    EXPECT_FALSE(runTask(registry.validateInputAsResult("[1]", "Echo")));
    EXPECT_FALSE(runTask(registry.validateInputAsResult(R"({"n": 3})", "Missing")));

    auto one = runTask(registry.validateInputAsResult(R"({"n": "x"})", "Echo"));
    ASSERT_TRUE(one);
    // A single issue uses the singular heading. Inside the raw string the \n is still a JSON
    // escape, which parse turns into a line break.
    EXPECT_EQ(one->data, parse(R"({"ok": false, "error": "InputValidationError", "message":
        "Echo failed due to the following issue:\nThe parameter `n` type is expected as `integer` but provided as `string`"})"));

    // Two issues give the plural heading and one line each, the missing parameter ahead of the
    // unexpected one.
    auto two = runTask(registry.validateInputAsResult(R"({"m": 1})", "Echo"));
    ASSERT_TRUE(two);
    EXPECT_EQ(jsonString(two->data, "message"),
              "Echo failed due to the following issues:\nThe required parameter `n` is missing\n"
              "An unexpected parameter `m` was provided");

    // The value fits the schema, so the tool's own check refuses it. Such a refusal has an empty
    // error field, unlike the InputValidationError of a schema issue. The dumped text is compared,
    // which pins the order of the keys as well.
    auto coded = runTask(registry.validateInputAsResult(R"({"n": -1})", "Echo"));
    ASSERT_TRUE(coded);
    EXPECT_EQ(QString::fromStdString(coded->data.dump()),
              R"({"ok":false,"error":"","errorCode":7,"message":"n must not be negative"})");

    // Without a message from the tool a fixed text is used, and without a code the errorCode key
    // is left out altogether.
    auto bare = runTask(registry.validateInputAsResult(R"({"n": 0})", "Echo"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(QString::fromStdString(bare->data.dump()), R"({"ok":false,"error":"","message":"validateInput failed"})");

    // With the schema check off, the extra m is no longer reported. The tool's own check still
    // applies, and n is 2 so that it passes.
    tool->skipSchema = true;
    EXPECT_FALSE(runTask(registry.validateInputAsResult(R"({"n": 2, "m": 1})", "Echo")));
}

TEST(ToolRegistry, DispatchEnvelopes) {
    ToolRegistry registry;
    auto tool = fake("Bash");
    // The order of registration, Read, Bash, Grep, is not alphabetical, so the hint at the end of
    // this test shows that the available tools are listed as they were registered.
    registry.registerTool(fake("Read"));
    registry.registerTool(tool);
    registry.registerTool(fake("Grep"));

    // A result that says ok false is already a failure envelope and is passed on unchanged. One
    // that says ok true is still wrapped, so its own ok ends up under data.
    const struct {
        const char *name;
        // Left empty for the invalid JSON case, where decoding fails before the tool is reached.
        std::function<QCoro::Task<ToolOutcome>(Json)> run;
        const char *arguments;
        const char *expected;  // the envelope without "stack"
    } cases[] = {
        {"ok data wrapped", [](Json) { return returning(parse(R"({"out": 1})")); }, "{}",
         R"({"ok":true,"data":{"out":1}})"},
        {"ok true still wrapped", [](Json) { return returning(parse(R"({"ok": true, "v": 2})")); }, "",
         R"({"ok":true,"data":{"ok":true,"v":2}})"},
        {"own failure passed on", [](Json) { return returning(parse(R"({"ok": false, "error": "Mine", "message": "m"})")); },
         "{}", R"({"ok":false,"error":"Mine","message":"m"})"},
        {"argument error",
         [](Json) -> QCoro::Task<ToolOutcome> {
             // The co_return after the throw is never reached, but it makes the lambda a
             // coroutine, so the exception travels through the task and not out of the plain call.
             throw ToolArgumentError("bad path");
             co_return ToolOutcome{};
         },
         "{}", R"({"ok":false,"error":"ArgumentError","message":"bad path"})"},
        {"execution error",
         [](Json) -> QCoro::Task<ToolOutcome> {
             throw ToolExecutionError("Bash", "boom");
             co_return ToolOutcome{};
         },
         "{}", R"({"ok":false,"error":"ExecutionError","message":"ToolExecutionError[Bash]: boom"})"},
        {"state error",
         [](Json) -> QCoro::Task<ToolOutcome> {
             throw StateError("not ready");
             co_return ToolOutcome{};
         },
         "{}", R"({"ok":false,"error":"ExecutionError","message":"Bad state: not ready"})"},
        {"invalid json", nullptr, "[1]", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tool->run = c.run;
        // The tool was registered as Bash, so this lowercase name also goes through the lookup
        // that ignores case.
        DispatchResult result = runTask(registry.dispatch(QString::fromUtf8(c.arguments), "bash"));
        // A null expectation marks the decoding failure. Its details are only required to be
        // non-empty, and the refused text must come back under raw.
        if (!c.expected) {
            EXPECT_EQ(jsonString(result.data, "error"), "Invalid JSON arguments");
            EXPECT_EQ(jsonString(result.data, "raw"), "[1]");
            EXPECT_FALSE(jsonString(result.data, "details").isEmpty());
            continue;
        }
        // The stack text cannot be predicted, so it is checked for presence and removed before the
        // exact comparison. It is removed for execution errors alone; a stack in any other
        // envelope would make the comparison fail.
        if (jsonString(result.data, "error") == "ExecutionError") {
            EXPECT_TRUE(result.data.contains("stack"));
            result.data.erase("stack");
        }
        EXPECT_EQ(QString::fromStdString(result.data.dump()), QString::fromUtf8(c.expected));
    }

    DispatchResult missing = runTask(registry.dispatch("{}", "Nope"));
    EXPECT_EQ(QString::fromStdString(missing.data.dump()),
              R"({"ok":false,"error":"Tool not found: Nope","hint":"Available tools: Read, Bash, Grep"})");
}

TEST(ToolRegistry, DispatchCarriesOutcomeAndCallbacks) {
    ToolRegistry registry;
    auto tool = fake("Snip");
    Json seenInput;
    // The outcome carries more than data. Dispatch has to bring the extra messages and the snip
    // fields through to its result next to the envelope.
    tool->run = [&](Json input) -> QCoro::Task<ToolOutcome> {
        seenInput = input;
        ToolOutcome outcome = ToolOutcome::fromData(parse(R"({"done": true})"));
        outcome.extraMessages.push_back(ExtraMessage{"user", "extra", true, std::nullopt, std::nullopt, false});
        outcome.snipRemovedUuids = QStringList{"u1"};
        outcome.snipReason = "tidy";
        co_return outcome;
    };
    registry.registerTool(tool);
    QStringList calls;
    registry.onToolStart = [&](const QString &name) { calls << "start " + name; };
    // The call is noted before the throw, so the list proves that the callback ran, while the
    // successful result proves that its exception was swallowed.
    registry.onToolEnd = [&](const QString &name, const Json &input, const Json &data) {
        calls << "end " + name + " " + QString::fromStdString(data.dump());
        throw std::runtime_error("ignored");
    };
    DispatchOptions options;
    options.toolUseId = "call-1";
    DispatchResult result = runTask(registry.dispatch(R"({"a": 1})", "Snip", options));
    EXPECT_EQ(result.data, parse(R"({"ok": true, "data": {"done": true}})"));
    ASSERT_EQ(result.extraMessages.size(), 1u);
    EXPECT_EQ(result.extraMessages[0].text, "extra");
    EXPECT_EQ(result.snipRemovedUuids, QStringList{"u1"});
    EXPECT_EQ(result.snipReason, "tidy");
    // The id from the options is added to the tool's input under its own key, beside the caller's
    // arguments.
    EXPECT_EQ(seenInput, parse(R"({"a": 1, "_tool_use_id": "call-1"})"));
    // The end callback receives the tool's bare data, not the envelope around it.
    EXPECT_EQ(calls, (QStringList{"start Snip", R"(end Snip {"done":true})"}));

    // An empty id counts as none; a failing start callback fails the call.
    options.toolUseId = "";
    registry.onToolStart = [](const QString &) { throw std::runtime_error("no start"); };
    DispatchResult failed = runTask(registry.dispatch("{}", "Snip", options));
    EXPECT_EQ(jsonString(failed.data, "error"), "ExecutionError");
    EXPECT_EQ(jsonString(failed.data, "message"), "no start");
    // The start callback failed before the tool could run, so nothing from its outcome may appear.
    EXPECT_TRUE(failed.extraMessages.empty());
}

TEST(ToolRegistry, CallSignalsAndContext) {
    ToolRegistry registry;
    auto tool = fake("Wait");
    AbortSignalPtr seenTurn, seenCall;
    std::optional<QString> seenAgent;
    // The signals and the agent id are read before the wait, so a test can inspect them while the
    // call is suspended. The coroutine reaches its captures through the closure, which therefore
    // has to outlive the suspended call.
    tool->run = [&](Json) -> QCoro::Task<ToolOutcome> {
        seenTurn = currentToolAbortSignal();
        seenCall = currentToolCallAbortSignal();
        seenAgent = currentToolAgentId();
        // A copy in the coroutine frame keeps this call on its own signal, even if a later call
        // overwrites the shared variable.
        AbortSignalPtr call = seenCall;
        // Waits until the signal is aborted. If it already is, the coroutine goes on, which the
        // first dispatch below relies on.
        co_await call->onAborted();
        co_return ToolOutcome::fromData(Json{{"aborted", call->aborted()}});
    };
    registry.registerTool(tool);

    // Cancel ids are process-wide: each run of this test uses ids of its own.
    const QString earlyId = "early-" + QUuid::createUuid().toString();
    const QString runId = "run-" + QUuid::createUuid().toString();
    // A cancel before the call registers is remembered: the call starts aborted.
    EXPECT_FALSE(cancelToolCall(earlyId));
    DispatchOptions early;
    early.toolUseId = earlyId;
    early.agentId = "agent-7";
    // This returns only because the call starts out aborted; without the remembered cancel the
    // tool would wait on.
    DispatchResult r1 = runTask(registry.dispatch("{}", "Wait", early));
    EXPECT_EQ(r1.data["data"]["aborted"], true);
    EXPECT_EQ(seenAgent, "agent-7");
    EXPECT_FALSE(seenTurn);
    EXPECT_FALSE(currentToolCallAbortSignal());  // none outside a dispatch

    // A cancel while running aborts that one call.
    DispatchOptions running;
    running.toolUseId = runId;
    // Dispatch starts at once and runs up to the tool's wait, so the call is registered by the
    // time the next line cancels it.
    auto task = registry.dispatch("{}", "Wait", running);
    EXPECT_TRUE(cancelToolCall(runId));
    DispatchResult r2 = runTask(std::move(task));
    EXPECT_EQ(r2.data["data"]["aborted"], true);
    EXPECT_FALSE(cancelToolCall(runId));  // unregistered once done, so remembered for later

    // The turn's signal reaches the call's own signal.
    auto turn = makeAbortSignal();
    // There is no tool use id here, so the abort can reach the call only by way of the turn.
    DispatchOptions withTurn;
    withTurn.abortSignal = turn;
    auto task3 = registry.dispatch("{}", "Wait", withTurn);
    // The two signals are separate: the tool sees the very signal of the turn here, while it waits
    // on the one that belongs to its call.
    EXPECT_EQ(seenTurn, turn);
    // This call has no agent id, and the value left by the first dispatch must not linger.
    EXPECT_FALSE(seenAgent);
    turn->abort();
    EXPECT_EQ(runTask(std::move(task3)).data["data"]["aborted"], true);
}

TEST(ToolRegistry, RegistrationLookupAndVisibility) {
    ToolRegistry registry;
    registry.registerTool(fake("Bash"));
    // The inner try checks the message and then throws again, so that the outer macro still sees
    // the exception and can check its type.
    EXPECT_THROW(
        {
            try {
                registry.registerTool(fake("Bash"));
            } catch (const StateError &e) {
                EXPECT_EQ(e.message(), "Tool \"Bash\" is already registered");
                throw;
            }
        },
        StateError);
    auto disabled = fake("Off");
    disabled->enabled = [](const CapabilityContext &) { return false; };
    // With a context given, a tool that is not enabled is skipped without an exception, and the
    // lookup then finds nothing.
    registry.registerTool(disabled, CapabilityContext{});
    EXPECT_FALSE(registry.lookup("Off"));
    registry.registerTool(disabled);  // no capability context: no check
    EXPECT_TRUE(registry.lookup("Off"));
    // The return value tells whether a tool was removed, so the second call gives false.
    EXPECT_TRUE(registry.unregisterTool("Off"));
    EXPECT_FALSE(registry.unregisterTool("Off"));

    // Case is ignored in a lookup, but a space in the name is not.
    EXPECT_EQ(registry.lookup("BASH"), registry.lookup("Bash"));
    EXPECT_FALSE(registry.lookup("ba sh"));

    auto headlessOnly = fake("ExitPlanMode");
    // Whether the tool is active is asked with the session context of each listing, so one
    // registration can show it in one session and hide it in another.
    headlessOnly->active = [](const SessionToolContext &c) { return !c.headless; };
    registry.registerTool(headlessOnly);
    registry.registerTool(fake("mcp__files__read"));
    registry.registerTool(fake("mcp__files__write"));
    registry.registerTool(fake("mcp__web__get"));

    auto names = [&](const ToolFilterContext &filter) {
        QStringList out;
        for (const auto &t : registry.visibleTools(filter)) out << t->name();
        return out;
    };
    // A denied entry can be a star for everything, a full tool name, or an mcp prefix with or
    // without a trailing star, which hides both tools of mcp__files. The entry mcp__web__other
    // matches no tool, so mcp__web__get stays visible.
    const struct {
        QSet<QString> denied;
        bool headless;
        QStringList visible;
    } cases[] = {
        {{}, false, {"Bash", "ExitPlanMode", "mcp__files__read", "mcp__files__write", "mcp__web__get"}},
        {{}, true, {"Bash", "mcp__files__read", "mcp__files__write", "mcp__web__get"}},
        {{"*"}, false, {}},
        {{"mcp__files"}, false, {"Bash", "ExitPlanMode", "mcp__web__get"}},
        {{"mcp__files__*"}, false, {"Bash", "ExitPlanMode", "mcp__web__get"}},
        {{"mcp__files__read"}, false, {"Bash", "ExitPlanMode", "mcp__files__write", "mcp__web__get"}},
        {{"Bash", "mcp__web__other"}, false, {"ExitPlanMode", "mcp__files__read", "mcp__files__write", "mcp__web__get"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringList(c.denied.values()).join(",").toStdString());
        ToolFilterContext filter;
        filter.deniedTools = c.denied;
        filter.sessionContext.headless = c.headless;
        EXPECT_EQ(names(filter), c.visible);
    }
}

TEST(ToolRegistry, ClassifyAndPermissions) {
    ToolRegistry registry;
    auto writer = fake("Write");
    writer->destructive = true;
    writer->rendering = QString("a.txt");
    writer->facingName = "Write";
    auto reader = fake("Read");
    reader->safe = true;
    registry.registerTool(writer);
    registry.registerTool(reader);

    // The pair holds the safe flag first and the destructive flag second.
    EXPECT_EQ(registry.classify("{}", "Write"), std::make_pair(false, true));
    // Empty text decodes to an empty object, so the tool is asked as usual.
    EXPECT_EQ(registry.classify("", "read"), std::make_pair(true, false));
    // Read is marked safe, but arguments that do not decode give false for both flags, just as an
    // unknown tool does.
    EXPECT_EQ(registry.classify("[1]", "Read"), std::make_pair(false, false));
    EXPECT_EQ(registry.classify("{}", "Unknown"), std::make_pair(false, false));

    // This check lets an unknown tool and undecodable arguments through, because neither leads to
    // a run: dispatch answers both with a failure envelope.
    EXPECT_TRUE(isAllow(registry.checkPermissions("{}", "Unknown")));
    EXPECT_TRUE(isAllow(registry.checkPermissions("{not json", "Write")));
    writer->permissions = [](const Json &) { return PermissionDecision(PermissionDeny{"no", std::nullopt}); };
    EXPECT_TRUE(isDeny(registry.checkPermissions("{}", "Write")));

    // A check that throws must not let the call through: the user is asked, and told why.
    writer->permissions = [](const Json &) -> PermissionDecision { throw std::runtime_error("rules unreadable"); };
    const PermissionDecision decision = registry.checkPermissions("{}", "Write");
    // The assertion ends the test on any other decision, where std::get would throw.
    ASSERT_TRUE(std::holds_alternative<PermissionAskConfirm>(decision));
    const auto &ask = std::get<PermissionAskConfirm>(decision);
    // The title joins the facing name with the rendering of the input in brackets.
    EXPECT_EQ(ask.title, "Write (a.txt)");
    EXPECT_TRUE(ask.message.contains("rules unreadable"));
}

}  // namespace TL_UNITY_ID
