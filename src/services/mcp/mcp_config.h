#pragma once
// The configured MCP servers: one server's record, where it came from, and the `${VAR}`
// expansion applied to configured values.
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace tl {

enum class McpTransport { stdio, sse, http, ws };
enum class ConfigScope { user, project, local, enterprise, dynamic };

QString mcpTransportName(McpTransport transport);
QString configScopeName(ConfigScope scope);
/// "ConfigScope." followed by the value's name, as messages show it.
QString configScopeText(ConfigScope scope);

/// A server entry that cannot be read (wrong member kinds, unknown transport).
class McpConfigFormatError : public std::runtime_error {
public:
    explicit McpConfigFormatError(const QString &message) : std::runtime_error(message.toStdString()), _message(message) {}
    const QString &message() const { return _message; }

private:
    QString _message;
};

struct McpOAuthConfig {
    std::optional<QString> clientId;
    std::optional<qint64> callbackPort;
    std::optional<QString> authServerMetadataUrl;
    bool operator==(const McpOAuthConfig &) const = default;
    Json toJson() const;
    /// Throws McpConfigFormatError for a member of the wrong kind.
    static McpOAuthConfig fromJson(const Json &json);
};

/// An ordered list of name/value pairs; names are unique.
using McpStringMap = std::vector<std::pair<QString, QString>>;

struct McpServerConfig {
    McpTransport transport = McpTransport::stdio;
    ConfigScope scope = ConfigScope::user;
    std::optional<QString> command;
    QStringList args;
    McpStringMap env;
    std::optional<QString> url;
    McpStringMap headers;
    std::optional<QString> headersHelper;
    std::optional<McpOAuthConfig> oauth;
    std::optional<qint64> timeoutMs;
    bool disabled = false;

    bool operator==(const McpServerConfig &) const = default;
    /// A copy that differs only in `disabled`.
    McpServerConfig copyWith(bool disabledValue) const;
    Json toJson() const;
    /// Reads one entry object; throws McpConfigFormatError ("Unknown MCP transport: X" for an
    /// unmatched "type", a type message for a member of the wrong JSON kind).
    static McpServerConfig fromJson(const Json &json, ConfigScope scope);
};

/// Servers by name in their order.
using McpServerMap = std::vector<std::pair<QString, McpServerConfig>>;
/// Puts the server under `name`: replaces an entry of that name in its place, else appends.
void putServer(McpServerMap &map, const QString &name, const McpServerConfig &config);
const McpServerConfig *findServer(const McpServerMap &map, const QString &name);

struct McpConfig {
    McpServerMap servers;
    QString userConfigPath;
    QMap<ConfigScope, QString> scopePaths;
    McpServerMap pendingApproval;
    QStringList errors;
    bool operator==(const McpConfig &) const = default;
};

struct ExpandResult {
    QString value;
    QStringList missing;
    bool operator==(const ExpandResult &) const = default;
};

/// Replaces every `${NAME}` and `${NAME:-default}` from `overrides` (or, without them, the
/// process environment). A reference with neither a value nor a default stays as written and
/// its name is listed in `missing`.
ExpandResult expandEnvVarsInString(const QString &text, const std::optional<QMap<QString, QString>> &overrides = std::nullopt);

}  // namespace tl
