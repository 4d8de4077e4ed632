// Two devices of one user, and two users, on virtual X displays: shell harnesses, each with its
// own app-data folder and the application's sync wiring, signed in to one local backend, with a
// custom model on the scripted model server.
// One user's two devices walk through a conversation together: a custom model added on A is
// offered on B without a restart; a conversation written on A shows on B with its messages; B
// renames it while A asks a fourth question, and both keep the new name and all four turns, on
// screen and in the transcript file; a settings change on A shows on B's settings page; a stale
// device's change is merged into the newer row instead of replacing it; a conversation continued
// while the backend cannot be reached, followed by a quit, arrives on B after A's next start,
// once; and B's deletion takes it off A. An answer cut off by a kill keeps what was shown, also on
// the other device; a daily note saved on A shows on B's episodes page. Two users: a request
// accepted on the profile page turns it into the friend's page in place, as a remark saved does;
// after one deletes the other, the other's message never shows and its send fails; a friend's
// request and message sound while the window is in use, and a message is a desktop notification
// while it is not.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QJsonArray>
#include <QProcess>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "services/supabase/backend_client.h"
#include "support/backend_suite.h"
#include "support/harness_device.h"
#include "support/scripted_model_server.h"
#include "support/tcp_relay.h"
#include "support/xvfb_session.h"
#include "support/peer_required.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

namespace {
/// A field of the override record as the test compares it: "" when missing or null.
std::string field(const tl::Json &overrides, const char *key) {
    if (!overrides.is_object() || !overrides.contains(key) || overrides[key].is_null()) return {};
    return overrides[key].dump();
}
}  // namespace

#ifdef TL_TEST_HAS_BACKEND
namespace {

/// One device: its display, its harness and its app-data folder.
struct Device : tl::test::HarnessDevice {
    tl::Json overrides() {
        const QString doc = ask(QStringLiteral("settings"));
        const auto parsed = tl::parseJson(doc);
        return parsed && parsed->is_object() ? (*parsed)["ai"]["model_overrides"] : tl::Json();
    }
};

class DevicesInStepTest : public tl::test::BackendSuite {
protected:
    Device a, b;
    std::unique_ptr<tl::test::TcpRelay> relay;  // the backend as both devices reach it: cut = unreachable
    tl::test::ScriptedModelServer models;
    QString email, password = QStringLiteral("pw-devices-123");

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        // Short sync intervals, as the harnesses read them from their environment.
        qputenv("TOLVANE_CHAT_FLUSH_MS", "1500");
        qputenv("TOLVANE_CHAT_PULL_MS", "5000");
        for (Device *d : {&a, &b}) d->x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(a.x.start(600)) << "no free display for Xvfb";
        ASSERT_TRUE(b.x.start(700)) << "no free display for Xvfb";
        ASSERT_TRUE(models.start());
        models.answerAfterTurnRequests();
        relay = std::make_unique<tl::test::TcpRelay>(QUrl(config.url));
        static int run = 0;
        email = QStringLiteral("devices%1-%2@example.test").arg(QCoreApplication::applicationPid()).arg(++run);
        tl::BackendClient signup(config, QString());
        tl::test::runTask(signup.signUp(email, password));
        for (Device *d : {&a, &b})
            d->args = {"--app-data", d->home.path(), "--size", "1000x760", "--backend-url", relay->url(), "--backend-key",
                       config.publishableKey, "--email", email, "--password", password, "--sync"};
    }
    void TearDown() override {
        a.x.stop();
        b.x.stop();
        qunsetenv("TOLVANE_CHAT_FLUSH_MS");
        qunsetenv("TOLVANE_CHAT_PULL_MS");
    }
    /// The user's settings row as a third device reads it.
    tl::Json storedOverrides() {
        tl::BackendClient reader(config, QString());
        tl::test::runTask(reader.signInWithPassword(email, password));
        const QString uid = *reader.currentUserId();
        return tl::test::runTask(reader.from("profiles").select("user_settings").eq("id", uid).single())["user_settings"]["ai"]
            ["model_overrides"];
    }
    std::string logs(Device &d) { return d.x.output.right(3000).toStdString(); }
};

