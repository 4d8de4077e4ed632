#pragma once
// Where a plugin's files really are. Paths a plugin names for its own files (MCP JSON files,
// bundles, language-server files, commands, skills, agents, hooks) must stay inside the
// plugin's folder: no absolute paths, no "..", no symbolic link leading out.
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl {

/// Whether `path` exists and its real location (links resolved) lies strictly inside the real
/// location of `folder`. Every reader of a plugin's component files asks this before reading.
bool realPathInside(const QString &folder, const QString &path);

/// The path joined to the plugin folder when it stays inside it (also after resolving links
/// of an existing file); absent otherwise. Existence is not required.
std::optional<QString> pluginPathInside(const QString &pluginDir, const QString &relativePath);
/// The JSON object in the plugin's own file at `relativePath`; absent when the path leaves the
/// folder, names no file, or the file cannot be read or holds no JSON object.
std::optional<Json> readPluginJsonObject(const QString &pluginDir, const QString &relativePath);

}  // namespace tl
