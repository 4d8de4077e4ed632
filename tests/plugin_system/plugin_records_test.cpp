/*
 * Builds plugin errors of many kinds and compares the text rendered from them with the exact
 * expected wording. One table drives both renderers: pluginErrorMessage has to give the message
 * itself, and pluginErrorDisplayText the same message behind the plugin's name.
 */
#include <gtest/gtest.h>

#include "plugin_system/plugin_records.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

// The reason of an unsatisfied dependency picks its wording: "not-enabled" gives the disabled
// text, while "not-found" and an unknown reason such as "something-else" both give the not-found
// text. Components are shown by their text names, so outputStyles reads "output-styles".
TEST(PluginErrors, MessagesPieceByPiece) {
    // Every row names the plugin "fmt", because the loop below expects that fixed prefix in the
    // display text; a row for another plugin would need the loop changed.
    const struct {
        PluginError error;
        QString message;
    } cases[] = {
        {GenericPluginError{"fmt", "Failed to load plugin fmt@tools: boom"}, "Failed to load plugin fmt@tools: boom"},
        {PluginCacheMissPluginError{"fmt", "/c/fmt"},
         QString::fromUtf8("Plugin \"fmt\" not cached at /c/fmt \xe2\x80\x94 run /plugins to refresh")},
        {DependencyUnsatisfiedPluginError{"fmt", "base@tools", "not-enabled"},
         QString::fromUtf8("Dependency \"base@tools\" is disabled \xe2\x80\x94 enable it or remove the dependency")},
        {DependencyUnsatisfiedPluginError{"fmt", "base@tools", "not-found"},
         "Dependency \"base@tools\" is not found in any configured marketplace"},
        {DependencyUnsatisfiedPluginError{"fmt", "base", "something-else"},
         "Dependency \"base\" is not found in any configured marketplace"},
        {McpbInvalidManifestPluginError{"fmt", "/b/x.mcpb", "no name"}, "MCPB manifest invalid at /b/x.mcpb: no name"},
        {McpbExtractFailedPluginError{"fmt", "/b/x.mcpb", "bad zip"}, "Failed to extract MCPB /b/x.mcpb: bad zip"},
        {McpbDownloadFailedPluginError{"fmt", "https://x.test/x.mcpb", "404"},
         "Failed to download MCPB from https://x.test/x.mcpb: 404"},
        {ComponentLoadFailedPluginError{"fmt", PluginComponent::commands, "fix", "bad"},
         "commands load failed from fix: bad"},
        {HookLoadFailedPluginError{"fmt", "Duplicate hooks file"}, "Hook load failed: Duplicate hooks file"},
        {LspConfigInvalidPluginError{"fmt", "py", "no command"},
         "Plugin \"fmt\" has invalid LSP server config for \"py\": no command"},
        {PathNotFoundPluginError{"fmt", "/p/styles", PluginComponent::outputStyles}, "Path not found: /p/styles (output-styles)"},
    };
    for (const auto &c : cases) {
        // Names the failing row, as all rows share the same two assertions.
        SCOPED_TRACE(c.message.toStdString());
        EXPECT_EQ(pluginErrorMessage(c.error), c.message);
        EXPECT_EQ(pluginErrorDisplayText(c.error), "fmt: " + c.message);
    }
    // The dashes are em dashes with a blank on each side, never hyphens.
    EXPECT_TRUE(pluginErrorMessage(PluginCacheMissPluginError{"a", "/p"}).contains(QStringLiteral(" \u2014 ")));
}

}  // namespace TL_UNITY_ID
