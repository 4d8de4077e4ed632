// The plugin pages' view models against real marketplaces on disk and the real install,
// update and uninstall functions: adding a marketplace, installing a plugin with its
// dependency, switching, updating and uninstalling it, the uninstall question, installations
// in two scopes, and the marketplace tab bar's operations.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/settings/plugin_detail_page.h"
#include "app/settings/plugin_marketplace_page.h"
#include "app/settings/plugin_options_dialog.h"
#include "app/settings/plugin_settings_page.h"
#include "plugin_system/marketplace_operations.h"
#include "app/settings/plugin_pages_fixture.h"
#include "plugin_system/marketplace_installer.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_secrets_store.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;
using test::spinUntil;

namespace {

// Adds waiting and lookup helpers to the shared fixture. The page models finish their work
// asynchronously and announce it with actionFinished, so the tests start work through waitAction
// and only then look at toasts, settings and files.
class PluginPagesTest : public test::PluginPagesFixture {
protected:
    // Runs one action and spins the event loop until the model reports its end, successful or not.
    // Any actionFinished counts, so run one action at a time on a model. A timeout is a fatal
    // failure of this helper alone: the calling test goes on to its next line.
    template <typename Model>
    void waitAction(Model &model, const std::function<void()> &act) {
        // The spy must exist before act() runs, or a signal emitted inside the call itself would
        // be missed.
        QSignalSpy done(&model, &Model::actionFinished);
        act();
        ASSERT_TRUE(spinUntil([&] { return done.count() > 0; }, 20000));
    }
    // Row numbers shift when an installation goes away, so tests look the row up again for each
    // call instead of keeping it. Gives -1 when no item matches both the id and the scope.
    int indexOf(const PluginSettingsPageModel &page, const QString &id, PluginScope scope = PluginScope::user) {
        for (int i = 0; i < page.items().size(); ++i)
            if (page.items()[i].pluginId == id && page.items()[i].scope == scope) return i;
        return -1;
    }
    // Reads entries() afresh on each call, so a lambda in spinUntil sees the current state. No
    // match gives an empty map, whose "enabled" reads as false; a wait for true therefore also
    // shows that the entry exists.
    QVariantMap entryOf(const PluginSettingsPageModel &page, const QString &id, const QString &scope = "user") {
        for (const QVariant &v : page.entries())
            if (v.toMap().value("pluginId") == id && v.toMap().value("scope") == scope) return v.toMap();
        return {};
    }
};

// One long story in which each step builds on the state left by the one before. The marketplace
// folder stays the live source throughout: rewriting a manifest in it is how a new version gets
// published.
TEST_F(PluginPagesTest, AddInstallSwitchUpdateAndUninstallThroughThePages) {
    const QString root = marketFolder("acme", Json::array({localEntry("base"), localEntry("app", {"base"})}));
    writePlugin(root + "/plugins/base", "base", "1.0.0");
    // A required option without a value is what makes the install below end with a request for the
    // options dialog.
    writeManifest(root + "/plugins/app",
                  Json{{"name", "app"}, {"version", "1.0.0"}, {"description", "The app plugin"}, {"dependencies", {"base"}},
                       {"userConfig", {{"apiKey", {{"type", "string"}, {"title", "API key"}, {"description", "Key"},
                                                   {"required", true}, {"sensitive", true}}}}}});

    PluginMarketplacePageModel market(context.get());
    EXPECT_EQ(market.selection(), QString());
    ASSERT_EQ(market.presets().size(), 3);  // nothing added: every preset is offered
    EXPECT_EQ(market.presets()[0].toMap().value("label").toString(), QStringLiteral("Zazova Code 官方镜像"));
    EXPECT_EQ(market.presets()[2].toMap().value("label").toString(), QStringLiteral("TolvaneEngine 扩展市场"));

    // A blank input does nothing; a path that does not exist fails with the parser's text.
    market.addMarketplace("   ");
    EXPECT_TRUE(toasts.isEmpty());
    // A failed action also ends with actionFinished, so failures can be awaited in the same way as
    // successes.
    waitAction(market, [&] { market.addMarketplace(path("nowhere")); });
    EXPECT_EQ(lastToast(), "添加市场失败：Path does not exist: " + path("nowhere"));

    waitAction(market, [&] { market.addMarketplace(root); });
    EXPECT_EQ(lastToast(), QStringLiteral("已添加市场 acme（2 个插件）"));
    // Adding a marketplace also selects it, which is why plugins() lists its two entries without a
    // further call.
    EXPECT_EQ(market.selection(), QStringLiteral("acme"));
    ASSERT_EQ(market.plugins().size(), 2);
    // The busy mark is looked up by the text that was entered, not by the marketplace's name, and
    // must be gone once the action has finished.
    EXPECT_FALSE(market.isAdding(root));

    // Attached before the install, because the request for options is emitted in the course of
    // that action.
    QSignalSpy prompts(&market, &PluginMarketplacePageModel::optionsPromptsReady);
    waitAction(market, [&] { market.install("app@acme"); });
    EXPECT_FALSE(market.isInstalling("app@acme"));
    // The number counts what came along beside the plugin asked for: installing app pulls in base,
    // so 1.
    EXPECT_EQ(lastToast(), QStringLiteral("Installed app (+ 1 dependency)"));
    EXPECT_EQ(userEnabled("app@acme"), true);
    EXPECT_EQ(userEnabled("base@acme"), true);
    for (const QVariant &v : market.plugins()) {
        EXPECT_TRUE(v.toMap().value("installed").toBool());
        EXPECT_TRUE(v.toMap().value("enabled").toBool());
    }
    // The required option has no value: its dialog is asked for, with only that option.
    ASSERT_EQ(prompts.count(), 1);
    const QVariantList requests = prompts.first().first().toList();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].toMap().value("pluginId").toString(), QStringLiteral("app@acme"));
    // An empty server name means the plugin's own options; a channel's options carry the name of
    // its server.
    EXPECT_EQ(requests[0].toMap().value("serverName").toString(), QString());

    // The plugins page lists both installations, enabled.
    PluginSettingsPageModel page(context.get());
    ASSERT_EQ(page.listState(), QStringLiteral("loaded"));
    ASSERT_EQ(page.entries().size(), 2);
    // The title joins name, version and scope. 全局 marks a user installation; a project one shows
    // 项目.
    EXPECT_EQ(entryOf(page, "app@acme").value("title").toString(), QStringLiteral("app  ·  v1.0.0  ·  全局"));
    EXPECT_EQ(entryOf(page, "app@acme").value("description").toString(), QStringLiteral("The app plugin"));
    // The list is there right after construction, but the enabled values may follow later, hence
    // the wait. The check of base does without one, so both values have to arrive together.
    ASSERT_TRUE(spinUntil([&] { return entryOf(page, "app@acme").value("enabled").toBool(); }));
    EXPECT_TRUE(entryOf(page, "base@acme").value("enabled").toBool());

    // Uninstalling base would break app: the question says so.
    QSignalSpy question(&page, &PluginSettingsPageModel::uninstallQuestion);
    // Asking only emits the title and text of the question. Nothing is removed until
    // confirmUninstall(), which is not called here, so base stays installed for the steps below.
    page.askUninstall(indexOf(page, "base@acme"));
    ASSERT_EQ(question.count(), 1);
    EXPECT_EQ(question.first().at(0).toString(), QStringLiteral("卸载 base"));
    EXPECT_EQ(question.first().at(1).toString(), QStringLiteral("确认卸载该插件？其技能将从对话中移除。\n\n注意：app 依赖它。"));

    // Switching app off keeps its key with false, in the user layer that names it.
    waitAction(page, [&] { page.toggle(indexOf(page, "app@acme"), false); });
    EXPECT_EQ(lastToast(), QStringLiteral("已停用 app"));
    // userEnabled tells three states apart: true, false, and nullopt for a key that is absent.
    // Switching off must leave an explicit false; only uninstalling takes the key away.
    EXPECT_EQ(userEnabled("app@acme"), false);
    ASSERT_TRUE(spinUntil([&] { return !entryOf(page, "app@acme").value("enabled").toBool(); }));

    // Updating: nothing changed yet, then a new version in the marketplace folder.
    waitAction(page, [&] { page.update(indexOf(page, "app@acme")); });
    EXPECT_EQ(lastToast(), QStringLiteral("app 已是最新版本"));
    // Written to the marketplace folder, not to the installed copy, so the update has to compare
    // against the source. The new manifest also drops the description, the dependency and the
    // userConfig.
    writeManifest(root + "/plugins/app", Json{{"name", "app"}, {"version", "1.1.0"}});
    waitAction(page, [&] { page.update(indexOf(page, "app@acme")); });
    EXPECT_EQ(lastToast(), QStringLiteral("已更新 app"));
    EXPECT_EQ(entryOf(page, "app@acme").value("title").toString(), QStringLiteral("app  ·  v1.1.0  ·  全局"));

    // Uninstalling app, with data in its data folder and a stored option.
    writeFile(pluginDataDirPath("u1", "app@acme") + "/state.bin", QByteArray(2048, 'x'));
    // Puts the secret straight into the store, since the options dialog was never answered. The
    // current manifest no longer declares apiKey, yet uninstalling must still drop the value.
    runTask(PluginSecretsStore("u1", secrets).write(PluginSecrets{{"app@acme", {{"apiKey", "s3cret"}}}}));
    page.askUninstall(indexOf(page, "app@acme"));
    // The spy counts over the whole test: the first question was about base, so this one is the
    // second and is read with last().
    ASSERT_EQ(question.count(), 2);
    EXPECT_EQ(question.last().at(1).toString(),
              QStringLiteral("确认卸载该插件？其技能将从对话中移除，数据目录（2.0 KB）将一并删除。"));
    // Takes no row: it acts on the installation that was asked about last, here app.
    waitAction(page, [&] { page.confirmUninstall(); });
    EXPECT_EQ(lastToast(), QStringLiteral("已卸载 app"));
    EXPECT_EQ(indexOf(page, "app@acme"), -1);
    EXPECT_EQ(userEnabled("app@acme"), std::nullopt);
    // Uninstalling app does not take along the dependency it brought in; base stays installed and
    // enabled.
    EXPECT_EQ(userEnabled("base@acme"), true);
    EXPECT_FALSE(exists(pluginDataDirPath("u1", "app@acme")));
    EXPECT_TRUE(runTask(PluginSecretsStore("u1", secrets).read()).value("app@acme").isEmpty());
}

