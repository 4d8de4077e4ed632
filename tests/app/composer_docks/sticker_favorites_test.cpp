// Sticker favourites: decoding and order of stored rows, the file checks of the add tile, and
// adding, deduplicating, moving and deleting against the real local backend with a second
// device of the same user.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/composer_docks/composer_docks_context.h"
#include "app/composer_docks/sticker_favorites.h"
#include "app/toast.h"
#include "services/sync/local_database.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// Checks sticker favourites in three layers. Plain functions map file names and decode stored
// rows; the URL signer runs on fake storage with a clock the test moves by hand; and, when a
// backend is compiled in, a fixture signs two devices in as one user and adds real files through
// the docks context. There, adds go through device A, while the toast text, the local list and the
// rows device B pulls show the result.
LocalGenericRow stickerRow(const QString &id, Json entity, const QDateTime &created = QDateTime::fromSecsSinceEpoch(0, Qt::UTC)) {
    LocalGenericRow r;
    r.tableKey = kStickerTable;
    r.id = id;
    r.userId = "u";
    r.entityJson = fromStd(entity.dump());
    r.createdAt = created;
    return r;
}

// Leaves out mime_type, size and hash, so a test adds only the field it wants to vary. The path
// ends in .png whatever the id.
Json stickerJson(const char *id, const char *sortAt, const char *createdAt) {
    return Json{{"id", id}, {"object_path", std::string("u/stickers/") + id + ".png"}, {"signed_url", "https://x/s"},
                {"sort_at", sortAt}, {"created_at", createdAt}};
}

}  // namespace

TEST(StickerFiles, ExtensionsAndContentTypes) {
    // A null extension marks a name that must be refused. Case is folded (cat.PNG gives png), only
    // the part after the last dot counts (a.b.gif gives gif), and jpg and jpeg stay distinct
    // extensions with one content type.
    const struct { const char *name; std::optional<QString> ext; const char *mime; } cases[] = {
        {"cat.PNG", "png", "image/png"},   {"cat.JPG", "jpg", "image/jpeg"}, {"cat.jpeg", "jpeg", "image/jpeg"},
        {"a.b.gif", "gif", "image/gif"},   {"x.webp", "webp", "image/webp"}, {"noext", std::nullopt, ""},
        {"ends.", std::nullopt, ""},       {"doc.pdf", std::nullopt, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extractStickerExtension(c.name), c.ext);
        if (c.ext) { EXPECT_EQ(stickerMimeTypeFor(*c.ext), c.mime); }
    }
}

