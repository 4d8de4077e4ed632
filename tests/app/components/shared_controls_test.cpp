// Small shared views under the offscreen platform: the sync banner's delay and labels, a pane
// kept alive while hidden, the tree tile's indent, the thinking row's folding, and the slash
// panel's list across an update.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "app/components/row_list_model.h"
#include "app/components/sync_status_source.h"
#include "services/sync/application/sync_domain.h"
#include "shared_controls_fixture.h"
#include "support/coro_test.h"
#include "support/list_view_items.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::SharedControlsFixture;
using tl::test::spin;
using tl::test::spinUntil;

TEST_F(SharedControlsFixture, SyncBannerWaitsThenNamesWhatIsPendingInOrder) {
    QQuickItem *banner = make("SyncStatusBanner { width: 480; height: 300; delayMs: 400 }");
    ASSERT_TRUE(banner);
    auto *strip = banner->findChild<QQuickItem *>(QStringLiteral("syncBanner"));
    auto *text = banner->findChild<QQuickItem *>(QStringLiteral("syncBannerText"));
    ASSERT_TRUE(strip && text);
    int shownTimes = 0;
    QObject counting;
    QObject::connect(strip, &QQuickItem::visibleChanged, &counting, [&] { shownTimes += strip->isVisible() ? 1 : 0; });
    // The delay runs on the real clock. A check that it has not run out reads the time after the
    // event loop last ran and counts only when the delay cannot have passed by then (a coarse
    // timer may fire 5 % early): a machine that stalled longer says nothing rather than fail.
    const qint64 surelyBeforeTheDelay = 350;
    QElapsedTimer pending;

    // Pending only briefly: never shown, also after the delay would have run out.
    pending.start();
    banner->setProperty("pendingLabels", QStringList{"记忆"});
    spin(50);
    const bool clearedInTime = pending.elapsed() < surelyBeforeTheDelay;
    banner->setProperty("pendingLabels", QStringList{});
    spin(600);
    if (clearedInTime) { EXPECT_EQ(shownTimes, 0); }
    EXPECT_FALSE(strip->isVisible());

    // Pending long enough: shown once the delay has passed, with the labels joined.
    pending.restart();
    banner->setProperty("pendingLabels", QStringList{"好友消息", "AI 对话"});
    spin(50);
    if (pending.elapsed() < surelyBeforeTheDelay) { EXPECT_FALSE(strip->isVisible()); }
    EXPECT_TRUE(spinUntil([&] { return strip->isVisible(); }, 5000));
    EXPECT_GE(pending.elapsed(), surelyBeforeTheDelay) << "shown before the delay";
    EXPECT_EQ(text->property("text").toString(), QStringLiteral("正在同步数据…  好友消息 · AI 对话"));
    EXPECT_EQ(text->property("color").value<QColor>(), QColor(Qt::white)) << "white on the dark strip";
    banner->setProperty("pendingLabels", QStringList{"AI 对话"});
    EXPECT_TRUE(strip->isVisible()) << "it stays while anything is pending";
    banner->setProperty("pendingLabels", QStringList{});
    EXPECT_FALSE(strip->isVisible());
}

TEST(SyncStatus, PendingLabelsFollowTheBannerOrderWhateverOrderTheDomainsStarted) {
    GlobalSyncState state = GlobalSyncState::initial(QStringLiteral("u1"));
    EXPECT_TRUE(syncPendingLabels(state).isEmpty());
    state.statuses[SyncDomain::durevudChat].inFlight = true;
    state.statuses[SyncDomain::projectFiles].queued = true;  // no label of its own
    state.statuses[SyncDomain::friendChat].queued = true;
    state.statuses[SyncDomain::memory].syncedOnce = true;  // done: not pending
    EXPECT_EQ(syncPendingLabels(state), (QStringList{"好友消息", "AI 对话"}));
    state.statuses[SyncDomain::generic].queued = true;
    state.statuses[SyncDomain::dictionary].inFlight = true;
    state.statuses[SyncDomain::memory].queued = true;
    EXPECT_EQ(syncPendingLabels(state), (QStringList{"好友消息", "AI 对话", "词条", "记忆", "记录"}));
}

