// The start of a turn and the per-call inputs of the agent service, without a model: the
// iteration cap of 0 ends each turn before its first model call.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "services/api/cc_message_packer.h"
#include "query/ai_service.h"
#include "query/query_loop.h"
#include "services/compact/auto_compactor.h"
#include "services/compact/compactor.h"
#include "prompts/skills/skill_listing.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/hook_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

std::shared_ptr<UserMessage> user(const QString &text, bool meta = false) {
    auto message = std::make_shared<UserMessage>(text);
    message->isMeta = meta;
    return message;
}

// The text is the same for each result; the tests tell results apart by id and by error flag.
std::shared_ptr<UserMessage> toolResult(const QString &id, bool isError) {
    auto message = std::make_shared<UserMessage>(QStringLiteral("result"));
    message->toolCallId = id;
    message->isError = isError;
    return message;
}

// Puts all calls into one assistant message, as a model does that asks for several tools at once.
// Each pair is the call id, then the tool name.
std::shared_ptr<AssistantMessage> callsTo(const std::vector<std::pair<QString, QString>> &calls) {
    std::vector<ContentBlock> blocks;
    for (const auto &[id, name] : calls) {
        ToolUseBlock block;
        block.toolCallId = id;
        block.toolName = name;
        blocks.emplace_back(block);
    }
    return std::make_shared<AssistantMessage>(blocks);
}

// Has no configured hooks and no executors, so a test's own internal entries are the only ones
// that can run.
HookDispatcherPtr inertDispatcher() {
    return std::make_shared<HookDispatcher>(
        [](const HookConfig &) { return HookExecutorPtr(); }, [](const QString &) { return std::nullopt; },
        [](HookEvent, const QString &) { return HookConfigList(); }, [](const HookConfigPtr &, const QString &) {});
}

// Runs the service up to the point where a model would be called. What a test sees in `messages`
// is therefore the work done at the start of a turn.
class AiServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        model.id = QStringLiteral("custom:m");
        AiSubModel chat;
        chat.baseUrl = QStringLiteral("http://127.0.0.1:9");
        chat.model = QStringLiteral("m");
        chat.apiKey = QStringLiteral("k");
        model.children[QStringLiteral("chat")] = chat;
        config.currentEndpoint = [this] { return buildChatEndpoint(model, nullptr); };
        config.sessionIdProvider = [] { return QStringLiteral("s1"); };
        config.userIdProvider = [] { return QStringLiteral("u1"); };
        config.projectIdProvider = [] { return QStringLiteral("p1"); };
        // This cap is what keeps the tests off the network: the endpoint is resolved, but no
        // request goes to it.
        config.maxIterations = 0;
    }
    // Makes a new service for each call, so nothing a service remembers carries over and a changed
    // `config` takes effect at once. Tests that need memory between calls keep their own service.
    // The cancel token and the sink are left empty.
    QString send(bool isPrompt = true) {
        AiService service(config);
        return test::runTask(service.sendMessage(nullptr, messages, {}, isPrompt));
    }
    AiModel model;
    AiServiceConfig config;
    std::shared_ptr<MessageList> messages = std::make_shared<MessageList>();
};

TEST_F(AiServiceTest, WithoutAnEndpointTheTurnFailsBeforeTouchingTheList) {
    config.currentEndpoint = [] { return ChatEndpointPtr(); };
    messages->push_back(user(QStringLiteral("hi")));
    try {
        send();
        FAIL() << "expected a state error";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("No chat endpoint resolved for the conversation model"));
    }
    // The endpoint is checked first, so the failed turn leaves the caller's list as it was.
    EXPECT_EQ(messages->size(), 1u);
}

TEST_F(AiServiceTest, SkillListingGoesBeforeTheNewestUserMessageEvenATooldelivery) {
    auto skills = std::make_shared<SkillRegistry>();
    skills->add(Skill{QStringLiteral("pdf"), QStringLiteral("Read PDFs")});
    config.skillRegistry = skills;
    config.skillListingInjector = std::make_shared<SkillListingInjector>();
    messages->push_back(user(QStringLiteral("first")));
    auto delivery = user(QStringLiteral("file delivered"));
    // The delivery is the newest user message, though no person typed it. The listing still goes
    // right in front of it, at index 1, and not in front of "first".
    delivery->isToolDelivery = true;
    messages->push_back(delivery);

    // One service serves both calls, since the second call has to know that the listing was
    // already given.
    AiService service(config);
    test::runTask(service.sendMessage(nullptr, messages, {}, false));
    ASSERT_EQ(messages->size(), 3u);
    EXPECT_EQ(messages->at(1)->content(),
              QStringLiteral("<system-reminder>\nThe following skills are available for use with the Skill tool:\n\n"
                             "- pdf: Read PDFs\n</system-reminder>"));
    EXPECT_TRUE(messages->at(1)->isMeta);
    // Listed once per session.
    test::runTask(service.sendMessage(nullptr, messages, {}, false));
    EXPECT_EQ(messages->size(), 3u);
}

