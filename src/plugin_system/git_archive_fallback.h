#pragma once
// Fetching a git source without git: the GitHub and Gitee hosts serve a zip of a branch, which
// is downloaded, unpacked and moved where a clone would have gone. A pinned commit cannot be
// fetched this way; callers refuse it first.
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace tl {

/// The two hosts that serve branch archives, and where their archives are downloaded from.
struct GitHostNames {
    QString github = QStringLiteral("github.com");
    QString gitee = QStringLiteral("gitee.com");
    QString githubArchiveOrigin = QStringLiteral("https://github.com");
    QString giteeArchiveOrigin = QStringLiteral("https://gitee.com");
};
const GitHostNames &gitHostNames();
/// Tests point the archive downloads at a loopback server.
void setGitHostNamesForTesting(const GitHostNames &names);

/// One archive URL per ref to try ("main", then "master" without a ref); empty for other
/// hosts, SSH addresses and URLs without owner and repository.
QStringList gitArchiveUrls(const QString &url, const std::optional<QString> &ref);

/// The largest archive downloaded, as for a marketplace's zip.
inline constexpr qint64 kGitArchiveMaxBytes = qint64(256) << 20;

/// Downloads the first URL that works and puts its content (without a single wrapping folder)
/// at `target`. PluginFormatError without URLs; PluginInstallError when every URL failed, or at
/// once when an archive passes `maxBytes` (the transfer cut off, nothing left behind).
QCoro::Task<void> downloadAndExtractGitArchive(QStringList urls, QString target, qint64 maxBytes = kGitArchiveMaxBytes);

/// The folder itself, or the one sub-folder it holds alone (at most two levels down).
QString collapseSingleRoot(const QString &folder);

}  // namespace tl
