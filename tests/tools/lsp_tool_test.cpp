// The LSP tool and the diagnostics feed against real language servers (clangd, pylsp) and the
// agent's turn over the scripted model server.
#include "tools/lsp_tool.h"
#include "support/test_paths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QUrl>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/conversation_composition.h"
#include "services/api/cc_message_packer.h"
#include "query/ai_service.h"
#include "services/lsp/lsp_diagnostics.h"
#include "services/lsp/lsp_server_manager.h"
#include "services/lsp/lsp_test_support.h"
#include "services/state/session_scope.h"
#include "support/coro_test.h"
#include "support/scripted_model_server.h"
#include "support/peer_required.h"
#include "tool_registry.h"
#include "utils/file_tools_sandbox.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

namespace {

// Creates missing parent folders and replaces old content. The assertion ends this helper alone,
// so a caller carries on after a failed open.
void writeText(const QString &path, const QByteArray &text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// Goes through the registry with the arguments as JSON text, the way a model's tool call arrives.
// A failed envelope is reported but does not stop the test; the caller then gets whatever data
// there is, or an empty object.
Json dispatchData(ToolRegistry &registry, const QString &tool, const Json &args) {
    const Json envelope = runTask(registry.dispatch(QString::fromStdString(args.dump()), tool), std::chrono::seconds(60)).data;
    EXPECT_TRUE(envelopeOk(envelope)) << envelope.dump();
    return envelope.value("data", Json::object());
}

// The tests depend on these exact columns. Counted from one, "add" starts at 1:12 in its
// definition and at 3:13 and 4:12 in the two calls, so an edit here shifts the expected results.
const char *const kMainC =
    "static int add(int a, int b) { return a + b; }\n"
    "int main(void) {\n"
    "    int x = add(1, 2);\n"
    "    return add(x, 3);\n"
    "}\n";

// Sets up one user with one project, a clangd configuration and a scripted model server, but
// composes no registry. Each test does that itself, after adjusting settings, persona or iteration
// limit.
class LspToolClangd : public ::testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable(QStringLiteral("clangd")).isEmpty()) TL_PEER_MISSING() << "clangd is not installed (Debian package clangd)";
        // Comes before the paths below, because userRootPath depends on this root.
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        root = appData.filePath(QStringLiteral("user_u1/projects/p1"));
        writeText(root + QStringLiteral("/main.c"), kMainC);
        // Files ending in .c or .h are all this configuration covers. It has to be on disk before
        // a test composes its registry, which is when the language servers are set up.
        writeText(FileToolsSandbox::userRootPath(QStringLiteral("u1")) + QStringLiteral("/lsp.json"),
                  R"({"clangd": {"command": "clangd", "args": ["--log=error"], "extensionToLanguage": {".c": "c", ".h": "c"}}})");
        settings = std::make_shared<UserSettings>();
        settings->lspEnabled = true;
        aiSettings.personaId = QStringLiteral("dev");
        // The base URL is read a few lines further down, so the server has to be running by then.
        ASSERT_TRUE(server.start());
        AiModel model;
        model.id = QStringLiteral("custom:test");
        AiSubModel chat;
        chat.protocol = AiModelProtocol::openaiCompat;
        chat.baseUrl = server.baseUrl();
        chat.model = QStringLiteral("test-model");
        chat.apiKey = QStringLiteral("k");
        model.children[QStringLiteral("chat")] = chat;
        endpoint = buildChatEndpoint(model, std::make_shared<DefaultMessagePacker>(true));

