// Edit, Write and Delete below their tool interface, on real files.
#include "support/test_helpers.h"
#include "tools/file_delete_tool_core.h"
#include "tools/file_edit_tool_core.h"
#include "tools/file_write_tool_core.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <utime.h>

#include "support/coro_test.h"
#include "utils/structured_patch.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Reads without text translation, so that line breaks and a byte-order mark can be compared byte
// for byte.
QByteArray readBytes(const QString &path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

/// The ledger entry a Read of the whole file leaves.
RecordedRead readEntry(const QString &path) {
    // Takes text and time from the file as it is now, so the entry is fresh until something
    // changes the file. Offset 1 with no limit is the form of a whole-file read.
    return RecordedRead{readUtf8File(path), *fileModifiedMs(path), false, 1, std::nullopt};
}

// Moves the time ahead and leaves the content alone, which lets a test separate "newer" from
// "different". The 10 extra seconds outweigh the milliseconds lost in the division.
void touchLater(const QString &path) {
    const qint64 seconds = *fileModifiedMs(path) / 1000 + 10;
    struct utimbuf times {seconds, seconds};
    ::utime(QFile::encodeName(path).constData(), &times);
}

/// A ledger entry as Edit and Write leave it (no offset or limit).
RecordedRead writtenEntry(const QString &content, qint64 time) {
    // The flag, offset and limit keep their defaults; the missing offset is what sets a written
    // entry apart from a read one.
    RecordedRead entry;
    entry.content = content;
    entry.timestamp = time;
    return entry;
}

QString fromUtf8(const char *s) { return QString::fromUtf8(s); }

}  // namespace

