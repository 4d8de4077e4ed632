/*
 * Turns JSON as a hook would print it into a HookExecutionResult through parseSyncHookJsonOutput
 * and checks the fields that come out. One table covers decisions and their outcome, one test
 * walks through fields tied to certain events, and a last table covers output that must be refused
 * with an exception. The parser gets the event that fired as well as the JSON, because the JSON
 * may name an event itself and the two have to agree.
 */
#include <gtest/gtest.h>

#include "utils/hooks/executors/hook_output.h"
#include "utils/hooks/hook_errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
// The command text is fixed to "cmd", which is the value a blocking result has to report back as
// blockingCommand.
HookExecutionResult parse(HookEvent event, const char *json) {
    return parseSyncHookJsonOutput("cmd", event, "command:cmd", Json::parse(json));
}
using B = HookPermissionBehavior;
using O = HookOutcome;
}  // namespace

TEST(HookOutputProtocol, DecisionForms) {
    const struct {
        HookEvent event;
        const char *json;
        // Outcome and behavior are set separately and need not agree. A denied PermissionRequest
        // is a success with deny, a declined elicitation is blocking with passthrough, and a
        // "block" followed by a specific "allow" ends up blocking with allow.
        O outcome;
        B behavior;
        // Set on the blocking rows only. The text comes from the specific reason if there is one,
        // else from the top-level "reason", else from a fixed phrase: "pdr", then "r", then
        // "Blocked by hook".
        std::optional<QString> error;
        // The reason given with the decision itself. A top-level "reason" next to a specific
        // "deny" therefore ends up in error as "r" while this stays unset.
        std::optional<QString> reason;
    } cases[] = {
        {HookEvent::preToolUse, "{}", O::success, B::passthrough, std::nullopt, std::nullopt},
        {HookEvent::preToolUse, R"({"decision":"block"})", O::blocking, B::deny, "Blocked by hook", std::nullopt},
        {HookEvent::preToolUse, R"({"decision":"block","reason":"r"})", O::blocking, B::deny, "r", "r"},
        {HookEvent::preToolUse, R"({"decision":"approve","reason":"ok"})", O::success, B::allow, std::nullopt, "ok"},
        {HookEvent::stop, R"({"decision":"approve","reason":"ok"})", O::success, B::allow, std::nullopt, "ok"},
        // PreToolUse decisions inside hookSpecificOutput.
        {HookEvent::preToolUse, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"fine"}})",
         O::success, B::allow, std::nullopt, "fine"},
        {HookEvent::preToolUse, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask"}})",
         O::success, B::ask, std::nullopt, std::nullopt},
        {HookEvent::preToolUse, R"({"reason":"r","hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny"}})",
         O::blocking, B::deny, "r", std::nullopt},
        {HookEvent::preToolUse, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"pdr"}})",
         O::blocking, B::deny, "pdr", "pdr"},
        // A later allow does not lift the block of "decision".
        {HookEvent::preToolUse, R"({"decision":"block","hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})",
         O::blocking, B::allow, "Blocked by hook", std::nullopt},
        // Without an event name the specific object is ignored.
        {HookEvent::preToolUse, R"({"hookSpecificOutput":{"permissionDecision":"deny"}})", O::success, B::passthrough, std::nullopt, std::nullopt},
        {HookEvent::permissionRequest,
         R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"m","interrupt":true}}})",
         O::success, B::deny, std::nullopt, "m"},
        {HookEvent::permissionRequest, R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":"allow"}})",
         O::success, B::passthrough, std::nullopt, std::nullopt},
        {HookEvent::preElicitation, R"({"hookSpecificOutput":{"hookEventName":"Elicitation","action":"decline"}})",
         O::blocking, B::passthrough, "Elicitation denied by hook", std::nullopt},
        {HookEvent::elicitationResult, R"({"reason":"no","hookSpecificOutput":{"hookEventName":"ElicitationResult","action":"decline"}})",
         O::blocking, B::passthrough, "no", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const auto r = parse(c.event, c.json);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.permissionBehavior, c.behavior);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.permissionDecisionReason, c.reason);
        // Derived from the outcome instead of listed per row: the command is named exactly when
        // the result blocks, and has to be unset otherwise.
        EXPECT_EQ(r.blockingCommand, c.outcome == O::blocking ? std::optional<QString>("cmd") : std::nullopt);
        EXPECT_FALSE(r.output);
    }
}

