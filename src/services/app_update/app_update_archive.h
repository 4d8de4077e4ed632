#pragma once
// Unpacking an update package into a folder. The archive kind follows the file name (".zip",
// ".tar", ".tar.gz"/".tgz", ".tar.bz2"/".tbz", ".tar.xz"/".txz"). An entry that would land, or
// could lead, outside the folder (see utils/archive_extraction.h) fails the whole unpacking
// before it is written.
#include <QString>

namespace tl {

/// Throws AppUpdateFormatError for an unsupported name or an unsafe entry, and StateError for an
/// archive that cannot be read or written.
void unpackUpdateArchive(const QString &archivePath, const QString &folder);

}  // namespace tl
