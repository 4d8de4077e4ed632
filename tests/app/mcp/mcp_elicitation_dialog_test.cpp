// The MCP elicitation card and form dialog through the real QML: field checks, schema errors,
// what a submission hands the controller, and (on a virtual X display) a screenshot.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "app/app_shell.h"
#include "app/engine_contexts.h"
#include "app/mcp/mcp_elicitation_context.h"
#include "app/shell_services.h"
#include "services/mcp/elicitation_controller.h"
#include "support/coro_test.h"
#include "support/xvfb_session.h"
#include "support/peer_required.h"
#include "utils/file_tools_sandbox.h"
#include "support/signed_in_auth.h"
#include "support/unity_id.h"

// Declared at global scope because the definition lives there; inside the namespace below, this
// would name a different function and fail to link.
extern void qml_register_types_Tolvane();

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::spin;
using tl::test::spinUntil;

namespace {


// The tests address fields by position in this property order: name 0, age 1, weight 2, subscribe
// 3, color 4. Moving or adding a property shifts those indexes, the five-entry texts lists and the
// expected JSON. The default "blue" is deliberately absent from the enum.
const char *kDialogSchema = R"({"type":"object","required":["name","age"],"properties":{
    "name":{"type":"string","title":"姓名","description":"你的名字","minLength":2},
    "age":{"type":"integer","title":"年龄","minimum":0},
    "weight":{"type":"number","title":"体重"},
    "subscribe":{"type":"boolean","title":"订阅","description":"接收更新","default":true},
    "color":{"type":"string","title":"颜色","enum":["red","green"],"default":"blue"}}})";

struct ElicitationUiFixture : ::testing::Test {
    QTemporaryDir root;
    test::SignedInAuth auth;
    DefaultUserSettingsSource settings;
    std::unique_ptr<AppShell> shell;
    std::unique_ptr<QQmlEngine> engine;
    // The outer optional says whether the request has finished, the inner one holds what the
    // controller returned. It is shared so that the waiting coroutine can still write to it
    // whatever happens to the fixture.
    std::shared_ptr<std::optional<std::optional<Json>>> answer = std::make_shared<std::optional<std::optional<Json>>>();

    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        // SetUp runs for each test, but the QML types need registering only once per process.
        static bool registered = false;
        if (!registered) {
            qml_register_types_Tolvane();
            registered = true;
        }
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shell = std::make_unique<AppShell>(&auth, &settings, options);
        engine = std::make_unique<QQmlEngine>();
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        provideEngineContext(engine.get(), shell->context());  // the theme
    }
    void TearDown() override {
        // The controller outlives a single test, so a request left open, as in the URL test, is
        // cancelled here. The short spin then lets the waiting coroutine resume before the engine
        // and shell go.
        mcpElicitationController().cancel();
        spin(50);
        // The engine was given the shell's context, so it is destroyed first.
        engine.reset();
        shell.reset();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    /// Puts a form request from the server "weather" up for the user.
    void askForm() {
        const McpElicitationRequest request = McpElicitationRequest::fromParams(
            Json{{"message", "请提供订阅天气提醒所需的信息。"}, {"requestedSchema", Json::parse(kDialogSchema)}});
        // The lambda captures nothing and takes everything by value: parameters are copied into
        // the coroutine's frame, while captures would die with the temporary lambda at the first
        // suspension. The task starts at once and runs on after its handle is dropped.
        [](McpElicitationRequest r, std::shared_ptr<std::optional<std::optional<Json>>> out) -> QCoro::Task<void> {
            auto handling = mcpElicitationController().handle(std::move(r), QStringLiteral("weather"));
            out->emplace(co_await handling);
        }(request, answer);
        ASSERT_TRUE(spinUntil([] { return mcpElicitationController().isPending(); }));
    }
    std::unique_ptr<QObject> create(const QByteArray &qml) {
        QQmlComponent component(engine.get());
        component.setData("import QtQuick\nimport Tolvane\n" + qml, QUrl(QStringLiteral("qrc:/test/Scene.qml")));
        std::unique_ptr<QObject> object(component.create());
        EXPECT_TRUE(object) << component.errorString().toStdString();
        return object;
    }
    // Searches below the root only, never the root itself, which is why the scenes wrap the dialog
    // in an Item. Returns null when no object has the name.
    static QObject *find(QObject *root, const char *name) { return root->findChild<QObject *>(QString::fromUtf8(name)); }
};

}  // namespace

