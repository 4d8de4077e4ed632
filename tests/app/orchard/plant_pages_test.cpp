// The plant library's view models over a signed-in user's local database and the real local
// backend: the grid with its count, search, orders and empty texts, the synced plant groups,
// the tree detail page's rows, and the editor sheets writing the tree back (the backend row
// follows), with their failure and close rules. The dictionary comes from the backend through
// the user's dictionary sync.
#include <gtest/gtest.h>

#include "app/orchard/orchard_context.h"

#include <QSignalSpy>
#include <QUuid>

#include "app/orchard/cultivar_picker_model.h"
#include "app/orchard/map_pages_groups.h"
#include "app/orchard/plant_library_model.h"
#include "app/orchard/tree_detail_model.h"
#include "app/orchard/tree_editor_sheets.h"
#include "app/toast.h"
#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/orchard_views.h"
#include "services/orchard/stage_transitions.h"
#include "services/sync/sync_client_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class PlantPagesTest : public ModelBackendFixture {
protected:
    SyncDevice a;
    std::unique_ptr<OrchardViews> views;
    // The orchard the page models read, as the composition hands it to the window.
    OrchardContext context{nullptr};
    ToastOverlay overlay;
    QStringList toasts;

    void SetUp() override {
        // The shared dictionary as the service writes it; the user's device pulls it.
        auto service = serviceClient();
        Json apple = OrchardLocalFixture::speciesRow("s-apple", "apple", "苹果", true);
        apple["emoji"] = "🍎";
        apple["image_path"] = "apple.webp";
        for (const Json &row : {apple, OrchardLocalFixture::speciesRow("s-grape", "grape", "葡萄", true)})
            runTask(service->from("orchard_species").upsert(row).execute());
        for (const Json &row : {cultivar("c-apple-any", "s-apple", "不确定 / 通用", true, std::nullopt),
                                cultivar("c-fuji", "s-apple", "富士", false, "fuji.webp"), cultivar("c-gala", "s-apple", "嘎啦", false, std::nullopt)})
            runTask(service->from("orchard_cultivars").upsert(row).execute());
        static int version = 100;
        ++version;
        for (const char *table : {"orchard_species", "orchard_cultivars"})
            runTask(service->from("orchard_dictionary_versions").upsert(Json{{"table_name", table}, {"version", version}}).execute());

        a.start(config.url, config.publishableKey, uniqueEmail("plantpages"), true);
        runTask(a.controller->onSignedIn(a.userId()));
        OrchardViews::Inputs in;
        in.db = a.db.get();
        in.sync = a.generic.get();
        in.client = a.client.get();
        in.currentUserId = [this] { return a.client->currentUserId(); };
        in.ensureReady = [this](QString table) { return a.controller->ensureTableReady(table); };
        views = std::make_unique<OrchardViews>(in);
        context.setViews(views.get());
        AppToast::setRootOverlay(&overlay);
        QObject::connect(&overlay, &ToastOverlay::toastShown, [this](int, const QString &message) { toasts << message; });
    }
    void TearDown() override {
        // The tree pushes run on after their writes: let them land before the device goes.
        spinUntil([&] { return backendMatchesLocal(); }, 10000);
        spin(200);
        AppToast::setRootOverlay(nullptr);
        context.setViews(nullptr);
        views.reset();
    }

    static Json cultivar(const char *id, const char *species, const char *zh, bool unspecified, std::optional<QString> image) {
        Json row{{"id", id}, {"species_id", species}, {"canonical_name", id}, {"display_name_zh", zh}, {"aliases", Json::array()},
                 {"ripening_month", Json::array()}, {"is_verified", true}, {"is_unspecified", unspecified},
                 {"created_at", "2025-01-01T00:00:00Z"}, {"updated_at", "2025-01-01T00:00:00Z"}};
        if (image) row["image_path"] = *image;
        return row;
    }
    TreeEntity registerTree(std::optional<QString> species, std::optional<QString> name, QDate planted, int order) {
        TreeEntity t;
        t.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        t.userId = a.userId();
        t.speciesId = species;
        t.cultivarName = name;
        t.plantDate = QDateTime(planted, QTime(0, 0)).toUTC();
        // In the past: the backend caps a creation time at its own clock, which would tie
        // trees registered in one second and leave their order to when each push is answered.
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc().addSecs(order - 60);
        return runTask(views->trees()->createTree(t));
    }
    Json backendRow(const QString &id) {
        const Json rows = runTask(a.client->from("orchard_trees").select("*").eq("id", id).execute());
        return rows.empty() ? Json() : rows[0];
    }
    /// Every local tree row is on the backend as it is here.
    bool backendMatchesLocal() {
        const auto uid = a.client->currentUserId();
        if (!uid) return true;
        for (const TreeEntity &t : runTask(views->trees()->getAllTrees())) {
            const Json row = backendRow(t.id);
            if (!row.is_object() || TreeEntity::fromJson(row).updatedAt != t.updatedAt) return false;
        }
        return true;
    }
    static QStringList titles(const QVariantList &items) {
        QStringList out;
        for (const QVariant &i : items) out << i.toMap().value("title").toString();
        return out;
    }
};

