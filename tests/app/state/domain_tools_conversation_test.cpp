// A cooking conversation of a signed-in user against tolvane-backend and the scripted model
// server: the persona's domain offers its g_ tools as the settings allow (schedules only with
// "schedules"), and a batch inventory delete the model marks "confirmed" itself still shows the
// host's card; refusing leaves the rows, approving soft-deletes them and moves the inventory
// change counter.
#include <gtest/gtest.h>

#include "app/state/conversation_domain_tools.h"
#include "app/state/domain_providers.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_pending_permission.h"
#include "services/api/custom_model_key_store.h"
#include "services/domain_data/inventory.h"
#include "services/supabase/query_builder.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_test_support.h"
#include "services/sync/sync_client_fixture.h"
#include "support/coro_test.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "tool_registry.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

#ifdef TL_TEST_HAS_BACKEND

// Finds the message that carries the result of one tool call, or null while there is none, so it
// can serve as a wait condition. The pointer refers to a message owned by the list's shared
// entries and is valid only as long as one of them lives.
const UserMessage *toolResultFor(const MessageList &messages, const QString &callId) {
    for (const MessagePtr &m : messages)
        if (const auto *u = m->as<UserMessage>(); u && u->toolCallId == callId) return u;
    return nullptr;
}

// Runs a signed-in scope against the real backend for data and a scripted server for the model.
// The scope holds raw pointers to the device's client, the settings and the counters, so these
// have to outlive it.
class DomainToolsConversationTest : public BackendSuite {
protected:
    void SetUp() override {
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        // The registrar is process-wide, so anything registered by an earlier test is dropped
        // before the normal start-up registration runs.
        AppRegistrar::resetForTesting();
        AppRegistrar::bootstrap();
        device.start(config.url, config.publishableKey, uniqueEmail("domain-tools"), true);
        // Must be listening before the catalogue is built below, because the model's entry
        // contains the server's base URL.
        ASSERT_TRUE(server.start());
        aiSettings.smallFastId = QStringLiteral("custom:a");
        aiSettings.personaId = QStringLiteral("cooking");
        auto user = std::make_shared<UserSettings>();
        user->enabledFeatureIds = {QStringLiteral("schedules"), QStringLiteral("general_episodes")};
        settings = user;
        SignedInScopeConfig scopeConfig;
        scopeConfig.client = device.client.get();
        scopeConfig.userId = device.userId();
        scopeConfig.settings = &aiSettings;
        // Returns whatever the member points to at the moment of the call, so a test changes the
        // settings by assigning a new object, without building the scope again.
        scopeConfig.settingsReader = [this]() -> UserSettingsPtr { return settings; };
        scopeConfig.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{scriptedCustomModel(server.baseUrl())});
        scopeConfig.projectRootFor = [this](const QString &) { return fixture.root.path(); };
        scopeConfig.sessionStore = store;
        scopeConfig.domainTools = conversationDomainTools(&counters);
        scopeConfig.startSync = true;  // the local database the photo and episode tools work on
        scope = std::make_unique<SignedInScope>(scopeConfig);
        scope->start();
        // The tools reach the scope through a callback and don't keep the pointer, which lets
        // TearDown withdraw the callback first.
        installCapabilityTools([this] { return scope.get(); });
    }
    // The order matters: first the tools lose their way to the scope, then the scope finishes its
    // asynchronous work while client and counters still exist, and only then is it destroyed.
    void TearDown() override {
        installCapabilityTools({});
        runTask(scope->dispose());
        scope.reset();
        AppRegistrar::resetForTesting();
    }

    SyncDevice device;
    SessionFixture fixture;
    // Made from the fixture, so it has to be declared after it; members are initialised in the
    // order of their declaration.
    std::shared_ptr<SessionStore> store{fixture.store(std::make_shared<MemoryMetadataCache>())};
    ScriptedModelServer server;
    InMemoryAiSettings aiSettings;
    UserSettingsPtr settings;
    DomainChangeCounters counters;
    // Declared last and therefore destroyed first, ahead of the members it points into, even if a
    // test ends early.
    std::unique_ptr<SignedInScope> scope;
};

TEST_F(DomainToolsConversationTest, TheCookingDomainOffersItsToolsAsTheSettingsAllow) {
    const QString id = runTask(store->createSession(std::nullopt));
    QStringList names = scope->toolRegistry(id)->toolNames();
    // The order is part of the check: four inventory tools, two for photos, three for episodes and
    // four for schedules, 13 in all, with the core tools after them.
    EXPECT_EQ(names.mid(0, 13), QStringList({"g_inventory_add", "g_inventory_query", "g_inventory_update", "g_inventory_delete",
                                             "g_photo_delete", "g_photo_delete_all", "g_episode_save", "g_episode_query",
                                             "g_episode_delete", "g_schedule_create", "g_schedule_list", "g_schedule_complete",
                                             "g_schedule_archive"}))
        << names.join(", ").toStdString();
    EXPECT_FALSE(names.value(13).startsWith(QStringLiteral("g_"))) << "the domain's tools come before the core tools";

    // Copies the settings and swaps the pointer, leaving the object already handed out as it was.
    // The same conversation id is asked again, so the change has to reach a conversation that
    // already exists.
    auto changed = std::make_shared<UserSettings>(*settings);
    changed->enabledFeatureIds = {QStringLiteral("general_episodes")};
    settings = changed;
    names = scope->toolRegistry(id)->toolNames();
    EXPECT_FALSE(names.contains(QStringLiteral("g_schedule_create"))) << "schedules switched off: built again without them";
    EXPECT_TRUE(names.contains(QStringLiteral("g_episode_save")));

    // The general domain with episodes switched off offers no g_ tool.
    aiSettings.personaId = QStringLiteral("general");
    // Shows that the general domain does offer the episode tool while episodes are on, so its
    // absence below can only come from the switch.
    EXPECT_TRUE(scope->toolRegistry(id)->lookup(QStringLiteral("g_episode_save")));
    changed = std::make_shared<UserSettings>(*settings);
    changed->episodesEnabled = false;
    settings = changed;
    names = scope->toolRegistry(id)->toolNames();
    for (const QString &name : names) EXPECT_FALSE(name.startsWith(QStringLiteral("g_"))) << name.toStdString();
}

