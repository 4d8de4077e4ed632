// The four file tools end to end: each call goes through a real registry dispatch on files in a
// temporary app-data root, sharing one read ledger as a conversation does.
#include "tools/file_delete_tool.h"
#include "tools/file_edit_tool.h"
#include "tools/file_read_tool.h"
#include "tools/file_write_tool.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/qt_gtest_printers.h"
#include <utime.h>

#include "support/coro_test.h"
#include "tool_registry.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Holds one registry with all four tools. GoogleTest builds a new fixture for each test, so
// ledger, folder and hook list start out empty. The callbacks registered in SetUp capture this and
// are valid only as long as the fixture lives.
class FileToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = dir.path() + "/tl_files";
        ASSERT_TRUE(QDir().mkpath(root + "/user_u1"));
        // A static setting that outlives the fixture, so TearDown has to clear it or later tests
        // would inherit a deleted folder.
        FileToolsSandbox::setAppDataRootForTesting(root);
        // The id u1 must agree in three places: this resolver, the user callback and the user_u1
        // folder that file() writes to.
        const ToolPathResolver resolver("u1", std::nullopt, true, nullptr);
        // Read, Write and Edit get the same ledger through this callback, so what one records the
        // next one sees. Delete is given no ledger.
        auto provider = [this] { return ledger; };
        auto user = [] { return QStringLiteral("u1"); };
        FileWriteSeams seams;
        seams.resolver = resolver;
        registry.registerTool(std::make_shared<FileReadTool>(provider, user, ConditionalSkillActivator(), resolver));
        registry.registerTool(std::make_shared<FileWriteTool>(provider, user, seams));
        registry.registerTool(std::make_shared<FileEditTool>(provider, user, seams));
        registry.registerTool(std::make_shared<FileDeleteTool>(
            resolver, FilePathGate(), DeleteContentGate(), [this](QString path) -> QCoro::Task<QString> {
                // The path is taken by value so that the coroutine owns its copy. The captured
                // this lives in the lambda object, which must therefore outlast the running
                // coroutine.
                deletedByHook << path;
                co_return QString();
            }));
    }
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    // Passes the arguments as JSON text and goes straight to dispatch without calling validation
    // first. A refusal seen here thus comes from the execution step itself.
    Json call(const QString &tool, const Json &args) {
        return tl::test::runTask(registry.dispatch(QString::fromStdString(args.dump()), tool)).data;
    }
    /// The envelope a failed validation gives before dispatch; null when the input is valid.
    Json validation(const QString &tool, const Json &args) {
        const auto result =
            tl::test::runTask(registry.validateInputAsResult(QString::fromStdString(args.dump()), tool));
        return result ? result->data : Json();
    }
    // Writes behind the tools' back: no ledger entry arises, so to the tools the file counts as
    // unread. The bytes reach the disk when f is destroyed at the return.
    QString file(const QString &relative, const QByteArray &bytes) {
        const QString path = root + "/user_u1/" + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    // Opened without the Text flag, so carriage returns arrive unchanged and the tests can compare
    // exact bytes.
    static QByteArray bytesOf(const QString &path) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    // Changes a file as another program would. A rewrite right after a read might leave a time too
    // close to tell apart, so the time is also moved ahead.
    static void changeLater(const QString &path, const QByteArray &bytes) {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        // Must come before the time is set: a flush at destruction would write after utime and
        // bring the current time back.
        f.close();
        // utime takes whole seconds. A time of 5000700 ms becomes 5000 + 10 = 5010 s, which stays
        // later even though the 700 ms are dropped.
        const qint64 seconds = *fileModifiedMs(path) / 1000 + 10;
        struct utimbuf times {seconds, seconds};
        ::utime(QFile::encodeName(path).constData(), &times);
    }

    // Declared first and so destroyed last: the folder is removed after the registry and its tools
    // are gone.
    QTemporaryDir dir;
    QString root;
    ReadFileStatePtr ledger = std::make_shared<ReadFileState>();
    ToolRegistry registry;
    QStringList deletedByHook;
};

Json argumentError(const QString &message) {
    return {{"ok", false}, {"error", "ArgumentError"}, {"message", message}};
}

