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
#include <QStandardPaths>
#include <QTemporaryDir>

#include <iostream>
#include <utility>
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

TEST_F(ChatLastMileTest, AnAnswersHeadingCodeBlockTableAndListRenderWithTheTranscriptSheet) {
    launchSignedIn();
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    tl::test::ScriptedTurn answer;
    const QString longParagraph = QStringLiteral("第一段说明文字") + QString(140, QChar(0x5B57)) + QStringLiteral("。");
    // The table follows the code block's closing fence directly, as models often write it.
    answer.textChunks = {"# 结果概览\n\n" + longParagraph + "\n\n第二段说明文字。\n\n",
                         "```cpp\nint main() {\n    return 0;\n}\n```\n",
                         "| 名称 | 数量 |\n|---|---|\n| 苹果 | 一段很长的说明文字，" + QString(60, QChar(0x5B57)) + " |\n\n",
                         "- 第一项\n- 第二项\n"};
    model.enqueue(answer);
    send("show me a table");
    ASSERT_TRUE(spinUntil([&] {
        return ask("markdown 第二项") != "NONE" && !askJson("chat").value("busy").toBool();
    }, 30000)) << ask("chat").toStdString() << notes().toStdString();
    spin(500);  // the row settles after the answer's end
    auto docOf = [&](const QString &text) { return QJsonDocument::fromJson(ask("markdown " + text).toUtf8()).object(); };
    auto block = [&](const QJsonObject &doc, const QString &text) {
        for (const QJsonValue &v : doc.value("blocks").toArray())
            if (v.toObject().value("text").toString().contains(text)) return v.toObject();
        ADD_FAILURE() << "no block holding " << text.toStdString() << ": " << QJsonDocument(doc).toJson().toStdString();
        return QJsonObject();
    };

    // The compact sheet: body 13 on lines 26 px apart, also where a paragraph wraps, with 8 between
    // blocks; heading 1 is 20, bold, on a 26 px line (1.3).
    const QJsonObject prose = docOf("结果概览");
    const QJsonObject heading = block(prose, "结果概览");
    EXPECT_EQ(heading.value("size").toInt(), 20);
    EXPECT_GE(heading.value("weight").toInt(), 700);
    EXPECT_DOUBLE_EQ(heading.value("minimumLineHeight").toDouble(), 26);
    const QJsonObject paragraph = block(prose, "第一段说明文字");
    EXPECT_EQ(paragraph.value("size").toInt(), 13);
    EXPECT_GE(paragraph.value("lines").toInt(), 2) << "the paragraph wraps";
    EXPECT_NEAR(paragraph.value("pitch").toDouble(), 26, 0.5) << "wrapped lines sit one line height apart";
    EXPECT_DOUBLE_EQ(paragraph.value("bottomMargin").toDouble(), 8);
    EXPECT_FALSE(docOf("第一段说明文字").value("blocks").toArray().isEmpty());
    EXPECT_EQ(ask("markdown int main()").contains("第一段"), false) << "the code is not part of the prose";

    // One framed code block, its language at the top and a copy button at its top right.
    const QJsonArray items = askJson("layout").value("items").toArray();
    QList<QRect> codeBlocks, copies, texts;
    for (const QJsonValue &v : items) {
        const QJsonArray i = v.toArray();
        const QRect r(i[1].toInt(), i[2].toInt(), i[3].toInt(), i[4].toInt());
        if (i[0].toString() == "markdownCodeBlock") codeBlocks << r;
        if (i[0].toString() == "codeCopyButton") copies << r;
        if (i[0].toString() == "markdownText") texts << r;
    }
    ASSERT_EQ(codeBlocks.size(), 1) << "one block item for the whole fenced block";
    const QRect code = codeBlocks.first();
    EXPECT_GE(code.height(), 3 * 16) << "its three lines inside it";
    ASSERT_EQ(copies.size(), 1);
    EXPECT_TRUE(code.contains(copies.first())) << "the copy button sits in the block";
    EXPECT_GT(copies.first().center().x(), code.center().x());
    EXPECT_LT(copies.first().y() - code.y(), 20);
    EXPECT_EQ(ask("text codeLanguage"), "TEXT cpp");
    const QJsonObject codeLine = block(docOf("int main()"), "int main()");
    EXPECT_EQ(codeLine.value("size").toInt(), 11);
    EXPECT_TRUE(codeLine.value("fixed").toBool());

    // The table right under the block keeps the space between blocks; its lines are single and
    // its cells centre their text; nothing empty stands above it.
    const QRect *tableText = nullptr;
    for (const QRect &r : texts)
        if (r.y() > code.y() && (!tableText || r.y() < tableText->y())) tableText = &r;
    ASSERT_TRUE(tableText);
    EXPECT_EQ(tableText->y() - (code.y() + code.height()), 8) << "the gap between the code block and the table";
    const QJsonObject tableDoc = docOf("苹果");
    ASSERT_FALSE(tableDoc.value("tables").toArray().isEmpty()) << QJsonDocument(tableDoc).toJson().toStdString();
    const QJsonObject table = tableDoc.value("tables").toArray().first().toObject();
    EXPECT_DOUBLE_EQ(table.value("border").toDouble(), 1);
    EXPECT_EQ(table.value("borderColor").toString(), "#e2e8f0");
    EXPECT_TRUE(table.value("middle").toBool());
    EXPECT_EQ(table.value("rows").toInt(), 2);
    EXPECT_EQ(table.value("headWeight").toInt(), 600);
    EXPECT_EQ(block(tableDoc, "苹果").value("size").toInt(), 13);
    grab("markdown-answer");

    // On screen every table line is one pixel wide: across the head row's top padding (the
    // lines between the columns and at both ends) and down the first column's left padding
    // (the lines between the rows and at the top and bottom).
    const QImage shot(shots.filePath("markdown-answer.png"));
    ASSERT_FALSE(shot.isNull());
    auto lineRuns = [&](QPoint from, QPoint step, int count) {
        QList<int> runs;
        int run = 0;
        for (int i = 0; i < count; ++i) {
            const QPoint p = from + step * i;
            const QColor c = shot.pixelColor(p);
            const bool line = std::abs(c.red() - 0xE2) < 14 && std::abs(c.green() - 0xE8) < 14 && std::abs(c.blue() - 0xF0) < 14 &&
                              c != QColor(Qt::white);
            if (line) ++run;
            else if (run) runs << std::exchange(run, 0);
        }
        if (run) runs << run;
        return runs;
    };
    const QList<int> across = lineRuns(tableText->topLeft() + QPoint(0, 3), {1, 0}, tableText->width());
    const QList<int> down = lineRuns(tableText->topLeft() + QPoint(3, 0), {0, 1}, tableText->height());
    EXPECT_EQ(across.size(), 3) << "two columns: lines at both ends and one between";
    EXPECT_EQ(down.size(), 3) << "two rows: lines at the top and bottom and one between";
    for (int width : across + down) EXPECT_EQ(width, 1) << "a table line is drawn double";

    // The copy button puts the code on the clipboard, as written.
    if (!QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty()) {
        click("codeCopyButton");
        EXPECT_TRUE(spinUntil([&] { return x.run("xclip", {"-o", "-selection", "clipboard"}) == "int main() {\n    return 0;\n}"; }, 5000))
            << x.run("xclip", {"-o", "-selection", "clipboard"}).toStdString();
        grab("markdown-code-copied");
    }

    // In the coding workspace's narrow chat pane the paragraph wraps to more lines, still 26 px
    // apart. (The first opening loads the web engine, which takes seconds on a loaded machine.)
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return x.state().value("codingPanelOpen").toBool(); }, 30000));
    QJsonObject narrow;
    EXPECT_TRUE(spinUntil([&] {
        narrow = block(docOf("第一段说明文字"), "第一段说明文字");
        return narrow.value("lines").toInt() > paragraph.value("lines").toInt();
    }, 10000)) << QJsonDocument(narrow).toJson().toStdString();
    EXPECT_NEAR(narrow.value("pitch").toDouble(), 26, 0.5) << "wrapped lines sit one line height apart in the narrow pane";
    grab("markdown-narrow-pane");
}