TEST(StickerRows, DecodeSkipsBrokenRowsAndOrdersBySortThenCreated) {
    Json noUrl = stickerJson("no-url", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z");
    noUrl["signed_url"] = "  ";
    Json wrongKind = stickerJson("wrong", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z");
    // A number where text belongs drops the whole row, unlike the odd sizes below, which cost at
    // most their own field.
    wrongKind["mime_type"] = 5;
    Json sized = stickerJson("old-created", "2026-03-01T00:00:00Z", "2026-01-01T00:00:00Z");
    // Numbers are read leniently: 12.7 is cut to 12 and the text "34" becomes 34, while "many" and
    // an empty hash end as null.
    sized["width"] = 12.7;
    sized["height"] = "34";
    sized["size_bytes"] = "many";
    sized["content_hash"] = "";
    const QList<LocalGenericRow> rows{
        stickerRow("a", sized),
        stickerRow("b", stickerJson("new-created", "2026-03-01T00:00:00Z", "2026-02-01T00:00:00Z")),
        stickerRow("c", stickerJson("newest", "2026-04-01T00:00:00Z", "2026-01-01T00:00:00Z")),
        stickerRow("d", noUrl),
        stickerRow("e", wrongKind),
        [] {
            LocalGenericRow r = stickerRow("f", Json());
            r.entityJson = "{not json";
            return r;
        }(),
    };
    const auto list = decodeStickerRows(rows);
    // Six rows go in; d, e and f are dropped without failing the others.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "newest");
    EXPECT_EQ(list[1].id, "new-created");  // same sort time: newest created first
    EXPECT_EQ(list[2].id, "old-created");
    // The object path ends in .png, so the type is not taken from it.
    EXPECT_EQ(list[2].mimeType, "image/jpeg");  // absent: jpeg
    EXPECT_EQ(list[2].width, 12);
    EXPECT_EQ(list[2].height, 34);
    EXPECT_EQ(list[2].sizeBytes, std::nullopt);
    EXPECT_EQ(list[2].contentHash, std::nullopt);
}

namespace {

/// Counts signing calls; URLs carry the call number.
class CountingStorage final : public FriendAttachmentRemoteDataSource {
public:
    int signs = 0;
    QCoro::Task<Uploaded> uploadBytesAndSign(QByteArray, QString, QString path) override { co_return Uploaded{path, "u"}; }
    // Counting up first makes the first link end in n=1; the same number again means the signer
    // answered from its cache.
    QCoro::Task<QString> signUrl(QString path, int) override { co_return path + "?n=" + QString::number(++signs); }
};

}  // namespace

TEST(StickerUrls, SignedWhenShownAndRenewedShortlyBeforeExpiry) {
    CountingStorage storage;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'000'000, Qt::UTC);
    StickerUrlSigner signer(&storage, [&] { return now; });
    EXPECT_EQ(runTask(signer.sign("p")), "p?n=1");
    // Leaves 3601 seconds of life, one more than the renewal margin of an hour, so the cached link
    // still serves. Two seconds later 3599 remain and it no longer does.
    now = now.addSecs(kStickerSignedUrlSeconds - 3601);
    EXPECT_EQ(runTask(signer.sign("p")), "p?n=1");
    now = now.addSecs(2);  // within the last hour of its life
    EXPECT_EQ(signer.cached("p"), std::nullopt);
    EXPECT_EQ(runTask(signer.sign("p")), "p?n=2");
}

// The backend may sign for less than asked (it caps a link's life): the link is renewed before
// the expiry its token carries, not before the one asked for.
TEST(StickerUrls, ALinkSignedForLessThanAskedIsRenewedBeforeItsOwnExpiry) {
    struct ShortLinks final : FriendAttachmentRemoteDataSource {
        qint64 expiry = 0;
        int signs = 0;
        QCoro::Task<Uploaded> uploadBytesAndSign(QByteArray, QString, QString path) override { co_return Uploaded{path, "u"}; }
        QCoro::Task<QString> signUrl(QString path, int) override {
            const QByteArray claims = QByteArray("{\"exp\":") + QByteArray::number(expiry) + "}";
            // Shaped like a JWT: header, payload and signature joined by dots, the payload in
            // base64url without padding. The header and signature are dummies, as only the expiry
            // in the payload matters here.
            co_return "http://h/" + path + "?n=" + QString::number(++signs) + "&token=h." +
                QString::fromLatin1(claims.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) + ".s";
        }
    } storage;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'000'000, Qt::UTC);
    storage.expiry = now.toSecsSinceEpoch() + 7 * 86400;
    StickerUrlSigner signer(&storage, [&] { return now; });
    const QString first = runTask(signer.sign("p"));
    // Of the 604800 seconds the token grants, 3601 are left after this step and 3599 after the
    // next, so the boundary falls between them.
    now = now.addSecs(7 * 86400 - 3601);
    EXPECT_EQ(runTask(signer.sign("p")), first);
    now = now.addSecs(2);
    EXPECT_EQ(signer.cached("p"), std::nullopt);
    EXPECT_NE(runTask(signer.sign("p")), first);
    EXPECT_EQ(storage.signs, 2);
}

