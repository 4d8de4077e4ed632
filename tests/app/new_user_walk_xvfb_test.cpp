// A new user's first hour on a virtual X display, driven with real input through xdotool against
// a real local backend and the scripted model server: the login page, sign-up, the empty main
// page, settings, a custom model added and tested, a chat whose Bash call asks for permission,
// the answer to the ask, the slash commands, a restart that finds the user signed in with the
// conversation, and the file the agent wrote changed and saved in the coding workspace. Every
// state is grabbed into a temporary folder, and the walk fails on any QML warning or error (a
// binding loop among them) the application prints on the way.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <iostream>

#include "support/backend_suite.h"
#include "support/peer_required.h"
#include "support/scripted_model_server.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

/// The lines of the application's output that the QML engine printed as warnings or errors
/// (a file.qml:line reference, a TypeError or ReferenceError, a binding loop).
QStringList qmlComplaints(const QByteArray &output) {
    static const QRegularExpression complaint(QStringLiteral(R"(\.qml:\d+|TypeError|ReferenceError|Binding loop|QQmlComponent)"));
    QStringList found;
    for (const QByteArray &line : output.split('\n'))
        if (!line.startsWith(">> ") && complaint.match(QString::fromUtf8(line)).hasMatch()) found << QString::fromUtf8(line);
    return found;
}

class NewUserWalkTest : public tl::test::BackendSuite {
protected:
    tl::test::XvfbSession x;
    QTemporaryDir home;   // the app-data folder, kept across the restart
    QTemporaryDir shots;  // a grab of every state
    tl::test::ScriptedModelServer models;
    QByteArray &output = x.output;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        // No secure storage on the display: keys go to the owner-only file.
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(x.start(800)) << "no free display for Xvfb";
        ASSERT_TRUE(models.start());
        models.answerAfterTurnRequests();
        // TL_KEEP_SCREENSHOTS=1 keeps the grabs of every state for a look afterwards.
        if (qEnvironmentVariableIsSet("TL_KEEP_SCREENSHOTS")) {
            shots.setAutoRemove(false);
            std::cerr << "the grabs of every state go to " << shots.path().toStdString() << "\n";
        }
    }
    void TearDown() override {
        if (HasFailure()) {
            QStringList logged;
            for (const QByteArray &line : output.split('\n'))
                if (!line.startsWith(">> ")) logged << QString::fromUtf8(line);
            std::cerr << "the application's log:\n" << logged.mid(std::max<qsizetype>(0, logged.size() - 60)).join('\n').toStdString()
                      << "\nrequests to the model server:\n";
            for (const auto &request : models.requests())
                std::cerr << request.path.toStdString() << " stream=" << request.json.value("stream", false) << "\n";
        }
        x.stop();
    }

    void launch() {
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), {"--backend", config.url, config.publishableKey, "--follow-sign-in",
                                                                     "--app-data", home.path(), "--size", "1000x800"}));
        ASSERT_TRUE(x.waitReady()) << output.toStdString();
    }
    QString ask(const QString &command) { return x.ask(command, 15000); }
    QJsonObject state() { return x.state(); }
    QString path() { return state().value("path").toString(); }
    QJsonObject chat() { return QJsonDocument::fromJson(ask("chat").toUtf8()).object(); }
    QStringList rowTexts(const QString &kind) {
        QStringList out;
        for (const QJsonValue &v : chat().value("rows").toArray())
            if (v.toObject().value("kind").toString() == kind) out << v.toObject().value("text").toString();
        return out;
    }
    QJsonArray conversations() { return QJsonDocument::fromJson(ask("conversations").toUtf8()).array(); }

    void click(const QString &objectName) {
        QStringList g;
        spinUntil([&] { return (g = ask("geometry " + objectName).split(' ')).size() == 4; }, 10000);
        ASSERT_EQ(g.size(), 4) << objectName.toStdString() << " is not on screen";
        const int cx = g[0].toInt() + g[2].toInt() / 2, cy = g[1].toInt() + g[3].toInt() / 2;
        x.xdotool({"mousemove", "--sync", QString::number(cx), QString::number(cy)});
        x.xdotool({"click", "1"});
        spin(150);
    }
    void typeInto(const QString &objectName, const QString &text) {
        click(objectName);
        x.xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
        x.xdotool({"type", "--delay", "10", text});
        spin(100);
    }
    void focusWindow() {
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
    }
    bool waitText(const QString &objectName, const QString &text, int ms = 15000) {
        return spinUntil([&] { return ask("text " + objectName) == "TEXT " + text; }, ms);
    }
    /// Grabs the state into the temporary folder (a representative one also into
    /// docs/screenshots with TL_UPDATE_SCREENSHOTS=1) and checks that nothing QML complained
    /// on the way to it.
    void passState(const QString &name, const char *docsName = nullptr) {
        spin(400);  // transitions end
        const QString file = shots.filePath(name + ".png");
        EXPECT_EQ(ask("screenshot " + file), "OK") << name.toStdString();
        if (docsName && qEnvironmentVariableIsSet("TL_UPDATE_SCREENSHOTS")) {
            const QString docs = tl::test::sourceDir() + "/docs/screenshots/" + docsName;
            QFile::remove(docs);
            QFile::copy(file, docs);
        }
        EXPECT_EQ(qmlComplaints(output).join('\n').toStdString(), "") << "on the way to " << name.toStdString();
    }
};

