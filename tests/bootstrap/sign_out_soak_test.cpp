// Signing out and in again, fifty times, while the user's work is still waiting for answers: a
// turn streaming from the model, a friend message on its way, a profile fetch and the sync's
// pulls. Nothing that resumes after a sign-out may touch what the sign-out freed (the sanitizer
// build turns such a touch into a failure), and nothing of a signed-out scope may stay behind:
// the memory in use after the last cycle is that of the tenth.
#include <gtest/gtest.h>

#include <malloc.h>

#include <QTemporaryDir>
#include "query/ai_service.h"

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "services/api/custom_model_key_store.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/profile_stream.h"
#include "services/supabase/backend_client.h"
#include "services/sync/application/sync_scope.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/application/session_sync_service.h"
#include "support/coro_test.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime answers it (the compiler ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

/// Bytes the program holds now (not what the allocator keeps cached or in quarantine).
size_t bytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

/// Lets the work run to its end on its own, as the window's launcher does, holding what its caller
/// holds for it (`held`); `pending` counts what has not ended yet.
template <typename T>
QCoro::Task<void> detached(QCoro::Task<T> work, std::shared_ptr<int> pending, std::shared_ptr<void> held = {}) {
    ++*pending;
    try {
        co_await std::move(work);
    } catch (...) {
    }
    --*pending;
}

#ifdef TL_TEST_HAS_BACKEND
class SignOutSoakTest : public test::ModelBackendFixture {
protected:
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        ASSERT_TRUE(server.start());
        settings.smallFastId = QStringLiteral("custom:a");
    }
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    /// The user's scope as the window configures it, with its sync running.
    SignedInScopeConfig configFor(BackendClient *client) {
        SignedInScopeConfig config;
        config.client = client;
        config.userId = *client->currentUserId();
        config.settings = &settings;
        config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{test::scriptedCustomModel(server.baseUrl())});
        config.projectRootFor = [this](const QString &) { return appData.path(); };
        config.sessionStore = std::make_shared<SessionStore>(nullptr, config.userId);
        config.startSync = true;
        return config;
    }

    /// A turn that streams for about half a second: still running when the user signs out.
    static test::ScriptedTurn slowAnswer() {
        test::ScriptedTurn turn;
        for (int i = 0; i < 25; ++i) turn.textChunks << QStringLiteral("字");
        turn.eventDelayMs = 20;
        return turn;
    }

    QTemporaryDir appData;
    test::ScriptedModelServer server;
    InMemoryAiSettings settings;
};

TEST_F(SignOutSoakTest, FiftySignOutsWithWorkInFlightLeaveNothingBehind) {
    auto user = newUser();
    auto friendUser = newUser();
    const QString friendId = *friendUser->currentUserId();
    AuthScope auth([&](const QString &) { return configFor(user.get()); });
    auto pending = std::make_shared<int>(0);
    size_t atTenth = 0;
    std::vector<std::weak_ptr<AiService>> services;  // each cycle's conversation
    constexpr int cycles = 50;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        runTask(auth.onUserChanged(*user->currentUserId()));
        SignedInScope *scope = auth.scope();
        ASSERT_TRUE(scope);
        ASSERT_TRUE(test::spinUntil([&] { return scope->sync() && scope->friendChatSync(); }, 10000));

        server.enqueue(slowAnswer());
        detached(scope->chats()->controller(QString())->send(QStringLiteral("讲个长故事")), pending);
        // The friend chat's controllers hold its services for the work they start.
        const std::shared_ptr<void> friendChat = scope->friendChatLifetime();
        detached(scope->friendChatSync()->pushMessageInsert(QStringLiteral("在吗"), QStringLiteral("text"), Json::object(), friendId),
                 pending, friendChat);
        if (ProfileStream *profile = scope->profile()) detached(profile->refresh(), pending);
        detached(scope->friendChatSync()->pull(), pending, friendChat);
        if (SessionSyncService *sessions = scope->sync()->sessionSync()) detached(sessions->pull(), pending);
        // Long enough for every request to be on the wire, too short for the turn to end.
        test::spinUntil([] { return false; }, 60);

        const QString conversation = scope->chats()->currentConversationId();
        if (!conversation.isEmpty()) services.push_back(runTask(scope->aiService(conversation)));
        runTask(auth.onUserChanged(std::nullopt));
        ASSERT_EQ(auth.scope(), nullptr);
        // The answers that were on their way arrive at a signed-out application.
        test::spinUntil([] { return false; }, 40);
        server.clearRequests();
        if (cycle == 10) {
            ASSERT_TRUE(test::spinUntil([&] { return *pending == 0; }, 15000)) << *pending << " pieces of work never ended";
            atTenth = bytesInUse();
        }
    }
    ASSERT_TRUE(test::spinUntil([&] { return *pending == 0; }, 15000)) << *pending << " pieces of work never ended";
    const size_t atLast = bytesInUse();
    ASSERT_GE(services.size(), size_t(cycles / 2)) << "most turns had started before the sign-out";
    for (const std::weak_ptr<AiService> &service : services)
        EXPECT_TRUE(service.expired()) << "a signed-out conversation's agent service is still held";
    // A scope that stayed behind holds megabytes (its database, its services, the conversation);
    // what may grow legitimately (a log line's buffer, a cache of a few entries) is far less.
    const double perCycleKiB = (double(atLast) - double(atTenth)) / (cycles - 10) / 1024.0;
    EXPECT_LT(perCycleKiB, 64.0) << "memory in use grew from " << atTenth << " to " << atLast << " bytes";
}
#endif

}  // namespace

}  // namespace TL_UNITY_ID
