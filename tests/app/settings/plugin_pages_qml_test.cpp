// The plugin pages in the real QML window: the plugins page with its tiles, switching through
// the switch, uninstalling through the tile's menu and the question, the marketplace page with
// its catalogue, a plugin's detail page over it, and the options dialog; each loads without a
// QML warning and leaves a screenshot in the build folder.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QWheelEvent>
#include <QtTest/QTest>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/menu/app_commands.h"
#include "app/router.h"
#include "app/settings/plugin_marketplace_page.h"
#include "app/settings/plugin_pages_fixture.h"
#include "app/settings/settings_shell_window.h"
#include "app/shell_services.h"
#include "support/qt_gtest_printers.h"
#include "support/loopback_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::spinUntil;

namespace {

class PluginPagesQmlTest : public test::PluginPagesFixture, protected test::SettingsShellWindow {
protected:
    void SetUp() override {
        test::PluginPagesFixture::SetUp();
        openShell([this](AppShell &s) { context->router = s.router(); }, QSize(900, 700));
        // The toasts of these tests are caught by the fixture, not drawn.
        AppToast::setRootOverlay(&overlay);
    }
    void TearDown() override {
        closeShell();
        test::PluginPagesFixture::TearDown();
    }
    /// The first shown item of that name, else the first one.
    QQuickItem *find(const QString &name) const {
        const auto all = named(name);
        for (QQuickItem *item : all)
            if (item->isVisible()) return item;
        return all.isEmpty() ? nullptr : all.first();
    }
    QString textOf(const QString &name) const {
        QQuickItem *item = find(name);
        return item ? item->property("text").toString() : QStringLiteral("<missing>");
    }
    void screenshot(const QString &name) {
        test::spin(250);
        const QString dir = tl::test::binaryDir() + QStringLiteral("/tests/screenshots");
        QDir().mkpath(dir);
        EXPECT_TRUE(shell->window()->grabWindow().save(dir + "/" + name));
    }
    void installApp() {
        const QString root = addDirectoryMarketplace(
            "acme", Json::array({localEntry("base"),
                                 Json{{"name", "app"}, {"source", "./plugins/app"}, {"description", "笔记与待办助手"},
                                      {"version", "1.0.0"}, {"author", {{"name", "Ada"}}}, {"license", "MIT"},
                                      {"commands", Json::array()}, {"dependencies", {"base"}}}}));
        writePlugin(root + "/plugins/base", "base", "1.0.0");
        writeManifest(root + "/plugins/app",
                      Json{{"name", "app"}, {"version", "1.0.0"}, {"description", "笔记与待办助手"}, {"dependencies", {"base"}},
                           {"userConfig", {{"region", {{"type", "string"}, {"title", "地区"}, {"description", "服务所在地区"}, {"required", true}}},
                                           {"token", {{"type", "string"}, {"title", "令牌"}, {"description", "访问令牌"}, {"sensitive", true}}}}}});
        PluginMarketplacePageModel market(context.get());
        QSignalSpy done(&market, &PluginMarketplacePageModel::actionFinished);
        market.install("app@acme");
        ASSERT_TRUE(spinUntil([&] { return done.count() == 1; }));
    }
};

TEST_F(PluginPagesQmlTest, PluginsPageSwitchesAndUninstallsThroughItsControls) {
    shell->router()->push(QStringLiteral("/settings/plugins"));
    ASSERT_TRUE(spinUntil([&] { return find("pluginSettingsPage") != nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return find("pluginEmptyHint") && find("pluginEmptyHint")->isVisible(); }));
    EXPECT_TRUE(find("pluginAutoUpdateSwitch")->property("checked").toBool());  // absent means on
    shell->router()->pop();

    installApp();
    shell->router()->push(QStringLiteral("/settings/plugins"));
    ASSERT_TRUE(spinUntil([&] { return find("pluginTile_app@acme_user") != nullptr; }));
    EXPECT_EQ(textOf("settingsTitle"), QStringLiteral("插件"));
    ASSERT_TRUE(spinUntil([&] { return find("pluginSwitch_app@acme_user")->property("checked").toBool(); }));
    screenshot("plugin-settings-page.png");

    click(find("pluginSwitch_app@acme_user"));
    ASSERT_TRUE(spinUntil([&] { return userEnabled("app@acme") == false; }));
    EXPECT_EQ(lastToast(), QStringLiteral("已停用 app"));
    ASSERT_TRUE(spinUntil([&] { return !find("pluginSwitch_app@acme_user")->property("checked").toBool(); }));

    click(find("pluginAutoUpdateSwitch"));
    ASSERT_TRUE(spinUntil([&] { return !settings()->pluginAutoUpdate; }));

    // The menu offers the options, update and uninstall; uninstalling asks first.
    click(find("pluginMore_base@acme_user"));
    ASSERT_TRUE(spinUntil([&] { return find("pluginMenu_uninstall") && find("pluginMenu_uninstall")->isVisible(); }));
    EXPECT_EQ(find("pluginMenu_configure:"), nullptr);  // base declares no options
    click(find("pluginMenu_uninstall"));
    ASSERT_TRUE(spinUntil([&] { return find("confirmAccept") && find("confirmAccept")->isVisible(); }));
    EXPECT_EQ(textOf("confirmMessage"), QStringLiteral("确认卸载该插件？其技能将从对话中移除。"));
    screenshot("plugin-uninstall-question.png");
    click(find("confirmAccept"));
    ASSERT_TRUE(spinUntil([&] { return lastToast() == QStringLiteral("已卸载 base"); }));
    ASSERT_TRUE(spinUntil([&] { return named("pluginTile_base@acme_user").isEmpty(); }));

    // The options dialog of app, from its menu.
    click(find("pluginMore_app@acme_user"));
    ASSERT_TRUE(spinUntil([&] { return find("pluginMenu_configure:") && find("pluginMenu_configure:")->isVisible(); }));
    click(find("pluginMenu_configure:"));
    ASSERT_TRUE(spinUntil([&] { return find("pluginOptionsSave") && find("pluginOptionsSave")->isVisible(); }));
    click(find("pluginOptionsSave"));
    ASSERT_TRUE(spinUntil([&] { return find("pluginOptionsErrors") && find("pluginOptionsErrors")->isVisible(); }));
    screenshot("plugin-options-dialog.png");
    click(find("pluginOptionsCancel"));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(PluginPagesQmlTest, ACataloguesMarkupIsShownAsWrittenAndFetchesNothing) {
    // A marketplace's texts are written by whoever serves it: a picture tag in a description
    // would be fetched from its address (one on the local network too) the moment the card shows.
    test::CountingLoopbackServer listener;
    ASSERT_TRUE(listener.listening());
    const QString hostile = QStringLiteral("<img src=\"http://127.0.0.1:%1/p.png\"><b>便签</b>").arg(listener.port());
    const QString root = addDirectoryMarketplace(
        "acme", Json::array({Json{{"name", "notes"}, {"source", "./plugins/notes"}, {"description", tl::toStd(hostile)}, {"version", "1.0.0"}}}));
    writePlugin(root + "/plugins/notes", "notes", "1.0.0");
    shell->router()->push(QStringLiteral("/settings/plugins/marketplace"));
    ASSERT_TRUE(spinUntil([&] { return find("pluginCard_notes@acme") != nullptr; }));
    QQuickItem *description = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        for (QQuickItem *item : find("pluginCard_notes@acme")->findChildren<QQuickItem *>())
            if (item->isVisible() && item->property("text").toString() == hostile) description = item;
        return description != nullptr;
    }));
    EXPECT_GT(description->property("implicitWidth").toReal(), 150.0) << "the tags show as the characters they are";
    test::spin(500);
    EXPECT_EQ(listener.connections(), 0) << "the description's picture was fetched";
}

