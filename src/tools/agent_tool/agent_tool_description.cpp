// The Agent tool's description for the model: the spawnable built-in kinds with their tools, and
// when and how to delegate. Built anew at every read from the registry, the permission rules and
// the fork flag.
#include "tools/agent_tool/agent_tool.h"

namespace tl {

namespace {

// A definition without a tool list and one whose list is just "*" read the same, as all tools. A
// list of Read and Grep gives " (Tools: Read, Grep)". The leading space belongs to the suffix,
// since description() appends it straight after the whenToUse text.
QString toolsSuffix(const SubagentDefinition &definition) {
    if (!definition.tools || *definition.tools == QStringList{QStringLiteral("*")}) return QStringLiteral(" (Tools: all available)");
    return QStringLiteral(" (Tools: ") + definition.tools->join(QStringLiteral(", ")) + u')';
}

// A template that description() fills through arg(). Nothing separates %1 from "Brief", so its
// replacement must be empty or end in a space, and %2 opens a sentence, so its replacement needs a
// capital letter. A further percent sign followed by a digit would be taken as a placeholder. The
// text holds non-ASCII dashes and has to be read as UTF-8. As in the other raw strings here, a
// closing parenthesis directly followed by a double quote would end the literal.
const char *const kWritingThePrompt = R"(## Writing the prompt

%1Brief the agent like a smart colleague who just walked into the room — it hasn't seen this conversation, doesn't know what you've tried, doesn't understand why this task matters.
- Explain what you're trying to accomplish and why.
- Describe what you've already learned or ruled out.
- Give enough context about the surrounding problem that the agent can make judgment calls rather than just following a narrow instruction.
- If you need a short response, say so ("report in under 200 words").
- Lookups: hand over the exact command. Investigations: hand over the question — prescribed steps become dead weight when the premise is wrong.

%2 command-style prompts produce shallow, generic work.

**Never delegate understanding.** Don't write "based on your findings, fix the bug" or "based on the research, implement it." Those phrases push synthesis onto the agent instead of doing it yourself. Write prompts that prove you understood: include file paths, line numbers, what specifically to change.)";

// Shown with the fork flag off, where agents are picked by kind. The two agents are introduced
// inside the example itself, so it does not depend on what the registry holds. The text is
// appended after arg() has run, so the percent sign in the sample code is never read as part of a
// placeholder.
const char *const kForkOffExamples = R"(Example usage:

<example_agent_descriptions>
"test-runner": use this agent after you are done writing code to run tests
"greeting-responder": use this agent to respond to user greetings with a friendly joke
</example_agent_descriptions>

<example>
user: "Please write a function that checks if a number is prime"
assistant: I'm going to use the Write tool to write the following code:
<code>
function isPrime(n) {
  if (n <= 1) return false
  for (let i = 2; i * i <= n; i++) {
    if (n % i === 0) return false
  }
  return true
}
</code>
<commentary>
Since a significant piece of code was written and the task was completed, now use the test-runner agent to run the tests
</commentary>
assistant: Uses the Agent tool to launch the test-runner agent
</example>

<example>
user: "Hello"
<commentary>
Since the user is greeting, use the greeting-responder agent to respond with a friendly joke
</commentary>
assistant: "I'm going to use the Agent tool to launch the greeting-responder agent"
</example>)";

// Shown with the fork flag on. The first call has no subagent_type and so forks; the last one
// names a kind and so starts fresh, which is why its prompt carries the whole background. The
// fields must stay in step with parametersSchema: run_in_background does not appear in these calls
// because the schema drops it under this flag.
const char *const kForkOnExamples = R"(Example usage:

<example>
user: "What's left on this branch before we can ship?"
assistant: <thinking>Forking this — it's a survey question. I want the punch list, not the git output in my context.</thinking>
Agent({
  name: "ship-audit",
  description: "Branch ship-readiness audit",
  prompt: "Audit what's left before this branch can ship. Check: uncommitted changes, commits ahead of main, whether tests exist, whether the build passes. Report a punch list — done vs. missing. Under 200 words."
})
assistant: Ship-readiness audit running.
<commentary>
Turn ends here. The coordinator knows nothing about the findings yet. What follows is a SEPARATE turn — the notification arrives from outside, as a user-role message. It is not something the coordinator writes.
</commentary>
</example>

<example>
user: "so is the gate wired up or not"
<commentary>
The user asks mid-wait. The audit fork was launched to answer exactly this, and it hasn't returned. The coordinator does not have this answer. Give status, not a fabricated result.
</commentary>
assistant: Still waiting on the audit — that's one of the things it's checking. Should land shortly.
</example>

<example>
user: "Can you get a second opinion on whether this migration is safe?"
assistant: <thinking>A subagent_type is specified, so the agent starts fresh. It needs full context in the prompt. The briefing explains what to assess and why.</thinking>
Agent({
  name: "migration-review",
  description: "Independent migration review",
  subagent_type: "code-reviewer",
  prompt: "Review the migration for safety. Context: we're adding a NOT NULL column to a 50M-row table. Existing rows get a backfill default. I want a second opinion on whether the backfill approach is safe under concurrent writes — I've checked locking behavior but want independent verification. Report: is this safe, and if not, what specifically breaks?"
})
</example>)";

}  // namespace

