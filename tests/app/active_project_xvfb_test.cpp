// The coding workspace's active project followed into the conversations, on a virtual display
// with real input through xdotool, against the real local backend and the scripted model: a
// folder opened as a project is where a new conversation's "!" commands and the model's Bash
// calls run, and the project its prompt names; the sandbox comes back with the switch back; a
// rule saved in the permissions page's project group holds in that project only.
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

class ActiveProjectOnDisplayTest : public tl::test::ScriptedHarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    ActiveProjectOnDisplayTest() : ScriptedHarnessDisplayFixture(640) {}

    QTemporaryDir work;  // the folders opened as projects

    void startSignedIn() {
        static int users = 0;
        const auto [email, password] = signUpUser(QStringLiteral("activeproject%1-").arg(++users));
        const QStringList args{"--app-data", dir.path(), "--size", "1300x800", "--backend-url", config.url,
                               "--backend-key", config.publishableKey, "--email", email, "--password", password};
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), args));
        ASSERT_TRUE(x.waitReady()) << output.toStdString();
        ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 20000)) << notes().toStdString();
        ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
    }
    QString activeProject() { return x.state().value("project").toString(); }
    QString folder(const QString &name) {
        const QString path = work.filePath(name);
        QDir().mkpath(path);
        return path;
    }
    void clickWhenShown(const QString &objectName) { ASSERT_TRUE(x.click(objectName, 1, 10000)) << objectName.toStdString(); }
    /// Opens the switcher's dropdown in the coding workspace (opening the workspace first).
    void openProjectDropdown() {
        if (!x.state().value("codingPanelOpen").toBool()) {
            ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return x.state().value("codingPanelOpen").toBool(); }, 30000));
        }
        ASSERT_NO_FATAL_FAILURE(clickWhenShown("projectHeader"));
        ASSERT_TRUE(spinUntil([&] { return shown("projectAddButton"); }, 5000));
    }
    /// "Add Existing Project" with the folder picker answering `path`: the folder's project
    /// becomes active. Returns its id.
    QString openFolderAsProject(const QString &path) {
        EXPECT_EQ(ask("pickfolder " + path), "OK");
        openProjectDropdown();
        clickWhenShown("projectAddButton");
        clickWhenShown("addMenu:existing");
        QString id;
        EXPECT_TRUE(spinUntil([&] { return (id = activeProject()) != "default-sandbox" && !id.isEmpty(); }, 10000)) << notes().toStdString();
        EXPECT_TRUE(waitText("projectName", QFileInfo(path).fileName(), 5000)) << ask("text projectName").toStdString();
        return id;
    }
    void switchTo(const QString &projectId) {
        openProjectDropdown();
        clickWhenShown("projectRow:" + projectId);
        ASSERT_TRUE(spinUntil([&] { return activeProject() == projectId; }, 10000)) << activeProject().toStdString();
    }
    void send(const QString &text) {
        ASSERT_TRUE(x.click("composer", 1, 8000));
        x.xdotool({"type", "--delay", "10", text});
        ASSERT_TRUE(spinUntil([&] { return askJson("composer").value("text").toString() == text; }, 8000)) << ask("composer").toStdString();
        x.xdotool({"key", "--clearmodifiers", "Return"});
    }
    /// The standard output a terminal row shows.
    static QString stdoutOf(const QJsonValue &row) {
        const QString shown = row.toObject().value("bashOutput").toString();
        const QRegularExpressionMatch m =
            QRegularExpression("<bash-stdout>(.*)</bash-stdout>", QRegularExpression::DotMatchesEverythingOption).match(shown);
        return m.hasMatch() ? m.captured(1).trimmed() : QString();
    }
    /// What the "!" command's terminal row printed, once it has.
    QString bashOutputOf(const QString &command) {
        QString printed;
        spinUntil([&] {
            const QJsonObject chat = askJson("chat");
            if (chat.value("busy").toBool()) return false;
            for (const QJsonValue &v : chat.value("rows").toArray())
                if (v.toObject().value("kind").toString() == "bashTerminal" && v.toObject().value("text").toString().contains(command))
                    printed = stdoutOf(v);
            return !printed.isEmpty();
        }, 20000);
        return printed;
    }
    bool answered(const QString &text) {
        return spinUntil([&] {
            const QJsonObject chat = askJson("chat");
            if (chat.value("busy").toBool()) return false;
            for (const QJsonValue &v : chat.value("rows").toArray())
                if (v.toObject().value("text").toString() == text) return true;
            return false;
        }, 30000);
    }
    /// The model calls Bash with `command`, then (when the call ran) says `after`.
    void scriptBashCall(const QString &command, const QString &after) {
        static int calls = 0;
        tl::test::ScriptedTurn call;
        const QString input = QString::fromStdString(tl::Json{{"command", command.toStdString()}, {"description", "Run it"}}.dump());
        call.toolCalls = {{QStringLiteral("call_project_%1").arg(++calls), "Bash", {input}}};
        model.enqueue(call);
        tl::test::ScriptedTurn reply;
        reply.textChunks = {after};
        model.enqueue(reply);
    }
    /// The body of the last chat request the model received that holds `needle`.
    QByteArray lastRequestWith(const QByteArray &needle) {
        QByteArray body;
        for (const auto &request : model.requests())
            if (request.body.contains(needle)) body = request.body;
        return body;
    }
};

}  // namespace