TEST_F(DomainToolsConversationTest, AModelsOwnConfirmationStillShowsTheCardAndOnlyApprovalDeletes) {
    InventoryRepository inventory(device.client.get());
    const QString me = device.userId();
    QStringList ids;
    for (const char *name : {"生抽", "老抽"})
        ids << runTask(inventory.insert(Json{{"category", "condiment"}}, QString::fromUtf8(name), std::nullopt, me)).id;
    // Two ids but four names: the count in the card must follow the ids, and the names are cut to
    // the first three with "等" after them. The confirmed flag is the model's own claim and must
    // not replace the user's answer.
    const QString arguments = fromStd(Json{{"ids", {toStd(ids[0]), toStd(ids[1])}},
                                           {"names", {"生抽", "老抽", "蚝油", "醋"}},
                                           {"confirmed", true}}
                                          .dump());
    // Both rounds send identical arguments; just the call id differs, so that each result can be
    // found by its own id.
    auto deleting = [&](const QString &callId) {
        ScriptedTurn turn;
        turn.textChunks = {QStringLiteral("我来删")};
        turn.toolCalls.append({callId, QStringLiteral("g_inventory_delete"), {arguments}});
        return turn;
    };
    const QString expectedMessage = QStringLiteral(R"(确认批量删除 2 项库存记录（包括 "生抽", "老抽", "蚝油"等）?)");
    DurevudChatProviders *chats = scope->chats();

    // The scripted server hands out turns in the order they were queued, one per request: the
    // first answers the message and the second the request for a title.
    server.enqueue(deleting(QStringLiteral("d1")));
    server.enqueue(ScriptedTurn::okText());  // the title
    // An empty id starts a new conversation, whose real id is known only after sending.
    runTask(chats->controller(QString())->send(QStringLiteral("把生抽和老抽删掉")));
    const QString id = chats->currentConversationId();
    DurevudChatSessionController *c = chats->controller(id);
    ASSERT_TRUE(spinUntil([&] { return c->state().pendingPermission != nullptr; }, 8000)) << "the host's card shows";
    // The card belongs to the controller's state, so it is examined before the answer below
    // replaces that state.
    const auto *card = dynamic_cast<const PendingConfirmPermission *>(c->state().pendingPermission.get());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->title, QStringLiteral("批量删除库存"));
    EXPECT_EQ(card->description, expectedMessage);
    EXPECT_TRUE(card->destructive);

    runTask(c->resolvePending(ConfirmPendingChoice::deny));
    const UserMessage *refused = toolResultFor(c->state().messages, QStringLiteral("d1"));
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->toolUseResult);
    EXPECT_EQ(refused->toolUseResult->value("error", std::string()), "UserCancelled");
    EXPECT_EQ(runTask(inventory.query(me, {})).size(), 2u) << "refused: nothing deleted";

    const int before = counters.inventory();
    // A title request still to come would take the next queued turn, which is meant for the second
    // deletion, so the queue must be empty before more is added.
    ASSERT_TRUE(spinUntil([&] { return server.pendingTurns() == 0; }, 30000)) << "the title was asked";
    server.enqueue(deleting(QStringLiteral("d2")));
    // After an approved call the model is asked again with the result, so this round needs a
    // closing turn as well.
    server.enqueue([] {
        ScriptedTurn t;
        t.textChunks = {QStringLiteral("删好了")};
        return t;
    }());
    runTask(c->send(QStringLiteral("确定删")));
    ASSERT_TRUE(spinUntil([&] { return c->state().pendingPermission != nullptr; }, 8000));
    runTask(c->resolvePending(ConfirmPendingChoice::allowOnce));
    // Both conditions are needed: the result is there before the closing reply has ended, and not
    // being busy says nothing about which call was answered.
    ASSERT_TRUE(spinUntil([&] { return !c->state().isBusy && toolResultFor(c->state().messages, QStringLiteral("d2")); }, 8000));
    const UserMessage *done = toolResultFor(c->state().messages, QStringLiteral("d2"));
    EXPECT_TRUE(done->content.contains("\"deleted_count\":2")) << done->content.toStdString();
    EXPECT_TRUE(runTask(inventory.query(me, {})).empty());
    // Reads the table directly, without the repository's view that leaves deleted rows out, to
    // show that both rows still exist and merely carry a deletion time.
    const Json rows = runTask(QueryBuilder(device.client.get(), "g_user_inventory").select().execute());
    ASSERT_EQ(rows.size(), 2u);
    for (const Json &row : rows) EXPECT_FALSE(row["deleted_at"].is_null()) << "soft-deleted on the backend";
    EXPECT_GT(counters.inventory(), before) << "the success hook moved the inventory counter";
}

#endif

}  // namespace

}  // namespace TL_UNITY_ID