TEST_F(AiServiceTest, UserPromptSubmitHooksBlockOrStopWithTheirTexts) {
    struct HookCase {
        const char *name;
        std::function<void(HookExecutionResult &)> shape;
        QString expectedMessage;
        // True where the blocked prompt is taken out of the list. The two kinds of refusal differ
        // in this: a deny removes the prompt, a stop leaves it.
        bool listCut;
    };
    const std::vector<HookCase> cases = {
        {"deny without message",
         [](HookExecutionResult &r) { r.permissionBehavior = HookPermissionBehavior::deny; },
         QStringLiteral("UserPromptSubmit operation blocked by hook:\nUser prompt blocked\n\nOriginal prompt: do it"), true},
        {"stop without reason", [](HookExecutionResult &r) { r.preventContinuation = true; },
         QStringLiteral("Operation stopped by hook"), false},
        {"stop with reason",
         [](HookExecutionResult &r) {
             r.preventContinuation = true;
             r.stopReason = QStringLiteral("quiet hours");
         },
         QStringLiteral("Operation stopped by hook: quiet hours"), false},
    };
    for (const HookCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a successful outcome, so what blocks the prompt is the one field that the
        // case changes and not the outcome.
        HookExecutionResult shaped = HookExecutionResult::withOutcome(QStringLiteral("gate"), HookOutcome::success);
        c.shape(shaped);
        // The hook keeps its own copy of the shaped result, so the shaping has to be done before
        // this line.
        InternalHookEntry gate{HookEvent::userPromptSubmit, QStringLiteral("gate"),
                               [shaped](HookInputPtr) -> QCoro::Task<HookExecutionResult> { co_return shaped; }};
        config.hookDispatcher = inertDispatcher();
        config.hookRegistryRef = [gate](HookEvent event, const QString &) {
            HookEventBundle bundle;
            if (event == HookEvent::userPromptSubmit) bundle.internal.push_back(gate);
            return bundle;
        };
        messages = std::make_shared<MessageList>();
        messages->push_back(user(QStringLiteral("earlier")));
        messages->push_back(user(QStringLiteral("do it")));
        try {
            send();
            FAIL() << "expected the prompt to be blocked";
        } catch (const UserPromptSubmitBlockedException &error) {
            EXPECT_EQ(error.message(), c.expectedMessage);
            // The exception names the removed message only when one was removed, so a caller can
            // drop the same message on its side.
            EXPECT_EQ(error.blockedMessageUuid.has_value(), c.listCut);
        }
        // Of "earlier" and "do it", a deny leaves one message and a stop leaves both.
        EXPECT_EQ(messages->size(), c.listCut ? 1u : 2u);
        // A resumed turn never runs them.
        messages->push_back(user(QStringLiteral("again")));
        // The gate is still registered and would refuse again; with `isPrompt` false it is not
        // asked.
        EXPECT_NO_THROW(send(false));
    }
}

TEST_F(AiServiceTest, RecentToolNamesKeepOnlyToolsThatOnlySucceededThisTurn) {
    MessageList list{user(QStringLiteral("older prompt")),
                     callsTo({{QStringLiteral("o1"), QStringLiteral("Old")}}),
                     toolResult(QStringLiteral("o1"), false),
                     user(QStringLiteral("prompt")),
                     callsTo({{QStringLiteral("a"), QStringLiteral("Read")},
                              {QStringLiteral("b"), QStringLiteral("Bash")},
                              {QStringLiteral("c"), QStringLiteral("Bash")},
                              {QStringLiteral("d"), QStringLiteral("Grep")},
                              {QStringLiteral("e"), QStringLiteral("Edit")}}),
                     toolResult(QStringLiteral("a"), false),
                     toolResult(QStringLiteral("b"), false),
                     toolResult(QStringLiteral("c"), true),
                     toolResult(QStringLiteral("e"), false)};
    // Old belongs to the earlier prompt. Bash succeeded once but also failed once, and Grep has no
    // result yet, so those drop out. Read and Edit remain, in the order they were called.
    EXPECT_EQ(AiService::recentToolNames(list), (QStringList{QStringLiteral("Read"), QStringLiteral("Edit")}));
    // Tool results are user messages too, but the query comes from the newest real prompt behind
    // them.
    EXPECT_EQ(AiService::extractMemoryQuery(list), QStringLiteral("prompt"));
}

