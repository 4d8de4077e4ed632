// Walks in the shipped window on a virtual display, against the real local backend and the
// scripted model, with real input through xdotool: a sub-agent's transcript opened from its card,
// the MCP page's "打开配置文件" landing in the editor beside the conversation; a Markdown file with unsaved changes that
// refuses to reopen in its preview, and the editor tabs a restart brings back. Every state is
// grabbed into a temporary folder (kept with TL_KEEP_SCREENSHOTS=1).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "support/harness_display_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class AgentsAndEditorWalkTest : public tl::test::ScriptedHarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    AgentsAndEditorWalkTest() : ScriptedHarnessDisplayFixture(1100) {}

    QJsonArray tabs() { return askJson("tabs").value("tabs").toArray(); }
    QJsonObject editor() { return QJsonDocument::fromJson(x.ask("editor", 20000).toUtf8()).object(); }
    void write(const QString &path, const QByteArray &bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    /// Clicks into the code editor, so that keys go to it.
    void clickEditor() {
        const QStringList g = x.settledRect("geometry cc_monaco_shared");
        ASSERT_EQ(g.size(), 4) << "the editor is not on screen";
        x.xdotool({"mousemove", "--sync", QString::number(g[0].toInt() + g[2].toInt() / 2), QString::number(g[1].toInt() + 60)});
        x.xdotool({"click", "1"});
        spin(200);
    }
    void key(const QString &keys) {
        x.xdotool({"key", "--clearmodifiers", keys});
        spin(150);
    }
    /// Types a prompt into the composer and sends it with Return.
    void sendPrompt(const QString &text) {
        click("composer");
        x.xdotool({"type", "--delay", "15", text});
        ASSERT_TRUE(spinUntil([&] { return askJson("composer").value("text").toString() == text; }, 8000))
            << ask("composer").toStdString();
        key("Return");
    }
};

}  // namespace