TEST_F(SharedControlsFixture, AHiddenPaneKeepsItsStateAndWidth) {
    QQuickItem *keep = make(R"(KeepAliveVisibility {
        width: 400; height: 100; hiddenWidth: 250
        TextInput { objectName: "input"; width: parent.width; text: "draft text" }
    })");
    ASSERT_TRUE(keep);
    auto *input = keep->findChild<QQuickItem *>(QStringLiteral("input"));
    auto *holder = keep->findChild<QQuickItem *>(QStringLiteral("keepAliveHolder"));
    ASSERT_TRUE(input && holder);
    input->setProperty("text", QStringLiteral("edited"));
    QMetaObject::invokeMethod(input, "select", Q_ARG(int, 1), Q_ARG(int, 4));
    keep->setProperty("shown", false);
    EXPECT_FALSE(holder->isVisible());
    EXPECT_FALSE(holder->isEnabled());
    EXPECT_EQ(input->width(), 250);
    keep->setProperty("width", 600);
    EXPECT_EQ(input->width(), 250) << "hidden, it keeps the given width";
    keep->setProperty("shown", true);
    EXPECT_TRUE(holder->isVisible());
    EXPECT_EQ(input->width(), 600);
    EXPECT_EQ(input->property("text").toString(), "edited");
    EXPECT_EQ(input->property("selectedText").toString(), "dit");
}

TEST_F(SharedControlsFixture, TreeTileTakesItsIndentAsLeftSpacing) {
    QQuickItem *tile = make("AppTreeTile { width: 300; indent: 26; paddingTop: 5; label: \"src\" }");
    ASSERT_TRUE(tile);
    auto *row = tile->findChild<QQuickItem *>(QStringLiteral("tileRow"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->x(), 26);
    EXPECT_EQ(row->y(), 5);
}

TEST_F(SharedControlsFixture, ThinkingFoldsAwayOnceNoLongerLive) {
    QQuickItem *live = make("ThinkingBlockRow { width: 400; text: \"step one\"; live: true }");
    ASSERT_TRUE(live);
    auto *body = live->findChild<QQuickItem *>(QStringLiteral("thinkingBody"));
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->isVisible()) << "live thinking shows open";
    live->setProperty("live", false);
    EXPECT_FALSE(body->isVisible()) << "a later block folds it";

    QQuickItem *verbose = make("ThinkingBlockRow { width: 400; text: \"step\"; live: true; verbose: true }");
    auto *vbody = verbose->findChild<QQuickItem *>(QStringLiteral("thinkingBody"));
    verbose->setProperty("live", false);
    EXPECT_TRUE(vbody->isVisible()) << "verbose thinking stays as it is";

    QQuickItem *empty = make("ThinkingBlockRow { width: 400; text: \"\"; live: true }");
    EXPECT_FALSE(empty->findChild<QQuickItem *>(QStringLiteral("thinkingBody"))->isVisible()) << "only the header";
}

// The open slash panel scrolled down stays where it is when its suggestions are updated (a
// description changes, a command is added at the end), and the rows in view keep their delegates.
TEST_F(SharedControlsFixture, TheSlashPanelKeepsItsScrollAcrossAnUpdate) {
    MapListModel rows({"label", "description"}, QStringLiteral("label"));
    const auto commands = [](int count, const QString &note) {
        QList<QVariantMap> out;
        for (int i = 0; i < count; ++i)
            out << QVariantMap{{"label", QStringLiteral("/cmd%1").arg(i)}, {"description", note + QString::number(i)}};
        return out;
    };
    rows.setRows(commands(30, QStringLiteral("does ")));
    QQuickItem *panel = make("SlashCommandPanel { width: 400; height: 220 }");
    ASSERT_TRUE(panel);
    panel->setProperty("suggestions", QVariant::fromValue<QObject *>(&rows));
    auto *list = panel->findChild<QQuickItem *>(QStringLiteral("slashList"));
    ASSERT_TRUE(list);
    ASSERT_TRUE(spinUntil([&] { return list->property("count").toInt() == 30; }));
    list->setProperty("contentY", 440.0);  // rows 10.. in view
    const QPointer<QQuickItem> shown = tl::test::listDelegateAt(list, 11);
    ASSERT_TRUE(shown);

    rows.setRows(commands(31, QStringLiteral("now does ")));
    QMetaObject::invokeMethod(list, "forceLayout");
    EXPECT_EQ(list->property("count").toInt(), 31);
    EXPECT_DOUBLE_EQ(list->property("contentY").toDouble(), 440.0) << "the list stays scrolled";
    EXPECT_EQ(tl::test::listDelegateAt(list, 11), shown) << "the row in view keeps its delegate";
    QQuickItem *label = nullptr;
    for (QQuickItem *child : shown->findChildren<QQuickItem *>())
        if (child->property("text").toString() == QStringLiteral("now does 11")) label = child;
    EXPECT_TRUE(label) << "and shows its new description";
}

}  // namespace TL_UNITY_ID
