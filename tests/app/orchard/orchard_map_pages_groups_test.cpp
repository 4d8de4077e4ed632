// Plant group editing over a signed-in user's local database and the real local backend: groups
// created, renamed (the same name written again), deleted from their page with their trees
// left alone, and members ticked and saved (a deleted tree's id kept), with the group card's
// count and avatars and the group page's search; and files dropped on a plant card stored in the
// tree's album with the summary toast.
#include <gtest/gtest.h>

#include "app/orchard/orchard_context.h"

#include <QImage>
#include <QFont>
#include <QFontDatabase>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include "app/orchard/map_pages_groups.h"
#include "app/orchard/plant_library_model.h"
#include "app/toast.h"
#include "services/domain_data/photo_store.h"
#include "services/orchard/orchard_views.h"
#include "services/sync/sync_client_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

void qml_register_types_Tolvane();

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class MapPagesGroupsTest : public ModelBackendFixture {
protected:
    SyncDevice a;
    std::unique_ptr<OrchardViews> views;
    // The orchard the page models read, as the composition hands it to the window.
    OrchardContext context{nullptr};
    ToastOverlay overlay;
    QStringList toasts;
    std::shared_ptr<PhotoRepository> photoStore;

    void SetUp() override {
        a.start(config.url, config.publishableKey, uniqueEmail("mapgroups"), true);
        runTask(a.controller->onSignedIn(a.userId()));
        OrchardViews::Inputs in;
        in.db = a.db.get();
        in.sync = a.generic.get();
        in.client = a.client.get();
        in.currentUserId = [this] { return a.client->currentUserId(); };
        in.ensureReady = [this](QString table) { return a.controller->ensureTableReady(table); };
        photoStore = std::make_shared<PhotoRepository>(a.db.get(), a.generic.get(), a.client.get());
        in.photos = [this] { return photoStore; };
        views = std::make_unique<OrchardViews>(in);
        context.setViews(views.get());
        AppToast::setRootOverlay(&overlay);
        QObject::connect(&overlay, &ToastOverlay::toastShown, [this](int, const QString &message) { toasts << message; });
    }
    void TearDown() override {
        spin(500);
        AppToast::setRootOverlay(nullptr);
        context.setViews(nullptr);
        views.reset();
    }
    TreeEntity registerTree(const QString &name, int order) {
        TreeEntity t;
        t.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        t.userId = a.userId();
        t.cultivarName = name;
        t.plantDate = QDateTime(QDate(2021, 5, 1), QTime(0, 0)).toUTC();
        // In the past: the backend caps a creation time at its own clock, which would tie
        // trees registered in one second and leave their order to when each push is answered.
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc().addSecs(order - 60);
        return runTask(views->trees()->createTree(t));
    }
    static QVariantMap groupNamed(const PlantGroupListModel &list, const QString &name) {
        for (const QVariant &g : list.groups())
            if (g.toMap().value("name") == name) return g.toMap();
        return {};
    }
    static QStringList titles(const QVariantList &items) {
        QStringList out;
        for (const QVariant &i : items) out << i.toMap().value("title").toString();
        return out;
    }
};

