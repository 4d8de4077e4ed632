// The pest blocks of a tree's page on a virtual X display, driven with real input through
// xdotool against the real local backend: the banner of the tree's two seasonal alerts, the
// archive card's species risks with their seasons, a report recorded through the sheet and the
// picker, and a treatment adopted for it (screenshots of the sheet and the card).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QUuid>

#include "services/orchard/tree_entity.h"
#include "support/model_backend_fixture.h"
#include "support/harness_display_fixture.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::Json;
using tl::test::runTask;
using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class PestPagesOnDisplayTest : public tl::test::HarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    PestPagesOnDisplayTest() : HarnessDisplayFixture(172) {}
};

TEST_F(PestPagesOnDisplayTest, TheTreePageShowsAlertsAndRisksAndRecordsAndTreatsAPest) {
    const QString email = QStringLiteral("pests%1@example.test").arg(QCoreApplication::applicationPid());
    const QString password = QStringLiteral("pw-pests-123");
    const QString treeId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        // The user's tree, written as another device of theirs would.
        tl::BackendClient user(config, QString());
        runTask(user.signUp(email, password));
        tl::orchard::TreeEntity tree;
        tree.id = treeId;
        tree.userId = *user.currentUserId();
        tree.speciesId = "s-apple";
        tree.cultivarName = "富士";
        tree.plantDate = QDateTime::currentDateTimeUtc().addDays(-400);
        tree.createdAt = tree.updatedAt = QDateTime::currentDateTimeUtc();
        runTask(user.from("orchard_trees").insert(tree.toJson()).execute());

        // The shared dictionary and the user's alerts, as the service writes them.
        auto service = serviceClient();
        auto stamped = [](Json row) {
            row["created_at"] = "2025-01-01T00:00:00Z";
            row["updated_at"] = "2025-01-01T00:00:00Z";
            return row;
        };
        runTask(service->from("orchard_species").upsert(stamped(Json{{"id", "s-apple"}, {"canonical_name", "apple"}, {"display_name_zh", "苹果"},
                                                                     {"emoji", "🍎"}, {"is_verified", true}})).execute());
        const struct {
            const char *id, *canonical, *zh, *kind, *emoji;
            Json months;
            int susceptibility;
        } pests[] = {{"p-mite", "spider-mite", "红蜘蛛", "insect", "🕷️", {3, 4, 5, 9}, 5},
                     {"p-aphid", "aphid", "蚜虫", "insect", "🐜", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 4},
                     {"p-rust", "rust", "锈病", "disease", "🍂", {11, 12}, 3},
                     {"p-scab", "scab", "黑星病", "disease", "🍄", {4, 5, 6}, 3},
                     {"p-iron", "iron-deficiency", "缺铁", "deficiency", "🧲", Json::array(), 2},
                     {"p-slug", "slug", "蛞蝓", "insect", "🐌", {6}, 1}};
        for (const auto &p : pests) {
            runTask(service->from("orchard_pests")
                        .upsert(stamped(Json{{"id", p.id}, {"canonical_name", p.canonical}, {"display_name_zh", p.zh}, {"kind", p.kind},
                                             {"emoji", p.emoji}, {"season_months", p.months}, {"severity_default", 7},
                                             {"affected_parts", {"leaf"}}, {"is_verified", true}}))
                        .execute());
            runTask(service->from("orchard_species_pests")
                        .upsert(Json{{"id", std::string("sp-") + p.id}, {"species_id", "s-apple"}, {"pest_id", p.id},
                                     {"susceptibility", p.susceptibility}})
                        .execute());
        }
        runTask(service->from("orchard_pest_treatments")
                    .upsert(stamped(Json{{"id", "t-neem"}, {"title", "印楝油喷雾"}, {"is_published", true}, {"target_pest_ids", {"p-mite"}},
                                         {"approach", "biological"}, {"organic_friendly", true},
                                         {"content", {{"steps", {{{"order", 1}, {"action", "叶背均匀喷雾"}}}}, {"cautions", {"高温时段勿用"}}}}}))
                    .execute());
        for (const auto &[id, severity, reason] : {std::tuple{"a-low", 2, "雨季注意锈病"}, std::tuple{"a-high", 4, "红蜘蛛高发期，注意叶背"}})
            runTask(service->from("orchard_pest_seasonal_alerts")
                        .insert(Json{{"id", id}, {"user_id", tree.userId}, {"tree_id", treeId}, {"pest_id", "p-mite"}, {"severity", severity},
                                     {"reason", reason}, {"triggered_at", "2025-04-01T00:00:00Z"}})
                        .execute());
        for (const char *table : {"orchard_species", "orchard_pests", "orchard_species_pests", "orchard_pest_treatments", "orchard_pest_seasonal_alerts"})
            runTask(service->from("orchard_dictionary_versions").upsert(Json{{"table_name", table}, {"version", 9}}).execute());
    }
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "1100x800", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password, "--sync"}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();

    ASSERT_EQ(ask("go /trees/" + treeId), "OK");
    ASSERT_TRUE(waitText("treeTitle", "富士")) << output.toStdString();
    // The banner: the more severe of the two alerts, and their number.
    ASSERT_TRUE(waitText("alertReason", "红蜘蛛高发期，注意叶背")) << output.toStdString();
    EXPECT_EQ(ask("text alertSubtitle"), "TEXT 共 2 项预警 · 点击查看");

    // The card below (scrolled to): the five most susceptible pests with their seasons.
    QString g = ask("geometry treeDetailBody");
    const QStringList body = g.split(' ');
    ASSERT_EQ(body.size(), 4) << g.toStdString();
    x.xdotool({"mousemove", "--sync", QString::number(body[0].toInt() + body[2].toInt() / 2), QString::number(body[1].toInt() + body[3].toInt() / 2)});
    for (int i = 0; i < 15; ++i) x.xdotool({"click", "5"});
    spin(500);
    ASSERT_TRUE(waitText("pestRisksLabel", "富士 常见病虫害"));
    ASSERT_TRUE(spinUntil([&] { return ask("visibletext 3-5/9 月") == "YES" && ask("visibletext 全年") == "YES"; }, 20000))
        << ask("text pestRisksMuted").toStdString();
    EXPECT_EQ(ask("visibletext 蛞蝓"), "NO");  // the sixth is left out
    EXPECT_EQ(ask("text pestArchiveHealthy"), "TEXT 目前没有病虫害记录，健康 🌱");

    // Record a pest through the sheet and its picker.
    click("pestRecordButton");
    ASSERT_TRUE(waitText("pestSheetTitle", "记录病虫害"));
    EXPECT_EQ(ask("text selectedPestName"), "TEXT 选择病虫害…");
    click("pestSelector");
    ASSERT_TRUE(spinUntil([&] { return ask("visible pestTile_p-mite") == "YES"; }, 10000));
    click("pestTile_p-mite");
    ASSERT_TRUE(waitText("selectedPestName", "红蜘蛛"));
    EXPECT_EQ(ask("text severityValue"), "TEXT 5");  // the default of 7, clamped
    click("partChip_fruit");
    click("pestNote");
    x.xdotool({"type", "--delay", "20", "yebei"});
    spin(400);
    ASSERT_FALSE(x.screenshot("u-report-sheet.png").isEmpty());
    click("pestSave");
    ASSERT_TRUE(waitText("pestReportName", "红蜘蛛")) << output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return ask("text pestReportDetail").startsWith("TEXT 严重度 5/5 · 报告于 "); }));
    EXPECT_EQ(ask("visible pestArchiveHealthy"), "NO");
    spin(400);
    ASSERT_FALSE(x.screenshot("u-archive-card.png").isEmpty());

    // Treat it: the best treatment opens, and adopting it returns to the tree with a toast.
    click("pestTreatButton");
    ASSERT_TRUE(spinUntil([&] { return path() == "/orchard/pest_treatment/t-neem"; }, 10000)) << path().toStdString();
    ASSERT_TRUE(waitText("treatmentTitle", "印楝油喷雾"));
    EXPECT_EQ(ask("visibletext 1. 叶背均匀喷雾"), "YES");
    click("adoptTreatment");
    ASSERT_TRUE(waitText("toastMessage", "已采用治疗方案，跟踪进度后可打分", 10000)) << output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return path() == "/trees/" + treeId; }, 10000)) << path().toStdString();

    // The pages said nothing wrong on the way.
    QStringList complaints;
    for (const QByteArray &line : output.split('\n'))
        if ((line.contains("/orchard/") && line.contains(".qml")) || line.contains("[pest]")) complaints << QString::fromUtf8(line);
    EXPECT_TRUE(complaints.isEmpty()) << complaints.join('\n').toStdString();
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