// Puts the text together from fixed parts and parts that depend on the fork flag. The flag is read
// once at the top, so one text cannot mix the two modes. What it says about omitted kinds and
// background runs has to match parametersSchema and execute, since the model acts on it.
QString AgentTool::description() const {
    const bool fork = isForkSubagentEnabled();
    QString text = QStringLiteral(
        "Launch a new agent to handle complex, multi-step tasks autonomously.\n\nThe Agent tool launches specialized agents "
        "(subprocesses) that autonomously handle complex tasks. Each agent type has specific capabilities and tools available "
        "to it.\n\nAvailable agent types and the tools they have access to:\n");
    QStringList lines;
    // Without a registry source the list is empty and the heading stands with nothing below it.
    const SubagentRegistry registry = _deps.subagents ? _deps.subagents() : SubagentRegistry();
    for (const auto &definition : registry.all()) {
        // This shapes the list only. validateInput asks isSpawnable and not the source, so a kind
        // missing here is not refused for that reason.
        if (definition->source != SubagentSource::builtIn || definition->whenToUse.isEmpty()) continue;
        // Uses the same check as validateInput and execute, so a kind that a rule denies is not
        // advertised and then refused.
        if (isAgentDenied(definition->agentType)) continue;
        lines << QStringLiteral("- ") + definition->agentType + QStringLiteral(": ") + definition->whenToUse + toolsSuffix(*definition);
    }
    // The join leaves no newline after the last entry; the two added next end that line and make
    // one blank line.
    text += lines.join(u'\n');
    text += QStringLiteral("\n\n");
    // Mirrors how execute treats an empty subagent_type. A change to the default there needs a
    // change here.
    text += fork ? QStringLiteral("When using the Agent tool, specify a subagent_type to use a specialized agent, or omit it to fork "
                                  "yourself — a fork inherits your full conversation context.")
                 : QStringLiteral("When using the Agent tool, specify a subagent_type to select which agent type to use. If omitted, "
                                  "the general-purpose agent is used.");
    text += u'\n';
    if (!fork) {
        text += QStringLiteral(
            "When NOT to use the Agent tool:\n"
            "- If you want to read a specific file path, use the Read or Glob tool instead of the Agent tool, to find the match more quickly\n"
            "- If you are searching for a specific class definition like \"class Foo\", use the Glob tool instead, to find the match more quickly\n"
            "- If you are searching for code within a specific file or set of 2-3 files, use the Read tool instead of the Agent tool, to find the match more quickly\n"
            "- Other tasks that are not related to the agent descriptions above\n");
    }
    // Gives one blank line in both modes: the text so far ends in a newline whether or not the
    // block above was added.
    text += u'\n';
    text += QStringLiteral(
        "Usage notes:\n"
        "- Always include a short description (3-5 words) summarizing what the agent will do\n"
        "- Launch multiple agents concurrently whenever possible, to maximize performance; to do that, use a single message with multiple Agent tool calls\n"
        "- When the agent is done, it will return a single message back to you. The result returned by the agent is NOT visible to the user. To show the user the result, you should send a text message back to the user with a concise summary of the result.\n");
    // Left out under the fork flag, where the schema has no run_in_background and each launch goes
    // to the background.
    if (!fork) {
        text += QStringLiteral(
            "- You can optionally run agents in the background using the run_in_background parameter. When an agent runs in the background, you will be automatically notified when it completes — do NOT sleep, poll, or proactively check on its progress. Continue with other work or respond to the user instead.\n"
            "- **Foreground vs background**: Use foreground (default) when you need the agent's results before you can proceed — e.g., research agents whose findings inform your next steps. Use background when you have genuinely independent work to do in parallel.\n");
    }
    // Works by id or by name because wireNameAndResume registers both. The text ends in a space,
    // not a newline, as the next sentence continues the same bullet.
    text += QStringLiteral("- To continue a previously spawned agent, use SendMessage with the agent's ID or name as the `to` field. The agent resumes with its full context preserved. ");
    text += fork ? QStringLiteral("Each fresh Agent invocation with a subagent_type starts without context — provide a complete task description.\n")
                 : QStringLiteral("Each Agent invocation starts fresh — provide a complete task description.\n");
    text += QStringLiteral("- The agent's outputs should generally be trusted\n");
    text += QStringLiteral("- Clearly tell the agent whether you expect it to write code or just to do research (search, file reads, web fetches, etc.)");
    // The bullet above stops without a newline, so both variants have to close the line.
    text += fork ? QStringLiteral("\n") : QStringLiteral(", since it is not aware of the user's intent\n");
    text += QStringLiteral("- If the user specifies that they want you to run agents \"in parallel\", you MUST send a single message with multiple Agent tool use content blocks.\n");
    if (fork) {
        // The raw text starts and ends with a newline, which sets the section off from the bullets
        // before it and lets the single newline after it make a blank line. Its advice relies on
        // execute: a fork ignores the model, runs in the background and can be addressed by its
        // name. The output_file it mentions is the line that asyncResultData writes.
        text += QStringLiteral(R"(
## When to fork

Fork yourself (omit `subagent_type`) when the intermediate tool output isn't worth keeping in your context. The criterion is qualitative — "will I need this output again" — not task size.
- **Research**: fork open-ended questions. If research can be broken into independent questions, launch parallel forks in one message. A fork beats a fresh subagent for this — it inherits context and shares your cache.
- **Implementation**: prefer to fork implementation work that requires more than a couple of edits. Do research before jumping to implementation.

Forks are cheap because they share your prompt cache. Don't set `model` on a fork — a different model can't reuse the parent's cache. Pass a short `name` (one or two words, lowercase) so the user can see the fork in the agents panel and steer it mid-run.

**Don't peek.** The tool result includes an `output_file` path — do not Read or tail it unless the user explicitly asks for a progress check.

**Don't race.** After launching, you know nothing about what the fork found. Never fabricate or predict fork results in any format. The notification arrives as a user-role message in a later turn. If the user asks a follow-up before the notification lands, tell them the fork is still running — give status, not a guess.

**Writing a fork prompt.** Since the fork inherits your context, the prompt is a directive — what to do, not what the situation is. Be specific about scope: what's in, what's out, what another agent is handling. Don't re-explain background.
)");
    }
    text += u'\n';
    // Passing both values in one arg() call replaces them in a single pass, so a percent sign
    // inside the first value would not be expanded again. With the flag off, %1 vanishes and the
    // second sentence starts "Terse command-style prompts"; with it on, it starts "For fresh
    // agents, terse command-style prompts".
    text += QString::fromUtf8(kWritingThePrompt)
                .arg(fork ? QStringLiteral("When spawning a fresh agent (with a `subagent_type`), it starts with zero context. ") : QString(),
                     fork ? QStringLiteral("For fresh agents, terse") : QStringLiteral("Terse"));
    text += QStringLiteral("\n\n");
    // Exactly one set of examples is appended, since each would contradict the other mode: one
    // picks a kind for its tasks, the other forks by leaving the kind out.
    text += QString::fromUtf8(fork ? kForkOnExamples : kForkOffExamples);
    return text;
}

}  // namespace tl