TEST_F(ChatLastMileTest, UnfoldingAGroupOfStepsAtTheEndBringsItIntoViewAboveTheComposer) {
    launchSignedIn();
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    // Sixteen searches fold into one group line; unfolded, their cards stand far taller than the
    // room left under the line.
    tl::test::ScriptedTurn calls;
    for (int i = 0; i < 16; ++i)
        calls.toolCalls << tl::test::ScriptedToolCall{QStringLiteral("call-glob-%1").arg(i), "Glob",
                                                      {QStringLiteral("{\"pattern\":\"**/nothing-%1-*.xyz\"}").arg(i)}};
    model.enqueue(calls);
    tl::test::ScriptedTurn after;
    after.textChunks = {"都没有找到。"};
    model.enqueue(after);
    send("search sixteen times");
    ASSERT_TRUE(spinUntil([&] { return shown("groupHeader") && !askJson("chat").value("busy").toBool(); }, 30000))
        << ask("chat").toStdString() << notes().toStdString();
    spin(500);
    auto rect = [&](const QString &name) {
        const QStringList g = x.settledRect("geometry " + name);
        return g.size() == 4 ? QRect(g[0].toInt(), g[1].toInt(), g[2].toInt(), g[3].toInt()) : QRect();
    };
    const QRect list = rect("chatList");
    const QRect folded = rect("iterationGroup");
    ASSERT_TRUE(list.isValid() && folded.isValid());

    click("groupHeader");
    ASSERT_TRUE(spinUntil([&] { return rect("iterationGroup").height() > 3 * folded.height(); }, 8000)) << "the group did not unfold";
    const QRect unfolded = rect("iterationGroup");
    ASSERT_GT(unfolded.height(), list.y() + list.height() - folded.y()) << "the unfolded steps fit under the line anyway";
    // Its header stays on screen, and what it unfolded shows: all of it, or as much as the pane
    // holds from the header down.
    EXPECT_GE(unfolded.y(), list.y() - 1) << "the group's header left the pane";
    const bool whole = unfolded.y() + unfolded.height() <= list.y() + list.height();
    const bool fromTheTop = unfolded.y() <= list.y() + 24;
    EXPECT_TRUE(whole || fromTheTop) << "the unfolded steps stay cut at the composer: group " << unfolded.y() << "+"
                                     << unfolded.height() << ", pane " << list.y() << "+" << list.height();
    grab("unfolded-group");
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
