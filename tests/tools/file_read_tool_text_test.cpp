/*
 * Runs the text reader and the checks around it against small files made in temporary folders. A
 * successful read yields result data for the caller and usually a record of the whole text with
 * its time, offset and limit; handing that record back with the next request is what lets an
 * unchanged file be answered with a short notice. Refusals come out through refusalOf as plain
 * text, with "<no refusal>" when the call went through. Path, device and extension checks are
 * separate functions that work before any text is read, so they are tested on their own.
 */
#include "support/test_helpers.h"
#include "tools/file_read_tool_text.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>
#include <utime.h>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Shows the file as "shown/" plus its name, so expected results do not contain the random
// temporary folder. An empty recorded stands for a file with no earlier read.
TextReadOutcome read(const QString &path, std::optional<qint64> offset = std::nullopt,
                     std::optional<qint64> limit = std::nullopt, const std::optional<RecordedRead> &recorded = {}) {
    return readTextFile(TextReadRequest{path, QStringLiteral("shown/") + QFileInfo(path).fileName(), offset, limit},
                        recorded);
}

}  // namespace

TEST(FileReadText, NumbersLinesWithOffsetAndLimit) {
    QTemporaryDir dir;
    const QString lf = tl::test::writeFile(dir, "abc.txt", "a\nb\nc\n");
    const QString crlf = tl::test::writeFile(dir, "abc-crlf.txt", "a\r\nb\r\nc\r\n");
    // One lone CR, one CRLF and no final break still make three lines, so each kind of break has
    // to count exactly once.
    const QString mixed = tl::test::writeFile(dir, "abc-cr.txt", "a\rb\r\nc");
    const struct {
        const char *name;
        QString path;
        std::optional<qint64> offset, limit;
        const char *content;
        qint64 returned;
    } cases[] = {
        {"whole file", lf, {}, {}, "1\ta\n2\tb\n3\tc\n", 3},
        {"offset and limit", lf, 2, 1, "2\tb\n", 1},
        {"limit past the end", lf, 3, 50, "3\tc\n", 1},
        {"largest limit", lf, 2, std::numeric_limits<qint64>::max(), "2\tb\n3\tc\n", 2},
        {"CRLF file numbered like LF", crlf, {}, {}, "1\ta\n2\tb\n3\tc\n", 3},
        {"lone CR and no final break", mixed, 2, {}, "2\tb\n3\tc\n", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = read(c.path, c.offset, c.limit);
        EXPECT_EQ(out.data["content"].get<std::string>(), c.content);
        // The total covers the whole file whatever range was asked for, and a final break opens no
        // fourth line.
        EXPECT_EQ(out.data["total_lines"].get<qint64>(), 3);
        EXPECT_EQ(out.data["start_line"].get<qint64>(), c.offset.value_or(1));
        EXPECT_EQ(out.data["lines_returned"].get<qint64>(), c.returned);
        EXPECT_EQ(isReadResultTruncated(Json{{"ok", true}, {"data", out.data}}), c.returned < 3);
        ASSERT_TRUE(out.record);
        EXPECT_EQ(out.record->content, QStringLiteral("a\nb\nc"));  // whole file, "\n" between lines
        // A missing offset is recorded as 1 while a missing limit stays empty. The comparison with
        // a later request depends on this form.
        EXPECT_EQ(out.record->offset, c.offset.value_or(1));
        EXPECT_EQ(out.record->limit, c.limit);
        EXPECT_EQ(out.record->timestamp, *fileModifiedMs(c.path));
    }
    // Keys in the order the model and the card read them.
    const auto data = read(lf).data;
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this also holds Json to keeping its keys in
    // insertion order.
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "total_lines", "start_line", "lines_returned", "content"}));
}

TEST(FileReadText, EmptyFileAndOffsetBeyondEndGiveWarnings) {
    QTemporaryDir dir;
    const QString empty = tl::test::writeFile(dir, "empty.txt", "");
    const QString three = tl::test::writeFile(dir, "three.txt", "a\nb\nc\n");
    auto out = read(empty);
    EXPECT_EQ(out.data["warning"], "file exists but is empty");
    // The key is absent, not 0, so code that reads the result must not take it for granted.
    EXPECT_FALSE(out.data.contains("lines_returned"));
    EXPECT_EQ(formatReadToolResult(out.data),
              "<system-reminder>Warning: the file exists but the contents are empty.</system-reminder>");
    ASSERT_TRUE(out.record);
    // A null QString compares equal to an empty one, so this accepts either form of empty content.
    EXPECT_EQ(out.record->content, QString());

    // An offset past the end is no refusal: the read succeeds with a warning and still leaves a
    // record.
    out = read(three, 10);
    EXPECT_EQ(out.data["warning"], "offset (10) is beyond file end (3 lines)");
    EXPECT_EQ(formatReadToolResult(out.data),
              "<system-reminder>Warning: the file exists but is shorter than the provided offset (10). The file has 3 "
              "lines.</system-reminder>");
    ASSERT_TRUE(out.record);
    // The record keeps the offset as requested and does not clamp it to the 3 lines there are.
    EXPECT_EQ(out.record->offset, 10);
}

