// The tree page's care profile and history on a virtual X display, driven with xdotool against
// the real local backend seeded with a community aggregate: each row
// with its value and source badge (and the badge's tooltip after a rest), the failure hint of a
// profile nobody could generate, the field editor saving and sharing, the share button, the repot
// and prune timelines expanding, and the danger zone deleting the tree and going back.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "support/model_backend_fixture.h"
#include "support/harness_display_fixture.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class ProfileCardsOnDisplayTest : public tl::test::HarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    ProfileCardsOnDisplayTest() : HarnessDisplayFixture(176) {}
    void pointAt(const QString &geometry) {
        const QStringList r = geometry.split(' ');
        ASSERT_EQ(r.size(), 4) << geometry.toStdString();
        x.xdotool({"mousemove", "--sync", QString::number(r[0].toInt() + r[2].toInt() / 2), QString::number(r[1].toInt() + r[3].toInt() / 2)});
    }
    /// Scrolls the page until the item is inside the window.
    void reveal(const QString &objectName) {
        ASSERT_EQ(ask("reveal " + objectName), "OK") << objectName.toStdString();
        spin(150);
    }
    bool badgeSays(int key, const QString &label, int ms = 20000) {
        return spinUntil([&] { return ask(QStringLiteral("findin sourceBadge_%1 %2").arg(key).arg(label)) != "NONE"; }, ms);
    }
};

