/*
 * Builds the computed sections of the system prompt as text, or nothing when a section has no
 * content for the given context. The functions keep no state and do not call each other. They read
 * the context, and the session guidance also reads feature flags, so a changed flag can alter its
 * text for the same context.
 */
#include "prompts/personas/prompt_sections.h"

#include <QStringList>

#include "constants/persona_prompts.h"
#include "feature_flags.h"
#include "prompts/personas/persona.h"

namespace tl {

std::optional<QString> buildSessionGuidance(const PromptContext &context) {
    namespace texts = persona_prompts;
    const bool agent = context.toolNames.contains(QStringLiteral("Agent"));
    const bool fork = isFeatureEnabled(QStringLiteral("fork_subagent"));
    QStringList items;
    if (context.hasPlanModeTool()) items << texts::guidancePlanMode();
    if (context.hasAskUserChoiceTool()) items << texts::guidanceAskUser();
    // With forking on, the fork text stands in for the sub-agent text, and the two search items
    // below are left out as well.
    if (agent) items << (fork ? texts::guidanceFork() : texts::guidanceSubAgents());
    if (agent && !fork) items << texts::guidanceDirectedSearch() << texts::guidanceExplore();
    if (context.hasAgentTool() && isFeatureEnabled(QStringLiteral("verification_agent")))
        items << texts::guidanceVerification();
    if (context.hasSkills()) items << texts::guidanceSkills() << texts::guidanceSkillShorthand();
    if (items.isEmpty()) return std::nullopt;
    // The heading brings the first bullet and the separator the others: items A and B end as "- A"
    // and "- B" on their own lines.
    return QStringLiteral("# Session-specific guidance\n- ") + items.join(QStringLiteral("\n- "));
}

std::optional<QString> buildLanguageSection(const PromptContext &context) {
    if (!context.language || context.language->isEmpty()) return std::nullopt;
    const QString &language = *context.language;
    return QStringLiteral("# Language\nAlways respond in ") + language + QStringLiteral(". Use ") + language +
           QStringLiteral(" for all explanations, comments, and communications with the user. Technical terms and "
                          "code identifiers should remain in their original form.");
}

std::optional<QString> buildMcpPlatform(const PromptContext &context) {
    if (!context.platform) return std::nullopt;
    const QString &platform = *context.platform;
    // The comparison is exact and lower-case; any other set value, such as "ios", gets the
    // desktop-only text.
    if (platform == u"macos" || platform == u"windows" || platform == u"linux")
        return QStringLiteral(
            "- MCP servers are configured by the user in Settings → MCP Servers (mcp.json). When a connected server "
            "advertises instructions, they appear in the MCP Server Instructions block.");
    return QStringLiteral(
        "- Model Context Protocol (MCP) is strictly a **Desktop-only feature** (available on macOS, Windows, Linux). "
        "MCP is disabled on mobile and web. If a user on a mobile device asks about MCP, tell them to configure it "
        "in the desktop app's settings.");
}

}  // namespace tl