TEST_F(DevicesInStepTest, TwoDevicesWalkThroughAConversationItsRenameSettingsAnOfflineQuitAndItsDeletion) {
    ASSERT_TRUE(a.launch()) << logs(a);
    ASSERT_TRUE(b.launch()) << logs(b);
    // B's models page has read the catalogue before A adds a custom model; its next opening
    // offers the new model without a restart.
    EXPECT_EQ(b.ask("go /settings/models"), "OK");
    ASSERT_TRUE(spinUntil([&] { return b.ask("visible generationParamsCard") == "YES"; }, 10000));
    EXPECT_FALSE(b.shows("Scripted"));
    EXPECT_EQ(b.ask("go /"), "OK");
    ASSERT_EQ(a.ask("custommodel " + models.baseUrl()), "OK") << logs(a);
    EXPECT_EQ(b.ask("go /settings/models"), "OK");
    EXPECT_TRUE(spinUntil([&] { return b.shows("Scripted"); }, 10000)) << "the custom model added on A";
    EXPECT_EQ(b.ask("go /"), "OK");

    // 1. A chats; the conversation shows on B, with its messages, without a restart.
    const int titles = models.titleRequests();
    ASSERT_NO_FATAL_FAILURE(a.askAndWait(models, "hello from A", "来自A 的回答"));
    const QString id = a.askObject("chat").value("conversation").toString();
    ASSERT_FALSE(id.isEmpty());
    // The automatic title asks the model next (and finds no scripted turn).
    ASSERT_TRUE(spinUntil([&] { return models.titleRequests() > titles; }, 20000)) << "the automatic title never asked the model";
    ASSERT_TRUE(spinUntil([&] { return !b.titleOf(id).isEmpty(); }, 20000)) << b.ask("conversations").toStdString() << logs(b);
    EXPECT_EQ(b.ask("open " + id), "OK");
    ASSERT_TRUE(spinUntil([&] { return b.rowTexts("userBubble").contains("hello from A"); }, 10000)) << b.ask("chat").toStdString();
    EXPECT_TRUE(b.rowTexts("text").contains("来自A 的回答")) << b.ask("chat").toStdString();
    spin(500);
    EXPECT_FALSE(b.x.screenshot("devices-b-shows-a-conversation.png").isEmpty());

    // 2. Two more turns on A reach B's open conversation; then B renames it while A asks a fourth
    // question and gets its answer. Once both have synced, each keeps the new name and all four
    // turns, on screen and in its transcript file.
    ASSERT_NO_FATAL_FAILURE(a.askAndWait(models, "second question", "第二个回答"));
    ASSERT_NO_FATAL_FAILURE(a.askAndWait(models, "third question", "第三个回答"));
    ASSERT_TRUE(spinUntil([&] { return b.rowTexts("text").contains("第三个回答"); }, 20000)) << b.ask("chat").toStdString();
    tl::test::ScriptedTurn fourth;
    fourth.textChunks = {"第四个", "回答"};
    fourth.eventDelayMs = 300;
    models.enqueue(fourth);
    ASSERT_NO_FATAL_FAILURE(a.send("fourth question"));
    EXPECT_EQ(b.ask("rename " + id + " 两台设备"), "OK");
    ASSERT_TRUE(spinUntil([&] { return a.rowTexts("text").contains("第四个回答") && a.idle(); }, 30000)) << a.ask("chat").toStdString();
    const QStringList prompts{"hello from A", "second question", "third question", "fourth question"};
    const QStringList answers{"来自A 的回答", "第二个回答", "第三个回答", "第四个回答"};
    for (Device *d : {&a, &b}) {
        const char *name = d == &a ? "A" : "B";
        EXPECT_TRUE(spinUntil([&] {
            return d->rowTexts("userBubble") == prompts && d->rowTexts("text") == answers && d->titleOf(id) == "两台设备";
        }, 30000)) << name << " " << d->ask("chat").toStdString() << d->ask("conversations").toStdString() << logs(*d);
        EXPECT_TRUE(spinUntil([&] {
            const QString file = d->transcript(id);
            for (const QString &p : prompts)
                if (file.count("\"" + p + "\"") < 1) return false;
            return true;
        }, 15000)) << name << " " << d->transcript(id).toStdString();
    }
    spin(500);
    tl::test::saveSideBySide(a, b, "devices-in-step.png");

    // 3. A switches the generation override on; B's open settings page shows it.
    EXPECT_EQ(b.ask("go /settings/models"), "OK");
    ASSERT_TRUE(spinUntil([&] { return b.ask("visible generationParamsCard") == "YES"; }, 10000));
    EXPECT_EQ(b.ask("visible temperatureBlock"), "NO");
    EXPECT_EQ(a.ask("overrides enabled true"), "OK");
    EXPECT_TRUE(spinUntil([&] { return b.ask("visible temperatureBlock") == "YES"; }, 10000)) << logs(b);
    EXPECT_EQ(field(b.overrides(), "enabled"), "true");

    // 4. B switches it off while A, at the same moment, moves the temperature: both are kept.
    EXPECT_EQ(b.ask("overrides enabled false"), "OK");
    EXPECT_EQ(a.ask("overrides temperature 1.1"), "OK");
    EXPECT_TRUE(spinUntil([&] {
        const tl::Json o = storedOverrides();
        return field(o, "enabled") == "false" && field(o, "temperature") == "1.1";
    }, 15000)) << storedOverrides().dump();
    EXPECT_TRUE(spinUntil([&] { return field(a.overrides(), "enabled") == "false"; }, 10000)) << a.overrides().dump();
    EXPECT_TRUE(spinUntil([&] { return field(b.overrides(), "temperature") == "1.1"; }, 10000)) << b.overrides().dump();
    EXPECT_TRUE(spinUntil([&] { return b.ask("visible temperatureBlock") == "NO"; }, 5000));

    // 5. The backend cannot be reached while A goes on in the conversation, and A quits.
    b.ask("go /");
    b.ask("open " + id);
    relay->cut();
    tl::test::ScriptedTurn offline;
    offline.textChunks = {"离线时的回答"};
    models.enqueue(offline);
    a.send("written while offline");
    ASSERT_TRUE(spinUntil([&] { return a.rowTexts("text").contains("离线时的回答") && a.idle(); }, 30000)) << a.ask("chat").toStdString();
    spin(300);
    QElapsedTimer quitting;
    quitting.start();
    ASSERT_FALSE(a.x.focusMainWindow().isEmpty());
    a.x.xdotool({"key", "--clearmodifiers", "ctrl+q"});
    ASSERT_TRUE(spinUntil([&] { return a.x.app->state() == QProcess::NotRunning; }, 10000)) << logs(a);
    EXPECT_LT(quitting.elapsed(), 6000) << "the quit's upload waits only a short while";

    // The backend is back and A starts again: B gets the conversation's new messages, once.
    relay->restore();
    a.x.stopApp();
    ASSERT_TRUE(a.launch()) << logs(a);
    ASSERT_TRUE(spinUntil([&] { return b.rowTexts("userBubble").contains("written while offline"); }, 30000))
        << b.ask("chat").toStdString() << logs(b);
    EXPECT_EQ(b.rowTexts("userBubble").count("written while offline"), 1);
    EXPECT_EQ(b.rowTexts("userBubble").count("hello from A"), 1);
    EXPECT_TRUE(b.rowTexts("text").contains("离线时的回答"));
    int copies = 0;
    for (const QJsonValue &v : b.conversations()) copies += v.toObject().value("id").toString() == id;
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(b.titleOf(id), "两台设备");

    // 6. B deletes the conversation; it leaves A's list too.
    EXPECT_EQ(b.ask("delete " + id), "OK");
    EXPECT_TRUE(spinUntil([&] { return b.titleOf(id).isEmpty(); }, 10000));
    EXPECT_TRUE(spinUntil([&] { return a.titleOf(id).isEmpty(); }, 30000)) << a.ask("conversations").toStdString() << logs(a);
}

