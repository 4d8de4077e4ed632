/*
 * Builds the protected-path glob lists from small tables and tests paths against them. The tables
 * are function-local statics made once on first use, while the list functions assemble a fresh
 * list on each call. The write list and the read list both include the secret-file globs, so an
 * entry added there changes both. Matching puts the glob into canonical form but takes the path as
 * given, so callers must canonicalise the path first.
 */
#include "utils/permissions/dangerous_paths.h"

#include "utils/fs_paths.h"
#include "utils/permissions/shell_rule_matching.h"

namespace tl {
namespace {

const QStringList &secretFileGlobs() {
    static const QStringList kGlobs{
        QStringLiteral("**/.env"),        QStringLiteral("**/.env.*"),          QStringLiteral("**/id_rsa"),
        QStringLiteral("**/id_rsa.pub"),  QStringLiteral("**/id_ed25519"),      QStringLiteral("**/id_ed25519.pub"),
        QStringLiteral("**/id_ecdsa"),    QStringLiteral("**/*.pem"),           QStringLiteral("**/*.key"),
        QStringLiteral("**/*.pfx"),       QStringLiteral("**/*.p12"),           QStringLiteral("**/.aws/credentials"),
        QStringLiteral("**/.aws/config"), QStringLiteral("**/.gnupg/**"),       QStringLiteral("**/.ssh/**"),
        QStringLiteral("**/.docker/config.json"),
    };
    return kGlobs;
}

const QStringList &secretFileNames() {
    static const QStringList kNames{
        QStringLiteral(".env"),      QStringLiteral(".env.local"), QStringLiteral(".env.development"),
        QStringLiteral(".env.production"), QStringLiteral(".env.staging"), QStringLiteral("id_rsa"),
        QStringLiteral("id_ed25519"), QStringLiteral("id_ecdsa"),  QStringLiteral("shadow"),
        QStringLiteral("passwd"),    QStringLiteral("sudoers"),    QStringLiteral("wallet.dat"),
    };
    return kNames;
}

const QStringList &sensitiveConfigDirs() {
    static const QStringList kDirs{QStringLiteral(".git"), QStringLiteral(".vscode"), QStringLiteral(".idea"),
                                   QStringLiteral(".zazova")};
    return kDirs;
}

const QStringList &sensitiveConfigFiles() {
    static const QStringList kFiles{
        QStringLiteral(".gitconfig"), QStringLiteral(".gitmodules"), QStringLiteral(".bashrc"),
        QStringLiteral(".bash_profile"), QStringLiteral(".zshrc"), QStringLiteral(".zprofile"),
        QStringLiteral(".profile"),   QStringLiteral(".ripgreprc"),  QStringLiteral(".mcp.json"),
        QStringLiteral(".zazova.json"),
    };
    return kFiles;
}

const QStringList &protectedDataFolders() {
    static const QStringList kFolders{QStringLiteral("sessions")};
    return kFolders;
}

}  // namespace

QStringList sensitiveWriteGlobs() {
    QStringList globs;
    for (const QString &dir : sensitiveConfigDirs()) globs << QStringLiteral("**/") + dir + QStringLiteral("/**");
    globs << secretFileGlobs();
    for (const QString &file : sensitiveConfigFiles()) globs << QStringLiteral("**/") + file;
    return globs;
}

QStringList readExcludeGlobs() {
    QStringList globs = secretFileGlobs();
    for (const QString &name : secretFileNames()) globs << QStringLiteral("**/") + name;
    return globs;
}

QStringList tlProtectedWriteGlobs() {
    QStringList globs;
    for (const QString &folder : protectedDataFolders())
        globs << QStringLiteral("**/user_*/projects/*/") + folder + QStringLiteral("/**");
    globs << QStringLiteral("**/user_*/projects/*/memory/MEMORY.md")
          << QStringLiteral("**/user_*/projects/*/agent-memory-snapshots/**");
    return globs;
}

bool matchesPathGlob(const QString &glob, const QString &canonicalPath) {
    // The glob passes through the same canonical step as the path, so a spelling difference that
    // this step removes cannot prevent a match.
    return matchWildcardPattern(FsPaths::canon(glob), canonicalPath, false);
}

bool matchesSensitiveWritePath(const QString &path) {
    for (const QString &glob : sensitiveWriteGlobs()) {
        if (matchesPathGlob(glob, path)) return true;
        // A protected folder counts as inside itself: removing or replacing ".git" touches
        // everything that "**/.git/**" protects.
        if (glob.endsWith(QLatin1String("/**")) && matchesPathGlob(glob, path + QLatin1Char('/'))) return true;
    }
    return false;
}

}  // namespace tl