// Options are stored once for a plugin id, not for each installation. Removing one of two
// installations must therefore keep them, and removing the last one must drop them.
TEST_F(PluginPagesTest, TwoScopesShowTwoTilesAndOnlyTheLastUninstallDropsTheOptions) {
    const QString root = addDirectoryMarketplace("acme", Json::array({localEntry("tool")}));
    // Two kinds of options, each with a menu entry of its own: region belongs to the plugin, url
    // to the channel server srv. There is no version in the manifest, so the titles show
    // "vunknown".
    writeManifest(root + "/plugins/tool",
                  Json{{"name", "tool"},
                       {"userConfig", {{"region", {{"type", "string"}, {"title", "Region"}, {"description", "Where"}}}}},
                       {"channels", Json::array({{{"server", "srv"}, {"userConfig", {{"url", {{"type", "string"}, {"title", "URL"}, {"description", "u"}}}}}}})}});
    {
        PluginMarketplacePageModel market(context.get());
        waitAction(market, [&] { market.install("tool@acme"); });
        EXPECT_EQ(lastToast(), QStringLiteral("Installed tool"));
    }
    // A second installation of the same plugin for the project.
    InstalledPluginsFileV2 store = loadInstalledPlugins("u1");
    // Exactly one plugin with one installation is on record here, so both indexes are valid. The
    // copy keeps every field except the scope and the project path set below.
    PluginInstallationEntry project = store.plugins[0].second[0];
    project.scope = PluginScope::project;
    project.projectPath = path("proj");
    store.plugins[0].second.append(project);
    saveInstalledPlugins("u1", store);
    controller->updateValue([](const UserSettings &s) {
        UserSettings n = s;
        n.pluginConfigs.append({"tool@acme", PluginConfig{}});
        // The options sit behind a pointer to const Json, so a new document is put in place
        // instead of changing one that other settings snapshots may share.
        n.pluginConfigs.last().second.options = std::make_shared<const Json>(Json{{"region", "eu"}});
        return n;
    });

    PluginSettingsPageModel page(context.get());
    ASSERT_EQ(page.entries().size(), 2);
    const QVariantMap user = entryOf(page, "tool@acme", "user");
    const QVariantMap proj = entryOf(page, "tool@acme", "project");
    EXPECT_EQ(user.value("title").toString(), QStringLiteral("tool  ·  vunknown  ·  全局"));
    EXPECT_EQ(proj.value("title").toString(), QStringLiteral("tool  ·  vunknown  ·  项目"));
    // The install enabled the plugin for the user only, yet the project tile is on too: the value
    // goes by plugin id, so both tiles show the same one.
    ASSERT_TRUE(spinUntil([&] { return entryOf(page, "tool@acme", "project").value("enabled").toBool(); }));
    EXPECT_TRUE(entryOf(page, "tool@acme", "user").value("enabled").toBool());
    QStringList menu;
    for (const QVariant &v : user.value("menu").toList()) menu << v.toMap().value("label").toString();
    EXPECT_EQ(menu, (QStringList{"配置选项", "配置 srv", "更新", "卸载"}));
    EXPECT_EQ(page.optionsRequest(indexOf(page, "tool@acme"), "srv").value("serverName").toString(), QStringLiteral("srv"));
    // A server that the manifest does not declare gives an empty request, not one with empty
    // fields.
    EXPECT_TRUE(page.optionsRequest(indexOf(page, "tool@acme"), "unknown").isEmpty());

    // The project installation goes first: the options stay while the user one remains.
    page.askUninstall(indexOf(page, "tool@acme", PluginScope::project));
    waitAction(page, [&] { page.confirmUninstall(); });
    EXPECT_EQ(page.entries().size(), 1);
    EXPECT_EQ(loadPluginOptions(&pluginOptions, "tool@acme").value("region", ""), "eu");
    ASSERT_TRUE(orderedMapValue(settings()->pluginConfigs, "tool@acme").has_value());
    page.askUninstall(indexOf(page, "tool@acme"));
    waitAction(page, [&] { page.confirmUninstall(); });
    EXPECT_TRUE(page.entries().isEmpty());
    EXPECT_FALSE(orderedMapValue(settings()->pluginConfigs, "tool@acme").has_value());
}

