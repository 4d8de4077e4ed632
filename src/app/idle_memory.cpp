#include "app/idle_memory.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QSet>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>

#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tl {

namespace {

/// The head line of a mapping: "start-end perms offset dev inode path".
std::optional<FileMapping> parseMappingHead(const QByteArray &line) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 5) return std::nullopt;
    const QList<QByteArray> range = fields[0].split('-');
    if (range.size() != 2) return std::nullopt;
    bool okStart = false, okEnd = false;
    FileMapping head;
    head.start = range[0].toULongLong(&okStart, 16);
    head.end = range[1].toULongLong(&okEnd, 16);
    if (!okStart || !okEnd || head.end <= head.start) return std::nullopt;
    head.writable = fields[1].contains('w');
    bool okOffset = false, okInode = false;
    head.offset = fields[2].toULongLong(&okOffset, 16);
    head.inode = fields[4].toULongLong(&okInode, 10);
    if (!okOffset || !okInode) return std::nullopt;
    // The path is what follows the inode, spaces and all.
    qsizetype at = 0;
    for (int field = 0; field < 5 && at >= 0; ++field) {
        while (at < line.size() && line[at] == ' ') ++at;
        at = line.indexOf(' ', at);
    }
    if (at >= 0) head.path = line.mid(at).trimmed();
    return head;
}

}  // namespace

QList<FileMapping> fileMappings() {
    QList<FileMapping> mappings;
    // The list of mappings without their page counts: smaps would walk every page of every
    // reservation (the web engine's are gigabytes), which takes the window tens of milliseconds.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return mappings;
    for (const QByteArray &line : maps.readAll().split('\n'))
        if (const std::optional<FileMapping> head = parseMappingHead(line); head && head->path.startsWith('/')) mappings << *head;
    // A private copy is a present page that is neither a file's nor shared, or one swapped out
    // (only a process's own pages are).
    QFile pagemap(QStringLiteral("/proc/self/pagemap"));
    if (!pagemap.open(QIODevice::ReadOnly)) return {};
    const quintptr pageSize = quintptr(getpagesize());
    for (FileMapping &m : mappings) {
        if (m.writable) continue;
        if (!pagemap.seek(qint64(m.start / pageSize) * 8)) return {};
        const QByteArray entries = pagemap.read(qint64((m.end - m.start) / pageSize) * 8);
        if (entries.size() != qsizetype((m.end - m.start) / pageSize) * 8) return {};
        for (qsizetype at = 0; at < entries.size(); at += 8) {
            quint64 entry = 0;
            std::memcpy(&entry, entries.constData() + at, 8);
            const bool present = entry >> 63 & 1, swapped = entry >> 62 & 1, fileOrShared = entry >> 61 & 1;
            if ((present && !fileOrShared) || swapped) ++m.privatePages;
            if (!present) continue;
            const quintptr page = m.start + quintptr(at / 8) * pageSize;
            if (!m.presentRanges.isEmpty() && m.presentRanges.last().second == page) m.presentRanges.last().second += pageSize;
            else m.presentRanges.append({page, page + pageSize});
        }
    }
    return mappings;
}

namespace {

/// Reads the ranges of `m` this process had mapped in back into the file cache, without mapping
/// them. The file is opened again by its path and read only when it is still the mapped one.
void keepInFileCache(const FileMapping &m) {
    const int fd = ::open(m.path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && quint64(info.st_ino) == m.inode)
        for (const auto &[first, last] : m.presentRanges)
            ::posix_fadvise(fd, off_t(m.offset + (first - m.start)), off_t(last - first), POSIX_FADV_WILLNEED);
    ::close(fd);
}

}  // namespace

void pageOutCleanFilePages() {
#if defined(MADV_PAGEOUT)
    // Only read-only mappings of regular files that hold no copies of their own. A page-out never
    // loses a page (a clean one is read again from its file, another would go to swap), so a
    // mapping that changed since it was listed is at worst offered to the kernel for nothing.
    // A clean page nobody else maps leaves the file cache with the page-out: the program's next
    // start would wait for the disk to read its libraries, its fonts and its own code again (some
    // 10 MB of the program alone). The cache reads them back at once; the window's resident
    // memory does not grow by them.
    for (const FileMapping &m : fileMappings()) {
        if (m.writable || m.privatePages != 0 || m.presentRanges.isEmpty() || m.path.endsWith("(deleted)") ||
            !QFileInfo(QString::fromLocal8Bit(m.path)).isFile())
            continue;
        madvise(reinterpret_cast<void *>(m.start), m.end - m.start, MADV_PAGEOUT);
        keepInFileCache(m);
    }
#endif
}

void releaseIdleMemory() {
    QSet<QQmlEngine *> engines;
    for (QWindow *window : QGuiApplication::topLevelWindows())
        if (QQmlEngine *engine = qmlEngine(window)) engines.insert(engine);
    for (QQmlEngine *engine : std::as_const(engines)) {
        engine->collectGarbage();
        engine->trimComponentCache();
    }
#if defined(__GLIBC__)
    // The C library keeps freed pages for later allocations, spread over every thread's arena.
    malloc_trim(0);
#endif
    // Listing the mappings and paging them out takes tens of milliseconds: off the window's thread.
    QThreadPool::globalInstance()->start([] { pageOutCleanFilePages(); });
}

void releaseIdleMemorySoon(int delayMs) {
    static QPointer<QTimer> timer;
    if (!QCoreApplication::instance()) return;
    if (!timer) {
        timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, [] { releaseIdleMemory(); });
    }
    timer->start(delayMs);
}

}  // namespace tl
