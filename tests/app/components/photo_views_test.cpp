// The cached photo's loading and error views, the owner's editable avatar and the file
// delivery card's chips, under the offscreen platform; and the avatar's toast texts.
#include <gtest/gtest.h>

#include <QImage>
#include <QQuickItem>
#include <QSignalSpy>
#include <QtTest/QTest>

#include "app/components/owner_editable_avatar.h"
#include "shared_controls_fixture.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::spin;
using tl::test::spinUntil;

namespace {

// Adds nothing to the shared fixture. The new type gives these tests a suite name of their own,
// while each test still gets a fresh shell, window and temporary folder from `SetUp`.
struct PhotoViewsFixture : tl::test::SharedControlsFixture {};

}  // namespace

TEST_F(PhotoViewsFixture, CachedPhotoShowsThePhotoOrAnErrorWhoseLabelNeedsRoom) {
    // The photo lies in the fixture's temporary folder, so it goes away with the test.
    const QString file = root.filePath(QStringLiteral("p.png"));
    QImage image(20, 10, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(file));
    QQuickItem *ok = make("CachedPhoto { width: 100; height: 60; url: \"" + QUrl::fromLocalFile(file).toString().toUtf8() + "\" }");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(spinUntil([&] { return ok->property("status").toInt() == 1; }, 3000)) << "Image.Ready";
    EXPECT_FALSE(ok->findChild<QQuickItem *>(QStringLiteral("cachedPhotoError"))->isVisible());

    // No file of this name is ever written, so loading it has to fail and bring up the error view.
    const QByteArray missing = QUrl::fromLocalFile(root.filePath(QStringLiteral("none.png"))).toString().toUtf8();
    QQuickItem *wide = make("CachedPhoto { width: 120; height: 60; errorLabel: \"加载失败\"; url: \"" + missing + "\" }");
    // One pixel below the 80 px limit, with the same label and URL as the wide one, so that only
    // the width can explain a missing label.
    QQuickItem *narrow = make("CachedPhoto { width: 79; height: 60; errorLabel: \"加载失败\"; url: \"" + missing + "\" }");
    QQuickItem *unlabelled = make("CachedPhoto { width: 120; height: 60; url: \"" + missing + "\" }");
    ASSERT_TRUE(wide && narrow && unlabelled);
    // Waits until the narrow view has failed. Without this the check below that its label is
    // hidden could pass merely because the photo was still loading.
    ASSERT_TRUE(spinUntil([&] { return narrow->findChild<QQuickItem *>(QStringLiteral("cachedPhotoError"))->isVisible(); }, 3000));
    EXPECT_TRUE(spinUntil([&] { return wide->findChild<QQuickItem *>(QStringLiteral("cachedPhotoErrorLabel"))->isVisible(); }, 5000));
    EXPECT_FALSE(narrow->findChild<QQuickItem *>(QStringLiteral("cachedPhotoErrorLabel"))->isVisible()) << "under 80 px: icon only";
    EXPECT_FALSE(unlabelled->findChild<QQuickItem *>(QStringLiteral("cachedPhotoErrorLabel"))->isVisible());
}

TEST_F(PhotoViewsFixture, AvatarShowsTheFallbackUntilAPhotoAndIgnoresTapsWhileUploading) {
    QQuickItem *avatar = make("OwnerEditableAvatar { editable: true; fallback: Component { Text { text: \"菜谱图片\" } } }");
    ASSERT_TRUE(avatar);
    auto *fallback = avatar->findChild<QQuickItem *>(QStringLiteral("avatarFallback"));
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(fallback->property("active").toBool()) << "still loading: the fallback, not a spinner";
    // The URL names no real file and no event loop runs before the next check: an entry in the
    // list is enough to retire the fallback, whether or not its image loads.
    avatar->setProperty("photos", QVariantList{QVariantMap{{"thumbnailUrl", "file:///nowhere.png"}}});
    EXPECT_FALSE(fallback->property("active").toBool());

    // The signal is looked up by its text at run time, so the parameter types written here must
    // match the declared ones.
    QSignalSpy picks(avatar, SIGNAL(pickRequested(QString, QString)));
    avatar->setProperty("uploading", true);
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, QPoint(40, 40));
    EXPECT_EQ(picks.count(), 0);
    avatar->setProperty("uploading", false);
    // The same click at the same point now counts. This also shows that (40, 40) does hit the
    // avatar, so the zero above came from `uploading` and not from a click that missed.
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, QPoint(40, 40));
    EXPECT_EQ(picks.count(), 1);
}

