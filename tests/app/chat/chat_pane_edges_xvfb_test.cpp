// The edges of the conversation pane in the window on a virtual display, through the
// application's own composition against the real local backend and the scripted model: the ⌄
// button offered to a user who scrolled up while an answer came in, which brings the list to its
// end and goes; and the network banner, which hangs below the top bar and leaves its title
// readable. Grabs go to a temporary folder (kept with TL_KEEP_SCREENSHOTS=1).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>

#include "support/harness_display_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class ChatPaneEdgesTest : public tl::test::ScriptedHarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    ChatPaneEdgesTest() : ScriptedHarnessDisplayFixture(1150) {}

    bool answered(const QString &text) {
        for (const QJsonValue &v : askJson("chat").value("rows").toArray())
            if (v.toObject().value("kind").toString() == "text" && v.toObject().value("text").toString().startsWith(text))
                return !busy();
        return false;
    }
    QRect screenRect(const QString &objectName) {
        const QStringList g = ask("geometry " + objectName).split(' ');
        return g.size() == 4 ? QRect(g[0].toInt(), g[1].toInt(), g[2].toInt(), g[3].toInt()) : QRect();
    }
    /// An answer of `lines` paragraphs, so that a few of them outgrow the pane.
    static tl::test::ScriptedTurn longAnswer(const QString &first, int lines) {
        QStringList paragraphs{first};
        for (int i = 1; i < lines; ++i) paragraphs << QStringLiteral("%1, paragraph %2").arg(first).arg(i);
        tl::test::ScriptedTurn t;
        t.textChunks = {paragraphs.join("\n\n")};
        return t;
    }
};

}  // namespace

TEST_F(ChatPaneEdgesTest, TheScrollToEndButtonOfferedWhileScrolledUpBringsTheEndAndGoes) {
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("tobottom")));
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    model.enqueue(longAnswer("first long answer", 40));
    ASSERT_NO_FATAL_FAILURE(send("tell me a lot"));
    ASSERT_TRUE(spinUntil([&] { return answered("first long answer"); }, 30000)) << ask("chat").toStdString();
    EXPECT_FALSE(shown("scrollToBottomButton")) << "the button shows with nobody having scrolled";

    // The next answer takes a moment; meanwhile the user scrolls up to read.
    tl::test::ScriptedTurn late = longAnswer("second long answer", 20);
    late.eventDelayMs = 700;
    model.enqueue(late);
    ASSERT_NO_FATAL_FAILURE(send("and more"));
    const QRect list = screenRect("chatList");
    x.xdotool({"mousemove", "--sync", QString::number(list.center().x()), QString::number(list.center().y())});
    ASSERT_TRUE(spinUntil([&] {
        x.xdotool({"click", "4"});
        return askJson("layout").value("belowView").toInt() > 600;
    }, 10000)) << ask("layout").toStdString();
    ASSERT_TRUE(spinUntil([&] { return shown("scrollToBottomButton"); }, 3000)) << ask("layout").toStdString();

    // The answer's rows arrive below: the view stays where the user put it, and the button stays.
    ASSERT_TRUE(spinUntil([&] { return answered("second long answer"); }, 30000)) << ask("chat").toStdString();
    EXPECT_GT(askJson("layout").value("belowView").toInt(), 600) << "the arriving answer pulled the view away from the user";
    ASSERT_TRUE(shown("scrollToBottomButton")) << ask("layout").toStdString();
    grab("scrolled-up-with-button");

    click("scrollToBottomButton");
    EXPECT_TRUE(spinUntil([&] {
        const QJsonObject l = askJson("layout");
        return l.value("belowView").toInt() == 0 && l.value("overscroll").toInt() == 0;
    }, 5000)) << "the button did not bring the end: " << ask("layout").toStdString();
    EXPECT_TRUE(spinUntil([&] { return !shown("scrollToBottomButton"); }, 2000)) << "the button stays after bringing the end";
    EXPECT_EQ(ask("visibletext second long answer, paragraph 19"), "YES") << "the answer's last line is not in view";
    grab("at-the-end");
}

TEST_F(ChatPaneEdgesTest, TheNetworkBannerHangsBelowTheTopBarAndLeavesTheTitleReadable) {
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("netbanner")));
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    model.enqueue(tl::test::ScriptedTurn::okText());
    ASSERT_NO_FATAL_FAILURE(send("hello there"));
    ASSERT_TRUE(spinUntil([&] { return answered("ok"); }, 30000)) << ask("chat").toStdString();
    ASSERT_TRUE(spinUntil([&] { return shown("chatTopBarTitle"); }, 8000));

    // A failed call shows the banner until a call succeeds; the window's own calls to the backend
    // may succeed meanwhile, so the failure is reported again until the banner stands through its
    // grab (after three it reads offline, which hangs in the same place).
    QRect bar;
    ASSERT_TRUE(spinUntil([&] {
        if (ask("network failure") != "OK") return false;
        if (!spinUntil([&] { return ask("text networkBannerText").startsWith("TEXT ⚠  网络"); }, 2000)) return false;
        const QStringList g = ask("geometry networkBanner").split(' ');
        if (g.size() != 4) return false;
        bar = QRect(g[0].toInt(), g[1].toInt(), g[2].toInt(), g[3].toInt());
        grab("network-banner");
        return ask("text networkBannerText").startsWith("TEXT ⚠  网络");
    }, 30000)) << ask("text networkBannerText").toStdString();
    const QRect topBar = screenRect("chatTopBar");
    const QRect title = screenRect("chatTopBarTitle");
    EXPECT_GE(bar.top(), topBar.bottom()) << "the banner lies over the top bar";
    EXPECT_FALSE(bar.intersects(title)) << "the banner covers the conversation's title";
    EXPECT_EQ(bar.width(), askJson("layout").value("width").toInt()) << "the banner does not span the window";

    ASSERT_EQ(ask("network success"), "OK");
    EXPECT_TRUE(spinUntil([&] { return !shown("networkBanner"); }, 3000)) << "the banner stays once the network is back";
}

#endif

}  // namespace TL_UNITY_ID
