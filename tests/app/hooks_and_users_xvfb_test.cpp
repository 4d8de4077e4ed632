// Two walks on a virtual X display against the real local backend, driven with real input
// through xdotool. The user's own hook runs in a new conversation until the hooks page's switch
// turns all of the user's hooks off; the machine's managed hook keeps running either way. A user
// who signs out and another who signs in, in the same window, leaves the second user in a
// sandbox and a project list of their own.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <iostream>

#include "support/harness_display_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/test_helpers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class HooksAndUsersOnDisplayTest : public tl::test::HarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    HooksAndUsersOnDisplayTest() : HarnessDisplayFixture(1010) {}
    tl::test::ScriptedModelServer model;
    QTemporaryDir scripts;  // the hook scripts and the files they write
    QTemporaryDir managed;  // the machine's managed settings folder
    QTemporaryDir work;     // the folders opened as projects

    void SetUp() override {
        HarnessDisplayFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(model.start());
        model.answerAfterTurnRequests();  // titles and memory runs take no scripted turn
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "the application's log:\n" << notes().toStdString() << "\n";
        HarnessDisplayFixture::TearDown();
        qunsetenv("TL_MANAGED_SETTINGS_PATH");
    }

    /// A user signed up for this run: {id, email, password}.
    struct Account {
        QString id, email, password;
    };
    Account newAccount(const QString &name) {
        static int n = 0;
        Account a;
        a.email = QStringLiteral("%1%2-%3@example.test").arg(name).arg(QCoreApplication::applicationPid()).arg(++n);
        a.password = QStringLiteral("pw-%1-123").arg(name);
        tl::BackendClient signup(config, QString());
        a.id = tl::test::runTask(signup.signUp(a.email, a.password)).user.id;
        return a;
    }
    void launchSignedIn(const Account &a) {
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), {"--app-data", dir.path(), "--size", "1300x800", "--backend-url", config.url,
                                                           "--backend-key", config.publishableKey, "--email", a.email,
                                                           "--password", a.password}));
        ASSERT_TRUE(x.waitReady()) << output.toStdString();
        ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 20000)) << notes().toStdString();
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
    }
    QJsonObject chat() { return QJsonDocument::fromJson(ask("chat").toUtf8()).object(); }
    void clickWhenShown(const QString &objectName) { ASSERT_TRUE(x.click(objectName, 1, 10000)) << objectName.toStdString(); }
    void send(const QString &text) {
        ASSERT_TRUE(x.click("composer", 1, 8000));
        x.xdotool({"type", "--delay", "10", text});
        ASSERT_TRUE(spinUntil([&] { return QJsonDocument::fromJson(ask("composer").toUtf8()).object().value("text").toString() == text; },
                              8000))
            << ask("composer").toStdString();
        x.xdotool({"key", "--clearmodifiers", "Return"});
    }
    bool answered(const QString &text) {
        return spinUntil([&] {
            const QJsonObject c = chat();
            if (c.value("busy").toBool()) return false;
            for (const QJsonValue &v : c.value("rows").toArray())
                if (v.toObject().value("text").toString() == text) return true;
            return false;
        }, 30000);
    }
    /// A new conversation from the keyboard, as the menu's "新建对话" starts it.
    void newConversation() {
        ASSERT_EQ(ask("go /"), "OK");
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
        ASSERT_TRUE(x.keyUntil("ctrl+n", [&] { return chat().value("conversation").toString().isEmpty(); }, 15000)) << ask("chat").toStdString();
    }
    /// A hook script that adds a line to `log` each time it runs (its input left unread: a hook
    /// of a turn keeps its standard input open).
    QString countingScript(const QString &name, const QString &log) {
        const QString path = scripts.filePath(name);
        tl::test::writeFile(path, "#!/bin/sh\necho ran >> '" + log.toUtf8() + "'\n");
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    static QJsonObject promptHook(const QString &command) {
        return QJsonObject{{"UserPromptSubmit", QJsonArray{QJsonObject{{"hooks", QJsonArray{QJsonObject{{"type", "command"}, {"command", command}}}}}}}};
    }
    static int runs(const QString &log) {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
    }
    /// A prompt in a new conversation, answered by the scripted model.
    void promptAnswered(const QString &prompt, const QString &reply) {
        tl::test::ScriptedTurn turn;
        turn.textChunks = {reply};
        model.enqueue(turn);
        ASSERT_NO_FATAL_FAILURE(send(prompt));
        ASSERT_TRUE(answered(reply)) << ask("chat").toStdString();
    }

    /// The standard output a terminal row shows.
    static QString stdoutOf(const QJsonValue &row) {
        const QString shown = row.toObject().value("bashOutput").toString();
        const QRegularExpressionMatch m =
            QRegularExpression("<bash-stdout>(.*)</bash-stdout>", QRegularExpression::DotMatchesEverythingOption).match(shown);
        return m.hasMatch() ? m.captured(1).trimmed() : QString();
    }
    QString bashOutputOf(const QString &command) {
        QString printed;
        spinUntil([&] {
            const QJsonObject c = chat();
            if (c.value("busy").toBool()) return false;
            for (const QJsonValue &v : c.value("rows").toArray())
                if (v.toObject().value("kind").toString() == "bashTerminal" && v.toObject().value("text").toString().contains(command))
                    printed = stdoutOf(v);
            return !printed.isEmpty();
        }, 20000);
        return printed;
    }
    void openProjectDropdown() {
        if (!x.state().value("codingPanelOpen").toBool()) {
            ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return x.state().value("codingPanelOpen").toBool(); }, 30000));
        }
        ASSERT_NO_FATAL_FAILURE(clickWhenShown("projectHeader"));
        ASSERT_TRUE(spinUntil([&] { return shown("projectAddButton"); }, 5000));
    }
};