// Needs no window, as the text depends on the outcome alone. Four outcomes share three texts:
// `none` reads the same as `uploaded`.
TEST(OwnerAvatarToast, NamesWhereThePhotoCameFrom) {
    EXPECT_EQ(avatarUploadToast(PhotoCaptureOutcome::dedupeSameTree), QStringLiteral("这张照片已在当前相册中"));
    EXPECT_EQ(avatarUploadToast(PhotoCaptureOutcome::dedupeReparented), QStringLiteral("这张照片已从其他位置转移到当前相册"));
    EXPECT_EQ(avatarUploadToast(PhotoCaptureOutcome::uploaded), QStringLiteral("头像已更新"));
    EXPECT_EQ(avatarUploadToast(PhotoCaptureOutcome::none), QStringLiteral("头像已更新"));
}

/// Items by object name through the visual tree (repeated delegates are not QObject children).
void collectByName(QQuickItem *item, const QString &name, QList<QQuickItem *> &out) {
    // Tests the item itself before its children and appends to `out` without clearing it, so
    // callers start with an empty list and a non-null item.
    if (item->objectName() == name) out << item;
    for (QQuickItem *child : item->childItems()) collectByName(child, name, out);
}

TEST_F(PhotoViewsFixture, FileDeliveryCardShowsTextAndChipsOnlyWhenPresent) {
    QQuickItem *chipsOnly = make(
        "FileDeliveryCard { width: 400; photoRefs: [{ index: 2, sourceUrl: \"file:///a.png\", thumbnail: \"\" }];"
        " fileRefs: [{ path: \"/w/report.md\", fileName: \"report.md\", lineRangeSuffix: \":3-9\" }] }");
    ASSERT_TRUE(chipsOnly);
    EXPECT_TRUE(spinUntil([&] { return chipsOnly->findChild<QQuickItem *>(QStringLiteral("deliveryChips"))->isVisible(); }, 5000));
    EXPECT_FALSE(chipsOnly->findChild<QQuickItem *>(QStringLiteral("deliveryText"))->isVisible());
    QStringList labels;
    QList<QQuickItem *> found;
    collectByName(chipsOnly, QStringLiteral("refChipLabel"), found);
    for (QQuickItem *label : found) labels << label->property("text").toString();
    // Sorted so that the check doesn't depend on the order in which the tree is walked; "[" sorts
    // before "r". The file label joins `fileName` and `lineRangeSuffix`, here "report.md" and
    // ":3-9", and leaves out the path.
    labels.sort();
    EXPECT_EQ(labels, (QStringList{"[Image #2]", "report.md:3-9"}));
    QList<QQuickItem *> closes;
    collectByName(chipsOnly, QStringLiteral("refChipClose"), closes);
    // One close item for each of the two chips. Without this count the loop below would also pass
    // if none had been found.
    EXPECT_EQ(closes.size(), 2);
    for (QQuickItem *close : closes) EXPECT_FALSE(close->isVisible()) << "no chip of a delivery can be removed";

    // The reverse case: text without references. The chips item must still exist while hidden,
    // since it is looked up and used below without a null check.
    QQuickItem *textOnly = make("FileDeliveryCard { width: 400; content: \"已发送文件\" }");
    ASSERT_TRUE(textOnly);
    EXPECT_TRUE(spinUntil([&] { return textOnly->findChild<QQuickItem *>(QStringLiteral("deliveryText"))->isVisible(); }, 5000));
    EXPECT_FALSE(textOnly->findChild<QQuickItem *>(QStringLiteral("deliveryChips"))->isVisible());
}

}  // namespace TL_UNITY_ID
