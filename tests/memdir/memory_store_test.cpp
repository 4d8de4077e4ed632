// The memory store over a real folder: header scans, the index file it keeps in step with the
// notes (only notes that apply to this machine, newest first), the prompt's cut of the index,
// and single-note reads, writes and deletes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "../support/test_helpers.h"
#include "memdir/application/memory_providers.h"
#include "memdir/data/frontmatter_parser.h"
#include "memdir/data/memory_index.h"
#include "memdir/data/memory_local_data_source.h"
#include "memdir/data/memory_paths.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

class MemoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        forgetMemoryDeviceState();
        dir = root.filePath(QStringLiteral("user_u1/projects/p1/memory"));
    }
    void TearDown() override {
        forgetMemoryDeviceState();
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }
    // A note file with the given modification time (minutes after a fixed start).
    QString note(const QString &slug, const QString &text, int minute) {
        const QString path = test::writeFile(dir + QLatin1Char('/') + slug, text.toUtf8());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadWrite));
        file.setFileTime(start.addSecs(minute * 60), QFileDevice::FileModificationTime);
        return path;
    }
    QString readIndexFile() {
        QFile file(dir + QStringLiteral("/MEMORY.md"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("(missing)");
    }

    QTemporaryDir root;
    QString dir;
    QDateTime start = QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
    std::optional<DeviceIdentity> device;
    MemoryLocalDataSource store{QStringLiteral("u1"), QStringLiteral("p1"), [this] { return device; }};
};

const QString kIndexHead = QStringLiteral(
    "# Memory Index\n\n> Auto-maintained. One line per memory file. Edit the topic file,\n> not this index.\n\n");

}  // namespace

TEST_F(MemoryStoreTest, FolderFixtureYieldsTheExactIndex) {
    note("tea.md", "---\nname: tea\ndescription: Prefers green tea\ntype: user\napplies_to: all\n---\n\nGreen.\n", 1);
    note("shell.md", "---\ndescription: Bash quirks\ntype: feedback\napplies_to: linux\n---\nUse set -e.\n", 2);
    note("desk.md", "---\ndescription: \"Desk: the fast one\"\napplies_to: Desk (id abcdef12)\n---\nGPU.\n", 3);
    note("other.md", "---\ndescription: The laptop\napplies_to: Laptop (id 99999999)\n---\nx\n", 4);
    note("mac.md", "---\ndescription: Brew paths\napplies_to: macos\n---\nx\n", 5);
    note("odd.md", "---\ndescription: Odd scope\napplies_to: everywhere\n---\nx\n", 6);
    note("multi.md", "---\ndescription: line one\ntype: project\n---\nx\n", 7);
    note("broken.md", "no frontmatter at all\n", 8);
    note("unclosed.md", "---\ndescription: never closed\n", 9);
    note("notes.txt", "---\ndescription: not markdown\n---\n", 10);
    note("MEMORY.md", "stale index\n", 11);
    note("sub/deep.md", "---\ndescription: in a sub-folder\n---\n", 12);

    // Before the machine is known every readable note is listed, newest first.
    store.rebuildIndex(MemoryScope::user);
    EXPECT_EQ(readIndexFile(), kIndexHead + QStringLiteral("- [multi](multi.md) \u2014 line one\n"
                                                           "- [odd](odd.md) \u2014 Odd scope\n"
                                                           "- [mac](mac.md) \u2014 Brew paths\n"
                                                           "- [other](other.md) \u2014 The laptop\n"
                                                           "- [desk](desk.md) \u2014 Desk: the fast one\n"
                                                           "- [shell](shell.md) \u2014 Bash quirks\n"
                                                           "- [tea](tea.md) \u2014 Prefers green tea\n"));

    // On this machine (a Linux box with id abcdef12) the other machine's and OS's notes drop out;
    // an invalid scope counts as unscoped and stays.
    device = DeviceIdentity{QStringLiteral("Desk"), QStringLiteral("abcdef12"), QStringLiteral("linux")};
    store.rebuildIndex(MemoryScope::user);
    EXPECT_EQ(readIndexFile(), kIndexHead + QStringLiteral("- [multi](multi.md) \u2014 line one\n"
                                                           "- [odd](odd.md) \u2014 Odd scope\n"
                                                           "- [desk](desk.md) \u2014 Desk: the fast one\n"
                                                           "- [shell](shell.md) \u2014 Bash quirks\n"
                                                           "- [tea](tea.md) \u2014 Prefers green tea\n"));

    const QList<MemoryHeader> headers = store.scanHeaders(MemoryScope::user);
    ASSERT_EQ(headers.size(), 7);
    EXPECT_EQ(headers.at(0).slug, "multi");
    EXPECT_EQ(headers.at(0).type, MemoryType::project);
    EXPECT_FALSE(headers.at(1).appliesTo.has_value());  // "everywhere" is not a scope
    EXPECT_EQ(headers.at(3).appliesTo->deviceId, "99999999");
    EXPECT_EQ(headers.at(6).mtime, start.addSecs(60));
}

TEST_F(MemoryStoreTest, MissingFolderIsCreatedAndIndexHoldsOnlyTheHeader) {
    EXPECT_TRUE(store.scanHeaders(MemoryScope::user).isEmpty());
    EXPECT_TRUE(QFileInfo(dir).isDir());
    EXPECT_FALSE(store.readIndex(MemoryScope::user).has_value());
    store.rebuildIndex(MemoryScope::user);
    EXPECT_EQ(readIndexFile(), kIndexHead);
    EXPECT_EQ(store.readIndex(MemoryScope::user), kIndexHead.trimmed());

    MemoryLocalDataSource anonymous{QString(), QStringLiteral("p1")};
    EXPECT_THROW(anonymous.scanHeaders(MemoryScope::user), ArgumentError);
}