TEST(EditQuoteMatching, EditsTheFilesOwnQuoteForms) {
    // actual is the stretch of the file that was matched, updated the whole text afterwards. In
    // the third row a quote after "(" or after the dash opens and one after a letter closes, so
    // ('b' —'c') takes curly forms in pairs. An apostrophe between letters takes the closing form.
    // In the last row the search text matches exactly, so nothing is converted and even an
    // unpaired mixture goes in as sent.
    const struct {
        const char *name;
        QString content, oldString, newString;
        QString actual, updated;
    } cases[] = {
        {"apostrophe between letters", fromUtf8("it\u2019s here"), "it's", "that's it's",
         fromUtf8("it\u2019s"), fromUtf8("that\u2019s it\u2019s here")},
        {"double quotes after a space", fromUtf8("say \u201Chi\u201D now"), "\"hi\"", "\"bye\"",
         fromUtf8("\u201Chi\u201D"), fromUtf8("say \u201Cbye\u201D now")},
        {"opening contexts and closing quote", fromUtf8("x = \u2018a\u2019"), "'a'", "('b' \u2014'c')",
         fromUtf8("\u2018a\u2019"), fromUtf8("x = (\u2018b\u2019 \u2014\u2018c\u2019)")},
        {"exact match keeps new text as sent", "say \"hi\"", "\"hi\"", "\u2018x'", "\"hi\"",
         fromUtf8("say \u2018x'")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto edit = applyEditToContent(c.content, c.oldString, c.newString, false);
        EXPECT_EQ(edit.actualOldString, c.actual);
        EXPECT_EQ(edit.updatedContent, c.updated);
    }
    // Matches do not overlap: "aaaa" holds "aa" at 0 and 2, not also at 1. An empty search text
    // counts as zero, as it would otherwise match at every position.
    EXPECT_EQ(countOccurrences("aaaa", "aa"), 2);
    EXPECT_EQ(countOccurrences("abc", ""), 0);
}

TEST(EditLineBreakMatching, MatchesAcrossTheFilesLineBreaksAndWritesThem) {
    // The search text may use other line breaks than the file. In the first row "two\nthree" finds
    // "two\r\nthree", and the new "2\n3\n4" is written with CRLF, so the file does not end up with
    // mixed breaks. The row ending in a line break matters because a match that left the \r behind
    // would put a stray one before the new text. With no break in the file there is no style to
    // follow, and the new text keeps its own.
    const struct {
        const char *name;
        QString content, oldString, newString;
        QString actual, updated;
    } cases[] = {
        {"LF search in a CRLF file", "one\r\ntwo\r\nthree\r\n", "two\nthree", "2\n3\n4", "two\r\nthree",
         "one\r\n2\r\n3\r\n4\r\n"},
        {"CRLF search in an LF file", "one\ntwo\nthree\n", "one\r\ntwo", "1\r\n2", "one\ntwo", "1\n2\nthree\n"},
        {"the BOM stays", fromUtf8("\uFEFFa\r\nb\r\n"), "a\nb", "c\nd", "a\r\nb", fromUtf8("\uFEFFc\r\nd\r\n")},
        {"single-line match, new lines in the file's style", "x\r\ny\r\n", "y", "y\nz", "y", "x\r\ny\r\nz\r\n"},
        {"a search ending in a line break takes the \\r with it", "a\r\nb\r\n", "a\n", "c\n", "a\r\n", "c\r\nb\r\n"},
        {"curly quotes and CRLF together", fromUtf8("say \u201Chi\u201D\r\nnow"), "\"hi\"\nnow", "\"bye\"\nthen",
         fromUtf8("\u201Chi\u201D\r\nnow"), fromUtf8("say \u201Cbye\u201D\r\nthen")},
        {"a file without line breaks takes the new text as sent", "abc", "b", "1\r\n2", "b", "a1\r\n2c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto edit = applyEditToContent(c.content, c.oldString, c.newString, false);
        // The matched text must carry the file's own breaks and quotes, because callers report it
        // as the old string.
        EXPECT_EQ(edit.actualOldString, c.actual);
        EXPECT_EQ(edit.updatedContent, c.updated);
    }
    // Mixed: the matched lines keep their own breaks.
    EXPECT_EQ(applyEditToContent("a\r\nb\nc\nd\n", "b\nc", "B\nC", false).updatedContent, "a\r\nB\nC\nd\n");
    // Only the line breaks differ from the file: nothing would change.
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([] { applyEditToContent("a\r\nb\r\n", "a\nb", "a\r\nb", false); }),
              "Original and edited file match exactly. Failed to apply edit.");
}

TEST(EditQuoteMatching, RefusalsOfTheMatch) {
    // The message repeats the search text so that the sender can see what was looked for.
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([] { applyEditToContent("a b", "c", "d", false); }),
              "String to replace not found in file.\nString: c");
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([] { applyEditToContent("x x", "x", "y", false); }),
              "Found 2 matches of the string to replace, but replace_all is false. To replace all occurrences, set "
              "replace_all to true. To replace only one occurrence, please provide more context to uniquely identify "
              "the instance.\nString: x");
    // The same input as in the refusal before it: replace_all alone decides between a refusal and
    // replacing both.
    EXPECT_EQ(applyEditToContent("x x", "x", "y", true).updatedContent, "y y");
    // Only the quote style differs from the file: nothing would change.
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { applyEditToContent(fromUtf8("it\u2019s"), "it's", fromUtf8("it\u2019s"), false); }),
              "Original and edited file match exactly. Failed to apply edit.");
    // Curly quotes are treated as equal to straight ones, not skipped, so "its" does not find the
    // word with the apostrophe.
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { applyEditToContent(fromUtf8("it\u2019s"), "its", "it's", false); }),
              "String to replace not found in file.\nString: its");
    // The added x is a real change, so the edit goes through although the quoted part stays the
    // same.
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { applyEditToContent(fromUtf8("say \u201Chi\u201D"), "\"hi\"", "\"hi\"x", false); }),
              "<no refusal>");
    // Old and new text differ as sent, but the match already has the curly form. The comparison
    // has to be made on the resulting file text, not on the two arguments.
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { applyEditToContent(fromUtf8("a \u201Chi\u201D"), "\"hi\"", fromUtf8("\u201Chi\u201D"), false); }),
              "Original and edited file match exactly. Failed to apply edit.");
}

