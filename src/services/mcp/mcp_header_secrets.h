#pragma once
// The values of remote MCP servers' request headers (access tokens, API keys) live in secure
// storage, an owner-only file when none answers, as the custom model keys do; the user's and
// the local scope's configuration files hold a reference in a value's place. A project's shared
// configuration file belongs to the project and is left as it is written.
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "services/mcp/mcp_config.h"

namespace tl {

class CustomModelKeyStore;
class McpConfigLoader;

class McpHeaderSecrets {
public:
    /// `fallbackFile`: the owner-only file used when secure storage does not answer.
    explicit McpHeaderSecrets(QString fallbackFile);
    ~McpHeaderSecrets();

    static bool isReference(const QString &value);
    /// The scopes whose files keep references only: the user's and this device's local one.
    static bool keepsSecrets(ConfigScope scope);
    /// Whether a server of such a scope still holds a header value in the clear.
    static bool hasClearValues(const McpServerConfig &config);

    /// The headers with every value stored and replaced by a reference (references and empty
    /// values stay as they are). Fails when nothing could store the values.
    QCoro::Task<McpStringMap> store(McpStringMap headers);
    /// The headers with each reference replaced by its stored value; a header whose value is
    /// gone is left out (and logged).
    QCoro::Task<McpStringMap> resolve(McpStringMap headers, QString serverName);
    /// Moves the clear values of the user's and the local scope's files into secure storage and
    /// writes references in their place. True when a file was rewritten.
    QCoro::Task<bool> migrate(const McpConfigLoader &loader);

private:
    std::unique_ptr<CustomModelKeyStore> _store;
};

}  // namespace tl