TEST_F(PlantPagesTest, TheLibraryGridCountsSearchesSortsAndTellsWhyItIsEmpty) {
    PlantLibraryModel library(&context);
    ASSERT_TRUE(spinUntil([&] { return library.state() == "ready"; }));
    EXPECT_EQ(library.emptyKind(), "noTrees");
    library.setQuery("富");
    EXPECT_EQ(library.emptyKind(), "noTrees");  // no trees at all, whatever the query

    const TreeEntity fuji = registerTree("s-apple", "富士", QDate(2022, 4, 1), 0);
    registerTree("s-grape", "阳光玫瑰", QDate(2024, 4, 1), 1);
    registerTree(std::nullopt, std::nullopt, QDate(2023, 4, 1), 2);
    library.setQuery("");
    ASSERT_TRUE(spinUntil([&] { return library.totalCount() == 3 && titles(library.trees()).size() == 3; }));
    EXPECT_EQ(titles(library.trees()), (QStringList{"—", "阳光玫瑰", "富士"}));  // newest registered first
    EXPECT_EQ(library.sortNote(), "");

    library.setSortMode(int(PlantSortMode::speciesAsc));
    EXPECT_TRUE(spinUntil([&] { return titles(library.trees()) == QStringList{"富士", "阳光玫瑰", "—"}; })) << titles(library.trees()).join(',').toStdString();
    EXPECT_EQ(library.sortNote(), "· 按种（同种聚在一起）");
    library.setSortMode(int(PlantSortMode::createdDesc));
    EXPECT_EQ(library.sortNote(), "");

    library.setQuery("  阳光 ");
    EXPECT_EQ(library.query(), "阳光");
    EXPECT_EQ(titles(library.trees()), QStringList{"阳光玫瑰"});
    EXPECT_EQ(library.totalCount(), 3);  // the count ignores the search
    library.setQuery("梨");
    EXPECT_EQ(library.emptyKind(), "notFound");
    EXPECT_EQ(library.notFoundText(), "未找到与 \"梨\" 相关的植物");
    library.setQuery("   ");
    EXPECT_EQ(library.trees().size(), 3);

    // The species picture until the tree is bound to a cultivar that has its own.
    auto cardOf = [&](const QString &id) {
        for (const QVariant &i : library.trees())
            if (i.toMap().value("id") == id) return i.toMap();
        return QVariantMap();
    };
    ASSERT_TRUE(spinUntil([&] { return cardOf(fuji.id).value("speciesName") == "苹果"; }));
    EXPECT_EQ(cardOf(fuji.id).value("assetUrl"), "qrc:/assets/species/apple.webp");
    EXPECT_FALSE(cardOf(fuji.id).value("cultivarPicture").toBool());
    TreeEntity bound = fuji;
    bound.cultivarId = "c-fuji";
    runTask(views->trees()->updateTree(bound));
    ASSERT_TRUE(spinUntil([&] { return cardOf(fuji.id).value("cultivarPicture").toBool(); })) << cardOf(fuji.id).value("assetUrl").toString().toStdString();
    EXPECT_EQ(cardOf(fuji.id).value("assetUrl"), "qrc:/assets/cultivars/fuji.webp");

    // Dropped files: the summary toast names the tree.
    library.dropFiles(fuji.id, {QUrl::fromLocalFile("/tmp/notes.txt")});
    ASSERT_FALSE(toasts.isEmpty());
    EXPECT_EQ(toasts.last(), "富士：跳过非图片 1 个");
    EXPECT_EQ(AppToast::currentDurationMs(), 3000);
}

