#include "utils/permissions/working_dir_set.h"

#include "utils/fs_paths.h"

namespace tl {

WorkingDirSet::WorkingDirSet(const QStringList &roots) : _roots(roots) {
    for (const QString &root : roots)
        for (const QString &form : FsPaths::canonForms(root))
            if (!_canonicalRoots.contains(form)) _canonicalRoots.append(form);
}

bool WorkingDirSet::contains(const QString &path) const {
    if (path.isEmpty()) return false;
    // A link inside a root whose target lies outside every root must not count as inside.
    for (const QString &form : FsPaths::canonForms(path))
        if (!insideAnyRoot(form)) return false;
    return true;
}

bool WorkingDirSet::insideAnyRoot(const QString &form) const {
    for (const QString &root : _canonicalRoots) {
        if (form == root) return true;
        if (form.startsWith(root.endsWith(u'/') ? root : root + u'/')) return true;
    }
    return false;
}

}  // namespace tl