TEST_F(ActiveProjectOnDisplayTest, AConversationBesideAnOpenedFolderRunsInItAndTheSandboxComesBack) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    const QString alpha = folder("alpha-work");
    const QString projectId = openFolderAsProject(alpha);
    ASSERT_FALSE(HasFailure());

    // A new conversation beside it: "!pwd" prints the project's folder.
    ASSERT_NO_FATAL_FAILURE(send("!pwd"));
    EXPECT_EQ(bashOutputOf("pwd"), alpha) << ask("chat").toStdString();

    // The model's Bash call runs there, and the prompt names the project, not the sandbox.
    scriptBashCall("pwd", "在项目里");
    ASSERT_NO_FATAL_FAILURE(send("where do your commands run?"));
    ASSERT_TRUE(answered("在项目里")) << ask("chat").toStdString();
    // No automatic title asks the model here: it needs a helper model, which these tests leave out.
    const QByteArray result = lastRequestWith("where do your commands run?");
    EXPECT_TRUE(result.contains(("projects/" + projectId + "/").toUtf8())) << "the prompt names the project";
    EXPECT_FALSE(result.contains("projects/default-sandbox")) << result.right(4000).toStdString();
    EXPECT_TRUE(result.contains((QStringLiteral("\\\"cwd\\\":\\\"") + alpha + QStringLiteral("\\\"")).toUtf8()))
        << "the call ran in the project's folder: " << result.right(3000).toStdString();
    EXPECT_FALSE(x.screenshot("active-project-conversation.png").isEmpty());

    // Back in the sandbox, a new conversation works in the user's sandbox folder again.
    ASSERT_NO_FATAL_FAILURE(switchTo("default-sandbox"));
    ASSERT_TRUE(spinUntil([&] { return askJson("chat").value("conversation").toString().isEmpty(); }, 10000))
        << "the project's conversation gave way to a new one: " << ask("chat").toStdString();
    ASSERT_NO_FATAL_FAILURE(send("!pwd"));
    const QString sandbox = bashOutputOf("pwd");
    EXPECT_TRUE(sandbox.startsWith(dir.path()) && sandbox.endsWith("/sandbox")) << sandbox.toStdString();

    // The project's conversation is its project's most recent one: switching back opens it,
    // still in its folder.
    ASSERT_NO_FATAL_FAILURE(switchTo(projectId));
    ASSERT_TRUE(spinUntil([&] { return answered("在项目里"); }, 10000)) << ask("chat").toStdString();
    ASSERT_NO_FATAL_FAILURE(send("!pwd"));
    spin(500);
    QStringList printed;
    ASSERT_TRUE(spinUntil([&] {
        printed.clear();
        for (const QJsonValue &v : askJson("chat").value("rows").toArray())
            if (v.toObject().value("kind").toString() == "bashTerminal" && !stdoutOf(v).isEmpty()) printed << stdoutOf(v);
        return printed.size() >= 2;
    }, 20000)) << ask("chat").toStdString();
    EXPECT_EQ(printed.last(), alpha);
}

TEST_F(ActiveProjectOnDisplayTest, AProjectRuleFromThePermissionsPageHoldsInThatProjectOnly) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    const QString alpha = folder("alpha-rules"), beta = folder("beta-rules");
    const QString alphaId = openFolderAsProject(alpha);
    ASSERT_FALSE(HasFailure());

    // The project group of the permissions page is the opened project's: a rule goes there.
    ASSERT_EQ(ask("go /settings/permissions"), "OK");
    ASSERT_NO_FATAL_FAILURE(clickWhenShown("sectionAdd_当前项目规则 · alpha-rules"));
    ASSERT_TRUE(spinUntil([&] { return shown("ruleEditorField"); }, 5000));
    ASSERT_TRUE(x.typeInto("ruleEditorField", "Bash(make:*)"));
    ASSERT_NO_FATAL_FAILURE(clickWhenShown("ruleEditorSubmit"));
    ASSERT_TRUE(spinUntil([&] { return shown("ruleRow_project_Bash(make:*)"); }, 10000)) << notes().toStdString();
    EXPECT_FALSE(shown("ruleRow_user_Bash(make:*)")) << "the rule is the project's, not the user's";
    EXPECT_FALSE(x.screenshot("active-project-rule.png").isEmpty());

    // In that project the call runs without a question.
    ASSERT_EQ(ask("go /"), "OK");
    scriptBashCall("make --version", "做好了");
    ASSERT_NO_FATAL_FAILURE(send("which make is there?"));
    ASSERT_TRUE(answered("做好了")) << ask("chat").toStdString();
    EXPECT_TRUE(lastRequestWith("which make is there?").contains("GNU Make")) << "the call ran";

    // Another project still asks, and the call waits for the answer.
    const QString betaId = openFolderAsProject(beta);
    ASSERT_NE(betaId, alphaId);
    scriptBashCall("make --version", "也做好了");
    ASSERT_NO_FATAL_FAILURE(send("and which make is here?"));
    ASSERT_TRUE(spinUntil([&] { return askJson("chat").value("asking").toBool(); }, 30000)) << ask("chat").toStdString();
    ASSERT_NO_FATAL_FAILURE(clickWhenShown("denyButton"));
    ASSERT_TRUE(spinUntil([&] { return !askJson("chat").value("busy").toBool(); }, 20000));
    EXPECT_FALSE(lastRequestWith("and which make is here?").contains("GNU Make")) << "the refused call never ran";
}

#endif

}  // namespace TL_UNITY_ID
