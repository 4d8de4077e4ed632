#pragma once
// Unpacking an update package into a folder. The archive kind follows the file name (".zip",
// ".tar", ".tar.gz"/".tgz", ".tar.bz2"/".tbz", ".tar.xz"/".txz"). An entry with an absolute path,
// a ".." component, or a link that points outside the folder fails the whole unpacking before it
// is written, so nothing lands outside the folder.
#include <QString>

namespace tl {

/// Throws AppUpdateFormatError for an unsupported name, an unreadable archive or an unsafe entry.
void unpackUpdateArchive(const QString &archivePath, const QString &folder);

}  // namespace tl