TEST(EditValidation, ArgumentChecksInOrder) {
    // Stands in for the real scanner with a single rule. The labels it returns are the ones quoted
    // in the message.
    const SecretScanner scanner = [](const QString &text) {
        return text.contains("AKIA") ? QStringList{"AWS Access Key"} : QStringList{};
    };
    // The first rows add one argument at a time, so each reports the next one missing. The
    // notebook row has its extension in capitals to show that case does not matter. The last row
    // carries code 0, so a failure must be told by the presence of a result and not by a code
    // other than zero.
    const struct {
        Json input;
        const char *message;
        int code;
    } cases[] = {
        {Json::object(), "file_path is required", 100},
        {Json{{"file_path", "a"}}, "old_string is required", 101},
        {Json{{"file_path", "a"}, {"old_string", "x"}}, "new_string is required", 102},
        {Json{{"file_path", "a"}, {"old_string", "x"}, {"new_string", "x"}},
         "No changes to make: old_string and new_string are exactly the same.", 1},
        {Json{{"file_path", "/n/B.IPYNB"}, {"old_string", "x"}, {"new_string", "y"}},
         "File is a Jupyter Notebook. Edit it via your IDE — Edit does not support .ipynb structure.", 5},
        {Json{{"file_path", "a"}, {"old_string", "x"}, {"new_string", "AKIA123"}},
         "new_string appears to contain secret credentials (detected: AWS Access Key). Redact the values before "
         "writing.",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(validateEditArguments(c.input, scanner), (FileToolCheckFailure{QString::fromUtf8(c.message), c.code}));
    }
    // An empty old_string is valid here, as it is the way to ask for a new file. A missing one is
    // refused with code 101.
    EXPECT_EQ(validateEditArguments(Json{{"file_path", "a"}, {"old_string", ""}, {"new_string", "y"}}, scanner),
              std::nullopt);
}

TEST(EditFile, StalenessAndTargetChecks) {
    QTemporaryDir dir;
    const QString path = tl::test::writeFile(dir.filePath("f.txt"), "one\ntwo\n");
    // Holds nothing but white space, which later counts as an empty file.
    const QString blank = tl::test::writeFile(dir.filePath("blank.txt"), "  \n");
    // The second argument says whether the edit is to create the file. With false, an existing
    // file needs a ledger entry.
    EXPECT_EQ(checkEditTarget(path, false, std::nullopt),
              (FileToolCheckFailure{"File has not been read yet. Read it first before writing to it.", 6}));
    const RecordedRead entry = readEntry(path);
    EXPECT_EQ(checkEditTarget(path, false, entry), std::nullopt);
    touchLater(path);  // newer but unchanged: still editable
    EXPECT_EQ(checkEditTarget(path, false, entry), std::nullopt);
    tl::test::writeFile(path, "one\nTWO\n");
    // The rewrite alone could fall within the same time step as the read, and the entry would then
    // look current.
    touchLater(path);
    EXPECT_EQ(checkEditTarget(path, false, entry),
              (FileToolCheckFailure{"File has been modified since read, either by the user or by a linter. Read it "
                                    "again with Cat to get the latest state before editing.",
                                    7}));
    // The execution step checks staleness again, since the file can change between validation and
    // the edit. Its message ends differently from the one of checkEditTarget.
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { applyFileEdit({path, "f.txt", "two", "2", false}, entry, {}); }),
              "File has been modified since read, either by the user or by a linter. Read it again before attempting "
              "to write it.");
    EXPECT_EQ(readBytes(path), "one\nTWO\n");  // a refused edit leaves the file alone
    // Creation is refused for a file with text even though an entry exists: having read it does
    // not permit replacing it this way.
    EXPECT_EQ(checkEditTarget(path, true, entry), (FileToolCheckFailure{"Cannot create new file - file already exists.", 3}));
    // A blank file may be filled as if it were new, and without a read, since there is no text to
    // lose.
    EXPECT_EQ(checkEditTarget(blank, true, std::nullopt), std::nullopt);
    EXPECT_EQ(checkEditTarget(dir.filePath("none.txt"), false, std::nullopt),
              (FileToolCheckFailure{"File does not exist.", 2}));
    // An edit is stale only when both hold: the file's time is later than the entry's, and the
    // text differs. Time 5 against 6 with "a" against "b" is stale; equal text or equal time is
    // not.
    EXPECT_TRUE(isStaleForEdit(writtenEntry("a", 5), 6, "b"));
    EXPECT_FALSE(isStaleForEdit(writtenEntry("a", 5), 6, "a"));
    EXPECT_FALSE(isStaleForEdit(writtenEntry("a", 6), 6, "b"));
}

