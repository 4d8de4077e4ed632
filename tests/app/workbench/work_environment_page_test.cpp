/*
 * Checks the page models behind the workbench directly, with no window. The WorkbenchPage fixture
 * gives a real WorkEnvironmentManager a temporary folder as its root and puts that manager into a
 * SettingsContext, which is how the page model reaches it. The manager has to be initialized
 * before the page is built, because the first expectations read the page's stage straight away.
 * The last two tests leave the fixture out: one pairs the toolkit page with its own settings
 * context, the other loads a small QML scene to see that C++ and QML share one offer object.
 */
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/engine_contexts.h"
#include "app/settings/settings_fixture.h"
#include "app/state/domain_providers.h"
#include "app/workbench/work_environment_page.h"
#include "services/work_environment/work_environment_manager.h"
#include "support/coro_test.h"
#include "support/test_helpers.h"
#include "support/unity_id.h"

// Declared at global scope because the definition lives there; inside the test namespace this
// would name a different function.
extern void qml_register_types_Tolvane();

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// A file that can't be opened reads as empty, so a contains() check on a missing file fails as an
// ordinary expectation.
QByteArray readBytesOrEmpty(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A freshly written file has no execute bit, so it is added to the permissions the file already
// has; without it the script could not be started as a program.
void script(const QString &path, const QByteArray &body) {
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
}

// A deployed root whose tools are small scripts: every component but LibreOffice and 7-Zip.
class WorkbenchPage : public ::testing::Test {
protected:
    // The caller owns the manager, while the context keeps only a raw pointer to it. A test must
    // therefore hold the result for as long as a page uses the context.
    std::unique_ptr<WorkEnvironmentManager> deployedManager() {
        writeFile(dir.filePath("state.json"), R"({"prompted": true, "enabled": true, "revision": 1, "error": null})");
        for (const char *name : {"pip", "node", "npx", "uv", "git", "curl", "jq", "rg", "pandoc", "qpdf", "pwsh"})
            script(dir.filePath("tools/bin/") + name, QByteArray("echo '") + name + " 1.0'");
        // These two print on the error stream and leave standard output empty, so their version
        // can only be found by looking at both.
        for (const char *name : {"pdftoppm", "pdftotext"}) script(dir.filePath("tools/bin/") + name, "echo 'version 22' >&2");
        // A first argument of -m gets an empty JSON array, and any other call gets the version
        // line. The npm script splits its answers the same way, with "list" giving an empty
        // object.
        script(dir.filePath("python/bin/python"), "if [ \"$1\" = -m ]; then echo '[]'; else echo 'Python 3.12.1'; fi");
        script(dir.filePath("tools/bin/npm"), "if [ \"$1\" = list ]; then echo '{}'; else echo '10.0.0'; fi");
        WorkEnvironmentManager::Options options;
        options.root = dir.path();
        options.sources = WorkEnvironmentSourceSettings::defaults();
        auto m = std::make_unique<WorkEnvironmentManager>(options);
        context.workEnvironment = m.get();
        return m;
    }
    QTemporaryDir dir;
    SettingsContext context{nullptr};
};

}  // namespace

TEST_F(WorkbenchPage, ReadyStageCountsTheReadyComponents) {
    auto m = deployedManager();
    runTask(m->initialize());
    runTask(m->refreshInventory(true));
    WorkEnvironmentDeploymentPageModel page(&context);
    EXPECT_EQ(page.stage(), "ready") << m->error().value_or("").toStdString();
    EXPECT_EQ(page.title(), "工作环境已就绪");
    // Eleven plain scripts, two that print on the error stream, python and npm make 15;
    // LibreOffice and 7-Zip bring the total to 17.
    EXPECT_EQ(page.subtitle(), "15 / 17 个组件可用");
    EXPECT_EQ(page.primaryLabel(), "");
    EXPECT_FALSE(page.detailsShown());
    // The version of a tool that prints it on its error stream comes from there.
    EXPECT_EQ(m->versionOf("pdftoppm").value_or(""), "version 22");
    const QVariantList groups = page.groups();
    ASSERT_EQ(groups.size(), 4);
    EXPECT_EQ(groups[0].toMap()["heading"], "运行环境");
    EXPECT_EQ(groups[0].toMap()["rows"].toList()[0].toMap()["trailing"], "Python 3.12.1");
    EXPECT_EQ(groups[3].toMap()["rows"].toList()[0].toMap()["state"], "missing");
    EXPECT_EQ(workEnvironmentSummary(*m), "已就绪");
    // The quotes are part of the search, so it matches a whole JSON string and not a piece of a
    // longer name.
    EXPECT_TRUE(readBytesOrEmpty(dir.filePath("inventory.json")).contains("\"pdftotext\""));
}

