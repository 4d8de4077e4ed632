// A conversation reopened after a restart, on a virtual X display against the local backend and
// the scripted model server, with the user's hooks written as scripts into a temporary folder:
// the window resumes the conversation it showed last, runs its set-up as a resumed one (its
// SessionStart "resume" hook runs, its PreToolUse hook blocks a Bash call) and keeps its model
// and persona. A "!" command shows a live terminal card with its output tail and progress
// footer before its result (and moves to the background from it), and a tool that takes a while
// shows its progress line.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <iostream>

#include "services/supabase/backend_client.h"
#include "support/backend_suite.h"
#include "support/peer_required.h"
#include "support/scripted_model_server.h"
#include "support/xvfb_session.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class ResumedConversationTest : public tl::test::BackendSuite {
protected:
    tl::test::XvfbSession x;
    QTemporaryDir home;     // the app-data folder, kept across the restart
    QTemporaryDir scripts;  // the hook scripts and what they write
    tl::test::ScriptedModelServer models;
    QString email, password = QStringLiteral("pw-resumed-123");

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(x.start(930)) << "no free display for Xvfb";
        ASSERT_TRUE(models.start());
        models.answerAfterTurnRequests();
        static int run = 0;
        email = QStringLiteral("resumed%1-%2@example.test").arg(QCoreApplication::applicationPid()).arg(++run);
        tl::BackendClient signup(config, QString());
        tl::test::runTask(signup.signUp(email, password));
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "the application's log:\n" << x.output.right(4000).toStdString() << "\n";
        x.stop();
    }

    void launch() {
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), {"--app-data", home.path(), "--size", "1000x760", "--backend-url", config.url,
                                                           "--backend-key", config.publishableKey, "--email", email,
                                                           "--password", password}));
        ASSERT_TRUE(x.waitReady()) << x.output.right(3000).toStdString();
    }
    QString ask(const QString &command) { return x.ask(command, 15000); }
    QJsonObject chat() { return QJsonDocument::fromJson(ask(QStringLiteral("chat")).toUtf8()).object(); }
    QStringList rowTexts(const QString &kind) {
        QStringList out;
        for (const QJsonValue &v : chat().value("rows").toArray())
            if (v.toObject().value("kind").toString() == kind) out << v.toObject().value("text").toString();
        return out;
    }
    QString bashOutputs() {
        QString out;
        for (const QJsonValue &v : chat().value("rows").toArray()) out += v.toObject().value("bashOutput").toString();
        return out;
    }
    bool idle() { return !chat().value("busy").toBool(); }
    /// Types a prompt into the composer with real keys and sends it.
    void send(const QString &text) {
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
        const QStringList g = ask("geometry composer").split(' ');
        ASSERT_EQ(g.size(), 4);
        // Without --sync: a pointer already there (the second send) never reports a move.
        x.xdotool({"mousemove", QString::number(g[0].toInt() + 40), QString::number(g[1].toInt() + g[3].toInt() / 2)});
        spin(150);
        x.xdotool({"click", "1"});
        spin(200);
        x.xdotool({"type", "--delay", "20", text});
        spin(200);
        x.xdotool({"key", "--clearmodifiers", "Return"});
    }
    QString script(const QString &name, const QByteArray &body) {
        const QString path = scripts.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n" + body);
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    /// The user's hooks: Bash calls are refused, Grep calls wait a while first, and every
    /// SessionStart input is kept in a file. The tool hooks leave their input unread: a hook
    /// of a turn keeps its standard input open for the questions it may ask.
    void writeHooks() {
        const QString block = script("block.sh", "echo 'blocked by the resumed hook' >&2\nexit 2\n");
        const QString slow = script("slow.sh", "sleep 4\nexit 0\n");
        const QString started = script("started.sh", "cat >> '" + sessionStarts().toUtf8() + "'\necho >> '" +
                                                         sessionStarts().toUtf8() + "'\n");
        const QJsonObject hooks{
            {"PreToolUse", QJsonArray{QJsonObject{{"matcher", "Bash"}, {"hooks", QJsonArray{QJsonObject{{"type", "command"}, {"command", block}}}}},
                                      QJsonObject{{"matcher", "Grep"}, {"hooks", QJsonArray{QJsonObject{{"type", "command"}, {"command", slow}}}}}}},
            {"SessionStart", QJsonArray{QJsonObject{{"hooks", QJsonArray{QJsonObject{{"type", "command"}, {"command", started}}}}}}}};
        ASSERT_EQ(ask("hooks " + QString::fromUtf8(QJsonDocument(hooks).toJson(QJsonDocument::Compact))), "OK");
    }
    QString sessionStarts() const { return scripts.filePath("session-starts.jsonl"); }
    QByteArray readSessionStarts() const {
        QFile f(sessionStarts());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    /// The JSON of the last model request whose text contains `needle`.
    tl::Json lastRequestWith(const QByteArray &needle) {
        tl::Json found;
        for (const auto &request : models.requests())
            if (request.body.contains(needle)) found = request.json;
        return found;
    }
};

TEST_F(ResumedConversationTest, AfterARestartTheLastConversationIsResumedWithItsHooksModelAndPersona) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_EQ(ask("custommodel " + models.baseUrl() + " model-a"), "OK");
    ASSERT_EQ(ask("custommodel " + models.baseUrl() + " model-b"), "OK");
    ASSERT_NO_FATAL_FAILURE(writeHooks());
    // The conversation starts with the office persona and the second model.
    ASSERT_EQ(ask("persona office"), "OK");
    ASSERT_EQ(ask("pickmodel model-b"), "OK");
    tl::test::ScriptedTurn first;
    first.textChunks = {"第一次的回答"};
    models.enqueue(first);
    send("hello before restart");
    ASSERT_TRUE(spinUntil([&] { return rowTexts("text").contains("第一次的回答") && idle(); }, 30000)) << ask("chat").toStdString();
    const QString id = chat().value("conversation").toString();
    const QString model = chat().value("model").toString();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_FALSE(model.isEmpty());
    EXPECT_EQ(lastRequestWith("hello before restart").value("model", std::string()), "model-b");
    EXPECT_TRUE(spinUntil([&] { return readSessionStarts().contains("\"startup\""); }, 10000)) << readSessionStarts().toStdString();
    // A new conversation would now start with the general persona and the first model.
    ASSERT_EQ(ask("persona general"), "OK");
    ASSERT_EQ(ask("pickmodel model-a"), "OK");

    EXPECT_EQ(ask("quit"), "OK");
    ASSERT_TRUE(x.app->waitForFinished(15000));
    x.stopApp();
    QFile::remove(sessionStarts());

    // The window opens on the conversation it showed last, set up as a resumed one.
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(spinUntil([&] { return chat().value("conversation").toString() == id; }, 20000)) << ask("chat").toStdString();
    ASSERT_TRUE(spinUntil([&] { return rowTexts("userBubble").contains("hello before restart"); }, 15000)) << ask("chat").toStdString();
    EXPECT_EQ(x.state().value("path").toString(), "/");
    EXPECT_TRUE(spinUntil([&] { return chat().value("persona").toString() == "office"; }, 10000)) << ask("chat").toStdString();
    EXPECT_TRUE(spinUntil([&] { return chat().value("model").toString() == model; }, 10000)) << ask("chat").toStdString();
    EXPECT_TRUE(spinUntil([&] { return readSessionStarts().contains("\"resume\""); }, 15000)) << readSessionStarts().toStdString();
    EXPECT_TRUE(readSessionStarts().contains(id.toUtf8())) << readSessionStarts().toStdString();

    // Its PreToolUse hook refuses the Bash call, which never runs; the model hears why.
    const QString marker = scripts.filePath("ran");
    tl::test::ScriptedTurn call;
    call.toolCalls = {{"call-bash-1", "Bash", {"{\"command\":\"touch '" + marker + "'\",\"description\":\"touch a file\"}"}}};
    models.enqueue(call);
    tl::test::ScriptedTurn after;
    after.textChunks = {"命令被拦截了"};
    models.enqueue(after);
    send("run the command");
    ASSERT_TRUE(spinUntil([&] { return rowTexts("text").contains("命令被拦截了") && idle(); }, 40000))
        << ask("chat").toStdString() << " ask shown: " << ask("visible permissionConfirmCard").toStdString();
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_FALSE(lastRequestWith("blocked by the resumed hook").is_null()) << "the model was not told of the refusal";
    EXPECT_EQ(lastRequestWith("run the command").value("model", std::string()), "model-b");
    EXPECT_FALSE(x.screenshot("resumed-conversation.png").isEmpty());
}

