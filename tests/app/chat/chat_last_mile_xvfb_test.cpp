// The chat's last mile on a virtual display, through the application's own composition against
// the real local backend and the scripted model: files dragged from a desktop program onto the
// chat become composer chips and a tap on the transcript closes the composer's panel; a model
// that cannot be used shows the chat error body in place of the chat; an answer's heading, code
// block and table render with the transcript's Markdown sheet; and synchronisation that stays
// pending for the banner's delay (30 s, shortened by the test) shows the sync banner over the
// page. Grabs go to a temporary folder (kept with TL_KEEP_SCREENSHOTS=1).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <iostream>
#include <memory>

#include "support/harness_display_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/tcp_relay.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class ChatLastMileTest : public tl::test::ScriptedHarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    ChatLastMileTest() : ScriptedHarnessDisplayFixture(960) {}

    /// The harness signed in as a new user through `backendUrl` (the backend itself when empty).
    void launchSignedIn(const QString &backendUrl = QString()) {
        launchSignedInNewUser(QStringLiteral("lastmile"), QStringLiteral("1200x800"), backendUrl);
    }
    QJsonObject askJson(const QString &command) { return QJsonDocument::fromJson(ask(command).toUtf8()).object(); }
    void grab(const QString &name) {
        spin(300);
        EXPECT_EQ(ask("screenshot " + shots.filePath(name + ".png")), "OK") << name.toStdString();
    }
    void send(const QString &text) {
        ASSERT_TRUE(x.click("composer", 1, 8000));
        x.xdotool({"type", "--delay", "10", text});
        ASSERT_TRUE(spinUntil([&] { return askJson("composer").value("text").toString() == text; }, 8000));
        x.xdotool({"key", "--clearmodifiers", "Return"});
    }
};