TEST_F(WorkbenchPage, TextsOfProgressAndErrors) {
    // 0.456 is 45.6 percent and has to round up to 46; cutting off the decimals would give 45.
    EXPECT_EQ(WorkEnvironmentDeploymentPageModel::progressLabel(0.456), "46%");
    EXPECT_EQ(WorkEnvironmentDeploymentPageModel::progressLabel(std::nullopt), "准备中");
    // The leading blanks go as well as everything from the line break on.
    EXPECT_EQ(WorkEnvironmentDeploymentPageModel::firstLine(QString("  first\nsecond ")), "first");
    EXPECT_EQ(WorkEnvironmentDeploymentPageModel::firstLine(std::nullopt), "");
}

// "安装" before the environment was ever offered asks once; "暂不安装" starts nothing, and the
// next press deploys without asking (here it fails at once: no installer digest is known).
TEST_F(WorkbenchPage, InstallAsksOnceThenDeploys) {
    // No state.json is written here, which is what makes this root one that was never offered.
    WorkEnvironmentManager::Options options;
    options.root = dir.path();
    options.sources = WorkEnvironmentSourceSettings::defaults();
    WorkEnvironmentManager m(options);
    context.workEnvironment = &m;
    runTask(m.initialize());
    WorkEnvironmentDeploymentPageModel page(&context);
    EXPECT_EQ(page.stage(), "notInstalled");
    EXPECT_EQ(page.title(), "未部署");
    // The spy is attached before the press so that the signal can't be missed, and its count runs
    // on across both presses.
    QSignalSpy asked(&page, &WorkEnvironmentDeploymentPageModel::promptRequested);
    page.primary();
    ASSERT_TRUE(spinUntil([&] { return asked.count() == 1; }));
    page.promptAnswered(false);
    // The refusal is handled asynchronously; the button being enabled again marks its end, and
    // only then are the stored answer and the idle manager checked.
    ASSERT_TRUE(spinUntil([&] { return page.primaryEnabled(); }));
    EXPECT_TRUE(m.prompted());
    EXPECT_FALSE(m.deploying());
    EXPECT_TRUE(readBytesOrEmpty(dir.filePath("state.json")).contains("\"prompted\": true"));

    page.primary();
    ASSERT_TRUE(spinUntil([&] { return m.status() == "部署失败"; }, 10000));
    // Still 1 after the second press: the stored answer kept the question from being raised again.
    EXPECT_EQ(asked.count(), 1);
    EXPECT_EQ(page.stage(), "failed");
    EXPECT_EQ(page.primaryLabel(), "重试");
    EXPECT_EQ(page.subtitle(), "没有适合 linux-64 的环境安装器");
    EXPECT_TRUE(page.logShown());
}

// The toolkit page reads and writes the settings of the context it is handed, not of whichever
// context was made last.
TEST(DevToolkitPage, TheSwitchReadsAndWritesTheSettingsOfItsContext) {
    test::SettingsPagesEnv env;
    env.start({}, std::nullopt);
    DevToolkitPageModel page(env.context.get());
    // Made after the page and without any settings behind it. A page that looked up the newest
    // context would land on this one and fail the checks below.
    SettingsContext unwired(nullptr);
    QSignalSpy changed(&page, &DevToolkitPageModel::changed);
    EXPECT_FALSE(page.lspEnabled());
    EXPECT_FALSE(page.showNotice()) << "no notice while the switch is off";
    page.setLspEnabled(true);
    // Read from the settings themselves and not through the page, so a value the page merely
    // remembered would not pass.
    ASSERT_TRUE(env.settings()->lspEnabled);
    EXPECT_TRUE(page.lspEnabled());
    EXPECT_TRUE(page.showNotice()) << "on, and no enabled plugin gives a language server";
    EXPECT_GE(changed.count(), 1);
}

TEST(WorkEnvironmentOfferSingleton, QmlSeesTheOneOfferTheMainPageRaises) {
    // Static, so the types are registered once per process even when the test is repeated in the
    // same run.
    static bool registered = false;
    if (!registered) {
        qml_register_types_Tolvane();
        registered = true;
    }
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    WorkEnvironmentOffer offer(nullptr);
    // Must come before the component is created, since the scene's bindings resolve the singleton
    // at that point.
    provideEngineContext(&engine, &offer);
    QQmlComponent component(&engine);
    // QtObject has no default property, so the Connections object has to be held in a named one.
    // The offers counter makes the signal's arrival readable from C++.
    component.setData(R"(import QtQml
import Tolvane
QtObject {
    property int offers: 0
    readonly property QtObject offer: WorkEnvironmentOffer
    readonly property Connections listener: Connections {
        target: WorkEnvironmentOffer
        function onOfferRequested() { offers++ }
    }
})", QUrl());
    // Declared last and so destroyed first, while the offer and the engine it refers to still
    // exist.
    std::unique_ptr<QObject> scene(component.create());
    ASSERT_TRUE(scene) << component.errorString().toStdString();
    EXPECT_EQ(scene->property("offer").value<QObject *>(), &offer);
    // Sender and receiver share a thread, so the handler has run by the time emit returns and no
    // event loop is needed.
    Q_EMIT offer.offerRequested();
    EXPECT_EQ(scene->property("offers").toInt(), 1);
}

}  // namespace TL_UNITY_ID
