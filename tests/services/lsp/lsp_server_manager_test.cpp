/*
 * Exercises the layers above a single client: the manager that picks a server by file extension,
 * the server instance with its states, crash limit and retries, and the global functions that keep
 * one manager per root. Opening a file is what starts its server, and later edits and saves go to
 * the same process as notifications. Most tests run the fake server script in a chosen mode and
 * compare what it logged with what the manager reports. Since the script runs in another process,
 * messages that nobody waits for are polled for in its log. The fixture shuts the global manager
 * down after each test, while managers created inside a test are separate from it.
 */
#include "services/lsp/lsp_server_manager.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "services/lsp/lsp_diagnostics.h"
#include "services/lsp/lsp_test_support.h"
#include "support/coro_test.h"
#include "support/test_helpers.h"
#include "utils/log.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::fakeLspConfig;
using tl::test::fakeLspReceived;
using tl::test::runTask;

namespace {

class LspManagerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString log() const { return dir.filePath(QStringLiteral("received.jsonl")); }
    QString file(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    void TearDown() override {
        // The servers go first, since a running one could still publish diagnostics after the
        // reset.
        runTask(shutdownLspServerManager());
        resetLspDiagnosticsForTesting();
    }
};

TEST_F(LspManagerTest, ExtensionsAndLanguageIds) {
    EXPECT_EQ(LspServerManager::extensionOf(QStringLiteral("/a/b.C")), QStringLiteral(".c"));
    // The dot belongs to the directory, so the file has no extension.
    EXPECT_EQ(LspServerManager::extensionOf(QStringLiteral("/a.d/b")), QString());
    EXPECT_EQ(LspServerManager::extensionOf(QStringLiteral("noext")), QString());

    LspServerManager manager;
    LspServerConfig bad = fakeLspConfig(QStringLiteral("normal"), log());
    // Setting restartOnCrash is enough to have a configuration rejected, and so is shutdownTimeout
    // below. A rejection does not make initialize fail for the others.
    bad.restartOnCrash = true;
    LspServerConfig second = fakeLspConfig(QStringLiteral("normal"), log());
    second.extensionToLanguage = {{QStringLiteral(".fake"), QStringLiteral("other")}, {QStringLiteral(".dup"), QStringLiteral("d")}};
    LspServerConfig rejectedFirst = fakeLspConfig(QStringLiteral("normal"), log());
    rejectedFirst.extensionToLanguage = {{QStringLiteral(".dup"), QStringLiteral("d")}};
    rejectedFirst.shutdownTimeout = 10;
    // The order of this list matters: "rejected" claims .dup before "second" does, and "main"
    // claims .fake before "second" does.
    runTask(manager.initialize({{QStringLiteral("rejected"), rejectedFirst},
                                {QStringLiteral("main"), fakeLspConfig(QStringLiteral("normal"), log())},
                                {QStringLiteral("second"), second},
                                {QStringLiteral("bad"), bad}},
                               dir.path()));
    // Only "main" and "second" remain of the four.
    ASSERT_EQ(manager.getAllServers().size(), 2u);
    // The first configured server of an extension serves it, whatever the letter case.
    EXPECT_EQ(manager.getServerForFile(QStringLiteral("/x/A.FAKE"))->name(), QStringLiteral("main"));
    // The configuration declares this extension in upper case, so letter case is ignored on both
    // sides of the comparison.
    EXPECT_EQ(manager.getServerForFile(QStringLiteral("/x/a.txt"))->name(), QStringLiteral("main"));
    // A rejected server keeps its place: nobody serves its extension.
    EXPECT_EQ(manager.getServerForFile(QStringLiteral("/x/a.dup")), nullptr);
    EXPECT_EQ(manager.getServerForFile(QStringLiteral("/x/a.none")), nullptr);
    // No server for the extension: the request answers none, nothing starts.
    EXPECT_FALSE(runTask(manager.sendRequest(file("a.none"), QStringLiteral("textDocument/hover"), Json::object())).has_value());
}

TEST_F(LspManagerTest, DocumentLifecycleAndLanguageId) {
    LspServerManager manager;
    // No server is launched here; that waits until the first file is opened.
    runTask(manager.initialize({{QStringLiteral("main"), fakeLspConfig(QStringLiteral("normal"), log())}}, dir.path()));
    const QString upper = file("notes.txt");  // declared as ".TXT": chosen, but the id is not found
    runTask(manager.openFile(file("a.fake"), QStringLiteral("one")));
    runTask(manager.openFile(file("a.fake"), QStringLiteral("one")));  // no second didOpen
    runTask(manager.changeFile(file("a.fake"), QStringLiteral("two")));
    runTask(manager.changeFile(file("a.fake"), QStringLiteral("three")));
    runTask(manager.saveFile(file("a.fake")));
    runTask(manager.changeFile(upper, QStringLiteral("never opened")));  // opens it instead
    EXPECT_TRUE(manager.isFileOpen(file("a.fake")));
    // The version starts at 1 with the open, and each change adds one: "two" is 2 and "three" is
    // 3. Neither the repeated open nor the save counts.
    EXPECT_EQ(manager.documentVersion(file("a.fake")), 3);
    // The open of notes.txt was the last message sent, and a pipe keeps the order. Once it is in
    // the log, the earlier changes are there too and can be read without more polling.
    ASSERT_TRUE(tl::test::spinUntil([&] { return fakeLspReceived(log(), "textDocument/didOpen").size() == 2; }));
    ASSERT_TRUE(tl::test::spinUntil([&] { return fakeLspReceived(log(), "textDocument/didSave").size() == 1; }));
    const auto opens = fakeLspReceived(log(), "textDocument/didOpen");
    EXPECT_EQ(opens[0]["params"]["textDocument"]["languageId"], "fakelang");
    EXPECT_EQ(opens[0]["params"]["textDocument"]["version"], 1);
    // The server choice ignores letter case but the language lookup does not, so the id falls back
    // to "plaintext".
    EXPECT_EQ(opens[1]["params"]["textDocument"]["languageId"], "plaintext");
    EXPECT_EQ(opens[1]["params"]["textDocument"]["text"], "never opened");
    const auto changes = fakeLspReceived(log(), "textDocument/didChange");
    // Both belong to a.fake. The change to the unopened file went out as a didOpen with its text
    // and left no didChange.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]["params"]["textDocument"]["version"], 2);
    EXPECT_EQ(changes[1]["params"]["textDocument"]["version"], 3);
    // A change without a range replaces the whole document, so the complete new text is sent.
    EXPECT_EQ(changes[1]["params"]["contentChanges"], Json::array({Json{{"text", "three"}}}));
    const auto init = fakeLspReceived(log(), "initialize");
    // Both files were served by one process with one handshake.
    ASSERT_EQ(init.size(), 1u);
    const Json &params = init[0]["params"];
    EXPECT_EQ(params["rootPath"], toStd(dir.path()));
    EXPECT_EQ(params["workspaceFolders"][0]["name"], toStd(QDir(dir.path()).dirName()));
    // The client offers UTF-16 only, so character offsets from the server have to be read as
    // UTF-16 units.
    EXPECT_EQ(params["capabilities"]["general"]["positionEncodings"], Json::array({"utf-16"}));
    EXPECT_EQ(params["capabilities"]["textDocument"]["synchronization"]["didSave"], true);
}

TEST_F(LspManagerTest, EditedFileSendsNextVersionThenSave) {
    initializeLspServerManager({{QStringLiteral("main"), fakeLspConfig(QStringLiteral("normal"), log())}}, dir.path());
    // initializeLspServerManager returns nothing to wait on, so its completion is awaited by root
    // here.
    runTask(waitForInitialization(dir.path()));
    ASSERT_EQ(getInitializationStatus(dir.path()), LspInitStatus::success);
    EXPECT_TRUE(isLspConnected(dir.path()));  // before any server started
    auto manager = getLspServerManager(dir.path());
    ASSERT_TRUE(manager);
    runTask(manager->openFile(file("a.fake"), QStringLiteral("int x;")));
    // This call hands back no task either. didSave is the last message of the sequence, so seeing
    // it in the log means that the change before it has arrived as well.
    notifyLspFileEdited(dir.path(), file("a.fake"), QStringLiteral("int y;"));
    ASSERT_TRUE(tl::test::spinUntil([&] { return fakeLspReceived(log(), "textDocument/didSave").size() == 1; }));
    std::vector<std::string> tail;
    // The filter drops the handshake messages and keeps only the document traffic.
    for (const Json &m : fakeLspReceived(log()))
        if (m.contains("method") && m["method"].get<std::string>().starts_with("textDocument/")) tail.push_back(m["method"]);
    EXPECT_EQ(tail, (std::vector<std::string>{"textDocument/didOpen", "textDocument/didChange", "textDocument/didSave"}));
    EXPECT_EQ(fakeLspReceived(log(), "textDocument/didChange")[0]["params"]["textDocument"]["version"], 2);
    // A second initialisation for the same root is skipped.
    initializeLspServerManager({}, dir.path());
    // The second call had an empty server list, so replacing the manager would have lost the
    // running server.
    EXPECT_EQ(getLspServerManager(dir.path()), manager);
}

TEST_F(LspManagerTest, CrashingServerIsRefusedAfterItsLimit) {
    LspServerManager manager;
    runTask(manager.initialize({{QStringLiteral("crashy"), fakeLspConfig(QStringLiteral("crash-on-init"), log())}}, dir.path()));
    // Fetched once and used throughout, because the same instance stays in place over the restarts
    // and carries the crash count.
    auto server = manager.getServerForFile(file("a.fake"));
    // With a limit of 3, four starts are possible: the first one and three recoveries. Before the
    // fourth the count is 3, which does not exceed the limit; before the fifth it is 4, and the
    // start is refused.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_ANY_THROW(runTask(manager.openFile(file("a.fake"), QStringLiteral("x"))));
        EXPECT_EQ(server->state(), LspServerState::error);
        EXPECT_EQ(server->crashCount(), attempt);
    }
    try {
        runTask(manager.openFile(file("a.fake"), QStringLiteral("x")));
        FAIL() << "a fifth start must be refused";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("LSP server 'crashy' exceeded max crash recovery attempts (3)"));
    }
    EXPECT_EQ(fakeLspReceived(log(), "initialize").size(), 4u);  // the refused start launched nothing
    try {
        // A request sent directly to the instance does not try to restart it. It is refused
        // because of the state, and the message passes on the last error.
        runTask(server->sendRequest(QStringLiteral("textDocument/hover"), Json::object()));
        FAIL();
    } catch (const StateError &e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Cannot send request to LSP server 'crashy': server is error, last error: ")))
            << e.message().toStdString();
    }
}

