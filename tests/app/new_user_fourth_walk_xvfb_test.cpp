// A new user's answers to the agent's asks, on a virtual display with real input through xdotool,
// against the real local backend and the scripted model: a rule typed into the rule field that
// no longer fits its command, a mode switch an answer causes, and an edit that failed. Every
// state is grabbed into a temporary folder (kept with TL_KEEP_SCREENSHOTS=1).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "support/harness_display_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class NewUserFourthWalkTest : public tl::test::ScriptedHarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    NewUserFourthWalkTest() : ScriptedHarnessDisplayFixture(700) {}

    /// Signed in as a new user with the scripted model; returns the conversation's working folder.
    QString startSignedIn() {
        launchSignedInNewUser(QStringLiteral("fourth"));
        if (HasFatalFailure()) return QString();
        EXPECT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
        x.focusMainWindow();
        const QStringList users = QDir(dir.path()).entryList({"user_*"}, QDir::Dirs);
        return users.size() == 1 ? dir.filePath(users.first() + "/sandbox") : QString();
    }
    static QString argumentsOf(const QJsonObject &arguments) {
        return QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact));
    }
    /// The model calls one tool, then answers `after`.
    void enqueueCall(const QString &id, const QString &tool, const QJsonObject &arguments, const QString &after) {
        tl::test::ScriptedTurn call;
        call.toolCalls = {{id, tool, {argumentsOf(arguments)}}};
        model.enqueue(call);
        tl::test::ScriptedTurn answer;
        answer.textChunks = {after};
        model.enqueue(answer);
    }
    QString settingsText() { return ask("settings"); }
    QString text(const QString &objectName) { return ask("text " + objectName).mid(5); }
};

}  // namespace

TEST_F(NewUserFourthWalkTest, ARuleThatNoLongerFitsItsCommandIsRefusedInPlaceAndAFixedOneIsKept) {
    const QString sandbox = startSignedIn();
    ASSERT_FALSE(sandbox.isEmpty());
    const QString target = sandbox + "/bash-third.txt";
    // A command whose ask suggests a rule of its own (a write by path would suggest Accept Edits).
    enqueueCall("call-create-1", "Bash", {{"command", "python3 -c \"open('" + target + "', 'w').close()\""}, {"description", "create a file"}},
                "文件已创建");
    send("create the file");
    ASSERT_TRUE(spinUntil([&] { return shown("alwaysAllowButton"); }, 30000)) << ask("chat").toStdString();
    grab("bash-ask");
    click("alwaysAllowButton");
    ASSERT_TRUE(spinUntil([&] { return shown("prefixField"); }, 8000)) << ask("chat").toStdString() << settingsText().toStdString();

    // The field has the focus: the user types the next prompt into it and presses Enter.
    x.xdotool({"type", "--delay", "10", "deny me"});
    ASSERT_TRUE(spinUntil([&] { return text("prefixField").endsWith("deny me"); }, 8000)) << text("prefixField").toStdString();
    const QString typed = text("prefixField");
    x.xdotool({"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(spinUntil([&] { return shown("prefixRefusal"); }, 8000)) << "the rule was taken: " << settingsText().toStdString();
    grab("rule-refused");
    EXPECT_EQ(text("prefixField"), typed) << "the typed text was lost";
    EXPECT_FALSE(settingsText().contains("deny me")) << settingsText().toStdString();
    EXPECT_FALSE(QFile::exists(target));

    // Mended to a prefix of the command, the rule is kept and the command runs.
    x.xdotool({"key", "--clearmodifiers", "ctrl+a"});
    x.xdotool({"type", "--delay", "10", "python3:*"});
    ASSERT_TRUE(spinUntil([&] { return text("prefixField") == "python3:*"; }, 8000)) << text("prefixField").toStdString();
    EXPECT_FALSE(shown("prefixRefusal")) << "the refusal stays while the rule is mended";
    x.xdotool({"key", "--clearmodifiers", "Return"});
    EXPECT_TRUE(spinUntil([&] { return QFile::exists(target) && !busy() && ask("visibletext 文件已创建") == "YES"; }, 30000))
        << ask("chat").toStdString();
    EXPECT_TRUE(settingsText().contains("Bash(python3:*)")) << settingsText().toStdString();
}

TEST_F(NewUserFourthWalkTest, AModeSwitchAnAnswerCausesShowsAtOnceAndAFailedEditReadsAsFailed) {
    const QString sandbox = startSignedIn();
    ASSERT_FALSE(sandbox.isEmpty());
    // An edit of a file the agent has not read fails; folded, its row says so.
    const QString notes = sandbox + "/notes.txt";
    {
        QFile f(notes);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("one\n");
    }
    enqueueCall("call-edit-1", "Edit", {{"file_path", notes}, {"old_string", "one"}, {"new_string", "two"}}, "没改成");
    send("edit the notes");
    ASSERT_TRUE(spinUntil([&] {
        for (const char *button : {"allowOnceButton", "confirmButton"})
            if (shown(button)) x.click(button);
        return !busy() && ask("visibletext 没改成") == "YES";
    }, 30000)) << ask("chat").toStdString();
    EXPECT_EQ(ask("visibletext · Failed"), "YES");
    EXPECT_EQ(ask("visibletext (Create)"), "NO");
    grab("failed-edit");

    // "始终允许" on a write outside the working folders switches the conversation to Accept Edits.
    QTemporaryDir outside;
    const QString written = outside.filePath("outside.txt");
    enqueueCall("call-write-1", "Write", {{"file_path", written}, {"content", "hello\n"}}, "写好了");
    send("write outside");
    ASSERT_TRUE(spinUntil([&] { return shown("alwaysAllowButton"); }, 30000)) << ask("chat").toStdString();
    click("alwaysAllowButton");
    ASSERT_TRUE(spinUntil([&] { return shown("taskPill_mode"); }, 8000)) << "the switch shows nowhere";
    EXPECT_EQ(ask("showsin taskPill_mode Accept Edits"), "YES");
    EXPECT_TRUE(spinUntil([&] { return QFile::exists(written) && !busy(); }, 30000)) << ask("chat").toStdString();
    grab("accept-edits-pill");
    ASSERT_EQ(ask("go /settings/permissions"), "OK");
    EXPECT_TRUE(spinUntil([&] { return shown("sessionModeNote"); }, 8000));
    EXPECT_TRUE(text("sessionModeNote").contains("Accept Edits")) << text("sessionModeNote").toStdString();
    grab("permissions-page-session-mode");
    ASSERT_EQ(ask("go /"), "OK");
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 8000));
}