// Sets two layers against each other: the user layer says false and the project layer true, so the
// effective value is true. A toggle has to write to the layer that decides, or the tile would not
// change.
TEST_F(PluginPagesTest, ATogglePrefersTheProjectLayerThatNamesThePluginAndEnabledIsTheEffectiveValue) {
    const QString root = addDirectoryMarketplace("acme", Json::array({localEntry("p")}));
    writePlugin(root + "/plugins/p", "p", "1.0.0");
    {
        PluginMarketplacePageModel market(context.get());
        waitAction(market, [&] { market.install("p@acme"); });
    }
    // The install has just written true for the user; this overwrites it, so that only the project
    // layer can turn the plugin on.
    persistEnabledPlugins(pluginPageAccessOf(context.get()).settings, EnabledPluginsMap{{"p@acme", false}});
    layers->put(SettingSource::projectSettings, "proj1", "u1", Json{{"enabled_plugins", {{"p@acme", true}}}});

    PluginSettingsPageModel page(context.get());
    // The project layer wins over the user layer's false.
    ASSERT_TRUE(spinUntil([&] { return entryOf(page, "p@acme").value("enabled").toBool(); }));
    waitAction(page, [&] { page.toggle(0, false); });
    const Json layer = runTask(layers->load(SettingSource::projectSettings, "proj1", "u1")).value_or(Json());
    // The fallback is true on purpose: a missing key would fail the check, and only an explicit
    // false passes.
    EXPECT_EQ(layer.value("enabled_plugins", Json::object()).value("p@acme", true), false);
    EXPECT_EQ(userEnabled("p@acme"), false);  // untouched
    ASSERT_TRUE(spinUntil([&] { return !entryOf(page, "p@acme").value("enabled").toBool(); }));
}

