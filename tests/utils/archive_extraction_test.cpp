// Unpacking archives from outside below one folder: hostile archives (chained links, absolute
// links, ".." names, hard links out, writes through links) have their bad entries refused and
// leave everything outside the folder as it was; an ordinary package unpacks whole.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "support/archive_writer.h"
#include "support/qt_gtest_printers.h"
#include "support/test_helpers.h"
#include "utils/archive_extraction.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

/// Everything below `top` (links not followed) that is not below `inside`.
QStringList entriesOutside(const QString &top, const QString &inside) {
    QStringList out;
    // System makes the iterator report broken links and pipes on Unix; without it a dangling link
    // planted outside would go unseen. Subdirectories without FollowSymlinks lists a link itself
    // but does not walk into it, so a link back into the tree cannot make the walk loop.
    QDirIterator it(top, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The slash keeps neighbours apart: with inside as /t/root, the path /t/root/f is left out
        // but /t/root2/f is reported. The folder itself is left out by the equality test.
        if (path != inside && !path.startsWith(inside + u'/')) out << QDir(top).relativeFilePath(path);
    }
    out.sort();
    return out;
}

QByteArray contentOf(const QString &path) {
    QFile f(path);
    // A file that cannot be opened reads as empty, so comparing with non-empty text also fails
    // when the file is gone.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// The first case shows why names alone do not decide: the link s in a/b/c/d climbs four levels to
// the root and then names c, so it stays inside. Its child t looks harmless by name, since four
// steps up from a/b/c/d/s end at a, but written through s it would really lie in c, where four
// steps up pass the root and end at w/x.
TEST(ArchiveExtraction, HostileEntriesAreRefusedAndNothingOutsideChanges) {
    // The folder lies five levels down in the temporary folder, so that the climbs below would
    // land where the test can see them; the victim is a file a hard link could overwrite.
    const struct {
        const char *what;
        const char *entries;  // %1 stands for the temporary folder
        // In archive order, and %1 is replaced here too. A file under a refused link is not listed
        // itself: once etc is refused, etc/planted.txt meets no link on its way. A link that stays
        // inside is kept, but writing through it is refused, as in/x.txt shows.
        QStringList refused;
    } cases[] = {
        {"chained links: the second is written through the first and climbs out",
         R"([{"name": "c", "type": "dir"},
             {"name": "a/b/c/d/s", "type": "symlink", "target": "../../../../c"},
             {"name": "a/b/c/d/s/t", "type": "symlink", "target": "../../../.."},
             {"name": "a/b/c/d/s/t/escaped.txt", "type": "file", "text": "x"}])",
         {"a/b/c/d/s/t", "a/b/c/d/s/t/escaped.txt"}},
        {"an absolute link, then a file under it",
         R"([{"name": "etc", "type": "symlink", "target": "%1/outside"},
             {"name": "etc/planted.txt", "type": "file", "text": "x"}])",
         {"etc"}},
        {"names with \"..\" or absolute",
         R"([{"name": "../up.txt", "type": "file", "text": "x"},
             {"name": "a/../../up.txt", "type": "file", "text": "x"},
             {"name": "a\\..\\..\\up.txt", "type": "file", "text": "x"},
             {"name": "%1/outside/absolute.txt", "type": "file", "text": "x"}])",
         {"../up.txt", "a/../../up.txt", "a\\..\\..\\up.txt", "%1/outside/absolute.txt"}},
        {"hard links out of the folder or to a link, then data written through them",
         R"([{"name": "h", "type": "hardlink", "target": "../../../../../victim.txt"},
             {"name": "h", "type": "file", "text": "pwned"},
             {"name": "h2", "type": "hardlink", "target": "%1/victim.txt"},
             {"name": "dangling", "type": "symlink", "target": "nowhere"},
             {"name": "h3", "type": "hardlink", "target": "dangling"}])",
         {"h", "h2", "h3"}},
        {"a link leaving the folder, and a link inside it, each with a file through it",
         R"([{"name": "out", "type": "symlink", "target": "../../../../../outside"},
             {"name": "out/x.txt", "type": "file", "text": "x"},
             {"name": "real", "type": "dir"},
             {"name": "in", "type": "symlink", "target": "real"},
             {"name": "in/x.txt", "type": "file", "text": "x"}])",
         {"out", "in/x.txt"}},
        {"a link that climbs after a name, made to escape by a later link",
         R"([{"name": "a/L", "type": "symlink", "target": "x/../.."},
             {"name": "a/x", "type": "symlink", "target": "."},
             {"name": "a/L/y.txt", "type": "file", "text": "x"}])",
         {"a/L"}},
        {"a folder replaced by a link, a pipe",
         R"([{"name": "p/q.txt", "type": "file", "text": "x"},
             {"name": "p", "type": "symlink", "target": "."},
             {"name": "pipe", "type": "fifo"}])",
         {"p", "pipe"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The archive gets a folder of its own, so it does not turn up in the listing of top.
        QTemporaryDir top, archives;
        writeFile(top.filePath("victim.txt"), "original");
        // The folder must exist beforehand, or a link to it would dangle and a write through it
        // would fail by itself.
        QDir().mkpath(top.filePath("outside"));
        // From root, five steps up through z, y, x and w reach top, which is why
        // ../../../../../victim.txt would hit the victim. The folder is not made here; the
        // extraction has to create it along with its parents.
        const QString root = top.filePath("w/x/y/z/root");
        const QString archive = archives.filePath("hostile.tar.gz");
        writeTarArchive(archive, QString::fromUtf8(c.entries).replace(QStringLiteral("%1"), top.path()).toUtf8());

        QStringList refused, reasons;
        ArchiveExtraction extraction;
        // Returning normally skips the entry and lets the extraction go on, so one run collects
        // the refusals of a whole archive.
        extraction.refused = [&](const QString &entry, const QString &reason) {
            refused << entry;
            reasons << reason;
        };
        extractArchiveBelow(archive, ArchiveFormat::tar, root, extraction);
        QStringList expected;
        for (const QString &name : c.refused) expected << QString(name).replace(QStringLiteral("%1"), top.path());
        EXPECT_EQ(refused, expected) << reasons.join(u'\n').toStdString();
        // The parents of root appear because the extraction made them; one more name would be an
        // entry that got out.
        EXPECT_EQ(entriesOutside(top.path(), root), QStringList({"outside", "victim.txt", "w", "w/x", "w/x/y", "w/x/y/z"}));
        EXPECT_EQ(contentOf(top.filePath("victim.txt")), "original");
    }

    // A caller that refuses the whole archive stops at the first bad entry.
    QTemporaryDir top;
    writeTarArchive(top.filePath("a.tar"), R"([{"name": "../x", "type": "file"}, {"name": "later", "type": "file"}])");
    ArchiveExtraction strict;
    // The exception passes through extractArchiveBelow to refusalOf, which hands back its text for
    // the comparison.
    strict.refused = [](const QString &entry, const QString &reason) { throw StateError(entry + u' ' + reason); };
    EXPECT_EQ(refusalOf<StateError>([&] { extractArchiveBelow(top.filePath("a.tar"), ArchiveFormat::tar, top.filePath("root"), strict); }),
              "../x 不在目录之内");
    EXPECT_FALSE(QFileInfo::exists(top.filePath("root/later")));
}