TEST_F(LspManagerTest, HandshakeTimeOutStopsTheClient) {
    LspServerConfig config = fakeLspConfig(QStringLiteral("hang"), log());
    // Short, because the fake server never completes the handshake in this mode and the test has
    // to sit out the full time.
    config.startupTimeout = 300;
    LspServerInstance server(QStringLiteral("slow"), config, dir.path());
    try {
        runTask(server.start());
        FAIL();
    } catch (const LspTimeoutError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("LSP server 'slow' timed out after 300ms during initialization"));
    }
    EXPECT_EQ(server.state(), LspServerState::error);
    // As the count stays at zero, a slow start does not use up any of the crash recovery attempts.
    EXPECT_EQ(server.crashCount(), 0);  // a time-out is no crash
    // The process must be gone by the time start() throws, or a hanging server would be left
    // behind.
    EXPECT_FALSE(server.client().hasProcess());
}

TEST_F(LspManagerTest, ContentModifiedIsRetriedThreeTimes) {
    LspServerInstance server(QStringLiteral("busy"), fakeLspConfig(QStringLiteral("content-modified"), log()), dir.path());
    runTask(server.start());
    // Cleared after the start, so that only lines logged during the request are examined.
    tl::test::capturedLog().clear();
    setLogSink(&tl::test::captureLog);
    try {
        runTask(server.sendRequest(QStringLiteral("textDocument/hover"), Json::object()));
        FAIL();
    } catch (const StateError &e) {
        // Once the retries are used up, the server's own error is wrapped in a StateError that
        // names the request and the server.
        EXPECT_EQ(e.message(), QStringLiteral("LSP request 'textDocument/hover' failed for server 'busy': LspError(-32801): content modified"));
    }
    setLogSink(nullptr);
    QStringList retries;
    for (const QString &line : tl::test::capturedLog())
        if (line.contains(QStringLiteral("ContentModified"))) retries << line;
    // The delay doubles each time, 500, 1000 and 2000 ms, which makes 3500 ms of waiting before
    // the caller sees the failure.
    EXPECT_EQ(retries, (QStringList{
                           QStringLiteral("[lsp/busy] ContentModified, retrying textDocument/hover in 500ms (attempt 1/3)"),
                           QStringLiteral("[lsp/busy] ContentModified, retrying textDocument/hover in 1000ms (attempt 2/3)"),
                           QStringLiteral("[lsp/busy] ContentModified, retrying textDocument/hover in 2000ms (attempt 3/3)"),
                       }));
    // One original request and three retries.
    EXPECT_EQ(fakeLspReceived(log(), "textDocument/hover").size(), 4u);
    runTask(server.stop());
    EXPECT_EQ(server.state(), LspServerState::stopped);
}

TEST_F(LspManagerTest, PublishedDiagnosticsReachTheRootsCheck) {
    initializeLspServerManager({{QStringLiteral("main"), fakeLspConfig(QStringLiteral("normal"), log())}}, dir.path());
    runTask(waitForInitialization(dir.path()));
    auto manager = getLspServerManager(dir.path());
    runTask(manager->openFile(file("a.fake"), QStringLiteral("x")));
    std::optional<QString> text;
    // The check consumes what it returns, so the text is stored inside the condition; asking again
    // after the loop would find nothing.
    ASSERT_TRUE(tl::test::spinUntil([&] { return (text = lspDiagnosticsAttachmentText(dir.path())).has_value(); }));
    EXPECT_EQ(*text, QStringLiteral("a.fake:\n  \u2717 [Line 2:5] fake problem [42] (fake)"));
    EXPECT_FALSE(lspDiagnosticsAttachmentText(dir.path()).has_value());  // consumed
}

}  // namespace

}  // namespace TL_UNITY_ID
