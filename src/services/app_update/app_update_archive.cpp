/*
 * Picks the archive format from the package name's ending, then lets extractArchiveBelow do the
 * writing and turns a refused entry into an AppUpdateFormatError.
 */
#include "services/app_update/app_update_archive.h"

#include <QFileInfo>

#include "services/app_update/app_update_service.h"
#include "utils/archive_extraction.h"

namespace tl {

void unpackUpdateArchive(const QString &archivePath, const QString &folder) {
    const QString name = QFileInfo(archivePath).fileName();
    const QString lower = name.toLower();
    // Every tar ending shares this one value, whatever the compression: "App.TAR.GZ" is lowered,
    // matches ".tar.gz" and stays tar, while an unknown ending throws before the folder is
    // touched.
    ArchiveFormat format = ArchiveFormat::tar;
    if (lower.endsWith(QLatin1String(".zip"))) {
        format = ArchiveFormat::zip;
    } else if (!(lower.endsWith(QLatin1String(".tar")) || lower.endsWith(QLatin1String(".tar.gz")) ||
                 lower.endsWith(QLatin1String(".tgz")) || lower.endsWith(QLatin1String(".tar.bz2")) ||
                 lower.endsWith(QLatin1String(".tbz")) || lower.endsWith(QLatin1String(".tar.xz")) ||
                 lower.endsWith(QLatin1String(".txz")))) {
        throw AppUpdateFormatError(("unsupported update package: " + name).toStdString());
    }
    ArchiveExtraction extraction;
    // Throwing from the callback ends the extraction at the first refused entry instead of
    // skipping it.
    extraction.refused = [](const QString &entry, const QString &reason) {
        throw AppUpdateFormatError((QStringLiteral("更新包含有不安全的条目：") + entry + QStringLiteral("（") + reason +
                                    QStringLiteral("）"))
                                       .toStdString());
    };
    extractArchiveBelow(archivePath, format, folder, extraction);
}

}  // namespace tl