TEST(FileReadText, UnchangedFileIsAnsweredWithTheNotice) {
    QTemporaryDir dir;
    const QString path = tl::test::writeFile(dir, "f.txt", "a\nb\n");
    const auto first = read(path);
    ASSERT_TRUE(first.record);
    const RecordedRead entry{first.record->content, first.record->timestamp, false, first.record->offset,
                             first.record->limit};

    // Without offset and with offset 1 count as the same range.
    auto again = read(path, 1, std::nullopt, entry);
    EXPECT_EQ(again.data, (Json{{"path", "shown/f.txt"}, {"kind", "file_unchanged"}, {"deduplicated", true},
                                {"content", kFileUnchangedNotice.toStdString()}}));
    // No new record comes back, because the entry passed in still describes the file.
    EXPECT_FALSE(again.record);
    EXPECT_EQ(formatReadToolResult(again.data), kFileUnchangedNotice);

    // Another range, a flagged entry, an entry written by Edit/Write (no offset) or a newer
    // modification time read the file again.
    EXPECT_TRUE(read(path, 2, std::nullopt, entry).record);
    EXPECT_TRUE(read(path, 1, 5, entry).record);
    RecordedRead flagged = entry;
    flagged.flag = true;
    EXPECT_TRUE(read(path, std::nullopt, std::nullopt, flagged).record);
    RecordedRead written = entry;
    written.offset.reset();
    EXPECT_TRUE(read(path, std::nullopt, std::nullopt, written).record);
    // 1000000 seconds after the epoch falls in January 1970, far before the recorded time. A time
    // that merely differs is therefore enough for a fresh read, even when it is older.
    struct utimbuf times {1000000, 1000000};
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
    EXPECT_TRUE(read(path, std::nullopt, std::nullopt, entry).record);
}

TEST(FileReadText, SizeTokenAndArgumentRefusals) {
    QTemporaryDir dir;
    // 10 bytes times 30000 is 300000 bytes, and divided by 1024 that gives the 293.0 KB of the
    // message.
    const QString big = tl::test::writeFile(dir, "big.txt", QByteArray("123456789\n").repeated(30000));
    // The same 60000 bytes under two extensions: as .json they are estimated at two bytes a token,
    // 30000 in all and over the limit, while as .txt they stay within 25000.
    const QString json60k = tl::test::writeFile(dir, "data.json", QByteArray(60000, 'x'));
    const QString text60k = tl::test::writeFile(dir, "data.txt", QByteArray(60000, 'x'));
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { read(big); }),
              "File content (293.0 KB) exceeds maximum allowed size (256.0 KB). Use offset and limit parameters to "
              "read specific portions of the file, or search for specific content instead of reading the whole file.");
    // With a limit the size of the whole file no longer counts, so 100 lines of the same 293 KB
    // file can be read.
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { read(big, std::nullopt, 100); }), "<no refusal>");
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { read(json60k); }),
              "File content (30000 tokens) exceeds maximum allowed tokens (25000). Use offset and limit parameters "
              "to read specific portions of the file, or search for specific content instead of reading the whole "
              "file.");
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { read(text60k); }), "<no refusal>");
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { read(text60k, 0); }), "offset must be >= 1");
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { read(text60k, 1, 0); }), "limit must be >= 1");
    // A fraction is cut, not rounded, and an explicit null counts as no argument.
    EXPECT_EQ(integerArgument(Json{{"offset", 2.9}}, "offset"), 2);
    EXPECT_EQ(integerArgument(Json{{"offset", nullptr}}, "offset"), std::nullopt);
}

