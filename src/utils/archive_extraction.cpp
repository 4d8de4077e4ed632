#include "utils/archive_extraction.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>

#include "utils/errors.h"
#include "utils/host_platform.h"

namespace tl {
namespace {

struct ExtractionReaderCloser {
    void operator()(archive *a) const { archive_read_free(a); }
};
struct ExtractionWriterCloser {
    void operator()(archive *a) const { archive_write_free(a); }
};

QString extractionErrorText(archive *a) {
    const char *text = archive_error_string(a);
    return text ? QString::fromUtf8(text) : QStringLiteral("unknown error");
}

QString extractionText(const char *utf8, const char *raw) {
    return utf8 ? QString::fromUtf8(utf8) : raw ? QString::fromLocal8Bit(raw) : QString();
}

/// The segments of a path written in an archive, "." and empty ones left out. The checks let a
/// backslash separate too (archives made on Windows, where it does), so "..\x" is caught
/// everywhere; where it is an ordinary character it stays in the name written.
QStringList extractionSegments(const QString &path, bool backslashSeparates) {
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    QStringList out;
    for (const QString &s : backslashSeparates ? path.split(separators, Qt::SkipEmptyParts) : path.split(u'/', Qt::SkipEmptyParts))
        if (s != u".") out << s;
    return out;
}

bool extractionIsAbsolute(const QString &path) {
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    return path.startsWith(u'/') || path.startsWith(u'\\') || drive.match(path).hasMatch();
}

bool extractionIsLink(const QFileInfo &info) { return info.isSymLink() || info.isJunction(); }

/// A name below the root as its segments, or none when it is absolute or has a ".." segment.
std::optional<QStringList> extractionRelative(const QString &name) {
    if (extractionIsAbsolute(name) || extractionSegments(name, true).contains(QStringLiteral(".."))) return std::nullopt;
    return extractionSegments(name, HostPlatform::isWindows());
}

/// Why the folders leading to `segments` (all but the last) may not be written through: one
/// is a link or not a folder. Empty when they are folders or do not exist yet.
QString extractionParentProblem(const QString &root, const QStringList &segments) {
    QString path = root;
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        path += u'/' + segments[i];
        const QFileInfo info(path);
        if (extractionIsLink(info)) return QStringLiteral("路径经过链接");
        if (!info.exists()) return {};
        if (!info.isDir()) return QStringLiteral("上级不是目录");
    }
    return {};
}

/// Why a symbolic link at `segments` with this target could lead outside the root, or empty.
/// Its ".." segments must all come first (so that nothing resolved through another link is
/// climbed out of) and climb no higher than the root.
QString extractionLinkProblem(const QStringList &segments, const QString &target) {
    if (target.isEmpty() || extractionIsAbsolute(target)) return QStringLiteral("链接指向目录之外");
    qsizetype climbs = 0;
    bool named = false;
    for (const QString &s : extractionSegments(target, true)) {
        if (s != u"..") named = true;
        else if (named) return QStringLiteral("链接目标中间含有 ..");
        else ++climbs;
    }
    return climbs > segments.size() - 1 ? QStringLiteral("链接指向目录之外") : QString();
}

/// Why an entry may not be written at `segments`, or empty. `type` is the entry's file type.
QString extractionPlaceProblem(const QString &root, const QStringList &segments, mode_t type) {
    if (QString problem = extractionParentProblem(root, segments); !problem.isEmpty()) return problem;
    const QFileInfo at(root + u'/' + segments.join(u'/'));
    const bool link = extractionIsLink(at);
    if (type == AE_IFDIR) return (link || (at.exists() && !at.isDir())) ? QStringLiteral("已有同名的文件或链接") : QString();
    return (!link && at.isDir()) ? QStringLiteral("会替换已有的目录") : QString();
}

}  // namespace

