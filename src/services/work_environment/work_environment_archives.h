#pragma once
// Reading the two pinned archives of the work environment: one named file out of the
// micromamba package, and the LibreOffice deb bundle unpacked without root into a folder.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tl {

/// The bytes of the first regular file named exactly `entryName` in the bzip2-compressed tar
/// file at `archivePath`, read as it is decompressed; none when there is no such entry. Throws
/// StateError on a broken archive or when the entry grows past `maxBytes`.
std::optional<QByteArray> readTarBz2Entry(const QString &archivePath, const QString &entryName, qint64 maxBytes);

struct DebUnpackReport {
    QStringList written;  // paths relative to the folder
    QStringList skipped;  // entries refused, with the reason
};

/// Unpacks every package of a deb bundle (an archive of .deb files, or one .deb) into
/// `folder`: the data archive of each package, as it would lie under "/". Nothing outside
/// `folder` is ever written: entries that would land or lead outside it (absolute, with "..",
/// through a link, links leaving it, see utils/archive_extraction.h) are refused and reported,
/// judged against what the earlier packages wrote too. Throws StateError when an archive
/// cannot be read or a file cannot be written. `checkpoint`, when given, runs before each entry
/// (the unpack may run on a worker thread): whatever it throws ends the unpack.
DebUnpackReport unpackDebBundle(const QString &bundlePath, const QString &folder,
                                const std::function<void()> &checkpoint = {});

}  // namespace tl