        inputs.conversationId = QStringLiteral("conv-lsp");
        inputs.userId = QStringLiteral("u1");
        inputs.projectId = QStringLiteral("p1");
        inputs.projectRoot = root;
        inputs.scope = createSessionScope();
        // These callbacks read the fixture's members when they are called, not now, so a test may
        // still change the endpoint or settings after SetUp.
        inputs.currentEndpoint = [this] { return endpoint; };
        inputs.settingsReader = [this] { return UserSettingsPtr(settings); };
        // A plain pointer to a member: whatever is composed from inputs must not be used once the
        // fixture is destroyed.
        inputs.settings = &aiSettings;
        // One model request is enough for a turn without tool calls; the ToolSearch test raises
        // this.
        inputs.maxIterations = 1;
    }
    // The server manager, the stored diagnostics and the data root are process-wide and would leak
    // into the next test. The servers stop first, because a running one could still publish
    // diagnostics after the reset. gtest also calls this when SetUp ended early, so each step has
    // to cope with nothing having been started.
    void TearDown() override {
        runTask(shutdownLspServerManager());
        resetLspDiagnosticsForTesting();
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }

    QTemporaryDir appData;
    QString root;
    std::shared_ptr<UserSettings> settings;
    InMemoryAiSettings aiSettings;
    test::ScriptedModelServer server;
    ChatEndpointPtr endpoint;
    // Declared last and so destroyed first, before the settings and the endpoint it refers to.
    ConversationInputs inputs;
};

TEST_F(LspToolClangd, DefinitionAndReferencesAreFormattedAndCounted) {
    const auto registry = composeToolRegistry(inputs);
    AiToolPtr tool = registry->lookup(QStringLiteral("LSP"));
    ASSERT_TRUE(tool) << "a workbench persona with the setting on gets the tool";

    // The tool's input is one-based, like its output: 3:13 is the start of "add" in the first
    // call, and the answer is its definition at 1:12.
    const Json definition = dispatchData(*registry, QStringLiteral("LSP"),
                                         Json{{"operation", "goToDefinition"}, {"filePath", "main.c"}, {"line", 3}, {"character", 13}});
    EXPECT_EQ(definition["result"], "Defined in main.c:1:12");
    EXPECT_EQ(definition["filePath"], "main.c");
    EXPECT_EQ(definition["resultCount"], 1);
    EXPECT_EQ(definition["fileCount"], 1);

    // An absolute path works as well, and still comes out relative in the text. Character 13 is
    // the second letter of "add", so the position may fall anywhere in the name. The three hits
    // are the definition and both calls.
    const Json references = dispatchData(*registry, QStringLiteral("LSP"),
                                         Json{{"operation", "findReferences"}, {"filePath", toStd(root + "/main.c")}, {"line", 1}, {"character", 13}});
    EXPECT_EQ(references["result"], "Found 3 references across 1 files:\n\nmain.c:\n  Line 1:12\n  Line 3:13\n  Line 4:12");
    EXPECT_EQ(references["resultCount"], 3);
    // The card is built from the returned data alone, with no further request to the server.
    const std::optional<ToolCardResult> card = tool->buildToolResultCard(references, false);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->summary, QStringLiteral("Found 3 references"));
    // The message names the symbol instead of its position, by reading the token at 1:13 from the
    // file.
    EXPECT_EQ(tool->renderToolUseMessage(Json{{"operation", "findReferences"}, {"filePath", toStd(root + "/main.c")}, {"line", 1}, {"character", 13}}, false),
              QStringLiteral("operation: \"findReferences\", symbol: \"add\", in: \"main.c\""));

    // Nothing at the position: the running server's null answer is "nothing found", not "no server".
    const Json nothing = dispatchData(*registry, QStringLiteral("LSP"),
                                      Json{{"operation", "goToDefinition"}, {"filePath", "main.c"}, {"line", 2}, {"character", 1}});
    EXPECT_TRUE(fromStd(nothing["result"].get<std::string>()).startsWith(QStringLiteral("No definition found"))) << nothing.dump();
    // No configured server handles .md, which is a different outcome from a server that finds
    // nothing.
    writeText(root + QStringLiteral("/notes.md"), "# notes\n");
    const Json noServer = dispatchData(*registry, QStringLiteral("LSP"),
                                       Json{{"operation", "hover"}, {"filePath", "notes.md"}, {"line", 1}, {"character", 1}});
    EXPECT_EQ(noServer["result"], "No LSP server available for file type: .md");
    // A missing count tells "no server" apart from a real answer with zero results.
    EXPECT_FALSE(noServer.contains("resultCount"));
}

