// A new user on a virtual X display, driven with real input through xdotool against the real
// local backend: a tree registered through the tree repository shows in the plant library, a
// click opens its page, and the page's edit mode offers its rows (screenshots of each state);
// the search field and the four orders shape the grid under the count row, files dragged from
// the desktop onto a card go to that tree's album, and plant groups are created, renamed,
// filled and deleted.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <algorithm>

#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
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
    /// The shared dictionary as the service writes it: one species with two cultivars (and, with
    /// `pear`, a second species).
    void seedDictionary(bool pear = false) {
        auto service = serviceClient();
        auto row = [](const char *id, const char *zh, tl::Json extra) {
            tl::Json r{{"id", id}, {"canonical_name", id}, {"display_name_zh", zh}, {"aliases", tl::Json::array()}, {"is_verified", true}};
            r.update(extra);
            return r;
        };
        tl::test::runTask(service->from("orchard_species").upsert(row("s-apple", "苹果", {{"emoji", "🍎"}, {"image_path", "apple.webp"}})).execute());
        if (pear) tl::test::runTask(service->from("orchard_species").upsert(row("s-pear", "梨", {{"emoji", "🍐"}})).execute());
        tl::test::runTask(service->from("orchard_cultivars")
                              .upsert(row("c-gala", "嘎啦", {{"species_id", "s-apple"}, {"display_name_en", "Gala"}, {"is_unspecified", false}}))
                              .execute());
        tl::test::runTask(service->from("orchard_cultivars")
                              .upsert(row("c-fuji", "富士", {{"species_id", "s-apple"}, {"image_path", "fuji.webp"}, {"is_unspecified", false}}))
                              .execute());
        // A new version each time, so that a device that pulled an earlier seed pulls again.
        static int version = 7;
        ++version;
        for (const char *table : {"orchard_species", "orchard_cultivars"})
            tl::test::runTask(service->from("orchard_dictionary_versions").upsert(tl::Json{{"table_name", table}, {"version", version}}).execute());
    }
    void launchSignedIn(const QString &name, QStringList more = {}) {
        const auto [email, password] = signUpUser(name);
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                             QStringList{"--app-data", dir.path(), "--size", "1100x800", "--backend-url", config.url, "--backend-key",
                                         config.publishableKey, "--email", email, "--password", password, "--sync"} + more));
        ASSERT_TRUE(x.waitReady()) << output.toStdString();
    }
    /// The card titles on screen, row by row, left to right (empty while one is not shown).
    QStringList gridOrder(const QStringList &titles) {
        QList<std::pair<QPoint, QString>> at;
        for (const QString &title : titles) {
            const QStringList r = ask("findin plantGrid " + title).split(' ');
            if (r.size() != 4) return {};
            at.push_back({QPoint(r[0].toInt(), r[1].toInt()), title});
        }
        std::sort(at.begin(), at.end(), [](const auto &a, const auto &b) {
            return a.first.y() != b.first.y() ? a.first.y() < b.first.y() : a.first.x() < b.first.x();
        });
        QStringList out;
        for (const auto &p : at) out << p.second;
        return out;
    }
    /// The pages said nothing wrong on the way.
    void expectNoPageComplaints() {
        QStringList complaints;
        for (const QByteArray &line : output.split('\n'))
            if (line.contains("/orchard/") && line.contains(".qml")) complaints << QString::fromUtf8(line);
        EXPECT_TRUE(complaints.isEmpty()) << complaints.join('\n').toStdString();
    }
};

TEST_F(PlantLibraryOnDisplayTest, ARegisteredTreeShowsInTheLibraryAndOpensItsPage) {
    seedDictionary();
    ASSERT_NO_FATAL_FAILURE(launchSignedIn("plants"));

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

    expectNoPageComplaints();
}

