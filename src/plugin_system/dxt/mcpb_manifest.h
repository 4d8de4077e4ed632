#pragma once
// The manifest of an MCP bundle ("manifest.json" at the root of a .mcpb archive): its strict
// validation, and the stdio server configuration it describes once extracted, with the
// bundle's own substitution variables (${__dirname}, ${HOME}, ${user_config.key} …).
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

#include "plugin_system/plugin_user_config.h"
#include "services/mcp/mcp_config.h"
#include "utils/errors.h"
#include "utils/json.h"

namespace tl {

/// A bundle that cannot be used: an invalid manifest, an archive that breaks a limit, a failed
/// download. The text is what the plugin error shows.
class McpbError : public TlError {
public:
    using TlError::TlError;
};

struct McpbPlatformOverride {
    std::optional<QString> command;
    std::optional<QStringList> args;
    std::optional<McpStringMap> env;
    bool operator==(const McpbPlatformOverride &) const = default;
};

/// How to start the bundle's server ("server.mcp_config").
struct McpbMcpConfig {
    std::optional<QString> command;
    QStringList args;
    McpStringMap env;
    /// Platform name ("win32", "darwin", "linux") → override, in the order written.
    QList<QPair<QString, McpbPlatformOverride>> platformOverrides;
    bool operator==(const McpbMcpConfig &) const = default;
};

struct McpbServer {
    std::optional<McpbMcpConfig> mcpConfig;
    bool operator==(const McpbServer &) const = default;
};

struct McpbManifest {
    QString name;
    McpbServer server;
    std::optional<PluginUserConfigMap> userConfig;
    bool operator==(const McpbManifest &) const = default;
};

/// Throws McpbError with the fixed "Invalid manifest: …" texts, PluginFormatError /
/// PluginTypeError for bad user options, McpbError for a wrongly typed optional key.
McpbManifest parseAndValidateManifestFromBytes(const QByteArray &bytes);
McpbManifest parseAndValidateManifestFromText(const QString &text);

/// HOME, DESKTOP, DOCUMENTS, DOWNLOADS, in that order (empty values when HOME is unknown).
using McpbSystemDirectories = QList<QPair<QString, QString>>;
McpbSystemDirectories getSystemDirectories();

/// The name of this host in a manifest's "platform_overrides" ("win32", "darwin", "linux").
QString mcpbPlatformName();

/// The stdio server of an extracted bundle. `values` is the object of stored user values.
/// Throws McpbError when the manifest has no launch configuration or no command.
McpServerConfig getMcpConfigForManifest(const QString &extractionFolder, const McpbManifest &manifest,
                                        const McpbSystemDirectories &directories, const Json &values);

/// The bundle's text substitution against one folder, the system directories and the values.
class McpbSubstitution {
public:
    McpbSubstitution(QString folder, McpbSystemDirectories directories, Json values);
    QString substitute(const QString &text) const;
    /// An argument that is exactly one reference to a stored list becomes one argument per element.
    QStringList substituteArg(const QString &argument) const;

private:
    QString _folder;
    McpbSystemDirectories _directories;
    Json _values;
};

}  // namespace tl
