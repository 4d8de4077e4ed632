// Answering the asks of a turn against the scripted model server: a denial writes the
// rejections of every waiting call and asks the model nothing; allowing runs the call once with
// the host's approval (never the model's) through the whole per-call pipeline and shows the next
// ask; "always allow" stores the rule at its destination, and a rule that cannot be stored still
// lets the turn go on; question choices resume the turn with the answers; an answer given while
// the asking turn still runs is held, not lost, and the turn stays held for another device's copy
// until the answer's turn ends.
#include <gtest/gtest.h>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_permission_updates.h"
#include "chat_session/cc_session_store_repository.h"
#include "query/ai_service.h"
#include "services/api/custom_model_key_store.h"
#include "services/settings_sync/settings_fakes.h"
#include "services/state/session_scope.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/fake_tool.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "tool_registry.h"
#include "utils/permissions/session_rules_controller.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace tl;
using test::runTask;

namespace {

// Scripts one model reply that calls Stamp once per argument text, with the ids s1, s2 and so on
// in order. The tests find asks and results by these ids, so the order of the list decides which
// call is on show first.
test::ScriptedTurn stampCalls(const QStringList &argumentTexts) {
    test::ScriptedTurn turn;
    turn.textChunks = {"好的"};
    int i = 0;
    for (const QString &args : argumentTexts) turn.toolCalls.append({QStringLiteral("s%1").arg(++i), "Stamp", {args}});
    return turn;
}

// A reply without tool calls. It gives the turn nothing more to run, so the turn ends after it.
test::ScriptedTurn textTurn(const QString &text) {
    test::ScriptedTurn turn;
    turn.textChunks = {text};
    return turn;
}

// Returns the first result for the call id, or null when there is none. The pointer belongs to the
// message list and is good only as long as that message lives. An id used in two turns finds the
// older result, so a test that repeats an id must search for itself.
const UserMessage *toolResultFor(const MessageList &messages, const QString &callId) {
    for (const MessagePtr &m : messages)
        if (const auto *u = m->as<UserMessage>(); u && u->toolCallId == callId) return u;
    return nullptr;
}

// Puts a real signed-in scope, chat providers and permission applier on top of a scripted model
// server and in-memory settings. The declaration order matters: the settings and the store come
// before the scope and the providers that use them, so they are destroyed later.
class TurnResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Switched off before the scope is built, so that no model lookup in these tests goes to
        // the system's secure storage.
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        // The server must run before the catalogue below asks for its base URL. The assertion is
        // fatal because no test can work without it.
        ASSERT_TRUE(server.start());
        settings.smallFastId = QStringLiteral("custom:a");
        SignedInScopeConfig config;
        config.userId = QStringLiteral("user-1");
        // The scope gets a plain pointer to a member of this fixture, which is why the settings
        // have to outlive it.
        config.settings = &settings;
        config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{test::scriptedCustomModel(server.baseUrl())});
        config.projectRootFor = [this](const QString &) { return fixture.root.path(); };
        // The scope and the chat services share one store, so a transcript written by the chat is
        // the one a test reads back.
        config.sessionStore = store;
        scope = std::make_unique<SignedInScope>(config);

        ChatSessionServices services;
        services.sessionStore = store;
        services.repository = std::make_shared<SessionStoreDurevudChatRepository>(store, nullptr, "user-1");
        services.signedInUserId = [] { return std::optional<QString>("user-1"); };
        // The id is taken by value so that it lives in the coroutine's own frame across the await.
        // A reference could dangle once the caller has moved on.
        services.chatEndpoint = [this](QString id) -> QCoro::Task<ChatEndpointPtr> {
            auto resolve = scope->models().chatEndpoint(id);
            co_return co_await std::move(resolve);
        };
        services.aiService = [this](QString id) -> QCoro::Task<std::shared_ptr<AiService>> {
            auto compose = scope->aiService(id);
            co_return co_await std::move(compose);
        };
        // Hands out the scope's own session object, so the rules a test reads through the scope
        // are the ones the chat has changed.
        services.sessionScope = [this](QString id) { return scope->sessionScope(id); };
        // The real applier over an in-memory layer store; no user settings are loaded here.
        ChatPermissionUpdater real = makeChatPermissionUpdater(
            nullptr, layers, [this](const QString &id) { return scope->sessionScope(id); }, [] { return QString("user-1"); });
        // Records the update before passing it on. The list therefore shows what was attempted,
        // not what was stored, and an update whose storing fails still appears in it. The copy has
        // to be taken first, because the next line moves the update away.
        services.applyPermissionUpdate = [this, real](PermissionUpdate update, QString id) -> QCoro::Task<void> {
            applied.push_back(update);
            return real(std::move(update), std::move(id));
        };
        chats = std::make_unique<DurevudChatProviders>(std::move(services));
    }
    // The providers go first, because their services call into the scope through captured
    // pointers. The scope is then disposed of asynchronously, and that has to finish before the
    // object is freed.
    void TearDown() override {
        chats.reset();
        runTask(scope->dispose());
        scope.reset();
    }

    /// A conversation whose registry has the "Stamp" tool, which always asks and records what it ran with.
    DurevudChatSessionController *conversationWithStamp() {
        // Set before the tool is made, since its run hook and the tests ask by this id whether the
        // conversation's turn is held.
        id = runTask(store->createSession(std::nullopt));
        auto stamp = std::make_shared<test::FakeTool>("Stamp");
        stamp->schema = Json{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}};
        // Like a tool that asks itself, it lets an approved call through without asking again.
        stamp->permissions = [](const Json &input) -> PermissionDecision {
            // The marker is read from the call's input and counts as false when absent, so a call
            // without it raises an ask. The tool itself cannot tell who set the marker; keeping
            // the model's own out is the task of the code before it.
            if (input.value("confirmed", false)) return PermissionAllow{};
            PermissionAskConfirm ask;
            ask.title = "Stamp";
            ask.message = "stamp it?";
            return ask;
        };
        // Notes the input exactly as it arrives, host additions included, and whether the turn is
        // held at that very moment. Checking the hold after the call would be too late, because
        // the turn may have ended by then.
        stamp->run = [this](Json input) -> QCoro::Task<ToolOutcome> {
            ran.push_back(input);
            heldWhileRunning.push_back(chats->holdsTurn(id));
            // The word "stamped" is what the tests look for in results, requests and the
            // transcript. The tool name "Stamp" does not contain it, so a search that respects
            // case finds results only.
            co_return ToolOutcome::fromData(Json{{"stamped", input.value("n", 0)}});
        };
        scope->toolRegistry(id)->registerTool(stamp);
        DurevudChatSessionController *c = chats->controller(id);
        // Loading is asynchronous, and a message sent earlier would race with it. This is an
        // EXPECT because gtest's fatal assertions can only be used in functions returning void.
        EXPECT_TRUE(test::spinUntil([&] { return !c->loading(); })) << "the conversation loads";
        return c;
    }

    test::SessionFixture fixture;
    // Built from the fixture above it, so the two must stay in this order.
    std::shared_ptr<SessionStore> store{fixture.store(std::make_shared<test::MemoryMetadataCache>())};
    // Holds settings by source, project and user, which lets a test read back the exact layer a
    // rule was written to.
    std::shared_ptr<test::MemorySettingsStore> layers = std::make_shared<test::MemorySettingsStore>();
    test::ScriptedModelServer server;
    InMemoryAiSettings settings;
    std::unique_ptr<SignedInScope> scope;
    // Declared after the scope and so destroyed before it, the same order that TearDown follows.
    std::unique_ptr<DurevudChatProviders> chats;
    QString id;
    // One entry for each run of Stamp, in order. Its size is how the tests prove that a call ran
    // once or not at all.
    std::vector<Json> ran;
    std::vector<bool> heldWhileRunning;  // whether the conversation's turn was held as each call ran
    std::vector<PermissionUpdate> applied;
};

}  // namespace

