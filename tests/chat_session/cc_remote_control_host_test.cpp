// The remote-control host: what another device of the same user may do to this device's
// conversations. In memory: who is listened to, the snapshot and the deltas, the switch, the
// local confirmation that "!" input and slash commands need, and answers and cancels taken only
// from attached devices. Over the real backend: a second device with the hosted service's
// JavaScript client finds the host by presence, lists the sessions, attaches, types, answers and
// cancels; two devices of this application see each other; a client of another user cannot join.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_remote_control_host.h"
#include "chat_session/cc_session_store_repository.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/realtime_client.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_test_support.h"
#include "support/backend_suite.h"
#include "support/coro_test.h"
#include "support/peer_required.h"
#include "utils/host_platform.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

/// The channel as the host sees it, with a fixed presence list and every sent signal kept.
class RecordingRemoteService : public RemoteControlService {
public:
    // This is the host's own device id. A signal has to be addressed to it or to nobody, and one
    // that names it as the sender is dropped.
    QString mine = "desk-1";
    // Presence is keyed by device id. Tests add entries to bring in a second device, since the
    // host ignores senders that are not listed here.
    Json present = Json{{"phone-1", {{"device_id", "phone-1"}, {"name", "手机"}}}};
    std::vector<RemoteSignal> sent;
    bool started = false;
    void start() override { started = true; }
    void stop() override { started = false; }
    // The type is put into a copy of the fields, so a recorded payload has the same shape as a
    // signal received from the channel.
    void sendSignal(const QString &type, const Json &fields) override {
        Json payload = fields;
        payload["type"] = type;
        sent.push_back({type, payload});
    }
    Json presence() const override { return present; }
    QString deviceId() const override { return mine; }
    // Returns copies of what was sent up to now. Signals sent later do not appear in an earlier
    // result, so a test calls it again after each step.
    std::vector<Json> sentOf(const QString &type) const {
        std::vector<Json> out;
        for (const auto &s : sent)
            if (s.type == type) out.push_back(s.payload);
        return out;
    }
};

// One call of the host's sendInput callback, recorded with the device it was attributed to. The
// in-memory tests and the backend test both use it.
struct SentInput {
    QString conversationId, text, deviceId, deviceName;
};

// Puts a real handler between the recording channel and callbacks that only write down what they
// were asked to do. Tests feed signals in with receive() and then compare the recorded inputs,
// answers, cancels and sent signals.
class RemoteHostTest : public ::testing::Test {
protected:
    test::SessionFixture fixture;
    // The order of these members matters: the store is made from the fixture and the repository
    // from the store. The host is declared after the chats and the service it points to, so it is
    // destroyed before them.
    std::shared_ptr<SessionStore> store{fixture.store()};
    std::shared_ptr<SessionStoreDurevudChatRepository> repo =
        std::make_shared<SessionStoreDurevudChatRepository>(store, nullptr, "user-1");
    std::unique_ptr<DurevudChatProviders> chats;
    RecordingRemoteService service;
    // The host reads this through a callback on each question, so a test can flip the switch in
    // the middle without building a new host.
    bool allowed = true;
    QString controlledBy;
    std::vector<SentInput> inputs;
    QStringList resolutions;
    QStringList cancels;
    std::vector<RemoteConfirmation> asked;
    std::optional<bool> answer;  // none: nobody to ask at this machine
    std::unique_ptr<RemoteHostHandler> host;
    bool stubAnswers = true;  // false: answers go to the conversation's controller