/// The authorization header of the model request whose body holds `prompt` ("" when none).
QByteArray keyOfRequestWith(tl::test::ScriptedModelServer &models, const QString &prompt) {
    QByteArray key;
    for (const auto &request : models.requests())
        if (request.body.contains(prompt.toUtf8())) key = request.header("authorization");
    return key;
}

TEST_F(DevicesInStepTest, ACustomModelsKeyStaysOnTheDeviceItWasEnteredOnAndTheOtherDeviceAsksForItsOwn) {
    ASSERT_TRUE(a.launch()) << logs(a);
    ASSERT_EQ(a.ask("custommodel " + models.baseUrl() + " Scripted sk-device-a"), "OK") << logs(a);
    tl::BackendClient reader(config, QString());
    tl::test::runTask(reader.signInWithPassword(email, password));
    const auto customRow = [&] {
        const tl::Json rows = tl::test::runTask(reader.from("cc_user_custom_models").select("*").execute());
        return rows.is_array() && rows.size() == 1 ? rows[0] : tl::Json();
    };
    ASSERT_TRUE(customRow().is_object());
    const QString modelId = "custom:" + QString::fromStdString(customRow()["id"].get<std::string>());

    // B has the model, not its key: the chat says so by the model's name and leads to the page
    // where the key is entered.
    ASSERT_TRUE(b.launch()) << logs(b);
    ASSERT_TRUE(spinUntil([&] { return b.ask("visible chatErrorBody") == "YES"; }, 20000)) << logs(b);
    const QString message = b.ask("text errorMessage");
    EXPECT_TRUE(message.contains("模型「Scripted」：此设备尚未保存该模型的 API 密钥")) << message.toStdString();
    EXPECT_FALSE(message.contains("系统设置 -> API 密钥")) << message.toStdString();
    spin(300);
    EXPECT_FALSE(b.x.screenshot("devices-model-key-missing-here.png").isEmpty());
    ASSERT_TRUE(b.x.click("errorAction"));
    ASSERT_TRUE(spinUntil([&] { return b.askObject("state").value("path").toString() == "/settings/models"; }, 8000));
    EXPECT_TRUE(spinUntil([&] { return b.shows("此设备尚未保存该模型的 API 密钥"); }, 10000)) << "the tile asks for the key";

    // B gives it a key of its own through the editor.
    ASSERT_TRUE(b.x.click("modelMore_" + modelId)) << logs(b);
    ASSERT_TRUE(b.x.click("modelEdit_" + modelId)) << logs(b);
    ASSERT_TRUE(b.x.typeInto("chatKeyInput", "sk-device-b")) << logs(b);
    ASSERT_TRUE(b.x.click("editorSaveButton"));
    ASSERT_TRUE(spinUntil([&] { return b.ask("visible customModelEditor") == "NO"; }, 15000)) << logs(b);
    EXPECT_TRUE(spinUntil([&] { return !b.shows("此设备尚未保存该模型的 API 密钥"); }, 10000));
    // The shared row names neither device's key nor where either keeps it.
    const tl::Json chat = customRow()["children"]["chat"];
    EXPECT_FALSE(chat.contains("api_key")) << chat.dump();
    EXPECT_FALSE(chat.contains("api_key_ref")) << chat.dump();

    // Each device talks to the model with its own key, A also after a restart.
    EXPECT_EQ(b.ask("go /"), "OK");
    ASSERT_NO_FATAL_FAILURE(b.askAndWait(models, "question from B", "B 的回答"));
    EXPECT_EQ(keyOfRequestWith(models, "question from B"), "Bearer sk-device-b");
    a.x.app->kill();
    a.x.app->waitForFinished(-1);
    a.x.stopApp();
    ASSERT_TRUE(a.launch()) << logs(a);
    ASSERT_TRUE(spinUntil([&] { return a.ask("visible composer") == "YES"; }, 20000)) << logs(a);
    EXPECT_EQ(a.ask("visible chatErrorBody"), "NO") << a.ask("text errorMessage").toStdString();
    ASSERT_NO_FATAL_FAILURE(a.askAndWait(models, "question from A", "A 的回答"));
    EXPECT_EQ(keyOfRequestWith(models, "question from A"), "Bearer sk-device-a");

    // B's open models page follows a model A adds meanwhile.
    EXPECT_EQ(b.ask("go /settings/models"), "OK");
    ASSERT_TRUE(spinUntil([&] { return b.shows("Scripted"); }, 10000));
    ASSERT_EQ(a.ask("custommodel " + models.baseUrl() + " Zweites sk-device-a2"), "OK") << logs(a);
    EXPECT_TRUE(spinUntil([&] { return b.shows("Zweites"); }, 15000)) << logs(b);
}

