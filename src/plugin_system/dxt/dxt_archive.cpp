/*
 * Checks a zip held in memory entry by entry, unpacks it into byte arrays, and writes such a
 * result to disk in a separate step. While unpacking, one running state is shared by the checks,
 * so the count, the total and the compression ratio cover the entries seen so far, folders
 * included. Writing does not rely on the earlier check: it tests each name again and then looks at
 * the real folder for symbolic links. A failed check or write throws McpbError, and files already
 * written by then stay on disk.
 */
#include "plugin_system/dxt/dxt_archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <archive.h>
#include <archive_entry.h>

#include <cmath>
#include <memory>

#include "plugin_system/dxt/mcpb_manifest.h"

namespace tl {
namespace {

// For messages only, rounded to the nearest whole MiB: 1572864 bytes are 1.5 and print as 2. The
// limits themselves are compared in bytes.
qint64 dxtMegabytes(qint64 bytes) { return std::llround(static_cast<double>(bytes) / 1048576.0); }

QString dxtQuoted(const QString &name) { return u'"' + name + u'"'; }

struct ArchiveReadCloser {
    void operator()(struct archive *a) const { archive_read_free(a); }
};

QString dxtArchiveError(struct archive *a) {
    const char *text = archive_error_string(a);
    return text ? QString::fromUtf8(text) : QStringLiteral("unknown error");
}

/// Refuses a path below `root` that runs through a symbolic link (an earlier extraction or a
/// planted link must not redirect a write outside the folder).
bool dxtPassesThroughLink(const QString &root, const QString &relative) {
    // Tests each prefix in turn, the last part included: for "a/b/c" that is root/a, root/a/b and
    // root/a/b/c. A part that does not exist yet is no link and passes.
    const QStringList parts = relative.split(u'/', Qt::SkipEmptyParts);
    QString current = root;
    for (const QString &part : parts) {
        current += u'/' + part;
        if (QFileInfo(current).isSymLink()) return true;
    }
    return false;
}

}  // namespace

bool isDxtPathSafe(const QString &name) {
    // Both separators split on every platform, so "a\..\b" is refused on Linux too, while "a..b"
    // passes because a segment is compared whole.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    for (const QString &segment : name.split(separators))
        if (segment == u"..") return false;
    const QString normalised = QDir::cleanPath(QString(name).replace(u'\\', u'/'));
    if (normalised.startsWith(u'/') || name.startsWith(u'/') || name.startsWith(u'\\')) return false;
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[/\\\\]"));
    if (drive.match(name).hasMatch()) return false;
    return true;
}

void validateDxtZipFile(const DxtZipEntryInfo &entry, DxtZipValidationState &state) {
    ++state.entryCount;
    if (state.entryCount > dxt_limits::maxEntries)
        throw McpbError(QStringLiteral("Archive contains too many files: %1 (max: %2)").arg(state.entryCount).arg(dxt_limits::maxEntries));
    if (!isDxtPathSafe(entry.name))
        throw McpbError(QStringLiteral("Unsafe file path detected: ") + dxtQuoted(entry.name) +
                        QStringLiteral(". Path traversal or absolute paths are not allowed."));
    if (entry.size > dxt_limits::maxEntryBytes)
        throw McpbError(QStringLiteral("File ") + dxtQuoted(entry.name) +
                        QStringLiteral(" is too large: %1MB (max: %2MB)").arg(dxtMegabytes(entry.size)).arg(dxtMegabytes(dxt_limits::maxEntryBytes)));
    state.totalSize += entry.size;
    if (state.totalSize > dxt_limits::maxTotalBytes)
        throw McpbError(QStringLiteral("Archive total size is too large: %1MB (max: %2MB)")
                            .arg(dxtMegabytes(state.totalSize))
                            .arg(dxtMegabytes(dxt_limits::maxTotalBytes)));
    if (state.totalSize > 0) {
        // Compares the unpacked total so far with the size of the whole archive: with 1 MiB of
        // zip, 50 MiB pass and one byte more throws. An archive size of 0 gives an infinite ratio,
        // which is refused and printed as "inf".
        const double ratio = state.archiveSize > 0 ? static_cast<double>(state.totalSize) / static_cast<double>(state.archiveSize)
                                                   : HUGE_VAL;
        if (ratio > dxt_limits::maxCompressionRatio)
            throw McpbError(QStringLiteral("Suspicious compression ratio detected: ") +
                            (std::isfinite(ratio) ? QString::number(ratio, 'f', 1) : QStringLiteral("inf")) +
                            QStringLiteral(":1 (max: %1:1). This may be a zip bomb.").arg(dxt_limits::maxCompressionRatio));
    }
}

DxtUnzipResult unzipDxtFile(const QByteArray &bytes) {
    std::unique_ptr<struct archive, ArchiveReadCloser> reader(archive_read_new());
    // The seekable reader takes names and sizes from the central directory.
    archive_read_support_format_zip_seekable(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.constData(), static_cast<size_t>(bytes.size())) != ARCHIVE_OK)
        throw McpbError(QStringLiteral("Failed to read MCPB archive: ") + dxtArchiveError(reader.get()));