    void SetUp() override {
        ChatSessionServices s;
        s.repository = repo;
        s.sessionStore = store;
        s.signedInUserId = [] { return std::optional<QString>("user-1"); };
        chats = std::make_unique<DurevudChatProviders>(std::move(s));
        makeHost();
    }
    // Builds the host from the current values of answer and stubAnswers. Which callbacks are set
    // is decided here, so a test that changes whether one of them exists must call this again.
    void makeHost() {
        RemoteHostServices s;
        s.chats = chats.get();
        s.sessionStore = store;
        s.allowRemoteControl = [this] { return allowed; };
        s.setControlledBy = [this](const QString &name) { controlledBy = name; };
        s.sendInput = [this](QString id, QString text, QString device, QString name) {
            inputs.push_back({id, text, device, name});
        };
        s.cancelTurn = [this](QString id) { cancels << id; };
        // Without these two callbacks the host has to bring a remote answer to the conversation's
        // own controller, which is the path the denial test takes.
        if (stubAnswers) {
            s.resolveConfirm = [this](QString id, bool allow) { resolutions << id + (allow ? ":allow" : ":deny"); };
            s.resolveChoice = [this](QString id, std::optional<QHash<QString, QString>> answers) {
                // QHash has no defined order, so the joined text is predictable only for a single
                // pair; the tests send no more than one.
                QStringList pairs;
                if (answers)
                    for (auto it = answers->begin(); it != answers->end(); ++it) pairs << it.key() + "=" + it.value();
                resolutions << id + (answers ? ":answers " + pairs.join(",") : QString(":dismiss"));
            };
        }
        // Leaving the callback unset stands for a machine with nobody to ask, which is a different
        // case from a user who says no.
        if (answer)
            s.confirmLocally = [this](RemoteConfirmation r) -> QCoro::Task<bool> {
                asked.push_back(r);
                co_return *answer;
            };
        host = std::make_unique<RemoteHostHandler>(&service, std::move(s));
    }
    // Stores a new conversation with the user messages m0, m1 and so on, so a message's text tells
    // its index: conversation(35) ends with m34.
    QString conversation(int messages) {
        const QString id = runTask(repo->create(std::nullopt, "user-1")).id;
        MessageList list;
        for (int i = 0; i < messages; ++i) list.push_back(test::userMsg(QStringLiteral("m%1").arg(i), i));
        runTask(repo->appendMessages(id, list));
        return id;
    }
    void receive(const QString &type, Json fields) {
        // The phone is the sender unless the test names another device, so most signals come from
        // a device that is present.
        if (!fields.contains("from")) fields["from"] = "phone-1";
        fields["type"] = type;
        // The handler's coroutine runs to its end here, so a test can check the recorded effects
        // right after the call.
        runTask(host->handle(RemoteSignal{type, fields}));
    }
};

}  // namespace

TEST_F(RemoteHostTest, ShellInputAndSlashCommandsRunOnlyAfterALocalConfirmation) {
    const QString id = conversation(2);
    // Nobody to ask: refused.
    receive("input", {{"session_id", id}, {"text", "!rm -rf ~/notes"}});
    // The leading space shows that a slash command is recognised even when it does not start at
    // the first character.
    receive("input", {{"session_id", id}, {"text", " /compact"}});
    EXPECT_TRUE(inputs.empty());
    EXPECT_EQ(controlledBy, QString());

    // The user here says no, then yes.
    answer = false;
    // The host made in SetUp has no confirmation callback, as answer was empty then. A new one is
    // needed for the question to be asked at all.
    makeHost();
    receive("input", {{"session_id", id}, {"text", "!ls"}});
    EXPECT_TRUE(inputs.empty());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, RemoteConfirmation::Kind::shellInput);
    EXPECT_EQ(asked[0].deviceName, QString("手机"));
    EXPECT_EQ(asked[0].text, QString("!ls"));

    answer = true;
    makeHost();
    receive("input", {{"session_id", id}, {"text", "/compact"}});
    ASSERT_EQ(inputs.size(), 1u);
    // The kind tells the person at this machine what is being asked for. Two questions have been
    // recorded by now, one for "!ls" and one for "/compact".
    EXPECT_EQ(asked.back().kind, RemoteConfirmation::Kind::slashCommand);

    // Plain text needs no one here; the sender is named by its presence, not by the payload.
    receive("input", {{"session_id", id}, {"text", "你好"}, {"from_name", "spoofed"}});
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[1].text, QString("你好"));
    EXPECT_EQ(inputs[1].deviceId, QString("phone-1"));
    EXPECT_EQ(inputs[1].deviceName, QString("手机"));
    EXPECT_EQ(controlledBy, QString("手机"));
    EXPECT_EQ(asked.size(), 2u) << "plain text asked nobody";
}

