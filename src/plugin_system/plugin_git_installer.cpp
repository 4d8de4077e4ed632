#include "plugin_system/plugin_git_installer.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include "plugin_system/git_archive_fallback.h"
#include "plugin_system/git_executable.h"
#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_install_errors.h"

namespace tl {
namespace {

const QRegularExpression &githubRepoPattern() {
    static const QRegularExpression re(QStringLiteral("^[a-zA-Z0-9\\-_.]+/[a-zA-Z0-9\\-_.]+$"));
    return re;
}

const QString kEndOfOptions = QStringLiteral("--end-of-options");

QCoro::Task<ExecResult> pluginRunGit(QStringList arguments, std::optional<QString> cwd = std::nullopt) {
    auto choosing = gitExecutable();
    const QString git = co_await choosing;
    auto running = execFileNoThrow(git, arguments, cwd);
    co_return co_await running;
}

QString gitRefSuffix(const std::optional<QString> &ref) {
    return ref && !ref->isEmpty() ? QStringLiteral(" (ref: ") + *ref + u')' : QString();
}

void checkRefAndSha(const std::optional<QString> &ref, const std::optional<QString> &sha) {
    if (ref && !ref->isEmpty()) validateGitRef(*ref);
    if (sha && !sha->isEmpty()) validateGitSha(*sha);
}

// Replaces `target` by `folder` (same file system: siblings or the temporary folder). Only a
// real folder is moved: a link put in place would send later writes and deletes through it.
void gitMoveFolderInto(const QString &folder, const QString &target) {
    const QFileInfo info(folder);
    if (info.isSymLink() || !info.isDir()) throw PluginInstallError(QStringLiteral("Not a folder: ") + folder);
    deleteFolderQuietly(target);
    QDir().mkpath(QFileInfo(target).absolutePath());
    if (!QDir().rename(folder, target)) throw PluginInstallError(QStringLiteral("Cannot move ") + folder + QStringLiteral(" to ") + target);
}

}  // namespace

void validateGitRef(const QString &ref) {
    static const QRegularExpression forbidden(QStringLiteral("[\\x00-\\x20\\x7f~^:?*\\[\\\\]"));
    bool ok = !ref.isEmpty() && !ref.startsWith(u'-') && ref != u"@" && !ref.contains(forbidden) &&
              !ref.contains(QStringLiteral("..")) && !ref.contains(QStringLiteral("@{")) && !ref.contains(QStringLiteral("//")) &&
              !ref.startsWith(u'/') && !ref.endsWith(u'/') && !ref.endsWith(u'.');
    if (ok) {
        for (const QString &component : ref.split(u'/')) {
            if (component.startsWith(u'.') || component.endsWith(QStringLiteral(".lock"))) ok = false;
        }
    }
    if (!ok) throw PluginFormatError(QStringLiteral("Invalid git ref: ") + ref);
}

void validateGitSha(const QString &sha) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{7,64}$"));
    if (!hex.match(sha).hasMatch()) throw PluginFormatError(QStringLiteral("Invalid commit sha: ") + sha);
}

namespace {

bool _isSshUrl(const QString &url) {
    static const QRegularExpression ssh(QStringLiteral("^git@[a-zA-Z0-9.\\-]+:"));
    return ssh.match(url).hasMatch();
}

}  // namespace

QString validateGitUrl(const QString &url) {
    const QUrl parsed(url, QUrl::StrictMode);
    // "git@host:path" reads as a URL whose scheme is "git@host"; only a real scheme counts.
    const bool hasScheme = parsed.isValid() && !parsed.scheme().isEmpty() && url.contains(QStringLiteral("://"));
    if (hasScheme) {
        const QString scheme = parsed.scheme().toLower();
        if (scheme == u"https" || scheme == u"http" || scheme == u"file" || _isSshUrl(url)) return url;
        throw PluginFormatError(QStringLiteral("Invalid git URL protocol: ") + scheme +
                                QStringLiteral(". Only HTTPS, HTTP, file:// and SSH (git@) URLs are supported."));
    }
    if (_isSshUrl(url)) return url;
    throw PluginFormatError(QStringLiteral("Invalid git URL: ") + url);
}