    DxtZipValidationState state;
    state.archiveSize = bytes.size();
    DxtUnzipResult result;
    struct archive_entry *entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // Warnings do not stop the reading: libarchive's codes fall as they get worse, so only
        // those below ARCHIVE_WARN end it.
        if (status < ARCHIVE_WARN)
            throw McpbError(QStringLiteral("Failed to read MCPB archive: ") + dxtArchiveError(reader.get()));
        const char *utf8 = archive_entry_pathname_utf8(entry);
        const char *raw = utf8 ? utf8 : archive_entry_pathname(entry);
        DxtZipEntryInfo info;
        info.name = raw ? QString::fromUtf8(raw) : QString();
        const mode_t type = archive_entry_filetype(entry);
        info.isFile = type == AE_IFREG;
        const bool sizeKnown = archive_entry_size_is_set(entry);
        info.size = sizeKnown ? archive_entry_size(entry) : 0;
        // Must run before any data is read, and for folders too, so that names and declared sizes
        // are judged first. An undeclared size counts as 0 here and is settled after reading.
        validateDxtZipFile(info, state);
        if (!info.isFile) continue;

        // Never read more than the entry declared (or, undeclared, than one entry may hold):
        // a lying header must not make the limits above meaningless.
        const qint64 cap = sizeKnown ? info.size : dxt_limits::maxEntryBytes;
        QByteArray data;
        if (sizeKnown) data.reserve(info.size);
        char buffer[64 * 1024];
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (n < 0) throw McpbError(QStringLiteral("Failed to read ") + dxtQuoted(info.name) + QStringLiteral(": ") + dxtArchiveError(reader.get()));
            if (n == 0) break;
            if (data.size() + n > cap)
                throw McpbError(QStringLiteral("File ") + dxtQuoted(info.name) + QStringLiteral(" holds more bytes than the archive declares"));
            data.append(buffer, n);
        }
        if (!sizeKnown) {
            // Count the real size now that it is known.
            state.totalSize -= info.size;
            // The first validation already counted this entry, so it is taken back before the
            // second one; otherwise entry 7 would count as 8. The second run applies the size,
            // total and ratio limits to the bytes really read.
            --state.entryCount;
            info.size = data.size();
            validateDxtZipFile(info, state);
        }
        result.files.append({info.name, data});
        const int mode = archive_entry_perm(entry);
        if (mode != 0) result.modes.append({info.name, mode});
    }
    return result;
}

void extractDxtContents(const DxtUnzipResult &result, const QString &target) {
    if (!QDir().mkpath(target)) throw McpbError(QStringLiteral("Failed to create extraction folder ") + target);
    // Has to follow mkpath, since canonicalFilePath is empty for a missing path. Links in `target`
    // itself are resolved here, so the prefix test below compares real paths.
    const QString root = QFileInfo(target).canonicalFilePath();
    for (const auto &[name, bytes] : result.files) {
        if (name.endsWith(u'/')) continue;
        if (!isDxtPathSafe(name))
            throw McpbError(QStringLiteral("Unsafe file path detected: ") + dxtQuoted(name) +
                            QStringLiteral(". Path traversal or absolute paths are not allowed."));
        const QString relative = QDir::cleanPath(name);
        const QString path = QDir::cleanPath(root + u'/' + relative);
        // The slash after the root keeps "/x/ab" from counting as inside "/x/a"; a name such as
        // "." cleans to the root itself and is refused as well. The link test runs before each
        // write, so it sees what the earlier files left.
        if (!path.startsWith(root + u'/') || dxtPassesThroughLink(root, relative))
            throw McpbError(QStringLiteral("Unsafe file path detected: ") + dxtQuoted(name) +
                            QStringLiteral(". Path traversal or absolute paths are not allowed."));
        const QString parent = QFileInfo(path).absolutePath();
        if (parent != root && !QDir().mkpath(parent)) throw McpbError(QStringLiteral("Failed to create folder ") + parent);
        QFile file(path);
        // A name that occurs twice is truncated and written again, so the later entry wins. A
        // short write counts as a failure.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            throw McpbError(QStringLiteral("Failed to write ") + path + QStringLiteral(": ") + file.errorString());
        file.close();
        // Executables shipped in the bundle keep their execute bits; nothing beyond 0755.
        for (const auto &[modeName, mode] : result.modes)
            if (modeName == name && (mode & 0111)) {
                // Group and others are handled as one: 0700 stays 0700, while 0750 has a bit in
                // both masks and becomes 0755. Files without an execute bit never get here and
                // keep the permissions they were created with.
                QFileDevice::Permissions p = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                             QFileDevice::WriteUser | QFileDevice::ExeOwner | QFileDevice::ExeUser;
                if (mode & 0044) p |= QFileDevice::ReadGroup | QFileDevice::ReadOther;
                if (mode & 0011) p |= QFileDevice::ExeGroup | QFileDevice::ExeOther;
                file.setPermissions(p);
            }
    }
}

}  // namespace tl