TEST_F(RemoteHostTest, AnswersAndCancelsComeOnlyFromADeviceAttachedToTheConversation) {
    const QString id = conversation(1);
    const QString other = conversation(1);
    // The tablet has to be present, or its signals would be dropped as coming from an unknown
    // device and the attachment rule would not be tested.
    service.present["tablet-1"] = Json{{"device_id", "tablet-1"}, {"name", "平板"}};
    // Not attached yet, attached to another conversation, or another present device: ignored.
    receive("permission_resolution", {{"session_id", id}, {"kind", "confirm"}, {"choice", "allow"}});
    receive("cancel_turn", {{"session_id", id}});
    // This attachment is to the other conversation and must not give the tablet a say in the first
    // one.
    receive("attach", {{"session_id", other}, {"from", "tablet-1"}});
    receive("permission_resolution", {{"session_id", id}, {"kind", "confirm"}, {"choice", "allow"}, {"from", "tablet-1"}});
    receive("cancel_turn", {{"session_id", id}, {"from", "tablet-1"}});
    EXPECT_TRUE(resolutions.isEmpty());
    EXPECT_TRUE(cancels.isEmpty());

    receive("attach", {{"session_id", id}});
    // Of the eight resolutions from here on, five have an effect, in this order: allow, deny, one
    // answer, no answers, and dismissal. The last three are malformed and leave nothing behind.
    receive("permission_resolution", {{"session_id", id}, {"kind", "confirm"}, {"choice", "allow"}});
    // A choice the host does not know counts as a denial, so an unclear answer never lets a tool
    // run.
    receive("permission_resolution", {{"session_id", id}, {"kind", "confirm"}, {"choice", "maybe"}});
    receive("permission_resolution", {{"session_id", id}, {"kind", "choice"}, {"answers", {{"颜色", "绿"}}}});
    // Not dismissed and without answers is still a valid reply: it resolves the choice with an
    // empty set of answers.
    receive("permission_resolution", {{"session_id", id}, {"kind", "choice"}, {"dismissed", false}});
    receive("permission_resolution", {{"session_id", id}, {"kind", "choice"}, {"dismissed", true}});
    // A number as an answer, a string for the dismissed flag and an unknown kind are each ignored
    // as a whole. The ask stays open for a proper answer and is not denied.
    receive("permission_resolution", {{"session_id", id}, {"kind", "choice"}, {"answers", {{"颜色", 5}}}});
    receive("permission_resolution", {{"session_id", id}, {"kind", "choice"}, {"dismissed", "yes"}});
    receive("permission_resolution", {{"session_id", id}, {"kind", "other"}});
    receive("cancel_turn", {{"session_id", id}});
    EXPECT_EQ(resolutions, QStringList({id + ":allow", id + ":deny", id + ":answers 颜色=绿", id + ":answers ", id + ":dismiss"}));
    EXPECT_EQ(cancels, QStringList{id});
    EXPECT_TRUE(asked.empty()) << "answers from the attached device need nobody here";

    // After detaching, the device answers nothing any more.
    receive("detach", {{"session_id", id}});
    // The same signal was accepted a moment ago, so the unchanged list shows that the detach alone
    // took the right away.
    receive("cancel_turn", {{"session_id", id}});
    EXPECT_EQ(cancels, QStringList{id});
}

TEST_F(RemoteHostTest, ARemoteDenialAnswersTheConversationsAsk) {
    const QString id = conversation(1);
    // Both this flag and the new host are needed: the stub callbacks are chosen when the host is
    // built.
    stubAnswers = false;
    makeHost();
    receive("attach", {{"session_id", id}});
    DurevudChatSessionController *c = chats->controller(id);
    // The controller loads the conversation by itself; the events are fed in once that is done, so
    // the load cannot overlap with the state they create.
    ASSERT_TRUE(test::spinUntil([&] { return !c->loading(); }));
    // The ask is for the tool call "t1" in this assistant message. The message goes in first, so
    // the call is already known when the ask that names it arrives.
    auto assistant = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{ToolUseBlock{"t1", "Bash", Json{{"command", "ls"}}}});
    auto working = std::make_shared<MessageList>(MessageList{assistant});
    // The events are handed to the controller directly, which brings it to a pending ask without a
    // model or a running turn.
    c->onTurnEvent(AgentAssistantMessageEvent{assistant}, working, nullptr);
    c->onTurnEvent(AgentPermissionAskEvent{"t1", "Bash", PermissionAskConfirm{}, std::nullopt, std::nullopt}, working, nullptr);
    ASSERT_TRUE(c->state().pendingPermission);

    receive("permission_resolution", {{"session_id", id}, {"kind", "confirm"}, {"choice", "deny"}});
    EXPECT_TRUE(test::spinUntil([&] { return !c->state().pendingPermission; })) << "the controller took the denial";
    EXPECT_FALSE(c->state().isBusy);
}