TEST_F(AgentsAndEditorWalkTest, ASubAgentsTranscriptOpensFromItsCardAndTheMcpPageOpensItsConfigFileInTheEditor) {
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("agents-walk")));
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    ASSERT_TRUE(spinUntil([&] { return ask("defaultmodel").startsWith("custom:"); }, 15000)) << notes().toStdString();

    // The main agent hands the work to a sub-agent, which answers, and then answers itself.
    tl::test::ScriptedTurn spawn;
    spawn.toolCalls = {{"walk_agent_1", "Agent",
                        {QString::fromStdString(tl::Json{{"description", "Say hi"}, {"prompt", "greet the user"}}.dump())}}};
    model.enqueue(spawn);
    tl::test::ScriptedTurn child;
    child.textChunks = {"hi from the child"};
    model.enqueue(child);
    tl::test::ScriptedTurn parent;
    parent.textChunks = {"The child said hi."};
    model.enqueue(parent);
    ASSERT_NO_FATAL_FAILURE(sendPrompt(QStringLiteral("ask a helper to say hi")));
    ASSERT_TRUE(spinUntil([&] { return ask("visibletext The child said hi.") == "YES"; }, 30000)) << ask("chat").toStdString();
    // The card offers its transcript while the pointer rests on it.
    const QStringList card = x.settledRect("geometry subagentSummaryCard");
    ASSERT_EQ(card.size(), 4) << "the sub-agent's card is not on screen";
    // A press on the transcript takes the keyboard from the composer once it is handled. A hand
    // lets go of the button only after that; xdotool's click lets go at once, so the page may
    // show first.
    enum class Release { afterThePressTookTheKeyboard, atOnce };
    const auto openTranscript = [&](Release release) {
        x.xdotool({"mousemove", "--sync", QString::number(card[0].toInt() + 4), QString::number(card[1].toInt() - 40)});
        x.xdotool({"mousemove", "--sync", QString::number(card[0].toInt() + card[2].toInt() / 2),
                   QString::number(card[1].toInt() + card[3].toInt() / 2)});
        ASSERT_TRUE(spinUntil([&] { return shown("openTranscriptButton"); }, 10000)) << ask("chat").toStdString();
        if (release == Release::atOnce) {
            click("openTranscriptButton");
        } else {
            const QStringList button = x.settledRect("geometry openTranscriptButton");
            ASSERT_EQ(button.size(), 4) << "the transcript's button is not on screen";
            x.xdotool({"mousemove", "--sync", QString::number(button[0].toInt() + button[2].toInt() / 2),
                       QString::number(button[1].toInt() + button[3].toInt() / 2)});
            x.xdotool({"mousedown", "1"});
            EXPECT_TRUE(spinUntil([&] { return ask("focused") != "composer"; }, 5000)) << "the press left the keyboard in the composer";
            x.xdotool({"mouseup", "1"});
        }
        ASSERT_TRUE(spinUntil([&] { return shown("subagentTranscriptPage"); }, 10000)) << notes().toStdString();
    };
    x.xdotool({"mousemove", "--sync", QString::number(card[0].toInt() + card[2].toInt() / 2),
               QString::number(card[1].toInt() + card[3].toInt() / 2)});
    ASSERT_TRUE(spinUntil([&] { return shown("openTranscriptButton"); }, 10000)) << ask("chat").toStdString();
    grab("01-sub-agent-card");

    // Its card opens the sub-agent's own transcript over the window, which takes the keyboard:
    // Escape leaves it, and the keys go back to the composer they went to before.
    click("composer");
    ASSERT_TRUE(spinUntil([&] { return ask("focused") == "composer"; }, 5000)) << ask("focused").toStdString();
    const QString focusBefore = ask("focused");
    ASSERT_NO_FATAL_FAILURE(openTranscript(Release::afterThePressTookTheKeyboard));
    EXPECT_TRUE(spinUntil([&] { return ask("focused") != focusBefore; }, 5000)) << "the page did not take the keyboard";
    EXPECT_TRUE(spinUntil([&] { return ask("showsin subagentTranscriptPage hi from the child") == "YES"; }, 15000))
        << "the sub-agent's answer is not on its page";
    EXPECT_EQ(ask("showsin subagentTranscriptPage The child said hi."), "NO") << "the main agent's answer is not the sub-agent's";
    grab("02-sub-agent-transcript");
    key("Escape");
    EXPECT_TRUE(spinUntil([&] { return !shown("subagentTranscriptPage"); }, 8000)) << "Escape left the page open";
    EXPECT_TRUE(spinUntil([&] { return ask("focused") == focusBefore; }, 5000))
        << "the keyboard went to " << ask("focused").toStdString() << ", not back to " << focusBefore.toStdString();
    // Opened again, its back arrow leaves it too, whichever comes first of the page and the press's
    // hold on the keyboard.
    ASSERT_NO_FATAL_FAILURE(openTranscript(Release::atOnce));
    click("subagentBack");
    EXPECT_TRUE(spinUntil([&] { return !shown("subagentTranscriptPage"); }, 8000)) << "the back arrow left the page open";
    EXPECT_TRUE(spinUntil([&] { return ask("focused") == focusBefore; }, 5000))
        << "the keyboard went to " << ask("focused").toStdString() << ", not back to " << focusBefore.toStdString();

    // The MCP page's "打开配置文件" leaves the settings and shows the user's MCP file in the editor.
    ASSERT_EQ(ask("push /settings/mcp"), "OK");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/mcp"; }, 8000)) << path().toStdString();
    ASSERT_TRUE(waitText("mcpOpenConfigButton", QStringLiteral("▤  打开配置文件"), 10000));
    grab("03-mcp-page");
    const QString conversationPath = "/c/" + askJson("chat").value("conversation").toString();
    click("mcpOpenConfigButton");
    ASSERT_TRUE(spinUntil([&] { return path() == conversationPath; }, 8000)) << path().toStdString() << " is not the conversation";
    QString configPath;
    ASSERT_TRUE(spinUntil([&] {
        const QJsonObject t = askJson("tabs");
        const QJsonArray list = t.value("tabs").toArray();
        const int active = t.value("active").toInt();
        configPath = active >= 0 && active < list.size() ? list[active].toObject().value("path").toString() : QString();
        return configPath.endsWith(QStringLiteral(".json"));
    }, 15000)) << ask("tabs").toStdString();
    EXPECT_TRUE(configPath.startsWith(dir.path())) << configPath.toStdString() << " is not the user's own file";
    EXPECT_TRUE(spinUntil([&] { return editor().value("path").toString() == configPath; }, 30000)) << ask("editor").toStdString();
    grab("04-mcp-config-in-editor");
}

