#pragma once
// A temporary app-data root with one user's plugins folder, and helpers that write plugin
// folders, manifests and the installed-plugins store for loader tests.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "plugin_system/installed_plugins_manager.h"
#include "utils/file_tools_sandbox.h"
#include "utils/json.h"

namespace tl::testing_plugins {

class PluginFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        FileToolsSandbox::setAppDataRootForTesting(tmp.path() + "/appdata");
        resetPluginMigrationStateForTesting();
        clearInstalledPluginsSnapshot();
        pluginsRoot = FileToolsSandbox::pluginsPath(userId);
        QDir().mkpath(pluginsRoot);
    }
    void TearDown() override {
        clearInstalledPluginsSnapshot();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    /// Writes `bytes` at `path` (absolute, or relative to the temporary folder).
    QString writeFile(const QString &path, const QByteArray &bytes) {
        const QString full = QFileInfo(path).isAbsolute() ? path : tmp.path() + "/" + path;
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile f(full);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return full;
    }
    QString makeDir(const QString &relative) {
        const QString full = tmp.path() + "/" + relative;
        QDir().mkpath(full);
        return full;
    }
    /// A plugin folder below the temporary folder with the given manifest (none when null).
    QString makePlugin(const QString &folder, const Json &manifest) {
        const QString root = makeDir(folder);
        if (!manifest.is_null()) writeFile(root + "/.zazova-plugin/plugin.json", jsonBytes(manifest));
        return root;
    }
    static PluginInstallationEntry installation(PluginScope scope, const QString &path,
                                                std::optional<QString> projectPath = {},
                                                std::optional<QString> version = {}) {
        PluginInstallationEntry e;
        e.scope = scope;
        e.installPath = path;
        e.projectPath = projectPath;
        e.version = version;
        return e;
    }
    void install(const PluginIdMap<QList<PluginInstallationEntry>> &plugins) {
        InstalledPluginsFileV2 store;
        store.plugins = plugins;
        saveInstalledPlugins(userId, store);
        resetInMemoryInstalledPlugins(userId);
    }

    QTemporaryDir tmp;
    QString userId = QStringLiteral("u1");
    QString pluginsRoot;
};

}  // namespace tl::testing_plugins
