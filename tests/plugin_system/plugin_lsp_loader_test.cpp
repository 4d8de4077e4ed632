/*
 * Checks how language server configs are gathered from plugins: the .lsp.json file first, then
 * whatever the manifest's lspServers names, merged under "plugin:<plugin>:<server>" names. The
 * fixture writes plugin folders into a temporary directory and hands each plugin a pointer to one
 * shared set of option values, so a test can store options after building a plugin and extract
 * again. The second test follows a config through variable and option substitution up to
 * collectLspServers, which joins it with the user's own servers.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "mcpb_test_support.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_lsp_loader.h"
#include "plugin_system/plugin_options_storage.h"
#include "utils/file_tools_sandbox.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::writeFileBytes;

namespace {

// Moves the app data root into the temporary directory for each test and puts it back afterwards.
// The override is not held by the fixture, so without the reset the next test would inherit a path
// that has been deleted.
class PluginLspTest : public ::testing::Test {
protected:
    void SetUp() override { FileToolsSandbox::setAppDataRootForTesting(_root.filePath("appdata")); }
    void TearDown() override {
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    LoadedPlugin plugin(const QString &name, const QList<QPair<QString, QByteArray>> &files, const char *manifest = "{}") {
        const QString dir = _root.filePath("plugins/" + name);
        QDir().mkpath(dir);
        // A non-fatal check, since GoogleTest's ASSERT macros cannot be used in a function that
        // returns a value.
        for (const auto &[path, bytes] : files) EXPECT_TRUE(writeFileBytes(dir + "/" + path, bytes));
        Json m = Json::parse(manifest);
        // Overwrites any name in the manifest text, so the manifest, the folder and the id cannot
        // disagree.
        m["name"] = toStd(name);
        LoadedPlugin p;
        p.name = name;
        p.manifest = PluginManifest::fromJson(m);
        p.path = dir;
        // This id is the key under which options are stored and the data folder is found, as
        // "p@market" in the tests below.
        p.source = name + "@market";
        p.enabled = true;
        // A pointer into the fixture: later changes to _options are seen by plugins that were
        // already built, and a plugin must not outlive its test.
        p.optionValues = &_options;
        return p;
    }
    QTemporaryDir _root;
    PluginOptionSnapshots _options;
};

// Keeps the order of the configs, which the tests compare along with the names.
QStringList lspNames(const LspServerConfigs &servers) {
    QStringList out;
    for (const auto &[name, c] : servers) out << name;
    return out;
}

QStringList lspErrors(const QList<PluginError> &errors) {
    QStringList out;
    for (const auto &e : errors) out << pluginErrorDisplayText(e);
    return out;
}

}  // namespace

// The file gives ts and a broken entry, and the manifest lists six sources: a valid file, two
// refused paths, a file that is not JSON, an inline object and the number 7. Four errors come out,
// and 7 is ignored without one.
TEST_F(PluginLspTest, SourcesPathsAndErrors) {
    const LoadedPlugin p = plugin("p", {
        {".lsp.json", R"({"ts": {"command": "tsls", "extensionToLanguage": {".ts": "typescript"}},
                          "broken": {"command": "", "extensionToLanguage": {".b": "b"}}})"},
        {"config/servers.json", R"({"py": {"command": "pyls", "extensionToLanguage": {".py": "python"}}})"},
        {"config/bad.json", "not json"},
    }, R"({"lspServers": ["config/servers.json", "../other/servers.json", "/etc/servers.json", "config/bad.json",
                          {"inline": {"command": "", "extensionToLanguage": {".i": "i"}}, "ts": {"command": "tsls2", "extensionToLanguage": {".ts": "typescript"}}}, 7]})");
    QList<PluginError> errors;
    const LspServerConfigs servers = extractLspServersFromPluginsNow({p}, "u1", &errors);
    // The inline ts replaces the command of the one from .lsp.json but keeps its place, so ts
    // stays ahead of py.
    EXPECT_EQ(lspNames(servers), (QStringList{"plugin:p:ts", "plugin:p:py"}));
    EXPECT_EQ(servers[0].second.command, QStringLiteral("tsls2"));
    EXPECT_EQ(servers[0].second.scope, QStringLiteral("dynamic"));
    // The source is the bare plugin name here, not the id with its marketplace.
    EXPECT_EQ(servers[0].second.source, QStringLiteral("p"));
    // The broken entry of .lsp.json is dropped silently; the same one inline names itself.
    EXPECT_EQ(lspErrors(errors), (QStringList{
        R"(p: Plugin "p" has invalid LSP server config for "../other/servers.json": Invalid path: must be relative and within plugin directory)",
        R"(p: Plugin "p" has invalid LSP server config for "/etc/servers.json": Invalid path: must be relative and within plugin directory)",
        R"(p: Plugin "p" has invalid LSP server config for "config/bad.json": Failed to parse JSON file)",
        R"(p: Plugin "p" has invalid LSP server config for "inline": LSP "command" must be a non-empty string)",
    }));

    // A single object works like a list holding it; disabled plugins give nothing.
    LoadedPlugin single = plugin("s", {}, R"({"lspServers": {"go": {"command": "gopls", "extensionToLanguage": {".go": "go"}}}})");
    EXPECT_EQ(lspNames(extractLspServersFromPluginsNow({single}, "u1", &errors)), QStringList{"plugin:s:go"});
    // The same plugin value is used again with its flag off, so the flag alone accounts for the
    // empty result.
    single.enabled = false;
    EXPECT_TRUE(extractLspServersFromPluginsNow({single}, "u1", &errors).empty());
}

// Runs the same plugin twice, first without a stored value for its declared option and then with
// one. Every kind of reference appears in the one server: plugin root, data folder, user option
// and environment variable.
TEST_F(PluginLspTest, ResolutionAndTheManagerSeam) {
    const LoadedPlugin p = plugin("p", {{".lsp.json", R"({
        "ts": {"command": "${ZAZOVA_PLUGIN_ROOT}/bin/ls", "args": ["--key=${user_config.key}", "${TL_LSP_TEST_UNSET}"],
               "workspaceFolder": "${TL_PLUGIN_DATA}/ws", "extensionToLanguage": {".ts": "typescript"},
               "env": {"ZAZOVA_PLUGIN_ROOT": "own", "X": "${user_config.key}"}}})"}},
        R"({"userConfig": {"key": {"type": "string", "title": "K", "description": "D"}}})");
    QList<PluginError> errors;
    // The option is not marked required, yet a reference to it without a value drops the server
    // and names the missing key.
    EXPECT_TRUE(extractLspServersFromPluginsNow({p}, "u1", &errors).empty());
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(pluginErrorDisplayText(errors[0]), QStringLiteral("p: Missing required user configuration value: key"));

    PluginConfig config;
    config.options = std::make_shared<const Json>(Json::parse(R"({"key": "abc"})"));
    // Stored under the plugin's id. The existing p picks the value up through its optionValues
    // pointer, so it need not be built again.
    _options.setConfigs({{"p@market", config}});
    errors.clear();
    const LspServerConfigs servers = extractLspServersFromPluginsNow({p}, "u1", &errors);
    ASSERT_EQ(servers.size(), 1u);
    const LspServerConfig &ts = servers[0].second;
    const QString data = pluginDataDirPath("u1", "p@market");
    EXPECT_EQ(ts.command, p.path + "/bin/ls");
    // A reference to an environment variable that is not set stays in the text as written, so
    // TL_LSP_TEST_UNSET must stay undefined wherever this test runs.
    EXPECT_EQ(ts.args, (QStringList{"--key=abc", "${TL_LSP_TEST_UNSET}"}));
    EXPECT_EQ(ts.workspaceFolder, data + "/ws");
    // The plugin's own ZAZOVA_PLUGIN_ROOT wins over the supplied folder, while the data variable
    // it did not set is filled in. As a vector of pairs, the comparison also fixes the order: the
    // two plugin variables first, then the rest.
    const std::vector<std::pair<QString, QString>> env{{"ZAZOVA_PLUGIN_ROOT", "own"}, {"ZAZOVA_PLUGIN_DATA", data}, {"X", "abc"}};
    EXPECT_EQ(ts.env, env);

    // A conversation's language servers are the user's (none here) and the plugin's.
    EXPECT_EQ(lspNames(collectLspServers("u1", servers)), QStringList{"plugin:p:ts"});
}

}  // namespace TL_UNITY_ID