TEST_F(NewUserFourthWalkTest, TheModelPanelFitsItsOneModelEscapeClosesItAndTheAppMenuOffersOnlyWhatWorks) {
    ASSERT_FALSE(startSignedIn().isEmpty());
    // The first screen compiles none of the parts it does not show: each panel's file is compiled
    // when the panel first opens.
    const auto compiled = [&] { return QJsonDocument::fromJson(ask("compiled").toUtf8()).array(); };
    for (const char *file : {"ModelDockPanel.qml", "PlusDockPanel.qml", "EmojiDockPanel.qml", "SlashCommandPanel.qml",
                             "ChatErrorBody.qml", "SubagentTranscriptPage.qml", "NavigationSidebar.qml",
                             "FullScreenComposerPage.qml", "RemoteSessionSheet.qml", "AppConfirmDialog.qml", "AppDialogShell.qml",
                             "RemoteConfirmationDialog.qml", "ConversationTopBarForkDialog.qml", "ConversationRemoteSheets.qml",
                             "Dialog.qml", "DialogButtonBox.qml", "ItemDelegate.qml", "CcCodingPanel.qml", "AppMenuEntry.qml"})
        EXPECT_FALSE(compiled().contains(QString::fromLatin1(file))) << file << " was compiled with the first screen";
    // One model: the panel is as tall as its row, and Escape closes it with the typed text kept.
    ASSERT_TRUE(x.click("composer", 1, 8000));
    x.xdotool({"type", "--delay", "10", "draft"});
    ASSERT_TRUE(spinUntil([&] { return askJson("composer").value("text").toString() == "draft"; }, 8000));
    click("modelButton");
    ASSERT_TRUE(spinUntil([&] { return shown("modelRow_0"); }, 8000)) << notes().toStdString();
    EXPECT_TRUE(compiled().contains(QStringLiteral("ModelDockPanel.qml")));
    ASSERT_TRUE(spinUntil([&] {
        const QStringList g = x.settledRect("geometry commandBarDock");
        return g.size() == 4 && g[3].toInt() > 0 && g[3].toInt() < 120;
    }, 8000)) << ask("geometry commandBarDock").toStdString();
    grab("model-panel-one-model");
    x.xdotool({"key", "--clearmodifiers", "Escape"});
    EXPECT_TRUE(spinUntil([&] { return !shown("modelRow_0"); }, 8000)) << "Escape left the model panel open";
    x.xdotool({"type", "--delay", "10", " more"});
    EXPECT_TRUE(spinUntil([&] { return askJson("composer").value("text").toString() == "draft more"; }, 8000))
        << askJson("composer").value("text").toString().toStdString();

    // The application menu: no entry that does nothing here (no tray on this display, so no 隐藏).
    bool opened = false;
    for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
        x.focusMainWindow();
        const QStringList g = x.settledRect("find TolvaneEngine", 8000);
        ASSERT_EQ(g.size(), 4);
        x.clickAt(g);
        opened = spinUntil([&] { return ask("findin appMenu_TolvaneEngine 退出 TolvaneEngine") != "NONE"; }, 5000);
        if (!opened) x.xdotool({"key", "--clearmodifiers", "Escape"});
    }
    ASSERT_TRUE(opened) << notes().toStdString();
    grab("app-menu");
    for (const char *entry : {"服务", "隐藏", "隐藏其他", "显示全部"})
        EXPECT_EQ(ask(QStringLiteral("findin appMenu_TolvaneEngine ") + QString::fromUtf8(entry)), "NONE") << entry;
    x.xdotool({"key", "--clearmodifiers", "Escape"});
}

