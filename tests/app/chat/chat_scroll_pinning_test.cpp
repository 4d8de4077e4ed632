// The transcript's scroll state machine, driven step by step through a fake view: holding the
// bottom after opening, following a streaming answer, pinning a sent question, and giving way to
// the user's own scrolling.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <functional>
#include <map>

#include "app/chat/chat_scroll_pinning.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

constexpr double kViewport = 500;

/// A list of rows `contentHeight` tall in a viewport 500 px high; while the pin's spacer is
/// armed the content is one viewport taller (the spacer below the rows). A list lays its footer
/// out again only on its next layout: `spacerLaidOut` holds the spacer in the content meanwhile.
class FakeView : public ChatScrollView {
public:
    explicit FakeView(const ChatScrollPinning &pinning) : _pinning(pinning) {}

    double contentHeight = 0;
    double y = 0;
    std::map<QString, double> rows;  // laid-out rows: key -> top in content coordinates
    std::map<QString, double> unbuilt;  // rows the model has but the view has not built yet
    std::map<QString, double> heights;  // laid-out rows: key -> height
    std::optional<double> animationTarget;
    Animation animation = Animation::scroll;
    std::optional<bool> spacerLaidOut;  // none: as the pinning has it

    bool isVisible() const override { return true; }
    double contentY() const override { return y; }
    void setContentY(double to) override { y = to; }
    double minY() const override { return 0; }
    double maxY() const override {
        return std::max(0.0, contentHeight + (spacerLaidOut.value_or(_pinning.spacerArmed()) ? kViewport : 0) - kViewport);
    }
    double height() const override { return kViewport; }
    std::optional<double> rowViewportY(const QString &key) const override {
        const auto it = rows.find(key);
        if (it == rows.end()) return std::nullopt;
        return it->second - y;
    }
    std::optional<double> rowHeight(const QString &key) const override {
        const auto it = heights.find(key);
        if (it == heights.end()) return std::nullopt;
        return it->second;
    }
    bool positionAtRow(const QString &key) override {
        const auto it = unbuilt.find(key);
        if (it == unbuilt.end()) return false;
        rows[key] = it->second;  // positioning builds the row
        y = it->second;
        return true;
    }
    void animateContentY(Animation which, double to) override {
        animation = which;
        animationTarget = to;
    }
    void stopAnimation(Animation which) override {
        if (animation == which) animationTarget.reset();
    }
    bool isAnimating(Animation which) const override { return animationTarget && animation == which; }

private:
    const ChatScrollPinning &_pinning;
};

struct Harness {
    ChatScrollPinning pinning;
    std::shared_ptr<FakeView> view = std::make_shared<FakeView>(pinning);

    Harness() { pinning.setView(view); }
    /// Runs the steps queued for after the current events (no timer fires meanwhile).
    void settleQueued() { QCoreApplication::sendPostedEvents(&pinning); }
    void grow(double by) {
        view->contentHeight += by;
        pinning.contentHeightChanged();
    }
    /// A finished conversation of 3000 px, opened and shown at its end.
    void openAtBottom() {
        view->contentHeight = 3000;
        pinning.conversationOpened();
        pinning.forceTick();
        pinning.stopForceBottomWindow();
        pinning.geometryChanged();
        pinning.relayoutEnded();
    }
    void finishAnimation() {
        ASSERT_TRUE(view->animationTarget);
        view->y = *view->animationTarget;
        view->animationTarget.reset();
        if (view->animation == ChatScrollView::Animation::disarm) pinning.disarmAnimationFinished();
        else pinning.scrollAnimationFinished();
    }
    /// A short conversation (its rows fit the viewport) whose pinned question was answered: the
    /// spacer is disarmed, but the list still lays it out, and the jump to the end lands at the
    /// end that still counts it.
    void answeredWithSpacerStillLaidOut() {
        view->contentHeight = 300;
        sendQuestion("q");
        view->spacerLaidOut = true;
        pinning.setBusy(false);
        settleQueued();
        finishAnimation();
        settleQueued();
    }
    /// Sends a question whose row sits at the current end of the content.
    void sendQuestion(const QString &key) {
        pinning.setBusy(true);
        view->unbuilt[key] = view->contentHeight;
        view->contentHeight += 60;
        pinning.userPromptAppended(key);
        for (int i = 0; i < 10 && pinning.pinSettling(); ++i) pinning.settlePass();
    }
};

struct Expect {
    std::optional<double> contentY;  // none: not checked
    bool spacerArmed = false;
    QString pinnedKey{};
    bool buttonVisible = false;
    bool forceBottomActive = false;
};

}  // namespace