TEST_F(LspToolClangd, OfferedOnlyToWorkbenchPersonasWithTheSettingOn) {
    // The offer is decided while the registry is composed, so each change of setting or persona
    // needs a new one.
    settings->lspEnabled = false;
    EXPECT_FALSE(composeToolRegistry(inputs)->lookup(QStringLiteral("LSP")));
    settings->lspEnabled = true;
    aiSettings.personaId = QStringLiteral("general");
    EXPECT_FALSE(composeToolRegistry(inputs)->lookup(QStringLiteral("LSP")));
    // The servers are set up either way: diagnostics still reach the model.
    EXPECT_TRUE(isLspConnected(root));
    // A second persona besides "dev" that gets the tool, whereas "general" above does not.
    aiSettings.personaId = QStringLiteral("office");
    EXPECT_TRUE(composeToolRegistry(inputs)->lookup(QStringLiteral("LSP")));
}

// ToolSearch comes with the LSP tool; a deferred tool it loads goes out in full from the next request.
TEST_F(LspToolClangd, ToolSearchLoadsADeferredToolForTheNextRequest) {
    settings->lspEnabled = false;
    EXPECT_FALSE(composeToolRegistry(inputs)->lookup(QStringLiteral("ToolSearch")));
    settings->lspEnabled = true;
    const auto registry = composeToolRegistry(inputs);
    QStringList names;
    for (const AiToolPtr &tool : registry->tools()) names << tool->name();
    ASSERT_TRUE(names.contains(QStringLiteral("ToolSearch")));
    // The tools' order is part of what is checked: ToolSearch stands directly before LSP.
    EXPECT_EQ(names.indexOf(QStringLiteral("ToolSearch")) + 1, names.indexOf(QStringLiteral("LSP")));

    test::ScriptedTurn search;
    // The scripted model's first answer is a tool call that selects EnterPlanMode by name. The
    // service runs it and sends its result back in a second request.
    search.toolCalls = {{QStringLiteral("c1"), QStringLiteral("ToolSearch"), {QStringLiteral(R"({"query":"select:EnterPlanMode"})")}}};
    test::ScriptedTurn reply;
    reply.textChunks = {QStringLiteral("loaded")};
    // Replies are handed out in the order they are queued: the tool call first, then the closing
    // text.
    server.enqueue(search);
    server.enqueue(reply);
    // The turn needs two requests, one answered by the tool call and one by the text, so the
    // fixture's limit of one would end it too early.
    inputs.maxIterations = 3;
    const std::shared_ptr<AiService> service = composeAiService(inputs, registry);
    auto messages = std::make_shared<MessageList>();
    messages->push_back(std::make_shared<UserMessage>(QStringLiteral("plan this")));
    runTask(service->sendMessage(nullptr, messages, {}, true), std::chrono::seconds(60));
    // Fatal, because the checks below index both requests.
    ASSERT_EQ(server.requests().size(), 2);
    // Finds the tool's function schema in the request with the given index. A null value comes
    // back if the body does not parse or the tool is not listed, which then fails the comparison.
    auto enterPlanMode = [&](int index) {
        const std::optional<Json> request = parseJson(QString::fromUtf8(server.requests().at(index).body));
        for (const Json &tool : request.value_or(Json::object()).value("tools", Json::array()))
            if (tool["function"]["name"] == "EnterPlanMode") return tool["function"];
        return Json();
    };
    const AiToolPtr plan = registry->lookup(QStringLiteral("EnterPlanMode"));
    // The first request carries just the stub. The loaded name is kept in the session scope, and
    // that makes the second request carry the full schema.
    EXPECT_EQ(enterPlanMode(0), plan->toDeferredStubSchema()["function"]);
    EXPECT_EQ(enterPlanMode(1), plan->toOpenAiSchema()["function"]);
    EXPECT_TRUE(inputs.scope->discoveredToolNames->contains(QStringLiteral("EnterPlanMode")));
}