TEST_F(AgentsAndEditorWalkTest, AnEditedMarkdownFileRefusesToReopenInItsPreviewAndARestartBringsTheTabsBack) {
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("editor-walk")));
    QTemporaryDir project;
    const QString notesFile = project.filePath("notes.md");
    const QString planFile = project.filePath("plan.txt");
    ASSERT_NO_FATAL_FAILURE(write(notesFile, "# Notes\n"));
    ASSERT_NO_FATAL_FAILURE(write(planFile, "plan\n"));

    x.ask("openfile " + notesFile);
    ASSERT_TRUE(spinUntil([&] { return editor().value("path").toString() == notesFile && editor().value("text").toString() == "# Notes\n"; },
                          60000))
        << ask("editor").toStdString();
    ASSERT_NO_FATAL_FAILURE(clickEditor());
    x.xdotool({"type", "--delay", "20", "draft"});
    ASSERT_TRUE(spinUntil([&] { return editor().value("dirty").toBool(); }, 10000)) << ask("editor").toStdString();

    // The tab's menu offers the preview; with unsaved changes the switch is refused with a toast.
    const QString tab = "tab:workbench.editor.text:" + notesFile;
    ASSERT_TRUE(x.click(tab, 3, 8000)) << "the tab is not on screen";
    ASSERT_TRUE(x.click("tabMenu:reopenWith", 1, 8000));
    ASSERT_TRUE(x.click("reopenMenu:workbench.editor.markdownPreview", 1, 8000)) << "the preview is not offered";
    EXPECT_TRUE(waitText("toastMessage", QStringLiteral("文件有未保存的修改，请先保存（⌘S）再切换"), 10000))
        << ask("text toastMessage").toStdString();
    grab("01-reopen-refused");
    ASSERT_EQ(tabs().size(), 1);
    EXPECT_EQ(tabs()[0].toObject().value("kind").toString(), "workbench.editor.text") << "the tab stayed as it was";
    EXPECT_TRUE(editor().value("dirty").toBool()) << "the unsaved changes stay";

    // Saved, and a second file beside it; the restart brings both tabs back, the active one in front.
    ASSERT_NO_FATAL_FAILURE(clickEditor());
    key("ctrl+s");
    ASSERT_TRUE(spinUntil([&] { return !editor().value("dirty").toBool(); }, 10000)) << ask("editor").toStdString();
    x.ask("openfile " + planFile);
    ASSERT_TRUE(spinUntil([&] { return tabs().size() == 2 && editor().value("path").toString() == planFile; }, 30000))
        << ask("tabs").toStdString();
    const QJsonObject before = askJson("tabs");
    grab("02-two-tabs");

    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(spinUntil([&] { return askJson("tabs").value("tabs") == before.value("tabs"); }, 30000))
        << ask("tabs").toStdString() << " after the restart, " << QJsonDocument(before).toJson().toStdString() << " before";
    EXPECT_EQ(askJson("tabs").value("active"), before.value("active"));
    QFile saved(notesFile);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll().contains("draft")) << "the saved text is in the file";
    grab("03-tabs-after-restart");
}

#endif

}  // namespace TL_UNITY_ID
