// A tree's photo album on a virtual X display, driven with real input through xdotool against
// the real local backend: a picked file is uploaded, a file dragged from the desktop is dropped
// on the album, and the viewer opens at the tapped photo and deletes until the album is empty
// (screenshots of each). A photo of the album, picked in a chat through "+" → 植物, reaches the
// model as the image the album holds.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>

#include "services/supabase/query_builder.h"
#include "support/backend_suite.h"
#include "support/harness_display_fixture.h"
#include "support/peer_required.h"
#include "support/scripted_model_server.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#if defined(TL_TEST_HAS_BACKEND) && defined(TL_TEST_HAS_DRAG_SOURCE)
namespace {

class PhotoAlbumOnDisplayTest : public tl::test::HarnessDisplayFixture<tl::test::BackendSuite> {
protected:
    PhotoAlbumOnDisplayTest() : HarnessDisplayFixture(230) {}
    QString picture(const QString &name, int hue) {
        QImage image(640, 480, QImage::Format_RGB32);
        image.fill(QColor::fromHsv(hue, 120, 230));
        QPainter painter(&image);
        painter.setBrush(QColor::fromHsv((hue + 120) % 360, 200, 160));
        painter.drawEllipse(QRect(160, 120, 320, 240));
        painter.end();
        const QString path = dir.filePath(name);
        EXPECT_TRUE(image.save(path));
        return path;
    }
};

TEST_F(PhotoAlbumOnDisplayTest, UploadDropAndViewUntilTheAlbumIsEmpty) {
    const auto [email, password] = signUpUser("album");
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "1100x1000", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password, "--sync"}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();

    const QString treeId = ask("registertree 红富士");
    ASSERT_NE(treeId, "NONE");
    ASSERT_EQ(ask("go /trees/" + treeId), "OK");
    ASSERT_TRUE(waitText("albumEmpty", "暂无照片，点右上角上传")) << output.right(3000).toStdString();
    EXPECT_EQ(ask("text albumDropHint"), "TEXT 提示：可直接把图片文件拖到此处上传");

    // The upload button's picker answers a file, as if the user chose it in the dialog.
    ASSERT_EQ(ask("pickimage " + picture("blossom.png", 330)), "OK");
    // A click while the freshly shown page still settles can miss: click again (the same file
    // again would only be found already in the album).
    bool uploaded = false;
    for (int attempt = 0; attempt < 3 && !uploaded; ++attempt) {
        ASSERT_EQ(ask("reveal albumUploadButton"), "OK");  // the album is the page's last card
        spin(150);
        click("albumUploadButton");
        uploaded = waitText("albumCount", "1 张", 8000);
    }
    ASSERT_TRUE(uploaded) << notes().toStdString();

    dropFiles({picture("fruit.png", 30)}, "ownerPhotoAlbum");
    ASSERT_TRUE(waitText("albumCount", "2 张")) << output.right(3000).toStdString();
    ASSERT_TRUE(spinUntil([&] { return shown("albumTile_1"); }, 8000));
    spin(1500);  // the tiles fade in once their images arrive
    ASSERT_FALSE(x.screenshot("tree-album.png").isEmpty());

    // The viewer opens at the tapped photo and deletes until none is left.
    click("albumTile_1");
    ASSERT_TRUE(waitText("viewerTitle", "2 / 2"));
    EXPECT_TRUE(shown("viewerPrev"));
    EXPECT_FALSE(shown("viewerNext"));
    spin(1500);
    ASSERT_FALSE(x.screenshot("photo-viewer.png").isEmpty());
    click("viewerDelete");
    click("confirmAccept");
    ASSERT_TRUE(waitText("viewerTitle", "1 / 1"));
    EXPECT_FALSE(shown("viewerPrev"));
    click("viewerDelete");
    click("confirmAccept");
    // The last photo gone, the viewer closes and the album, refreshed, is empty.
    ASSERT_TRUE(spinUntil([&] { return !shown("ownerPhotoViewer"); }, 8000));
    ASSERT_TRUE(waitText("albumEmpty", "暂无照片，点右上角上传")) << output.right(3000).toStdString();

    QStringList complaints;
    for (const QByteArray &line : output.split('\n'))
        if (line.contains("photos/") && line.contains(".qml")) complaints << QString::fromUtf8(line);
    EXPECT_TRUE(complaints.isEmpty()) << complaints.join('\n').toStdString();
}

/// The image bytes of every image block of a model request, in either protocol: a Messages API
/// image block's base64 source, or an OpenAI image part's data URL.
QList<QByteArray> imagesIn(const tl::Json &request) {
    QList<QByteArray> found;
    std::function<void(const tl::Json &)> walk = [&](const tl::Json &j) {
        if (j.is_array()) {
            for (const tl::Json &item : j) walk(item);
            return;
        }
        if (!j.is_object()) return;
        // Tool schemas hold objects under "type" too (a property of that name).
        const auto typeAt = j.find("type");
        const std::string type = typeAt != j.end() && typeAt->is_string() ? typeAt->get<std::string>() : std::string();
        if (type == "image" && j.contains("source") && j["source"].is_object())
            found << QByteArray::fromBase64(QByteArray::fromStdString(j["source"].value("data", std::string())));
        if (type == "image_url" && j.contains("image_url") && j["image_url"].is_object()) {
            const QByteArray url = QByteArray::fromStdString(j["image_url"].value("url", std::string()));
            if (const int comma = url.indexOf(','); url.startsWith("data:") && comma > 0) found << QByteArray::fromBase64(url.mid(comma + 1));
        }
        for (const auto &item : j.items()) walk(item.value());
    };
    walk(request);
    return found;
}