TEST_F(MapPagesGroupsTest, GroupsAreCreatedRenamedFilledAndDeletedWithoutTheirTrees) {
    QList<TreeEntity> trees;
    for (int i = 0; i < 5; ++i) trees << registerTree(QStringLiteral("树%1").arg(i), i);
    PlantGroupListModel list(&context);
    PlantGroupActions actions(&context);
    ASSERT_TRUE(spinUntil([&] { return list.state() == "ready"; }, 15000)) << list.errorText().toStdString();
    EXPECT_TRUE(list.groups().isEmpty());

    // Blank names create nothing; a name creates one group.
    actions.createGroup("   ");
    actions.createGroup(" 阳台 ");
    ASSERT_TRUE(spinUntil([&] { return list.groups().size() == 1; }));
    spin(300);
    ASSERT_EQ(list.groups().size(), 1);
    const QString id = groupNamed(list, "阳台").value("id").toString();
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(groupNamed(list, "阳台").value("memberCount"), 0);

    // Renaming to the same name writes the row again.
    auto updatedAt = [&] {
        const auto row = runTask(a.db->getGenericRow(id, "orchard_plant_groups"));
        const auto json = row ? parseJson(row->entityJson) : std::nullopt;
        return json && json->contains("updated_at") ? json->value("updated_at", std::string()) : std::string();
    };
    const std::string before = updatedAt();
    ASSERT_FALSE(before.empty());
    spin(20);
    actions.renameGroup(id, "阳台");
    ASSERT_TRUE(spinUntil([&] { return updatedAt() != before; }));
    actions.renameGroup(id, "南阳台");
    ASSERT_TRUE(spinUntil([&] { return !groupNamed(list, "南阳台").isEmpty(); }));

    // The member editor: starts from the members, ticks five trees, saves, closes.
    GroupMemberEditorModel editor(&context);
    QSignalSpy closed(&editor, &GroupMemberEditorModel::closeRequested);
    editor.setGroupId(id);
    ASSERT_TRUE(spinUntil([&] { return editor.initialized(); }, 15000));
    EXPECT_EQ(editor.selectedCount(), 0);
    EXPECT_EQ(editor.rows().size(), 5);
    for (const TreeEntity &t : trees) editor.setSelected(t.id, true);
    editor.setSelected(trees[0].id, false);
    editor.setSelected(trees[0].id, true);
    EXPECT_EQ(editor.selectedCount(), 5);
    editor.save();
    EXPECT_TRUE(editor.saving());
    ASSERT_TRUE(spinUntil([&] { return closed.count() == 1; }, 15000));
    EXPECT_EQ(runTask(views->groups()->getMembers(id)).size(), 5);

    // The card: five members, three avatars and "+2".
    ASSERT_TRUE(spinUntil([&] { return groupNamed(list, "南阳台").value("memberCount") == 5; }, 15000));
    EXPECT_EQ(groupNamed(list, "南阳台").value("avatars").toList().size(), 3);
    EXPECT_EQ(groupNamed(list, "南阳台").value("more"), 2);

    // The group page: its members in the trees' order (newest first), searchable.
    PlantGroupDetailModel page(&context);
    page.setGroupId(id);
    ASSERT_TRUE(spinUntil([&] { return page.state() == "ready" && page.members().size() == 5; }, 15000));
    EXPECT_TRUE(page.found());
    EXPECT_EQ(page.name(), "南阳台");
    // The trees' list orders by the second of creation, which the backend stamps: trees made
    // within one second are in the order of their last write (the backend's answers come back
    // in any order), so the page is held to the list's own order, whatever it is.
    auto treesInOrder = [&] {
        QStringList names;
        for (const TreeEntity &t : runTask(views->trees()->getAllTrees())) names << t.cultivarName.value_or(QString());
        return names;
    };
    EXPECT_TRUE(spinUntil([&] { return titles(page.members()) == treesInOrder(); }, 5000))
        << titles(page.members()).join(u',').toStdString() << " / " << treesInOrder().join(u',').toStdString();
    QStringList listed = treesInOrder();
    listed.sort();
    EXPECT_EQ(listed, (QStringList{"树0", "树1", "树2", "树3", "树4"}));
    page.setQuery(" 树3 ");
    EXPECT_EQ(titles(page.members()), QStringList{"树3"});
    page.setQuery("无此树");
    EXPECT_TRUE(page.members().isEmpty());
    EXPECT_TRUE(page.hasMembers());  // "未找到匹配的植物", not "该分组暂无植物"

    // A deleted tree is counted nowhere but stays ticked and is written again.
    runTask(views->trees()->deleteTree(trees[4].id));
    ASSERT_TRUE(spinUntil([&] { return groupNamed(list, "南阳台").value("memberCount") == 4; }, 15000));
    GroupMemberEditorModel again(&context);
    again.setGroupId(id);
    ASSERT_TRUE(spinUntil([&] { return again.initialized(); }, 15000));
    EXPECT_EQ(again.selectedCount(), 5);
    EXPECT_EQ(again.rows().size(), 4);

    // Deleting from the page: the group goes, its trees stay.
    QSignalSpy deleted(&actions, &PlantGroupActions::deleted);
    actions.deleteGroup(id);
    ASSERT_TRUE(spinUntil([&] { return deleted.count() == 1 && list.groups().isEmpty(); }, 15000));
    ASSERT_TRUE(spinUntil([&] { return !page.found(); }));
    EXPECT_EQ(runTask(views->trees()->getAllTrees()).size(), 4);
}