TEST_F(ProfileCardsOnDisplayTest, TheProfileCardTimelinesEditorAndDeleteOnScreen) {
    const auto [email, password] = signUpUser("profilecards");
    {
        auto service = serviceClient();
        auto row = [](const char *id, const char *zh, tl::Json extra) {
            tl::Json r{{"id", id}, {"canonical_name", id}, {"display_name_zh", zh}, {"aliases", tl::Json::array()}, {"is_verified", true}};
            r.update(extra);
            return r;
        };
        tl::test::runTask(service->from("orchard_species").upsert(row("s-apple", "苹果", {{"emoji", "🍎"}, {"image_path", "apple.webp"}})).execute());
        tl::test::runTask(service->from("orchard_species").upsert(row("s-pear", "梨", {{"emoji", "🍐"}})).execute());
        tl::test::runTask(service->from("orchard_species_profiles_aggregate")
                              .upsert(tl::Json{{"species_id", "s-apple"}, {"sunlight_hours_min", 6}, {"sunlight_hours_max", 8},
                                               {"light_intensity_stars", 4.5}, {"watering_stars", 3}, {"stage_thresholds", {0.5, 2, 4, 15}},
                                               {"sample_count", 12}, {"source", "community"}})
                              .execute());
        for (const char *table : {"orchard_species", "orchard_cultivars", "orchard_species_profiles_aggregate"})
            tl::test::runTask(service->from("orchard_dictionary_versions").upsert(tl::Json{{"table_name", table}, {"version", 9}}).execute());
    }
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "1100x800", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password, "--sync"}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();
    ASSERT_EQ(ask("go /orchard/plants"), "OK");
    ASSERT_TRUE(spinUntil([&] { return ask("visible plantEmptyState") == "YES"; }, 20000)) << output.toStdString();

    // A pear nobody has a profile for: the generation cannot run here, so the card says so.
    const QString pearId = ask("registertree 秋月 s-pear");
    ASSERT_NE(pearId, "NONE");
    ASSERT_EQ(ask("go /trees/" + pearId), "OK");
    ASSERT_TRUE(waitText("profileCardTitle", "栽培常识 · 梨"));
    ASSERT_TRUE(spinUntil([&] { return ask("text profileFailed") == "TEXT 暂无栽培建议 · 下拉重试"; }, 30000)) << output.toStdString();
    EXPECT_TRUE(badgeSays(0, "暂无数据"));

    // The apple tree, opened from the library so that deleting it goes back there.
    ASSERT_EQ(ask("go /orchard/plants"), "OK");
    const QString treeId = ask("registertree 富士 s-apple");
    ASSERT_NE(treeId, "NONE");
    ASSERT_NE(ask(QStringLiteral("carelog %1 repot 40 {\"soil_mix\":{\"organic\":0.5,\"perlite\":0.3,\"soil\":0.2},\"pot_diameter_cm\":25}").arg(treeId)), "NONE");
    ASSERT_NE(ask(QStringLiteral("carelog %1 prune 3 {\"intensity\":\"heavy\"}").arg(treeId)), "NONE");
    ASSERT_TRUE(spinUntil([&] { return ask("text plantCount") == "TEXT 共 2 株植物"; }, 20000));
    ASSERT_TRUE(spinUntil([&] { return ask("find 富士") != "NONE"; }, 8000));
    QString card = ask("find 富士");
    pointAt(card);
    x.xdotool({"click", "1"});
    ASSERT_TRUE(spinUntil([&] { return path() == "/trees/" + treeId; }, 8000)) << path().toStdString();

    ASSERT_TRUE(waitText("profileCardTitle", "栽培常识 · 苹果"));
    ASSERT_TRUE(waitText("profileValue_0", "6-8 h/天"));
    EXPECT_TRUE(badgeSays(0, "种社区 · 12"));
    EXPECT_TRUE(badgeSays(2, "种社区 · 12"));
    EXPECT_NE(ask("findin profileRow_2 4.5"), "NONE");
    EXPECT_TRUE(waitText("profileValue_4", "—"));
    EXPECT_TRUE(badgeSays(4, "暂无数据"));
    EXPECT_TRUE(waitText("profileValue_5", "0.5y · 2y · 4y · 15y"));
    EXPECT_EQ(ask("visible profileEdit_0"), "NO");
    EXPECT_EQ(ask("visible shareToCommunityButton"), "NO");

    // The timelines: collapsed with their counts, expanded on a click.
    reveal("pruneLogCard");
    EXPECT_EQ(ask("text repotLogCardCount"), "TEXT 1");
    EXPECT_EQ(ask("text pruneLogCardCount"), "TEXT 1");
    EXPECT_EQ(ask("visible repotLogCardRow"), "NO");
    click("pruneLogCardHeader");  // the lower one first: the upper one pushes it down as it opens
    click("repotLogCardHeader");
    ASSERT_TRUE(spinUntil([&] { return ask("findin repotLogCard 有机 50%  珍珠岩 30%  园土 20%") != "NONE"; }, 8000));
    EXPECT_NE(ask("findin repotLogCard 盆径 25 cm"), "NONE");
    reveal("pruneLogCard");
    EXPECT_TRUE(spinUntil([&] { return ask("findin pruneLogCard 重剪") != "NONE"; }, 8000));
    spin(200);
    ASSERT_FALSE(x.screenshot("tree-care-timelines.png").isEmpty());

    // Edit mode: a care tip kept as the user's private species record; the share button offers it.
    click("editButton");
    reveal("profileEdit_4");
    click("profileEdit_4");
    ASSERT_TRUE(waitText("profileEditorTitle", "关键管理要点"));
    click("tipsField");
    x.xdotool({"type", "--delay", "20", "full sun, little water"});
    click("profileSave");
    EXPECT_TRUE(spinUntil([&] { return ask("visibletext 已保存") == "YES"; }, 15000));
    ASSERT_TRUE(waitText("profileValue_4", "full sun, little water"));
    EXPECT_TRUE(badgeSays(4, "我的记录"));
    ASSERT_TRUE(spinUntil([&] { return ask("visible shareToCommunityButton") == "YES"; }, 20000));

    // The badge's tooltip comes after the pointer rests on it.
    reveal("sourceBadge_0");
    pointAt(ask("geometry sourceBadge_0"));
    EXPECT_TRUE(spinUntil([&] { return ask("visibletext 来自该种的 12 位达人贡献的平均（栽培品种级暂无数据）") == "YES"; }, 3000));
    spin(200);
    ASSERT_FALSE(x.screenshot("tree-profile-card.png").isEmpty());
    x.xdotool({"mousemove", "--sync", "5", "5"});
    click("shareToCommunityButton");
    EXPECT_TRUE(spinUntil([&] { return ask("visibletext 已分享到社区，感谢贡献") == "YES"; }, 15000));

    // The watering amount into the same record, saved and shared in one step.
    spin(3500);  // the toast goes
    reveal("profileEdit_3");
    click("profileEdit_3");
    ASSERT_TRUE(waitText("profileEditorTitle", "浇水量"));
    click("scopeTile2");
    spin(200);
    ASSERT_FALSE(x.screenshot("profile-field-editor.png").isEmpty());
    click("profileSaveAndShare");
    EXPECT_TRUE(spinUntil([&] { return ask("visibletext 已分享到社区，感谢贡献") == "YES"; }, 15000));
    EXPECT_TRUE(badgeSays(3, "我的记录"));

    // The danger zone: the promise names only what goes; the tree goes and the page goes back.
    reveal("deleteTreeButton");
    EXPECT_EQ(ask("text deleteTreeNote"), "TEXT 删除后将一并清除这棵植物的相册，护理记录与已选用的配方会保留，操作不可撤销。");
    click("deleteTreeButton");
    ASSERT_TRUE(spinUntil([&] { return ask("visible deleteTreeConfirmText") == "YES"; }, 8000));
    EXPECT_TRUE(ask("text deleteTreeConfirmText").startsWith("TEXT 确定要删除「富士」吗？"));
    click("deleteTreeConfirm");
    ASSERT_TRUE(spinUntil([&] { return path() == "/orchard/plants"; }, 15000)) << path().toStdString();
    EXPECT_TRUE(spinUntil([&] { return ask("visibletext 已删除「富士」") == "YES"; }, 8000));
    EXPECT_TRUE(spinUntil([&] { return ask("text plantCount") == "TEXT 共 1 株植物"; }, 20000));

    QStringList complaints;
    for (const QByteArray &line : output.split('\n'))
        if (line.contains("/orchard/") && line.contains(".qml")) complaints << QString::fromUtf8(line);
    EXPECT_TRUE(complaints.isEmpty()) << complaints.join('\n').toStdString();
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