TEST_F(PluginPagesTest, MarketplaceTabsRefreshAutoUpdateRemoveAndSearch) {
    const QString root = addDirectoryMarketplace("acme", Json::array({localEntry("alpha"), localEntry("beta")}));
    writePlugin(root + "/plugins/alpha", "alpha", "1.0.0");
    writePlugin(root + "/plugins/beta", "beta", "1.0.0");
    Json catalogue = Json::array({localEntry("alpha"), localEntry("beta")});
    // PDF occurs only in beta's description and in no name, so the search below can find beta only
    // by looking at descriptions.
    catalogue[1]["description"] = "Reads PDF Files";
    writeCatalogue(root, "acme", catalogue);
    // Has no plugins; it is there to take over the selection once acme is removed.
    addDirectoryMarketplace("zeta", Json::array());

    PluginMarketplacePageModel market(context.get());
    EXPECT_EQ(market.selection(), QStringLiteral("acme"));  // the first known marketplace
    EXPECT_EQ(market.marketplaces().size(), 2);
    EXPECT_EQ(market.selectedAutoUpdate(), QVariant(false));  // not an official name, no flag

    // A preset whose source is already known is no longer offered.
    ASSERT_EQ(market.presets().size(), 3);
    KnownMarketplace skills;
    // A preset counts as known by its source, not by its name: the entry is stored as "skills"
    // with the source parsed from the second preset's input. Its install location does not exist
    // and does not matter here.
    skills.source = *parseMarketplaceInput(marketplacePresets()[1].input).source;
    skills.installLocation = path("nowhere/marketplace.json");
    upsertKnownMarketplace("u1", "skills", skills);
    // The entry was written to the store without the model's knowledge, so the model has to read
    // it again.
    market.refresh();
    ASSERT_EQ(market.presets().size(), 2);
    // With the second preset gone, the third moves up to index 1.
    EXPECT_EQ(market.presets()[1].toMap().value("label").toString(), QStringLiteral("TolvaneEngine 扩展市场"));
    removeKnownMarketplace("u1", "skills");
    market.refresh();

    // Blanks around the query are ignored.
    market.setQuery("  PDF ");
    ASSERT_EQ(market.plugins().size(), 1);
    EXPECT_EQ(market.plugins()[0].toMap().value("name").toString(), QStringLiteral("beta"));
    // Matching ignores case, and names are searched as well: "ALP" finds alpha.
    market.setQuery("ALP");
    ASSERT_EQ(market.plugins().size(), 1);
    // Clears the filter, so that the empty list at the end of the test comes from zeta's catalogue
    // and not from a query.
    market.setQuery("");

    waitAction(market, [&] { market.setAutoUpdate("acme", true); });
    EXPECT_EQ(market.selectedAutoUpdate(), QVariant(true));
    waitAction(market, [&] { market.setAutoUpdate("missing", true); });
    EXPECT_EQ(lastToast(), QStringLiteral("设置失败：Marketplace 'missing' not found. Available: acme, zeta"));

    waitAction(market, [&] { market.refreshMarketplace("acme"); });
    EXPECT_EQ(lastToast(), QStringLiteral("已刷新 acme（2 个插件）"));
    waitAction(market, [&] { market.refreshMarketplace("gone"); });
    EXPECT_EQ(lastToast(), QStringLiteral("刷新失败：Marketplace 'gone' is not added"));

    // Gives the removal something to clean up: an enabled key and an installation record, both of
    // which must be gone afterwards.
    waitAction(market, [&] { market.install("alpha@acme"); });
    EXPECT_EQ(userEnabled("alpha@acme"), true);
    waitAction(market, [&] { market.removeMarketplace("acme"); });
    EXPECT_EQ(lastToast(), QStringLiteral("已移除市场 acme"));
    EXPECT_EQ(market.selection(), QStringLiteral("zeta"));  // the first remaining
    EXPECT_EQ(userEnabled("alpha@acme"), std::nullopt);
    EXPECT_TRUE(loadInstalledPlugins("u1").installationsOf("alpha@acme").isEmpty());
    EXPECT_TRUE(QFileInfo::exists(root));  // a folder source keeps its own files
    EXPECT_TRUE(market.plugins().isEmpty());
}