// A group write that fails is told to the user, not only to the log.
TEST_F(MapPagesGroupsTest, FailedGroupWritesAreShownToTheUser) {
    const TreeEntity tree = registerTree(QStringLiteral("树"), 0);
    PlantGroupListModel list(&context);
    PlantGroupActions actions(&context);
    ASSERT_TRUE(spinUntil([&] { return list.state() == "ready"; }, 15000)) << list.errorText().toStdString();
    actions.createGroup("阳台");
    ASSERT_TRUE(spinUntil([&] { return list.groups().size() == 1; }));
    const QString id = groupNamed(list, "阳台").value("id").toString();
    GroupMemberEditorModel editor(&context);
    editor.setGroupId(id);
    ASSERT_TRUE(spinUntil([&] { return editor.initialized(); }, 15000));
    editor.setSelected(tree.id, true);

    auto expectToast = [&](const char *prefix, const std::function<void()> &write) {
        SCOPED_TRACE(prefix);
        toasts.clear();
        write();
        ASSERT_TRUE(spinUntil([&] { return !toasts.isEmpty(); }, 15000));
        EXPECT_TRUE(toasts.last().startsWith(QString::fromUtf8(prefix))) << toasts.last().toStdString();
    };
    expectToast("重命名失败: ", [&] { actions.renameGroup(QStringLiteral("no-such-group"), "南阳台"); });
    // Signed out, the backend refuses the rest.
    runTask(a.client->signOut());
    expectToast("创建失败: ", [&] { actions.createGroup("花园"); });
    expectToast("保存失败: ", [&] { editor.save(); });
    EXPECT_FALSE(editor.saving());  // the sheet stays open to try again
}