QString githubCloneUrl(const QString &repo) {
    return QStringLiteral("https://") + gitHostNames().github + u'/' + repo + QStringLiteral(".git");
}

QString resolveGitSubdirUrl(const QString &url) {
    if (githubRepoPattern().match(url).hasMatch()) return githubCloneUrl(url);
    return validateGitUrl(url);
}

QCoro::Task<void> installFromGitHub(QString repo, QString target, std::optional<QString> ref, std::optional<QString> sha) {
    if (!githubRepoPattern().match(repo).hasMatch())
        throw PluginFormatError(QStringLiteral("Invalid GitHub repository format. Expected: owner/repo"));
    auto installing = installFromGit(githubCloneUrl(repo), target, ref, sha);
    co_await installing;
}

QCoro::Task<void> installFromGit(QString url, QString target, std::optional<QString> ref, std::optional<QString> sha) {
    validateGitUrl(url);
    checkRefAndSha(ref, sha);
    auto probing = checkGitAvailable();
    if (co_await probing) {
        auto cloning = gitClone(url, target, ref, sha);
        const ExecResult result = co_await cloning;
        if (result.exitCode != 0) throw PluginInstallError(QStringLiteral("Failed to clone repository: ") + result.stderr_);
        co_return;
    }
    if (sha && !sha->isEmpty()) throw PluginFormatError(QStringLiteral("Pinning a commit (\"sha\") requires git — install git first"));
    auto downloading = downloadAndExtractGitArchive(gitArchiveUrls(url, ref), target);
    co_await downloading;
}

QCoro::Task<ExecResult> gitClone(QString url, QString target, std::optional<QString> ref, std::optional<QString> sha) {
    validateGitUrl(url);
    checkRefAndSha(ref, sha);
    const bool pinned = sha && !sha->isEmpty();
    QStringList args{QStringLiteral("clone"), QStringLiteral("--depth"), QStringLiteral("1"),
                     QStringLiteral("--recurse-submodules"), QStringLiteral("--shallow-submodules")};
    if (ref && !ref->isEmpty()) args << QStringLiteral("--branch") << *ref;
    if (pinned) args << QStringLiteral("--no-checkout");
    args << kEndOfOptions << url << target;
    auto cloning = pluginRunGit(args);
    const ExecResult clone = co_await cloning;
    if (clone.exitCode != 0 || !pinned) co_return clone;
    auto fetching = pluginRunGit({QStringLiteral("fetch"), QStringLiteral("--depth"), QStringLiteral("1"), kEndOfOptions,
                            QStringLiteral("origin"), *sha},
                           target);
    const ExecResult fetch = co_await fetching;
    if (fetch.exitCode != 0) {
        auto unshallowing = pluginRunGit({QStringLiteral("fetch"), QStringLiteral("--unshallow")}, target);
        const ExecResult unshallow = co_await unshallowing;
        if (unshallow.exitCode != 0) co_return unshallow;
    }
    auto checkingOut = pluginRunGit({QStringLiteral("checkout"), *sha}, target);
    co_return co_await checkingOut;
}

