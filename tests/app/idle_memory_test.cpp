// The window's idle release: clean pages of files go back, a mapping's own copies never do.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "app/idle_memory.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

constexpr size_t kPages = 64;

/// How many pages of [start, start + pages) this process has mapped in.
size_t residentPages(const void *start, size_t pages) {
    QFile pagemap(QStringLiteral("/proc/self/pagemap"));
    if (!pagemap.open(QIODevice::ReadOnly) || !pagemap.seek(qint64(reinterpret_cast<quintptr>(start) / getpagesize()) * 8)) return 0;
    const QByteArray entries = pagemap.read(qint64(pages) * 8);
    size_t present = 0;
    for (qsizetype at = 0; at + 8 <= entries.size(); at += 8) {
        quint64 entry = 0;
        std::memcpy(&entry, entries.constData() + at, 8);
        if (entry >> 63) ++present;
    }
    return present;
}

void touch(const char *start, size_t pages) {
    volatile char sink = 0;
    for (size_t p = 0; p < pages; ++p) sink = char(sink + start[p * getpagesize()]);
}

/// How many pages of the file at `path` the system's file cache holds (none mapped in by this).
size_t cachedPages(const QString &path, size_t pages) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0) return 0;
    void *view = mmap(nullptr, pages * getpagesize(), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED) return 0;
    std::vector<unsigned char> cached(pages);
    size_t held = 0;
    if (mincore(view, pages * getpagesize(), cached.data()) == 0)
        for (unsigned char c : cached) held += c & 1;
    munmap(view, pages * getpagesize());
    return held;
}

/// Writes `content` to `path` and waits until it is on the disk (a page still to be
/// written back is not taken at once).
bool writeFile(const QString &path, const QByteArray &content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush() && ::fsync(file.handle()) == 0;
}

}  // namespace

// Three mappings of one file: read-only and clean (its pages go, and read back the file), read-only
// holding its own written copies (made read-only afterwards, as relocated constants are) and
// writable: those two keep every page and what was written into them.
TEST(IdleMemory, CleanFilePagesGoBackAndAMappingsOwnCopiesStay) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("data.bin"));
    const size_t size = kPages * getpagesize();
    QByteArray content(qsizetype(size), 'f');
    for (size_t p = 0; p < kPages; ++p) content[qsizetype(p * getpagesize())] = char('a' + p % 26);
    ASSERT_TRUE(writeFile(path, content));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto *clean = static_cast<char *>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    auto *relocated = static_cast<char *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
    auto *written = static_cast<char *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
    ::close(fd);
    ASSERT_NE(clean, MAP_FAILED);
    ASSERT_NE(relocated, MAP_FAILED);
    ASSERT_NE(written, MAP_FAILED);
    touch(clean, kPages);
    for (size_t p = 0; p < kPages; ++p) relocated[p * getpagesize()] = 'R';
    ASSERT_EQ(mprotect(relocated, size, PROT_READ), 0);
    for (size_t p = 0; p < kPages; ++p) written[p * getpagesize()] = 'W';
    ASSERT_EQ(residentPages(clean, kPages), kPages);

    pageOutCleanFilePages();

    EXPECT_EQ(residentPages(clean, kPages), 0u) << "the clean mapping's pages stayed";
    EXPECT_EQ(residentPages(relocated, kPages), kPages);
    EXPECT_EQ(residentPages(written, kPages), kPages);
    EXPECT_EQ(QByteArray(clean, qsizetype(size)), content) << "the clean mapping no longer reads the file";
    for (size_t p = 0; p < kPages; ++p) {
        ASSERT_EQ(relocated[p * getpagesize()], 'R') << "a private copy was lost at page " << p;
        ASSERT_EQ(written[p * getpagesize()], 'W') << "a written page was lost at page " << p;
    }
    munmap(clean, size);
    munmap(relocated, size);
    munmap(written, size);
}

// The pages a page-out takes from the window stay in the file cache: nothing else maps these files,
// so the kernel drops them from the cache too, and the program's next start would read its code
// from the disk again. Several files, each mapped and read through, since the kernel may skip a
// page it has not put on its lists yet.
TEST(IdleMemory, PagesTakenBackStayInTheFileCache) {
    QTemporaryDir dir;
    const size_t size = kPages * getpagesize();
    std::vector<QString> paths;
    std::vector<char *> views;
    for (int f = 0; f < 8; ++f) {
        paths.push_back(dir.filePath(QStringLiteral("library-%1.so").arg(f)));
        ASSERT_TRUE(writeFile(paths.back(), QByteArray(qsizetype(size), char('a' + f))));
        const int fd = ::open(QFile::encodeName(paths.back()).constData(), O_RDONLY);
        ASSERT_GE(fd, 0);
        views.push_back(static_cast<char *>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0)));
        ::close(fd);
        ASSERT_NE(views.back(), MAP_FAILED);
        touch(views.back(), kPages);
    }

    pageOutCleanFilePages();

    for (size_t f = 0; f < views.size(); ++f) {
        EXPECT_EQ(residentPages(views[f], kPages), 0u) << "file " << f << " stayed mapped in";
        // The cache is filled again by reads the kernel finishes on its own time.
        for (int wait = 0; wait < 100 && cachedPages(paths[f], kPages) < kPages; ++wait) ::usleep(20000);
        EXPECT_EQ(cachedPages(paths[f], kPages), kPages) << "file " << f << " left the file cache";
        munmap(views[f], size);
    }
}

}  // namespace TL_UNITY_ID