// One answer settles the whole queue. Each waiting call still needs a result of its own in the
// transcript, but only the call on show carries the user's words.
TEST_F(TurnResumeTest, DenyingTheFirstOfThreeAsksRejectsAllAndAsksTheModelNothing) {
    DurevudChatSessionController *c = conversationWithStamp();
    server.enqueue(stampCalls({R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
    runTask(c->send(QStringLiteral("盖三个章")));
    ASSERT_TRUE(c->state().pendingPermission);
    EXPECT_EQ(c->state().pendingPermission->toolUseId, QString("s1"));
    EXPECT_EQ(c->pendingAsks().size(), 3u) << "the one on show and the two behind it";
    EXPECT_FALSE(c->state().isBusy);
    // The turn is over but waits for the answer: a copy from another device waits with it.
    EXPECT_TRUE(chats->activeTurns().isEmpty());
    EXPECT_TRUE(chats->holdsTurn(id));
    // Counted just before the answer, so the check compares with this number and does not depend
    // on how many requests the send itself took.
    const int requests = server.requests().size();

    // The reason is given once and belongs to s1. The loop below checks that s2 and s3 get the
    // general stop text instead.
    runTask(c->rejectPendingWithReason(QStringLiteral("换个办法")));
    EXPECT_EQ(server.requests().size(), requests) << "a refusal ends the turn without a model call";
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(c->pendingAsks().empty());
    EXPECT_EQ(c->state().pendingPermission, nullptr);
    EXPECT_FALSE(c->state().isBusy);
    EXPECT_FALSE(chats->holdsTurn(id)) << "the refusals are written: nothing waits any more";

    const MessageList &messages = c->state().messages;
    for (const char *call : {"s1", "s2", "s3"}) {
        const UserMessage *rejection = toolResultFor(messages, call);
        ASSERT_TRUE(rejection) << call;
        ASSERT_TRUE(rejection->toolUseResult);
        // A refusal is stored under the code UserCancelled and is not marked as an error, which
        // fits the card resolution, where the same code gives a rejection card without the error
        // mark.
        EXPECT_EQ(rejection->toolUseResult->value("error", std::string()), "UserCancelled");
        EXPECT_FALSE(rejection->isError);
        const QString text = QString::fromStdString(rejection->toolUseResult->value("message", std::string()));
        if (QString(call) == "s1")
            EXPECT_TRUE(text.endsWith("To tell you how to proceed, the user said:\n换个办法")) << text.toStdString();
        else
            EXPECT_TRUE(text.endsWith("STOP what you are doing and wait for the user to tell you how to proceed.")) << call;
    }
    // The transcript is written in the background, so the test polls for it. It asks for at least
    // three because the code could appear more than once in a single entry.
    ASSERT_TRUE(test::spinUntil([&] { return runTask(store->readRawJsonl(id)).count("UserCancelled") >= 3; }))
        << "the rejections are written to the transcript";

    // The same answer again finds no ask: nothing happens.
    runTask(c->rejectPendingWithReason(QStringLiteral("再说一次")));
    EXPECT_EQ(server.requests().size(), requests);
}

// The three calls take the three ways to allow: once, with the ask's own rule, and with an edited
// rule. The model is asked again only after the last answer, when all three calls have results.
TEST_F(TurnResumeTest, AllowingRunsEachCallOnceWithTheHostsMarkerAndAlwaysAllowStoresTheRule) {
    DurevudChatSessionController *c = conversationWithStamp();
    // The model tries to approve its own second call: that marker must not count.
    server.enqueue(stampCalls({R"({"n":1})", R"({"n":2,"confirmed":true,"path":"notes/a.txt"})", R"({"n":3})"}));
    runTask(c->send(QStringLiteral("盖三个章")));
    ASSERT_EQ(c->pendingAsks().size(), 3u) << "the model's own approval did not skip the ask";
    const int requests = server.requests().size();

    // Allow once: the first call runs, the second ask shows, the model is not asked yet.
    runTask(c->resolvePending(ConfirmPendingChoice::allowOnce));
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].value("n", 0), 1);
    // The scripted arguments of s1 hold no marker, so a true value here can only have been added
    // after the user allowed the call.
    EXPECT_EQ(ran[0].value("confirmed", false), true) << "the host sets the approval when it runs the call";
    ASSERT_TRUE(c->state().pendingPermission);
    EXPECT_EQ(c->state().pendingPermission->toolUseId, QString("s2"));
    EXPECT_FALSE(c->state().isBusy);
    // Two calls are still open, and their results must go to the model together with this one, so
    // the count may not change yet.
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_TRUE(chats->holdsTurn(id)) << "the next ask of the turn still waits";
    const UserMessage *first = toolResultFor(c->state().messages, "s1");
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->isError);
    EXPECT_TRUE(first->content.contains("stamped")) << first->content.toStdString();

    // Always allow where the engine suggests nothing: the ask's own rule (the tool with the
    // input's path) lands in the conversation's session rules.
    runTask(c->resolvePending(ConfirmPendingChoice::alwaysAllow));
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[1].value("n", 0), 2);
    EXPECT_TRUE(applied.empty()) << "nothing goes to a settings file";
    // A snapshot by value, which later answers cannot change under the checks.
    const PermissionRuleSet sessionRules = scope->sessionScope(id)->sessionRules->state();
    ASSERT_EQ(sessionRules.allow.size(), 1);
    EXPECT_EQ(sessionRules.allow[0], (PermissionRule{"Stamp", QStringLiteral("notes/a.txt")}));

    // Always allow with an edited rule: a user-settings rule. No user settings are loaded here,
    // so storing it fails: the call still runs, the turn goes on, and the failure shows.
    server.enqueue(textTurn("三个章都盖好了"));
    // The last argument is the rule text as the user edited it, with surrounding spaces. It
    // decides both the content and the destination: the update goes to the user's settings and not
    // to the session like the rule before.
    runTask(c->resolvePending(ConfirmPendingChoice::alwaysAllow, std::nullopt, std::nullopt, QStringLiteral("  n:*  ")));
    ASSERT_EQ(applied.size(), 1u);
    // Points into the recorded vector, so it would dangle if another update were added. No further
    // answer is given while it is in use.
    const auto *userRule = std::get_if<AddRulesUpdate>(&applied[0]);
    ASSERT_TRUE(userRule);
    EXPECT_TRUE(std::holds_alternative<UserSource>(userRule->source));
    ASSERT_EQ(userRule->rules.size(), 1);
    EXPECT_EQ(userRule->rules[0], (PermissionRule{"Stamp", QStringLiteral("n:*")})) << "the edited content, trimmed";
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(server.requests().size(), requests + 1) << "the last answer sends the model the three results";
    const Json lastRequest = server.requests().last().json;
    // The word appears once in each result, so three hits mean that the request carries the
    // results of all three calls, including the two that ran before this answer.
    EXPECT_EQ(QString::fromStdString(lastRequest.dump()).count("stamped"), 3);
    EXPECT_EQ(c->state().messages.back()->content(), QStringLiteral("三个章都盖好了"));
    // The error stands next to a finished reply: a failed save is reported but does not undo the
    // call or stop the model from being asked.
    ASSERT_TRUE(c->state().error);
    EXPECT_TRUE(c->state().error->text.contains("保存权限规则失败")) << c->state().error->text.toStdString();
    EXPECT_FALSE(c->state().isBusy);
    EXPECT_TRUE(chats->activeTurns().isEmpty());
    EXPECT_FALSE(chats->holdsTurn(id)) << "the resumed turn has ended";
}

