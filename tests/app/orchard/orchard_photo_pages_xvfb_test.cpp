// A tree's photo album on a virtual X display, driven with real input through xdotool against
// the real local backend: a picked file is uploaded, a file dragged from the desktop is dropped
// on the album, and the viewer opens at the tapped photo and deletes until the album is empty
// (screenshots of each).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include "support/backend_suite.h"
#include "support/harness_display_fixture.h"
#include "support/peer_required.h"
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
    QPoint centre(const QString &objectName) {
        QString g;
        if (!spinUntil([&] { return (g = ask("geometry " + objectName)) != "NONE"; }, 8000)) return {};
        const QStringList r = g.split(' ');
        return r.size() == 4 ? QPoint(r[0].toInt() + r[2].toInt() / 2, r[1].toInt() + r[3].toInt() / 2) : QPoint();
    }
    /// What the harness said apart from its answers.
    QString notes() {
        QStringList out;
        for (const QByteArray &line : output.split('\n'))
            if (!line.startsWith(">>")) out << QString::fromUtf8(line);
        return out.mid(std::max(0, int(out.size()) - 40)).join('\n');
    }
    bool shown(const QString &objectName) { return ask("visible " + objectName) == "YES"; }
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
    /// Drags the file from a small window of the drag source onto the named item.
    void dropFile(const QString &file, const QString &target) {
        QProcess source;
        source.setProcessEnvironment(x.env());
        source.setProcessChannelMode(QProcess::MergedChannels);
        QByteArray said;
        QObject::connect(&source, &QProcess::readyRead, [&] { said += source.readAll(); });
        source.start(tl::test::dragSourceExe(), {"--at", "1300,100", file});
        ASSERT_TRUE(spinUntil([&] { return said.contains(">> SHOWN"); }, 10000)) << said.toStdString();
        const QPoint from(1360, 160);
        const QPoint to = centre(target);
        x.xdotool({"mousemove", "--sync", QString::number(from.x()), QString::number(from.y())});
        spin(100);
        x.xdotool({"mousedown", "1"});
        spin(300);
        for (int step = 1; step <= 8; ++step) {
            const QPoint p = from + (to - from) * step / 8;
            x.xdotool({"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())});
            spin(80);
        }
        spin(300);
        x.xdotool({"mouseup", "1"});
        EXPECT_TRUE(spinUntil([&] { return said.contains(">> DROPPED"); }, 5000)) << said.toStdString();
        source.waitForFinished(3000);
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

    dropFile(picture("fruit.png", 30), "ownerPhotoAlbum");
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

}  // namespace
#endif

}  // namespace TL_UNITY_ID
