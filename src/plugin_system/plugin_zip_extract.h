#pragma once
// Unpacking zip archives of plugins and branch archives. Only regular files are written, each
// strictly below the target folder (entries that would land elsewhere are dropped), and an
// archive with too many entries or too much content is refused before it fills the disk.
#include <QString>

namespace tl {

struct ZipExtractLimits {
    qint64 maxEntries = 20000;
    qint64 maxTotalBytes = qint64(1) << 30;  // 1 GiB unpacked
};

/// Unpacks the zip file below `folder`. Throws PluginFormatError for a file that is no
/// readable zip archive or breaks a limit; PluginInstallError when a file cannot be written.
void extractZipArchive(const QString &zipPath, const QString &folder, const ZipExtractLimits &limits = {});

}  // namespace tl
