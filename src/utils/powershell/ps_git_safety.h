#pragma once
// Whether a path written in a PowerShell command reaches the working directory's .git folder or
// the entries git treats as a repository (HEAD, objects, refs, hooks), seeing through the many
// ways PowerShell and Windows spell one path.
#include <QString>

#include <optional>

namespace tl {

bool isDotGitPathPS(const QString &argument, const QString &cwd);
bool isGitInternalPathPS(const QString &argument, const QString &cwd);
QString normalizeGitPathArg(const QString &argument);
QString resolveCwdReentry(const QString &path, const QString &cwd);
std::optional<QString> resolveEscapingPathToCwdRelative(const QString &path, const QString &cwd);

}  // namespace tl
