// Every loaded instruction file is reported to the InstructionsLoaded hooks of the session.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "prompts/instructions/tl_instructions_loader.h"
#include "support/hooks_in_folder.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/hook_providers.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Gives each test its own hook folder and application data root and clears the process-wide hook
// state around it. The hook's log file in hookDir is how a test sees what was reported.
struct InstructionsLoadedHookTest : ::testing::Test {
    QTemporaryDir hookDir;
    QTemporaryDir appData;
    HookDispatcherPtr dispatcher;

    void SetUp() override {
        // The state is cleared here as well as in TearDown, so hooks left by some other test in
        // the process cannot add reports.
        globalHookRegistry().resetForTesting();
        resetHooksConfigSnapshotsForTesting();
        resetOutsideLoopStateForTesting();
        dispatcher = buildHookDispatcher([](const QString &) { return std::nullopt; }, test::commandHooksIn(hookDir.path()));
        // The loader's files are looked up below this root, so a path such as user_u1 leads into
        // the temporary folder.
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
    }
    void TearDown() override {
        // The override is undone while appData still exists; the fixture's members are destroyed
        // after TearDown.
        FileToolsSandbox::setAppDataRootForTesting(QString());
        globalHookRegistry().resetForTesting();
        resetHooksConfigSnapshotsForTesting();
        resetOutsideLoopStateForTesting();
    }
    // Creates missing parent folders first, as for user_u1/rules. A failed open is recorded as a
    // fatal failure but leaves just this function; the calling test goes on.
    void write(const QString &relative, const QString &text) {
        const QString path = appData.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }
    // No log file yet means no reports, which lets a caller poll before the first hook has run.
    // Blank lines are skipped, such as the empty piece after the last line break.
    QList<Json> reports() const {
        QFile file(hookDir.filePath(QStringLiteral("log.jsonl")));
        QList<Json> out;
        if (!file.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.trimmed().isEmpty()) out << Json::parse(line.toStdString());
        return out;
    }
};

TEST_F(InstructionsLoadedHookTest, FilesIncludesAndMatchedRulesAreReportedOnce) {
    // The snapshot is stored under session "s", the id that the loader's callback returns below.
    // The command appends its input to the log and then a line break, so each report ends up on
    // its own line.
    captureHooksConfigSnapshot(QStringLiteral("s"), hooksSettingsFromJson(Json::parse(R"({"InstructionsLoaded":[{"hooks":[
        {"type":"command","command":"cat >> log.jsonl; echo >> log.jsonl"}]}]})")));
    write(QStringLiteral("user_u1/INSTRUCTIONS.md"), QStringLiteral("top @./inc.md"));
    write(QStringLiteral("user_u1/inc.md"), QStringLiteral("included"));
    // The paths entry makes this rule conditional: it is reported with the reason path_glob_match,
    // once a matching file comes up.
    write(QStringLiteral("user_u1/rules/py.md"), QStringLiteral("---\npaths: \"*.py\"\n---\npython"));
    TlInstructionsLoader loader([] { return QStringLiteral("u1"); }, [] { return QString(); }, {},
                                [] { return QStringLiteral("s"); }, dispatcher);
    test::runTask(loader.load());
    // Both files match "*.py", yet the rule may be reported for the first one only.
    loader.loadConditionalRules({QStringLiteral("/w/a.py")}, QStringLiteral("/w"));
    loader.loadConditionalRules({QStringLiteral("/w/b.py")}, QStringLiteral("/w"));
    // The hook commands are separate processes that may end after the calls above have returned,
    // so the log is polled for up to 10 seconds.
    ASSERT_TRUE(test::spinUntil([this] { return reports().size() >= 3; }, 10000));
    test::spin(300);  // a pause: a late duplicate, were there one, would arrive in it

    QStringList seen;
    // Each report is reduced to file name, reason and type. A missing field would leave an empty
    // part and show up in the comparison.
    for (const Json &report : reports())
        seen << QFileInfo(fromStd(report.value("file_path", std::string()))).fileName() + QLatin1Char(':') +
                    fromStd(report.value("load_reason", std::string())) + QLatin1Char(':') +
                    fromStd(report.value("memory_type", std::string()));
    // The hook processes may finish in any order, so the lines are sorted before the comparison.
    // Comparing the whole list also catches a duplicate.
    seen.sort();
    EXPECT_EQ(seen, (QStringList{"INSTRUCTIONS.md:session_start:User", "inc.md:include:User", "py.md:path_glob_match:User"}));
}

}  // namespace

}  // namespace TL_UNITY_ID
