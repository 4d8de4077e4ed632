/*
 * Checks the path of a picture into a photo album: which dropped or pasted items count as images,
 * how they are stored, when an existing photo is reused or moved, and which text the user sees on
 * failure. A controller gets its user, photo repository, client and refresh callback as functions,
 * takes a path, bytes or a drop, and leaves the result in its state, which the tests compare as a
 * whole. The first tests need no backend: they use plain values, an empty set of services or a
 * local HTTP server that refuses uploads. The fixture tests run against a real backend, where rows
 * arrive by pushes in the background, so they poll before they judge what is stored there.
 */
#include <gtest/gtest.h>

#include <QAbstractHttpServer>
#include <QCryptographicHash>
#include <QHttpServerRequest>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>

#include "services/domain_data/photo_store.h"
#include "services/orchard/orchard_views.h"
#include "services/orchard/photo_capture_controller.h"
#include "services/supabase/backend_types.h"
#include "services/sync/sync_client_fixture.h"
#include "support/loopback_server.h"
#include "support/peer_required.h"
#include "support/qt_gtest_printers.h"
#include "support/test_helpers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

/// A picture of `width` × `height` whose content depends on `seed`, written in the format of the
/// file's extension.
QString writePicture(const QTemporaryDir &dir, const QString &name, int width, int height, int seed) {
    QImage image(width, height, QImage::Format_RGB32);
    // Different seeds have to give different pictures, or the controller would take one for a copy
    // of another. Seeds 1 to 7 give the hues 47, 94 and so on up to 329, all below 360, so none of
    // them wraps onto another.
    image.fill(QColor::fromHsv((seed * 47) % 360, 200, 220));
    QPainter painter(&image);
    painter.setPen(Qt::black);
    painter.drawEllipse(QRect(width / 4, height / 4, width / 2, height / 2));
    // The drawing has to be finished before the image is saved, and an image must not go away
    // while a painter is still active on it.
    painter.end();
    const QString path = dir.filePath(name);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a QString.
    EXPECT_TRUE(image.save(path));
    return path;
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

TEST(PhotoDrop, SummariesAndWhatCountsAsAnImage) {
    // Parts with a count of zero are left out of the line, so {0, 2, 0, 0, 0} shows just the moved
    // photos and {0, 0, 0, 0, 3} just the skipped files. When nothing is left to show, a sentence
    // of its own takes the place of an empty line.
    const struct {
        PhotoDropSummary summary;
        const char *line;
    } lines[] = {
        {{1, 0, 1, 1, 1}, "新增 1 张，已在此相册 1 张，失败 1 张，跳过非图片 1 个"},
        {{0, 2, 0, 0, 0}, "转移 2 张"},
        {{0, 0, 0, 0, 3}, "跳过非图片 3 个"},
        {{}, "未处理任何文件"},
    };
    for (const auto &c : lines) EXPECT_EQ(c.summary.toDisplay(), QString::fromUtf8(c.line));

    // Either the path's last extension or the MIME type can make an item an image, and neither is
    // case-sensitive. "photo.jpg.txt" is refused because ".jpg" is not at the end, and an item
    // with neither path nor type is no image.
    const struct {
        std::optional<QString> path;
        std::optional<QString> mime;
        bool image;
    } items[] = {
        {QStringLiteral("/home/u/PHOTO.JPG"), std::nullopt, true},
        {QStringLiteral("/home/u/photo.jpg.txt"), std::nullopt, false},
        {QStringLiteral("C:\\Users\\u\\leaf.HEIF"), std::nullopt, true},
        {std::nullopt, QStringLiteral("IMAGE/PNG"), true},
        {QStringLiteral("/home/u/notes.txt"), QStringLiteral("text/plain"), false},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto &c : items) {
        SCOPED_TRACE(c.path.value_or(QStringLiteral("(no path)")).toStdString());
        EXPECT_EQ(isDroppedImage(DroppedPhotoItem{c.path, c.mime, std::nullopt}), c.image);
    }
}

TEST(PhotoCapture, ClipboardExtensionsAndUploadTexts) {
    // Sixteen bytes are no complete picture, so the first row below passes only if the leading
    // bytes are enough to recognise the format, without decoding.
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
    const struct {
        QByteArray bytes;
        const char *mime;
        const char *ext;
    } extensions[] = {
        {png, "image/jpeg", ".png"},  // the bytes win over the MIME type
        {"not an image at all", "IMAGE/JPEG", ".jpg"},
        {"not an image at all", "image/heif", ".heic"},
        {"not an image at all", "image/tiff", ".png"},
    };
    // With unknown bytes the MIME type decides, in any case: "IMAGE/JPEG" gives ".jpg" and
    // "image/heif" gives ".heic". A type without a mapping, here "image/tiff", falls back to
    // ".png".
    for (const auto &c : extensions) EXPECT_EQ(clipboardExtension(c.bytes, QString::fromLatin1(c.mime)), QString::fromLatin1(c.ext)) << c.mime;

    // A backend error with a status shows that status and the server's message. Status 0 means
    // that no HTTP answer came, and the message text then picks between interrupted, timed out and
    // general network trouble. Other exceptions are sorted by words in what(), with a general text
    // as the last resort.
    const struct {
        std::function<void()> fail;
        const char *text;
    } uploads[] = {
        {[] { throw BackendException(BackendError{413, QStringLiteral("Payload too large"), QStringLiteral("Payload too large"), {}}); },
         "上传失败（服务端 413）：Payload too large"},
        {[] { throw BackendException(BackendError{0, {}, QStringLiteral("Connection closed"), {}}); }, "网络连接中断，照片上传失败，请检查网络后重试"},
        {[] { throw BackendException(BackendError{0, {}, QStringLiteral("Request timed out"), {}}); }, "上传超时，请检查网络后重试"},
        {[] { throw BackendException(BackendError{0, {}, QStringLiteral("Connection refused"), {}}); }, "网络异常，照片上传失败，请检查网络后重试"},
        {[] { throw std::runtime_error("SocketException: Failed host lookup"); }, "网络异常，照片上传失败，请检查网络后重试"},
        {[] { throw std::runtime_error("TimeoutException after 0:00:30"); }, "上传超时，请检查网络后重试"},
        {[] { throw std::runtime_error("something else"); }, "照片上传失败，请重试"},
    };
    // The errors are really thrown and caught by reference to the base class, so
    // friendlyUploadError gets them as a caller's catch block would, with the derived type still
    // recognisable.
    for (const auto &c : uploads) {
        try {
            c.fail();
        } catch (const std::exception &e) {
            EXPECT_EQ(friendlyUploadError(e), QString::fromUtf8(c.text));
        }
    }
}

TEST(PhotoCapture, NothingPickedOrNoUserChangesNothingButTheRunsOwnState) {
    // No service is set, so these paths must end before they need a repository or a client.
    PhotoCaptureController controller(PhotoCaptureController::Services{});
    QTemporaryDir dir;
    const QString picture = writePicture(dir, QStringLiteral("a.png"), 40, 30, 1);

    // No user: the run ends with its error.
    EXPECT_EQ(runTask(controller.processFile(picture, QStringLiteral("t1"), QStringLiteral("tree"))), std::nullopt);
    // The state lists, in this order, whether an upload is running, the last photo's id, the last
    // outcome and the error. Comparing the whole value also catches a field that changed by
    // mistake.
    EXPECT_EQ(controller.state(), (PhotoCaptureState{false, std::nullopt, PhotoCaptureOutcome::none, QStringLiteral("Not signed in.")}));
    // A cancelled pick, and the camera this build does not have, keep the earlier error.
    int picks = 0;
    // The picker is a coroutine whose nullopt means that nothing was chosen. The counter shows
    // that the controller did ask it, so the unchanged state below is not due to an early return.
    controller.setImagePicker([&picks](PhotoImageSource source) -> QCoro::Task<std::optional<QString>> {
        ++picks;
        if (source == PhotoImageSource::camera) co_return std::nullopt;
        co_return std::nullopt;
    });
    EXPECT_EQ(runTask(controller.captureAndProcess(QStringLiteral("t1"), QStringLiteral("tree"), PhotoImageSource::gallery)), std::nullopt);
    EXPECT_EQ(picks, 1);
    EXPECT_EQ(controller.state().error, std::optional<QString>(QStringLiteral("Not signed in.")));
    // Empty pasted bytes set only the error.
    EXPECT_EQ(runTask(controller.processClipboardBytes({}, QStringLiteral("image/png"), QStringLiteral("t1"), QStringLiteral("tree"))),
              std::nullopt);
    // The error is the one about empty bytes although there is still no user, so the bytes are
    // checked before the sign-in.
    EXPECT_EQ(controller.state(), (PhotoCaptureState{false, std::nullopt, PhotoCaptureOutcome::none, QStringLiteral("Empty clipboard image.")}));
}

// Answers every storage request as a storage service that refuses the size would.
class PayloadTooLargeServer : public QAbstractHttpServer {
public:
    // Port 0 lets the system choose a free port, so parallel runs do not collide. listen returns
    // the chosen port, or 0 if it failed.
    bool start() { return listen(QHostAddress::LocalHost, 0) != 0; }
    // Valid after a successful start(): until then the list of ports is empty and first() must not
    // be called on it.
    QString url() { return QStringLiteral("http://127.0.0.1:%1").arg(serverPorts().first()); }

protected:
    // Overriding this takes each request before any routing, so the method and path play no part
    // and the probe, the upload and whatever else is sent get the same refusal.
    bool handleRequest(const QHttpServerRequest &, QTcpSocket *socket) override {
        const QByteArray body = R"({"statusCode":"413","error":"Payload too large","message":"Payload too large"})";
        socket->write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->flush();
        // disconnectFromHost closes once the pending bytes are written, so the client still
        // receives the full body.
        socket->disconnectFromHost();
        return true;
    }
    // The base class demands this override. It has nothing to do, because handleRequest reports
    // each request as handled.
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}
};