TEST_F(PlantPagesTest, TheGroupsViewListsTheSyncedGroupsInTheirOrder) {
    PlantLibraryModel library(&context);
    PlantGroupListModel groups(&context);
    ASSERT_TRUE(spinUntil([&] { return library.state() == "ready" && groups.state() == "ready"; }));
    EXPECT_TRUE(groups.groups().isEmpty());
    auto group = [&](const char *id, const char *name, int sort, const char *created, bool deleted = false) {
        Json row{{"id", id}, {"user_id", a.userId()}, {"name", name}, {"sort_order", sort}, {"created_at", created}, {"updated_at", created}};
        auto companion = LocalGenericRowsCompanion::insert(QStringLiteral("orchard_plant_groups"), QString::fromLatin1(id), a.userId(),
                                                           fromStd(row.dump()), QDateTime::fromString(created, Qt::ISODate));
        if (deleted) companion.deletedAt = std::optional<QDateTime>(QDateTime::currentDateTimeUtc());
        runTask(a.db->upsertGenericRow(companion));
    };
    group("g2", "阳台", 0, "2025-02-01T00:00:00Z");
    group("g1", "院子", 0, "2025-01-01T00:00:00Z");
    group("g0", "最后", 1, "2024-01-01T00:00:00Z");
    group("gx", "已删", 0, "2024-01-01T00:00:00Z", true);
    ASSERT_TRUE(spinUntil([&] { return groups.groups().size() == 3; }));
    QStringList names;
    for (const QVariant &g : groups.groups()) names << g.toMap().value("name").toString();
    EXPECT_EQ(names, (QStringList{"院子", "阳台", "最后"}));
    library.setGroupsView(true);
    library.setQuery("x");
    library.setGroupsView(false);
    EXPECT_EQ(library.query(), "x");  // switching views keeps the search
}