TEST_F(FileToolsTest, ReadThenEditKeepsCurlyQuotesReplacesAllAndRefusesAmbiguousMatches) {
    const QString path = file("notes.txt", "say \xE2\x80\x9Chi\xE2\x80\x9D\nit\xE2\x80\x99s x\nx\n");

    // Edit before any read is refused (at validation with its code, at execution as an argument error).
    const Json edit = {{"file_path", path.toStdString()}, {"old_string", "\"hi\""}, {"new_string", "\"bye\""}};
    EXPECT_EQ(validation("Edit", edit).value("errorCode", 0), 6);
    // The refused call must leave no ledger entry either; the successful edit further down relies
    // on the Read in between.
    EXPECT_EQ(call("Edit", edit),
              argumentError("File has not been read yet. Read it first before writing to it."));

    const Json read = call("Read", {{"file_path", path.toStdString()}});
    ASSERT_TRUE(envelopeOk(read)) << read.dump();
    EXPECT_EQ(read["data"]["content"], "1\tsay \xE2\x80\x9Chi\xE2\x80\x9D\n2\tit\xE2\x80\x99s x\n3\tx\n");
    EXPECT_EQ(read["data"]["lines_returned"], 3);

    // Straight quotes typed by the model match the file's curly ones, and the file keeps its style.
    const Json edited = call("Edit", edit);
    ASSERT_TRUE(envelopeOk(edited)) << edited.dump();
    // The result reports the old text as it stands in the file but the new text as it was sent.
    // The conversion to curly quotes shows in the file's bytes alone.
    EXPECT_EQ(edited["data"]["oldString"], "\xE2\x80\x9Chi\xE2\x80\x9D");
    EXPECT_EQ(edited["data"]["newString"], "\"bye\"");
    EXPECT_EQ(edited["data"]["output"], "The file user_u1/notes.txt has been updated successfully.");
    // The literal is split after \x9C because the b of "bye" is a hex digit and would be drawn
    // into the escape.
    EXPECT_EQ(bytesOf(path), "say \xE2\x80\x9C" "bye\xE2\x80\x9D\nit\xE2\x80\x99s x\nx\n");

    // Two matches without replace_all: refused, file untouched; with it, both replaced.
    const Json twice = {{"file_path", path.toStdString()}, {"old_string", "x"}, {"new_string", "y"}};
    // No read lies between this call and the edit before it. Getting as far as the match count
    // shows that the first edit updated the ledger.
    EXPECT_EQ(call("Edit", twice),
              argumentError("Found 2 matches of the string to replace, but replace_all is false. "
                            "To replace all occurrences, set replace_all to true. To replace only one occurrence, "
                            "please provide more context to uniquely identify the instance.\nString: x"));
    Json all = twice;
    all["replace_all"] = true;
    const Json replaced = call("Edit", all);
    ASSERT_TRUE(envelopeOk(replaced)) << replaced.dump();
    EXPECT_EQ(replaced["data"]["output"],
              "The file user_u1/notes.txt has been updated. All occurrences were successfully replaced.");
    EXPECT_EQ(bytesOf(path), "say \xE2\x80\x9C" "bye\xE2\x80\x9D\nit\xE2\x80\x99s y\ny\n");

    // The edit moved the ledger on: what the model sees after a re-read is the new text.
    const Json reread = call("Read", {{"file_path", path.toStdString()}});
    // The full text comes back instead of the unchanged notice, since the entry left by an edit
    // carries no offset and so does not count as a read range.
    EXPECT_EQ(registry.lookup("Read")->formatToolResult(reread["data"]),
              "1\tsay \xE2\x80\x9C" "bye\xE2\x80\x9D\n2\tit\xE2\x80\x99s y\n3\ty\n");
}

TEST_F(FileToolsTest, EditAndWriteRefuseAFileChangedSinceItWasRead) {
    const QString path = file("a.txt", "one\n");
    ASSERT_TRUE(envelopeOk(call("Read", {{"file_path", path.toStdString()}})));
    changeLater(path, "two\n");

    const Json edit = {{"file_path", path.toStdString()}, {"old_string", "two"}, {"new_string", "three"}};
    EXPECT_EQ(validation("Edit", edit).value("errorCode", 0), 7);
    const Json refused = call("Edit", edit);
    EXPECT_EQ(refused["error"], "ArgumentError");
    // Compares the beginning alone, because validation and execution end this message differently.
    EXPECT_TRUE(QString::fromStdString(refused["message"].get<std::string>())
                    .startsWith("File has been modified since read"))
        << refused.dump();
    // Code 7 stands for a changed file and code 6 for one not read. Write uses the same two
    // numbers as Edit.
    EXPECT_EQ(validation("Write", {{"file_path", path.toStdString()}, {"content", "x"}}).value("errorCode", 0), 7);
    EXPECT_EQ(bytesOf(path), "two\n");
}

