/*
 * Reads software packages with libarchive: one function pulls a single file out of a .tar.bz2 into
 * memory, the other unpacks a .deb, or an archive of several, into a folder. A bundle is handled
 * in layers: each .deb is copied to a temporary file, its data archive to another, and
 * extractArchiveBelow writes that one's entries under the root. The report collects written and
 * refused entries across all packages. Read errors are thrown as StateError, and what was unpacked
 * before stays in the folder.
 */
#include "services/work_environment/work_environment_archives.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "utils/archive_extraction.h"
#include "utils/errors.h"

namespace tl {
namespace {

// Lets the unique_ptr free the reader on each way out, including the many throws below.
struct ReaderCloser {
    void operator()(archive *a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderCloser>;

// libarchive returns null when it has recorded no error text.
QString errorOf(archive *a) {
    const char *text = archive_error_string(a);
    return text ? QString::fromUtf8(text) : QStringLiteral("unknown error");
}

// With all filters and formats enabled, libarchive tells the type from the content, so one reader
// serves both the ar container of a .deb and a compressed bundle.
Reader openReader() {
    Reader reader(archive_read_new());
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    return reader;
}

// The UTF-8 form is null when the stored name cannot be converted; the raw bytes are then read in
// the local encoding.
QString entryName(archive_entry *entry) {
    const char *utf8 = archive_entry_pathname_utf8(entry);
    return utf8 ? QString::fromUtf8(utf8) : QString::fromLocal8Bit(archive_entry_pathname(entry));
}

// Reads the rest of the current entry into `out` (a device) or drops it.
void copyData(archive *a, QIODevice *out, const QString &what) {
    char buffer[1 << 16];
    for (;;) {
        // Returns up to 64 KiB at a time, 0 at the end of the entry, and a negative value on
        // failure.
        const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n == 0) return;
        if (n < 0) throw StateError(QStringLiteral("无法读取归档 ") + what + QStringLiteral("：") + errorOf(a));
        if (out && out->write(buffer, n) != n)
            throw StateError(QStringLiteral("无法写入 ") + what + QStringLiteral("：") + out->errorString());
    }
}

// The data archive of one .deb, unpacked into `root`; unsafe entries are reported and skipped.
void unpackDataArchive(const QString &dataPath, const QString &root, const QString &package, DebUnpackReport &report,
                       const std::function<void()> &checkpoint) {
    ArchiveExtraction extraction;
    extraction.displayName = package;
    extraction.checkpoint = checkpoint;
    // A refused entry does not end the unpacking; it is noted with its package, in the form
    // "package: entry (reason)".
    extraction.refused = [&](const QString &entry, const QString &reason) {
        report.skipped << package + QStringLiteral(": ") + entry + QStringLiteral(" (") + reason + u')';
    };
    report.written << extractArchiveBelow(dataPath, ArchiveFormat::tar, root, extraction);
}

// One .deb (an ar archive): its data member goes to a temporary file, then into `root`.
void unpackDeb(const QString &debPath, const QString &root, const QString &package, DebUnpackReport &report,
               const std::function<void()> &checkpoint) {
    Reader reader = openReader();
    if (archive_read_open_filename(reader.get(), QFile::encodeName(debPath).constData(), 1 << 16) != ARCHIVE_OK)
        throw StateError(QStringLiteral("无法读取归档 ") + package + QStringLiteral("：") + errorOf(reader.get()));
    archive_entry *entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // libarchive's codes fall with severity: a warning is -20, failed -25 and fatal -30. An
        // entry with a mere warning is still used, while anything worse ends the unpacking.
        if (status < ARCHIVE_WARN) throw StateError(QStringLiteral("无法读取归档 ") + package + QStringLiteral("：") + errorOf(reader.get()));
        // Matched by prefix because the ending names the compression, as in data.tar.gz or
        // data.tar.xz. The other members, such as the control archive, are passed over.
        if (!entryName(entry).startsWith(QStringLiteral("data.tar"))) continue;
        // Placed beside the root, not in it, so the temporary file never mixes with the unpacked
        // files. The root must already exist for the ".." to resolve on POSIX systems.
        QTemporaryFile data(root + QStringLiteral("/../deb-data-XXXXXX"));
        if (!data.open()) throw StateError(QStringLiteral("无法写入 ") + data.fileName());
        copyData(reader.get(), &data, package);
        // Closing flushes the buffered bytes before the file is reopened by name. It stays on disk
        // until `data` is destroyed.
        data.close();
        unpackDataArchive(data.fileName(), root, package, report, checkpoint);
        return;
    }
    throw StateError(QStringLiteral("安装包缺少数据归档：") + package);
}

}  // namespace

// Returns the first regular file whose stored name equals `wanted` exactly, so "./a" does not
// match "a". No match gives nullopt; a damaged archive throws.
std::optional<QByteArray> readTarBz2Entry(const QString &archivePath, const QString &wanted, qint64 maxBytes) {
    Reader reader(archive_read_new());
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), 1 << 16) != ARCHIVE_OK)
        throw StateError(QStringLiteral("无法读取安装器归档：") + errorOf(reader.get()));
    archive_entry *entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) return std::nullopt;
        if (status < ARCHIVE_WARN) throw StateError(QStringLiteral("无法读取安装器归档：") + errorOf(reader.get()));
        if (archive_entry_filetype(entry) != AE_IFREG || entryName(entry) != wanted) continue;
        // The declared size may lie; the bound holds for the bytes that the decompression yields.
        QByteArray out;
        char buffer[1 << 16];
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (n == 0) return out;
            if (n < 0) throw StateError(QStringLiteral("无法读取安装器归档：") + errorOf(reader.get()));
            // Checked before appending, so `out` never exceeds the limit, and exactly `maxBytes`
            // is still accepted. With a limit of 100000, a first block of 65536 fits; a second
            // full one would make 131072 and throws.
            if (out.size() + n > maxBytes)
                throw StateError(QStringLiteral("安装器归档中的 ") + wanted + QStringLiteral(" 超过 ") +
                                 QString::number(maxBytes / (1024 * 1024)) + QStringLiteral(" MB"));
            out.append(buffer, n);
        }
    }
}