TEST_F(DevicesInStepTest, AnAnswerCutOffByAKillKeepsWhatWasShownOnBothDevicesAndTheNextRequestAlternates) {
    ASSERT_TRUE(a.launch()) << logs(a);
    ASSERT_TRUE(b.launch()) << logs(b);
    ASSERT_EQ(a.ask("custommodel " + models.baseUrl()), "OK") << logs(a);
    tl::test::ScriptedTurn cut;
    cut.textChunks = {"一半的回答", "永远不会到"};
    cut.stallAfterEvents = 2;
    models.enqueue(cut);
    // Nothing of this conversation reaches the backend before the kill: what B gets later comes
    // from A's next start. (The model catalogue is read first: a new conversation needs it.)
    ASSERT_NE(a.ask("defaultmodel"), "NONE") << logs(a);
    relay->cut();
    a.send("tell me something long");
    ASSERT_TRUE(spinUntil([&] { return a.ask("visibletext 一半的回答") == "YES"; }, 30000)) << a.ask("chat").toStdString();
    const QString id = a.askObject("chat").value("conversation").toString();
    spin(800);  // what was shown is kept on disk shortly after it arrives
    a.x.app->kill();  // no clean-up of any kind runs
    a.x.app->waitForFinished(-1);
    a.x.stopApp();
    EXPECT_TRUE(b.titleOf(id).isEmpty());

    relay->restore();
    ASSERT_TRUE(a.launch()) << logs(a);
    EXPECT_EQ(a.ask("open " + id), "OK");
    ASSERT_TRUE(spinUntil([&] { return a.rowTexts("text").contains("一半的回答"); }, 15000)) << a.ask("chat").toStdString();
    EXPECT_EQ(a.rowTexts("userBubble"), QStringList{"tell me something long"});
    // The kept answer goes up from the restarted device and reaches the other one.
    ASSERT_TRUE(spinUntil([&] { return !b.titleOf(id).isEmpty(); }, 30000)) << b.ask("conversations").toStdString() << logs(b);
    EXPECT_EQ(b.ask("open " + id), "OK");
    EXPECT_TRUE(spinUntil([&] { return b.rowTexts("text").contains("一半的回答"); }, 30000)) << b.ask("chat").toStdString() << logs(b);
    EXPECT_EQ(b.rowTexts("userBubble"), QStringList{"tell me something long"});

    // The next request sees the prompt answered (in part) before the new prompt.
    models.enqueue(tl::test::ScriptedTurn::okText());
    a.send("go on");
    ASSERT_TRUE(spinUntil([&] { return a.rowTexts("text").contains("ok") && a.idle(); }, 30000)) << a.ask("chat").toStdString();
    // The turns the model is shown, context reminders left aside: the cut-off answer stands
    // between the two prompts, so the history still alternates.
    QStringList turns;
    QByteArray body;
    for (const auto &request : models.requests()) {
        if (!request.body.contains("go on") || !request.json.contains("messages")) continue;
        body = request.body;
        turns.clear();
        for (const auto &m : request.json["messages"]) {
            const std::string role = m.value("role", std::string());
            const QString text = m.contains("content") && m["content"].is_string()
                                     ? QString::fromStdString(m["content"].get<std::string>())
                                     : QString::fromStdString(m.value("content", tl::Json()).dump());
            if (role == "system" || text.contains("<system-reminder>")) continue;
            turns << QString::fromStdString(role) + ": " + text.section(QLatin1Char('\n'), 0, 0);
        }
    }
    EXPECT_EQ(turns, (QStringList{"user: tell me something long", "assistant: 一半的回答", "user: go on"})) << body.toStdString();
}