TEST_F(PluginPagesTest, DetailPageShowsTheEntryAndInstallsTogglesAndUninstallsEverything) {
    Json entries = Json::array({localEntry("dep"), localEntry("full", {"dep"})});
    entries[1]["version"] = "2.0.0";
    entries[1]["author"] = {{"name", "Ada"}};
    entries[1]["license"] = "MIT";
    entries[1]["description"] = "Does it all";
    // An empty list is enough for commands to be named among the components: the line expected
    // below contains 斜杠命令 although no command is listed.
    entries[1]["commands"] = Json::array();
    entries[1]["hooks"] = "./hooks.json";
    const QString root = addDirectoryMarketplace("acme", entries);
    writePlugin(root + "/plugins/dep", "dep", "1.0.0");
    writePlugin(root + "/plugins/full", "full", "2.0.0");

    PluginDetailPageModel missing(context.get());
    missing.setMarketplaceName("acme");
    missing.setPluginId("nothing@acme");
    // An id that the catalogue lacks is no error: the page reports it as not found and falls back
    // to a general title.
    EXPECT_FALSE(missing.found());
    EXPECT_EQ(missing.title(), QStringLiteral("插件"));

    PluginDetailPageModel detail(context.get());
    detail.setMarketplaceName("acme");
    detail.setPluginId("full@acme");
    ASSERT_TRUE(detail.found());
    EXPECT_EQ(detail.title(), QStringLiteral("full"));
    QStringList rows;
    for (const QVariant &v : detail.metaRows()) rows << v.toMap().value("label").toString() + "=" + v.toMap().value("value").toString();
    EXPECT_EQ(rows, (QStringList{"来源=市场（acme）", "版本=2.0.0", "作者=Ada", "许可证=MIT"}));
    EXPECT_EQ(detail.dependenciesLine(), QStringLiteral("依赖：dep（安装时自动带上）"));
    EXPECT_EQ(detail.componentsLine(), QStringLiteral("斜杠命令 · 钩子"));
    EXPECT_FALSE(detail.componentsNote());  // plugin hooks are activated
    EXPECT_FALSE(detail.installed());

    waitAction(detail, [&] { detail.install(); });
    EXPECT_EQ(lastToast(), QStringLiteral("Installed full (+ 1 dependency)"));
    // Read without a wait, so the model has to bring its own state up to date before it emits
    // actionFinished.
    EXPECT_TRUE(detail.installed());
    EXPECT_TRUE(detail.enabled());
    // Takes no target value but flips the current one; the install left the plugin enabled, so
    // this switches it off.
    waitAction(detail, [&] { detail.toggle(); });
    EXPECT_EQ(lastToast(), QStringLiteral("已停用"));
    EXPECT_FALSE(detail.enabled());
    waitAction(detail, [&] { detail.update(); });
    EXPECT_EQ(lastToast(), QStringLiteral("已是最新版本"));

    QSignalSpy closed(&detail, &PluginDetailPageModel::closeRequested);
    // Removes the plugin at once, without the ask and confirm steps of the plugins page, and asks
    // for the page to be closed exactly once.
    waitAction(detail, [&] { detail.uninstall(); });
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(lastToast(), QStringLiteral("已卸载 full"));
    EXPECT_EQ(userEnabled("full@acme"), std::nullopt);
    EXPECT_TRUE(loadInstalledPlugins("u1").installationsOf("full@acme").isEmpty());
    EXPECT_FALSE(detail.installed());
}

TEST_F(PluginPagesTest, SignedOutPagesShowNothingAndDoNothing) {
    // Dropping the scope is what signs the user out here. It happens before the models are built,
    // so they never see a user.
    scope.reset();
    PluginSettingsPageModel page(context.get());
    EXPECT_TRUE(page.entries().isEmpty());
    PluginMarketplacePageModel market(context.get());
    // A plain call instead of waitAction, because no action is expected to start. The input is not
    // blank, so it is the missing user that stops it.
    market.addMarketplace("/tmp");
    EXPECT_FALSE(market.isAdding("/tmp"));
    EXPECT_EQ(market.selection(), QString());
    EXPECT_TRUE(toasts.isEmpty());
}

}  // namespace

}  // namespace TL_UNITY_ID
