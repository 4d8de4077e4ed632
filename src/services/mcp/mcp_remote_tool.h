#pragma once
// One tool of a connected MCP server as an agent tool named "mcp__" + server + "__" + tool: the
// server's description and schema, predicates from its annotations, the call forwarded with
// progress and cancellation, one recovery from a lost session, the server's "open this URL
// first" refusals answered through the user, and the result turned into the model's text,
// saved files and a follow-up image message.
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_output_storage.h"
#include "services/mcp/progress_reporter.h"
#include "tool.h"

namespace tl {

/// The tool's server session may be reused; it failed with this error.
using McpFailureCallback = std::function<void(const QString &serverName, std::exception_ptr error)>;
using McpClientGetter = std::function<QCoro::Task<std::shared_ptr<McpClient>>()>;
/// Shows a URL step to the user and answers the final action ("accept", "decline", "cancel").
using McpUrlCompletionWaiter = std::function<QCoro::Task<QString>(QString serverName, QString message, QString url,
                                                                   std::optional<QString> elicitationId)>;

/// One URL step a server asks for before a call can go on.
struct McpUrlElicitation {
    QString elicitationId;
    QString message;
    QString url;
    bool operator==(const McpUrlElicitation &) const = default;
};

struct McpRemoteToolOptions {
    std::optional<std::chrono::milliseconds> timeout;
    McpClientGetter clientGetter;
    McpToolDescriptor descriptor;
    McpFailureCallback onFailure;
    McpContentSaver contentSaver;
    McpProgressReporter *progressReporter = nullptr;
    QString serverName;
    QString toolName;
    McpUrlCompletionWaiter urlCompletionWaiter;
    McpClientGetter ensureConnected;
    bool isStreamableHttp = false;
};

class McpRemoteTool : public AiTool {
public:
    explicit McpRemoteTool(McpRemoteToolOptions options);

    QString name() const override { return _name; }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    ToolDisplayKind displayKind() const override;
    bool isConcurrencySafe() const override { return _annotationTrue("readOnlyHint"); }
    bool isDestructive() const override { return _annotationTrue("destructiveHint"); }
    QString userFacingName(const Json &input) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    QString formatToolResult(const Json &data) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    QCoro::Task<ToolOutcome> execute(Json input) override;

    const QString &serverName() const { return _o.serverName; }
    const QString &toolName() const { return _o.toolName; }
    const McpToolDescriptor &descriptor() const { return _o.descriptor; }

    /// The URL steps carried by a -32042 refusal (the list form, else the single form).
    static std::vector<McpUrlElicitation> parseUrlElicitations(const JsonRpcError &error, const QString &serverName);
    /// Cut to 100000 characters with the truncation notice when longer.
    static QString truncateMcpText(const QString &text);

private:
    static bool _contentContainsImages(const std::vector<Json> &content);

    // The steps of a call.
    Json _resultEnvelope(const McpToolCallResult &result) const;
    ToolOutcome _envelopeWithAttachments(const McpToolCallResult &result) const;
    QString _applyLargeOutputPolicy(const QString &text, const std::optional<QString> &schema, McpResultType type,
                                    const std::optional<Json> &persistPayloadBlocks = std::nullopt, int imageCount = 0,
                                    bool hasImages = false) const;

    bool _annotationTrue(const char *key) const;
    QCoro::Task<ToolOutcome> _runWithAttachments(Json input, AbortSignalPtr parentSignal);
    QCoro::Task<std::shared_ptr<McpClient>> _connectedClient();
    QCoro::Task<McpToolCallResult> _callWithUrlElicitationRetry(std::shared_ptr<McpClient> client, Json arguments,
                                                                AbortSignalPtr signal, std::optional<QString> id);
    QCoro::Task<McpToolCallResult> _callToolOnce(std::shared_ptr<McpClient> client, Json arguments, AbortSignalPtr signal,
                                                 std::optional<QString> id);
    bool _isSessionFailure(const std::exception_ptr &error) const;

    McpRemoteToolOptions _o;
    QPointer<McpProgressReporter> _reporter;
    QString _name;
};

}  // namespace tl