TEST_F(DevicesInStepTest, ADailyNoteSavedOnOneDeviceShowsOnTheOthersEpisodesPage) {
    for (Device *d : {&a, &b}) d->args << "--plants";  // the general episodes among the user's features
    ASSERT_TRUE(a.launch()) << logs(a);
    ASSERT_TRUE(b.launch()) << logs(b);
    EXPECT_EQ(b.ask("go /general/episodes"), "OK");
    ASSERT_TRUE(spinUntil([&] { return b.ask("visible episodesEmpty") == "YES"; }, 20000)) << logs(b);
    ASSERT_EQ(a.ask("custommodel " + models.baseUrl()), "OK") << logs(a);

    // The model saves the note with its tool, then answers.
    tl::test::ScriptedTurn save;
    save.toolCalls = {{"call-episode-1", "g_episode_save",
                       {R"({"title":"柠檬树重度剪枝","occurred_at":"2026-12-20T08:00:00Z",)",
                        R"("attrs":{"event_key":"orchard:lemon:prune:2026-12-20"}})"}}};
    models.enqueue(save);
    ASSERT_NO_FATAL_FAILURE(a.askAndWait(models, "记一下：今天把柠檬树重剪了", "已记下"));
    EXPECT_EQ(a.ask("go /general/episodes"), "OK");
    EXPECT_TRUE(spinUntil([&] { return a.shows("柠檬树重度剪枝"); }, 10000)) << a.ask("chat").toStdString() << logs(a);

    // B's open page shows it without being opened again.
    EXPECT_TRUE(spinUntil([&] { return b.shows("柠檬树重度剪枝"); }, 60000)) << logs(b);
    spin(300);
    tl::test::saveSideBySide(a, b, "devices-episode.png");
}