DebUnpackReport unpackDebBundle(const QString &bundlePath, const QString &folder, const std::function<void()> &checkpoint) {
    // An absolute, cleaned path keeps the "/../" used for temporary files pointing at the folder's
    // parent, whatever form the caller's path had.
    const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    QDir().mkpath(root);
    DebUnpackReport report;
    if (bundlePath.endsWith(QStringLiteral(".deb"))) {
        unpackDeb(bundlePath, root, QFileInfo(bundlePath).fileName(), report, checkpoint);
        return report;
    }
    Reader reader = openReader();
    if (archive_read_open_filename(reader.get(), QFile::encodeName(bundlePath).constData(), 1 << 16) != ARCHIVE_OK)
        throw StateError(QStringLiteral("无法读取归档 ") + bundlePath + QStringLiteral("：") + errorOf(reader.get()));
    archive_entry *entry = nullptr;
    int packages = 0;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) throw StateError(QStringLiteral("无法读取归档 ") + bundlePath + QStringLiteral("：") + errorOf(reader.get()));
        const QString name = entryName(entry);
        if (archive_entry_filetype(entry) != AE_IFREG || !name.endsWith(QStringLiteral(".deb"))) continue;
        // Called between packages as well as handed down to the extraction. If it throws, the
        // temporary files and the reader are released, but packages already unpacked remain.
        if (checkpoint) checkpoint();
        QTemporaryFile deb(root + QStringLiteral("/../deb-XXXXXX"));
        if (!deb.open()) throw StateError(QStringLiteral("无法写入 ") + deb.fileName());
        // unpackDeb opens its input by file name, so the nested package has to be written out
        // first.
        copyData(reader.get(), &deb, name);
        deb.close();
        // The report and error texts get the package's own file name, not the temporary one.
        unpackDeb(deb.fileName(), root, QFileInfo(name).fileName(), report, checkpoint);
        ++packages;
    }
    // An archive without a single .deb is an error, so the caller cannot mistake an empty report
    // for a successful unpacking.
    if (packages == 0) throw StateError(QStringLiteral("归档中没有安装包：") + bundlePath);
    return report;
}

}  // namespace tl
