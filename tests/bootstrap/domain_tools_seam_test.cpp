// The domains' tools in a real conversation against the scripted model server: they reach the
// model before the core tools and win over a core tool of the same name, the registry is built
// again (under the running agent service) when what they depend on changes, and every call that
// returned reaches the domains' success hook.
#include <gtest/gtest.h>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "services/api/custom_model_key_store.h"
#include "services/sync/session_store/session_store.h"
#include "chat_session/cc_chat_state.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/fake_tool.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "tool_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

/// A domain tool that only reads, so that the call runs without a card.
struct ReadingTool : test::FakeTool {
    using FakeTool::FakeTool;
    bool isReadOnlyTool() const override { return true; }
};

/// The tool names of one recorded chat-completions request, in order.
QStringList offeredTools(const test::RecordedRequest &request) {
    QStringList names;
    for (const Json &tool : request.json.value("tools", Json::array()))
        names << fromStd((tool.contains("function") ? tool["function"] : tool).value("name", std::string()));
    return names;
}

class DomainToolsSeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        ASSERT_TRUE(server.start());
        settings.smallFastId = QStringLiteral("custom:a");
        SignedInScopeConfig config;
        config.userId = QStringLiteral("user-1");
        config.settings = &settings;
        config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{test::scriptedCustomModel(server.baseUrl())});
        config.projectRootFor = [this](const QString &) { return fixture.root.path(); };
        config.sessionStore = store;
        config.domainTools = [this](SignedInScope &) {
            DomainToolsInput input;
            input.key = [this] { return persona; };
            input.build = [this](const QString &conversationId, std::function<QString()> currentUserId) {
                builtFor << conversationId + QLatin1Char('/') + currentUserId();
                std::vector<std::shared_ptr<AiTool>> tools;
                if (persona != QStringLiteral("cooking")) return tools;
                auto probe = std::make_shared<ReadingTool>(QStringLiteral("g_probe"));
                probe->run = [](Json) -> QCoro::Task<ToolOutcome> { co_return ToolOutcome::fromData(Json{{"ok", false}, {"error", "Nope"}}); };
                auto read = std::make_shared<test::FakeTool>(QStringLiteral("Read"));  // a domain's own "Read"
                read->facingName = QStringLiteral("domain read");
                tools = {probe, read};
                return tools;
            };
            input.onToolSucceeded = [this](const QString &name, const Json &data) {
                succeeded << name + QLatin1Char(' ') + fromStd(data.value("error", Json()).dump());
            };
            return input;
        };
        scope = std::make_unique<SignedInScope>(config);
    }
    void TearDown() override {
        runTask(scope->dispose());
        scope.reset();
    }

    test::SessionFixture fixture;
    std::shared_ptr<SessionStore> store{fixture.store(std::make_shared<test::MemoryMetadataCache>())};
    test::ScriptedModelServer server;
    InMemoryAiSettings settings;
    std::unique_ptr<SignedInScope> scope;
    QString persona = QStringLiteral("cooking");
    QStringList builtFor, succeeded;
};

}  // namespace

TEST_F(DomainToolsSeamTest, DomainToolsComeFirstFollowTheirKeyAndReachTheSuccessHook) {
    DurevudChatProviders *chats = scope->chats();
    test::ScriptedTurn calling;
    calling.toolCalls.append({QStringLiteral("c1"), QStringLiteral("g_probe"), {QStringLiteral(R"({"n":7})")}});
    server.enqueue(calling);
    server.enqueue([] {
        test::ScriptedTurn t;
        t.textChunks = {QStringLiteral("好了")};
        return t;
    }());
    server.enqueue(test::ScriptedTurn::okText());  // the title
    runTask(chats->controller(QString())->send(QStringLiteral("试一下")));
    const QString id = chats->currentConversationId();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(test::spinUntil([&] { return server.requests().size() >= 2 && !chats->state(id).isBusy; }, 8000))
        << test::contentsOf(chats->state(id).messages).join(" | ").toStdString()
        << (chats->state(id).pendingPermission ? " (a card is pending)" : "");

    const QStringList first = offeredTools(server.requests().at(0));
    ASSERT_GE(first.size(), 3) << first.join(", ").toStdString();
    EXPECT_EQ(first.mid(0, 2), QStringList({"g_probe", "Read"})) << first.join(", ").toStdString();
    EXPECT_EQ(first.count(QStringLiteral("Read")), 1) << "the core Read tool is skipped for the domain's";
    EXPECT_EQ(scope->toolRegistry(id)->lookup(QStringLiteral("Read"))->userFacingName(Json::object()), QStringLiteral("domain read"));
    EXPECT_EQ(builtFor.value(0), id + QStringLiteral("/user-1"));
    // A result that says "ok": false still returned: the hook hears of it, with the result.
    EXPECT_TRUE(succeeded.contains(QStringLiteral("g_probe \"Nope\""))) << succeeded.join("; ").toStdString();

    // Same key: the registry stays; another key: built again, and the next turn's request shows it.
    const std::shared_ptr<ToolRegistry> before = scope->toolRegistry(id);
    EXPECT_EQ(scope->toolRegistry(id), before);
    persona = QStringLiteral("general");
    const int sent = server.requests().size();
    server.enqueue(test::ScriptedTurn::okText());
    runTask(chats->controller(id)->send(QStringLiteral("再来")));
    QStringList later;  // the turn's request (the title's offers no tools)
    for (int i = sent; i < server.requests().size() && later.isEmpty(); ++i) later = offeredTools(server.requests().at(i));
    EXPECT_FALSE(later.contains(QStringLiteral("g_probe"))) << later.join(", ").toStdString();
    EXPECT_TRUE(later.contains(QStringLiteral("Read")));
    EXPECT_NE(scope->toolRegistry(id), before);
    EXPECT_NE(scope->toolRegistry(id)->lookup(QStringLiteral("Read"))->userFacingName(Json::object()), QStringLiteral("domain read"));
}

}  // namespace TL_UNITY_ID
