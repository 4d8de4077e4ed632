// A new user's daily notes on a virtual X display against the real local backend: the user
// scrolls the long list with the mouse wheel and puts the focus on a row; notes then arrive and
// one changes (as the AI writes them) while the list is shown, and the list stays where the user
// left it, with the same row focused and showing its new title.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "support/harness_display_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class EpisodesListOnDisplayTest : public tl::test::ScriptedHarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    EpisodesListOnDisplayTest() : ScriptedHarnessDisplayFixture(1040) {}

    void grab(const QString &name) { EXPECT_EQ(ask("screenshot " + shots.filePath(name + ".png")), "OK") << name.toStdString(); }
    /// The row's place on screen once it rests ("x y w h"; empty when it is not laid out).
    QString place(const QString &id) { return x.settledRect("geometry episodeRow:" + id, 3000).join(u' '); }
};

}  // namespace

TEST_F(EpisodesListOnDisplayTest, NotesThatArriveWhileTheListIsShownKeepItsScrollAndTheFocusedRow) {
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("episodes-list")));
    // Forty notes, one an hour: the newest first, far more than the page shows.
    QStringList ids;
    for (int i = 0; i < 40; ++i) {
        ids << ask(QStringLiteral("episode - %1 记事%2").arg(i + 1).arg(i));
        ASSERT_NE(ids.last(), "NONE") << notes().toStdString();
    }
    ASSERT_EQ(ask("push /general/episodes"), "OK");
    ASSERT_TRUE(spinUntil([&] { return shown("episodeRow:" + ids[0]); }, 15000)) << notes().toStdString();

    // The wheel over the list, until a row from the middle is the first one shown.
    const QStringList list = x.settledRect("geometry episodesList");
    ASSERT_EQ(list.size(), 4);
    const int listTop = list[1].toInt();
    x.xdotool({"mousemove", "--sync", QString::number(list[0].toInt() + list[2].toInt() / 2),
               QString::number(listTop + list[3].toInt() / 2)});
    int first = -1;
    for (int turn = 0; turn < 20 && first < 12; ++turn) {
        x.xdotool({"click", "5"});
        spin(150);
        first = -1;
        for (int i = 0; i < ids.size() && first < 0; ++i) {
            const QStringList g = ask("geometry episodeRow:" + ids[i]).split(u' ');
            if (g.size() == 4 && g[1].toInt() >= listTop && shown("episodeRow:" + ids[i])) first = i;
        }
    }
    ASSERT_GE(first, 12) << "the wheel scrolled the list";
    const QString target = ids[first + 2];
    ASSERT_EQ(ask("focus episodeRow:" + target), "OK");
    ASSERT_EQ(ask("focused"), "episodeRow:" + target);
    const QString before = place(target);
    ASSERT_FALSE(before.isEmpty());
    grab("episodes-scrolled");

    // While shown, as the AI writes them: a note newer than all (above the rows shown), one older
    // than all (at the end), then the focused row's title changes. The list shows the rows of
    // one reading, so once the new title shows, both new notes are in it too.
    ASSERT_NE(ask("episode - 0 最新的记事"), "NONE");
    ASSERT_NE(ask("episode - 500 最早的记事"), "NONE");
    ASSERT_EQ(ask(QStringLiteral("episode %1 %2 记事%3（已改）").arg(target).arg(first + 3).arg(first + 2)), target);
    EXPECT_TRUE(waitText("episodeTitle:" + target, QStringLiteral("记事%1（已改）").arg(first + 2), 15000))
        << "the changed row shows its new title where it was";
    grab("episodes-after-update");

    EXPECT_EQ(place(target), before) << "the list stays scrolled where the user left it";
    EXPECT_EQ(ask("focused"), "episodeRow:" + target) << "and the focused row keeps the focus";
}

#endif

}  // namespace TL_UNITY_ID