TEST_F(NewUserFourthWalkTest, ANewConversationStartedFromTheSidebarOverTheWorkspacesChatIsNotHiddenUnderIt) {
    ASSERT_FALSE(startSignedIn().isEmpty());
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return x.state().value("codingPanelOpen").toBool(); }, 30000));
    ASSERT_TRUE(spinUntil([&] { return shown("projectHeader"); }, 20000)) << notes().toStdString();
    // Beside the workspace the chat is too narrow for the sidebar: it opens over the chat.
    click("menuButton");
    ASSERT_TRUE(spinUntil([&] { return !shown("menuButton"); }, 8000)) << "the sidebar did not open";
    spin(500);  // past its slide
    grab("sidebar-over-the-workspace-chat");
    // Its tab labels show whole above the window's lower edge.
    const QJsonObject window = x.state();
    for (const char *tab : {"features", "ai"}) {
        const QStringList g = x.settledRect(QStringLiteral("geometry sidebarTabLabel_") + QLatin1String(tab));
        ASSERT_EQ(g.size(), 4) << tab;
        EXPECT_LE(g[1].toInt() + g[3].toInt(), window.value("y").toInt() + window.value("height").toInt()) << tab << " is cut by the window's edge";
    }
    click("newChatButton");
    EXPECT_TRUE(spinUntil([&] { return shown("menuButton"); }, 8000)) << "the sidebar stays over the new conversation";
    grab("new-conversation-over-the-workspace");
}

TEST_F(NewUserFourthWalkTest, ALongMessageBesideTheWorkspaceWrapsInsideTheNarrowChat) {
    ASSERT_FALSE(startSignedIn().isEmpty());
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return x.state().value("codingPanelOpen").toBool(); }, 30000));
    ASSERT_TRUE(spinUntil([&] { return shown("projectHeader"); }, 20000)) << notes().toStdString();
    model.enqueue(tl::test::ScriptedTurn::okText());
    // Wider than the chat beside the workspace, narrower than the bubble's own bound.
    const QString words = QStringLiteral("start of a long line that the chat beside the workspace must wrap and end");
    send(words);
    ASSERT_TRUE(spinUntil([&] { return shown("bubbleFrame") && !busy(); }, 30000)) << ask("chat").toStdString();
    const QStringList bubble = x.settledRect("geometry bubbleFrame");
    const QStringList pane = x.settledRect("geometry chatArea");
    ASSERT_EQ(bubble.size(), 4);
    ASSERT_EQ(pane.size(), 4);
    grab("long-message-beside-the-workspace");
    const int bubbleLeft = bubble[0].toInt(), bubbleRight = bubbleLeft + bubble[2].toInt();
    const int paneLeft = pane[0].toInt(), paneRight = paneLeft + pane[2].toInt();
    EXPECT_GE(bubbleLeft, paneLeft) << "the bubble starts left of the chat, its lines cut: " << bubble.join(' ').toStdString()
                                    << " beside " << pane.join(' ').toStdString();
    EXPECT_LE(bubbleRight, paneRight) << bubble.join(' ').toStdString();
    // The text wraps inside its bubble rather than running past it.
    const QStringList text = x.settledRect("geometry userText");
    ASSERT_EQ(text.size(), 4);
    EXPECT_GE(text[0].toInt(), bubbleLeft);
    EXPECT_LE(text[0].toInt() + text[2].toInt(), bubbleRight);
    EXPECT_GT(text[3].toInt(), 30) << "the long line did not wrap";
}

#endif

}  // namespace TL_UNITY_ID