TEST_F(PhotoAlbumOnDisplayTest, APhotoPickedInTheChatReachesTheModel) {
    const auto [email, password] = signUpUser("pick");
    tl::test::ScriptedModelServer models;
    ASSERT_TRUE(models.start());
    models.answerAfterTurnRequests();
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "1200x800", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password, "--sync"}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();
    ASSERT_EQ(ask("custommodel " + models.baseUrl()), "OK") << notes().toStdString();
    // The pomologist persona with the plant library: the chat's "+" offers 植物.
    ASSERT_EQ(ask("personas general,pomology"), "OK");
    ASSERT_EQ(ask("features plant_library"), "OK");

    // A tree with one photo, uploaded through its album.
    const QString treeId = ask("registertree 富士");
    ASSERT_NE(treeId, "NONE");
    ASSERT_EQ(ask("go /trees/" + treeId), "OK");
    ASSERT_TRUE(waitText("albumEmpty", "暂无照片，点右上角上传")) << notes().toStdString();
    ASSERT_EQ(ask("pickimage " + picture("orchard.png", 110)), "OK");
    bool uploaded = false;
    for (int attempt = 0; attempt < 3 && !uploaded; ++attempt) {
        ASSERT_EQ(ask("reveal albumUploadButton"), "OK");
        spin(150);
        click("albumUploadButton");
        uploaded = waitText("albumCount", "1 张", 8000);
    }
    ASSERT_TRUE(uploaded) << notes().toStdString();

    // The album's photo as the backend holds it.
    tl::BackendClient owner(config, QString());
    tl::test::runTask(owner.signInWithPassword(email, password));
    tl::Json rows;
    ASSERT_TRUE(spinUntil([&] {
        rows = tl::test::runTask(tl::QueryBuilder(&owner, "g_photos").select().eq("tree_id", tl::toStd(treeId)).execute());
        return rows.is_array() && rows.size() == 1;
    }, 15000)) << rows.dump();
    const QString contentHash = tl::jsonString(rows[0], "content_hash");
    ASSERT_FALSE(contentHash.isEmpty()) << rows.dump();

    // In the chat: "+" → 植物 → the tree → the photo → 确认.
    ASSERT_EQ(ask("go /"), "OK");
    click("plusButton");
    ASSERT_TRUE(spinUntil([&] { return shown("plusAction_1"); }, 8000)) << notes().toStdString();
    ASSERT_EQ(ask("findin plusAction_1 植物").split(' ').size(), 4) << "the second action is 植物";
    click("plusAction_1");
    ASSERT_TRUE(waitText("pickerTitle", "选植物照片"));
    click("pickerTree_0");
    ASSERT_TRUE(waitText("pickerTitle", "富士"));
    ASSERT_TRUE(spinUntil([&] { return shown("pickerPhoto_0"); }, 8000));
    click("pickerPhoto_0");
    ASSERT_TRUE(waitText("pickerCount", "已选 1 张"));
    spin(1500);  // the photo fades in once its image arrives
    ASSERT_FALSE(x.screenshot("plant-photo-picker.png").isEmpty());
    click("pickerConfirm");
    ASSERT_TRUE(spinUntil([&] { return !shown("plantPhotoPicker"); }, 8000));
    ASSERT_TRUE(spinUntil([&] { return ask("composer").contains("\"images\":1"); }, 8000)) << ask("composer").toStdString();

    // Sent, the request carries the album's photo.
    models.enqueue(tl::test::ScriptedTurn::okText());
    models.enqueue(tl::test::ScriptedTurn::okText());  // the conversation's title
    ASSERT_FALSE(x.focusMainWindow().isEmpty());
    // The chip stands at the start of the input, and a click on it opens the photo: the click
    // that focuses the input goes to its free end.
    const QStringList input = ask("geometry composer").split(' ');
    ASSERT_EQ(input.size(), 4);
    x.xdotool({"mousemove", "--sync", QString::number(input[0].toInt() + input[2].toInt() - 20),
               QString::number(input[1].toInt() + input[3].toInt() / 2)});
    x.xdotool({"click", "1"});
    spin(200);
    x.xdotool({"type", "--delay", "20", "how is this tree"});
    ASSERT_TRUE(spinUntil([&] { return ask("composer").contains("how is this tree"); }, 8000)) << ask("composer").toStdString();
    x.xdotool({"key", "--clearmodifiers", "Return"});
    QList<QByteArray> sent;
    ASSERT_TRUE(spinUntil([&] {
        sent.clear();
        for (const tl::test::RecordedRequest &request : models.requests()) sent << imagesIn(request.json);
        return !sent.isEmpty();
    }, 30000)) << notes().toStdString();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(QString::fromLatin1(QCryptographicHash::hash(sent[0], QCryptographicHash::Sha256).toHex()), contentHash);
    const QImage image = QImage::fromData(sent[0]);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(640, 480));
    EXPECT_LT(std::abs(image.pixelColor(320, 240).hsvHue() - 230), 12) << "the ellipse in the middle";
    EXPECT_LT(std::abs(image.pixelColor(20, 20).hsvHue() - 110), 12) << "the background in a corner";
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
