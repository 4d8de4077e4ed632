#pragma once
// A signed-in user whose MCP client runs, for the MCP settings page's tests: the user's and the
// project's configuration files under a temporary application folder, a real stdio test server
// to connect, and the settings context the page's view models read.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

#include "app/settings/settings_composition.h"
#include "app/settings/settings_context.h"
#include "bootstrap/model_access.h"
#include "services/api/custom_model_key_store.h"
#include "bootstrap/signed_in_scope.h"
#include "bootstrap/user_settings_ai_source.h"
#include "services/mcp/mcp_config_loader.h"
#include "services/mcp/mcp_providers.h"
#include "services/settings_sync/settings_fakes.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "utils/json.h"

namespace tl::test {

inline QString mcpFixtureServer() {
    return tl::test::sourceDir() + QStringLiteral("/tests/services/mcp/servers/fixture_server.mjs");
}

/// Empty when node and the test server's packages are there, else why not.
inline QString mcpFixtureMissing() {
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()) return QStringLiteral("node is missing");
    if (!QFileInfo::exists(tl::test::sourceDir() + QStringLiteral("/tests/services/mcp/servers/node_modules")))
        return QStringLiteral("the npm packages of tests/services/mcp/servers are missing");
    return {};
}

/// The entry of the real stdio test server.
inline Json mcpFixtureEntry() {
    return Json{{"type", "stdio"}, {"command", "node"}, {"args", Json::array({toStd(mcpFixtureServer()), "stdio"})}};
}

struct McpPagesEnv {
    QTemporaryDir root;
    std::shared_ptr<MemorySettingsRepository> repo = std::make_shared<MemorySettingsRepository>();
    std::unique_ptr<UserSettingsController> controller;
    std::unique_ptr<UserSettingsAiSource> ai;
    std::unique_ptr<SignedInScope> scope;
    std::unique_ptr<SettingsContext> context;
    const QString userId = QStringLiteral("u1");
    const QString projectId = QStringLiteral("default-sandbox");

    McpPagesEnv() {
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        // Header values go to the owner-only file, not to this machine's keyring.
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
    }

    /// Signs the user in with the MCP client running; returns once its first configuration is
    /// read.
    void start() {
        UserSettingsController::Timings fast;
        fast.saveDebounce = std::chrono::milliseconds(1);
        fast.suppressionAfterSave = std::chrono::milliseconds(1);
        controller = std::make_unique<UserSettingsController>(repo, std::function<void()>(), FeatureListProvider(), fast);
        ASSERT_TRUE(spinUntil([&] { return controller->settings() != nullptr; }));
        ai = std::make_unique<UserSettingsAiSource>([this] { return controller.get(); });
        SignedInScopeConfig config;
        config.userId = userId;
        config.settings = ai.get();
        config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{}, std::nullopt);
        config.activeProjectId = projectId;
        config.startMcp = true;
        scope = std::make_unique<SignedInScope>(std::move(config));
        scope->start();
        ASSERT_TRUE(scope->mcp());
        context = std::make_unique<SettingsContext>(nullptr);
        context->scopeInputsGetter = [this] { return settingsScopeInputsOf(scope.get()); };
        context->settingsGetter = [this] { return controller.get(); };
        ASSERT_TRUE(spinUntil([&] { return scope->mcp()->config().has_value(); }, 10000));
    }
    ~McpPagesEnv() {
        context.reset();
        if (scope) runTask(scope->dispose());
        scope.reset();
        controller.reset();
        FileToolsSandbox::setAppDataRootForTesting({});
    }

    QString userFile() const { return FileToolsSandbox::mcpConfigPath(userId); }
    QString projectFile() const { return McpConfigLoader::projectConfigPath(userId, projectId); }
    QString localFile() const { return McpConfigLoader::localConfigPath(userId, projectId); }
    QString approvedFile() const { return McpConfigLoader::approvedPath(userId, projectId); }

    static void writeJson(const QString &path, const Json &document) { McpConfigLoader::atomicWrite(path, document); }
    static Json readJson(const QString &path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return Json();
        return parseJson(file.readAll()).value_or(Json());
    }
    /// The servers of a scope's file ({"mcpServers": …}).
    static void writeServers(const QString &path, const Json &servers) { writeJson(path, Json{{"mcpServers", servers}}); }
    static Json serversOf(const QString &path) {
        const Json doc = readJson(path);
        return doc.is_object() && doc.contains("mcpServers") ? doc["mcpServers"] : Json::object();
    }
};

}  // namespace tl::test
