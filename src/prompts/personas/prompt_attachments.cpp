/*
 * Turns a snapshot of the current turn into the attachments that tell the model about its
 * surroundings. Each builder reads the snapshot and returns nothing when its part does not apply,
 * except the runtime context, which is always produced. buildPromptAttachments calls them in a
 * fixed order and keeps the results that exist. Most builders state the full current facts on each
 * call; the MCP instructions instead send only what changed against the deltas already recorded in
 * the conversation's messages.
 */
#include "prompts/personas/prompt_attachments.h"

#include <QLocale>
#include <QSet>
#include <QTimeZone>

#include <algorithm>

namespace tl {

namespace {

// Counted in UTF-16 code units, as QString::size() does, and without the truncation marker.
constexpr int kMaxMcpInstructionChars = 2048;

Attachment promptTextAttachment(const char *type, const QString &content) {
    return TextAttachment{QString::fromLatin1(type), content};
}

}  // namespace

// Cuts long server instructions before they enter a block. A text of 2048 units passes unchanged;
// one of 2049 keeps its first 2048 and gains the 13-unit marker, so the result can be longer than
// the limit.
McpInstructionBlock McpInstructionBlock::make(const QString &serverName, const QString &instructions) {
    if (instructions.size() <= kMaxMcpInstructionChars) return {serverName, instructions};
    return {serverName, instructions.left(kMaxMcpInstructionChars) + QStringLiteral("… [truncated]")};
}

// The first three lines are always present once the dev environment applies; the rest appear only
// when their data exists. For the optional values it is presence that counts, not whether the text
// is empty.
std::optional<Attachment> buildDevEnvironment(const EnvSnapshot &s) {
    if (!s.devEnvironment) return std::nullopt;
    QStringList lines{QStringLiteral("# Environment (this turn)"), QStringLiteral("- Working directory: ") + s.workingDirectory,
                      QStringLiteral("- Is directory a git repo: ") + (s.isGitRepo ? QStringLiteral("Yes") : QStringLiteral("No"))};
    if (!s.additionalWorkingDirectories.isEmpty()) {
        lines << QStringLiteral("- Additional working directories:");
        for (const QString &dir : s.additionalWorkingDirectories) lines << QStringLiteral("  - ") + dir;
    }
    if (!s.mcpStdioServers.isEmpty())
        lines << QStringLiteral("- MCP stdio servers (") + s.mcpStdioServers.join(QStringLiteral(", ")) +
                     QStringLiteral(") run with this working directory — relative-path file outputs of their tools "
                                    "(screenshots, saved files) land under it.");
    if (s.projectInstructionsDir)
        lines << QStringLiteral("- Project instructions directory: ") + *s.projectInstructionsDir +
                     QStringLiteral("\n  (holds project-specific files: INSTRUCTIONS.md, rules/, skills/, commands/, and "
                                    "local workspace state)");
    if (s.platform) lines << QStringLiteral("- Platform: ") + *s.platform;
    if (s.shell) lines << QStringLiteral("- Shell: ") + *s.shell;
    if (s.osVersion) lines << QStringLiteral("- OS Version: ") + *s.osVersion;
    return promptTextAttachment("dev_environment", lines.join(QLatin1Char('\n')));
}

std::optional<Attachment> buildWorkEnvironment(const EnvSnapshot &s) {
    // Text made only of whitespace counts as absent, but other text is sent as it is, without
    // trimming.
    if (!s.workEnvironment || s.workEnvironment->trimmed().isEmpty()) return std::nullopt;
    return promptTextAttachment("work_environment", *s.workEnvironment);
}

// Compares the servers known now with those the conversation has already announced, and returns
// nothing when the two sets agree. With A and B announced and B and C current, C is added with its
// text and A is removed. Only names are compared, so new instructions under an announced name
// produce no delta.
std::optional<McpInstructionsDeltaAttachment> getMcpInstructionsDelta(const std::vector<McpInstructionBlock> &blocks,
                                                                      const MessageList &messages) {
    // Announced names are recomputed from the conversation itself, so they survive a restart.
    QStringList announced;
    for (const MessagePtr &message : messages) {
        const auto *attachment = message->as<AttachmentMessage>();
        if (!attachment) continue;
        const auto *delta = std::get_if<McpInstructionsDeltaAttachment>(&attachment->attachment.kind());
        if (!delta) continue;
        // Deltas are replayed in message order, additions before removals, so a server that was
        // added, removed and added again ends as announced.
        for (const QString &name : delta->addedNames)
            if (!announced.contains(name)) announced << name;
        for (const QString &name : delta->removedNames) announced.removeAll(name);
    }
    QStringList currentNames;
    QHash<QString, QString> currentText;
    for (const McpInstructionBlock &block : blocks) {
        // A server name that occurs twice is listed once, at its first position, while the insert
        // below lets the later text win.
        if (!currentText.contains(block.serverName)) currentNames << block.serverName;
        currentText.insert(block.serverName, QStringLiteral("## ") + block.serverName + QLatin1Char('\n') + block.instructions);
    }
    QStringList added;
    for (const QString &name : currentNames)
        if (!announced.contains(name)) added << name;
    QStringList removed;
    for (const QString &name : announced)
        if (!currentText.contains(name)) removed << name;
    if (added.isEmpty() && removed.isEmpty()) return std::nullopt;
    // Sorting makes the delta independent of the order in which servers arrive. By code units,
    // upper-case ASCII comes before lower-case, so "Zoo" precedes "alpha".
    std::sort(added.begin(), added.end());  // QString's operator< compares code units
    std::sort(removed.begin(), removed.end());
    McpInstructionsDeltaAttachment delta;
    delta.addedNames = added;
    // Built from the sorted names, so the block at each index belongs to the name at the same
    // index in addedNames.
    for (const QString &name : added) delta.addedBlocks << currentText.value(name);
    delta.removedNames = removed;
    return delta;
}

// The result has to end up among the conversation's messages; until a delta is found there, the
// next call announces the same servers again.
std::optional<Attachment> buildMcpInstructions(const EnvSnapshot &s) {
    if (auto delta = getMcpInstructionsDelta(s.mcpInstructions, s.messages)) return Attachment(*delta);
    return std::nullopt;
}

// Lists all current failures each time, with no comparison against earlier turns, so a failure is
// repeated for as long as the snapshot contains it.
std::optional<Attachment> buildMcpFailures(const EnvSnapshot &s) {
    if (s.mcpFailures.empty()) return std::nullopt;
    QStringList lines;
    for (const McpFailureBlock &failure : s.mcpFailures)
        lines << QStringLiteral("- ") + failure.serverName + QStringLiteral(": ") + failure.message;
    return promptTextAttachment("mcp_failures",
                          QStringLiteral("# MCP Server Connection Issues\n\nThe following configured MCP servers are not "
                                         "connected. Their tools are unavailable until the issue is resolved:\n\n") +
                              lines.join(QLatin1Char('\n')));
}

std::optional<Attachment> buildMcpPendingApprovals(const EnvSnapshot &s) {
    if (s.mcpPendingApprovals.isEmpty()) return std::nullopt;
    QStringList lines;
    for (const QString &name : s.mcpPendingApprovals) lines << QStringLiteral("- ") + name;
    return promptTextAttachment("mcp_pending_approvals",
                          QStringLiteral("# MCP Servers Awaiting Approval\n\nThe following project-shared MCP servers have "
                                         "not been approved by the user yet. Their tools are unavailable — do not call "
                                         "them. The user can approve them in Settings → MCP:\n\n") +
                              lines.join(QLatin1Char('\n')));
}

std::optional<Attachment> buildInventorySummary(const EnvSnapshot &s) {
    if (!s.inventorySummary || s.inventorySummary->isEmpty()) return std::nullopt;
    return promptTextAttachment("inventory",
                          QStringLiteral("# User Inventory (this turn)\n") + *s.inventorySummary +
                              QStringLiteral("\nCall `query_inventory` before suggesting any purchase — the user may\n"
                                             "already own a suitable pesticide / fertilizer / container / tool /\n"
                                             "substrate. Filter by `targets`/`category`/`keyword` as appropriate."));
}

// Returns a plain attachment rather than an optional, since the date and time zone exist for every
// turn. Date and zone both come from the snapshot's time, not from the clock.
Attachment buildRuntimeContext(const EnvSnapshot &s) {
    // A fixed locale keeps the day and month names English whatever the system language is:
    // 2025-03-09 is followed by "Sunday, March 9, 2025".
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QDate date = s.now.date();
    QString text = QStringLiteral("# Runtime Context\n- Today's date: **") + date.toString(QStringLiteral("yyyy-MM-dd")) +
                   QStringLiteral("**  (") + english.toString(date, QStringLiteral("dddd, MMMM d, yyyy")) +
                   QStringLiteral(")\n- Time zone: ") + s.now.timeZoneAbbreviation() + QLatin1Char('\n');
    if (s.deviceRuntimeLine) text += QStringLiteral("- Device: ") + *s.deviceRuntimeLine + QLatin1Char('\n');
    if (s.model) text += QStringLiteral("- Model: ") + *s.model + QLatin1Char('\n');
    // A missing user and an empty name both give the anonymous line. It closes the text, so it has
    // no newline, unlike the lines before it.
    if (s.user && !s.user->isEmpty())
        text += QStringLiteral("- User: `") + *s.user + QLatin1Char('`');
    else
        text += QStringLiteral("- User: (anonymous)");
    return promptTextAttachment("runtime_context", text);
}

std::optional<Attachment> buildStalenessHint(const EnvSnapshot &s) {
    if (s.changedData.isEmpty()) return std::nullopt;
    return promptTextAttachment("staleness_hint",
                          QStringLiteral("- Data changed since your last turn: ") + s.changedData.join(QStringLiteral(", ")));
}

// The order of the calls is the order of the attachments, and the list holds at least the runtime
// context. With includeMcp false no delta is computed, so servers not yet announced stay so and
// are picked up by a later call that includes them.
std::vector<Attachment> buildPromptAttachments(const EnvSnapshot &snapshot, bool includeMcp) {
    std::vector<Attachment> out;
    // Drops builders that returned nothing, so the calls below need no checks of their own.
    auto add = [&out](std::optional<Attachment> attachment) {
        if (attachment) out.push_back(std::move(*attachment));
    };
    add(buildDevEnvironment(snapshot));
    add(buildWorkEnvironment(snapshot));
    if (includeMcp) {
        add(buildMcpInstructions(snapshot));
        add(buildMcpFailures(snapshot));
        add(buildMcpPendingApprovals(snapshot));
    }
    add(buildInventorySummary(snapshot));
    out.push_back(buildRuntimeContext(snapshot));
    add(buildStalenessHint(snapshot));
    return out;
}

}  // namespace tl