TEST_F(HooksAndUsersOnDisplayTest, TheKillSwitchSilencesTheUsersHooksInANewConversationButNotTheManagedOnes) {
    const QString userLog = scripts.filePath("user-hook.log"), managedLog = scripts.filePath("managed-hook.log");
    const QJsonObject managedSettings{{"hooks", promptHook(countingScript("managed.sh", managedLog))}};
    tl::test::writeFile(managed.filePath("managed-settings.json"), QJsonDocument(managedSettings).toJson());
    qputenv("TL_MANAGED_SETTINGS_PATH", managed.path().toUtf8());  // read by the window it starts

    ASSERT_NO_FATAL_FAILURE(launchSignedIn(newAccount("hookswalk")));
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    ASSERT_EQ(ask("hooks " + QString::fromUtf8(QJsonDocument(promptHook(countingScript("user.sh", userLog))).toJson(QJsonDocument::Compact))),
              "OK");

    // Both hooks run for the first prompt.
    ASSERT_NO_FATAL_FAILURE(promptAnswered("first prompt with hooks", "第一次回答"));
    EXPECT_TRUE(spinUntil([&] { return runs(userLog) == 1 && runs(managedLog) == 1; }, 10000))
        << "user " << runs(userLog) << ", managed " << runs(managedLog);

    // The hooks page's switch turns the user's hooks off.
    ASSERT_EQ(ask("go /settings/hooks"), "OK");
    ASSERT_NO_FATAL_FAILURE(clickWhenShown("hooksKillSwitch"));
    ASSERT_TRUE(waitText("hooksKillState", QStringLiteral("个人 Hook 已停用"), 10000)) << ask("text hooksKillState").toStdString();
    ASSERT_TRUE(spinUntil([&] { return ask("settings").contains("\"disable_all_hooks\":true"); }, 10000)) << ask("settings").toStdString();
    EXPECT_FALSE(x.screenshot("hooks-kill-switch-on.png").isEmpty());

    // A new conversation: the managed hook runs, the user's does not.
    ASSERT_NO_FATAL_FAILURE(newConversation());
    ASSERT_NO_FATAL_FAILURE(promptAnswered("second prompt, hooks off", "第二次回答"));
    EXPECT_TRUE(spinUntil([&] { return runs(managedLog) == 2; }, 10000)) << "managed " << runs(managedLog);
    // The prompt goes to the model only once every hook of its event has ended: with the answer
    // shown, a user's hook that wrongly ran has written its line.
    EXPECT_EQ(runs(userLog), 1);
}

TEST_F(HooksAndUsersOnDisplayTest, AfterAChangeOfUserTheNewUserWorksInTheirOwnSandboxAndSeesNoneOfTheFormerUsersProjects) {
    const Account a = newAccount("userwalka"), b = newAccount("userwalkb");
    ASSERT_NO_FATAL_FAILURE(launchSignedIn(a));

    // A opens a folder as a project: it becomes the active one.
    const QString folder = work.filePath("a-project");
    QDir().mkpath(folder);
    ASSERT_EQ(ask("pickfolder " + folder), "OK");
    ASSERT_NO_FATAL_FAILURE(openProjectDropdown());
    ASSERT_NO_FATAL_FAILURE(clickWhenShown("projectAddButton"));
    ASSERT_NO_FATAL_FAILURE(clickWhenShown("addMenu:existing"));
    QString projectOfA;
    ASSERT_TRUE(spinUntil([&] { return (projectOfA = x.state().value("project").toString()) != "default-sandbox" && !projectOfA.isEmpty(); },
                          10000))
        << notes().toStdString();
    ASSERT_TRUE(waitText("projectName", QFileInfo(folder).fileName(), 5000));

    // A signs out from the account page; B signs in on the login page.
    ASSERT_EQ(ask("go /settings/account"), "OK");
    ASSERT_NO_FATAL_FAILURE(clickWhenShown("signOutTile"));
    ASSERT_NO_FATAL_FAILURE(clickWhenShown("confirmAccept"));
    ASSERT_TRUE(spinUntil([&] { return path() == "/login"; }, 15000)) << path().toStdString() << notes().toStdString();
    ASSERT_NO_FATAL_FAILURE(clickWhenShown("switchLoginMode"));
    ASSERT_TRUE(x.typeInto("emailField", b.email));
    ASSERT_TRUE(x.typeInto("passwordField", b.password));
    x.xdotool({"key", "Return"});
    ASSERT_TRUE(spinUntil([&] { return path() == "/" && x.state().value("userEmail").toString() == b.email; }, 20000))
        << ask("state").toStdString() << notes().toStdString();

    // B's "!pwd" runs in B's sandbox.
    ASSERT_TRUE(spinUntil([&] { return x.state().value("project").toString() == "default-sandbox"; }, 10000)) << ask("state").toStdString();
    ASSERT_NO_FATAL_FAILURE(send("!pwd"));
    EXPECT_EQ(bashOutputOf("pwd"), QDir(dir.path()).filePath("user_" + b.id + "/sandbox")) << ask("chat").toStdString();

    // B's project switcher lists B's sandbox and nothing of A's.
    ASSERT_NO_FATAL_FAILURE(openProjectDropdown());
    EXPECT_TRUE(shown("projectRow:default-sandbox"));
    EXPECT_FALSE(shown("projectRow:" + projectOfA));
    EXPECT_EQ(ask("visibletext a-project"), "NO");
    EXPECT_FALSE(x.screenshot("second-user-projects.png").isEmpty());
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