TEST_F(AiServiceTest, PlanModeRemindersAreThrottledAndAlternateFullAndSparse) {
    QTemporaryDir appData;
    FileToolsSandbox::setAppDataRootForTesting(appData.path());
    TlPermissionContext plan;
    plan.mode = PermissionMode::plan;
    config.permissionContextProvider = [plan] { return std::optional<TlPermissionContext>(plan); };
    AiService service(config);

    MessageList list{user(QStringLiteral("p1"))};
    QStringList kinds;
    // With one reminder per five prompts, the sixth comes at index 25, so 30 rounds are enough to
    // see the full form return.
    for (int prompt = 0; prompt < 30; ++prompt) {
        for (const Attachment &attachment : service.buildPlanModeAttachments(list)) {
            if (const auto *reminder = attachment.as<PlanModeAttachment>()) kinds << reminder->reminderType;
            // Each attachment goes into the list as in a real turn, so the next call sees the
            // earlier reminders when it decides whether one is due.
            list.push_back(std::make_shared<AttachmentMessage>(attachment));
        }
        list.push_back(user(QStringLiteral("next")));
    }
    // One reminder every fifth prompt; the first and the sixth are full.
    ASSERT_GE(kinds.size(), 6);
    EXPECT_EQ(kinds.mid(0, 6), (QStringList{"full", "sparse", "sparse", "sparse", "sparse", "full"}));
    // This fixture has no `TearDown`, so the process-wide root is reset by hand.
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

TEST_F(AiServiceTest, CompactionStopsForGoodAfterThreeFailuresInARow) {
    QTemporaryDir appData;
    FileToolsSandbox::setAppDataRootForTesting(appData.path());
    config.autoCompactor = std::make_shared<AutoCompactor>();
    int attempts = 0;
    config.compactor = std::make_shared<Compactor>([&attempts](Json) -> QCoro::Task<QString> {
        ++attempts;
        throw StateError(QStringLiteral("summariser down"));
        // Never reached, but its `co_return` makes the lambda a coroutine. The error therefore
        // comes out when the task is awaited, as with a real failing summary.
        co_return QString();
    });
    messages->push_back(user(QStringLiteral("something to summarise")));
    messages->push_back(std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{QStringLiteral("reply")}}));
    AiService service(config);
    QStringList seen;
    AgentEventSink sink = [&seen](const AgentEvent &event) { seen << agentEventKindName(event); };
    // The same service takes all four calls, because it counts the failures in a row. The fourth
    // forced call tries nothing and reports no error, so both counts stay at 3.
    for (int i = 0; i < 4; ++i) test::runTask(service.maybeAutoCompact(messages, sink, true));
    EXPECT_EQ(attempts, 3) << seen.join(',').toStdString();
    EXPECT_EQ(seen.count(QStringLiteral("AgentCompactErrorEvent")), 3);
    EXPECT_EQ(messages->size(), 2u);  // a failed compaction leaves the list as it was
    // Below the threshold and not forced, nothing is tried at all.
    AiService fresh(config);
    test::runTask(fresh.maybeAutoCompact(messages, sink, false));
    EXPECT_EQ(attempts, 3);
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

TEST(QueryLoopParts, ErrorKindsAndLengthFinishes) {
    // The first text contains both a 500 and max_output_tokens, and the latter decides. Text that
    // matches no kind gives "unknown".
    const std::vector<std::pair<QString, QString>> kinds = {
        {"LLM HTTP 500: max_output_tokens exceeded", "max_output_tokens"},
        {"Unauthorized", "authentication_failed"},
        {"LLM HTTP 429: slow down", "rate_limit"},
        {"Bad gateway 502", "server_error"},
        {"socket closed", "unknown"},
    };
    for (const auto &[text, kind] : kinds) EXPECT_EQ(hookErrorKind(text), kind) << text.toStdString();
    // Providers spell the length stop in several ways, and the capital form counts as well.
    for (const char *reason : {"length", "MAX_TOKENS", "max_output_tokens", "output_token_limit"})
        EXPECT_TRUE(QueryLoop::isLengthFinish(QString::fromLatin1(reason))) << reason;
    EXPECT_FALSE(QueryLoop::isLengthFinish(QStringLiteral("stop")));
}

TEST(QueryLoopParts, NextStateCarriesFlagsButNeverTheStopHookFlag) {
    LoopState state;
    LoopStateChanges stopHook;
    stopHook.stopHookActive = true;
    stopHook.maxOutputTokensRecoveryCount = 0;
    state.maxOutputTokensRecoveryCount = 2;
    state.hasAttemptedEscalate = true;
    // The named changes win over the old state: the recovery count goes from 2 to 0. Fields left
    // out are carried over, so the escalation flag stays set.
    const LoopState blocked = state.next(LoopContinue::StopHookBlocking, stopHook);
    EXPECT_EQ(blocked.turnCount, 2);
    EXPECT_TRUE(blocked.stopHookActive);
    EXPECT_EQ(blocked.maxOutputTokensRecoveryCount, 0);
    EXPECT_TRUE(blocked.hasAttemptedEscalate);
    // Without changes the stop hook flag falls back to false instead of being carried over, so it
    // holds for one iteration only.
    const LoopState after = blocked.next(LoopContinue::NextTurn);
    EXPECT_FALSE(after.stopHookActive);
    EXPECT_EQ(after.transition, LoopContinue::NextTurn);
}

}  // namespace

}  // namespace TL_UNITY_ID
