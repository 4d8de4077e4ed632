/*
 * Checks how LSP server definitions are read from JSON and gathered from their sources. The first
 * test feeds single definitions to fromJson, comparing the exact message of each rejection, and
 * sends accepted ones through toJson and back. The second writes a user's lsp.json below a
 * temporary data root, reads it, and merges the result with servers supplied by plugins.
 */
#include "services/lsp/lsp_server_config.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// A space in the command is taken as a sign of arguments written into it, except when the path
// starts with a slash: "/opt/my server/bin" passes, while the path starting with "C:/" does not.
TEST(LspServerConfigJson, RulesOfTheDefinition) {
    const struct {
        const char *json;
        const char *error;  // null: accepted
    } cases[] = {
        {R"({"command": "clangd", "extensionToLanguage": {".c": "c"}})", nullptr},
        {R"({"command": "/opt/my server/bin", "extensionToLanguage": {".c": "c"}})", nullptr},
        {R"({"command": "C:/Program Files/x/server.exe", "extensionToLanguage": {".c": "c"}})",
         "Command should not contain spaces. Use args array for arguments."},
        {R"({"command": "", "extensionToLanguage": {".c": "c"}})", "LSP \"command\" must be a non-empty string"},
        {R"({"command": "x", "extensionToLanguage": {}})", "extensionToLanguage must have at least one mapping"},
        {R"({"command": "x", "extensionToLanguage": {".c": "c"}, "transport": "tcp"})", "Unknown LSP transport: tcp"},
        {R"({"command": "x", "extensionToLanguage": {".c": "c"}, "transport": "socket"})", nullptr},
        {R"({"command": "x", "extensionToLanguage": {".c": "c"}, "startupTimeout": "5"})", "LSP server field 'startupTimeout' must be a number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const Json j = Json::parse(c.json);
        // An accepted case only has to parse without throwing; the parsed values are checked after
        // the loop.
        if (!c.error) {
            EXPECT_NO_THROW(LspServerConfig::fromJson(j));
            continue;
        }
        try {
            LspServerConfig::fromJson(j);
            // ADD_FAILURE does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentError &e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.error));
        }
    }
    const LspServerConfig full = LspServerConfig::fromJson(Json::parse(
        R"({"command": "x", "args": ["--a"], "extensionToLanguage": {".c": "c"}, "env": {"K": "v"}, "startupTimeout": 5000.7, "maxRestarts": 1})"));
    // The fraction is cut off; rounding 5000.7 would give 5001.
    EXPECT_EQ(full.startupTimeout, 5000);
    EXPECT_EQ(full.transport, LspTransport::stdio);  // the default
    const LspServerConfig socket = LspServerConfig::fromJson(
        Json::parse(R"({"command": "x", "extensionToLanguage": {".c": "c"}, "transport": "socket"})"));
    EXPECT_EQ(socket.transport, LspTransport::socket);
    // socket is not the default, so a toJson that left the transport out would be noticed here.
    EXPECT_EQ(LspServerConfig::fromJson(socket.toJson()).transport, LspTransport::socket);
    EXPECT_EQ(LspServerConfig::fromJson(full.toJson()), full);
}

TEST(LspServerConfigJson, UserServersAndSources) {
    QTemporaryDir dir;
    // Must come before userRootPath, whose result depends on this root; otherwise the file would
    // be written among the real application data.
    FileToolsSandbox::setAppDataRootForTesting(dir.path());
    const QString file = FileToolsSandbox::userRootPath(QStringLiteral("u1")) + QStringLiteral("/lsp.json");
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"good": {"command": "a", "extensionToLanguage": {".a": "a"}}, "broken": {"command": ""}, "odd": 3})");
    // Closing flushes the buffered text, so the reader below sees the complete file.
    f.close();
    const LspServerConfigs user = userLspServers(QStringLiteral("u1"));
    // Each entry is judged on its own: "broken" has an empty command and "odd" is not an object,
    // and both are skipped without losing "good".
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0].first, QStringLiteral("good"));

    // The plugins' servers come after the user's and replace one of the same name.
    LspServerConfig c;
    c.command = QStringLiteral("b");
    c.extensionToLanguage = {{QStringLiteral(".b"), QStringLiteral("b")}};
    const LspServerConfigs all = collectLspServers(QStringLiteral("u1"), {{QStringLiteral("plugin:p:b"), c}, {QStringLiteral("good"), c}});
    ASSERT_EQ(all.size(), 2u);
    // The replaced server keeps its place in the order. The user's "good" had the command "a"; it
    // is still first but now carries the plugin's "b", although the plugin list names it second.
    EXPECT_EQ(all[0].second.command, QStringLiteral("b"));
    EXPECT_EQ(all[1].first, QStringLiteral("plugin:p:b"));
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

}  // namespace

}  // namespace TL_UNITY_ID
