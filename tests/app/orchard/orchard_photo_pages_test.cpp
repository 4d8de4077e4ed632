// The photo pages' view models over a signed-in user's local database and the real local backend:
// the shared photo views, the album (upload through the picker, drops, delete, the lists it
// refreshes), the full-screen viewer's own list and its deletes, and the plant photo picker whose
// chosen photos reach the open conversation in the order they were chosen.
#include <gtest/gtest.h>

#include "app/orchard/orchard_context.h"

#include <QImage>
#include <QPainter>
#include <QUuid>

#include "app/chat/chat_session_context.h"
#include "app/orchard/enabled_features_model.h"
#include "app/orchard/photo_pages_album_model.h"
#include "app/orchard/photo_pages_picker_model.h"
#include "app/orchard/photo_pages_viewer_model.h"
#include "app/shell_services.h"
#include "app/state/domain_providers.h"
#include "app/toast.h"
#include "chat_session/cc_chat_providers.h"
#include "services/orchard/orchard_views.h"
#include "services/orchard/photo_views.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// The agent chat's "植物" action exists while an enabled persona brings the orchard and the plant
// library is on.
TEST(PhotoPagesPlusAction, FollowsTheEnabledPersonasAndThePlantLibrary) {
    struct Settings : DefaultUserSettingsSource {
        QStringList personas{QStringLiteral("general")};
        QStringList enabledPersonaIds() const override { return personas; }
    } settings;
    AppRegistrar::resetForTesting();
    AppRegistrar::bootstrap();
    EnabledFeaturesModel model(&settings, nullptr);
    const struct {
        QStringList personas;
        QStringList features;
        QStringList actions;
    } cases[] = {
        {{"general", "office"}, {"plant_library"}, {}},
        {{"general", "pomology"}, {"plant_care"}, {}},
        {{"general", "pomology"}, {"plant_care", "plant_library"}, {"植物"}},
    };
    for (const auto &c : cases) {
        settings.personas = c.personas;
        settings.setEnabledFeatureIds(c.features);
        EXPECT_EQ(model.chatPlusActions(), c.actions) << c.personas.join(',').toStdString() << " " << c.features.join(',').toStdString();
    }
    AppRegistrar::resetForTesting();
}

}  // namespace

#ifdef TL_TEST_HAS_BACKEND
namespace {

QStringList ids(const QVariantList &items) {
    QStringList out;
    for (const QVariant &i : items) out << i.toMap().value(QStringLiteral("id")).toString();
    return out;
}

class PhotoPagesTest : public BackendSuite {
protected:
    SyncDevice a;
    std::shared_ptr<PhotoRepository> photos;
    std::unique_ptr<OrchardViews> views;
    // The orchard the page models read, as the composition hands it to the window.
    OrchardContext context{nullptr};
    ToastOverlay overlay;
    QStringList toasts;
    QTemporaryDir dir;

    void SetUp() override {
        a.start(config.url, config.publishableKey, uniqueEmail("photopages"), true);
        runTask(a.controller->onSignedIn(a.userId()));
        photos = std::make_shared<PhotoRepository>(a.db.get(), a.generic.get(), a.client.get());
        OrchardViews::Inputs in;
        in.db = a.db.get();
        in.sync = a.generic.get();
        in.client = a.client.get();
        in.currentUserId = [this] { return a.client->currentUserId(); };
        in.ensureReady = [this](QString table) { return a.controller->ensureTableReady(table); };
        in.photos = [this] { return photos; };
        views = std::make_unique<OrchardViews>(in);
        context.setViews(views.get());
        AppToast::setRootOverlay(&overlay);
        QObject::connect(&overlay, &ToastOverlay::toastShown, [this](int, const QString &message) { toasts << message; });
    }
    void TearDown() override {
        spin(300);  // the pushes the store starts without waiting
        AppToast::setRootOverlay(nullptr);
        context.setViews(nullptr);
        views.reset();
    }