TEST_F(MapPagesGroupsTest, FilesDroppedOnAPlantCardGoToTheTreesAlbum) {
    const TreeEntity tree = registerTree("石榴", 0);
    PlantLibraryModel library(&context);
    ASSERT_TRUE(spinUntil([&] { return library.state() == "ready" && library.trees().size() == 1; }, 15000));
    QTemporaryDir dir;
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor("#C0392B"));
    ASSERT_TRUE(picture.save(dir.filePath("fruit.png")));
    QFile notes(dir.filePath("notes.txt"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("not a picture");
    notes.close();

    library.dropFiles(tree.id, {QUrl::fromLocalFile(dir.filePath("fruit.png")), QUrl::fromLocalFile(dir.filePath("notes.txt"))});
    EXPECT_EQ(library.uploadingIds(), QStringList{tree.id});
    ASSERT_TRUE(spinUntil([&] { return !toasts.isEmpty(); }, 30000));
    EXPECT_EQ(toasts, QStringList{"石榴：新增 1 张，跳过非图片 1 个"});
    EXPECT_TRUE(library.uploadingIds().isEmpty());
    EXPECT_EQ(runTask(photoStore->listByTree(tree.id)).size(), 1);

    // The same picture again is already in the album; only text files store nothing.
    toasts.clear();
    library.dropFiles(tree.id, {QUrl::fromLocalFile(dir.filePath("fruit.png"))});
    ASSERT_TRUE(spinUntil([&] { return !toasts.isEmpty(); }, 30000));
    EXPECT_EQ(toasts, QStringList{"石榴：已在此相册 1 张"});
    toasts.clear();
    library.dropFiles(tree.id, {QUrl::fromLocalFile(dir.filePath("notes.txt"))});
    ASSERT_TRUE(spinUntil([&] { return !toasts.isEmpty(); }, 30000));
    EXPECT_EQ(toasts, QStringList{"石榴：跳过非图片 1 个"});
    EXPECT_EQ(runTask(photoStore->listByTree(tree.id)).size(), 1);

    // A page that went away during the upload still stores the files and says nothing.
    {
        PlantLibraryModel gone(&context);
        ASSERT_TRUE(spinUntil([&] { return gone.trees().size() == 1; }, 15000));
        picture.fill(QColor("#27AE60"));
        ASSERT_TRUE(picture.save(dir.filePath("leaf.png")));
        toasts.clear();
        gone.dropFiles(tree.id, {QUrl::fromLocalFile(dir.filePath("leaf.png"))});
    }
    ASSERT_TRUE(spinUntil([&] { return runTask(photoStore->listByTree(tree.id)).size() == 2; }, 30000));
    spin(300);
    EXPECT_TRUE(toasts.isEmpty()) << toasts.join(" | ").toStdString();
}

/// The QML module's types, registered once for every test of this file.
void registerTolvaneTypes() {
    static const bool registered = [] {
        qml_register_types_Tolvane();
        return true;
    }();
    Q_UNUSED(registered);
}

TEST_F(MapPagesGroupsTest, TheGroupViewsLoadWithoutComplaint) {
    registerTolvaneTypes();
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QStringList warnings;
    QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError> &errors) {
        // (The theme complains without the application's shell; only the group views count here.)
        for (const QQmlError &e : errors)
            if (e.url().path().contains(QLatin1String("/orchard/"))) warnings << e.toString();
    });
    for (const char *type : {"PlantGroupList", "PlantGroupDetailPage", "GroupMemberEditorSheet"}) {
        SCOPED_TRACE(type);
        QQmlComponent component(&engine);
        component.setData(QByteArray("import QtQuick\nimport Tolvane\n") + type + " { width: 600; height: 500 }",
                          QUrl(QStringLiteral("qrc:/test/Scene.qml")));
        std::unique_ptr<QObject> object(component.create());
        ASSERT_TRUE(object) << component.errorString().toStdString() << warnings.join('\n').toStdString();
        spin(200);
    }
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

// The avatar's species emoji and stage badge are drawn in the colour emoji font (the default
// text font has no emoji and falls back to a monochrome one).
TEST_F(MapPagesGroupsTest, TheAvatarDrawsItsEmojiInColour) {
    registerTolvaneTypes();
    ASSERT_TRUE(QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji")));
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Tolvane\nPlantAvatar { mode: \"circle\"; size: 96; showStageBadge: true; "
                      "item: ({ emoji: \"🍎\", hasImage: false, stageEmoji: \"🌳\" }) }",
                      QUrl(QStringLiteral("qrc:/test/Avatar.qml")));
    std::unique_ptr<QObject> avatar(component.create());
    ASSERT_TRUE(avatar) << component.errorString().toStdString();
    QStringList drawn;
    for (QObject *text : avatar->findChildren<QObject *>()) {
        if (!text->inherits("QQuickText")) continue;
        const QString shown = text->property("text").toString();
        if (shown != u"🍎" && shown != u"🌳") continue;
        drawn << shown;
        EXPECT_EQ(text->property("font").value<QFont>().family(), "Noto Color Emoji") << shown.toStdString();
    }
    EXPECT_EQ(drawn.size(), 2) << drawn.join(',').toStdString();
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