TEST(QmlComplaints, TheWarningsOfTheQmlEngineAreFoundAndLogLinesAreNot) {
    const QByteArray out = "[router] location /\n"
                           "qrc:/qt/qml/Tolvane/app/ConversationTopBar.qml:37: TypeError: Cannot read property 'title' of null\n"
                           ">> {\"text\":\"a.qml:3\"}\n"
                           "file:///x/Main.qml:12:5: QML Text: Binding loop detected for property \"width\"\n"
                           "[chat] kept the interrupted answer of c1\n";
    EXPECT_EQ(qmlComplaints(out).size(), 2);
}

TEST_F(NewUserWalkTest, LoginSignUpSettingsAModelAChatWithAnAskAndARestart) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(spinUntil([&] { return path() == "/login"; }, 10000)) << output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return state().value("qrState").toString() == "waiting"; }, 10000));
    passState("01-login");

    // Sign-up with the e-mail form.
    const QString email = QStringLiteral("walker%1@example.test").arg(QCoreApplication::applicationPid());
    click("switchLoginMode");
    click("signUpModeLink");
    typeInto("emailField", email);
    const QString username = QStringLiteral("walker_%1").arg(QCoreApplication::applicationPid() % 100000);
    typeInto("usernameField", username);
    typeInto("passwordField", "walk-password-1");
    click("consentBox");
    passState("02-sign-up");
    click("submitButton");
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 20000)) << output.toStdString();
    EXPECT_EQ(state().value("userEmail").toString(), email);
    ASSERT_TRUE(spinUntil([&] { return ask("conversations") == "[]"; }, 10000)) << "the user's scope was not built";
    passState("03-main-empty");

    // Settings, then the models page, empty for a new user.
    ASSERT_TRUE(x.keyUntil("ctrl+comma", [&] { return path() == "/settings"; })) << output.toStdString();
    ASSERT_TRUE(waitText("accountName", "@" + username)) << ask("text accountName").toStdString();
    passState("04-settings");
    click("settingsNav_models");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/models"; }, 8000));
    passState("05-models-empty");

    // A custom model on the scripted server, tested and saved.
    models.enqueue(tl::test::ScriptedTurn::okText());
    click("addCustomModelButton");
    typeInto("editorNameInput", "Scripted");
    typeInto("chatBaseUrlInput", models.baseUrl() + "/v1");
    typeInto("chatKeyInput", "sk-walk");
    typeInto("chatModelInput", "scripted-model");
    click("editorTestButton");
    ASSERT_TRUE(waitText("editorTestMessage", QStringLiteral("连接成功"))) << ask("text editorTestMessage").toStdString();
    passState("06-model-tested");
    click("editorSaveButton");
    ASSERT_TRUE(spinUntil([&] { return ask("geometry editorNameInput") == "NONE"; }, 15000));
    ASSERT_TRUE(spinUntil([&] { return ask("defaultmodel").startsWith("custom:"); }, 15000)) << output.toStdString();
    passState("07-model-added", "new-user-model-added.png");
    // The credits page from the balance on the models page, and the general page from the
    // settings' own list.
    const auto backTo = [&](const QString &target) {
        for (int page = 0; page < 3 && path() != target; ++page) {
            const QString from = path();
            click("settingsLeadingButton");
            spinUntil([&] { return path() != from; }, 5000);
        }
    };
    click("creditsBalancePart");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/credits"; }, 8000)) << path().toStdString();
    passState("07-settings-credits");
    backTo("/settings");
    click("settingsNav_app_general");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/app_general"; }, 8000)) << path().toStdString();
    passState("07-settings-general");

    // Back on the main page, a chat whose Bash call asks before it writes.
    backTo("/");
    ASSERT_EQ(path(), "/");
    tl::test::ScriptedTurn call;
    call.toolCalls = {{"call_walk_1", "Bash", {R"({"command":"echo hello > made.txt","description":"Create made.txt"})"}}};
    models.enqueue(call);
    // The title is asked of the auxiliary model (the one stored when it was added) once the
    // first reply has come.
    tl::test::ScriptedTurn title;
    title.textChunks = {"创建文件"};
    models.enqueue(title);
    const QStringList g = ask("geometry composer").split(' ');
    ASSERT_EQ(g.size(), 4);
    focusWindow();
    x.xdotool({"mousemove", "--sync", QString::number(g[0].toInt() + 40), QString::number(g[1].toInt() + g[3].toInt() / 2)});
    x.xdotool({"click", "1"});
    spin(200);
    x.xdotool({"type", "--delay", "15", "Please create made.txt containing hello"});
    x.xdotool({"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(spinUntil([&] { return ask("visible allowOnceButton") == "YES"; }, 30000)) << ask("chat").toStdString();
    EXPECT_EQ(ask("visibletext was blocked"), "NO") << "the card gives the true reason for the ask";
    passState("08-permission-ask", "new-user-permission-ask.png");

    // Allowed once: the file is written, the model gets the result and answers.
    tl::test::ScriptedTurn done;
    done.textChunks = {"已创建 made.txt"};
    ASSERT_TRUE(spinUntil([&] { return models.pendingTurns() == 0; }, 30000)) << "no title was asked";
    models.enqueue(done);
    click("allowOnceButton");
    ASSERT_TRUE(spinUntil([&] { return rowTexts("text").contains("已创建 made.txt") && !chat().value("busy").toBool(); }, 30000))
        << ask("chat").toStdString();
    QString made;
    for (QDirIterator it(home.path(), {"made.txt"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) made = it.next();
    ASSERT_FALSE(made.isEmpty()) << "the allowed command did not run";
    QFile madeFile(made);
    ASSERT_TRUE(madeFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(madeFile.readAll(), "hello\n");
    const QString id = chat().value("conversation").toString();
    ASSERT_TRUE(spinUntil([&] {
        const QJsonArray list = conversations();
        return !list.isEmpty() && list.first().toObject().value("title").toString() == "创建文件";
    }, 15000)) << ask("conversations").toStdString() << output.right(3000).toStdString();
    passState("09-answered");

    // "/" opens the slash commands over the composer; Escape closes them again.
    click("composer");
    x.xdotool({"type", "/"});
    ASSERT_TRUE(spinUntil([&] { return ask("visible slashCommandPanel") == "YES"; }, 8000));
    passState("09-slash-commands");
    x.xdotool({"key", "--clearmodifiers", "Escape"});
    ASSERT_TRUE(spinUntil([&] { return ask("visible slashCommandPanel") == "NO"; }, 5000));
    x.xdotool({"key", "--clearmodifiers", "BackSpace"});

    // Quit and start again: still signed in, the conversation listed and opened with its messages.
    const qsizetype beforeQuit = output.size();
    EXPECT_EQ(ask("quit"), "OK");
    ASSERT_TRUE(x.app->waitForFinished(15000));
    EXPECT_EQ(qmlComplaints(output.mid(beforeQuit)).join('\n').toStdString(), "") << "at quit";
    x.stopApp();

    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 15000)) << output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return conversations().size() == 1; }, 15000)) << ask("conversations").toStdString();
    EXPECT_EQ(conversations().first().toObject().value("id").toString(), id);
    if (ask("visible menuButton") == "YES") click("menuButton");  // the sidebar opens
    ASSERT_TRUE(spinUntil([&] {
        const QStringList g = ask("geometry conversationTile").split(' ');
        return g.size() == 4 && g[0].toInt() >= 0;
    }, 5000)) << "the conversation's tile is not on screen";
    passState("10-restarted-list");
    click("conversationTile");
    ASSERT_TRUE(spinUntil([&] { return rowTexts("userBubble").contains("Please create made.txt containing hello"); }, 15000))
        << ask("chat").toStdString() << ask("geometry conversationTile").toStdString();
    EXPECT_TRUE(rowTexts("text").contains("已创建 made.txt")) << ask("chat").toStdString();
    passState("11-after-restart", "new-user-after-restart.png");

    // The coding workspace: the file the agent wrote opens in the editor, is changed and saved.
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return state().value("codingPanelOpen").toBool(); }, 30000));
    ASSERT_EQ(ask("openfile " + made), "OK");
    const auto editor = [&] { return QJsonDocument::fromJson(ask("editor").toUtf8()).object(); };
    const auto shows = [&](const QJsonObject &e) {
        return QFileInfo(e.value("path").toString()).canonicalFilePath() == QFileInfo(made).canonicalFilePath() &&
               e.value("text").toString() == "hello\n";
    };
    ASSERT_TRUE(spinUntil([&] { return shows(editor()); }, 60000))
        << ask("editor").toStdString();
    click("cc_monaco_shared");
    ask(R"(editorcall setPosition {"line":1,"column":6})");
    x.xdotool({"type", "--delay", "20", " world"});
    ASSERT_TRUE(spinUntil([&] { return editor().value("dirty").toBool(); }, 10000)) << ask("editor").toStdString();
    x.xdotool({"key", "--clearmodifiers", "ctrl+s"});
    ASSERT_TRUE(spinUntil([&] {
        QFile saved(made);
        return saved.open(QIODevice::ReadOnly) && saved.readAll() == "hello world\n";
    }, 15000)) << ask("editor").toStdString();
    EXPECT_TRUE(spinUntil([&] { return !editor().value("dirty").toBool(); }, 5000));
    passState("12-workspace-saved");
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
