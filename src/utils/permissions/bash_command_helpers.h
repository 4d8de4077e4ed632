#pragma once
// Small predicates on bash commands shared by several permission steps: does a segment run git,
// does it change directory (both after harmless wrappers are stripped), does a whole command
// change directory. Pure and synchronous.
#include <QString>

#include <optional>

namespace tl {

bool isNormalizedGitCommand(const QString &segment);
bool isNormalizedCdCommand(const QString &segment);
/// A "cd" to exactly `cwd` does not count; an unterminated quote gives false.
bool commandHasAnyCdFromString(const QString &command, const std::optional<QString> &cwd);

}  // namespace tl