TEST_F(RemoteHostTest, SignalsFromAbsentDevicesOtherAddresseesOrWithoutTheSwitchAreDropped) {
    const QString id = conversation(2);
    // Each row is an input signal with one thing changed or missing, so a row that gets through
    // points at the rule that let it pass.
    const struct {
        const char *name;
        Json fields;
    } dropped[] = {
        {"a sender not on the channel", {{"session_id", id}, {"text", "hi"}, {"from", "ghost"}}},
        {"addressed to another device", {{"session_id", id}, {"text", "hi"}, {"to", "laptop-2"}}},
        {"this device as sender", {{"session_id", id}, {"text", "hi"}, {"from", "desk-1"}}},
        {"a text of the wrong kind", {{"session_id", id}, {"text", 42}}},
        {"no conversation", {{"text", "hi"}}},
    };
    for (const auto &c : dropped) {
        SCOPED_TRACE(c.name);
        receive("input", c.fields);
        EXPECT_TRUE(inputs.empty());
        // A dropped signal is not answered either, so the sender cannot tell from a reply why
        // nothing happened.
        EXPECT_TRUE(service.sent.empty());
    }

    // Addressed to this device, or to nobody: taken.
    receive("input", {{"session_id", id}, {"text", "to me"}, {"to", "desk-1"}});
    // A null addressee is treated like a missing one: the signal is meant for whoever hosts the
    // conversation.
    receive("input", {{"session_id", id}, {"text", "to all"}, {"to", nullptr}});
    ASSERT_EQ(inputs.size(), 2u);

    // Switched off while attached: everything but "detach" is ignored.
    receive("attach", {{"session_id", id}});
    // The attach has already produced a snapshot, which would hide whether anything is sent after
    // the switch goes off.
    service.sent.clear();
    inputs.clear();
    allowed = false;
    receive("input", {{"session_id", id}, {"text", "hi"}});
    receive("attach", {{"session_id", id}});
    receive("list_sessions", {{"to", "desk-1"}});
    receive("cancel_turn", {{"session_id", id}});
    receive("permission_resolution", {{"session_id", id}, {"kind", "confirm"}, {"choice", "allow"}});
    EXPECT_TRUE(inputs.empty());
    EXPECT_TRUE(cancels.isEmpty());
    EXPECT_TRUE(resolutions.isEmpty());
    EXPECT_TRUE(service.sent.empty());
    // Detaching still works, so a device that was watching when the switch went off does not stay
    // on the list.
    receive("detach", {{"session_id", id}});
    EXPECT_TRUE(host->watchers(id).isEmpty());
}

