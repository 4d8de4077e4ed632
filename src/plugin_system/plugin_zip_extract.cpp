/*
 * Streams a zip file through libarchive entry by entry: read a header, decide whether and where to
 * write, then copy the data in 64 KiB pieces. Both limits are counted across the whole archive
 * while it is being read. A throw leaves the files written so far in the folder, so a caller that
 * wants all or nothing must clean up itself.
 */
#include "plugin_system/plugin_zip_extract.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_install_errors.h"

namespace tl {
namespace {

struct ZipArchiveCloser {
    // Lets the unique_ptr free the reader on normal return and on each throw alike.
    void operator()(archive *a) const { archive_read_free(a); }
};

// libarchive may have no text for an error, hence the fallback.
QString zipArchiveErrorText(archive *a) {
    const char *text = archive_error_string(a);
    return text ? QString::fromUtf8(text) : QStringLiteral("unknown error");
}

}  // namespace

void extractZipArchive(const QString &zipPath, const QString &folder, const ZipExtractLimits &limits) {
    std::unique_ptr<archive, ZipArchiveCloser> reader(archive_read_new());
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), QFile::encodeName(zipPath).constData(), 1 << 16) != ARCHIVE_OK)
        throw PluginFormatError(QStringLiteral("Cannot read zip archive ") + zipPath + QStringLiteral(": ") +
                                zipArchiveErrorText(reader.get()));
    const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    QDir().mkpath(root);
    qint64 entries = 0;
    qint64 total = 0;
    archive_entry *entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // Warnings still deliver a usable entry, so only the statuses below ARCHIVE_WARN end the
        // extraction.
        if (status < ARCHIVE_WARN)
            throw PluginFormatError(QStringLiteral("Cannot read zip archive ") + zipPath + QStringLiteral(": ") +
                                    zipArchiveErrorText(reader.get()));
        // Counted before the type filter, so folders and links use up the limit too.
        if (++entries > limits.maxEntries)
            throw PluginFormatError(QStringLiteral("Archive has more than %1 entries").arg(limits.maxEntries));
        // Folders come into being as parents; links and devices are never written.
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        const char *utf8 = archive_entry_pathname_utf8(entry);
        const QString name = utf8 ? QString::fromUtf8(utf8) : QString::fromLocal8Bit(archive_entry_pathname(entry));
        const QString destination = QDir::cleanPath(root + u'/' + name);
        // cleanPath has already resolved "..": with root "/p/x", the name "../y/a" becomes
        // "/p/y/a" and is dropped. The slash after root matters, as "/p/x2/a" would otherwise pass
        // as a child of "/p/x".
        if (QDir::isAbsolutePath(name) || !destination.startsWith(root + u'/')) continue;
        QDir().mkpath(QFileInfo(destination).absolutePath());
        QFile out(destination);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw PluginInstallError(QStringLiteral("Cannot create ") + destination + QStringLiteral(": ") + out.errorString());
        char buffer[1 << 16];
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0)
                throw PluginFormatError(QStringLiteral("Cannot read zip archive ") + zipPath + QStringLiteral(": ") +
                                        zipArchiveErrorText(reader.get()));
            // Adds up the bytes really unpacked, not the size a header claims, and checks before
            // writing them.
            total += n;
            if (total > limits.maxTotalBytes)
                throw PluginFormatError(QStringLiteral("Archive content exceeds %1 bytes").arg(limits.maxTotalBytes));
            if (out.write(buffer, n) != n)
                throw PluginInstallError(QStringLiteral("Cannot write ") + destination + QStringLiteral(": ") + out.errorString());
        }
        const mode_t mode = archive_entry_perm(entry);
        out.close();
        // Of the stored permissions only the owner's execute bit is carried over; the rest stay as
        // the system created them.
        if (mode & 0100) out.setPermissions(out.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    }
}

}  // namespace tl
