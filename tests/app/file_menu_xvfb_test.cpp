// The window's file menu on a virtual X display, signed in to the local backend: its "最近会话"
// submenu lists the user's conversations of the active project, newest first, and choosing one
// opens it.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QUuid>

#include "services/supabase/backend_client.h"
#include "support/harness_display_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class FileMenuOnDisplayTest : public tl::test::HarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    FileMenuOnDisplayTest() : HarnessDisplayFixture(610) {}

    /// A conversation the user had on this device and named `title`: one prompt, at `timestamp`
    /// (the title differs from the prompt, which the reopened conversation shows).
    QString writeConversation(const QString &userId, const QString &title, const QString &timestamp) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString folder = dir.filePath("user_" + userId + "/projects/default-sandbox/sessions");
        EXPECT_TRUE(QDir().mkpath(folder));
        QFile file(folder + "/" + id + ".jsonl");
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        const auto line = [&](const QString &json) {
            file.write(json.arg(QUuid::createUuid().toString(QUuid::WithoutBraces), timestamp).toUtf8() + "\n");
        };
        line(QStringLiteral(R"({"type":"user","uuid":"%1","timestamp":"%2","content":"这棵树怎么办"})"));
        line(QStringLiteral(R"({"type":"system","uuid":"%1","timestamp":"%2","subtype":"user_title","is_meta":true,"content":")") + title +
             QStringLiteral(R"("})"));
        // The list goes by when a conversation last changed, which is its file's date.
        file.flush();
        EXPECT_TRUE(file.setFileTime(QDateTime::fromString(timestamp, Qt::ISODateWithMs), QFileDevice::FileModificationTime));
        return id;
    }
    /// Clicks the shown item whose text is `text`, once it has stopped moving.
    void clickText(const QString &text) {
        const QStringList g = x.settledRect("find " + text, 8000);
        ASSERT_EQ(g.size(), 4) << text.toStdString() << " is not shown\n" << notes().toStdString();
        x.clickAt(g);
    }
};

}  // namespace

TEST_F(FileMenuOnDisplayTest, RecentConversationsListTheNewestFirstAndOpenTheOneChosen) {
    const auto [email, password] = signUpUser("recent");
    tl::BackendClient account(config, QString());
    tl::test::runTask(account.signInWithPassword(email, password));
    const QString userId = *account.currentUserId();
    const QString older = writeConversation(userId, QStringLiteral("给苹果树施肥"), "2026-01-02T08:00:00.000Z");
    const QString newer = writeConversation(userId, QStringLiteral("修剪桃树"), "2026-03-04T08:00:00.000Z");

    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), {"--app-data", dir.path(), "--size", "1000x760", "--backend-url", config.url,
                                                       "--backend-key", config.publishableKey, "--email", email, "--password", password}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return ask("conversations").contains(older) && ask("conversations").contains(newer); }, 20000))
        << ask("conversations").toStdString();

    // The menus change while closed, so a menu opened as the list arrives shows it the next
    // time; and a click while the window is still taking the focus can be lost.
    bool listed = false;
    for (int attempt = 0; attempt < 5 && !listed; ++attempt) {
        if (attempt > 0) x.xdotool({"key", "--clearmodifiers", "Escape"});
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
        ASSERT_NO_FATAL_FAILURE(clickText(QStringLiteral("文件")));
        listed = spinUntil([&] { return ask("find 最近会话") != "NONE"; }, 3000);
    }
    ASSERT_TRUE(listed) << x.screenshot(QStringLiteral("file-menu-without-recent.png")).toStdString();

    // Resting on "最近会话" opens its list, the newest first; the pointer goes along the row into
    // the list, then down to the older conversation.
    const QStringList recent = x.settledRect(QStringLiteral("find 最近会话"), 8000);
    ASSERT_EQ(recent.size(), 4);
    const int rowY = recent[1].toInt() + recent[3].toInt() / 2;
    x.xdotool({"mousemove", "--sync", QString::number(recent[0].toInt() + recent[2].toInt() / 2), QString::number(rowY)});
    const QStringList first = x.settledRect(QStringLiteral("findin appMenu_最近会话 修剪桃树"), 8000);
    const QStringList second = x.settledRect(QStringLiteral("findin appMenu_最近会话 给苹果树施肥"), 8000);
    ASSERT_EQ(first.size(), 4) << notes().toStdString();
    ASSERT_EQ(second.size(), 4);
    EXPECT_LT(first[1].toInt(), second[1].toInt()) << "the newest conversation comes first";
    x.screenshot(QStringLiteral("file-menu-recent.png"));
    const int entryX = second[0].toInt() + second[2].toInt() / 2;
    x.xdotool({"mousemove", "--sync", QString::number(entryX), QString::number(rowY)});
    spin(300);
    x.clickAt(second);
    EXPECT_TRUE(spinUntil([&] { return path() == "/c/" + older; }, 10000)) << path().toStdString() << notes().toStdString();
}

#endif

}  // namespace TL_UNITY_ID