TEST_F(ElicitationUiFixture, FieldsStartFromTheirDefaults) {
    askForm();
    const QVariantList fields = McpElicitationContext::create(engine.get(), nullptr)->fields();
    ASSERT_EQ(fields.size(), 5);
    EXPECT_EQ(fields[0].toMap()[QStringLiteral("label")], QStringLiteral("姓名 *"));
    EXPECT_EQ(fields[3].toMap()[QStringLiteral("kind")], QStringLiteral("boolean"));
    EXPECT_EQ(fields[3].toMap()[QStringLiteral("checked")], true);
    EXPECT_EQ(fields[4].toMap()[QStringLiteral("kind")], QStringLiteral("choice"));
    EXPECT_EQ(fields[4].toMap()[QStringLiteral("choice")], QStringLiteral("red"));  // default not a choice: the first
}

TEST_F(ElicitationUiFixture, TheDialogChecksThenSubmits) {
    askForm();
    auto scene = create("Item { width: 700; height: 600; McpElicitationDialog { id: d; objectName: \"dlg\" } }");
    QObject *dialog = find(scene.get(), "dlg");
    ASSERT_TRUE(dialog);
    QMetaObject::invokeMethod(dialog, "show");
    // Required fields blank, an integer field holding 1.5: nothing is sent.
    dialog->setProperty("texts", QVariantList{QStringLiteral("  "), QStringLiteral("1.5"), QString(), QString(), QString()});
    // The texts list has a slot for each field, but those of the checkbox and the choice stay
    // empty, as their values do not come from it.
    QMetaObject::invokeMethod(dialog, "submitForm");
    // Two spaces count as blank.
    EXPECT_EQ(dialog->property("fieldErrors").toList()[0], QStringLiteral("必填"));
    EXPECT_EQ(dialog->property("fieldErrors").toList()[1], QStringLiteral("请输入整数"));
    EXPECT_FALSE(dialog->property("submitting").toBool());
    // The schema's own rule (minLength) goes to the red box.
    dialog->setProperty("texts", QVariantList{QStringLiteral("A"), QStringLiteral("12"), QStringLiteral("3"), QString(), QString()});
    QMetaObject::invokeMethod(dialog, "submitForm");
    // "A" is not blank, so it passes the field check and fails only against the schema's minimum
    // of 2.
    EXPECT_EQ(dialog->property("errorText").toString(),
              QStringLiteral("校验失败:\n• String should be no fewer than 2 characters in length. (路径: /name)"));
    // The JSON tab shows the form's values.
    dialog->setProperty("tab", 1);
    // Parsing and dumping again removes any formatting, so only values and key order are compared.
    // The text "3" becomes 3.0 because weight is a number, while age stays the integer 12.
    EXPECT_EQ(Json::parse(dialog->property("jsonText").toString().toStdString()).dump(),
              R"({"name":"A","age":12,"weight":3.0,"subscribe":true,"color":"red"})");
    // Well-formed JSON, but an array instead of an object; it is refused under the same message
    // prefix.
    dialog->setProperty("jsonText", QStringLiteral("[1]"));
    QMetaObject::invokeMethod(dialog, "submitJson");
    EXPECT_TRUE(dialog->property("jsonError").toString().startsWith(QStringLiteral("JSON 语法错误: ")));
    dialog->setProperty("tab", 0);
    dialog->setProperty("texts", QVariantList{QStringLiteral("Ann"), QStringLiteral("12"), QString(), QString(), QString()});
    QMetaObject::invokeMethod(dialog, "submitForm");
    EXPECT_TRUE(dialog->property("submitting").toBool());
    ASSERT_TRUE(spinUntil([&] { return answer->has_value(); }));
    // Weight was left empty this time, so its key is absent instead of null or 0. The checkbox and
    // choice defaults are sent though nobody touched them.
    EXPECT_EQ((**answer)->dump(), R"({"action":"accept","content":{"name":"Ann","age":12,"subscribe":true,"color":"red"}})");
}

