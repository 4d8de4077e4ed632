// The MCP settings page with the user's MCP client running: a real stdio server connects and
// shows its tools, project servers wait for approval and are approved or denied, servers are
// toggled, reconnected and removed through the configuration files, and the page and the add
// dialog load in the real QML window.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <functional>
#include <QQmlApplicationEngine>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest/QTest>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/coding/coding_workspace.h"
#include "app/menu/app_commands.h"
#include "app/router.h"
#include "app/settings/mcp_add_server_dialog.h"
#include "app/settings/mcp_page_env.h"
#include "app/settings/mcp_server_card.h"
#include "app/settings/mcp_server_details.h"
#include "app/settings/mcp_settings_page.h"
#include "app/settings/settings_shell_window.h"
#include "app/shell_services.h"
#include "support/qt_gtest_printers.h"
#include "support/peer_required.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::McpPagesEnv;
using test::spinUntil;

namespace {

QString statusOf(const McpSettingsPageModel &page, const QString &name) {
    const McpServerListModel *servers = page.servers();
    for (int i = 0; i < servers->rowCount(); ++i) {
        const QModelIndex at = servers->index(i);
        if (servers->data(at, McpServerListModel::NameRole).toString() == name)
            return servers->data(at, McpServerListModel::StatusRole).toString();
    }
    return QStringLiteral("<absent>");
}

QString badgeOf(const McpSettingsPageModel &page, const QString &name) {
    const McpServerRow *row = page.servers()->row(name);
    return row ? mcpScopeBadge(row->config.scope) : QStringLiteral("<absent>");
}

QStringList namesOf(const McpSettingsPageModel &page) {
    QStringList names;
    for (const McpServerRow &row : page.servers()->rows()) names << row.name;
    return names;
}

class McpSettingsPageTest : public ::testing::Test {
protected:
    McpPagesEnv env;

    /// The files the user starts with.
    virtual bool withServers() const { return true; }