TEST_F(RemoteHostTest, AttachSendsTheLastTwentyMessagesThenDeltasAndDetachLetsGo) {
    const QString big = conversation(35);
    receive("attach", {{"session_id", big}});
    auto snapshots = service.sentOf("snapshot");
    ASSERT_EQ(snapshots.size(), 1u);
    // The index is the position of the first message sent: 35 messages less the last 20 gives 15,
    // so the snapshot runs from m15 to m34.
    EXPECT_EQ(snapshots[0]["index"], 15);
    ASSERT_EQ(snapshots[0]["messages"].size(), 20u);
    EXPECT_EQ(snapshots[0]["messages"][0]["content"], "m15");
    EXPECT_EQ(snapshots[0]["messages"][19]["content"], "m34");
    EXPECT_EQ(snapshots[0]["to"], "phone-1");
    EXPECT_EQ(host->attachedSessions(), QSet<QString>{big});
    EXPECT_EQ(controlledBy, QString("手机"));

    const QString small = conversation(12);
    // This entry has no name, which shows that a device can attach without one.
    service.present["tablet-1"] = Json{{"device_id", "tablet-1"}};
    receive("attach", {{"session_id", small}});
    receive("attach", {{"session_id", small}, {"from", "tablet-1"}});
    snapshots = service.sentOf("snapshot");
    // The recorded list is cumulative: the first snapshot is for the big conversation, the next
    // two for the phone and the tablet on the small one.
    ASSERT_EQ(snapshots.size(), 3u);
    // With 12 messages, fewer than the limit of 20, the whole conversation is sent and the index
    // is 0.
    EXPECT_EQ(snapshots[1]["index"], 0);
    EXPECT_EQ(snapshots[1]["messages"].size(), 12u);
    EXPECT_EQ(host->watchers(small), QSet<QString>({"phone-1", "tablet-1"}));

    // A new message reaches both watchers as one delta from the old count.
    service.sent.clear();
    // The message is added through the controller of the same providers the host was given; it is
    // the host that notices the change and sends it on.
    DurevudChatSessionController *c = chats->controller(small);
    c->appendMessage(test::userMsg("new one", 100));
    auto deltas = service.sentOf("delta");
    ASSERT_EQ(deltas.size(), 2u);
    for (const Json &d : deltas) {
        // The index equals the number of messages the watchers already have, 12, so a receiver
        // knows where the new one goes and can tell if it missed something.
        EXPECT_EQ(d["index"], 12);
        ASSERT_EQ(d["messages"].size(), 1u);
        EXPECT_EQ(d["messages"][0]["content"], "new one");
    }

    // Detach: the last watcher's leave takes the conversation out of the attached set, whatever
    // the switch says.
    allowed = false;
    receive("detach", {{"session_id", small}});
    // The watchers are counted per device, so the phone's leave keeps the conversation attached
    // for the tablet.
    EXPECT_EQ(host->watchers(small), QSet<QString>{"tablet-1"});
    receive("detach", {{"session_id", small}, {"from", "tablet-1"}});
    EXPECT_FALSE(host->attachedSessions().contains(small));
    EXPECT_EQ(controlledBy, QString());
    EXPECT_TRUE(host->isListening(small)) << "the listener stays for a later attach";
}

TEST_F(RemoteHostTest, InputForAnotherDevicesConversationIsAnsweredBusy) {
    const QString own = conversation(2);
    const QString forkId = runTask(store->forkSession(own));
    // Rewrite the fork's source device: it now belongs to another device.
    const QString file = fixture.file("default-sandbox", forkId);
    // The device id is replaced in the stored session file itself, so the host finds the foreign
    // owner the way it would after the file came from another device.
    QByteArray bytes = test::SessionFixture::readFile(file);
    const QString mine = runTask(store->deviceId());
    bytes.replace(mine.toUtf8(), QByteArray("other-device-0000000000000000000"));
    test::SessionFixture::writeFile(file, bytes);

    receive("input", {{"session_id", forkId}, {"text", "hi"}});
    EXPECT_TRUE(inputs.empty());
    const auto busy = service.sentOf("busy");
    ASSERT_EQ(busy.size(), 1u);
    // The refusal goes back with a reason and only to the sender, unlike dropped signals, which
    // get no reply.
    EXPECT_EQ(busy[0]["reason"], "foreign_session");
    EXPECT_EQ(busy[0]["to"], "phone-1");
    EXPECT_EQ(busy[0]["session_id"], forkId.toStdString());
}

