// The per-turn attachment builders and their texts.
#include <gtest/gtest.h>

#include <QTimeZone>

#include "constants/plan_mode_instructions.h"
#include "prompts/personas/prompt_attachments.h"
#include "support/qt_gtest_printers.h"
#include "utils/attachment_api_text.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Checks the builders that turn an EnvSnapshot into attachments, and the wording that finally goes
// to the API. textOf sends an attachment through normalizeAttachmentForApi, so the comparisons see
// the finished text; a missing attachment and one without text both become an empty string.
// typesOf reduces a list to type names for checks of order. The MCP delta depends on the
// conversation too, since earlier announcements are read back from its messages. The last test
// compares two plan mode texts without any snapshot.
QString textOf(const std::optional<Attachment> &attachment) {
    return attachment ? normalizeAttachmentForApi(*attachment).value_or(QString()) : QString();
}

QStringList typesOf(const std::vector<Attachment> &attachments) {
    QStringList types;
    for (const Attachment &attachment : attachments) types << attachment.type();
    return types;
}

TEST(PromptAttachments, DeveloperEnvironmentListsOnlyWhatIsKnown) {
    EnvSnapshot snapshot;
    snapshot.workingDirectory = QStringLiteral("C:/proj");
    snapshot.isGitRepo = true;
    // The snapshot already holds a directory and a repository flag, but without devEnvironment
    // known data does not produce an attachment.
    EXPECT_FALSE(buildDevEnvironment(snapshot)) << "only for personas that ask for it";

    snapshot.devEnvironment = true;
    // Unset fields leave no line behind, not even a label with an empty value.
    EXPECT_EQ(textOf(buildDevEnvironment(snapshot)),
              QStringLiteral("# Environment (this turn)\n- Working directory: C:/proj\n- Is directory a git repo: Yes"));

    // False is an answer and not a gap: the git line stays and says "No".
    snapshot.isGitRepo = false;
    snapshot.additionalWorkingDirectories = {QStringLiteral("D:/a"), QStringLiteral("D:/b")};
    snapshot.mcpStdioServers = {QStringLiteral("fs"), QStringLiteral("shot")};
    snapshot.projectInstructionsDir = QStringLiteral("X:/tl/user_1/projects/p");
    snapshot.platform = QStringLiteral("windows");
    snapshot.shell = QStringLiteral("C:/Windows/system32/cmd.exe");
    snapshot.osVersion = QStringLiteral("Windows 11");
    // Compares the complete text, so the order of the lines, the indentation of the nested
    // directories and the comma between server names all count.
    EXPECT_EQ(textOf(buildDevEnvironment(snapshot)),
              QStringLiteral("# Environment (this turn)\n- Working directory: C:/proj\n- Is directory a git repo: No\n"
                             "- Additional working directories:\n  - D:/a\n  - D:/b\n"
                             "- MCP stdio servers (fs, shot) run with this working directory — relative-path file "
                             "outputs of their tools (screenshots, saved files) land under it.\n"
                             "- Project instructions directory: X:/tl/user_1/projects/p\n  (holds project-specific "
                             "files: INSTRUCTIONS.md, rules/, skills/, commands/, and local workspace state)\n"
                             "- Platform: windows\n- Shell: C:/Windows/system32/cmd.exe\n- OS Version: Windows 11"));
}

TEST(PromptAttachments, RuntimeContextNamesDateZoneDeviceModelAndUser) {
    EnvSnapshot snapshot;
    // A fixed moment in UTC keeps date, weekday and zone name the same on every machine.
    snapshot.now = QDateTime(QDate(2026, 12, 17), QTime(8, 0), QTimeZone::utc());
    // Device and model are unknown here and drop out, whereas the user line always stays and falls
    // back to "(anonymous)".
    EXPECT_EQ(textOf(buildRuntimeContext(snapshot)),
              QStringLiteral("# Runtime Context\n- Today's date: **2026-12-17**  (Thursday, December 17, 2026)\n"
                             "- Time zone: UTC\n- User: (anonymous)"));
    snapshot.deviceRuntimeLine = QStringLiteral("Desk (id ab12cd34), windows");
    snapshot.model = QStringLiteral("m1");
    snapshot.user = QStringLiteral("a@b.c");
    // Checks the end of the text only, which fixes the order of device, model and user as well as
    // the backticks around the user.
    EXPECT_TRUE(textOf(buildRuntimeContext(snapshot))
                    .endsWith(QStringLiteral("\n- Device: Desk (id ab12cd34), windows\n- Model: m1\n- User: `a@b.c`")));
}

TEST(PromptAttachments, McpInstructionsAreCutAt2048Characters) {
    // Exactly 2048 characters pass unchanged. With one more, the first 2048 are kept and the
    // marker is added behind them, so the stored text may be longer than the limit.
    const QString exact(2048, u'x');
    EXPECT_EQ(McpInstructionBlock::make("s", exact).instructions, exact);
    EXPECT_EQ(McpInstructionBlock::make("s", exact + u'y').instructions, exact + QStringLiteral("… [truncated]"));
}