QCoro::Task<std::optional<QString>> installFromGitSubdir(QString url, QString target, QString path,
                                                         std::optional<QString> ref, std::optional<QString> sha) {
    checkRefAndSha(ref, sha);
    const QString resolved = resolveGitSubdirUrl(url);
    const QString targetPath = QDir::cleanPath(QFileInfo(target).absoluteFilePath());
    // A sub-folder that would leave the repository is refused before anything is fetched.
    validatePathWithinBase(targetPath + QStringLiteral(".clone"), path);
    auto probing = checkGitAvailable();
    if (co_await probing) {
        const QString clone = targetPath + QStringLiteral(".clone");
        deleteFolderQuietly(clone);
        QStringList args{QStringLiteral("clone"), QStringLiteral("--depth"), QStringLiteral("1"), QStringLiteral("--filter=tree:0"),
                         QStringLiteral("--no-checkout")};
        if (ref && !ref->isEmpty()) args << QStringLiteral("--branch") << *ref;
        args << kEndOfOptions << resolved << clone;
        auto cloning = pluginRunGit(args);
        const ExecResult cloned = co_await cloning;
        if (cloned.exitCode != 0) {
            deleteFolderQuietly(clone);
            throw PluginInstallError(QStringLiteral("Failed to clone repository for git-subdir source: ") + cloned.stderr_);
        }
        std::optional<QString> answer;
        QString failure;
        bool formatFailure = false;
        // Each step runs only while the ones before it succeeded; the clone goes either way.
        auto sparse = pluginRunGit({QStringLiteral("sparse-checkout"), QStringLiteral("set"), QStringLiteral("--cone"), QStringLiteral("--"), path},
                             clone);
        const ExecResult sparseResult = co_await sparse;
        if (sparseResult.exitCode != 0)
            failure = QStringLiteral("git sparse-checkout set failed (git >= 2.25 required): ") + sparseResult.stderr_;
        if (failure.isEmpty() && !(sha && !sha->isEmpty())) {
            auto checkingOut = pluginRunGit({QStringLiteral("checkout"), QStringLiteral("HEAD")}, clone);
            const ExecResult checkout = co_await checkingOut;
            if (checkout.exitCode != 0) {
                failure = QStringLiteral("git checkout after sparse-checkout failed: ") + checkout.stderr_;
            } else {
                auto reading = pluginRunGit({QStringLiteral("rev-parse"), QStringLiteral("HEAD")}, clone);
                const ExecResult head = co_await reading;
                if (head.exitCode == 0 && !head.stdout_.trimmed().isEmpty()) answer = head.stdout_.trimmed();
            }
        } else if (failure.isEmpty()) {
            auto fetching = pluginRunGit({QStringLiteral("fetch"), QStringLiteral("--depth"), QStringLiteral("1"), kEndOfOptions,
                                    QStringLiteral("origin"), *sha},
                                   clone);
            const ExecResult fetch = co_await fetching;
            if (fetch.exitCode != 0) {
                auto unshallowing = pluginRunGit({QStringLiteral("fetch"), QStringLiteral("--unshallow")}, clone);
                const ExecResult unshallow = co_await unshallowing;
                if (unshallow.exitCode != 0)
                    failure = QStringLiteral("Failed to fetch commit ") + *sha + QStringLiteral(": ") + unshallow.stderr_;
            }
            if (failure.isEmpty()) {
                auto checkingOut = pluginRunGit({QStringLiteral("checkout"), *sha}, clone);
                const ExecResult checkout = co_await checkingOut;
                if (checkout.exitCode != 0)
                    failure = QStringLiteral("Failed to checkout commit ") + *sha + QStringLiteral(": ") + checkout.stderr_;
                else answer = *sha;
            }
        }
        if (failure.isEmpty()) {
            try {
                const QString sub = validatePathWithinBase(clone, path);
                if (!QFileInfo(sub).isDir()) throw PluginInstallError(QString());
                gitMoveFolderInto(sub, targetPath);
            } catch (const PluginFormatError &e) {
                failure = e.message();
                formatFailure = true;
            } catch (const std::exception &) {
                failure = QStringLiteral("Subdirectory '") + path + QStringLiteral("' not found in repository ") + resolved + gitRefSuffix(ref);
            }
        }
        deleteFolderQuietly(clone);
        if (!failure.isEmpty()) {
            if (formatFailure) throw PluginFormatError(failure);
            throw PluginInstallError(failure);
        }
        co_return answer;
    }
    if (sha && !sha->isEmpty()) throw PluginFormatError(QStringLiteral("Pinning a commit (\"sha\") requires git — install git first"));
    const QString archive = targetPath + QStringLiteral(".tl_archive");
    try {
        auto downloading = downloadAndExtractGitArchive(gitArchiveUrls(resolved, ref), archive);
        co_await downloading;
        const QString sub = validatePathWithinBase(archive, path);
        if (!QFileInfo(sub).isDir())
            throw PluginFormatError(QStringLiteral("Subdirectory '") + path + QStringLiteral("' not found in repository ") + url + gitRefSuffix(ref));
        gitMoveFolderInto(sub, targetPath);
    } catch (...) {
        deleteFolderQuietly(archive);
        throw;
    }
    deleteFolderQuietly(archive);
    co_return std::nullopt;
}

}  // namespace tl
