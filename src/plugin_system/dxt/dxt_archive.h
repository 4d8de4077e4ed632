#pragma once
// Reading an MCP bundle archive (a zip) in memory with its safety limits, and writing its files
// into an extraction folder. Every entry is checked before its bytes are read: entry count,
// a path that stays inside the folder, size per entry, total size and compression ratio.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace tl {

struct DxtZipEntryInfo {
    QString name;
    bool isFile = false;
    /// Uncompressed size as the archive declares it.
    qint64 size = 0;
};

struct DxtZipValidationState {
    qint64 entryCount = 0;
    qint64 totalSize = 0;
    qint64 archiveSize = 0;
};

struct DxtUnzipResult {
    /// Entry name → bytes of every file entry, in archive order.
    QList<QPair<QString, QByteArray>> files;
    /// Entry name → permission bits, for entries whose bits are non-zero.
    QList<QPair<QString, int>> modes;
};

namespace dxt_limits {
inline constexpr qint64 maxEntries = 100000;
inline constexpr qint64 maxEntryBytes = 536870912;   // 512 MiB
inline constexpr qint64 maxTotalBytes = 1073741824;  // 1024 MiB
inline constexpr double maxCompressionRatio = 50;
}  // namespace dxt_limits

/// Whether an entry name may be extracted: no ".." segment (split at "/" and "\") and not
/// absolute ("/", "\" or a drive letter with a separator).
bool isDxtPathSafe(const QString &name);
/// Counts the entry into the state; throws McpbError with the first limit it breaks.
void validateDxtZipFile(const DxtZipEntryInfo &entry, DxtZipValidationState &state);
/// Throws McpbError for a limit or for bytes that are not a readable zip.
DxtUnzipResult unzipDxtFile(const QByteArray &bytes);
/// Writes the files below `target` (created when missing). Never writes through a symbolic
/// link or outside `target`; throws McpbError when a file cannot be written.
void extractDxtContents(const DxtUnzipResult &result, const QString &target);

}  // namespace tl