    void SetUp() override {
        if (!withServers()) {
            env.start();
            return;
        }
        if (const QString missing = test::mcpFixtureMissing(); !missing.isEmpty()) TL_PEER_MISSING() << missing.toStdString();
        McpPagesEnv::writeServers(env.userFile(), Json{{"fx", test::mcpFixtureEntry()},
                                                       {"Off", Json{{"type", "stdio"}, {"command", "node"}, {"disabled", true}}}});
        McpPagesEnv::writeServers(env.projectFile(), Json{{"shared", Json{{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}}},
                                                          {"other", Json{{"type", "http"}, {"url", "http://127.0.0.1:9/o"}}}});
        env.start();
    }
};

TEST_F(McpSettingsPageTest, ARealServerConnectsAndShowsItsTools) {
    McpSettingsPageModel page(env.context.get());
    ASSERT_EQ(page.configState(), QStringLiteral("loaded"));
    EXPECT_EQ(namesOf(page), (QStringList{"Off", "fx"}));
    EXPECT_EQ(page.pendingApprovals(), (QStringList{"other", "shared"}));
    EXPECT_EQ(page.userConfigPath(), env.userFile());
    EXPECT_EQ(statusOf(page, "Off"), QStringLiteral("disabled"));
    ASSERT_TRUE(spinUntil([&] { return statusOf(page, "fx") == QStringLiteral("connected"); }, 20000)) << statusOf(page, "fx").toStdString();

    McpServerDetailsModel details;
    details.setPage(&page);
    details.setServerName(QStringLiteral("fx"));
    EXPECT_EQ(details.catalogState(), QStringLiteral("idle"));  // the card says the server is not connected yet
    details.setConnected(true);
    ASSERT_TRUE(spinUntil([&] { return details.catalogState() == QStringLiteral("loaded"); }, 10000));
    const QStringList tools = details.tools().value("shown").toStringList();
    EXPECT_TRUE(tools.contains(QStringLiteral("echo"))) << tools.join(',').toStdString();
    EXPECT_GE(details.tools().value("count").toInt(), 9);

    // Reconnecting goes through pending back to connected.
    QSignalSpy finished(&page, &McpSettingsPageModel::actionFinished);
    page.runAction(QStringLiteral("fx"), QStringLiteral("reconnect"));
    ASSERT_TRUE(spinUntil([&] { return !finished.isEmpty(); }, 20000));
    EXPECT_EQ(statusOf(page, "fx"), QStringLiteral("connected"));
    // The stdio server offers no sign-in items.
    QStringList values;
    for (const QVariant &item : page.menuItems(QStringLiteral("fx"))) values << item.toMap().value("value").toString();
    EXPECT_EQ(values, (QStringList{"reconnect", "toggle", "delete"}));
}

TEST_F(McpSettingsPageTest, ApprovalDenialToggleAndDeleteGoThroughTheFiles) {
    McpSettingsPageModel page(env.context.get());
    const Json projectBefore = McpPagesEnv::readJson(env.projectFile());

    // Approving makes the shared server a project card; the approval file lists it.
    page.approve(QStringLiteral("shared"));
    EXPECT_EQ(McpPagesEnv::readJson(env.approvedFile()).dump(), R"({"servers":["shared"]})");
    ASSERT_TRUE(spinUntil([&] { return page.pendingApprovals() == QStringList{QStringLiteral("other")}; }));
    EXPECT_EQ(badgeOf(page, "shared"), QStringLiteral("project"));

    // Denying leaves a disabled local server of that name; the project file stays as it was.
    page.deny(QStringLiteral("other"));
    ASSERT_TRUE(spinUntil([&] { return page.pendingApprovals().isEmpty(); }));
    ASSERT_TRUE(spinUntil([&] { return badgeOf(page, "other") == QStringLiteral("local"); }));
    EXPECT_EQ(statusOf(page, "other"), QStringLiteral("disabled"));
    EXPECT_EQ(McpPagesEnv::serversOf(env.localFile())["other"].value("disabled", false), true);

    // Disabling a shared project server writes a disabled local copy only.
    page.runAction(QStringLiteral("shared"), QStringLiteral("toggle"));
    ASSERT_TRUE(spinUntil([&] { return badgeOf(page, "shared") == QStringLiteral("local"); }));
    EXPECT_EQ(McpPagesEnv::serversOf(env.localFile())["shared"].value("disabled", false), true);
    ASSERT_TRUE(spinUntil([&] { return statusOf(page, "shared") == QStringLiteral("disabled"); }));
    EXPECT_EQ(McpPagesEnv::readJson(env.projectFile()), projectBefore);

    // A user server flips its own flag: off writes "disabled": true, on removes the key.
    page.runAction(QStringLiteral("Off"), QStringLiteral("toggle"));
    ASSERT_TRUE(spinUntil([&] { return statusOf(page, "Off") != QStringLiteral("disabled"); }));
    EXPECT_FALSE(McpPagesEnv::serversOf(env.userFile())["Off"].contains("disabled"));
    page.runAction(QStringLiteral("Off"), QStringLiteral("toggle"));
    ASSERT_TRUE(spinUntil([&] { return statusOf(page, "Off") == QStringLiteral("disabled"); }));
    EXPECT_EQ(McpPagesEnv::serversOf(env.userFile())["Off"].value("disabled", false), true);

    // Deleting removes the entry from its own scope's file; the card goes.
    EXPECT_EQ(page.deleteContent(QStringLiteral("Off")), QStringLiteral("将从 user 作用域删除该 MCP 服务器。"));
    page.removeServer(QStringLiteral("Off"));
    ASSERT_TRUE(spinUntil([&] { return !namesOf(page).contains(QStringLiteral("Off")); }));
    EXPECT_FALSE(McpPagesEnv::serversOf(env.userFile()).contains("Off"));
    EXPECT_TRUE(McpPagesEnv::serversOf(env.userFile()).contains("fx"));
}

TEST_F(McpSettingsPageTest, AConfigurationThatCannotBeReadReplacesTheList) {
    McpSettingsPageModel page(env.context.get());
    QFile broken(env.userFile());
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("{ not json");
    broken.close();
    ASSERT_TRUE(spinUntil([&] { return page.configState() == QStringLiteral("error"); }));
    EXPECT_FALSE(page.configError().isEmpty());
    EXPECT_TRUE(page.pendingApprovals().isEmpty());
    EXPECT_EQ(page.servers()->rowCount(), 0);
    // Mended, the list comes back.
    McpPagesEnv::writeServers(env.userFile(), Json{{"fx", test::mcpFixtureEntry()}});
    ASSERT_TRUE(spinUntil([&] { return page.configState() == QStringLiteral("loaded"); }));
    EXPECT_EQ(namesOf(page), QStringList{QStringLiteral("fx")});
}

// ---- the page in the QML window ----

class McpSettingsPageViewTest : public McpSettingsPageTest, protected test::SettingsShellWindow {
protected:
    void SetUp() override {
        McpSettingsPageTest::SetUp();
        if (IsSkipped()) return;
        env.context->codingWorkspace = &workspace;
        openShell([this](AppShell &s) { env.context->router = s.router(); }, QSize(900, 760));
    }
    void TearDown() override { closeShell(); }
    // The window's workspace, whose editor the page hands its configuration file to.
    CodingWorkspace workspace{nullptr};
    QQuickItem *find(const QString &name) const { return named(name).value(0); }
    QQuickItem *findShown(const QString &name) const {
        for (QQuickItem *item : named(name))
            if (item->isVisible()) return item;
        return nullptr;
    }
    bool menuOpened(const QString &card) const {
        QQuickItem *item = find(card);
        QObject *menu = item ? item->findChild<QObject *>(QStringLiteral("mcpOverflowMenu")) : nullptr;
        return menu && menu->property("opened").toBool();
    }
    QString textOf(const QString &name) const {
        QQuickItem *item = find(name);
        return item ? item->property("text").toString() : QStringLiteral("<missing>");
    }
    void screenshot(const QString &file) {
        const QString dir = tl::test::binaryDir() + QStringLiteral("/screenshots");
        QDir().mkpath(dir);
        test::spin(200);
        EXPECT_TRUE(shell->window()->grabWindow().save(dir + QLatin1Char('/') + file));
    }
};

TEST_F(McpSettingsPageViewTest, ThePageListsCardsExpandsOneAndAddsAServer) {
    shell->router()->push(QStringLiteral("/settings"));
    shell->router()->push(QStringLiteral("/settings/mcp"));
    ASSERT_TRUE(spinUntil([&] { return find("mcpSettingsPage") != nullptr; }));
    EXPECT_EQ(textOf("settingsTitle"), QStringLiteral("MCP"));
    ASSERT_TRUE(spinUntil([&] { return find("mcpServerCard_fx") != nullptr; }));
    EXPECT_EQ(textOf("mcpServerCount"), QStringLiteral("2 个"));
    EXPECT_TRUE(find("mcpPendingTile_shared"));
    EXPECT_FALSE(findShown("mcpEmptyCard"));
    ASSERT_TRUE(spinUntil([&] {
        QQuickItem *card = find("mcpServerCard_fx");
        return card && card->property("status").toString() == QStringLiteral("connected");
    }, 20000));

    // A tap on the card shows its details; the tools list arrives.
    click(find("mcpServerCard_fx"));
    ASSERT_TRUE(spinUntil([&] { return find("mcpDetails_fx") != nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return findShown("mcpListHeader_Tools") && textOf("mcpListHeader_Tools") != QStringLiteral("Tools (0)"); },
                          10000))
        << textOf("mcpListHeader_Tools").toStdString();
    screenshot(QStringLiteral("mcp-settings-page.png"));

    // The overflow menu does not fold the card; it lists the card's actions.
    click(test::collectNamedItems(find("mcpServerCard_fx"), "mcpMenuButton").value(0));
    ASSERT_TRUE(spinUntil([&] { return findShown("mcpMenu_reconnect") != nullptr; }));
    EXPECT_TRUE(findShown("mcpMenu_toggle"));
    EXPECT_TRUE(findShown("mcpMenu_delete"));
    EXPECT_FALSE(findShown("mcpMenu_authorize"));
    EXPECT_TRUE(find("mcpDetails_fx"));
    QTest::keyClick(shell->window(), Qt::Key_Escape);

    // The add dialog: an empty name is refused in the error box; a filled form saves and closes.
    click(find("mcpAddServerButton"));
    ASSERT_TRUE(spinUntil([&] { return findShown("mcpAddServerDialog") || findShown("mcpNameField"); }));
    QQuickItem *save = findShown("mcpAddSave");
    click(save);
    ASSERT_TRUE(spinUntil([&] { return textOf("mcpAddErrorText") == QStringLiteral("请输入服务器名称"); }));
    QObject *dialog = nullptr;
    for (QObject *o : shell->window()->findChildren<QObject *>())
        if (o->objectName() == QStringLiteral("mcpAddServerDialog")) dialog = o;
    ASSERT_TRUE(dialog);
    auto *form = dialog->property("form").value<McpAddServerDialogModel *>();
    ASSERT_TRUE(form);
    // What is typed into the fields reaches the form.
    findShown("mcpNameField")->setProperty("text", QStringLiteral("docs"));
    EXPECT_EQ(form->property("name").toString(), QStringLiteral("docs"));
    form->setTransport(QStringLiteral("http"));
    ASSERT_TRUE(spinUntil([&] { return findShown("mcpUrlField") != nullptr; }));
    EXPECT_FALSE(findShown("mcpCommandField"));
    findShown("mcpUrlField")->setProperty("text", QStringLiteral("http://127.0.0.1:9/docs"));
    // One row per header; the value is typed into a masked field.
    findShown("mcpHeaderName_0")->setProperty("text", QStringLiteral("Authorization"));
    const QPointer<QQuickItem> value = findShown("mcpHeaderValue_0");
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->property("obscure").toBool());
    value->setProperty("text", QStringLiteral("Bearer token:1"));
    click(findShown("mcpHeaderAdd"));
    ASSERT_TRUE(spinUntil([&] { return findShown("mcpHeaderValue_1") != nullptr; }));
    EXPECT_EQ(findShown("mcpHeaderValue_0"), value) << "the row typed into keeps its field";
    EXPECT_EQ(findShown("mcpHeaderValue_0")->property("text").toString(), QStringLiteral("Bearer token:1"));  // kept
    findShown("mcpHeaderName_1")->setProperty("text", QStringLiteral("X-Team"));
    findShown("mcpHeaderValue_1")->setProperty("text", QStringLiteral("docs"));
    EXPECT_EQ(form->property("url").toString(), QStringLiteral("http://127.0.0.1:9/docs"));
    form->setScope(QStringLiteral("project"));
    ASSERT_TRUE(spinUntil([&] { return findShown("mcpProjectNote") != nullptr; }));
    screenshot(QStringLiteral("mcp-add-server-dialog.png"));
    click(findShown("mcpAddSave"));
    ASSERT_TRUE(spinUntil([&] { return findShown("mcpAddSave") == nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return find("mcpPendingTile_docs") != nullptr; }));
    EXPECT_EQ(McpPagesEnv::serversOf(env.projectFile())["docs"].dump(),
              R"({"type":"http","url":"http://127.0.0.1:9/docs","headers":{"Authorization":"Bearer token:1","X-Team":"docs"}})");

    // Deleting asks first; "删除" removes the card.
    // The card still moves while the page settles (the dialog closes, the new tile comes in), and
    // so do the rows of its menu while the menu grows in: a click's press and release, with
    // events between them, can land on two places, and one that misses closes the menu. Each is
    // clicked once it rests.
    auto resting = [&](const std::function<QQuickItem *()> &item) {
        QPointF last(-1e9, -1e9);
        return spinUntil([&] {
            QQuickItem *now = item();
            if (!now) return false;
            const QPointF at = now->mapToScene(QPointF(0, 0));
            const bool still = at == last;
            last = at;
            if (!still) test::spin(100);
            return still;
        }, 10000);
    };
    auto menuButton = [&] { return test::collectNamedItems(find("mcpServerCard_Off"), "mcpMenuButton").value(0); };
    ASSERT_TRUE(resting(menuButton));
    click(menuButton());
    ASSERT_TRUE(spinUntil([&] { return menuOpened("mcpServerCard_Off") && findShown("mcpMenu_delete"); }));
    ASSERT_TRUE(resting([&] { return findShown("mcpMenu_delete"); }));
    click(findShown("mcpMenu_delete"));
    ASSERT_TRUE(spinUntil([&] { return findShown("mcpDeleteConfirm") != nullptr; }));
    EXPECT_EQ(textOf("mcpDeleteQuestion"), QStringLiteral("将从 user 作用域删除该 MCP 服务器。"));
    click(findShown("mcpDeleteConfirm"));
    ASSERT_TRUE(spinUntil([&] { return find("mcpServerCard_Off") == nullptr; }));
    EXPECT_EQ(textOf("mcpServerCount"), QStringLiteral("1 个"));

    // Opening the configuration file leaves the settings and hands the path to the window's editor.
    QString opened;
    workspace.editorOpen().registerListener([&](const OpenInEditorEvent &event) { opened = event.filePath.value_or(QString()); });
    click(find("mcpOpenConfigButton"));
    ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
    workspace.editorOpen().unregister();
    EXPECT_EQ(opened, env.userFile());
    EXPECT_EQ(shell->router()->depth(), 1);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

class McpSettingsEmptyPageViewTest : public McpSettingsPageViewTest {
protected:
    bool withServers() const override { return false; }
};

TEST_F(McpSettingsEmptyPageViewTest, NoServerShowsTheActionsTheCountZeroAndTheEmptyCard) {
    shell->router()->go(QStringLiteral("/settings/mcp"));
    ASSERT_TRUE(spinUntil([&] { return findShown("mcpEmptyCard") != nullptr; }));
    EXPECT_EQ(textOf("mcpServerCount"), QStringLiteral("0 个"));
    EXPECT_TRUE(findShown("mcpAddServerButton"));
    EXPECT_TRUE(findShown("mcpOpenConfigButton"));
    EXPECT_FALSE(findShown("mcpPluginErrorsTile"));
    EXPECT_EQ(textOf("mcpEmptyText"), QStringLiteral("还没有 MCP 服务器。点右上角「添加服务器」，或让 AI 帮你配。"));
    // The text points to the top right: the add button is drawn at the right end of the action bar.
    QQuickItem *bar = findShown("mcpActionBar");
    QQuickItem *add = findShown("mcpAddServerButton");
    ASSERT_TRUE(bar && add);
    const qreal barRight = bar->mapToScene(QPointF(bar->width(), 0)).x();
    const qreal addLeft = add->mapToScene(QPointF(0, 0)).x();
    EXPECT_GT(addLeft, bar->mapToScene(QPointF(bar->width() / 2, 0)).x());
    EXPECT_NEAR(add->mapToScene(QPointF(add->width(), 0)).x(), barRight - 16, 1.0);
    screenshot(QStringLiteral("mcp-empty-page.png"));
    // Leaving a page opened directly goes to the settings main page.
    click(find("settingsLeadingButton"));
    ASSERT_TRUE(spinUntil([&] { return shell->router()->currentPath() == QStringLiteral("/settings"); }));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

}  // namespace

// A server whose command is not installed: its card says the command was not found.
class McpSettingsMissingCommandViewTest : public McpSettingsPageViewTest {
protected:
    McpSettingsMissingCommandViewTest() {
        McpPagesEnv::writeServers(env.userFile(), Json{{"absent", Json{{"type", "stdio"}, {"command", "tl-no-such-mcp-server"}}}});
    }
    bool withServers() const override { return false; }
};

TEST_F(McpSettingsMissingCommandViewTest, TheCardOfAServerWhoseCommandIsMissingSaysSo) {
    shell->router()->go(QStringLiteral("/settings/mcp"));
    ASSERT_TRUE(spinUntil([&] {
        QQuickItem *card = find("mcpServerCard_absent");
        return card && card->property("status").toString() == QStringLiteral("failed");
    }, 20000));
    EXPECT_EQ(find("mcpServerCard_absent")->property("errorText").toString(),
              QStringLiteral("找不到启动命令「tl-no-such-mcp-server」，请确认它已安装并且在 PATH 中"));
    screenshot(QStringLiteral("mcp-missing-command.png"));
}

}  // namespace TL_UNITY_ID
