#pragma once
// The environment facts of one turn and the per-turn attachments built from them: developer
// environment, work environment, MCP instructions (announced once, withdrawn on disconnect),
// MCP failures and pending approvals, inventory, runtime context and the staleness hint.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include "types/attachment.h"
#include "types/message.h"

namespace tl {

/// One connected MCP server's instructions (cut to 2048 characters by `make`).
struct McpInstructionBlock {
    QString serverName;
    QString instructions;
    static McpInstructionBlock make(const QString &serverName, const QString &instructions);
    bool operator==(const McpInstructionBlock &) const = default;
};

/// A configured MCP server that failed or needs authentication.
struct McpFailureBlock {
    QString serverName;
    QString message;
    bool operator==(const McpFailureBlock &) const = default;
};

struct EnvSnapshot {
    MessageList messages;
    QDateTime now = QDateTime::currentDateTime();
    std::optional<QString> user;
    std::optional<QString> model;
    std::optional<QString> inventorySummary;
    /// The work environment manager's attachment text (none: nothing deployed).
    std::optional<QString> workEnvironment;
    std::vector<McpInstructionBlock> mcpInstructions;
    bool devEnvironment = false;
    QStringList mcpStdioServers;
    QString workingDirectory;
    bool isGitRepo = false;
    std::optional<QString> projectInstructionsDir;
    QStringList additionalWorkingDirectories;
    std::optional<QString> platform;
    std::optional<QString> shell;
    std::optional<QString> osVersion;
    /// Data sets changed since the previous turn by anything but the agent's own writes, sorted.
    QStringList changedData;
    std::vector<McpFailureBlock> mcpFailures;
    QStringList mcpPendingApprovals;
    /// The device's runtime line ("- Device: …"), when the device identity is known.
    std::optional<QString> deviceRuntimeLine;
};

std::optional<Attachment> buildDevEnvironment(const EnvSnapshot &snapshot);
std::optional<Attachment> buildWorkEnvironment(const EnvSnapshot &snapshot);
std::optional<Attachment> buildMcpInstructions(const EnvSnapshot &snapshot);
std::optional<Attachment> buildMcpFailures(const EnvSnapshot &snapshot);
std::optional<Attachment> buildMcpPendingApprovals(const EnvSnapshot &snapshot);
std::optional<Attachment> buildInventorySummary(const EnvSnapshot &snapshot);
Attachment buildRuntimeContext(const EnvSnapshot &snapshot);
std::optional<Attachment> buildStalenessHint(const EnvSnapshot &snapshot);

/// The MCP servers to announce and to withdraw, judged against the delta attachments already in
/// `messages`; none when nothing changed.
std::optional<McpInstructionsDeltaAttachment> getMcpInstructionsDelta(const std::vector<McpInstructionBlock> &blocks,
                                                                      const MessageList &messages);

/// The base attachments of a turn, in order, each only when it has content.
std::vector<Attachment> buildPromptAttachments(const EnvSnapshot &snapshot, bool includeMcp);

}  // namespace tl