/// Two users, each in a window of their own: friendship, remark and deletion as the pages do them.
class TwoUsersTest : public DevicesInStepTest {
protected:
    QString otherEmail, aId, bId;

    void SetUp() override {
        DevicesInStepTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A is the fixture's user; B becomes a second one.
        otherEmail = QStringLiteral("other-") + email;
        tl::BackendClient signup(config, QString());
        QString digits = email.section('@', 0, 0);
        digits.remove(QRegularExpression(QStringLiteral("[^0-9]")));
        const auto other =
            tl::test::runTask(signup.signUpWithMetadata(otherEmail, password, tl::Json{{"username", ("bee" + digits).toStdString()}}));
        ASSERT_TRUE(other.user.has_value());
        bId = other.user->id;
        tl::BackendClient reader(config, QString());
        tl::test::runTask(reader.signInWithPassword(email, password));
        aId = *reader.currentUserId();
        b.args[b.args.indexOf("--email") + 1] = otherEmail;
        for (Device *d : {&a, &b}) d->args << "--friends";
    }
    /// A loaded window now and then misses a character that xdotool types through a key it
    /// remaps for the moment: each character is checked, and typed again when it went missing
    /// (false when the field shows something else: the caller starts over).
    bool typeCharacterByCharacter(Device &d, const QString &field, const QString &text) {
        if (!d.x.click(field)) return false;
        d.x.xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
        QString typed;
        for (const QChar c : text) {
            bool landed = false;
            for (int attempt = 0; attempt < 5 && !landed; ++attempt) {
                if (d.ask("text " + field) != "TEXT " + typed) return false;
                d.x.xdotool({"type", "--delay", "10", QString(c)});
                landed = spinUntil([&] { return d.ask("text " + field) == "TEXT " + typed + c; }, 1500);
            }
            if (!landed) return false;
            typed += c;
        }
        return true;
    }
    bool clickText(Device &d, const QString &text) {
        const QStringList g = d.x.settledRect("find " + text, 10000);
        if (g.isEmpty()) return false;
        d.x.clickAt(g);
        return true;
    }
};

