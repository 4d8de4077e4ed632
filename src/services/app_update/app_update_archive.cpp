#include "services/app_update/app_update_archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "services/app_update/app_update_service.h"

namespace tl {
namespace {

struct ReadCloser {
    void operator()(archive *a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive *a) const { archive_write_free(a); }
};

[[noreturn]] void fail(const QString &message) { throw AppUpdateFormatError(message.toStdString()); }

QString errorText(archive *a) {
    const char *text = archive_error_string(a);
    return text ? QString::fromUtf8(text) : QStringLiteral("unknown error");
}

/// A relative path that stays below its folder: not absolute, no ".." component.
bool staysInside(const QString &path) {
    if (path.isEmpty() || path.startsWith(u'/') || path.startsWith(u'\\') || QDir::isAbsolutePath(path) ||
        (path.size() >= 2 && path[1] == u':'))
        return false;
    for (const QString &part : path.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts))
        if (part == QLatin1String("..")) return false;
    return true;
}

QString entryText(const char *utf8, const char *raw) {
    return utf8 ? QString::fromUtf8(utf8) : raw ? QString::fromLocal8Bit(raw) : QString();
}

}  // namespace

void unpackUpdateArchive(const QString &archivePath, const QString &folder) {
    const QString lower = QFileInfo(archivePath).fileName().toLower();
    std::unique_ptr<archive, ReadCloser> reader(archive_read_new());
    if (lower.endsWith(QLatin1String(".zip"))) {
        archive_read_support_format_zip(reader.get());
    } else if (lower.endsWith(QLatin1String(".tar")) || lower.endsWith(QLatin1String(".tar.gz")) ||
               lower.endsWith(QLatin1String(".tgz")) || lower.endsWith(QLatin1String(".tar.bz2")) ||
               lower.endsWith(QLatin1String(".tbz")) || lower.endsWith(QLatin1String(".tar.xz")) ||
               lower.endsWith(QLatin1String(".txz"))) {
        archive_read_support_format_tar(reader.get());
        archive_read_support_filter_all(reader.get());
    } else {
        fail(QStringLiteral("unsupported update package: ") + QFileInfo(archivePath).fileName());
    }
    if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), 1 << 16) != ARCHIVE_OK)
        fail(QStringLiteral("cannot read update package: ") + errorText(reader.get()));

    const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    if (!QDir().mkpath(root)) fail(QStringLiteral("cannot create ") + root);
    std::unique_ptr<archive, WriteCloser> writer(archive_write_disk_new());
    // Paths are made absolute below the folder after the checks; libarchive's own guards against
    // ".." and writing through links stay on as a second line.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    archive_entry *entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) fail(QStringLiteral("cannot read update package: ") + errorText(reader.get()));
        const QString name = entryText(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
        if (!staysInside(name)) fail(QStringLiteral("unsafe entry in update package: ") + name);
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            fail(QStringLiteral("unsupported entry in update package: ") + name);
        if (type == AE_IFLNK) {
            const QString target = entryText(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
            if (!staysInside(target)) fail(QStringLiteral("link pointing outside in update package: ") + name);
        }
        if (const char *hard = archive_entry_hardlink(entry)) {
            const QString target = entryText(archive_entry_hardlink_utf8(entry), hard);
            if (!staysInside(target)) fail(QStringLiteral("link pointing outside in update package: ") + name);
            archive_entry_set_hardlink(entry, QFile::encodeName(root + u'/' + target).constData());
        }
        archive_entry_set_pathname(entry, QFile::encodeName(root + u'/' + name).constData());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            fail(QStringLiteral("cannot unpack ") + name + QStringLiteral(": ") + errorText(writer.get()));
        if (archive_entry_size(entry) > 0) {
            const void *block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) fail(QStringLiteral("cannot read update package: ") + errorText(reader.get()));
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
                    fail(QStringLiteral("cannot unpack ") + name + QStringLiteral(": ") + errorText(writer.get()));
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            fail(QStringLiteral("cannot unpack ") + name + QStringLiteral(": ") + errorText(writer.get()));
    }
}

}  // namespace tl