TEST_F(FileToolsTest, WriteRefusesAnUnreadFileAndRoundTripsThroughRead) {
    const QString existing = file("old.txt", "keep\n");
    const Json overwrite = {{"file_path", existing.toStdString()}, {"content", "lost\n"}};
    // A validation failure has an empty error and a numeric code, whereas the same refusal from
    // dispatch is named ArgumentError and has no code.
    EXPECT_EQ(validation("Write", overwrite),
              Json({{"ok", false},
                    {"error", ""},
                    {"errorCode", 6},
                    {"message", "File has not been read yet. Read it first before writing to it."}}));
    EXPECT_EQ(call("Write", overwrite),
              argumentError("File has not been read yet. Read it first before writing to it."));
    EXPECT_EQ(bytesOf(existing), "keep\n");

    // A new file under missing folders, then read back; a second write needs no new read.
    const QString created = root + "/user_u1/deep/er/new.txt";
    const Json write = call("Write", {{"file_path", created.toStdString()}, {"content", "a\r\nb\r\n"}});
    ASSERT_TRUE(envelopeOk(write)) << write.dump();
    EXPECT_EQ(write["data"]["type"], "create");
    // null marks a file that did not exist, as opposed to one whose earlier text was empty.
    EXPECT_TRUE(write["data"]["originalFile"].is_null());
    EXPECT_EQ(registry.lookup("Write")->formatToolResult(write["data"]),
              "File created successfully at: user_u1/deep/er/new.txt");
    const Json read = call("Read", {{"file_path", created.toStdString()}});
    EXPECT_EQ(read["data"]["content"], "1\ta\n2\tb\n");
    const Json update = call("Write", {{"file_path", created.toStdString()}, {"content", "c\n"}});
    ASSERT_TRUE(envelopeOk(update)) << update.dump();
    EXPECT_EQ(update["data"]["type"], "update");
    // The earlier text is returned with its carriage returns, although Read showed the lines
    // without them.
    EXPECT_EQ(update["data"]["originalFile"], "a\r\nb\r\n");
    EXPECT_EQ(bytesOf(created), "c\n");
}

TEST_F(FileToolsTest, ReadRefusalsReachTheModelAsArgumentErrors) {
    // Exists to be suggested for notes.txt. The message shows the wanted path relative to the root
    // but the suggestion as a bare name.
    file("notes.md", "x\n");
    const struct {
        std::string path;
        QString message;
    } cases[] = {
        {"", "file_path is required"},
        {"/dev/zero", "reading /dev/zero is disabled — it never returns (/dev/zero, /dev/tty, "
                      "/proc/self/fd/0 and friends)."},
        {(root + "/user_u1/notes.txt").toStdString(),
         "file does not exist: user_u1/notes.txt. Did you mean notes.md?"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(call("Read", {{"file_path", c.path}}), argumentError(c.message));
    }
}

TEST_F(FileToolsTest, DeleteForgetsMemoryNotesOnlyAndRefusesTheIndexAndOrdinaryFiles) {
    const QString note = file("projects/p1/memory/fact.md", "a fact\n");
    const QString index = file("projects/p1/memory/MEMORY.md", "- fact\n");
    const QString ordinary = file("plain.txt", "data\n");
    for (const QString &path : {index, ordinary}) {
        SCOPED_TRACE(path.toStdString());
        const Json args = {{"file_path", path.toStdString()}};
        EXPECT_EQ(validation("Delete", args).value("errorCode", 0), 103);
        // Execution repeats the scope check, so the file stays even when a caller skips
        // validation.
        const Json refused = call("Delete", args);
        EXPECT_EQ(refused["error"], "ArgumentError");
        EXPECT_TRUE(QString::fromStdString(refused["message"].get<std::string>())
                        .startsWith("delete rejected — path outside the permitted scope: "));
        EXPECT_TRUE(QFile::exists(path));
    }

    // The note was not read before: deletion asks for no earlier read, unlike Edit and Write.
    const Json deleted = call("Delete", {{"file_path", note.toStdString()}});
    EXPECT_EQ(deleted, Json({{"ok", true},
                             {"data",
                              {{"deleted", true},
                               {"filePath", "user_u1/projects/p1/memory/fact.md"},
                               {"output", "File deleted successfully at: user_u1/projects/p1/memory/fact.md"}}}}));
    EXPECT_FALSE(QFile::exists(note));
    // Deleting an absent file is a normal answer with deleted false, so a repeated call does no
    // harm.
    const Json again = call("Delete", {{"file_path", note.toStdString()}});
    EXPECT_EQ(again["data"]["deleted"], false);
    // One entry after four dispatches: neither the two refusals nor the second delete of the
    // absent note ran the hook. It receives the absolute path, while the result shows the relative
    // one.
    EXPECT_EQ(deletedByHook, QStringList{note});
}

}  // namespace

}  // namespace TL_UNITY_ID