TEST_F(TwoUsersTest, TheProfilePageFollowsAnAcceptAndARemarkAndADeletedFriendsMessageNeverShows) {
    ASSERT_TRUE(a.launch()) << logs(a);
    ASSERT_TRUE(b.launch()) << logs(b);

    // A asks B to be friends.
    ASSERT_EQ(a.ask("push /friends/request/" + bId), "OK");
    ASSERT_TRUE(a.x.click("sendRequestButton")) << logs(a);
    EXPECT_TRUE(spinUntil([&] { return a.shows("好友申请已发送"); }, 10000));

    // B sees the request among the new friends and accepts it on A's profile page, which turns
    // into the friend's page where it stands.
    ASSERT_EQ(b.ask("go /friends/new"), "OK");
    ASSERT_TRUE(spinUntil([&] { return b.ask("visible requestRow_" + aId) == "YES"; }, 30000)) << logs(b);
    ASSERT_EQ(b.ask("push /friends/profile/" + aId), "OK");
    ASSERT_TRUE(b.x.click("addToContactsButton")) << logs(b);
    EXPECT_TRUE(spinUntil([&] { return b.ask("visible profileChatButton") == "YES"; }, 10000)) << logs(b);
    EXPECT_EQ(b.ask("visible addToContactsButton"), "NO");
    EXPECT_EQ(b.askObject("state").value("path").toString(), "/friends/profile/" + aId);

    // B names A with a remark; back on the profile page the name is the remark.
    ASSERT_TRUE(b.x.click("profileMoreButton"));
    ASSERT_TRUE(clickText(b, "✎ 修改备注"));
    ASSERT_TRUE(spinUntil([&] { return b.ask("visible editRemarkPage") == "YES"; }, 10000));
    ASSERT_TRUE(spinUntil([&] { return typeCharacterByCharacter(b, "remarkAliasField", "老同学"); }, 40000))
        << b.ask("text remarkAliasField").toStdString();
    ASSERT_TRUE(b.x.click("doneRemark"));
    EXPECT_TRUE(spinUntil([&] { return b.ask("text profileName") == "TEXT 老同学" && b.ask("visible profileName") == "YES"; }, 15000))
        << b.ask("text profileName").toStdString() << logs(b);

    // A, a friend now too, deletes B.
    ASSERT_EQ(a.ask("go /friends"), "OK");
    ASSERT_TRUE(spinUntil([&] { return a.ask("visible friendRow_" + bId) == "YES"; }, 30000)) << logs(a);
    ASSERT_EQ(a.ask("push /friends/profile/" + bId), "OK");
    ASSERT_TRUE(a.x.click("profileMoreButton"));
    ASSERT_TRUE(a.x.click("deleteContactEntry"));
    ASSERT_TRUE(a.x.click("confirmDeleteButton"));
    EXPECT_TRUE(spinUntil([&] { return a.shows("已删除联系人"); }, 10000)) << logs(a);
    ASSERT_EQ(a.ask("go /friends"), "OK");
    EXPECT_TRUE(spinUntil([&] { return a.ask("visible friendRow_" + bId) == "NO"; }, 10000));

    // B writes to A: the send fails where B sees it, and nothing of it shows on A.
    ASSERT_TRUE(b.x.click("profileChatButton"));
    ASSERT_TRUE(spinUntil([&] { return b.ask("visible friendCommandBar") == "YES"; }, 20000)) << logs(b);
    const QStringList bar = b.x.settledRect("geometry friendCommandBar");
    ASSERT_EQ(bar.size(), 4);
    ASSERT_FALSE(b.x.focusMainWindow().isEmpty());
    b.x.xdotool({"mousemove", "--sync", QString::number(bar[0].toInt() + 80), QString::number(bar[1].toInt() + 28)});
    b.x.xdotool({"click", "1"});
    spin(200);
    b.x.xdotool({"type", "--delay", "30", "still there?"});
    b.x.xdotool({"key", "--clearmodifiers", "Return"});
    EXPECT_TRUE(spinUntil([&] { return b.ask("visible resendMark") == "YES"; }, 20000)) << logs(b);
    EXPECT_EQ(b.ask("visible friendChatError"), "YES");
    spin(300);
    tl::test::saveSideBySide(a, b, "two-users-deleted-friend.png");
    // A is shown only what the store holds, by a realtime delivery or a pull: asked after B's
    // send was refused, the store holds no such message for A, so none can come.
    tl::BackendClient reader(config, QString());
    tl::test::runTask(reader.signInWithPassword(email, password));
    const tl::Json received = tl::test::runTask(reader.from("fc_chat_messages").select("content").eq("receiver_id", aId).execute());
    ASSERT_TRUE(received.is_array());
    for (const tl::Json &row : received) EXPECT_NE(row.value("content", std::string()), "still there?");
    ASSERT_EQ(a.ask("go /"), "OK");
    EXPECT_FALSE(a.shows("still there?")) << logs(a);
    ASSERT_EQ(a.ask("go /friends/new"), "OK");
    EXPECT_FALSE(a.shows("still there?"));
}

