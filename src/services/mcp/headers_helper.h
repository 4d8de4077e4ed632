#pragma once
// Extra HTTP headers for a remote MCP server printed by the user's own command (typically
// short-lived credentials). The command runs once per connection attempt; it never fails the
// connection: every problem is reported in the result and the headers are then empty.
#include <QString>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/mcp/mcp_config.h"

namespace tl {

struct HeadersHelperResult {
    McpStringMap headers;
    std::optional<QString> error;
};

class HeadersHelper {
public:
    static constexpr std::chrono::milliseconds kTimeLimit{10000};
    /// Runs `command` through the shell with the server's name and URL in its environment.
    /// The whole process group is killed when it outlives `limit`.
    static QCoro::Task<HeadersHelperResult> run(QString command, QString serverName, QString serverUrl,
                                                std::chrono::milliseconds limit = kTimeLimit);
    /// Turns the helper's standard output into headers (the steps after a clean exit).
    static HeadersHelperResult parseOutput(const QString &stdoutText);
};

}  // namespace tl
