// Names and texts that other users write (a friend's name in a page title, the titles,
// descriptions and covers of community bundles and recipes) and the errors servers answer with
// are shown as text, so that markup in them neither draws nor loads the images it names (which
// would tell their author who looked, and from where).
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QQuickItem>
#include <QTcpServer>

#include "app/toast.h"
#include "shared_controls_fixture.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

namespace {

struct OutsideTextMarkupTest : tl::test::SharedControlsFixture {
    QTcpServer tracker;
    int fetches = 0;
    void SetUp() override {
        SharedControlsFixture::SetUp();
        ASSERT_TRUE(tracker.listen(QHostAddress::LocalHost));
        QObject::connect(&tracker, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = tracker.nextPendingConnection()) {
                ++fetches;
                socket->deleteLater();
            }
        });
    }
    /// Markup whose image lies on the tracker, as a QML string literal.
    QByteArray hostile(const char *what) const {
        return "\"<b>" + QByteArray(what) + "</b><img src='http://127.0.0.1:" + QByteArray::number(tracker.serverPort()) + "/" + what +
               ".png'>\"";
    }
};

}  // namespace

TEST_F(OutsideTextMarkupTest, AnotherUsersMarkupIsShownAsTextAndLoadsNothing) {
    const QByteArray views[] = {
        "PageFrame { width: 400; height: 300; title: " + hostile("friend") + " }",
        "BundleRecipeRow { width: 400; item: ({ coverEmoji: " + hostile("cover") + ", title: " + hostile("title") +
            ", description: " + hostile("description") + " }) }",
        // What a model's server answered with, an HTML error page say.
        "ChatBanner { width: 400; message: " + hostile("banner") + " }",
        "ChatErrorBody { width: 400; height: 300; errorText: " + hostile("error") + " }",
        // A question naming what a plugin or a friend is called.
        "Item { width: 400; height: 300; AppConfirmDialog { id: d } Timer { running: true; interval: 1; onTriggered: d.show(\"OK\", " +
            hostile("question") + ", { detail: " + hostile("detail") + " }) } }",
    };
    for (const QByteArray &qml : views) {
        ASSERT_TRUE(make(qml)) << qml.toStdString();
        spin(800);
        EXPECT_EQ(fetches, 0) << qml.toStdString();
        fetches = 0;
    }

    // A toast tells of what a server, a peer or a plugin answered.
    QQuickItem *toasts = make("AppToastLayer { width: 500; height: 400 }");
    ASSERT_TRUE(toasts);
    tl::AppToast::error(QString::fromUtf8(hostile("toast").chopped(1).mid(1)));
    ASSERT_TRUE(spinUntil([&] { return toasts->findChild<QQuickItem *>(QStringLiteral("toastMessage")) != nullptr; }, 3000));
    spin(800);
    EXPECT_EQ(fetches, 0) << "toast";

    // The same text in a text item left to guess its format is loaded: what the views must not do.
    ASSERT_TRUE(make("Text { text: " + hostile("control") + " }"));
    EXPECT_TRUE(spinUntil([&] { return fetches > 0; }, 5000));
}

}  // namespace TL_UNITY_ID