TEST_F(ChatLastMileTest, FilesDroppedFromTheDesktopBecomeChipsAndATapOnTheTranscriptClosesThePanel) {
    launchSignedIn();
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    ASSERT_TRUE(spinUntil([&] { return shown("chatArea"); }, 10000)) << notes().toStdString();

    QTemporaryDir desk;
    const QString notesFile = desk.filePath("notes.txt");
    const QString pictureFile = desk.filePath("picture.png");
    {
        QFile f(notesFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("meeting notes\n");
    }
    QImage picture(24, 24, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    ASSERT_TRUE(picture.save(pictureFile));

    // Dropped on the transcript: the text file becomes a file chip, the picture an image chip.
    dropFiles({pictureFile, notesFile}, "chatArea");
    ASSERT_TRUE(spinUntil([&] {
        const QJsonObject c = askJson("composer");
        return c.value("files").toInt() == 1 && c.value("images").toInt() == 1;
    }, 10000)) << ask("composer").toStdString() << notes().toStdString();
    EXPECT_TRUE(spinUntil([&] { return shown("composerChip_2_0"); }, 5000)) << ask("composer").toStdString();
    // The file chip draws the explorer's icon of a text file, not a generic mark.
    EXPECT_EQ(ask("chipicon composerChip_2_0"), ask("fileicon notes.txt"));
    grab("dropped-files");

    // The plus panel is open; a tap on the transcript closes it.
    ASSERT_TRUE(x.click("plusButton", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return shown("plus-panel"); }, 5000));
    // A tap on an empty spot of the transcript pane, clear of the banners above it and of the
    // empty state's controls.
    const QStringList area = x.settledRect("geometry chatTapLayer");
    ASSERT_EQ(area.size(), 4);
    x.clickAt({QString::number(area[0].toInt() + 40), QString::number(area[1].toInt() + 40), "0", "0"});
    EXPECT_EQ(x.state().value("dismissTick").toInt(), 1) << "the tap did not reach the page";
    EXPECT_TRUE(spinUntil([&] { return !shown("plus-panel"); }, 5000)) << "the panel stayed open";
    EXPECT_EQ(askJson("composer").value("files").toInt(), 1) << "the chips stay";
}

TEST_F(ChatLastMileTest, AModelThatCannotBeUsedShowsTheErrorBodyInPlaceOfTheChat) {
    launchSignedIn();
    // No model at all yet: the chat itself.
    ASSERT_TRUE(spinUntil([&] { return shown("chatArea"); }, 10000)) << notes().toStdString();
    EXPECT_FALSE(shown("chatErrorBody"));

    // The only model has a placeholder key: its resolution fails and the body says how to fix it.
    ASSERT_EQ(ask("custommodel " + model.baseUrl() + " Scripted REPLACE_ME"), "OK") << notes().toStdString();
    ASSERT_TRUE(spinUntil([&] { return shown("chatErrorBody"); }, 10000)) << notes().toStdString();
    EXPECT_FALSE(shown("chatArea"));
    EXPECT_FALSE(shown("chatModelLoading"));
    EXPECT_EQ(ask("text errorTitle"), "TEXT 服务安全熔断强提醒");
    EXPECT_TRUE(ask("text errorMessage").contains("API 密钥")) << ask("text errorMessage").toStdString();
    EXPECT_TRUE(shown("commandBar")) << "the composer stays below the body";
    grab("model-error-body");

    // Its action opens the models page, where a custom model's key is entered.
    ASSERT_TRUE(x.click("errorAction", 1, 8000));
    EXPECT_TRUE(spinUntil([&] { return path() == "/settings/models"; }, 8000)) << path().toStdString();
}

TEST_F(ChatLastMileTest, AnAnswersHeadingCodeBlockAndTableRenderWithTheTranscriptSheet) {
    launchSignedIn();
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    tl::test::ScriptedTurn answer;
    answer.textChunks = {"# 结果概览\n\n第一段说明文字。\n\n第二段说明文字。\n\n",
                         "```cpp\nint main() { return 0; }\n```\n\n",
                         "| 名称 | 数量 |\n|---|---|\n| 苹果 | 3 |\n"};
    model.enqueue(answer);
    send("show me a table");
    QJsonObject doc;
    ASSERT_TRUE(spinUntil([&] {
        const QString said = ask("markdown 结果概览");
        doc = QJsonDocument::fromJson(said.toUtf8()).object();
        return said != "NONE" && !doc.value("tables").toArray().isEmpty() && !askJson("chat").value("busy").toBool();
    }, 30000)) << ask("chat").toStdString() << notes().toStdString();
    spin(500);  // the row settles after the answer's end
    doc = QJsonDocument::fromJson(ask("markdown 结果概览").toUtf8()).object();

    auto block = [&](const QString &text) {
        for (const QJsonValue &v : doc.value("blocks").toArray())
            if (v.toObject().value("text").toString().contains(text)) return v.toObject();
        ADD_FAILURE() << "no block holding " << text.toStdString() << ": " << QJsonDocument(doc).toJson().toStdString();
        return QJsonObject();
    };
    // The compact sheet: body 13 with line height 2 and 8 between blocks; heading 1 is 20, bold,
    // line height 1.3; code 11 and monospace on the code background.
    const QJsonObject heading = block("结果概览");
    EXPECT_EQ(heading.value("size").toInt(), 20);
    EXPECT_GE(heading.value("weight").toInt(), 700);
    EXPECT_DOUBLE_EQ(heading.value("lineHeight").toDouble(), 130);
    const QJsonObject paragraph = block("第一段说明文字");
    EXPECT_EQ(paragraph.value("size").toInt(), 13);
    EXPECT_DOUBLE_EQ(paragraph.value("lineHeight").toDouble(), 200);
    EXPECT_DOUBLE_EQ(paragraph.value("bottomMargin").toDouble(), 8);
    const QJsonObject code = block("int main()");
    EXPECT_EQ(code.value("size").toInt(), 11);
    EXPECT_TRUE(code.value("fixed").toBool());
    EXPECT_EQ(code.value("background").toString(), "#f1f5f9");
    const QJsonObject cell = block("苹果");
    EXPECT_EQ(cell.value("size").toInt(), 13);
    // The table: 1-wide lines in the border colour, a semibold head row.
    const QJsonObject table = doc.value("tables").toArray().first().toObject();
    EXPECT_DOUBLE_EQ(table.value("border").toDouble(), 1);
    EXPECT_EQ(table.value("borderColor").toString(), "#e2e8f0");
    EXPECT_EQ(table.value("rows").toInt(), 2);
    EXPECT_EQ(table.value("headWeight").toInt(), 600);
    grab("markdown-answer");
}

TEST_F(ChatLastMileTest, ATurnWithABudgetShowsItsLiveBudgetInTheTokenFormat) {
    launchSignedIn();
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    ASSERT_TRUE(spinUntil([&] { return shown("chatArea"); }, 10000)) << notes().toStdString();
    tl::test::ScriptedTurn slow;
    slow.textChunks = {"第一句，", "第二句。"};
    slow.eventDelayMs = 1500;  // long enough to read the pill while the answer streams
    model.enqueue(slow);
    send("+500k write a long poem");
    ASSERT_TRUE(spinUntil([&] { return shown("liveBudgetPill"); }, 15000)) << ask("chat").toStdString() << notes().toStdString();
    EXPECT_EQ(ask("text liveBudgetPill"), "TEXT 0 / 500,000 (0%)");
    grab("live-budget-pill");
    EXPECT_TRUE(spinUntil([&] { return !shown("liveBudgetPill"); }, 30000)) << "the pill goes with the turn";
}

TEST_F(ChatLastMileTest, SwitchingTheFriendFeatureOffWhileItsTabIsOpenReturnsToTheAi) {
    launchSignedIn();
    ASSERT_EQ(ask("features general_episodes,friend_contacts"), "OK");
    ASSERT_EQ(ask("sidebar open"), "OK");
    ASSERT_TRUE(spinUntil([&] { return shown("sidebarTab_friends"); }, 10000)) << notes().toStdString();
    spin(500);  // the sidebar's opening
    ASSERT_TRUE(x.click("sidebarTab_friends", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return shown("friendChatArea"); }, 8000)) << ask("state").toStdString();
    ASSERT_EQ(ask("features general_episodes"), "OK");
    EXPECT_TRUE(spinUntil([&] { return !shown("friendChatArea") && shown("chatArea"); }, 8000)) << "the friends pane stayed";
    EXPECT_FALSE(shown("sidebarTab_friends"));
}

