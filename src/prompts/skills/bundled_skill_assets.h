#pragma once
// The texts of the skills shipped with the application, by their asset path.
#include <QString>

#include <optional>

namespace tl {

/// The asset's text, or none when the application ships no such asset.
std::optional<QString> loadBundledSkillAsset(const QString &assetPath);

}  // namespace tl