    TreeEntity tree(std::optional<QString> cultivar, int order) {
        TreeEntity t;
        t.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        t.userId = a.userId();
        t.cultivarName = cultivar;
        t.plantDate = QDateTime(QDate(2024, 4, 1), QTime(0, 0), Qt::UTC);
        // In the past: the backend caps a creation time at its own clock, which would tie
        // trees registered in one second and leave their order to when each push is answered.
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc().addSecs(order - 60);
        return runTask(views->trees()->createTree(t));
    }
    /// A photo row filed for the owner; each one a second after the last (capture times are kept
    /// in whole seconds).
    PhotoEntity photo(const QString &ownerType, const QString &ownerId) {
        spin(1050);
        static int n = 0;
        const QString path = QStringLiteral("p%1.jpg").arg(++n);
        return runTask(photos->insertPhoto(a.userId(), ownerType, ownerId, path, QStringLiteral("http://127.0.0.1:9/full/") + path,
                                           std::nullopt));
    }
    QString picture(const QString &name, int seed) {
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(QColor::fromHsv((seed * 53) % 360, 180, 220));
        QPainter(&image).drawEllipse(8, 8, 30, 20);
        const QString path = dir.filePath(name);
        EXPECT_TRUE(image.save(path));
        return path;
    }
    QList<PhotoEntity> viewList(const QString &name, const QString &key = {}) {
        return std::any_cast<QList<PhotoEntity>>(runTask(views->cache().read(name, key)));
    }
};

TEST_F(PhotoPagesTest, TheSharedPhotoViewsListOwnersNewestFirstAndFailClearly) {
    const PhotoEntity older = photo("tree", "t1");
    const PhotoEntity newer = photo("tree", "t1");
    const PhotoEntity recipe = photo("recipe", "r1");
    auto idsOf = [](const QList<PhotoEntity> &list) {
        QStringList out;
        for (const PhotoEntity &p : list) out << p.id;
        return out;
    };
    EXPECT_EQ(idsOf(viewList(views::photosByTree, "t1")), (QStringList{newer.id, older.id}));
    EXPECT_EQ(idsOf(viewList(views::photosByOwner, "recipe::r1")), QStringList{recipe.id});
    EXPECT_EQ(idsOf(viewList(views::allUserPhotos)), (QStringList{recipe.id, newer.id, older.id}));
    const auto byId = std::any_cast<std::optional<PhotoEntity>>(runTask(views->cache().read(views::photoById, older.id)));
    ASSERT_TRUE(byId);
    PhotoEntity expected = older;  // as written, but for the time of the change the backend stamps
    EXPECT_GE(byId->updatedAt, expected.updatedAt);
    expected.updatedAt = byId->updatedAt;
    EXPECT_EQ(byId, expected);
    try {
        runTask(views->cache().read(views::photosByOwner, "tree::"));
        ADD_FAILURE() << "a key without an owner id fails";
    } catch (const std::exception &e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), "Invalid photo owner key: tree::");
    }

    // A tree's album refreshes the tree's list, the owner list and the user's list; a recipe's
    // album leaves the tree lists alone.
    const PhotoEntity third = photo("tree", "t1");
    EXPECT_EQ(viewList(views::photosByTree, "t1").size(), 2) << "kept until marked stale";
    invalidateOwnerPhotoLists(views->cache(), "recipe", "r1");
    EXPECT_EQ(viewList(views::photosByTree, "t1").size(), 2);
    EXPECT_EQ(viewList(views::allUserPhotos).size(), 4);
    invalidateOwnerPhotoLists(views->cache(), "tree", "t1");
    EXPECT_EQ(viewList(views::photosByTree, "t1").first().id, third.id);

    // Before the user's sync runs there is no store to read.
    photos.reset();
    views->cache().invalidate(views::photosByTree, "t1");
    try {
        runTask(views->cache().read(views::photosByTree, "t1"));
        ADD_FAILURE() << "no store, no list";
    } catch (const std::exception &e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), "photoRepositoryProvider read before sign-in.");
    }
}

