// The add-server dialog of the MCP settings page: how headers and arguments are read from what
// was typed, the checks and their order, and the one entry written into the chosen scope.
#include <gtest/gtest.h>

#include <QDir>

#include "app/settings/mcp_add_server_dialog.h"
#include "app/settings/mcp_page_env.h"
#include "app/settings/mcp_settings_page.h"
#include "services/mcp/mcp_header_secrets.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::McpPagesEnv;
using test::runTask;
using test::spinUntil;

namespace {

// Traces the reading of typed rows. Names and values are trimmed, including a trailing carriage
// return, and a name that is blank after trimming drops its row even when a value was typed. For
// the repeated name, A=1, B=2, A=3 gives A=3 followed by B=2.
TEST(McpAddServerForm, HeaderRowsBecomeHeaders) {
    const struct {
        const char *name;
        QList<McpHeaderRow> rows;
        McpStringMap headers;
    } cases[] = {
        {"a value with colons keeps them; blanks around name and value go",
         {{"  Authorization ", " Bearer a:b:c \r"}, {"X-Id", "7"}}, {{"Authorization", "Bearer a:b:c"}, {"X-Id", "7"}}},
        {"a row without a name gives nothing; a name without a value gives an empty value",
         {{"", "orphan"}, {"   ", ""}, {"X-Empty", ""}}, {{"X-Empty", ""}}},
        {"a repeated name keeps its place and takes the later value", {{"A", "1"}, {"B", "2"}, {"A", "3"}}, {{"A", "3"}, {"B", "2"}}},
        {"names differing in case are two headers", {{"Token", "x"}, {"token", "y"}}, {{"Token", "x"}, {"token", "y"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mcpHeadersOfRows(c.rows), c.headers);
    }
}

// Rows are addressed by position, so removing row 0 moves the later ones down: after A is removed,
// B is found at index 0. Removing the last remaining row leaves a blank one in its place, never an
// empty list.
TEST(McpAddServerForm, HeaderRowsAreAddedAndRemovedKeepingOneToTypeInto) {
    McpAddServerDialogModel form;
    EXPECT_EQ(form.headerRows().size(), 1);
    form.addHeaderRow();
    form.setHeaderName(0, QStringLiteral("A"));
    form.setHeaderValue(1, QStringLiteral("v"));
    form.setHeaderName(1, QStringLiteral("B"));
    form.setHeaderName(7, QStringLiteral("nowhere"));  // out of range: nothing
    form.removeHeaderRow(0);
    ASSERT_EQ(form.headerRows().size(), 1);
    EXPECT_EQ(form.headerRows()[0].toMap().value(QStringLiteral("name")), QStringLiteral("B"));
    form.removeHeaderRow(0);
    ASSERT_EQ(form.headerRows().size(), 1);
    EXPECT_EQ(form.headerRows()[0].toMap().value(QStringLiteral("name")), QString());
}

// Pieces are trimmed and empty ones dropped, so runs of commas and line feeds add no arguments.
// Spaces do not split: "--port 3000" stays a single argument, and a flag and its value need a
// comma or line feed between them to become two.
TEST(McpAddServerForm, ArgumentsSplitAtCommasAndLineFeeds) {
    const struct {
        QString text;
        QStringList args;
    } cases[] = {
        {"", {}},
        {"  \n ", {}},
        {",, -y , @scope/server,,\n\n --port 3000 ,", {"-y", "@scope/server", "--port 3000"}},
        {"a\nb,c", {"a", "b", "c"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(splitMcpArgs(c.text), c.args);
    }
}

// The environment is declared before the form, so the form is destroyed first, while the context
// it points to still exists.
class McpAddServerDialogTest : public ::testing::Test {
protected:
    McpPagesEnv env;
    McpAddServerDialogModel form;
    QStringList closes;

    // The form is a member and exists before start() has made the context, so it gets the context
    // here instead of in its constructor. Each close request appends the error text of that
    // moment, so the size of closes counts the requests.
    void SetUp() override {
        env.start();
        form.setContext(env.context.get());
        QObject::connect(&form, &McpAddServerDialogModel::closeRequested, [this] { closes << form.error(); });
    }
    // Sets a field by its property name, as the dialog's markup would. Qt does not fail on an
    // unknown name but adds a dynamic property, so a misspelt name here leaves the real field
    // untouched.
    void set(const char *property, const QString &value) { form.setProperty(property, value); }
};

// The name is checked before the field the transport needs, and text of blanks counts as missing.
// The first save has a valid command and still reports the name; the second has a name and reports
// the command.
TEST_F(McpAddServerDialogTest, ChecksRunInOrderAndShowOneError) {
    EXPECT_EQ(form.scope(), QStringLiteral("user"));
    EXPECT_EQ(form.transport(), QStringLiteral("stdio"));
    set("name", "   ");
    set("command", "node");
    form.save();
    EXPECT_EQ(form.error(), QStringLiteral("请输入服务器名称"));
    set("name", "fx");
    set("command", " ");
    form.save();
    EXPECT_EQ(form.error(), QStringLiteral("请输入启动命令"));
    // A remote transport asks for its URL; the command typed before does not matter.
    form.setTransport(QStringLiteral("sse"));
    form.save();
    EXPECT_EQ(form.error(), QStringLiteral("请输入服务器 URL"));
    // An unknown choice changes nothing.
    form.setTransport(QStringLiteral("carrier-pigeon"));
    form.setScope(QStringLiteral("enterprise"));
    EXPECT_EQ(form.transport(), QStringLiteral("sse"));
    EXPECT_EQ(form.scope(), QStringLiteral("user"));
    // None of the three refused saves asked to close the dialog or wrote an entry.
    EXPECT_TRUE(closes.isEmpty());
    EXPECT_TRUE(McpPagesEnv::serversOf(env.userFile()).empty());
}

TEST_F(McpAddServerDialogTest, SavingWritesOnlyTheChosenTransportsFields) {
    // Typed while "http" was chosen, then switched back to stdio: the URL and headers stay out.
    form.setTransport(QStringLiteral("http"));
    set("url", "https://ignored.example/mcp");
    form.setHeaderName(0, QStringLiteral("A"));
    form.setHeaderValue(0, QStringLiteral("1"));
    form.setTransport(QStringLiteral("stdio"));
    set("name", "  fx  ");
    set("command", " node ");
    set("args", "server.mjs, stdio");
    // The checks that follow do not wait, so they rely on this save being complete when the call
    // returns. The remote save further down, which also has a header value to store, is waited
    // for.
    form.save();
    EXPECT_EQ(closes.size(), 1);
    EXPECT_FALSE(form.saving());
    Json servers = McpPagesEnv::serversOf(env.userFile());
    // Comparing the dumped text also fixes the key order and shows that no url or headers key was
    // written. Name and command arrive trimmed, and "server.mjs, stdio" has become two arguments.
    EXPECT_EQ(servers.dump(), R"({"fx":{"type":"stdio","command":"node","args":["server.mjs","stdio"]}})");

    // A remote server in the local scope, with headers; an earlier error stays until replaced.
    McpAddServerDialogModel remote(env.context.get());
    remote.setProperty("name", QStringLiteral("docs"));
    remote.setTransport(QStringLiteral("http"));
    remote.save();
    EXPECT_EQ(remote.error(), QStringLiteral("请输入服务器 URL"));
    remote.setProperty("url", QStringLiteral(" https://docs.example/mcp "));
    remote.setHeaderName(0, QStringLiteral("Authorization"));
    remote.setHeaderValue(0, QStringLiteral("Bearer t:1"));
    remote.addHeaderRow();  // left empty
    remote.setScope(QStringLiteral("local"));
    remote.save();
    ASSERT_TRUE(spinUntil([&] { return !McpPagesEnv::serversOf(env.localFile()).empty(); }));
    // The token goes to secure storage; the file holds its reference only.
    const Json docs = McpPagesEnv::serversOf(env.localFile())["docs"];
    EXPECT_EQ(docs["url"], "https://docs.example/mcp");
    const QString reference = fromStd(docs["headers"]["Authorization"].get<std::string>());
    EXPECT_TRUE(McpHeaderSecrets::isReference(reference)) << reference.toStdString();
    // The row left empty adds no header, so the token's is the sole one.
    EXPECT_EQ(docs["headers"].size(), 1u);
    // Resolving the reference for this server gives back the typed value, colon included, which
    // proves that the secret was stored and not just removed from the file.
    EXPECT_EQ(runTask(env.scope->mcp()->headerSecrets()->resolve({{QStringLiteral("Authorization"), reference}}, QStringLiteral("docs"))),
              (McpStringMap{{QStringLiteral("Authorization"), QStringLiteral("Bearer t:1")}}));

    // The same name in the same scope replaces the whole entry.
    McpAddServerDialogModel again(env.context.get());
    again.setProperty("name", QStringLiteral("fx"));
    again.setTransport(QStringLiteral("ws"));
    again.setProperty("url", QStringLiteral("ws://127.0.0.1:9"));
    again.save();
    servers = McpPagesEnv::serversOf(env.userFile());
    // The command and args of the earlier stdio entry are gone: the new entry is not merged into
    // the old one.
    EXPECT_EQ(servers.dump(), R"({"fx":{"type":"ws","url":"ws://127.0.0.1:9"}})");
}

// A folder at the path of the user's file makes the save fail on any platform, without changing
// permissions. The form must then stay usable: saving is off again, no close is requested, and the
// typed command is still there for another try.
TEST_F(McpAddServerDialogTest, AFailedWriteKeepsTheDialogOpenWithTheReason) {
    // The user's file cannot be read: it is a folder.
    ASSERT_TRUE(QDir().mkpath(env.userFile()));
    set("name", "fx");
    set("command", "node");
    form.save();
    EXPECT_TRUE(closes.isEmpty());
    EXPECT_FALSE(form.saving());
    EXPECT_TRUE(form.error().startsWith(QStringLiteral("保存失败："))) << form.error().toStdString();
    // Text beyond the prefix means that a reason follows it.
    EXPECT_GT(form.error().size(), QStringLiteral("保存失败：").size());
    EXPECT_EQ(form.property("command").toString(), QStringLiteral("node"));
}

TEST_F(McpAddServerDialogTest, AProjectServerWaitsForApprovalOnThePage) {
    // The page is built and loaded before the save, so the approval it shows later must come from
    // noticing the new entry, not from its first read.
    McpSettingsPageModel page(env.context.get());
    ASSERT_EQ(page.configState(), QStringLiteral("loaded"));
    form.setScope(QStringLiteral("project"));
    set("name", "shared");
    form.setTransport(QStringLiteral("http"));
    set("url", "http://127.0.0.1:9/mcp");
    form.save();
    ASSERT_EQ(closes.size(), 1);
    ASSERT_TRUE(spinUntil([&] { return page.pendingApprovals() == QStringList{QStringLiteral("shared")}; }, 5000));
    // The entry is already in the project's file, yet the server list stays empty while approval
    // is pending.
    EXPECT_EQ(page.servers()->rowCount(), 0);
    EXPECT_EQ(McpPagesEnv::serversOf(env.projectFile()).dump(), R"({"shared":{"type":"http","url":"http://127.0.0.1:9/mcp"}})");
}

}  // namespace

}  // namespace TL_UNITY_ID