TEST_F(ChatLastMileTest, SynchronisationPendingForThirtySecondsShowsTheSyncBanner) {
    // The backend never answers the pulls of the AI conversations and the memories (the first two
    // sign-in pulls to wait): they stay in flight until their time limit, one after the other.
    tl::test::TcpRelay relay{QUrl(config.url)};
    relay.holdRequestsContaining({"cc_chat_sessions", "cc_user_memories"});
    launchSignedIn(relay.url());
    auto requests = [&] { return relay.requestLines().join('\n').toStdString(); };

    // The window waits 30 s; the test gives it 3 s (a running wait starts again with the new
    // delay), and the banner shows once they have passed, not before.
    EXPECT_EQ(ask("syncbannerdelay 3000"), "30000");
    QElapsedTimer sinceDelay;
    sinceDelay.start();
    ASSERT_TRUE(spinUntil([&] { return shown("syncBanner"); }, 30000)) << requests() << notes().toStdString();
    EXPECT_GE(sinceDelay.elapsed(), 2900);
    const QString text = ask("text syncBannerText");
    EXPECT_TRUE(text.startsWith("TEXT 正在同步数据…  ")) << text.toStdString();
    EXPECT_TRUE(text.contains("AI 对话") || text.contains("记忆")) << text.toStdString();
    grab("sync-banner");
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