TEST_F(PlantLibraryOnDisplayTest, SearchOrdersAndAFileDropShapeTheGrid) {
    seedDictionary(true);
    ASSERT_NO_FATAL_FAILURE(launchSignedIn("plantsort"));
    ASSERT_EQ(ask("go /orchard/plants"), "OK");
    ASSERT_TRUE(spinUntil([&] { return shown("plantEmptyState"); }, 20000)) << notes().toStdString();
    // Registered in this order: a pear planted long ago, an apple planted lately, a tree of no
    // species planted in between. The device keeps creation times to the second: a second apart,
    // the default order is theirs.
    ASSERT_NE(ask("registertree Bosc s-pear 2000"), "NONE");
    spin(1100);
    const QString galaId = ask("registertree Gala s-apple 100");
    ASSERT_NE(galaId, "NONE");
    spin(1100);
    ASSERT_NE(ask("registertree Wildling - 800"), "NONE");
    ASSERT_TRUE(waitText("plantCount", "共 3 株植物")) << notes().toStdString();
    const QStringList titles{"Bosc", "Gala", "Wildling"};
    ASSERT_TRUE(spinUntil([&] { return gridOrder(titles).size() == 3; }, 10000));

    // Each order of the menu, with its label after the count (none for the default, chosen last
    // so that it also takes the label away again).
    const struct {
        int entry;
        QStringList order;
        QString note;
    } orders[] = {
        {1, {"Bosc", "Gala", "Wildling"}, "· 按种（同种聚在一起）"},  // 梨 before 苹果, no species last
        {2, {"Gala", "Wildling", "Bosc"}, "· 按种植时间（新→旧）"},
        {3, {"Bosc", "Wildling", "Gala"}, "· 按种植时间（旧→新）"},
        {0, {"Wildling", "Gala", "Bosc"}, ""},  // newest registered first
    };
    EXPECT_EQ(gridOrder(titles), orders[3].order);
    EXPECT_FALSE(shown("plantSortNote"));
    for (const auto &c : orders) {
        SCOPED_TRACE(c.entry);
        click("plantSortButton");
        click(QStringLiteral("sortEntry%1").arg(c.entry));
        EXPECT_TRUE(spinUntil([&] { return gridOrder(titles) == c.order; }, 8000)) << gridOrder(titles).join(' ').toStdString();
        if (c.note.isEmpty())
            EXPECT_TRUE(spinUntil([&] { return !shown("plantSortNote"); }, 4000));
        else
            EXPECT_TRUE(waitText("plantSortNote", c.note, 4000)) << ask("text plantSortNote").toStdString();
        EXPECT_EQ(ask("text plantCount"), "TEXT 共 3 株植物");
    }

    // The search matches cultivar names whatever their case; the count keeps every tree.
    ASSERT_TRUE(x.typeInto("plantSearchField", "BOS"));
    EXPECT_TRUE(spinUntil([&] { return gridOrder({"Bosc"}).size() == 1 && ask("findin plantGrid Gala") == "NONE" &&
                                       ask("findin plantGrid Wildling") == "NONE"; }, 8000));
    EXPECT_EQ(ask("text plantCount"), "TEXT 共 3 株植物");
    // The field keeps the focus: typed into again without a click (xdotool's synchronous move to
    // where the pointer already is waits out its own time limit).
    auto retype = [&](const char *text) {
        x.xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
        x.xdotool({"type", "--delay", "10", text});
    };
    retype("zzz");
    EXPECT_TRUE(waitText("plantNotFound", "未找到与 \"zzz\" 相关的植物", 8000)) << ask("text plantNotFound").toStdString();
    EXPECT_EQ(ask("text plantCount"), "TEXT 共 3 株植物");
    retype("gala");
    ASSERT_TRUE(spinUntil([&] { return ask("findin plantGrid Bosc") == "NONE" && ask("findin plantGrid Gala") != "NONE"; }, 8000));

    // A picture and a text file dropped on the card: the picture goes to the tree's album, the
    // text file is counted as skipped.
    const QString png = dir.filePath("leaf.png");
    const QString text = dir.filePath("notes.txt");
    {
        QImage image(200, 150, QImage::Format_RGB32);
        image.fill(QColor(0x4C, 0xAF, 0x50));
        ASSERT_TRUE(image.save(png));
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a picture\n");
    }
    ASSERT_NO_FATAL_FAILURE(dropFiles({png, text}, "plantCard"));
    EXPECT_TRUE(waitText("toastMessage", "Gala：新增 1 张，跳过非图片 1 个", 15000)) << ask("text toastMessage").toStdString() << notes().toStdString();
    ASSERT_EQ(ask("go /trees/" + galaId), "OK");
    EXPECT_TRUE(waitText("albumCount", "1 张")) << notes().toStdString();
    expectNoPageComplaints();
}

