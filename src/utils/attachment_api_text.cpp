/*
 * Turns each kind of attachment into the text the model reads, or into nothing when the kind has
 * no text. normalizeAttachmentForApi is the entry point: it looks at the variant held by the
 * attachment and either passes stored content on or calls the builder for that kind. The plan-mode
 * builders form a set that leans on one another, as the sparse reminder points back to the full
 * rules and counts on their five phases. The builders here keep no state between calls, so the
 * text depends only on the arguments.
 */
#include "utils/attachment_api_text.h"

#include <QLocale>
#include <QStringList>

#include <type_traits>
#include <variant>

#include "utils/task_reminders.h"

namespace tl {

namespace {

// These names are spliced into the instructions and must match what the model knows the tools and
// agents by. The full and the sparse plan-mode texts also spell out AskUserQuestion inside a
// literal, so a rename has to cover those places too.
const QString kAskTool = QStringLiteral("AskUserQuestion");
const QString kExitTool = QStringLiteral("ExitPlanMode");
const QString kEditTool = QStringLiteral("Edit");
const QString kWriteTool = QStringLiteral("Write");
const QString kExploreAgent = QStringLiteral("Explore");
const QString kPlanAgent = QStringLiteral("Plan");
// Both limits only appear as numbers in the instructions; nothing in this code counts the agents
// that are launched.
constexpr int kMaxExploreAgents = 3;
constexpr int kMaxPlanAgents = 1;

// Tells the model whether to edit the plan or create it. With an existing plan at /p.md and
// optionalEdit false, the text ends in "using the Edit tool."; with optionalEdit true it ends in
// "using the Edit tool if you need to."
QString planFileInfo(const QString &path, bool planExists, bool optionalEdit) {
    const QString optional = optionalEdit ? QStringLiteral(" if you need to") : QString();
    if (planExists)
        return QStringLiteral("A plan file already exists at ") + path +
               QStringLiteral(". You can read it and make incremental edits using the ") + kEditTool +
               QStringLiteral(" tool") + optional + u'.';
    return QStringLiteral("No plan file exists yet. You should create your plan at ") + path +
           QStringLiteral(" using the ") + kWriteTool + QStringLiteral(" tool") + optional + u'.';
}

QString formatCount(qint64 value) {
    // The locale is fixed rather than taken from the system, so 1234567 reads "1,234,567" on every
    // machine.
    static const QLocale locale(QLocale::English, QLocale::UnitedStates);
    return locale.toString(value);
}

}  // namespace

// Builds the text by appending literals and names in reading order, so each literal must end or
// begin with the space or line break that its neighbour lacks. Only the plan-file paragraph varies
// between calls. Changing the number of phases also means changing the sparse reminder, which
// speaks of a 5-phase workflow.
QString buildPlanModeFullInstructions(bool planExists, const QString &planFilePath) {
    const QString explore = QString::number(kMaxExploreAgents);
    QString t;
    t += QStringLiteral(
        "Plan mode is active. The user indicated that they do not want you to execute yet -- you MUST NOT make any "
        "edits (with the exception of the plan file mentioned below), run any non-readonly tools (including changing "
        "configs or making commits), or otherwise make any changes to the system. This supersedes any other "
        "instructions you have received.\n\n## Plan File Info:\n");
    // The plan file is the one exception to the read-only rule stated above it, so its path has to
    // come before the workflow that tells the model to write there.
    t += planFileInfo(planFilePath, planExists, false);
    t += QStringLiteral(
        "\nYou should build your plan incrementally by writing to or editing this file. NOTE that this is the only "
        "file you are allowed to edit - other than this you are only allowed to take READ-ONLY actions.\n\n"
        "## Plan Workflow\n\n### Phase 1: Initial Understanding\n"
        "Goal: Gain a comprehensive understanding of the user's request by reading through code and asking them "
        "questions. Critical: In this phase you should only use the ");
    t += kExploreAgent;
    t += QStringLiteral(
        " subagent type.\n\n1. Focus on understanding the user's request and the code associated with their request. "
        "Actively search for existing functions, utilities, and patterns that can be reused.\n\n2. Launch up to ");
    // Together with the next two appends this reads "Launch up to 3 Explore agents IN PARALLEL";
    // the same number returns further down as the maximum, which is why it is converted once at
    // the top.
    t += explore;
    t += u' ' + kExploreAgent;
    t += QStringLiteral(
        " agents IN PARALLEL (single message, multiple tool calls) to efficiently explore the codebase.\n"
        "   - Use 1 agent when the task is isolated to known files, the user provided specific file paths, or you're "
        "making a small targeted change.\n"
        "   - Use multiple agents when the scope is uncertain, multiple areas of the codebase are involved, or you "
        "need to understand existing patterns before planning.\n   - ");
    t += explore;
    t += QStringLiteral(
        " agents maximum, but you should try to use the minimum number of agents necessary (usually just 1)\n"
        "   - If using multiple agents: Provide each agent with a specific search focus or area to explore.\n\n"
        "### Phase 2: Design\nGoal: Design an implementation approach.\n\nLaunch ");
    t += kPlanAgent;
    t += QStringLiteral(" agent(s) to design the implementation based on the user's intent and your exploration "
                        "results from Phase 1.\n\nYou can launch up to ");
    t += QString::number(kMaxPlanAgents);
    t += QStringLiteral(
        " agent(s) in parallel.\n\n**Guidelines:**\n"
        "- **Default**: Launch at least 1 Plan agent for most tasks - it helps validate your understanding and "
        "consider alternatives\n"
        "- **Skip agents**: Only for truly trivial tasks (typo fixes, single-line changes, simple renames)\n\n"
        "In the agent prompt:\n- Provide comprehensive background context from Phase 1 exploration including "
        "filenames and code path traces\n- Describe requirements and constraints\n- Request a detailed "
        "implementation plan\n\n"
        "### Phase 3: Review\nGoal: Review the plan(s) from Phase 2 and ensure alignment with the user's intentions.\n"
        "1. Read the critical files identified by agents to deepen your understanding\n"
        "2. Ensure that the plans align with the user's original request\n3. Use ");
    t += kAskTool;
    t += QStringLiteral(
        " to clarify any remaining questions with the user\n\n"
        "### Phase 4: Final Plan\nGoal: Write your final plan to the plan file (the only file you can edit).\n"
        "- Begin with a **Context** section: explain why this change is being made - the problem or need it "
        "addresses, what prompted it, and the intended outcome\n"
        "- Include only your recommended approach, not all alternatives\n"
        "- Ensure that the plan file is concise enough to scan quickly, but detailed enough to execute effectively\n"
        "- Include the paths of critical files to be modified\n"
        "- Reference existing functions and utilities you found that should be reused, with their file paths\n"
        "- Include a verification section describing how to test the changes end-to-end (run the code, use MCP "
        "tools, run tests)");
    // The text before this ends without a line break, so the blank line ahead of the heading comes
    // from here.
    t += QStringLiteral("\n\n### Phase 5: Call ") + kExitTool;
    t += QStringLiteral(
        "\nAt the very end of your turn, once you have asked the user questions and are happy with your final plan "
        "file - you should always call ");
    t += kExitTool;
    t += QStringLiteral(" to indicate to the user that you are done planning.\nThis is critical - your turn should "
                        "only end with either using the ");
    // Names the two ways a turn may end, a question or the request for approval. The sparse
    // reminder repeats this pair, so the two texts have to stay in agreement.
    t += kAskTool + QStringLiteral(" tool OR calling ") + kExitTool;
    t += QStringLiteral(". Do not stop unless it's for these 2 reasons\n\n**Important:** Use ");
    t += kAskTool;
    t += QStringLiteral(" ONLY to clarify requirements or choose between approaches. Use ");
    t += kExitTool;
    t += QStringLiteral(
        " to request plan approval. Do NOT ask about plan approval in any other way - no text questions, no "
        "AskUserQuestion. Phrases like \"Is this plan okay?\", \"Should I proceed?\", \"How does this plan look?\", "
        "\"Any changes before we start?\", or similar MUST use ");
    t += kExitTool;
    t += QStringLiteral(
        ".\n\nNOTE: At any point in time through this workflow you should feel free to ask the user questions or "
        "clarifications using the ");
    t += kAskTool;
    t += QStringLiteral(
        " tool. Don't make large assumptions about user intent. The goal is to present a well researched plan to "
        "the user, and tie any loose ends before implementation begins.");
    return t;
}

// Relies on the full instructions already standing in the conversation, since it names the
// workflow without explaining it. It repeats just what has to hold on every turn: read-only apart
// from the plan file, how to end the turn, and no approval questions in plain text.
QString buildPlanModeSparseInstructions(const QString &planFilePath) {
    return QStringLiteral("Plan mode still active (see full instructions earlier in conversation). Read-only except "
                          "plan file (") +
           planFilePath + QStringLiteral("). Follow 5-phase workflow. End turns with ") + kAskTool +
           QStringLiteral(" (for clarifications) or ") + kExitTool +
           QStringLiteral(" (for plan approval). Never ask about plan approval via text or AskUserQuestion.");
}

QString buildPlanModeExitInstructions(bool planExists, const QString &planFilePath) {
    QString t = QStringLiteral(
        "## Exited Plan Mode\n\nYou have exited plan mode. You can now make edits, run tools, and take actions.");
    // The path is mentioned only when the plan was written, so the model is not sent to look for a
    // file that does not exist.
    if (planExists)
        t += QStringLiteral(" The plan file is located at ") + planFilePath + QStringLiteral(" if you need to reference it.");
    return t;
}

// Unlike the exit notice, this one has no planExists argument and states outright that the file is
// there. The caller must therefore choose it only when a plan file exists.
QString buildPlanModeReentryInstructions(const QString &planFilePath) {
    return QStringLiteral("## Re-entering Plan Mode\n\nYou are returning to plan mode after having previously exited "
                          "it. A plan file exists at ") +
           planFilePath +
           QStringLiteral(
               " from your previous planning session.\n\n**Before proceeding with any new planning, you should:**\n"
               "1. Read the existing plan file to understand what was previously planned\n"
               "2. Evaluate the user's current request against that plan\n"
               "3. Decide how to proceed:\n"
               "   - **Different task**: If the user's request is for a different task—even if it's similar or "
               "related—start fresh by overwriting the existing plan\n"
               "   - **Same task, continuing**: If this is explicitly a continuation or refinement of the exact same "
               "task, modify the existing plan while cleaning up outdated or irrelevant sections\n"
               "4. Continue on with the plan process and most importantly you should always edit the plan file one "
               "way or the other before calling ") +
           kExitTool +
           QStringLiteral("\n\nTreat this as a fresh planning session. Do not assume the existing plan is relevant "
                          "without evaluating it first.");
}

// Builds up to two paragraphs and joins them with a blank line, so a lone paragraph gets no stray
// separator. Added blocks are inserted unchanged, a blank line apart, while removed servers are
// listed by name, one to a line.
QString buildMcpInstructionsDeltaText(const QStringList &addedBlocks, const QStringList &removedNames) {
    QStringList parts;
    if (!addedBlocks.isEmpty())
        parts << QStringLiteral("# MCP Server Instructions\n\nThe following MCP servers have provided instructions for "
                                "how to use their tools and resources:\n\n") +
                     addedBlocks.join(QStringLiteral("\n\n"));
    if (!removedNames.isEmpty())
        parts << QStringLiteral("The following MCP servers have disconnected. Their instructions above no longer "
                                "apply:\n") +
                     removedNames.join(u'\n');
    return parts.join(QStringLiteral("\n\n"));
}

// With turn 1234, session 56789 and a budget of 5000 the result is "Output tokens — turn: 1,234 /
// 5,000 · session: 56,789". The test is for the presence of a budget, not its value, so a budget
// of 0 still prints " / 0".
QString buildOutputTokenUsageText(qint64 turn, qint64 session, std::optional<qint64> budget) {
    QString t = QStringLiteral("Output tokens — turn: ") + formatCount(turn);
    if (budget) t += QStringLiteral(" / ") + formatCount(*budget);
    return t + QStringLiteral(" · session: ") + formatCount(session);
}

std::optional<QString> normalizeAttachmentForApi(const Attachment &attachment) {
    // The return type is spelled out because the branches return both plain strings and nullopt,
    // which would not deduce to one type. The branches are chosen at compile time, since each
    // reads members that the other kinds need not have.
    return std::visit(
        [](const auto &item) -> std::optional<QString> {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, PlanModeAttachment>) {
                // Only the exact value "sparse" selects the short text; any other value, an empty
                // one included, gets the full rules.
                if (item.reminderType == QLatin1String("sparse")) return buildPlanModeSparseInstructions(item.planFilePath);
                return buildPlanModeFullInstructions(item.planExists, item.planFilePath);
            } else if constexpr (std::is_same_v<T, PlanModeReentryAttachment>) {
                return buildPlanModeReentryInstructions(item.planFilePath);
            } else if constexpr (std::is_same_v<T, PlanModeExitAttachment>) {
                return buildPlanModeExitInstructions(item.planExists, item.planFilePath);
            } else if constexpr (std::is_same_v<T, LspDiagnosticsAttachment> ||
                                 std::is_same_v<T, NestedMemoryAttachment> || std::is_same_v<T, TextAttachment>) {
                // These kinds already carry their finished text, so it goes out unchanged.
                return item.content;
            } else if constexpr (std::is_same_v<T, McpInstructionsDeltaAttachment>) {
                // With nothing added or removed this yields an empty string, which still counts as
                // a value and differs from the nullopt of a kind without text.
                return buildMcpInstructionsDeltaText(item.addedBlocks, item.removedNames);
            } else if constexpr (std::is_same_v<T, OutputTokenUsageAttachment>) {
                return buildOutputTokenUsageText(item.turn, item.session, item.budget);
            } else if constexpr (std::is_same_v<T, TaskReminderAttachment>) {
                return buildTaskReminderText(item.tasks);
            } else {
                // A kind not named above lands here without a compile error, so a new kind that
                // should reach the model needs its own branch.
                return std::nullopt;
            }
        },
        attachment.kind());
}

}  // namespace tl
