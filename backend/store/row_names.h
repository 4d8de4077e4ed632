#pragma once
// Names that devices turn into folders and files: a project id, a sub-agent's type, a memory
// file's name, a project file's relative path. A device writes what it pulls below its own
// folders, so the service keeps out what could lead elsewhere or that no file system takes.
#include <QString>

#include <optional>

namespace tl::backend {

/// Longer names are refused: no file system takes much more in one name.
constexpr int kMaxPlainNameLength = 200;

/// Why `name` (the value of `column`) is no plain folder or file name: empty, "." or "..", a
/// slash, backslash, colon or control character in it, or longer than kMaxPlainNameLength.
/// None when it is one.
std::optional<QString> plainNameProblem(const QString &column, const QString &name);
/// Why `name` cannot be an id that devices make a folder of: beside `plainNameProblem`, a name
/// that a common file system takes for another one (surrounding spaces, a trailing dot, a
/// character that looks like a slash, a device name such as "con" or "com1.txt"). None when it
/// can be.
std::optional<QString> folderIdProblem(const QString &column, const QString &name);
/// Why `path` is no relative path of plain names joined by "/"; none when it is one.
std::optional<QString> relativePathProblem(const QString &column, const QString &path);

}  // namespace tl::backend