// The answer arrives from inside a signal, while the turn that raised the ask is still busy. It
// must be kept and carried out once that turn ends, with no gap in which the conversation counts
// as free.
TEST_F(TurnResumeTest, AnAnswerGivenWhileTheAskingTurnRunsIsHeldUntilItEnds) {
    DurevudChatSessionController *c = conversationWithStamp();
    server.enqueue(stampCalls({R"({"n":7})"}));
    server.enqueue(textTurn("盖好了"));
    bool answered = false;
    // Connected before the message is sent, because the ask appears and must be answered during
    // that send.
    QObject::connect(c, &DurevudChatSessionController::stateChanged, c, [&](const ChatState &s) {
        // Requiring both a pending ask and a busy state picks the narrow window under test. Once
        // the turn has finished, the same answer would take the ordinary path.
        if (answered || !s.pendingPermission || !s.isBusy) return;
        // Set before the answer is given, since answering may change the state and call this
        // handler again.
        answered = true;  // the ask shows while the turn that raised it is still finishing
        // The returned task is dropped on purpose. A QCoro task starts at once and carries on by
        // itself, and waiting for it here would block the very turn that has to end first.
        c->resolvePending(ConfirmPendingChoice::allowOnce);
    });
    // Each time the turn stops being held, a copy another device sent meanwhile is merged: that
    // must happen once, after the answer, never while the held answer's call still runs.
    int letGo = 0;
    bool held = false;
    // Counts changes from held to free, not signals. If the asking turn ends while its answer
    // still waits, the conversation remains held and nothing is counted. Both signals are followed
    // because either an ended turn or a settled answer can be what frees it.
    const auto follow = [&] {
        if (held && !chats->holdsTurn(id)) ++letGo;
        held = chats->holdsTurn(id);
    };
    QObject::connect(chats.get(), &DurevudChatProviders::activeTurnsChanged, c, follow);
    QObject::connect(chats.get(), &DurevudChatProviders::awaitingAnswerChanged, c, follow);
    runTask(c->send(QStringLiteral("盖一个章")));
    ASSERT_TRUE(answered);
    // The send can return before the held answer is carried out, so the test waits for the call,
    // for the busy state to end and for the held answer to be gone.
    ASSERT_TRUE(test::spinUntil([&] { return ran.size() == 1 && !c->state().isBusy && !c->hasHeldAnswer(); }));
    EXPECT_EQ(ran[0].value("confirmed", false), true);
    ASSERT_TRUE(test::spinUntil([&] { return c->state().messages.back()->content() == QStringLiteral("盖好了"); }));
    EXPECT_EQ(heldWhileRunning, std::vector<bool>{true}) << "the held answer's call runs inside the turn";
    EXPECT_EQ(letGo, 1) << "the turn is let go once, when its answer is written";
    EXPECT_FALSE(chats->holdsTurn(id));
}