TEST(ArchiveExtraction, AnOrdinaryPackageUnpacksWithItsLinks) {
    QTemporaryDir top;
    // The archive lies beside root, so it is the one entry expected outside at the end.
    const QString archive = top.filePath("package.tar.xz");
    // Mode 2541 is 04755: executable, with the set-user-id bit that is not kept.
    writeTarArchive(archive, R"([{"name": "./", "type": "dir"},
        {"name": "./opt/app/bin/tool.sh", "type": "file", "text": "#!/bin/sh\n", "mode": 2541},
        {"name": "./opt/app/lib", "type": "dir"},
        {"name": "./opt/app/lib/libx.so.1", "type": "file", "text": "lib"},
        {"name": "./opt/app/lib/libx.so", "type": "symlink", "target": "libx.so.1"},
        {"name": "./opt/app/bin/libx", "type": "symlink", "target": "../lib/libx.so"},
        {"name": "./opt/app/lib/copy", "type": "hardlink", "target": "./opt/app/lib/libx.so.1"},
        {"name": "./opt/app/dev\\x2dsda.swap", "type": "file", "text": "unit"},
        {"name": "./opt/app/README", "type": "file", "text": "first"},
        {"name": "./opt/app/README", "type": "file", "text": "second"}])");
    const QString root = top.filePath("root");
    int checkpoints = 0;
    ArchiveExtraction extraction;
    extraction.checkpoint = [&] { ++checkpoints; };
    extraction.refused = [](const QString &entry, const QString &reason) { ADD_FAILURE() << entry.toStdString() << ": " << reason.toStdString(); };
    const QStringList written = extractArchiveBelow(archive, ArchiveFormat::tar, root, extraction);

    // Folders are not listed, the leading ./ is gone, and a name unpacked twice is listed twice.
    EXPECT_EQ(written, QStringList({"opt/app/bin/tool.sh", "opt/app/lib/libx.so.1", "opt/app/lib/libx.so", "opt/app/bin/libx",
                                    "opt/app/lib/copy", "opt/app/dev\\x2dsda.swap", "opt/app/README", "opt/app/README"}));
    // One call per entry, folders included: ten entries, of which the two folders are absent from
    // written.
    EXPECT_EQ(checkpoints, 10);
    EXPECT_EQ(contentOf(root + "/opt/app/bin/libx"), "lib") << "a link to a link resolves";
    // symLinkTarget resolves one step and gives an absolute path, so this sees bin/libx pointing
    // at libx.so, not at the library behind it.
    EXPECT_EQ(QFileInfo(root + "/opt/app/bin/libx").symLinkTarget(), QFileInfo(root + "/opt/app/lib/libx.so").absoluteFilePath());
    EXPECT_EQ(contentOf(root + "/opt/app/lib/copy"), "lib");
    EXPECT_EQ(contentOf(root + "/opt/app/README"), "second");
    EXPECT_EQ(contentOf(root + "/opt/app/dev\\x2dsda.swap"), "unit") << "a backslash is part of a name here";
    struct stat tool {};
    // ASSERT, because the mode bits below mean nothing if stat failed.
    ASSERT_EQ(::stat(QFile::encodeName(root + "/opt/app/bin/tool.sh").constData(), &tool), 0);
    EXPECT_TRUE(tool.st_mode & S_IXUSR);
    EXPECT_FALSE(tool.st_mode & (S_ISUID | S_ISGID)) << "set-id bits are dropped";
    EXPECT_EQ(entriesOutside(top.path(), root), QStringList({"package.tar.xz"}));
}

}  // namespace TL_UNITY_ID