TEST_F(ElicitationUiFixture, UrlCardNamesTheHostAndOpensOnlySecurePages) {
    [](std::shared_ptr<std::optional<std::optional<Json>>> out) -> QCoro::Task<void> {
        auto handling = mcpElicitationController().handle(
            McpElicitationRequest::fromParams(Json{{"mode", "url"}, {"message", "m"}, {"url", "http://evil.example/login"}}),
            QStringLiteral("s"));
        out->emplace(co_await handling);
    }(answer);
    ASSERT_TRUE(spinUntil([] { return mcpElicitationController().isPending(); }));
    auto scene = create("Item { width: 600; height: 300; McpElicitationCard { width: 560 } }");
    QObject *host = find(scene.get(), "mcpElicitationHost");
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->property("text").toString().contains(QStringLiteral("evil.example")));
    EXPECT_FALSE(find(scene.get(), "mcpElicitationOpenUrl")->property("enabled").toBool());
    // Calling the context directly shows that the refusal does not depend on the disabled button.
    EXPECT_FALSE(McpElicitationContext::create(engine.get(), nullptr)->openUrl());
    EXPECT_TRUE(mcpElicitationController().isPending()) << "a refused URL is not counted as opened";
}

// Runs only inside the display test below, which starts this binary on a virtual X display.
// The display half, started by the test below in its own process; CTest does not list it.
using ElicitationUiChild = ElicitationUiFixture;
TEST_F(ElicitationUiChild, DialogOnDisplay) {
    // The variable is both the switch that lets this test run and the path the picture is saved
    // to.
    const QString out = qEnvironmentVariable("TL_MCP_DIALOG_SCREENSHOT");
    if (out.isEmpty()) GTEST_SKIP() << "started by McpElicitationXvfb.Screenshot";
    askForm();
    auto scene = create(R"(Item {
        width: 760; height: 860
        Column { x: 20; y: 20; width: 720; McpElicitationCard { width: parent.width } }
        McpElicitationDialog { id: dlg; objectName: "dlg" }
    })");
    QQuickWindow window;
    window.resize(760, 860);
    window.setColor(QColor(0xF3, 0xF4, 0xF6));
    // An item is drawn only when it sits under the window's content item. This sets the visual
    // parent; the scene pointer keeps ownership.
    qobject_cast<QQuickItem *>(scene.get())->setParentItem(window.contentItem());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QObject *dialog = find(scene.get(), "dlg");
    QMetaObject::invokeMethod(dialog, "show");
    // "abc" is no integer, so the picture includes a field error.
    dialog->setProperty("texts", QVariantList{QStringLiteral("A"), QStringLiteral("abc"), QString(), QString(), QString()});
    QMetaObject::invokeMethod(dialog, "submitForm");
    spin(800);
    const QImage image = window.grabWindow();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(out));
}

TEST(McpElicitationXvfb, Screenshot) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) TL_PEER_MISSING() << "Xvfb is not installed";
    tl::test::XvfbSession x;
    ASSERT_TRUE(x.start(520)) << "no free display for Xvfb";
    // Screenshots go to the build folder; with TL_UPDATE_SCREENSHOTS=1 also to docs/screenshots.
    QDir().mkpath(tl::test::binaryDir() + QStringLiteral("/screenshots"));
    const QString shot = tl::test::binaryDir() + QStringLiteral("/screenshots/mcp-elicitation-dialog.png");
    // With an old picture removed, the existence check at the end proves that this run made one.
    QFile::remove(shot);
    QProcess self;
    QProcessEnvironment env = x.env();
    env.insert("TL_MCP_DIALOG_SCREENSHOT", shot);
    self.setProcessEnvironment(env);
    self.setProcessChannelMode(QProcess::MergedChannels);
    // A separate process is needed because Qt picks its display when the application starts. The
    // filter uses the alias's name, since TEST_F takes the suite name from its argument as
    // written.
    self.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ElicitationUiChild.DialogOnDisplay"});
    ASSERT_TRUE(self.waitForStarted());
    spinUntil([&] { return self.state() == QProcess::NotRunning; }, 60000);
    const QByteArray log = self.readAll();
    x.stop();
    EXPECT_EQ(self.exitCode(), 0) << log.toStdString();
    // A skipped test also exits with 0, but is not counted as passed, so this line catches a child
    // that never drew anything.
    EXPECT_TRUE(log.contains("[  PASSED  ] 1 test")) << log.toStdString();
    ASSERT_TRUE(QFile::exists(shot));
    if (qEnvironmentVariableIsSet("TL_UPDATE_SCREENSHOTS")) {
        const QString docs = tl::test::sourceDir() + QStringLiteral("/docs/screenshots/") + QFileInfo(shot).fileName();
        // QFile::copy does not overwrite, so an existing picture has to go first.
        QFile::remove(docs);
        QFile::copy(shot, docs);
    }
}

}  // namespace TL_UNITY_ID