TEST(EditFile, UpdateKeepsLineEndingsAndRecordsTheWrite) {
    QTemporaryDir dir;
    // Split after \xBF because the a of "alpha" is a hex digit and would extend the escape.
    const QString target = tl::test::writeFile(dir.filePath("crlf.txt"), "\xEF\xBB\xBF" "alpha\r\nbeta\r\nbeta\r\n");
    const QString path = dir.filePath("link.txt");
    // The edit goes through a link. A write that put a new file at this path would turn the link
    // into a plain file and leave the target with its old text.
    ASSERT_TRUE(QFile::link(target, path));
    // Set through the link, so it is the target that gets the executable bit. A newly created file
    // would not normally have it, which makes its loss visible.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const EditRequest request{path, "crlf.txt", "beta", "gamma\ndelta", true};
    // Keeps what the gate is shown as the old text, for comparison with the outcome below.
    std::optional<QString> gateOld;
    const auto outcome = applyFileEdit(request, readEntry(path),
                                       [&](const QString &, const std::optional<QString> &old, const QString &) {
                                           gateOld = old;
                                           // An empty optional lets the write go on; a text would
                                           // refuse it.
                                           return std::optional<QString>();
                                       });
    // Carriage returns, the byte-order mark, the file mode and a link to the file stay; the new
    // text goes in with the file's line breaks.
    EXPECT_EQ(readBytes(path), "\xEF\xBB\xBF" "alpha\r\ngamma\r\ndelta\r\ngamma\r\ndelta\r\n");
    EXPECT_TRUE(QFileInfo(path).isExecutable());
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    EXPECT_EQ(readBytes(target), readBytes(path));
    // The gate and the result must speak of the same original text, so that a decision is made on
    // what is really replaced.
    EXPECT_EQ(gateOld, outcome.originalFile);
    EXPECT_EQ(outcome.record.content, readUtf8File(path));
    EXPECT_EQ(outcome.record.timestamp, *fileModifiedMs(path));
    // Without an offset the entry allows further edits, but a later Read gives the text again
    // instead of the unchanged notice.
    EXPECT_EQ(outcome.record.offset, std::nullopt);
    // Two matches, each one line replaced by two: four lines added and two removed.
    EXPECT_EQ(outcome.linesAdded, 4);
    EXPECT_EQ(outcome.linesRemoved, 2);

    // A git diff is passed in, hence gitDiff among the expected keys. Their order is part of the
    // check.
    const Json map = editResultMap(outcome, request, Json{{"filename", "crlf.txt"}});
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"filePath", "oldString", "newString", "originalFile", "structuredPatch",
                                              "gitDiff", "replaceAll", "output"}));
    EXPECT_EQ(map["output"], "The file crlf.txt has been updated. All occurrences were successfully replaced.");
    // The patch runs from the original to the text as written, so it includes the line breaks
    // taken over from the file.
    EXPECT_EQ(map["structuredPatch"], buildStructuredPatch(*outcome.originalFile, outcome.updatedContent));

    // The recorded write lets the next edit go ahead without another read.
    const RecordedRead afterWrite = writtenEntry(outcome.record.content, outcome.record.timestamp);
    // The entry is built from the outcome alone. If the recorded time or text differed from the
    // file on disk, this edit could be refused as stale.
    const auto second = applyFileEdit({path, "crlf.txt", "alpha", "ALPHA", false}, afterWrite, {});
    EXPECT_EQ(editResultMap(second, {path, "crlf.txt", "alpha", "ALPHA", false}, std::nullopt)["output"],
              "The file crlf.txt has been updated successfully.");

    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] {
                  // The entry is taken anew because the edit before it changed the file. With an
                  // old one the staleness check might refuse, and the gate would not be what is
                  // tested.
                  applyFileEdit({path, "crlf.txt", "ALPHA", "x", false}, writtenEntry(readUtf8File(path), *fileModifiedMs(path)),
                                [](const QString &, const std::optional<QString> &, const QString &) {
                                    return std::optional<QString>("not on this machine");
                                });
              }),
              "write rejected — not on this machine");
}