TEST(HookOutputProtocol, ContinuationContextAndEventFields) {
    // Stopping needs no explanation: without a "stopReason" the flag is set and the reason stays
    // unset.
    auto r = parse(HookEvent::stop, R"({"continue":false})");
    EXPECT_TRUE(r.preventContinuation);
    EXPECT_FALSE(r.stopReason);
    // A "stopReason" counts only together with "continue":false, so "x" is dropped here, while the
    // system message is kept regardless.
    r = parse(HookEvent::stop, R"({"continue":true,"stopReason":"x","systemMessage":"hello"})");
    EXPECT_FALSE(r.preventContinuation);
    EXPECT_FALSE(r.stopReason);
    EXPECT_EQ(r.systemMessage, "hello");

    // With "interrupt":true a denial also ends the run, and the denial's message "m" serves a
    // second time as the stop reason.
    r = parse(HookEvent::permissionRequest,
              R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"m","interrupt":true}}})");
    EXPECT_TRUE(r.preventContinuation);
    EXPECT_EQ(r.stopReason, "m");

    r = parse(HookEvent::sessionStart,
              R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"c","initialUserMessage":"hi","watchPaths":["/a"]}})");
    EXPECT_EQ(r.additionalContext, "c");
    EXPECT_EQ(r.initialUserMessage, "hi");
    EXPECT_EQ(r.watchPaths, QStringList{"/a"});

    // The replacement output may be any JSON value, here an array, unlike "updatedInput", for
    // which an array is refused in the table of rejected outputs.
    r = parse(HookEvent::postToolUse, R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedMCPToolOutput":[1]}})");
    EXPECT_EQ(r.updatedMCPToolOutput, Json::parse("[1]"));
    r = parse(HookEvent::permissionDenied, R"({"hookSpecificOutput":{"hookEventName":"PermissionDenied","retry":true}})");
    EXPECT_EQ(r.retry, true);
    // Accepting keeps action and content together as one response object and leaves the outcome a
    // success, whereas "decline" blocks.
    r = parse(HookEvent::preElicitation, R"({"hookSpecificOutput":{"hookEventName":"Elicitation","action":"accept","content":{"a":1}}})");
    EXPECT_EQ(r.elicitationResponse, Json::parse(R"({"action":"accept","content":{"a":1}})"));
    EXPECT_EQ(r.outcome, O::success);
    // The input can be rewritten without taking a permission decision; no "permissionDecision" is
    // present in this output.
    r = parse(HookEvent::preToolUse,
              R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","updatedInput":{"command":"ls -la"},"additionalContext":"note"}})");
    EXPECT_EQ(r.updatedInput, Json::parse(R"({"command":"ls -la"})"));
    EXPECT_EQ(r.additionalContext, "note");
}

TEST(HookOutputProtocol, RejectedOutputs) {
    const struct {
        HookEvent event;
        const char *json;
        // Tells the two kinds of refusal apart. A well-formed value that is not known, such as
        // "Block" with a capital, gives a HookFormatError with an exact text; a value of the wrong
        // JSON type, such as 5 for "reason", gives a HookTypeError whose text is not compared.
        QString message;  // empty: a type error
    } cases[] = {
        {HookEvent::preToolUse, R"({"decision":"Block"})", "Unknown hook decision type: Block. Valid types are: approve, block"},
        {HookEvent::preToolUse, R"({"hookSpecificOutput":{"hookEventName":"PostToolUse"}})",
         "Hook returned incorrect event name: expected 'PreToolUse' but got 'PostToolUse'"},
        {HookEvent::preToolUse, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"maybe"}})",
         "Unknown hook permissionDecision type: maybe. Valid types are: allow, deny, ask"},
        {HookEvent::preToolUse, R"({"reason":5})", ""},
        {HookEvent::preToolUse, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","updatedInput":[]}})", ""},
        {HookEvent::permissionDenied, R"({"hookSpecificOutput":{"hookEventName":"PermissionDenied","retry":"yes"}})", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        try {
            parse(c.event, c.json);
            // Reached only if the parser returned normally. Without this line a wrongly accepted
            // output would pass the test unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const HookFormatError &e) {
            // Also catches a type-error row that raised the wrong exception, since a non-empty
            // message then differs from the empty expected one.
            EXPECT_EQ(e.message(), c.message);
        } catch (const HookTypeError &) {
            // A row that expects a message must not end up here.
            EXPECT_TRUE(c.message.isEmpty());
        }
    }
}

}  // namespace TL_UNITY_ID
