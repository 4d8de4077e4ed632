#pragma once
// The four kinds of long-term memory note and the two folders notes live in.
#include <QString>

#include <optional>

namespace tl {

enum class MemoryType { user, feedback, project, reference };

/// The member's name ("user", "feedback", "project", "reference").
QString memoryTypeName(MemoryType type);
/// The type whose name equals the value once trimmed and lower-cased; none for anything else.
std::optional<MemoryType> parseMemoryType(const std::optional<QString> &value);

/// `user`: the signed-in user's notes of one project; `community`: one folder shared by every
/// user and project on this machine.
enum class MemoryScope { user, community };

QString memoryScopeName(MemoryScope scope);

}  // namespace tl