TEST(PhotoCapture, UploadFailuresBecomeFriendlyTexts) {
    PayloadTooLargeServer server;
    ASSERT_TRUE(server.start());
    const struct {
        const char *name;
        QString url;
        const char *text;
    } cases[] = {
        {"the storage service refuses", server.url(), "上传失败（服务端 413）：Payload too large"},
        {"nobody answers", QStringLiteral("http://127.0.0.1:%1").arg(refusedLoopbackPort()), "网络异常，照片上传失败，请检查网络后重试"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own client, folder and database, so nothing stored by one can
        // affect the other. The order of declaration matters: the later objects hold raw pointers
        // to the earlier ones and are destroyed first, and the database goes before its folder.
        BackendClient client(BackendConfig{c.url, QStringLiteral("key")}, QString());
        QTemporaryDir dir;
        auto db = LocalDatabase::atPath(dir.filePath(QStringLiteral("local.db")), QStringLiteral("u1"));
        GenericSyncService sync(QStringLiteral("u1"), db.get(), &client, {}, {}, {});
        auto photos = std::make_shared<PhotoRepository>(db.get(), &sync, &client);
        PhotoCaptureController controller({[] { return std::optional<QString>(QStringLiteral("u1")); }, [photos] { return photos; },
                                            [&client] { return &client; }, {}});
        // The failing duplicate probe does not stop the run; the upload's failure does.
        EXPECT_EQ(runTask(controller.processFile(writePicture(dir, QStringLiteral("p.png"), 64, 48, 3), QStringLiteral("t1"),
                                                 QStringLiteral("tree"))),
                  std::nullopt);
        // The second case proves that a refused connection, which has no status, takes the text
        // for network trouble and not the one with a server status.
        EXPECT_EQ(controller.state(), (PhotoCaptureState{false, std::nullopt, PhotoCaptureOutcome::none, QString::fromUtf8(c.text)}));
        // A failed upload must leave no local photo behind, or the album would list a picture
        // whose file was not stored.
        EXPECT_TRUE(runTask(db->listLivePhotos(QStringLiteral("u1"), true)).isEmpty());
    }
}

#ifdef TL_TEST_HAS_BACKEND

// Gives each test a device with its own new user and a controller wired to that device's database,
// sync and client. Tests file pictures through file(), read the result from the controller's
// state, and look at the views it asked to refresh in `refreshed`.
class PhotoCaptureTest : public BackendSuite {
protected:
    void SetUp() override {
        device.start(config.url, config.publishableKey, uniqueEmail("photos"), true);
        photos = std::make_shared<PhotoRepository>(device.db.get(), device.generic.get(), device.client.get());
        // The id is copied into the callback, so the controller keeps this user for the whole test
        // without asking the device again.
        const QString user = device.userId();
        BackendClient *client = device.client.get();
        // A refresh is recorded as the view's name, a space and its key. A view without a key
        // therefore ends in a space, which the checks on `refreshed` have to include.
        controller = std::make_unique<PhotoCaptureController>(PhotoCaptureController::Services{
            [user] { return std::optional<QString>(user); }, [this] { return photos; }, [client] { return client; },
            [this](const QString &name, const QString &key) { refreshed << name + u' ' + key; }});
    }
    // The pushes the photo store starts without waiting end before the device goes: every live
    // photo of this device is on the backend with its owner.
    void TearDown() override {
        // The backend is read afresh on each round. A photo that has not arrived, or that still
        // has its former owner after a move, fails the comparison and sends the poll round again.
        EXPECT_TRUE(spinUntil([&] {
            QHash<QString, QString> owners;
            for (const Json &row : runTask(device.client->from(QStringLiteral("g_photos")).select().execute()))
                owners.insert(jsonString(row, "id"), jsonString(row, "owner_id"));
            for (const LocalPhoto &local : runTask(device.db->listLivePhotos(device.userId(), false))) {
                const std::optional<Json> json = parseJson(local.entityJson);
                if (!json || owners.value(local.id) != jsonString(*json, "owner_id")) return false;
            }
            return true;
        }));
    }
    // On nullopt the reason is in controller->state().error, which the tests print when a photo
    // was expected.
    std::optional<PhotoEntity> file(const QString &path, const QString &owner, const QString &type = QStringLiteral("tree")) {
        return runTask(controller->processFile(path, owner, type));
    }
    /// The stored object's bytes, as anyone reads them through the public URL.
    static QByteArray download(const QString &url, int *status = nullptr) {
        QNetworkAccessManager nam;
        QNetworkReply *reply = nam.get(QNetworkRequest(QUrl(url)));
        // The reply needs a running event loop to make progress, which spinUntil provides. An
        // error answer is returned like any other, so a caller that cares has to ask for the
        // status.
        EXPECT_TRUE(spinUntil([reply] { return reply->isFinished(); }));
        const QByteArray bytes = reply->readAll();
        if (status) *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return bytes;
    }
    /// "JPEG 1280 640" and the like, as ImageMagick reads the bytes.
    QString identified(const QByteArray &bytes) {
        // The neutral extension gives no hint of the format, so the answer comes from the bytes
        // themselves.
        const QString path = writeFile(dir, QStringLiteral("downloaded.bin"), bytes);
        QProcess identify;
        identify.start(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%m %w %h"), path});
        identify.waitForFinished(10000);
        return QString::fromUtf8(identify.readAllStandardOutput()).trimmed();
    }
    int backendRows() { return int(runTask(device.client->from(QStringLiteral("g_photos")).select().execute()).size()); }

    QTemporaryDir dir;
    SyncDevice device;
    std::shared_ptr<PhotoRepository> photos;
    std::unique_ptr<PhotoCaptureController> controller;
    QStringList refreshed;
};

// A large picture is stored once as a JPEG of at most 1280 pixels; the same picture again for the
// same tree reuses it and uploads nothing.
TEST_F(PhotoCaptureTest, TheSameImageTwiceIsUploadedOnce) {
    if (QStandardPaths::findExecutable(QStringLiteral("identify")).isEmpty()) TL_PEER_MISSING() << "ImageMagick's identify is missing";
    // The longer side of 2000 is cut to 1280, a factor of 0.64, so the height of 1000 becomes 640.
    const QString picture = writePicture(dir, QStringLiteral("big.png"), 2000, 1000, 1);
    const std::optional<PhotoEntity> first = file(picture, QStringLiteral("tree-1"));
    ASSERT_TRUE(first) << controller->state().error.value_or(QString()).toStdString();
    EXPECT_EQ(controller->state(), (PhotoCaptureState{false, first->id, PhotoCaptureOutcome::uploaded, std::nullopt}));
    EXPECT_EQ(first->treeId, std::optional<QString>(QStringLiteral("tree-1")));
    // The user's id is the first folder of the path in storage.
    EXPECT_TRUE(first->storagePath.startsWith(device.userId() + u'/'));
    const QByteArray stored = download(first->storageUrl);
    EXPECT_EQ(identified(stored), QStringLiteral("JPEG 1280 640"));
    // The hash is that of the stored JPEG in lowercase hex, not that of the PNG that was picked.
    EXPECT_EQ(first->contentHash, std::optional<QString>(QString::fromLatin1(QCryptographicHash::hash(stored, QCryptographicHash::Sha256).toHex())));
    // The owner view's key joins owner type and id with "::", while the tree view takes the tree's
    // id alone. Both have to be refreshed, as has the view of the single photo.
    EXPECT_TRUE(refreshed.contains(QStringLiteral("photosByOwnerProvider tree::tree-1")));
    EXPECT_TRUE(refreshed.contains(QStringLiteral("photosByTreeProvider tree-1")));
    EXPECT_TRUE(refreshed.contains(QStringLiteral("photoByIdProvider ") + first->id));
    // The row is pushed in the background, so it is waited for. Without this wait the count after
    // the second run could be 1 merely because the first push was late.
    EXPECT_TRUE(spinUntil([&] { return backendRows() == 1; }));

    const std::optional<PhotoEntity> again = file(picture, QStringLiteral("tree-1"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(controller->state().lastOutcome, PhotoCaptureOutcome::dedupeSameTree);
    // Gives a wrongly started second push time to arrive. A count taken at once would prove
    // nothing.
    spin(300);
    EXPECT_EQ(backendRows(), 1);
    EXPECT_EQ(runTask(photos->listAllForUser()).size(), 1);

    // A photo the user deleted is not reused.
    runTask(photos->remove(first->id));
    const std::optional<PhotoEntity> fresh = file(picture, QStringLiteral("tree-1"));
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->id, first->id);
    EXPECT_EQ(controller->state().lastOutcome, PhotoCaptureOutcome::uploaded);
    // The deletion reaches the backend and removes the stored object.
    EXPECT_TRUE(spinUntil([&] {
        // Two effects are awaited together: the object's URL no longer answers with 200, and the
        // row, which stays in the table, carries a deletion time.
        int status = 0;
        download(first->storageUrl, &status);
        const Json row = runTask(device.client->from(QStringLiteral("g_photos")).select().eq(QStringLiteral("id"), toStd(first->id)).single());
        return status != 200 && !row.value("deleted_at", Json()).is_null();
    }));
}

// A picture already stored for another owner moves to the new one (another owner type with the
// same id counts as another owner).
TEST_F(PhotoCaptureTest, APhotoOfAnotherOwnerMoves) {
    const QString picture = writePicture(dir, QStringLiteral("leaf.jpg"), 300, 200, 2);
    const std::optional<PhotoEntity> onTree = file(picture, QStringLiteral("tree-7"));
    ASSERT_TRUE(onTree);
    // Drops the refreshes of the first filing, so the views checked below can only come from the
    // move.
    refreshed.clear();
    const std::optional<PhotoEntity> onRecipe = file(picture, QStringLiteral("recipe-9"), QStringLiteral("recipe"));
    ASSERT_TRUE(onRecipe);
    // The id stays the same: the existing photo gets a new owner instead of a copy being made.
    EXPECT_EQ(onRecipe->id, onTree->id);
    EXPECT_EQ(onRecipe->ownerType, QStringLiteral("recipe"));
    // The tree's id belongs to photos owned by a tree, so the move to a recipe has to clear it, or
    // the photo would still be listed under tree-7.
    EXPECT_EQ(onRecipe->treeId, std::nullopt);
    EXPECT_EQ(controller->state(), (PhotoCaptureState{false, onTree->id, PhotoCaptureOutcome::dedupeReparented, std::nullopt}));
    // The old owner's views have to be refreshed too, since they would otherwise go on showing a
    // photo that has left.
    for (const char *view : {"photosByOwnerProvider tree::tree-7", "photosByTreeProvider tree-7", "photosByOwnerProvider recipe::recipe-9"})
        EXPECT_TRUE(refreshed.contains(QString::fromUtf8(view))) << view;
    EXPECT_TRUE(runTask(photos->listByTree(QStringLiteral("tree-7"))).isEmpty());
    // Read once, without polling, so the move must have reached the backend by now.
    const Json row = runTask(device.client->from(QStringLiteral("g_photos")).select().eq(QStringLiteral("id"), toStd(onTree->id)).single());
    EXPECT_EQ(jsonString(row, "owner_id"), QStringLiteral("recipe-9"));

    ASSERT_TRUE(file(picture, QStringLiteral("recipe-9"), QStringLiteral("library")));
    EXPECT_EQ(controller->state().lastOutcome, PhotoCaptureOutcome::dedupeReparented);
}

TEST_F(PhotoCaptureTest, HeicAndUndecodableImagesFailWithTheirReason) {
    if (QStandardPaths::findExecutable(QStringLiteral("heif-enc")).isEmpty()) TL_PEER_MISSING() << "heif-enc (libheif-examples) is missing";
    const QString png = writePicture(dir, QStringLiteral("src.png"), 64, 48, 4);
    const QString heic = dir.filePath(QStringLiteral("photo.heic"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("heif-enc"), {QStringLiteral("-o"), heic, png}), 0);
    const QString broken = writeFile(dir, QStringLiteral("broken.jpg"), QByteArray::fromHex("ffd8ffe000104a464946") + "truncated");
    // The inputs fail for different reasons: a valid file in the HEIC format, a .jpg without a
    // complete picture, and a path where no file exists.
    for (const QString &path : {heic, broken, dir.filePath(QStringLiteral("missing.png"))}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(file(path, QStringLiteral("tree-1")), std::nullopt);
        // Just the common start is compared, because the reason after it differs from one input to
        // the next.
        EXPECT_TRUE(controller->state().error.value_or(QString()).startsWith(QStringLiteral("Failed to read / convert image: ")));
        EXPECT_FALSE(controller->state().isUploading);
    }
    // Reading and converting come before anything is stored, so none of the three leaves a row.
    EXPECT_EQ(backendRows(), 0);
}

// Pasted bytes are buffered in a private folder under their hash and filed like a file.
TEST_F(PhotoCaptureTest, PastedBytesAreFiledLikeAFile) {
    // The bytes come from a file that stays in the folder, so the same picture can be filed a
    // second time by its path below.
    const QByteArray bytes = readAll(writePicture(dir, QStringLiteral("pasted.png"), 120, 90, 5));
    const std::optional<PhotoEntity> pasted =
        runTask(controller->processClipboardBytes(bytes, QStringLiteral("image/png"), QStringLiteral("tree-2"), QStringLiteral("tree")));
    ASSERT_TRUE(pasted) << controller->state().error.value_or(QString()).toStdString();
    EXPECT_EQ(controller->state().lastOutcome, PhotoCaptureOutcome::uploaded);
    // The same bytes from a file are the same photo.
    ASSERT_TRUE(file(dir.filePath(QStringLiteral("pasted.png")), QStringLiteral("tree-2")));
    EXPECT_EQ(controller->state().lastOutcome, PhotoCaptureOutcome::dedupeSameTree);
    EXPECT_EQ(controller->state().lastPhotoId, std::optional<QString>(pasted->id));
}

// A drop files the images one after another and sums up what happened to each.
TEST_F(PhotoCaptureTest, ADropSumsUpEachItem) {
    if (QStandardPaths::findExecutable(QStringLiteral("cwebp")).isEmpty()) TL_PEER_MISSING() << "cwebp (webp) is missing";
    const QString present = writePicture(dir, QStringLiteral("present.png"), 80, 60, 6);
    // Filed beforehand, so the drop below meets it as a photo that the tree already has.
    ASSERT_TRUE(file(present, QStringLiteral("tree-3")));
    const QString webp = dir.filePath(QStringLiteral("NEW.WEBP"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("cwebp"), {QStringLiteral("-quiet"), writePicture(dir, QStringLiteral("new.png"), 90, 60, 7),
                                                          QStringLiteral("-o"), webp}),
              0);
    // The extension makes this an image, so it is tried and counts as failed. The text file below
    // is not tried at all and counts as skipped.
    const QString broken = writeFile(dir, QStringLiteral("broken.jpg"), QByteArray("not a picture"));
    const QString notes = writeFile(dir, QStringLiteral("notes.txt"), QByteArray("hello"));
    refreshed.clear();
    // The four items meet four different ends: added, already there, failed and skipped. The
    // failure in third place must not stop the item after it.
    const PhotoDropSummary summary = runTask(controller->processPhotoDrop(
        {DroppedPhotoItem{webp, std::nullopt, std::nullopt}, DroppedPhotoItem{present, QStringLiteral("image/png"), std::nullopt},
         DroppedPhotoItem{broken, std::nullopt, std::nullopt}, DroppedPhotoItem{notes, QStringLiteral("text/plain"), std::nullopt}},
        QStringLiteral("tree-3")));
    EXPECT_EQ(summary.toDisplay(), QStringLiteral("新增 1 张，已在此相册 1 张，失败 1 张，跳过非图片 1 个"));
    // The two photos are the one filed before the drop and the new WebP; the failed and the
    // skipped file add none.
    EXPECT_EQ(runTask(photos->listByTree(QStringLiteral("tree-3"))).size(), 2);
    EXPECT_TRUE(refreshed.contains(QStringLiteral("allUserPhotosProvider ")));
    EXPECT_EQ(runTask(controller->processPhotoDrop({}, QStringLiteral("tree-3"))).toDisplay(), QStringLiteral("未处理任何文件"));
}

#endif

}  // namespace

}  // namespace TL_UNITY_ID