TEST_F(ResumedConversationTest, AShellCommandShowsItsLiveCardAndASlowToolItsProgressLine) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_EQ(ask("custommodel " + models.baseUrl()), "OK");
    ASSERT_NO_FATAL_FAILURE(writeHooks());

    // While it runs: the live card with the output so far and the footer; then the result.
    send("!echo tail-line; sleep 3; seq 5");
    ASSERT_TRUE(spinUntil([&] { return ask("visible liveBashCard") == "YES"; }, 15000)) << ask("chat").toStdString();
    EXPECT_TRUE(spinUntil([&] { return ask("visibletext tail-line") == "YES"; }, 5000));
    EXPECT_TRUE(spinUntil([&] { return ask("visibletext lines · ") == "YES"; }, 5000));
    EXPECT_TRUE(spinUntil([&] { return ask("visibletext bytes") == "YES"; }, 5000));
    EXPECT_FALSE(x.screenshot("live-shell-card.png").isEmpty());
    ASSERT_TRUE(spinUntil([&] { return idle() && ask("visible liveBashCard") == "NO"; }, 20000)) << ask("chat").toStdString();
    EXPECT_TRUE(spinUntil([&] { return bashOutputs().contains("tail-line") && bashOutputs().contains("5"); }, 5000))
        << ask("chat").toStdString();

    // A Grep call held by its hook shows what it is doing until its result comes, in its card
    // inside the folded steps the user opens.
    tl::test::ScriptedTurn call;
    call.toolCalls = {{"call-grep-1", "Grep", {"{\"pattern\":\"needle-for-progress\"}"}}};
    models.enqueue(call);
    tl::test::ScriptedTurn after;
    after.textChunks = {"搜索完成"};
    models.enqueue(after);
    send("search please");
    ASSERT_TRUE(spinUntil([&] { return ask("visible groupHeader") == "YES"; }, 20000)) << ask("chat").toStdString();
    const QStringList g = ask("geometry groupHeader").split(' ');
    ASSERT_EQ(g.size(), 4);
    x.xdotool({"mousemove", QString::number(g[0].toInt() + 30), QString::number(g[1].toInt() + g[3].toInt() / 2)});
    spin(150);
    x.xdotool({"click", "1"});
    ASSERT_TRUE(spinUntil([&] { return ask("visible toolProgressLine") == "YES"; }, 5000)) << ask("chat").toStdString();
    EXPECT_EQ(ask("visibletext Searching for needle-for-progress"), "YES");
    EXPECT_FALSE(x.screenshot("tool-progress-line.png").isEmpty());
    ASSERT_TRUE(spinUntil([&] { return rowTexts("text").contains("搜索完成") && idle(); }, 30000)) << ask("chat").toStdString();
    EXPECT_EQ(ask("visible toolProgressLine"), "NO");

    // A long shell command moves to the background from its live card: the conversation is free
    // at once (last: the finished task would start a turn of its own).
    send("!sleep 15; echo late");
    ASSERT_TRUE(spinUntil([&] { return ask("visible liveBashCard") == "YES"; }, 15000)) << ask("chat").toStdString();
    // The card moves while the transcript follows its growth to the bottom, and the button shows
    // under the hovering pointer: each is pointed at once it rests, so the click lands on the
    // button and not where it was a moment before.
    const QStringList card = x.settledRect("geometry liveBashCard");
    ASSERT_EQ(card.size(), 4);
    x.xdotool({"mousemove", "--sync", QString::number(card[0].toInt() + card[2].toInt() / 2), QString::number(card[1].toInt() + 16)});
    ASSERT_TRUE(spinUntil([&] { return ask("visible terminalBackgroundButton") == "YES"; }, 5000));
    const QStringList button = x.settledRect("geometry terminalBackgroundButton");
    ASSERT_EQ(button.size(), 4);
    x.xdotool({"mousemove", "--sync", QString::number(button[0].toInt() + button[2].toInt() / 2),
               QString::number(button[1].toInt() + button[3].toInt() / 2)});
    ASSERT_TRUE(spinUntil([&] { return ask("visible terminalBackgroundButton") == "YES"; }, 5000));
    x.xdotool({"click", "1"});
    EXPECT_TRUE(spinUntil([&] { return idle() && ask("visible liveBashCard") == "NO"; }, 10000)) << ask("chat").toStdString();
}