TEST(EditFile, CreationsAndMissingFiles) {
    QTemporaryDir dir;
    // None of the three folders exists, so the edit has to create them before it can write.
    const QString deep = dir.filePath("a/b/c/new.txt");
    const EditRequest create{deep, "new.txt", "", "l1\nl2\n", false};
    // Starts with a value so that finding it empty later proves two things: the gate was called,
    // and it was given no old text.
    std::optional<QString> gateOld = QStringLiteral("unset");
    const auto made = applyFileEdit(create, std::nullopt,
                                    [&](const QString &, const std::optional<QString> &old, const QString &) {
                                        gateOld = old;
                                        return std::optional<QString>();
                                    });
    EXPECT_EQ(gateOld, std::nullopt);
    EXPECT_EQ(readBytes(deep), "l1\nl2\n");
    EXPECT_TRUE(made.createdFile);
    EXPECT_EQ(made.linesAdded, 3);  // a final line break counts one more piece
    // For a new file the original is null and the patch is empty, so a reader cannot learn the
    // added lines from the patch.
    const Json map = editResultMap(made, create, std::nullopt);
    EXPECT_TRUE(map["originalFile"].is_null());
    EXPECT_EQ(map["structuredPatch"], Json::array());
    EXPECT_EQ(map["output"], "The file new.txt has been updated successfully.");

    const QString blank = tl::test::writeFile(dir.filePath("blank.txt"), " \n");
    // Passes without an entry because the file is blank, matching what checkEditTarget allows.
    const auto overwritten = applyFileEdit({blank, "blank.txt", "", "text", false}, std::nullopt, {});
    EXPECT_EQ(readBytes(blank), "text");
    // The file existed, so its white space is returned as the original instead of null.
    EXPECT_EQ(overwritten.originalFile, QStringLiteral(" \n"));
    // The same call shape as before, but the file now holds "text" and is no longer blank.
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { applyFileEdit({blank, "blank.txt", "", "again", false}, std::nullopt, {}); }),
              "Cannot create new file - file already exists.");
    // With a non-empty old text a missing file is an error and not a creation.
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { applyFileEdit({dir.filePath("gone.txt"), "gone.txt", "x", "y", false}, std::nullopt, {}); }),
              "File does not exist: gone.txt");
    // An edit that filled a blank file records nothing by itself: the entry is the caller's to
    // store, and here none is passed on.
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { applyFileEdit({blank, "blank.txt", "text", "y", false}, std::nullopt, {}); }),
              "File has not been read yet. Read it first before writing to it.");
}