QStringList extractArchiveBelow(const QString &archivePath, ArchiveFormat format, const QString &folder,
                                const ArchiveExtraction &extraction) {
    const QString label = extraction.displayName.isEmpty() ? QFileInfo(archivePath).fileName() : extraction.displayName;
    const auto readFailure = [&](archive *a) {
        return StateError(QStringLiteral("无法读取归档 ") + label + QStringLiteral("：") + extractionErrorText(a));
    };
    std::unique_ptr<archive, ExtractionReaderCloser> reader(archive_read_new());
    if (format == ArchiveFormat::zip) {
        archive_read_support_format_zip(reader.get());
    } else {
        archive_read_support_format_tar(reader.get());
        archive_read_support_filter_all(reader.get());
    }
    if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), 1 << 16) != ARCHIVE_OK)
        throw readFailure(reader.get());

    if (!QDir().mkpath(folder)) throw StateError(QStringLiteral("无法写入 ") + folder);
    // The real path: the checks below look at what lies under it, link by link.
    const QString root = QFileInfo(folder).canonicalFilePath();
    std::unique_ptr<archive, ExtractionWriterCloser> writer(archive_write_disk_new());
    // Without ARCHIVE_EXTRACT_PERM modes follow the umask and lose their set-id bits. libarchive's
    // own refusals of ".." and of writing through links stay on behind the checks here.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    QStringList written;
    archive_entry *entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) throw readFailure(reader.get());
        if (extraction.checkpoint) extraction.checkpoint();
        const QString name = extractionText(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
        const auto refuse = [&](const QString &why) {
            if (extraction.refused) extraction.refused(name, why);
        };
        const char *hard = archive_entry_hardlink(entry);
        // A hard link's own type says nothing (it becomes a second name of a file).
        const mode_t type = hard ? mode_t(AE_IFREG) : archive_entry_filetype(entry);
        const std::optional<QStringList> segments = extractionRelative(name);
        if (!segments) {
            refuse(QStringLiteral("不在目录之内"));
            continue;
        }
        if (segments->isEmpty()) {  // the folder itself
            if (type != AE_IFDIR) refuse(QStringLiteral("不在目录之内"));
            continue;
        }
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            refuse(QStringLiteral("不是文件、目录或链接"));
            continue;
        }
        if (QString problem = extractionPlaceProblem(root, *segments, type); !problem.isEmpty()) {
            refuse(problem);
            continue;
        }
        if (type == AE_IFLNK) {
            const QString target = extractionText(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
            if (QString problem = extractionLinkProblem(*segments, target); !problem.isEmpty()) {
                refuse(problem);
                continue;
            }
        }
        if (hard) {
            const std::optional<QStringList> target = extractionRelative(extractionText(archive_entry_hardlink_utf8(entry), hard));
            const QFileInfo file(target ? root + u'/' + target->join(u'/') : QString());
            if (!target || target->isEmpty() || !extractionParentProblem(root, *target).isEmpty() || extractionIsLink(file) ||
                !file.isFile()) {
                refuse(QStringLiteral("硬链接目标不是目录内的文件"));
                continue;
            }
            archive_entry_set_hardlink(entry, QFile::encodeName(file.filePath()).constData());
        }
        const QString destination = root + u'/' + segments->join(u'/');
        archive_entry_set_pathname(entry, QFile::encodeName(destination).constData());
        const auto writeFailure = [&] {
            return StateError(QStringLiteral("无法写入 ") + destination + QStringLiteral("：") + extractionErrorText(writer.get()));
        };
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) throw writeFailure();
        if (archive_entry_size(entry) > 0) {
            const void *block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) throw readFailure(reader.get());
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) throw writeFailure();
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) throw writeFailure();
        if (type != AE_IFDIR) written << segments->join(u'/');
    }
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        throw StateError(QStringLiteral("无法写入 ") + root + QStringLiteral("：") + extractionErrorText(writer.get()));
    return written;
}

}  // namespace tl