TEST(RemoteControlSwitchesTest, SettersTakeEffectAtOnceAndAreStoredOnlyWhenTheStoreCan) {
    QTemporaryDir dir;
    Preferences prefs(dir.filePath("preferences.json"));
    RemoteControlSwitches switches(prefs);
    int changes = 0;
    QObject::connect(&switches, &RemoteControlSwitches::changed, [&] { ++changes; });
    switches.load();
    EXPECT_FALSE(switches.allowRemoteControl()) << "off on a fresh installation";
    EXPECT_FALSE(switches.allowOutgoingRemoteControl());

    switches.setAllowRemoteControl(true);
    switches.setAllowOutgoingRemoteControl(true);
    EXPECT_EQ(changes, 2);
    // A second Preferences object on the same path reads the file anew, so the values are shown to
    // be on disk and not just in the first object's memory.
    Preferences reread(dir.filePath("preferences.json"));
    EXPECT_EQ(reread.getBool("allow_remote_control_v1"), true);
    EXPECT_EQ(reread.getBool("allow_outgoing_remote_control_v1"), true);

    // A store that cannot be written: the switch still moves, and a restart loads what was kept.
    QFile blocker(dir.filePath("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Preferences unwritable(dir.filePath("blocked/preferences.json"));
    RemoteControlSwitches failing(unwritable);
    failing.setAllowOutgoingRemoteControl(true);
    EXPECT_TRUE(failing.allowOutgoingRemoteControl());
    // The new switches use the same Preferences object as the failing ones. Reading false
    // therefore also shows that the failed write left no value behind in that object.
    RemoteControlSwitches restarted(unwritable);
    restarted.load();
    EXPECT_FALSE(restarted.allowOutgoingRemoteControl());
}

TEST(RemoteDeviceNameTest, FirstPresentValueWithTextElseThePlatformName) {
    const QString fallback = HostPlatform::name();
    // The rows fix the order name, model, computerName, hostName. Presence decides and not
    // content: an empty name ends the search and gives the platform name even with the model "X1"
    // at hand, while a null value counts as absent and lets "X1" win.
    const struct {
        const char *what;
        QVariantMap info;
        QString name;
    } cases[] = {
        {"name first", {{"name", "书房电脑"}, {"model", "X1"}}, "书房电脑"},
        {"model when no name", {{"model", "X1"}, {"hostName", "desk"}}, "X1"},
        {"computer name", {{"computerName", "DESK-PC"}, {"hostName", "desk"}}, "DESK-PC"},
        {"host name last", {{"hostName", "desk"}}, "desk"},
        {"an empty name does not fall through", {{"name", ""}, {"model", "X1"}}, fallback},
        {"a null name is skipped", {{"name", QVariant()}, {"model", "X1"}}, "X1"},
        {"nothing known", {}, fallback},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(resolveRemoteDeviceName(c.info), c.name);
    }
}

#ifdef TL_TEST_HAS_BACKEND
namespace {

// Adds to the shared backend suite a way to run the JavaScript client as a separate process, which
// plays the other device in these tests.
class RemoteHostOverBackendTest : public test::BackendSuite {
protected:
    static QString peerDir() { return tl::test::sourceDir() + "/tests/chat_session/remote_peer"; }

    /// Runs the peer to its end while this event loop keeps serving the host; its JSON line.
    Json runPeer(const QStringList &args) {
        QProcess node;
        node.setWorkingDirectory(peerDir());
        node.start(QStandardPaths::findExecutable("node"), QStringList{peerDir() + "/peer.mjs"} + args);
        // The process is polled from the running event loop. A blocking wait would stop the host
        // from answering the peer, and both sides would stand still until the timeout.
        EXPECT_TRUE(test::spinUntil([&] { return node.state() == QProcess::NotRunning; }, 60000));
        const QByteArray out = node.readAllStandardOutput();
        // Only the last line is parsed, so the peer may print other lines first: from "note" and
        // then {"a":1} the object is taken.
        const auto parsed = parseJson(QString::fromUtf8(out).trimmed().section('\n', -1));
        EXPECT_TRUE(parsed) << out.toStdString() << node.readAllStandardError().toStdString();
        // Output that cannot be parsed becomes an empty object, so the caller goes on to failing
        // comparisons instead of reading a missing value.
        return parsed.value_or(Json::object());
    }
};

}  // namespace

TEST_F(RemoteHostOverBackendTest, ASecondDeviceOfTheUserBrowsesAndAttachesAnotherUserCannotJoin) {
    if (QStandardPaths::findExecutable("node").isEmpty() || !QFileInfo::exists(peerDir() + "/node_modules/@supabase/supabase-js"))
        TL_PEER_MISSING() << "node or the peer's npm packages (scripts/install-deps.sh) are missing";
    // The process id in the address gives each run an account of its own, so signing up does not
    // collide with one left by an earlier run.
    const QString email = QStringLiteral("remote-host-%1@example.test").arg(QCoreApplication::applicationPid());
    BackendClient desk(config, QString());
    const AuthSession session = runTask(desk.signUp(email, "pw-remote-123"));
    const QString uid = session.user.id;

    test::SessionFixture fixture;
    std::shared_ptr<SessionStore> store = fixture.store(nullptr, uid);
    auto repo = std::make_shared<SessionStoreDurevudChatRepository>(store, nullptr, uid);
    ChatSessionServices s;
    s.repository = repo;
    s.sessionStore = store;
    DurevudChatProviders chats(std::move(s));
    const QString id = runTask(repo->create(std::nullopt, uid)).id;
    MessageList list;
    // With 25 messages and a limit of 20, the snapshot has to start at index 5, which the checks
    // on m5 and m24 rely on.
    for (int i = 0; i < 25; ++i) list.push_back(test::userMsg(QStringLiteral("m%1").arg(i), i));
    runTask(repo->appendMessages(id, list));
    runTask(repo->rename(id, "远程测试"));

    const QString deviceId = runTask(store->deviceId());
    RealtimeRemoteControlService service(desk.realtime(), uid, deviceId, "桌面电脑");
    std::vector<SentInput> inputs;
    QStringList answered;
    RemoteHostServices hs;
    hs.chats = &chats;
    hs.sessionStore = store;
    // The switch is on, but no local confirmation callback is set, so plain text passes and a "!"
    // command does not.
    hs.allowRemoteControl = [] { return true; };
    hs.sendInput = [&inputs](QString conv, QString text, QString device, QString name) {
        inputs.push_back({conv, text, device, name});
    };
    hs.resolveConfirm = [&answered](QString conv, bool allow) { answered << conv + (allow ? ":allow" : ":deny"); };
    hs.cancelTurn = [&answered](QString conv) { answered << conv + ":cancel"; };
    RemoteHostHandler host(&service, std::move(hs));
    // The peer finds the host by presence, so it is started only after the host's channel is
    // joined. The test never calls start() on the service itself.
    ASSERT_TRUE(test::spinUntil([&] { return service.isJoined(); }, 10000));

    const Json seen = runPeer({"drive", config.url, config.publishableKey, email, "pw-remote-123", deviceId, id});
    // An error reported by the peer ends the test here, with the whole output shown, before the
    // checks that would fail because of it.
    ASSERT_FALSE(seen.contains("error")) << seen.dump();
    EXPECT_EQ(seen["hostPresence"], Json({{"device_id", deviceId.toStdString()}, {"name", "桌面电脑"}}));
    EXPECT_LT(seen["listMs"].get<int>(), 5000);
    const Json sessions = seen["sessionList"]["sessions"];
    ASSERT_EQ(sessions.size(), 1u) << seen.dump();
    EXPECT_EQ(sessions[0]["id"], id.toStdString());
    EXPECT_EQ(sessions[0]["title"], "远程测试");
    EXPECT_TRUE(sessions[0]["lastEntryAt"].is_string());
    EXPECT_EQ(sessions[0]["projectId"], "default-sandbox");
    const Json snapshot = seen["snapshot"];
    EXPECT_EQ(snapshot["index"], 5);
    ASSERT_EQ(snapshot["messages"].size(), 20u);
    EXPECT_EQ(snapshot["messages"][0]["content"], "m5");
    EXPECT_EQ(snapshot["messages"][19]["content"], "m24");

    // The "!" command waited for a confirmation nobody gave here; the ghost was ignored.
    ASSERT_TRUE(test::spinUntil([&] { return !inputs.empty(); }, 5000));
    ASSERT_EQ(inputs.size(), 1u);
    // The one input that arrived is the plain text, attributed to the name the peer's device has
    // in presence.
    EXPECT_EQ(inputs[0].text, QString("hello from the phone"));
    EXPECT_EQ(inputs[0].deviceName, QString("手机"));
    // The missing file confirms from the outside that the peer's shell command was not run on this
    // machine.
    EXPECT_FALSE(QFileInfo::exists("/tmp/remote-was-here"));
    // The answer sent before attaching was ignored; the attached device's answer and cancel count.
    ASSERT_TRUE(test::spinUntil([&] { return answered.size() >= 2; }, 5000)) << answered.join(' ').toStdString();
    // Exactly these two entries, in this order, mean that the attached device's signals were taken
    // once each and nothing else was.
    EXPECT_EQ(answered, QStringList({id + ":allow", id + ":cancel"}));

    const Json intruder = runPeer({"intrude", config.url, config.publishableKey,
                                   QStringLiteral("intruder-%1@example.test").arg(QCoreApplication::applicationPid()),
                                   "pw-intruder-123", uid});
    // The second account is given the first user's id to aim at. A missing status reads as an
    // empty string, so a peer that never got as far as joining also counts as not subscribed.
    EXPECT_NE(intruder.value("joinStatus", std::string()), "SUBSCRIBED") << intruder.dump();
}
#endif

#ifdef TL_TEST_HAS_BACKEND
TEST_F(RemoteHostOverBackendTest, DevicesOfOneAccountSeeExactlyEachOtherByDeviceId) {
    const QString email = QStringLiteral("remote-presence-%1@example.test").arg(QCoreApplication::applicationPid());
    BackendClient desk(config, QString());
    const QString uid = runTask(desk.signUp(email, "pw-remote-123")).user.id;
    // Each device signs in through a client of its own, so every service has a separate realtime
    // connection although the account is the same.
    BackendClient laptop(config, QString());
    runTask(laptop.signInWithPassword(email, "pw-remote-123"));
    BackendClient odd(config, QString());
    runTask(odd.signInWithPassword(email, "pw-remote-123"));

    RealtimeRemoteControlService a(desk.realtime(), uid, "desk-1", "桌面");
    RealtimeRemoteControlService b(laptop.realtime(), uid, "laptop-1", "笔记本");
    a.start();
    b.start();
    // A presence without a usable device id is never listed.
    RealtimeRemoteControlService blank(odd.realtime(), uid, "", "无名");
    blank.start();
    // Waiting for the blank device to join is what gives its absence meaning: it is on the channel
    // and still not listed. Size 1 on both sides also shows that a device does not list itself.
    ASSERT_TRUE(test::spinUntil([&] { return a.presence().size() == 1 && b.presence().size() == 1 && blank.isJoined(); }, 10000))
        << a.presence().dump() << b.presence().dump();
    EXPECT_EQ(a.presence(), Json({{"laptop-1", {{"device_id", "laptop-1"}, {"name", "笔记本"}}}}));
    EXPECT_EQ(b.presence(), Json({{"desk-1", {{"device_id", "desk-1"}, {"name", "桌面"}}}}));

    // A device that joins later learns the others from the channel's full state.
    BackendClient tablet(config, QString());
    runTask(tablet.signInWithPassword(email, "pw-remote-123"));
    RealtimeRemoteControlService c(tablet.realtime(), uid, "tablet-1", "平板");
    c.start();
    // Two entries are the desk and the laptop, which had both joined before; the tablet itself and
    // the blank device are not counted.
    ASSERT_TRUE(test::spinUntil([&] { return c.presence().size() == 2; }, 10000)) << c.presence().dump();
    EXPECT_TRUE(c.presence().contains("desk-1"));
    EXPECT_TRUE(c.presence().contains("laptop-1"));

    // A signal reaches the others with "type" first and exactly the members given.
    std::vector<RemoteSignal> got;
    // The handler is connected before the signal is sent, since a signal that arrives with nobody
    // connected is not delivered later.
    QObject::connect(&b, &RemoteControlService::signalReceived, [&](const RemoteSignal &s) { got.push_back(s); });
    a.sendSignal("input", Json{{"session_id", "s-1"}, {"from", "desk-1"}, {"text", "你好"}});
    ASSERT_TRUE(test::spinUntil([&] { return !got.empty(); }, 5000));
    EXPECT_EQ(got[0].type, QString("input"));
    // Comparing the whole object checks both directions: the type was added to the fields given,
    // and nothing else came along.
    EXPECT_EQ(got[0].payload, Json({{"type", "input"}, {"session_id", "s-1"}, {"from", "desk-1"}, {"text", "你好"}}));

    // A device that leaves is gone from the others' maps.
    b.stop();
    ASSERT_TRUE(test::spinUntil([&] { return !a.presence().contains("laptop-1"); }, 10000)) << a.presence().dump();
    // The tablet remains while the laptop is gone, so a leave removes just the device that left
    // and does not empty the map.
    EXPECT_EQ(a.presence(), Json({{"tablet-1", {{"device_id", "tablet-1"}, {"name", "平板"}}}}));
}
#endif

}  // namespace TL_UNITY_ID
