#pragma once
// Unpacking an archive that came from outside (an update package, the data of a downloaded
// package) below one folder, so that nothing it holds is written, linked or changed outside
// that folder, however its entries are chained.
//
// Every entry is judged against what already lies on disk, entries written earlier included:
// - its name is relative, without a ".." segment, and no folder on its way is a link;
// - it never replaces a folder, and a folder entry never takes the place of a file or link;
// - a symbolic link is relative, its ".." segments all come first and climb no higher than the
//   folder; a link may name a link, since each one resolves inside the folder on its own;
// - a hard link names a regular file already written inside the folder;
// - only files, folders and links are written (no devices or pipes), without set-id bits.
// An entry that breaks a rule is not written; the caller hears of it and decides whether the
// rest goes on. Since no written link leads outside and no write passes through a link, links
// resolve inside the folder at every step, in whatever order the entries come.
#include <QString>
#include <QStringList>

#include <functional>

namespace tl {

enum class ArchiveFormat {
    zip,
    tar,  // compressed or not
};

struct ArchiveExtraction {
    /// Names the archive in error messages; the file name when empty.
    QString displayName;
    /// Runs before each entry (the extraction may run on a worker thread); whatever it throws
    /// ends the extraction.
    std::function<void()> checkpoint;
    /// Hears of each entry that is not written, with the reason; may throw to end the extraction.
    std::function<void(const QString &entry, const QString &reason)> refused;
};

/// Writes the entries of the archive at `archivePath` below `folder` (created when missing) and
/// gives the paths written, relative to the folder (folders left out). Throws StateError when the
/// archive cannot be read or an entry cannot be written.
QStringList extractArchiveBelow(const QString &archivePath, ArchiveFormat format, const QString &folder,
                                const ArchiveExtraction &extraction = {});

}  // namespace tl