// A question is answered through submitChoice or dismissChoice. The first puts the answers into
// the call's result and resumes the turn, the second writes a refusal and leaves the model alone.
TEST_F(TurnResumeTest, ChoiceAsksResumeWithTheAnswersOrEndOnDismissal) {
    id = runTask(store->createSession(std::nullopt));
    DurevudChatSessionController *c = chats->controller(id);
    ASSERT_TRUE(test::spinUntil([&] { return !c->loading(); }));
    const QString questions =
        R"({"questions":[{"question":"Which fruit?","header":"Fruit","options":[{"label":"Apple","description":"red"},{"label":"Pear","description":"green"}]}]})";
    test::ScriptedTurn asking;
    // The scripted turn is queued twice, so both questions carry the id q1. This matters for the
    // search at the end.
    asking.toolCalls.append({"q1", "AskUserQuestion", {questions}});
    server.enqueue(asking);
    runTask(c->send(QStringLiteral("问我一个问题")));
    // Checks the kind of ask and not just that there is one, since a confirmation would also fill
    // this field.
    ASSERT_TRUE(std::dynamic_pointer_cast<const PendingChoicePermission>(c->state().pendingPermission));

    // A confirm answer does nothing while a question card is on show.
    runTask(c->confirmPending());
    ASSERT_TRUE(c->state().pendingPermission);

    server.enqueue(textTurn("你选了苹果"));
    // Both objects are keyed by the full question text: the first holds the chosen labels, the
    // second the notes. A key that differs from the question would not be matched to it by that
    // text.
    runTask(c->submitChoice(Json{{"Which fruit?", "Apple"}}, Json{{"Which fruit?", {{"notes", "要脆的"}}}}));
    const UserMessage *result = toolResultFor(c->state().messages, "q1");
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->toolUseResult);
    EXPECT_TRUE(envelopeOk(*result->toolUseResult)) << result->toolUseResult->dump();
    // The content is JSON text, so the quotes around question and answer are expected in escaped
    // form.
    EXPECT_TRUE(result->content.contains("User answered: \\\"Which fruit?\\\" = \\\"Apple\\\"")) << result->content.toStdString();
    EXPECT_TRUE(result->content.contains("要脆的"));
    EXPECT_EQ(c->state().messages.back()->content(), QStringLiteral("你选了苹果"));

    // Dismissing: the STOP rejection and no model call.
    server.enqueue(asking);
    runTask(c->send(QStringLiteral("再问一次")));
    ASSERT_TRUE(c->state().pendingPermission);
    const int requests = server.requests().size();
    runTask(c->dismissChoice());
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_EQ(c->state().pendingPermission, nullptr);
    // Looking up q1 by id alone would return the first, answered result. The loop therefore keeps
    // the last result for q1 whose envelope is not ok.
    const UserMessage *rejection = nullptr;
    for (const MessagePtr &m : c->state().messages)
        if (const auto *u = m->as<UserMessage>(); u && u->toolCallId == QString("q1") && u->toolUseResult &&
                                                  !envelopeOk(*u->toolUseResult))
            rejection = u;
    ASSERT_TRUE(rejection);
    EXPECT_EQ(rejection->toolUseResult->value("error", std::string()), "UserCancelled");
}

