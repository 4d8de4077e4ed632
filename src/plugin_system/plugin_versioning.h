#pragma once
// The version under which a plugin is cached: the manifest's, else the catalogue entry's, else
// a shortened commit, else "unknown".
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/schemas.h"

namespace tl {

QCoro::Task<QString> calculatePluginVersion(PluginSource source, QString fetchedFolder, std::optional<PluginManifest> manifest,
                                            std::optional<QString> entryVersion,
                                            std::optional<QString> gitCommitSha = std::nullopt);

/// The trimmed output of "git rev-parse HEAD" in the folder, or none.
QCoro::Task<std::optional<QString>> getGitCommitSha(QString folder);

/// The version text of a commit: its first 12 characters, and for a git sub-folder source "-"
/// and 8 hex digits of the SHA-256 of the normalised sub-folder path.
QString commitVersionText(const PluginSource &source, const QString &sha);

}  // namespace tl