TEST(WriteFile, ReadBeforeWriteAndStaleness) {
    QTemporaryDir dir;
    const QString path = tl::test::writeFile(dir.filePath("w.txt"), "old\r\n");
    EXPECT_EQ(checkWriteTarget(path, std::nullopt),
              (FileToolCheckFailure{"File has not been read yet. Read it first before writing to it.", 6}));
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { applyFileWrite(path, "new", std::nullopt, {}); }),
              "File has not been read yet. Read it first before writing to it.");
    // The refusal has to come before the file is opened for writing, or the old text would already
    // be cut off.
    EXPECT_EQ(readBytes(path), "old\r\n");

    const RecordedRead entry = readEntry(path);
    // This is stricter than an edit, which accepts a newer time when the text is unchanged.
    touchLater(path);  // same content, newer time: a write is refused even so
    const QString stale =
        "File has been modified since read, either by the user or by a linter. Read it again before attempting to "
        "write it.";
    EXPECT_EQ(checkWriteTarget(path, entry), (FileToolCheckFailure{stale, 7}));
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { applyFileWrite(path, "new", entry, {}); }), stale.toStdString());

    // Reading again after the time was moved gives an entry with the new time, and the same write
    // is then accepted.
    const RecordedRead fresh = readEntry(path);
    EXPECT_EQ(checkWriteTarget(path, fresh), std::nullopt);
    // The content is written as sent. Write does not fit line breaks to the file, unlike an edit.
    const auto outcome = applyFileWrite(path, "new\r\nline\r\n", fresh, {});
    EXPECT_EQ(readBytes(path), "new\r\nline\r\n");
    EXPECT_FALSE(outcome.created);
    EXPECT_EQ(outcome.originalFile, QStringLiteral("old\r\n"));
    EXPECT_EQ(outcome.record.timestamp, *fileModifiedMs(path));
    // A second write needs no new read.
    const RecordedRead afterWrite = writtenEntry(outcome.record.content, outcome.record.timestamp);
    // The recorded time must equal the one on disk to the millisecond, since for a write a later
    // time alone means stale.
    EXPECT_EQ(checkWriteTarget(path, afterWrite), std::nullopt);
    // No git diff is passed, and the key is then left out instead of being set to null.
    const Json map = writeResultMap(outcome, "w.txt", std::nullopt);
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "filePath", "content", "originalFile", "structuredPatch", "output"}));
    EXPECT_EQ(map["type"], "update");
    EXPECT_EQ(map["output"], "The file w.txt has been updated successfully.");

    const QString created = dir.filePath("x/y/new.txt");
    // A path with no file needs no entry, and the missing folders x and y are created on the way.
    const auto made = applyFileWrite(created, "a\nb\nc", std::nullopt, {});
    const Json createdMap = writeResultMap(made, "new.txt", std::nullopt);
    EXPECT_EQ(createdMap["type"], "create");
    EXPECT_TRUE(createdMap["originalFile"].is_null());
    EXPECT_EQ(createdMap["structuredPatch"], Json::array());
    EXPECT_EQ(createdMap["output"], "File created successfully at: new.txt");
    // Three pieces around two breaks. Without a final break the count equals the number of lines.
    EXPECT_EQ(made.linesAdded, 3);

    EXPECT_EQ(validateWriteArguments(Json{{"file_path", "a"}}, {}), (FileToolCheckFailure{"content is required", 101}));
    EXPECT_EQ(validateWriteArguments(Json{{"content", "a"}}, {}), (FileToolCheckFailure{"file_path is required", 100}));
}

TEST(WriteFile, RejectedWritePreviewAndDiff) {
    QTemporaryDir dir;
    QStringList lines;
    // 25 lines are well over the preview's ten, so the cut is plain to see; with true as the
    // second argument the full text is kept.
    for (int i = 1; i <= 25; ++i) lines << QString::number(i);
    EXPECT_EQ(capRejectionPreview(lines.join('\n'), false), lines.mid(0, 10).join('\n'));
    EXPECT_EQ(capRejectionPreview(lines.join('\n'), true), lines.join('\n'));

    const QString same = tl::test::writeFile(dir.filePath("same.txt"), "x\ny\n");
    // These two bytes are not valid UTF-8, which stands for a file whose text cannot be compared.
    const QString bad = tl::test::writeFile(dir.filePath("bad.txt"), "\xFF\xFE");
    // The three outcomes side by side: a missing file would be created, equal text is an update
    // without rows, and an unreadable text gives the error form instead of a refusal.
    EXPECT_EQ(test::runTask(loadRejectionDiff(dir.filePath("new.txt"), "a")), RejectionDiff(RejectionDiffCreate{}));
    EXPECT_EQ(test::runTask(loadRejectionDiff(same, "x\ny\n")), RejectionDiff(RejectionDiffUpdate{}));
    EXPECT_EQ(test::runTask(loadRejectionDiff(bad, "x")), RejectionDiff(RejectionDiffError{}));
    const auto changed = computeRejectionDiff(same, "x\nz\n");
    // An assertion, because std::get throws if another alternative is held.
    ASSERT_TRUE(std::holds_alternative<RejectionDiffUpdate>(changed));
    // The rows must match those built directly from the two texts, so the rejected change is
    // displayed like an applied one.
    EXPECT_EQ(std::get<RejectionDiffUpdate>(changed).rows,
              patchToDiffLines(buildStructuredPatch("x\ny\n", "x\nz\n")));
}