// Shows which rule each kind of answer leaves behind and where. The asks are fed to the controller
// as turn events, because that lets the test choose the explanation and rule content freely.
TEST_F(TurnResumeTest, RulesOfAnAnswerFollowTheAskAndItsSuggestions) {
    DurevudChatSessionController *c = conversationWithStamp();
    auto ask = [&](const QString &callId, const QString &arguments, std::optional<PermissionExplanation> explanation,
                   std::optional<QString> ruleContent) {
        auto assistant = std::make_shared<AssistantMessage>(
            std::vector<ContentBlock>{ToolUseBlock{callId, "Stamp", Json::parse(arguments.toStdString())}});
        auto working = std::make_shared<MessageList>(MessageList{assistant});
        // The message has to come first. The ask event carries the call id but not the arguments,
        // so the path for a rule must be found in the tool call of this message.
        c->onTurnEvent(AgentAssistantMessageEvent{assistant}, working, nullptr);
        c->onTurnEvent(AgentPermissionAskEvent{callId, "Stamp", PermissionAskConfirm{}, explanation, ruleContent}, working, nullptr);
    };
    // Returns a copy of the list as it is now, so each check has to call it again after an answer.
    auto sessionAllow = [&] { return scope->sessionScope(id)->sessionRules->state().allow; };

    // Allow once: the path of the call becomes a session rule; nothing without path or content.
    server.enqueue(textTurn("一"));
    ask("a1", R"({"n":1,"file_path":"/tmp/x.txt"})", std::nullopt, std::nullopt);
    runTask(c->resolvePending(ConfirmPendingChoice::allowOnce));
    ASSERT_EQ(sessionAllow().size(), 1);
    // A call allowed once still leaves a rule, but only in the session and only for its path:
    // file_path "/tmp/x.txt" gives Stamp with that content.
    EXPECT_EQ(sessionAllow()[0], (PermissionRule{"Stamp", QStringLiteral("/tmp/x.txt")}));
    server.enqueue(textTurn("二"));
    ask("a2", R"({"n":2})", std::nullopt, std::nullopt);
    runTask(c->resolvePending(ConfirmPendingChoice::allowOnce));
    EXPECT_EQ(sessionAllow().size(), 1) << "a rule without content is not remembered";

    // Always allow with a suggestion for the project's local settings: written to that layer.
    PermissionExplanation local;
    // Two suggestions with different destinations, one for the project's local layer and one for
    // the session's mode. A single "always allow" has to carry out both, in this order.
    local.suggestions.append(AddRulesUpdate{LocalSource{"proj-1"}, "allow", {PermissionRule{"Stamp", QStringLiteral("n:3")}}});
    local.suggestions.append(SetModeUpdate{SessionSource{}, PermissionMode::plan});
    server.enqueue(textTurn("三"));
    ask("a3", R"({"n":3})", local, std::nullopt);
    // The pointer belongs to the pending ask, which is replaced once it is answered, so everything
    // needed from it is read before the answer.
    const auto *shown = dynamic_cast<const PendingConfirmPermission *>(c->state().pendingPermission.get());
    ASSERT_TRUE(shown);
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(shown->suggestedUpdates[0].dump(),
              R"({"type":"add_rules","source":{"kind":"local","project_id":"proj-1"},"bucket":"allow","rules":[{"toolName":"Stamp","ruleContent":"n:3"}]})");
    runTask(c->resolvePending(ConfirmPendingChoice::alwaysAllow));
    const Json layer = layers->layers.value(test::MemorySettingsStore::key(SettingSource::localSettings, "proj-1", "user-1"));
    // In the settings layer a rule is one string, the tool name with the content in brackets, and
    // not the object form used for the suggestion.
    EXPECT_EQ(layer["permissions"]["allow"], Json::array({"Stamp(n:3)"})) << layer.dump();
    // Neither of the first two answers added an entry, because an ask's own session rule does not
    // pass through the applier. Both entries come from the suggestions.
    ASSERT_EQ(applied.size(), 2u);
    const auto *mode = std::get_if<SetModeUpdate>(&applied[1]);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->mode, PermissionMode::defaultMode) << "a suggested plan mode reads back as the default mode";
    EXPECT_EQ(ran.size(), 3u);
}

