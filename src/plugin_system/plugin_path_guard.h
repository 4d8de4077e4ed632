#pragma once
// Paths a plugin names for its own files (MCP JSON files, bundles, language-server files) must
// stay inside the plugin's folder: no absolute paths, no "..", no symbolic link leading out.
#include <QString>

#include <optional>

namespace tl {

/// The path joined to the plugin folder when it stays inside it (also after resolving links
/// of an existing file); absent otherwise. Existence is not required.
std::optional<QString> pluginPathInside(const QString &pluginDir, const QString &relativePath);

}  // namespace tl