TEST_F(PlantPagesTest, TheDetailPageShowsTheTreeAndItsSheetsWriteItBack) {
    TreeEntity t;
    t.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    t.userId = a.userId();
    t.speciesId = "s-apple";
    t.cultivarName = "富士";
    t.cultivarId = "c-fuji";
    t.plantDate = QDateTime(QDate(2020, 3, 5), QTime(0, 0)).toUTC();
    t.nurseryAgeYears = 2;
    t.graftingInfo = "老树嫁接";
    t.plantingMode = PlantingMode::ground;
    t.locationName = "院子";
    t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc();
    runTask(views->trees()->createTree(t));
    ASSERT_TRUE(spinUntil([&] { return backendRow(t.id).is_object(); }));

    TreeDetailModel detail(&context);
    detail.setTreeId(t.id);
    auto row = [&](const QString &label) {
        for (const QVariant &r : detail.rows())
            if (r.toMap().value("label") == label) return r.toMap().value("value").toString();
        return QStringLiteral("<none>");
    };
    ASSERT_TRUE(spinUntil([&] { return detail.state() == "ready" && row("种") == "苹果"; }));
    EXPECT_EQ(detail.header().value("title"), "富士");
    EXPECT_EQ(detail.header().value("modeChip"), "🌍 地栽");
    EXPECT_EQ(row("栽培品种"), "富士");
    EXPECT_EQ(row("种植时间"), "2020-03-05");
    EXPECT_EQ(row("入购时苗龄"), "2 年 苗");
    EXPECT_EQ(row("嫁接情况"), "老树嫁接");
    EXPECT_EQ(row("位置"), "院子");
    EXPECT_FALSE(detail.editMode());

    // A description saved through the sheet: the sheet closes, the page and the backend follow.
    TreeBasicInfoSheetModel basic(&context);
    QSignalSpy closed(&basic, &TreeBasicInfoSheetModel::closeRequested);
    ASSERT_TRUE(basic.open(&detail, int(TreeBasicField::description)));
    EXPECT_FALSE(basic.canClear());
    basic.setText("  容易日灼  ");
    basic.save();
    EXPECT_TRUE(basic.saving());
    ASSERT_TRUE(spinUntil([&] { return closed.count() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return detail.description() == "容易日灼"; }));
    ASSERT_TRUE(spinUntil([&] { return backendRow(t.id).value("description", Json()) == "容易日灼"; }));

    // The plant date cannot be saved empty; Clear is not offered for it.
    TreeEntity undated = *detail.tree();
    undated.plantDate = QDateTime();
    TreeBasicInfoSheetModel dateSheet(&context);
    dateSheet.open(undated, TreeBasicField::plantDate);
    EXPECT_FALSE(dateSheet.canClear());
    // (A stored tree always has a plant date; a sheet opened on one keeps it.)
    dateSheet.setDateText("2021-06-30");
    EXPECT_EQ(dateSheet.dateText(), "2021-06-30");

    // Clearing the location takes name and coordinates; the sheet ignores what is typed.
    TreeBasicInfoSheetModel where(&context);
    ASSERT_TRUE(where.open(&detail, int(TreeBasicField::location)));
    EXPECT_TRUE(where.canClear());
    where.setText("别处");
    QSignalSpy whereClosed(&where, &TreeBasicInfoSheetModel::closeRequested);
    where.clear();
    ASSERT_TRUE(spinUntil([&] { return whereClosed.count() == 1 && row("位置") == "—"; }));
    ASSERT_TRUE(spinUntil([&] { return backendMatchesLocal(); }));

    // Grafting: a look that changes nothing keeps the older free text; a kind replaces it.
    GraftingSheetModel grafting(&context);
    ASSERT_TRUE(grafting.open(&detail));
    EXPECT_EQ(grafting.legacyText(), "老树嫁接");
    EXPECT_EQ(grafting.kind(), int(GraftingKind::unknown));
    QSignalSpy graftingClosed(&grafting, &GraftingSheetModel::closeRequested);
    grafting.save();
    ASSERT_TRUE(spinUntil([&] { return graftingClosed.count() == 1; }));
    EXPECT_EQ(runTask(views->trees()->getTreeById(t.id))->graftingInfo, "老树嫁接");
    ASSERT_TRUE(spinUntil([&] { return backendMatchesLocal(); }));
    ASSERT_TRUE(spinUntil([&] { return detail.tree() && !detail.tree()->description.value_or(QString()).isEmpty(); }));
    grafting.open(*detail.tree());
    grafting.setKind(int(GraftingKind::grafted));
    grafting.setRootstock(" 八棱海棠 ");
    grafting.save();
    ASSERT_TRUE(spinUntil([&] { return row("嫁接情况") == "嫁接 · 八棱海棠"; }))
        << row("嫁接情况").toStdString() << " local: " << runTask(views->trees()->getTreeById(t.id))->graftingInfo.value_or("<none>").toStdString()
        << " backend: " << backendRow(t.id).value("grafting_info", Json()).dump();
    ASSERT_TRUE(spinUntil([&] { return backendRow(t.id).value("grafting_info", Json()) == R"({"kind":"grafted","rootstock":"八棱海棠"})"; }));

    // The cultivar picker: its search, then a private name, then the unspecified entry clears.
    CultivarPickerModel picker(&context);
    picker.setSpeciesId("s-apple");
    ASSERT_TRUE(spinUntil([&] { return picker.state() == "ready"; }));
    QStringList names;
    for (const QVariant &c : picker.items()) names << c.toMap().value("displayNameZh").toString();
    EXPECT_EQ(names, (QStringList{"不确定 / 通用", "嘎啦", "富士"}));
    picker.setQuery(" 嘎 ");
    ASSERT_EQ(picker.items().size(), 1);
    // The private-name dialog keeps a trimmed name; an empty one warns and the dialog stays.
    toasts.clear();
    EXPECT_EQ(picker.acceptPrivateName("  家里的 "), "家里的");
    EXPECT_TRUE(toasts.isEmpty());
    EXPECT_EQ(picker.acceptPrivateName(" \t "), "");
    EXPECT_EQ(toasts, QStringList{"请填写栽培品种名，或点「取消」"});
    detail.applyCultivarPick("private", {}, "家里的");
    ASSERT_TRUE(spinUntil([&] { return row("栽培品种") == "家里的"; }));
    EXPECT_FALSE(detail.tree()->cultivarId);
    ASSERT_TRUE(spinUntil([&] { return backendMatchesLocal(); }));
    detail.applyCultivarPick("dictionary", {{"id", "c-gala"}, {"displayNameZh", "嘎啦"}, {"isUnspecified", false}}, {});
    ASSERT_TRUE(spinUntil([&] { return detail.tree()->cultivarId == "c-gala"; }));
    EXPECT_EQ(row("栽培品种"), "嘎啦");
    ASSERT_TRUE(spinUntil([&] { return backendMatchesLocal(); }));
    detail.applyCultivarPick("dictionary", {{"id", "c-apple-any"}, {"displayNameZh", "不确定 / 通用"}, {"isUnspecified", true}}, {});
    ASSERT_TRUE(spinUntil([&] { return row("栽培品种") == "—"; }))
        << row("栽培品种").toStdString() << " local: " << runTask(views->trees()->getTreeById(t.id))->cultivarName.value_or("<none>").toStdString()
        << " backend: " << backendRow(t.id).value("cultivar_name", Json()).dump();
    EXPECT_FALSE(detail.tree()->cultivarId);
    EXPECT_EQ(detail.header().value("title"), "苹果");

    // A version of the tree that arrives by sync (another device's edit) shows on the open page.
    TreeEntity pulled = *runTask(views->trees()->getTreeById(t.id));
    pulled.description = "另一台设备写的";
    pulled.updatedAt = QDateTime::currentDateTimeUtc().addSecs(5);
    runTask(a.db->upsertTree(LocalTreesCompanion::insert(pulled.id, pulled.userId, fromStd(pulled.toJson().dump()), pulled.updatedAt, pulled.createdAt)));
    ASSERT_TRUE(spinUntil([&] { return detail.description() == "另一台设备写的"; }));

    // A cultivar added to the shared dictionary comes back to the sheet and is listed as waiting
    // for review; adding the same name again is refused with the add dialog's toast.
    picker.markDialogOpen();
    picker.addCultivar("  ", "", "");
    EXPECT_EQ(toasts.last(), "请填写中文名");
    QSignalSpy added(&picker, &CultivarPickerModel::added);
    picker.addCultivar("奥尼尔", "O'Neal", "");
    EXPECT_TRUE(picker.submitting());
    ASSERT_TRUE(spinUntil([&] { return !picker.submitting(); }));
    ASSERT_EQ(added.count(), 1) << toasts.join(" | ").toStdString();
    EXPECT_EQ(added.first().first().toMap().value("displayNameZh"), "奥尼尔");
    EXPECT_FALSE(added.first().first().toMap().value("isUnspecified").toBool());
    picker.setQuery("neal");
    ASSERT_TRUE(spinUntil([&] { return picker.items().size() == 1; }));
    EXPECT_EQ(picker.items()[0].toMap().value("displayNameZh"), "奥尼尔");
    EXPECT_FALSE(picker.items()[0].toMap().value("verified").toBool());  // shown as 待审核
    const int shown = int(toasts.size());
    picker.addCultivar("奥尼尔", "", "");
    ASSERT_TRUE(spinUntil([&] { return !picker.submitting(); }));
    EXPECT_EQ(added.count(), 1);
    ASSERT_GT(toasts.size(), shown);
    EXPECT_TRUE(toasts.last().startsWith("添加失败: ")) << toasts.last().toStdString();
}

