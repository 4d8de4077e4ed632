// The window's idle release: clean pages of files go back, a mapping's own copies never do.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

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
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), qint64(size));
        ASSERT_TRUE(file.flush());
        ASSERT_EQ(::fsync(file.handle()), 0);  // a page still to be written back is not taken at once
    }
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

}  // namespace TL_UNITY_ID
