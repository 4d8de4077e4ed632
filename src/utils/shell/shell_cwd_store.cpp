#include "utils/shell/shell_cwd_store.h"

#include "utils/fs_paths.h"

#include <QDir>

namespace tl {

namespace {

QString absoluteNormalized(const QString &path) { return FsPaths::normalize(QDir(path).absolutePath()); }

// The shell reports its directory with symbolic links resolved; a root reached through a link
// must still contain it.
bool insideRoot(const QString &root, const QString &dir) {
    if (FsPaths::isWithin(root, dir)) return true;
    if (const auto real = FsPaths::realpathBestEffort(root)) return FsPaths::isWithin(*real, dir);
    return false;
}

}  // namespace

QString ShellCwdStore::resolve(const QString &root) {
    if (!_stored || _stored->isEmpty()) return root;
    const QString normalizedRoot = absoluteNormalized(root);
    if (insideRoot(normalizedRoot, *_stored)) return *_stored;
    _stored.reset();
    return root;
}

std::optional<QString> ShellCwdStore::update(const QString &root, const std::optional<QString> &newCwd) {
    if (!newCwd || newCwd->isEmpty()) return std::nullopt;
    const QString normalizedRoot = absoluteNormalized(root);
    const QString dir = absoluteNormalized(*newCwd);
    if (insideRoot(normalizedRoot, dir)) {
        _stored = dir;
        return std::nullopt;
    }
    _stored.reset();
    return QStringLiteral("Shell cwd was reset to ") + normalizedRoot;
}

}  // namespace tl