// Opening a tree's page records its growth stage once; a second page on the same tree and a
// refresh of the tree (an edit saved on the page) add nothing while the stage stays the same.
// The record landing changes nothing the page shows, so the page announces no change for it:
// each announcement rebuilds the page's rows, which drops a click or hover under way on them.
TEST_F(PlantPagesTest, OpeningATreesPageRecordsItsGrowthStageOnce) {
    const TreeEntity tree = registerTree("s-apple", "富士", QDate::currentDate().addYears(-6), 0);
    ProtocolRepositoryImpl history(a.client.get());
    auto recorded = [&] {
        QStringList out;
        for (const TreeStageTransition &t : runTask(history.stageTransitionsForTree(tree.id)))
            out << growthStageDbValue(t.stage) + u'/' + stageTransitionSourceText(t.source);
        return out;
    };
    const QStringList once{growthStageDbValue(tree.resolvedGrowthStage()) + QStringLiteral("/auto")};
    ASSERT_EQ(once, QStringList{"peak/auto"});  // a six-year-old tree is past every threshold but the last
    spin(300);
    EXPECT_TRUE(recorded().isEmpty());  // nothing before the page is shown

    TreeDetailModel page(&context);
    // What the page shows, and the tree it holds: the backend stamps the time of every change, so
    // the echo of a push is a new version of the tree even when nothing shown changed.
    auto shown = [&] {
        return QVariantList{page.state(), page.errorText(), page.editMode(), page.header(), page.rows(), page.description(), page.species(),
                            page.tree() ? page.tree()->updatedAt : QDateTime()};
    };
    QVariantList last;
    int repeats = 0;
    QObject::connect(&page, &TreeDetailModel::changed, [&] {
        const QVariantList now = shown();
        if (now == last) ++repeats;
        last = now;
    });
    page.setTreeId(tree.id);
    ASSERT_TRUE(spinUntil([&] { return page.state() == "ready"; }));
    ASSERT_TRUE(spinUntil([&] { return !recorded().isEmpty(); }));
    EXPECT_EQ(recorded(), once);
    spin(300);
    EXPECT_EQ(repeats, 0) << "the page announced changes that changed nothing it shows";

    TreeDetailModel again(&context);
    again.setTreeId(tree.id);
    ASSERT_TRUE(spinUntil([&] { return again.state() == "ready"; }));
    TreeEntity edited = *page.tree();
    edited.description = "换过盆";
    edited.updatedAt = QDateTime::currentDateTimeUtc();
    runTask(saveTreeAndRefresh(views.get(), edited));
    ASSERT_TRUE(spinUntil([&] { return page.description() == "换过盆"; }));
    spin(500);
    EXPECT_EQ(recorded(), once);
    EXPECT_EQ(repeats, 0);
}

