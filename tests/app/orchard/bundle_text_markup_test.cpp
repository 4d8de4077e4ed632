// Titles and descriptions of bundles and recipes are written by other users: shown as text, so
// that markup in them neither draws nor loads the images it names (which would tell the author
// who looked, and from where).
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QQuickItem>
#include <QTcpServer>

#include "../components/shared_controls_fixture.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

namespace {

struct BundleTextMarkupTest : tl::test::SharedControlsFixture {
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
    QByteArray hostile(const char *what) const {
        return "<b>" + QByteArray(what) + "</b><img src='http://127.0.0.1:" + QByteArray::number(tracker.serverPort()) + "/" + what + ".png'>";
    }
};

}  // namespace

TEST_F(BundleTextMarkupTest, ARecipeRowShowsAnotherAuthorsMarkupAsTextAndLoadsNothing) {
    QQuickItem *row = make("BundleRecipeRow { width: 400; item: ({ coverEmoji: \"" + hostile("cover") + "\", title: \"" +
                           hostile("title") + "\", description: \"" + hostile("description") + "\" }) }");
    ASSERT_TRUE(row);
    spin(1000);
    EXPECT_EQ(fetches, 0);

    // The same text in a text item left to guess its format is loaded: what the row must not do.
    ASSERT_TRUE(make("Text { text: \"" + hostile("control") + "\" }"));
    EXPECT_TRUE(spinUntil([&] { return fetches > 0; }, 5000));
}

}  // namespace TL_UNITY_ID
