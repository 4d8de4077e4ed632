#pragma once
// Fetching plugin sources with git: a GitHub repository, any git URL, and one sub-folder of a
// repository. Without a working git the first two and unpinned sub-folders fall back to branch
// archives. Catalogue data never reaches git as an option: URLs must be HTTPS, HTTP, file or
// SSH addresses, refs must be valid ref names not starting with "-", commits 7–64 hex digits,
// and "--end-of-options" (or "--") stands before positional arguments where the command takes
// it ("checkout" would read it as a path, so it gets only a validated commit).
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/plugin_process_runner.h"

namespace tl {

QCoro::Task<void> installFromGitHub(QString repo, QString target, std::optional<QString> ref, std::optional<QString> sha);
QCoro::Task<void> installFromGit(QString url, QString target, std::optional<QString> ref, std::optional<QString> sha);
/// The commit checked out (none without git).
QCoro::Task<std::optional<QString>> installFromGitSubdir(QString url, QString target, QString path,
                                                         std::optional<QString> ref, std::optional<QString> sha);
QCoro::Task<ExecResult> gitClone(QString url, QString target, std::optional<QString> ref,
                                 std::optional<QString> sha = std::nullopt);

/// The URL unchanged, or PluginFormatError.
QString validateGitUrl(const QString &url);
QString resolveGitSubdirUrl(const QString &url);
/// The HTTPS clone URL of owner/repo on the GitHub host.
QString githubCloneUrl(const QString &repo);

/// PluginFormatError "Invalid git ref: …" unless the ref is a valid ref name (the rules of
/// "git check-ref-format") that does not start with "-".
void validateGitRef(const QString &ref);
/// PluginFormatError "Invalid commit sha: …" unless 7 to 64 hexadecimal digits.
void validateGitSha(const QString &sha);

}  // namespace tl
