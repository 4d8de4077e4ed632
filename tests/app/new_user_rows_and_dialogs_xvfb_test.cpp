// A new user's rows and dialogs on a virtual display, through the application's own composition
// against the real local backend and the scripted model: every answer opens with its avatar,
// while it streams and after 重试; the invite dialog's name field keeps taking keys after a
// search that found nobody, and a single user found is the one 邀请 invites. Every state is
// grabbed into a temporary folder (kept with TL_KEEP_SCREENSHOTS=1).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>

#include "services/supabase/backend_client.h"
#include "support/harness_display_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"
#include "utils/json.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class NewUserRowsAndDialogsTest : public tl::test::ScriptedHarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    NewUserRowsAndDialogsTest() : ScriptedHarnessDisplayFixture(740) {}

    QStringList rowKinds() {
        QStringList out;
        for (const QJsonValue &v : askJson("chat").value("rows").toArray()) out << v.toObject().value("kind").toString();
        return out;
    }
    /// Every prompt that something follows is followed by its answer's avatar.
    static bool everyAnswerHasItsAvatar(const QStringList &kinds) {
        for (qsizetype i = 0; i + 1 < kinds.size(); ++i)
            if (kinds[i] == "userBubble" && kinds[i + 1] != "turnAvatar") return false;
        return true;
    }
    /// A slow answer: its text streams for a few seconds.
    static tl::test::ScriptedTurn slowAnswer(const QString &text) {
        tl::test::ScriptedTurn turn;
        turn.textChunks = {text.left(4), text.mid(4)};
        turn.eventDelayMs = 1200;
        return turn;
    }
    void pointAt(const QString &objectName, int button = 0) {
        const QPoint at = centre(objectName);
        ASSERT_FALSE(at.isNull()) << objectName.toStdString() << " is not on screen";
        x.xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())});
        spin(80);
        if (button) x.xdotool({"click", QString::number(button)});
    }
    void type(const QString &text) {
        spin(200);
        x.xdotool({"type", "--delay", "30", text});
    }
};

}  // namespace

TEST_F(NewUserRowsAndDialogsTest, EveryAnswerShowsItsAvatarWhileItStreamsAndAfterRetry) {
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("avatars")));
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();

    // While the first words stream, the answer already opens with its avatar.
    model.enqueue(slowAnswer("第一个回答，慢慢来。"));
    send("first question");
    ASSERT_TRUE(spinUntil([&] { return shown("streamingText"); }, 30000)) << ask("chat").toStdString();
    QStringList kinds = rowKinds();
    EXPECT_EQ(kinds.value(kinds.size() - 1), "turnAvatar") << kinds.join(' ').toStdString();
    grab("avatar-while-streaming");
    ASSERT_TRUE(spinUntil([&] { return !busy(); }, 30000));
    EXPECT_TRUE(everyAnswerHasItsAvatar(kinds = rowKinds())) << kinds.join(' ').toStdString();

    // An answer cut off, then asked again with 重试: the new answer has its avatar as it streams
    // and once it is done.
    tl::test::ScriptedTurn cut;
    cut.textChunks = {"Once upon", " a time"};
    cut.cutAfterEvents = 4;  // right after the first text delta
    model.enqueue(cut);
    send("tell a story");
    ASSERT_TRUE(spinUntil([&] { return shown("retryAnswerButton") && !busy(); }, 30000)) << ask("chat").toStdString();
    model.enqueue(slowAnswer("Once upon a time, the end."));
    ASSERT_TRUE(x.click("retryAnswerButton", 1, 8000));
    ASSERT_TRUE(spinUntil([&] { return shown("streamingText"); }, 30000)) << ask("chat").toStdString();
    kinds = rowKinds();
    EXPECT_TRUE(everyAnswerHasItsAvatar(kinds)) << kinds.join(' ').toStdString();
    EXPECT_EQ(kinds.value(kinds.size() - 1), "turnAvatar") << kinds.join(' ').toStdString();
    grab("avatar-while-retrying");
    ASSERT_TRUE(spinUntil([&] { return !busy(); }, 30000));
    EXPECT_TRUE(everyAnswerHasItsAvatar(kinds = rowKinds())) << kinds.join(' ').toStdString();
    EXPECT_EQ(kinds.count("turnAvatar"), 2) << kinds.join(' ').toStdString();
    grab("avatar-after-retry");
}