TEST(FileReadText, BinarySniffAndLegacyEncodings) {
    QTemporaryDir dir;
    // The zero byte is added as a char, because a literal "ab\0cd" would end at the zero when
    // turned into a QByteArray.
    const QString early = tl::test::writeFile(dir, "early.txt", QByteArray("ab") + '\0' + "cd");
    // Here the zero byte sits at index 8192, behind 8192 letters. That it passes shows that the
    // binary check looks no further than the first 8192 bytes.
    const QString late = tl::test::writeFile(dir, "late.txt", QByteArray(8192, 'a') + '\0' + "\n");
    // "中文 ok" in GBK: not valid UTF-8.
    const QString gbk = tl::test::writeFile(dir, "gbk.txt", QByteArray("\xD6\xD0\xCE\xC4 ok\r\nline2\r\n"));
    // The byte 0xFF can start a character neither in UTF-8 nor in GBK, so both decoders must fail.
    const QString neither = tl::test::writeFile(dir, "bad.txt", QByteArray("\xFF\xFF\xFF"));
    const QString bom = tl::test::writeFile(dir, "bom.txt", QByteArray("\xEF\xBB\xBFhi\n"));
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { read(early); }), "file appears to be binary");
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { read(late); }), "<no refusal>");
    EXPECT_EQ(QString::fromStdString(read(gbk).data["content"].get<std::string>()),
              QStringLiteral("1\t中文 ok\n2\tline2\n"));
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { read(neither); }), "file is not valid UTF-8 or GBK text");
    // The byte-order mark stays in the text so that a write of the text keeps it.
    EXPECT_EQ(read(bom).record->content, QStringLiteral("\uFEFFhi"));
}

TEST(FileReadText, TargetChecksRefuseDevicesFoldersAndMissingFiles) {
    QTemporaryDir dir;
    tl::test::writeFile(dir, "notes.md", "x");
    QDir(dir.path()).mkdir("sub");
    tl::test::writeFile(dir, "sub.txt", "x");
    const QString fifo = dir.filePath("pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const auto check = [](const QString &abs, const QString &shown, bool isBase = false) {
        return tl::test::refusalOf<FileToolRefusal>([&] { checkReadTarget(ReadPathResolution{abs, shown, QStringLiteral("/base"), isBase}); });
    };
    const std::string never = (" is disabled — it never returns (/dev/zero, /dev/tty, /proc/self/fd/0 and friends).");
    EXPECT_EQ(check("/dev/zero", "/dev/zero"), std::string("reading /dev/zero") + never);
    EXPECT_EQ(check("/proc/self/fd/0", "/proc/self/fd/0"), std::string("reading /proc/self/fd/0") + never);
    // The message names the resolved path, not the shown "x", so a harmless looking name does not
    // hide the device behind it.
    EXPECT_EQ(check("/proc/1234/fd/2", "x"), std::string("reading /proc/1234/fd/2") + never);
    EXPECT_EQ(check(fifo, "pipe"), "reading " + fifo.toStdString() + never);  // a pipe would block the read
    EXPECT_EQ(check("/dev/null", "/dev/null"), std::string("reading /dev/null") + never);
    // The hint comes from a neighbour with the same base name and another extension; other.txt has
    // none and gets no hint.
    EXPECT_EQ(check(dir.filePath("notes.txt"), "notes.txt"), "file does not exist: notes.txt. Did you mean notes.md?");
    EXPECT_EQ(check(dir.filePath("other.txt"), "other.txt"), "file does not exist: other.txt");
    // A folder is reported like a missing file, and sub.txt next to it supplies the hint.
    EXPECT_EQ(check(dir.filePath("sub"), "sub"), "file does not exist: sub. Did you mean sub.txt?");
    EXPECT_EQ(check(dir.path(), "", true), "path must point to a file, not the root directory");
    EXPECT_EQ(check(dir.filePath("notes.md"), "notes.md"), "<no refusal>");
    EXPECT_FALSE(isBlockedDevicePath("/proc/self/fd/3"));
}

TEST(FileReadText, ExtensionDecidesTheReader) {
    const struct {
        const char *path;
        FileReadKind kind;
        const char *refusal;
    } cases[] = {
        {"/a/photo.PNG", FileReadKind::image, "<no refusal>"},
        {"/a/n.ipynb", FileReadKind::notebook, "<no refusal>"},
        {"/a/doc.pdf", FileReadKind::pdf, "<no refusal>"},
        {"/a/main.cpp", FileReadKind::text, "<no refusal>"},
        {"/a/.bashrc", FileReadKind::text, "<no refusal>"},
        {"/a/lib.so", FileReadKind::text,
         "This tool cannot read binary files. The file appears to be a binary .so file. Please use appropriate tools "
         "for binary file analysis."},
    };
    // Both functions judge by the name alone, as the test creates nothing under /a. The .so row
    // shows why a caller needs both: its kind is text, and the refusal comes from the extension
    // check. The upper-case .PNG must match as well, and a name such as .bashrc must not be taken
    // for an unknown extension.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(readKindFor(c.path), c.kind);
        EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { checkReadableExtension(c.path); }), c.refusal);
    }
}

}  // namespace TL_UNITY_ID
