// The links that show friend-chat media: a link that still holds is shown as it is; one that ran
// out is signed again for the object it names (from the message or from the link itself), once,
// and the fresh link is shown until it runs out in turn; a failed signing shows the stored link
// and is not tried again; the object a link names.
#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>

#include "app/friend_chat/fc_media_links.h"
#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::spinUntil;

namespace {

const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);

/// A storage link of the attachments bucket whose token runs out at `expiry`.
QString linkTo(const QString &objectPath, const QDateTime &expiry) {
    const QByteArray claims = QByteArray::fromStdString(Json{{"exp", expiry.toSecsSinceEpoch()}}.dump());
    return QStringLiteral("http://127.0.0.1:9/storage/v1/object/sign/friend-attachments/") + objectPath + QStringLiteral("?token=h.") +
           QString::fromLatin1(claims.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) + QStringLiteral(".s");
}

struct FakeAttachments : FriendAttachmentRemoteDataSource {
    QStringList signedPaths;
    bool fail = false;
    QDateTime expiry;
    QCoro::Task<Uploaded> uploadBytesAndSign(QByteArray, QString, QString) override { co_return Uploaded{}; }
    QCoro::Task<QString> signUrl(QString objectPath, int) override {
        signedPaths << objectPath;
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));  // the backend answers later
        if (fail) throw std::runtime_error("refused");
        co_return linkTo(objectPath, expiry);
    }
};

TEST(FriendMediaLinks, ARunOutLinkIsSignedAgainOnceAndItsFreshLinkShown) {
    FakeAttachments storage;
    QDateTime now = t0;
    FriendMediaLinks links([&] { return &storage; });
    links.setClock([&] { return now; });
    int refreshed = 0;
    QObject::connect(&links, &FriendMediaLinks::refreshed, [&] { ++refreshed; });

    const QString holding = linkTo("bob/a.jpg", t0.addSecs(60));
    EXPECT_EQ(links.linkFor(holding, "bob/a.jpg", t0), holding);
    EXPECT_TRUE(storage.signedPaths.isEmpty());

    // Run out: nothing to load while the new one is signed, asked for once however often shown.
    now = t0.addSecs(61);
    storage.expiry = now.addSecs(60);
    EXPECT_EQ(links.linkFor(holding, "bob/a.jpg", t0), QString());
    EXPECT_EQ(links.linkFor(holding, "bob/a.jpg", t0), QString());
    ASSERT_TRUE(spinUntil([&] { return refreshed == 1; }));
    const QString fresh = linkTo("bob/a.jpg", storage.expiry);
    EXPECT_EQ(links.linkFor(holding, "bob/a.jpg", t0), fresh);
    EXPECT_EQ(storage.signedPaths, QStringList{"bob/a.jpg"});

    // The fresh link runs out in turn; a link without an object path names its object itself.
    now = now.addSecs(61);
    storage.expiry = now.addSecs(60);
    EXPECT_EQ(links.linkFor(holding, QString(), t0), QString());
    ASSERT_TRUE(spinUntil([&] { return refreshed == 2; }));
    EXPECT_EQ(links.linkFor(holding, QString(), t0), linkTo("bob/a.jpg", storage.expiry));
    EXPECT_EQ(storage.signedPaths.size(), 2);
}

TEST(FriendMediaLinks, WithoutAFreshLinkTheStoredOneShows) {
    FakeAttachments storage;
    storage.fail = true;
    FriendMediaLinks links([&] { return &storage; });
    links.setClock([] { return t0; });
    const QString old = linkTo("bob/b.jpg", t0.addSecs(-1));
    EXPECT_EQ(links.linkFor(old, QString(), t0), QString());
    ASSERT_TRUE(spinUntil([&] { return links.linkFor(old, QString(), t0) == old; }));
    EXPECT_EQ(links.linkFor(old, QString(), t0), old);
    EXPECT_EQ(storage.signedPaths.size(), 1) << "a refused signing is not asked for again";

    // A link of another kind, or no storage (signed out): the stored link.
    const QString foreign = QStringLiteral("https://elsewhere.example/x.jpg?token=h.e30.s");
    const QDateTime longAgo = t0.addDays(-30);
    EXPECT_EQ(links.linkFor(foreign, QString(), longAgo), foreign);
    FriendMediaLinks signedOut([] { return nullptr; });
    EXPECT_EQ(signedOut.linkFor(old, "bob/b.jpg", t0), old);
}

TEST(FriendMediaLinks, AnObjectPathThatClimbsOutOfTheBucketIsNeverSigned) {
    // The request signing "a/../../../../rest/v1/rpc/f" would go, with the user's session, to
    // /rest/v1/rpc/f: the network layer resolves the dot segments of an address.
    FakeAttachments storage;
    const QDateTime now = t0.addDays(30);
    FriendMediaLinks links([&] { return &storage; });
    links.setClock([&] { return now; });
    const QString stored = linkTo("bob/c.jpg", t0);
    for (const QString &hostile : {QStringLiteral("bob/../../../../rest/v1/rpc/f"), QStringLiteral(".."), QStringLiteral("bob/./c.jpg")}) {
        FriendMediaLinks fresh([&] { return &storage; });
        fresh.setClock([&] { return now; });
        EXPECT_EQ(fresh.linkFor(stored, hostile, t0), QString()) << hostile.toStdString();
        ASSERT_TRUE(spinUntil([&] { return fresh.linkFor(stored, hostile, t0) == stored; })) << hostile.toStdString();
    }
    EXPECT_TRUE(storage.signedPaths.isEmpty()) << storage.signedPaths.join(u' ').toStdString();
    // The same link with its own, ordinary object path is signed (waited for to its end: the
    // signing would otherwise wake after the fake storage is gone, in a later test).
    int refreshed = 0;
    QObject::connect(&links, &FriendMediaLinks::refreshed, [&] { ++refreshed; });
    EXPECT_EQ(links.linkFor(stored, "bob/c.jpg", t0), QString());
    ASSERT_TRUE(spinUntil([&] { return refreshed == 1; }));
    EXPECT_EQ(storage.signedPaths, QStringList{"bob/c.jpg"});
}

TEST(FriendMediaLinks, TheObjectALinkNames) {
    EXPECT_EQ(friendAttachmentObjectPath(linkTo("u1/remarks/f2/17.jpg", t0)), QStringLiteral("u1/remarks/f2/17.jpg"));
    EXPECT_EQ(friendAttachmentObjectPath("http://h/storage/v1/object/sign/other-bucket/u1/a.jpg?token=x"), QString());
    EXPECT_EQ(friendAttachmentObjectPath("not a link"), QString());
}

}  // namespace

}  // namespace TL_UNITY_ID
