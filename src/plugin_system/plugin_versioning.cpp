/*
 * Tries the candidates in a fixed order and returns at the first usable one, so git is started
 * only when the manifest, the entry and the given commit all yield no text and a folder is known.
 * A commit passed in and one read from the folder end in the same shortening step, so the same
 * commit and source give the same text by either route.
 */
#include "plugin_system/plugin_versioning.h"

#include <QCryptographicHash>

#include "plugin_system/git_executable.h"
#include "plugin_system/plugin_process_runner.h"

namespace tl {

QString commitVersionText(const PluginSource &source, const QString &sha) {
    QString version = sha.left(12);
    // Two sub-folders of one commit would otherwise share a version. The path is normalised first,
    // so "./a/b/" and "a\b" both hash as "a/b".
    if (const auto *subdir = std::get_if<GitSubdirPluginSource>(&source)) {
        QString path = subdir->path;
        path.replace(u'\\', u'/');
        if (path.startsWith(QStringLiteral("./"))) path.remove(0, 2);
        while (path.endsWith(u'/')) path.chop(1);
        const QByteArray digest = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex();
        version += u'-' + QString::fromLatin1(digest.left(8));
    }
    return version;
}

QCoro::Task<QString> calculatePluginVersion(PluginSource source, QString fetchedFolder, std::optional<PluginManifest> manifest,
                                            std::optional<QString> entryVersion, std::optional<QString> gitCommitSha) {
    // An empty text counts as absent and falls through to the next candidate.
    if (manifest && manifest->version && !manifest->version->isEmpty()) co_return *manifest->version;
    if (entryVersion && !entryVersion->isEmpty()) co_return *entryVersion;
    if (gitCommitSha && !gitCommitSha->isEmpty()) co_return commitVersionText(source, *gitCommitSha);
    if (!fetchedFolder.isEmpty()) {
        auto reading = getGitCommitSha(fetchedFolder);
        const std::optional<QString> sha = co_await reading;
        if (sha) co_return commitVersionText(source, *sha);
    }
    co_return QStringLiteral("unknown");
}

QCoro::Task<std::optional<QString>> getGitCommitSha(QString folder) {
    auto choosing = gitExecutable();
    const QString git = co_await choosing;
    auto running = execFileNoThrow(git, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}, folder);
    const ExecResult result = co_await running;
    // A failed git run gives none rather than an error, which the version calculation turns into
    // "unknown".
    if (result.exitCode != 0) co_return std::nullopt;
    const QString sha = result.stdout_.trimmed();
    if (sha.isEmpty()) co_return std::nullopt;
    co_return sha;
}

}  // namespace tl