TEST_F(TwoUsersTest, AFriendsMessageSoundsWhileTheWindowIsInUseAndBecomesANotificationWhileItIsNot) {
    ASSERT_TRUE(a.launch()) << logs(a);
    ASSERT_TRUE(b.launch()) << logs(b);
    const auto heard = [](Device &d, const QByteArray &line) { return d.x.output.contains(">> EVENT " + line + "\n"); };

    // A asks B to be friends: B hears the request's sound; B accepts.
    ASSERT_EQ(a.ask("push /friends/request/" + bId), "OK");
    ASSERT_TRUE(a.x.click("sendRequestButton")) << logs(a);
    EXPECT_TRUE(spinUntil([&] { return heard(b, "sound sounds/new_friend.wav"); }, 30000)) << logs(b);
    ASSERT_EQ(b.ask("go /friends/new"), "OK");
    ASSERT_TRUE(spinUntil([&] { return b.ask("visible requestRow_" + aId) == "YES"; }, 30000)) << logs(b);
    ASSERT_EQ(b.ask("push /friends/profile/" + aId), "OK");
    ASSERT_TRUE(b.x.click("addToContactsButton")) << logs(b);
    ASSERT_TRUE(spinUntil([&] { return b.ask("visible profileChatButton") == "YES"; }, 10000)) << logs(b);
    ASSERT_EQ(a.ask("go /friends"), "OK");
    ASSERT_TRUE(spinUntil([&] { return a.ask("visible friendRow_" + bId) == "YES"; }, 30000)) << logs(a);

    ASSERT_TRUE(b.x.click("profileChatButton"));
    ASSERT_TRUE(spinUntil([&] { return b.ask("visible friendCommandBar") == "YES"; }, 20000)) << logs(b);
    const auto sendFromB = [&](const QString &text) {
        const QStringList bar = b.x.settledRect("geometry friendCommandBar");
        ASSERT_EQ(bar.size(), 4);
        ASSERT_FALSE(b.x.focusMainWindow().isEmpty());
        b.x.xdotool({"mousemove", "--sync", QString::number(bar[0].toInt() + 80), QString::number(bar[1].toInt() + 28)});
        b.x.xdotool({"click", "1"});
        spin(200);
        b.x.xdotool({"type", "--delay", "30", text});
        b.x.xdotool({"key", "--clearmodifiers", "Return"});
    };

    // A's window is in use: a message from B plays the message sound and shows no notification.
    ASSERT_FALSE(a.x.focusMainWindow().isEmpty());
    ASSERT_TRUE(spinUntil([&] { return a.askObject("state").value("active").toBool(); }, 10000));
    ASSERT_NO_FATAL_FAILURE(sendFromB(QStringLiteral("are you there?")));
    EXPECT_TRUE(spinUntil([&] { return heard(a, "sound sounds/friend_msg.wav"); }, 30000)) << logs(a);
    EXPECT_FALSE(a.x.output.contains(">> EVENT notify")) << logs(a);

    // Another window takes the focus from A's: the next message is a desktop notification with
    // the sender's name and the message, and no sound.
    QProcess other;
    other.setProcessEnvironment(a.x.env());
    other.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray said;
    QObject::connect(&other, &QProcess::readyRead, [&] { said += other.readAll(); });
    other.start(tl::test::dragSourceExe(), QStringList{"--at", "1300,100"});
    ASSERT_TRUE(spinUntil([&] { return said.contains(">> SHOWN"); }, 10000)) << said.toStdString();
    const QString otherWindow = a.x.xdotool({"search", "--pid", QString::number(other.processId())}).section('\n', 0, 0);
    ASSERT_FALSE(otherWindow.isEmpty());
    a.x.xdotool({"windowfocus", "--sync", otherWindow});
    ASSERT_TRUE(spinUntil([&] { return !a.askObject("state").value("active").toBool(); }, 10000)) << "A's window kept the focus";
    const qsizetype sounds = a.x.output.count(">> EVENT sound sounds/friend_msg.wav");
    ASSERT_NO_FATAL_FAILURE(sendFromB(QStringLiteral("second note")));
    QByteArray notice;
    EXPECT_TRUE(spinUntil([&] {
        for (const QByteArray &line : a.x.output.split('\n'))
            if (line.startsWith(">> EVENT notify ")) notice = line;
        return !notice.isEmpty();
    }, 30000)) << logs(a);
    EXPECT_TRUE(notice.endsWith("\tsecond note")) << notice.toStdString();
    EXPECT_FALSE(notice.contains("好友新消息")) << "the notification names the friend: " << notice.toStdString();
    EXPECT_EQ(a.x.output.count(">> EVENT sound sounds/friend_msg.wav"), sounds) << "no sound while the window is not in use";
    other.kill();
    other.waitForFinished(3000);
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
