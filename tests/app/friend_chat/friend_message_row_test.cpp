// A friend's text bubble in a conversation pane narrower than the window's share for a bubble.
#include <gtest/gtest.h>

#include <QQuickItem>

#include "../components/shared_controls_fixture.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

namespace {

// Adds nothing to the shared fixture, which supplies view and make; the separate type gives the
// test a suite name of its own.
struct FriendMessageRowFixture : tl::test::SharedControlsFixture {};

}  // namespace

TEST_F(FriendMessageRowFixture, ALongTextWrapsInsideANarrowPaneOnEitherSide) {
    view->resize(1000, 400);
    // Seven characters repeated 60 times make 420 characters, far too many for one line of a row
    // 420 wide.
    const QByteArray text = QByteArray("很长的一段话，").repeated(60);
    for (const char *isMe : {"true", "false"}) {
        QQuickItem *row = make(QByteArray("FriendMessageRow { width: 420; messageId: \"m\"; senderId: \"u\"; isMe: ") + isMe +
                               "; kind: \"text\"; text: \"" + text + "\"; mediaUrl: \"\"; status: 2; avatarUrl: \"\"; showTime: false;"
                               " time: new Date(); boxWidth: 0; boxHeight: 0; duration: 0; isAnchor: false }");
        ASSERT_TRUE(row);
        auto *bubble = row->findChild<QQuickItem *>(QStringLiteral("textBubble"));
        ASSERT_TRUE(bubble);
        // The bubble's own position is relative to its parent item, so its rectangle is mapped
        // into the row before its edges are compared with 0 and the row's width.
        const QRectF inRow = bubble->mapRectToItem(row, QRectF(0, 0, bubble->width(), bubble->height()));
        EXPECT_GE(inRow.left(), 0) << "isMe " << isMe;
        EXPECT_LE(inRow.right(), row->width()) << "isMe " << isMe;
        auto *mark = row->findChild<QQuickItem *>(QStringLiteral("statusMark"));
        ASSERT_TRUE(mark);
        const QRectF markInRow = mark->mapRectToItem(row, QRectF(0, 0, mark->width(), mark->height()));
        EXPECT_TRUE(markInRow.left() >= 0 && markInRow.right() <= row->width()) << "the resend mark of isMe " << isMe;
        // Without a height check, a single line cut off at the bubble's edge would also pass the
        // checks on left and right.
        EXPECT_GT(bubble->height(), 60) << "the text wraps";
    }
}

}  // namespace TL_UNITY_ID