TEST_F(MemoryStoreTest, LongFrontmatterIsMissedByScansButReadWhole) {
    QString text = QStringLiteral("---\ndescription: long\n");
    for (int i = 0; i < 28; ++i) text += QStringLiteral("key%1: v\n").arg(i);
    text += QStringLiteral("---\nbody\n");
    note("long.md", text, 1);
    note("crlf.md", "---\r\ndescription: windows lines\r\n---\r\nbody\r\n", 2);
    const QList<MemoryHeader> headers = store.scanHeaders(MemoryScope::user);
    ASSERT_EQ(headers.size(), 1);
    EXPECT_EQ(headers.at(0).description, "windows lines");
    const std::optional<MemoryEntry> entry = store.read(MemoryScope::user, QStringLiteral("long"));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->description, "long");
    EXPECT_EQ(entry->body, "body\n");
}

TEST_F(MemoryStoreTest, IndexListsTheTwoHundredNewestNotes) {
    for (int i = 0; i < 201; ++i)
        note(QStringLiteral("n%1.md").arg(i, 3, 10, QLatin1Char('0')), QStringLiteral("---\ndescription: d%1\n---\n").arg(i), i);
    store.rebuildIndex(MemoryScope::user);
    const QString index = readIndexFile();
    EXPECT_FALSE(index.contains(QStringLiteral("[n000]")));
    EXPECT_TRUE(index.contains(QStringLiteral("[n001]")));
    EXPECT_TRUE(index.startsWith(kIndexHead + QStringLiteral("- [n200](n200.md)")));
    EXPECT_EQ(index.count(QStringLiteral("\n- [")), 200);
}

TEST_F(MemoryStoreTest, WriteReadAndDeleteKeepTheIndexInStep) {
    MemoryEntry entry;
    entry.slug = QStringLiteral("coffee");
    entry.scope = MemoryScope::user;
    entry.type = MemoryType::user;
    entry.description = QStringLiteral("Coffee: black");
    entry.body = QStringLiteral("No sugar.");
    entry.mtime = start;
    entry.appliesTo = AppliesTo::all();
    store.write(entry);

    QFile file(dir + QStringLiteral("/coffee.md"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()),
              "---\nname: coffee\ndescription: \"Coffee: black\"\ntype: user\napplies_to: all\n---\n\nNo sugar.\n");
    const std::optional<MemoryEntry> back = store.read(MemoryScope::user, entry.slug);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->description, entry.description);
    EXPECT_EQ(back->mtime, start);
    EXPECT_EQ(back->appliesTo, AppliesTo::all());
    EXPECT_TRUE(readIndexFile().contains(QStringLiteral("- [coffee](coffee.md) \u2014 Coffee: black")));

    EXPECT_FALSE(store.read(MemoryScope::user, QStringLiteral("nope")).has_value());
    note("bad.md", "not a note", 1);
    EXPECT_THROW(store.read(MemoryScope::user, QStringLiteral("bad")), MemoryFormatError);

    store.remove(MemoryScope::user, entry.slug);
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/coffee.md")));
    EXPECT_EQ(readIndexFile(), kIndexHead);
    // Deleting what is not there still rewrites the index.
    QFile::remove(dir + QStringLiteral("/MEMORY.md"));
    store.remove(MemoryScope::user, QStringLiteral("ghost"));
    EXPECT_EQ(readIndexFile(), kIndexHead);
}

TEST(MemoryIndexCut, KeepsShortIndexesAndWarnsOnLongOnes) {
    EXPECT_EQ(truncateIndex(QStringLiteral("\n  a\nb  \n")).text, "a\nb");

    QStringList many;
    for (int i = 0; i < 250; ++i) many << QStringLiteral("- line %1").arg(i);
    const QString cut = truncateIndex(many.join(u'\n')).text;
    EXPECT_TRUE(cut.startsWith(many.mid(0, 200).join(u'\n') + QStringLiteral("\n\n> WARNING: MEMORY.md is 250 lines (limit: 200). "
                                                                              "Only part of it was loaded.")));
    EXPECT_FALSE(cut.contains(QStringLiteral("line 200\n")));

    QStringList wide;
    for (int i = 0; i < 10; ++i) wide << QString(2999, QLatin1Char('a' + i));
    const QString joined = wide.join(u'\n');  // 10 lines, 29999 characters
    const QString wideCut = truncateIndex(joined).text;
    EXPECT_EQ(wideCut, wide.mid(0, 8).join(u'\n') +
                           QStringLiteral("\n\n> WARNING: MEMORY.md is 29.3KB (limit: 24KB) \u2014 index entries are too long. Only "
                                          "part of it was loaded. Keep index entries to one line under ~200 chars; move detail "
                                          "into topic files."));

    // One line with no break: cut at exactly 25000; both limits: lines and size.
    EXPECT_EQ(truncateIndex(QString(30000, u'x')).text.indexOf(u'\n'), 25000);
    QStringList both;
    for (int i = 0; i < 300; ++i) both << QString(100, u'y');
    EXPECT_TRUE(truncateIndex(both.join(u'\n')).text.contains(QStringLiteral("MEMORY.md is 300 lines and 29.6KB. Only part")));
}

}  // namespace TL_UNITY_ID
