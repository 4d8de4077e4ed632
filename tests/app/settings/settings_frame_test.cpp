// The settings frame and main page in the real QML window: the leading button's exit rule,
// pushing and replacing sub-pages, group dividers, nav rows, the account card, and the models
// page's tiles.
#include <gtest/gtest.h>

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest/QTest>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/menu/app_commands.h"
#include "app/router.h"
#include "app/settings/settings_page.h"
#include "app/settings/settings_fixture.h"
#include "app/settings/settings_shell_window.h"
#include "app/shell_services.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::spinUntil;

namespace {

// Joins the settings environment, which supplies models, settings and context, with a real shell
// window that collects QML warnings. Tests go to a route, wait until the page's items exist, and
// then click or read them by object name.
class SettingsFrameTest : public ::testing::Test, protected test::SettingsShellWindow {
protected:
    test::SettingsPagesEnv env;

    void SetUp() override {
        // The second argument makes builtin:B the default small fast model, and the models page
        // shows that one as locked. The custom model is the one whose tile has a "more" button.
        env.start({test::sampleModel("builtin:A"), test::sampleModel("builtin:B"), test::sampleModel("custom:X", AiModelSource::custom)},
                  QStringLiteral("builtin:B"));
        env.context->emailGetter = [] { return std::optional<QString>(QStringLiteral("me@example.test")); };
        // The lambda captures nothing, so the coroutine does not depend on the closure staying
        // alive while it runs. No display name is set, which is why the account card shows "@neo".
        env.context->profileReader = []() -> QCoro::Task<ProfileSnapshot> {
            ProfileSnapshot p;
            p.username = QStringLiteral("neo");
            p.avatarUrl = QString();
            co_return p;
        };
        // The router belongs to the shell and exists only with it, so the context receives it from
        // this callback.
        openShell([this](AppShell &s) { env.context->router = s.router(); });
    }
    // The shell closes before env is destroyed with the fixture, so no page outlives the context
    // it reads from.
    void TearDown() override { closeShell(); }
    // Gives null when no item has the name. Waits use that as their condition; code that uses the
    // result directly must have waited for the item before.
    QQuickItem *find(const QString &name) const { return named(name).value(0); }
    // A missing item gives a marker text instead of a null access, so waits may call this before
    // the item exists and a failed comparison stays readable.
    QString textOf(const QString &name) const {
        QQuickItem *item = find(name);
        return item ? item->property("text").toString() : QStringLiteral("<missing>");
    }
};

TEST_F(SettingsFrameTest, MainPageEntriesPushOrReplaceAndTheLeadingButtonsLeaveByTheirRule) {
    shell->router()->push(QStringLiteral("/settings"));
    ASSERT_TRUE(spinUntil([&] { return find("settingsPage") != nullptr; }));
    EXPECT_EQ(textOf("settingsLeadingButton"), QStringLiteral("×"));
    EXPECT_EQ(textOf("settingsTitle"), QStringLiteral("设置"));
    // Every entry speaks the interface's language.
    for (const char *entry : {"displays", "about"})
        EXPECT_EQ(find(QStringLiteral("settingsNav_") + QLatin1String(entry))->property("title").toString(),
                  entry == std::string("displays") ? QStringLiteral("显示") : QStringLiteral("关于"));
    // Five groups: 3, 6, 2, 1 and 1 rows, so 2 + 5 + 1 dividers.
    EXPECT_EQ(test::collectNamedItems(root(), "settingsGroup").size(), 5);
    ASSERT_TRUE(spinUntil([&] { return test::collectNamedItems(root(), "settingsGroupDivider").size() == 8; }))
        << test::collectNamedItems(root(), "settingsGroupDivider").size();
    // The profile comes from a coroutine, so the name may appear after the page itself.
    ASSERT_TRUE(spinUntil([&] { return textOf("accountName") == QStringLiteral("@neo"); }));
    EXPECT_EQ(textOf("accountSubtitle"), QStringLiteral("me@example.test"));

    // "AI 模型" pushes; the models page's back arrow pops back to the main page.
    click(find("settingsNav_models"));
    ASSERT_TRUE(spinUntil([&] { return find("settingsModelsPage") != nullptr; }));
    EXPECT_EQ(shell->router()->currentPath(), QStringLiteral("/settings/models"));
    // The stack holds "/", "/settings" and "/settings/models".
    EXPECT_EQ(shell->router()->depth(), 3);
    EXPECT_EQ(textOf("settingsLeadingButton"), QStringLiteral("←"));
    click(find("settingsLeadingButton"));
    ASSERT_TRUE(spinUntil([&] { return shell->router()->currentPath() == QStringLiteral("/settings"); }));

    // "功能管理" replaces the location: nothing lies below it afterwards.
    ASSERT_TRUE(spinUntil([&] { return find("settingsNav_domain") != nullptr; }));
    click(find("settingsNav_domain"));
    ASSERT_TRUE(spinUntil([&] { return shell->router()->currentPath() == QStringLiteral("/settings/domains"); }));
    EXPECT_EQ(shell->router()->depth(), 1);

    // A sub-page opened directly goes to "/settings"; the main page with nothing below to "/".
    shell->router()->go(QStringLiteral("/settings/credits"));
    ASSERT_TRUE(spinUntil([&] { return find("creditsSettingsPage") != nullptr; }));
    click(find("settingsLeadingButton"));
    ASSERT_TRUE(spinUntil([&] { return find("settingsPage") != nullptr; }));
    // Still 1: the button replaced the location instead of pushing "/settings" on top of the
    // credits page.
    EXPECT_EQ(shell->router()->depth(), 1);
    click(find("settingsLeadingButton"));
    ASSERT_TRUE(spinUntil([&] { return shell->router()->currentPath() == QStringLiteral("/"); }));
    // Covers the whole test, since warnings gather from every page opened on the way.
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(SettingsFrameTest, TheCustomModelEditorOpensWithoutAWarning) {
    // Its vision block is built while the model has no vision endpoint and binds every field.
    shell->router()->push(QStringLiteral("/settings/models"));
    ASSERT_TRUE(spinUntil([&] { return find("addCustomModelButton") != nullptr; }));
    click(find("addCustomModelButton"));
    ASSERT_TRUE(spinUntil([&] { return find("editorNameInput") != nullptr; }));
    // Gives bindings that are evaluated after creation time to report their warnings before the
    // list is checked.
    QTest::qWait(100);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(SettingsFrameTest, ThePermissionsPageOpensWithoutAWarningAndItsRuleEditorDrawsTheBucketBorders) {
    shell->router()->push(QStringLiteral("/settings/permissions"));
    ASSERT_TRUE(spinUntil([&] { return find("permissionSettingsPage") != nullptr; }));
    // Searched through the QObject tree, since a dialog need not be part of the visual item tree
    // that find() is used for.
    QObject *dialog = find("permissionSettingsPage")->findChild<QObject *>(QStringLiteral("ruleEditorDialog"));
    ASSERT_TRUE(dialog);
    // Functions declared in QML take their untyped parameters as QVariant, so each argument has to
    // be wrapped as one for the call to match.
    QMetaObject::invokeMethod(dialog, "openFor", Q_ARG(QVariant, QStringLiteral("user")), Q_ARG(QVariant, QStringLiteral("全局")),
                              Q_ARG(QVariant, QString()), Q_ARG(QVariant, QString()));
    ASSERT_TRUE(spinUntil([&] { return find("ruleEditorBucket_allow") != nullptr; }));
    QTest::qWait(100);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    // The segments' borders take the chosen bucket's colour at half opacity.
    for (const char *bucket : {"allow", "ask", "deny"}) {
        // The border is a grouped property, an object of its own, so its colour is read in a
        // second step.
        QObject *border = find(QStringLiteral("ruleEditorBucket_") + QLatin1String(bucket))->property("border").value<QObject *>();
        ASSERT_TRUE(border) << bucket;
        const QColor colour = border->property("color").value<QColor>();
        // The tolerance allows for rounding in the colour's channels: half opacity in eight bits
        // is 128 / 255, about 0.502.
        EXPECT_NEAR(colour.alphaF(), 0.5, 0.01) << bucket << " " << colour.name(QColor::HexArgb).toStdString();
        // Holds for all three segments, ask and deny included: the borders follow the chosen
        // bucket, here allow, and not the segment's own.
        EXPECT_GT(colour.green(), colour.red()) << "the allow bucket's green: " << colour.name().toStdString();
    }
}

TEST_F(SettingsFrameTest, FrameBuildingBlocks) {
    // Uses the shell's own engine, so that the Tolvane import and the Shell object in the snippet
    // resolve to the running application. The URL passed with the text only names it; nothing is
    // loaded from there.
    QQmlComponent component(&shell->engine());
    component.setData(R"(
        import QtQuick
        import Tolvane
        Item {
            width: 400; height: 600
            property int exits: 0
            property string pathAtExit: ""
            SettingsScaffold {
                objectName: "withBody"
                exitAction: function() { parent.exits++; parent.pathAtExit = Shell.router.currentPath }
                body: Component { Item { objectName: "customBody" } }
                Item { objectName: "ignoredRow"; height: 10 }
            }
            SettingsGroup {
                objectName: "oneRow"
                SettingsNavRow { title: "only" }
            }
            SettingsNavRow { objectName: "plainRow"; title: "plain" }
            SettingsNavRow { objectName: "tapRow"; title: "tap"; tapAction: function() {} }
        }
    )", QUrl(QStringLiteral("qrc:/frame_test.qml")));
    std::unique_ptr<QObject> obj(component.create());
    ASSERT_TRUE(obj) << component.errorString().toStdString();
    auto *item = qobject_cast<QQuickItem *>(obj.get());
    // Sets only the visual parent, which places the item in the window's scene. Ownership stays
    // with obj, which destroys it at the end of the test, before TearDown closes the shell.
    item->setParentItem(shell->window()->contentItem());
    // The condition never holds, so this simply runs the event loop for the given time to let
    // layout and bindings settle.
    spinUntil([&] { return false; }, 50);

    EXPECT_TRUE(test::collectNamedItems(item, "customBody").size() == 1);
    // A body takes the place of the row list, so the row declared beside it is not shown either.
    EXPECT_FALSE(test::collectNamedItems(item, "settingsList").first()->isVisible());
    EXPECT_TRUE(test::collectNamedItems(item, "settingsGroupDivider").isEmpty());  // one row: no divider

    // Both lookups use first(), so the row and its trailing part must exist even where that part
    // is hidden.
    auto trailing = [&](const char *row) { return test::collectNamedItems(test::collectNamedItems(item, row).first(), "navRowTrailing").first(); };
    EXPECT_FALSE(trailing("plainRow")->isVisible());
    // Without a tap action the arrow's place must also collapse to no width, not just turn
    // invisible.
    EXPECT_EQ(trailing("plainRow")->width(), 0);
    EXPECT_TRUE(trailing("tapRow")->isVisible());

    // The exit action runs first, also when the route is popped.
    shell->router()->push(QStringLiteral("/settings"));
    shell->router()->push(QStringLiteral("/settings/models"));
    // The scaffold is not the page of the current route, but its exit works on the same router.
    // The recorded path shows the order: the action still sees "/settings/models", and the pop to
    // "/settings" comes after it.
    QMetaObject::invokeMethod(test::collectNamedItems(item, "withBody").first(), "exit");
    EXPECT_EQ(item->property("exits").toInt(), 1);
    EXPECT_EQ(item->property("pathAtExit").toString(), QStringLiteral("/settings/models"));
    EXPECT_EQ(shell->router()->currentPath(), QStringLiteral("/settings"));
}

TEST_F(SettingsFrameTest, ModelsPageShowsTilesAndALockedModelIgnoresTaps) {
    shell->router()->push(QStringLiteral("/settings/models"));
    ASSERT_TRUE(spinUntil([&] { return find("modelTile_builtin:B") != nullptr; }));
    EXPECT_TRUE(find("modelTile_custom:X"));
    EXPECT_TRUE(find("modelMore_custom:X")->isVisible());
    EXPECT_FALSE(find("modelMore_builtin:A")->isVisible());
    // The default small fast model has to stay available, so its switch is on but disabled.
    QQuickItem *lockedSwitch = find("modelSwitch_builtin:B");
    EXPECT_TRUE(lockedSwitch->property("checked").toBool());
    EXPECT_FALSE(lockedSwitch->isEnabled());
    click(find("modelTile_builtin:B"));
    // That nothing happens cannot be awaited, so the loop runs for a fixed time before the
    // settings are checked.
    spinUntil([&] { return false; }, 100);
    // An empty list stands for no choice made yet, in which case the models count as enabled.
    EXPECT_TRUE(env.settings()->ai.enabledModelIds.isEmpty());
    // Tapping another tile switches it off.
    click(find("modelTile_builtin:A"));
    ASSERT_TRUE(spinUntil([&] { return !env.settings()->ai.enabledModelIds.isEmpty(); }));
    // The first switch-off turns the empty list into an explicit one: A, B and X without A leaves
    // B and X.
    EXPECT_EQ(env.settings()->ai.enabledModelIds, (QStringList{"builtin:B", "custom:X"}));
    // The switch follows the stored settings, so it may change a little later than they do.
    EXPECT_TRUE(spinUntil([&] { return !find("modelSwitch_builtin:A")->property("checked").toBool(); }));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

// Needs no window. The name falls back from display name to "@" plus user name, then to the
// e-mail, then to a fixed label, and an empty string counts as absent. The second line is the
// e-mail or, without one, a hint.
TEST(AccountCard, NameAndSubtitleLines) {
    const struct {
        const char *name;
        std::optional<ProfileSnapshot> profile;
        std::optional<QString> email;
        QString line1, line2;
    } cases[] = {
        {"signed out, no profile", std::nullopt, std::nullopt, "账号", "点击设置头像和昵称"},
        {"display name first", ProfileSnapshot{"neo", "Neo A.", {}}, "n@x.test", "Neo A.", "n@x.test"},
        {"user name without display name", ProfileSnapshot{"neo", {}, {}}, "n@x.test", "@neo", "n@x.test"},
        {"empty values fall through to the e-mail", ProfileSnapshot{"", "", ""}, "n@x.test", "n@x.test", "n@x.test"},
    };
    for (const auto &c : cases) {
        // Adds the case's name to a failure message, as all cases share the same two checks.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accountCardName(c.profile, c.email), c.line1);
        EXPECT_EQ(accountCardSubtitle(c.email), c.line2);
    }
}

}  // namespace

}  // namespace TL_UNITY_ID
