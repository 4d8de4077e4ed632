/*
 * Checks how a model request is written to a per-user folder as a JSON file: its name, its
 * content, the pruning of old files and the handling of failures. The fixture swaps in a temporary
 * root, a fixed clock and a capturing log sink, all global to the process, so they must be set
 * before a dump and put back afterwards. Tests then call the dump and compare the folder and the
 * captured log.
 */
#include "support/test_helpers.h"
#include "services/debug/prompt_dump.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// A file that cannot be opened reads as empty, so it shows up as a failed comparison or a parse
// error in the caller.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Sorted by name. The names start with a timestamp running from year to millisecond, so name order
// is also time order.
QStringList jsonFiles(const QString &folder) {
    return QDir(folder).entryList({"*.json"}, QDir::Files, QDir::Name);
}

class PromptDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_root.isValid());
        FileToolsSandbox::setAppDataRootForTesting(_root.path());
        PromptDump::setClockForTesting([this] { return _now; });
        // The captured log is shared between tests, so lines left by an earlier one would upset
        // the exact counts below.
        tl::test::capturedLog().clear();
        setLogSink(tl::test::captureLog);
    }
    // The clock lambda captures this fixture, so it must be taken out before the fixture is
    // destroyed.
    void TearDown() override {
        setLogSink(nullptr);
        PromptDump::setClockForTesting(nullptr);
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }
    QString folder(const QString &user) const { return _root.path() + "/tl_prompt_logs/user_" + user; }

    QTemporaryDir _root;
    // Stands still unless a test changes it, so repeated dumps in one test get the same timestamp.
    QDateTime _now{QDate(2026, 3, 4), QTime(5, 6, 7, 89)};
};
}  // namespace

TEST_F(PromptDumpTest, WritesIndentedJsonNamedByLocalTime) {
    const Json request = {{"timestamp", "2026-03-04T05:06:07.089"},
                          {"model_id", "m-1"},
                          {"model_name", "Model One"},
                          {"messages", Json::array({Json{{"role", "user"}, {"content", "你好"}}})},
                          {"max_tokens", 1024}};
    PromptDump::dump(request, "u1");

    // The colons of the time become hyphens and the milliseconds are padded to three digits:
    // 05:06:07 and 89 ms give 05-06-07.089.
    const QString path = folder("u1") + "/prompt_2026-03-04T05-06-07.089.json";
    ASSERT_TRUE(QFile::exists(path)) << jsonFiles(folder("u1")).join(", ").toStdString();
    const QByteArray bytes = readAll(path);
    EXPECT_EQ(bytes.toStdString(), request.dump(2));
    EXPECT_TRUE(bytes.contains("\n  \"model_id\": \"m-1\""));
    EXPECT_EQ(Json::parse(bytes.toStdString()), request);  // key order kept
    EXPECT_EQ(tl::test::capturedLog(), QStringList{"[prompt_dump] wrote " + path});
}

TEST_F(PromptDumpTest, EmptyUserIdWritesToTheAnonFolder) {
    PromptDump::dump(Json{{"a", 1}}, QString());
    EXPECT_EQ(jsonFiles(folder("anon")).size(), 1);
}

TEST_F(PromptDumpTest, DumpsAtTheSameInstantNeverOverwriteEachOther) {
    PromptDump::dump(Json{{"n", 1}}, "u1");
    PromptDump::dump(Json{{"n", 2}}, "u1");
    PromptDump::dump(Json{{"n", 3}}, "u1");

    const QStringList files = jsonFiles(folder("u1"));
    // The first file has no suffix and the numbering starts at 2. The expected order relies on "."
    // sorting before "_".
    ASSERT_EQ(files, (QStringList{"prompt_2026-03-04T05-06-07.089.json", "prompt_2026-03-04T05-06-07.089_2.json",
                                  "prompt_2026-03-04T05-06-07.089_3.json"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Json::parse(readAll(folder("u1") + "/" + files[i]).toStdString()), (Json{{"n", i + 1}}));
    EXPECT_EQ(tl::test::capturedLog().size(), 3);
}

TEST_F(PromptDumpTest, KeepsTheNewestTwoHundredFiles) {
    const QString dir = folder("u1");
    ASSERT_TRUE(QDir().mkpath(dir));
    // Empty files numbered 000 to 199, all with an earlier timestamp in the name than the
    // fixture's clock. The dump below makes 201, one over the limit.
    for (int i = 0; i < 200; ++i) {
        QFile f(dir + QString("/prompt_2025-01-01T00-00-00.%1.json").arg(i, 3, 10, QChar('0')));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QFile other(dir + "/notes.txt");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();

    PromptDump::dump(Json{{"n", 201}}, "u1");
    // Waits instead of checking at once, so the test does not depend on pruning being finished
    // when the dump returns.
    ASSERT_TRUE(test::spinUntil([&] { return jsonFiles(dir).size() == 200; }));

    const QStringList files = jsonFiles(dir);
    EXPECT_FALSE(files.contains("prompt_2025-01-01T00-00-00.000.json"));  // the oldest went
    EXPECT_TRUE(files.contains("prompt_2025-01-01T00-00-00.001.json"));
    EXPECT_TRUE(files.contains("prompt_2026-03-04T05-06-07.089.json"));
    EXPECT_TRUE(QFile::exists(dir + "/notes.txt"));  // only dump files are pruned

    // Another user's folder is pruned on its own.
    PromptDump::dump(Json{{"n", 1}}, "u2");
    ASSERT_TRUE(test::spinUntil([&] { return jsonFiles(folder("u2")).size() == 1; }));
    EXPECT_EQ(jsonFiles(dir).size(), 200);
}

TEST_F(PromptDumpTest, FailuresAreLoggedNotThrown) {
    // The folder cannot be created: a file stands where it would go.
    QFile blocker(_root.path() + "/tl_prompt_logs");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_NO_THROW(PromptDump::dump(Json{{"a", 1}}, "u1"));
    ASSERT_EQ(tl::test::capturedLog().size(), 1);
    EXPECT_TRUE(tl::test::capturedLog()[0].startsWith("[prompt_dump] write failed: ")) << tl::test::capturedLog()[0].toStdString();

    // No app-data root yet.
    tl::test::capturedLog().clear();
    // An empty root counts as not set. The sandbox's own error text must then appear after the log
    // prefix, with no exception reaching the caller.
    FileToolsSandbox::setAppDataRootForTesting(QString());
    EXPECT_NO_THROW(PromptDump::dump(Json{{"a", 1}}, "u1"));
    ASSERT_EQ(tl::test::capturedLog().size(), 1);
    EXPECT_TRUE(tl::test::capturedLog()[0].startsWith("[prompt_dump] write failed: FileToolsSandbox: app-data root not warmed"))
        << tl::test::capturedLog()[0].toStdString();
}

}  // namespace TL_UNITY_ID