TEST_F(PluginPagesQmlTest, MarketplacePageListsTheCatalogueAndOpensADetailPageOverIt) {
    shell->router()->push(QStringLiteral("/settings/plugins/marketplace"));
    ASSERT_TRUE(spinUntil([&] { return find("pluginMarketplacePage") != nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return find("noMarketplaceHint") && find("noMarketplaceHint")->isVisible(); }));
    EXPECT_TRUE(find("marketplacePreset_0"));
    EXPECT_TRUE(find("marketplacePreset_2"));
    shell->router()->pop();

    installApp();
    shell->router()->push(QStringLiteral("/settings/plugins/marketplace"));
    ASSERT_TRUE(spinUntil([&] { return find("pluginCard_app@acme") != nullptr; }));
    EXPECT_TRUE(find("marketplaceChip_acme"));
    EXPECT_FALSE(find("pluginInstall_app@acme")->isVisible());  // installed: no button
    EXPECT_TRUE(find("pluginCardCheck_app@acme")->isVisible());
    screenshot("plugin-marketplace-page.png");

    // On a narrow window the chips run past the right edge; the mouse wheel brings them in.
    shell->window()->resize(560, 700);
    // The page takes the new width a little after the window: what follows is read from it.
    ASSERT_TRUE(spinUntil([&] { return shell->window()->contentItem()->width() == 560; }));
    QQuickItem *strip = find("marketplaceStrip");
    ASSERT_TRUE(strip);
    ASSERT_TRUE(spinUntil([&] { return strip->property("contentWidth").toDouble() > strip->width(); }));
    const QPointF at = strip->mapToScene(QPointF(strip->width() / 2, strip->height() / 2));
    QWheelEvent wheel(at, shell->window()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(shell->window(), &wheel);
    EXPECT_TRUE(spinUntil([&] { return strip->property("contentX").toDouble() > 0; }));
    // The "+" that adds another marketplace stays in view however far the chips run.
    QQuickItem *add = find("addMarketplaceButton");
    ASSERT_TRUE(add && add->isVisible());
    const QRectF addRect = add->mapRectToScene(QRectF(0, 0, add->width(), add->height()));
    EXPECT_GE(addRect.left(), strip->mapToScene(QPointF(strip->width(), 0)).x() - 0.5);
    EXPECT_LE(addRect.right(), shell->window()->width());
    screenshot("plugin-marketplace-narrow.png");
    shell->window()->resize(900, 700);

    click(find("pluginCard_app@acme"));
    ASSERT_TRUE(spinUntil([&] { return find("pluginDetailPage") != nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return textOf("pluginDetailStatus") == QStringLiteral("已启用"); }));
    EXPECT_EQ(textOf("pluginComponentsLine"), QStringLiteral("斜杠命令"));
    EXPECT_EQ(textOf("pluginDetailDependencies"), QStringLiteral("依赖：base（安装时自动带上）"));
    EXPECT_EQ(textOf("pluginMeta_作者"), QStringLiteral("Ada"));
    screenshot("plugin-detail-page.png");

    // Its back arrow returns to the marketplace page, not further.
    QQuickItem *detailLeading = nullptr;
    for (QQuickItem *b : test::collectNamedItems(find("pluginDetailPage"), "settingsLeadingButton")) detailLeading = b;
    click(detailLeading);
    ASSERT_TRUE(spinUntil([&] { return named("pluginDetailPage").isEmpty(); }));
    EXPECT_EQ(shell->router()->currentPath(), QStringLiteral("/settings/plugins/marketplace"));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

}  // namespace

}  // namespace TL_UNITY_ID
