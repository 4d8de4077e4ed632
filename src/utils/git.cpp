#include "utils/git.h"

#include <QFileInfo>

#include "utils/fs_paths.h"

namespace tl {

std::optional<QString> findGitRoot(const QString &path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    QString current = canonical.isEmpty() ? FsPaths::normalize(QFileInfo(path).absoluteFilePath()) : canonical;
    while (true) {
        const QFileInfo dotGit(FsPaths::join(current, QStringLiteral(".git")));
        if (dotGit.isDir() || dotGit.isFile()) return current;
        const QString up = FsPaths::parent(current);
        if (up == current || up == u".") return std::nullopt;
        current = up;
    }
}

}  // namespace tl
