// The plugin jobs of signing in: the sweep of unused versions, the background update with its
// toast, the exclusions dropped by a plugin reload, the snapshot dropped at sign-out and the
// plugin option values that go with the signed-in scope.
#include <gtest/gtest.h>

#include <QDateTime>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/model_access.h"
#include "bootstrap/plugin_maintenance_composition.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "plugin_system/marketplace_install_fixture.h"
#include "plugin_system/plugin_autoupdate.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_installation_records.h"
#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/loaded_plugins_provider.h"
#include "services/api/custom_model_key_store.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

class PluginSignInTest : public MarketplaceInstallFixture {
protected:
    void SetUp() override {
        MarketplaceInstallFixture::SetUp();
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        resetPluginAutoupdateStateForTesting();
        // An automatically updating marketplace whose installed plugin is behind.
        const QString root =
            addDirectoryMarketplace("zazova-plugins-official", Json::array({localEntry("kit")}), Json::object(), true);
        writePlugin(root + "/plugins/kit", "kit", "1.1.0");
        writePlugin(versionedCachePath("u1", "kit@zazova-plugins-official", "1.0.0"), "kit", "1.0.0");
        addPluginInstallation("u1", "kit@zazova-plugins-official", PluginScope::user,
                              versionedCachePath("u1", "kit@zazova-plugins-official", "1.0.0"), std::nullopt, QString("1.0.0"));
        oldMarked = markedVersion("m/old/1", 8);
        youngMarked = markedVersion("m/young/1", 6);
    }
    void TearDown() override {
        if (scope) runTask(scope->dispose());
        scope.reset();
        resetPluginAutoupdateStateForTesting();
        MarketplaceInstallFixture::TearDown();
    }
    QString markedVersion(const QString &relative, int days) {
        const QString folder = plugins + "/cache/" + relative;
        writeFile(folder + "/.orphaned_at", "0");
        QFile marker(folder + "/.orphaned_at");
        EXPECT_TRUE(marker.open(QIODevice::ReadWrite));
        EXPECT_TRUE(marker.setFileTime(QDateTime::currentDateTime().addDays(-days), QFileDevice::FileModificationTime));
        return folder;
    }
    SignedInScopeConfig config(bool autoUpdate) {
        SignedInScopeConfig c;
        c.userId = "u1";
        c.settings = &settings;
        auto doc = std::make_shared<UserSettings>(UserSettings::defaults());
        doc->pluginAutoUpdate = autoUpdate;
        UserSettingsPtr document = doc;
        c.settingsReader = [document] { return document; };
        c.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{});
        c.pluginMaintenance = true;
        c.pluginToast = [this](const QString &message, int durationMs) { toasts << qMakePair(message, durationMs); };
        return c;
    }
    QString installedVersion() const {
        return store().installationsOf("kit@zazova-plugins-official").value(0).version.value_or(QString());
    }

    InMemoryAiSettings settings;
    std::unique_ptr<SignedInScope> scope;
    QList<QPair<QString, int>> toasts;
    QString oldMarked, youngMarked;
};

}  // namespace

TEST_F(PluginSignInTest, SignInSweepsOldVersionsAndToastsTheBackgroundUpdate) {
    scope = std::make_unique<SignedInScope>(config(true));
    scope->start();
    // The sweep ran to its end before start() returned.
    EXPECT_FALSE(exists(oldMarked));
    EXPECT_FALSE(exists(plugins + "/cache/m/old"));
    EXPECT_TRUE(exists(youngMarked));

    ASSERT_TRUE(spinUntil([&] { return !toasts.isEmpty(); }, 15000));
    EXPECT_EQ(toasts, (QList<QPair<QString, int>>{{"插件已更新：kit · 重载插件后生效", 5000}}));
    EXPECT_EQ(installedVersion(), "1.1.0");
    EXPECT_TRUE(exists(versionedCachePath("u1", "kit@zazova-plugins-official", "1.0.0") + "/.orphaned_at"));
}

TEST_F(PluginSignInTest, AutoUpdateOffLeavesPluginsAlone) {
    scope = std::make_unique<SignedInScope>(config(false));
    scope->start();
    EXPECT_FALSE(exists(oldMarked)) << "the sweep runs regardless";
    spin(300);  // a pause: an update, were one wrongly started, would show in it
    EXPECT_TRUE(toasts.isEmpty());
    EXPECT_EQ(installedVersion(), "1.0.0");
}

TEST_F(PluginSignInTest, ReloadDropsExclusionsAndSignOutDropsTheSnapshot) {
    SignedInScopeConfig c = config(false);
    c.pluginMaintenance = false;
    AuthScope auth([c](const QString &) { return c; });
    runTask(auth.onUserChanged(QString("u1")));
    ASSERT_TRUE(auth.scope());

    setCachedPluginCacheExclusions("u1", {"**/plugins/cache/m/x/1/**"});
    ASSERT_TRUE(auth.scope()->chats());
    auth.scope()->chats()->services().reloadPlugins();
    EXPECT_EQ(cachedPluginCacheExclusions("u1"), std::nullopt);

    // The in-memory copy read now stays while signed in...
    EXPECT_EQ(getInMemoryInstalledPlugins("u1").plugins.size(), 1);
    addPluginInstallation("u1", "extra@m", PluginScope::user, plugins + "/cache/m/extra/1", std::nullopt, QString("1"));
    EXPECT_EQ(getInMemoryInstalledPlugins("u1").plugins.size(), 1);
    // ...and is read afresh after signing out.
    runTask(auth.onUserChanged(std::nullopt));
    EXPECT_EQ(getInMemoryInstalledPlugins("u1").plugins.size(), 2);
}

// The scope's plugins read the scope's own option values, and signing out takes those away, so
// that nothing still loading for the user reads them, nor the next user's.
TEST_F(PluginSignInTest, PluginOptionValuesGoWithTheScope) {
    SignedInScopeConfig c = config(false);
    c.pluginMaintenance = false;
    AuthScope auth([c](const QString &) { return c; });
    runTask(auth.onUserChanged(QString("u1")));
    ASSERT_TRUE(auth.scope() && auth.scope()->plugins());
    const QPointer<PluginOptionSnapshots> options = auth.scope()->pluginOptions();
    ASSERT_TRUE(options);
    const PluginLoadResult &loaded = auth.scope()->plugins()->result();
    ASSERT_FALSE(loaded.enabled.isEmpty() && loaded.disabled.isEmpty());
    for (const QList<LoadedPlugin> *list : {&loaded.enabled, &loaded.disabled})
        for (const LoadedPlugin &plugin : *list) EXPECT_EQ(plugin.optionValues.data(), options.data());

    runTask(auth.onUserChanged(std::nullopt));
    EXPECT_TRUE(options.isNull());
}

}  // namespace TL_UNITY_ID
