// Handing back the pages of code mappings: a library's clean code leaves this process, and a range
// listed earlier that now holds other memory keeps what was written into it.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "app/coding/web_engine.h"
#include "support/peer_required.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

/// How many pages of [start, end) this process has mapped in (a file's page may stay in the
/// system's cache when this process lets go of it, so mincore would not tell).
size_t residentPages(quintptr start, quintptr end) {
    QFile pagemap(QStringLiteral("/proc/self/pagemap"));
    if (!pagemap.open(QIODevice::ReadOnly) || !pagemap.seek(qint64(start / getpagesize()) * 8)) return 0;
    const QByteArray entries = pagemap.read(qint64((end - start) / getpagesize()) * 8);
    size_t present = 0;
    for (qsizetype at = 0; at + 8 <= entries.size(); at += 8) {
        quint64 entry = 0;
        std::memcpy(&entry, entries.constData() + at, 8);
        if (entry >> 63) ++present;
    }
    return present;
}

}  // namespace

// The file was mapped and listed, then unmapped by another part of the process, and the same
// addresses were given to writable memory before the pages were handed back.
TEST(CodePages, ARangeReusedSinceItWasListedKeepsItsNewContent) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("font.bin"));
    const size_t size = 16 * size_t(getpagesize());
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(QByteArray(qsizetype(size), 'f')), qint64(size));
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    QList<FileMapping> listed;
    for (const FileMapping &m : fileMappings())
        if (m.start == reinterpret_cast<quintptr>(mapped)) listed << m;
    ASSERT_EQ(listed.size(), 1);

    ASSERT_EQ(munmap(mapped, size), 0);
    auto *heap = static_cast<char *>(mmap(mapped, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
    ASSERT_EQ(static_cast<void *>(heap), mapped);
    std::memset(heap, 'H', size);

    handBackCodeMappings(listed);

    EXPECT_EQ(size_t(std::count(heap, heap + size, 'H')), size) << "memory that came after the listing was lost";
    munmap(heap, size);
}

// The code of a library the test links and does not run meanwhile (libsodium's) leaves the process.
TEST(CodePages, ALoadedLibrarysCleanCodeIsDropped) {
    QList<FileMapping> code;
    for (const FileMapping &m : fileMappings())
        if (!m.writable && m.privatePages == 0 && m.path.contains("libsodium")) code << m;
    // Whether it is mapped depends on how this test is linked: CI fails rather than passes unchecked.
    if (code.isEmpty()) TL_PEER_MISSING() << "libsodium is not mapped into this test";
    for (const FileMapping &m : code) {
        volatile char sink = 0;
        for (quintptr at = m.start; at < m.end; at += quintptr(getpagesize())) sink = char(sink + *reinterpret_cast<const char *>(at));
    }
    size_t before = 0;
    for (const FileMapping &m : code) before += residentPages(m.start, m.end);
    ASSERT_GT(before, 0u);

    handBackCodeMappings(code);

    size_t after = 0;
    for (const FileMapping &m : code) after += residentPages(m.start, m.end);
    EXPECT_LT(after, before / 4) << "of " << before << " resident pages";
}

}  // namespace TL_UNITY_ID