TEST_F(NewUserRowsAndDialogsTest, TheInviteFieldTakesKeysAfterAnEmptySearchAndASingleFoundUserIsInvited) {
    // The one to invite: an account of its own, found by its whole user name.
    const QString mail = QStringLiteral("invitee%1@example.test").arg(QCoreApplication::applicationPid());
    tl::BackendClient invitee(config, QString());
    tl::test::runTask(invitee.signUp(mail, QStringLiteral("pw-invitee-123")));
    const QString inviteeId = *invitee.currentUserId();
    const QString inviteeName = QStringLiteral("invitee_%1").arg(QCoreApplication::applicationPid());
    tl::test::runTask(invitee.from("profiles").update(tl::Json{{"username", tl::toStd(inviteeName)}}).eq("id", tl::toStd(inviteeId)).execute());

    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("inviter")));
    // A project in the cloud, made in the coding panel's switcher.
    QTemporaryDir desk;
    const QString folder = desk.filePath("team");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return shown("projectHeader"); }, 30000)) << notes().toStdString();
    ASSERT_EQ(ask("pickfolder " + folder), "OK");
    pointAt("projectHeader", 1);
    ASSERT_TRUE(spinUntil([&] { return shown("projectAddButton"); }, 3000));
    pointAt("projectAddButton", 1);
    ASSERT_TRUE(spinUntil([&] { return shown("addMenu:create"); }, 3000));
    pointAt("addMenu:create", 1);
    ASSERT_TRUE(spinUntil([&] { return shown("createProjectName"); }, 3000));
    type("Team");
    pointAt("createProjectPick", 1);
    pointAt("createProjectLocalOnly", 1);  // ticked at first: this device only
    pointAt("createProjectConfirm", 1);
    QString id;
    ASSERT_TRUE(spinUntil([&] {
        QFile marker(folder + "/.tl_project_id");
        id = marker.open(QIODevice::ReadOnly) ? QString::fromUtf8(marker.readAll()).section('"', 3, 3) : QString();
        return !id.isEmpty();
    }, 10000)) << notes().toStdString();
    if (!shown("projectDropdown")) pointAt("projectHeader", 1);
    ASSERT_TRUE(spinUntil([&] { return shown("projectRow:" + id); }, 10000)) << notes().toStdString();
    pointAt("projectRow:" + id, 3);
    ASSERT_TRUE(spinUntil([&] { return shown("projectMenu:manage_members"); }, 3000));
    pointAt("projectMenu:manage_members", 1);
    ASSERT_TRUE(spinUntil([&] { return shown("membersInvite"); }, 10000)) << notes().toStdString();
    pointAt("membersInvite", 1);
    ASSERT_TRUE(spinUntil([&] { return shown("inviteSearch"); }, 3000));

    // A name nobody has: "未找到该用户", and the field still has the focus and takes keys.
    type("nobody_here");
    x.xdotool({"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(spinUntil([&] { return shown("inviteNoMatch"); }, 10000)) << notes().toStdString();
    grab("invite-nobody-found");
    EXPECT_EQ(ask("focused"), "textFieldInput");
    // The same searched with the button: a click into the field gives it the keys again.
    pointAt("inviteSearchButton", 1);
    spin(1000);
    pointAt("inviteSearch", 1);
    EXPECT_EQ(ask("focused"), "textFieldInput");
    x.xdotool({"key", "--clearmodifiers", "ctrl+a"});
    type(inviteeName);
    ASSERT_TRUE(spinUntil([&] { return ask("text inviteSearch") == "TEXT " + inviteeName; }, 8000))
        << "the field took no keys: " << ask("text inviteSearch").toStdString() << " focus " << ask("focused").toStdString();
    // A click into the field after the empty search gives it the keys as well.
    pointAt("inviteSearch", 1);
    EXPECT_EQ(ask("focused"), "textFieldInput");
    x.xdotool({"key", "--clearmodifiers", "Return"});

    // The one user found is the one chosen: 邀请 invites them without a further click.
    ASSERT_TRUE(spinUntil([&] { return shown("inviteUser:" + inviteeId); }, 10000)) << notes().toStdString();
    grab("invite-one-found");
    pointAt("inviteConfirm", 1);
    EXPECT_TRUE(spinUntil([&] { return shown("member:" + inviteeId); }, 10000)) << "nobody was invited: " << notes().toStdString();
    grab("invite-sent");
}

TEST_F(NewUserRowsAndDialogsTest, AfterARestartTheTurnsBarWaitsForTheMouseAndTheEditorPreviewDraws) {
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("restarted")));
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    model.enqueue(tl::test::ScriptedTurn::okText());
    send("say ok");
    ASSERT_TRUE(spinUntil([&] { return !busy() && rowKinds().contains("text"); }, 30000)) << ask("chat").toStdString();

    // The pointer rests on the composer, away from the rows, across the restart.
    pointAt("composer");
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(spinUntil([&] { return rowKinds().contains("text"); }, 20000)) << ask("chat").toStdString();
    pointAt("composer");
    spin(1500);  // the list has settled at its end
    grab("restarted-conversation");
    EXPECT_FALSE(shown("turnEndPills")) << "the copy button shows without the mouse over its turn";
    // Over the turn's last row, it shows.
    const QPoint row = centre("turnEndActions");
    ASSERT_FALSE(row.isNull());
    x.xdotool({"mousemove", "--sync", QString::number(row.x()), QString::number(row.y() - 20)});
    EXPECT_TRUE(spinUntil([&] { return shown("turnEndPills"); }, 3000)) << "hovering its turn does not show the bar";

    // The display settings page draws its editor preview: the sample in more than two colours.
    ASSERT_EQ(ask("go /settings/displays"), "OK");
    ASSERT_TRUE(spinUntil([&] { return shown("editorPreview"); }, 10000));
    const QString file = shots.filePath("display-settings.png");
    QImage preview;
    const QStringList g = ask("geometry editorPreview").split(' ');
    ASSERT_EQ(g.size(), 4);
    const auto colours = [&] {
        if (ask("screenshot " + file) != "OK") return 0;
        const QImage shot(file);
        // The grab is of the window's content, the geometry in screen coordinates.
        const QJsonObject state = x.state();
        const QPoint origin = QPoint(g[0].toInt(), g[1].toInt()) - QPoint(state.value("x").toInt(), state.value("y").toInt());
        preview = shot.copy(QRect(origin, QSize(g[2].toInt(), g[3].toInt())).adjusted(4, 4, -4, -4));
        // The sample's token kinds in the light theme's colours: the comment green, the
        // keywords blue (bracket pairs alone are coloured before the sample is highlighted).
        int green = 0, blue = 0;
        for (int y = 0; y < preview.height(); ++y)
            for (int x0 = 0; x0 < preview.width(); ++x0) {
                const QColor c = preview.pixelColor(x0, y);
                green += c.green() > 90 && c.red() < 70 && c.blue() < 70;
                blue += c.blue() > 170 && c.red() < 70 && c.green() < 70;
            }
        return std::min(green, blue);
    };
    EXPECT_TRUE(spinUntil([&] { return colours() > 20; }, 30000))
        << "the preview shows no highlighted sample: " << colours() << " pixels of its comment and keyword colours";
}
#endif

}  // namespace TL_UNITY_ID