TEST(PromptAttachments, McpDeltaAnnouncesSortedAndWithdrawsFromTheConversationItself) {
    MessageList messages;
    // "zeta" is given twice and out of order: the result is sorted by name, and the later block
    // wins, so its text is Z2.
    const std::vector<McpInstructionBlock> both{{"zeta", "Z"}, {"alpha", "A"}, {"zeta", "Z2"}};
    auto delta = getMcpInstructionsDelta(both, messages);
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->addedNames, (QStringList{"alpha", "zeta"}));
    EXPECT_EQ(delta->addedBlocks, (QStringList{"## alpha\nA", "## zeta\nZ2"}));
    // The message list is the only record of what was announced. Without this line the next call
    // would see an empty conversation and announce both servers again.
    messages.push_back(std::make_shared<AttachmentMessage>(Attachment(*delta)));
    EXPECT_FALSE(getMcpInstructionsDelta(both, messages)) << "announced once";

    // "alpha" is still connected and already announced, so it appears in neither list; "zeta" is
    // missing from the current servers and is withdrawn.
    delta = getMcpInstructionsDelta({{"alpha", "A"}}, messages);
    ASSERT_TRUE(delta);
    EXPECT_TRUE(delta->addedNames.isEmpty());
    EXPECT_EQ(delta->removedNames, QStringList{"zeta"});
    // With no added blocks, the text begins directly with the notice of disconnection.
    EXPECT_EQ(buildMcpInstructionsDeltaText(delta->addedBlocks, delta->removedNames),
              QStringLiteral("The following MCP servers have disconnected. Their instructions above no longer apply:\nzeta"));
}

TEST(PromptAttachments, ListKeepsItsOrderAndSuppressedMcpIsNeverBuilt) {
    EnvSnapshot snapshot;
    snapshot.devEnvironment = true;
    snapshot.inventorySummary = QStringLiteral("3 pots");
    snapshot.changedData = {QStringLiteral("care logs"), QStringLiteral("trees")};
    snapshot.mcpInstructions = {{"srv", "how"}};
    snapshot.mcpFailures = {{"broken", "failed to connect"}};
    snapshot.mcpPendingApprovals = {QStringLiteral("shared")};
    // The expected order is that of the builders and not of the assignments above:
    // inventorySummary is set first but comes after the MCP entries. "runtime_context" needs no
    // field of its own to appear.
    EXPECT_EQ(typesOf(buildPromptAttachments(snapshot, true)),
              (QStringList{"dev_environment", "mcp_instructions_delta", "mcp_failures", "mcp_pending_approvals", "inventory",
                           "runtime_context", "staleness_hint"}));
    // With false, the three MCP types drop out although their data is present, and the others keep
    // their order.
    EXPECT_EQ(typesOf(buildPromptAttachments(snapshot, false)),
              (QStringList{"dev_environment", "inventory", "runtime_context", "staleness_hint"}));
    EXPECT_EQ(textOf(buildStalenessHint(snapshot)), QStringLiteral("- Data changed since your last turn: care logs, trees"));
    EXPECT_TRUE(textOf(buildMcpFailures(snapshot)).endsWith(QStringLiteral(":\n\n- broken: failed to connect")));
    EXPECT_TRUE(textOf(buildMcpPendingApprovals(snapshot)).endsWith(QStringLiteral("Settings → MCP:\n\n- shared")));
    EXPECT_TRUE(textOf(buildInventorySummary(snapshot)).startsWith(QStringLiteral("# User Inventory (this turn)\n3 pots\n")));

    // A new snapshot, so that none of the fields filled above adds an attachment to the final
    // list.
    EnvSnapshot deployed;
    deployed.workEnvironment = QStringLiteral("  ");
    EXPECT_FALSE(buildWorkEnvironment(deployed)) << "blank text is no attachment";
    deployed.workEnvironment = QStringLiteral("venv: on");
    EXPECT_EQ(typesOf(buildPromptAttachments(deployed, true)), (QStringList{"work_environment", "runtime_context"}));
}

}  // namespace

namespace {

TEST(PlanModeTexts, SubAgentTextMakesEditsOptionalWhereTheFullTextDoesNot) {
    const QString path = QStringLiteral("/plans/s.md");
    // The first argument says whether the plan file exists: false leads to creating it with Write,
    // true to changing it with Edit.
    const QString created = tl::buildPlanModeSubAgentInstructions(false, path);
    EXPECT_TRUE(created.startsWith(QStringLiteral("Plan mode is active.")));
    // The expected string spans the heading and the sentence after it, so it also fixes that the
    // plan file section follows directly on "Instead, you should:".
    EXPECT_TRUE(created.contains(QStringLiteral("Instead, you should:\n\n## Plan File Info:\nNo plan file exists yet. You "
                                                "should create your plan at /plans/s.md using the Write tool if you need to.")));
    EXPECT_TRUE(tl::buildPlanModeSubAgentInstructions(true, path)
                    .contains(QStringLiteral("using the Edit tool if you need to.")));
    EXPECT_TRUE(created.endsWith(QStringLiteral("before proceeding.")));
    // The clause "if you need to" is what makes the edit optional, so the full text must not
    // contain it.
    EXPECT_FALSE(tl::buildPlanModeFullInstructions(false, path).contains(QStringLiteral("if you need to")));
}

}  // namespace

}  // namespace TL_UNITY_ID