TEST_F(PlantLibraryOnDisplayTest, GroupsAreCreatedRenamedFilledAndDeleted) {
    ASSERT_NO_FATAL_FAILURE(launchSignedIn("plantgroups", {"--plants"}));
    const QString boscId = ask("registertree Bosc");
    ASSERT_NE(boscId, "NONE");
    ASSERT_NE(ask("registertree Gala"), "NONE");
    ASSERT_EQ(ask("go /orchard/plants"), "OK");
    ASSERT_TRUE(waitText("plantCount", "共 2 株植物")) << notes().toStdString();
    click("plantGroupsButton");
    ASSERT_TRUE(spinUntil([&] { return shown("groupEmptyState"); }, 10000)) << notes().toStdString();

    click("newGroupButton");
    // Typed only once the dialog's field has the keyboard, confirmed only once it holds the name.
    ASSERT_TRUE(spinUntil([&] { return ask("focused") == "textFieldInput"; }, 8000)) << ask("focused").toStdString();
    ASSERT_TRUE(x.typeInto("textInputField", "Balcony"));
    ASSERT_TRUE(waitText("textInputField", "Balcony", 8000)) << ask("text textInputField").toStdString();
    click("textInputConfirm");
    ASSERT_TRUE(spinUntil([&] { return shown("groupCard_Balcony"); }, 10000)) << notes().toStdString();
    EXPECT_EQ(ask("text groupCount"), "TEXT 共 1 个分组");

    // A right click on the card offers rename; the dialog starts from the current name.
    ASSERT_TRUE(x.click("groupCard_Balcony", 3, 8000));
    click("groupRename");
    ASSERT_TRUE(waitText("textInputField", "Balcony", 8000));
    ASSERT_TRUE(x.typeInto("textInputField", "Terrace"));
    click("textInputConfirm");
    ASSERT_TRUE(spinUntil([&] { return shown("groupCard_Terrace") && !shown("groupCard_Balcony"); }, 10000)) << notes().toStdString();

    // Members are ticked in the editor and saved to the backend.
    click("groupCard_Terrace");
    ASSERT_TRUE(spinUntil([&] { return shown("plantGroupDetailPage"); }, 8000));
    const QString groupId = path().section(u'/', -1);
    ASSERT_TRUE(waitText("groupEmptyText", "该分组暂无植物", 10000));
    click("manageMembersButton");
    ASSERT_TRUE(waitText("memberSelectedCount", "已选 0 株", 10000)) << notes().toStdString();
    click("memberRow_Bosc");
    ASSERT_TRUE(waitText("memberSelectedCount", "已选 1 株", 4000));
    click("memberEditorSave");
    ASSERT_TRUE(spinUntil([&] { return !shown("groupMemberEditor"); }, 10000));
    ASSERT_TRUE(waitText("groupPlantCount", "共 1 株植物", 10000)) << notes().toStdString();
    EXPECT_EQ(ask("text groupPlantTitle"), "TEXT Bosc");
    auto service = serviceClient();
    auto backendGroup = [&] {
        const tl::Json rows =
            tl::test::runTask(service->from("orchard_plant_groups").select("name,deleted_at").eq("id", groupId.toStdString()).execute());
        return rows.empty() ? tl::Json() : rows[0];
    };
    ASSERT_TRUE(spinUntil([&] { const tl::Json g = backendGroup(); return g.is_object() && g.value("name", "") == "Terrace"; }, 10000))
        << backendGroup().dump();
    const tl::Json members =
        tl::test::runTask(service->from("orchard_plant_group_members").select("tree_id").eq("group_id", groupId.toStdString()).execute());
    ASSERT_EQ(members.size(), 1u) << members.dump();
    EXPECT_EQ(QString::fromStdString(members[0]["tree_id"].get<std::string>()), boscId);

    // Deleting from the group's menu asks first, then leaves the group's page; the group is gone
    // from the list and, marked deleted, from the backend.
    click("groupMenuButton");
    click("groupMenuDelete");
    // The harness answers a text on one line: its line break comes as a blank.
    ASSERT_TRUE(waitText("confirmMessage", "确定删除「Terrace」？ 组内的植物不会被删除。", 8000)) << ask("text confirmMessage").toStdString();
    click("confirmAccept");
    ASSERT_TRUE(spinUntil([&] { return path() == "/orchard/plants"; }, 10000)) << path().toStdString();
    click("plantGroupsButton");  // every page opens afresh, the library on its trees
    ASSERT_TRUE(spinUntil([&] { return shown("groupEmptyState"); }, 10000)) << notes().toStdString();
    EXPECT_EQ(ask("text groupCount"), "TEXT 共 0 个分组");
    EXPECT_TRUE(spinUntil([&] { const tl::Json g = backendGroup(); return g.is_object() && !g["deleted_at"].is_null(); }, 10000))
        << backendGroup().dump();
    expectNoPageComplaints();
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