TEST_F(PhotoPagesTest, TheAlbumUploadsAPickedFileTakesDropsAndDeletes) {
    const TreeEntity t = tree(QStringLiteral("富士"), 0);
    OwnerPhotoAlbumModel album(&context);
    album.setOwnerType("tree");
    album.setOwnerId(t.id);
    ASSERT_TRUE(spinUntil([&] { return album.state() == "ready"; }));
    EXPECT_TRUE(album.photos().isEmpty());

    const QString leaf = picture("leaf.png", 1);
    std::optional<QString> next = leaf;
    views->photoCapture()->setImagePicker([&next](PhotoImageSource) -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(next); });
    runTask(album.uploadNow());
    EXPECT_EQ(toasts.value(0), "照片已添加到相册");
    ASSERT_TRUE(spinUntil([&] { return album.photos().size() == 1; }));
    const QVariantMap first = album.photos().first().toMap();
    EXPECT_EQ(first.value("tileUrl"), first.value("storageUrl")) << "no thumbnail: the full image";
    EXPECT_TRUE(first.value("storageUrl").toString().startsWith("http"));

    runTask(album.uploadNow());
    EXPECT_EQ(toasts.value(1), "这张照片已在当前相册中");
    next.reset();  // a cancelled pick says nothing
    runTask(album.uploadNow());
    EXPECT_EQ(toasts.size(), 2);

    // A drop of one new picture and a text file; an empty drop only ends the drag.
    QFile notes(dir.filePath("notes.txt"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("not a picture");
    notes.close();
    runTask(album.dropNow({QUrl::fromLocalFile(picture("fruit.png", 2)), QUrl::fromLocalFile(notes.fileName())}));
    EXPECT_EQ(toasts.value(2), "新增 1 张，跳过非图片 1 个");
    EXPECT_FALSE(album.dropping());
    runTask(album.dropNow({}));
    EXPECT_EQ(toasts.size(), 3);
    ASSERT_TRUE(spinUntil([&] { return album.photos().size() == 2; }));

    const QString gone = ids(album.photos()).first();
    runTask(album.deleteNow(gone));
    EXPECT_EQ(toasts.value(3), "已删除");
    ASSERT_TRUE(spinUntil([&] { return album.photos().size() == 1; }));
    EXPECT_FALSE(ids(album.photos()).contains(gone));
    EXPECT_EQ(runTask(photos->listByTree(t.id)).size(), 1);
}

TEST_F(PhotoPagesTest, TheViewerPagesItsOwnCopyAndDeletesTheShownPhoto) {
    QVariantList list;
    for (int i = 0; i < 4; ++i) list << photoItem(photo("tree", "t9"));
    const QStringList all = ids(list);
    OwnerPhotoViewerModel viewer(&context);
    const struct {
        int initial;
        int shown;
        const char *title;
    } clamps[] = {{7, 3, "4 / 4"}, {-2, 0, "1 / 4"}, {2, 2, "3 / 4"}};
    for (const auto &c : clamps) {
        viewer.start(list, c.initial);
        EXPECT_EQ(viewer.index(), c.shown) << c.initial;
        EXPECT_EQ(viewer.title(), c.title);
    }

    // A middle photo: the one after it takes its place.
    viewer.start(list, 1);
    runTask(viewer.deleteNow(all[1]));
    EXPECT_EQ(ids(viewer.photos()), (QStringList{all[0], all[2], all[3]}));
    EXPECT_EQ(viewer.current().value("id"), all[2]);
    EXPECT_EQ(viewer.title(), "2 / 3");
    // The last photo: the new last one is shown.
    viewer.setIndex(2);
    runTask(viewer.deleteNow(all[3]));
    EXPECT_EQ(viewer.current().value("id"), all[2]);
    EXPECT_EQ(viewer.title(), "2 / 2");
    EXPECT_EQ(runTask(photos->listByTree("t9")).size(), 2);

    // A failing delete keeps the photo and says why.
    context.setViews(nullptr);
    runTask(viewer.deleteNow(all[2]));
    EXPECT_EQ(toasts.value(0), "删除失败: photoRepositoryProvider read before sign-in.");
    EXPECT_EQ(viewer.count(), 2);
    context.setViews(views.get());

    // The only photo left: the viewer asks to close and shows nothing meanwhile.
    viewer.start({photoItem(photo("tree", "t9"))}, 0);
    EXPECT_EQ(viewer.title(), "1 / 1");
    bool closeAsked = false;
    QObject::connect(&viewer, &OwnerPhotoViewerModel::closeRequested, [&] { closeAsked = true; });
    runTask(viewer.deleteNow(ids(viewer.photos()).first()));
    EXPECT_TRUE(closeAsked);
    EXPECT_EQ(viewer.count(), 0);
}

TEST_F(PhotoPagesTest, ThePickerListsPhotographedTreesAndHandsOverTheChoiceInOrder) {
    PlantPhotoPickerModel picker(&context);
    ASSERT_TRUE(spinUntil([&] { return picker.state() == "ready"; }));
    picker.setQuery("富");
    EXPECT_EQ(picker.emptyKind(), "noPlants") << "no trees: nothing to find, whatever the search";

    const TreeEntity fuji = tree(QStringLiteral("富士"), 0);
    const TreeEntity grape = tree(QStringLiteral("阳光玫瑰"), 1);
    const TreeEntity bare = tree(std::nullopt, 2);
    tree(QStringLiteral("富有"), 3);  // no photo
    const PhotoEntity f1 = photo("tree", fuji.id);
    const PhotoEntity f2 = photo("tree", fuji.id);
    const PhotoEntity g1 = photo("tree", grape.id);
    photo("tree", bare.id);
    views->cache().invalidate(views::allUserPhotos, QString());
    ASSERT_EQ(runTask(views->trees()->getAllTrees()).size(), 4);

    picker.setQuery("");
    ASSERT_TRUE(spinUntil([&] { return picker.trees().size() == 3; })) << picker.trees().size();
    EXPECT_EQ(ids(picker.trees()), (QStringList{bare.id, grape.id, fuji.id}));  // newest created first
    picker.setQuery("  富 ");
    EXPECT_EQ(ids(picker.trees()), QStringList{fuji.id}) << "the tree without a photo is not offered";
    picker.setQuery("梨");
    EXPECT_EQ(picker.emptyKind(), "notFound");
    EXPECT_EQ(picker.notFoundText(), "未找到与 \"梨\" 相关的植物");
    picker.setQuery("");

    // Two of one tree, back, one of another: three references in the order of choice.
    picker.setSelectedTreeId(fuji.id);
    ASSERT_TRUE(spinUntil([&] { return picker.photosState() == "ready"; }));
    EXPECT_EQ(picker.selectedTreeTitle(), "富士");
    EXPECT_EQ(ids(picker.photos()), (QStringList{f2.id, f1.id}));
    picker.togglePhoto(f1.id);
    picker.togglePhoto(f2.id);
    picker.setSelectedTreeId("");
    picker.setSelectedTreeId(grape.id);
    ASSERT_TRUE(spinUntil([&] { return picker.photos().size() == 1; }));
    picker.togglePhoto(g1.id);
    EXPECT_EQ(picker.selectedCount(), 3);
    EXPECT_TRUE(picker.photos().first().toMap().value("selected").toBool());
    picker.togglePhoto(g1.id);
    EXPECT_EQ(picker.selectedCount(), 2) << "a second tap un-chooses";
    picker.togglePhoto(g1.id);

    DurevudChatProviders chats{ChatSessionServices{}};
    const QString conversation = QStringLiteral("conversation-photos");
    chats.controller(conversation);
    chats.setCurrentConversationId(conversation);
    ChatSessionContext session(nullptr);
    session.setProviders(&chats);
    picker.setChatSession(&session);
    EXPECT_TRUE(picker.addChosenToConversation());
    session.setProviders(nullptr);
    const std::vector<ChatImageRef> refs = chats.pendingRefs(conversation);
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_EQ(refs[0].sourceUrl, f1.storageUrl);
    EXPECT_EQ(refs[1].sourceUrl, f2.storageUrl);
    EXPECT_EQ(refs[2].sourceUrl, g1.storageUrl);
    for (std::size_t i = 0; i < refs.size(); ++i) {
        EXPECT_EQ(refs[i].index, int(i) + 1) << "the composer numbers them";
        EXPECT_EQ(refs[i].thumbnailB64, std::nullopt);
    }
    for (const ChatImageRef &ref : picker.chosenRefs()) EXPECT_EQ(ref.index, 0);
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