TEST_F(PlantPagesTest, ASaveThatFailsKeepsTheSheetOpenAndAClosedSheetSaysNothing) {
    TreeEntity t;
    t.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    t.userId = a.userId();
    t.plantDate = QDateTime::currentDateTimeUtc();
    t.createdAt = t.updatedAt = t.plantDate;
    runTask(views->trees()->createTree(t));

    // Signed out in the middle: the write cannot be made and the sheet says why.
    TreeBasicInfoSheetModel sheet(&context);
    sheet.open(t, TreeBasicField::description);
    sheet.setText("x");
    context.setViews(nullptr);
    QSignalSpy closed(&sheet, &TreeBasicInfoSheetModel::closeRequested);
    sheet.save();
    ASSERT_TRUE(spinUntil([&] { return !sheet.saving(); }));
    EXPECT_EQ(closed.count(), 0);
    ASSERT_FALSE(toasts.isEmpty());
    EXPECT_TRUE(toasts.last().startsWith("保存失败: ")) << toasts.last().toStdString();
    EXPECT_EQ(sheet.text(), "x");

    const int shown = int(toasts.size());
    sheet.markClosed();
    sheet.clear();
    test::spin(200);
    EXPECT_EQ(toasts.size(), shown);  // the sheet was gone: no toast
    context.setViews(views.get());
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