TEST_F(LspToolClangd, AnEditedErrorReachesTheNextTurnsDiagnostics) {
    // Composed before the write, so that the language servers are set up when the file changes.
    const auto registry = composeToolRegistry(inputs);
    const QString bad = root + QStringLiteral("/bad.c");
    // The file is written through the Write tool and not with writeText, so the edit takes the
    // same path as one made by the model and reaches clangd.
    dispatchData(*registry, QStringLiteral("Write"),
                 Json{{"file_path", toStd(bad)}, {"content", "int broken(void) {\n    return missing_name;\n}\n"}});
    // clangd publishes diagnostics on its own time. They must be pending before the message is
    // sent, or this turn would have nothing to pick up.
    ASSERT_TRUE(test::spinUntil([&] { return pendingLspDiagnosticCount(root) > 0; }, 30000)) << "clangd published nothing";

    test::ScriptedTurn reply;
    reply.textChunks = {QStringLiteral("noted")};
    server.enqueue(reply);
    const std::shared_ptr<AiService> service = composeAiService(inputs, registry);
    auto messages = std::make_shared<MessageList>();
    messages->push_back(std::make_shared<UserMessage>(QStringLiteral("anything wrong?")));
    runTask(service->sendMessage(nullptr, messages, {}, true), std::chrono::seconds(60));
    ASSERT_FALSE(server.requests().isEmpty());
    const QString body = QString::fromUtf8(server.requests().last().body);
    const std::optional<Json> request = parseJson(body);
    ASSERT_TRUE(request);
    QString sent;
    // All messages are joined, so the check does not depend on which of them carries the
    // diagnostics.
    for (const Json &m : (*request)["messages"]) sent += fromStd(m.dump());
    const Json expected = QStringLiteral("bad.c:\n  \u2717 [Line 2:12] Use of undeclared identifier 'missing_name'");
    EXPECT_TRUE(sent.contains(fromStd(expected.dump()).chopped(1).mid(1))) << sent.toStdString();
    // Sending the diagnostics uses them up, so a later turn does not repeat them.
    EXPECT_EQ(pendingLspDiagnosticCount(root), 0);
}

TEST(LspToolPylsp, HoverOnAPythonFile) {
    if (QStandardPaths::findExecutable(QStringLiteral("pylsp")).isEmpty()) TL_PEER_MISSING() << "pylsp is not installed (Debian package python3-pylsp)";
    QTemporaryDir dir;
    const QString root = dir.path();
    writeText(root + QStringLiteral("/m.py"), "def greet(name):\n    \"\"\"Say hello to someone.\"\"\"\n    return name\n\ngreet('x')\n");
    // No registry or lsp.json is involved here: the manager gets its configuration directly, and
    // the tool is built by hand.
    LspServerConfig config;
    config.command = QStringLiteral("pylsp");
    config.extensionToLanguage = {{QStringLiteral(".py"), QStringLiteral("python")}};
    initializeLspServerManager({{QStringLiteral("pylsp"), config}}, root);
    LspTool tool([root] { return root; });
    const ToolOutcome outcome =
        runTask(tool.execute(Json{{"operation", "hover"}, {"filePath", "m.py"}, {"line", 5}, {"character", 2}}), std::chrono::seconds(60));
    EXPECT_TRUE(fromStd(outcome.data["result"].get<std::string>()).contains(QStringLiteral("Say hello to someone."))) << outcome.data.dump();
    EXPECT_EQ(outcome.data["resultCount"], 1);
    EXPECT_EQ(tool.buildToolResultCard(outcome.data, false)->summary, QStringLiteral("Hover info available"));
    // The manager outlives this test unless it is stopped. That happens while dir still exists,
    // since the server works in that folder.
    runTask(shutdownLspServerManager());
}

