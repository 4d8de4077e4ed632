#pragma once
// A set of root directories with a containment test that sees through symbolic links: a path
// is inside only when both its written form and its link-resolved form lie below some root.
// Building a set and calling contains() make blocking file-system calls (link resolution).
#include <QString>
#include <QStringList>

namespace tl {

class WorkingDirSet {
public:
    WorkingDirSet() = default;
    explicit WorkingDirSet(const QStringList &roots);

    /// The roots exactly as given, in order; for naming them in messages.
    const QStringList &roots() const { return _roots; }
    /// Every canonical form of every root, duplicates removed, first occurrence kept.
    const QStringList &canonicalRoots() const { return _canonicalRoots; }

    /// True when every canonical form of `path` equals a root or lies below one; false for "".
    bool contains(const QString &path) const;

    bool operator==(const WorkingDirSet &) const = default;

private:
    bool insideAnyRoot(const QString &form) const;

    QStringList _roots;
    QStringList _canonicalRoots;
};

}  // namespace tl