TEST(DeleteFile, OnlyMemoryNotesAndAgentMemoryAreDeletable) {
    // A note must lie directly in the memory folder of a project and end in .md, in either case.
    // That folder's index is protected in either case too, since "memory.MD" may be the same file
    // on some systems. Under agent-memory the rule is different: MEMORY.md itself may go there,
    // provided the path has a user folder; "/data/other" has none and is refused.
    const struct {
        const char *path;
        bool deletable;
    } cases[] = {
        {"/data/user_u1/projects/p1/memory/notes.md", true},
        {"/data/user_u1/projects/p1/memory/Notes.MD", true},
        {"/data/user_u1/projects/p1/memory/MEMORY.md", false},  // the index
        {"/data/user_u1/projects/p1/memory/memory.MD", false},
        {"/data/user_u1/projects/p1/memory/sub/notes.md", false},
        {"/data/user_u1/projects/p1/memory/notes.txt", false},
        {"/data/user_u1/elsewhere/p1/memory/notes.md", false},
        {"/home/me/src/main.cpp", false},
        {"/data/user_u1/agent-memory/reviewer/MEMORY.md", true},
        {"/data/user_u1/projects/p1/agent-memory-local/reviewer/a.md", true},
        {"/data/other/agent-memory/reviewer/a.md", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isDeletableMemoryPath(c.path), c.deletable);
    }
    // With a user id the test is narrower: the folder must belong to that user, so the same path
    // under user_u2 fails for u1.
    EXPECT_TRUE(isMemoryNotePath("/d/user_u1/projects/p/memory/a.md", QStringLiteral("u1")));
    EXPECT_FALSE(isMemoryNotePath("/d/user_u2/projects/p/memory/a.md", QStringLiteral("u1")));
    EXPECT_FALSE(isAgentMemoryPath("/d/user_u2/agent-memory/r/a.md", QStringLiteral("u1")));
    EXPECT_EQ(deleteOutsideScopeMessage("MEMORY.md"), "delete rejected — path outside the permitted scope: MEMORY.md");
    // An empty path is treated like a missing one.
    EXPECT_EQ(validateDeleteArguments(Json{{"file_path", ""}}), (FileToolCheckFailure{"file_path is required", 100}));
}

TEST(DeleteFile, ContentGateAndAbsentFiles) {
    QTemporaryDir dir;
    const QString note = tl::test::writeFile(dir.filePath("projects/p/memory/a.md"), "---\napplies_to: other\n---\n");
    // Decides on the content, so the same path can be refused at one time and allowed at another.
    // An empty result means no objection.
    const DeleteContentGate refuse = [](const QString &, const QString &content) {
        return content.contains("other") ? std::optional<QString>("scoped to another machine") : std::nullopt;
    };
    // The gate gives the bare reason and deleteFileChecked puts "delete rejected — " before it.
    EXPECT_EQ(tl::test::refusalOf<FileToolRefusal>([&] { deleteFileChecked(note, refuse); }), "delete rejected — scoped to another machine");
    EXPECT_TRUE(QFile::exists(note));
    // The new text no longer contains "other". The next call has to read the file again to notice
    // this.
    tl::test::writeFile(note, "---\napplies_to: all\n---\n");
    EXPECT_TRUE(deleteFileChecked(note, refuse));
    EXPECT_FALSE(QFile::exists(note));
    // false tells that nothing was there to delete. It is no refusal, and the gate has no content
    // to judge.
    EXPECT_FALSE(deleteFileChecked(note, refuse));
    // Turns that false into a result the caller can show, with its own wording for a file already
    // gone.
    EXPECT_EQ(deleteResultMap(false, "a.md"),
              (Json{{"deleted", false}, {"filePath", "a.md"}, {"output", "File already absent: a.md"}}));
    EXPECT_EQ(deleteResultMap(true, "a.md")["output"], "File deleted successfully at: a.md");
}

}  // namespace TL_UNITY_ID