// A photo of the transcript stored at a web address (as photos sent from another device are)
// opens over the whole window, not in the coding workspace; its close button closes it.
TEST_F(ResumedConversationTest, ATranscriptPhotoWithAWebAddressOpensFullScreen) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_EQ(ask("custommodel " + models.baseUrl()), "OK");
    send("[Image #1]");
    ASSERT_TRUE(spinUntil([&] { return rowTexts("userBubble").size() == 1 && idle(); }, 20000)) << ask("chat").toStdString();
    spin(1500);  // the automatic title
    EXPECT_EQ(ask("quit"), "OK");
    ASSERT_TRUE(x.app->waitForFinished(15000));
    x.stopApp();

    // The prompt's line in the transcript gets the photo, at an address that does not answer.
    bool edited = false;
    QDirIterator files(home.path(), {"*.jsonl"}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QList<QByteArray> lines = file.readAll().split('\n');
        file.close();
        bool changed = false;
        for (QByteArray &line : lines) {
            if (!line.contains("[Image #1]")) continue;
            tl::Json row = tl::Json::parse(line.toStdString(), nullptr, false);
            if (!row.is_object()) continue;
            const tl::Json ref = {{"index", 1}, {"source_url", "http://127.0.0.1:9/photos/pear.png"}};
            if (row.contains("message") && row["message"].is_object()) row["message"]["photo_refs"] = tl::Json::array({ref});
            else row["photo_refs"] = tl::Json::array({ref});
            line = QByteArray::fromStdString(row.dump());
            changed = true;
        }
        if (!changed) continue;
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(lines.join('\n'));
        edited = true;
    }
    ASSERT_TRUE(edited) << "no transcript holds the prompt";

    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(spinUntil([&] { return ask("visible userText") == "YES"; }, 20000)) << ask("chat").toStdString();
    const QString tabsBefore = ask("tabs");
    ASSERT_TRUE(x.click("userText", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return ask("visible fullscreenPhoto") == "YES"; }, 8000))
        << ask("chat").toStdString() << x.screenshot("fullscreen-photo-missing.png").toStdString();
    EXPECT_TRUE(spinUntil([&] { return ask("visible cachedPhotoError") == "YES"; }, 10000)) << "the broken-image view";
    EXPECT_EQ(ask("tabs"), tabsBefore) << "nothing opened in the coding workspace";
    EXPECT_FALSE(x.screenshot("fullscreen-photo.png").isEmpty());
    ASSERT_TRUE(x.click("fullscreenPhotoClose", 1, 8000));
    EXPECT_TRUE(spinUntil([&] { return ask("visible fullscreenPhoto") == "NO"; }, 8000));
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
