// A new user on a virtual X display, driven with real input through xdotool against the real
// local backend: a tree registered through the tree repository shows in the plant library, a
// click opens its page, and the page's edit mode offers its rows (screenshots of each state).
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

class PlantLibraryOnDisplayTest : public tl::test::HarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    PlantLibraryOnDisplayTest() : HarnessDisplayFixture(170) {}
};

TEST_F(PlantLibraryOnDisplayTest, ARegisteredTreeShowsInTheLibraryAndOpensItsPage) {
    const auto [email, password] = signUpUser("plants");
    // The shared dictionary as the service writes it: one species with two cultivars.
    {
        auto service = serviceClient();
        auto row = [](const char *id, const char *zh, tl::Json extra) {
            tl::Json r{{"id", id}, {"canonical_name", id}, {"display_name_zh", zh}, {"aliases", tl::Json::array()}, {"is_verified", true}};
            r.update(extra);
            return r;
        };
        tl::test::runTask(service->from("orchard_species").upsert(row("s-apple", "苹果", {{"emoji", "🍎"}, {"image_path", "apple.webp"}})).execute());
        tl::test::runTask(service->from("orchard_cultivars")
                              .upsert(row("c-gala", "嘎啦", {{"species_id", "s-apple"}, {"display_name_en", "Gala"}, {"is_unspecified", false}}))
                              .execute());
        tl::test::runTask(service->from("orchard_cultivars")
                              .upsert(row("c-fuji", "富士", {{"species_id", "s-apple"}, {"image_path", "fuji.webp"}, {"is_unspecified", false}}))
                              .execute());
        for (const char *table : {"orchard_species", "orchard_cultivars"})
            tl::test::runTask(service->from("orchard_dictionary_versions").upsert(tl::Json{{"table_name", table}, {"version", 7}}).execute());
    }
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "1100x800", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password, "--sync"}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();

    ASSERT_EQ(ask("go /orchard/plants"), "OK");
    // A new user's library is empty until the first tree.
    ASSERT_TRUE(spinUntil([&] { return ask("visible plantEmptyState") == "YES"; }, 20000)) << output.toStdString();
    EXPECT_EQ(ask("text plantCount"), "TEXT 共 0 株植物");

    const QString treeId = ask("registertree 红富士");
    ASSERT_NE(treeId, "NONE");
    ASSERT_TRUE(waitText("plantCardTitle", "红富士")) << output.toStdString();
    EXPECT_EQ(ask("text plantCount"), "TEXT 共 1 株植物");
    spin(300);
    ASSERT_FALSE(x.screenshot("plant-library-first-tree.png").isEmpty());

    click("plantCard");
    ASSERT_TRUE(spinUntil([&] { return path() == "/trees/" + treeId; }, 8000)) << path().toStdString();
    ASSERT_TRUE(waitText("treeTitle", "红富士"));
    EXPECT_EQ(ask("text rowValue_栽培品种"), "TEXT 红富士");
    EXPECT_EQ(ask("text descriptionPlaceholder"), "TEXT 暂无描述");
    click("editButton");
    ASSERT_TRUE(waitText("descriptionPlaceholder", "点此添加 — 这棵植物的状态 / 历史 / 注意事项"));
    spin(300);
    ASSERT_FALSE(x.screenshot("tree-detail-edit.png").isEmpty());

    // A row of the edit mode opens its sheet over the page.
    click("rowValue_入购时苗龄");
    ASSERT_TRUE(waitText("sheetTitle", "编辑 入购时苗龄"));
    spin(300);
    ASSERT_FALSE(x.screenshot("tree-basic-info-sheet.png").isEmpty());
    click("ageField");
    x.xdotool({"type", "--delay", "20", "1.5"});
    click("sheetSave");
    ASSERT_TRUE(waitText("rowValue_入购时苗龄", "1.5 年 苗")) << ask("text rowValue_入购时苗龄").toStdString();

    // The purchase date through the Chinese calendar: the 1st of the shown month.
    click("rowValue_入购时间");
    ASSERT_TRUE(waitText("sheetTitle", "编辑 入购时间"));
    EXPECT_EQ(ask("text dateText"), "TEXT 请选择日期");
    click("dateBox");
    ASSERT_TRUE(spinUntil([&] { return ask("visible monthTitle") == "YES"; }, 8000));
    const QString month = ask("text monthTitle");
    ASSERT_TRUE(month.startsWith("TEXT ") && month.endsWith("月")) << month.toStdString();
    spin(200);
    ASSERT_FALSE(x.screenshot("tree-date-picker.png").isEmpty());
    click("day1");
    click("datePickerConfirm");
    const QDate today = QDate::currentDate();
    const QString first = QStringLiteral("%1-%2-01").arg(today.year()).arg(today.month(), 2, 10, QLatin1Char('0'));
    ASSERT_TRUE(waitText("dateText", first)) << ask("text dateText").toStdString();
    click("sheetSave");
    ASSERT_TRUE(waitText("rowValue_入购时间", first));

    // Grafting: the grafted chip opens the rootstock field.
    click("rowValue_嫁接情况");
    ASSERT_TRUE(spinUntil([&] { return ask("visible kindChip1") == "YES"; }, 8000));
    click("kindChip1");
    click("rootstockField");
    x.xdotool({"type", "--delay", "20", "maohai"});
    click("graftingSave");
    ASSERT_TRUE(waitText("rowValue_嫁接情况", "嫁接 · maohai")) << ask("text rowValue_嫁接情况").toStdString();
    // The closing sheet still covers the rows until it is gone.
    ASSERT_TRUE(spinUntil([&] { return ask("visible graftingSave") != "YES"; }, 8000));

    // Without a species the cultivar row edits the name as text.
    click("rowValue_栽培品种");
    ASSERT_TRUE(waitText("sheetTitle", "编辑 栽培品种"));
    EXPECT_EQ(ask("visible sheetClear"), "YES");
    click("sheetClear");
    ASSERT_TRUE(waitText("rowValue_栽培品种", "—"));
    ASSERT_TRUE(waitText("treeTitle", "—"));

    // A tree of a dictionary species: its picture on the card, and the cultivar picker.
    ASSERT_EQ(ask("go /orchard/plants"), "OK");
    const QString appleId = ask("registertree 苹果树 s-apple");
    ASSERT_TRUE(spinUntil([&] { return ask("text plantCount") == "TEXT 共 2 株植物"; }, 20000));
    spin(500);
    ASSERT_FALSE(x.screenshot("plant-library.png").isEmpty());
    ASSERT_EQ(ask("go /trees/" + appleId), "OK");
    ASSERT_TRUE(waitText("rowValue_种", "苹果"));
    click("editButton");
    click("rowValue_栽培品种");
    ASSERT_TRUE(spinUntil([&] { return ask("visible cultivarSearch") == "YES"; }, 8000));
    click("cultivarSearch");
    x.xdotool({"type", "--delay", "20", "gala"});
    spin(300);
    ASSERT_FALSE(x.screenshot("cultivar-picker.png").isEmpty());
    click("cultivarTile");
    ASSERT_TRUE(waitText("rowValue_栽培品种", "嘎啦")) << ask("text rowValue_栽培品种").toStdString();
    ASSERT_TRUE(waitText("treeTitle", "嘎啦"));

    // The pages said nothing wrong on the way.
    QStringList complaints;
    for (const QByteArray &line : output.split('\n'))
        if (line.contains("/orchard/") && line.contains(".qml")) complaints << QString::fromUtf8(line);
    EXPECT_TRUE(complaints.isEmpty()) << complaints.join('\n').toStdString();
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