// Each row is checked in both directions, so a change to the writer alone or the reader alone
// fails. A rule without content leaves out the ruleContent key, as in the Read row, and session
// directories have no source.
TEST(PermissionUpdateJson, WritesAndReadsTheControllerForm) {
    using C = DurevudChatSessionController;
    const struct Case {
        const char *name;
        PermissionUpdate update;
        const char *json;
    } cases[] = {
        {"rules for the user", AddRulesUpdate{UserSource{}, "allow", {PermissionRule{"Bash", QStringLiteral("git commit:*")}}},
         R"({"type":"add_rules","source":{"kind":"user"},"bucket":"allow","rules":[{"toolName":"Bash","ruleContent":"git commit:*"}]})"},
        {"removal in a project", RemoveRulesUpdate{ProjectSource{"p"}, "deny", {PermissionRule{"Read", std::nullopt}}},
         R"({"type":"remove_rules","source":{"kind":"project","project_id":"p"},"bucket":"deny","rules":[{"toolName":"Read"}]})"},
        {"mode for the session", SetModeUpdate{SessionSource{}, PermissionMode::acceptEdits},
         R"({"type":"set_mode","source":{"kind":"session"},"mode":"acceptEdits"})"},
        {"session directories", AddSessionDirectoriesUpdate{{"/a", "/b"}}, R"({"type":"add_session_directories","paths":["/a","/b"]})"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(C::permissionUpdateToJson(c.update).dump(), std::string(c.json)) << c.name;
        EXPECT_EQ(C::updateFromJson(Json::parse(c.json)), std::optional<PermissionUpdate>(c.update)) << c.name;
    }
    // An unknown type gives no update at all, whereas the next check shows that a known type with
    // unusable details is filled in with defaults, including an empty rule list.
    EXPECT_EQ(C::updateFromJson(Json{{"type", "AddDirectoriesUpdate"}}), std::nullopt);
    EXPECT_EQ(C::updateFromJson(Json{{"type", "add_rules"}, {"source", {{"kind", "elsewhere"}}}}),
              std::optional<PermissionUpdate>(AddRulesUpdate{UserSource{}, "allow", {}}))
        << "an unknown source kind reads as the user's, a missing bucket as allow";
}

TEST(PermissionRuleFromPending, TakesContentPathOrDomain) {
    const struct Case {
        const char *tool;
        // Kept as raw text and not as Json, so that a row can hold input that does not parse.
        const char *input;
        std::optional<QString> content;
        std::optional<QString> expected;
    } cases[] = {
        {"Edit", R"({"file_path":"/a.txt"})", std::nullopt, QStringLiteral("/a.txt")},
        {"Glob", R"({"path":"/src"})", std::nullopt, QStringLiteral("/src")},
        {"WebFetch", R"({"url":"https://example.com/x"})", std::nullopt, QStringLiteral("domain:example.com")},
        {"Bash", R"({"command":"ls"})", QStringLiteral("ls:*"), QStringLiteral("ls:*")},
        {"Edit", "not json", std::nullopt, std::nullopt},
        {"Edit", "", std::nullopt, std::nullopt},
        {"Stamp", R"({"n":1})", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        PendingConfirmPermission pending;
        pending.toolName = c.tool;
        pending.inputJson = c.input;
        pending.suggestedRuleContent = c.content;
        // Called on the class, so the rule depends on the pending ask alone and needs no
        // conversation.
        const PermissionRule rule = DurevudChatSessionController::ruleFromPending(pending);
        EXPECT_EQ(rule.toolName, QString(c.tool));
        EXPECT_EQ(rule.ruleContent, c.expected) << c.tool << " " << c.input;
    }
}

// By the time the model refuses, the tool has already run. Its result must stay in the
// conversation and reach the transcript, or the record would hide something that really happened.
TEST_F(TurnResumeTest, AFailingModelCallAfterAnAllowedAnswerKeepsTheResultAndShowsTheError) {
    DurevudChatSessionController *c = conversationWithStamp();
    server.enqueue(stampCalls({R"({"n":5})"}));
    runTask(c->send(QStringLiteral("盖章")));
    ASSERT_TRUE(c->state().pendingPermission);
    test::ScriptedTurn refused;
    refused.httpStatus = 400;
    refused.errorBody = R"({"type":"error","error":{"type":"invalid_request_error","message":"bad request"}})";
    // Queued only after the first turn has ended, so that the failure meets the request that
    // follows the answer and not the one that raises the ask.
    server.enqueue(refused);
    runTask(c->confirmPending());
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_TRUE(toolResultFor(c->state().messages, "s1")) << "the tool's result stays";
    ASSERT_TRUE(c->state().error);
    EXPECT_FALSE(c->state().isBusy);
    EXPECT_TRUE(chats->activeTurns().isEmpty());
    // The write happens in the background, so the file is polled. The check on the state above
    // would not notice a result that was shown but never stored.
    ASSERT_TRUE(test::spinUntil([&] { return runTask(store->readRawJsonl(id)).contains("stamped"); }))
        << "and is written to the transcript";
}

// A sub-agent waits for a plain yes or no, so its answer completes that wait and does not resume a
// turn: no Stamp call runs here and no request reaches the server. Only one such ask can be open,
// and a newer one refuses the older.
TEST_F(TurnResumeTest, ASubagentAskIsAnsweredDirectlyAndANewerOneReplacesIt) {
    DurevudChatSessionController *c = conversationWithStamp();
    PermissionAskConfirm confirm;
    confirm.title = QStringLiteral("Sub-agent wants to run");
    std::optional<bool> first;
    std::optional<bool> second;
    // Stores the answer once the task completes, which lets the test go on while the ask is open.
    // The task is moved into the coroutine's frame, but the result is written through a reference,
    // so each optional must outlive its wait.
    auto wait = [](QCoro::Task<bool> task, std::optional<bool> &into) -> QCoro::Task<void> {
        into = co_await std::move(task);
    };
    auto w1 = wait(c->handleSubagentAsk("Bash", R"({"command":"ls"})", confirm, std::nullopt, std::nullopt), first);
    // No event loop has to run before this check, because a QCoro task starts at once and has put
    // the ask on show by the time it first waits.
    ASSERT_TRUE(c->state().pendingPermission);
    // These asks get an id of their own with a fixed prefix, as they belong to no tool call in
    // this conversation's messages.
    EXPECT_TRUE(c->state().pendingPermission->toolUseId.startsWith("subagent-"));
    EXPECT_TRUE(c->pendingAsks().empty()) << "a sub-agent's ask stays out of the queue";

    auto w2 = wait(c->handleSubagentAsk("Bash", R"({"command":"pwd"})", confirm, std::nullopt, std::nullopt), second);
    // The outcome of the spin is not checked here; on a timeout the optional is still empty and
    // the next line fails.
    test::spinUntil([&] { return first.has_value(); });
    EXPECT_EQ(first, std::optional<bool>(false)) << "the older ask is answered with a refusal";
    runTask(c->resolvePending(ConfirmPendingChoice::allowOnce));
    test::spinUntil([&] { return second.has_value(); });
    EXPECT_EQ(second, std::optional<bool>(true));
    EXPECT_EQ(c->state().pendingPermission, nullptr);
    EXPECT_FALSE(chats->holdsTurn(id)) << "a sub-agent's answer leaves nothing waiting";
    EXPECT_TRUE(ran.empty()) << "the sub-agent runs its own call";
    EXPECT_EQ(server.requests().size(), 0);
    PermissionAskChoice choice;
    std::optional<bool> third;
    // A question is refused without being shown, so the answer is there as soon as the call
    // returns and no spinning is needed.
    auto w3 = wait(c->handleSubagentAsk("AskUserQuestion", "{}", choice, std::nullopt, std::nullopt), third);
    EXPECT_EQ(third, std::optional<bool>(false)) << "only confirmations are put to the user for a sub-agent";
}

// A sub-agent reaches the user through a handler on the shared session scope, and running a turn
// is what puts the chat behind it. Whether it was installed can therefore only be checked after
// the first send.
TEST_F(TurnResumeTest, TheOpenChatAnswersTheSubagentAsksOfItsConversation) {
    DurevudChatSessionController *c = conversationWithStamp();
    std::shared_ptr<SessionScope> session = scope->sessionScope(id);
    EXPECT_FALSE(session->subagentAskHandler) << "nothing answers before the chat has run a turn";
    server.enqueue(textTurn("好"));
    runTask(c->send(QStringLiteral("你好")));
    ASSERT_TRUE(session->subagentAskHandler) << "a turn installs the chat as the sub-agents' asker";

    PermissionAskConfirm confirm;
    confirm.title = QStringLiteral("Sub-agent wants to run");
    std::optional<bool> answer;
    auto wait = [](QCoro::Task<bool> task, std::optional<bool> &into) -> QCoro::Task<void> {
        into = co_await std::move(task);
    };
    // Calls the handler the way a sub-agent would, without touching the controller, to show that
    // the two are connected.
    auto asking = wait(session->subagentAskHandler("Bash", R"({"command":"ls"})", confirm, std::nullopt, std::nullopt), answer);
    ASSERT_TRUE(c->state().pendingPermission) << "the ask shows in the chat";
    runTask(c->resolvePending(ConfirmPendingChoice::deny));
    ASSERT_TRUE(test::spinUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, std::optional<bool>(false));
}

// Approving a plan is an allow that also adds to the call's input. The approval, the mode and the
// edited text all reach the tool as extra keys beside its own arguments.
TEST_F(TurnResumeTest, APlanApprovalRunsTheCallWithTheChosenModeAndTheAnswersTexts) {
    DurevudChatSessionController *c = conversationWithStamp();
    auto assistant = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{ToolUseBlock{"p1", "Stamp", Json{{"n", 9}}}});
    auto working = std::make_shared<MessageList>(MessageList{assistant});
    PermissionAskConfirm ask;
    // Each extra approval pairs a label for the user with the mode to start in. The chosen one is
    // handed back whole, so its mode does not have to be worked out from the label.
    ask.extraApprovals = {PlanExitApproval{QStringLiteral("以 Accept Edits 开始"), PermissionMode::acceptEdits}};
    c->onTurnEvent(AgentAssistantMessageEvent{assistant}, working, nullptr);
    c->onTurnEvent(AgentPermissionAskEvent{"p1", "Stamp", ask, std::nullopt, std::nullopt}, working, nullptr);
    server.enqueue(textTurn("开始改"));
    // The second argument is the feedback and the third the edited plan. Feedback of spaces alone
    // counts as none, so its key must be absent and not empty.
    runTask(c->resolvePlanApproval(ask.extraApprovals[0], QStringLiteral("   "), QStringLiteral("新计划")));
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].value("confirmed", false), true);
    // The mode travels as its text name, since the input is JSON.
    EXPECT_EQ(ran[0].value("mode_choice", std::string()), "acceptEdits");
    EXPECT_EQ(ran[0].value("edited_plan", std::string()), "新计划");
    EXPECT_FALSE(ran[0].contains("accept_feedback")) << "blank feedback is not sent";
    EXPECT_EQ(c->state().messages.back()->content(), QStringLiteral("开始改"));
}

}  // namespace TL_UNITY_ID