TEST(LspToolBashLanguageServer, HoverOnAShellFunction) {
    // This server is looked up in the source tree's node_modules and not on the PATH.
    const QString server = (tl::test::sourceDir() + QStringLiteral("/tests/services/lsp/bash_ls/node_modules/.bin/bash-language-server"));
    if (!QFileInfo::exists(server))
        TL_PEER_MISSING() << "bash-language-server is not installed: run scripts/install-deps.sh (npm ci in tests/services/lsp/bash_ls)";
    QTemporaryDir dir;
    const QString root = dir.path();
    writeText(root + QStringLiteral("/run.sh"), "#!/bin/bash\n# Greets someone politely\ngreet() {\n  echo \"hi $1\"\n}\ngreet world\n");
    LspServerConfig config;
    config.command = server;
    config.args = {QStringLiteral("start")};
    config.extensionToLanguage = {{QStringLiteral(".sh"), QStringLiteral("shellscript")}};
    initializeLspServerManager({{QStringLiteral("bash"), config}}, root);
    LspTool tool([root] { return root; });
    const Json input = Json{{"operation", "hover"}, {"filePath", "run.sh"}, {"line", 6}, {"character", 2}};
    QString result;
    // The server parses the workspace in the background; the first answers may come back empty.
    for (int attempt = 0; attempt < 10 && !result.contains(QStringLiteral("Greets someone politely")); ++attempt) {
        // The first attempt runs at once. The other nine each wait half a second, so the pauses
        // add up to at most 4.5 seconds.
        if (attempt) test::spin(500);
        // Each attempt replaces the result, so a failure prints the last answer.
        result = fromStd(runTask(tool.execute(input), std::chrono::seconds(60)).data["result"].get<std::string>());
    }
    EXPECT_TRUE(result.contains(QStringLiteral("Greets someone politely"))) << result.toStdString();
    runTask(shutdownLspServerManager());
}

TEST(LspToolBasics, ValidationAndMissingManager) {
    QTemporaryDir dir;
    const QString root = dir.path();
    writeText(root + QStringLiteral("/a.fake"), "x");
    LspTool tool([root] { return root; });
    // An existing file passes, a missing one gives code 1 and a folder gives code 2. The path
    // starting with two slashes names a network share; it passes although no such file exists
    // here.
    const struct {
        const char *path;
        std::optional<qint64> code;
    } cases[] = {{"a.fake", std::nullopt}, {"missing.fake", 1}, {".", 2}, {"//server/share/x", std::nullopt}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const ToolValidation v = runTask(tool.validateInput(Json{{"filePath", c.path}}));
        EXPECT_EQ(v.errorCode, c.code);
    }
    // This relies on no manager being left over from an earlier test in the same process, which is
    // why the others shut theirs down. The problem is returned as ordinary result text.
    const ToolOutcome outcome = runTask(tool.execute(Json{{"operation", "hover"}, {"filePath", "a.fake"}, {"line", 1}, {"character", 1}}));
    // Comparing the whole object also proves that no counts are included.
    EXPECT_EQ(outcome.data, (Json{{"operation", "hover"},
                                  {"result", "LSP server manager not initialized. This may indicate a startup issue."},
                                  {"filePath", "a.fake"}}));
    // Without a count the card shows the result text itself.
    EXPECT_EQ(tool.buildToolResultCard(outcome.data, false)->summary,
              QStringLiteral("LSP server manager not initialized. This may indicate a startup issue."));
    EXPECT_EQ(tool.buildToolUseErrorMessage(Json::object(), false)->summary, QStringLiteral("LSP operation failed"));
    // The second argument decides whether there is an error card: with true there is none.
    EXPECT_FALSE(tool.buildToolUseErrorMessage(Json::object(), true).has_value());
}