TEST(ChatScrollPinning, Scenarios) {
    const struct {
        const char *name;
        std::function<void(Harness &)> steps;
        Expect expect;
    } cases[] = {
        {"opening holds the bottom while the rows lay out",
         [](Harness &h) {
             h.view->contentHeight = 2000;
             h.pinning.conversationOpened();
             h.pinning.forceTick();
             h.view->contentHeight = 2600;  // rows further up measured taller
             h.pinning.forceTick();
         },
         {2100, false, "", false, true}},
        {"after the hold window new height no longer moves an idle view",
         [](Harness &h) {
             h.openAtBottom();
             h.view->contentHeight = 3400;
             h.pinning.forceTick();
             h.pinning.contentHeightChanged();
         },
         {2500}},
        {"a view at its end stays there while its rows wrap anew in a narrower pane",
         [](Harness &h) {
             h.openAtBottom();
             h.pinning.geometryChanged();  // the workspace opened beside it
             h.grow(300);
             h.grow(200);
         },
         {3000}},
        {"a view the user left further up stays put when the pane narrows",
         [](Harness &h) {
             h.openAtBottom();
             h.view->y = 1000;
             h.pinning.geometryChanged();
             h.grow(300);
         },
         {1000}},
        {"once the rows have wrapped anew an idle view is no longer moved",
         [](Harness &h) {
             h.openAtBottom();
             h.pinning.geometryChanged();
             h.pinning.relayoutEnded();
             h.grow(300);
         },
         {2500}},
        {"a streaming answer is followed from near the bottom",
         [](Harness &h) {
             h.openAtBottom();
             h.pinning.setBusy(true);
             h.view->y -= 100;  // still within reach of the bottom
             h.grow(300);
         },
         {2800}},
        {"a streaming answer leaves a view the user put far up where it is",
         [](Harness &h) {
             h.openAtBottom();
             h.pinning.setBusy(true);
             h.pinning.userScrollStarted();
             h.view->y = 1000;
             h.pinning.contentYChanged();
             h.pinning.userScrollEnded();
             h.grow(300);
         },
         {1000, false, "", true}},
        {"the scroll-to-bottom button hides again after its time",
         [](Harness &h) {
             h.openAtBottom();
             h.pinning.userScrollStarted();
             h.view->y = 1000;
             h.pinning.contentYChanged();
             h.pinning.userScrollEnded();
             h.pinning.hideScrollToBottomButton();  // the hide timer's step
         },
         {1000}},
        {"scrolling back near the bottom hides the button at once",
         [](Harness &h) {
             h.openAtBottom();
             h.pinning.userScrollStarted();
             h.view->y = 1000;
             h.pinning.contentYChanged();
             h.view->y = 2450;
             h.pinning.contentYChanged();
             h.pinning.userScrollEnded();
         },
         {2450}},
        {"a sent question settles at the top of the viewport",
         [](Harness &h) {
             h.openAtBottom();
             h.sendQuestion("q");
         },
         {3000, true, "q"}},
        {"a short answer leaves the pinned question at the top",
         [](Harness &h) {
             h.openAtBottom();
             h.sendQuestion("q");
             h.grow(200);
         },
         {3000, true, "q"}},
        {"an answer taller than the viewport is followed at its end",
         [](Harness &h) {
             h.openAtBottom();
             h.sendQuestion("q");
             h.grow(900);  // content 3960: its end sits at the viewport's bottom at 3460
         },
         {3460, true, "q"}},
        {"the user's scroll removes the pin at once",
         [](Harness &h) {
             h.openAtBottom();
             h.sendQuestion("q");
             h.pinning.userScrollStarted();
             h.view->y = 2000;
             h.pinning.contentYChanged();
             h.pinning.userScrollEnded();
             h.grow(900);
         },
         {2000, false, "", true}},
        {"the end of the turn eases the pin away and keeps the answer's end at the bottom",
         [](Harness &h) {
             h.openAtBottom();
             h.sendQuestion("q");
             h.grow(200);
             h.pinning.setBusy(false);
             h.settleQueued();  // the disarm starts its animation
             h.finishAnimation();
             h.settleQueued();  // the jump to the new bottom
         },
         {2760}},
        {"a question sent while the user scrolls is not pinned",
         [](Harness &h) {
             h.openAtBottom();
             h.pinning.userScrollStarted();
             h.view->y = 1500;
             h.pinning.contentYChanged();
             h.sendQuestion("q");
         },
         {1500, false, "", true}},
        {"new rows near the bottom are scrolled to with an animation",
         [](Harness &h) {
             h.openAtBottom();
             h.pinning.tailAppended();
             h.view->contentHeight += 400;
             h.settleQueued();
             h.finishAnimation();
         },
         {2900}},
        {"a new row near the bottom that grows as its text wraps is followed to its end",
         [](Harness &h) {
             h.openAtBottom();
             h.pinning.tailAppended();
             h.view->contentHeight += 40;
             h.settleQueued();
             h.grow(30);  // its card, built while the scroll runs
             h.finishAnimation();
             h.grow(60);  // its second line, laid out after the scroll ended
         },
         {2630}},
        {"new rows far from the bottom leave the view alone",
         [](Harness &h) {
             h.openAtBottom();
             h.view->y = 1000;
             h.pinning.tailAppended();
             h.view->contentHeight += 400;
             h.settleQueued();
         },
         {1000}},
        {"content that shrinks under a view held at its end brings the view back to the end",
         [](Harness &h) {
             h.openAtBottom();
             h.view->contentHeight = 2800;  // a card below the rows went, or rows folded
             h.pinning.contentHeightChanged();
         },
         {2300}},
        {"an animation to the end aimed before a disarmed spacer left the layout ends at the end it left",
         [](Harness &h) {
             h.answeredWithSpacerStillLaidOut();
             h.pinning.tailAppended();  // the answer's last row, at the end as it still counts
             h.settleQueued();
             h.view->spacerLaidOut = false;  // the list lays out: the spacer goes, the new row comes
             h.grow(40);
             if (h.view->animationTarget) h.finishAnimation();
         },
         {0}},
        {"a jump to the end past the end the next layout leaves comes back on the next pass",
         [](Harness &h) {
             h.answeredWithSpacerStillLaidOut();
             h.view->spacerLaidOut = false;
             h.pinning.convergePass();
         },
         {0}},
        {"a reopened conversation drops the pin and the button and holds the bottom again",
         [](Harness &h) {
             h.openAtBottom();
             h.sendQuestion("q");
             h.pinning.conversationOpened();
         },
         {std::nullopt, false, "", false, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.steps(h);
        if (c.expect.contentY) { EXPECT_NEAR(h.view->y, *c.expect.contentY, 0.5); }
        EXPECT_EQ(h.pinning.spacerArmed(), c.expect.spacerArmed);
        EXPECT_EQ(h.pinning.pinnedKey(), c.expect.pinnedKey);
        EXPECT_EQ(h.pinning.buttonVisible(), c.expect.buttonVisible);
        EXPECT_EQ(h.pinning.forceBottomActive(), c.expect.forceBottomActive);
    }
}

// A group row 30 px tall at `top` (content coordinates) is unfolded by the user and grows by
// `grows`; the view then lays out over several frames.
TEST(ChatScrollPinning, AnUnfoldedGroupIsBroughtIntoView) {
    const struct {
        const char *name;
        double viewY;  // where the view sits when the user taps (the end is at 2500)
        double top;
        double grows;
        bool dragAfterTap;
        double expectY;
        bool streaming = false;  // an answer streams on below the group
        bool holding = false;    // the conversation has just opened: the view is held at the bottom
    } cases[] = {
        {"a group near the foot of the viewport shows what it unfolded", 2000, 2400, 270, false, 2200},
        {"a group taller than the viewport keeps its header at the top", 2000, 2400, 870, false, 2400},
        {"a group that already fits below does not move the view", 2000, 2100, 270, false, 2000},
        {"from the end the view follows the end", 2500, 2900, 270, false, 2770},
        {"from the end a tall group still keeps its header on screen", 2500, 2600, 870, false, 2600},
        {"the user's own scroll after the tap wins", 2000, 2400, 270, true, 2000},
        {"a streaming answer's growth does not carry the header away", 2500, 2600, 870, false, 2600, true},
        {"nor does the hold at the bottom just after opening", 2500, 2600, 870, false, 2600, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.openAtBottom();
        h.view->y = c.viewY;
        h.view->rows["g"] = c.top;
        h.view->heights["g"] = 30;
        if (c.streaming) h.pinning.setBusy(true);
        if (c.holding) h.pinning.startForceBottomWindow();
        h.pinning.rowUnfolding("g");
        if (c.dragAfterTap) h.pinning.userScrollStarted();
        // The unfolded steps lay out: the row and the list grow before the first look.
        h.view->heights["g"] += c.grows;
        h.grow(c.grows);
        h.settleQueued();
        h.pinning.forceTick();
        for (int i = 0; i < 8; ++i) h.pinning.revealPass();
        EXPECT_NEAR(h.view->y, c.expectY, 0.5);
        EXPECT_FALSE(h.pinning.timerActive("reveal")) << "the reveal ends after its passes";
    }
}

TEST(ChatScrollPinning, TheSettleStepsGiveUpWhenTheRowNeverAppears) {
    Harness h;
    h.openAtBottom();
    h.pinning.setBusy(true);
    h.pinning.userPromptAppended("missing");
    ASSERT_TRUE(h.pinning.pinSettling());
    for (int i = 0; i < 9; ++i) {
        h.pinning.settlePass();
        EXPECT_TRUE(h.pinning.timerActive("settle")) << "pass " << i;
    }
    h.pinning.settlePass();
    EXPECT_FALSE(h.pinning.pinSettling()) << "after 9 passes the pin stops looking for its row";
    EXPECT_TRUE(h.pinning.spacerArmed());
}

}  // namespace TL_UNITY_ID