#ifdef TL_TEST_HAS_BACKEND
namespace {

// Width and height differ so that swapping them would show. Equal colours give equal bytes, which
// the duplicate test relies on.
QByteArray pngBytes(QColor color) {
    QImage image(7, 5, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class StickerSyncTest : public BackendSuite {
protected:
    void SetUp() override {
        const QString email = uniqueEmail("stickers");
        a.start(config.url, config.publishableKey, email, true);
        b.start(config.url, config.publishableKey, email, false);
        storage = std::shared_ptr<FriendAttachmentRemoteDataSource>(makeBackendFriendAttachments(a.client.get()));
        controller = std::make_shared<ChatStickerFavoritesController>(a.userId(), a.db.get(), a.generic.get(), storage.get());
        context = std::make_unique<ComposerDocksContext>(nullptr);
        context->setStickerController(controller, storage);
        AppToast::setRootOverlay(&overlay);
    }
    void TearDown() override { AppToast::setRootOverlay(nullptr); }

    QString file(const QString &name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        // The file is flushed and closed as f goes out of scope, before the caller reads it.
        return f.fileName();
    }
    QString addAndToast(const QString &path) {
        // A fresh spy per call, so an earlier toast can't be mistaken for this one; no toast gives
        // an empty string.
        QSignalSpy shown(&overlay, &ToastOverlay::toastShown);
        runTask(context->addStickerFromLocalFile(path));
        return shown.isEmpty() ? QString() : shown.last().at(1).toString();
    }
    QList<LocalGenericRow> backendRows(SyncDevice &d) {
        runTask(d.generic->pullTable(kStickerTable));
        return runTask(d.db->listGenericRows(kStickerTable, d.userId()));
    }

    // Members are destroyed in reverse order: the context and controller go before the storage,
    // devices and overlay. Keep that order when adding members, as the controller is given plain
    // pointers into device A and to the storage.
    QTemporaryDir dir;
    ToastOverlay overlay;
    SyncDevice a, b;
    std::shared_ptr<FriendAttachmentRemoteDataSource> storage;
    std::shared_ptr<ChatStickerFavoritesController> controller;
    std::unique_ptr<ComposerDocksContext> context;
};

TEST_F(StickerSyncTest, TheSameImageTwiceIsOneFavouriteMovedToTheFrontOnEveryDevice) {
    EXPECT_EQ(addAndToast(file("cat.PNG", pngBytes(Qt::red))), "已添加到收藏");
    // PNG bytes under a .jpg name: the image/jpeg expected below follows the name, not the
    // content.
    EXPECT_EQ(addAndToast(file("dog.jpg", pngBytes(Qt::blue))), "已添加到收藏");
    auto list = runTask(controller->listFavorites());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].objectPath, a.userId() + "/stickers/" + list[0].id + ".jpg");
    EXPECT_EQ(list[0].mimeType, "image/jpeg");
    EXPECT_EQ(list[1].width, 7);
    EXPECT_EQ(list[1].height, 5);
    const ChatStickerFavorite red = list[1];

    // The same bytes under another name: nothing new, the red one comes first.
    EXPECT_EQ(addAndToast(file("again.png", pngBytes(Qt::red))), "已存在，已置顶");
    list = runTask(controller->listFavorites());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, red.id);
    EXPECT_EQ(list[0].createdAt, red.createdAt);
    // Only the sort time moves; id and creation time stay, so the favourite is updated rather than
    // replaced.
    EXPECT_GT(list[0].sortAt, red.sortAt);

    // The other device sees the two favourites, one row each, in the same order.
    const auto onB = decodeStickerRows(backendRows(b));
    ASSERT_EQ(onB.size(), 2u);
    EXPECT_EQ(onB[0].id, red.id);
    EXPECT_EQ(onB[0].objectPath, red.objectPath);
    EXPECT_EQ(onB[0].contentHash, red.contentHash);

    // A deletion reaches it too; the object stays in the bucket.
    runTask(context->remove(red.id));
    EXPECT_EQ(decodeStickerRows(backendRows(b)).size(), 1u);
}

TEST_F(StickerSyncTest, RefusedFilesUploadNothing) {
    // The extension is fine here, so the failure comes from the missing content.
    EXPECT_EQ(addAndToast(file("empty.png", {})), "读取图片失败");
    EXPECT_EQ(addAndToast(file("noext", pngBytes(Qt::green))), "不支持的文件类型");
    EXPECT_EQ(addAndToast(file("dot.", pngBytes(Qt::green))), "不支持的文件类型");
    // Bytes that decode to no image are still kept, without a size.
    EXPECT_EQ(addAndToast(file("odd.jpeg", "not an image")), "已添加到收藏");
    const auto list = runTask(controller->listFavorites());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].objectPath.endsWith(".jpeg"));
    EXPECT_EQ(list[0].width, std::nullopt);
    // Signed out: the add tile refuses.
    context->setStickerController(nullptr, nullptr);
    EXPECT_EQ(addAndToast(file("late.png", pngBytes(Qt::green))), "收藏表情不可用，请先登录");
}

TEST_F(StickerSyncTest, WarmUpPullsAtMostEveryTenMinutes) {
    QDateTime now = QDateTime::currentDateTimeUtc();
    ChatStickerFavoritesController onB(b.userId(), b.db.get(), b.generic.get(), storage.get());
    onB.setClock([&] { return now; });
    EXPECT_EQ(addAndToast(file("cat.png", pngBytes(Qt::red))), "已添加到收藏");
    runTask(onB.warmupIfNeeded());
    EXPECT_EQ(runTask(onB.listFavorites()).size(), 1u);
    // One millisecond short of ten minutes (600000 ms), so no second pull. The next millisecond
    // completes it and a pull is due, making the limit inclusive.
    now = now.addMSecs(599'999);
    runTask(onB.warmupIfNeeded());
    // Still one, so listing the favourites above didn't count as a pull either.
    EXPECT_EQ(onB.pullCount(), 1);
    now = now.addMSecs(1);
    runTask(onB.warmupIfNeeded());
    EXPECT_EQ(onB.pullCount(), 2);
}
}  // namespace
#endif

}  // namespace TL_UNITY_ID