TEST(LspToolBasics, LargeFilesAndCallHierarchyWithoutItems) {
    QTemporaryDir dir;
    const QString root = dir.path();
    // One byte above 10,000,000. The size in the message is rounded up to whole megabytes, hence
    // 11MB.
    writeText(root + QStringLiteral("/big.fake"), QByteArray(10000001, 'x'));
    writeText(root + QStringLiteral("/small.fake"), "x");
    // The fake server logs what it receives, and the last check of this test reads that log.
    initializeLspServerManager({{QStringLiteral("fake"), test::fakeLspConfig(QStringLiteral("normal"), dir.filePath("log.jsonl"))}}, root);
    LspTool tool([root] { return root; });
    const ToolOutcome big = runTask(tool.execute(Json{{"operation", "hover"}, {"filePath", "big.fake"}, {"line", 1}, {"character", 1}}));
    EXPECT_EQ(big.data["result"], "File too large for LSP analysis (11MB exceeds 10MB limit)");
    // Incoming calls take two steps: first the item at the position is requested, then its
    // callers. Here the first step yields no item, so the operation ends with a count of zero.
    const ToolOutcome calls =
        runTask(tool.execute(Json{{"operation", "incomingCalls"}, {"filePath", "small.fake"}, {"line", 1}, {"character", 1}}));
    EXPECT_EQ(calls.data["result"], "No call hierarchy item found at this position");
    // The zero is really present in the data, which is why the card can say "Found 0 callers" and
    // does not repeat the result text.
    EXPECT_EQ(calls.data["resultCount"], 0);
    EXPECT_EQ(tool.buildToolResultCard(calls.data, false)->summary, QStringLiteral("Found 0 callers"));
    // The file was opened once and is not sent again.
    runTask(tool.execute(Json{{"operation", "hover"}, {"filePath", "small.fake"}, {"line", 1}, {"character", 1}}));
    // Two operations used small.fake, yet one open was logged. The oversized file adds none, so it
    // was refused before anything about it was sent.
    EXPECT_EQ(test::fakeLspReceived(dir.filePath("log.jsonl"), "textDocument/didOpen").size(), 1u);
    runTask(shutdownLspServerManager());
}

TEST(LspToolBasics, GitIgnoredResultsAreDropped) {
    QTemporaryDir dir;
    const QString root = dir.path();
    QProcess git;
    git.setWorkingDirectory(root);
    git.start(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q")});
    ASSERT_TRUE(git.waitForFinished());
    // The pattern covers the whole folder. Neither src/a.c nor build/gen.c exists on disk, so the
    // decision rests on the path alone.
    writeText(root + QStringLiteral("/.gitignore"), "build/\n");
    const QString kept = QUrl::fromLocalFile(root + QStringLiteral("/src/a.c")).toString();
    const QString dropped = QUrl::fromLocalFile(root + QStringLiteral("/build/gen.c")).toString();
    // "-x" is not a file URI and would look like an option on a git command line. Such an entry
    // has to come through the filter unchanged.
    const Json list = Json::array({Json{{"uri", toStd(kept)}}, Json{{"uri", toStd(dropped)}}, Json{{"uri", toStd(QStringLiteral("-x"))}}});
    const Json filtered = runTask(LspTool::filterGitIgnored(list, QStringLiteral("findReferences"), root));
    // The remaining entries keep their order.
    EXPECT_EQ(filtered, Json::array({list[0], list[2]}));
    // Outside a repository nothing is removed.
    QTemporaryDir outside;
    EXPECT_EQ(runTask(LspTool::filterGitIgnored(list, QStringLiteral("findReferences"), outside.path())), list);
}

}  // namespace

}  // namespace TL_UNITY_ID
